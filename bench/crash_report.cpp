// The crash report of a 32-thread process beside eu-stack (elfutils) on the same process, in
// one run. The process parks 31 threads (the main thread makes 32), then one of them writes
// through a null pointer: the time runs from the fault to the report file written and the
// process ended (the reporter's whole road: snapshots, stacks of every thread, the lists, the
// file). eu-stack -p is timed on the same process before the fault, walking the same threads.
//   bench_crash_report [threads]
#include "crashreport/vyxExcept.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vyx;

namespace {

using TClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::atomic<bool> gCrash{false};

extern "C" __attribute__((noinline)) void BenchWriteThroughNull(volatile int *Field)
{
    *Field = 1;
}

__attribute__((noinline)) void Park(int Depth)
{
    if (Depth > 0) {
        Park(Depth - 1);
        asm volatile("" ::: "memory");
        return;
    }
    while (!gCrash.load())
        usleep(1000);
}

// The crashing process: its threads park; a byte on stdin lets the last one fault.
int RunChild(int Threads)
{
    char self[] = "bench_crash_report";
    char *argv[] = {self, nullptr};
    StartCrashReporter(1, argv);
    std::vector<std::thread> parked;
    for (int i = 0; i < Threads - 2; ++i)
        parked.emplace_back([] { Park(20); });
    std::thread faulting([] {
        Park(20);
        BenchWriteThroughNull(reinterpret_cast<volatile int *>(0x10));
    });
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (read(0, &go, 1) != 1)
        return 3;
    gCrash = true;
    for (std::thread &t : parked)
        t.join();
    faulting.join();
    return 0;
}

struct TChild
{
    pid_t Pid = -1;
    int In = -1;
    FILE *Out = nullptr;
};

TChild StartChild(const std::string &Self, int Threads, const std::string &Root)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return {};
    TChild child;
    child.Pid = fork();
    if (child.Pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        setenv("XDG_DATA_HOME", (Root + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (Root + "/runtime").c_str(), 1);
        setenv("VOXTRAIL_CRASH_TEST", "1", 1);
        setenv("VOXTRAIL_CRASH_SETTINGS", (Root + "/settings.txt").c_str(), 1);
        const std::string threads = std::to_string(Threads);
        execl(Self.c_str(), Self.c_str(), "--child", threads.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.In = in[1];
    child.Out = fdopen(out[0], "r");
    char line[64] = {};
    if (!child.Out || !std::fgets(line, sizeof line, child.Out))
        child.Pid = -1;
    return child;
}

double Seconds(TClock::time_point Start)
{
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::string(argv[1]) == "--child")
        return RunChild(std::atoi(argv[2]));
    const int threads = argc > 1 ? std::atoi(argv[1]) : 32;
    const std::string root = fs::temp_directory_path() / ("bench-crash-report-" + std::to_string(getpid()));
    fs::create_directories(root + "/data");
    fs::create_directories(root + "/runtime");
    fs::permissions(root + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    // No box (the report is made, saved and the program closed), nothing sent.
    std::ofstream(root + "/settings.txt") << "GnShowCfg=4\nF1ShowCfg=4\nF2ShowCfg=4\nAutoSave=1\n"
                                             "AutoSend=0\nAutoClip=0\nBugRepFile=" + root + "/bugreport.txt\n";
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;

    TChild child = StartChild(self, threads, root);
    if (child.Pid <= 0) {
        std::fprintf(stderr, "the crashing process did not start\n");
        return 1;
    }
    const auto peerStart = TClock::now();
    const std::string command = "eu-stack -p " + std::to_string(child.Pid) + " >/dev/null 2>&1";
    const int peerStatus = std::system(command.c_str());
    const double peer = Seconds(peerStart);

    const auto start = TClock::now();
    const char go = 1;
    if (write(child.In, &go, 1) != 1)
        return 1;
    int status = 0;
    waitpid(child.Pid, &status, 0);
    const double report = Seconds(start);
    const auto size = fs::exists(root + "/bugreport.txt") ? fs::file_size(root + "/bugreport.txt") : 0;

    std::printf("crash report, %d threads: %.3f s (exit %d, report %ju bytes)\n", threads, report,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, static_cast<uintmax_t>(size));
    std::printf("eu-stack -p, same process: %.3f s (status %d)\n", peer, peerStatus);
    std::printf("ratio report / eu-stack: %.2f\n", peer > 0 ? report / peer : 0.0);
    fs::remove_all(root);
    return 0;
}
