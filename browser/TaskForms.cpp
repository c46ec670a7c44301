#include "browser/TaskForms.h"

#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "platform/Registry.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFontDialog>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QStatusBar>
#include <QToolBar>
#include <QWindow>
#include <QUrl>

#include <algorithm>
#include <map>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kMenuSection = QStringLiteral("Menu");
const QString kUrlSection = QStringLiteral("Url");
const QString kManagerSection = QStringLiteral("TaskForm\\ManagerForm");
const QString kTaskFormKey = QStringLiteral("TaskForm");

TManagerForm *gManager = nullptr;

std::map<QString, TTaskFormFactory> &RestorableForms()
{
    static std::map<QString, TTaskFormFactory> forms;
    return forms;
}

TManagerHooks &Hooks()
{
    static TManagerHooks hooks;
    return hooks;
}

// Opens an address of the language file's "Url" section; a failure shows nothing.
void OpenUrl(const QString &Url)
{
    if (!Url.isEmpty())
        ShellOpener().Open(Url);
}

// One product per row; the key is the language key of its address in "Url" with an "m" before it.
const char *const kDownloadRows[] = {"DownTrailmap", "DownVoxtrail", "DownPellmoor", "DownCobbleck", "DownWendrith"};

QString CheckUpdateUrl()
{
    const QString base = LangText(kUrlSection, QStringLiteral("CheckUpdate"));
    if (base.isEmpty())
        return QString();
    const QString version = Options() ? Options()->ProgramVersion() : GetProgramVersionText();
    return base + QStringLiteral("?product=") + QString::fromLatin1(QUrl::toPercentEncoding(kShortName)) +
           QStringLiteral("&version=") + QString::fromLatin1(QUrl::toPercentEncoding(version));
}

// A window set saved only when every part of it could be made: the values are gathered here
// first and reach the settings file in one pass.
class TMemoryIniFile : public TCustomIniFile {
public:
    struct TSection {
        QString Name;
        std::vector<std::pair<QString, QString>> Values;
    };

    QString ReadString(const QString &Section, const QString &Key, const QString &Default) override
    {
        const auto *value = Find(Section, Key);
        return value ? value->second : Default;
    }
    bool ValueExists(const QString &Section, const QString &Key) override { return Find(Section, Key); }
    void WriteString(const QString &Section, const QString &Key, const QString &Value) override
    {
        if (auto *value = Find(Section, Key)) {
            value->second = Value;
            return;
        }
        SectionOf(Section).Values.emplace_back(Key, Value);
    }
    void DeleteKey(const QString &Section, const QString &Key) override
    {
        for (TSection &s : FSections)
            if (s.Name.compare(Section, Qt::CaseInsensitive) == 0)
                std::erase_if(s.Values, [&](const auto &v) { return v.first.compare(Key, Qt::CaseInsensitive) == 0; });
    }
    void EraseSection(const QString &Section) override
    {
        std::erase_if(FSections, [&](const TSection &s) {
            return s.Name.compare(Section, Qt::CaseInsensitive) == 0 ||
                   s.Name.startsWith(Section + u'\\', Qt::CaseInsensitive);
        });
    }
    int ValueCount(const QString &Section) override
    {
        for (const TSection &s : FSections)
            if (s.Name.compare(Section, Qt::CaseInsensitive) == 0)
                return int(s.Values.size());
        return 0;
    }
    int SubSectionCount(const QString &Section) override
    {
        QStringList children;
        for (const TSection &s : FSections)
            if (s.Name.startsWith(Section + u'\\', Qt::CaseInsensitive)) {
                const QString child = s.Name.mid(Section.size() + 1).section(u'\\', 0, 0).toLower();
                if (!children.contains(child))
                    children << child;
            }
        return int(children.size());
    }
    const std::vector<TSection> &Sections() const { return FSections; }

private:
    std::pair<QString, QString> *Find(const QString &Section, const QString &Key)
    {
        for (TSection &s : FSections)
            if (s.Name.compare(Section, Qt::CaseInsensitive) == 0)
                for (auto &v : s.Values)
                    if (v.first.compare(Key, Qt::CaseInsensitive) == 0)
                        return &v;
        return nullptr;
    }
    TSection &SectionOf(const QString &Name)
    {
        for (TSection &s : FSections)
            if (s.Name.compare(Name, Qt::CaseInsensitive) == 0)
                return s;
        FSections.push_back({Name, {}});
        return FSections.back();
    }

    std::vector<TSection> FSections;
};

// Inside a catch block: a file error goes to the file-error hook, anything else to a box.
void ReportSettingsError(const QString &FileName)
{
    if (!FileErrorHook || !FileErrorHook(FileName))
        ShowErrorBox(ExceptionText(std::current_exception()));
}

void WriteBounds(TIniFiler &Filer, const QWidget *Window)
{
    Filer.WriteInteger(QStringLiteral("Left"), Window->x());
    Filer.WriteInteger(QStringLiteral("Top"), Window->y());
    Filer.WriteInteger(QStringLiteral("ClientWidth"), Window->width());
    Filer.WriteInteger(QStringLiteral("ClientHeight"), Window->height());
}

// A stored number; Default when the value is missing or no number.
int ReadIntDef(TIniFiler &Filer, const QString &Key, int Default)
{
    bool ok = false;
    const int value = Filer.ReadValue(Key).trimmed().toInt(&ok);
    return ok ? value : Default;
}

QList<QRect> AvailableScreens()
{
    QList<QRect> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens << screen->availableGeometry();
    return screens;
}

// The self-pipe of the termination signals: the handler writes one byte, the GUI thread reads it.
int gSignalPipe[2] = {-1, -1};
struct sigaction gOldTerm, gOldHup;

void TerminationSignalHandler(int)
{
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[0], &byte, 1);
    errno = saved;
}

} // namespace

// ----- registration, screens, sections, focus

void RegisterRestorableForm(const QString &ClassName, TTaskFormFactory Factory)
{
    RestorableForms()[ClassName] = std::move(Factory);
}

void UnregisterRestorableForm(const QString &ClassName)
{
    RestorableForms().erase(ClassName);
}

bool IsRestorableForm(const QString &ClassName)
{
    return RestorableForms().count(ClassName) > 0;
}

QRect ClampToScreens(const QRect &Bounds, const QList<QRect> &Screens)
{
    if (Screens.isEmpty())
        return Bounds;
    QRect screen = Screens.first();
    qint64 best = 0;
    for (const QRect &s : Screens) {
        const QRect common = s.intersected(Bounds);
        const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
        if (area > best) {
            best = area;
            screen = s;
        }
    }
    QRect result = Bounds;
    result.setWidth(std::clamp(Bounds.width(), 1, screen.width()));
    result.setHeight(std::clamp(Bounds.height(), 1, screen.height()));
    result.moveLeft(std::clamp(Bounds.left(), screen.left(), screen.right() - result.width() + 1));
    result.moveTop(std::clamp(Bounds.top(), screen.top(), screen.bottom() - result.height() + 1));
    return result;
}

QRect CenteredBounds(const QSize &Size, const QRect &Area)
{
    const QSize size(std::clamp(Size.width(), 1, std::max(1, Area.width())), std::clamp(Size.height(), 1, std::max(1, Area.height())));
    return QRect(Area.left() + (Area.width() - size.width()) / 2, Area.top() + (Area.height() - size.height()) / 2, size.width(),
                 size.height());
}

QString TaskFormSection(int Index)
{
    return kTaskFormKey + u'\\' + QStringLiteral("%1").arg(Index, 2, 10, QChar(u' '));
}

namespace {

// The hand-backs of the focus still trying, told apart by a count: a later dialog, or any window
// of the program becoming active, ends the tries of an earlier one. Left running, an earlier try
// (made after the window had been active again and the user had moved on) put the focus back
// where it had been before a later dialog: the user's next keys went to the wrong control.
quint64 &HandBackCount()
{
    static quint64 count = 0;
    return count;
}

void EndEarlierHandBacks()
{
    ++HandBackCount();
}

// Counts each window of the program that the platform makes the focus window, once per
// application object (tests make more than one in a process).
void WatchFocusWindows()
{
    static QPointer<QGuiApplication> watched;
    if (!qGuiApp || watched == qGuiApp)
        return;
    watched = qGuiApp;
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qGuiApp, [](QWindow *Window) {
        if (Window)
            EndEarlierHandBacks();
    });
}

// Activates Widget's window and focuses Widget. The window manager may lose the request when it
// comes as a dialog goes (the dialog's window is still being taken away): the program was then
// left with no active window, and a screen reader with no focus ("No focus"), though keys still
// reached the window. So the request is made again, a few times a tenth of a second apart, for
// as long as no window of the program is active, nothing else has been opened meanwhile and no
// window became active since (see HandBackCount).
// The platform may also have given the window the focus already while Qt paid no heed: a file
// dialog accepted by Enter while its file name completer's list was still open passes the focus
// on with that list open, and Qt takes no window as active while a popup is open. The window then
// had the focus without being active, and no request to the platform changes a focus it already
// gave; Qt is told instead.
void GiveFocusBack(const QPointer<QWidget> &Widget, int Retries, quint64 HandBack)
{
    if (!Widget || !Widget->window()->isVisible())
        return;
    QWidget *window = Widget->window();
    if (!QApplication::activeWindow() && !QApplication::activePopupWidget() && window->windowHandle() &&
        QGuiApplication::focusWindow() == window->windowHandle())
        QApplication::setActiveWindow(window);
    else
        window->activateWindow();
    Widget->setFocus(Qt::OtherFocusReason);
    if (Retries <= 0)
        return;
    QTimer::singleShot(100, Widget, [Widget, Retries, HandBack] {
        if (Widget && HandBack == HandBackCount() && !QApplication::activeWindow() &&
            !QApplication::activeModalWidget() && !QApplication::activePopupWidget())
            GiveFocusBack(Widget, Retries - 1, HandBack);
    });
}

} // namespace

TFocusKeeper::TFocusKeeper() : FWidget(QApplication::focusWidget())
{
    WatchFocusWindows();
    EndEarlierHandBacks();
}

TFocusKeeper::~TFocusKeeper()
{
    EndEarlierHandBacks();
    GiveFocusBack(FWidget, 10, HandBackCount());
}

TManagerHooks SetManagerHooks(TManagerHooks NewHooks)
{
    TManagerHooks old = Hooks();
    Hooks() = std::move(NewHooks);
    return old;
}

// ----- TTaskForm

TTaskForm::TTaskForm(QWidget *Parent) : TVistaMainForm(Parent)
{
    // Every task window has its own taskbar button: no parent window.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(624, 384);
    FToolBar = addToolBar(QStringLiteral("ToolBar"));
    FToolBar->setObjectName(QStringLiteral("ToolBar"));
    FToolBar->setVisible(false);
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    BuildMenus();
    TranslateMenus();
    if (TManagerForm *manager = ManagerForm())
        manager->AddForm(this);
}

TTaskForm::~TTaskForm()
{
    if (TManagerForm *manager = ManagerForm())
        manager->RemoveForm(this);
}

void TTaskForm::setVisible(bool Visible)
{
    if (Visible && !FPlaced) {
        FPlaced = true;
        // A window given a place (restored, or put beside the one it was cloned from) keeps it.
        if (!testAttribute(Qt::WA_Moved)) {
            const QWidget *active = QApplication::activeWindow();
            QScreen *screen = active && active != this ? active->screen() : nullptr;
            if (!screen)
                screen = QGuiApplication::screenAt(QCursor::pos());
            if (!screen)
                screen = QGuiApplication::primaryScreen();
            if (screen) {
                // The frame is known once the window exists (on some desktops only once shown).
                create();
                const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
                const QRect outer = CenteredBounds(size().grownBy(frame), screen->availableGeometry());
                setGeometry(outer.marginsRemoved(frame));
            }
        }
    }
    TVistaMainForm::setVisible(Visible);
}

void TTaskForm::BuildMenus()
{
    auto action = [this](QMenu *Menu, const char *Name, auto Slot) {
        QAction *a = Menu->addAction(QString::fromLatin1(Name));
        a->setObjectName(QString::fromLatin1(Name));
        connect(a, &QAction::triggered, this, Slot);
        return a;
    };
    auto menu = [this](const char *Name) {
        QMenu *m = menuBar()->addMenu(QString::fromLatin1(Name));
        m->setObjectName(QString::fromLatin1(Name));
        return m;
    };
    FFileMenu = menu("FileMenu");
    action(FFileMenu, "mSaveWindowsAndExit", [] {
        if (TManagerForm *manager = ManagerForm())
            manager->CloseAll();
    });
    action(FFileMenu, "mExit", [this] { close(); });
    FOptionsMenu = menu("OptionsMenu");
    action(FOptionsMenu, "mFont", [this] {
        if (TManagerForm *manager = ManagerForm())
            manager->ChooseFont(this);
    });
    FWindowMenu = menu("WindowMenu");
    FHelpMenu = menu("HelpMenu");
    AddHelpRows();
}

void TTaskForm::AddHelpRows()
{
    auto urlRow = [this](QMenu *Menu, const QString &Name, const QString &Url) {
        if (Url.isEmpty())
            return;  // a row that could open nothing is left out
        QAction *a = Menu->addAction(Name);
        a->setObjectName(Name);
        connect(a, &QAction::triggered, this, [Url] { OpenUrl(Url); });
    };
    urlRow(FHelpMenu, QStringLiteral("mHelpContext"), LangText(kUrlSection, QStringLiteral("Help")));
    if (QAction *help = FHelpMenu->findChild<QAction *>(QStringLiteral("mHelpContext")))
        help->setShortcut(QKeySequence(Qt::Key_F1));
    urlRow(FHelpMenu, QStringLiteral("mWebSite"), LangText(kUrlSection, QStringLiteral("Site")));
    urlRow(FHelpMenu, QStringLiteral("mSupport"), kSupportMailLink);
    QMenu *download = FHelpMenu->addMenu(QStringLiteral("mDownload"));
    download->setObjectName(QStringLiteral("mDownload"));
    for (const char *key : kDownloadRows)
        urlRow(download, QStringLiteral("m") + QString::fromLatin1(key), LangText(kUrlSection, QString::fromLatin1(key)));
    if (download->isEmpty())
        delete download;
    urlRow(FHelpMenu, QStringLiteral("mCheckUpdate"), CheckUpdateUrl());
}

void TTaskForm::TranslateMenus()
{
    for (QMenu *m : findChildren<QMenu *>()) {
        const QString text = LangText(kMenuSection, m->objectName());
        if (!m->objectName().isEmpty() && !text.isEmpty())
            m->setTitle(text);
    }
    for (QAction *a : findChildren<QAction *>()) {
        const QString text = a->objectName().isEmpty() ? QString() : LangText(kMenuSection, a->objectName());
        if (!text.isEmpty())
            a->setText(text);
    }
    if (FHelpMenu) {
        menuBar()->removeAction(FHelpMenu->menuAction());
        menuBar()->addAction(FHelpMenu->menuAction());
    }
}

void TTaskForm::ApplyLanguage()
{
    TranslateMenus();
    if (TManagerForm *manager = ManagerForm(); manager && manager->IndexOf(this) >= 0) {
        // The caption and the Window menus carry the program's title, which is a text too.
        manager->UpdateCaption(this);
        manager->UpdateWindowMenu(this);
    }
}

void TTaskForm::changeEvent(QEvent *Event)
{
    if (Event->type() == QEvent::LanguageChange)
        ApplyLanguage();
    TVistaMainForm::changeEvent(Event);
}

void TTaskForm::SetShowToolbar(bool Show)
{
    FShowToolbar = Show;
    FToolBar->setVisible(Show);
}

void TTaskForm::SetShowStatusBar(bool Show)
{
    FShowStatusBar = Show;
    statusBar()->setVisible(Show);
    QCoreApplication::postEvent(this, new QEvent(WM_UPDATE_STATUSBAR));
}

bool TTaskForm::event(QEvent *Event)
{
    if (Event->type() == WM_SECOND_INSTANCE) {
        if (TManagerForm *manager = ManagerForm())
            manager->ForceForeground();
        return true;
    }
    return TVistaMainForm::event(Event);
}

void TTaskForm::closeEvent(QCloseEvent *Event)
{
    if (!CloseQuery()) {
        Event->ignore();
        return;
    }
    Event->accept();
    if (TManagerForm *manager = ManagerForm())
        manager->FormClosing(this);
}

// ----- TManagerForm

TManagerForm *ManagerForm()
{
    return gManager;
}

TManagerForm::TManagerForm(QObject *Parent) : TIniPersistent(Parent), FFont(QApplication::font())
{
    if (!gManager)
        gManager = this;
    if (Options())
        Options()->SetHasManagerForm(true);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, [this] { EndSession(); });
    }
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        connect(app, &QApplication::focusChanged, this, &TManagerForm::FocusChanged);
}

TManagerForm::~TManagerForm()
{
    FDestroying = true;
    if (FSignalNotifier) {
        ::sigaction(SIGTERM, &gOldTerm, nullptr);
        ::sigaction(SIGHUP, &gOldHup, nullptr);
        delete FSignalNotifier;
        ::close(gSignalPipe[0]);
        ::close(gSignalPipe[1]);
        gSignalPipe[0] = gSignalPipe[1] = -1;
    }
    if (gManager == this) {
        gManager = nullptr;
        if (Options())
            Options()->SetHasManagerForm(false);
    }
}

TRegistryFile &TManagerForm::Registry() const
{
    return FRegistry ? *FRegistry : TRegistryFile::CurrentUser();
}

void TManagerForm::AddForm(TTaskForm *Form)
{
    if (FDestroying || !Form || FForms.contains(Form))
        return;
    FForms.append(Form);
    Form->setFont(FFont);
    UpdateForms();
}

void TManagerForm::RemoveForm(TTaskForm *Form)
{
    FUsed.removeOne(Form);
    if (FDestroying || !FForms.removeOne(Form))
        return;
    if (FForms.isEmpty())
        emit AllFormsClosed();
    else
        UpdateForms();
}

void TManagerForm::FormClosing(TTaskForm *Form)
{
    const bool hadKeys = Form->isActiveWindow();
    if (!FClosingAll && FForms.contains(Form) && (FForms.size() == 1 || QCoreApplication::closingDown()))
        SaveForms();
    RemoveForm(Form);
    if (!hadKeys || FClosingAll || QCoreApplication::closingDown())
        return;
    for (TTaskForm *form : std::as_const(FUsed))
        if (form->isVisible() && !form->isMinimized()) {
            form->raise();
            form->activateWindow();  // its focus widget gets the focus back
            return;
        }
}

void TManagerForm::UpdateForms()
{
    for (TTaskForm *form : FForms)
        UpdateCaption(form);
    for (TTaskForm *form : FForms)
        UpdateWindowMenu(form);
}

void TManagerForm::UpdateCaption(TTaskForm *Form)
{
    const QString title = Form->GetDocumentTitle();
    if (FForms.size() != 1)
        Form->setWindowTitle(QStringLiteral("%1: %2 - %3").arg(IndexOf(Form) + 1).arg(title, ProgramTitle()));
    else if (!title.isEmpty())
        Form->setWindowTitle(QStringLiteral("%1 - %2").arg(title, ProgramTitle()));
}

void TManagerForm::UpdateWindowMenu(TTaskForm *Form)
{
    QMenu *menu = Form->WindowMenu();
    if (!menu)
        return;
    menu->clear();
    for (int i = 0; i < FForms.size(); ++i) {
        QPointer<TTaskForm> target = FForms[i];
        QString title = target->GetDocumentTitle();
        title.replace(u'&', QStringLiteral("&&"));
        QAction *a = menu->addAction(QStringLiteral("%1. %2").arg(i + 1).arg(title));
        connect(a, &QAction::triggered, this, [this, target] {
            if (!target || !FForms.contains(target.data()))
                return;
            if (target->isMinimized())
                target->showNormal();
            target->raise();
            target->activateWindow();  // its focus widget gets the focus back
        });
    }
}

bool TManagerForm::CloseAll()
{
    FClosingAll = true;
    SaveForms();
    const QList<TTaskForm *> forms = FForms;
    for (auto it = forms.rbegin(); it != forms.rend(); ++it) {
        if (!(*it)->close()) {
            FClosingAll = false;
            return false;
        }
    }
    return true;
}

void TManagerForm::EndSession()
{
    FClosingAll = true;
    SaveForms();
    const QList<TTaskForm *> forms = FForms;
    for (auto it = forms.rbegin(); it != forms.rend(); ++it)
        (*it)->close();
    FClosingAll = false;
}

bool TManagerForm::SaveForms()
{
    TRegistryFile &registry = Registry();
    try {
        TIniFiler filer(std::make_unique<TMemoryIniFile>());
        if (Options())
            filer.WriteObject(Options());
        filer.WriteObject(this);
        int count = 0;
        for (TTaskForm *form : FForms) {
            if (!form->CanSaveInSet())
                continue;
            filer.SetCurrentSection(TaskFormSection(count++));
            filer.WriteValue(QStringLiteral("ClassName"), QString::fromLatin1(form->metaObject()->className()));
            WriteBounds(filer, form);
            filer.ProcessProperties(form, false);
        }
        filer.SetCurrentSection(kManagerSection);
        filer.WriteInteger(QStringLiteral("FormsCount"), count);

        TRegistryUpdate update(registry);
        const QString taskKey = kProgramKey + u'\\' + kTaskFormKey;
        for (const QString &name : registry.SubKeyNames(taskKey)) {
            bool numbered = false;
            name.trimmed().toInt(&numbered);
            if (numbered)
                registry.DeleteKey(taskKey + u'\\' + name);  // the windows of an earlier set go
        }
        for (const auto &section : static_cast<TMemoryIniFile &>(filer.Ini()).Sections())
            for (const auto &[name, value] : section.Values)
                registry.WriteString(kProgramKey + u'\\' + section.Name, name, value);
        update.Commit();
        return true;
    } catch (...) {
        ReportSettingsError(registry.FileName());
        return false;
    }
}

void TManagerForm::RestoreForms()
{
    TRegistryFile &registry = Registry();
    try {
        auto filer = TIniFiler::CreateReg(registry, kProgramKey);
        filer->ReadObject(this);
        filer->SetCurrentSection(kManagerSection);
        const int stored = filer->Ini().SubSectionCount(kTaskFormKey);
        const int count = std::clamp(ReadIntDef(*filer, QStringLiteral("FormsCount"), 0), 0, stored);
        for (int i = 0; i < count; ++i)
            RestoreForm(*filer, i);
    } catch (...) {
        ReportSettingsError(registry.FileName());
    }
    UpdateForms();
}

void TManagerForm::RestoreForm(TIniFiler &Filer, int Index)
{
    Filer.SetCurrentSection(TaskFormSection(Index));
    const auto factory = RestorableForms().find(Filer.ReadValue(QStringLiteral("ClassName")));
    if (factory == RestorableForms().end())
        return;
    TTaskForm *form = factory->second();
    if (!form)
        return;
    const QRect stored(ReadIntDef(Filer, QStringLiteral("Left"), form->x()), ReadIntDef(Filer, QStringLiteral("Top"), form->y()),
                       ReadIntDef(Filer, QStringLiteral("ClientWidth"), form->width()),
                       ReadIntDef(Filer, QStringLiteral("ClientHeight"), form->height()));
    const QRect bounds = ClampToScreens(stored, AvailableScreens());
    form->resize(bounds.size());
    form->move(bounds.topLeft());
    Filer.ProcessProperties(form, true);
    form->show();
}

void TManagerForm::FocusChanged(QWidget *, QWidget *Now)
{
    auto *form = Now ? qobject_cast<TTaskForm *>(Now->window()) : nullptr;
    if (!form || !FForms.contains(form))
        return;
    FLastActive = form;
    FUsed.removeOne(form);
    FUsed.prepend(form);
    form->DoActiveControlChange();
}

void TManagerForm::ForceForeground()
{
    TTaskForm *form = FLastActive;
    if (!form && !FForms.isEmpty())
        form = FForms.last();
    if (!form)
        return;
    if (form->isMinimized())
        form->showNormal();
    form->show();
    form->raise();
    form->activateWindow();
}

void TManagerForm::CatchTerminationSignals()
{
    if (FSignalNotifier || gSignalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0)
        return;
    ::fcntl(gSignalPipe[0], F_SETFL, O_NONBLOCK);
    FSignalNotifier = new QSocketNotifier(gSignalPipe[1], QSocketNotifier::Read, this);
    connect(FSignalNotifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::recv(gSignalPipe[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        EndSession();
    });
    struct sigaction action {};
    action.sa_handler = TerminationSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &gOldTerm);
    ::sigaction(SIGHUP, &action, &gOldHup);
}

void TManagerForm::SetFontName(const QString &Name)
{
    if (Name.isEmpty())
        return;
    FFont.setFamily(Name);
    ApplyFont();
}

void TManagerForm::SetFontSize(int Size)
{
    if (Size <= 0)
        return;
    FFont.setPointSize(Size);
    ApplyFont();
}

void TManagerForm::ApplyFont()
{
    for (TTaskForm *form : FForms)
        form->setFont(FFont);
}

void TManagerForm::ChooseFont(QWidget *Form)
{
    TFocusKeeper keeper;
    QFont font = Form ? Form->font() : FFont;
    bool chosen = false;
    if (Hooks().ChooseFont)
        chosen = Hooks().ChooseFont(font, Form);
    else
        font = QFontDialog::getFont(&chosen, font, Form);
    if (!chosen)
        return;
    FFont = font;
    ApplyFont();
}
