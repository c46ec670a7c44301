/*
 * Implements byte stores behind the TStream interface. TFastMemoryStream keeps its bytes in equal
 * blocks, and a position maps to block position / FBlockSize at offset position % FBlockSize.
 * TFifoStream carries bytes from a writing thread to a consuming one through a ring of reused
 * blocks; one mutex, one condition variable and a set of event flags (evFirstWrite, evData, evEnd,
 * evReaderDone) are shared between the sides. The buffered adapters keep a logical position and
 * one buffer over another stream that they either own or borrow. TFastMemStreamAdapter shows a
 * TStream as an unbuffered QIODevice whose position the stream follows.
 */
#include "applib/ExtStreams.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------------------------
// TFastMemoryStream

TFastMemoryStream::TFastMemoryStream(int ABlockSize)
    : FBlockSize(ABlockSize > 0 ? ABlockSize : DefaultBlockSize)
{
}

TFastMemoryStream::~TFastMemoryStream() = default;

// Picks the block size for content of a known size; Assign uses it always, and LoadFromDevice uses
// it only when no block exists yet.
int TFastMemoryStream::CalcBlockSize(std::int64_t Size)
{
    // A block size of 0 would divide by zero at the first write; an empty stream gets the
    // default block size instead.
    if (Size <= 0)
        return DefaultBlockSize;
    // Up to 64 KiB the content fits one block of exactly its size; for example, 1000 bytes give
    // one block of 1000 bytes.
    if (Size <= 65536)
        return static_cast<int>(Size);
    // For example, 100000 bytes give blocks of 32768: four of them, the last holding 1696 bytes.
    if (Size <= 131072)
        return 32768;
    return 65536;
}

// Clears [From, To) one block piece at a time, and every block that range touches must already
// exist. With 4096-byte blocks, From 4000 and To 5000 clear 96 bytes of block 0, then 904 bytes of
// block 1.
void TFastMemoryStream::ZeroRange(std::int64_t From, std::int64_t To)
{
    while (From < To) {
        const std::int64_t Index = From / FBlockSize;
        const std::int64_t Offset = From % FBlockSize;
        const std::int64_t N = std::min<std::int64_t>(To - From, FBlockSize - Offset);
        std::memset(FBlocks[static_cast<std::size_t>(Index)].get() + Offset, 0, static_cast<std::size_t>(N));
        From += N;
    }
}

// Needed is the block count rounded up: with 4096-byte blocks, 4097 bytes need 2 blocks. Shrinking
// drops whole trailing blocks only, so the last kept block may still hold old bytes past the new
// end. ZeroTo caps how far the grown range is cleared: SetSize clears all of it, Write only the
// gap before its data, and the loaders nothing, because their reads fill every byte.
void TFastMemoryStream::Resize(std::int64_t NewSize, std::int64_t ZeroTo)
{
    if (NewSize < 0)
        throw EStreamError(QStringLiteral("Invalid stream size %1").arg(NewSize));
    const std::int64_t OldSize = FSize;
    const std::size_t Needed = static_cast<std::size_t>((NewSize + FBlockSize - 1) / FBlockSize);
    if (Needed < FBlocks.size()) {
        FBlocks.resize(Needed);
    } else {
        FBlocks.reserve(Needed);
        while (FBlocks.size() < Needed)
            FBlocks.push_back(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(FBlockSize)));
    }
    FSize = NewSize;
    // Bytes that were not part of the stream before (a fresh block, or the stale tail of a block
    // left by an earlier shrink) must never reach a reader or a file.
    if (NewSize > OldSize)
        ZeroRange(OldSize, std::min(ZeroTo, NewSize));
    // An empty stream also goes back to position 0; any other size leaves the position alone, even
    // past the end, where Read answers 0.
    if (NewSize == 0)
        FPosition = 0;
}

void TFastMemoryStream::SetSize(std::int64_t NewSize)
{
    Resize(NewSize, NewSize);
}

// Copies from the current position up to the end, crossing block borders as needed. A negative or
// at-end position reads nothing and stays put; for example, size 10, position 8 and Count 5 read 2
// bytes.
std::int64_t TFastMemoryStream::Read(void *Buffer, std::int64_t Count)
{
    if (FPosition < 0 || Count < 0 || FPosition >= FSize)
        return 0;
    const std::int64_t Total = std::min(Count, FSize - FPosition);
    char *Dest = static_cast<char *>(Buffer);
    std::int64_t Done = 0;
    while (Done < Total) {
        const std::int64_t Index = FPosition / FBlockSize;
        const std::int64_t Offset = FPosition % FBlockSize;
        const std::int64_t N = std::min<std::int64_t>(Total - Done, FBlockSize - Offset);
        std::memcpy(Dest + Done, FBlocks[static_cast<std::size_t>(Index)].get() + Offset, static_cast<std::size_t>(N));
        Done += N;
        FPosition += N;
    }
    return Done;
}

// The guard refuses negative positions or counts, and a position + count that would overflow
// int64.
std::int64_t TFastMemoryStream::Write(const void *Buffer, std::int64_t Count)
{
    if (FPosition < 0 || Count < 0 || Count > std::numeric_limits<std::int64_t>::max() - FPosition
        || FPosition + Count < 1)
        return 0;
    const std::int64_t End = FPosition + Count;
    // Writing past the end grows the stream first. Passing FPosition as ZeroTo clears only the gap
    // between the old end and the write: size 10, position 20 and 5 bytes give size 25 with bytes
    // 10..19 zero.
    if (End > FSize)
        Resize(End, FPosition);
    const char *Source = static_cast<const char *>(Buffer);
    std::int64_t Done = 0;
    while (Done < Count) {
        const std::int64_t Index = FPosition / FBlockSize;
        const std::int64_t Offset = FPosition % FBlockSize;
        const std::int64_t N = std::min<std::int64_t>(Count - Done, FBlockSize - Offset);
        std::memcpy(FBlocks[static_cast<std::size_t>(Index)].get() + Offset, Source + Done, static_cast<std::size_t>(N));
        Done += N;
        FPosition += N;
    }
    // Every byte asked for is written, so Count is the answer.
    return Count;
}

// Any resulting position is taken, negative or past the end. Only an int64 overflow of base +
// offset throws, checked with the GCC/Clang builtin.
std::int64_t TFastMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    std::int64_t Base = 0;
    switch (Origin) {
    case soBeginning: Base = 0; break;
    case soCurrent: Base = FPosition; break;
    case soEnd: Base = FSize; break;
    }
    std::int64_t Result = 0;
    if (__builtin_add_overflow(Base, Offset, &Result))
        throw EStreamError(QStringLiteral("Invalid stream position"));
    FPosition = Result;
    return FPosition;
}

// Copies the whole of Source in one block per read. The block size is chosen anew from the source
// size, and the source's position is restored and also becomes this stream's position. Any failure
// leaves this stream empty and rethrows.
void TFastMemoryStream::Assign(TStream *Source)
{
    if (!Source || Source == this)
        return;
    Clear();
    const std::int64_t SourceSize = Source->Size();
    const std::int64_t SourcePos = Source->Position();
    FBlockSize = CalcBlockSize(SourceSize);
    try {
        Resize(SourceSize, 0);
        Source->SetPosition(0);
        // The last block gets only the remainder, e.g. SourceSize 100000 with 32768-byte blocks
        // reads 1696 bytes at I = 3.
        for (std::size_t I = 0; I < FBlocks.size(); ++I)
            Source->ReadBuffer(FBlocks[I].get(), std::min<std::int64_t>(FBlockSize, SourceSize - static_cast<std::int64_t>(I) * FBlockSize));
        Source->SetPosition(SourcePos);
    } catch (...) {
        Clear();
        throw;
    }
    FPosition = SourcePos;
}

// Unlike Assign, keeps the current block size and reads Stream from its start. It leaves Stream at
// its end and this stream at position 0.
void TFastMemoryStream::LoadFromStream(TStream &Stream)
{
    if (&Stream == this)
        return;
    Stream.SetPosition(0);
    const std::int64_t NewSize = Stream.Size();
    try {
        // The old content is overwritten block by block; a failed read empties the stream
        // rather than leave a mix of old and new bytes.
        Resize(NewSize, 0);
        for (std::size_t I = 0; I < FBlocks.size(); ++I)
            Stream.ReadBuffer(FBlocks[I].get(), std::min<std::int64_t>(FBlockSize, NewSize - static_cast<std::int64_t>(I) * FBlockSize));
    } catch (...) {
        Clear();
        throw;
    }
    FPosition = 0;
}

// Writes all content from block 0 onward at Stream's current position, whatever this stream's own
// position is, which it does not move. An empty stream writes nothing.
void TFastMemoryStream::SaveToStream(TStream &Stream)
{
    if (&Stream == this)
        return;
    for (std::size_t I = 0; I < FBlocks.size(); ++I)
        Stream.WriteBuffer(FBlocks[I].get(), std::min<std::int64_t>(FBlockSize, FSize - static_cast<std::int64_t>(I) * FBlockSize));
}

void TFastMemoryStream::SaveToFile(const QString &FileName)
{
    TFileStream File(FileName, TFileStream::fmCreate);
    SaveToStream(File);
}

// Replaces the content with everything in Device, read from its start. An unknown size (negative)
// or a failing seek throws EReadError before anything changes.
void TFastMemoryStream::LoadFromDevice(QIODevice &Device)
{
    const QString ErrorText = QStringLiteral("FastMemoryStream: Error reading from IStream");
    const qint64 DeviceSize = Device.size();
    if (DeviceSize < 0 || !Device.seek(0))
        throw EReadError(ErrorText);
    // Existing blocks are all FBlockSize long, so the block size is only chosen anew when there
    // are none.
    if (FBlocks.empty())
        FBlockSize = CalcBlockSize(DeviceSize);
    try {
        Resize(DeviceSize, 0);
        for (std::size_t I = 0; I < FBlocks.size(); ++I) {
            const qint64 Want = std::min<qint64>(FBlockSize, DeviceSize - static_cast<qint64>(I) * FBlockSize);
            qint64 Got = 0;
            // A device may hand over fewer bytes than asked, so each block is read in a loop. A
            // return of 0 or -1 before the block is full means the device ended early or failed.
            while (Got < Want) {
                const qint64 N = Device.read(FBlocks[I].get() + Got, Want - Got);
                if (N <= 0)
                    throw EReadError(ErrorText);
                Got += N;
            }
        }
    } catch (...) {
        Clear();
        throw;
    }
    FPosition = 0;
}

// ---------------------------------------------------------------------------------------------
// TFifoStream

TFifoStream::TFifoStream(int ABlockSize) : FBlockSize(ABlockSize > MinBlockSize ? ABlockSize : MinBlockSize)
{
}

TFifoStream::~TFifoStream()
{
    Reset();
}

// Each getter takes FLock because the writing and consuming threads change these fields under it.
std::int64_t TFifoStream::ReadTotal() const
{
    std::lock_guard Guard(FLock);
    return FReadTotal;
}

std::int64_t TFifoStream::WriteTotal() const
{
    std::lock_guard Guard(FLock);
    return FWriteTotal;
}

std::int64_t TFifoStream::Unread() const
{
    std::lock_guard Guard(FLock);
    return FWriteTotal - FReadTotal;
}

int TFifoStream::BlockCount() const
{
    std::lock_guard Guard(FLock);
    return static_cast<int>(FBlocks.size());
}

int TFifoStream::DataSignalCount() const
{
    std::lock_guard Guard(FLock);
    return FDataSignals;
}

bool TFifoStream::Failed() const
{
    std::lock_guard Guard(FLock);
    return FFailed;
}

QString TFifoStream::ErrorText() const
{
    std::lock_guard Guard(FLock);
    return FErrorText;
}

// The caller holds FLock. This only raises the flag; waiters wake when the caller calls notify_all
// after releasing the lock. DataSignalCount reports how often evData was raised since the last
// Reset.
void TFifoStream::SetEvent(TEvent Event)
{
    FEvents[Event] = true;
    if (Event == evData)
        ++FDataSignals;
}

// Starts the next write block and requires the current one to be full. CompletedBlock reports
// whether a full block was just passed on, which is false for the first block after a Reset. Once
// a block fills, the next starts at once, so FWriteIndex > 0 means the front block is complete.
void TFifoStream::NewWriteBlock(bool &CompletedBlock)
{
    if (FWriteIndex >= 0 && FWriteOffset < FBlockSize)
        throw EStreamError(QStringLiteral("Fifo stream: error add new block"));
    CompletedBlock = FWriteIndex >= 0;
    FWriteOffset = 0;
    if (FWriteIndex < 0) {
        // After a Reset every kept block is a spare: start again at the first one, so that no
        // stale block stays ahead of the new data.
        if (FBlocks.empty())
            FBlocks.push_back(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(FBlockSize)));
        FWriteIndex = 0;
    } else {
        // A new block is allocated only when no spare lies after the write block; released blocks
        // come back as spares at the back.
        if (static_cast<std::size_t>(FWriteIndex) + 1 >= FBlocks.size())
            FBlocks.push_back(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(FBlockSize)));
        ++FWriteIndex;
    }
}

// The front block must have been read to its end. It moves to the back as a spare, and since every
// index shifts down by one, so does FWriteIndex.
void TFifoStream::ReleaseFirstBlock()
{
    if (FReadOffset != FBlockSize)
        throw EStreamError(QStringLiteral("Fifo stream: error release block"));
    FReadOffset = 0;
    if (FBlocks.size() > 1) {
        std::unique_ptr<char[]> First = std::move(FBlocks.front());
        FBlocks.pop_front();
        FBlocks.push_back(std::move(First));
        --FWriteIndex;
    }
}

// Copies all of Buffer under the lock, and throws once the stream has failed. For example, with
// 4096-byte blocks and an empty stream, 10000 bytes fill blocks 0 and 1, raising evData twice, and
// leave 1808 bytes in block 2. With FSignalEachWrite, one evData is raised after the whole write
// instead.
std::int64_t TFifoStream::Write(const void *Buffer, std::int64_t Count)
{
    if (Count < 1)
        return 0;
    // The reader sleeps until an event is set: a write that sets none (most of a block's
    // writes) wakes nobody, and costs no system call.
    bool Signalled = false;
    {
        std::lock_guard Guard(FLock);
        if (FFailed)
            throw EWriteError(FErrorText);
        if (FWriteTotal == 0) {
            SetEvent(evFirstWrite);
            Signalled = true;
        }
        const char *Source = static_cast<const char *>(Buffer);
        std::int64_t Left = Count;
        while (Left > 0) {
            bool Completed = false;
            // FWriteIndex is negative only after construction or Reset.
            if (FWriteIndex < 0)
                NewWriteBlock(Completed);
            const int N = static_cast<int>(std::min<std::int64_t>(Left, FBlockSize - FWriteOffset));
            std::memcpy(FBlocks[static_cast<std::size_t>(FWriteIndex)].get() + FWriteOffset, Source, static_cast<std::size_t>(N));
            FWriteOffset += N;
            Source += N;
            Left -= N;
            // The total counts the bytes before the block is handed on, so that a reader woken
            // by the block sees all of it.
            FWriteTotal += N;
            if (FWriteOffset == FBlockSize) {
                NewWriteBlock(Completed);
                if (Completed && !FSignalEachWrite) {
                    SetEvent(evData);
                    Signalled = true;
                }
            }
        }
        if (FSignalEachWrite) {
            SetEvent(evData);
            Signalled = true;
        }
    }
    if (Signalled)
        FSignal.notify_all();
    return Count;
}

// Takes only bytes already written and not yet read, and never waits: with nothing unread it
// answers 0. Each block it reads to the end is released for reuse.
std::int64_t TFifoStream::Read(void *Buffer, std::int64_t Count)
{
    std::lock_guard Guard(FLock);
    if (Count < 0)
        return 0;
    const std::int64_t Total = std::min(Count, FWriteTotal - FReadTotal);
    char *Dest = static_cast<char *>(Buffer);
    std::int64_t Done = 0;
    while (Done < Total) {
        const int N = static_cast<int>(std::min<std::int64_t>(Total - Done, FBlockSize - FReadOffset));
        std::memcpy(Dest + Done, FBlocks.front().get() + FReadOffset, static_cast<std::size_t>(N));
        Done += N;
        FReadOffset += N;
        FReadTotal += N;
        if (FReadOffset == FBlockSize)
            ReleaseFirstBlock();
    }
    return Done;
}

// A fifo has no random access. Only the questions "where am I" (0 from the current position or the
// end) and seeking to 0 or to the total written are answered; for example, Seek(0, soCurrent)
// after 5000 bytes written gives 5000. Anything else throws.
std::int64_t TFifoStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    const std::int64_t Total = WriteTotal();
    if ((Offset == 0 && (Origin == soCurrent || Origin == soEnd)) || (Origin == soBeginning && Offset == Total))
        return Total;
    if (Origin == soBeginning && Offset == 0)
        return 0;
    throw EStreamError(QString::asprintf("Seek in the fifo Stream Offset=%lld origin= %d",
                                         static_cast<long long>(Offset), static_cast<int>(Origin)));
}

// Waits only while the flag is down and TimeoutMs is positive, so 0 just polls. The predicate form
// ignores spurious wakeups. The flag is consumed: a second wait needs a new signal.
bool TFifoStream::WaitEvent(TEvent Event, int TimeoutMs)
{
    std::unique_lock Guard(FLock);
    if (!FEvents[Event] && TimeoutMs > 0)
        FSignal.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [&] { return FEvents[Event]; });
    const bool Result = FEvents[Event];
    FEvents[Event] = false;
    return Result;
}

bool TFifoStream::WaitForData(int TimeoutMs)
{
    return WaitEvent(evData, TimeoutMs);
}

bool TFifoStream::WaitReaderDone(int TimeoutMs)
{
    return WaitEvent(evReaderDone, TimeoutMs);
}

bool TFifoStream::WaitForEnd(int TimeoutMs)
{
    return WaitEvent(evEnd, TimeoutMs);
}

// When both flags are up, the first write is reported and only its flag is cleared, so the end
// stays for a later wait.
TFifoStream::TStartWait TFifoStream::WaitForStart(int TimeoutMs)
{
    std::unique_lock Guard(FLock);
    const auto Ready = [&] { return FEvents[evFirstWrite] || FEvents[evEnd]; };
    if (!Ready() && TimeoutMs > 0)
        FSignal.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), Ready);
    if (FEvents[evFirstWrite]) {
        FEvents[evFirstWrite] = false;
        return swFirstWrite;
    }
    if (FEvents[evEnd]) {
        FEvents[evEnd] = false;
        return swEnd;
    }
    return swNone;
}

// The callback is optional; the count is returned as given.
int TFifoStream::DoData(const char *Block, int Count)
{
    if (OnData)
        OnData(this, Block, Count);
    return Count;
}

void TFifoStream::DoIdle()
{
    if (OnIdle)
        OnIdle(this);
}

// Hands the consumer each complete front block. With AtEnd it also hands over the partly filled
// last block, which otherwise stays because the writer is still filling it.
void TFifoStream::DeliverBlocks(bool AtEnd)
{
    for (;;) {
        const char *Data = nullptr;
        int Count = 0;
        bool Last = false;
        {
            std::lock_guard Guard(FLock);
            if (FFailed)
                return;
            if (FWriteIndex > 0) {
                // The first block lies before the write block: it is complete.
                Data = FBlocks.front().get() + FReadOffset;
                Count = FBlockSize - FReadOffset;
            } else if (AtEnd && FWriteIndex == 0 && FWriteOffset > FReadOffset) {
                Data = FBlocks.front().get() + FReadOffset;
                Count = FWriteOffset - FReadOffset;
                // The last block is not full, so it is not released; ReleaseFirstBlock would throw
                // for a partial block.
                Last = true;
            } else {
                return;
            }
        }
        // Outside the lock, so a slow consumer (a disk) never holds up the writer; the writer
        // only touches the write block and the blocks after it.
        DoData(Data, Count);
        {
            std::lock_guard Guard(FLock);
            FReadOffset += Count;
            FReadTotal += Count;
            if (!Last)
                ReleaseFirstBlock();
        }
        if (Last)
            return;
    }
}

// The consumer's loop. Each round waits up to 60 ms for data or the end, delivers complete blocks
// and calls DoIdle, so the idle hook runs at least about every 60 ms. The end flag seen by the
// wait is consumed by the next round's WaitEvent(evEnd, 0), which leaves the loop. The final
// DeliverBlocks(true) passes on the rest, unless Abort failed the stream, in which case
// DeliverBlocks returns without delivering.
void TFifoStream::ProcessBlocks()
{
    for (;;) {
        if (WaitEvent(evEnd, 0))
            break;
        bool HasData = false;
        {
            std::unique_lock Guard(FLock);
            FSignal.wait_for(Guard, std::chrono::milliseconds(60), [&] { return FEvents[evData] || FEvents[evEnd]; });
            HasData = FEvents[evData];
            FEvents[evData] = false;
        }
        if (HasData)
            DeliverBlocks(false);
        DoIdle();
    }
    DeliverBlocks(true);
}

// The first error wins. FReaderFailed marks an error that came from the reader, which is the only
// kind Finish rethrows. evReaderDone is raised whether or not there was an error.
void TFifoStream::SetReaderDone(const QString &ErrorText)
{
    {
        std::lock_guard Guard(FLock);
        if (!ErrorText.isEmpty() && !FFailed) {
            FFailed = true;
            FReaderFailed = true;
            FErrorText = ErrorText;
        }
        SetEvent(evReaderDone);
    }
    FSignal.notify_all();
}

// Turns any exception from Body into text, falling back to a fixed text when that text is empty.
// It always ends with SetReaderDone, so a waiting Finish returns.
void TFifoStream::RunReader(const std::function<void()> &Body)
{
    QString Error;
    try {
        Body();
    } catch (...) {
        Error = ExceptionText(std::current_exception());
        if (Error.isEmpty())
            Error = QStringLiteral("Fifo stream: the reader failed");
    }
    SetReaderDone(Error);
}

// Fails the stream: later Writes throw and DeliverBlocks stops delivering. Raising evEnd lets
// ProcessBlocks leave its loop. FReaderFailed stays false, so Finish does not rethrow this error.
void TFifoStream::Abort(const QString &ErrorText)
{
    {
        std::lock_guard Guard(FLock);
        if (!FFailed) {
            FFailed = true;
            FErrorText = ErrorText;
        }
        SetEvent(evEnd);
    }
    FSignal.notify_all();
}

// Raises the end, then waits in 10 ms steps for the reader side to call SetReaderDone, calling
// DoIdle between the steps on the calling thread; without such a call it keeps waiting. The
// reader's error is copied before Reset clears it, and then thrown.
void TFifoStream::Finish()
{
    {
        std::lock_guard Guard(FLock);
        SetEvent(evEnd);
    }
    FSignal.notify_all();
    while (!WaitReaderDone(10))
        DoIdle();
    QString ReaderError;
    {
        std::lock_guard Guard(FLock);
        if (FReaderFailed)
            ReaderError = FErrorText;
    }
    Reset();
    if (!ReaderError.isEmpty())
        throw EWriteError(ReaderError);
}

// Counters, flags and the error go back to their start values, but the blocks stay as spares; the
// next write starts again at block 0.
void TFifoStream::Reset()
{
    std::lock_guard Guard(FLock);
    FReadTotal = 0;
    FWriteTotal = 0;
    FWriteIndex = -1;
    FReadOffset = 0;
    FWriteOffset = 0;
    for (bool &Event : FEvents)
        Event = false;
    FDataSignals = 0;
    FFailed = false;
    FReaderFailed = false;
    FErrorText.clear();
}

// ---------------------------------------------------------------------------------------------
// Buffered adapters

namespace {

// A size of zero or below falls back to 4096 bytes.
int ValidBufferSize(int BufferSize)
{
    return BufferSize > 0 ? BufferSize : 4096;
}

} // namespace

TAbstractBufStreamAdapter::TAbstractBufStreamAdapter(std::unique_ptr<TStream> Stream, int BufferSize)
    : FBuffer(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(ValidBufferSize(BufferSize)))),
      FBufferSize(ValidBufferSize(BufferSize))
{
    TStream *Raw = Stream.get();
    Take(Raw, std::move(Stream));
}

TAbstractBufStreamAdapter::TAbstractBufStreamAdapter(TStream &Stream, int BufferSize)
    : FBuffer(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(ValidBufferSize(BufferSize)))),
      FBufferSize(ValidBufferSize(BufferSize))
{
    Take(&Stream, nullptr);
}

TAbstractBufStreamAdapter::~TAbstractBufStreamAdapter() = default;

// Assigning FOwned destroys a previously owned stream. The buffer is emptied and the logical
// position starts at 0.
void TAbstractBufStreamAdapter::Take(TStream *Stream, std::unique_ptr<TStream> Owned)
{
    FOwned = std::move(Owned);
    FStream = Stream;
    FPosition = 0;
    FBufferStart = 0;
    FBufferCount = 0;
}

// Flush runs before Take replaces FStream, so whatever it writes goes to the previous stream.
void TAbstractBufStreamAdapter::SetStream(std::unique_ptr<TStream> Stream)
{
    Flush();
    TStream *Raw = Stream.get();
    Take(Raw, std::move(Stream));
}

void TAbstractBufStreamAdapter::SetStream(TStream &Stream)
{
    Flush();
    Take(&Stream, nullptr);
}

// The base adapter works in one direction only; each derived adapter overrides the side it serves.
std::int64_t TAbstractBufStreamAdapter::Read(void *, std::int64_t)
{
    throw EReadError(QStringLiteral("Read method is not Implemented"));
}

std::int64_t TAbstractBufStreamAdapter::Write(const void *, std::int64_t)
{
    throw EWriteError(QStringLiteral("Write method is not Implemented"));
}

std::int64_t TAbstractBufStreamAdapter::Size()
{
    return FStream ? FStream->Size() : 0;
}

// Only the logical position moves, without any range check; the adapted stream is repositioned
// only at the next fill, direct read, direct write or flush.
std::int64_t TAbstractBufStreamAdapter::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    switch (Origin) {
    case soBeginning: FPosition = Offset; break;
    case soCurrent: FPosition += Offset; break;
    case soEnd: FPosition = Size() + Offset; break;
    }
    return FPosition;
}

TReadBufStream::~TReadBufStream() = default;

// The buffer starts where the adapted stream actually stands after the seek. FBufferCount is
// cleared before the read so that a throwing read leaves an empty buffer rather than old bytes
// under a new start. Near the end of the stream the count comes out below FBufferSize.
void TReadBufStream::FillBuffer()
{
    FStream->Seek(FPosition, soBeginning);
    FBufferStart = FStream->Position();
    FBufferCount = 0;
    FBufferCount = static_cast<int>(FStream->Read(FBuffer.get(), FBufferSize));
}

// Serves first what the buffer holds at the position. With a 4096-byte buffer holding [0, 4096)
// and position 4000, Count 10000 takes 96 bytes from the buffer and reads 9904 directly, leaving
// the buffer as it was. Count 200 takes 96 bytes, refills at 4096 and copies 104.
std::int64_t TReadBufStream::Read(void *Buffer, std::int64_t Count)
{
    if (Count < 1 || !FStream)
        return 0;
    char *Dest = static_cast<char *>(Buffer);
    std::int64_t Done = 0;
    const auto CopyFromBuffer = [&](std::int64_t Want) {
        if (FPosition < FBufferStart || FPosition >= FBufferStart + FBufferCount)
            return;
        const std::int64_t Offset = FPosition - FBufferStart;
        const std::int64_t N = std::min<std::int64_t>(Want, FBufferCount - Offset);
        std::memcpy(Dest + Done, FBuffer.get() + Offset, static_cast<std::size_t>(N));
        FPosition += N;
        Done += N;
    };
    CopyFromBuffer(Count);
    const std::int64_t Rest = Count - Done;
    if (Rest > FBufferSize) {
        // Read directly from the logical position, wherever the adapted stream stands.
        FStream->Seek(FPosition, soBeginning);
        const std::int64_t N = FStream->Read(Dest + Done, Rest);
        FPosition += N;
        Done += N;
    } else if (Rest > 0) {
        FillBuffer();
        CopyFromBuffer(Rest);
    }
    return Done;
}

// A line ends at NUL, LF or CR, and the terminator is not stored. CR followed by LF counts as one
// terminator, so "ab\r\ncd" gives "ab", then "cd". A last line without a terminator still answers
// true; false only when nothing is left at the start.
bool TReadBufStream::ReadLine(QByteArray &Line)
{
    Line.clear();
    if (!FStream)
        return false;
    const auto EnsureBuffer = [this] {
        if (FPosition < FBufferStart || FPosition >= FBufferStart + FBufferCount)
            FillBuffer();
        return FPosition >= FBufferStart && FPosition < FBufferStart + FBufferCount;
    };
    if (!EnsureBuffer())
        return false;
    bool Terminated = false;
    do {
        const char *Start = FBuffer.get() + (FPosition - FBufferStart);
        const int Avail = static_cast<int>(FBufferStart + FBufferCount - FPosition);
        int I = 0;
        while (I < Avail && Start[I] != 0 && Start[I] != '\n' && Start[I] != '\r')
            ++I;
        Line.append(Start, I);
        FPosition += I;
        if (I < Avail) {
            Terminated = true;
            break;
        }
    } while (EnsureBuffer());
    if (Terminated) {
        char End = 0;
        Read(&End, 1);
        if (End == '\r') {
            char Next = 0;
            // Reads one byte after the CR and steps back when it is not LF, so that byte starts
            // the next line.
            if (Read(&Next, 1) == 1 && Next != '\n')
                FPosition -= 1;
        }
    }
    return true;
}

TWriteBufStream::~TWriteBufStream()
{
    try {
        Flush();
    } catch (...) {
        // Destruction cannot report it; writers that care call Flush first.
    }
}

// Buffered bytes may reach past the adapted stream's end before a flush: a 100-byte stream with a
// buffer of 30 bytes at 90 reports 120.
std::int64_t TWriteBufStream::Size()
{
    const std::int64_t StreamSize = FStream ? FStream->Size() : 0;
    return std::max(StreamSize, FBufferStart + FBufferCount);
}

// Bytes go into the buffer when the position lies inside it or right at its end, as far as its
// capacity allows. The rest flushes the buffer and is then either written straight through, if
// larger than the buffer, or starts a new buffer at the position. With a 4096-byte buffer holding
// [0, 4000), writing 200 bytes fills it with 96, flushes, and buffers 104 at 4096.
std::int64_t TWriteBufStream::Write(const void *Buffer, std::int64_t Count)
{
    if (Count < 1 || !FStream)
        return 0;
    const char *Source = static_cast<const char *>(Buffer);
    std::int64_t Done = 0;
    if (FPosition >= FBufferStart && FPosition <= FBufferStart + FBufferCount) {
        const std::int64_t Offset = FPosition - FBufferStart;
        const std::int64_t N = std::min<std::int64_t>(Count, FBufferSize - Offset);
        if (N > 0) {
            std::memcpy(FBuffer.get() + Offset, Source, static_cast<std::size_t>(N));
            FPosition += N;
            FBufferCount = static_cast<int>(std::max<std::int64_t>(FBufferCount, Offset + N));
            Done = N;
        }
    }
    const std::int64_t Rest = Count - Done;
    if (Rest > 0) {
        Flush();
        if (Rest > FBufferSize) {
            FStream->Seek(FPosition, soBeginning);
            FStream->WriteBuffer(Source + Done, Rest);
            FPosition += Rest;
            // After a direct write the buffer is empty, since Flush zeroed the count, and starts
            // at the new position.
            FBufferStart = FPosition;
        } else {
            std::memcpy(FBuffer.get(), Source + Done, static_cast<std::size_t>(Rest));
            FBufferStart = FPosition;
            FBufferCount = static_cast<int>(Rest);
            FPosition += Rest;
        }
    }
    return Count;
}

// The buffer is written at its own start, which may differ from the adapted stream's position
// after a direct read or seek.
void TWriteBufStream::Flush()
{
    if (FBufferCount > 0 && FStream) {
        FStream->Seek(FBufferStart, soBeginning);
        FStream->WriteBuffer(FBuffer.get(), FBufferCount);
    }
    // The logical position stays where it is (a seek may have moved it away from the buffer);
    // the next buffer starts there.
    FBufferStart = FPosition;
    FBufferCount = 0;
}

// Appends CR LF, so the answer is Line.size() + 2.
std::int64_t TWriteBufStream::WriteLine(const QByteArray &Line)
{
    std::int64_t Result = Write(Line.constData(), Line.size());
    Result += Write("\r\n", 2);
    return Result;
}

// ---------------------------------------------------------------------------------------------
// TFastMemStreamAdapter

TFastMemStreamAdapter::TFastMemStreamAdapter(std::unique_ptr<TStream> Stream, QObject *Parent)
    : QIODevice(Parent), FStream(Stream.get()), FOwned(std::move(Stream))
{
}

TFastMemStreamAdapter::TFastMemStreamAdapter(TStream &Stream, QObject *Parent) : QIODevice(Parent), FStream(&Stream)
{
}

TFastMemStreamAdapter::~TFastMemStreamAdapter() = default;

// With Unbuffered, QIODevice keeps no read buffer of its own, so its pos() is always where the
// stream must be.
bool TFastMemStreamAdapter::open(OpenMode Mode)
{
    // Unbuffered: every read and write reaches the stream at the device's position.
    if (!QIODevice::open(Mode | QIODevice::Unbuffered))
        return false;
    return SyncPosition();
}

// size() cannot report an error, so a throwing stream reports size 0.
qint64 TFastMemStreamAdapter::size() const
{
    try {
        return FStream->Size();
    } catch (...) {
        return 0;
    }
}

bool TFastMemStreamAdapter::seek(qint64 Pos)
{
    if (!QIODevice::seek(Pos))
        return false;
    return SyncPosition();
}

// Moves the stream only when it stands elsewhere. An exception becomes the device's errorString,
// and false is answered.
bool TFastMemStreamAdapter::SyncPosition()
{
    try {
        if (FStream->Position() != pos())
            FStream->SetPosition(pos());
        return true;
    } catch (...) {
        setErrorString(ExceptionText(std::current_exception()));
        return false;
    }
}

// Answers -1 on error, as QIODevice expects; 0 means the end.
qint64 TFastMemStreamAdapter::readData(char *Data, qint64 MaxSize)
{
    if (!SyncPosition())
        return -1;
    try {
        return FStream->Read(Data, MaxSize);
    } catch (...) {
        setErrorString(ExceptionText(std::current_exception()));
        return -1;
    }
}

qint64 TFastMemStreamAdapter::writeData(const char *Data, qint64 MaxSize)
{
    if (!SyncPosition())
        return -1;
    try {
        return FStream->Write(Data, MaxSize);
    } catch (...) {
        setErrorString(ExceptionText(std::current_exception()));
        return -1;
    }
}

// Copies to Dest and stops at the first failed or short write, answering false. Handed counts
// bytes offered to Dest, and Taken the bytes it accepted.
bool TFastMemStreamAdapter::CopyTo(QIODevice &Dest, qint64 Count, qint64 *BytesRead, qint64 *BytesWritten)
{
    qint64 Handed = 0;
    qint64 Taken = 0;
    bool Ok = true;
    const auto WriteChunk = [&](const char *Data, qint64 N) {
        const qint64 W = Dest.write(Data, N);
        if (W < 0)
            return Ok = false;
        Handed += N;
        Taken += W;
        if (W < N)
            return Ok = false;
        return true;
    };
    try {
        // For a TFastMemoryStream the blocks are handed to Dest one by one from block 0, whatever
        // the position: Count 100000 with 32768-byte blocks writes 32768 three times, then 1696. A
        // negative Count means the whole stream and also sets its position to 0.
        if (auto *Blocks = dynamic_cast<TFastMemoryStream *>(FStream)) {
            if (Count < 0) {
                Count = Blocks->Size();
                Blocks->SetPosition(0);
            }
            Count = std::min<qint64>(Count, Blocks->Size());
            for (int I = 0; Handed < Count; ++I) {
                const qint64 N = std::min<qint64>(Blocks->BlockSize(), Count - Handed);
                if (!WriteChunk(Blocks->Block(I), N))
                    break;
            }
        } else {
            // Any other stream is copied in 64 KiB chunks from its current position. A negative
            // Count reads until the stream yields nothing, and running out before Count is reached
            // ends the copy without counting as a failure.
            std::vector<char> Chunk(65536);
            while (Count < 0 || Handed < Count) {
                const qint64 Want = Count < 0 ? qint64(Chunk.size()) : std::min<qint64>(qint64(Chunk.size()), Count - Handed);
                const qint64 N = FStream->Read(Chunk.data(), Want);
                if (N <= 0 || !WriteChunk(Chunk.data(), N))
                    break;
            }
        }
    } catch (...) {
        setErrorString(ExceptionText(std::current_exception()));
        Ok = false;
    }
    if (BytesRead)
        *BytesRead = Handed;
    if (BytesWritten)
        *BytesWritten = Taken;
    return Ok;
}
