/*
 * Tests a per-thread message handler table: handlers are added to a thread that has installed a
 * message poster, then reached by posting or by a send that waits for the result within a time
 * limit. TLoopThread gives each test such a thread, which queues what the poster hands it and runs
 * the handlers on itself; Recorder and WaitAtGate are handlers whose data records who ran them and
 * in what order. A thread without a poster, or one whose loop has ended, is refused throughout.
 */
#include "crashreport/support/vyxTools.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace vyx;

namespace {

// A thread with a message loop that takes part in the handler table.
class TLoopThread
{
public:
    // Returns only once the thread has published its id, and Run installs the poster before that,
    // so a handler added with Tid() right after construction is accepted.
    TLoopThread()
    {
        FThread = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [&] { return FTid != 0; });
    }
    ~TLoopThread()
    {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FStop = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    pid_t Tid() const { return FTid; }

private:
    // The poster may be called from any thread, so it only queues under the lock; handlers run
    // with the lock released, so a handler that blocks does not stop further posts from being
    // queued.
    void Run()
    {
        InstallMsgPoster([this](TPostedMsg Msg) {
            std::lock_guard<std::mutex> guard(FLock);
            FQueue.push_back(std::move(Msg));
            FChanged.notify_all();
        });
        {
            std::lock_guard<std::mutex> guard(FLock);
            FTid = CurrentThreadId();
        }
        FChanged.notify_all();
        for (;;) {
            std::unique_lock<std::mutex> lock(FLock);
            FChanged.wait(lock, [&] { return FStop || !FQueue.empty(); });
            // Reached empty only when FStop is set, so messages queued before the stop still run
            // before the loop ends.
            if (FQueue.empty())
                break;
            TPostedMsg msg = std::move(FQueue.front());
            FQueue.pop_front();
            lock.unlock();
            RunMsgHandlers(msg);
        }
        RemoveMsgPoster();
    }

    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TPostedMsg> FQueue;
    pid_t FTid = 0;
    bool FStop = false;
};

struct TRecord
{
    std::mutex Lock;
    std::vector<std::pair<int, pid_t>> Calls; // (handler tag, thread)
};

struct THandlerData
{
    TRecord *Record;
    int Tag;
};

void Recorder(void *Data, TMsgCall &Call)
{
    auto *d = static_cast<THandlerData *>(Data);
    std::lock_guard<std::mutex> guard(d->Record->Lock);
    d->Record->Calls.push_back({d->Tag, CurrentThreadId()});
    // Folds each call into the result in call order: with the result starting at 0 and W = 0,
    // first (tag 1) gives 1 and then second (tag 2) gives 1 * 10 + 2 = 12.
    Call.Result = Call.Result * 10 + d->Tag + int64_t(Call.W);
}

void Nothing(void *, TMsgCall &) {}

// A message number of 0 asks for a free one; a handler is the pair of routine and data, so only
// the same pair on the same number is refused.
TEST(MsgHandlers, FreeNumbersStartAt1024AndDuplicatesAreRefused)
{
    TLoopThread loop;
    int a = 0, b = 0;
    EXPECT_EQ(AddMsgHandler(Nothing, &a, 0, loop.Tid()), 1024u);
    EXPECT_EQ(AddMsgHandler(Nothing, &b, 0, loop.Tid()), 1025u);
    EXPECT_EQ(AddMsgHandler(Nothing, &a, 1024, loop.Tid()), 0u) << "the same routine and data again";
    EXPECT_EQ(AddMsgHandler(Nothing, &b, 1024, loop.Tid()), 1024u) << "other data is another handler";
    DelMsgHandler(Nothing, &a, 0, loop.Tid());
    // Deleting with 0 took a off 1024; b still holds 1024 and 1025, so the next free number is
    // 1026.
    EXPECT_EQ(AddMsgHandler(Nothing, &a, 0, loop.Tid()), 1026u) << "1024 and 1025 are still taken by b";
    DelMsgHandler(Nothing, &b, 0, loop.Tid());
    EXPECT_EQ(AddMsgHandler(Nothing, &b, 0, loop.Tid()), 1024u);
}

TEST(MsgHandlers, AThreadWithoutAPosterIsRefused)
{
    int a = 0;
    // This test's thread runs no loop of ours.
    ASSERT_FALSE(HasMsgPoster());
    EXPECT_EQ(AddMsgHandler(Nothing, &a, 0), 0u);
    EXPECT_FALSE(PostMsg(CurrentThreadId(), 1024, 0, 0));
    int64_t result = 7;
    EXPECT_FALSE(SendMsgTimeout(CurrentThreadId(), 1024, 0, 0, 10, &result));

    pid_t gone = 0;
    {
        TLoopThread loop;
        gone = loop.Tid();
        EXPECT_EQ(AddMsgHandler(Nothing, &a, 0, gone), 1024u);
    }
    // The destroyed loop has removed its poster, so the id it had no longer accepts handlers.
    EXPECT_EQ(AddMsgHandler(Nothing, &a, 0, gone), 0u) << "the loop has ended";
}

TEST(MsgHandlers, HandlersRunOnTheOwningThreadInOrder)
{
    TLoopThread loop;
    TRecord record;
    THandlerData first{&record, 1}, second{&record, 2}, other{&record, 9};
    const uint32_t msg = AddMsgHandler(Recorder, &first, 0, loop.Tid());
    ASSERT_EQ(AddMsgHandler(Recorder, &second, msg, loop.Tid()), msg);
    ASSERT_NE(AddMsgHandler(Recorder, &other, 0, loop.Tid()), msg);

    int64_t result = 0;
    // Handlers added on one number run in the order they were added, on the loop's thread.
    ASSERT_TRUE(SendMsgTimeout(loop.Tid(), msg, 0, 0, 30000, &result));
    EXPECT_EQ(result, 12) << "first, then second changed the result";
    ASSERT_TRUE(PostMsg(loop.Tid(), msg, 3, 0));
    // The loop runs its queue in order, so once this send returns, the posted message's handlers
    // have run too, which makes six calls to read.
    ASSERT_TRUE(SendMsgTimeout(loop.Tid(), msg, 0, 0, 30000, &result)); // the post ran before
    std::lock_guard<std::mutex> guard(record.Lock);
    ASSERT_EQ(record.Calls.size(), 6u);
    const int tags[] = {1, 2, 1, 2, 1, 2};
    for (size_t i = 0; i < record.Calls.size(); ++i) {
        EXPECT_EQ(record.Calls[i].first, tags[i]);
        EXPECT_EQ(record.Calls[i].second, loop.Tid());
    }
}

struct TGate
{
    std::mutex Lock;
    std::condition_variable Changed;
    bool Entered = false;
    bool Open = false;
};

void WaitAtGate(void *Data, TMsgCall &Call)
{
    auto *gate = static_cast<TGate *>(Data);
    std::unique_lock<std::mutex> lock(gate->Lock);
    gate->Entered = true;
    gate->Changed.notify_all();
    // Holds the loop thread here until the test opens the gate, so every message queued behind
    // this one waits.
    gate->Changed.wait(lock, [&] { return gate->Open; });
    Call.Result = 5;
}

TEST(MsgHandlers, SendToAStuckLoopTimesOut)
{
    TLoopThread loop;
    TGate gate;
    const uint32_t msg = AddMsgHandler(WaitAtGate, &gate, 0, loop.Tid());
    ASSERT_TRUE(PostMsg(loop.Tid(), msg, 0, 0));
    {
        std::unique_lock<std::mutex> lock(gate.Lock);
        gate.Changed.wait(lock, [&] { return gate.Entered; });
    }
    int64_t result = -1;
    // The stuck handler keeps this message queued past the 50 ms limit, and the caller's result is
    // left as it was.
    EXPECT_FALSE(SendMsgTimeout(loop.Tid(), msg, 0, 0, 50, &result));
    EXPECT_EQ(result, -1);
    {
        std::lock_guard<std::mutex> guard(gate.Lock);
        gate.Open = true;
    }
    gate.Changed.notify_all();
    // The late answer lands in the sender's shared reply, not in freed memory; a later send works.
    EXPECT_TRUE(SendMsgTimeout(loop.Tid(), msg, 0, 0, 30000, &result));
    EXPECT_EQ(result, 5);
}

TEST(MsgHandlers, SendOnTheOwnThreadRunsAtOnce)
{
    TRecord record;
    THandlerData data{&record, 4};
    InstallMsgPoster([](TPostedMsg) { ADD_FAILURE() << "nothing is posted to our own thread"; });
    const uint32_t msg = AddMsgHandler(Recorder, &data, 0);
    int64_t result = 0;
    // Thread id 0 is this thread: the handler runs inline without the poster, giving 0 * 10 + 4 +
    // 1 = 5.
    EXPECT_TRUE(SendMsgTimeout(0, msg, 1, 0, 10, &result));
    EXPECT_EQ(result, 5);
    RemoveMsgPoster();
    EXPECT_FALSE(HasMsgPoster());
}

} // namespace
