#pragma once
// How much speech audio the file writers of a run hold that is not yet in its file, and how
// many files are being written at once.
//
// An engine speaks far faster than an MP3 encoder encodes, and each message's file has a
// writer of its own, so the files of a run are encoded side by side while the engine goes on
// with the next message. Without a bound the engine would run ahead of the writers without
// limit, each file's audio waiting in memory. The writers of a run share one backlog: a file
// counts from the moment its name is given until its writer has finished it, its audio from
// Write until the writer has taken it. The engine asks Room (through the audio destination's
// free space) before it writes, and waits while there is none: at most MaxFiles files are
// written at once, and at most about MaxBytes of audio wait.
//
// Thread-safe: the engine's thread asks, the writers' threads release, the owner adds files.
#include <atomic>
#include <cstdint>

class TPcmBacklog
{
public:
    // The writers at once that suit this machine: one for each processor but two (the engine
    // and the GUI), at least two, at most six.
    static int DefaultMaxFiles();
    static constexpr std::int64_t DefaultMaxBytes = 48 * 1024 * 1024;

    explicit TPcmBacklog(int MaxFiles = DefaultMaxFiles(), std::int64_t MaxBytes = DefaultMaxBytes);

    void FileBegun();
    void FileEnded();
    void Add(std::int64_t Bytes);
    void Release(std::int64_t Bytes);

    // Bytes the engine may write now into a file that is counted already: none while more
    // files than MaxFiles are being written or MaxBytes are held.
    std::int64_t Room() const;
    int Files() const;
    std::int64_t Bytes() const;
    // The most audio held at once so far (for tests and the bench).
    std::int64_t PeakBytes() const;
    int MaxFiles() const { return FMaxFiles; }
    std::int64_t MaxBytes() const { return FMaxBytes; }

private:
    const int FMaxFiles;
    const std::int64_t FMaxBytes;
    // Counters rather than a lock: the engine asks at every block, the writers release at every
    // block, and none of them should ever wait for another here.
    std::atomic<int> FFiles{0};
    std::atomic<std::int64_t> FBytes{0};
    std::atomic<std::int64_t> FPeakBytes{0};
};
