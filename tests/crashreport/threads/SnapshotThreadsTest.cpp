// Snapshots of real threads: threads waiting in read(), poll() and a condition wait answer and
// go on with their work afterwards; a thread that blocks the signal holds nothing up; a snapshot
// is walked like a live stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "crashreport/capture/vyxSnapshots.h"
#include "support/PollUntil.h"
#include "tests/crashreport/walk/StackWalkFrames.h"

using namespace vyx;

namespace {

pid_t Tid()
{
    return pid_t(syscall(SYS_gettid));
}

class TPipe
{
public:
    TPipe() { EXPECT_EQ(pipe(FFds), 0); }
    ~TPipe()
    {
        close(FFds[0]);
        close(FFds[1]);
    }
    int ReadEnd() const { return FFds[0]; }
    void Send(char Byte) { EXPECT_EQ(write(FFds[1], &Byte, 1), 1); }

private:
    int FFds[2] = {-1, -1};
};

// What a waiting thread saw of its wait.
struct TWaitOutcome
{
    pid_t Id = 0;
    char Got = 0;
    int Interrupted = 0; // calls that returned EINTR
    int FailedErrno = 0; // any other failure
};

// A thread blocked in read(), inside f -> g -> h so that a walk of its snapshot shows them.
struct TReader
{
    TPipe Pipe;
    TWaitOutcome Outcome;
    std::promise<void> Started;
};

int ReadInProbe(void *Arg)
{
    auto *reader = static_cast<TReader *>(Arg);
    reader->Outcome.Id = Tid();
    reader->Started.set_value();
    for (;;) {
        const ssize_t n = read(reader->Pipe.ReadEnd(), &reader->Outcome.Got, 1);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EINTR) {
            ++reader->Outcome.Interrupted;
            continue;
        }
        reader->Outcome.FailedErrno = n < 0 ? errno : -1;
        return 0;
    }
}

// How long a snapshot here waits for the threads' answers: a thread that answers does so within
// it however loaded the machine (the program's own limit is short, for a crash must not wait).
constexpr unsigned kAnswerLimitMs = 30000;

std::vector<std::string> FunctionNames(const TStackTraceResult &Result)
{
    std::vector<std::string> names;
    for (const TStackItem &item : Result.Items)
        names.push_back(item.FunctionName);
    return names;
}

TEST(Snapshots, WaitingThreadsAnswerAndGoOn)
{
    // read(), inside f -> g -> h
    TReader reader;
    std::thread readThread([&] { WalkF_O0(ReadInProbe, &reader); });
    reader.Started.get_future().wait();

    // poll()
    TPipe pollPipe;
    TWaitOutcome polled;
    std::promise<void> pollStarted;
    std::thread pollThread([&] {
        polled.Id = Tid();
        pollStarted.set_value();
        pollfd fd{pollPipe.ReadEnd(), POLLIN, 0};
        for (;;) {
            const int n = poll(&fd, 1, -1);
            if (n == 1) {
                EXPECT_EQ(read(pollPipe.ReadEnd(), &polled.Got, 1), 1);
                return;
            }
            if (n < 0 && errno == EINTR) {
                ++polled.Interrupted; // poll is never restarted: it says so, as for any signal
                continue;
            }
            polled.FailedErrno = n < 0 ? errno : -1;
            return;
        }
    });
    pollStarted.get_future().wait();

    // a condition wait
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
    TWaitOutcome waited;
    std::promise<void> waitStarted;
    std::thread waitThread([&] {
        waited.Id = Tid();
        std::unique_lock lock(mutex);
        waitStarted.set_value();
        condition.wait(lock, [&] { return released; });
        waited.Got = 'c';
    });
    waitStarted.get_future().wait();

    for (pid_t id : {reader.Outcome.Id, polled.Id, waited.Id})
        EXPECT_TRUE(testenv::WaitUntilAsleep(id)) << id;

    const TThreadSnapshots snapshots = SnapshotThreads(0, kAnswerLimitMs);
    EXPECT_EQ(snapshots.Find(Tid()), nullptr); // the caller is left out
    for (const auto &[what, id] : {std::pair{"read", reader.Outcome.Id}, std::pair{"poll", polled.Id},
                                   std::pair{"condition wait", waited.Id}}) {
        SCOPED_TRACE(what);
        const TThreadSnapshot *snapshot = snapshots.Find(id);
        ASSERT_NE(snapshot, nullptr) << id;
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer holds a signal back until read() returns (it does not for poll()
        // and condition waits); the read goes on all the same, as checked below.
        if (id == reader.Outcome.Id)
            continue;
#endif
        EXPECT_TRUE(snapshot->Answered()) << id;
        EXPECT_GT(snapshot->Stack().End, snapshot->Stack().Start) << id;
        EXPECT_LE(snapshot->Stack().End - snapshot->Stack().Start, SnapshotStackBytes);
        EXPECT_EQ(snapshot->Stack().Start, snapshot->Registers().Sp());
    }

    // The reader's snapshot walks like its live stack would: h, g, f.
    const TThreadSnapshot &readSnapshot = *snapshots.Find(reader.Outcome.Id);
    static const TLiveMemView live;
    TOverlayMemView overlay(live);
    readSnapshot.AddTo(overlay);
    TStackTraceOptions options;
    TRegisterContext registers;
    readSnapshot.FillWalkOptions(options, registers);
    const TStackTraceResult walk = StackTrace(overlay, options);
    const std::vector<std::string> names = FunctionNames(walk);
    const std::vector<std::string> fgh = {"WalkH_O0", "WalkG_O0", "WalkF_O0"};
#if !defined(__SANITIZE_THREAD__)
    // (The thread sanitizer runs a handler later, from its own frames, with a context that no
    // longer matches the stack.)
    EXPECT_NE(std::search(names.begin(), names.end(), fgh.begin(), fgh.end()), names.end()) << walk.Text;
#endif

    // All three are still waiting, and go on when their data come.
    reader.Pipe.Send('r');
    pollPipe.Send('p');
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    condition.notify_all();
    readThread.join();
    pollThread.join();
    waitThread.join();
    EXPECT_EQ(reader.Outcome.Got, 'r');
    EXPECT_EQ(reader.Outcome.Interrupted, 0); // read() is restarted
    EXPECT_EQ(reader.Outcome.FailedErrno, 0);
    EXPECT_EQ(polled.Got, 'p');
    EXPECT_EQ(polled.FailedErrno, 0);
    EXPECT_EQ(waited.Got, 'c');
}

// A thread that blocks the signal does not answer: after the time limit it is listed without a
// stack, and the others are not held up. Its signal, handled once it unblocks, changes nothing.
TEST(Snapshots, ThreadBlockingTheSignalHoldsNothingUp)
{
    std::promise<pid_t> blockedId;
    std::promise<void> unblock, unblocked;
    std::thread blocker([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SnapshotSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        blockedId.set_value(Tid());
        unblock.get_future().wait();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // the late signal is handled here
        unblocked.set_value();
    });
    // Another thread, waiting on a condition, answers meanwhile.
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
    std::promise<pid_t> waiterId;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        waiterId.set_value(Tid());
        condition.wait(lock, [&] { return released; });
    });
    const pid_t blocked = blockedId.get_future().get();
    const pid_t waiting = waiterId.get_future().get();
    EXPECT_TRUE(testenv::WaitUntilAsleep(waiting));

    const TThreadSnapshots snapshots = SnapshotThreads(0, kAnswerLimitMs);
    ASSERT_NE(snapshots.Find(blocked), nullptr);
    EXPECT_FALSE(snapshots.Find(blocked)->Answered());
    ASSERT_NE(snapshots.Find(waiting), nullptr);
    EXPECT_TRUE(snapshots.Find(waiting)->Answered());

    unblock.set_value();
    unblocked.get_future().wait();
    blocker.join();
    EXPECT_FALSE(snapshots.Find(blocked)->Answered()); // the late answer went nowhere

    // A later snapshot is not confused by it.
    const TThreadSnapshots again = SnapshotThreads(0, kAnswerLimitMs);
    ASSERT_NE(again.Find(waiting), nullptr);
    EXPECT_TRUE(again.Find(waiting)->Answered());
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    condition.notify_all();
    waiter.join();
}

// The thread a report is about (a frozen main thread) is waited for beyond the others' bound: on
// a busy machine it may not run for longer than that, and without its stack the report of a
// freeze tells nothing. Here the others' bound is nil and the thread answers only once its signal
// is there.
TEST(Snapshots, TheAwaitedThreadIsWaitedForBeyondTheOthersBound)
{
    std::promise<pid_t> lateId;
    std::thread late([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SnapshotSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        lateId.set_value(Tid());
        // Its signal waits while it is blocked: it answers after the snapshot has asked.
        sigset_t pending;
        do {
            std::this_thread::yield();
            sigpending(&pending);
        } while (!sigismember(&pending, SnapshotSignal()));
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    });
    const pid_t id = lateId.get_future().get();
    const TThreadSnapshots snapshots = SnapshotThreads(0, 0, id, kAnswerLimitMs);
    late.join();
    ASSERT_NE(snapshots.Find(id), nullptr);
    EXPECT_TRUE(snapshots.Find(id)->Answered());
}

// The crashed thread is left out (its context came with the crash); a running thread keeps its
// errno across the snapshot's handler.
TEST(Snapshots, ExceptThreadLeftOutAndErrnoKept)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer hands a signal to a thread only in a call of the C library";
#endif
    std::atomic<bool> stop{false}, changed{false};
    std::promise<pid_t> spinnerId;
    std::thread spinner([&] {
        spinnerId.set_value(Tid());
        errno = ENOTTY;
        while (!stop.load())
            if (errno != ENOTTY)
                changed = true;
    });
    TReader reader;
    std::thread readThread([&] { ReadInProbe(&reader); });
    reader.Started.get_future().wait();
    const pid_t spinning = spinnerId.get_future().get();

    const TThreadSnapshots snapshots = SnapshotThreads(reader.Outcome.Id, kAnswerLimitMs);
    EXPECT_EQ(snapshots.Find(reader.Outcome.Id), nullptr);
    ASSERT_NE(snapshots.Find(spinning), nullptr);
    EXPECT_TRUE(snapshots.Find(spinning)->Answered());
    stop = true;
    spinner.join();
    EXPECT_FALSE(changed.load());
    reader.Pipe.Send('x');
    readThread.join();
}

} // namespace
