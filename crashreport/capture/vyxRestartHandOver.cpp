/*
 * Turns the restart hand-over string into a pid and crash history and back, waits for a process to
 * end, and stores the history receiver in an atomic pointer. TakeRestartHandOver ties these
 * together in order: it reads the variable, unsets it, and decodes it. Then it waits for the old
 * pid unless that pid is its own, and calls the receiver if one is set.
 */
#include "crashreport/capture/vyxRestartHandOver.h"

#include "crashreport/support/vyxStrings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vyx {

namespace {

std::atomic<TCrashHistoryReceiver> gHistoryReceiver{nullptr};

uint64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Digits of one base only, no sign, no blanks; false on overflow.
bool ParseDigits(std::string_view Text, unsigned Base, uint64_t Limit, uint64_t &Value)
{
    // Anything over 20 characters is refused before parsing, since 20 is the decimal length of
    // UINT64_MAX; longer-valued strings of that length fail the overflow check below.
    if (Text.empty() || Text.size() > 20)
        return false;
    Value = 0;
    for (char c : Text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (Base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        // Checks before multiplying: Value*Base+digit exceeds Limit exactly when Value >
        // (Limit-digit)/Base. With Base 16 and Limit INT32_MAX, "7fffffff" passes, but one more
        // digit fails, because 0x7fffffff > 0x7ffffff.
        if (Value > (Limit - digit) / Base)
            return false;
        Value = Value * Base + digit;
    }
    return true;
}

int OpenPidFd(pid_t Pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
#else
    (void)Pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool ProcessGone(pid_t Pid)
{
    // ESRCH means no such process; EPERM means the process exists but cannot be signalled, so it
    // is not counted as gone.
    return ::kill(Pid, 0) != 0 && errno == ESRCH;
}

} // namespace

std::string EncodeRestartHandOver(pid_t OldPid, const TCrashHistory &History)
{
    std::string text = Int64ToHexStr(OldPid) + ":";
    for (int i = 0; i < TCrashHistory::Size; ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(History.Times[i]);
    }
    return text;
}

bool DecodeRestartHandOver(std::string_view Text, pid_t &OldPid, TCrashHistory &History)
{
    const size_t colon = Text.find(':');
    uint64_t pid = 0;
    if (colon == std::string_view::npos ||
        !ParseDigits(Text.substr(0, colon), 16, INT32_MAX, pid) || pid == 0)
        return false;
    std::string_view rest = Text.substr(colon + 1);
    TCrashHistory history{};
    for (int i = 0; i < TCrashHistory::Size; ++i) {
        const size_t comma = rest.find(',');
        const bool last = i + 1 == TCrashHistory::Size;
        // Every field but the last must end in a comma, and the last must not, so exactly Size-1
        // commas are accepted; an empty field fails ParseDigits.
        if (last != (comma == std::string_view::npos))
            return false;
        if (!ParseDigits(rest.substr(0, comma), 10, UINT64_MAX, history.Times[i]))
            return false;
        rest = last ? std::string_view() : rest.substr(comma + 1);
    }
    // The outputs are written only after the whole text has parsed, so a failed decode leaves
    // OldPid and History untouched.
    OldPid = static_cast<pid_t>(pid);
    History = history;
    return true;
}

bool WaitForProcessEnd(pid_t Pid, const TProcessWait &Wait)
{
    const auto clock = Wait.ClockMs ? Wait.ClockMs : std::function<uint64_t()>(&MonotonicMs);
    const uint64_t deadline = clock() + Wait.BoundMs;
    const int pidfd = OpenPidFd(Pid);
    // ESRCH from pidfd_open means the process has already ended; any other failure falls back to
    // polling with kill.
    if (pidfd < 0 && errno == ESRCH)
        return true;
    bool ended = false;
    for (;;) {
        const uint64_t now = clock();
        if (now >= deadline)
            break;
        // Slices, so an injected clock decides the end, and a kernel without pidfd is polled.
        const int slice = static_cast<int>(std::min<uint64_t>(deadline - now, 50));
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, slice);
            if (ready > 0) {
                ended = true;
                break;
            }
            // After EINTR the loop re-reads the clock and polls again; any other poll error ends
            // the wait as not ended.
            if (ready < 0 && errno != EINTR)
                break;
        } else {
            if (ProcessGone(Pid)) {
                ended = true;
                break;
            }
            ::usleep(static_cast<useconds_t>(slice) * 1000);
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return ended;
}

void SetCrashHistoryReceiver(TCrashHistoryReceiver Receiver)
{
    gHistoryReceiver = Receiver;
}

bool TakeRestartHandOver(const TProcessWait &Wait)
{
    const char *value = std::getenv(kRestartVariable);
    if (!value)
        return false;
    pid_t oldPid = 0;
    TCrashHistory history{};
    const bool valid = DecodeRestartHandOver(value, oldPid, history);
    // Gone in either case: a child of ours must not take a hand-over meant for us.
    ::unsetenv(kRestartVariable);
    if (!valid)
        return false;
    if (oldPid != ::getpid())
        WaitForProcessEnd(oldPid, Wait);
    if (TCrashHistoryReceiver receiver = gHistoryReceiver.load())
        receiver(history);
    return true;
}

} // namespace vyx
