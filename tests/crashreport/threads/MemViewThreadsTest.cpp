#include "crashreport/support/MemView.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vyx;

namespace {

uint64_t AddrOf(const void *P)
{
    return uint64_t(reinterpret_cast<uintptr_t>(P));
}

// The report is built on one thread while others may read too (a freeze watch, a second
// crash): reads through the one pipe of a view must never get each other's bytes.
TEST(MemViewThreadsTest, ConcurrentPipeReadsGetTheirOwnBytes)
{
    const TLiveMemView view(TLiveMemView::TWay::Pipe);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void *hole = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);

    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0}, unexpectedFailures{0}, unexpectedSuccesses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread's own bytes, of a length that spans several pipe chunks now and then.
            std::vector<uint8_t> mine(size_t(100 + t * 1500), uint8_t(t + 1));
            std::vector<uint8_t> got(mine.size());
            for (int round = 0; round < kRounds; ++round) {
                const size_t n = 1 + size_t(round * 37) % mine.size();
                if (!view.Read(AddrOf(mine.data()), got.data(), n))
                    ++unexpectedFailures;
                else if (!std::equal(got.begin(), got.begin() + std::ptrdiff_t(n), mine.begin()))
                    ++wrong;
                if (round % 16 == 0 && view.Read(AddrOf(hole), got.data(), 8))
                    ++unexpectedSuccesses;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    munmap(hole, page);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(unexpectedFailures.load(), 0);
    EXPECT_EQ(unexpectedSuccesses.load(), 0);
}

} // namespace
