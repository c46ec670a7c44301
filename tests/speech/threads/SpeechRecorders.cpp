/*
 * Records what the engine layer does with its partners so tests can check it from another thread.
 * The destination optionally forwards each call to an inner destination and logs it under one
 * mutex, and the sink counts the notices of a text. Every change that a wait depends on signals
 * FChanged, so the Wait methods wake as soon as their condition holds or return false at their
 * limit.
 */
#include "SpeechRecorders.h"

// Appends under the lock, wakes all waiters and hands back the inner destination's result
// unchanged.
HRESULT TRecordingDest::Log(const std::string &Call, HRESULT Result)
{
    std::lock_guard lock(FMutex);
    FCalls.push_back(Call);
    FChanged.notify_all();
    return Result;
}

HRESULT TRecordingDest::Claim()
{
    // The inner call runs first, as an argument, so "claim" is logged only after the wrapped
    // destination has returned.
    return Log("claim", FInner ? FInner->Claim() : sapi4::S_OK);
}

HRESULT TRecordingDest::UnClaim()
{
    const HRESULT result = FInner ? FInner->UnClaim() : sapi4::S_OK;
    std::lock_guard lock(FMutex);
    FCalls.push_back("unclaim");
    // FUnClaims counts separately from FCalls, so WaitForUnClaims needs no scan of the log.
    ++FUnClaims;
    FChanged.notify_all();
    return result;
}

HRESULT TRecordingDest::WaveFormatSet(const sapi4::TWaveFormat *Format)
{
    const HRESULT result = FInner ? FInner->WaveFormatSet(Format) : sapi4::S_OK;
    // For 22050 Hz, mono, 16-bit the entry reads "format 22050/1/16".
    return Log("format " + std::to_string(Format->SamplesPerSec) + "/" + std::to_string(Format->Channels) + "/" +
                   std::to_string(Format->BitsPerSample),
               result);
}

HRESULT TRecordingDest::DataSet(const void *Data, std::uint32_t Size)
{
    const HRESULT result = FInner ? FInner->DataSet(Data, Size) : sapi4::S_OK;
    std::lock_guard lock(FMutex);
    // A run of DataSet calls logs as one "data" entry, so claim, data, data reads claim, data,
    // while bytes and calls still count each one.
    if (FCalls.empty() || FCalls.back() != "data")
        FCalls.push_back("data");
    FDataBytes += Size;
    ++FDataCalls;
    FChanged.notify_all();
    return result;
}

std::vector<std::string> TRecordingDest::Calls() const
{
    std::lock_guard lock(FMutex);
    return FCalls;
}

std::uint64_t TRecordingDest::DataBytes() const
{
    std::lock_guard lock(FMutex);
    return FDataBytes;
}

int TRecordingDest::DataCalls() const
{
    std::lock_guard lock(FMutex);
    return FDataCalls;
}

int TRecordingDest::UnClaims() const
{
    std::lock_guard lock(FMutex);
    return FUnClaims;
}

bool TRecordingDest::WaitForUnClaims(int Count, std::chrono::milliseconds Limit)
{
    std::unique_lock lock(FMutex);
    // The predicate is checked under the lock before sleeping, so an UnClaim that came earlier is
    // not missed.
    return FChanged.wait_for(lock, Limit, [&] { return FUnClaims >= Count; });
}

bool TRecordingDest::WaitForData(std::chrono::milliseconds Limit)
{
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, Limit, [&] { return FDataCalls > 0; });
}

bool TRecordingDest::WaitForDataBytes(std::uint64_t Bytes, std::chrono::milliseconds Limit)
{
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, Limit, [&] { return FDataBytes >= Bytes; });
}

void TRecordingSink::TextDataStarted(std::uint64_t)
{
    std::lock_guard lock(FMutex);
    ++FStarted;
}

void TRecordingSink::TextDataDone(std::uint64_t, std::uint32_t)
{
    std::lock_guard lock(FMutex);
    ++FDone;
    // Only this notice signals, because WaitForDone is the sink's only wait.
    FChanged.notify_all();
}

void TRecordingSink::WordPosition(std::uint64_t, std::uint32_t Position)
{
    std::lock_guard lock(FMutex);
    // Kept in arrival order, repeats included.
    FWords.push_back(Position);
}

int TRecordingSink::Started() const
{
    std::lock_guard lock(FMutex);
    return FStarted;
}

int TRecordingSink::Done() const
{
    std::lock_guard lock(FMutex);
    return FDone;
}

std::vector<std::uint32_t> TRecordingSink::Words() const
{
    std::lock_guard lock(FMutex);
    return FWords;
}

bool TRecordingSink::WaitForDone(std::chrono::milliseconds Limit)
{
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, Limit, [&] { return FDone > 0; });
}
