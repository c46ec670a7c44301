#pragma once
// Waits for conditions that nothing signals (another thread's or process's state as the kernel
// tells it, a file another program writes): the condition is looked at again and again until it
// holds or a generous limit has passed. The limit only keeps a broken program from hanging the
// test; a loaded machine never comes near it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

namespace testenv {

inline constexpr std::chrono::milliseconds kPollLimit{30000};

// Looks at Condition until it holds or Limit has passed; whether it held.
template <class TCondition>
bool PollUntil(TCondition Condition, std::chrono::milliseconds Limit = kPollLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return Condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The state letter the kernel gives the task (R running, S asleep in a call, Z ended...) from
// a /proc/.../stat file; 0 when it cannot be read (the task has gone).
inline char StateInStatFile(const std::string &Path)
{
    FILE *f = std::fopen(Path.c_str(), "r");
    if (!f)
        return 0;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // "pid (comm) S ...": the name may hold anything but ") " is followed by the state.
    const char *close = read ? std::strrchr(line, ')') : nullptr;
    return close && close[1] == ' ' ? close[2] : 0;
}

// The state of a thread of this process (Tid from gettid()).
inline char ThreadState(pid_t Tid)
{
    return StateInStatFile("/proc/self/task/" + std::to_string(Tid) + "/stat");
}

// The state of a process.
inline char ProcessState(pid_t Pid)
{
    return StateInStatFile("/proc/" + std::to_string(Pid) + "/stat");
}

// Waits until a thread of this process sleeps in a call (a lock, a condition, a read), which is
// where a test lets it get to before it acts on what that thread waits for.
inline bool WaitUntilAsleep(pid_t Tid, std::chrono::milliseconds Limit = kPollLimit)
{
    return PollUntil([Tid] { return ThreadState(Tid) == 'S'; }, Limit);
}

} // namespace testenv
