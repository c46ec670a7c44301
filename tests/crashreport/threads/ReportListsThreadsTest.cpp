#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/settings/vyxSettings.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace vyx;

namespace {

// The handler thread, the calculation thread and the send thread use an exception's lists
// at once: every change must land, and the key the list writes back must always be a whole
// persisted form (never one torn between two changes).
TEST(ReportListsThreadsTest, ConcurrentChangesAllLandAndTheKeyStaysWhole)
{
    TExceptionRequest request;
    request.Object = std::make_exception_ptr(42);
    auto exception = TIMEException::Create(request);
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                exception->FieldList().Add(name, "a|b");
                exception->AttachmentList().Add("/tmp/" + name + ".txt");
                TIMEFields read;
                read.LoadPersisted(exception->AddFields());
                for (int k = 0; k < read.Count(); ++k)
                    if (read.ItemValue(k) != "a|b")
                        torn = true;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(exception->FieldList().Count(), kThreads * kRounds);
    EXPECT_EQ(exception->AttachmentList().Count(), kThreads * kRounds);
    TIMEFields read;
    read.LoadPersisted(exception->AddFields());
    EXPECT_EQ(read.Count(), kThreads * kRounds);
}

// Ending an exception while its calculation runs waits for the thread to see the stop.
TEST(ReportListsThreadsTest, CalculationStopsBeforeTheExceptionEnds)
{
    TExceptionRequest request;
    auto exception = TIMEException::Create(request);
    std::atomic<int> steps{0};
    std::atomic<bool> ended{false};
    ASSERT_TRUE(exception->StartCalculation([&](const std::atomic<bool> &Stop) {
        while (!Stop.load())
            steps.fetch_add(1);
        ended = true;
    }));
    while (steps.load() == 0)
        std::this_thread::yield();
    exception.reset();
    EXPECT_TRUE(ended.load());
}

} // namespace
