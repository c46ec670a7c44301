// The bug-report file over real files: folding repeats, the size cap, the names, and two
// processes saving at once.

#include "PythonPeer.h"

#include "crashreport/deliver/vyxReportFile.h"
#include "crashreport/settings/vyxSettings.h"
#include "support/PollUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vyx;

using namespace peertest;
using testenv::PollUntil;

namespace {

// Whether the process has the file at Path open.
bool HasOpen(pid_t Pid, const std::string &Path)
{
    struct stat file{};
    if (stat(Path.c_str(), &file) != 0)
        return false;
    const std::string folder = "/proc/" + std::to_string(Pid) + "/fd";
    DIR *dir = opendir(folder.c_str());
    bool found = false;
    while (dirent *e = dir && !found ? readdir(dir) : nullptr) {
        struct stat open{};
        found = e->d_name[0] != '.' && stat((folder + "/" + e->d_name).c_str(), &open) == 0 &&
                open.st_dev == file.st_dev && open.st_ino == file.st_ino;
    }
    if (dir)
        closedir(dir);
    return found;
}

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
    const int fd = open((FFile + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "a save leaves its lock file beside the report file";
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::vector<pid_t> children;
    for (const char *crc : {"second", "third"}) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(fd); // the lock stays with this process's descriptor
            _exit(Save(MakeReport(WithCrc(crc))) ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Let go once both have the lock file open, waiting for the lock.
    for (pid_t pid : children)
        EXPECT_TRUE(PollUntil([&] { return HasOpen(pid, FFile + ".lock"); })) << pid;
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

// The names in Folder other than the report file and its lock file: a failed save leaves no
// file of its own behind.
std::vector<std::string> StrayFiles(const std::string &Folder)
{
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(Folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "bugreport.txt" && name != "bugreport.txt.lock")
            out.push_back(name);
    }
    return out;
}

// Runs Save in a child whose files may grow to Limit bytes at most (as on a disk with that
// much room left); the child's result.
bool SaveWithRoomFor(rlim_t Limit, const std::function<bool()> &Save)
{
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{Limit, Limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(Save() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ReportFileTest, AFullDiskLeavesTheOldFileWhole)
{
    FSettings.SetBugRepFileSize(0);
    std::string old;
    for (int i = 0; old.size() < 117000; ++i) {
        TReportFacts f;
        f.Crc = std::to_string(1000000 + i) + std::string(24, 'c');
        f.Padding = std::string(4000, 'p');
        old += MakeReport(f) + "\r\n\r\n";
    }
    old += MakeReport({}) + "\r\n\r\n";
    WriteWholeFile(FFile, old);
    // A new crash, and a repeat of the last one that folds into it: neither fits.
    for (const TReportFacts &facts : {WithCrc("2222222222222222222222222222222"), TReportFacts{}}) {
        EXPECT_FALSE(SaveWithRoomFor(8192, [&] { return Save(MakeReport(facts)); })) << facts.Crc;
        EXPECT_EQ(File(), old) << facts.Crc;
        EXPECT_EQ(StrayFiles(FDir.Path()), std::vector<std::string>{}) << facts.Crc;
    }
    // With room again the fold goes through.
    ASSERT_TRUE(Save(MakeReport({})));
    EXPECT_EQ(CountOf(File(), "count             : 2\r\n"), 1);
}

TEST_F(ReportFileTest, ALaterSaveOfTheSameReportReplacesItsEntryAndARemovalPutsBackWhatItFolded)
{
    const std::string other = MakeReport(WithCrc("3333333333333333333333333333333")) + "\r\n\r\n";
    const std::string earlier = MakeReport({}) + "\r\n\r\n";
    WriteWholeFile(FFile, earlier + other);
    // The store before the box folds into the earlier report of the same crash.
    TStoredReport first;
    ASSERT_TRUE(SaveBugReportWith(FFile, MakeReport({}), FSettings, nullptr, &first));
    EXPECT_EQ(File(), other + first.Entry);
    EXPECT_NE(first.Entry.find("count             : 2\r\n"), std::string::npos);
    // The box's save of the same report (now with what the user typed) replaces that entry.
    TReportFacts typed;
    typed.Padding = " and the user's words";
    TStoredReport second;
    ASSERT_TRUE(SaveBugReportWith(FFile, MakeReport(typed), FSettings, &first, &second));
    EXPECT_EQ(File(), other + second.Entry);
    EXPECT_NE(second.Entry.find("count             : 2\r\n"), std::string::npos) << "counted once";
    EXPECT_NE(second.Entry.find("the user's words"), std::string::npos);
    // Not to be kept: only that entry goes, and the earlier report comes back whole.
    ASSERT_TRUE(RemoveStoredReport(second));
    EXPECT_EQ(File(), other + earlier);
    EXPECT_FALSE(RemoveStoredReport(second)) << "gone already";
    // An entry alone in its file takes the file with it.
    std::filesystem::remove(FFile);
    TStoredReport alone;
    ASSERT_TRUE(SaveBugReportWith(FFile, MakeReport({}), FSettings, nullptr, &alone));
    ASSERT_TRUE(RemoveStoredReport(alone));
    EXPECT_FALSE(std::filesystem::exists(FFile));
}

// Sets an environment variable for the life of the object.
class TEnvironmentValue
{
public:
    TEnvironmentValue(const char *Name, const std::string &Value) : FName(Name)
    {
        if (const char *old = std::getenv(Name))
            FOld = old;
        setenv(Name, Value.c_str(), 1);
    }
    ~TEnvironmentValue()
    {
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }

private:
    const char *FName;
    std::optional<std::string> FOld;
};

TEST_F(ReportFileTest, AReportThatCannotGoIntoItsFileGoesToTheNextPlaceAndStderrSaysWhere)
{
    // A regular file where a folder should be: no report goes below it (whoever runs the test).
    WriteWholeFile(FDir / "blocked", "");
    const std::string exe = "crashreport_tests";
    const std::string uid = std::to_string(getuid());
    struct TCase
    {
        const char *Name;
        std::string Data, Runtime, Temp, Expected;
    } cases[] = {
        {"data folder", FDir / "data", FDir / "run", FDir / "tmp", FDir / "data/bugreport.txt"},
        {"runtime folder", FDir / "blocked/data", FDir / "run", FDir / "tmp", FDir / "run/" + exe + "/bugreport.txt"},
        {"temporary folder", FDir / "blocked/data", FDir / "blocked/run", FDir / "tmp",
         FDir / "tmp/" + exe + "-" + uid + "/bugreport.txt"},
        {"nowhere", FDir / "blocked/data", FDir / "blocked/run", FDir / "blocked/tmp", ""},
    };
    for (const TCase &c : cases) {
        SetBugReportFolder(c.Data);
        const TEnvironmentValue runtime("XDG_RUNTIME_DIR", c.Runtime), temp("TMPDIR", c.Temp);
        testing::internal::CaptureStderr();
        const bool saved = SaveBugReport("", MakeReport({}), nullptr, true, &FSettings);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(saved, !c.Expected.empty()) << c.Name;
        if (c.Expected.empty()) {
            EXPECT_NE(said.find("could not be stored"), std::string::npos) << c.Name << ": " << said;
        } else {
            EXPECT_TRUE(std::filesystem::exists(c.Expected)) << c.Name;
            EXPECT_NE(said.find("stored in " + c.Expected), std::string::npos) << c.Name << ": " << said;
            std::filesystem::remove(c.Expected);
        }
        if (c.Expected != c.Data + "/bugreport.txt") {
            EXPECT_NE(said.find(c.Data + "/bugreport.txt"), std::string::npos)
                << c.Name << ": names the place that failed: " << said;
        }
    }
    SetBugReportFolder("");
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

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

std::string FieldOf(const std::string &Text, const std::string &Name)
{
    const size_t at = Text.find(Name + "=");
    if (at == std::string::npos)
        return {};
    const size_t from = at + Name.size() + 1;
    return Text.substr(from, Text.find('\n', from) - from);
}

// Whether the process holds a pidfd open (what the reporter's start waits on for the old copy).
bool HoldsPidFd(pid_t Pid)
{
    const std::string folder = "/proc/" + std::to_string(Pid) + "/fd";
    DIR *dir = opendir(folder.c_str());
    bool found = false;
    while (dirent *e = dir && !found ? readdir(dir) : nullptr) {
        char target[64] = {};
        const std::string link = folder + "/" + e->d_name;
        found = readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:[pidfd]";
    }
    if (dir)
        closedir(dir);
    return found;
}

// Waits for the traced old copy: it is held where it ends (its exit stop) until the new copy
// has come to its start and waits there for the old one to end (asleep, with a pidfd of it
// open), or has gone on without waiting; then it is let go. The old copy's exit status, and
// when it was let go.
struct TOldCopyEnd
{
    int Status = -1;
    uint64_t LetGoNs = 0;
};
TOldCopyEnd HoldOldCopyInItsExit(pid_t Old, const std::string &NewCopyWaiting, const std::string &NewCopyDone)
{
    TOldCopyEnd end;
    for (int status = 0; waitpid(Old, &status, 0) == Old;) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            end.Status = status;
            break;
        }
        int pass = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            // The new copy writes its pid into the file just before its start.
            pid_t copy = 0;
            PollUntil([&] { return (copy = std::atoi(ReadWholeFile(NewCopyWaiting).c_str())) > 0; });
            PollUntil([&] {
                return std::filesystem::exists(NewCopyDone) ||
                       (copy > 0 && HoldsPidFd(copy) && testenv::ProcessState(copy) == 'S');
            });
            end.LetGoNs = MonotonicNs();
        } else if (WIFSTOPPED(status)) {
            pass = WSTOPSIG(status); // a signal for the old copy: it gets it
        }
        ptrace(PTRACE_CONT, Old, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(pass)));
    }
    return end;
}

// Across a real exec: the new copy runs the program's start only after the old one ended,
// with the same arguments, the old one's crash history (and the hand-over variable gone) and
// no descriptor but 0-2; the old one exits with 2.
TEST(RestartTest, NewCopyStartsAfterTheOldEndedWithItsArgumentsHistoryAndNoOtherDescriptor)
{
    TTempFolder dir;
    const std::string out = dir / "arrived";
    std::vector<std::string> args{RESTART_PROBE, out, "two words", "--third"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        char byte;
        if (read(go[0], &byte, 1) != 1)
            _exit(126);
        // Only the standard descriptors, as a started program has them.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        closefrom(3);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(go[0]);
    // Traced, the old copy stops where it ends, still a running process, until let go.
    const bool held = ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT)) == 0;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    TOldCopyEnd end;
    if (held) {
        end = HoldOldCopyInItsExit(pid, out + ".waiting", out);
    } else {
        EXPECT_EQ(waitpid(pid, &end.Status, 0), pid);
    }
    ASSERT_TRUE(WIFEXITED(end.Status)) << end.Status;
    EXPECT_EQ(WEXITSTATUS(end.Status), 2);
    PollUntil([&] { return std::filesystem::exists(out); });
    const std::string arrived = ReadWholeFile(out);
    EXPECT_EQ(FieldOf(arrived, "args"), args[0] + "|" + out + "|two words|--third") << arrived;
    EXPECT_EQ(FieldOf(arrived, "history"), "1010,1009,1008,1007,1006,1005,1004,1003,1002,1001,") << arrived;
    EXPECT_EQ(FieldOf(arrived, "variable left"), "0") << arrived;
    EXPECT_EQ(FieldOf(arrived, "fds"), "0,1,2,") << arrived;
    // Ended: gone, or a zombie not yet reaped.
    const std::string old = FieldOf(arrived, "old");
    EXPECT_TRUE(old == "gone" || old == "Z") << arrived;
    if (!held)
        GTEST_SKIP() << "ptrace is refused here: the old copy could not be held in its exit, so the "
                        "order was not put to the test";
    EXPECT_GE(std::stoull("0" + FieldOf(arrived, "passed")), end.LetGoNs) << arrived;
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
