// The thread list and the name table on real threads: registration as the creation interposer
// does it, names as a report shows them, entries of ended threads, and the reader's time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "crashreport/capture/vyxThreads.h"
#include "support/PollUntil.h"

using namespace vyx;

namespace {

pid_t Tid()
{
    return pid_t(syscall(SYS_gettid));
}

std::string Hex(pid_t Id)
{
    char text[24];
    std::snprintf(text, sizeof(text), "$%x", unsigned(Id));
    return text;
}

// A thread that runs Body, then waits until released.
class TParkedThread
{
public:
    explicit TParkedThread(std::function<void()> Body = {})
        : FThread([this, body = std::move(Body)] {
              FId = Tid();
              if (body)
                  body();
              FReady.set_value();
              FRelease.get_future().wait();
          })
    {
        FReady.get_future().wait();
    }
    ~TParkedThread() { Join(); }
    pid_t Id() const { return FId; }
    void Join()
    {
        if (FThread.joinable()) {
            FRelease.set_value();
            FThread.join();
        }
    }

private:
    std::promise<void> FReady, FRelease;
    pid_t FId = 0;
    std::thread FThread;
};

TThreadStartInfo CreationHere(const std::string &CreatorText)
{
    TThreadStartInfo info;
    info.CreatorId = Tid();
    info.CreatorText = CreatorText;
    info.StartRoutine = 0x1234;
    info.CreationStack = CaptureStack(64);
    info.StackBounds = {0x1000, 0x9000};
    return info;
}

TEST(ThreadList, ListsLiveThreadsOnly)
{
    pid_t id = 0;
    {
        TParkedThread thread;
        id = thread.Id();
        const std::vector<pid_t> ids = GetThreadList();
        EXPECT_NE(std::find(ids.begin(), ids.end(), getpid()), ids.end());
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
        EXPECT_TRUE(ThreadIsAlive(id));
        // Too small a buffer: filled, and the whole count told.
        pid_t one[1] = {0};
        EXPECT_EQ(GetThreadList(one, 1), ids.size());
        EXPECT_NE(one[0], 0);
    }
    // join() returns as the thread leaves; the kernel drops its task a moment later.
    EXPECT_TRUE(testenv::PollUntil([&] {
        const std::vector<pid_t> after = GetThreadList();
        return std::find(after.begin(), after.end(), id) == after.end();
    })) << "still listed";
    EXPECT_FALSE(ThreadIsAlive(id));
}

// What the interposer registers is what a reader gets; a name set later keeps the creation data,
// and the thread's end drops the entry.
TEST(ThreadNames, CreationDataNamesAndTheEnd)
{
    const TThreadStartInfo creation = CreationHere("created by the test");
    ASSERT_FALSE(creation.CreationStack.empty());
    TParkedThread thread([&] { ThreadStarted(creation); });
    const pid_t id = thread.Id();

    TThreadEntryInfo entry;
    ASSERT_TRUE(GetThreadEntry(id, entry));
    EXPECT_EQ(entry.CreatorId, Tid());
    EXPECT_EQ(entry.StartRoutine, 0x1234u);
    EXPECT_EQ(entry.StackBounds, (TAddrRange{0x1000, 0x9000}));
    ASSERT_EQ(entry.CreationStack.size(), creation.CreationStack.size());
    EXPECT_EQ(entry.CreationStack.front().Address, creation.CreationStack.front().Address);

    pid_t creator = 0;
    uint64_t start = 0;
    EXPECT_EQ(GetThreadName(id, false, &creator, &start), "thread " + Hex(id) + " (created by the test)");
    EXPECT_EQ(creator, Tid());
    EXPECT_EQ(start, 0x1234u);

    SetThreadName(id, "parser");
    EXPECT_EQ(GetThreadName(id), "parser (" + Hex(id) + ")");
    ASSERT_TRUE(GetThreadEntry(id, entry));
    EXPECT_EQ(entry.StartRoutine, 0x1234u);
    SetThreadName(id, "");
    EXPECT_EQ(GetThreadName(id), "thread " + Hex(id) + " (created by the test)");

    ThreadEnded(id);
    EXPECT_FALSE(GetThreadEntry(id, entry));
    EXPECT_EQ(GetThreadName(id), "thread " + Hex(id));
}

// A thread id is reused by a later thread: its registration replaces what the old one left.
TEST(ThreadNames, ARegisteredIdStartsAfresh)
{
    TParkedThread thread;
    const pid_t id = thread.Id();
    SetThreadName(id, "old owner");
    TThreadStartInfo creation = CreationHere("");
    creation.ThreadId = id;
    ThreadStarted(creation);
    EXPECT_EQ(GetThreadName(id), "thread " + Hex(id));
    ThreadEnded(id);
}

// A named thread that ended without saying so is dropped at the next change of the table.
TEST(ThreadNames, DeadThreadsAreDropped)
{
    pid_t id = 0;
    {
        TParkedThread thread([] { SetThreadName(0, "short-lived"); });
        id = thread.Id();
    }
    ASSERT_TRUE(testenv::PollUntil([&] { return !ThreadIsAlive(id); }));
    TThreadEntryInfo entry;
    ASSERT_TRUE(GetThreadEntry(id, entry)); // nothing changed the table since it ended
    EXPECT_EQ(entry.Name, "short-lived");
    SetThreadName(0, "changer");
    EXPECT_FALSE(GetThreadEntry(id, entry));
    SetThreadName(0, "");
}

TEST(ThreadNames, Forms)
{
    // The reporter's own threads are named "-": left out of a report, unnamed elsewhere.
    TParkedThread reporter([] { SetThreadName(0, "-"); });
    EXPECT_EQ(GetThreadName(reporter.Id(), true), "");
    EXPECT_EQ(GetThreadName(reporter.Id(), false), "thread " + Hex(reporter.Id()));
    // The main thread, an unnamed thread, and one the kernel knows by a name of its own.
    EXPECT_EQ(GetThreadName(getpid()), "main thread (" + Hex(getpid()) + ")");
    TParkedThread plain;
    EXPECT_EQ(GetThreadName(plain.Id()), "thread " + Hex(plain.Id()));
    TParkedThread kernelNamed([] { pthread_setname_np(pthread_self(), "vyx-kname"); });
    EXPECT_EQ(GetThreadName(kernelNamed.Id()), "vyx-kname (" + Hex(kernelNamed.Id()) + ")");
    // A given name wins over the kernel's.
    SetThreadName(kernelNamed.Id(), "given");
    EXPECT_EQ(GetThreadName(kernelNamed.Id()), "given (" + Hex(kernelNamed.Id()) + ")");
    SetThreadName(kernelNamed.Id(), "");
    SetThreadName(reporter.Id(), "");
}

// A reader gives up after 50 ms when the table's lock is held (a thread that stopped holding it)
// and names the thread by its id; the writer's calls keep errno.
TEST(ThreadNames, ReaderDoesNotWaitForAHeldTable)
{
    SetThreadName(0, "named");
    const pid_t self = Tid();
    std::promise<void> held, release;
    std::thread holder([&] {
        auto lock = HoldThreadTable();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(GetThreadName(self), "thread " + Hex(self));
    TThreadEntryInfo entry;
    EXPECT_FALSE(GetThreadEntry(self, entry));
    release.set_value();
    holder.join();
    EXPECT_EQ(GetThreadName(self), "named (" + Hex(self) + ")");

    errno = ENOENT;
    SetThreadName(0, "");
    ThreadEnded(self);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
