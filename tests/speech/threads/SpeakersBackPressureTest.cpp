// A long text read to the speakers: the engine, far faster than real time, waits for room in the
// speakers' player, so the audio held ahead of the ear stays a few seconds however long the
// text, and a reset gives it all back. The player is the null player on a virtual clock, a
// player as slow as the test makes it.
#include "SpeechRecorders.h"

#include "speech/NullPcmPlayer.h"
#include "speech/SpeakersDest.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace sapi4;

namespace {

constexpr auto kWait = 60s; // a bound against hangs, never a measure of speed
constexpr std::uint64_t kBytesPerSecond = 22050 * 2;
constexpr std::uint64_t kAhead = kBytesPerSecond * TSpeakersDest::kAheadMillis / 1000;

// About a quarter of an hour of speech.
QString LongText()
{
    QString text;
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("This is sentence number %1 of a long message that takes a while to read. ").arg(i);
    return text;
}

QByteArray EnglishMode(ITtsEnum &Enum)
{
    Enum.Reset();
    TTtsModeInfo mode;
    while (Enum.Next(&mode))
        if (mode.ModeId.endsWith("/en-US"))
            return mode.ModeId;
    return {};
}

TEST(SpeakersBackPressure, ALongTextHoldsAFewSecondsAheadAndResetGivesThemBack)
{
    auto clock = TNullPcmClock::Install();
    auto speakers = CreateSpeakersDest();
    TRecordingDest dest(speakers.get());
    auto engines = CreateTtsEnum();
    ASSERT_TRUE(engines) << "espeak-ng did not start";
    const QByteArray english = EnglishMode(*engines);
    ASSERT_FALSE(english.isEmpty());
    HRESULT result = E_FAIL;
    auto central = engines->Select(english, &dest, &result);
    ASSERT_TRUE(central);

    TRecordingSink sink;
    central->TextData(LongText(), 0, &sink);
    // Ten seconds of playback in steps of half a second, each once the engine has filled the
    // room that playback made (the room is never more than a few seconds).
    std::uint64_t played = 0;
    for (int step = 0; step < 20; ++step) {
        ASSERT_TRUE(dest.WaitForDataBytes(played + kAhead - 16384, kWait)) << "step " << step;
        clock->Advance(500ms);
        played += kBytesPerSecond / 2;
    }
    EXPECT_LE(clock->PeakQueuedBytes(), kAhead);
    EXPECT_LE(dest.DataBytes(), played + kAhead);
    EXPECT_EQ(dest.UnClaims(), 0) << "the whole text was synthesised ahead of playback";

    central->AudioReset();
    EXPECT_EQ(clock->QueuedBytes(), 0u);
    // The engine is free again: the next text is spoken to its end.
    TRecordingSink next;
    central->TextData(QStringLiteral("Short."), 0, &next);
    ASSERT_TRUE(dest.WaitForUnClaims(2, kWait));
    clock->RunToEnd();
    EXPECT_EQ(sink.Done(), 0);
    EXPECT_EQ(next.Done(), 1);

    central.reset();
    speakers.reset();
    SetPcmPlayerFactory({});
}

} // namespace
