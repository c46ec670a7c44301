// The speakers destination: result codes the engines rely on, and its player on a virtual clock.
#include "speech/NullPcmPlayer.h"
#include "speech/SpeechApi4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sapi4;
using namespace std::chrono_literals;

namespace {

// Records each sink callback by name in arrival order. The stop reason is dropped, so only the
// sequence of calls can be checked.
struct TNotifyLog : IAudioDestNotifySink {
    std::vector<std::string> Calls;
    void AudioStart() override { Calls.push_back("start"); }
    void AudioStop(std::uint16_t) override { Calls.push_back("stop"); }
};

struct SpeakersDestTest : ::testing::Test {
    void SetUp() override
    {
        Clock = TNullPcmClock::Install();
        Dest = CreateSpeakersDest();
        // 22050 samples per second at 44100 bytes per second is two bytes per sample. So the
        // 4410-byte buffer in the marks test is 2205 samples, a tenth of a second.
        Format.SamplesPerSec = 22050;
        Format.AvgBytesPerSec = 44100;
    }
    void TearDown() override
    {
        // The destination goes first, while the player factory it was created under is still
        // installed.
        Dest.reset();
        SetPcmPlayerFactory({});
    }
    std::shared_ptr<TNullPcmClock> Clock;
    std::unique_ptr<IAudioDest> Dest;
    TWaveFormat Format;
};

TEST_F(SpeakersDestTest, ResultCodesFollowTheClaim)
{
    TNotifyLog notify;
    const char samples[4] = {};
    struct TStep {
        const char *Name;
        std::function<HRESULT()> Call;
        HRESULT Expected;
    };
    // The steps run in order against one Dest, so each expected code depends on what the earlier
    // steps left. For example, the second Claim fails only because the first succeeded.
    const std::vector<TStep> steps = {
        {"nil sink", [&] { return Dest->PassNotify(nullptr); }, AUDERR_INVALIDNOTIFYSINK},
        {"sink", [&] { return Dest->PassNotify(&notify); }, S_OK},
        {"data before claim", [&] { return Dest->DataSet(samples, 4); }, AUDERR_NOTCLAIMED},
        {"unclaim without claim", [&] { return Dest->UnClaim(); }, AUDERR_NOTCLAIMED},
        {"claim", [&] { return Dest->Claim(); }, S_OK},
        {"claim twice", [&] { return Dest->Claim(); }, AUDERR_ALREADYCLAIMED},
        {"nil format", [&] { return Dest->WaveFormatSet(nullptr); }, E_INVALIDARG},
        {"format", [&] { return Dest->WaveFormatSet(&Format); }, S_OK},
        {"nil data", [&] { return Dest->DataSet(nullptr, 4); }, E_INVALIDARG},
        {"data", [&] { return Dest->DataSet(samples, 4); }, S_OK},
        {"bookmark", [&] { return Dest->BookMark(1); }, E_INVALIDARG},
        {"level", [&] {
             std::uint32_t level = 0;
             return Dest->LevelGet(&level);
         }, E_NOTIMPL},
        {"unclaim", [&] { return Dest->UnClaim(); }, S_OK},
    };
    // The step's name goes into the failure message, so a mismatch says which call returned the
    // wrong code.
    for (const TStep &step : steps)
        EXPECT_EQ(step.Call(), step.Expected) << step.Name;
    EXPECT_EQ(notify.Calls, (std::vector<std::string>{"start", "stop"}));
    // Only the accepted four-byte DataSet counts: the call before Claim and the null-data call
    // added nothing, as the clock's written byte count confirms.
    std::uint64_t total = 0;
    Dest->TotalGet(&total);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(Clock->WrittenBytes(), 4u);
    EXPECT_EQ(Clock->OpenCount(), 1);
}

// The player opens once per format; marks follow the clock, Flush drops them, Stop pauses.
TEST_F(SpeakersDestTest, MarksFollowPlaybackAndFlushDropsThem)
{
    std::vector<char> tenth(4410);
    int reached = 0;
    // No claim and no format yet means no stream, so a mark is refused with false.
    EXPECT_FALSE(Dest->MarkPlayback([&] { ++reached; })) << "a mark before any stream";
    ASSERT_EQ(Dest->Claim(), S_OK);
    ASSERT_EQ(Dest->WaveFormatSet(&Format), S_OK);
    // Setting the same format a second time must not reopen the player, hence OpenCount stays 1.
    ASSERT_EQ(Dest->WaveFormatSet(&Format), S_OK);
    EXPECT_EQ(Clock->OpenCount(), 1);
    Dest->DataSet(tenth.data(), static_cast<std::uint32_t>(tenth.size()));
    EXPECT_TRUE(Dest->MarkPlayback([&] { ++reached; }));
    // While stopped, a whole virtual second passes without reaching the mark. After Start, 100 ms
    // plays the 4410 bytes and the mark fires once.
    Dest->Stop();
    Clock->Advance(1s);
    EXPECT_EQ(reached, 0);
    Dest->Start();
    Clock->Advance(100ms);
    EXPECT_EQ(reached, 1);

    Dest->DataSet(tenth.data(), static_cast<std::uint32_t>(tenth.size()));
    Dest->MarkPlayback([&] { ++reached; });
    // Flush discards the queued tenth and its mark, so running the clock to its end leaves reached
    // at 1.
    EXPECT_EQ(Dest->Flush(), S_OK);
    Clock->RunToEnd();
    EXPECT_EQ(reached, 1);
    Dest->UnClaim();
}

TEST_F(SpeakersDestTest, APlayerThatCannotOpenFailsTheFormatWithItsText)
{
    Clock->SetOpenError(QStringLiteral("no sound server here"));
    ASSERT_EQ(Dest->Claim(), S_OK);
    EXPECT_TRUE(Failed(Dest->WaveFormatSet(&Format)));
    EXPECT_EQ(Dest->LastErrorText(), QStringLiteral("no sound server here"));
    const char samples[2] = {};
    // With no player open, data is refused as well.
    EXPECT_TRUE(Failed(Dest->DataSet(samples, 2)));
    // Clearing the error lets the next WaveFormatSet open the player and empties LastErrorText.
    Clock->SetOpenError({});
    EXPECT_EQ(Dest->WaveFormatSet(&Format), S_OK) << "a server that came back is used";
    EXPECT_TRUE(Dest->LastErrorText().isEmpty());
    EXPECT_EQ(Dest->DataSet(samples, 2), S_OK);
    EXPECT_EQ(Dest->UnClaim(), S_OK);
}

} // namespace
