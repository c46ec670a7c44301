#pragma once
// The message window: one message in the full editor panel, either a row of a browser window's
// list (stepped through with previous and next) or an ".eml" file opened from disk.
#include "browser/Common.h"
#include "mailviews/MesgListView.h"

#include <QKeySequence>
#include <QPointer>

#include <functional>
#include <vector>

class QMenu;
class TAction;
class TMesgEditor;
class TMesgItem;

// What the message window asks the user; tests put in their own.
struct TMEditFormHooks {
    // The open dialog: the chosen file, empty when the user cancelled.
    std::function<QString(QWidget *Parent, const QString &Title, const QString &Filter)> ChooseOpenFile;
};
TMEditFormHooks SetMEditFormHooks(TMEditFormHooks Hooks);

class TMEditForm : public TCommonForm {
    Q_OBJECT
    Q_PROPERTY(QString FileName READ FileName WRITE SetFileNameProp)

public:
    explicit TMEditForm(QWidget *Parent = nullptr);
    ~TMEditForm() override;

    TMesgEditor *MesgEditor() const { return FEditor; }

    // The browser's list this window steps through; null unlinks. The link is dropped by itself
    // when the list goes (previous and next then do nothing; the window stays).
    void LinkList(TMesgListView *List);
    TMesgListView *LinkedList() const { return FList; }

    // Shows the ".eml" file Name (any case). Anything that cannot be shown (another extension,
    // a missing or unreadable file, bytes that are no message) leaves the window as it was and
    // shows an error naming the file; false then.
    bool OpenFile(const QString &Name);
    // The property: OpenFile, with an empty name doing nothing (a restored window of a list row).
    void SetFileNameProp(const QString &Name);

    // Shows Row of the linked list: read-only unless unsent; the body gets the focus, the caret
    // at its start; the captions follow.
    void ShowRow(TMesgItem *Row);
    // The linked list's row before or after its current one, asking first when the shown
    // message has changes. False when there is no list or no such row.
    bool StepMessage(int Delta);

    // The visible text page (the body, or the HTML page of an HTML-only message) gets the
    // focus with the caret at its start.
    void FocusBody();

    QString GetDocumentTitle() const override;
    TTaskForm *CloneWindow() override;
    // True when the message is read-only or unchanged; else the save-changes question.
    bool CloseQuery() override;
    // The editor panel's properties in a sub-section "Editor" of the window's section.
    void DefineIniProperties(TIniFiler &Filer) override;

    // The "Views..." dialog (the status bar).
    void ShowViewsDialog();
    // The open dialog; the chosen file is shown through OpenFile.
    void ChooseAndOpenFile();
    // A new browser window: the linked list's window cloned; nothing without a list.
    void NewBrowser();

protected:
    void showEvent(QShowEvent *Event) override;

private:
    // One row of the window's command table: where it goes, its object name, its caption key
    // in the language section "Menu", its key, when it is enabled and what it does. Make, when
    // set, builds an action that decides its state itself (the generic edit actions).
    struct TCommand {
        QMenu *Menu;
        const char *Name;
        const char *CaptionKey;
        QKeySequence Key;
        std::function<bool()> Enabled;
        std::function<void()> Run;
        std::function<TAction *(QObject *Parent)> Make;
    };
    void BuildCommands();
    std::vector<TCommand> CommandTable();
    void AddCommand(const TCommand &Command, QAction *Before);
    void ApplyCaptions();
    void MessageShown();
    bool HasList() const { return FList != nullptr; }
    bool CanStep(int Delta) const;

    TMesgEditor *FEditor;
    QPointer<TMesgListView> FList;
    QMenu *FEditMenu = nullptr;
    QMenu *FViewMenu = nullptr;
    QMenu *FNewMenu = nullptr;
    std::vector<std::pair<QAction *, QString>> FCaptions;  // actions and menus with their keys
    bool FBodyFocusPending = true;
};

// Opens a message window on Row of List (the browser's "open message"): shown, linked to List
// for previous and next, the row loaded, the body focused with the caret at the start.
TMEditForm *OpenMessageWindow(TMesgListView *List, TMesgItem *Row);
