// A reader is not held up by a writer that takes the lock again and again (a worker filling a
// list in many short brackets while the GUI thread paints it).
#include "applib/ListsThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(ReadWriteLockFairness, AWaitingReaderGoesBeforeTheNextWrite)
{
    TMultiReadExclusiveWriteSynchronizer lock;
    std::atomic<bool> readerIn{false};

    lock.BeginWrite();
    std::thread reader([&] {
        lock.BeginRead();
        readerIn = true;
        lock.EndRead();
    });
    // Until the reader waits inside the lock.
    while (lock.WaitingCount() == 0)
        std::this_thread::yield();

    // The writer lets go and asks again at once, as a worker's next bracket does: the reader
    // that waited must have been let in first.
    int writes = 0;
    while (!readerIn && writes < 1000) {
        lock.EndWrite();
        lock.BeginWrite();
        ++writes;
    }
    lock.EndWrite();
    reader.join();
    EXPECT_TRUE(readerIn);
    EXPECT_EQ(writes, 1);
}
