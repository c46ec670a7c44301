// Restarts itself the way the crash reporter restarts the program (the wired restart port, with
// a crash history of ten known times), holding a socket and a locked file that must not reach
// the new instance. The new instance (it finds the hand-over in its environment) runs the
// reporter's start, which waits for the old one to end, and writes what it got to the file
// named by its first argument:
//   restart_probe OUT [ARGS...]
// Just before its start it writes its pid into OUT.waiting, so a test can tell that it came that
// far and look at it while it waits.

#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/vyxExcept.h"
#include "crashreport/capture/vyxHookPorts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vyx;

namespace {

std::string OpenDescriptors()
{
    std::string fds;
    DIR *dir = opendir("/proc/self/fd");
    const int own = dir ? dirfd(dir) : -1;
    while (dirent *e = dir ? readdir(dir) : nullptr)
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
            fds += std::string(e->d_name) + ",";
    if (dir)
        closedir(dir);
    return fds;
}

// "gone", or the state letter of /proc/<pid>/stat ("Z": ended, not yet reaped).
std::string ProcessState(pid_t Pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(Pid) + "/stat").c_str(), "r");
    if (!f)
        return "gone";
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char *close = read ? std::strrchr(line, ')') : nullptr;
    return close && close[1] == ' ' && close[2] ? std::string(1, close[2]) : "unreadable";
}

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

bool WriteFile(const std::string &Path, const std::string &Text)
{
    const std::string part = Path + ".part";
    FILE *f = std::fopen(part.c_str(), "w");
    if (!f)
        return false;
    std::fputs(Text.c_str(), f);
    std::fclose(f);
    return std::rename(part.c_str(), Path.c_str()) == 0;
}

int RunAsNewInstance(int argc, char **argv, const char *HandOver)
{
    const std::string fds = OpenDescriptors();
    const pid_t oldPid = static_cast<pid_t>(std::strtol(HandOver, nullptr, 16));
    const std::string out = argv[1];
    if (!WriteFile(out + ".waiting", std::to_string(getpid())))
        return 1;
    StartCrashReporter(argc, argv);
    const uint64_t passed = MonotonicNs();
    const std::string oldState = ProcessState(oldPid);

    std::string text = "passed=" + std::to_string(passed) + "\nold=" + oldState + "\nargs=";
    for (int i = 0; i < argc; ++i)
        text += std::string(i ? "|" : "") + argv[i];
    text += "\nhistory=";
    for (int i = 0; i < TCrashHistory::Size; ++i)
        text += std::to_string(CrashHistory().Times[i]) + ",";
    text += "\nvariable left=" + std::to_string(std::getenv("VOXTRAIL_CRASH_RESTART") != nullptr);
    text += "\nfds=" + fds + "\n";
    return WriteFile(out, text) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 3;
    if (const char *handOver = std::getenv("VOXTRAIL_CRASH_RESTART"))
        return RunAsNewInstance(argc, argv, handOver);
    StartCrashReporter(argc, argv);
    // Neither is close-on-exec: the restart itself must keep them from the new instance.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    const int lock = open((std::string(argv[1]) + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    if (sock < 0 || lock < 0 || flock(lock, LOCK_EX) != 0)
        return 4;
    for (uint64_t time = 1001; time <= 1010; ++time)
        CrashHistory().Push(time);
    CrashPorts().Restart(nullptr);
}
