// The hooks in a real crashing process: each case runs the scenario program once and reads its
// exit status, the box port's lines and the default report on stderr.
#include "../ReportText.h"
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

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

// kill -SEGV from another process may land on one of the reporter's own threads: it is reported
// all the same, as sent by that process, and the box's answer ends the program.
TEST(HooksScenario, ASignalSentToAReporterThreadIsReportedAsSent)
{
    const auto run = RunScenario("sent-to-reporter-thread", "close");
    EXPECT_EQ(run.Exit, 1) << run.Output;
    EXPECT_NE(run.Output.find("box: class=EAccessViolation"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("sent by process"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find("was not reported"), std::string::npos) << run.Output;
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
        // Its stack for the handler is given when the reporter starts.
        {"overflow-early-thread", "box: class=EAccessViolation source=15", "Access violation"},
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

// A run of a scenario with the whole report ("report"): every state the report's callback was
// told (whether complete, and each section's title with " [soon]" or " [done]"), and the report.
struct TReportRun
{
    testenv::TCommandResult Run;
    std::vector<std::pair<bool, std::vector<std::string>>> Told;
    std::string Report;

    std::string Header(const std::string &Name) const
    {
        const size_t at = Report.find("\r\n" + Name + " ");
        if (at == std::string::npos)
            return {};
        const size_t value = Report.find(": ", at) + 2;
        return Report.substr(value, Report.find("\r\n", value) - value);
    }
};

TReportRun RunReport(const std::string &Scenario)
{
    TReportRun r;
    r.Run = RunScenario(Scenario, "report");
    std::istringstream lines(r.Run.Output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("told: complete="))
            continue;
        std::vector<std::string> sections;
        std::istringstream parts(line.substr(line.find('\t') == std::string::npos ? line.size() : line.find('\t') + 1));
        for (std::string part; std::getline(parts, part, '\t');)
            sections.push_back(part);
        r.Told.emplace_back(line[15] == '1', sections);
    }
    const size_t begin = r.Run.Output.find("report:\n"), end = r.Run.Output.find("\nreport end\n");
    if (begin != std::string::npos && end != std::string::npos)
        r.Report = r.Run.Output.substr(begin + 8, end - begin - 8);
    return r;
}

bool AllSoon(const std::vector<std::string> &Sections)
{
    for (const std::string &section : Sections)
        if (!section.ends_with(" [soon]"))
            return false;
    return !Sections.empty();
}

std::string WithoutMark(const std::string &Section)
{
    return Section.substr(0, Section.rfind(" ["));
}

// The whole report of a crash from code: the callback is told the placeholders of every
// section first, in the report's order, then each section done, then complete, once, last. The
// checksum has its three values and is the same in a second run; the raising function is in
// the stack of the exception's thread.
TEST(HooksScenario, WholeReportOfTerminateAndOfAWorkersThrow)
{
    struct TCase
    {
        const char *Scenario;
        const char *Class;
        const char *Raiser;
    } cases[] = {
        {"terminate-none", "BcbTermination", "ScenarioTerminatingFunction"},
        {"throw-worker", "std::runtime_error", "ScenarioThrowingFunction"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Scenario);
        const TReportRun first = RunReport(c.Scenario);
        EXPECT_EQ(first.Run.Exit, 1) << first.Run.Output;
        ASSERT_FALSE(first.Report.empty()) << first.Run.Output;
        ASSERT_GE(first.Told.size(), 3u) << first.Run.Output;

        // Complete once, in the last state, which is the report the box got.
        for (size_t i = 0; i + 1 < first.Told.size(); ++i)
            EXPECT_FALSE(first.Told[i].first) << i;
        const std::vector<std::string> &final = first.Told.back().second;
        EXPECT_TRUE(first.Told.back().first);
        ASSERT_FALSE(final.empty());
        EXPECT_NE(final.front().find(", exception location: "), std::string::npos) << final.front();
        for (const std::string &section : final)
            EXPECT_TRUE(section.ends_with(" [done]")) << section;

        // Every placeholder, in the final order, before any section is done.
        size_t placeholders = 0;
        while (placeholders < first.Told.size() && first.Told[placeholders].second.size() < final.size())
            ++placeholders;
        ASSERT_LT(placeholders, first.Told.size());
        const std::vector<std::string> &soon = first.Told[placeholders].second;
        EXPECT_TRUE(AllSoon(soon)) << first.Run.Output;
        ASSERT_EQ(soon.size(), final.size());
        for (size_t i = 0; i < final.size(); ++i)
            EXPECT_EQ(WithoutMark(soon[i]), WithoutMark(final[i])) << i;
        for (size_t i = 0; i < placeholders; ++i)
            EXPECT_TRUE(first.Told[i].second.empty() || AllSoon(first.Told[i].second)) << i;
        // Sections are done one at a time, in the report's order.
        for (size_t i = placeholders + 1; i < first.Told.size(); ++i) {
            const auto &state = first.Told[i].second;
            for (size_t k = 1; k < state.size(); ++k)
                EXPECT_FALSE(state[k].ends_with(" [done]") && state[k - 1].ends_with(" [soon]")) << i << " " << k;
        }

        EXPECT_EQ(first.Header("exception class"), c.Class);
        const std::string crc = first.Header("callstack crc");
        EXPECT_EQ(crc.size(), 31u) << crc;
        EXPECT_NE(crc.substr(0, 9), "$00000000") << "no stack was walked";
        const auto sections = testenv::SectionsOf(first.Report);
        ASSERT_EQ(sections.size(), final.size()) << first.Report;
        EXPECT_EQ(sections.front().first, WithoutMark(final.front()));
        std::string exceptionThread;
        for (const std::string &line : sections.front().second)
            exceptionThread += line + "\n";
        EXPECT_NE(exceptionThread.find(c.Raiser), std::string::npos) << first.Report;

        const TReportRun second = RunReport(c.Scenario);
        EXPECT_EQ(second.Header("callstack crc"), crc) << second.Run.Output;
    }
}

// Two threads that fault at the same moment: the report is of one of them, and lists the other
// with its own fault, its location and its stack from the faulting function (not from inside
// the crash handler it waits in).
TEST(HooksScenario, TwoThreadsFaultingTogetherAreBothNamedInTheReport)
{
    const TReportRun run = RunReport("segv-two-threads");
    EXPECT_EQ(run.Run.Exit, 1) << run.Run.Output;
    ASSERT_FALSE(run.Report.empty()) << run.Run.Output;
    EXPECT_EQ(run.Run.Output.find("did not"), std::string::npos) << run.Run.Output;

    struct TFaultSection
    {
        std::string Title, Body;
    };
    std::vector<TFaultSection> faults;
    for (const auto &[title, lines] : testenv::SectionsOf(run.Report)) {
        if (title.find(", exception location: ") == std::string::npos)
            continue;
        std::string body;
        for (const std::string &line : lines)
            body += line + "\n";
        faults.push_back({title, body});
    }
    ASSERT_EQ(faults.size(), 2u) << run.Report;
    const TFaultSection &reported = faults[0], &other = faults[1];
    EXPECT_TRUE(other.Body.starts_with(">> EAccessViolation: Access violation at address $")) << other.Body;

    // Each faulting function is the location of one section and heads its stack.
    const char *functions[] = {"ScenarioFaultingFunction", "ScenarioSecondFaultingFunction"};
    const bool firstReported = reported.Title.ends_with(std::string(" ") + functions[0]);
    const std::string reportedFunction = functions[firstReported ? 0 : 1];
    const std::string otherFunction = functions[firstReported ? 1 : 0];
    EXPECT_NE(reported.Title.find(reportedFunction), std::string::npos) << reported.Title;
    EXPECT_NE(reported.Body.find(reportedFunction), std::string::npos) << reported.Body;
    EXPECT_NE(other.Title.find(otherFunction), std::string::npos) << other.Title;
    const size_t firstFrame = other.Body.find('\n') + 1;
    EXPECT_NE(other.Body.substr(firstFrame, other.Body.find('\n', firstFrame) - firstFrame).find(otherFunction),
              std::string::npos)
        << other.Body;

    // The exception's message is the reported thread's; the other's fault is in its section.
    const std::string reportedTarget = firstReported ? "$0000000000000010" : "$0000000000000018";
    const std::string otherTarget = firstReported ? "$0000000000000018" : "$0000000000000010";
    EXPECT_NE(run.Header("exception message").find("Write of address " + reportedTarget), std::string::npos)
        << run.Report;
    EXPECT_NE(other.Body.find("Write of address " + otherTarget), std::string::npos) << other.Body;
}

// OpenSSL is loaded by a send over TLS alone, not by the reporter's start: a fault that comes
// before any send is reported whole, and the report's modules show that the library was not in
// the process.
TEST(HooksScenario, AFaultBeforeTheTlsLibraryIsLoadedIsReportedWhole)
{
    const TReportRun run = RunReport("segv-worker");
    EXPECT_EQ(run.Run.Exit, 1) << run.Run.Output;
    ASSERT_FALSE(run.Told.empty()) << run.Run.Output;
    EXPECT_TRUE(run.Told.back().first) << run.Run.Output;
    const size_t modules = run.Report.find("modules:");
    ASSERT_NE(modules, std::string::npos) << run.Report;
    const std::string listed = run.Report.substr(modules, run.Report.find("\r\n\r\n", modules) - modules);
    EXPECT_NE(listed.find("libc.so.6"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("libssl"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("libcrypto"), std::string::npos) << listed;
}

} // namespace
