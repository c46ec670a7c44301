#pragma once
// Speech audio on its way to a file: TWaveFile writes a RIFF WAVE file, TMp3File an MP3 file
// encoded on the fly (TGogoEncoder, speech/GogoDll.h).
//
// The engine hands PCM to Write, which only puts it into a FIFO stream of 64 KB blocks; a writer
// thread of the object opens the file on the first byte, writes the blocks as they fill, and
// finishes the file when Close is called. So the engine's callbacks never wait for the disk, and
// a run in which no byte was written leaves no file.
//
// Threads: SetFormat, SetFileName, SetGain and Close are called by the owner (the main thread);
// Write by one writer at a time (the engine's thread), between two Closes. When the writer
// thread fails (a folder that cannot be written, a full disk), later Writes raise EWriteError and
// Close raises EWriteError with the reason at once; the incomplete file is removed.
//
// The writers of a run may share a backlog (speech/PcmBacklog.h): a file counts in it from its
// name until its writer has finished it, its audio until the writer has taken it; Room tells
// the engine how much it may write now.
#include "applib/ExtStreams.h"
#include "applib/ExtThreads.h"
#include "speech/SpeechApi4.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TFileStream;
class TGogoEncoder;
class TPcmBacklog;

// Multiplies Count 16-bit samples by Gain tenths (16 = x1.6), clipped to the 16-bit range;
// Gain 0 leaves them unchanged.
void ApplyGain(std::int16_t *Samples, std::size_t Count, int Gain);
// The same over bytes of little-endian samples; a trailing odd byte is left alone.
void ApplyGainToBytes(char *Data, std::size_t Bytes, int Gain);

class TWaveFile
{
public:
    static constexpr int FifoBlockSize = 65536;
    static constexpr int HeaderSize = 46;

    // Starts the writer thread.
    TWaveFile();
    // Closes a file still being written (its error is dropped) and stops the writer thread.
    virtual ~TWaveFile();
    TWaveFile(const TWaveFile &) = delete;
    TWaveFile &operator=(const TWaveFile &) = delete;

    // The PCM format of the data to come. EWriteError (the file name as its text) while data
    // of a file are on their way (between the first Write and Close).
    void SetFormat(const sapi4::TWaveFormat &Format);
    sapi4::TWaveFormat Format() const;
    // The next file. EStreamError ("File stream%s not closed. Try to create %s") while data of
    // a file are on their way and the name differs.
    void SetFileName(const QString &FileName);
    QString FileName() const;
    // Sample gain in tenths: 0 = unchanged, 16 = x1.6 (0..255).
    void SetGain(int Gain);
    int Gain() const;

    // Puts Size bytes of PCM into the FIFO (the writer thread takes them from there). EWriteError
    // with the reason once the writer thread has failed, or with the file name when no file
    // name is set.
    void Write(const void *Buffer, std::int64_t Size);
    // Ends the file: waits until the writer thread has written and closed it. Raises EWriteError
    // with the writer's error. Without any Write since the last Close nothing is created.
    void Close();
    // Whether data were written since the last Close.
    bool IsOpen() const;

    // The backlog this writer's files count in (set it before the first SetFileName; null: none).
    void SetBacklog(std::shared_ptr<TPcmBacklog> Backlog);
    // Bytes the engine may write now (the backlog's room; without one, always 64 KB).
    std::int64_t Room() const;
    // Gives the file up from any thread (a run that is cancelled): the writer drops the data
    // still to come and removes what it wrote; Write and Close raise EWriteError ("abandoned")
    // from then on, until Close has ended the file. A file its writer has completed stays.
    void Abandon();

protected:
    // On the writer thread, for one file: OpenFile, ProcessData (WriteData for every block),
    // CloseFile; AbortFile instead of CloseFile when any of them failed.
    virtual void OpenFile();
    virtual void ProcessData();
    virtual void WriteData(const char *Buffer, int Count);
    virtual void CloseFile();
    virtual void AbortFile() noexcept;

    // The settings of the file being written (copied when the file is opened).
    const QString &CurrentFileName() const { return FCurrentName; }
    const sapi4::TWaveFormat &CurrentFormat() const { return FCurrentFormat; }
    int CurrentGain() const { return FCurrentGain; }
    // The file's bytes after gain, in a buffer the writer thread reuses.
    const char *GainedCopy(const char *Buffer, int Count);
    // Ends a file still being written and stops the writer thread; every descendant's destructor
    // calls it, so the thread never calls into a part of the object that is gone.
    void Shutdown() noexcept;

    TFifoStream FFifo;

private:
    void WriterExecute(TExtThread *Thread);
    void WriteOneFile();
    // Runs one step of the file; its error stops the file (the data that follow are dropped).
    template <class TStep>
    void Guarded(TStep Step);
    bool WriterFailed() const;
    QString WriterErrorLocked() const;
    void WriteHeader();
    // The file has ended (written, failed or never begun): it and its audio leave the backlog.
    void LeaveBacklog();

    mutable std::mutex FLock; // the settings below, FOpen and FWriterError
    QString FFileName;
    sapi4::TWaveFormat FFormat;
    int FGain = 0;
    bool FOpen = false;
    QString FWriterError; // set by the writer thread when the file failed; Write refuses data then
    bool FAbandoned = false;              // given up by the owner: dropped like a failed file
    std::atomic<bool> FFailed{false};     // FWriterError set or FAbandoned (read without FLock)
    std::shared_ptr<TPcmBacklog> FBacklog;
    bool FInBacklog = false;              // the file named counts in the backlog
    std::atomic<std::int64_t> FHeld{0};   // its audio written but not yet taken by the writer

    // Writer thread only.
    QString FCurrentName;
    sapi4::TWaveFormat FCurrentFormat;
    int FCurrentGain = 0;
    std::unique_ptr<TFileStream> FStream;
    std::uint32_t FDataSize = 0;
    std::vector<char> FScratch;

    TThreadRef<TExtThread> FThread;
};

// The same pipeline, encoding MP3 at 32 kbit/s mono as the data come.
class TMp3File : public TWaveFile
{
public:
    TMp3File();
    ~TMp3File() override;

protected:
    void OpenFile() override;
    void WriteData(const char *Buffer, int Count) override;
    void CloseFile() override;
    void AbortFile() noexcept override;

private:
    std::unique_ptr<TGogoEncoder> FEncoder; // writer thread only
};
