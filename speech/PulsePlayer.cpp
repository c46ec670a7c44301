/*
 * Plays PCM through PulseAudio's simple API, with one thread for each open stream. Open starts the
 * thread with a fresh TShared and waits a bounded time for it to connect. Write, Mark, Cancel and
 * SetPaused only change TShared under its mutex and notify Changed; the thread does every server
 * call: writing pieces, draining, flushing and freeing. Three byte counts tie marks to what is
 * heard: Accepted places a mark, Written counts what the server took, and Played is Written less
 * the server's latency. StopThread detaches TShared from the player, asks the thread to play out
 * or quit, and joins it.
 */
#include "speech/PulsePlayer.h"

#include "applib/GlobStrings.h"
#include "platform/SharedLibrary.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// The sound server's client is opened when the speakers are first played to (pa_strerror is
// libpulse's, which the simple API's library loads).
constexpr char kPulseSimpleLibrary[] = "libpulse-simple.so.0";
// These are the symbols taken from the library. Connect checks PulseSimple() before its first
// call. Every later call uses it unchecked, which holds because a stream exists only when it was
// non-null.
#define VYX_PULSE_SIMPLE_NAMES(X)                                                                            \
    X(pa_simple_drain) X(pa_simple_flush) X(pa_simple_free) X(pa_simple_get_latency) X(pa_simple_new)        \
        X(pa_simple_write) X(pa_strerror)
VYX_SHARED_LIBRARY(TPulseSimpleLib, PulseSimple, kPulseSimpleLibrary, VYX_PULSE_SIMPLE_NAMES)

const QString kSection = QStringLiteral("PcmPlayer");

// The server's buffer target, and the piece written at a time: both short, so that marks,
// Cancel and pause follow what is heard within a fraction of a second.
constexpr int kBufferMillis = 150;
constexpr int kPieceMillis = 40;
// How often playback progress is looked at while nothing can be written.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Samples are 16-bit: 22050 Hz mono gives 44100 bytes a second.
std::uint64_t BytesPerSecond(const TPcmFormat &Format)
{
    return static_cast<std::uint64_t>(Format.SampleRate) * Format.Channels * 2;
}

std::size_t MillisToBytes(const TPcmFormat &Format, int Millis)
{
    const std::size_t frame = 2 * Format.Channels;
    std::size_t bytes = BytesPerSecond(Format) * Millis / 1000;
    // Rounds down to whole frames so that no sample is split, and gives at least one frame. For
    // example, 150 ms of 22050 Hz mono is 6615 bytes, cut to 6614.
    return std::max(frame, bytes - bytes % frame);
}

} // namespace

// Everything here is guarded by Mutex. The thread and Open hold their own shared_ptr to it, so a
// detached thread still has it after the player is gone. Changed wakes the thread on each request,
// and wakes Open once the connection settles.
struct TPulsePlayer::TShared {
    enum class EState { Connecting, Ready, Failed };
    struct TMark {
        std::uint64_t Position = 0;
        std::function<void()> Reached;
    };

    std::mutex Mutex;
    std::condition_variable Changed;
    EState State = EState::Connecting;
    QString Error;
    TPcmFormat Format;
    QString AppName;

    std::deque<std::vector<char>> Queue;
    std::size_t QueueHead = 0;     // bytes of Queue.front() already taken
    std::deque<TMark> Marks;
    std::uint64_t Accepted = 0;    // bytes taken by Write in this stream
    std::uint64_t Written = 0;     // bytes handed to the server
    std::uint64_t InFlight = 0;    // bytes in the write that runs now
    // Bytes estimated as heard. It never exceeds Written and never goes down, and a mark runs once
    // Played reaches its position.
    std::uint64_t Played = 0;
    bool Paused = false;
    bool FlushWanted = false;
    bool Closing = false;          // play out, then end
    bool Quit = false;             // end at once
    bool Abandoned = false;        // Open gave up waiting; nobody joins the thread
    bool Broken = false;           // the server went away: audio is dropped, marks still run

    void Run();
    void Connect(pa_simple **Stream);
    // Marks at or before Played, taken out (under Mutex).
    std::vector<std::function<void()>> TakeReached();
    void UpdatePlayed(pa_simple *Stream);
};

// Connects without holding the mutex, because pa_simple_new waits as long as the server takes. The
// outcome is published under the lock, so Open's wait sees State change.
void TPulsePlayer::TShared::Connect(pa_simple **Stream)
{
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<std::uint32_t>(Format.SampleRate);
    spec.channels = static_cast<std::uint8_t>(Format.Channels);
    pa_buffer_attr attr{};
    // A value of (uint32_t)-1 leaves a field to the server's default. Only the target length is
    // set, to kBufferMillis.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(MillisToBytes(Format, kBufferMillis));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    const QByteArray name = AppName.toUtf8();
    *Stream = PulseSimple() ? PulseSimple()->pa_simple_new(nullptr, name.constData(), PA_STREAM_PLAYBACK, nullptr, "speech",
                                                           &spec, nullptr, &attr, &error)
                            : nullptr;
    std::lock_guard lock(Mutex);
    // The thread is detached by now, so it frees the stream itself, and Run returns because the
    // stream is null.
    if (Abandoned) {
        // Open gave up long ago (the program may be ending): leave quietly.
        if (*Stream)
            PulseSimple()->pa_simple_free(*Stream);
        *Stream = nullptr;
        return;
    }
    if (*Stream) {
        State = EState::Ready;
    } else {
        State = EState::Failed;
        // When the library could not be loaded, the reason given is the library's own name.
        const QString reason = PulseSimple() ? QString::fromUtf8(PulseSimple()->pa_strerror(error)) : QString::fromLatin1(kPulseSimpleLibrary);
        Error = LangFormat(kSection, QStringLiteral("NoServer"), {reason});
    }
    Changed.notify_all();
}

std::vector<std::function<void()>> TPulsePlayer::TShared::TakeReached()
{
    std::vector<std::function<void()>> reached;
    // Once the stream is broken every mark is due, since its audio will never play. Otherwise
    // marks leave in order while they are reached, so a later mark never runs before an earlier
    // one.
    while (!Marks.empty() && (Broken || Marks.front().Position <= Played)) {
        reached.push_back(std::move(Marks.front().Reached));
        Marks.pop_front();
    }
    return reached;
}

void TPulsePlayer::TShared::UpdatePlayed(pa_simple *Stream)
{
    int error = 0;
    const pa_usec_t latency = PulseSimple()->pa_simple_get_latency(Stream, &error);
    std::lock_guard lock(Mutex);
    // When the server cannot report latency, Played keeps its last value.
    if (latency == static_cast<pa_usec_t>(-1))
        return;
    // For example, a latency of 100000 us at 44100 bytes a second leaves 4410 bytes in the server.
    // With Written at 20000, Played becomes 15590, unless it was already higher.
    const std::uint64_t buffered = latency * BytesPerSecond(Format) / 1000000;
    const std::uint64_t played = Written > buffered ? Written - buffered : 0;
    Played = std::max(Played, played);
}

void TPulsePlayer::TShared::Run()
{
    pa_simple *stream = nullptr;
    Connect(&stream);
    if (!stream)
        return;

    // Callbacks run with Mutex released, so a callback that calls back into the player does not
    // block on it.
    auto runMarks = [this] {
        std::vector<std::function<void()>> reached;
        {
            std::lock_guard lock(Mutex);
            reached = TakeReached();
        }
        for (auto &mark : reached)
            if (mark)
                mark();
    };

    std::unique_lock lock(Mutex);
    // Each pass does the most urgent job and loops: a flush, then one piece to write, then a drain
    // at the end of the queue, then due marks, then ending a close, then a poll while paused with
    // marks pending, and otherwise a sleep until Changed.
    while (!Quit && !Abandoned) {
        if (FlushWanted) {
            FlushWanted = false;
            lock.unlock();
            int error = 0;
            PulseSimple()->pa_simple_flush(stream, &error);
            lock.lock();
            // After a flush the server holds nothing, so everything written counts as played.
            Played = Written;
            continue;
        }
        const bool canWrite = !Queue.empty() && !Paused;
        if (canWrite) {
            std::vector<char> &front = Queue.front();
            // A piece is at most kPieceMillis and never crosses the end of the front block.
            const std::size_t piece = std::min(front.size() - QueueHead, MillisToBytes(Format, kPieceMillis));
            std::vector<char> data(front.begin() + static_cast<std::ptrdiff_t>(QueueHead),
                                   front.begin() + static_cast<std::ptrdiff_t>(QueueHead + piece));
            QueueHead += piece;
            if (QueueHead == front.size()) {
                Queue.pop_front();
                QueueHead = 0;
            }
            // InFlight lets a Cancel made while the lock is down count this piece into Accepted.
            InFlight = piece;
            const bool broken = Broken;
            lock.unlock();
            int error = 0;
            // A broken stream skips the write but still counts the piece. Written and Played then
            // advance and the marks still run.
            const bool ok = broken || PulseSimple()->pa_simple_write(stream, data.data(), data.size(), &error) == 0;
            if (ok && !broken)
                UpdatePlayed(stream);
            lock.lock();
            Written += InFlight;
            InFlight = 0;
            if (!ok)
                Broken = true;
            if (Broken)
                Played = Written;
            lock.unlock();
            runMarks();
            lock.lock();
            continue;
        }
        // A drain is done only when something waits on it, either a mark or a close. A queue that
        // is merely empty leaves the server to play on its own.
        if (Queue.empty() && !Paused && (!Marks.empty() || Closing) && Written > Played) {
            // Nothing more to write: let the server play the rest (a short buffer, so this is
            // brief), which also starts a stream that never filled its start threshold.
            lock.unlock();
            int error = 0;
            const bool ok = Broken || PulseSimple()->pa_simple_drain(stream, &error) == 0;
            lock.lock();
            if (!ok)
                Broken = true;
            // A flush or new audio that came meanwhile leaves the count to the next look.
            if (!FlushWanted && Queue.empty())
                Played = Written;
            lock.unlock();
            runMarks();
            lock.lock();
            continue;
        }
        // Marks are already reached with nothing to write, for example a mark placed right after a
        // drain.
        if (!Marks.empty() && (Broken || Marks.front().Position <= Played)) {
            lock.unlock();
            runMarks();
            lock.lock();
            continue;
        }
        // A close ends the thread only after every byte has been written and every mark has run.
        if (Closing && Queue.empty() && Marks.empty())
            break;
        // While paused, the server still plays the audio it holds. Latency is polled every
        // kPollInterval so that marks inside that audio still run.
        if (!Marks.empty() && Paused) {
            lock.unlock();
            UpdatePlayed(stream);
            lock.lock();
            Changed.wait_for(lock, kPollInterval);
            continue;
        }
        Changed.wait(lock);
    }
    lock.unlock();
    PulseSimple()->pa_simple_free(stream);
}

// ----- TPulsePlayer

TPulsePlayer::TPulsePlayer(const QString &AppName) : FAppName(AppName) {}

// Drops the queue and marks without running them, then joins the thread.
TPulsePlayer::~TPulsePlayer()
{
    StopThread(false);
}

std::shared_ptr<TPulsePlayer::TShared> TPulsePlayer::Shared() const
{
    std::lock_guard lock(FMutex);
    return FShared;
}

// Takes FShared and FThread out under FMutex, so later calls find no stream and return at once.
// The thread is told to play out or to quit under the shared mutex, and is joined outside both
// locks.
void TPulsePlayer::StopThread(bool PlayOut)
{
    std::shared_ptr<TShared> shared;
    std::thread thread;
    {
        std::lock_guard lock(FMutex);
        shared = std::move(FShared);
        thread = std::move(FThread);
        FShared.reset();
    }
    if (!shared)
        return;
    {
        std::lock_guard lock(shared->Mutex);
        if (PlayOut) {
            shared->Closing = true;
            // A stream left paused would never write its queue, and the close would wait forever.
            shared->Paused = false;
        } else {
            shared->Quit = true;
            shared->Queue.clear();
            shared->Marks.clear();
            shared->FlushWanted = true;
        }
        shared->Changed.notify_all();
    }
    if (thread.joinable())
        thread.join();
}

bool TPulsePlayer::Open(const TPcmFormat &Format, QString *ErrorText)
{
    // Any previous stream plays out first, so a second Open waits until it has finished.
    StopThread(true);
    // Only mono or stereo at a positive rate is accepted.
    if (Format.SampleRate <= 0 || Format.Channels <= 0 || Format.Channels > 2) {
        if (ErrorText)
            *ErrorText = LangFormat(kSection, QStringLiteral("BadFormat"),
                                    {QString::number(Format.SampleRate), QString::number(Format.Channels)});
        return false;
    }
    auto shared = std::make_shared<TShared>();
    shared->Format = Format;
    shared->AppName = FAppName;
    std::thread thread([shared] { shared->Run(); });

    std::unique_lock lock(shared->Mutex);
    // The wait is bounded by kConnectTimeout; a stuck server yields NoAnswer instead of a hang.
    const bool answered = shared->Changed.wait_for(lock, kConnectTimeout, [&] {
        return shared->State != TShared::EState::Connecting;
    });
    if (!answered) {
        // The thread ends by itself once the connection attempt returns.
        shared->Abandoned = true;
        lock.unlock();
        thread.detach();
        if (ErrorText)
            *ErrorText = LangFormat(kSection, QStringLiteral("NoAnswer"),
                                    {QString::number(kConnectTimeout.count())});
        return false;
    }
    // The thread returns right after a failed Connect, so this join is short.
    if (shared->State == TShared::EState::Failed) {
        const QString error = shared->Error;
        lock.unlock();
        thread.join();
        if (ErrorText)
            *ErrorText = error;
        return false;
    }
    lock.unlock();
    // The stream becomes visible to Write and Mark only once it is connected.
    std::lock_guard guard(FMutex);
    FShared = std::move(shared);
    FThread = std::move(thread);
    return true;
}

bool TPulsePlayer::Write(const void *Data, std::size_t Bytes)
{
    const auto shared = Shared();
    // Writing with no open stream, or with null data for a nonzero size, fails.
    if (!shared || (Bytes > 0 && !Data))
        return false;
    std::lock_guard lock(shared->Mutex);
    // A closing or broken stream refuses new audio, while its marks still run.
    if (shared->Closing || shared->Broken)
        return false;
    if (Bytes == 0)
        return true;
    const char *bytes = static_cast<const char *>(Data);
    // The samples are copied, so the caller may reuse its buffer at once.
    shared->Queue.emplace_back(bytes, bytes + Bytes);
    shared->Accepted += Bytes;
    shared->Changed.notify_all();
    return true;
}

void TPulsePlayer::Mark(std::function<void()> Reached)
{
    const auto shared = Shared();
    if (!shared)
        return;
    std::lock_guard lock(shared->Mutex);
    // A mark is placed at Accepted. For example, after writes of 1000 and 500 bytes, a mark runs
    // once Played reaches 1500.
    shared->Marks.push_back({shared->Accepted, std::move(Reached)});
    shared->Changed.notify_all();
}

void TPulsePlayer::Cancel()
{
    const auto shared = Shared();
    if (!shared)
        return;
    std::lock_guard lock(shared->Mutex);
    // Swapped out rather than cleared, so that the blocks' memory goes back at once.
    std::deque<std::vector<char>>().swap(shared->Queue);
    shared->QueueHead = 0;
    shared->Marks.clear();
    // New audio counts on from what the server has been given (the piece in flight included).
    shared->Accepted = shared->Written + shared->InFlight;
    // At its next pass the thread flushes the server and then sets Played to Written.
    shared->FlushWanted = true;
    shared->Changed.notify_all();
}

void TPulsePlayer::SetPaused(bool Paused)
{
    const auto shared = Shared();
    if (!shared)
        return;
    std::lock_guard lock(shared->Mutex);
    // Pausing only stops feeding the server, which plays out up to kBufferMillis it already holds.
    shared->Paused = Paused;
    shared->Changed.notify_all();
}

// Returns 0 when no stream is open.
std::uint64_t TPulsePlayer::PlayedBytes() const
{
    const auto shared = Shared();
    if (!shared)
        return 0;
    std::lock_guard lock(shared->Mutex);
    return shared->Played;
}

std::uint64_t TPulsePlayer::QueuedBytes() const
{
    const auto shared = Shared();
    if (!shared)
        return 0;
    std::lock_guard lock(shared->Mutex);
    // The result includes what the server still buffers, since Played trails Written by the
    // latency.
    return shared->Accepted > shared->Played ? shared->Accepted - shared->Played : 0;
}

void TPulsePlayer::Close()
{
    // Returns only after the thread has ended: the queue has been played, or dropped if the stream
    // broke, and every mark has run.
    StopThread(true);
}

std::unique_ptr<IPcmPlayer> CreatePulsePlayer(const QString &AppName)
{
    return std::make_unique<TPulsePlayer>(AppName);
}
