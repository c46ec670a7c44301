#include "speech/WaveFiles.h"

#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "speech/GogoDll.h"
#include "speech/PcmBacklog.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString Section = QStringLiteral("WaveFiles");

std::int16_t GainedSample(std::int16_t Sample, int Gain)
{
    const int Value = Sample * Gain / 10;
    return static_cast<std::int16_t>(std::clamp(Value, static_cast<int>(std::numeric_limits<std::int16_t>::min()),
                                                static_cast<int>(std::numeric_limits<std::int16_t>::max())));
}

void PutU16(char *Dest, std::uint16_t Value)
{
    Dest[0] = static_cast<char>(Value & 0xFF);
    Dest[1] = static_cast<char>(Value >> 8);
}

void PutU32(char *Dest, std::uint32_t Value)
{
    for (int I = 0; I < 4; ++I)
        Dest[I] = static_cast<char>((Value >> (8 * I)) & 0xFF);
}

} // namespace

void ApplyGain(std::int16_t *Samples, std::size_t Count, int Gain)
{
    if (Gain == 0)
        return;
    for (std::size_t I = 0; I < Count; ++I)
        Samples[I] = GainedSample(Samples[I], Gain);
}

void ApplyGainToBytes(char *Data, std::size_t Bytes, int Gain)
{
    if (Gain == 0)
        return;
    for (std::size_t I = 0; I + 1 < Bytes; I += 2) {
        const auto Raw = static_cast<std::uint16_t>(static_cast<unsigned char>(Data[I]) |
                                                    static_cast<unsigned char>(Data[I + 1]) << 8);
        PutU16(Data + I, static_cast<std::uint16_t>(GainedSample(static_cast<std::int16_t>(Raw), Gain)));
    }
}

// ---------------------------------------------------------------------------------------------
// TWaveFile

TWaveFile::TWaveFile() : FFifo(FifoBlockSize)
{
    FFifo.OnData = [this](TFifoStream *, const void *Block, int Count) {
        Guarded([&] {
            if (!WriterFailed())
                WriteData(static_cast<const char *>(Block), Count);
        });
        // Taken, written or dropped: the engine may send as much again.
        FHeld -= Count;
        if (FBacklog)
            FBacklog->Release(Count);
    };
    NewThread<TExtThread>(&FThread, false, [this](TExtThread *Thread) { WriterExecute(Thread); });
}

TWaveFile::~TWaveFile()
{
    Shutdown();
}

void TWaveFile::Shutdown() noexcept
{
    if (!FThread)
        return;
    if (IsOpen()) {
        try {
            Close();
        } catch (...) {
            // The owner is going: nobody is left to tell.
        }
    }
    FreeThread(FThread, true);
    LeaveBacklog(); // a name given, but never a byte nor a Close
}

void TWaveFile::SetFormat(const sapi4::TWaveFormat &Format)
{
    std::lock_guard Guard(FLock);
    if (FOpen)
        throw EWriteError(FFileName);
    FFormat = Format;
}

sapi4::TWaveFormat TWaveFile::Format() const
{
    std::lock_guard Guard(FLock);
    return FFormat;
}

void TWaveFile::SetFileName(const QString &FileName)
{
    std::lock_guard Guard(FLock);
    if (FOpen && FileName != FFileName)
        throw EStreamError(LangFormat(Section, QStringLiteral("NotClosed"), {FFileName, FileName}));
    FFileName = FileName;
    if (FBacklog && !FInBacklog && !FileName.isEmpty()) {
        FInBacklog = true;
        FBacklog->FileBegun();
    }
}

void TWaveFile::SetBacklog(std::shared_ptr<TPcmBacklog> Backlog)
{
    std::lock_guard Guard(FLock);
    FBacklog = std::move(Backlog);
}

std::int64_t TWaveFile::Room() const
{
    std::lock_guard Guard(FLock);
    return FBacklog ? FBacklog->Room() : FifoBlockSize;
}

void TWaveFile::LeaveBacklog()
{
    std::lock_guard Guard(FLock);
    if (!FBacklog)
        return;
    FBacklog->Release(FHeld.exchange(0));
    if (FInBacklog) {
        FInBacklog = false;
        FBacklog->FileEnded();
    }
}

// As a failure of the writer: the blocks still to come are dropped unwritten (the one being
// encoded is the last), Close ends the loop, and the file is aborted and removed.
void TWaveFile::Abandon()
{
    std::lock_guard Guard(FLock);
    FAbandoned = true;
    FFailed = true;
}

QString TWaveFile::FileName() const
{
    std::lock_guard Guard(FLock);
    return FFileName;
}

void TWaveFile::SetGain(int Gain)
{
    std::lock_guard Guard(FLock);
    FGain = std::clamp(Gain, 0, 255);
}

int TWaveFile::Gain() const
{
    std::lock_guard Guard(FLock);
    return FGain;
}

bool TWaveFile::IsOpen() const
{
    std::lock_guard Guard(FLock);
    return FOpen;
}

// Asked for every block: a flag, so that the writer (which runs below the engine in priority)
// takes no lock the engine's Write needs.
bool TWaveFile::WriterFailed() const
{
    return FFailed.load(std::memory_order_acquire);
}

// Under FLock. Never empty while the file failed or was given up, language file or not: an
// empty text would pass the file for complete.
QString TWaveFile::WriterErrorLocked() const
{
    if (!FWriterError.isEmpty() || !FAbandoned)
        return FWriterError;
    const QString Text = LangText(Section, QStringLiteral("Abandoned"));
    return Text.isEmpty() ? QStringLiteral("The speech file was not completed.") : Text;
}

void TWaveFile::Write(const void *Buffer, std::int64_t Size)
{
    if (Size <= 0)
        return;
    {
        std::lock_guard Guard(FLock);
        if (!FWriterError.isEmpty() || FAbandoned)
            throw EWriteError(WriterErrorLocked());
        if (FFileName.isEmpty())
            throw EWriteError(LangText(Section, QStringLiteral("NoFileName")));
        FOpen = true;
        if (FBacklog)
            FBacklog->Add(Size);
    }
    FHeld += Size;
    FFifo.Write(Buffer, Size);
}

void TWaveFile::Close()
{
    const auto EndFile = [this] {
        std::lock_guard Guard(FLock);
        FOpen = false;
        FWriterError.clear();
        FAbandoned = false;
        FFailed = false;
    };
    try {
        FFifo.Finish();
    } catch (...) {
        EndFile();
        throw;
    }
    EndFile();
}

// ---------------------------------------------------------------------------------------------
// The writer thread

namespace {

// The writers are background work: several MP3 encoders may run at once on a busy machine, and
// the GUI thread (what the user and the screen reader wait for) and the engine go first.
void LowerWriterPriority()
{
    constexpr int WriterNice = 10;
    errno = 0;
    const int Current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0 && Current < WriterNice)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), WriterNice);
}

} // namespace

void TWaveFile::WriterExecute(TExtThread *Thread)
{
    LowerWriterPriority();
    while (!Thread->Terminated()) {
        switch (FFifo.WaitForStart(60)) {
        case TFifoStream::swFirstWrite:
            WriteOneFile();
            break;
        case TFifoStream::swEnd:
            // Closed without data: no file.
            LeaveBacklog();
            FFifo.SetReaderDone();
            break;
        case TFifoStream::swNone:
            break;
        }
    }
}

template <class TStep>
void TWaveFile::Guarded(TStep Step)
{
    try {
        Step();
    } catch (...) {
        QString Error = ExceptionText(std::current_exception());
        if (Error.isEmpty())
            Error = LangFormat(Section, QStringLiteral("WriteFailed"), {FCurrentName});
        std::lock_guard Guard(FLock);
        if (FWriterError.isEmpty())
            FWriterError = Error;
        FFailed = true;
    }
}

// A failing step never leaves the FIFO's block loop early: the loop runs on (dropping the data)
// until the owner's Close ends it, so exactly one reader-done answers each Close, and Close
// reports the error as soon as it is called.
void TWaveFile::WriteOneFile()
{
    {
        std::lock_guard Guard(FLock);
        FCurrentName = FFileName;
        FCurrentFormat = FFormat;
        FCurrentGain = FCurrentFormat.BitsPerSample == 16 ? FGain : 0;
    }
    Guarded([this] { OpenFile(); });
    Guarded([this] { ProcessData(); });
    if (!WriterFailed())
        Guarded([this] { CloseFile(); });
    QString Error;
    {
        std::lock_guard Guard(FLock);
        Error = WriterErrorLocked();
    }
    if (!Error.isEmpty())
        AbortFile();
    LeaveBacklog();
    FFifo.SetReaderDone(Error);
}

void TWaveFile::OpenFile()
{
    FDataSize = 0;
    FStream = std::make_unique<TFileStream>(FCurrentName, TFileStream::fmCreate);
    WriteHeader();
}

void TWaveFile::ProcessData()
{
    FFifo.ProcessBlocks();
}

void TWaveFile::WriteData(const char *Buffer, int Count)
{
    if (!FStream)
        throw EWriteError(FCurrentName);
    FStream->WriteBuffer(GainedCopy(Buffer, Count), Count);
    const std::uint32_t Room = std::numeric_limits<std::uint32_t>::max() - HeaderSize - FDataSize;
    FDataSize += std::min(Room, static_cast<std::uint32_t>(Count));
}

void TWaveFile::CloseFile()
{
    FStream->Seek(0, soBeginning);
    WriteHeader();
    FStream->Seek(0, soEnd);
    FStream.reset();
}

void TWaveFile::AbortFile() noexcept
{
    if (!FStream)
        return;
    FStream.reset();
    QFile::remove(FCurrentName);
}

const char *TWaveFile::GainedCopy(const char *Buffer, int Count)
{
    if (FCurrentGain == 0)
        return Buffer;
    FScratch.assign(Buffer, Buffer + Count);
    ApplyGainToBytes(FScratch.data(), FScratch.size(), FCurrentGain);
    return FScratch.data();
}

void TWaveFile::WriteHeader()
{
    const sapi4::TWaveFormat &F = FCurrentFormat;
    char Header[HeaderSize];
    std::memcpy(Header, "RIFF", 4);
    PutU32(Header + 4, FDataSize + HeaderSize - 8);
    std::memcpy(Header + 8, "WAVEfmt ", 8);
    PutU32(Header + 16, 18);
    PutU16(Header + 20, F.FormatTag);
    PutU16(Header + 22, F.Channels);
    PutU32(Header + 24, F.SamplesPerSec);
    PutU32(Header + 28, F.AvgBytesPerSec);
    PutU16(Header + 32, F.BlockAlign);
    PutU16(Header + 34, F.BitsPerSample);
    PutU16(Header + 36, 0);
    std::memcpy(Header + 38, "data", 4);
    PutU32(Header + 42, FDataSize);
    FStream->WriteBuffer(Header, HeaderSize);
}

// ---------------------------------------------------------------------------------------------
// TMp3File

TMp3File::TMp3File() = default;

TMp3File::~TMp3File()
{
    Shutdown();
}

void TMp3File::OpenFile()
{
    FEncoder = std::make_unique<TGogoEncoder>();
    FEncoder->Configure(CurrentFileName(), CurrentFormat());
}

void TMp3File::WriteData(const char *Buffer, int Count)
{
    if (!FEncoder || !FEncoder->Configured())
        throw EWriteError(CurrentFileName());
    FEncoder->Encode(GainedCopy(Buffer, Count), Count);
}

void TMp3File::CloseFile()
{
    FEncoder->Close();
    FEncoder.reset();
}

void TMp3File::AbortFile() noexcept
{
    FEncoder.reset(); // an encoder that was not closed removes its file
}
