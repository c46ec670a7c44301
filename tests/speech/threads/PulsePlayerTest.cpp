// The speakers player against a private sound server with a null sink, and without a server.
#include "PrivatePulseServer.h"

#include "applib/GlobStrings.h"
#include "speech/PulsePlayer.h"
#include "support/PollUntil.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const TPcmFormat kFormat{22050, 1};

// Far longer than any wait below: audio that were played instead of dropped would show.
constexpr double kLongSeconds = 120;
constexpr auto kPrompt = 60s; // what "at once" may take on a loaded machine

// The threads of this process.
int ThreadCount()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *e = readdir(dir))
            count += e->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

std::vector<std::int16_t> Tone(double Seconds)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(Seconds * kFormat.SampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(i * 440.0 * 2 * M_PI / kFormat.SampleRate));
    return samples;
}

// Marks as they arrive, with the time since the test began.
struct TMarkLog {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::pair<int, Clock::duration>> Reached;
    Clock::time_point Begin = Clock::now();

    std::function<void()> Mark(int Id)
    {
        return [this, Id] {
            std::lock_guard lock(Mutex);
            Reached.emplace_back(Id, Clock::now() - Begin);
            Changed.notify_all();
        };
    }
    bool WaitFor(std::size_t Count, Clock::duration Limit)
    {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, Limit, [&] { return Reached.size() >= Count; });
    }
    std::vector<std::pair<int, Clock::duration>> Snapshot()
    {
        std::lock_guard lock(Mutex);
        return Reached;
    }
};

class PulsePlayerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini")); }

    void SetUp() override
    {
        if (TPrivatePulseServer::Program().isEmpty())
            GTEST_SKIP() << "pulseaudio is not installed";
        QString error;
        ASSERT_TRUE(FServer.Start(&error)) << error.toStdString();
    }

    TPrivatePulseServer FServer;
};

// Marks follow playback: a mark after one second of audio cannot run before most of that second
// has been heard, and runs in order with the one in the middle.
TEST_F(PulsePlayerTest, MarksRunWhenPlaybackReachesThem)
{
    TPulsePlayer player(QStringLiteral("voxtrail-test"));
    QString error;
    ASSERT_TRUE(player.Open(kFormat, &error)) << error.toStdString() << FServer.Log().toStdString();
    TMarkLog log;
    const auto half = Tone(0.5);
    ASSERT_TRUE(player.Write(half.data(), half.size() * 2));
    player.Mark(log.Mark(1));
    ASSERT_TRUE(player.Write(half.data(), half.size() * 2));
    player.Mark(log.Mark(2));
    ASSERT_TRUE(log.WaitFor(2, kPrompt)) << "marks never ran";
    const auto reached = log.Snapshot();
    ASSERT_EQ(reached.size(), 2u);
    EXPECT_EQ(reached[0].first, 1);
    EXPECT_EQ(reached[1].first, 2);
    // Synthesis-speed marks would come at once; the server's buffer is far shorter than this.
    EXPECT_GE(reached[1].second, 700ms);
    EXPECT_GE(player.PlayedBytes(), half.size() * 4);
    player.Close();
}

// A short sound that never fills the server's start threshold still plays to its mark, and
// Close plays out what is queued before it returns.
TEST_F(PulsePlayerTest, ShortSoundReachesItsMarkAndCloseLetsItPlay)
{
    TPulsePlayer player(QStringLiteral("voxtrail-test"));
    QString error;
    ASSERT_TRUE(player.Open(kFormat, &error)) << error.toStdString();
    TMarkLog log;
    const auto blip = Tone(0.02);
    ASSERT_TRUE(player.Write(blip.data(), blip.size() * 2));
    player.Mark(log.Mark(1));
    EXPECT_TRUE(log.WaitFor(1, kPrompt));

    TMarkLog closing;
    const auto tone = Tone(0.3);
    ASSERT_TRUE(player.Write(tone.data(), tone.size() * 2));
    player.Mark(closing.Mark(7));
    player.Close();
    EXPECT_EQ(closing.Snapshot().size(), 1u) << "Close returned before its audio had played";
}

// Cancel drops queued audio and its marks at once; a mark given afterwards runs promptly, and
// the player goes on playing new audio.
TEST_F(PulsePlayerTest, CancelDropsQueuedAudioAndMarks)
{
    TPulsePlayer player(QStringLiteral("voxtrail-test"));
    QString error;
    ASSERT_TRUE(player.Open(kFormat, &error)) << error.toStdString();
    TMarkLog log;
    const auto tone = Tone(kLongSeconds);
    ASSERT_TRUE(player.Write(tone.data(), tone.size() * 2));
    player.Mark(log.Mark(1));
    ASSERT_TRUE(testenv::PollUntil([&] { return player.PlayedBytes() > 0; })) << "the audio never played";
    player.Cancel();
    const auto blip = Tone(0.05);
    ASSERT_TRUE(player.Write(blip.data(), blip.size() * 2));
    player.Mark(log.Mark(2));
    ASSERT_TRUE(log.WaitFor(1, kPrompt)) << "the mark after Cancel waited for the dropped audio";
    const auto reached = log.Snapshot();
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].first, 2);
    const auto before = Clock::now();
    player.Close();
    EXPECT_LT(Clock::now() - before, kPrompt) << "Close played the cancelled audio";
    EXPECT_EQ(log.Snapshot().size(), 1u);
}

// Paused, playback stops and so do the marks; resumed, it reaches them.
TEST_F(PulsePlayerTest, PauseHoldsMarksUntilResumed)
{
    TPulsePlayer player(QStringLiteral("voxtrail-test"));
    QString error;
    ASSERT_TRUE(player.Open(kFormat, &error)) << error.toStdString();
    TMarkLog log;
    player.SetPaused(true);
    const auto tone = Tone(0.5);
    ASSERT_TRUE(player.Write(tone.data(), tone.size() * 2));
    player.Mark(log.Mark(1));
    // Another player, given twice the audio afterwards, plays it to its mark: by then the paused
    // one would have reached its own.
    {
        TPulsePlayer other(QStringLiteral("voxtrail-test"));
        ASSERT_TRUE(other.Open(kFormat, &error)) << error.toStdString();
        TMarkLog otherLog;
        const auto longer = Tone(1.0);
        ASSERT_TRUE(other.Write(longer.data(), longer.size() * 2));
        other.Mark(otherLog.Mark(1));
        ASSERT_TRUE(otherLog.WaitFor(1, kPrompt));
    }
    EXPECT_TRUE(log.Snapshot().empty()) << "a paused player reached its mark";
    player.SetPaused(false);
    EXPECT_TRUE(log.WaitFor(1, kPrompt));
}

// Destroying a player in the middle of a long sound neither plays it out nor runs its marks.
TEST_F(PulsePlayerTest, DestroyingStopsAtOnce)
{
    TMarkLog log;
    {
        TPulsePlayer player(QStringLiteral("voxtrail-test"));
        QString error;
        ASSERT_TRUE(player.Open(kFormat, &error)) << error.toStdString();
        const auto tone = Tone(kLongSeconds);
        ASSERT_TRUE(player.Write(tone.data(), tone.size() * 2));
        player.Mark(log.Mark(1));
        ASSERT_TRUE(testenv::PollUntil([&] { return player.PlayedBytes() > 0; })) << "the audio never played";
    }
    EXPECT_LT(Clock::now() - log.Begin, kPrompt);
    EXPECT_TRUE(log.Snapshot().empty());
}

} // namespace

// Without a sound server Open fails with a clear text instead of hanging, and the player stays
// usable as a no-op.
TEST(PulsePlayerNoServer, OpenFailsWithAClearText)
{
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    TNoPulseServer noServer;
    TPulsePlayer player(QStringLiteral("voxtrail-test"));
    QString error;
    const auto before = Clock::now();
    EXPECT_FALSE(player.Open(kFormat, &error));
    EXPECT_LT(Clock::now() - before, TPulsePlayer::kConnectTimeout + 25s);
    EXPECT_TRUE(error.contains(QStringLiteral("sound server"))) << error.toStdString();
    EXPECT_FALSE(player.Write("\0\0", 2));
    player.Mark([] { FAIL() << "a mark ran without a stream"; });
    player.Cancel();
    player.Close();
}

// A sound server that takes the connection and never answers: Open gives up after its bounded
// wait with a clear text instead of hanging with it.
TEST(PulsePlayerNoServer, AServerThatNeverAnswersIsGivenUpOnInBoundedTime)
{
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    QTemporaryDir dir;
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(dir.path() + QStringLiteral("/native")));
    const QByteArray oldServer = qgetenv("PULSE_SERVER");
    const bool hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + silent.fullServerName()).toUtf8());
    // The threads there are before the player (a sanitizer's runtime starts its own with the
    // first thread made, so one is made first).
    std::thread([] {}).join();
    const int threads = ThreadCount();
    {
        TPulsePlayer player(QStringLiteral("voxtrail-test"));
        QString error;
        const auto before = Clock::now();
        EXPECT_FALSE(player.Open(kFormat, &error));
        EXPECT_LT(Clock::now() - before, TPulsePlayer::kConnectTimeout + 25s);
        EXPECT_TRUE(error.contains(QStringLiteral("sound server"))) << error.toStdString();
        player.Cancel();
        player.Close();
    }
    if (hadServer)
        qputenv("PULSE_SERVER", oldServer);
    else
        qunsetenv("PULSE_SERVER");
    // Closing the socket lets the abandoned attempt end, and its thread with it.
    silent.close();
    EXPECT_TRUE(testenv::PollUntil([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads";
}
