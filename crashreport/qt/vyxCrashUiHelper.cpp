#include "crashreport/qt/vyxCrashUiHelper.h"

#include "crashreport/qt/vyxCrashUiForms.h"
#include "crashreport/qt/vyxCrashUiScript.h"
#include "crashreport/qt/vyxFormHandlers.h"
#include "crashreport/qt/vyxNVCapture.h"
#include "crashreport/qt/vyxPrintReport.h"
#include "crashreport/qt/vyxX11Windows.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPrinter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace vyx {

namespace {

TCrashUiForms &Forms()
{
    static TCrashUiForms forms;
    return forms;
}

QString FromUtf8(const std::string &Text)
{
    return QString::fromUtf8(Text.data(), qsizetype(Text.size()));
}

// How long a box waits for the accessibility bridge, and how often it looks.
constexpr int kBridgeWaitMs = 3000;
constexpr int kBridgeLookMs = 20;

bool A11yStatusOn(const QDBusConnection &Bus, const char *Property)
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QString::fromLatin1(Property);
    const QDBusMessage reply = Bus.call(get, QDBus::Block, 500);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// True when Qt's accessibility bridge is to connect to a screen reader's bus (as the bridge
// itself decides: the desktop's accessibility bus is there and is switched on, or forced on).
bool AccessibilityBridgeExpected()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")))
        return false;
    return qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") || A11yStatusOn(bus, "ScreenReaderEnabled") ||
           A11yStatusOn(bus, "IsEnabled");
}

} // namespace

TCrashUiForms SetCrashUiForms(TCrashUiForms NewForms)
{
    TCrashUiForms previous = Forms();
    Forms() = std::move(NewForms);
    return previous;
}

bool IsCrashUiCommand(int Argc, char **Argv, int &Fd)
{
    if (Argc < 3 || std::strcmp(Argv[1], "--crash-ui") != 0)
        return false;
    char *end = nullptr;
    const long fd = std::strtol(Argv[2], &end, 10);
    if (!end || *end || fd < 0 || fd > 1 << 20)
        return false;
    Fd = int(fd);
    return true;
}

TCrashUiHelper::TCrashUiHelper(int Fd, TBoxClock Clock, QObject *Parent)
    : QObject(Parent), FFd(Fd), FClock(std::move(Clock)), FScript(TCrashUiScript::FromEnvironment())
{
    FNotifier = new QSocketNotifier(FFd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TCrashUiHelper::ReadSocket);
}

TCrashUiHelper::~TCrashUiHelper()
{
    delete FBox;
    if (FFd >= 0)
        ::close(FFd);
}

void TCrashUiHelper::UseScript(std::unique_ptr<TCrashUiScript> Script)
{
    FScript = std::move(Script);
}

void TCrashUiHelper::SendReady(bool Display)
{
    Send(TUiFrameKind::Ready, EncodeI32(Display ? 1 : 0));
}

void TCrashUiHelper::Send(TUiFrameKind Kind, const std::string &Payload)
{
    if (FFinished)
        return;
    const std::string bytes = EncodeUiFrame(Kind, Payload);
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const ssize_t n = ::send(FFd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the reader sees the closed socket next
        rest.remove_prefix(size_t(n));
    }
}

void TCrashUiHelper::ReadSocket()
{
    if (FFinished)
        return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(FFd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            KeepClipboardFrames();
            Finish(0);
            return;
        }
        FReader.Feed(buffer, size_t(n));
    }
    TUiFrame frame;
    for (;;) {
        switch (FReader.Next(frame)) {
        case TUiFrameReader::frNeedMore:
            return;
        case TUiFrameReader::frError:
            Finish(1);
            return;
        case TUiFrameReader::frFrame:
            Handle(frame);
            if (FFinished || FInModal)
                return;
            break;
        }
    }
}

void TCrashUiHelper::KeepClipboardFrames()
{
    // The crashed process may copy its report and end at once: the text it sent last still
    // goes to the clipboard (and so to the clipboard manager when the helper ends). Nothing
    // else that came with the end is shown: nobody is left to answer it.
    TUiFrame frame;
    while (FReader.Next(frame) == TUiFrameReader::frFrame)
        if (frame.Kind == TUiFrameKind::Clipboard)
            Handle(frame);
}

void TCrashUiHelper::Finish(int ExitCode)
{
    if (FFinished)
        return;
    FFinished = true;
    FExitCode = ExitCode;
    FNotifier->setEnabled(false);
    // No window outlives the crashed process's connection.
    if (FBox) {
        FBox->CloseForGood();
        delete FBox;
        emit BoxShown(false);
    }
    if (Forms().ShowProgress) {
        TUiProgress close;
        close.Op = poClose;
        Forms().ShowProgress(close);
    }
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isModal())
            w->close();
    emit Finished(ExitCode);
}

void TCrashUiHelper::Modal(const std::function<void()> &Step)
{
    FInModal = true;
    FNotifier->setEnabled(false);
    Step();
    FInModal = false;
    if (FFinished)
        return;
    FNotifier->setEnabled(true);
    // Frames that came in meanwhile wait in the reader or the socket.
    QMetaObject::invokeMethod(this, &TCrashUiHelper::ReadSocket, Qt::QueuedConnection);
}

void TCrashUiHelper::Handle(const TUiFrame &Frame)
{
    switch (Frame.Kind) {
    case TUiFrameKind::Init: {
        TUiInit init;
        if (DecodeInit(Frame.Payload, init))
            OpenBox(init);
        break;
    }
    case TUiFrameKind::Report:
        if (DecodeReport(Frame.Payload, FReport) && FBox)
            FBox->SetReport(FReport);
        break;
    case TUiFrameKind::CloseBox:
        CloseBox();
        break;
    case TUiFrameKind::Progress: {
        TUiProgress progress;
        if (!DecodeProgress(Frame.Payload, progress))
            break;
        if (Forms().ShowProgress)
            Forms().ShowProgress(progress);
        ProgressShown(progress.Op != poClose);
        break;
    }
    case TUiFrameKind::RunAssistant: {
        TUiRunAssistant assistant;
        if (DecodeRunAssistant(Frame.Payload, assistant))
            RunAssistant(assistant);
        break;
    }
    case TUiFrameKind::SaveAs: {
        TUiSaveAs request;
        if (DecodeSaveAs(Frame.Payload, request))
            SaveAs(request);
        break;
    }
    case TUiFrameKind::Print: {
        TUiPrint request;
        if (DecodePrint(Frame.Payload, request))
            Print(request);
        break;
    }
    case TUiFrameKind::Message: {
        TUiMessage message;
        if (DecodeMessage(Frame.Payload, message))
            ShowMessage(message);
        break;
    }
    case TUiFrameKind::Screenshot: {
        TUiScreenshotRequest request;
        if (DecodeScreenshotRequest(Frame.Payload, request))
            TakeScreenshot(request);
        break;
    }
    case TUiFrameKind::TopMost: {
        int32_t on = 0;
        if (DecodeI32(Frame.Payload, on) && FBox) {
            const bool wasVisible = FBox->isVisible();
            FBox->setWindowFlag(Qt::WindowStaysOnTopHint, on != 0);
            if (wasVisible)
                FBox->show();
        }
        break;
    }
    case TUiFrameKind::Clipboard: {
        std::string text;
        // The helper owns the text from now on; when it ends, the application's end hands it
        // to the desktop's clipboard manager (RunCrashUiHelper ends through ~QApplication,
        // never by _exit), so it outlives the helper.
        if (DecodeText(Frame.Payload, text))
            QGuiApplication::clipboard()->setText(FromUtf8(text));
        break;
    }
    default:
        break;  // a frame of ours going the wrong way: nothing to do
    }
}

void TCrashUiHelper::OpenBox(const TUiInit &Init)
{
    if (FBox) {
        FBox->CloseForGood();
        delete FBox;
    }
    FBox = new TExceptionBox(Init, FClock);
    FBox->setAttribute(Qt::WA_DeleteOnClose, false);
    FBox->SetReport(FReport);
    connect(FBox, &TExceptionBox::ActionChosen, this, [this](int Action) {
        // The crashed process is busy with the work the progress window shows.
        if (!FProgressShown)
            Send(TUiFrameKind::Action, EncodeI32(Action));
    });
    FBox->setEnabled(!FProgressShown);
    // A screen reader hears the box through Qt's accessibility bridge, which connects to its bus
    // a moment after this process starts: a box shown before would open and take the keyboard
    // unheard. Where a bridge is to come, the box waits for it (a bounded while).
    if (QAccessible::isActive() || !AccessibilityBridgeExpected()) {
        ShowBox(FBox);
        return;
    }
    auto *look = new QTimer(FBox);
    look->setInterval(kBridgeLookMs);
    const qint64 deadline = SteadyClockMs() + kBridgeWaitMs;
    connect(look, &QTimer::timeout, this, [this, look, deadline, box = FBox] {
        // Looked at from the event loop: a bridge seen active has finished connecting.
        if (!QAccessible::isActive() && SteadyClockMs() < deadline)
            return;
        look->deleteLater();
        ShowBox(box);
    });
    look->start();
}

void TCrashUiHelper::ShowBox(QPointer<TExceptionBox> Box)
{
    if (!Box || Box != FBox)
        return;
    FBox->show();
    emit BoxShown(true);
    if (FScript)
        FScript->BoxShown(FBox);
}

void TCrashUiHelper::RaiseWindows()
{
    QWidget *front = QApplication::activeModalWidget();
    for (QWidget *window : {static_cast<QWidget *>(FBox.data()), front}) {
        if (!window || !window->isVisible())
            continue;
        window->raise();
        window->activateWindow();
        // A window manager hands the keyboard over only on the platform's own request.
        if (QWindow *handle = window->windowHandle())
            handle->requestActivate();
    }
    if (FScript)
        FScript->Log(QStringLiteral("raised"));
}

void TCrashUiHelper::ProgressShown(bool Shown)
{
    // While the crashed process works (sends, saves), the box takes no presses: the process
    // would only read them after the work, as a surprise.
    FProgressShown = Shown;
    if (FBox)
        FBox->setEnabled(!Shown);
}

void TCrashUiHelper::CloseBox()
{
    if (FBox) {
        FBox->CloseForGood();
        delete FBox;
        emit BoxShown(false);
    }
    Send(TUiFrameKind::Closed, EncodeI32(cwBox));
}

void TCrashUiHelper::RunAssistant(const TUiRunAssistant &Assistant)
{
    TUiAssistantResult result;  // cancelled unless a form says otherwise
    if (Forms().RunAssistant)
        Modal([&] {
            result = Forms().RunAssistant(Assistant, FBox, [this](const std::string &Bmp) {
                Send(TUiFrameKind::ScreenshotData, EncodeText(Bmp));
            });
        });
    if (FScript)
        FScript->Log(QStringLiteral("assistant\t%1\t%2").arg(FromUtf8(Assistant.Name)).arg(result.Result));
    Send(TUiFrameKind::AssistantResult, EncodeAssistantResult(result));
    if (FScript)
        FScript->AssistantEnded(FBox);
}

void TCrashUiHelper::SaveAs(const TUiSaveAs &Request)
{
    QString name;
    const QString proposed = QDir(FromUtf8(Request.Folder)).filePath(FromUtf8(Request.FileName));
    if (FScript) {
        // Test mode shows no file dialog: the proposed name is taken.
        name = proposed;
        FScript->Log(QStringLiteral("save-as\t") + name);
    } else {
        Modal([&] {
            name = QFileDialog::getSaveFileName(FBox, FromUtf8(Request.Title), proposed, FromUtf8(Request.Filter));
        });
    }
    Send(TUiFrameKind::FileName, EncodeText(name.toStdString()));
}

void TCrashUiHelper::Print(const TUiPrint &Request)
{
    QPrinter printer;
    const bool toFile = !Request.OutputFile.empty();
    if (toFile) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(FromUtf8(Request.OutputFile));
    }
    const TPrintAsk ask = [&](QPrinter &Printer) {
        if (toFile)
            return true;
        if (FScript)
            return false;  // test mode opens no print dialog
        bool go = false;
        Modal([&] { go = AskPrintDialog(Printer); });
        return go;
    };
    const bool printed = PrintBugReport(Request.Text, Request.DocName, printer, ask);
    if (FScript)
        FScript->Log(QStringLiteral("print\t%1").arg(printed ? 1 : 0));
    Send(TUiFrameKind::Closed, EncodeI32(cwPrint));
}

void TCrashUiHelper::ShowMessage(const TUiMessage &Message)
{
    if (FScript) {
        FScript->Log(QStringLiteral("message\t%1\t%2").arg(FromUtf8(Message.Title), FromUtf8(Message.Text)));
    } else {
        Modal([&] {
            QMessageBox box(QMessageBox::Information, FromUtf8(Message.Title), FromUtf8(Message.Text), QMessageBox::Ok, FBox);
            box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
            box.exec();
        });
    }
    Send(TUiFrameKind::Closed, EncodeI32(cwMessage));
}

void TCrashUiHelper::TakeScreenshot(const TUiScreenshotRequest &Request)
{
    std::vector<QRect> rects;
    for (const auto &r : Request.Rects)
        rects.emplace_back(r[0], r[1], r[2], r[3]);
    // A crashed program names no windows: the helper, its child, finds them on the display.
    if (Request.AppOnly && rects.empty())
        rects = WindowRectsOfProcess(::getppid());
    const INVBitmapRef bitmap = FitForFrame(CaptureDesktop(Request.AppOnly, rects));
    Send(TUiFrameKind::ScreenshotData, EncodeText(bitmap ? bitmap->BmpData() : std::string()));
}

int RunCrashUiHelper(int &Argc, char **Argv, int Fd, bool Display, const std::function<void(TCrashUiHelper &)> &Prepare)
{
    if (!Display) {
        // No window can be shown: the crashed process writes to its console instead.
        const std::string frame = EncodeUiFrame(TUiFrameKind::Ready, EncodeI32(0));
        ::send(Fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::close(Fd);
        return 0;
    }
    QApplication app(Argc, Argv);
    // A platform that draws nowhere (offscreen, minimal) would keep an invisible box waiting
    // for ever: the crashed process takes the console road instead. Tests drive such boxes
    // through their script.
    const QString platform = QGuiApplication::platformName();
    if ((platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) && !CrashUiTestMode()) {
        const std::string frame = EncodeUiFrame(TUiFrameKind::Ready, EncodeI32(0));
        ::send(Fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::close(Fd);
        return 0;
    }
    QApplication::setApplicationName(QString::fromLatin1(kCrashUiAppName));
    QApplication::setApplicationDisplayName(QString::fromLatin1(kCrashUiAppName));
    QApplication::setQuitOnLastWindowClosed(false);
    PublishFormHandlers();
    SetCrashUiForms(RealCrashUiForms());
    TCrashUiHelper helper(Fd);
    QObject::connect(&helper, &TCrashUiHelper::Finished, &app, [](int Code) { QCoreApplication::exit(Code); },
                     Qt::QueuedConnection);
    if (Prepare)
        Prepare(helper);
    helper.SendReady(true);
    const int code = app.exec();
    // The forms' windows go while the application still stands.
    SetCrashUiForms({});
    return code;
}

} // namespace vyx
