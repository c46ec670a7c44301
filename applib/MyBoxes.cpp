#include "applib/MyBoxes.h"

#include "applib/ErrorSink.h"
#include "applib/ExtThreads.h"
#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MessageBeep.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct TButtonInfo {
    const char *Key;  // caption key of section "Common"
    int Result;
};

// In the order of TMsgDlgBtn. The key spellings are those of the language files.
const TButtonInfo ButtonInfos[] = {
    {"Yes", mrYes},     {"No", mrNo},         {"Ok", mrOk},         {"Cancel", mrCancel},
    {"Abord", mrAbort}, {"Retry", mrRetry},   {"Ignore", mrIgnore}, {"All", mrAll},
    {"NoAll", mrNoToAll}, {"YesAll", mrYesToAll}, {"Help", mrNone},
};
constexpr int ButtonKinds = int(std::size(ButtonInfos));

std::mutex HookLock;
TBoxRunner Runner;
TBoxHelpHook HelpHook;

bool OnGuiThread()
{
    QCoreApplication *App = QCoreApplication::instance();
    return App && QThread::currentThread() == App->thread();
}

// Screen readers announce a window of this role as an alert and read its text.
QAccessibleInterface *BoxAccessibleFactory(const QString &ClassName, QObject *Object)
{
    if (ClassName == QLatin1String("TTntMessageForm") && Object && Object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(Object), QAccessible::AlertMessage);
    return nullptr;
}

// The windows the user was last in, most recent first, each with the control that had the
// keyboard there. A box that follows a dialog may appear before the window the dialog came
// from has the keyboard back (without a window manager it never gets it back by itself); the
// box gives it back to the latest of them still shown.
struct TWindowFocus {
    QPointer<QWidget> Window;
    QPointer<QWidget> Focus;
};

QList<TWindowFocus> &RecentWindows()
{
    static QList<TWindowFocus> Windows;
    return Windows;
}

void TrackRecentWindows()
{
    auto *App = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!App)
        return;
    QObject::connect(App, &QApplication::focusChanged, App, [](QWidget *, QWidget *Now) {
        QWidget *Window = Now ? Now->window() : nullptr;
        if (!Window || qobject_cast<TTntMessageForm *>(Window) || Window->windowType() == Qt::Popup)
            return;
        QList<TWindowFocus> &Windows = RecentWindows();
        Windows.removeIf([Window](const TWindowFocus &W) { return !W.Window || W.Window == Window; });
        Windows.prepend({Window, Now});
        while (Windows.size() > 8)
            Windows.removeLast();
    });
}
Q_COREAPP_STARTUP_FUNCTION(TrackRecentWindows)

QString StripAccelerators(const QString &Caption)
{
    QString Result;
    for (qsizetype I = 0; I < Caption.size(); ++I) {
        if (Caption[I] == u'&') {
            if (I + 1 < Caption.size() && Caption[I + 1] == u'&')
                Result += u'&';
            ++I;
            if (I < Caption.size() && Caption[I] != u'&')
                Result += Caption[I];
            continue;
        }
        Result += Caption[I];
    }
    return Result;
}

QIcon BoxIcon(TMsgDlgType DlgType, QStyle *Style)
{
    switch (DlgType) {
    case mtWarning: return Style->standardIcon(QStyle::SP_MessageBoxWarning);
    case mtError: return Style->standardIcon(QStyle::SP_MessageBoxCritical);
    case mtInformation: return Style->standardIcon(QStyle::SP_MessageBoxInformation);
    case mtConfirmation: return Style->standardIcon(QStyle::SP_MessageBoxQuestion);
    case mtCustom: break;
    }
    return QIcon();
}

QString SafeSectionString(int Id, int Section)
{
    try {
        return GlobStrings().GetSectionStringByIndex(Id, Section);
    } catch (...) {
        // A language file without the key gives an empty text; the box still shows.
        return QString();
    }
}

QString SafeSectionFormat(int Id, int Section, const TFormatArgs &Args)
{
    try {
        return GlobStrings().FormatSectionString(Id, Section, Args);
    } catch (...) {
        return QString();
    }
}

int ErrorSection()
{
    return GlobStrings().CachedSection(lsError);
}

} // namespace

int MulDiv(int X, int Numerator, int Denominator)
{
    if (Denominator == 0)
        return -1;
    return static_cast<int>(std::lround(static_cast<double>(X) * Numerator / Denominator));
}

int GoldenMinor(int X)
{
    return MulDiv(100, X, 162);
}

int GoldenMajor(int X)
{
    return MulDiv(162, X, 100);
}

QString BoxCaption(TMsgDlgType DlgType)
{
    switch (DlgType) {
    case mtWarning: return GlobStrings().GetCommonString(QStringLiteral("Warning"));
    case mtError: return GlobStrings().GetCommonString(QStringLiteral("Error"));
    case mtInformation: return GlobStrings().GetCommonString(QStringLiteral("Information"));
    case mtConfirmation: return GlobStrings().GetCommonString(QStringLiteral("Confirm"));
    case mtCustom: break;
    }
    return ProgramTitle();
}

QString ButtonCaption(TMsgDlgBtn Button)
{
    return GlobStrings().GetCommonString(QString::fromLatin1(ButtonInfos[Button].Key));
}

int ButtonResult(TMsgDlgBtn Button)
{
    return ButtonInfos[Button].Result;
}

TTntMessageForm::TTntMessageForm(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, QWidget *Parent)
    : QDialog(Parent), FText(Text), FDlgType(DlgType)
{
    static std::once_flag FactoryInstalled;
    std::call_once(FactoryInstalled, [] { QAccessible::installFactory(BoxAccessibleFactory); });

    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(BoxCaption(DlgType));
    setAccessibleName(windowTitle());
    // The text is read from its label, once: a screen reader reads an alert's labels and then
    // its description as well, so the box has none.

    // Dialog units from the font's average character.
    const QFontMetrics Metrics(font());
    const QString Letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int AvgX = std::max(1, Metrics.horizontalAdvance(Letters) / 52);
    const int AvgY = std::max(1, Metrics.height());
    const int HorzMargin = MulDiv(8, AvgX, 4);
    const int VertMargin = MulDiv(8, AvgY, 8);
    const int HorzSpacing = MulDiv(10, AvgX, 4);
    const int VertSpacing = MulDiv(10, AvgY, 8);
    int ButtonWidth = MulDiv(50, AvgX, 4);
    const int ButtonHeight = MulDiv(14, AvgY, 8);
    const int ButtonSpacing = MulDiv(4, AvgX, 4);

    for (int Kind = 0; Kind < ButtonKinds; ++Kind)
        if (Buttons.Has(TMsgDlgBtn(Kind)))
            ButtonWidth = std::max(ButtonWidth, Metrics.horizontalAdvance(StripAccelerators(ButtonCaption(TMsgDlgBtn(Kind)))) + 8);

    // The text wraps at the screen's width divided by 1.62.
    const QScreen *Screen = QGuiApplication::primaryScreen();
    const int ScreenWidth = Screen ? Screen->availableGeometry().width() : 1024;
    const QRect TextRect = Metrics.boundingRect(QRect(0, 0, GoldenMinor(ScreenWidth), 0),
                                                Qt::TextWordWrap | Qt::TextExpandTabs, Text);
    int IconTextWidth = TextRect.width();
    int IconTextHeight = TextRect.height();
    const QIcon Icon = BoxIcon(DlgType, style());
    if (!Icon.isNull()) {
        IconTextWidth += 32 + HorzSpacing;
        IconTextHeight = std::max(IconTextHeight, 32);
    }

    std::vector<TMsgDlgBtn> Requested;
    for (int Kind = 0; Kind < ButtonKinds; ++Kind)
        if (Buttons.Has(TMsgDlgBtn(Kind)))
            Requested.push_back(TMsgDlgBtn(Kind));
    const int Count = static_cast<int>(Requested.size());
    const int GroupWidth = ButtonWidth * Count + ButtonSpacing * std::max(0, Count - 1);
    const int ClientWidth = std::max(IconTextWidth, GroupWidth) + 2 * HorzMargin;
    const int ClientHeight = IconTextHeight + ButtonHeight + VertSpacing + 2 * VertMargin;
    setFixedSize(ClientWidth, ClientHeight);

    const bool RightToLeft = layoutDirection() == Qt::RightToLeft;
    const auto Place = [&](QWidget *W, int Left, int Top, int Width, int Height) {
        W->setGeometry(RightToLeft ? ClientWidth - Left - Width : Left, Top, Width, Height);
    };
    int TextLeft = HorzMargin;
    if (!Icon.isNull()) {
        FIcon = new QLabel(this);
        FIcon->setPixmap(Icon.pixmap(32, 32));
        FIcon->setAccessibleName(windowTitle());
        Place(FIcon, HorzMargin, VertMargin, 32, 32);
        TextLeft += 32 + HorzSpacing;
    }
    FMessage = new QLabel(this);
    FMessage->setObjectName(QStringLiteral("Message"));
    FMessage->setTextFormat(Qt::PlainText);
    FMessage->setWordWrap(true);
    FMessage->setText(QString(Text).replace(u'\t', QStringLiteral("        ")));
    FMessage->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    FMessage->setFocusPolicy(Qt::NoFocus);
    FMessage->setAlignment(RightToLeft ? Qt::AlignRight | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
    Place(FMessage, TextLeft, VertMargin, TextRect.width(), TextRect.height());

    // Enter answers the default button, Escape the cancel button.
    const TMsgDlgBtn DefaultKind = Buttons.Has(mbOK) ? mbOK : Buttons.Has(mbYes) ? mbYes : mbRetry;
    const TMsgDlgBtn CancelKind = Buttons.Has(mbCancel) ? mbCancel : Buttons.Has(mbNo) ? mbNo : mbOK;
    int Left = (ClientWidth - GroupWidth) / 2;
    const int Top = IconTextHeight + VertMargin + VertSpacing;
    for (TMsgDlgBtn Kind : Requested) {
        auto *Btn = new QPushButton(ButtonCaption(Kind), this);
        Btn->setObjectName(QString::fromLatin1(ButtonInfos[Kind].Key));
        Btn->setAutoDefault(true);
        Place(Btn, Left, Top, ButtonWidth, ButtonHeight);
        Left += ButtonWidth + ButtonSpacing;
        connect(Btn, &QPushButton::clicked, this, [this, Kind] { ButtonClicked(Kind); });
        FButtons.push_back(Btn);
        FKinds.push_back(Kind);
        if (Kind == DefaultKind) {
            FDefault = Btn;
            Btn->setDefault(true);
        }
        if (Kind == CancelKind)
            FCancel = Btn;
    }
    if (FDefault)
        FDefault->setFocus();
    else if (!FButtons.empty())
        FButtons.front()->setFocus();
}

TTntMessageForm::~TTntMessageForm() = default;

QPushButton *TTntMessageForm::Button(TMsgDlgBtn Kind) const
{
    for (std::size_t I = 0; I < FKinds.size(); ++I)
        if (FKinds[I] == Kind)
            return FButtons[I];
    return nullptr;
}

void TTntMessageForm::ButtonClicked(TMsgDlgBtn Kind)
{
    if (Kind == mbHelp) {
        TBoxHelpHook Hook;
        {
            std::lock_guard Guard(HookLock);
            Hook = HelpHook;
        }
        if (Hook)
            Hook(FHelpContext);
        return;
    }
    done(ButtonResult(Kind));
}

void TTntMessageForm::reject()
{
    for (std::size_t I = 0; I < FButtons.size(); ++I)
        if (FButtons[I] == FCancel) {
            done(ButtonResult(FKinds[I]));
            return;
        }
    done(mrCancel);
}

QString TTntMessageForm::ClipboardText() const
{
    const QString Line = QString(27, u'-') + QStringLiteral("\r\n");
    QString Captions;
    for (QPushButton *Btn : FButtons)
        Captions += StripAccelerators(Btn->text()) + QStringLiteral("   ");
    return Line + windowTitle() + QStringLiteral("\r\n") + Line + FText + QStringLiteral("\r\n") + Line + Captions
        + QStringLiteral("\r\n") + Line;
}

void TTntMessageForm::keyPressEvent(QKeyEvent *Event)
{
    if (Event->matches(QKeySequence::Copy)) {
        MessageBeep();
        if (QClipboard *Clipboard = QGuiApplication::clipboard())
            Clipboard->setText(ClipboardText());
        Event->accept();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TTntMessageForm::showEvent(QShowEvent *Event)
{
    QDialog::showEvent(Event);
    QAccessibleEvent Alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&Alert);
}

TBoxRunner SetBoxRunner(TBoxRunner NewRunner)
{
    std::lock_guard Guard(HookLock);
    TBoxRunner Previous = std::move(Runner);
    Runner = std::move(NewRunner);
    return Previous;
}

TBoxHelpHook SetBoxHelpHook(TBoxHelpHook Hook)
{
    std::lock_guard Guard(HookLock);
    TBoxHelpHook Previous = std::move(HelpHook);
    HelpHook = std::move(Hook);
    return Previous;
}

namespace {

// Builds, places and runs a box on the GUI thread; OnBuilt sees the box before it runs.
int RunBox(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx, int X, int Y,
           const std::function<void(TTntMessageForm &Box)> &OnBuilt = {})
{
    TTntMessageForm Box(Text, DlgType, Buttons);
    Box.SetHelpContext(HelpCtx);
    if (X >= 0 || Y >= 0) {
        Box.move(X >= 0 ? X : Box.x(), Y >= 0 ? Y : Box.y());
    } else if (const QScreen *Screen = QGuiApplication::primaryScreen()) {
        QRect Frame(QPoint(), Box.size());
        Frame.moveCenter(Screen->availableGeometry().center());
        Box.move(Frame.topLeft());
    }
    if (OnBuilt)
        OnBuilt(Box);
    TBoxRunner Current;
    {
        std::lock_guard Guard(HookLock);
        Current = Runner;
    }
    if (Current)
        return Current(Box);
    // The box is a window of its own: when it goes, the window and control the user was in take
    // the keyboard again, also where no window manager would hand it back.
    const int Result = Box.exec();
    for (const TWindowFocus &Recent : RecentWindows()) {
        if (!Recent.Window || !Recent.Window->isVisible())
            continue;
        Recent.Window->activateWindow();
        if (Recent.Focus && Recent.Focus->window() == Recent.Window)
            Recent.Focus->setFocus(Qt::ActiveWindowFocusReason);
        break;
    }
    return Result;
}

// A box a worker asked for, between the worker (which waits) and the GUI thread (which shows it).
struct TBoxRequest {
    enum TState { rsQueued, rsShown, rsAnswered, rsWithdrawn };
    QString Text;
    TMsgDlgType DlgType = mtCustom;
    TMsgDlgButtons Buttons;
    int HelpCtx = 0, X = -1, Y = -1;
    TState State = rsQueued;        // under RequestsLock
    int Result = mrCancel;          // under RequestsLock
    QPointer<TTntMessageForm> Box;  // the box on screen; GUI thread only
};

// The boxes that workers asked for, queued or on screen. The GUI thread is only told that there is
// something to do; what it does is taken from here under this lock, so all that passes between the
// threads goes through it.
std::mutex RequestsLock;
std::condition_variable RequestsChanged;
std::vector<std::shared_ptr<TBoxRequest>> Requests;

EBoxRefused RefusedError(const QString &Text)
{
    const QString Message = LangFormat(QStringLiteral("MyBoxes"), QStringLiteral("NotAsked"), {Text});
    return EBoxRefused(Message.isEmpty() ? Text : Message);
}

void Forget(const std::shared_ptr<TBoxRequest> &Request)
{
    Requests.erase(std::remove(Requests.begin(), Requests.end(), Request), Requests.end());
}

// On the GUI thread: shows the first queued box.
void ShowRequestedBox()
{
    std::shared_ptr<TBoxRequest> Request;
    {
        std::lock_guard Guard(RequestsLock);
        for (const auto &R : Requests)
            if (R->State == TBoxRequest::rsQueued) {
                Request = R;
                break;
            }
        if (!Request)
            return;  // withdrawn meanwhile: never shown
        Request->State = TBoxRequest::rsShown;
    }
    int Result = mrCancel;
    try {
        Result = RunBox(Request->Text, Request->DlgType, Request->Buttons, Request->HelpCtx, Request->X, Request->Y,
                        [&](TTntMessageForm &Box) { Request->Box = &Box; });
    } catch (...) {
        // No exception crosses the event loop; the worker gets the cancel answer.
    }
    Request->Box.clear();  // the pointer is the GUI thread's: let go of it here
    std::lock_guard Guard(RequestsLock);
    if (Request->State == TBoxRequest::rsShown) {
        Request->State = TBoxRequest::rsAnswered;
        Request->Result = Result;
    } else {
        Forget(Request);  // withdrawn while on screen: its worker has gone on without it
    }
    RequestsChanged.notify_all();
}

// On the GUI thread: closes the boxes on screen whose worker took its question back.
void CloseWithdrawnBoxes()
{
    std::vector<std::shared_ptr<TBoxRequest>> Withdrawn;
    {
        std::lock_guard Guard(RequestsLock);
        for (const auto &R : Requests)
            if (R->State == TBoxRequest::rsWithdrawn)
                Withdrawn.push_back(R);
    }
    for (const auto &R : Withdrawn)
        if (R->Box)
            R->Box->reject();
}

// Has Call run on the GUI thread. It carries no data: what it acts on passes under RequestsLock.
// (The call object itself goes through Qt's posted-event queue, whose lock ThreadSanitizer cannot
// see; tests/tsan.supp names this function for that reason.)
[[gnu::noinline]] void PostToGuiThread(QCoreApplication *App, void (*Call)())
{
    QMetaObject::invokeMethod(App, Call, Qt::QueuedConnection);
}

// On a worker: hands the box to the GUI thread and waits for its answer, as long as one can come.
int AskFromWorker(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx, int X, int Y)
{
    TThreadManager *Manager = ThreadManager();
    TExtThread *Worker = Manager ? Manager->FindCurrentThread() : nullptr;
    QCoreApplication *App = QCoreApplication::instance();
    if (!Worker || !App)
        throw RefusedError(Text);
    if (Worker->Terminated())
        throw EBreakThread();
    auto Request = std::make_shared<TBoxRequest>();
    Request->Text = Text;
    Request->DlgType = DlgType;
    Request->Buttons = Buttons;
    Request->HelpCtx = HelpCtx;
    Request->X = X;
    Request->Y = Y;
    {
        std::lock_guard Guard(RequestsLock);
        Requests.push_back(Request);
    }
    PostToGuiThread(App, &ShowRequestedBox);
    const std::thread::id Self = std::this_thread::get_id();
    std::unique_lock Lock(RequestsLock);
    for (;;) {
        if (Request->State == TBoxRequest::rsAnswered) {
            Forget(Request);
            return Request->Result;
        }
        const bool Stopping = Worker->Terminated();
        if (Stopping || MainThreadWaitsFor(Self)) {
            // No answer can come now: take the question back; a box on screen closes as soon as the
            // GUI thread runs again, one still queued is never shown.
            const bool Shown = Request->State == TBoxRequest::rsShown;
            Request->State = TBoxRequest::rsWithdrawn;
            if (!Shown)
                Forget(Request);
            Lock.unlock();
            if (Shown)
                PostToGuiThread(App, &CloseWithdrawnBoxes);
            if (Stopping)
                throw EBreakThread();
            throw RefusedError(Text);
        }
        // Woken by the answer; the stop request and the GUI thread's waits are looked at in turn.
        RequestsChanged.wait_for(Lock, std::chrono::milliseconds(20));
    }
}

} // namespace

int WideMessageDlgPos(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx, int X, int Y)
{
    if (!OnGuiThread())
        return AskFromWorker(Text, DlgType, Buttons, HelpCtx, X, Y);
    return RunBox(Text, DlgType, Buttons, HelpCtx, X, Y);
}

int WideMessageDlg(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx)
{
    return WideMessageDlgPos(Text, DlgType, Buttons, HelpCtx, -1, -1);
}

void ShowErrorBox(const QString &Text)
{
    MessageBeep(bkError);
    WideMessageDlg(Text, mtError, {mbOK});
}

namespace {

// A program with windows shows in a box the errors that the store and the file helpers report:
// they live below the windows and only report them.
const bool kBoxesTakeReportedErrors = (SetErrorSink([](const QString &Text) { ShowErrorBox(Text); }), true);

} // namespace

void ShowErrorFmt(int Id, const TFormatArgs &Args)
{
    ShowErrorBox(SafeSectionFormat(Id, ErrorSection(), Args));
}

void ShowErrorById(int Id)
{
    ShowErrorBox(SafeSectionString(Id, -1));
}

void ShowSectionError(int Id, int Section)
{
    ShowErrorBox(SafeSectionString(Id, Section));
}

void ShowErrorByName(const QString &Section, const QString &Key)
{
    ShowErrorBox(GlobStrings().ReadString(Section, Key));
}

void ShowErrorWithText(int Id, const QString &Text)
{
    ShowErrorBox(TGlobStrings::FormatGlobString(QStringLiteral("%s/n%s"), {SafeSectionString(Id, ErrorSection()), Text}));
}

void ShowBadFileNameError(const QString &Name)
{
    MessageBeep(bkError);
    WideMessageDlg(SafeSectionFormat(25, ErrorSection(), {Name, InvalidPathCharsText()}), mtError, {mbOK});
}

int ConfirmYesNoCancel(const QString &Text)
{
    MessageBeep(bkQuestion);
    return WideMessageDlg(Text, mtConfirmation, {mbYes, mbNo, mbCancel});
}

int ShowInfoBox(const QString &Text)
{
    MessageBeep(bkInfo);
    return WideMessageDlg(Text, mtInformation, {mbOK});
}

void ShowSectionInfo(int Id, int Section)
{
    ShowInfoBox(SafeSectionString(Id, Section));
}

int ConfirmOverwrite(const QString &FileName, bool &YesToAll)
{
    MessageBeep(bkQuestion);
    const qsizetype Slash = FileName.lastIndexOf(PathDelimiter);
    const QString Name = FileName.mid(Slash + 1);
    const QString Folder = FileName.left(Slash + 1);
    const QString Text = SafeSectionFormat(4, GlobStrings().CachedSection(lsParaCopier), {Name, Folder});
    const int Result = WideMessageDlg(Text, mtConfirmation, {mbYes, mbYesToAll, mbIgnore, mbCancel});
    switch (Result) {
    case mrIgnore: return mrNo;
    case mrYesToAll: YesToAll = true; return mrYesToAll;
    default: return Result;
    }
}
