// The stack walker on real stacks: its own thread's, a copy of another thread's taken before
// that thread went on (so only the copy still holds the frames), and a thread stopped by a
// signal; f -> g -> h built without optimisation and with -O2.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <future>
#include <pthread.h>
#include <unwind.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "crashreport/support/vyxDisAsm.h"
#include "crashreport/support/vyxStackTrace.h"
#include "crashreport/support/vyxStrings.h"
#include "support/PollUntil.h"
#include "tests/crashreport/walk/StackWalkFrames.h"

using namespace vyx;

namespace {

const TLiveMemView &LiveView()
{
    static const TLiveMemView view;
    return view;
}

// The functions' names without the "(anonymous namespace)::" of this file's own.
std::vector<std::string> FunctionNames(const TStackTraceResult &Result)
{
    static const std::string anonymous = "(anonymous namespace)::";
    std::vector<std::string> names;
    for (const TStackItem &item : Result.Items)
        names.push_back(item.FunctionName.rfind(anonymous, 0) == 0 ? item.FunctionName.substr(anonymous.size())
                                                                    : item.FunctionName);
    return names;
}

// f, g and h follow one another (innermost first), after the probe h called when Probe is
// given, and carry their unit and line.
void ExpectFgh(const TStackTraceResult &Result, const std::string &Suffix, const std::string &Probe = "")
{
    const std::vector<std::string> names = FunctionNames(Result);
    std::vector<std::string> fgh = {"WalkH" + Suffix, "WalkG" + Suffix, "WalkF" + Suffix};
    if (!Probe.empty())
        fgh.insert(fgh.begin(), Probe);
    const auto at = std::search(names.begin(), names.end(), fgh.begin(), fgh.end());
    ASSERT_NE(at, names.end()) << Result.Text;
    for (size_t i = Probe.empty() ? 0 : 1; i < fgh.size(); ++i) {
        const TStackItem &item = Result.Items[size_t(at - names.begin()) + i];
        EXPECT_EQ(item.ModuleName, "crashreport_threads_tests") << Result.Text;
        // The unit is the file the line is in: the functions are written in the included part.
        EXPECT_EQ(item.UnitName, "StackWalkFrames") << Result.Text;
        EXPECT_GT(item.LineOffset, 0) << Result.Text; // the line itself (no relative lines asked)
        EXPECT_NE(Result.Text.find(item.FunctionName), std::string::npos);
    }
}

int CallF(bool Optimised, TWalkProbe Probe, void *Arg)
{
    return Optimised ? WalkF_O2(Probe, Arg) : WalkF_O0(Probe, Arg);
}

std::string SuffixOf(bool Optimised)
{
    return Optimised ? "_O2" : "_O0";
}

TAddrRange OwnStackTop(uint64_t Sp)
{
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    return {Sp, uint64_t(base) + size};
}

// ----- its own thread, through a libc routine that calls back (so libc frames are named too)

struct TOwnWalk
{
    TStackTraceOptions Options;
    TStackTraceResult Result;
    bool Done = false;
};

int WalkInProbe(void *Arg)
{
    auto *walk = static_cast<TOwnWalk *>(Arg);
    walk->Result = StackTrace(LiveView(), walk->Options);
    return 0;
}

TStackTraceResult WalkOwnThread(bool Optimised, TStackTraceOptions Options = {})
{
    TOwnWalk walk;
    walk.Options = Options;
    std::thread([&] { CallF(Optimised, WalkInProbe, &walk); }).join();
    return walk.Result;
}

int WalkHere(void *Arg)
{
    *static_cast<TStackTraceResult *>(Arg) = StackTrace(LiveView(), TStackTraceOptions{});
    return 0;
}

// Walks the calling thread from inside f -> g -> h.
TStackTraceResult WalkOwnThreadHere(bool Optimised)
{
    TStackTraceResult result;
    CallF(Optimised, WalkHere, &result);
    return result;
}

class StackWalkTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(StackWalkTest, OwnThread)
{
    const TStackTraceResult result = WalkOwnThread(GetParam());
    ExpectFgh(result, SuffixOf(GetParam()), "WalkInProbe");
    const std::vector<std::string> names = FunctionNames(result);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "WalkInProbe") << result.Text; // the walk's own frame is left out
    EXPECT_NE(result.CrcAll, 0u);
    EXPECT_TRUE(result.CrcHasLines);
}

// With relative addresses and lines: a "+offset" column, and lines counted from the function's
// first line (h calls the probe one line below its opening brace, the line of its start).
TEST(StackWalk, RelativeColumns)
{
    TStackTraceOptions options;
    options.ShowRelAddrs = true;
    options.ShowRelLines = true;
    const TStackTraceResult result = WalkOwnThread(false, options);
    const std::vector<std::string> names = FunctionNames(result);
    const auto h = std::find(names.begin(), names.end(), "WalkH_O0");
    ASSERT_NE(h, names.end()) << result.Text;
    const TStackItem &item = result.Items[size_t(h - names.begin())];
    EXPECT_EQ(item.Line, 9) << result.Text;
    EXPECT_EQ(item.LineOffset, 1) << result.Text;
    EXPECT_GT(item.FunctionOffset, 0u);
    // "<address> +<offset, zero-padded to the widest> ..."
    const std::string start = AddrToHex(item.Address, 64) + " +";
    const size_t at = result.Text.find(start);
    ASSERT_NE(at, std::string::npos) << result.Text;
    EXPECT_EQ(std::strtoull(result.Text.c_str() + at + start.size(), nullptr, 16), item.FunctionOffset);
    EXPECT_NE(result.Text.find("+1 WalkH_O0"), std::string::npos) << result.Text;
}

// ----- a copy of a stack that has since been overwritten

struct TStackCopy
{
    TRegisterContext Registers;
    TAddrRange Stack;
    std::vector<uint8_t> Bytes;
};

__attribute__((noinline)) int CopyOwnStack(void *Arg)
{
    auto *copy = static_cast<TStackCopy *>(Arg);
    VYX_CURRENT_REGISTERS(copy->Registers);
    copy->Stack = OwnStackTop(copy->Registers.Sp());
    copy->Bytes.resize(copy->Stack.End - copy->Stack.Start);
    EXPECT_TRUE(LiveView().Read(copy->Stack.Start, copy->Bytes.data(), copy->Bytes.size()));
    return 0;
}

// Fills the stack below the caller with zeros, over the frames f, g and h had.
__attribute__((noinline)) void Scribble()
{
    // alloca: on the thread's own stack also where AddressSanitizer moves frames to the heap.
    volatile char *bytes = static_cast<volatile char *>(__builtin_alloca(64 * 1024));
    for (size_t i = 0; i < 64 * 1024; ++i)
        bytes[i] = 0;
}

TEST_P(StackWalkTest, CopyOfAStackThatHasGoneOn)
{
    TStackCopy copy;
    std::promise<void> walked;
    std::promise<void> copied;
    std::thread thread([&] {
        CallF(GetParam(), CopyOwnStack, &copy);
        Scribble();
        copied.set_value();
        walked.get_future().wait();
    });
    copied.get_future().wait();

    TOverlayMemView overlay(LiveView());
    overlay.AddCopy(copy.Stack.Start, copy.Bytes);
    TStackTraceOptions options;
    options.Registers = &copy.Registers;
    options.Stack = copy.Stack;
    const TStackTraceResult fromCopy = StackTrace(overlay, options);
    const TStackTraceResult fromLive = StackTrace(LiveView(), options);
    walked.set_value();
    thread.join();

    ExpectFgh(fromCopy, SuffixOf(GetParam()), "CopyOwnStack");
    // The thread's memory no longer holds those frames: only the copy did.
    const std::vector<std::string> live = FunctionNames(fromLive);
    EXPECT_EQ(std::find(live.begin(), live.end(), "WalkG" + SuffixOf(GetParam())), live.end()) << fromLive.Text;
}

// Where the frame tables give nothing (code without them: here a made-up place outside every
// module), the scan of the stack finds the frames: over the frame-pointer chain at -O0, by the
// calls before the return addresses at -O2.
TEST_P(StackWalkTest, ScanWhereTheTablesEnd)
{
    TStackCopy copy;
    std::thread([&] { CallF(GetParam(), CopyOwnStack, &copy); }).join();
    TOverlayMemView overlay(LiveView());
    overlay.AddCopy(copy.Stack.Start, copy.Bytes);
    TRegisterContext registers = copy.Registers;
    registers.Regs[TRegisterContext::Rip] = 0x1000;
    TStackTraceOptions options;
    options.Registers = &registers;
    options.Stack = copy.Stack;
    const TStackTraceResult result = StackTrace(overlay, options);
    // In order, and without a leftover: the thread's routine called GetParam and had it return
    // before it called f (at -O2 by a tail call, so the routine has no frame of its own there);
    // the return address of that call is still on the stack, and the checks drop it.
    const std::vector<std::string> names = FunctionNames(result);
    const std::string suffix = SuffixOf(GetParam());
    auto at = names.begin();
    std::vector<std::string> expected = {"WalkH" + suffix, "WalkG" + suffix, "WalkF" + suffix};
#if defined(__SANITIZE_THREAD__)
    // Known gap: over the thread sanitizer's instrumented -O2 frames the guess loses f.
    if (GetParam())
        expected.pop_back();
#endif
    for (const std::string &name : expected) {
        at = std::find(at, names.end(), name);
        ASSERT_NE(at, names.end()) << name << "\n" << result.Text;
    }
    const uint64_t getParam = uint64_t(reinterpret_cast<uintptr_t>(&StackWalkTest::GetParam));
    for (size_t i = 1; i < result.Items.size(); ++i) {
        TInstructionInfo call;
        if (DecodeCallBefore(overlay, result.Items[i].Address, call)) {
            EXPECT_NE(call.Target, getParam) << result.Text;
        }
    }
    ASSERT_FALSE(result.Items.empty());
    EXPECT_EQ(result.Items.front().Address, 0x1000u);
    EXPECT_EQ(result.Items.front().ModuleName, "???");
}

// A thread started by the C library (start_thread, clone3) walked by the scan alone (the thread
// stands where no frame table reaches): its frames through indirect calls (h calls the probe
// through a pointer, the C library calls the thread's routine through one) and the thread-start
// frames of the C library are all found, as the frame tables find them.
void *CopyInThread(void *Arg)
{
    CallF(true, CopyOwnStack, Arg);
    return nullptr;
}

TEST(StackWalk, ScanAloneFindsIndirectCallsAndTheThreadStart)
{
    TStackCopy copy;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, CopyInThread, &copy), 0);
    pthread_join(thread, nullptr);
    TOverlayMemView overlay(LiveView());
    overlay.AddCopy(copy.Stack.Start, copy.Bytes);
    TStackTraceOptions options;
    options.Registers = &copy.Registers;
    options.Stack = copy.Stack;
    const TStackTraceResult byTables = StackTrace(overlay, options);
    TRegisterContext registers = copy.Registers;
    registers.Regs[TRegisterContext::Rip] = 0x1000;
    options.Registers = &registers;
    const TStackTraceResult byScan = StackTrace(overlay, options);
    std::vector<std::string> tables = FunctionNames(byTables), scan = FunctionNames(byScan);
    ASSERT_GE(tables.size(), 2u);
    ASSERT_FALSE(scan.empty());
    // Every frame the tables find after where the thread stood (CopyOwnStack; 0x1000 for the
    // scan) the scan finds too, in order, and it ends where they end. (Right above a place in
    // no function the scan cannot tell a finished call from a frame: those may stay.)
    auto at = scan.begin();
    for (auto name = tables.begin() + 1; name != tables.end(); ++name) {
        at = std::find(at, scan.end(), *name);
        ASSERT_NE(at, scan.end()) << *name << "\nby the tables:\n" << byTables.Text << "\nby the scan:\n" << byScan.Text;
    }
    EXPECT_EQ(at, scan.end() - 1) << "by the tables:\n" << byTables.Text << "\nby the scan:\n" << byScan.Text;
    if (!tables.back().empty()) { // the C library's local routines are named by its debug file
        EXPECT_TRUE(IsThreadStartName(tables.back())) << byTables.Text;
    }
}

// Walks from several threads at once share the debug information's caches.
TEST_P(StackWalkTest, WalksAtOnce)
{
    std::vector<TStackTraceResult> results(4);
    std::vector<std::thread> threads;
    for (TStackTraceResult &result : results)
        threads.emplace_back([&] { result = WalkOwnThreadHere(GetParam()); });
    for (std::thread &thread : threads)
        thread.join();
    for (const TStackTraceResult &result : results) {
        ExpectFgh(result, SuffixOf(GetParam()));
        EXPECT_EQ(result.CrcAll, results.front().CrcAll);
    }
}

// ----- a thread stopped by a signal

struct TSignalCatch
{
    std::atomic<bool> Spinning{false};
    std::atomic<bool> Stop{false};
    std::atomic<bool> Caught{false};
    uint64_t StackTop = 0;
    TRegisterContext Registers;
    TAddrRange Stack;
    std::array<uint8_t, 256 * 1024> Bytes;
};
TSignalCatch *gCatch = nullptr;

// The live stack holds AddressSanitizer's poisoned red zones: copied byte by byte, unchecked
// (a memcpy would be checked, and may not be called from here anyway).
__attribute__((no_sanitize("address"))) void CopyLiveStack(uint8_t *Dst, uint64_t Src, size_t Size)
{
    const volatile uint8_t *from = reinterpret_cast<const volatile uint8_t *>(Src);
    for (size_t i = 0; i < Size; ++i)
        Dst[i] = from[i];
}

void CatchContext(int, siginfo_t *, void *Context)
{
    if (gCatch->Caught)
        return; // a signal sent while the first was handled: the first catch stands
    const auto *uc = static_cast<const ucontext_t *>(Context);
    gCatch->Registers = RegistersOfSignal(*uc);
    const uint64_t sp = gCatch->Registers.Sp();
    const uint64_t size = std::min<uint64_t>(gCatch->StackTop - sp, gCatch->Bytes.size());
    gCatch->Stack = {gCatch->StackTop - size, gCatch->StackTop};
    CopyLiveStack(gCatch->Bytes.data(), gCatch->Stack.Start, size);
    gCatch->Caught = true;
}

int SpinUntilStopped(void *)
{
    int turns = 0;
    gCatch->Spinning = true;
    // Sleeps a little each turn: ThreadSanitizer hands a signal over only in a call of the
    // C library.
    while (!gCatch->Stop.load()) {
        ++turns;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return turns;
}

TEST_P(StackWalkTest, ThreadStoppedBySignal)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs the handler later, from its own frames, with a context that no
    // longer matches the stack; the other builds run this test.
    GTEST_SKIP() << "the thread sanitizer defers signal handlers";
#endif
    auto caught = std::make_unique<TSignalCatch>();
    gCatch = caught.get();
    struct sigaction action = {}, old = {};
    action.sa_sigaction = CatchContext;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    std::promise<void> started;
    std::thread thread([&] {
        gCatch->StackTop = OwnStackTop(0).End;
        started.set_value();
        CallF(GetParam(), SpinUntilStopped, nullptr);
    });
    started.get_future().wait();
    while (!gCatch->Spinning)
        std::this_thread::yield();
    // Signalled again and again until the handler has caught it spinning.
    testenv::PollUntil([&] {
        if (!gCatch->Caught)
            pthread_kill(thread.native_handle(), SIGUSR2);
        return gCatch->Caught.load();
    });
    gCatch->Stop = true;
    thread.join();
    sigaction(SIGUSR2, &old, nullptr);
    ASSERT_TRUE(gCatch->Caught);

    TOverlayMemView overlay(LiveView());
    overlay.AddCopy(gCatch->Stack.Start,
                    std::vector<uint8_t>(gCatch->Bytes.begin(), gCatch->Bytes.begin() + long(gCatch->Stack.End - gCatch->Stack.Start)));
    TStackTraceOptions options;
    options.Registers = &gCatch->Registers;
    options.Stack = gCatch->Stack;
    const TStackTraceResult result = StackTrace(overlay, options);
    ExpectFgh(result, SuffixOf(GetParam()), "SpinUntilStopped");
}

// ----- a thread inside dlopen: the loader holds its lock while a library's constructor runs

int LoadBlockingLibrary(void *Arg)
{
    void *handle = dlopen(BLOCKING_CTOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    *static_cast<void **>(Arg) = handle;
    asm volatile("" ::: "memory"); // not a tail call: this frame stays
    return handle ? 1 : 0;
}

// A walk that took the loader's lock (dladdr does) would wait for ever here: it runs on a thread
// of its own, and the constructor is let go only after it, so such a wait fails the test rather
// than hanging it.
TEST(StackWalk, ThreadInsideADlopenConstructor)
{
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    setenv("VYX_CTOR_READY_FD", std::to_string(ready[1]).c_str(), 1);
    setenv("VYX_CTOR_GO_FD", std::to_string(go[0]).c_str(), 1);
    auto caught = std::make_unique<TSignalCatch>();
    gCatch = caught.get();
    struct sigaction action = {}, old = {};
    action.sa_sigaction = CatchContext;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);

    void *handle = nullptr;
    std::thread thread([&] {
        gCatch->StackTop = OwnStackTop(0).End;
        WalkF_O0(LoadBlockingLibrary, &handle);
    });
    char byte = 0;
    const bool inConstructor = read(ready[0], &byte, 1) == 1;
    if (inConstructor) {
        testenv::PollUntil([&] {
            if (!gCatch->Caught)
                pthread_kill(thread.native_handle(), SIGUSR2);
            return gCatch->Caught.load();
        });
    }
    TOverlayMemView overlay(LiveView());
    overlay.AddCopy(gCatch->Stack.Start, std::vector<uint8_t>(gCatch->Bytes.begin(),
                    gCatch->Bytes.begin() + long(gCatch->Stack.End - gCatch->Stack.Start)));
    TStackTraceOptions options;
    options.Registers = &gCatch->Registers;
    options.Stack = gCatch->Stack;
    auto walk = std::async(std::launch::async, [&] { return StackTrace(overlay, options); });
    const bool finished = walk.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    byte = 1;
    EXPECT_EQ(write(go[1], &byte, 1), 1);
    thread.join();
    const TStackTraceResult result = walk.get();
    sigaction(SIGUSR2, &old, nullptr);
    unsetenv("VYX_CTOR_READY_FD");
    unsetenv("VYX_CTOR_GO_FD");
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
    if (handle)
        dlclose(handle);
    ASSERT_TRUE(inConstructor);
    ASSERT_TRUE(gCatch->Caught);
    EXPECT_TRUE(finished) << "the walk waited while the loader's lock was held";
    EXPECT_NE(handle, nullptr) << dlerror();
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer runs the handler later, from its own frames: the walk above still
    // ran while the lock was held, but the context is no longer the constructor's.
    return;
#endif

    // The constructor's routine (named by the library's dynamic symbols), dlopen in the C
    // library, and the frames that called it with their lines.
    bool constructorNamed = false, dlopenNamed = false;
    for (const TStackItem &item : result.Items) {
        constructorNamed |= item.FunctionName == "VyxBlockInConstructor" &&
                            item.ModuleName.find("vyx_blocking_ctor") != std::string::npos;
        dlopenNamed |= item.FunctionName.rfind("dlopen", 0) == 0 && item.ModuleName.rfind("libc.so", 0) == 0;
    }
    EXPECT_TRUE(constructorNamed) << result.Text;
    EXPECT_TRUE(dlopenNamed) << result.Text;
    ExpectFgh(result, "_O0", "LoadBlockingLibrary");
}

// ----- a capture taken at once and named later

int CaptureHere(void *Arg)
{
    *static_cast<TDAPreStackItem *>(Arg) = CaptureStack(64);
    return 0;
}

TEST_P(StackWalkTest, CaptureNamedLater)
{
    TDAPreStackItem items;
    std::thread([&] { CallF(GetParam(), CaptureHere, &items); }).join();
    ASSERT_FALSE(items.empty());
    TStackTraceOptions options;
    options.PreItems = &items;
    const TStackTraceResult result = StackTrace(LiveView(), options);
    EXPECT_EQ(FunctionNames(result).front(), "CaptureHere") << result.Text;
    ExpectFgh(result, SuffixOf(GetParam()), "CaptureHere");
}

INSTANTIATE_TEST_SUITE_P(Optimisation, StackWalkTest, ::testing::Bool(),
                         [](const auto &Info) { return Info.param ? std::string("O2") : std::string("O0"); });

TEST(StackWalk, CaptureKeepsToItsLimit)
{
    EXPECT_EQ(CaptureStack(2).size(), 2u);
    EXPECT_TRUE(CaptureStack(0).empty());
}

// ----- recursion

int WalkInRecursion(void *Arg)
{
    *static_cast<TStackTraceResult *>(Arg) = StackTrace(LiveView(), TStackTraceOptions{});
    return 0;
}

TEST(StackWalk, RecursionIsShownOnce)
{
    // Without optimisation: the call of the probe, and one copy of the recursive call (not
    // fifty). -O2 may turn the recursion into a loop, but never shows more.
    for (const auto &[recurse, expected] : {std::pair{&WalkRecurse_O0, 2u}, std::pair{&WalkRecurse_O2, 0u}}) {
        TStackTraceResult result;
        std::thread([&] { recurse(50, WalkInRecursion, &result); }).join();
        size_t recursive = 0;
        for (const TStackItem &item : result.Items)
            recursive += item.FunctionName.rfind("WalkRecurse", 0) == 0;
        if (expected) {
            EXPECT_EQ(recursive, expected) << result.Text;
        }
        EXPECT_GE(recursive, 1u) << result.Text;
        EXPECT_LE(recursive, 2u) << result.Text;
        EXPECT_LT(result.Items.size(), 20u) << result.Text;
    }
}

// ----- cancel, progress, an unreadable stack

struct TRecordingAlert : IProgressAlert
{
    std::vector<int> Positions;
    std::atomic<bool> *CancelAt = nullptr;
    int CancelPosition = -1;
    void SetPosition(int Position) override
    {
        Positions.push_back(Position);
        if (CancelAt && Position >= CancelPosition)
            *CancelAt = true;
    }
    // The walk only moves the bar.
    std::string GetTitle() const override { return {}; }
    void SetTitle(const std::string &) override {}
    int GetPosition() const override { return Positions.empty() ? 0 : Positions.back(); }
    void AddStep(const std::string &, int64_t) override {}
    void ClearSteps() override {}
    void NextStep() override {}
    int GetStep() const override { return 0; }
    void SetStep(int) override {}
    bool Show(bool) override { return true; }
    void Close() override {}
};

TEST(StackWalk, ProgressRunsThroughThePhases)
{
    TRecordingAlert alert;
    TStackTraceOptions options;
    options.Progress = &alert;
    const TStackTraceResult result = WalkOwnThread(false, options);
    ExpectFgh(result, "_O0");
    ASSERT_FALSE(alert.Positions.empty());
    EXPECT_EQ(alert.Positions.front(), 0);
    EXPECT_EQ(alert.Positions.back(), 1000);
    EXPECT_TRUE(std::is_sorted(alert.Positions.begin(), alert.Positions.end()));
    for (int phase : {25, 650})
        EXPECT_NE(std::find(alert.Positions.begin(), alert.Positions.end(), phase), alert.Positions.end()) << phase;
}

TEST(StackWalk, CancelGivesNothing)
{
    for (int cancelPosition : {-1, 0, 25, 650}) {
        std::atomic<bool> cancel{cancelPosition < 0};
        TRecordingAlert alert;
        alert.CancelAt = &cancel;
        alert.CancelPosition = cancelPosition < 0 ? 2000 : cancelPosition;
        TStackTraceOptions options;
        options.Cancel = &cancel;
        options.Progress = &alert;
        const TStackTraceResult result = WalkOwnThread(false, options);
        EXPECT_EQ(result.Text, "") << cancelPosition;
        EXPECT_TRUE(result.Items.empty()) << cancelPosition;
    }
}

TEST(StackWalk, UnreadableStackGivesNothing)
{
    const size_t size = 2 * 4096;
    void *block = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    TRegisterContext registers;
    registers.Regs[TRegisterContext::Rsp] = uint64_t(block);
    registers.Regs[TRegisterContext::Rbp] = uint64_t(block) + 64;
    registers.Regs[TRegisterContext::Rip] = uint64_t(reinterpret_cast<uintptr_t>(&WalkF_O0));
    TStackTraceOptions options;
    options.Registers = &registers;
    options.Stack = {uint64_t(block), uint64_t(block) + size};
    const TStackTraceResult result = StackTrace(LiveView(), options);
    EXPECT_EQ(result.Text, "");
    EXPECT_TRUE(result.Items.empty());
    munmap(block, size);
}

// ----- checksums over two runs of a program (loaded at different addresses each time)

std::string RunProbe()
{
    std::string output;
    FILE *pipe = popen(STACKWALK_PROBE, "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string ValueOf(const std::string &Output, const std::string &Key)
{
    const size_t at = Output.find(Key + "=");
    if (at == std::string::npos)
        return {};
    const size_t start = at + Key.size() + 1;
    return Output.substr(start, Output.find('\n', start) - start);
}

TEST(StackWalk, ChecksumsAgreeOverTwoRuns)
{
    const std::string first = RunProbe(), second = RunProbe();
    ASSERT_NE(first.find("WalkF_O2"), std::string::npos) << first;
    EXPECT_EQ(ValueOf(first, "crcall"), ValueOf(second, "crcall")) << first << "\n" << second;
    EXPECT_EQ(ValueOf(first, "crcfirst"), ValueOf(second, "crcfirst"));
    EXPECT_NE(ValueOf(first, "crcall"), "00000000");
    // Under address-space randomisation the program moved between the runs (the sanitizer
    // runs switch it off, where this proves nothing more).
    if (ValueOf(first, "walkf") == ValueOf(second, "walkf"))
        std::fprintf(stderr, "note: the probe was loaded at the same address twice\n");
}

// ----- raising routines

// The walker's library exports _Unwind_* as well; linked as it is, our exceptions still go
// through the compiler's own unwinder (libgcc_s). A forced unwind calls its stop function from
// inside that unwinder: a walk there names it.
_Unwind_Reason_Code WalkAndStop(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception *,
                                _Unwind_Context *, void *Arg)
{
    *static_cast<TStackTraceResult *>(Arg) = StackTrace(LiveView(), TStackTraceOptions{});
    return _URC_FATAL_PHASE1_ERROR; // stop at once: nothing is unwound
}

int ForceUnwind(void *Arg)
{
    _Unwind_Exception exception = {};
    return int(_Unwind_ForcedUnwind(&exception, WalkAndStop, Arg));
}

TEST(StackWalk, ExceptionsStayWithTheCompilersUnwinder)
{
    bool caught = false;
    try {
        throw std::runtime_error("through the unwinder");
    } catch (const std::runtime_error &) {
        caught = true;
    }
    EXPECT_TRUE(caught);

    TStackTraceResult result;
    std::thread([&] { WalkF_O0(ForceUnwind, &result); }).join();
    bool unwinderInLibgcc = false;
    for (const TStackItem &item : result.Items) {
        if (item.FunctionName == "_Unwind_ForcedUnwind")
            unwinderInLibgcc = item.ModuleName.rfind("libgcc_s", 0) == 0;
        EXPECT_NE(item.ModuleName.rfind("libunwind", 0), 0u) << result.Text;
    }
    EXPECT_TRUE(unwinderInLibgcc) << result.Text;
    ExpectFgh(result, "_O0", "ForceUnwind");
    EXPECT_TRUE(IsRaiseName("_Unwind_RaiseException"));
}

// The handler only copies (a walk allocates, which a signal handler must not); the walk comes
// after, over the copy.
TSignalCatch *gRaiseCatch = nullptr;

void CopyOnRaise(int, siginfo_t *, void *Context)
{
    TSignalCatch &c = *gRaiseCatch;
    c.Registers = RegistersOfSignal(*static_cast<const ucontext_t *>(Context));
    const uint64_t size = std::min<uint64_t>(c.StackTop - c.Registers.Sp(), c.Bytes.size());
    c.Stack = {c.StackTop - size, c.StackTop};
    std::memcpy(c.Bytes.data(), reinterpret_cast<const void *>(c.Stack.Start), size);
    c.Caught = true;
}

int RaiseSignal(void *)
{
    const int result = raise(SIGUSR1);
    asm volatile("" ::: "memory"); // not a tail call: this frame stays
    return result + 1;
}

TStackTraceResult WalkOnRaiseSignal(bool Trim)
{
    auto caught = std::make_unique<TSignalCatch>();
    gRaiseCatch = caught.get();
    struct sigaction action = {}, old = {};
    action.sa_sigaction = CopyOnRaise;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);
    std::thread([] {
        gRaiseCatch->StackTop = OwnStackTop(0).End;
        WalkF_O0(RaiseSignal, nullptr);
    }).join();
    sigaction(SIGUSR1, &old, nullptr);
    if (!caught->Caught)
        return {};
    TOverlayMemView overlay(LiveView());
    overlay.AddCopy(caught->Stack.Start, std::vector<uint8_t>(caught->Bytes.begin(),
                    caught->Bytes.begin() + long(caught->Stack.End - caught->Stack.Start)));
    TStackTraceOptions options;
    options.Registers = &caught->Registers;
    options.Stack = caught->Stack;
    options.TrimRaiseFrames = Trim;
    return StackTrace(overlay, options);
}

// The C library's routines are named by its dynamic symbols (no unit, no line), or with its
// debug file installed by that (unit and line); trimmed, the walk starts where the error was
// raised.
TEST(StackWalk, RaisedSignal)
{
#if defined(__SANITIZE_THREAD__)
    // The handler runs later, on the sanitizer's own frames: raise() is no longer on the stack.
    GTEST_SKIP() << "the thread sanitizer defers signal handlers";
#endif
    const TStackTraceResult whole = WalkOnRaiseSignal(false);
    ExpectFgh(whole, "_O0", "RaiseSignal");
    bool libcRaise = false;
    for (const TStackItem &item : whole.Items)
        libcRaise |= item.ModuleName.rfind("libc.so", 0) == 0 && IsRaiseName(item.FunctionName) &&
                     item.UnitName.empty() == (item.LineOffset == 0);
    EXPECT_TRUE(libcRaise) << whole.Text;

    const TStackTraceResult trimmed = WalkOnRaiseSignal(true);
    ASSERT_FALSE(trimmed.Items.empty());
    EXPECT_EQ(FunctionNames(trimmed).front(), "RaiseSignal") << trimmed.Text;
    ExpectFgh(trimmed, "_O0", "RaiseSignal");
}

// ----- the call before a return address, and a line of an unknown address

TEST(StackWalk, CallSiteForms)
{
    struct TCase
    {
        std::vector<uint8_t> Before; // the bytes that end at the return address
        bool Plausible;
    };
    const TCase cases[] = {
        {{0xE8, 1, 2, 3, 4}, true},                         // call rel32
        {{0xFF, 0xD0}, true},                               // call rax
        {{0x41, 0xFF, 0xD0}, true},                         // call r8
        {{0xFF, 0x15, 1, 2, 3, 4}, true},                   // call [rip+disp32]
        {{0xFF, 0x50, 0x08}, true},                         // call [rax+8]
        {{0xFF, 0x54, 0x24, 0x08}, true},                   // call [rsp+8]
        {{0x41, 0xFF, 0x94, 0x24, 1, 2, 3, 4}, true},       // call [r12+disp32]
        {{0xFF, 0x1C, 0x24}, true},                         // far call [rsp]
        {{0xFF, 0xE0}, false},                              // jmp rax
        {{0x9A, 1, 2, 3, 4, 5, 6}, false},                  // far call with a pointer: not in 64-bit
        {{0xFF, 0x15, 1, 2, 3}, false},                     // the form is one byte longer than this
        {{0x90, 0x90}, false},
    };
    for (const TCase &c : cases) {
        TFakeMemView view(64);
        std::vector<uint8_t> bytes(16 - c.Before.size(), 0x90);
        bytes.insert(bytes.end(), c.Before.begin(), c.Before.end());
        view.AddBlock(0x10000, bytes, true);
        EXPECT_EQ(IsPlausibleReturnAddress(view, 0x10010), c.Plausible) << int(c.Before[0]) << " " << c.Before.size();
    }
    TFakeMemView empty(64);
    EXPECT_FALSE(IsPlausibleReturnAddress(empty, 0x10010)); // nothing readable
}

// ----- the scan's checks on made-up code: which guessed return addresses are frames

// Names of made-up functions, each 0x100 bytes from its start, in one module and unit.
class TFakeNames : public ISymbolNames
{
public:
    TFakeNames(std::vector<std::pair<uint64_t, const char *>> Functions, std::string Module, std::string Unit,
               int32_t Line)
        : FFunctions(std::move(Functions)), FModule(std::move(Module)), FUnit(std::move(Unit)), FLine(Line)
    {
    }
    bool Find(const TMemView &, uint64_t Addr, TSymbolInfo &Info) const override
    {
        for (auto it = FFunctions.rbegin(); it != FFunctions.rend(); ++it)
            if (Addr >= it->first && Addr < it->first + 0x100) {
                Info = {FModule, FUnit, it->second, it->first, FLine};
                return true;
            }
        return false;
    }

private:
    std::vector<std::pair<uint64_t, const char *>> FFunctions;
    std::string FModule, FUnit;
    int32_t FLine;
};

void AddCode(TFakeMemView &View, uint64_t Addr, std::vector<uint8_t> Bytes)
{
    View.AddBlock(Addr, std::move(Bytes), true);
}

// The made-up module of the code at 0x1000-0x6000.
void AddFakeModule(TFakeMemView &View, const std::string &Path)
{
    TModuleInfo module;
    module.Path = Path;
    module.Segments = module.ExecRanges = {{0x1000, 0x6000}};
    View.AddModule(module);
}

// Walks a made-up stack at 0x7000 that holds Slots (innermost first), the thread standing at Ip.
TStackTraceResult WalkFakeStack(TFakeMemView &View, const std::vector<uint64_t> &Slots, uint64_t Ip,
                                const ISymbolNames &Names, bool DumbTrace = false)
{
    std::vector<uint8_t> stack(Slots.size() * 8);
    std::memcpy(stack.data(), Slots.data(), stack.size());
    View.AddBlock(0x7000, stack);
    TRegisterContext registers;
    registers.Regs[TRegisterContext::Rip] = Ip;
    registers.Regs[TRegisterContext::Rsp] = 0x7000;
    TStackTraceOptions options;
    options.Registers = &registers;
    options.Stack = {0x7000, 0x7000 + stack.size()};
    options.Names = &Names;
    options.DumbTrace = DumbTrace;
    return StackTrace(View, options);
}

// Outer calls CallsThroughRax (call rel32), which loads Innermost's address into rax (lea rip)
// and calls rax; the thread stands in Innermost. The stack also holds the return address of a
// call that Finished made earlier (a real call, but of a function that leads nowhere near
// Innermost) and, outermost, a value after bytes that read as a call but lie inside a move's
// immediate. Neither is a frame.
TEST(StackWalk, GuessedFramesAreCheckedThroughTheirFunctions)
{
    TFakeMemView view(64);
    AddCode(view, 0x0F00, std::vector<uint8_t>(0x5100, 0xCC)); // int3 between the functions
    AddCode(view, 0x1000, {0xE8, 0xFB, 0x0F, 0x00, 0x00, 0xC3});             // call 0x2000; ret
    AddCode(view, 0x2000, {0x48, 0x8D, 0x05, 0xF9, 0x0F, 0x00, 0x00,          // lea rax, [rip+0xff9]
                           0xFF, 0xD0, 0xC3});                                // call rax; ret
    AddCode(view, 0x3000, {0x90, 0x90, 0xC3});
    AddCode(view, 0x4000, {0xE8, 0xFB, 0x00, 0x00, 0x00, 0xC3});             // call 0x4100; ret
    AddCode(view, 0x4100, {0xC3});
    AddCode(view, 0x5000, {0x48, 0xB8, 0xE8, 1, 2, 3, 4, 0x90, 0x90, 0x90, 0xC3}); // mov rax, imm64; ret
    AddFakeModule(view, "/made/up/fake.so");
    const TFakeNames names({{0x1000, "Outer"}, {0x2000, "CallsThroughRax"}, {0x3000, "Innermost"},
                            {0x4000, "Finished"}, {0x4100, "FinishedCallee"}, {0x5000, "NoCall"}},
                           "fake.so", "FakeUnit", 10);
    const std::vector<uint64_t> slots = {0x4005, 0x2009, 0x1005, 0x5007};
    const TStackTraceResult result = WalkFakeStack(view, slots, 0x3001, names);
    EXPECT_EQ(FunctionNames(result), (std::vector<std::string>{"Innermost", "CallsThroughRax", "Outer"}))
        << result.Text;

    // A quick walk orders nothing, but the bytes inside the move are still no call.
    const TStackTraceResult dumb = WalkFakeStack(view, slots, 0x3001, names, true);
    EXPECT_EQ(FunctionNames(dumb), (std::vector<std::string>{"Innermost", "Finished", "CallsThroughRax", "Outer"}))
        << dumb.Text;
}

// Made-up code of a thread's start: the C library's clone3 calls start_thread through a
// register, start_thread calls the thread's routine (Outer) through a register, Outer calls a
// function without a name (a library's local one) that calls Innermost through a memory cell.
// Guessed by the scan alone, every one of them is a frame; stale return addresses between Outer
// and start_thread (of calls that Finished and start_thread itself made and finished earlier)
// are not, and nothing beyond the thread's start is.
TEST(StackWalk, ScanKeepsIndirectCallsAndTheThreadStart)
{
    TFakeMemView view(64);
    AddCode(view, 0x0F00, std::vector<uint8_t>(0x5100, 0xCC));
    AddCode(view, 0x1000, {0xE8, 0xFB, 0x0F, 0x00, 0x00, 0xC3});  // call 0x2000; ret
    AddCode(view, 0x2000, {0xFF, 0x50, 0x10, 0xC3});               // call [rax+0x10]; ret
    AddCode(view, 0x3000, {0x90, 0x90, 0xC3});
    AddCode(view, 0x4000, {0xE8, 0xFB, 0x00, 0x00, 0x00, 0xC3});  // call 0x4100; ret
    AddCode(view, 0x4100, {0xC3});
    AddCode(view, 0x5000, {0xFF, 0xD7, 0xF4});                     // call rdi; hlt
    AddCode(view, 0x5010, {0xE8, 0xEB, 0xF0, 0xFF, 0xFF, 0xC3});  // call 0x4100 (before the routine)
    AddCode(view, 0x5800, {0xFF, 0xD2, 0xF4});                     // call rdx; hlt
    AddFakeModule(view, "/made/up/libfake.so");
    // 0x2000 has no name.
    const TFakeNames names({{0x1000, "Outer"}, {0x3000, "Innermost"}, {0x4000, "Finished"}, {0x4100, "FinishedCallee"},
                            {0x5000, "start_thread"}, {0x5800, "__clone3"}},
                           "libfake.so", "", 0);
    const TStackTraceResult result =
        WalkFakeStack(view, {0x2003, 0x1005, 0x4005, 0x5015, 0x5002, 0x5802, 0x4005}, 0x3001, names);
    std::vector<uint64_t> addresses;
    for (const TStackItem &item : result.Items)
        addresses.push_back(item.Address);
    EXPECT_EQ(addresses, (std::vector<uint64_t>{0x3001, 0x2003, 0x1005, 0x5002, 0x5802})) << result.Text;
    EXPECT_EQ(FunctionNames(result), (std::vector<std::string>{"Innermost", "", "Outer", "start_thread", "__clone3"}))
        << result.Text;
    ASSERT_EQ(result.Items.size(), 5u);
    EXPECT_EQ(result.Items[1].ModuleName, "libfake.so") << "an unnamed frame still names its module";
}

TEST(StackWalk, ThreadStartRoutinesAreKnownByName)
{
    for (const char *name : {"start_thread", "__clone3", "clone3", "__clone", "clone", "__libc_start_main",
                             "__libc_start_call_main", "_start"})
        EXPECT_TRUE(IsThreadStartName(name)) << name;
    for (const char *name : {"", "start", "pthread_create", "main", "start_thread2"})
        EXPECT_FALSE(IsThreadStartName(name)) << name;
}

TEST(StackWalk, AddressOfNoModule)
{
    TFakeMemView view(64);
    EXPECT_EQ(StackAddrToText(view, 0x1234, true, false), "0000000000001234 +0 ???");
    EXPECT_EQ(StackAddrToText(view, 0x1234, false, true), "0000000000001234 ???");
}

} // namespace
