// The one-line exchange between copies of the program: the request it knows gets its answer and
// tells the server, anything else gets nothing; the socket is the user's alone and goes with the
// server; and an ask never waits past its bound, whoever is (or is not) at the other end.
#include "platform/LocalRequestServer.h"
#include "support/EventWaits.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/stat.h>

using namespace testenv;

namespace {

const QByteArray kRequest = QByteArrayLiteral("activate\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

// Asks on a thread of its own while this thread's event loop serves, and gives the answer.
QByteArray AskServed(const QString &Path, const QByteArray &Request, int TimeoutMs = kWaitMs)
{
    std::future<QByteArray> asked =
        std::async(std::launch::async, [=] { return AskLocalServer(Path, Request, TimeoutMs); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                kWaitMs + 5000));
    return asked.get();
}

class LocalRequestServer : public ::testing::Test
{
protected:
    QTemporaryDir FFolder;
    QString FPath = FFolder.filePath(QStringLiteral("requests.socket"));
};

TEST_F(LocalRequestServer, TheKnownRequestAloneIsAnsweredAndTold)
{
    struct TCase {
        const char *Name;
        QByteArray Sent;
        QByteArray Answer;
        int Told;
    } cases[] = {
        {"the request", kRequest, kAnswer, 1},
        {"another line", QByteArrayLiteral("quit\n"), {}, 0},
        {"the request without its line end", QByteArrayLiteral("activate"), {}, 0},
        {"a line longer than any request", QByteArray(300, 'a') + '\n', {}, 0},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        int told = 0;
        TLocalRequestServer server(kRequest, kAnswer, [&told] { ++told; });
        ASSERT_TRUE(server.Listen(FPath));
        // Without a line end the server waits for more: the ask ends at its bound.
        const int bound = c.Sent.endsWith('\n') ? kWaitMs : 300;
        EXPECT_EQ(AskServed(FPath, c.Sent, bound), c.Answer);
        ProcessPostedUntilMarker();
        EXPECT_EQ(told, c.Told);
    }
}

TEST_F(LocalRequestServer, TheSocketIsTheUsersAloneAndGoesWithTheServer)
{
    {
        TLocalRequestServer server(kRequest, kAnswer, {});
        ASSERT_TRUE(server.Listen(FPath));
        struct stat st{};
        ASSERT_EQ(::stat(QFile::encodeName(FPath).constData(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & (S_IRWXG | S_IRWXO), 0u) << std::oct << st.st_mode;
        EXPECT_FALSE(TLocalRequestServer(kRequest, kAnswer, {}).Listen(FPath)) << "a second server took the path";
    }
    EXPECT_FALSE(QFile::exists(FPath));
    // Nobody listening: refused at once, not at the bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(AskLocalServer(FPath, kRequest, kWaitMs).isEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs / 2));
}

// A server that accepts (the kernel does, from its backlog) but never answers, as a copy that is
// stopped: the ask ends at its bound.
TEST_F(LocalRequestServer, AnAskEndsAtItsBoundWhenNoAnswerComes)
{
    TLocalRequestServer server(kRequest, kAnswer, {});
    ASSERT_TRUE(server.Listen(FPath));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(AskLocalServer(FPath, kRequest, 300).isEmpty()); // this thread serves nothing meanwhile
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(kWaitMs));
}

} // namespace
