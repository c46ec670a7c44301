#pragma once
// The older speech interface as the engines object uses it: an enumerator of engine modes, an
// engine ("central") that speaks text data into an audio destination, its speed and pitch
// attributes, and the notify sinks through which it reports. Here its engines are espeak-ng's
// voices (EspeakTts); the program supplies the audio destinations (speakers or a file writer).
//
// Every call answers a result code as the engines object expects it (0 success, negative
// failure) and never throws. Sinks may be called from the engine's own threads.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

using HRESULT = std::int32_t;

namespace sapi4 {

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT AUDERR_NOTCLAIMED_FILE = static_cast<HRESULT>(0x80040302); // no output file
constexpr HRESULT AUDERR_INVALIDNOTIFYSINK = static_cast<HRESULT>(0x80040319);
constexpr HRESULT AUDERR_ALREADYCLAIMED = static_cast<HRESULT>(0x8004031D);
constexpr HRESULT AUDERR_NOTCLAIMED = static_cast<HRESULT>(0x8004031E);

inline bool Failed(HRESULT Result) { return Result < 0; }

// Mode features and interfaces the engines object looks at.
constexpr std::uint32_t TTSFEATURE_SPEED = 4;
constexpr std::uint32_t TTSFEATURE_PITCH = 8;
constexpr std::uint32_t TTSI_ATTRIBUTES = 2;

// One engine mode (a voice of an engine).
struct TTtsModeInfo {
    QByteArray ModeId;          // identifies the mode to Select
    QString ModeName;           // unique among the modes; shown to the user
    std::uint32_t Features = 0; // TTSFEATURE_*
    std::uint32_t Interfaces = 0; // TTSI_*
};

// The wave format of audio data: 16-bit PCM here.
struct TWaveFormat {
    std::uint16_t FormatTag = 1; // PCM
    std::uint16_t Channels = 1;
    std::uint32_t SamplesPerSec = 16000;
    std::uint32_t AvgBytesPerSec = 32000;
    std::uint16_t BlockAlign = 2;
    std::uint16_t BitsPerSample = 16;
    std::uint16_t ExtraSize = 0;
};

// Implemented by the engines object: the engine tells where it is in a text it was given with
// this sink. Positions are UTF-16 offsets into that text.
class ITtsBufNotifySink
{
public:
    virtual ~ITtsBufNotifySink() = default;
    virtual void TextDataStarted(std::uint64_t TimeStamp) = 0;
    virtual void TextDataDone(std::uint64_t TimeStamp, std::uint32_t Flags) = 0;
    virtual void WordPosition(std::uint64_t TimeStamp, std::uint32_t Position) = 0;
    virtual HRESULT BookMark(std::uint64_t TimeStamp, std::uint32_t MarkNum) = 0;
};

// Implemented by the engine: the destination tells it when the audio starts and stops.
class IAudioDestNotifySink
{
public:
    virtual ~IAudioDestNotifySink() = default;
    virtual void AudioStart() = 0;
    virtual void AudioStop(std::uint16_t Reason) = 0;
};

// Where an engine's audio goes. The engine claims the destination before its first DataSet of
// a text and unclaims it after the last.
class IAudioDest
{
public:
    virtual ~IAudioDest() = default;
    virtual HRESULT Flush() = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT LevelGet(std::uint32_t *Level) = 0;
    virtual HRESULT LevelSet(std::uint32_t Level) = 0;
    virtual HRESULT PosnGet(std::uint64_t *Position) = 0;
    virtual HRESULT PassNotify(IAudioDestNotifySink *Sink) = 0;
    virtual HRESULT Claim() = 0;
    virtual HRESULT UnClaim() = 0;
    virtual HRESULT TotalGet(std::uint64_t *Total) = 0;
    virtual HRESULT ToFileTime(std::uint64_t Position, std::int64_t *FileTime) = 0;
    virtual HRESULT WaveFormatGet(TWaveFormat *Format) = 0;
    virtual HRESULT WaveFormatSet(const TWaveFormat *Format) = 0;
    virtual HRESULT FreeSpace(std::uint32_t *Bytes, bool *Eof) = 0;
    virtual HRESULT DataSet(const void *Data, std::uint32_t Size) = 0;
    virtual HRESULT BookMark(std::uint32_t MarkId) = 0;

    // Runs Reached (on a thread of the destination) once the audio given before it has been
    // heard, so that word positions and "done" follow playback. False when the destination has
    // no such clock (a file): then nothing runs and the engine reports at once. Marks dropped by
    // Flush never run.
    virtual bool MarkPlayback(std::function<void()> Reached)
    {
        (void)Reached;
        return false;
    }
    // Why the last failing call failed, in words for the user (empty when it gave none), e.g.
    // that the speakers cannot be used because no sound server answers.
    virtual QString LastErrorText() const { return {}; }
};

class ITtsAttributes
{
public:
    virtual ~ITtsAttributes() = default;
    virtual HRESULT SpeedGet(std::uint32_t *Speed) = 0;
    virtual HRESULT SpeedSet(std::uint32_t Speed) = 0; // clamped to the engine's range
    virtual HRESULT PitchGet(std::uint16_t *Pitch) = 0;
    virtual HRESULT PitchSet(std::uint16_t Pitch) = 0; // clamped to the engine's range
};

// One selected mode, speaking into the destination it was selected with.
class ITtsCentral
{
public:
    virtual ~ITtsCentral() = default;
    // Queues Text (Unicode); Sink (may be null) hears its start, words and end.
    virtual HRESULT TextData(const QString &Text, std::uint32_t Flags, ITtsBufNotifySink *Sink) = 0;
    // Drops the text in progress and everything queued; returns without waiting for the engine.
    virtual HRESULT AudioReset() = 0;
    virtual HRESULT AudioPause() = 0;
    virtual HRESULT AudioResume() = 0;
    // The attributes, or null when the mode has none.
    virtual ITtsAttributes *Attributes() = 0;
};

class ITtsEnum
{
public:
    virtual ~ITtsEnum() = default;
    virtual HRESULT Reset() = 0;
    // The next mode; false after the last.
    virtual bool Next(TTtsModeInfo *Mode) = 0;
    // The engine of a mode, speaking into Dest (which must outlive it). Null with *Result set
    // on failure.
    virtual std::unique_ptr<ITtsCentral> Select(const QByteArray &ModeId, IAudioDest *Dest,
                                                HRESULT *Result) = 0;
};

// The installed engines; null when the speech library cannot be used.
std::unique_ptr<ITtsEnum> CreateTtsEnum();
// The speakers as an audio destination (through the current PCM player, see PcmPlayer.h).
std::unique_ptr<IAudioDest> CreateSpeakersDest();

// Tests put their own engines in place of the installed ones (null restores them).
using TTtsEnumFactory = std::function<std::unique_ptr<ITtsEnum>()>;
void SetTtsEnumFactory(TTtsEnumFactory Factory);

} // namespace sapi4
