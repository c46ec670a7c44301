#include "applib/GlobVars.h"

#include "applib/ExtThreads.h"
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStringsWidgets.h"
#include "applib/History.h"
#include "applib/MillisecondClock.h"
#include "applib/MyBoxes.h"
#include "platform/Registry.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QStandardPaths>
#include <QWidget>

#include <exception>
#include <memory>

const QString kProgramKey = QStringLiteral("software\\QuenbySoft\\VoxtrailOE");
const QString kOptionsMutexName = QStringLiteral("VoxtrailOEMutex");
const QString kOneExeMutexName = QStringLiteral("VoxtrailOEOneExeMutex");
const QString kShortName = QStringLiteral("voxtrailoe");
const QString kSupportMailLink = QStringLiteral("mailto:support@voxtrail.invalid?subject=Voxtrail%20support");

namespace {

TBaseOptions *g_options = nullptr;
QPointer<QMenu> g_sharedMenus[3];
QPointer<QObject> g_sharedActions;
std::unique_ptr<TSingleInstance> g_singleInstance;

QString DefaultLanguageChooser(const QString &Missing)
{
    // No language file is loaded yet, so the dialog keeps Qt's own caption.
    return QFileDialog::getOpenFileName(nullptr, QString(), QFileInfo(Missing).path(), QStringLiteral("*.ini"));
}

// Waits for a modal window to go, then has the options object look at the error queue again.
class TModalWatch : public QObject {
public:
    TModalWatch(QWidget *Modal, TBaseOptions *Options) : QObject(Options), FOptions(Options)
    {
        Modal->installEventFilter(this);
        connect(Modal, &QObject::destroyed, this, &TModalWatch::Done);
    }

protected:
    bool eventFilter(QObject *, QEvent *Event) override
    {
        if (Event->type() == QEvent::Hide)
            Done();
        return false;
    }

private:
    void Done()
    {
        if (FDone)
            return;
        FDone = true;
        QCoreApplication::postEvent(FOptions, new QEvent(QEvent::Type(WM_THREAD_ERRORS)));
        deleteLater();
    }

    TBaseOptions *FOptions;
    bool FDone = false;
};

} // namespace

std::function<QString(const QString &Missing)> TBaseOptions::LanguageChooser = DefaultLanguageChooser;

// ----- TBaseOptions

TBaseOptions::TBaseOptions(QObject *Parent) : TIniPersistent(Parent), FProgramKey(kProgramKey)
{
    g_options = this;
    // This is the program's first look at its settings, so this is where a file that cannot be
    // read is found (a corrupt one is moved aside and the settings start empty). The user hears
    // of it once the language file is loaded, in that language.
    std::exception_ptr settingsError;
    QString languageFile = kDefaultLanguageFile;
    try {
        const auto stored = TRegistryFile::CurrentUser().ReadString(FProgramKey, QStringLiteral("LanguageFile"));
        if (stored && !stored->trimmed().isEmpty())
            languageFile = *stored;
    } catch (const ERegistryError &) {
        settingsError = std::current_exception();
    }
    SetLanguageFile(languageFile);
    FProgramVersion = GetProgramVersionText();
    if (TThreadManager *manager = ThreadManager()) {
        manager->SetErrorReceiver(this);
        // Errors queued before this object existed went to the application object: show them too.
        if (manager->ErrorCount() > 0)
            QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_THREAD_ERRORS)));
    }
    if (!GlobalHistory())
        SetGlobalHistory(new THistory(FProgramKey));
    if (settingsError) {
        try {
            std::rethrow_exception(settingsError);
        } catch (...) {
            try {
                if (FileErrorHook)
                    FileErrorHook(TRegistryFile::CurrentUser().FileName());
            } catch (...) {
            }
        }
    }
}

TBaseOptions::~TBaseOptions()
{
    if (TThreadManager *manager = ThreadManager())
        manager->SetErrorReceiver(nullptr);
    delete GlobalHistory();
    SetGlobalHistory(nullptr);
    DeleteTempFiles();
    if (g_options == this)
        g_options = nullptr;
}

void TBaseOptions::Load()
{
    LoadObject(this);
}

void TBaseOptions::LoadObject(QObject *Obj)
{
    if (!Obj)
        return;
    try {
        auto filer = TIniFiler::CreateReg(FProgramKey);
        filer->SetReading(true);
        filer->ReadObject(Obj);
    } catch (...) {
        ReportSettingsError(QStringLiteral("LoadFailed"));
    }
}

void TBaseOptions::SaveObject(QObject *Obj)
{
    if (!Obj)
        return;
    try {
        auto filer = TIniFiler::CreateReg(FProgramKey);
        filer->SetReading(false);
        filer->WriteObject(Obj);
    } catch (...) {
        ReportSettingsError(QStringLiteral("SaveFailed"));
    }
}

void TBaseOptions::ReportSettingsError(const QString &Key) const
{
    // A file error goes to the file-error hook; anything else (a property that could not be
    // set, a hook that failed, no memory) is shown in the same kind of box, never dropped.
    const std::exception_ptr error = std::current_exception();
    try {
        if (FileErrorHook && FileErrorHook(FProgramKey))
            return;
        ShowErrorBox(LangFormat(QStringLiteral("Registry"), Key, {FProgramKey, ExceptionText(error)}));
    } catch (...) {
        // Nothing may leave a load or a save.
    }
}

QString TBaseOptions::ReadValue(const QString &Key, const QString &Default) const
{
    return ReadRegString(FProgramKey, Key, Default);
}

void TBaseOptions::WriteValue(const QString &Key, const QString &Value)
{
    try {
        TRegistryFile::CurrentUser().WriteString(FProgramKey, Key, Value);
    } catch (...) {
        try {
            if (FileErrorHook)
                FileErrorHook(FProgramKey);
        } catch (...) {
        }
    }
}

void TBaseOptions::SetLanguageFile(const QString &FileName)
{
    TLanguageSwitchHooks hooks;
    hooks.ChooseFile = [](const QString &Missing) { return LanguageChooser ? LanguageChooser(Missing) : QString(); };
    hooks.ShowError = [](const QString &Text) { ShowErrorBox(Text); };
    hooks.FileError = [](const QString &File) {
        if (FileErrorHook)
            FileErrorHook(File);
    };
    hooks.Terminate = [this] { TerminateApp(); };
    const QString before = GlobStrings().FileName();
    ::SetLanguageFile(FileName, FLanguageFile, TRegistryFile::CurrentUser(), FProgramKey, hooks);
    // The first load happens before any window exists; a switch later must reach every text
    // already on screen, not just the menu bars.
    if (!before.isEmpty() && GlobStrings().FileName() != before)
        RetranslateApplication();
}

void RetranslateApplication()
{
    QList<QWidget *> menus;
    for (int i = 0; i < 3; ++i)
        if (QMenu *menu = SharedMenu(i))
            menus << menu;
    QList<QAction *> actions;
    if (QObject *list = SharedActions())
        actions = list->findChildren<QAction *>();
    TGlobMenus::TranslateSharedMenus(GlobStrings(), menus, actions);
    // A widget passes the event on to its children (popup menus included), so each window is
    // sent it once. A handler may close windows: those already gone are passed over.
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (!w->parentWidget())
            windows << w;
    for (const QPointer<QWidget> &w : windows) {
        if (!w)
            continue;
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(w, &event);
    }
}

void TBaseOptions::TerminateApp()
{
    FTerminating = true;
    QCoreApplication::quit();
}

void TBaseOptions::AddTempFile(const QString &FileName)
{
    if (FileName.isEmpty() || FTempFiles.contains(FileName))
        return;
    FTempFiles.append(FileName);
}

void TBaseOptions::DeleteTempFiles()
{
    while (!FTempFiles.isEmpty())
        QFile::remove(FTempFiles.takeLast());
}

bool TBaseOptions::event(QEvent *Event)
{
    if (Event->type() == QEvent::Type(WM_THREAD_ERRORS)) {
        try {
            ShowThreadErrors();
        } catch (...) {
            // Nothing may leave through the event loop; the texts left stay queued.
        }
        return true;
    }
    return TIniPersistent::event(Event);
}

void TBaseOptions::ShowThreadErrors()
{
    // A box of ours is open: the loop below shows this text after it, never inside it.
    if (FShowingErrors)
        return;
    // Another modal window is open: show the texts when it has gone.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        if (FWaitingFor != modal) {
            FWaitingFor = modal;
            new TModalWatch(modal, this);
        }
        return;
    }
    FWaitingFor = nullptr;
    TThreadManager *manager = ThreadManager();
    if (!manager)
        return;
    FShowingErrors = true;
    QString text;
    while (manager->ErrorCount() >= 1 && manager->PopMessage(text))
        ShowErrorBox(text);
    FShowingErrors = false;
}

// ----- the options object and the other globals

TBaseOptions *Options()
{
    return g_options;
}

TBaseOptions *CreateOptions(const QMetaObject *OptionsClass)
{
    TBaseOptions *options = nullptr;
    if (OptionsClass && OptionsClass->inherits(&TBaseOptions::staticMetaObject))
        options = qobject_cast<TBaseOptions *>(OptionsClass->newInstance());
    if (!options)
        options = new TBaseOptions();
    options->Load();
    return options;
}

void SetSharedMenus(QMenu *First, QMenu *Second, QMenu *Third)
{
    g_sharedMenus[0] = First;
    g_sharedMenus[1] = Second;
    g_sharedMenus[2] = Third;
}

void SetSharedActions(QObject *ActionList)
{
    g_sharedActions = ActionList;
}

QMenu *SharedMenu(int Index)
{
    return Index >= 0 && Index < 3 ? g_sharedMenus[Index].data() : nullptr;
}

QObject *SharedActions()
{
    return g_sharedActions;
}

void FreeGlobalObjects()
{
    // The second shared menu belongs to a window, which frees it.
    delete g_sharedMenus[0].data();
    delete g_sharedMenus[2].data();
    delete g_sharedActions.data();
    if (THistory *history = GlobalHistory()) {
        SetGlobalHistory(nullptr);
        delete history;
    }
    delete g_options;
    ReleaseSingleInstance();
}

// ----- single instance

QWidget *FindInstanceWindow(const QString &ClassName)
{
    const QByteArray name = ClassName.toLatin1();
    QWidget *last = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->inherits(name.constData())) {
            QCoreApplication::postEvent(w, new QEvent(WM_SECOND_INSTANCE));
            last = w;
        }
    }
    return last;
}

bool CheckSingleInstance(const QString &Name, const QString &WindowClass, TRunningCopy *Running)
{
    auto instance = std::make_unique<TSingleInstance>(Name);
    const TSingleInstance::TResult result = instance->Start();
    if (result != TSingleInstance::siFirst) {
        if (Running)
            *Running = {result, qint64(instance->HolderPid())};
        return false;
    }
    QObject::connect(instance.get(), &TSingleInstance::ActivateRequested, instance.get(),
                     [WindowClass] { FindInstanceWindow(WindowClass); });
    g_singleInstance = std::move(instance);
    return true;
}

void ReleaseSingleInstance()
{
    g_singleInstance.reset();
}

// ----- data folder

bool GetDataFolder(QString &Path)
{
    Path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (Path.isEmpty()) {
        // Never the current folder: files would land wherever the program happened to start.
        // The name is fixed, not the translated title, so the folder stays where it is.
        const QString base = GetPersonalFolder();
        if (!base.isEmpty())
            Path = IncludeTrailingDelimiter(base) + kDefaultProgramTitle;
    }
    if (Path.isEmpty() || QDir::isRelativePath(Path))
        return false;
    QDir().mkpath(Path);
    return QFileInfo(Path).isDir();
}

// ----- throttled pump

namespace {

std::function<std::uint32_t()> g_throttleClock;
bool g_throttleStarted = false;
std::uint32_t g_throttleStamp = 0;

std::uint32_t ThrottleNow()
{
    return g_throttleClock ? g_throttleClock() : MillisecondClock();
}

} // namespace

bool ProcessMessagesThrottled()
{
    const std::uint32_t now = ThrottleNow();
    if (!g_throttleStarted) {
        g_throttleStarted = true;
        g_throttleStamp = now;
        return false;
    }
    // Unsigned difference: right across the clock's wrap-around too.
    if (std::uint32_t(now - g_throttleStamp) <= 60)
        return false;
    QCoreApplication::processEvents();
    g_throttleStamp = ThrottleNow();
    return true;
}

void SetThrottleClock(std::function<std::uint32_t()> Clock)
{
    g_throttleClock = std::move(Clock);
    g_throttleStarted = false;
}
