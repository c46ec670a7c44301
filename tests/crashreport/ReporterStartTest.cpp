// The reporter's start: the restart hand-over, the emergency reserve, and the steps in their
// order (the temporary folders of copies that ended: TempFolderTest).
#include "crashreport/vyxExcept.h"
#include "crashreport/capture/vyxReserve.h"
#include "crashreport/capture/vyxRestartHandOver.h"
#include "crashreport/capture/vyxStartup.h"
#include "support/PollUntil.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vyx;

namespace fs = std::filesystem;

namespace {

const TCrashHistory kHistory = {13412345678ULL, 13412345600ULL, 13412340000ULL, 0, 0,
                                0,              0,              0,              0, 1};

// A child process that runs until it is told to end (End leaves its zombie, Stop reaps it).
class TChild
{
public:
    TChild()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        FPid = ::fork();
        if (FPid == 0) {
            // Only its own end of its own pipe: another child's pipe kept open here would keep
            // that child from ever hearing its end.
            ::close(fds[1]);
            if (fds[0] != 3) {
                ::dup2(fds[0], 3);
                ::close(fds[0]);
            }
            ::closefrom(4);
            char byte;
            while (::read(3, &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        FPipe = fds[1];
    }
    ~TChild() { Stop(); }
    pid_t Pid() const { return FPid; }
    // True when the child has ended (its zombie is left for Stop).
    bool HasEnded() const
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == FPid;
    }
    // Tells the child to end.
    void End()
    {
        if (FPipe >= 0)
            ::close(FPipe);
        FPipe = -1;
    }
    void Stop()
    {
        End();
        if (FPid > 0)
            ::waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
    int FPipe = -1;
};

std::vector<TCrashHistory> &Histories()
{
    static std::vector<TCrashHistory> histories;
    return histories;
}

std::vector<std::string> &Steps()
{
    static std::vector<std::string> steps;
    return steps;
}

void TakeHistory(const TCrashHistory &History)
{
    Histories().push_back(History);
    Steps().push_back("history");
}

void TakeInstall(const std::shared_ptr<IMEModuleSettings> &Settings)
{
    Steps().push_back(Settings && Settings->Enabled() ? "install enabled" : "install");
}

// A clock that moves on by Step at every reading, counting its readings.
struct TSteppingClock
{
    uint64_t Now = 1000, Step;
    int Readings = 0;
    std::function<uint64_t()> Function()
    {
        return [this] {
            ++Readings;
            return Now += Step;
        };
    }
};

void WriteFile(const fs::path &Path)
{
    fs::create_directories(Path.parent_path());
    std::ofstream(Path) << "x";
}

bool Resident(void *Block)
{
    unsigned char pages[kReserveBlockSize / 4096] = {};
    if (::mincore(Block, kReserveBlockSize, pages) != 0)
        return false;
    for (unsigned char page : pages)
        if (!(page & 1))
            return false;
    return true;
}

bool Mapped(void *Block)
{
    unsigned char page = 0;
    return ::mincore(Block, 4096, &page) == 0 || errno != ENOMEM;
}

} // namespace

// ----- Restart hand-over

TEST(RestartHandOver, OneFormatWrittenAndRead)
{
    // The pid is hexadecimal on both sides (a decimal writer would name another process).
    const std::string text = EncodeRestartHandOver(0xabc, kHistory);
    EXPECT_EQ(text, "abc:13412345678,13412345600,13412340000,0,0,0,0,0,0,1");
    pid_t pid = 0;
    TCrashHistory history{};
    ASSERT_TRUE(DecodeRestartHandOver(text, pid, history));
    EXPECT_EQ(pid, 0xabc);
    EXPECT_EQ(history, kHistory);

    const char *malformed[] = {
        "",
        "abc",
        "abc:",
        "ABC:1,2,3,4,5,6,7,8,9,10",
        "0:1,2,3,4,5,6,7,8,9,10",
        "-1:1,2,3,4,5,6,7,8,9,10",
        "abc:1,2,3,4,5,6,7,8,9",
        "abc:1,2,3,4,5,6,7,8,9,10,11",
        "abc:1,2,3,4,5,6,7,8,9,",
        "abc:1,2,3,4, 5,6,7,8,9,10",
        "abc:1,2,3,4,5,6,7,8,9,99999999999999999999",
        "1ffffffff:1,2,3,4,5,6,7,8,9,10",
        "xyz:1,2,3,4,5,6,7,8,9,10",
    };
    for (const char *bad : malformed)
        EXPECT_FALSE(DecodeRestartHandOver(bad, pid, history)) << bad;
}

TEST(RestartHandOver, WaitsForTheOldProcessTakesTheHistoryAndUnsets)
{
    SetCrashHistoryReceiver(&TakeHistory);
    Histories().clear();
    TChild old;
    ASSERT_GT(old.Pid(), 0);
    ::setenv(kRestartVariable, EncodeRestartHandOver(old.Pid(), kHistory).c_str(), 1);
    // The old process ends once this thread waits for it; the bound is never met.
    std::thread ender([&old, waiter = gettid()] {
        testenv::WaitUntilAsleep(waiter);
        old.End();
    });
    EXPECT_TRUE(TakeRestartHandOver(TProcessWait{600000, {}}));
    ender.join();
    EXPECT_TRUE(old.HasEnded());
    EXPECT_EQ(::getenv(kRestartVariable), nullptr);
    ASSERT_EQ(Histories().size(), 1u);
    EXPECT_EQ(Histories()[0], kHistory);

    // Malformed: nothing taken, and the variable goes all the same.
    Histories().clear();
    ::setenv(kRestartVariable, "4d2:1,2,3", 1);
    EXPECT_FALSE(TakeRestartHandOver());
    EXPECT_EQ(::getenv(kRestartVariable), nullptr);
    EXPECT_TRUE(Histories().empty());
    EXPECT_FALSE(TakeRestartHandOver());
    SetCrashHistoryReceiver(nullptr);
}

TEST(RestartHandOver, AnOldProcessThatNeverEndsMeetsTheBound)
{
    SetCrashHistoryReceiver(&TakeHistory);
    Histories().clear();
    TChild stuck;
    ASSERT_GT(stuck.Pid(), 0);
    TSteppingClock clock{1000, 4000};
    EXPECT_FALSE(WaitForProcessEnd(stuck.Pid(), TProcessWait{10000, clock.Function()}));
    EXPECT_GE(clock.Readings, 3);
    EXPECT_LE(clock.Readings, 5);

    // The history is still true when the old copy outlives the bound.
    ::setenv(kRestartVariable, EncodeRestartHandOver(stuck.Pid(), kHistory).c_str(), 1);
    TSteppingClock second{1000, 4000};
    EXPECT_TRUE(TakeRestartHandOver(TProcessWait{10000, second.Function()}));
    EXPECT_EQ(Histories().size(), 1u);
    EXPECT_FALSE(stuck.HasEnded());

    // Our own pid (a restart in place) is not waited for at all.
    ::setenv(kRestartVariable, EncodeRestartHandOver(::getpid(), kHistory).c_str(), 1);
    TSteppingClock own{1000, 4000};
    EXPECT_TRUE(TakeRestartHandOver(TProcessWait{10000, own.Function()}));
    EXPECT_EQ(own.Readings, 0);
    const pid_t gone = stuck.Pid();
    stuck.Stop();
    // A process that has already gone needs no wait.
    TSteppingClock after{1000, 4000};
    EXPECT_TRUE(WaitForProcessEnd(gone, TProcessWait{10000, after.Function()}));
    SetCrashHistoryReceiver(nullptr);
}

// ----- Emergency reserve

TEST(EmergencyReserve, FourTouchedBlocksGivenBackAndTakenAgain)
{
    ASSERT_EQ(ReserveEmergencyMemory(), kReserveBlocks);
    std::vector<void *> blocks;
    for (int i = 0; i < kReserveBlocks; ++i) {
        void *block = EmergencyReserveBlock(i);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(Resident(block)) << i;
        blocks.push_back(block);
    }
    ReleaseEmergencyReserve();
    for (int i = 0; i < kReserveBlocks; ++i) {
        EXPECT_EQ(EmergencyReserveBlock(i), nullptr);
        EXPECT_FALSE(Mapped(blocks[size_t(i)])) << i;
    }
    ReleaseEmergencyReserve();
    ASSERT_EQ(RestoreEmergencyReserve(), kReserveBlocks);
    for (int i = 0; i < kReserveBlocks; ++i)
        EXPECT_TRUE(Resident(EmergencyReserveBlock(i))) << i;
    EXPECT_EQ(ReserveEmergencyMemory(), kReserveBlocks);
    ReleaseEmergencyReserve();
}

// ----- The start in order

TEST(ReporterStart, StepsRunInOrder)
{
    const fs::path parent = fs::path(::getenv("XDG_RUNTIME_DIR")) / "voxtrail.vyxExcept";
    pid_t deadPid = 0;
    {
        TChild dead;
        deadPid = dead.Pid();
    }
    WriteFile(parent / std::to_string(deadPid) / "bugreport.txt");
    TChild old;
    ::setenv(kRestartVariable, EncodeRestartHandOver(old.Pid(), kHistory).c_str(), 1);
    Steps().clear();
    Histories().clear();
    SetCrashHistoryReceiver(&TakeHistory);
    SetInterceptionInstaller(&TakeInstall);
    ASSERT_EQ(ProgramStartTimeMs(), 0u);

    // The old copy ends once the start waits for it.
    std::thread ender([&old, waiter = gettid()] {
        testenv::WaitUntilAsleep(waiter);
        old.End();
    });
    RunReporterStart();
    ender.join();
    RunReporterStart();

    EXPECT_TRUE(old.HasEnded());
    EXPECT_EQ(::getenv(kRestartVariable), nullptr);
    ASSERT_EQ(Histories().size(), 1u);
    EXPECT_EQ(Histories()[0], kHistory);
    EXPECT_FALSE(fs::exists(parent / std::to_string(deadPid)));
    EXPECT_GT(ProgramStartTimeMs(), 0u);
    // This program's settings are Enabled: the interception is installed, once, after the
    // hand-over.
    EXPECT_EQ(Steps(), (std::vector<std::string>{"history", "install enabled"}));
    for (int i = 0; i < kReserveBlocks; ++i)
        EXPECT_NE(EmergencyReserveBlock(i), nullptr);
    SetCrashHistoryReceiver(nullptr);
    SetInterceptionInstaller(nullptr);
    ReleaseEmergencyReserve();
}
