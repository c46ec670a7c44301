// The screen-reader binding against a private speech-dispatcher whose output module writes each
// text it receives into a file.
#include "SpeechDispatcherServer.h"

#include "speech/JfwApi.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class JfwApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TSpeechDispatcherServer::Available())
            GTEST_SKIP() << "speech-dispatcher is not installed";
        FreeJfwApi();
        OldClock = SetJfwApiClock([this] { return Now; });
    }
    void TearDown() override
    {
        FreeJfwApi();
        SetJfwApiClock(OldClock);
    }

    std::int64_t Now = 1000000;
    TJfwApiClock OldClock;
};

TEST_F(JfwApiTest, SaysCyrillicTextAsItsExactUtf8)
{
    TSpeechDispatcherServer server;
    ASSERT_EQ(server.Start(), QString());
    TSpeechdAddressScope address(server.Address());

    const QString text = QStringLiteral("Привет, мир! Ёжик идёт домой");
    ASSERT_TRUE(LoadJfwApi());
    EXPECT_TRUE(SayThroughScreenReader(text, false));
    const QList<QByteArray> lines = server.WaitForLines(1);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], text.toUtf8());
}

// Three texts are queued behind each other (each keeps the module busy for a moment); without
// Interrupt a fourth follows them all.
TEST_F(JfwApiTest, TextsWithoutInterruptAreSpokenInTurn)
{
    TSpeechDispatcherServer server(0.3);
    ASSERT_EQ(server.Start(), QString());
    TSpeechdAddressScope address(server.Address());
    ASSERT_TRUE(LoadJfwApi());
    for (const char *text : {"first", "second", "third", "fourth"})
        ASSERT_TRUE(SayThroughScreenReader(QString::fromLatin1(text), false));
    EXPECT_EQ(server.WaitForLines(4, 60000), (QList<QByteArray>{"first", "second", "third", "fourth"}));
}

// With Interrupt the fourth text cancels what is still being spoken or waiting. Each text keeps
// the module busy for long, so that a loaded machine still sends the fourth while the first is
// being spoken. The service itself may let one text through in the moment it stops the current
// one (it moves on to the next before it empties the queue), so the test asks only that the
// fourth is said, last, and that the queue behind it was not spoken in full.
TEST_F(JfwApiTest, InterruptCancelsWhatIsQueuedBeforeSpeaking)
{
    TSpeechDispatcherServer server(5.0);
    ASSERT_EQ(server.Start(), QString());
    TSpeechdAddressScope address(server.Address());
    ASSERT_TRUE(LoadJfwApi());
    for (const char *text : {"first", "second", "third"})
        ASSERT_TRUE(SayThroughScreenReader(QString::fromLatin1(text), false));
    ASSERT_TRUE(SayThroughScreenReader("fourth", true));

    const QList<QByteArray> lines = server.WaitForLine("fourth", 60000);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), "fourth") << lines.join(' ').toStdString();
    EXPECT_FALSE(lines.contains("third")) << lines.join(' ').toStdString();
    EXPECT_EQ(lines.count("fourth"), 1);
}

// Without a service: false, no box (the test's box runner would fail the test), and no new
// attempt until the retry interval has passed, even though the service has come meanwhile.
TEST_F(JfwApiTest, MissingServiceIsRetriedOnlyAfterTheInterval)
{
    TSpeechDispatcherServer server;
    TSpeechdAddressScope address(server.Address());

    EXPECT_FALSE(LoadJfwApi());
    EXPECT_FALSE(SayThroughScreenReader("nobody hears this", true));

    ASSERT_EQ(server.Start(), QString());
    Now += JfwApiRetryIntervalMs - 1;
    EXPECT_FALSE(LoadJfwApi());
    EXPECT_FALSE(SayThroughScreenReader("still nobody", false));

    Now += 1;
    ASSERT_TRUE(LoadJfwApi());
    EXPECT_TRUE(SayThroughScreenReader("now heard", false));
    EXPECT_EQ(server.WaitForLines(1), QList<QByteArray>{"now heard"});
}

// Calls that cannot speak answer false instead of crashing: no connection opened yet, an empty
// text, and a service that went away (writing to its socket must not end the program).
TEST_F(JfwApiTest, CallsThatCannotSpeakAnswerFalse)
{
    EXPECT_FALSE(SayThroughScreenReader("never loaded", true));

    TSpeechDispatcherServer server;
    ASSERT_EQ(server.Start(), QString());
    TSpeechdAddressScope address(server.Address());
    ASSERT_TRUE(LoadJfwApi());
    EXPECT_FALSE(SayThroughScreenReader(QString(), true));

    server.Stop();
    bool said = true;
    for (int i = 0; i < 3 && said; ++i)  // the first write may still reach the closed socket's buffer
        said = SayThroughScreenReader("after the end", i % 2 == 0);
    EXPECT_FALSE(said);
    EXPECT_FALSE(LoadJfwApi());  // a broken connection waits out the interval like a failed one
}

} // namespace
