// The dispatcher in this process: requests that may continue go through the real handler thread
// with the box, report and automatic-action ports replaced by recorders.
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/report/vyxExceptObj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vyx;

namespace {

// Ports and handlers run on the handler thread while the test reads from its own, so the mutex
// guards both sides. Take hands back the calls so far and leaves the list empty, so each check
// sees only what happened since the previous Take.
struct TRecorded
{
    std::mutex Lock;
    std::vector<std::string> Calls;
    void Add(std::string Call)
    {
        std::lock_guard<std::mutex> guard(Lock);
        Calls.push_back(std::move(Call));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return std::exchange(Calls, {});
    }
} gRecorded;

// Stands in for the box: it logs the exception's class and source and returns actNone. The
// expected lists still show the automatic copy and save after it, so those come from the
// dispatcher and not from this answer.
int RecordingBox(TIMEException &E)
{
    gRecorded.Add("box " + E.ExceptClass() + " source " + std::to_string(E.Source()));
    return actNone;
}
void RecordingReport(TIMEException &, const TCrashFacts &) { gRecorded.Add("report"); }
void RecordingSave(TIMEException &) { gRecorded.Add("save"); }
void RecordingCopy(TIMEException &) { gRecorded.Add("copy"); }
void RecordingScreenshot(TIMEException &) { gRecorded.Add("screenshot"); }

// Logs the exception's phase at the moment of the call, as an integer, with the action number.
// Handlers of the exception kind see -1 as the action in the expected lists.
void StageHandler(void *, TIMEException &E, int Action, bool &)
{
    gRecorded.Add("handler phase " + std::to_string(static_cast<int>(E.Phase())) + " action " +
                  std::to_string(Action));
}

// Holds what a dispatch made from inside a handler returned. The quiet test expects false, because
// a request from the handler thread itself is not handled.
std::atomic<bool> gNestedDispatched{false};
void DispatchingHandler(void *, TIMEException &, int, bool &)
{
    TExceptionRequest nested;
    nested.CanContinue = true;
    nested.Object = std::make_exception_ptr(std::runtime_error("on the handler thread"));
    gNestedDispatched = DispatchException(nested);
}

// The quiet-class case dispatches an EQuietAbort and expects nothing at all recorded.
class EAbort : public std::exception
{
};
class EQuietAbort : public EAbort
{
};

class DispatchTest : public ::testing::Test
{
protected:
    // The old ports and AutoClip are kept for TearDown. The Take after the start drops anything
    // recorded while the thread came up, so every case begins from an empty list.
    void SetUp() override
    {
        TCrashPorts ports;
        ports.Box = RecordingBox;
        ports.Report = RecordingReport;
        ports.SaveReport = RecordingSave;
        ports.CopyReport = RecordingCopy;
        FOldPorts = SetCrashPorts(ports);
        // The cases count on the copy to the clipboard, whatever the program's own settings say.
        FOldAutoClip = ProcessSettings()->AutoClip();
        ProcessSettings()->SetAutoClip(true);
        ASSERT_TRUE(StartHandlerThread());
        gRecorded.Take();
    }
    // The handler thread is stopped before the program's own ports and setting come back.
    void TearDown() override
    {
        StopHandlerThread();
        SetCrashPorts(FOldPorts);
        ProcessSettings()->SetAutoClip(FOldAutoClip);
    }
    // The expected strings show such a request, with the default source, as "source 16".
    static TExceptionRequest Continuable(std::exception_ptr Object, uint8_t Source = srcThread)
    {
        TExceptionRequest request;
        request.CanContinue = true;
        request.Source = Source;
        request.Object = std::move(Object);
        return request;
    }
    TCrashPorts FOldPorts;
    bool FOldAutoClip = true;
};

// Four handlers are registered: three are logged while the exception is being handled, and the one
// for action 1 only just before the automatic save. The report comes after the first phase and
// before the box.
TEST_F(DispatchTest, ContinuableRequestRunsHandlersPerStageBoxAndAutoActionsOnce)
{
    RegisterExceptionHandler(hkException, StageHandler, nullptr, 0, TExceptPhase::Created);
    RegisterExceptionHandler(hkException, StageHandler, nullptr, 0, TExceptPhase::HandledCalculating);
    RegisterExceptionHandler(hkAction, StageHandler, nullptr, 0, TExceptPhase::HandledCalculating);
    // A handler for the main thread while the main thread takes no messages: it runs on the
    // handler thread instead.
    RegisterExceptionHandler(hkException, StageHandler, nullptr, 1, TExceptPhase::Reporting);
    EXPECT_TRUE(DispatchException(Continuable(std::make_exception_ptr(std::runtime_error("x")))));
    UnregisterExceptionHandler(hkException, StageHandler, nullptr);
    UnregisterExceptionHandler(hkAction, StageHandler, nullptr);
    const std::vector<std::string> expected = {
        "handler phase 1 action -1", "report", "handler phase 2 action -1", "handler phase 3 action -1",
        "box std::runtime_error source 16", "copy",
        // The automatic save asks the action handlers first (action 1, save).
        "handler phase 3 action 1", "save"};
    EXPECT_EQ(gRecorded.Take(), expected);
}

// A report that asks for a screenshot takes it before the report and before the box, so the
// picture shows the program and no crash window; one that asks for none takes none.
TEST_F(DispatchTest, ScreenshotComesBeforeTheReportAndTheBox)
{
    // The ports are built on the recorders from SetUp. position gives the list's size for a call
    // that is absent, so a missing screenshot or report fails the ordering checks.
    TCrashPorts ports = CrashPorts();
    ports.Screenshot = RecordingScreenshot;
    SetCrashPorts(ports);
    IMEModuleSettings &settings = *ProcessSettings();
    const bool oldNoShot = settings.GetBoolByName("GnNoScrShot");
    const int oldDepth = settings.ScrShotDepth();
    const auto position = [](const std::vector<std::string> &Calls, const std::string &Call) {
        return std::find(Calls.begin(), Calls.end(), Call) - Calls.begin();
    };

    settings.SetBoolByName("GnNoScrShot", false);
    settings.SetScrShotDepth(8);
    EXPECT_TRUE(DispatchException(Continuable(std::make_exception_ptr(std::runtime_error("x")))));
    const std::vector<std::string> pictured = gRecorded.Take();
    EXPECT_LT(position(pictured, "screenshot"), position(pictured, "report"));
    EXPECT_LT(position(pictured, "report"), position(pictured, "box std::runtime_error source 16"));
    EXPECT_EQ(std::count(pictured.begin(), pictured.end(), "screenshot"), 1);

    // The depth at 0 alone, with GnNoScrShot still false, is enough to take no screenshot, while
    // the report is still made once.
    settings.SetScrShotDepth(0);
    EXPECT_TRUE(DispatchException(Continuable(std::make_exception_ptr(std::runtime_error("y")))));
    const std::vector<std::string> plain = gRecorded.Take();
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "screenshot"), 0);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "report"), 1);

    settings.SetBoolByName("GnNoScrShot", oldNoShot);
    settings.SetScrShotDepth(oldDepth);
}

TEST_F(DispatchTest, QuietClassesAndRequestsFromTheHandlerThreadAreNotReported)
{
    // The dispatch still returns true even though no port or handler ran.
    EXPECT_TRUE(DispatchException(Continuable(std::make_exception_ptr(EQuietAbort()))));
    EXPECT_TRUE(gRecorded.Take().empty());

    // The nested dispatch runs on the handler thread and returns false. The box appears once, for
    // the outer request only.
    RegisterExceptionHandler(hkException, DispatchingHandler, nullptr);
    EXPECT_TRUE(DispatchException(Continuable(std::make_exception_ptr(std::runtime_error("x")))));
    UnregisterExceptionHandler(hkException, DispatchingHandler, nullptr);
    EXPECT_FALSE(gNestedDispatched);
    const auto calls = gRecorded.Take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "box std::runtime_error source 16"), 1);
}

TEST_F(DispatchTest, StoppedHandlerThreadReportsNothing)
{
    // With no handler thread, DispatchException returns false and no port runs.
    StopHandlerThread();
    EXPECT_FALSE(DispatchException(Continuable(std::make_exception_ptr(std::runtime_error("x")))));
    EXPECT_TRUE(gRecorded.Take().empty());
}

// The test holds this mutex, so GatedBox marks that it has entered and then blocks. This keeps the
// handler thread busy until the test unlocks it.
std::mutex gBoxGate;
std::atomic<bool> gInGatedBox{false};
int GatedBox(TIMEException &)
{
    gInGatedBox = true;
    std::lock_guard<std::mutex> guard(gBoxGate);
    return actNone;
}

TEST_F(DispatchTest, StopLeavesABusyHandlerThreadToFinishItsRequest)
{
    TCrashPorts ports = CrashPorts();
    ports.Box = GatedBox;
    SetCrashPorts(ports);
    std::unique_lock<std::mutex> gate(gBoxGate);
    std::atomic<bool> reported{false}, returned{false};
    std::thread reporter([&] {
        reported = DispatchException(Continuable(std::make_exception_ptr(std::runtime_error("x"))));
        returned = true;
    });
    // The box waits for the gate; the stop gives up after its wait and leaves the thread be.
    while (!gInGatedBox)
        std::this_thread::yield();
    // The stop returns while the box still waits, so the reporting thread has not come back yet.
    StopHandlerThread();
    EXPECT_FALSE(returned);
    gate.unlock();
    reporter.join();
    // The request was answered by the thread the stop left alive.
    EXPECT_TRUE(reported);
    // A new start gets a thread of its own.
    ASSERT_TRUE(StartHandlerThread());
    // The local copy still names GatedBox, so the box is set back to the recorder before the new
    // thread's request.
    ports.Box = RecordingBox;
    SetCrashPorts(ports);
    EXPECT_TRUE(DispatchException(Continuable(std::make_exception_ptr(std::runtime_error("y")))));
}

// Pushing puts the newest time at index 0. With ten times pushed and the oldest at now-50, a
// window of 50 passes and 49 fails, so the bound is inclusive. Nine times never pass, and a window
// of 0 never passes. With no history, a window of 1 passes.
TEST(CrashHistory, AutoDueNeedsTenCrashesWithinTheTime)
{
    TCrashHistory history;
    const uint64_t now = 1000000;
    EXPECT_FALSE(history.AutoDue(0, now));
    EXPECT_TRUE(history.AutoDue(1, now));
    for (int i = 0; i < 9; ++i)
        history.Push(now - 50 + i);
    EXPECT_FALSE(history.AutoDue(100, now)) << "nine crashes only";
    history.Push(now);
    EXPECT_EQ(history.Times[0], now);
    EXPECT_EQ(history.Times[9], now - 50);
    EXPECT_TRUE(history.AutoDue(100, now));
    EXPECT_TRUE(history.AutoDue(50, now));
    EXPECT_FALSE(history.AutoDue(49, now));
    EXPECT_FALSE(history.AutoDue(0, now));
}

TEST(BugReportPlugins, UnregisterRemovesTheFirstOfThatName)
{
    // Two plugins share the name "a". The unregister takes out "first", the earlier one, and
    // leaves "other" and "second" in their order.
    RegisterBugReportPlugin({"a", "first", nullptr, nullptr, true});
    RegisterBugReportPlugin({"b", "other", nullptr, nullptr, false});
    RegisterBugReportPlugin({"a", "second", nullptr, nullptr, false});
    UnregisterBugReportPlugin("a");
    auto plugins = BugReportPlugins();
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins[0].Description, "other");
    EXPECT_EQ(plugins[1].Description, "second");
    UnregisterBugReportPlugin("a");
    UnregisterBugReportPlugin("b");
    EXPECT_TRUE(BugReportPlugins().empty());
}

TEST(Pausing, OtherThreadsWaitAtTheirPausePointTheExceptingOneGoesOn)
{
    std::atomic<pid_t> exceptingTid{0};
    std::atomic<bool> exceptingPassed{false}, otherPassed{false};
    std::atomic<bool> go{false};
    // The go flag makes the excepting thread reach WaitIfPaused only after the pause is on.
    std::thread excepting([&] {
        exceptingTid = gettid();
        while (!go)
            std::this_thread::yield();
        WaitIfPaused();
        exceptingPassed = true;
    });
    while (!exceptingTid)
        std::this_thread::yield();
    // The excepting thread's id is named here, so its WaitIfPaused returns while every other
    // thread waits there.
    PauseOtherThreads(true, exceptingTid);
    std::thread other([&] {
        WaitIfPaused();
        otherPassed = true;
    });
    go = true;
    excepting.join();
    EXPECT_TRUE(exceptingPassed);
    // The other thread has had as long as the excepting one took to finish, and it is still held
    // at its pause point.
    EXPECT_FALSE(otherPassed);
    // Lifting the pause releases the waiting thread, so the join that follows returns.
    PauseOtherThreads(false, 0);
    other.join();
    EXPECT_TRUE(otherPassed);
}

} // namespace
