/*
 * Fake engines of the two speech kinds that do nothing until a test steps them. TextData or Speak
 * only queues a text; StartNext takes the first queued one and sends its start and word notices at
 * once on the calling thread, and FinishCurrent sends its end. Each engine registers itself in its
 * world struct, so the test can reach it, and clamps settings and counts calls there. TFakeInstall
 * points the program's engine factories at these fakes, and its destructor empties them again.
 */
#include "FakeEngines.h"

#include "speech/NullPcmPlayer.h"

#include <algorithm>

using namespace sapi4;

namespace fake {

// Offsets where a run of non-blank characters begins, with only space and '\n' as separators: "a
// b\n c" gives 0, 3 and 6, and an empty or all-blank text gives none.
std::vector<int> WordStarts(const QString &Text)
{
    std::vector<int> Starts;
    bool InWord = false;
    for (int I = 0; I < Text.size(); ++I) {
        const bool Space = Text[I] == QLatin1Char(' ') || Text[I] == QLatin1Char('\n');
        if (!Space && !InWord)
            Starts.push_back(I);
        InWord = !Space;
    }
    return Starts;
}

// ----- kind 1 -----

TFakeAttributes::TFakeAttributes(TSapi4World &World) : FWorld(World) {}

HRESULT TFakeAttributes::SpeedGet(std::uint32_t *Speed)
{
    *Speed = FSpeed;
    return S_OK;
}

// Counts every call, including the probes with far values, then clamps to the world's range: with
// the defaults 80..450, a request of 1000 stores 450 and one of 10 stores 80.
HRESULT TFakeAttributes::SpeedSet(std::uint32_t Speed)
{
    ++FWorld.SpeedSets;
    const auto Lo = static_cast<std::uint32_t>(FWorld.MinSpeed);
    const auto Hi = static_cast<std::uint32_t>(FWorld.MaxSpeed);
    FSpeed = std::clamp(Speed, Lo, Hi);
    return S_OK;
}

HRESULT TFakeAttributes::PitchGet(std::uint16_t *Pitch)
{
    *Pitch = FPitch;
    return S_OK;
}

HRESULT TFakeAttributes::PitchSet(std::uint16_t Pitch)
{
    // Clamped as int against the world's int limits; with the defaults, 200 becomes 100.
    FPitch = static_cast<std::uint16_t>(
        std::clamp<int>(Pitch, FWorld.MinPitch, FWorld.MaxPitch));
    return S_OK;
}

// Registers itself as the world's Central, so the last engine constructed is the one the test
// drives.
TFakeCentral::TFakeCentral(TSapi4World &World, IAudioDest *Dest)
    : FWorld(World), FDest(Dest), FAttributes(World)
{
    FWorld.Central = this;
}

TFakeCentral::~TFakeCentral()
{
    // Clears the pointer only if no later engine has replaced it.
    if (FWorld.Central == this)
        FWorld.Central = nullptr;
}

// Only queues, ignoring the flags; nothing is spoken until StartNext.
HRESULT TFakeCentral::TextData(const QString &Text, std::uint32_t, ITtsBufNotifySink *Sink)
{
    FQueue.push_back({Text, Sink});
    return S_OK;
}

// Drops the queue and marks the text in progress as reset. Normally that text is discarded and
// never sends its end, but with LateDoneAfterReset it is kept, and FinishCurrent later sends its
// end notice late.
HRESULT TFakeCentral::AudioReset()
{
    FQueue.clear();
    if (FCurrent) {
        FCurrent->Reset = true;
        if (!FWorld.LateDoneAfterReset)
            FCurrent.reset();
    }
    return S_OK;
}

// Refuses while a text is in progress or the queue is empty, so texts run one at a time. Steps in
// order: start notice, Claim, a 22050 Hz format request whose answer goes into FormatResults, then
// for each word its position notice followed by its audio.
bool TFakeCentral::StartNext()
{
    if (FCurrent || FQueue.empty())
        return false;
    FCurrent = std::make_unique<TText>(FQueue.front());
    FQueue.pop_front();
    if (FCurrent->Sink)
        FCurrent->Sink->TextDataStarted(0);
    FDest->Claim();
    TWaveFormat Format;
    Format.SamplesPerSec = 22050;
    Format.AvgBytesPerSec = 44100;
    FWorld.FormatResults.push_back(FDest->WaveFormatSet(&Format));
    // 2205 samples at 22050 Hz; DataSet gets 2 bytes per sample, so 4410 bytes a word and 13230
    // for three words.
    std::vector<std::int16_t> Pcm(2205, 1000); // 0.1 s a word
    for (int Start : WordStarts(FCurrent->Text)) {
        if (FCurrent->Sink)
            FCurrent->Sink->WordPosition(0, static_cast<std::uint32_t>(Start));
        FDest->DataSet(Pcm.data(), static_cast<std::uint32_t>(Pcm.size() * 2));
    }
    return true;
}

// No-op without a text in progress; UnClaim comes before the done notice.
void TFakeCentral::FinishCurrent()
{
    if (!FCurrent)
        return;
    FDest->UnClaim();
    if (FCurrent->Sink)
        FCurrent->Sink->TextDataDone(0, 0);
    FCurrent.reset();
}

// Ends any text already started, such as one kept after a reset, before running the queue.
void TFakeCentral::RunAll()
{
    FinishCurrent();
    while (StartNext())
        FinishCurrent();
}

// AvgBytesPerSec is twice the sample rate (8000 gives 16000). The answer is returned but not added
// to FormatResults.
HRESULT TFakeCentral::ChangeFormat(int SamplesPerSec)
{
    TWaveFormat Format;
    Format.SamplesPerSec = static_cast<std::uint32_t>(SamplesPerSec);
    Format.AvgBytesPerSec = Format.SamplesPerSec * 2;
    return FDest->WaveFormatSet(&Format);
}

// Walks the world's modes by index until they run out; Reset rewinds to 0. The name serves as both
// the UTF-8 mode id and the display name.
bool TFakeTtsEnum::Next(TTtsModeInfo *Mode)
{
    if (FNext >= FWorld.Modes.size())
        return false;
    const TSapi4Mode &M = FWorld.Modes[FNext];
    Mode->ModeId = M.Name.toUtf8();
    Mode->ModeName = M.Name;
    Mode->Features = M.Features;
    Mode->Interfaces = TTSI_ATTRIBUTES;
    ++FNext;
    return true;
}

// Ignores the mode id and always succeeds with a new engine on the given destination.
std::unique_ptr<ITtsCentral> TFakeTtsEnum::Select(const QByteArray &, IAudioDest *Dest, HRESULT *Result)
{
    *Result = S_OK;
    ++FWorld.Selects;
    return std::make_unique<TFakeCentral>(FWorld, Dest);
}

// ----- kind 2 -----

TFakeVoice::TFakeVoice(TSapi5World &World) : FWorld(World) { FWorld.Voice = this; }

TFakeVoice::~TFakeVoice()
{
    if (FWorld.Voice == this)
        FWorld.Voice = nullptr;
}

// An index outside the world's voice list is refused and the previous voice stays.
bool TFakeVoice::SetVoice(int TokenIndex)
{
    if (TokenIndex < 0 || TokenIndex >= FWorld.Voices.size())
        return false;
    FVoiceIndex = TokenIndex;
    return true;
}

// Every call is counted, even a purge-only one. An empty text queues nothing and returns 0; queued
// texts get ids from 1 up.
std::uint64_t TFakeVoice::Speak(const QString &Text, std::uint32_t Flags)
{
    ++FWorld.SpeakCalls;
    if (Flags & sapi5::SVSFPurgeBeforeSpeak) {
        FQueue.clear();
        if (FCurrent) {
            FCurrent->Purged = true;
            if (!FWorld.LateEndAfterPurge)
                FCurrent.reset();
        }
    }
    if (Text.isEmpty())
        return 0;
    FQueue.push_back({FNextId, Text});
    return FNextId++;
}

// Records the pitch in force when the text starts, not when it was queued, so a pitch set mid-text
// applies to the next text. Every word event reports length 1.
bool TFakeVoice::StartNext()
{
    if (FCurrent || FQueue.empty())
        return false;
    FCurrent = std::make_unique<TText>(FQueue.front());
    FQueue.pop_front();
    SpokenPitches.push_back(FPitch);
    if (FEvents.OnStartStream)
        FEvents.OnStartStream(FCurrent->Id);
    for (int Start : WordStarts(FCurrent->Text))
        if (FEvents.OnWord)
            FEvents.OnWord(FCurrent->Id, Start, 1);
    return true;
}

void TFakeVoice::FinishCurrent()
{
    if (!FCurrent)
        return;
    if (FEvents.OnEndStream)
        FEvents.OnEndStream(FCurrent->Id);
    FCurrent.reset();
}

void TFakeVoice::RunAll()
{
    FinishCurrent();
    while (StartNext())
        FinishCurrent();
}

// Each factory captures its world pointer; a null world makes it return null, so the program finds
// no engine of that kind.
TFakeInstall::TFakeInstall(TSapi4World *Sapi4, TSapi5World *Sapi5)
{
    TNullPcmClock::Install(); // the speakers of the fake engines play on nothing
    SetTtsEnumFactory([Sapi4]() -> std::unique_ptr<ITtsEnum> {
        if (!Sapi4)
            return nullptr;
        return std::make_unique<TFakeTtsEnum>(*Sapi4);
    });
    sapi5::SetSpVoiceFactory([Sapi5]() -> std::unique_ptr<sapi5::ISpVoice> {
        if (!Sapi5)
            return nullptr;
        return std::make_unique<TFakeVoice>(*Sapi5);
    });
}

// Empties all three factories, so later engine lookups no longer reach the captured worlds.
TFakeInstall::~TFakeInstall()
{
    SetTtsEnumFactory(nullptr);
    sapi5::SetSpVoiceFactory(nullptr);
    SetPcmPlayerFactory({});
}

} // namespace fake
