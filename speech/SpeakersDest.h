#pragma once
// The speakers as an audio destination of the older speech interface: the engine's PCM goes to a
// PCM player (CreatePcmPlayer), Flush drops what is queued, Stop/Start pause and resume playback,
// and MarkPlayback lets word positions and the end of a text follow what is heard. The player
// is opened at the first WaveFormatSet and again whenever the format changes; when that fails
// WaveFormatSet fails and LastErrorText says why (no sound server), so the caller can tell the
// user while file output still works.
//
// The player holds at most kAheadMillis of audio that has not been heard: FreeSpace reports the
// room left below that, and the engine waits for room before it hands over more, so a long text
// costs a few seconds of audio in memory however fast the engine synthesises.
#include "speech/PcmPlayer.h"
#include "speech/SpeechApi4.h"

#include <mutex>

class TSpeakersDest : public sapi4::IAudioDest
{
public:
    static constexpr std::uint32_t kAheadMillis = 4000;

    TSpeakersDest();
    ~TSpeakersDest() override;

    HRESULT Flush() override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT LevelGet(std::uint32_t *Level) override;
    HRESULT LevelSet(std::uint32_t Level) override;
    HRESULT PosnGet(std::uint64_t *Position) override;
    HRESULT PassNotify(sapi4::IAudioDestNotifySink *Sink) override;
    HRESULT Claim() override;
    HRESULT UnClaim() override;
    HRESULT TotalGet(std::uint64_t *Total) override;
    HRESULT ToFileTime(std::uint64_t Position, std::int64_t *FileTime) override;
    HRESULT WaveFormatGet(sapi4::TWaveFormat *Format) override;
    HRESULT WaveFormatSet(const sapi4::TWaveFormat *Format) override;
    HRESULT FreeSpace(std::uint32_t *Bytes, bool *Eof) override;
    HRESULT DataSet(const void *Data, std::uint32_t Size) override;
    HRESULT BookMark(std::uint32_t MarkId) override;
    bool MarkPlayback(std::function<void()> Reached) override;
    QString LastErrorText() const override;

private:
    // Guards the fields below; the player itself may be called from any thread, but it is
    // opened (which may wait for the sound server) only by the engine's thread, outside it.
    mutable std::mutex FMutex;
    std::shared_ptr<IPcmPlayer> FPlayer;
    bool FOpen = false;
    sapi4::TWaveFormat FFormat;
    bool FClaimed = false;
    bool FPaused = false;
    std::uint64_t FTotal = 0;
    sapi4::IAudioDestNotifySink *FSink = nullptr;
    QString FError;
};
