/*
 * Starts a helper program with posix_spawnp, optionally feeds it a string on standard input
 * through a close-on-exec pipe, then polls for its end until a deadline. Children still running at
 * the deadline go into a locked list, and every later SpawnProgram call first reaps those that
 * have finished, without blocking. The write and the wait share one deadline taken just after the
 * spawn, so WaitMs bounds both together. OpenWebPage checks the scheme with IsWebAddress before
 * handing the address to xdg-open with a five-second wait.
 */
#include "crashreport/deliver/vyxSpawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <mutex>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vyx {

namespace {

using TClock = std::chrono::steady_clock;

// Children left running by an earlier call, reaped when they are done (only ours: other code
// of the process waits for its own children).
std::mutex GLeftLock;
std::vector<pid_t> GLeftRunning;

void ReapFinishedChildren()
{
    std::lock_guard lock(GLeftLock);
    // waitpid gives the pid once the child has ended and is reaped, or -1 when it can no longer be
    // waited for; both drop the entry, while 0 (still running) keeps it.
    std::erase_if(GLeftRunning, [](pid_t Pid) { return waitpid(Pid, nullptr, WNOHANG) != 0; });
}

void LeaveRunning(pid_t Pid)
{
    std::lock_guard lock(GLeftLock);
    GLeftRunning.push_back(Pid);
}

bool WriteAllBounded(int Fd, const std::string &Data, TClock::time_point Deadline)
{
    size_t done = 0;
    while (done < Data.size()) {
        // The time left is worked out again each round, so a reader that takes a few bytes at a
        // time still cannot stretch the write past Deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
        pollfd p{Fd, POLLOUT, 0};
        // poll returns 0 on timeout and -1 on error, interruption included; either ends the write
        // as failed.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t n = write(Fd, Data.data() + done, Data.size() - done);
        // The descriptor is non-blocking, so EAGAIN only means the pipe is full and the loop polls
        // again.
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

TSpawnResult SpawnProgram(const std::vector<std::string> &Argv, const std::string *Input, int WaitMs)
{
    TSpawnResult result;
    if (Argv.empty())
        return result;
    ReapFinishedChildren();
    int pipeFds[2] = {-1, -1};
    if (Input && pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (Input)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    // Only descriptors 0, 1 and 2 reach the child; the pipe's read end is already duplicated onto
    // 0.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char *> argv;
    for (const std::string &a : Argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    result.Started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Taken after the spawn, so the time posix_spawnp took does not count against WaitMs.
    const auto deadline = TClock::now() + std::chrono::milliseconds(WaitMs);
    if (Input) {
        // The parent's copy of the read end must go, so a child that exits makes writes fail
        // instead of waiting for a reader.
        close(pipeFds[0]);
        if (result.Started) {
            fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
            // A reader that stops reading must not raise SIGPIPE in the reporter.
            sigset_t pipeSet, old;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
            WriteAllBounded(pipeFds[1], *Input, deadline);
            close(pipeFds[1]);
            timespec none{};
            // A SIGPIPE raised while blocked stays pending; a zero-timeout sigtimedwait takes each
            // one so none is delivered once the old mask returns.
            while (sigtimedwait(&pipeSet, nullptr, &none) > 0) {
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        } else {
            close(pipeFds[1]);
        }
    }
    if (!result.Started)
        return result;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.Exited = true;
            // A child ended by a signal reports -1.
            result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // The child cannot be waited for (for example, reaped elsewhere); Exited stays false.
        if (done < 0)
            break;
        if (TClock::now() >= deadline) {
            // With WaitMs 0 this is reached on the first pass unless the child has already ended.
            LeaveRunning(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
}

bool IsWebAddress(const std::string &Url)
{
    return strncasecmp(Url.c_str(), "http://", 7) == 0 || strncasecmp(Url.c_str(), "https://", 8) == 0;
}

bool OpenWebPage(const std::string &Url)
{
    if (!IsWebAddress(Url))
        return false;
    // Started only means xdg-open was launched, not that a page opened.
    return SpawnProgram({"xdg-open", Url}, nullptr, 5000).Started;
}

} // namespace vyx
