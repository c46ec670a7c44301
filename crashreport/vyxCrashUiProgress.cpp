/*
 * Sends the alert model's states to the crash-UI helper as progress frames. TCrashUiProgressView
 * turns open, refresh and close into frames built by ProgressFrameOf and passes them to TSend,
 * which forwards to a TCrashUiClient only while it is connected. NewCrashUiProgressAlert builds an
 * alert on such a view, over the given client or the process's own.
 */
#include "crashreport/vyxCrashUiProgress.h"

#include "crashreport/vyxCrashUiClient.h"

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
    frame.Step = Alert.GetStep();
    frame.Bar = state.Bar;
    frame.Texts = state.Texts;
    frame.BitmapName = state.BitmapName;
    frame.Centered = Centered;
    return frame;
}

void TCrashUiProgressView::SendState(TUiProgressOp Op, const TIProgressAlert &Alert, bool Centered)
{
    // With an empty TSend nothing is sent, and a failed send is ignored.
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
    // The close frame sets only its op.
    TUiProgress frame;
    frame.Op = poClose;
    if (FSend)
        FSend(TUiFrameKind::Progress, EncodeProgress(frame));
}

IProgressAlertRef NewCrashUiProgressAlert(const std::string &Caption, const std::string &BitmapName,
                                          TCrashUiClient *Client)
{
    return NewProgressAlert(Caption, BitmapName,
                            std::make_shared<TCrashUiProgressView>(Client ? *Client : CrashUiClient()));
}
