// The hooks in a real crashing process: each case runs the scenario program once and reads its
// exit status, the box port's lines and the default report on stderr.
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The sanitizers keep their own handlers for the fatal signals unless told to leave them to
// the program.
std::string SanitizerOptions()
{
    const std::string signals = "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:"
                                "handle_sigill=0:allow_user_segv_handler=1";
    return "ASAN_OPTIONS=" + signals + ":detect_leaks=0 TSAN_OPTIONS=" + signals +
           ":report_signal_unsafe=0 ";
}

testenv::TCommandResult RunScenario(const std::string &Scenario, const std::string &Answer = "none")
{
    return testenv::RunCommand(SanitizerOptions() + HOOKS_SCENARIO + std::string(" ") + Scenario + " " +
                               Answer);
}

TEST(HooksScenario, WorkerFaultIsReportedAndClosesOrRestartsAsTheBoxSays)
{
    struct TCase
    {
        const char *Answer;
        int Exit;
    } cases[] = {{"none", 1}, {"close", 1}, {"restart", 2}, {"continue", 1}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Answer);
        const auto run = RunScenario("segv-worker", c.Answer);
        EXPECT_EQ(run.Exit, c.Exit) << run.Output;
        EXPECT_NE(run.Output.find("box: class=EAccessViolation source=15 continuable=0"), std::string::npos)
            << run.Output;
        EXPECT_NE(run.Output.find("Write of address $0000000000000010"), std::string::npos) << run.Output;
        EXPECT_NE(run.Output.find("ScenarioFaultingFunction"), std::string::npos) << run.Output;
        EXPECT_EQ(run.Output.find("scenario ended"), std::string::npos) << run.Output;
    }
}

TEST(HooksScenario, FatalEventsAreReportedWithTheirClassAndText)
{
    struct TCase
    {
        const char *Scenario;
        const char *Box;
        const char *Text;
    } cases[] = {
        {"overflow-worker", "box: class=EAccessViolation source=15", "Access violation"},
        {"abort", "box: class=EAbnormalTermination source=15", "Abnormal program termination"},
        {"assert", "box: class=EAbnormalTermination source=15",
         "Assertion `Name == \"the assertion's text\"' failed."},
        {"terminate-active", "box: class=std::runtime_error source=2 continuable=0",
         "Exception message: escaped a noexcept function"},
        {"terminate-none", "box: class=BcbTermination source=2 continuable=0",
         "Exception message: Abnormal program termination"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Scenario);
        const auto run = RunScenario(c.Scenario);
        EXPECT_EQ(run.Exit, 1) << run.Output;
        EXPECT_NE(run.Output.find(c.Box), std::string::npos) << run.Output;
        EXPECT_NE(run.Output.find(c.Text), std::string::npos) << run.Output;
    }
}

TEST(HooksScenario, LibraryThreadThrowIsReportedWithItsThrowSiteAndGoesOn)
{
    const auto run = RunScenario("library-thread");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_NE(run.Output.find("box: class=std::runtime_error source=16 continuable=1"), std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("libvyx_throwing_lib.so"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("scenario ended"), std::string::npos) << run.Output;
}

TEST(HooksScenario, QuietEndsReportNothing)
{
    for (const char *scenario : {"quiet-threads", "break-thread"}) {
        SCOPED_TRACE(scenario);
        const auto run = RunScenario(scenario);
        EXPECT_EQ(run.Exit, 0) << run.Output;
        EXPECT_EQ(run.Output.find("box:"), std::string::npos) << run.Output;
        EXPECT_NE(run.Output.find("scenario ended"), std::string::npos) << run.Output;
    }
}

TEST(HooksScenario, ForkChildDiesOfItsFaultAndTheParentReportsNothing)
{
    const auto run = RunScenario("fork-segv");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_NE(run.Output.find("child signal=11"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find("box:"), std::string::npos) << run.Output;
}

TEST(HooksScenario, ReportHangingOnTheCrashedThreadsLockEndsWithTheMinimalReport)
{
    const auto run = RunScenario("stalled-report");
    EXPECT_EQ(run.Exit, 1) << run.Output;
    EXPECT_NE(run.Output.find("The crash report could not be made in time.\nSignal: 11\nSource: 15"),
              std::string::npos)
        << run.Output;
    EXPECT_EQ(run.Output.find("box:"), std::string::npos) << run.Output;
}

} // namespace
