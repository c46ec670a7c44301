#pragma once
// The crash-UI helper: the program's own executable started with "--crash-ui <fd>" by a
// crashed process. It reads frames from the socket, shows the windows they ask for and writes
// back what the user did. It ends when the socket closes or carries a malformed frame, and
// leaves no window behind.

#include "crashreport/qt/vyxExceptBox.h"
#include "crashreport/ui/vyxCrashUiFrames.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vyx {

class TCrashUiScript;

// Sends a picture the user changed while an assistant runs (BMP bytes) to the crashed process.
using TScreenshotOut = std::function<void(const std::string &Bmp)>;

// The forms the helper runs for frames it does not draw itself: the progress window and the
// assistants (RealCrashUiForms, vyxCrashUiForms.h; the helper's run puts them in). Without
// forms, progress is ignored and an assistant counts as cancelled.
struct TCrashUiForms
{
    std::function<void(const TUiProgress &Progress)> ShowProgress;
    std::function<TUiAssistantResult(const TUiRunAssistant &Assistant, QWidget *Parent, const TScreenshotOut &Out)>
        RunAssistant;
};
// Returns the forms in force before.
TCrashUiForms SetCrashUiForms(TCrashUiForms Forms);

class TCrashUiHelper : public QObject
{
    Q_OBJECT
public:
    // Fd: this end of the socket; the helper owns it from now on.
    explicit TCrashUiHelper(int Fd, TBoxClock Clock = {}, QObject *Parent = nullptr);
    ~TCrashUiHelper() override;

    // The test script in force (from the environment in test mode; tests hand their own).
    void UseScript(std::unique_ptr<TCrashUiScript> Script);
    // Tells the crashed process whether windows can be shown.
    void SendReady(bool Display);
    TExceptionBox *Box() const { return FBox; }
    bool IsFinished() const { return FFinished; }
    int ExitCode() const { return FExitCode; }

    // Brings the box to the front, and the window in front of it (an assistant, a message):
    // the user started the program again and is to find the crash windows.
    void RaiseWindows();

signals:
    // The socket closed (0) or carried garbage (1): every window is gone.
    void Finished(int ExitCode);
    // The box came (true) or went for good.
    void BoxShown(bool Shown);

private:
    void ReadSocket();
    void Handle(const TUiFrame &Frame);
    void Send(TUiFrameKind Kind, const std::string &Payload);
    void Finish(int ExitCode);
    void KeepClipboardFrames();
    void OpenBox(const TUiInit &Init);
    // Shows Box unless another box took its place meanwhile.
    void ShowBox(QPointer<TExceptionBox> Box);
    void CloseBox();
    // The progress window came (true) or went: the box is disabled meanwhile.
    void ProgressShown(bool Shown);
    // Runs a modal step with the socket's notifier paused, so no frame is handled inside it.
    void Modal(const std::function<void()> &Step);
    void RunAssistant(const TUiRunAssistant &Assistant);
    void SaveAs(const TUiSaveAs &Request);
    void Print(const TUiPrint &Request);
    void ShowMessage(const TUiMessage &Message);
    void TakeScreenshot(const TUiScreenshotRequest &Request);

    int FFd;
    TBoxClock FClock;
    QSocketNotifier *FNotifier = nullptr;
    TUiFrameReader FReader;
    TUiReport FReport;
    QPointer<TExceptionBox> FBox;
    std::unique_ptr<TCrashUiScript> FScript;
    bool FFinished = false;
    bool FInModal = false;
    bool FProgressShown = false;
    int FExitCode = 0;
};

// The helper's whole run: the application object (when Display), the ready frame, the loop.
// Prepare, when given, sees the helper before the loop runs. Returns the process's exit code.
int RunCrashUiHelper(int &Argc, char **Argv, int Fd, bool Display,
                     const std::function<void(TCrashUiHelper &Helper)> &Prepare = {});

// True when Argv asks for the helper ("--crash-ui <fd>"); Fd is then set.
bool IsCrashUiCommand(int Argc, char **Argv, int &Fd);

} // namespace vyx
