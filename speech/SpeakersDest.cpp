/*
 * Sends an engine's PCM to the speakers through an IPcmPlayer that WaveFormatSet creates and
 * opens, and reports to the engine the room left in the queue, the bytes played and the bytes
 * accepted. One mutex guards every field. Cancel, Open and the notify sink's calls work on a copy
 * taken under the lock and run after it is released. DataSet needs a prior Claim and succeeds only
 * after WaveFormatSet has opened the player.
 */
#include "speech/SpeakersDest.h"

using namespace sapi4;

TSpeakersDest::TSpeakersDest() = default;

TSpeakersDest::~TSpeakersDest()
{
    // Stops at once: nobody waits for a sentence to end when the speakers go away.
    if (FPlayer)
        FPlayer->Cancel();
}

HRESULT TSpeakersDest::Flush()
{
    // The player is copied under the lock and cancelled after the lock is released, so FMutex is
    // not held while Cancel runs.
    std::shared_ptr<IPcmPlayer> player;
    {
        std::lock_guard lock(FMutex);
        player = FPlayer;
    }
    if (player)
        player->Cancel();
    return S_OK;
}

HRESULT TSpeakersDest::Start()
{
    std::lock_guard lock(FMutex);
    // FPaused is kept even when there is no player yet, so that WaveFormatSet can pause a player
    // it opens later.
    FPaused = false;
    if (FPlayer)
        FPlayer->SetPaused(false);
    return S_OK;
}

HRESULT TSpeakersDest::Stop()
{
    std::lock_guard lock(FMutex);
    FPaused = true;
    if (FPlayer)
        FPlayer->SetPaused(true);
    return S_OK;
}

HRESULT TSpeakersDest::LevelGet(std::uint32_t *)
{
    return E_NOTIMPL;
}

HRESULT TSpeakersDest::LevelSet(std::uint32_t)
{
    return E_NOTIMPL;
}

HRESULT TSpeakersDest::PosnGet(std::uint64_t *Position)
{
    if (!Position)
        return E_INVALIDARG;
    std::lock_guard lock(FMutex);
    *Position = FPlayer ? FPlayer->PlayedBytes() : 0;
    return S_OK;
}

HRESULT TSpeakersDest::PassNotify(IAudioDestNotifySink *Sink)
{
    if (!Sink)
        return AUDERR_INVALIDNOTIFYSINK;
    std::lock_guard lock(FMutex);
    FSink = Sink;
    return S_OK;
}

HRESULT TSpeakersDest::Claim()
{
    IAudioDestNotifySink *sink = nullptr;
    {
        std::lock_guard lock(FMutex);
        // A second Claim without an UnClaim in between fails and notifies nobody.
        if (FClaimed)
            return AUDERR_ALREADYCLAIMED;
        FClaimed = true;
        sink = FSink;
    }
    // The sink is called after the lock is released, so it may call back into this object.
    if (sink)
        sink->AudioStart();
    return S_OK;
}

HRESULT TSpeakersDest::UnClaim()
{
    IAudioDestNotifySink *sink = nullptr;
    {
        std::lock_guard lock(FMutex);
        if (!FClaimed)
            return AUDERR_NOTCLAIMED;
        FClaimed = false;
        sink = FSink;
    }
    if (sink)
        sink->AudioStop(0);
    return S_OK;
}

HRESULT TSpeakersDest::TotalGet(std::uint64_t *Total)
{
    if (!Total)
        return E_INVALIDARG;
    std::lock_guard lock(FMutex);
    *Total = FTotal;
    return S_OK;
}

HRESULT TSpeakersDest::ToFileTime(std::uint64_t, std::int64_t *)
{
    return S_OK;
}

HRESULT TSpeakersDest::WaveFormatGet(TWaveFormat *Format)
{
    if (!Format)
        return E_INVALIDARG;
    std::lock_guard lock(FMutex);
    *Format = FFormat;
    return S_OK;
}

HRESULT TSpeakersDest::WaveFormatSet(const TWaveFormat *Format)
{
    if (!Format)
        return E_INVALIDARG;
    std::shared_ptr<IPcmPlayer> player;
    {
        std::lock_guard lock(FMutex);
        // Asking again for the format already open changes nothing: for example, a second 22050 Hz
        // mono 16-bit request returns S_OK and keeps the player and its queue.
        const bool same = FOpen && FFormat.SamplesPerSec == Format->SamplesPerSec &&
                          FFormat.Channels == Format->Channels && FFormat.BitsPerSample == Format->BitsPerSample;
        if (same)
            return S_OK;
        // Only PCM (tag 1) at 16 bits is accepted; an 8-bit request fails here before any player
        // is created.
        if (Format->FormatTag != 1 || Format->BitsPerSample != 16)
            return E_INVALIDARG;
        player = FPlayer;
    }
    // A player that is open plays out what it holds in the old format before the new one.
    if (!player)
        player = std::shared_ptr<IPcmPlayer>(CreatePcmPlayer());
    QString error;
    // Open runs without the lock. The requested format is stored even when Open fails, and FOpen
    // false then makes DataSet fail and MarkPlayback answer false.
    const bool opened = player && player->Open({static_cast<int>(Format->SamplesPerSec), Format->Channels}, &error);
    std::lock_guard lock(FMutex);
    FPlayer = player;
    FOpen = opened;
    FFormat = *Format;
    if (!opened) {
        FError = error;
        return E_FAIL;
    }
    FError.clear();
    // A player opened while paused starts paused as well.
    if (FPaused)
        FPlayer->SetPaused(true);
    return S_OK;
}

HRESULT TSpeakersDest::FreeSpace(std::uint32_t *Bytes, bool *Eof)
{
    std::shared_ptr<IPcmPlayer> player;
    std::uint64_t capacity = 0;
    {
        std::lock_guard lock(FMutex);
        if (FOpen)
            player = FPlayer;
        // The limit in bytes for kAheadMillis of audio: at 16000 Hz, mono, 16-bit it is
        // 16000*1*2*4000/1000 = 128000. With 100000 queued, 28000 is free; at or above the limit,
        // 0.
        capacity = std::uint64_t(FFormat.SamplesPerSec) * FFormat.Channels * (FFormat.BitsPerSample / 8) *
                   kAheadMillis / 1000;
    }
    // Without an open player nothing is held: the data will be refused anyway.
    const std::uint64_t queued = player ? player->QueuedBytes() : 0;
    if (Bytes)
        *Bytes = static_cast<std::uint32_t>(queued < capacity ? capacity - queued : 0);
    if (Eof)
        *Eof = false;
    return S_OK;
}

HRESULT TSpeakersDest::DataSet(const void *Data, std::uint32_t Size)
{
    if (!Data)
        return E_INVALIDARG;
    std::lock_guard lock(FMutex);
    if (!FClaimed)
        return AUDERR_NOTCLAIMED;
    // Write runs under the lock. When it fails, FTotal is not advanced, so FTotal counts only
    // bytes the player took.
    if (!FOpen || !FPlayer->Write(Data, Size))
        return E_FAIL;
    FTotal += Size;
    return S_OK;
}

HRESULT TSpeakersDest::BookMark(std::uint32_t)
{
    return E_INVALIDARG;
}

bool TSpeakersDest::MarkPlayback(std::function<void()> Reached)
{
    std::lock_guard lock(FMutex);
    if (!FOpen)
        return false;
    // The player runs Reached when playback reaches this point. Without an open player the answer
    // is false and nothing is kept.
    FPlayer->Mark(std::move(Reached));
    return true;
}

QString TSpeakersDest::LastErrorText() const
{
    std::lock_guard lock(FMutex);
    return FError;
}
