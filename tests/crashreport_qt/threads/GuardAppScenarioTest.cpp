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

TEST(GuardAppScenario, AnsweringLoopGivesNoFreezeReport)
{
    const auto run = RunScenario("freeze-answering");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_EQ(Find(run.Output, "box:"), std::string::npos) << run.Output;
    EXPECT_NE(Find(run.Output, "periods: 200 200 200"), std::string::npos) << run.Output;
}

} // namespace
