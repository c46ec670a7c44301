#pragma once
// Converts finished WAV files to MP3 on a worker thread of its own (voices that write WAV files
// themselves get MP3 output this way). Jobs run in the order they were added; each WAV file is
// deleted once its MP3 is complete. A job that fails is reported, its unfinished MP3 is removed,
// and the converter goes on with the next job:
// - a job of no run (Run 0) stands alone: its text goes to the thread manager's error queue, as
//   every worker error does, and its WAV is kept;
// - the jobs of a run (the files of one reading, Run not 0) stand or fall together: the owner
//   tells the failure itself, the failed job's WAV (the owner's temporary file) is deleted, and
//   the run's later jobs, queued or still to come, are dropped: their WAVs deleted, no MP3 made.
#include "applib/ExtThreads.h"
#include "speech/SpeechApi4.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class TStream;

// Where the samples of a WAV file are, found by walking its RIFF chunks (any header size, any
// other chunks before or after "fmt " and "data").
struct TWaveFileInfo {
    sapi4::TWaveFormat Format;
    std::int64_t DataOffset = 0;
    std::int64_t DataSize = 0; // limited to the bytes the file really holds
};

// Reads the chunk list of a RIFF WAVE file from the start of Stream. EReadError (the file name
// FileName in its text) when it is no WAVE file or has no "fmt " chunk before its "data" chunk.
TWaveFileInfo ReadWaveFileInfo(TStream &Stream, const QString &FileName);

struct TMp3Job {
    QString WavName;
    QString Mp3Name;
    bool LastMessage = false; // the last text of a reading run: its done notice waits for this job
    std::uint64_t Run = 0;    // the reading the file belongs to (0: none)
};

// What the done callback learns about one finished job.
struct TMp3JobDone {
    TMp3Job Job;
    bool Succeeded = false;
    bool Dropped = false; // not converted: an earlier job of its run had failed
    // Why it failed (for a job of no run already queued for the main thread: do not show it again).
    QString ErrorText;
};

class TWavToMp3Converter
{
public:
    // Called on the converter's thread after every job, failed or not, with the job's
    // LastMessage flag; it must only post messages.
    using TDoneEvent = std::function<void(TWavToMp3Converter *Sender, const TMp3JobDone &Done)>;

    // Starts the worker thread.
    TWavToMp3Converter();
    // Stops the worker: the job in work is abandoned between two pieces (its MP3 removed, its
    // WAV kept); queued jobs are dropped. The WAVs of a run's jobs left (the owner's temporary
    // files) are deleted.
    ~TWavToMp3Converter();
    TWavToMp3Converter(const TWavToMp3Converter &) = delete;
    TWavToMp3Converter &operator=(const TWavToMp3Converter &) = delete;

    // Queues one conversion. EVoxtrailError ("File Names can not be empty to convert from wav to
    // mp3") when either name is empty; nothing is queued then.
    void AddJob(const QString &WavName, const QString &Mp3Name, bool LastMessage = false, std::uint64_t Run = 0);
    // Jobs queued or in work.
    int JobCount() const;
    // Sample gain in tenths (as TWaveFile's), taken by each job when it starts.
    void SetGain(int Gain);
    int Gain() const;
    // Set it before the first AddJob.
    void SetOnDone(TDoneEvent OnDone);

    // Converts one WAV file to an MP3 file on the calling thread (the worker's step). Raises the
    // error of a failed conversion (the MP3 removed, the WAV kept); deletes the WAV on success.
    static void ConvertFile(const QString &WavName, const QString &Mp3Name, int Gain);

private:
    void Execute(TExtThread *Thread);
    bool WaitForJob(TMp3Job &Job);
    void RunJob(const TMp3Job &Job);

    mutable std::mutex FLock;
    std::condition_variable FJobAdded;
    std::deque<TMp3Job> FJobs; // the first one is in work while FBusy
    bool FBusy = false;
    std::uint64_t FFailedRun = 0; // the last run a job failed in
    int FGain = 0;
    TDoneEvent FOnDone;
    TThreadRef<TExtThread> FThread;
};
