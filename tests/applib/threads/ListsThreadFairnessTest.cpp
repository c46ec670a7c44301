// A reader is not held up by a writer that takes the lock again and again (a worker filling a
// list in many short brackets while the GUI thread paints it).
#include "applib/ListsThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(ReadWriteLockFairness, AWaitingReaderGoesBeforeTheNextWrite)
{
    TMultiReadExclusiveWriteSynchronizer lock;
    std::atomic<bool> asking{false};
    std::atomic<bool> readerIn{false};

    lock.BeginWrite();
    std::thread reader([&] {
        asking = true;
        lock.BeginRead();
        readerIn = true;
        lock.EndRead();
    });
    while (!asking)
        std::this_thread::yield();
    // Time for the reader to start waiting (a pause, not a measurement).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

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
