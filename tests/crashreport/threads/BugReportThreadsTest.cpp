/*
 * Tests for the bug report's calculation, which fills the report's sections on a thread of its own
 * after BuildBugReportHeader has put in the header fields. The fixture swaps in fakes for the
 * plugin registry, the other threads, the thread naming and the disassembly. The naming port
 * blocks at a gate, so each test reads the placeholder report before it releases the calculation.
 * TearDown must release the gate before it drops the exception, and only then clear the ports, or
 * the calculation thread could block forever or call ports that are gone.
 */
#include "../ReportText.h"
#include "../TempFolder.h"
#include "crashreport/report/vyxBugReport.h"
#include "crashreport/report/vyxDisAsmHook.h"
#include "crashreport/report/vyxPluginPort.h"
#include "crashreport/report/vyxPluginText.h"
#include "crashreport/report/vyxReportPorts.h"
#include "crashreport/support/vyxMapFile.h"
#include "crashreport/support/vyxStrings.h"
#include "support/PollUntil.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace vyx;

namespace {

using testenv::SectionsOf;
using testenv::TTempFolder;

// A gate the calculation thread waits at, so the test sees the report before it is complete.
struct TGate
{
    // Guards Open and ThreadName, which the calculation thread and the test thread both touch.
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;
    std::string ThreadName;

    // The predicate makes a Release that came before this wait return at once, and it also covers
    // spurious wakeups.
    void Wait()
    {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [this] { return Open; });
    }
    // Release is idempotent: tests open the gate and TearDown opens it again without harm.
    void Release()
    {
        {
            std::lock_guard lock(Lock);
            Open = true;
        }
        Changed.notify_all();
    }
};
// A global, so the free functions and capture-less lambdas given as ports can reach the fixture's
// gate; SetUp sets it and TearDown clears it.
TGate *Gate = nullptr;

// Records the name of the thread the plugin runs on; the test expects "-". The text it returns,
// with trailing spaces, an empty line and a trailing tab, comes out as the lines "first", ".",
// "third".
std::string SlowPlugin()
{
    std::lock_guard lock(Gate->Lock);
    Gate->ThreadName = TrimmedStr(ReadSmallFile("/proc/thread-self/comm"));
    return "first   \r\n\r\nthird\t";
}

// The calculation thread names itself first: it waits there, so the test sees every
// placeholder.
void NameAndWait(const char *Name)
{
    // This runs before any section is computed, so while the gate is shut every section still
    // holds its placeholder.
    pthread_setname_np(pthread_self(), Name);
    Gate->Wait();
}

// Its plugin's last flag is false, and its text shows up as the header field "quick" right after
// the header is built, before any calculation.
std::string QuickPlugin()
{
    return "in the header";
}

std::vector<TReportPlugin> FakePlugins()
{
    // slow (flag true) becomes a report section; quick (flag false) becomes a header field.
    return {TReportPlugin{"slow", "waits", SlowPlugin, nullptr, true},
            TReportPlugin{"quick", "header field", QuickPlugin, nullptr, false}};
}

// Echoes its arguments so the test can check them: Rip 0x401000 gives "entry 4198400 mark 4198400
// around 5".
std::string FakeDisAsm(const TMemView &, uint64_t Entry, uint64_t Mark, int Around)
{
    return "entry " + std::to_string(Entry) + " mark " + std::to_string(Mark) + " around " + std::to_string(Around);
}

// One suspended thread with no stack, which shows as "thread 4242 <suspended>:" with ">> stack not
// accessible".
std::vector<TReportThread> OneOtherThread(const TIMEException &)
{
    TReportThread other;
    other.Id = 4242;
    other.Suspended = true;
    return {other};
}

class BugReportCalculation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Gate = &FGate;
        SetPluginRegistryPort(TPluginRegistryPort{nullptr, nullptr, FakePlugins});
        TReportPorts ports;
        ports.OtherThreads = OneOtherThread;
        ports.NameThread = NameAndWait;
        SetReportPorts(ports);
        SetDisAsmRoutine(FakeDisAsm);
    }
    void TearDown() override
    {
        FGate.Release();
        FException.reset(); // joins the calculation thread before the ports go
        SetDisAsmRoutine(nullptr);
        SetReportPorts({});
        SetPluginRegistryPort({});
        Gate = nullptr;
    }

    // An access violation at Rip (0x401000: in no module) with its stack in made-up memory.
    TIMEException &MakeException(uint64_t Rip = 0x401000)
    {
        ucontext_t context{};
        // RSP 0x7010 lies inside the 0x40-byte block at 0x7000, so the stack dump runs from 0x7010
        // to 0x7040: three lines of 16 bytes, the last at 0x7030.
        context.uc_mcontext.gregs[REG_RIP] = greg_t(Rip);
        context.uc_mcontext.gregs[REG_RSP] = 0x7010;
        context.uc_mcontext.gregs[REG_RAX] = 0x1234;
        siginfo_t info{};
        info.si_signo = SIGSEGV;
        TExceptionRequest request;
        request.Signal = info;
        request.Context = &context;
        FException = TIMEException::Create(request);
        // The test finds a "slow:" section from "Slow", and "unknown" adds no section: six
        // sections in all.
        FException->SetPlugins("Slow|quick|unknown");
        FView->AddBlock(0x7000, std::vector<uint8_t>(0x40, 0x41));
        FException->BugReport().SetMemView(FView);
        // Built before the calculation starts, so header-field plugins like quick are already
        // filled in.
        BuildBugReportHeader(*FException);
        return *FException;
    }

    TGate FGate;
    std::shared_ptr<TFakeMemView> FView = std::make_shared<TFakeMemView>();
    std::shared_ptr<TIMEException> FException;
};

TEST_F(BugReportCalculation, PlaceholdersFirstThenEverySectionInOrder)
{
    TIMEException &exception = MakeException();
    EXPECT_EQ(exception.BugReport().Fields().Contents("quick"), "in the header");
    ASSERT_TRUE(StartCalculation(exception));
    EXPECT_FALSE(StartCalculation(exception)); // once per exception

    const std::string early = GetBugReport(exception, false);
    const auto placeholders = SectionsOf(early);
    ASSERT_EQ(placeholders.size(), 6u) << early;
    EXPECT_NE(placeholders[0].first.find("main thread, exception location: 0000000000401000"), std::string::npos)
        << placeholders[0].first;
    EXPECT_EQ(placeholders[1].first, "thread 4242 <suspended>:");
    EXPECT_EQ(placeholders[1].second, std::vector<std::string>{">> stack will be calculated soon"});
    EXPECT_EQ(placeholders[2].first, "slow:");
    EXPECT_EQ(placeholders[3].first, "cpu registers:");
    EXPECT_EQ(placeholders[4].first, "stack dump:");
    EXPECT_EQ(placeholders[5].first, "disassembling:");
    // Every section but the other thread's (index 1) holds the plain placeholder.
    for (size_t i : {0u, 2u, 3u, 4u, 5u})
        EXPECT_EQ(placeholders[i].second, std::vector<std::string>{">> will be calculated soon"}) << i;
    EXPECT_NE(early.find("callstack crc     : will be calculated soon"), std::string::npos) << early;

    FGate.Release();
    const std::string done = GetBugReport(exception, true);
    EXPECT_TRUE(exception.BugReport().Complete());
    EXPECT_EQ(FGate.ThreadName, "-");
    const auto sections = SectionsOf(done);
    ASSERT_EQ(sections.size(), 6u) << done;
    EXPECT_EQ(sections[1].second, std::vector<std::string>{">> stack not accessible"});
    EXPECT_EQ(sections[2].second, (std::vector<std::string>{"first", ".", "third"}));
    EXPECT_EQ(sections[3].second.size(), 17u);
    EXPECT_EQ(sections[3].second[0], "rax = 0000000000001234");
    EXPECT_EQ(sections[4].second.size(), 3u); // 0x7010 to the end of the block at 0x7040
    EXPECT_EQ(sections[4].second[2].substr(0, 16), "0000000000007030");
    EXPECT_EQ(sections[5].second, std::vector<std::string>{"entry 4198400 mark 4198400 around 5"});
    // After trimming, no line is empty or ends in a space or tab.
    for (const auto &[title, lines] : sections)
        for (const std::string &line : lines)
            EXPECT_TRUE(!line.empty() && line.back() != ' ' && line.back() != '\t') << title << ": [" << line << "]";
    const std::string crc = exception.BugReport().Fields().Contents("callstack crc");
    // The checksum field is 31 characters and starts with "$".
    EXPECT_EQ(crc.size(), 31u) << crc;
    EXPECT_EQ(crc.substr(0, 1), "$");
}

TEST_F(BugReportCalculation, WaitingShowsThePleaseWaitWindowUntilTheReportIsComplete)
{
    // Statics, because the PleaseWait lambda can capture nothing.
    static std::atomic<int> polls{0};
    static std::atomic<bool> sawComplete{false};
    polls = 0;
    sawComplete = false;
    TReportPorts ports = ReportPorts();
    ports.PleaseWait = [](TIMEException &, const std::function<bool()> &Done) {
        while (!Done()) {
            // The gate opens only on the third poll, so Done was false at least twice and the
            // window kept polling.
            if (++polls == 3)
                Gate->Release(); // the user waits a moment, then the work goes on
            usleep(5000);
        }
        sawComplete = true;
    };
    SetReportPorts(ports);
    TIMEException &exception = MakeException();
    ASSERT_TRUE(exception.PlWaitBox());
    ASSERT_TRUE(StartCalculation(exception));
    const std::string done = GetBugReport(exception, true);
    EXPECT_TRUE(sawComplete);
    EXPECT_GE(polls.load(), 3);
    EXPECT_EQ(done.find("will be calculated soon"), std::string::npos) << done;
}

TEST_F(BugReportCalculation, WaitingWithoutTheWindowBlocksUntilComplete)
{
    TIMEException &exception = MakeException();
    exception.SetPlWaitBox(false);
    ASSERT_TRUE(StartCalculation(exception));
    // Released once this thread waits for the report.
    std::thread opener([this, reader = gettid()] {
        testenv::WaitUntilAsleep(reader);
        FGate.Release();
    });
    const std::string done = GetBugReport(exception, true);
    opener.join();
    EXPECT_TRUE(exception.BugReport().Complete());
    EXPECT_EQ(done.find("will be calculated soon"), std::string::npos) << done;
}

// Every state a callback was told, in order.
struct TToldStates
{
    std::mutex Lock;
    std::vector<std::pair<bool, std::string>> States;
};

// Takes the lock because the calculation thread calls it as well as the registering thread.
void RecordState(void *Data, bool Complete, const std::string &Report, TIMEException &)
{
    auto *told = static_cast<TToldStates *>(Data);
    std::lock_guard lock(told->Lock);
    told->States.emplace_back(Complete, Report);
}

TEST_F(BugReportCalculation, CallbacksSeePlaceholdersFirstThenTheCompleteReport)
{
    TIMEException &exception = MakeException();
    TBugReport &report = exception.BugReport();
    TToldStates told;
    report.RegisterReportCallback(RecordState, &told, 0);
    ASSERT_EQ(told.States.size(), 1u); // called at once with the report as it is
    EXPECT_FALSE(told.States[0].first);
    EXPECT_FALSE(report.HasFlaggedCallbacks());
    report.RegisterReportCallback(RecordState, &told, 1); // present: only the flag changes
    EXPECT_EQ(told.States.size(), 1u);
    EXPECT_TRUE(report.HasFlaggedCallbacks());

    ASSERT_TRUE(StartCalculation(exception));
    FGate.Release();
    const std::string done = GetBugReport(exception, true);
    std::lock_guard lock(told.Lock);
    // At least three states: one at registration, the placeholders once the calculation starts,
    // and the complete report.
    ASSERT_GE(told.States.size(), 3u);
    EXPECT_NE(told.States[1].second.find(">> will be calculated soon"), std::string::npos);
    EXPECT_FALSE(told.States[1].first);
    EXPECT_TRUE(told.States.back().first);
    EXPECT_EQ(told.States.back().second, done);
    for (size_t i = 0; i + 1 < told.States.size(); ++i)
        EXPECT_FALSE(told.States[i].first) << i; // complete only once, at the end
    report.UnregisterReportCallback(RecordState, &told);
    EXPECT_FALSE(report.HasFlaggedCallbacks());
}

TEST_F(BugReportCalculation, ChangesWaitWhileTheUseCountIsHeld)
{
    TIMEException &exception = MakeException();
    TBugReport &report = exception.BugReport();
    TToldStates told;
    report.RegisterReportCallback(RecordState, &told, 0);
    // Two nested uses: changes made meanwhile are held back until the count drops to zero.
    report.BeginUse();
    report.BeginUse();
    report.SetSection("one", "1");
    report.Fields().SetContents("two", "2");
    report.NotifyChanges();
    report.EndUse();
    EXPECT_EQ(told.States.size(), 1u); // still held by one reader
    report.EndUse();
    // The section and the field changed separately, yet the callback ran once with both.
    ASSERT_EQ(told.States.size(), 2u); // both changes, told once
    EXPECT_NE(told.States[1].second.find("one:"), std::string::npos);
    EXPECT_NE(told.States[1].second.find("two "), std::string::npos);
    report.UnregisterReportCallback(RecordState, &told);
}

// The crash lies in a module whose tables come from "<module>.vyx" beside it; another module
// has none. The complete report names the file that named its frames, and only that one.
TEST_F(BugReportCalculation, TheDebugFileThatNamedTheStackGetsAHeaderField)
{
    TTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    // Emptied before and after, so tables cached by other tests don't apply here and this test's
    // tables don't leak out.
    ClearMapFileCache();
    TModuleInfo module;
    module.Path = folder.Path() + "/libfake.so";
    module.Bias = 0x40000000;
    module.Segments = {{0x40001000, 0x40003000}};
    module.ExecRanges = {{0x40001000, 0x40002000}};
    FView->AddModule(module);
    FView->AddBlock(0x40001000, std::vector<uint8_t>(0x1000, 0x90), true);
    // A second module with no ".vyx" file beside it, so it must get no header field.
    TModuleInfo plain = module;
    plain.Path = folder.Path() + "/libplain.so";
    plain.Bias = 0x50000000;
    plain.Segments = {{0x50001000, 0x50002000}};
    plain.ExecRanges = plain.Segments;
    FView->AddModule(plain);
    TDebugTables tables;
    tables.Segments = {{0x0, 0x1000, "crashunit", 0}};
    tables.Publics = {{"CrashingFunction", 0x10, 0}};
    tables.Lines = {{42, 0x10}};
    const std::string vyx = module.Path + ".vyx";
    // Writes the tables beside libfake.so as "libfake.so.vyx".
    std::ofstream(vyx, std::ios::binary) << BuildDebugInfoBlob(tables, 0x1000);

    // Rip 0x40001020 lies in libfake.so's executable range; the first frame is expected to be
    // named CrashingFunction.
    TIMEException &exception = MakeException(0x40001020);
    TToldStates told;
    exception.BugReport().RegisterReportCallback(RecordState, &told, 0);
    ASSERT_TRUE(StartCalculation(exception));
    FGate.Release();
    const std::string done = GetBugReport(exception, true);
    exception.BugReport().UnregisterReportCallback(RecordState, &told);
    ClearMapFileCache();

    const auto sections = SectionsOf(done);
    ASSERT_FALSE(sections.empty()) << done;
    ASSERT_FALSE(sections[0].second.empty()) << done;
    EXPECT_NE(sections[0].second[0].find("CrashingFunction"), std::string::npos) << done;
    TIMEFields &fields = exception.BugReport().Fields();
    EXPECT_EQ(fields.Contents("libfake.so.vyx"), vyx);
    EXPECT_EQ(fields.FindItem("libplain.so.vyx"), -1);
    // After "callstack crc", in the report as it is first told complete.
    EXPECT_GT(fields.FindItem("libfake.so.vyx"), fields.FindItem("callstack crc"));
    std::lock_guard lock(told.Lock);
    ASSERT_TRUE(told.States.back().first);
    EXPECT_NE(told.States.back().second.find("libfake.so.vyx"), std::string::npos);
    // No earlier state told to the callback held the field, so it appears only once the report is
    // complete.
    for (size_t i = 0; i + 1 < told.States.size(); ++i)
        EXPECT_EQ(told.States[i].second.find("libfake.so.vyx"), std::string::npos) << i;
}

// While a reader waits for the complete report, the calculation thread runs at the best
// priority the process may give it (as root the highest); the waiting thread keeps its own.
TEST_F(BugReportCalculation, TheCalculationThreadIsRaisedWhileAReaderWaits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raising a thread's priority needs the right to it (CI runs as root)";
    // 100 is outside the nice range of -20 to 19, so if it stays 100 the plugin never ran.
    static std::atomic<int> calculationNice{100};
    calculationNice = 100;
    SetPluginRegistryPort(TPluginRegistryPort{nullptr, nullptr, [] {
                                                  return std::vector<TReportPlugin>{TReportPlugin{
                                                      "nice", "", [] {
                                                          // On Linux this reads the calling thread's nice
                                                          // value, here the calculation thread's.
                                                          calculationNice = getpriority(PRIO_PROCESS, 0);
                                                          return std::string("measured");
                                                      },
                                                      nullptr, true}};
                                              }});
    TReportPorts ports = ReportPorts();
    ports.PleaseWait = [](TIMEException &, const std::function<bool()> &Done) {
        Gate->Release(); // the calculation goes on only once the reader waits
        while (!Done())
            usleep(2000);
    };
    SetReportPorts(ports);
    const int own = getpriority(PRIO_PROCESS, 0);
    TIMEException &exception = MakeException();
    exception.SetPlugins("nice");
    ASSERT_TRUE(StartCalculation(exception));
    GetBugReport(exception, true);
    // -20 is the highest priority, granted because the test runs as root.
    EXPECT_EQ(calculationNice.load(), -20);
    // The waiting thread's nice value is unchanged.
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
}

// The exception thread's own stack, walked from a context taken here while this thread waits.
TEST(BugReportLive, CallstackChecksumsAreThirtyOneCharacters)
{
    // Empty ports, so this test uses no gate, no fake threads and no fake memory.
    SetReportPorts({});
    ucontext_t context{};
    // Captures this thread's real registers; the thread stays blocked in GetBugReport while its
    // stack is walked.
    ASSERT_EQ(getcontext(&context), 0);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    TExceptionRequest request;
    request.Signal = info;
    request.Context = &context;
    auto exception = TIMEException::Create(request);
    BuildBugReportHeader(*exception);
    ASSERT_TRUE(StartCalculation(*exception));
    const std::string text = GetBugReport(*exception, true);
    const std::string crc = exception->BugReport().Fields().Contents("callstack crc");
    EXPECT_EQ(crc.size(), 31u) << crc;
    // The live stack could be read, so no frame shows the placeholder for a stack that is not
    // accessible.
    EXPECT_EQ(text.find(">> stack not accessible"), std::string::npos) << text;
}

} // namespace
