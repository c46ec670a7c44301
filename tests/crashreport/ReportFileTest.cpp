// The bug-report file over real files: folding repeats, the size cap, the names, and two
// processes saving at once.

#include "PythonPeer.h"

#include "crashreport/vyxReportFile.h"
#include "crashreport/vyxSettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace peertest;

namespace {

struct TReportFacts
{
    std::string Crc = "1111111111111111111111111111111"; // 31 characters
    std::string ExceptionClass = "EAccessViolation";
    std::string Version = "1.2.3";
    std::string ExecDate = "2026-12-01 10:00:00";
    std::string Padding;
};

TReportFacts WithCrc(std::string Crc)
{
    TReportFacts f;
    f.Crc = std::move(Crc);
    return f;
}

TReportFacts WithVersion(std::string Version, std::string ExecDate = "2026-12-01 10:00:00")
{
    TReportFacts f;
    f.Version = std::move(Version);
    f.ExecDate = std::move(ExecDate);
    return f;
}

std::string MakeReport(const TReportFacts &F)
{
    std::string r = "date/time         : 2026-12-13, 02:00:00, 5ms\r\n"
                    "executable        : voxtrail\r\n"
                    "current module    : voxtrail\r\n"
                    "version           : " + F.Version + "\r\n"
                    "exec. date/time   : " + F.ExecDate + "\r\n"
                    "module date/time  : " + F.ExecDate + "\r\n"
                    "callstack crc     : " + F.Crc + "\r\n";
    if (!F.ExceptionClass.empty())
        r += "exception class   : " + F.ExceptionClass + "\r\n";
    r += "exception message : Access violation\r\n\r\nmain thread:\r\n  frame" + F.Padding;
    return r;
}

int CountOf(const std::string &Text, const std::string &Part)
{
    int n = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1))
        ++n;
    return n;
}

class ReportFileTest : public ::testing::Test
{
protected:
    bool Save(const std::string &Report) { return SaveBugReportWith(FFile, Report, FSettings); }
    std::string File() const { return ReadWholeFile(FFile); }

    TTempFolder FDir;
    std::string FFile = FDir / "bugreport.txt";
    TIMESettings FSettings;
};

TEST_F(ReportFileTest, NewFileGetsTheReportAndAnEmptyLine)
{
    const std::string report = MakeReport({});
    ASSERT_TRUE(Save(report));
    EXPECT_EQ(File(), report + "\r\n\r\n");
    EXPECT_EQ(GetReportField(File(), "count"), "");
}

TEST_F(ReportFileTest, RepeatsFoldIntoOneCountedReportAtTheEnd)
{
    TReportFacts other;
    other.Crc = "2222222222222222222222222222222";
    const std::string report = MakeReport({});
    ASSERT_TRUE(Save(report));
    ASSERT_TRUE(Save(MakeReport(other)));
    ASSERT_TRUE(Save(report));
    ASSERT_TRUE(Save(report));
    const std::string file = File();
    EXPECT_EQ(CountOf(file, "\ndate/time ") + (file.rfind("date/time ", 0) == 0), 2);
    EXPECT_EQ(file.substr(0, MakeReport(other).size()), MakeReport(other)); // the other one first
    EXPECT_NE(file.find("callstack crc     : " + TReportFacts{}.Crc + "\r\ncount             : 3\r\n"),
              std::string::npos)
        << file;
}

TEST_F(ReportFileTest, WhatCountsAsTheSameCrash)
{
    const std::string first9 = "123456789";
    const struct
    {
        const char *Name;
        int Definition;
        TReportFacts Old, New;
        bool Folds;
    } cases[] = {
        {"first 9 agree, definition 0", 0, WithCrc(first9 + std::string(22, 'a')), WithCrc(first9 + std::string(22, 'b')), true},
        {"first 9 agree, definition 1", 1, WithCrc(first9 + std::string(22, 'a')), WithCrc(first9 + std::string(22, 'b')), false},
        {"no version, same dates", 1, WithVersion(""), WithVersion(""), true},
        {"no version, other date", 1, WithVersion(""), WithVersion("", "2026-12-02 10:00:00"), false},
        {"version, other date", 1, {}, WithVersion("1.2.3", "2026-12-02 10:00:00"), true},
        {"other version", 1, {}, WithVersion("1.2.4"), false},
        {"key not 31 long", 2, WithCrc("123"), WithCrc("123"), false},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(FFile);
        FSettings.SetDupExceptDef(c.Definition);
        ASSERT_TRUE(Save(MakeReport(c.Old)));
        ASSERT_TRUE(Save(MakeReport(c.New)));
        EXPECT_EQ(CountOf(File(), "\ndate/time ") + (File().rfind("date/time ", 0) == 0), c.Folds ? 1 : 2) << c.Name;
        EXPECT_EQ(GetReportField(File(), "count"), c.Folds ? "2" : "") << c.Name;
    }
    FSettings.SetDupExceptDef(1);
    FSettings.SetNoDupExcepts(false);
    std::filesystem::remove(FFile);
    ASSERT_TRUE(Save(MakeReport({})));
    ASSERT_TRUE(Save(MakeReport({})));
    EXPECT_EQ(CountOf(File(), "\ndate/time ") + (File().rfind("date/time ", 0) == 0), 2) << "folding switched off";
}

TEST_F(ReportFileTest, CapCutsOldestReportsBeforeTheAppend)
{
    // Reports of about 1000 bytes until the file is one byte over the cap.
    std::string file;
    for (int i = 0; file.size() < 100001; ++i) {
        TReportFacts f;
        f.Crc = std::to_string(1000000 + i) + std::string(24, 'c');
        f.Padding = std::string(900, 'p');
        file += MakeReport(f) + "\r\n\r\n";
    }
    file.resize(100001 - 4);
    file += "\r\n\r\n";
    WriteWholeFile(FFile, file);
    const std::string report = MakeReport({});
    ASSERT_TRUE(Save(report));
    const std::string after = File();
    EXPECT_LT(after.size() - report.size() - 4, 75000u);
    EXPECT_GT(after.size() - report.size() - 4, 70000u);
    EXPECT_EQ(after.rfind("date/time", 0), 0u) << "cut at a report's start";
    EXPECT_EQ(after.substr(after.size() - report.size() - 4), report + "\r\n\r\n");
}

TEST_F(ReportFileTest, LargeNewestReportStillKeepsTheFileBounded)
{
    for (int i = 0; i < 5; ++i) {
        TReportFacts f;
        f.Crc = std::to_string(1000000 + i) + std::string(24, 'c');
        f.Padding = std::string(80000, 'p');
        ASSERT_TRUE(Save(MakeReport(f)));
        EXPECT_LE(File().size(), 2 * (MakeReport(f).size() + 4)) << i;
    }
}

TEST_F(ReportFileTest, WithoutAppendingOnlyTheNewestStays)
{
    FSettings.SetAppendBugReps(false);
    ASSERT_TRUE(Save(MakeReport(WithCrc("x"))));
    ASSERT_TRUE(Save(MakeReport(WithCrc("y"))));
    EXPECT_EQ(File(), MakeReport(WithCrc("y")) + "\r\n\r\n");
}

TEST_F(ReportFileTest, RelativeNameLandsInASubfolderOfTheDataFolder)
{
    SetBugReportFolder(FDir / "data");
    FSettings.SetBugRepFile("sub/%appname%.txt");
    ASSERT_TRUE(SaveBugReport("", MakeReport({}), nullptr, true, &FSettings));
    EXPECT_TRUE(std::filesystem::exists(FDir / "data/sub/crashreport_tests.txt"));
    // Without NoDialog a relative name asks the save dialog; none is there: nothing is saved.
    EXPECT_FALSE(SaveBugReport("", MakeReport({}), nullptr, false, &FSettings));
    FSettings.SetBugRepFile("\\abs\\%appname%.txt");
    EXPECT_EQ(ResolveBugReportFile(ExpandBugRepFile(FSettings)), "/abs/crashreport_tests.txt");
    SetBugReportFolder("");
}

TEST_F(ReportFileTest, TwoProcessesSavingAtOnceBothGetTheirReport)
{
    ASSERT_TRUE(Save(MakeReport(WithCrc("first"))));
    // This process holds the lock, as a save in progress does, while two others start theirs.
    const int fd = open(FFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::vector<pid_t> children;
    for (const char *crc : {"second", "third"}) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(Save(MakeReport(WithCrc(crc))) ? 0 : 1);
        children.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(fd, LOCK_UN);
    close(fd);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string file = File();
    EXPECT_EQ(CountOf(file, "\ndate/time ") + (file.rfind("date/time ", 0) == 0), 3);
    for (const char *crc : {"first", "second", "third"})
        EXPECT_NE(file.find(std::string(": ") + crc + "\r\n"), std::string::npos) << crc;
}

TEST(ReportFieldTest, ReadAndInsert)
{
    std::string report = "date/time    : now\r\ncallstack crc: abc\r\nempty        :\r\nbare line\r\n";
    EXPECT_EQ(GetReportField(report, "date/time"), "now");
    EXPECT_EQ(GetReportField(report, "callstack crc"), "abc");
    EXPECT_EQ(GetReportField(report, "empty"), "");
    EXPECT_EQ(GetReportField(report, "bare"), "");
    EXPECT_EQ(GetReportField(report, "missing"), "");
    InsertReportField(report, "count", "callstack crc", "2");
    EXPECT_NE(report.find("callstack crc: abc\r\ncount        : 2\r\n"), std::string::npos) << report;
    const std::string before = report;
    InsertReportField(report, "count", "bare line", "3");
    EXPECT_EQ(report, before);
}

} // namespace

namespace {

TEST(RestartTest, NewInstanceGetsTheArgumentsTheHandOverAndNoOtherDescriptor)
{
    TTempFolder dir;
    const std::string out = dir / "arrived";
    std::vector<std::string> args{RESTART_PROBE, out, "two words", "--third"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the standard descriptors, as a started program has them.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        closefrom(3);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string arrived = ReadWholeFile(out);
    EXPECT_NE(arrived.find("handover=history\n"), std::string::npos) << arrived;
    EXPECT_NE(arrived.find("args=" + args[0] + "|" + out + "|two words|--third\n"), std::string::npos) << arrived;
    EXPECT_NE(arrived.find("fds=0,1,2,\n"), std::string::npos) << arrived;
}

} // namespace

namespace {

TEST(RestartTest, CloseEndsAtOnceWithExitCodeOne)
{
    const pid_t pid = fork();
    if (pid == 0)
        CloseApplication();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
