// The stack walker beside eu-stack (elfutils), in one run: 32 threads parked 30 frames deep,
// each stopped by a signal that copies its registers and stack, then walked and named; once
// cold (no debug information read yet) and once warm. eu-stack -p walks the same threads from
// outside. Prints the times and the ratios; also the walk by the stack scan alone.
//   bench_stackwalk [threads] [depth]
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crashreport/support/vyxStackTrace.h"

using namespace vyx;

namespace {

using TClock = std::chrono::steady_clock;

struct TParked
{
    std::thread Thread;
    uint64_t StackTop = 0;
    std::atomic<bool> Caught{false};
    TRegisterContext Registers;
    TAddrRange Stack;
    std::vector<uint8_t> Bytes = std::vector<uint8_t>(512 * 1024);
};

std::mutex gLock;
std::condition_variable gWake;
bool gRelease = false;
std::atomic<int> gParked{0};
thread_local TParked *tParked = nullptr;

void CopyOnSignal(int, siginfo_t *, void *Context)
{
    TParked *parked = tParked;
    parked->Registers = RegistersOfSignal(*static_cast<const ucontext_t *>(Context));
    const uint64_t sp = parked->Registers.Sp();
    const uint64_t size = std::min<uint64_t>(parked->StackTop - sp, parked->Bytes.size());
    parked->Stack = {parked->StackTop - size, parked->StackTop};
    std::memcpy(parked->Bytes.data(), reinterpret_cast<const void *>(parked->Stack.Start), size);
    parked->Caught = true;
}

__attribute__((noinline)) int Park(int Depth)
{
    if (Depth > 0) {
        const int result = Park(Depth - 1);
        asm volatile("" ::: "memory");
        return result + 1;
    }
    ++gParked;
    std::unique_lock lock(gLock);
    gWake.wait(lock, [] { return gRelease; });
    return 0;
}

uint64_t StackTopOfThisThread()
{
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    return uint64_t(base) + size;
}

// Stops every thread, copies it and walks it; the number of lines in all. With Scan the walk
// starts at a place without frame tables, so the scan of the stack (checked through the
// disassembler) finds the frames instead of the tables.
size_t WalkAll(std::vector<std::unique_ptr<TParked>> &Threads, const TMemView &View, bool Scan = false)
{
    size_t lines = 0;
    for (auto &parked : Threads) {
        parked->Caught = false;
        pthread_kill(parked->Thread.native_handle(), SIGUSR2);
        while (!parked->Caught)
            std::this_thread::yield();
        TOverlayMemView overlay(View);
        overlay.AddCopy(parked->Stack.Start, std::vector<uint8_t>(parked->Bytes.begin(),
                        parked->Bytes.begin() + long(parked->Stack.End - parked->Stack.Start)));
        TRegisterContext registers = parked->Registers;
        if (Scan)
            registers.Regs[TRegisterContext::Rip] = 0x1000;
        TStackTraceOptions options;
        options.Registers = &registers;
        options.Stack = parked->Stack;
        lines += StackTrace(overlay, options).Items.size();
    }
    return lines;
}

double MsSince(TClock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

} // namespace

int main(int argc, char **argv)
{
    const int threadCount = argc > 1 ? std::atoi(argv[1]) : 32;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 30;
    struct sigaction action = {};
    action.sa_sigaction = CopyOnSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);

    std::vector<std::unique_ptr<TParked>> threads;
    for (int i = 0; i < threadCount; ++i) {
        auto parked = std::make_unique<TParked>();
        TParked *p = parked.get();
        p->Thread = std::thread([p, depth] {
            tParked = p;
            p->StackTop = StackTopOfThisThread();
            Park(depth);
        });
        threads.push_back(std::move(parked));
    }
    while (gParked < threadCount)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const TLiveMemView view;
    ClearMapFileCache();
    auto start = TClock::now();
    const size_t coldLines = WalkAll(threads, view);
    const double cold = MsSince(start);
    start = TClock::now();
    const size_t warmLines = WalkAll(threads, view);
    const double warm = MsSince(start);
    start = TClock::now();
    const size_t scanLines = WalkAll(threads, view, true);
    const double scan = MsSince(start);

    const std::string command = "eu-stack -p " + std::to_string(getpid()) + " > /dev/null 2>&1";
    start = TClock::now();
    const int euResult = std::system(command.c_str());
    const double eu = MsSince(start);

    {
        std::lock_guard lock(gLock);
        gRelease = true;
    }
    gWake.notify_all();
    for (auto &parked : threads)
        parked->Thread.join();

    std::printf("threads %d, depth %d\n", threadCount, depth);
    std::printf("walker cold:  %8.2f ms (%zu lines)\n", cold, coldLines);
    std::printf("walker warm:  %8.2f ms (%zu lines)\n", warm, warmLines);
    std::printf("walker scan:  %8.2f ms (%zu lines; no frame tables at the start)\n", scan, scanLines);
    std::printf("eu-stack -p:  %8.2f ms%s\n", eu, euResult == 0 ? "" : " (failed)");
    std::printf("ratio cold / eu-stack: %.2f, warm / eu-stack: %.2f, scan / eu-stack: %.2f\n", cold / eu, warm / eu,
                scan / eu);
    return 0;
}
