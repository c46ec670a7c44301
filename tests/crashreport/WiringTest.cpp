// The start connects every port of the reporter's units: none is left at its default where
// the port can be read back.
#include "ChildProcess.h"
#include "crashreport/support/vyxTools.h"
#include "crashreport/vyxExcept.h"
#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/capture/vyxHookPorts.h"
#include "crashreport/report/vyxPluginPort.h"
#include "crashreport/deliver/vyxReportFile.h"
#include "crashreport/report/vyxReportPorts.h"
#include "crashreport/deliver/vyxSend.h"
#include "crashreport/capture/vyxThreads.h"

#include <future>
#include <gtest/gtest.h>
#include <string>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vyx;

namespace {

// The names of the ports StartCrashReporter left as they were before it.
std::string PortsLeftAtDefault()
{
    // Both tables are copied before the start, and a port counts as connected only if its value
    // afterwards differs from its own copy.
    const TCrashPorts before = CrashPorts();
    const TReportPorts reportBefore = ReportPorts();
    char name[] = "voxtrail";
    char *argv[] = {name, nullptr};
    // argv ends in a null entry after the single program name, as argc 1 says.
    StartCrashReporter(1, argv);

    std::string left;
    const TCrashPorts &after = CrashPorts();
    const struct
    {
        const char *Name;
        bool Same;
    } crash[] = {
        {"Report", after.Report == before.Report},
        {"Box", after.Box == before.Box},
        {"Close", after.Close == before.Close},
        {"Restart", after.Restart == before.Restart},
        {"ReleaseReserve", after.ReleaseReserve == before.ReleaseReserve},
        {"RestoreReserve", after.RestoreReserve == before.RestoreReserve},
        {"ThreadStarted", after.ThreadStarted == before.ThreadStarted},
        {"ThreadEnding", after.ThreadEnding == before.ThreadEnding},
        {"NameThread", after.NameThread == before.NameThread},
        {"NewReportFolder", after.NewReportFolder == before.NewReportFolder},
        {"SaveReport", after.SaveReport == before.SaveReport},
        {"SendReport", after.SendReport == before.SendReport},
        {"CopyReport", after.CopyReport == before.CopyReport},
        {"WaitForSend", after.WaitForSend == before.WaitForSend},
        {"SnapshotThread", after.SnapshotThread == before.SnapshotThread},
        {"Screenshot", after.Screenshot == before.Screenshot},
    };
    // Each unchanged port adds its name and a space, so an empty result means every port changed.
    for (const auto &port : crash)
        if (port.Same)
            left += std::string(port.Name) + " ";

    const TReportPorts report = ReportPorts();
    if (report.OtherThreads == reportBefore.OtherThreads)
        left += "OtherThreads ";
    if (report.ThreadName == reportBefore.ThreadName)
        left += "ThreadName ";
    if (report.NameThread == reportBefore.NameThread)
        left += "report.NameThread ";
    if (report.StartTimeMs == reportBefore.StartTimeMs)
        left += "StartTimeMs ";
    if (report.ThrowSite == reportBefore.ThrowSite)
        left += "ThrowSite ";
    if (report.TakeScreenshot == reportBefore.TakeScreenshot)
        left += "TakeScreenshot ";

    // The send and report-file ports are checked for being set at all, not for a change.
    const TSendPorts &send = SendPorts();
    if (!send.TempFolder || !send.ReleaseTempFolder || !send.MarkReportSent)
        left += "send ";
    const TReportFilePorts &file = ReportFilePorts();
    if (!file.MarkReportSaved || !file.IsReportSaved || !file.AskFileName)
        left += "report file ";

    // The list units registered their sections in the dispatcher's registry.
    std::string plugins;
    // The names are joined with commas and searched as substrings, so each section passes if any
    // registered name contains it.
    for (const TReportPlugin &plugin : ReportPlugins())
        plugins += plugin.Name + ",";
    for (const char *section : {"hardware", "processes", "modules"})
        if (plugins.find(section) == std::string::npos)
            left += std::string("plug-in ") + section + " ";
    return left;
}

void StartReporter()
{
    char name[] = "voxtrail";
    char *argv[] = {name, nullptr};
    StartCrashReporter(1, argv);
}

// After the start, a thrown and caught exception's report finds the stack of its throw.
std::string ThrowSiteProblem()
{
    StartReporter();
    TExceptionRequest request;
    try {
        throw std::runtime_error("thrown for the report");
    } catch (...) {
        // The exception is caught and stored before the report is made, so the throw site has to
        // be recovered from the stored exception after the stack has unwound.
        request.Object = std::current_exception();
    }
    const std::shared_ptr<TIMEException> exception = TIMEException::Create(request);
    TDAPreStackItem frames;
    if (!PortThrowSite(*exception, frames))
        return "no throw site";
    // An empty string means the check passed; any other text names what was wrong.
    return frames.empty() ? "a throw site without frames" : "";
}

// After the start, a new thread's entry names its creator and holds the creation stack.
std::string ThreadCreationProblem()
{
    StartReporter();
    const pid_t creator = CurrentThreadId();
    TThreadEntryInfo entry;
    bool found = false;
    // The entry is read from inside the new thread with id 0. join() makes the write to found
    // visible before it is read.
    std::thread([&] { found = GetThreadEntry(0, entry); }).join();
    if (!found)
        return "no entry for the new thread";
    std::string problem;
    if (entry.CreatorId != creator)
        problem += "creator " + std::to_string(entry.CreatorId) + " not " + std::to_string(creator) + " ";
    if (entry.CreationStack.empty())
        problem += "no creation stack ";
    if (entry.StartRoutine == 0)
        problem += "no start routine ";
    return problem;
}

// Saved and sent belong to one exception: a later exception, even one made where an earlier one
// lay in memory, starts with neither.
std::string MarksOfAnEarlierExceptionProblem()
{
    StartReporter();
    std::string problem;
    // Each round's exception is released at the end of the loop, so the next one may be made at
    // the same address; a mark kept there must not show up on the new exception.
    for (int round = 0; round < 3; ++round) {
        const std::shared_ptr<TIMEException> exception = TIMEException::Create(TExceptionRequest{});
        // Before any mark is set, the new exception must not count as saved.
        if (ReportFilePorts().IsReportSaved(exception.get()))
            problem += "round " + std::to_string(round) + " starts saved ";
        ReportFilePorts().MarkReportSaved(exception.get());
        SendPorts().MarkReportSent(exception.get());
        if (!ReportFilePorts().IsReportSaved(exception.get()) || !exception->ReportSent())
            problem += "round " + std::to_string(round) + " lost its marks ";
    }
    return problem;
}

// The report's other threads are the program's: a thread of the reporter's own (named "-") is
// left out, an ordinary one is listed.
std::string ReporterThreadsInTheReportProblem()
{
    StartReporter();
    std::promise<pid_t> reporterStarted, programStarted;
    std::promise<void> finished;
    // Both threads wait on the shared future, so they are still running when OtherThreads lists
    // the threads.
    const std::shared_future<void> done = finished.get_future().share();
    std::thread reporter([&] {
        // The name "-" is what makes this thread count as the reporter's own.
        SetThreadName(CurrentThreadId(), "-");
        reporterStarted.set_value(CurrentThreadId());
        done.wait();
    });
    std::thread program([&] {
        programStarted.set_value(CurrentThreadId());
        done.wait();
    });
    // Waiting for both ids ensures that each thread has started, and that the reporter thread is
    // named, before the exception is made.
    const pid_t reporterThread = reporterStarted.get_future().get();
    const pid_t programThread = programStarted.get_future().get();
    TExceptionRequest request;
    request.ThreadId = CurrentThreadId();
    const std::shared_ptr<TIMEException> exception = TIMEException::Create(request);
    bool reporterListed = false, programListed = false;
    for (const TReportThread &thread : ReportPorts().OtherThreads(*exception)) {
        reporterListed = reporterListed || thread.Id == reporterThread;
        programListed = programListed || thread.Id == programThread;
    }
    // The threads are released before they are joined; joining first would block for ever on
    // done.wait().
    finished.set_value();
    reporter.join();
    program.join();
    std::string problem;
    if (reporterListed)
        problem += "the reporter's thread is listed ";
    if (!programListed)
        problem += "the program's thread is missing ";
    return problem;
}

} // namespace

using testenv::InChild;

TEST(CrashReporterWiring, StartLeavesNoPortAtItsDefault)
{
    // InChild returns the function's text; the names it lists are ports the start did not connect.
    const std::string left = InChild(PortsLeftAtDefault);
    EXPECT_EQ(left, "") << "ports left at their defaults: " << left;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True when the build uses the address or thread sanitizer; the throw-site and thread-creation
// tests are skipped then.
constexpr bool kSanitizersOwnTheEntryPoints = true;
#else
constexpr bool kSanitizersOwnTheEntryPoints = false;
#endif

TEST(CrashReporterWiring, ReportFindsTheThrowSiteOfACaughtException)
{
    if (kSanitizersOwnTheEntryPoints)
        GTEST_SKIP() << "under the sanitizers the reporter's stand-ins only pass calls on";
    EXPECT_EQ(InChild(ThrowSiteProblem), "");
}

TEST(CrashReporterWiring, NewThreadRecordsItsCreatorAndCreationStack)
{
    if (kSanitizersOwnTheEntryPoints)
        GTEST_SKIP() << "under the sanitizers the reporter's stand-ins only pass calls on";
    EXPECT_EQ(InChild(ThreadCreationProblem), "");
}

TEST(CrashReporterWiring, SavedAndSentMarksBelongToOneException)
{
    EXPECT_EQ(InChild(MarksOfAnEarlierExceptionProblem), "");
}

TEST(CrashReporterWiring, ReportListsTheProgramsThreadsNotTheReportersOwn)
{
    EXPECT_EQ(InChild(ReporterThreadsInTheReportProblem), "");
}
