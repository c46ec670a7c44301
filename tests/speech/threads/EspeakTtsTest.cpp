// espeak-ng's engines through recording and real destinations: the order of the destination
// calls, one done per text, UTF-16 word positions, the clamped limits and a prompt reset.
#include "PrivatePulseServer.h"
#include "SpeechRecorders.h"

#include "applib/GlobStrings.h"
#include "speech/EspeakTts.h"
#include "speech/NullPcmPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace std::chrono_literals;
using namespace sapi4;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWait = 60s; // a bound against hangs, never a measure of speed

// The first mode whose id ends with Suffix (espeak's ids look like "gmw/en-US").
QByteArray ModeIdEndingWith(ITtsEnum &Enum, const QByteArray &Suffix)
{
    Enum.Reset();
    TTtsModeInfo mode;
    while (Enum.Next(&mode))
        if (mode.ModeId.endsWith(Suffix))
            return mode.ModeId;
    return {};
}

QString LongText()
{
    QString text;
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("This is sentence number %1 of a long message that takes a while to read. ").arg(i);
    return text;
}

class EspeakTtsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Enum = CreateTtsEnum();
        ASSERT_TRUE(Enum) << "espeak-ng did not start";
        English = ModeIdEndingWith(*Enum, "/en-US");
        ASSERT_FALSE(English.isEmpty());
    }

    std::unique_ptr<ITtsCentral> Select(const QByteArray &Mode, IAudioDest &Dest)
    {
        HRESULT result = E_FAIL;
        auto central = Enum->Select(Mode, &Dest, &result);
        EXPECT_EQ(result, S_OK);
        return central;
    }

    // Speaks a short text through another engine to Dest and waits until it is done. The engines
    // share one synthesis thread, which takes texts one after another, and a destination plays
    // what it gets in order: whatever an engine gone before would still have done, it has done
    // by then.
    void SpeakAMarkerThrough(IAudioDest &Dest)
    {
        TRecordingSink sink;
        auto central = Select(English, Dest);
        central->TextData(QStringLiteral("Marker."), 0, &sink);
        ASSERT_TRUE(sink.WaitForDone(kWait));
    }

    std::unique_ptr<ITtsEnum> Enum;
    QByteArray English;
};

TEST_F(EspeakTtsTest, ModesAreTheVoicesWithUniqueNamesAndAttributes)
{
    Enum->Reset();
    TTtsModeInfo mode;
    std::vector<QString> names;
    while (Enum->Next(&mode)) {
        EXPECT_FALSE(mode.ModeName.isEmpty());
        EXPECT_EQ(mode.Features & (TTSFEATURE_SPEED | TTSFEATURE_PITCH), TTSFEATURE_SPEED | TTSFEATURE_PITCH);
        EXPECT_EQ(mode.Interfaces & TTSI_ATTRIBUTES, TTSI_ATTRIBUTES);
        names.push_back(mode.ModeName);
    }
    EXPECT_GT(names.size(), 10u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "two modes share a name";

    TRecordingDest dest;
    HRESULT result = S_OK;
    EXPECT_FALSE(Enum->Select("no/such-voice", &dest, &result));
    EXPECT_TRUE(Failed(result));
    EXPECT_FALSE(Enum->Select(English, nullptr, &result));
    EXPECT_TRUE(Failed(result));
}

// Every text, however odd, goes claim - format - data - unclaim through the destination and
// gives exactly one done; word positions are UTF-16 offsets into the text as given.
TEST_F(EspeakTtsTest, TextsGoThroughTheDestinationInOrderWithOneDoneEach)
{
    struct TCase {
        const char *Name;
        QString Text;
        bool Audible;
        std::vector<std::uint32_t> SomeWords; // positions that must be among those reported
    };
    const std::vector<TCase> cases = {
        {"plain", QStringLiteral("Hello world, this is a test. Again, twice."), true, {0, 6, 13, 29, 36}},
        {"empty", QString(), false, {}},
        {"emoji and line break", QStringLiteral("a \U0001F600 b\nline"), true, {0, 5, 7}},
        {"markup is text", QStringLiteral("<speak>1 < 2 & 3</speak>"), true, {}},
        {"only spaces", QStringLiteral("   \n\t "), false, {}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TRecordingDest dest;
        auto central = Select(English, dest);
        ASSERT_TRUE(central);
        TRecordingSink sink;
        ASSERT_EQ(central->TextData(c.Text, 0, &sink), S_OK);
        ASSERT_TRUE(sink.WaitForDone(kWait));
        ASSERT_TRUE(dest.WaitForUnClaims(1, kWait));
        central.reset(); // waits for the engine's thread to let go of the text

        std::vector<std::string> expected = {"claim", "format 22050/1/16"};
        if (c.Audible)
            expected.push_back("data");
        expected.push_back("unclaim");
        const auto calls = dest.Calls();
        if (c.Audible) {
            EXPECT_EQ(calls, expected);
            EXPECT_GT(dest.DataBytes(), 22050u / 2) << "less than a quarter second of speech";
        } else {
            // Silence may or may not come as a few samples; the frame around it is fixed.
            ASSERT_GE(calls.size(), 3u);
            EXPECT_EQ(calls.front(), "claim");
            EXPECT_EQ(calls[1], "format 22050/1/16");
            EXPECT_EQ(calls.back(), "unclaim");
        }
        EXPECT_EQ(dest.DataBytes() % 2, 0u);
        EXPECT_EQ(sink.Started(), 1);
        EXPECT_EQ(sink.Done(), 1);
        const auto words = sink.Words();
        EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
        for (std::uint32_t position : words)
            EXPECT_LT(position, static_cast<std::uint32_t>(std::max<qsizetype>(c.Text.size(), 1)));
        for (std::uint32_t position : c.SomeWords)
            EXPECT_NE(std::find(words.begin(), words.end(), position), words.end()) << "no word at " << position;
    }
}

// Texts go in as Unicode: a Cyrillic text is spoken (not as question marks) and its positions are
// UTF-16 offsets.
TEST_F(EspeakTtsTest, CyrillicTextIsSpokenWithUtf16Positions)
{
    const QByteArray russian = ModeIdEndingWith(*Enum, "/ru");
    ASSERT_FALSE(russian.isEmpty());
    TRecordingDest dest;
    auto central = Select(russian, dest);
    TRecordingSink sink;
    const QString text = QStringLiteral("Привет, мир! Съешь ещё этих мягких булок.");
    central->TextData(text, 0, &sink);
    ASSERT_TRUE(sink.WaitForDone(kWait));
    EXPECT_GT(dest.DataBytes(), 22050u * 2) << "under a second of speech for eight words";
    const auto words = sink.Words();
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0, 8, 13, 19, 23, 28, 35}));
}

// The engines object finds the limits by probing with the extremes and reading back; values in
// range are kept, and they reach espeak-ng (the slowest speed makes far longer audio).
TEST_F(EspeakTtsTest, SpeedAndPitchAreClampedToTheRealLimits)
{
    TRecordingDest dest;
    auto central = Select(English, dest);
    ITtsAttributes *attributes = central->Attributes();
    ASSERT_TRUE(attributes);
    std::uint32_t speed = 0;
    std::uint16_t pitch = 0;
    struct TSpeedCase {
        std::uint32_t Set, Get;
    };
    for (const TSpeedCase c : {TSpeedCase{0, 80}, {0xFFFFFFFF, 450}, {79, 80}, {451, 450}, {200, 200}, {80, 80}}) {
        EXPECT_EQ(attributes->SpeedSet(c.Set), S_OK);
        attributes->SpeedGet(&speed);
        EXPECT_EQ(speed, c.Get) << "set " << c.Set;
    }
    struct TPitchCase {
        std::uint16_t Set, Get;
    };
    for (const TPitchCase c : {TPitchCase{0, 0}, {0xFFFF, 100}, {101, 100}, {37, 37}}) {
        EXPECT_EQ(attributes->PitchSet(c.Set), S_OK);
        attributes->PitchGet(&pitch);
        EXPECT_EQ(pitch, c.Get) << "set " << c.Set;
    }

    const QString text = QStringLiteral("The quick brown fox jumps over the lazy dog.");
    auto bytesAt = [&](std::uint32_t Speed) {
        TRecordingDest d;
        auto c = Select(English, d);
        c->Attributes()->SpeedSet(Speed);
        TRecordingSink sink;
        c->TextData(text, 0, &sink);
        EXPECT_TRUE(sink.WaitForDone(kWait));
        return d.DataBytes();
    };
    const auto slow = bytesAt(0);
    const auto fast = bytesAt(0xFFFFFFFF);
    EXPECT_GT(slow, fast * 3) << "slow " << slow << " fast " << fast;
}

// A reset in the middle of a long text returns without waiting for the engine, nothing is
// written after it returns, the dropped text (and one queued behind it) reports no done, and the
// engine speaks the next text normally.
TEST_F(EspeakTtsTest, ResetDuringALongTextIsPromptAndFinal)
{
    TRecordingDest dest;
    auto central = Select(English, dest);
    TRecordingSink dropped, queued;
    central->TextData(LongText(), 0, &dropped);
    central->TextData(LongText(), 0, &queued);
    ASSERT_TRUE(dest.WaitForData(kWait));

    const auto before = Clock::now();
    EXPECT_EQ(central->AudioReset(), S_OK);
    const auto took = Clock::now() - before;
    const int dataAtReturn = dest.DataCalls();
    // Generous: a cancel that waits for espeak-ng's own thread takes seconds.
    EXPECT_LT(took, 1s);

    TRecordingSink next;
    central->TextData(QStringLiteral("Next."), 0, &next);
    ASSERT_TRUE(next.WaitForDone(kWait));
    ASSERT_TRUE(dest.WaitForUnClaims(2, kWait));
    EXPECT_EQ(dropped.Done(), 0);
    EXPECT_EQ(queued.Done(), 0);
    EXPECT_EQ(queued.Started(), 0) << "a queued text outlived the reset";
    EXPECT_EQ(next.Done(), 1);

    // After the reset's return only the dropped text's UnClaim, then the next text, came. The
    // reset's own Flush may come before or after that UnClaim (the engine's thread ends the
    // dropped text on its own time), so it is left out of the order.
    auto calls = dest.Calls();
    calls.erase(std::remove(calls.begin(), calls.end(), "flush"), calls.end());
    const auto firstUnclaim = std::find(calls.begin(), calls.end(), "unclaim");
    ASSERT_NE(firstUnclaim, calls.end());
    EXPECT_EQ(std::vector<std::string>(firstUnclaim, calls.end()),
              (std::vector<std::string>{"unclaim", "claim", "format 22050/1/16", "data", "unclaim"}));
    // The long text (some fifteen minutes of speech, well over 10,000 blocks) was cut off soon
    // after the reset rather than synthesised to its end.
    EXPECT_LE(dataAtReturn, dest.DataCalls());
    EXPECT_LT(dest.DataCalls(), 4000);
}

// The engine may go away in the middle of a text: its destructor stops the text, and nothing
// reaches the sink or the destination afterwards.
TEST_F(EspeakTtsTest, DestroyingTheEngineMidTextStopsIt)
{
    TRecordingDest dest;
    TRecordingSink sink;
    {
        auto central = Select(English, dest);
        central->TextData(LongText(), 0, &sink);
        ASSERT_TRUE(dest.WaitForData(kWait));
    }
    const auto calls = dest.Calls();
    TRecordingDest other;
    SpeakAMarkerThrough(other);
    EXPECT_EQ(dest.Calls(), calls);
    EXPECT_EQ(calls.back(), "unclaim");
    EXPECT_EQ(sink.Done(), 0);
}

// Through the speakers (on the null player's virtual clock) word positions and done follow
// playback: nothing is reported until the clock reaches it.
class EspeakSpeakersTest : public EspeakTtsTest
{
protected:
    void SetUp() override
    {
        EspeakTtsTest::SetUp();
        Clock = TNullPcmClock::Install();
        Speakers = CreateSpeakersDest();
        Dest = std::make_unique<TRecordingDest>(Speakers.get());
    }
    void TearDown() override
    {
        Central.reset();
        Dest.reset();
        Speakers.reset();
        SetPcmPlayerFactory({});
    }

    std::shared_ptr<TNullPcmClock> Clock;
    std::unique_ptr<IAudioDest> Speakers;
    std::unique_ptr<TRecordingDest> Dest;
    std::unique_ptr<ITtsCentral> Central;
};

TEST_F(EspeakSpeakersTest, WordsAndDoneWaitForPlayback)
{
    Central = Select(English, *Dest);
    TRecordingSink sink;
    const QString text = QStringLiteral("one two three four five six seven eight");
    Central->TextData(text, 0, &sink);
    ASSERT_TRUE(Dest->WaitForUnClaims(1, kWait)); // synthesis is over
    EXPECT_EQ(sink.Done(), 0) << "done came with synthesis, not playback";
    EXPECT_TRUE(sink.Words().empty());
    EXPECT_EQ(Clock->LastFormat().SampleRate, 22050);

    const auto total = Clock->WrittenBytes();
    const auto duration = std::chrono::microseconds(total * 1000000 / 44100);
    Clock->Advance(duration / 2);
    const auto halfway = sink.Words();
    EXPECT_GT(halfway.size(), 1u);
    EXPECT_LT(halfway.size(), 8u);
    EXPECT_EQ(sink.Done(), 0);
    Clock->Advance(duration / 2 - 20ms);
    EXPECT_EQ(sink.Done(), 0);
    Clock->Advance(40ms);
    EXPECT_EQ(sink.Done(), 1);
    EXPECT_EQ(sink.Words(), (std::vector<std::uint32_t>{0, 4, 8, 14, 19, 24, 28, 34}));
    Clock->RunToEnd();
    EXPECT_EQ(sink.Done(), 1);
}

TEST_F(EspeakSpeakersTest, ResetDropsWhatWasNotHeardAndPauseHoldsPlayback)
{
    Central = Select(English, *Dest);
    TRecordingSink first;
    Central->TextData(LongText().left(400), 0, &first);
    // The speakers hold only a few seconds ahead: a second of audio is enough to begin with.
    ASSERT_TRUE(Dest->WaitForDataBytes(44100, kWait));
    Clock->Advance(300ms);
    const auto beforePause = first.Words().size();
    EXPECT_GT(beforePause, 0u);
    Central->AudioPause();
    EXPECT_TRUE(Clock->AnyPaused());
    Clock->Advance(10s);
    EXPECT_EQ(first.Words().size(), beforePause) << "a paused text went on";
    Central->AudioResume();
    EXPECT_FALSE(Clock->AnyPaused());
    Clock->Advance(1s);
    const auto heard = first.Words().size();
    EXPECT_GT(heard, beforePause);

    Central->AudioPause();
    Central->AudioReset(); // also ends the pause, or the next text would never be heard
    EXPECT_FALSE(Clock->AnyPaused());
    EXPECT_EQ(Clock->PendingMarks(), 0u);
    EXPECT_EQ(Clock->QueuedBytes(), 0u);

    TRecordingSink second;
    Central->TextData(QStringLiteral("Short."), 0, &second);
    ASSERT_TRUE(Dest->WaitForUnClaims(2, kWait));
    Clock->RunToEnd();
    EXPECT_EQ(first.Words().size(), heard);
    EXPECT_EQ(first.Done(), 0);
    EXPECT_EQ(second.Done(), 1);
}

// Without a sound server the text cannot be heard: it ends at once (nobody waits for it) and
// the destination says why.
TEST_F(EspeakSpeakersTest, NoSoundServerEndsTheTextWithAClearText)
{
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    SetPcmPlayerFactory({});
    TNoPulseServer noServer;
    Central = Select(English, *Dest);
    TRecordingSink sink;
    Central->TextData(QStringLiteral("Hello."), 0, &sink);
    ASSERT_TRUE(sink.WaitForDone(kWait));
    EXPECT_EQ(sink.Done(), 1);
    EXPECT_TRUE(Speakers->LastErrorText().contains(QStringLiteral("sound server")))
        << Speakers->LastErrorText().toStdString();
    ASSERT_TRUE(Dest->WaitForUnClaims(1, kWait));
    const auto calls = Dest->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "data"), 0);
}

// A real text through a private sound server plays to its end and then reports done once.
TEST_F(EspeakTtsTest, PlaysARealTextThroughAPrivateSoundServer)
{
    if (TPrivatePulseServer::Program().isEmpty())
        GTEST_SKIP() << "pulseaudio is not installed";
    TPrivatePulseServer server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    SetPcmPlayerFactory({});
    auto speakers = CreateSpeakersDest();
    TRecordingDest dest(speakers.get());
    auto central = Select(English, dest);
    TRecordingSink sink;
    const auto begin = Clock::now();
    central->TextData(QStringLiteral("Speech through the sound server, to the end."), 0, &sink);
    ASSERT_TRUE(sink.WaitForDone(kWait)) << speakers->LastErrorText().toStdString() << server.Log().toStdString();
    const auto took = Clock::now() - begin;
    const auto audio = std::chrono::microseconds(dest.DataBytes() * 1000000 / 44100);
    // Done follows playback, which cannot run ahead of real time (the buffer is short).
    EXPECT_GT(took, audio - 300ms);
    const auto words = sink.Words();
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0, 7, 15, 19, 25, 33, 36, 40}));
    central.reset();
    SpeakAMarkerThrough(dest);
    EXPECT_EQ(sink.Done(), 1);
}

} // namespace

TEST(EspeakCodePoints, OffsetsCountSurrogatePairsAsTwoUnits)
{
    const auto offsets = espeak::CodePointOffsets(QStringLiteral("a \U0001F600 b\nline"));
    // espeak reports "line" at code point 7 (1-based): UTF-16 offset 7.
    ASSERT_EQ(offsets.size(), 11u);
    EXPECT_EQ(offsets[6], 7u);
    EXPECT_EQ(offsets[3], 4u);
    EXPECT_EQ(offsets.back(), 11u);
}
