#pragma once
// Recording stand-ins for the engine layer's partners: a destination that logs every call in
// order (and can wrap a real destination), and a sink that logs the notices of one text.
#include "speech/SpeechApi4.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class TRecordingDest : public sapi4::IAudioDest
{
public:
    // Inner (may be null) receives every call too and decides playback marks.
    explicit TRecordingDest(sapi4::IAudioDest *Inner = nullptr) : FInner(Inner) {}

    HRESULT Flush() override { return Log("flush", FInner ? FInner->Flush() : sapi4::S_OK); }
    HRESULT Start() override { return Log("start", FInner ? FInner->Start() : sapi4::S_OK); }
    HRESULT Stop() override { return Log("stop", FInner ? FInner->Stop() : sapi4::S_OK); }
    HRESULT LevelGet(std::uint32_t *) override { return sapi4::E_NOTIMPL; }
    HRESULT LevelSet(std::uint32_t) override { return sapi4::E_NOTIMPL; }
    HRESULT PosnGet(std::uint64_t *) override { return sapi4::E_NOTIMPL; }
    HRESULT PassNotify(sapi4::IAudioDestNotifySink *Sink) override
    {
        return FInner ? FInner->PassNotify(Sink) : (Sink ? sapi4::S_OK : sapi4::AUDERR_INVALIDNOTIFYSINK);
    }
    HRESULT Claim() override;
    HRESULT UnClaim() override;
    HRESULT TotalGet(std::uint64_t *) override { return sapi4::E_NOTIMPL; }
    HRESULT ToFileTime(std::uint64_t, std::int64_t *) override { return sapi4::S_OK; }
    HRESULT WaveFormatGet(sapi4::TWaveFormat *) override { return sapi4::E_NOTIMPL; }
    HRESULT WaveFormatSet(const sapi4::TWaveFormat *Format) override;
    HRESULT FreeSpace(std::uint32_t *Bytes, bool *Eof) override
    {
        if (FInner)
            return FInner->FreeSpace(Bytes, Eof);
        if (Bytes)
            *Bytes = 65536;
        if (Eof)
            *Eof = false;
        return sapi4::S_OK;
    }
    HRESULT DataSet(const void *Data, std::uint32_t Size) override;
    HRESULT BookMark(std::uint32_t) override { return sapi4::E_INVALIDARG; }
    bool MarkPlayback(std::function<void()> Reached) override
    {
        return FInner && FInner->MarkPlayback(std::move(Reached));
    }
    QString LastErrorText() const override { return FInner ? FInner->LastErrorText() : QString(); }

    // The calls so far: "claim", "format 22050/1/16", "data" (runs of DataSet as one), "unclaim".
    std::vector<std::string> Calls() const;
    std::uint64_t DataBytes() const;
    int DataCalls() const;
    int UnClaims() const;
    // Waits until Count UnClaims have happened (the engine has finished with as many texts).
    bool WaitForUnClaims(int Count, std::chrono::milliseconds Limit);
    bool WaitForData(std::chrono::milliseconds Limit);
    // Waits until DataSet has been given at least Bytes in all.
    bool WaitForDataBytes(std::uint64_t Bytes, std::chrono::milliseconds Limit);

private:
    HRESULT Log(const std::string &Call, HRESULT Result);

    sapi4::IAudioDest *FInner;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FCalls;
    std::uint64_t FDataBytes = 0;
    int FDataCalls = 0;
    int FUnClaims = 0;
};

class TRecordingSink : public sapi4::ITtsBufNotifySink
{
public:
    void TextDataStarted(std::uint64_t) override;
    void TextDataDone(std::uint64_t, std::uint32_t) override;
    void WordPosition(std::uint64_t, std::uint32_t Position) override;
    HRESULT BookMark(std::uint64_t, std::uint32_t) override { return sapi4::S_OK; }

    int Started() const;
    int Done() const;
    std::vector<std::uint32_t> Words() const;
    bool WaitForDone(std::chrono::milliseconds Limit);

private:
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    int FStarted = 0;
    int FDone = 0;
    std::vector<std::uint32_t> FWords;
};
