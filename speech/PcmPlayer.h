#pragma once
// The speakers: 16-bit PCM goes in, and marks tell when playback has reached a point, so that
// "done" and word positions follow what the user hears rather than how fast an engine
// synthesises. Without a sound server Open fails with a clear text; nothing ever hangs.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct TPcmFormat {
    int SampleRate = 22050;
    int Channels = 1; // samples are signed 16-bit little-endian
};

class IPcmPlayer
{
public:
    virtual ~IPcmPlayer() = default;
    // Starts a stream (closing one that is open); false with ErrorText when it cannot.
    virtual bool Open(const TPcmFormat &Format, QString *ErrorText) = 0;
    // Queues samples and returns without waiting for them to play.
    virtual bool Write(const void *Data, std::size_t Bytes) = 0;
    // Reached runs (on the player's thread) once everything written before it has played;
    // dropped marks never run.
    virtual void Mark(std::function<void()> Reached) = 0;
    // Drops queued audio and pending marks; returns at once.
    virtual void Cancel() = 0;
    virtual void SetPaused(bool Paused) = 0;
    // Bytes played so far in this stream.
    virtual std::uint64_t PlayedBytes() const = 0;
    // Bytes written but not yet played: what the player holds ahead of the ear. Writers keep
    // it bounded (the speakers destination reports the room left as its free space).
    virtual std::uint64_t QueuedBytes() const = 0;
    // Plays out what is queued (marks run), then closes the stream.
    virtual void Close() = 0;
};

// A player on the sound server (PulseAudio's simple API), named AppName there.
std::unique_ptr<IPcmPlayer> CreatePulsePlayer(const QString &AppName);

// Every speaker output of the program takes its player from here; tests install a null player
// on a virtual clock (empty restores the sound server).
using TPcmPlayerFactory = std::function<std::unique_ptr<IPcmPlayer>()>;
void SetPcmPlayerFactory(TPcmPlayerFactory Factory);
std::unique_ptr<IPcmPlayer> CreatePcmPlayer();
