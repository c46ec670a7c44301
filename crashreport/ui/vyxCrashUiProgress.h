#pragma once
// The "please wait" alert of the crashed process (collecting the report, sending it) shown by
// the crash-UI helper: a view of the alert model that sends each state as a progress frame.
// The client's sends are whole frames under a lock, so the worker that drives the alert may be
// any thread.
#include "crashreport/support/vyxNVPrgrAlert.h"
#include "crashreport/ui/vyxCrashUiFrames.h"
#include "crashreport/deliver/vyxSendProgress.h"

#include <functional>
#include <string_view>

namespace vyx {

class TCrashUiClient;
class IMESettings;

class TCrashUiProgressView final : public IProgressAlertView
{
public:
    // Sends one frame; false when it could not go (the alert is then simply not seen).
    using TSend = std::function<bool(TUiFrameKind Kind, std::string_view Payload)>;
    explicit TCrashUiProgressView(TSend Send) : FSend(std::move(Send)) {}
    // Over Client; nothing goes while it is not connected.
    explicit TCrashUiProgressView(TCrashUiClient &Client);

    void OpenAlert(const TIProgressAlert &Alert, bool Centered) override;
    void RefreshAlert(const TIProgressAlert &Alert) override;
    void CloseAlert() override;

private:
    void SendState(TUiProgressOp Op, const TIProgressAlert &Alert, bool Centered);
    TSend FSend;
};

// The frame for the alert's state.
TUiProgress ProgressFrameOf(TUiProgressOp Op, const TIProgressAlert &Alert, bool Centered);

// An alert shown by the helper behind Client (the process's own client by default).
IProgressAlertRef NewCrashUiProgressAlert(const std::string &Caption, const std::string &BitmapName,
                                          TCrashUiClient *Client = nullptr);

// The send's progress window (vyxSend's NewProgress port): an alert in the helper, shown (when
// Show is true) with the send's first step.
std::unique_ptr<ISendProgress> NewCrashUiSendProgress(const std::string &Caption, bool Show,
                                                      TCrashUiClient *Client = nullptr);

// The report's please-wait window (the report's PleaseWait port, given the exception's
// settings): the alert with PlWaitTitle and PlWaitText in the helper until Done() is true.
void ShowCrashUiPleaseWait(const IMESettings &Settings, const std::function<bool()> &Done,
                           TCrashUiClient *Client = nullptr);

} // namespace vyx
