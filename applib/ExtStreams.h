#pragma once
// The program's own streams:
// - TFastMemoryStream: a memory stream kept in a list of equal blocks, so large messages never
//   need one contiguous buffer and growing never copies;
// - TFifoStream: a first-in-first-out stream of memory blocks between one writer thread and one
//   reader thread (speech audio on its way to a file);
// - TReadBufStream / TWriteBufStream: buffering adapters over another stream with line reading
//   and writing (mailbox files);
// - TFastMemStreamAdapter: a QIODevice over a stream, the form in which Qt code consumes one; it
//   copies a block stream block by block.
#include "applib/Streams.h"

#include <QByteArray>
#include <QIODevice>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TFastMemoryStream : public TStream
{
public:
    static constexpr int DefaultBlockSize = 4096;

    // ABlockSize 0 (or less) gives 4,096-byte blocks.
    explicit TFastMemoryStream(int ABlockSize = 0);
    ~TFastMemoryStream() override;

    std::int64_t Read(void *Buffer, std::int64_t Count) override;
    // Writing past the end grows the stream; a gap left by a seek past the end reads as zeros.
    std::int64_t Write(const void *Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return FSize; }
    // New bytes read as zeros; SetSize(0) also sets the position to 0. Negative sizes raise.
    void SetSize(std::int64_t NewSize) override;
    void Clear() { SetSize(0); }

    // The block size that suits a stream of Size bytes: one block up to 64 KB, 32 KB blocks up to
    // 128 KB, 64 KB blocks above. Never less than 1 (an empty size gives the default).
    static int CalcBlockSize(std::int64_t Size);

    // Copies Source's bytes and position (nothing for nullptr); the block size follows its size.
    void Assign(TStream *Source);
    // Replaces the content with all of Stream (from its start); the position is 0 afterwards.
    void LoadFromStream(TStream &Stream);
    // Writes all bytes, whatever the position.
    void SaveToStream(TStream &Stream);
    // EFCreateError when the file cannot be created; EWriteError when it cannot be written.
    void SaveToFile(const QString &FileName);
    // Loads a random-access device whole (its size, from its start); the block size follows its
    // size when the stream holds no block yet. EReadError on a failed or short read.
    void LoadFromDevice(QIODevice &Device);

    int BlockSize() const { return FBlockSize; }
    int BlockCount() const { return static_cast<int>(FBlocks.size()); }
    const char *Block(int Index) const { return FBlocks[static_cast<std::size_t>(Index)].get(); }

private:
    // Grows or shrinks the block list to NewSize; bytes from ZeroFrom up to NewSize that did not
    // belong to the stream before are zeroed.
    void Resize(std::int64_t NewSize, std::int64_t ZeroTo);
    void ZeroRange(std::int64_t From, std::int64_t To);

    std::vector<std::unique_ptr<char[]>> FBlocks;
    std::int64_t FSize = 0;
    std::int64_t FPosition = 0;
    int FBlockSize;
};

class TFifoStream : public TStream
{
public:
    static constexpr int MinBlockSize = 65536;

    using TDataEvent = std::function<void(TFifoStream *Sender, const void *Block, int Count)>;
    using TIdleEvent = std::function<void(TFifoStream *Sender)>;

    enum TStartWait { swNone, swFirstWrite, swEnd };

    // ABlockSize at most 65,536 gives 65,536-byte blocks.
    explicit TFifoStream(int ABlockSize = 0);
    ~TFifoStream() override;

    // Writer thread. Raises EWriteError once the reader has failed or the stream was aborted.
    std::int64_t Write(const void *Buffer, std::int64_t Count) override;
    // Reader thread: takes up to Count unread bytes (advancing the read offset and total).
    std::int64_t Read(void *Buffer, std::int64_t Count) override;
    // The stream can only report its position (the bytes written); other seeks raise.
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return WriteTotal(); }

    int BlockSize() const { return FBlockSize; }
    std::int64_t ReadTotal() const;
    std::int64_t WriteTotal() const;
    std::int64_t Unread() const;
    int BlockCount() const;

    // Set these before the threads start.
    void SetSignalEachWrite(bool Value) { FSignalEachWrite = Value; }
    bool SignalEachWrite() const { return FSignalEachWrite; }
    TDataEvent OnData;
    TIdleEvent OnIdle;

    // Each wait takes (resets) the event it reports.
    bool WaitForData(int TimeoutMs);
    bool WaitReaderDone(int TimeoutMs);
    bool WaitForEnd(int TimeoutMs);
    // The first write or the end of data, whichever is signalled (the first write wins when both
    // are); swNone when neither came within TimeoutMs.
    TStartWait WaitForStart(int TimeoutMs);

    // Reader thread, the consumer loop: until the end is signalled, each data signal hands every
    // complete block to OnData; after the end the rest follows (full blocks, then the partial
    // one). When the stream was aborted, nothing more is handed out.
    void ProcessBlocks();
    // Reader thread, when it is done: ErrorText empty for success, else why it failed (the
    // writer's Finish then reports it).
    void SetReaderDone(const QString &ErrorText = QString());
    // Runs Body on the reader thread and always signals the reader done, with the error of an
    // exception that Body raised. No exception leaves it.
    void RunReader(const std::function<void()> &Body);

    // Writer thread, at close: signals the end, waits for the reader (OnIdle between waits), then
    // Reset. Raises EWriteError with the reader's error when the reader failed.
    void Finish();
    // The writer gives up: the reader is released from its loop and hands out nothing more.
    void Abort(const QString &ErrorText);
    bool Failed() const;
    QString ErrorText() const;

    // Empties the stream (the blocks stay allocated for reuse) and resets the events and errors.
    void Reset();

    // How many times the data event was set since the last Reset (diagnostics and tests).
    int DataSignalCount() const;

protected:
    virtual int DoData(const char *Block, int Count);
    virtual void DoIdle();

private:
    enum TEvent { evFirstWrite, evData, evEnd, evReaderDone, evCount };

    // Inside the lock.
    void NewWriteBlock(bool &CompletedBlock);
    void ReleaseFirstBlock();
    void SetEvent(TEvent Event);
    bool WaitEvent(TEvent Event, int TimeoutMs);
    // Hands out the complete blocks before the write block; with AtEnd also the write block's
    // bytes. Nothing once the stream was aborted.
    void DeliverBlocks(bool AtEnd);

    mutable std::mutex FLock;
    std::condition_variable FSignal;
    bool FEvents[evCount] = {};
    std::deque<std::unique_ptr<char[]>> FBlocks; // unread blocks, the write block, spare blocks
    int FWriteIndex = -1;                        // index of the write block in FBlocks, -1 none
    int FWriteOffset = 0;
    int FReadOffset = 0;
    std::int64_t FReadTotal = 0;
    std::int64_t FWriteTotal = 0;
    int FDataSignals = 0;
    bool FFailed = false;       // aborted by the writer or failed in the reader
    bool FReaderFailed = false;
    QString FErrorText;
    const int FBlockSize;
    bool FSignalEachWrite = false;
};

// Buffered adapter over another stream; the stream is owned or borrowed.
class TAbstractBufStreamAdapter : public TStream
{
public:
    TAbstractBufStreamAdapter(std::unique_ptr<TStream> Stream, int BufferSize);
    TAbstractBufStreamAdapter(TStream &Stream, int BufferSize);
    // Flushes; an error at that point is lost, so writers call Flush themselves first.
    ~TAbstractBufStreamAdapter() override;

    std::int64_t Read(void *Buffer, std::int64_t Count) override;
    std::int64_t Write(const void *Buffer, std::int64_t Count) override;
    // Moves the logical position (from the end: relative to the adapted stream's size).
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override;

    virtual void Flush() {}
    // Flushes, lets go of the previous stream (freed when owned) and takes Stream.
    void SetStream(std::unique_ptr<TStream> Stream);
    void SetStream(TStream &Stream);
    TStream *Stream() const { return FStream; }
    bool OwnsStream() const { return FOwned != nullptr; }
    int BufferSize() const { return FBufferSize; }

protected:
    void Take(TStream *Stream, std::unique_ptr<TStream> Owned);

    TStream *FStream = nullptr;
    std::unique_ptr<TStream> FOwned;
    std::unique_ptr<char[]> FBuffer;
    int FBufferSize;
    std::int64_t FPosition = 0;
    std::int64_t FBufferStart = 0;
    int FBufferCount = 0;
};

class TReadBufStream : public TAbstractBufStreamAdapter
{
public:
    using TAbstractBufStreamAdapter::TAbstractBufStreamAdapter;
    ~TReadBufStream() override;

    std::int64_t Read(void *Buffer, std::int64_t Count) override;
    // Line is the bytes up to, not including, the next 0, LF or CR (the rest at the end of the
    // stream); the line end (CR LF, CR, LF or 0) is skipped. False when nothing was left to read.
    bool ReadLine(QByteArray &Line);

private:
    void FillBuffer();
};

class TWriteBufStream : public TAbstractBufStreamAdapter
{
public:
    using TAbstractBufStreamAdapter::TAbstractBufStreamAdapter;
    ~TWriteBufStream() override;

    std::int64_t Write(const void *Buffer, std::int64_t Count) override;
    std::int64_t Size() override;
    // Writes the buffered bytes to the adapted stream (EWriteError when it cannot take them).
    void Flush() override;
    // Writes Line and CR LF; returns the number of bytes written.
    std::int64_t WriteLine(const QByteArray &Line);
};

// A QIODevice reading and writing a random-access stream (owned or borrowed). Stream errors
// become failed reads and writes with the error text; no exception leaves it.
class TFastMemStreamAdapter : public QIODevice
{
    Q_OBJECT
public:
    TFastMemStreamAdapter(std::unique_ptr<TStream> Stream, QObject *Parent = nullptr);
    TFastMemStreamAdapter(TStream &Stream, QObject *Parent = nullptr);
    ~TFastMemStreamAdapter() override;

    bool open(OpenMode Mode) override;
    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 Pos) override;

    // Copies Count bytes to Dest. From a block stream: from its start, block by block (a negative
    // Count copies all and sets the stream's position to 0; Count is limited to the size). From
    // any other stream: from its position. Stops at the first failed or short write (false).
    // BytesRead / BytesWritten, when given, receive the bytes handed over and those Dest took.
    bool CopyTo(QIODevice &Dest, qint64 Count, qint64 *BytesRead = nullptr, qint64 *BytesWritten = nullptr);

    TStream *Stream() const { return FStream; }

protected:
    qint64 readData(char *Data, qint64 MaxSize) override;
    qint64 writeData(const char *Data, qint64 MaxSize) override;

private:
    bool SyncPosition();

    TStream *FStream;
    std::unique_ptr<TStream> FOwned;
};
