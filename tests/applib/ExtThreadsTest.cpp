// The one-pass event pump of the main thread. Workers are tested in threads/ExtThreadsTest.cpp.
#include "applib/ExtThreads.h"

#include <QCoreApplication>
#include <QObject>
#include <gtest/gtest.h>
#include <thread>

namespace {

class TCountingReceiver : public QObject
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User + 1) {
            ++Count;
            return true;
        }
        return QObject::event(e);
    }
    int Count = 0;
};

} // namespace

TEST(ProcessOneMessageTest, DeliversWhatIsPendingAndReturnsAtOnceWhenNothingIs)
{
    // Whatever the test program left pending goes first.
    while (ProcessOneMessage()) {
    }
    EXPECT_FALSE(ProcessOneMessage()) << "an empty queue gives false without waiting";

    TCountingReceiver receiver;
    QCoreApplication::postEvent(&receiver, new QEvent(static_cast<QEvent::Type>(QEvent::User + 1)));
    QCoreApplication::postEvent(&receiver, new QEvent(static_cast<QEvent::Type>(QEvent::User + 1)));
    EXPECT_TRUE(ProcessOneMessage());
    EXPECT_EQ(receiver.Count, 2);
    while (ProcessOneMessage()) {
    }
    EXPECT_EQ(receiver.Count, 2);

    // A thread without an event dispatcher has nothing to pump.
    EXPECT_TRUE(IsMainThread());
    bool result = true;
    bool mainThread = true;
    std::thread plain([&] {
        result = ProcessOneMessage();
        mainThread = IsMainThread();
    });
    plain.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(mainThread);
}
