/*
 * Each factory lambda holds the same TFakeState, so every enumerator, central, attribute set and
 * voice made while the fakes are installed works on one set of values under one mutex. An
 * enumerator lists the mode records in order. Select finds a record by its ModeId and hands out a
 * central bound to that record's index, whose attributes clamp values and store them there. The
 * voice keeps its rate and pitch in the shared fields and numbers its own Speak calls.
 */
#pragma once
// Engines for the speech settings' tests, in place of the installed ones: two older-interface
// modes ("Fake Four", speed 80..450 and pitch 0..100; "Fake Flat", speed only) and one voice of
// the newer interface ("Fake Five"). They speak nothing: texts are only recorded. The values of
// each mode live in the shared state, so a mode selected again keeps them, as real engines do.
// Install with TSettingsFakeEngines (its destructor puts the installed engines back).
#include "speech/SpeechApi4.h"
#include "speech/SpeechApi5.h"

#include <QStringList>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace settingsfake {

// Info is what enumeration hands out; the rest are the mode's current speed and pitch with their
// bounds, and a mode without pitch keeps all three pitch fields at 0.
struct TModeState {
    sapi4::TTtsModeInfo Info;
    std::uint32_t Speed = 0, MinSpeed = 0, MaxSpeed = 0;
    std::uint16_t Pitch = 0, MinPitch = 0, MaxPitch = 0;
};

// Mutex guards every other field; Rate and VoicePitch serve every voice made, since all of them
// share this object.
struct TFakeState {
    std::mutex Mutex;
    std::vector<TModeState> Modes;
    int Rate = 0;
    int VoicePitch = 0;
    QStringList Spoken; // texts given to either kind
};

class TFakeAttributes : public sapi4::ITtsAttributes {
public:
    TFakeAttributes(std::shared_ptr<TFakeState> State, size_t Mode) : FState(std::move(State)), FMode(Mode) {}
    HRESULT SpeedGet(std::uint32_t *Speed) override
    {
        std::lock_guard lock(FState->Mutex);
        *Speed = Mode().Speed;
        return sapi4::S_OK;
    }
    HRESULT SpeedSet(std::uint32_t Speed) override
    {
        std::lock_guard lock(FState->Mutex);
        // Speeds out of range are pulled to the mode's bounds: for either mode MakeMode builds,
        // 500 becomes 450 and 10 becomes 80.
        Mode().Speed = std::clamp(Speed, Mode().MinSpeed, Mode().MaxSpeed);
        return sapi4::S_OK;
    }
    HRESULT PitchGet(std::uint16_t *Pitch) override
    {
        std::lock_guard lock(FState->Mutex);
        // A mode without the pitch feature, such as Fake Flat, answers E_NOTIMPL and leaves the
        // caller's value untouched.
        if (!(Mode().Info.Features & sapi4::TTSFEATURE_PITCH))
            return sapi4::E_NOTIMPL;
        *Pitch = Mode().Pitch;
        return sapi4::S_OK;
    }
    HRESULT PitchSet(std::uint16_t Pitch) override
    {
        std::lock_guard lock(FState->Mutex);
        if (!(Mode().Info.Features & sapi4::TTSFEATURE_PITCH))
            return sapi4::E_NOTIMPL;
        // Pitch 150 is stored as 100; MinPitch is 0, so no value is raised.
        Mode().Pitch = std::clamp(Pitch, Mode().MinPitch, Mode().MaxPitch);
        return sapi4::S_OK;
    }

private:
    // This index into Modes is unchecked, and every caller holds the mutex before using the
    // reference.
    TModeState &Mode() { return FState->Modes[FMode]; }
    std::shared_ptr<TFakeState> FState;
    size_t FMode;
};

class TFakeCentral : public sapi4::ITtsCentral {
public:
    // The attributes share this central's mode index, and Attributes() returns a pointer into this
    // object that is valid only while the central lives.
    TFakeCentral(std::shared_ptr<TFakeState> State, size_t Mode) : FState(State), FAttributes(State, Mode) {}
    HRESULT TextData(const QString &Text, std::uint32_t, sapi4::ITtsBufNotifySink *) override
    {
        std::lock_guard lock(FState->Mutex);
        // The sink is never called, so no start or finish is ever reported for a text.
        FState->Spoken << Text;
        return sapi4::S_OK;
    }
    HRESULT AudioReset() override { return sapi4::S_OK; }
    HRESULT AudioPause() override { return sapi4::S_OK; }
    HRESULT AudioResume() override { return sapi4::S_OK; }
    sapi4::ITtsAttributes *Attributes() override { return &FAttributes; }

private:
    std::shared_ptr<TFakeState> FState;
    TFakeAttributes FAttributes;
};

class TFakeEnum : public sapi4::ITtsEnum {
public:
    explicit TFakeEnum(std::shared_ptr<TFakeState> State) : FState(std::move(State)) {}
    HRESULT Reset() override
    {
        FNext = 0;
        return sapi4::S_OK;
    }
    bool Next(sapi4::TTtsModeInfo *Mode) override
    {
        std::lock_guard lock(FState->Mutex);
        // Next yields each mode once, in vector order, and false after the last; Reset rewinds
        // only this enumerator's own cursor.
        if (FNext >= FState->Modes.size())
            return false;
        *Mode = FState->Modes[FNext++].Info;
        return true;
    }
    std::unique_ptr<sapi4::ITtsCentral> Select(const QByteArray &ModeId, sapi4::IAudioDest *,
                                               HRESULT *Result) override
    {
        std::lock_guard lock(FState->Mutex);
        // The audio destination is ignored; the first mode whose ModeId matches exactly wins, and
        // an unknown id gives E_FAIL and no central.
        for (size_t i = 0; i < FState->Modes.size(); ++i)
            if (FState->Modes[i].Info.ModeId == ModeId) {
                if (Result)
                    *Result = sapi4::S_OK;
                return std::make_unique<TFakeCentral>(FState, i);
            }
        if (Result)
            *Result = sapi4::E_FAIL;
        return nullptr;
    }

private:
    std::shared_ptr<TFakeState> FState;
    size_t FNext = 0;
};

class TFakeVoice : public sapi5::ISpVoice {
public:
    explicit TFakeVoice(std::shared_ptr<TFakeState> State) : FState(std::move(State)) {}
    void SetEvents(sapi5::TVoiceEvents) override {}
    QStringList VoiceTokens() const override { return {QStringLiteral("Fake Five")}; }
    // Only token 0 exists: any other index is refused, and Voice() reports 0 whatever was asked.
    bool SetVoice(int TokenIndex) override { return TokenIndex == 0; }
    int Voice() const override { return 0; }
    void SetRate(int Rate) override
    {
        std::lock_guard lock(FState->Mutex);
        // Rate, like pitch below, is clamped to -10..10, so 15 is stored as 10.
        FState->Rate = std::clamp(Rate, -10, 10);
    }
    int Rate() const override
    {
        std::lock_guard lock(FState->Mutex);
        return FState->Rate;
    }
    void SetPitch(int Pitch) override
    {
        std::lock_guard lock(FState->Mutex);
        FState->VoicePitch = std::clamp(Pitch, -10, 10);
    }
    int Pitch() const override
    {
        std::lock_guard lock(FState->Mutex);
        return FState->VoicePitch;
    }
    void SetOutputStream(sapi5::ISpFileStream *) override {}
    std::uint64_t Speak(const QString &Text, std::uint32_t) override
    {
        // Empty text is not recorded and returns 0; other texts get 1, 2, 3 and so on, counted per
        // voice.
        if (Text.isEmpty())
            return 0;
        std::lock_guard lock(FState->Mutex);
        FState->Spoken << Text;
        return ++FLast;
    }
    void Pause() override {}
    void Resume() override {}
    bool WaitUntilDone(std::uint64_t, int) override { return true; }

private:
    std::shared_ptr<TFakeState> FState;
    std::uint64_t FLast = 0;
};

inline TModeState MakeMode(const char *Name, bool Pitch)
{
    TModeState m;
    m.Info.ModeId = QByteArray(Name);
    m.Info.ModeName = QString::fromLatin1(Name);
    // Every mode has speed; the pitch bit is set only when asked, and its absence is what makes
    // the pitch calls return E_NOTIMPL.
    m.Info.Features = sapi4::TTSFEATURE_SPEED | (Pitch ? sapi4::TTSFEATURE_PITCH : 0);
    m.Info.Interfaces = sapi4::TTSI_ATTRIBUTES;
    m.Speed = 175;
    m.MinSpeed = 80;
    m.MaxSpeed = 450;
    if (Pitch) {
        m.Pitch = 50;
        m.MaxPitch = 100;
    }
    return m;
}

// Installs the fakes for its lifetime.
class TSettingsFakeEngines {
public:
    // Modes are filled before either factory is set, and each lambda copies the shared pointer, so
    // objects made from the factories keep the state alive after this object is gone.
    TSettingsFakeEngines() : State(std::make_shared<TFakeState>())
    {
        State->Modes = {MakeMode("Fake Four", true), MakeMode("Fake Flat", false)};
        auto state = State;
        sapi4::SetTtsEnumFactory([state] { return std::make_unique<TFakeEnum>(state); });
        sapi5::SetSpVoiceFactory([state] { return std::make_unique<TFakeVoice>(state); });
    }
    // Objects already made keep working on their copy of the state after the factories are
    // cleared.
    ~TSettingsFakeEngines()
    {
        sapi4::SetTtsEnumFactory(nullptr);
        sapi5::SetSpVoiceFactory(nullptr);
    }
    // A copy's destructor would clear both factories while the original was still in use.
    TSettingsFakeEngines(const TSettingsFakeEngines &) = delete;
    TSettingsFakeEngines &operator=(const TSettingsFakeEngines &) = delete;

    QStringList Spoken() const
    {
        std::lock_guard lock(State->Mutex);
        return State->Spoken;
    }

    // Tests can read and change modes, rate and pitch here directly, taking Mutex while engines
    // may be running.
    std::shared_ptr<TFakeState> State;
};

} // namespace settingsfake
