#include "speech/JfwApi.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <libspeechd.h>

#include "platform/SharedLibrary.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pthread.h>

namespace {

// speech-dispatcher's client is opened at the first text for the screen reader.
#define VYX_SPEECHD_NAMES(X) X(spd_cancel_all) X(spd_close) X(spd_open2) X(spd_say)
VYX_SHARED_LIBRARY(TSpeechdLib, Speechd, "libspeechd.so.2", VYX_SPEECHD_NAMES)

std::int64_t SteadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The client library writes to its socket with write(): a service that went away would raise
// SIGPIPE and end the program. The signal is blocked around each call and a SIGPIPE raised
// meanwhile is taken off this thread's queue, so the call just fails.
class TSigPipeGuard {
public:
    TSigPipeGuard()
    {
        sigemptyset(&PipeSet);
        sigaddset(&PipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        WasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &PipeSet, &OldMask);
    }
    ~TSigPipeGuard()
    {
        if (!WasPending) {
            const timespec noWait{0, 0};
            while (sigtimedwait(&PipeSet, nullptr, &noWait) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &OldMask, nullptr);
    }
    TSigPipeGuard(const TSigPipeGuard &) = delete;
    TSigPipeGuard &operator=(const TSigPipeGuard &) = delete;

private:
    sigset_t PipeSet;
    sigset_t OldMask;
    bool WasPending = false;
};

class TScreenReaderLink {
public:
    ~TScreenReaderLink() { Close(); }

    bool Load()
    {
        std::lock_guard lock(Mutex);
        if (Connection)
            return true;
        const std::int64_t now = Now();
        if (LastFailure && now - *LastFailure < JfwApiRetryIntervalMs)
            return false;
        Connection = Open();
        if (Connection)
            LastFailure.reset();
        else
            LastFailure = now;
        return Connection != nullptr;
    }

    bool Say(const QString &Text, bool Interrupt)
    {
        std::lock_guard lock(Mutex);
        if (Text.isEmpty() || !Connection)
            return false;
        const QByteArray utf8 = Text.toUtf8();
        TSigPipeGuard guard;
        if (Interrupt && Speechd()->spd_cancel_all(Connection) != 0)
            return DropBrokenConnection();
        // Priority "message" queues behind what is being said; "text" would let the next text of
        // any client drop it, so a field asked for could go unspoken.
        if (Speechd()->spd_say(Connection, SPD_MESSAGE, utf8.constData()) < 0)
            return DropBrokenConnection();
        return true;
    }

    void Free()
    {
        std::lock_guard lock(Mutex);
        Close();
        LastFailure.reset();
    }

    TJfwApiClock SetClock(TJfwApiClock NewClock)
    {
        std::lock_guard lock(Mutex);
        TJfwApiClock old = Clock;
        Clock = std::move(NewClock);
        return old;
    }

private:
    std::int64_t Now() const { return Clock ? Clock() : SteadyMilliseconds(); }

    static SPDConnection *Open()
    {
        char *error = nullptr;
        TSigPipeGuard guard;
        // The address comes from SPEECHD_ADDRESS or the session's default socket.
#if defined(__SANITIZE_ADDRESS__)
        // The client library loses a copied text when a connection fails; the leak checker is
        // told to look away from what it allocates here.
        __lsan::ScopedDisabler libraryLeaks;
#endif
        if (!Speechd())
            return nullptr;
        SPDConnection *connection =
            Speechd()->spd_open2("voxtrail", "hotkeys", nullptr, SPD_MODE_SINGLE, nullptr, 0, &error);
        std::free(error);
        return connection;
    }

    bool DropBrokenConnection()
    {
        Close();
        LastFailure = Now();
        return false;
    }

    void Close()
    {
        if (!Connection)
            return;
        TSigPipeGuard guard;
        Speechd()->spd_close(Connection);
        Connection = nullptr;
    }

    std::mutex Mutex;
    SPDConnection *Connection = nullptr;
    std::optional<std::int64_t> LastFailure;
    TJfwApiClock Clock;
};

TScreenReaderLink &Link()
{
    static TScreenReaderLink link;
    return link;
}

} // namespace

bool LoadJfwApi() { return Link().Load(); }

bool SayThroughScreenReader(const QString &Text, bool Interrupt) { return Link().Say(Text, Interrupt); }

void FreeJfwApi() { Link().Free(); }

TJfwApiClock SetJfwApiClock(TJfwApiClock Clock) { return Link().SetClock(std::move(Clock)); }
