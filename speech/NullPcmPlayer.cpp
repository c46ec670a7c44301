/*
 * Simulates audio playback for tests with no sound device. Install makes every player created
 * afterwards share one clock. Each player owns a stream record in that clock, and all records are
 * guarded by the clock's mutex. Players add bytes and marks to their stream. Advance or RunToEnd
 * then moves playback forward and runs the marks it has passed.
 */
#include "speech/NullPcmPlayer.h"

#include <algorithm>

namespace {

// Assumes 16-bit samples. A zero rate or channel count counts as 1, so the divisions below never
// divide by zero.
std::uint64_t BytesPerSecond(const TPcmFormat &Format)
{
    return static_cast<std::uint64_t>(std::max(Format.SampleRate, 1)) * std::max(Format.Channels, 1) * 2;
}

// Called after the clock's lock is released, so a mark callback may call back into the player or
// the clock.
void RunAll(const std::vector<std::function<void()>> &Marks)
{
    for (const auto &reached : Marks)
        if (reached)
            reached();
}

} // namespace

// ----- TNullPcmClock

std::shared_ptr<TNullPcmClock> TNullPcmClock::Install()
{
    auto clock = std::make_shared<TNullPcmClock>();
    SetPcmPlayerFactory([clock] { return std::make_unique<TNullPcmPlayer>(clock); });
    return clock;
}

// A negative Duration counts as zero. Advance(0) still runs marks that have already been passed,
// such as a mark set before any write.
void TNullPcmClock::Advance(std::chrono::microseconds Duration)
{
    std::vector<std::function<void()>> reached;
    {
        std::lock_guard lock(FMutex);
        const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(Duration.count(), 0));
        for (const auto &stream : FStreams) {
            if (!stream->Paused) {
                const std::uint64_t rate = BytesPerSecond(stream->Format);
                const std::uint64_t frame = 2 * std::max(stream->Format.Channels, 1);
                stream->Micros += micros;
                // Example at 22050 Hz mono (44100 bytes/s, frame 2): 10000 µs gives 441 bytes,
                // which rounds down to 440.
                std::uint64_t played = stream->Micros * rate / 1000000;
                played -= played % frame;
                // Playback stops at the bytes written. Micros is set back to the end of the
                // written data, rounded up, so time spent idle is not banked for later writes.
                // With 300 bytes written, Micros becomes 6803.
                if (played >= stream->Written) {
                    played = stream->Written;
                    stream->Micros = (stream->Written * 1000000 + rate - 1) / rate;
                }
                // Played never moves backwards.
                stream->Played = std::max(stream->Played, played);
            }
            // Runs even for paused streams, so marks already passed still fire.
            TakeReached(*stream, reached);
        }
    }
    RunAll(reached);
}

// Ignores pause: every stream, paused or not, is played to its end.
void TNullPcmClock::RunToEnd()
{
    std::vector<std::function<void()>> reached;
    {
        std::lock_guard lock(FMutex);
        for (const auto &stream : FStreams) {
            stream->Played = stream->Written;
            stream->Micros = (stream->Written * 1000000 + BytesPerSecond(stream->Format) - 1) /
                             BytesPerSecond(stream->Format);
            TakeReached(*stream, reached);
        }
    }
    RunAll(reached);
}

// Marks are queued in write order, so their positions never decrease. Stopping at the first
// unreached mark is therefore enough.
void TNullPcmClock::TakeReached(TStream &Stream, std::vector<std::function<void()>> &Out)
{
    while (!Stream.Marks.empty() && Stream.Marks.front().Position <= Stream.Played) {
        Out.push_back(std::move(Stream.Marks.front().Reached));
        Stream.Marks.pop_front();
    }
}

void TNullPcmClock::SetOpenError(const QString &Text)
{
    std::lock_guard lock(FMutex);
    FOpenError = Text;
}

std::uint64_t TNullPcmClock::WrittenBytes() const
{
    std::lock_guard lock(FMutex);
    return FWrittenBytes;
}

std::uint64_t TNullPcmClock::QueuedBytes() const
{
    std::lock_guard lock(FMutex);
    std::uint64_t queued = 0;
    for (const auto &stream : FStreams)
        queued += stream->Written - stream->Played;
    return queued;
}

std::uint64_t TNullPcmClock::PeakQueuedBytes() const
{
    std::lock_guard lock(FMutex);
    return FPeakQueued;
}

std::size_t TNullPcmClock::PendingMarks() const
{
    std::lock_guard lock(FMutex);
    std::size_t marks = 0;
    for (const auto &stream : FStreams)
        marks += stream->Marks.size();
    return marks;
}

int TNullPcmClock::OpenCount() const
{
    std::lock_guard lock(FMutex);
    return FOpenCount;
}

TPcmFormat TNullPcmClock::LastFormat() const
{
    std::lock_guard lock(FMutex);
    return FLastFormat;
}

bool TNullPcmClock::AnyPaused() const
{
    std::lock_guard lock(FMutex);
    // A closed stream reports as not paused.
    return std::any_of(FStreams.begin(), FStreams.end(), [](const auto &s) { return s->Open && s->Paused; });
}

std::shared_ptr<TNullPcmClock::TStream> TNullPcmClock::AddStream()
{
    auto stream = std::make_shared<TStream>();
    std::lock_guard lock(FMutex);
    FStreams.push_back(stream);
    return stream;
}

void TNullPcmClock::RemoveStream(const std::shared_ptr<TStream> &Stream)
{
    std::lock_guard lock(FMutex);
    FStreams.erase(std::remove(FStreams.begin(), FStreams.end(), Stream), FStreams.end());
}

// ----- TNullPcmPlayer

TNullPcmPlayer::TNullPcmPlayer(std::shared_ptr<TNullPcmClock> Clock)
    : FClock(std::move(Clock)), FStream(FClock->AddStream())
{
}

TNullPcmPlayer::~TNullPcmPlayer()
{
    // Any marks still pending are dropped and never run.
    FClock->RemoveStream(FStream);
}

bool TNullPcmPlayer::Open(const TPcmFormat &Format, QString *ErrorText)
{
    std::lock_guard lock(FClock->FMutex);
    // While an open error is set, every Open fails and leaves the stream closed.
    if (!FClock->FOpenError.isEmpty()) {
        if (ErrorText)
            *ErrorText = FClock->FOpenError;
        FStream->Open = false;
        return false;
    }
    // What the old stream still held plays out first and its marks still run, as Close says.
    FStream->Format = Format;
    FStream->Open = true;
    ++FClock->FOpenCount;
    FClock->FLastFormat = Format;
    return true;
}

bool TNullPcmPlayer::Write(const void *Data, std::size_t Bytes)
{
    std::lock_guard lock(FClock->FMutex);
    // A null Data pointer is accepted only when Bytes is zero.
    if (!FStream->Open || (Bytes > 0 && !Data))
        return false;
    FStream->Written += Bytes;
    FClock->FWrittenBytes += Bytes;
    // Records the largest backlog any single stream has had.
    FClock->FPeakQueued = std::max(FClock->FPeakQueued, FStream->Written - FStream->Played);
    return true;
}

void TNullPcmPlayer::Mark(std::function<void()> Reached)
{
    std::lock_guard lock(FClock->FMutex);
    // The mark fires once everything written so far has been played.
    FStream->Marks.push_back({FStream->Written, std::move(Reached)});
}

void TNullPcmPlayer::Cancel()
{
    std::lock_guard lock(FClock->FMutex);
    // Jumps playback to the end. Pending marks are discarded without being run.
    FStream->Played = FStream->Written;
    FStream->Micros = (FStream->Written * 1000000 + BytesPerSecond(FStream->Format) - 1) /
                      BytesPerSecond(FStream->Format);
    FStream->Marks.clear();
}

void TNullPcmPlayer::SetPaused(bool Paused)
{
    std::lock_guard lock(FClock->FMutex);
    FStream->Paused = Paused;
}

std::uint64_t TNullPcmPlayer::PlayedBytes() const
{
    std::lock_guard lock(FClock->FMutex);
    return FStream->Played;
}

std::uint64_t TNullPcmPlayer::QueuedBytes() const
{
    std::lock_guard lock(FClock->FMutex);
    return FStream->Written - FStream->Played;
}

void TNullPcmPlayer::Close()
{
    std::lock_guard lock(FClock->FMutex);
    // Bytes already written remain queued. Advance still plays them, because it checks only
    // Paused, and clearing Paused here keeps them moving.
    FStream->Open = false;
    FStream->Paused = false;
}
