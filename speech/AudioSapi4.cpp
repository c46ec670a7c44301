#include "speech/AudioSapi4.h"

#include "speech/WaveFiles.h"

#include <algorithm>

using namespace sapi4;

TAudioSapi4::TAudioSapi4(ITtsBufNotifySink *BufSink) : FBufSink(BufSink) {}

TAudioSapi4::~TAudioSapi4() = default;

void TAudioSapi4::SetOutputFile(TWaveFile *File)
{
    std::lock_guard<std::mutex> Guard(FLock);
    FFile = File;
}

TWaveFile *TAudioSapi4::OutputFile() const
{
    std::lock_guard<std::mutex> Guard(FLock);
    return FFile;
}

// Called with FLock held.
bool TAudioSapi4::noFile() const { return !FFile || FFile->FileName().isEmpty(); }

HRESULT TAudioSapi4::Flush()
{
    std::lock_guard<std::mutex> Guard(FLock);
    return noFile() ? AUDERR_NOTCLAIMED_FILE : S_OK;
}

HRESULT TAudioSapi4::Start() { return Flush(); }

HRESULT TAudioSapi4::Stop() { return Flush(); }

HRESULT TAudioSapi4::LevelGet(std::uint32_t *) { return E_NOTIMPL; }

HRESULT TAudioSapi4::LevelSet(std::uint32_t) { return E_NOTIMPL; }

HRESULT TAudioSapi4::PosnGet(std::uint64_t *) { return E_NOTIMPL; }

HRESULT TAudioSapi4::PassNotify(IAudioDestNotifySink *Sink)
{
    if (!Sink)
        return AUDERR_INVALIDNOTIFYSINK;
    std::lock_guard<std::mutex> Guard(FLock);
    FEngineSink = Sink;
    return S_OK;
}

HRESULT TAudioSapi4::Claim()
{
    IAudioDestNotifySink *EngineSink = nullptr;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        if (noFile())
            return AUDERR_NOTCLAIMED_FILE;
        if (FClaimed)
            return AUDERR_ALREADYCLAIMED;
        FBytes = 0;
        FClaimed = true;
        EngineSink = FEngineSink;
    }
    if (EngineSink)
        EngineSink->AudioStart();
    if (FBufSink)
        FBufSink->TextDataStarted(0);
    return S_OK;
}

HRESULT TAudioSapi4::UnClaim()
{
    IAudioDestNotifySink *EngineSink = nullptr;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        if (noFile())
            return AUDERR_NOTCLAIMED_FILE;
        if (!FClaimed)
            return AUDERR_NOTCLAIMED;
        FClaimed = false;
        EngineSink = FEngineSink;
    }
    if (EngineSink)
        EngineSink->AudioStop(0);
    if (FBufSink)
        FBufSink->TextDataDone(0, 0);
    return S_OK;
}

HRESULT TAudioSapi4::TotalGet(std::uint64_t *Total)
{
    std::lock_guard<std::mutex> Guard(FLock);
    const bool None = noFile();
    if (Total)
        *Total = None ? 0 : FBytes.load();
    return None ? AUDERR_NOTCLAIMED_FILE : S_OK;
}

HRESULT TAudioSapi4::ToFileTime(std::uint64_t, std::int64_t *) { return S_OK; }

HRESULT TAudioSapi4::WaveFormatGet(TWaveFormat *Format)
{
    if (!Format)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> Guard(FLock);
    if (!FFile)
        return AUDERR_NOTCLAIMED_FILE;
    *Format = FFile->Format();
    return S_OK;
}

static bool SameFormat(const TWaveFormat &A, const TWaveFormat &B)
{
    return A.FormatTag == B.FormatTag && A.Channels == B.Channels && A.SamplesPerSec == B.SamplesPerSec
           && A.AvgBytesPerSec == B.AvgBytesPerSec && A.BlockAlign == B.BlockAlign
           && A.BitsPerSample == B.BitsPerSample;
}

// Every text of a message goes into one file, and the engine states its format before each:
// the same format again is no change. The writer refuses another format while a file's data
// are on their way; the engine hears a failure and the file keeps the format of its data.
HRESULT TAudioSapi4::WaveFormatSet(const TWaveFormat *Format)
{
    if (!Format)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> Guard(FLock);
    if (!FFile)
        return AUDERR_NOTCLAIMED_FILE;
    if (SameFormat(*Format, FFile->Format()))
        return S_OK;
    try {
        FFile->SetFormat(*Format);
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

// The room the file's writers leave: an engine far faster than the encoders waits here until
// the run's backlog has room (speech/PcmBacklog.h), so memory stays bounded.
HRESULT TAudioSapi4::FreeSpace(std::uint32_t *Bytes, bool *Eof)
{
    std::lock_guard<std::mutex> Guard(FLock);
    if (noFile())
        return AUDERR_NOTCLAIMED_FILE;
    if (Bytes)
        *Bytes = static_cast<std::uint32_t>(std::clamp<std::int64_t>(FFile->Room(), 0, 65536));
    if (Eof)
        *Eof = false;
    return S_OK;
}

// A writer that failed (a folder that cannot be written) refuses the data: the engine hears a
// failure, and the owner learns the reason from the file's Close.
HRESULT TAudioSapi4::DataSet(const void *Data, std::uint32_t Size)
{
    if (!Data)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> Guard(FLock);
    if (noFile())
        return AUDERR_NOTCLAIMED_FILE;
    if (!FClaimed)
        return AUDERR_NOTCLAIMED;
    try {
        FFile->Write(Data, Size);
    } catch (...) {
        return E_FAIL;
    }
    FBytes += Size;
    return S_OK;
}

HRESULT TAudioSapi4::BookMark(std::uint32_t) { return E_INVALIDARG; }
