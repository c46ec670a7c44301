// A box asked for on a worker: the worker waits for the user's answer while the GUI thread shows
// the box; where no answer can come (the GUI thread waits for that worker, the worker is being
// stopped, the thread is no worker) the question is withdrawn, never shown later.
#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"

#include "support/StoreNotices.h"
#include "support/BoxAnswers.h"

#include <QCoreApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using testenv::TBoxAnswers;

namespace {

QStringList DrainWorkerErrors()
{
    QStringList errors;
    QString text;
    while (ThreadManager()->PopMessage(text))
        errors << text;
    return errors;
}

class BoxesFromWorkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        DrainWorkerErrors();
    }
};

} // namespace

TEST_F(BoxesFromWorkers, TheWorkerWaitsForTheAnswerGivenOnTheGuiThread)
{
    std::atomic<int> result{-1};
    std::atomic<bool> answeredWhileWaiting{false};
    TBoxAnswers log([&](TTntMessageForm &Box) {
        EXPECT_TRUE(QThread::currentThread() == QCoreApplication::instance()->thread());
        answeredWhileWaiting = result.load() == -1;
        Box.Button(mbNo)->click();
        return Box.result();
    });
    TThreadRef<TExtThread> ref;
    NewThread<TExtThread>(&ref, false, [&](TExtThread *) { result = ConfirmYesNoCancel(QStringLiteral("Save the draft?")); });
    ASSERT_TRUE(testenv::waitUntil([&] { return result.load() != -1; }));
    FreeThread(ref, false);
    EXPECT_EQ(result.load(), mrNo);
    EXPECT_TRUE(answeredWhileWaiting.load());
    testenv::deliverPosted(); // what the worker posted, which has ended
    EXPECT_EQ(log.Texts, QStringList{QStringLiteral("Save the draft?")}) << "shown once, while asked";
    EXPECT_TRUE(DrainWorkerErrors().isEmpty());
}

// The GUI thread waits for the worker's end while the worker asks: no deadlock; the question is
// refused with an error, and the box never shows.
TEST_F(BoxesFromWorkers, AQuestionTheGuiThreadCannotAnswerIsRefusedNotShownLater)
{
    TBoxAnswers log([](TTntMessageForm &Box) { return Box.CancelButton() ? mrCancel : mrOk; });
    std::atomic<bool> asking{false};
    std::atomic<bool> returned{false};
    TThreadRef<TExtThread> ref;
    NewThread<TExtThread>(&ref, false, [&](TExtThread *) {
        asking = true;
        ConfirmYesNoCancel(QStringLiteral("Overwrite the file?"));
        returned = true;
    });
    while (!asking.load())
        std::this_thread::yield();
    FreeThread(ref, false);  // waits for the worker, which waits for an answer that cannot come
    EXPECT_FALSE(returned.load()) << "the question raised instead of answering";
    const QStringList errors = DrainWorkerErrors();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Overwrite the file?"))) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("A background task could not ask this question"))) << errors[0].toStdString();
    testenv::deliverPosted(); // the box the worker asked for before it ended
    EXPECT_TRUE(log.Texts.isEmpty()) << "a withdrawn question is never shown";
}

// The window closes (and stops the worker) while its question is on screen: the box closes, the
// worker unwinds quietly.
TEST_F(BoxesFromWorkers, StoppingTheWorkerClosesItsBox)
{
    TThreadRef<TExtThread> ref;
    std::atomic<bool> returned{false};
    bool closedByWorker = false;
    TBoxAnswers log([&](TTntMessageForm &Box) {
        Box.show();
        FreeThread(ref, true);  // the worker is asked to stop and waited for
        testenv::waitUntil([&] { return !Box.isVisible(); });
        closedByWorker = !Box.isVisible();
        return Box.result();
    });
    NewThread<TExtThread>(&ref, false, [&](TExtThread *) {
        ConfirmYesNoCancel(QStringLiteral("Send now?"));
        returned = true;
    });
    ASSERT_TRUE(testenv::waitUntil([&] { return !ref; }));
    EXPECT_EQ(log.Texts, QStringList{QStringLiteral("Send now?")});
    EXPECT_TRUE(closedByWorker);
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(DrainWorkerErrors().isEmpty()) << "a stopped worker unwinds quietly";
}

// A thread that is no worker cannot be told apart from one the GUI thread waits for: refused at
// once.
TEST_F(BoxesFromWorkers, AThreadThatIsNoWorkerIsRefusedAtOnce)
{
    TBoxAnswers log([](TTntMessageForm &) { return mrYes; });
    QString error;
    std::thread plain([&] {
        try {
            ConfirmYesNoCancel(QStringLiteral("Delete?"));
        } catch (const EBoxRefused &e) {
            error = e.Message();
        }
    });
    plain.join();
    EXPECT_TRUE(error.contains(QStringLiteral("Delete?"))) << error.toStdString();
    testenv::deliverPosted(); // anything the thread posted before it ended
    EXPECT_TRUE(log.Texts.isEmpty());
}
