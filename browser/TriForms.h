#pragma once
// The browser window: the folder tree on the left, the message list beside it and, below both,
// the quick editor showing the selected message; a text tool bar above and a status bar below.
// The panes live and die with their Show* properties. The menus, actions and keys are a
// separate object (the browser commands) that attaches to the window through
// SetBrowserCommandsFactory, so the window itself knows none of them.
#include "browser/Common.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "store/FolderNodes.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

class QAccessibleEvent;
class QSplitter;
class QTimer;
class QToolBar;
class TMesgListView;
class TMesgPreview;
class TOETreeView;
class TOeMesgItems;
class TQuickMesgEditor;
class TTriForm;
class TTriFormWatcher;
class TMimeMessage;

// ----- process-wide hooks

// A monotonic clock in milliseconds (never the wall clock: a clock set back must not mark a
// message read, nor one set forward). Tests put in their own.
using TMonotonicClock = std::function<std::int64_t()>;
// Puts in Clock (empty: the steady clock); gives the previous one.
TMonotonicClock SetTriFormClock(TMonotonicClock Clock);

// Where the window's own accessibility events go (empty: to the platform's screen-reader
// bridge); tests record them, the offscreen platform having no bridge.
using TAccessibleNotifier = std::function<void(QAccessibleEvent *Event)>;
TAccessibleNotifier SetAccessibleNotifier(TAccessibleNotifier Notifier);

// Makes the commands object of a new browser window (a child of the window, so it goes with it).
// The commands module sets it at start; without one a window has no menus of its own.
using TBrowserCommandsFactory = std::function<QObject *(TTriForm *Window)>;
TBrowserCommandsFactory SetBrowserCommandsFactory(TBrowserCommandsFactory Factory);

// ----- the browser class

// Makes a browser window of one class.
using TBrowserFactory = std::function<TTriForm *()>;
// Registers a browser class under its class name (so a saved window set opens it again) and
// makes it the class every new browser window is of. The read-aloud window replaces
// TTriForm this way.
void RegisterBrowserClass(const QString &ClassName, TBrowserFactory Factory);
// The name of the current browser class.
QString BrowserClassName();
// A new window of the current browser class (not shown).
TTriForm *NewBrowserWindow();
// The first window of a session: every pane shown, on the Inbox, shown and activated with the
// focus in its list.
TTriForm *OpenFirstBrowser();

class TTriForm : public TCommonForm {
    Q_OBJECT
    Q_PROPERTY(bool ShowTextToolbar READ ShowTextToolbar WRITE SetShowTextToolbar)
    Q_PROPERTY(bool ShowTree READ ShowTree WRITE SetShowTree)
    Q_PROPERTY(bool ShowEditor READ ShowEditor WRITE SetShowEditor)
    Q_PROPERTY(QString UnixBoxPath READ UnixBoxPath WRITE SetUnixBoxPath)
public:
    Q_INVOKABLE explicit TTriForm(QWidget *Parent = nullptr);
    ~TTriForm() override;

    // The panes (the tree and the editor are null while hidden).
    TMesgListView *ListView() const { return FListView; }
    TOeMesgItems *OeItems() const { return FItems.get(); }
    TOETreeView *Tree() const { return FTree; }
    TQuickMesgEditor *QuickEditor() const { return FQuickEditor; }
    QToolBar *TextToolbar() const { return FTextToolbar; }
    // The splitter between the tree and the list, and the one between those and the editor.
    QSplitter *VertSplitter() const { return FVertSplitter; }
    QSplitter *HorzSplitter() const { return FHorzSplitter; }
    // The commands object the factory made (null without a factory).
    QObject *Commands() const { return FCommands; }

    bool ShowTextToolbar() const;
    void SetShowTextToolbar(bool Show);
    bool ShowTree() const { return FTree != nullptr; }
    void SetShowTree(bool Show);
    bool ShowEditor() const { return FQuickEditor != nullptr; }
    virtual void SetShowEditor(bool Show);
    QString UnixBoxPath() const { return FUnixBoxPath; }
    void SetUnixBoxPath(const QString &Path) { FUnixBoxPath = Path; }

    // Opens folder Id: through the tree when it has the focus (it selects the node and the list
    // follows), else in the list. The focus stays where it is.
    void GoToFolder(TFolderId Id);
    // A new window of this class with the same panes, the same folder, 20 pixels right and 40
    // lower, 20 narrower and 40 shorter; shown.
    TTaskForm *CloneWindow() override;

    // The current row of the list changed to Row (-1: none): the edit of the row left is kept
    // or dropped as the user answers, and the new row shows in the editor. False when the user
    // cancelled: the selection went back to the row left.
    bool ListSelectItem(int Row);
    // Enter (or a double click) on Row: the message opens in its own window, or with the
    // desktop's program when the options say so.
    void OpenMessage(int Row);
    // The quick editor's edit written back into Row's message (ASave); true when stored.
    bool SaveEditorTo(TMesgItem *Row);
    // The row the quick editor shows (held by the window; null when none).
    TMesgItem *EditorRow() const { return static_cast<TMesgItem *>(FEditorRow.get()); }
    bool EditorModified() const;

    // When the current row was selected (monotonic ms), none after it was marked read or left.
    bool HasSelectionTime() const { return FSelectionTimeSet; }
    std::int64_t SelectionTime() const { return FSelectionTime; }
    void ClearSelectionTime() { FSelectionTimeSet = false; }
    // The mark-read tick (the timer's, also called by tests).
    void MarkReadTick();
    QTimer *MarkReadTimer() const { return FMarkReadTimer; }

    // Runs Work as a load of the window (an mbox import, a reread): a close asked meanwhile
    // stops it and the window goes once Work has returned.
    void RunAsLoad(const std::function<void()> &Work);
    bool InLoad() const { return FLoadDepth > 0; }

    QString GetDocumentTitle() const override;
    bool CloseQuery() override;
    TMesgItem *CurrentRow() const override;
    void DefineIniProperties(TIniFiler &Filer) override;

    // The question of the items object before it deletes: a beep, then Yes/No.
    bool ConfirmParaCopier();
    // Renews the Tab order: tree, list, editor (those shown).
    void UpdateTabOrder();
    // The list's count or counters changed: captions and status bar.
    void ListChangedNotice();
    // Rows changed in place: a new name of the focused row is told to screen readers.
    void FocusedRowChanged();

signals:
    // The list opened and loaded another folder (Back/Forward history, favourites).
    void FolderChanged(TFolderId Id);
    // A pane was made or freed (the commands bind their actions again).
    void PanesChanged();

protected:
    // True while the editor must keep the message it shows (a descendant reading it aloud): a
    // row selected meanwhile is neither shown nor completed from the editor's message.
    virtual bool PreviewHeld() const { return false; }
    void UpdateStatusBar() override;
    bool event(QEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;
    void resizeEvent(QResizeEvent *Event) override;
    void showEvent(QShowEvent *Event) override;

private:
    void BuildPanes();
    void AddTextToolbarButtons();
    void HookItems();
    void ListChanged();
    void FolderOpened();
    void ItemText(TVirtItem *Item, QString &Text);
    void FillRowFromMessage(TMesgItem *Row, const TMimeMessage &Msg);
    void LoadRow(int Row);
    void OpenWithDesktop(int Row);
    void LoadEnded();
    void PostFitColumns();
    void RestoreSelection();
    // The area of the panes (below the tool bars, above the status bar).
    QSize ClientArea();
    static void SetFirstPaneSize(QSplitter *Splitter, int First, int Whole);
    // The saved pane sizes, applied once the window is shown with its own size: a splitter not
    // laid out yet would take them as a proportion of a size it had before.
    void ApplySavedPaneSizes();

    std::unique_ptr<TOeMesgItems> FItems;
    // The parser threads' summary builder (atomically replaced when the filters change).
    std::shared_ptr<const TMesgPreview> FPreview;
    std::unique_ptr<TTriFormWatcher> FWatcher;
    // Ids of the rows completed from their parsed message (any thread).
    std::mutex FFilledMutex;
    std::unordered_set<std::uint32_t> FFilled;
    TMesgListView *FListView = nullptr;
    QPointer<TOETreeView> FTree;
    QPointer<TQuickMesgEditor> FQuickEditor;
    QToolBar *FTextToolbar = nullptr;
    QSplitter *FVertSplitter = nullptr;
    QSplitter *FHorzSplitter = nullptr;
    QTimer *FMarkReadTimer = nullptr;
    QTimer *FResizeTimer = nullptr;
    QTimer *FListChangedTimer = nullptr;
    QObject *FCommands = nullptr;
    QString FUnixBoxPath;

    // The row the editor shows, held so that an answer to the save question given after the
    // list moved on still reaches it.
    TSyncItemRef FEditorRow;
    std::int64_t FSelectionTime = 0;
    bool FSelectionTimeSet = false;
    bool FRestoringSelection = false;
    // "ListHeight" and "TreeWidth" read from the settings and not applied yet (-1: none).
    int FSavedListHeight = -1;
    int FSavedTreeWidth = -1;
    int FLoadDepth = 0;
    bool FDeleteAfterLoad = false;
    bool FClosed = false; // closed: its deletion may be pending, so no load begins any more
    // The focused row and its accessible name as last told.
    const TVirtItem *FSpokenItem = nullptr;
    QString FSpokenText;
};
