// The null player: audio plays only as the virtual clock advances.
#include "speech/NullPcmPlayer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

// 22,050 Hz mono: 44,100 bytes a second, 441 bytes per 10 ms.
constexpr TPcmFormat kFormat{22050, 1};

struct NullPcmPlayerTest : ::testing::Test {
    void SetUp() override { Clock = TNullPcmClock::Install(); }
    void TearDown() override { SetPcmPlayerFactory({}); }

    std::shared_ptr<TNullPcmClock> Clock;
    std::vector<int> Reached;
    std::function<void()> Mark(int Id)
    {
        return [this, Id] { Reached.push_back(Id); };
    }
};

TEST_F(NullPcmPlayerTest, MarksRunOnlyWhenTheClockReachesThem)
{
    auto player = CreatePcmPlayer();
    ASSERT_TRUE(player->Open(kFormat, nullptr));
    std::vector<char> tenth(4410);
    ASSERT_TRUE(player->Write(tenth.data(), tenth.size())); // 0.1 s
    player->Mark(Mark(1));
    ASSERT_TRUE(player->Write(tenth.data(), tenth.size())); // 0.2 s
    player->Mark(Mark(2));
    EXPECT_TRUE(Reached.empty()) << "a mark ran when it was given";

    Clock->Advance(99ms);
    EXPECT_TRUE(Reached.empty());
    Clock->Advance(1ms);
    EXPECT_EQ(Reached, std::vector<int>{1});
    Clock->Advance(50ms); // 2,205 bytes: the half frame waits
    EXPECT_EQ(Reached, std::vector<int>{1});
    EXPECT_EQ(player->PlayedBytes(), 4410u + 2204u); // whole frames only
    Clock->Advance(1s); // more than is queued: the rest of the time is silence
    EXPECT_EQ(Reached, (std::vector<int>{1, 2}));
    EXPECT_EQ(Clock->QueuedBytes(), 0u);
    EXPECT_EQ(Clock->WrittenBytes(), 8820u);

    // A mark with nothing queued is reached at the next look, however small.
    player->Mark(Mark(3));
    EXPECT_EQ(Reached.size(), 2u);
    Clock->Advance(0ms);
    EXPECT_EQ(Reached, (std::vector<int>{1, 2, 3}));
}

TEST_F(NullPcmPlayerTest, PauseStopsTheClockForThePlayerAndCancelDropsMarks)
{
    auto player = CreatePcmPlayer();
    ASSERT_TRUE(player->Open(kFormat, nullptr));
    std::vector<char> second(44100);
    player->Write(second.data(), second.size());
    player->Mark(Mark(1));
    player->SetPaused(true);
    EXPECT_TRUE(Clock->AnyPaused());
    Clock->Advance(2s);
    EXPECT_TRUE(Reached.empty());
    player->SetPaused(false);
    Clock->Advance(500ms);
    EXPECT_TRUE(Reached.empty());
    player->Cancel();
    EXPECT_EQ(Clock->PendingMarks(), 0u);
    Clock->RunToEnd();
    EXPECT_TRUE(Reached.empty()) << "a cancelled mark ran";

    // After Close what was queued still plays out on the clock, and nothing more is taken.
    player->Write(second.data(), second.size());
    player->Mark(Mark(2));
    player->Close();
    EXPECT_FALSE(player->Write(second.data(), second.size()));
    Clock->RunToEnd();
    EXPECT_EQ(Reached, std::vector<int>{2});
}

TEST_F(NullPcmPlayerTest, OpenFailsAsAMissingServerWould)
{
    Clock->SetOpenError(QStringLiteral("no server"));
    auto player = CreatePcmPlayer();
    QString error;
    EXPECT_FALSE(player->Open(kFormat, &error));
    EXPECT_EQ(error, QStringLiteral("no server"));
    EXPECT_FALSE(player->Write("ab", 2));
    Clock->SetOpenError({});
    EXPECT_TRUE(player->Open({16000, 1}, &error));
    EXPECT_EQ(Clock->OpenCount(), 1);
    EXPECT_EQ(Clock->LastFormat().SampleRate, 16000);
}

} // namespace
