// Workers, dispatch threads, the thread manager and per-thread objects with real threads (also
// run under ThreadSanitizer).
#include "applib/ExtThreads.h"

#include <QCoreApplication>
#include <QObject>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the TCountedThread objects alive across all threads. SetUp zeroes it and TearDown expects
// zero again, so every worker a test makes must be destroyed exactly once before the test ends.
std::atomic<int> g_Threads{0};

// Waits (without a time limit that a slow sanitizer build could hit) until Condition holds.
template <class TCondition>
void WaitUntil(TCondition condition)
{
    // Polls every 100 microseconds, up to 600000 times (roughly a minute). The bound only keeps a
    // condition that never comes true from hanging the run; the ASSERT after the loop then reports
    // it.
    for (int i = 0; i < 600000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    // An ASSERT in a void helper returns only from this helper, so the calling test carries on
    // after a failed wait.
    ASSERT_TRUE(condition());
}

// Pops until PopMessage reports nothing left, keeping the order the texts come out in. SetUp and
// TearDown call it so texts left by one test cannot reach the next test's checks.
QStringList DrainErrors()
{
    QStringList texts;
    QString text;
    while (ThreadManager()->PopMessage(text))
        texts << text;
    return texts;
}

// A worker that counts its instances.
class TCountedThread : public TExtThread
{
public:
    // Passes the variable, start state and work straight to TExtThread. The count rises here and
    // falls in the destructor, so a worker freed twice drives g_Threads below zero and one never
    // freed leaves it above.
    explicit TCountedThread(TThreadRefBase *ref, bool suspended, TNotifyEvent execute = {})
        : TExtThread(ref, suspended, std::move(execute))
    {
        ++g_Threads;
    }
    ~TCountedThread() override { --g_Threads; }
};

// Records what happened, from any thread.
class TLog
{
public:
    void Add(const std::string &entry)
    {
        std::lock_guard lock(m_Mutex);
        m_Entries.push_back(entry);
    }
    // Returns a copy taken under the lock, so the test can compare it while workers may still be
    // adding.
    std::vector<std::string> Entries() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Entries;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Entries;
};

class ExtThreadsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Threads = 0;
        DrainErrors();
    }
    // Clears the error receiver because tests install receivers that live on their own stack;
    // leaving one registered would point at a dead object in the next test.
    void TearDown() override
    {
        EXPECT_EQ(g_Threads.load(), 0) << "workers leaked or freed twice";
        ThreadManager()->SetErrorReceiver(nullptr);
        DrainErrors();
    }
};

} // namespace

TEST_F(ExtThreadsTest, RunsBeforeExecuteAfterThenFreesItselfAndClearsTheVariable)
{
    TLog log;
    TThreadRef<TCountedThread> ref;
    std::latch go(1);
    auto *thread = new TCountedThread(&ref, true, [&](TExtThread *sender) {
        go.wait();
        log.Add(sender == ref.get() ? "execute" : "wrong sender");
        EXPECT_EQ(ThreadManager()->FindCurrentThread(), sender);
    });
    thread->OnBefore = [&](TExtThread *) { log.Add("before"); };
    thread->OnAfter = [&](TExtThread *t) { log.Add(t->Finished() ? "after finished" : "after"); };
    thread->AfterConstruction();
    EXPECT_EQ(ref.get(), thread);
    EXPECT_TRUE(thread->Suspended());
    thread->Start();
    go.count_down();
    // This is a self-freeing worker, so ref becoming empty is the only sign that it has ended and
    // been destroyed. Touching thread after this point would read freed memory.
    WaitUntil([&] { return !ref; });
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"before", "execute", "after"}));
    EXPECT_TRUE(DrainErrors().isEmpty());
}

TEST_F(ExtThreadsTest, BreakFromAnotherThreadNeverRaisesAndTheWorkUnwindsQuietly)
{
    TLog log;
    TThreadRef<TCountedThread> ref;
    std::latch running(1);
    NewThread<TCountedThread>(&ref, true, [&](TExtThread *self) {
        running.count_down();
        for (;;)
            self->CheckBreak();
        log.Add("after the loop"); // never reached
    });
    ref->OnAfter = [&](TExtThread *) { log.Add("after"); };
    ref->SetFreeOnTerminate(false); // so that this thread may call into it
    ref->Start();
    running.wait();
    EXPECT_NO_THROW(ref->Break());
    EXPECT_TRUE(ref->Terminated());
    FreeThread(ref, false);
    EXPECT_FALSE(ref);
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"after"}));
    EXPECT_TRUE(DrainErrors().isEmpty()) << "a stop is not an error";
}

TEST_F(ExtThreadsTest, EBreakThreadAndCheckThreadBreakEndAWorkerQuietly)
{
    struct TCase
    {
        const char *what;
        std::function<void(TExtThread *)> work;
    };
    // Three ways for the work to end by a break. Each must still run OnAfter, reach Finished and
    // queue no error text.
    const std::vector<TCase> cases = {
        {"EBreakThread raised by the work", [](TExtThread *) { throw EBreakThread(); }},
        {"CheckThreadBreak after a stop request",
         [](TExtThread *self) {
             // Terminate only records the stop request; nothing raises until CheckThreadBreak
             // checks it.
             self->Terminate();
             CheckThreadBreak();
             ADD_FAILURE() << "CheckThreadBreak did not raise";
         }},
        {"Break on the worker itself",
         [](TExtThread *self) {
             self->Break();
             ADD_FAILURE() << "Break did not raise";
         }},
    };
    for (const TCase &c : cases) {
        std::atomic<bool> after{false};
        TThreadRef<TCountedThread> ref;
        auto *thread = new TCountedThread(&ref, true, c.work);
        thread->OnAfter = [&](TExtThread *) { after = true; };
        thread->AfterConstruction();
        thread->SetFreeOnTerminate(false);
        thread->Start();
        thread->WaitFor();
        EXPECT_TRUE(after.load()) << c.what;
        EXPECT_TRUE(thread->Finished()) << c.what;
        EXPECT_TRUE(DrainErrors().isEmpty()) << c.what;
        // Needed because SetFreeOnTerminate(false) leaves each case's worker alive after WaitFor.
        FreeThread(ref, false);
    }
    // On the main thread, and on a thread that is not a worker, CheckThreadBreak does nothing.
    EXPECT_NO_THROW(CheckThreadBreak());
    bool raised = false;
    // A std::thread is not a worker, so CheckThreadBreak has no stop request to find there and
    // must not raise.
    std::thread plain([&] {
        try {
            CheckThreadBreak();
        } catch (...) {
            raised = true;
        }
    });
    plain.join();
    EXPECT_FALSE(raised);
}

TEST_F(ExtThreadsTest, OtherExceptionsBecomeErrorTextsForTheMainThread)
{
    struct TCase
    {
        const char *what;
        std::function<void(TExtThread *)> work;
        std::function<void(TExtThread *)> after;
        QStringList texts;
    };
    // Each case lists the texts DrainErrors must return, in order. A thrown int becomes "Unknown
    // exception". When both the work and OnAfter fail, OnAfter's text comes out first, as
    // {"second", "first"} shows.
    const std::vector<TCase> cases = {
        {"standard exception", [](TExtThread *) { throw std::runtime_error("disk full"); }, {},
         {QStringLiteral("disk full")}},
        {"our own exception", [](TExtThread *) { throw EVoxtrailError(QStringLiteral("no folder")); }, {},
         {QStringLiteral("no folder")}},
        {"anything else", [](TExtThread *) { throw 42; }, {}, {QStringLiteral("Unknown exception")}},
        {"work and OnAfter both fail", [](TExtThread *) { throw std::runtime_error("first"); },
         [](TExtThread *) { throw std::runtime_error("second"); },
         {QStringLiteral("second"), QStringLiteral("first")}},
        {"OnAfter fails alone", [](TExtThread *) {}, [](TExtThread *) { throw std::runtime_error("late"); },
         {QStringLiteral("late")}},
    };
    for (const TCase &c : cases) {
        TThreadRef<TCountedThread> ref;
        auto *thread = new TCountedThread(&ref, true, c.work);
        // In the first three cases after is empty, so no OnAfter handler is set.
        thread->OnAfter = c.after;
        thread->AfterConstruction();
        thread->SetFreeOnTerminate(false);
        thread->Start();
        thread->WaitFor();
        EXPECT_TRUE(thread->Finished()) << c.what;
        EXPECT_EQ(DrainErrors(), c.texts) << c.what;
        FreeThread(ref, false);
    }
}

TEST_F(ExtThreadsTest, BreakOnTheWorkerAfterItFinishedDoesNotRaise)
{
    class TLateBreak : public TCountedThread
    {
    public:
        using TCountedThread::TCountedThread;
        std::atomic<bool> raised{false};
        std::atomic<bool> checked{false};

    protected:
        // Runs after the base DoTerminate, when the work is over; a Break at that point must not
        // raise EBreakThread. checked is set last, so once it is true raised holds its final
        // value.
        void DoTerminate() override
        {
            TCountedThread::DoTerminate();
            try {
                Break();
            } catch (const EBreakThread &) {
                raised = true;
            }
            checked = true;
        }
    };
    TThreadRef<TLateBreak> ref;
    // With an empty work the worker goes straight to DoTerminate.
    NewThread<TLateBreak>(&ref, true, TExtThread::TNotifyEvent{});
    ref->SetFreeOnTerminate(false);
    ref->Start();
    // Waits on checked rather than Finished, because checked is only set once the Break test
    // inside DoTerminate is done.
    WaitUntil([&] { return ref->checked.load(); });
    EXPECT_FALSE(ref->raised.load());
    FreeThread(ref, false);
}

TEST_F(ExtThreadsTest, FreeThreadOnNothingAndOnAFinishedSelfFreeingWorker)
{
    TThreadRef<TCountedThread> empty;
    // On an empty variable FreeThread does nothing with either flag, and the variable stays empty.
    FreeThread(empty, true);
    FreeThread(empty, false);
    EXPECT_FALSE(empty);

    TThreadRef<TCountedThread> ref;
    std::atomic<TExtThread *> seen{nullptr};
    NewThread<TCountedThread>(&ref, false, [&](TExtThread *self) { seen = self; });
    // Only the worker's own signal is read here: a self-freeing worker may be gone at any moment,
    // so asking it whether it has finished would race with its destructor. FreeThread copes with
    // every state it can be found in.
    WaitUntil([&] { return seen.load() != nullptr; });
    FreeThread(ref, false);
    EXPECT_FALSE(ref);
    // The worker frees itself, yet the count is already zero, so FreeThread waits for the
    // destructor whichever side ends up freeing.
    EXPECT_EQ(g_Threads.load(), 0) << "the destructor has run when FreeThread returns";
}

TEST_F(ExtThreadsTest, FreeThreadRacingWithTheWorkersEndFreesItOnce)
{
    // Runs 400 rounds with shifted timing: a yield every third round, and the Break flag
    // alternating on even and odd rounds. The ASSERTs stop at the first round that leaks a worker
    // or frees one twice.
    for (int round = 0; round < 400; ++round) {
        TThreadRef<TCountedThread> ref;
        NewThread<TCountedThread>(&ref, false, [](TExtThread *) {});
        if (round % 3 == 0)
            std::this_thread::yield();
        FreeThread(ref, round % 2 == 0);
        ASSERT_FALSE(ref);
        ASSERT_EQ(g_Threads.load(), 0) << "round " << round;
    }
}

TEST_F(ExtThreadsTest, SuspendedWorkersAndTheVariableGoingAway)
{
    std::atomic<int> runs{0};
    {
        TThreadRef<TCountedThread> ref;
        NewThread<TCountedThread>(&ref, true, [&](TExtThread *) { ++runs; });
        // Stopped before it ever started, the worker is freed without running its work.
        FreeThread(ref, true);
        EXPECT_EQ(runs.load(), 0) << "a worker stopped before it started does not run";
    }
    {
        TThreadRef<TCountedThread> ref;
        NewThread<TCountedThread>(&ref, true, [&](TExtThread *) { ++runs; });
        // Freed without Break, a suspended worker is first let run, so runs becomes 1 before
        // FreeThread returns.
        FreeThread(ref, false);
        EXPECT_EQ(runs.load(), 1) << "without Break it runs to its end";
    }
    {
        // The variable going out of scope stops and frees a worker that still runs.
        std::latch running(1);
        TThreadRef<TCountedThread> ref;
        NewThread<TCountedThread>(&ref, false, [&](TExtThread *self) {
            running.count_down();
            for (;;) {
                self->CheckBreak();
                std::this_thread::yield();
            }
        });
        running.wait();
    }
    EXPECT_EQ(g_Threads.load(), 0);
}

namespace {

// Records the messages it gets and the threads it gets them on.
class TRecordingTarget : public TDispatchTarget
{
public:
    // Records the message and the thread it arrived on under the lock, then throws for the chosen
    // ids. Entries are recorded before the throw, so failed messages still appear in the
    // snapshots.
    bool DispatchMessage(int msg) override
    {
        std::lock_guard lock(m_Mutex);
        Messages.push_back(msg);
        Threads.push_back(std::this_thread::get_id());
        if (msg == FailingMessage)
            throw std::runtime_error("work item failed");
        if (msg == BreakingMessage)
            throw EBreakThread();
        return true;
    }
    std::vector<int> Snapshot() const
    {
        std::lock_guard lock(m_Mutex);
        return Messages;
    }
    std::vector<std::thread::id> ThreadSnapshot() const
    {
        std::lock_guard lock(m_Mutex);
        return Threads;
    }
    // Left at -1 by tests that want no message to fail or break.
    int FailingMessage = -1;
    int BreakingMessage = -1;

private:
    mutable std::mutex m_Mutex;
    std::vector<int> Messages;
    std::vector<std::thread::id> Threads;
};

// Three distinct ids above QEvent::User for work items.
constexpr int WorkA = QEvent::User + 500;
constexpr int WorkB = QEvent::User + 501;
constexpr int WorkC = QEvent::User + 502;

} // namespace

TEST_F(ExtThreadsTest, DispatchThreadDeliversPostedWorkOnItsOwnThreadInOrder)
{
    TRecordingTarget target;
    TThreadRef<TDispatchThread> ref;
    // A suspended dispatch thread already accepts posts; WorkA is queued before Start and handled
    // after the loop begins.
    NewThread<TDispatchThread>(&ref, true, &target);
    // Posted before the thread runs: kept for the loop.
    EXPECT_TRUE(ref->PostToThread(WorkA));
    ref->Start();
    EXPECT_TRUE(ref->PostToThread(WorkB));
    EXPECT_TRUE(ref->PostToThread(WorkC));
    // Four entries means WM_DISPATCH_STARTED plus the three work items. WM_DISPATCH_STOPPING only
    // comes once FreeThread stops the loop.
    WaitUntil([&] { return target.Snapshot().size() == 4; });
    EXPECT_TRUE(ref->Started());
    const std::thread::id worker = ref->ThreadId();
    FreeThread(ref, true);
    EXPECT_EQ(target.Snapshot(), (std::vector<int>{WM_DISPATCH_STARTED, WorkA, WorkB, WorkC, WM_DISPATCH_STOPPING}));
    // Every message, the start and stop notices included, was handled on the worker's thread.
    for (std::thread::id id : target.ThreadSnapshot())
        EXPECT_EQ(id, worker);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_TRUE(DrainErrors().isEmpty());
}

TEST_F(ExtThreadsTest, AFailingWorkItemDoesNotStopADispatchThreadAndEBreakThreadDoes)
{
    TRecordingTarget target;
    target.FailingMessage = WorkA;
    // A std::runtime_error is reported and the loop goes on; EBreakThread ends the loop. The stop
    // notice is still delivered, but the WorkB posted after WorkC is not.
    target.BreakingMessage = WorkC;
    TThreadRef<TDispatchThread> ref;
    NewThread<TDispatchThread>(&ref, true, &target);
    ref->PostToThread(WorkA);
    ref->PostToThread(WorkB);
    ref->PostToThread(WorkA);
    ref->PostToThread(WorkC);
    ref->PostToThread(WorkB); // after the stop: never handled
    TDispatchThread *thread = ref.get();
    // The raw pointer stays valid only because the worker no longer frees itself when it ends.
    thread->SetFreeOnTerminate(false);
    thread->Start();
    WaitUntil([&] { return thread->Finished(); });
    EXPECT_EQ(target.Snapshot(),
              (std::vector<int>{WM_DISPATCH_STARTED, WorkA, WorkB, WorkA, WorkC, WM_DISPATCH_STOPPING}));
    // The two failures of WorkA give two texts; the EBreakThread from WorkC gives none.
    EXPECT_EQ(DrainErrors(), (QStringList{QStringLiteral("work item failed"), QStringLiteral("work item failed")}));
    EXPECT_FALSE(thread->PostToThread(WorkA)) << "nothing is accepted once the loop has ended";
    FreeThread(ref, false);
    EXPECT_FALSE(ref);
}

TEST_F(ExtThreadsTest, DispatchThreadWithoutTargetStopsOnBreakFromAnotherThread)
{
    TThreadRef<TDispatchThread> ref;
    // The nullptr target means posted messages have no one to go to; the test only checks that
    // Break still ends the loop.
    NewThread<TDispatchThread>(&ref, true, nullptr);
    // Another thread may only call into a worker that does not free itself.
    ref->SetFreeOnTerminate(false);
    ref->Start();
    ref->PostToThread(WorkA);
    WaitUntil([&] { return ref->Started(); });
    EXPECT_NO_THROW(ref->Break());
    ref->WaitFor();
    EXPECT_TRUE(ref->Finished());
    FreeThread(ref, false);
    EXPECT_FALSE(ref);
}

namespace {

// Stands in for the main window: drains the error queue whenever WM_THREAD_ERRORS arrives.
class TErrorReceiver : public QObject
{
public:
    // Other event types go to QObject. Each WM_THREAD_ERRORS empties the whole queue and records
    // what it took, even if that is nothing.
    bool event(QEvent *e) override
    {
        if (e->type() != WM_THREAD_ERRORS)
            return QObject::event(e);
        ++Events;
        QStringList drained;
        while (ThreadManager()->ErrorCount() > 0) {
            QString text;
            ThreadManager()->PopMessage(text);
            drained << text;
        }
        Drains << drained;
        return true;
    }
    int Events = 0;
    QList<QStringList> Drains;
};

} // namespace

TEST_F(ExtThreadsTest, ErrorsQueuedBeforeTheMainLoopRunsAreDrainedOnceInOrder)
{
    TErrorReceiver receiver;
    ThreadManager()->SetErrorReceiver(&receiver);
    for (const char *text : {"first", "second"}) {
        TThreadRef<TCountedThread> ref;
        // Each failing worker is freed before the next starts, so "first" is queued before
        // "second".
        NewThread<TCountedThread>(&ref, false, [text](TExtThread *) { throw std::runtime_error(text); });
        FreeThread(ref, false);
    }
    EXPECT_EQ(ThreadManager()->ErrorCount(), 2);
    EXPECT_EQ(receiver.Events, 0) << "nothing reaches the main thread before its loop runs";
    // The two failures produced two events. The first event drains both texts, so the second finds
    // the queue empty and records an empty list.
    QCoreApplication::sendPostedEvents(&receiver, WM_THREAD_ERRORS);
    EXPECT_EQ(receiver.Events, 2);
    ASSERT_EQ(receiver.Drains.size(), 2);
    EXPECT_EQ(receiver.Drains[0], (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_TRUE(receiver.Drains[1].isEmpty());
    // Starts non-empty to show that a PopMessage finding nothing clears its argument and returns
    // false.
    QString text = QStringLiteral("stale");
    EXPECT_FALSE(ThreadManager()->PopMessage(text));
    EXPECT_TRUE(text.isEmpty());
    ThreadManager()->SetErrorReceiver(nullptr);
}

namespace {

std::atomic<int> g_Objects{0};

class TCountedObject : public TThreadObject
{
public:
    // Counted in g_Objects, so the tests can see when the list destroys the objects it made.
    explicit TCountedObject(TSyncItems *owner) : TThreadObject(owner) { ++g_Objects; }
    ~TCountedObject() override { --g_Objects; }
};

} // namespace

TEST_F(ExtThreadsTest, ThreadObjectListKeepsOneObjectPerThread)
{
    g_Objects = 0;
    {
        // The list makes the main thread's object when it is built, so Count is 1 before any other
        // thread asks.
        TThreadObjectList list([](TThreadObjectList *owner) { return new TCountedObject(owner); });
        std::atomic<int> created{0};
        // Set after construction, so the main object is not counted. created ends at 2: the
        // worker's object and the plain thread's.
        list.OnCreateObject = [&](TThreadObjectList *sender, TThreadObject *) {
            EXPECT_EQ(sender, &list);
            ++created;
        };
        ASSERT_NE(list.MainObject(), nullptr);
        EXPECT_EQ(list.CurrentObject(), list.MainObject());
        EXPECT_EQ(list.MainObject()->ThreadId, MainThreadId());
        EXPECT_EQ(list.MainObject()->Thread, nullptr);
        EXPECT_EQ(list.Count(), 1);

        // A worker's object names the worker and goes when the worker is freed.
        TThreadRef<TCountedThread> ref;
        std::latch made(1);
        std::atomic<bool> sameTwice{false};
        std::atomic<bool> namesWorker{false};
        NewThread<TCountedThread>(&ref, false, [&](TExtThread *self) {
            TThreadObject *object = list.CurrentObject();
            // Asking twice on the same thread gives the same object: one object per thread, not
            // one per call.
            sameTwice = list.CurrentObject() == object;
            namesWorker = object->Thread == self && object->ThreadId == std::this_thread::get_id();
            made.count_down();
            for (;;) {
                self->CheckBreak();
                std::this_thread::yield();
            }
        });
        made.wait();
        EXPECT_TRUE(sameTwice.load());
        EXPECT_TRUE(namesWorker.load());
        EXPECT_EQ(list.Count(), 2);
        // Stopping and freeing the worker also removes its object: Count drops back to 1 and only
        // the main object is still alive.
        FreeThread(ref, true);
        EXPECT_EQ(list.Count(), 1);
        EXPECT_EQ(g_Objects.load(), 1);

        // A thread that is not a worker keeps its object until the list goes.
        TThreadObject *plainObject = nullptr;
        // The plain thread has ended, but its object stays in the list (Count 2) until the list
        // itself is destroyed at the end of the block.
        std::thread plain([&] { plainObject = list.CurrentObject(); });
        plain.join();
        ASSERT_NE(plainObject, nullptr);
        EXPECT_EQ(plainObject->Thread, nullptr);
        EXPECT_EQ(list.Count(), 2);
        EXPECT_EQ(created.load(), 2);
    }
    EXPECT_EQ(g_Objects.load(), 0);
}

TEST_F(ExtThreadsTest, ThreadObjectListMadeOnAWorkerKeepsItsMainObject)
{
    g_Objects = 0;
    std::unique_ptr<TThreadObjectList> list;
    {
        TThreadRef<TCountedThread> ref;
        NewThread<TCountedThread>(&ref, false, [&](TExtThread *) {
            // Although built on a worker, the list gives its main object the main thread's id, and
            // after the worker is freed Count is 1.
            list = std::make_unique<TThreadObjectList>(
                [](TThreadObjectList *owner) { return new TCountedObject(owner); });
        });
        FreeThread(ref, false);
    }
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(), 1);
    EXPECT_EQ(list->CurrentObject(), list->MainObject());
    EXPECT_EQ(list->MainObject()->ThreadId, MainThreadId());
    list.reset();
    EXPECT_EQ(g_Objects.load(), 0);
}

TEST_F(ExtThreadsTest, ANewThreadWithTheIdOfAnEndedWorkerIsNotTakenForIt)
{
    // The system hands the id of a thread that has ended to the next one it starts. A worker that
    // has ended but is not freed yet (its owner frees it later) must not be found for that id:
    // the new thread would check the old worker's stop request instead of its own, and would
    // share the old worker's thread objects, which go when the old worker is freed.
    g_Objects = 0;
    TThreadObjectList list([](TThreadObjectList *owner) { return new TCountedObject(owner); });
    TThreadRef<TCountedThread> oldRef;
    NewThread<TCountedThread>(&oldRef, true, [&](TExtThread *) { (void)list.CurrentObject(); });
    oldRef->SetFreeOnTerminate(false);
    oldRef->Start();
    oldRef->WaitFor();
    const std::thread::id oldId = oldRef->ThreadId();

    std::atomic<bool> reused{false};
    std::atomic<bool> foundItself{false};
    std::atomic<bool> ownObject{false};
    std::atomic<bool> stopped{false};
    // Up to 50 workers are started; each one whose id differs from the old worker's returns at
    // once and is freed without ever making an object.
    for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
        TThreadRef<TCountedThread> ref;
        NewThread<TCountedThread>(&ref, true, [&](TExtThread *self) {
            if (std::this_thread::get_id() != oldId)
                return;
            reused = true;
            foundItself = ThreadManager()->FindCurrentThread() == self;
            ownObject = list.CurrentObject()->Thread == self;
            // If the lookup had found the old worker, its stop request would be checked here and
            // CheckThreadBreak would not raise. The rethrow lets the worker end as a normal break.
            self->Terminate();
            try {
                CheckThreadBreak();
            } catch (const EBreakThread &) {
                stopped = true;
                throw;
            }
        });
        ref->SetFreeOnTerminate(false);
        ref->Start();
        ref->WaitFor();
        FreeThread(ref, false);
    }
    FreeThread(oldRef, false);
    EXPECT_EQ(list.Count(), 1) << "only the main thread's object is left";
    if (!reused)
        GTEST_SKIP() << "the system gave no new thread the id of the ended one";
    EXPECT_TRUE(foundItself.load()) << "the registry found the ended worker";
    EXPECT_TRUE(ownObject.load()) << "the new worker got the ended worker's object";
    EXPECT_TRUE(stopped.load()) << "the new worker's stop request was not seen";
}

TEST_F(ExtThreadsTest, AWorkerThatDestroysItsOwnVariableFreesItselfSafely)
{
    // The worker's owner goes away on the worker itself (a job that deletes the object holding
    // its variable when it is done): the variable cannot wait for the worker, which frees
    // itself afterwards and must not touch the variable any more.
    for (int round = 0; round < 20; ++round) {
        // The variable lives on the heap so the work can delete it on the worker's own thread.
        auto *ref = new TThreadRef<TCountedThread>;
        std::atomic<bool> done{false};
        NewThread<TCountedThread>(ref, false, [ref, &done](TExtThread *) {
            delete ref;
            done = true;
        });
        // Waits for both the deletion and the worker's own destruction. A worker that touched its
        // deleted variable while freeing itself would fail here or under the sanitizer.
        WaitUntil([&] { return done.load() && g_Threads.load() == 0; });
    }
}
