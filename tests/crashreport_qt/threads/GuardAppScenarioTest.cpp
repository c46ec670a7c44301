// The application guard in a real program: the scenario program runs once per case, and its
// exit status and lines tell what the reporter did.
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>
#include <string>

namespace {

testenv::TCommandResult RunScenario(const std::string &Scenario)
{
    return testenv::RunCommand("QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 " +
                               std::string(GUARD_SCENARIO) + " " + Scenario);
}

size_t Find(const std::string &Output, const std::string &Text)
{
    return Output.find(Text);
}

TEST(GuardAppScenario, ThrowOutOfAnEventHandlerIsReportedAndTheLoopGoesOn)
{
    const auto run = RunScenario("event-throw");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_NE(Find(run.Output, "box: class=std::runtime_error source=5 continuable=1 sender-is-receiver=1"),
              std::string::npos)
        << run.Output;
    // The handler that wants the main thread ran there while the main thread waited.
    EXPECT_NE(Find(run.Output, "handler on the main thread=1"), std::string::npos) << run.Output;
    EXPECT_NE(Find(run.Output, "the loop went on"), std::string::npos) << run.Output;
    EXPECT_NE(Find(run.Output, "scenario ended"), std::string::npos) << run.Output;
}

TEST(GuardAppScenario, QuitWhileWaitingEndsTheWaitAndTheHandlerStillSignalsSafely)
{
    const auto run = RunScenario("quit-during-wait");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    const size_t waitEnded = Find(run.Output, "the wait ended");
    const size_t boxReturned = Find(run.Output, "box returned after the wait ended");
    ASSERT_NE(waitEnded, std::string::npos) << run.Output;
    ASSERT_NE(boxReturned, std::string::npos) << run.Output;
    EXPECT_LT(waitEnded, boxReturned);
    EXPECT_NE(Find(run.Output, "scenario ended"), std::string::npos) << run.Output;
}

TEST(GuardAppScenario, BlockedMainThreadGivesAFreezeReportAndTheNextPeriodIsLonger)
{
    const auto run = RunScenario("freeze");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_NE(Find(run.Output, "box: class=Unknown source=1 continuable=1"), std::string::npos) << run.Output;
#if !defined(__SANITIZE_THREAD__)
    // The thread sanitizer hands the snapshot's signal over later, from its own frames.
    EXPECT_NE(Find(run.Output, "FrozenInTheEventHandler"), std::string::npos) << run.Output;
#endif
    EXPECT_NE(Find(run.Output, "periods: 200 200 200 200 200 200 200 200 200 200 300 "), std::string::npos)
        << run.Output;
}

// The wired report of a freeze: the main thread's section says where the snapshot found it and
// walks its whole stack, down through the event handler it is blocked in.
TEST(GuardAppScenario, FreezeReportWalksTheBlockedMainThread)
{
    const auto run = RunScenario("freeze-report");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    const size_t start = Find(run.Output, "report:\n");
    const size_t end = Find(run.Output, "\nend of report");
    ASSERT_NE(start, std::string::npos) << run.Output;
    ASSERT_NE(end, std::string::npos) << run.Output;
    const std::string report = run.Output.substr(start, end - start);
    const size_t location = Find(report, ", exception location: ");
    ASSERT_NE(location, std::string::npos) << report;
    EXPECT_NE(report.compare(location + 22, 16, "0000000000000000"), 0) << report;
    const size_t sectionEnd = report.find("\r\n\r\n", location);
    const std::string mainThread = report.substr(location, sectionEnd - location);
    EXPECT_EQ(mainThread.find("stack not accessible"), std::string::npos) << report;
#if !defined(__SANITIZE_THREAD__)
    // The thread sanitizer hands the snapshot's signal over later, from its own frames.
    EXPECT_NE(mainThread.find("FrozenInTheEventHandler"), std::string::npos) << report;
    // Down through the event loop to the program's own main.
    EXPECT_NE(mainThread.find("QCoreApplication::exec"), std::string::npos) << report;
    EXPECT_NE(mainThread.find(" main\r\n"), std::string::npos) << report;
#endif
}

TEST(GuardAppScenario, AnsweringLoopGivesNoFreezeReport)
{
    const auto run = RunScenario("freeze-answering");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_EQ(Find(run.Output, "box:"), std::string::npos) << run.Output;
    EXPECT_NE(Find(run.Output, "periods: 200 200 200"), std::string::npos) << run.Output;
}

} // namespace
