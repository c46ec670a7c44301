/*
 * Converts queued WAV files to MP3 on one worker thread. AddJob appends a job under FLock and
 * wakes the worker. Execute loops: WaitForJob peeks at the first job, RunJob converts it through
 * ConvertFile, then pops it and calls the done callback. ReadWaveFileInfo walks the RIFF chunks to
 * find the format and the sample bytes. FFailedRun ties the jobs of one run together, so that once
 * one of them fails, the run's later jobs are dropped.
 */
#include "speech/WavToMp3.h"

#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "speech/GogoDll.h"
#include "speech/WaveFiles.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const QString Section = QStringLiteral("WaveFiles");

// Bytes read from the WAV file per step; the worker checks for a stop request between steps.
constexpr int ReadStep = 65536;

// Little-endian, as RIFF stores its numbers: the bytes 01 02 00 00 give 0x0201 = 513.
std::uint32_t GetU32(const unsigned char *P)
{
    return static_cast<std::uint32_t>(P[0]) | static_cast<std::uint32_t>(P[1]) << 8 |
           static_cast<std::uint32_t>(P[2]) << 16 | static_cast<std::uint32_t>(P[3]) << 24;
}

std::uint16_t GetU16(const unsigned char *P)
{
    return static_cast<std::uint16_t>(P[0] | P[1] << 8);
}

// Takes the first 16 bytes of a "fmt " body; any extension bytes after them are passed over by the
// chunk walk.
sapi4::TWaveFormat ParseFormatChunk(const unsigned char *P)
{
    sapi4::TWaveFormat Format;
    Format.FormatTag = GetU16(P);
    Format.Channels = GetU16(P + 2);
    Format.SamplesPerSec = GetU32(P + 4);
    Format.AvgBytesPerSec = GetU32(P + 8);
    Format.BlockAlign = GetU16(P + 12);
    Format.BitsPerSample = GetU16(P + 14);
    return Format;
}

} // namespace

TWaveFileInfo ReadWaveFileInfo(TStream &Stream, const QString &FileName)
{
    const auto NotWave = [&] { return EReadError(LangFormat(Section, QStringLiteral("NotWave"), {FileName})); };
    const std::int64_t FileSize = Stream.Size();
    unsigned char Riff[12];
    Stream.SetPosition(0);
    if (Stream.Read(Riff, 12) != 12 || std::memcmp(Riff, "RIFF", 4) != 0 || std::memcmp(Riff + 8, "WAVE", 4) != 0)
        throw NotWave();
    TWaveFileInfo Info;
    bool HasFormat = false;
    std::int64_t Position = 12;
    // Each chunk has an 8-byte header. When no full header fits before the end of the file without
    // a "data" chunk having been found, the file is rejected.
    while (Position + 8 <= FileSize) {
        unsigned char Chunk[8];
        Stream.SetPosition(Position);
        Stream.ReadBuffer(Chunk, 8);
        // Example: a "LIST" chunk at 12 with size 25 moves Position to 12 + 8 + 25 + 1 pad byte =
        // 46.
        const std::int64_t ChunkSize = GetU32(Chunk + 4);
        const std::int64_t Body = Position + 8;
        if (std::memcmp(Chunk, "fmt ", 4) == 0) {
            // A smaller body cannot hold the 16 bytes that ParseFormatChunk reads.
            if (ChunkSize < 16)
                throw NotWave();
            unsigned char Fmt[16];
            Stream.ReadBuffer(Fmt, 16);
            Info.Format = ParseFormatChunk(Fmt);
            HasFormat = true;
        } else if (std::memcmp(Chunk, "data", 4) == 0) {
            if (!HasFormat)
                throw NotWave();
            // Example: a "data" header at 36 in a 1000-byte file that claims 5000 bytes gives
            // offset 44 and size min(5000, 956) = 956.
            Info.DataOffset = Body;
            // A writer that stopped early leaves a size beyond the end of the file.
            Info.DataSize = std::min(ChunkSize, FileSize - Body);
            return Info;
        }
        // Chunks are padded to an even size.
        Position = Body + ChunkSize + (ChunkSize & 1);
    }
    throw NotWave();
}

// ---------------------------------------------------------------------------------------------

TWavToMp3Converter::TWavToMp3Converter()
{
    NewThread<TExtThread>(&FThread, false, [this](TExtThread *Thread) { Execute(Thread); });
}

TWavToMp3Converter::~TWavToMp3Converter()
{
    FreeThread(FThread, true);
    // A run's WAVs are its owner's temporary files: none of them is converted any more.
    for (const TMp3Job &Job : FJobs)
        if (Job.Run != 0)
            QFile::remove(Job.WavName);
}

void TWavToMp3Converter::AddJob(const QString &WavName, const QString &Mp3Name, bool LastMessage, std::uint64_t Run)
{
    // The names are checked before the lock is taken, so a bad call leaves the queue untouched.
    if (WavName.isEmpty() || Mp3Name.isEmpty())
        throw EVoxtrailError(LangText(Section, QStringLiteral("EmptyJobName")));
    {
        std::lock_guard Guard(FLock);
        FJobs.push_back(TMp3Job{WavName, Mp3Name, LastMessage, Run});
    }
    // Wakes WaitForJob at once instead of after its 60 ms timeout.
    FJobAdded.notify_all();
}

int TWavToMp3Converter::JobCount() const
{
    std::lock_guard Guard(FLock);
    return static_cast<int>(FJobs.size());
}

void TWavToMp3Converter::SetGain(int Gain)
{
    std::lock_guard Guard(FLock);
    FGain = std::clamp(Gain, 0, 255);
}

int TWavToMp3Converter::Gain() const
{
    std::lock_guard Guard(FLock);
    return FGain;
}

void TWavToMp3Converter::SetOnDone(TDoneEvent OnDone)
{
    std::lock_guard Guard(FLock);
    FOnDone = std::move(OnDone);
}

void TWavToMp3Converter::Execute(TExtThread *Thread)
{
    // WaitForJob returns at least every 60 ms, so a stop request is noticed even while the queue
    // is empty.
    while (!Thread->Terminated()) {
        TMp3Job Job;
        if (WaitForJob(Job))
            RunJob(Job);
    }
}

// Waits up to one step of 60 ms for a job; the job stays first in the queue (so JobCount counts
// it) until it is done.
bool TWavToMp3Converter::WaitForJob(TMp3Job &Job)
{
    std::unique_lock Guard(FLock);
    if (!FJobAdded.wait_for(Guard, std::chrono::milliseconds(60), [this] { return !FJobs.empty(); }))
        return false;
    // The job is copied, not popped; RunJob pops it when it is finished.
    Job = FJobs.front();
    return true;
}

void TWavToMp3Converter::RunJob(const TMp3Job &Job)
{
    TMp3JobDone Done;
    Done.Job = Job;
    bool RunFailed = false;
    {
        std::lock_guard Guard(FLock);
        // Run 0 means no run and never matches. Only the most recent failed run is remembered.
        RunFailed = Job.Run != 0 && Job.Run == FFailedRun;
    }
    if (RunFailed) {
        QFile::remove(Job.WavName);
        Done.Dropped = true;
        Done.ErrorText = LangText(Section, QStringLiteral("Abandoned"));
    } else {
        try {
            ConvertFile(Job.WavName, Job.Mp3Name, Gain());
            Done.Succeeded = true;
        } catch (const EBreakThread &) {
            throw;
        } catch (...) {
            Done.ErrorText = ExceptionText(std::current_exception());
            // A job of no run keeps its WAV and reports through the thread manager. A job of a run
            // deletes its WAV and marks the run, so the run's later jobs are dropped.
            if (Job.Run == 0) {
                if (TThreadManager *Manager = ThreadManager())
                    Manager->QueueMessage(Done.ErrorText);
            } else {
                QFile::remove(Job.WavName);
                std::lock_guard Guard(FLock);
                FFailedRun = Job.Run;
            }
        }
    }
    TDoneEvent OnDone;
    {
        std::lock_guard Guard(FLock);
        FJobs.pop_front();
        // The callback is copied under the lock and called outside it, so it may call AddJob or
        // JobCount without blocking on FLock.
        OnDone = FOnDone;
    }
    if (OnDone)
        OnDone(this, Done);
}

void TWavToMp3Converter::ConvertFile(const QString &WavName, const QString &Mp3Name, int Gain)
{
    TFileStream Wav(WavName, TFileStream::fmOpenRead);
    const TWaveFileInfo Info = ReadWaveFileInfo(Wav, WavName);
    TGogoEncoder Encoder;
    Encoder.Configure(Mp3Name, Info.Format);
    std::vector<char> Buffer(ReadStep);
    Wav.SetPosition(Info.DataOffset);
    std::int64_t Left = Info.DataSize;
    while (Left > 0) {
        // Example: 150000 data bytes are read as 65536, 65536 and 18928.
        const int Count = static_cast<int>(std::min<std::int64_t>(Left, ReadStep));
        Wav.ReadBuffer(Buffer.data(), Count);
        ApplyGainToBytes(Buffer.data(), static_cast<std::size_t>(Count), Gain);
        Encoder.Encode(Buffer.data(), Count);
        Left -= Count;
        // A stop request leaves the loop here by an exception, and Encoder is destroyed without
        // Close.
        CheckThreadBreak();
    }
    Encoder.Close();
    // The WAV is deleted only after Close has succeeded, so any earlier failure keeps it.
    QFile::remove(WavName);
}
