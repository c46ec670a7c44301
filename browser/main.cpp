// Entry point of the program and its start routine.
//
// "--help" and "--version" print one short text and end with 0, with or without a display.
//
// Exit codes: 0 after a normal end and when another running copy took the start over (its
// window comes to the front); 1 and 2 after a crash (the crash reporter's); 3 when no display can
// be reached (one line on stderr, before Qt would abort the process); 4 when the start was
// refused (a box said why) or failed, and whenever no window opened; 5 when another copy runs
// but did not take the start over: it does not answer, or shows its crash box (a box and one
// line on stderr say which, naming its process).
//
// Tests run this program as a process. With VOXTRAIL_TEST_LOG naming a file, no box and no
// language-file chooser is shown: each is appended to that file as one line (see
// InstallLoggedAnswers) and answered as Escape would answer it; and when the message loop
// starts, a line lists the open windows, and once the first window shows its folder whole, a
// line gives its rows. That is how a test reads what a start told the user, and knows when the
// program is up, without a person at the screen.
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/ItemViewAccessible.h"
#include "applib/MyBoxes.h"
#include "browser/BrowserCommands.h"
#include "browser/GOptions.h"
#include "browser/MDialogs.h"
#include "browser/MainForms.h"
#include "browser/StartChecks.h"
#include "browser/TaskForms.h"
#include "browser/TriForms.h"
#include "applib/MessageBeep.h"
#include "crashreport/qt/vyxCrashUiHelper.h"
#include "crashreport/qt/vyxCrashGuardApp.h"
#include "crashreport/report/vyxBugReport.h"
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/vyxExcept.h"
#include "crashreport/deliver/vyxReportFile.h"
#include "platform/ProcessHeap.h"
#include "platform/Exceptions.h"
#include "platform/MaildirStore.h"
#include "platform/Registry.h"
#include "platform/SingleInstance.h"
#include "platform/mailstore.h"
#include "speech/SpeakForms.h"
#include "speech/SpeechOptions.h"
#include "speech/VoxtrailOptions.h"
#include "store/OEItems.h"
#include "store/ParserThread.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QScreen>
#include <QWindow>
#include <QFile>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

using namespace vyx;

namespace {

// Exit codes. 1 and 2 belong to the crash reporter: the program was closed (1) or ended for a
// restart (2) after a crash. The start's own refusals have codes of their own, so a script can
// tell them apart from a crash.
enum : int { kExitOk = 0, kExitNoDisplay = 3, kExitRefused = 4, kExitOtherCopy = 5 };

// ----- answers for tests that run the program as a process

void AppendLogLine(const QString &Kind, const QString &Caption, const QString &Text)
{
    QFile log(qEnvironmentVariable("VOXTRAIL_TEST_LOG"));
    if (!log.open(QIODevice::Append | QIODevice::Text))
        return;
    QString line = Kind + u'\t' + Caption + u'\t' + Text;
    line.replace(u'\r', QString()).replace(u'\n', QStringLiteral("\\n"));
    log.write(line.toUtf8() + '\n');
}

void InstallLoggedAnswers()
{
    if (qEnvironmentVariableIsEmpty("VOXTRAIL_TEST_LOG"))
        return;
    SetBoxRunner([](TTntMessageForm &Box) {
        AppendLogLine(QStringLiteral("box"), Box.windowTitle(), Box.Text());
        return Box.CancelButton() ? mrCancel : mrOk;
    });
    TBaseOptions::LanguageChooser = [](const QString &Missing) {
        AppendLogLine(QStringLiteral("language"), QString(), Missing);
        return QString();  // cancelled
    };
}

// "windows", their number and their captions (joined by "|"): the program is up.
void LogOpenWindows(const TManagerForm &Manager)
{
    if (qEnvironmentVariableIsEmpty("VOXTRAIL_TEST_LOG"))
        return;
    QStringList titles;
    for (const TTaskForm *form : Manager.Forms())
        titles << form->windowTitle();
    AppendLogLine(QStringLiteral("windows"), QString::number(Manager.Forms().size()), titles.join(u'|'));
}

// "listed" and the number of rows, once the first window's folder is shown whole: its load
// handed over, every row in the list, the view holding the count. Looked at every millisecond
// until then, so that a test or a bench learns it at once.
void LogListedRows(TManagerForm &Manager)
{
    if (qEnvironmentVariableIsEmpty("VOXTRAIL_TEST_LOG"))
        return;
    auto *timer = new QTimer(&Manager);
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, &Manager, [timer, &Manager] {
        const auto *form = Manager.Forms().isEmpty() ? nullptr : qobject_cast<const TTriForm *>(Manager.Forms().first());
        if (!form || form->InLoad())
            return;
        TOeMesgItems *items = form->OeItems();
        const TParserThread *parser = items ? items->Parser() : nullptr;
        if (!parser || !parser->LoadFinished() || form->ListView()->ItemCount() != items->Count())
            return;
        AppendLogLine(QStringLiteral("listed"), QString(), QString::number(items->Count()));
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

// ----- the parts of the windows

// Everything the windows are built from, before the first window is made.
void InstallWindowParts()
{
    InstallBrowserCommands();
    // Every browser window of the program is the read-aloud window.
    RegisterSpeakForm();
    // The dialogs, the spelling check and the language chooser of the options dialog.
    InstallBrowserDialogs();
    SetFolderNameAsker([](QString &Name) {
        QWidget *parent = QApplication::activeWindow();
        const QString chosen = Name.isEmpty() ? AskNewFolderName(parent) : AskRenameFolder(parent, Name);
        if (chosen.isEmpty())
            return false;
        Name = chosen;
        return true;
    });
}

// ----- the steps of the start

// Runs Work once Window has painted its first frame: what that frame does not need waits for
// it. Posted from the first expose, so it runs after the paint that expose makes; a window
// closed before it was ever shown hands it on as it goes.
class TAfterFirstFrame : public QObject
{
public:
    TAfterFirstFrame(QWindow *Window, std::function<void()> Work) : QObject(Window), FWork(std::move(Work))
    {
        Window->installEventFilter(this);
    }
    ~TAfterFirstFrame() override { Post(); }

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Event->type() == QEvent::Expose && static_cast<QWindow *>(Watched)->isExposed()) {
            Watched->removeEventFilter(this);
            Post();
            deleteLater();
        }
        return false;
    }

private:
    void Post()
    {
        if (FWork && qApp)
            QMetaObject::invokeMethod(qApp, std::move(FWork), Qt::QueuedConnection);
        FWork = nullptr;
    }

    std::function<void()> FWork;
};

void AfterFirstFrame(QWidget *Window, std::function<void()> Work)
{
    if (QWindow *handle = Window->windowHandle())
        new TAfterFirstFrame(handle, std::move(Work));
    else
        QMetaObject::invokeMethod(qApp, std::move(Work), Qt::QueuedConnection);
}

// The settings the start wrote, saved in one pass. A first start writes the options' defaults
// (the language file, the options folder, the history's key), and each write alone would be
// flushed to disk before the window could show: on a busy disk that took longer than all the
// rest of the start. A save that fails is told as any settings write that fails.
using TStartWrites = std::shared_ptr<TRegistryUpdate>;

TStartWrites HoldStartWrites()
{
    return std::make_shared<TRegistryUpdate>(TRegistryFile::CurrentUser());
}

void SaveStartWrites(TRegistryUpdate &Writes)
{
    try {
        Writes.Commit();
    } catch (...) {
        try {
            if (FileErrorHook)
                FileErrorHook(TRegistryFile::CurrentUser().FileName());
        } catch (...) {
        }
    }
}

// What the first window's first frame does not need follows it: the settings the start wrote,
// the load of the folder it shows (its switch held from before the window was made), the
// indexer's first readings of the folders the index does not know, and the checker's watches and
// counts of large folders and its look at every page of the index (both held from the store's
// opening on), and the speech engines, started before the first text needs them.
void FinishStartAfterFirstFrame(const TManagerForm &Manager, TStartWrites Writes)
{
    AfterFirstFrame(Manager.Forms().first(), [Writes] {
        // The folder's switch comes first in the queue: the rest runs while its load reads.
        HoldFolderOpens(false);
        HoldMaildirIndexing(false);
        QMetaObject::invokeMethod(
            qApp,
            [Writes] {
                SaveStartWrites(*Writes);
                HoldMaildirChecks(false);
                if (TSpeechOptions *speech = SpeechOptions())
                    speech->FindEngines();
            },
            Qt::QueuedConnection);
    });
}

// The store's root must be a Maildir before anything opens the store; a missing one is made.
bool PrepareMailStore()
{
    const TStoreRootCheck check = PrepareStoreRoot(MailStoreRoot());
    if (!check.Usable())
        ShowErrorBox(StoreRootErrorText(check));
    return check.Usable();
}

// The one message clipboard, with its own store connection: the first connection of the
// process, so this is where a store that another program holds is found.
TOEClipboard *CreateMailClipboard(QObject *Owner)
{
    try {
        auto *clipboard = new TOEClipboard(Owner);
        SetMailClipboard(clipboard);
        return clipboard;
    } catch (const EVoxtrailError &Error) {
        ShowErrorBox(LangFormat(QStringLiteral("OutlookError"), QStringLiteral("Init"), {QString(Error.Message())}));
        return nullptr;
    }
}

// Windows left open when the loop ended (and windows closed in its last pass, whose deletion
// was still posted) go before the manager and the store connections they use.
void FreeWindows(TManagerForm *Manager)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (Manager)
        for (TTaskForm *form : QList<TTaskForm *>(Manager->Forms()))
            delete form;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// After the options exist. Returns the exit code.
int RunWithOptions(QApplication &App, const TStartWrites &Writes)
{
    TOptions *options = ProgramOptions();
    // The user cancelled the choice of a missing language file: no window at all.
    if (!options || options->QuitRequested())
        return kExitRefused;
    if (!PrepareMailStore())
        return kExitRefused;
    HoldMaildirChecks(true);
    HoldMaildirIndexing(true);
    HoldFolderOpens(true);
    TOEClipboard *clipboard = CreateMailClipboard(&App);
    if (!clipboard)
        return kExitRefused;

    InstallWindowParts();
    auto *favorites = new TOEFavorites(&App);
    options->SetFavorites(favorites);
    QPointer<TMainForm> manager = new TMainForm(&App);
    int code = kExitRefused;
    try {
        manager->CatchTerminationSignals();
        manager->AfterConstruction();
        if (manager->Forms().isEmpty())
            OpenFirstBrowser();
        // A start that opened no window has nothing to run for: the user would be left with a
        // process and nothing to hear.
        if (!manager->Forms().isEmpty()) {
            QObject::connect(manager, &TManagerForm::AllFormsClosed, &App, &QCoreApplication::quit,
                             Qt::QueuedConnection);
            FinishStartAfterFirstFrame(*manager, Writes);
            LogOpenWindows(*manager);
            LogListedRows(*manager);
            App.exec();
            code = kExitOk;
        }
    } catch (...) {
        FreeWindows(manager);
        delete manager;
        throw;
    }
    FreeWindows(manager);
    delete manager;
    options->SetFavorites(nullptr);
    delete favorites;
    delete clipboard;
    return code;
}

} // namespace

// The crash report's screen facts come from the GUI thread (a crashed thread cannot ask Qt).
static void FeedDisplayInfo()
{
    TDisplayInfo info;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        info.Width = screen->geometry().width();
        info.Height = screen->geometry().height();
        info.Depth = screen->depth();
    }
    for (const QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            info.Windows.push_back({w->x(), w->y(), w->width(), w->height()});
    SetDisplayInfo(info);
}

static void FeedCrashReporter(QApplication &App)
{
    FeedDisplayInfo();
    if (QScreen *screen = QGuiApplication::primaryScreen())
        QObject::connect(screen, &QScreen::geometryChanged, &App, [] { FeedDisplayInfo(); });
    QObject::connect(&App, &QGuiApplication::focusWindowChanged, &App, [] { FeedDisplayInfo(); });
}

// Relative bug-report files go to the program's data folder, the one the rest of the program
// keeps its files in.
static void TellCrashReporterDataFolder()
{
    QCoreApplication::setApplicationName(QStringLiteral("voxtrail"));
    QString folder;
    if (GetDataFolder(folder))
        SetBugReportFolder(folder.toLocal8Bit().toStdString());
}

// Test mode only ("VOXTRAIL_CRASH_TEST=1"): "--crash-test=segv-worker" lets a worker thread
// write through a null pointer, so the whole reporter can be tried on the real program.
extern "C" __attribute__((noinline)) void CrashTestWriteThroughNull(volatile int *Field)
{
    *Field = 1;
}

static bool CrashTestAsked(int Argc, char **Argv, std::string &Name)
{
    const char *mode = std::getenv("VOXTRAIL_CRASH_TEST");
    if (!mode || std::string_view(mode) != "1")
        return false;
    constexpr std::string_view prefix = "--crash-test=";
    for (int i = 1; i < Argc; ++i)
        if (std::string_view(Argv[i]).starts_with(prefix))
            Name = std::string(std::string_view(Argv[i]).substr(prefix.size()));
    return !Name.empty();
}

// Test mode only: a test on a loaded machine (a sanitizer build above all) may give the report
// more time between its steps than a user's crash gets.
static void TakeCrashTestStallLimit()
{
    const char *mode = std::getenv("VOXTRAIL_CRASH_TEST");
    if (!mode || std::string_view(mode) != "1")
        return;
    if (const char *stallMs = std::getenv("VOXTRAIL_CRASH_STALL_MS"); stallMs && std::atoi(stallMs) > 0)
        SetStallLimitMs(unsigned(std::atoi(stallMs)));
}

static int RunCrashTest(int &Argc, char **Argv, const std::string &Name)
{
    TCrashGuardApp app(Argc, Argv);
    FeedCrashReporter(app);
    if (Name != "segv-worker") {
        std::fprintf(stderr, "unknown crash test %s\n", Name.c_str());
        return kExitRefused;
    }
    // A field of an object whose pointer is null (not the null address itself, which the
    // undefined-behaviour checker of the sanitizer builds would stop at first).
    std::thread worker([] { CrashTestWriteThroughNull(reinterpret_cast<volatile int *>(0x10)); });
    worker.join();
    return kExitOk;
}

// The display platform the arguments or QT_QPA_PLATFORM name ('' for Qt's default), when none
// of the platforms named there (a list separated by ";", each with its options after ":") has a
// plugin installed: Qt would abort the start, and that would read as a crash.
static QString MissingPlatform(const QStringList &Arguments)
{
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    const int option = Arguments.indexOf(QStringLiteral("-platform"));
    if (option >= 0 && option + 1 < Arguments.size())
        platform = Arguments[option + 1];
    if (platform.trimmed().isEmpty())
        return {};
    QStringList folders = qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts);
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    for (const QString &entry : platform.split(u';', Qt::SkipEmptyParts)) {
        const QString name = entry.section(u':', 0, 0).trimmed();
        for (const QString &folder : folders)
            if (!QDir(folder + QStringLiteral("/platforms")).entryList({QStringLiteral("libq") + name + u'*'}, QDir::Files).isEmpty())
                return {};
    }
    return platform;
}

// A copy that runs already and did not take the start over is named, with what the user can
// do: a start never ends silently unless a window of the program came to the front.
static int TellAboutRunningCopy(const TRunningCopy &Running)
{
    if (Running.Result == TSingleInstance::siHandedOver)
        return kExitOk;
    const QString text = RunningCopyText(Running.Result == TSingleInstance::siCrashShowing, Running.Pid);
    std::fprintf(stderr, "%s\n", QString(text).replace(u'\n', u' ').toLocal8Bit().constData());
    ShowErrorBox(text);
    return kExitOtherCopy;
}

// The start: the display, the application object, one copy per user, the options (with the
// language file), the store, the windows, the loop, and everything freed again at the end.
int StartApplication(int &Argc, char **Argv, const QMetaObject *OptionsClass)
{
    QStringList arguments;
    for (int i = 0; i < Argc; ++i)
        arguments << QString::fromLocal8Bit(Argv[i]);
    const QString missing = MissingPlatform(arguments);
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "The display platform \"%s\" is not installed (QT_QPA_PLATFORM).\n",
                     missing.toLocal8Bit().constData());
        return kExitNoDisplay;
    }
    if (UsesX11Platform(arguments) && !CanReachDisplay()) {
        std::fprintf(stderr, "%s\n", NoDisplayText().toLocal8Bit().constData());
        return kExitNoDisplay;
    }

    TCrashGuardApp app(Argc, Argv);
    QCoreApplication::setApplicationName(QStringLiteral("voxtrail"));
    // The manager ends the loop when the last task window closed; a box closing must not.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallLoggedAnswers();
    // Screen readers meet the lists, tab rows and fields through the program's own accessible
    // objects from the first window on (a box may come before any list).
    InstallItemViewAccessibles();
    FeedCrashReporter(app);

    // A later copy brings the running one to the front; its task windows take the request.
    TRunningCopy running;
    if (!CheckSingleInstance(kOneExeMutexName, QStringLiteral("TTaskForm"), &running))
        return TellAboutRunningCopy(running);
    int code = kExitRefused;
    // Saved after the first frame, or here at the latest when no window ever showed.
    TStartWrites startWrites = HoldStartWrites();
    try {
        CreateOptions(OptionsClass);
        code = RunWithOptions(app, startWrites);
    } catch (...) {
        SaveStartWrites(*startWrites);
        ShowErrorBox(ExceptionText(std::current_exception()));
        code = kExitRefused;
    }
    SaveStartWrites(*startWrites);
    FreeGlobalObjects();
    return code;
}

// The crash windows of another, crashed copy of the program ("--crash-ui <fd>"). The reporter
// stays off here: this process only draws what the crashed one asks for.
static int RunCrashUi(int &Argc, char **Argv, int Fd)
{
    QStringList arguments;
    for (int i = 0; i < Argc; ++i)
        arguments << QString::fromLocal8Bit(Argv[i]);
    const bool display = !UsesX11Platform(arguments) || CanReachDisplay();
    // The box opens with the program's own beep, the desktop's error sound.
    SetBoxBeep([] { MessageBeep(bkError); });
    // Screen readers meet the crash windows' tab row and lists as the program's own.
    InstallItemViewAccessibles();
    // While the box shows, a later start of the program hears from here that the crashed copy
    // (which cannot answer) is showing a crash report, and the box comes to the front.
    return RunCrashUiHelper(Argc, Argv, Fd, display, [](TCrashUiHelper &Helper) {
        auto *standIn = new TCrashStandIn(kOneExeMutexName, ::getppid(), &Helper);
        QObject::connect(&Helper, &TCrashUiHelper::BoxShown, standIn, [standIn](bool Shown) {
            if (Shown)
                standIn->Listen();
            else
                standIn->Stop();
        });
        QObject::connect(standIn, &TCrashStandIn::RaiseRequested, &Helper, &TCrashUiHelper::RaiseWindows);
    });
}

// "--help" or "--version" among the arguments: the text to print, from the language file (the
// built-in English one: no settings are read for this).
static bool CommandLineTextAsked(int Argc, char **Argv, bool &Version)
{
    for (int i = 1; i < Argc; ++i) {
        const std::string_view arg(Argv[i]);
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            Version = arg == "--version";
            return true;
        }
    }
    return false;
}

static int PrintCommandLineText(int &Argc, char **Argv, bool Version)
{
    QCoreApplication app(Argc, Argv);
    const QString local = LocalFolder();
    if (!local.isEmpty()) {
        try {
            GlobStrings().LoadFile(local + u'/' + kDefaultLanguageFile);
        } catch (...) {
            // Without the language file the name and the version still say what this is.
        }
    }
    QString text = Version ? LangFormat(QStringLiteral("Program"), QStringLiteral("Version"), {ProgramTitle(), GetProgramVersionText()})
                           : LangFormat(QStringLiteral("Program"), QStringLiteral("Usage"), {});
    if (text.isEmpty())
        text = ProgramTitle() + u' ' + GetProgramVersionText();
    text.remove(u'\r');    std::fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
    return kExitOk;
}

int main(int argc, char *argv[])
{
    TuneProcessHeap();
    bool version = false;
    if (CommandLineTextAsked(argc, argv, version))
        return PrintCommandLineText(argc, argv, version);
    int crashUiFd = -1;
    if (IsCrashUiCommand(argc, argv, crashUiFd))
        return RunCrashUi(argc, argv, crashUiFd);
    StartCrashReporter(argc, argv);
    TakeCrashTestStallLimit();
    TellCrashReporterDataFolder();
    std::string crashTest;
    if (CrashTestAsked(argc, argv, crashTest))
        return RunCrashTest(argc, argv, crashTest);
    try {
        return StartApplication(argc, argv, &TVoxtrailOptions::staticMetaObject);
    } catch (...) {
        // Nothing could show it (the application object is gone): the terminal hears of it.
        std::fprintf(stderr, "%s\n", ExceptionText(std::current_exception()).toLocal8Bit().constData());
        return kExitRefused;
    }
}
