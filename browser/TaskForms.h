#pragma once
// Task windows (the windows a user works in: browser and message windows) and the manager that
// keeps them. A task window is a QMainWindow (a frame for screen readers; Escape never hides it)
// with a menu bar, a hidden tool bar and a status bar. The manager is no window at all: it keeps
// the list of open task windows, numbers their captions, fills their Window menus, saves the set
// of open windows when the last one closes (or the session ends) and opens it again at the next
// start.
#include "applib/IniProps.h"
#include "applib/OverClasses.h"
#include "store/MLists.h"  // WM_UPDATE_STATUSBAR (WM_EDIT_SELCHANGE: applib/ActsEdit.h)

#include <QEvent>
#include <QFont>
#include <QList>
#include <QPointer>
#include <QRect>

#include <functional>

class QMenu;
class QAction;
class QToolBar;
class QSocketNotifier;
class TRegistryFile;


class TManagerForm;

class TTaskForm : public TVistaMainForm, public IDefineIniProperties {
    Q_OBJECT
    Q_PROPERTY(bool ShowToolbar READ ShowToolbar WRITE SetShowToolbar)
    Q_PROPERTY(bool ShowStatusBar READ ShowStatusBar WRITE SetShowStatusBar)
public:
    // Registers with the manager (when one exists); the window is freed when it closes.
    explicit TTaskForm(QWidget *Parent = nullptr);
    ~TTaskForm() override;

    bool ShowToolbar() const { return FShowToolbar; }
    void SetShowToolbar(bool Show);
    bool ShowStatusBar() const { return FShowStatusBar; }
    void SetShowStatusBar(bool Show);

    // The title of what the window shows; the caption is made from it.
    virtual QString GetDocumentTitle() const { return QString(); }
    // A new window of the same kind; null where a window cannot be cloned.
    virtual TTaskForm *CloneWindow() { return nullptr; }
    // Whether the window belongs in the saved window set.
    virtual bool CanSaveInSet() const { return true; }
    // Asked before the window closes; false keeps it open.
    virtual bool CloseQuery() { return true; }
    // The focus moved to another control of this window.
    virtual void DoActiveControlChange() {}

    void DefineIniProperties(TIniFiler &Filer) override { Q_UNUSED(Filer); }

    // A window shown for the first time without a place of its own (none restored, none given)
    // stands in the middle of the screen the user works on (that of the active window, else the
    // one under the mouse), no larger than that screen's free area.
    void setVisible(bool Visible) override;

    QToolBar *ToolBar() const { return FToolBar; }
    QMenu *FileMenu() const { return FFileMenu; }
    QMenu *OptionsMenu() const { return FOptionsMenu; }
    QMenu *WindowMenu() const { return FWindowMenu; }
    QMenu *HelpMenu() const { return FHelpMenu; }

    // Menu captions from the language file's section "Menu", keyed by each menu's and action's
    // object name; the Help menu is moved to the end of the menu bar.
    void TranslateMenus();
    // Every text of the window from the language in force: the menus (popups included), the
    // caption and the Window menu. Runs on QEvent::LanguageChange (a language switch); windows
    // with texts of their own (status bar, panes) extend it. The window's children get the
    // event after it, so panels translate themselves.
    virtual void ApplyLanguage();

protected:
    bool event(QEvent *Event) override;
    void changeEvent(QEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;

private:
    void BuildMenus();
    void AddHelpRows();

    QToolBar *FToolBar = nullptr;
    QMenu *FFileMenu = nullptr;
    QMenu *FOptionsMenu = nullptr;
    QMenu *FWindowMenu = nullptr;
    QMenu *FHelpMenu = nullptr;
    bool FShowToolbar = false;
    bool FShowStatusBar = true;
    bool FPlaced = false;  // shown once: it keeps its place from then on
};

// Gives the keyboard focus back, when it goes, to the control that had it when it was made: a
// box or a file dialog takes the focus, and the user must find themselves where they were. The
// window is asked to be active again until it is (for about a second), since a window manager
// can lose a request made as a dialog goes.
class TFocusKeeper {
public:
    TFocusKeeper();
    ~TFocusKeeper();
    TFocusKeeper(const TFocusKeeper &) = delete;
    TFocusKeeper &operator=(const TFocusKeeper &) = delete;

private:
    QPointer<QWidget> FWidget;
};

// Makes a task window of a class the saved window set may name.
using TTaskFormFactory = std::function<TTaskForm *()>;
// Only the classes registered here are opened again from a saved set: a set is read from a file
// that anything may have written, and other classes (the manager itself) must never be made
// from it.
void RegisterRestorableForm(const QString &ClassName, TTaskFormFactory Factory);
void UnregisterRestorableForm(const QString &ClassName);
bool IsRestorableForm(const QString &ClassName);

// Bounds moved and, where needed, shrunk so that they lie on a screen: on the screen they share
// most with, else on the first one. Unchanged without screens.
QRect ClampToScreens(const QRect &Bounds, const QList<QRect> &Screens);

// Bounds of Size (cut down to Area where it is larger) in the middle of Area.
QRect CenteredBounds(const QSize &Size, const QRect &Area);

// The settings section of the Index-th saved window: "TaskForm\ 0" .. "TaskForm\ 9", "TaskForm\10".
QString TaskFormSection(int Index);

// What the manager asks the user and opens; tests put in their own.
struct TManagerHooks {
    // The font dialog: true and Font changed when the user chose one.
    std::function<bool(QFont &Font, QWidget *Parent)> ChooseFont;
};
TManagerHooks SetManagerHooks(TManagerHooks Hooks);

class TManagerForm : public TIniPersistent {
    Q_OBJECT
    Q_PROPERTY(QString FontName READ FontName WRITE SetFontName)
    Q_PROPERTY(int FontSize READ FontSize WRITE SetFontSize)
public:
    explicit TManagerForm(QObject *Parent = nullptr);
    ~TManagerForm() override;

    QString GetSectionName() const override { return QStringLiteral("TaskForm\\ManagerForm"); }

    void AddForm(TTaskForm *Form);
    void RemoveForm(TTaskForm *Form);
    const QList<TTaskForm *> &Forms() const { return FForms; }
    int IndexOf(const TTaskForm *Form) const { return FForms.indexOf(const_cast<TTaskForm *>(Form)); }

    void UpdateForms();
    void UpdateCaption(TTaskForm *Form);
    void UpdateWindowMenu(TTaskForm *Form);

    // Saves the set, then closes the windows from the last to the first; a window that refuses
    // stops it (the program goes on). True when every window closed.
    bool CloseAll();
    bool ClosingAll() const { return FClosingAll; }

    // The window set, in one pass: the options, this object's section, one section per window
    // and "FormsCount"; sections of windows beyond the count go. Nothing is written when any
    // part fails (the error is shown), so the previous set stays whole. True when saved.
    bool SaveForms();
    // Opens the saved windows (registered classes only) with their bounds clamped to the screen.
    void RestoreForms();

    // Brings the last active task window to the front with the keyboard focus.
    void ForceForeground();
    // The session ends (logout, SIGTERM, SIGHUP): save the set and close every window.
    void EndSession();
    // SIGTERM and SIGHUP end the session through a self-pipe, so the handler itself does no
    // more than write one byte.
    void CatchTerminationSignals();

    QString FontName() const { return FFont.family(); }
    void SetFontName(const QString &Name);
    int FontSize() const { return FFont.pointSize(); }
    void SetFontSize(int Size);
    QFont Font() const { return FFont; }
    // The font dialog, starting with Form's font; on OK every task window gets the font.
    void ChooseFont(QWidget *Form);

    // The settings file the window set goes to (the current user's by default).
    void SetRegistry(TRegistryFile *Registry) { FRegistry = Registry; }

signals:
    // The last task window closed.
    void AllFormsClosed();

private:
    friend class TTaskForm;
    // A window accepted its close: the set is saved when it is the last one (so it is part of
    // the set), then the window leaves the list. When it had the keys, the window used before it
    // takes them (without a window manager nothing else would give them to any window).
    void FormClosing(TTaskForm *Form);
    void FocusChanged(QWidget *Old, QWidget *Now);
    void ApplyFont();
    void RestoreForm(TIniFiler &Filer, int Index);
    TRegistryFile &Registry() const;

    QList<TTaskForm *> FForms;
    QPointer<TTaskForm> FLastActive;
    // The listed windows, the one that had the keys last first.
    QList<TTaskForm *> FUsed;
    QFont FFont;
    bool FClosingAll = false;
    bool FDestroying = false;
    TRegistryFile *FRegistry = nullptr;
    QSocketNotifier *FSignalNotifier = nullptr;
};

// The manager; null while none exists.
TManagerForm *ManagerForm();

// The program's manager, TMainForm, has a unit of its own; code that knows it from this header
// finds it here still.
#include "browser/MainForms.h"
