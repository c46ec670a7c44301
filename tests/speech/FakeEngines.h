#pragma once
// Engines of both kinds that speak on a virtual clock: nothing happens until the test steps
// them, and then every notice comes on the test's thread, in the order a real engine gives it.
// They let the tests reach states a real engine reaches only by chance: a stopped text whose
// end still arrives late, a format change while a file is being written.
#include "speech/SpeechApi4.h"
#include "speech/SpeechApi5.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <vector>

namespace fake {

// Word starts of Text (UTF-16 offsets), split at spaces and line breaks.
std::vector<int> WordStarts(const QString &Text);

// ----- kind 1 -----

struct TSapi4Mode {
    QString Name;
    std::uint32_t Features = sapi4::TTSFEATURE_SPEED | sapi4::TTSFEATURE_PITCH;
};

// What all fake kind-1 engines share: their settings and counters.
struct TSapi4World {
    std::vector<TSapi4Mode> Modes;
    int MinSpeed = 80, MaxSpeed = 450, MinPitch = 0, MaxPitch = 100;
    int SpeedSets = 0;                 // SpeedSet calls of every engine
    int Selects = 0;                   // engine instances made
    bool LateDoneAfterReset = false;   // a reset text still reports its end, late
    std::vector<HRESULT> FormatResults; // what WaveFormatSet answered, in order
    class TFakeCentral *Central = nullptr; // the last selected engine
};

class TFakeAttributes : public sapi4::ITtsAttributes {
public:
    explicit TFakeAttributes(TSapi4World &World);
    HRESULT SpeedGet(std::uint32_t *Speed) override;
    HRESULT SpeedSet(std::uint32_t Speed) override;
    HRESULT PitchGet(std::uint16_t *Pitch) override;
    HRESULT PitchSet(std::uint16_t Pitch) override;

private:
    TSapi4World &FWorld;
    std::uint32_t FSpeed = 175;
    std::uint16_t FPitch = 50;
};

class TFakeCentral : public sapi4::ITtsCentral {
public:
    TFakeCentral(TSapi4World &World, sapi4::IAudioDest *Dest);
    ~TFakeCentral() override;
    HRESULT TextData(const QString &Text, std::uint32_t Flags, sapi4::ITtsBufNotifySink *Sink) override;
    HRESULT AudioReset() override;
    HRESULT AudioPause() override { return sapi4::S_OK; }
    HRESULT AudioResume() override { return sapi4::S_OK; }
    sapi4::ITtsAttributes *Attributes() override { return &FAttributes; }

    // Starts the first queued text: start notice, claim, format, the words with their audio.
    bool StartNext();
    // Ends the text in progress: release and end notice (also for a reset one, when the world
    // says so).
    void FinishCurrent();
    // Both, for everything queued.
    void RunAll();
    // Asks the destination for a format change now (as an engine may do inside its callbacks).
    HRESULT ChangeFormat(int SamplesPerSec);

private:
    struct TText {
        QString Text;
        sapi4::ITtsBufNotifySink *Sink;
        bool Reset = false;
    };
    TSapi4World &FWorld;
    sapi4::IAudioDest *FDest;
    TFakeAttributes FAttributes;
    std::deque<TText> FQueue;
    std::unique_ptr<TText> FCurrent;
};

class TFakeTtsEnum : public sapi4::ITtsEnum {
public:
    explicit TFakeTtsEnum(TSapi4World &World) : FWorld(World) {}
    HRESULT Reset() override { FNext = 0; return sapi4::S_OK; }
    bool Next(sapi4::TTtsModeInfo *Mode) override;
    std::unique_ptr<sapi4::ITtsCentral> Select(const QByteArray &ModeId, sapi4::IAudioDest *Dest,
                                               HRESULT *Result) override;

private:
    TSapi4World &FWorld;
    std::size_t FNext = 0;
};

// ----- kind 2 -----

struct TSapi5World {
    QStringList Voices;
    int SpeakCalls = 0;
    bool LateEndAfterPurge = false; // a purged text still reports its end, late
    class TFakeVoice *Voice = nullptr;
};

class TFakeVoice : public sapi5::ISpVoice {
public:
    explicit TFakeVoice(TSapi5World &World);
    ~TFakeVoice() override;
    void SetEvents(sapi5::TVoiceEvents Events) override { FEvents = std::move(Events); }
    QStringList VoiceTokens() const override { return FWorld.Voices; }
    bool SetVoice(int TokenIndex) override;
    int Voice() const override { return FVoiceIndex; }
    void SetRate(int Rate) override { FRate = std::clamp(Rate, -10, 10); }
    int Rate() const override { return FRate; }
    void SetPitch(int Pitch) override { FPitch = std::clamp(Pitch, -10, 10); }
    int Pitch() const override { return FPitch; }
    void SetOutputStream(sapi5::ISpFileStream *Stream) override { FStream = Stream; }
    std::uint64_t Speak(const QString &Text, std::uint32_t Flags) override;
    void Pause() override {}
    void Resume() override {}
    bool WaitUntilDone(std::uint64_t, int) override { return true; }

    bool StartNext();
    void FinishCurrent();
    void RunAll();
    // The pitch each text was spoken with, in order.
    std::vector<int> SpokenPitches;

private:
    struct TText {
        std::uint64_t Id;
        QString Text;
        bool Purged = false;
    };
    TSapi5World &FWorld;
    sapi5::TVoiceEvents FEvents;
    sapi5::ISpFileStream *FStream = nullptr;
    int FVoiceIndex = 0, FRate = 0, FPitch = 0;
    std::uint64_t FNextId = 1;
    std::deque<TText> FQueue;
    std::unique_ptr<TText> FCurrent;
};

// Installs both worlds as the engines the program finds (null world: no engines of that kind);
// the destructor puts the installed engines back.
class TFakeInstall {
public:
    TFakeInstall(TSapi4World *Sapi4, TSapi5World *Sapi5);
    ~TFakeInstall();
};

} // namespace fake
