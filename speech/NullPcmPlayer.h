#pragma once
// A player without a device, for tests: its audio "plays" against a virtual clock that the test
// advances, so marks (a text's end, word positions) run exactly when the clock passes them and
// never because a machine happened to be fast or slow.
//
//   auto clock = TNullPcmClock::Install();   // every CreatePcmPlayer() now plays on it
//   ... speak ...
//   clock->Advance(std::chrono::milliseconds(200)); // marks reached run here, on this thread
//   clock->RunToEnd();                              // plays all that is queued
//   SetPcmPlayerFactory({});                        // back to the sound server
#include "speech/PcmPlayer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class TNullPcmClock : public std::enable_shared_from_this<TNullPcmClock>
{
public:
    // Makes CreatePcmPlayer() hand out null players on a new clock, and returns that clock.
    static std::shared_ptr<TNullPcmClock> Install();

    // Plays Duration of audio in every open, unpaused player and runs the marks that playback
    // has reached, on the calling thread. Advance(0) runs marks already reached.
    void Advance(std::chrono::microseconds Duration);
    // Plays everything queued in every player (a paused one too) and runs its marks.
    void RunToEnd();

    // Makes every following Open fail with Text, as a missing sound server would; empty
    // lets Open succeed again.
    void SetOpenError(const QString &Text);

    // What the players were given, for tests to check.
    std::uint64_t WrittenBytes() const;     // by all players since the clock was made
    std::uint64_t QueuedBytes() const;      // written but not yet played
    std::uint64_t PeakQueuedBytes() const;  // the most any player held unplayed at once
    std::size_t PendingMarks() const;       // marks not yet run
    int OpenCount() const;                  // successful Opens
    TPcmFormat LastFormat() const;          // of the last successful Open
    bool AnyPaused() const;

private:
    friend class TNullPcmPlayer;
    struct TMark {
        std::uint64_t Position = 0;
        std::function<void()> Reached;
    };
    struct TStream {
        TPcmFormat Format;
        bool Open = false;
        bool Paused = false;
        std::uint64_t Written = 0;
        std::uint64_t Played = 0;
        // Time played in this stream, so that many small steps add up exactly; while nothing is
        // queued it waits at the end of what was written.
        std::uint64_t Micros = 0;
        std::deque<TMark> Marks;
    };

    std::shared_ptr<TStream> AddStream();
    void RemoveStream(const std::shared_ptr<TStream> &Stream);
    // Takes the marks of Stream that playback has reached (under FMutex).
    static void TakeReached(TStream &Stream, std::vector<std::function<void()>> &Out);

    mutable std::mutex FMutex;
    std::vector<std::shared_ptr<TStream>> FStreams;
    QString FOpenError;
    std::uint64_t FWrittenBytes = 0;
    std::uint64_t FPeakQueued = 0;
    int FOpenCount = 0;
    TPcmFormat FLastFormat;
};

class TNullPcmPlayer : public IPcmPlayer
{
public:
    explicit TNullPcmPlayer(std::shared_ptr<TNullPcmClock> Clock);
    ~TNullPcmPlayer() override;

    bool Open(const TPcmFormat &Format, QString *ErrorText) override;
    bool Write(const void *Data, std::size_t Bytes) override;
    // Runs at the clock's next Advance that reaches it (never inside this call).
    void Mark(std::function<void()> Reached) override;
    void Cancel() override;
    void SetPaused(bool Paused) override;
    std::uint64_t PlayedBytes() const override;
    std::uint64_t QueuedBytes() const override;
    // Returns at once: what is queued goes on playing on the clock, and its marks still run.
    void Close() override;

private:
    std::shared_ptr<TNullPcmClock> FClock;
    std::shared_ptr<TNullPcmClock::TStream> FStream;
};
