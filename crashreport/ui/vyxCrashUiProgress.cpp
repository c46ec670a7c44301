/*
 * Shows the crashed process's progress alerts in the crash-UI helper. TCrashUiProgressView is the
 * alert model's view: it turns each open, refresh and close into a progress frame and hands it to
 * a TSend callback, which by default forwards to a TCrashUiClient only while it is connected.
 * TCrashUiSendProgress wraps such an alert for the send and holds its first Show back until a step
 * exists. ShowCrashUiPleaseWait blocks its caller with a one-step alert until a polled predicate
 * turns true.
 */
#include "crashreport/ui/vyxCrashUiProgress.h"

#include "crashreport/ui/vyxCrashUiClient.h"
#include "crashreport/settings/vyxSettings.h"

#include <chrono>
#include <thread>

namespace vyx {

namespace {

// The window shows with the send's first step, so that it never shows the alert's stand-in step
// (which would then stay among the steps and weigh on the bar).
class TCrashUiSendProgress final : public ISendProgress
{
public:
    // Show is kept pending here rather than acted on; ShowOnce performs it at the first step call.
    TCrashUiSendProgress(IProgressAlertRef Alert, bool Show) : FAlert(std::move(Alert)), FShowPending(Show) {}
    ~TCrashUiSendProgress() override { FAlert->Close(); }
    void AddStep(const std::string &Text, int64_t Weight) override
    {
        FAlert->AddStep(Text, Weight);
        ShowOnce();
    }
    void NextStep() override
    {
        ShowOnce();
        FAlert->NextStep();
    }
    void SetPosition(int Thousandths) override
    {
        ShowOnce();
        FAlert->SetPosition(Thousandths);
    }
    void Close() override
    {
        // Clearing the pending show means a step call after Close cannot bring the window back.
        FShowPending = false;
        FAlert->Close();
    }

private:
    void ShowOnce()
    {
        if (FShowPending)
            FAlert->Show(true);
        FShowPending = false;
    }
    IProgressAlertRef FAlert;
    bool FShowPending;
};

// Polling interval of ShowCrashUiPleaseWait's Done check.
constexpr auto kPleaseWaitPoll = std::chrono::milliseconds(50);

} // namespace

TCrashUiProgressView::TCrashUiProgressView(TCrashUiClient &Client)
    : FSend([&Client](TUiFrameKind Kind, std::string_view Payload) {
          return Client.Connected() && Client.Send(Kind, Payload);
      })
{
}

TUiProgress ProgressFrameOf(TUiProgressOp Op, const TIProgressAlert &Alert, bool Centered)
{
    const TProgressAlertState state = Alert.State();
    TUiProgress frame;
    frame.Op = Op;
    frame.Title = state.Title;
    frame.Text = state.Text;
    // The step comes from GetStep, not from the state snapshot.
    frame.Step = Alert.GetStep();
    frame.Bar = state.Bar;
    frame.Texts = state.Texts;
    frame.BitmapName = state.BitmapName;
    frame.Centered = Centered;
    return frame;
}

void TCrashUiProgressView::SendState(TUiProgressOp Op, const TIProgressAlert &Alert, bool Centered)
{
    // A view built with an empty TSend sends nothing, and a failed send is ignored.
    if (FSend)
        FSend(TUiFrameKind::Progress, EncodeProgress(ProgressFrameOf(Op, Alert, Centered)));
}

void TCrashUiProgressView::OpenAlert(const TIProgressAlert &Alert, bool Centered)
{
    SendState(poOpen, Alert, Centered);
}

void TCrashUiProgressView::RefreshAlert(const TIProgressAlert &Alert)
{
    SendState(poRefresh, Alert, true);
}

void TCrashUiProgressView::CloseAlert()
{
    // A close frame carries only its op; every other field keeps its default.
    TUiProgress frame;
    frame.Op = poClose;
    if (FSend)
        FSend(TUiFrameKind::Progress, EncodeProgress(frame));
}

IProgressAlertRef NewCrashUiProgressAlert(const std::string &Caption, const std::string &BitmapName,
                                          TCrashUiClient *Client)
{
    // A null Client falls back to the process's CrashUiClient().
    return NewProgressAlert(Caption, BitmapName,
                            std::make_shared<TCrashUiProgressView>(Client ? *Client : CrashUiClient()));
}

std::unique_ptr<ISendProgress> NewCrashUiSendProgress(const std::string &Caption, bool Show, TCrashUiClient *Client)
{
    return std::make_unique<TCrashUiSendProgress>(NewCrashUiProgressAlert(Caption, "", Client), Show);
}

void ShowCrashUiPleaseWait(const IMESettings &Settings, const std::function<bool()> &Done, TCrashUiClient *Client)
{
    IProgressAlertRef alert = NewCrashUiProgressAlert(Settings.PlWaitTitle(), "", Client);
    alert->AddStep(Settings.PlWaitText(), TIProgressAlert::DefaultStepWeight);
    alert->Show(true);
    // Done is checked before the first sleep, so a task that has already finished opens and closes
    // the alert at once; otherwise the calling thread blocks here, checking every 50 ms.
    while (!Done())
        std::this_thread::sleep_for(kPleaseWaitPoll);
    alert->Close();
}

} // namespace vyx
