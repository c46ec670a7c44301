// The start connects every port of the reporter's units: none is left at its default where
// the port can be read back.
#include "crashreport/vyxExcept.h"
#include "crashreport/vyxHookPorts.h"
#include "crashreport/vyxPluginPort.h"
#include "crashreport/vyxReportFile.h"
#include "crashreport/vyxReportPorts.h"
#include "crashreport/vyxSend.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The names of the ports StartCrashReporter left as they were before it.
std::string PortsLeftAtDefault()
{
    const TCrashPorts before = CrashPorts();
    const TReportPorts reportBefore = ReportPorts();
    char name[] = "voxtrail";
    char *argv[] = {name, nullptr};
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
    };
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

    const TSendPorts &send = SendPorts();
    if (!send.TempFolder || !send.ReleaseTempFolder || !send.MarkReportSent)
        left += "send ";
    const TReportFilePorts &file = ReportFilePorts();
    if (!file.MarkReportSaved || !file.IsReportSaved || !file.AskFileName)
        left += "report file ";

    // The list units registered their sections in the dispatcher's registry.
    std::string plugins;
    for (const TReportPlugin &plugin : ReportPlugins())
        plugins += plugin.Name + ",";
    for (const char *section : {"hardware", "processes", "modules"})
        if (plugins.find(section) == std::string::npos)
            left += std::string("plug-in ") + section + " ";
    return left;
}

} // namespace

TEST(CrashReporterWiring, StartLeavesNoPortAtItsDefault)
{
    // In a child of its own: the start installs the hooks for good.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        const std::string left = PortsLeftAtDefault();
        const ssize_t written = write(fds[1], left.data(), left.size());
        _exit(written == static_cast<ssize_t>(left.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string left;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        left.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(left, "") << "ports left at their defaults: " << left;
}
