#pragma once
// Commands that act on whichever control has the focus: Cut, Copy, Paste, Delete, Select All,
// Undo, Redo, Find, Search Again, next/previous item and the item-list commands. A control takes
// part by implementing one of the four small interfaces below; the actions find it and decide
// from it whether they are enabled (and, for some, shown).
//
// The update pass. Every TAction is brought up to date when the focus moves, right before a
// menu that holds it opens, and whenever the event loop is about to wait (idle). A command that
// fires from a stale state is checked again before it acts, so a shortcut never acts on a control
// that cannot take it.
//
// Shortcuts. Two enabled actions with one shortcut in one window make Qt fire neither. Each window
// keeps its shortcuts in one TShortcutTable, and FindShortcutClashes() lists every key sequence
// that two actions (or two controls' Alt+letters) of a window share (tests/support/ShortcutCheck.h turns that into a test).
//
// TTextToolbar is the row of text buttons of the browser window.
#include "platform/Exceptions.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QKeySequence>
#include <QList>
#include <QPointer>

#include <functional>
#include <vector>

class QPushButton;
class QMenu;

// Posted to a form by its focused edit when the caret or the selection moves.
constexpr QEvent::Type WM_EDIT_SELCHANGE = static_cast<QEvent::Type>(QEvent::User + 152);

// ----- the interfaces a control implements

class IEditInterface {
public:
    virtual ~IEditInterface() = default;
    virtual bool CanCopy() const = 0;
    virtual void Copy() = 0;
    virtual bool CanCut() const = 0;
    virtual void Cut() = 0;
    virtual bool CanPaste() const = 0;
    virtual void Paste() = 0;
    virtual bool CanDelete() const = 0;
    virtual void Delete() = 0;
    virtual bool CanSelectAll() const = 0;
    virtual void SelectAll() = 0;
};

class IUndoInterface {
public:
    virtual ~IUndoInterface() = default;
    virtual bool CanUndo() const = 0;
    virtual void Undo() = 0;
    virtual bool CanRedo() const = 0;
    virtual void Redo() = 0;
};

class IFindInterface {
public:
    virtual ~IFindInterface() = default;
    // Shows the find dialog.
    virtual void Find() = 0;
    // Whether Find and Search Again apply now.
    virtual bool CanFind() const = 0;
    virtual void SearchAgain() = 0;
};

// The operations of an orderable item list.
enum TOrderKind {
    okAdd = 0,
    okDelete = 1,
    okMoveDown = 2,
    okMoveUp = 3,
    okLoad = 4,
    okSave = 5,
    okMakeDefault = 7,
    okProperties = 8,
};

// An item list whose items the user may add, delete, move, load, save, make default and edit.
// The list's selected item (ItemIndex) comes from the list control itself (see ListItemIndex).
class IOrderInterface {
public:
    virtual ~IOrderInterface() = default;
    // Whether an operation kind applies to this list at all.
    virtual bool CanDo(int Kind) const = 0;
    virtual bool CanAdd() const = 0;
    virtual bool CanDelete(int Index) const = 0;
    virtual int ItemCount() const = 0;
    virtual void AddItem() = 0;
    virtual void DeleteItem(int Index) = 0;
    virtual void MoveItem(int From, int To) = 0;
    virtual void LoadItems(int Index) = 0;
    virtual void SaveItems(int Index) = 0;
    virtual void MakeDefault(int Index) = 0;
    virtual void ItemProperties(int Index) = 0;
};

// ----- the control the commands are for

// The control the user works in, in Window (in the active window when Window is null): the
// window's focus widget, except while its menu bar holds the keyboard (Alt, F10, a menu opened by
// its letter). Then it is the control that had the focus before, the one whose commands the
// menus show.
QWidget *WorkingControl(QWidget *Window = nullptr);
// Whether W is that control of its window.
bool IsWorkingControl(const QWidget *W);

// ----- list controls (item views and combo boxes) seen as one kind of control

// An item view (QAbstractItemView) or a combo box; null for anything else.
bool IsListControl(const QWidget *W);
int ListCount(const QWidget *W);     // rows of the view's root, items of the combo; 0 otherwise
int ListItemIndex(const QWidget *W); // the current row, -1 when none
void SetListItemIndex(QWidget *W, int Index);

// ----- actions

// An action that the update pass keeps current. Connect Update to decide its state, as a window
// does for its own commands; descendants decide in UpdateAction.
class TAction : public QAction {
    Q_OBJECT
public:
    explicit TAction(QObject *Parent = nullptr);
    TAction(const QString &Text, QObject *Parent);
    ~TAction() override;

    // Brings the action up to date now.
    virtual void UpdateAction();

    // The control the user works in (WorkingControl) in the action's window (the window of its
    // parent widget), or in the active window when the action has no parent widget.
    QWidget *FocusedControl() const;

    // Every action of the program, for the update pass.
    static const std::vector<TAction *> &AllActions();

signals:
    void Update(TAction *Action);
};

// An action that works on a control: the fixed Control when it takes the action, otherwise the
// focused control (or the nearest of its parents) that does.
class TTargetAction : public TAction {
    Q_OBJECT
public:
    explicit TTargetAction(QObject *Parent = nullptr);
    TTargetAction(const QString &Text, QObject *Parent);

    QWidget *Control() const { return FControl; }
    // The fixed target; cleared by itself when that control is destroyed.
    virtual void SetControl(QWidget *Control);

    // The control the action would act on now; null when none.
    QWidget *Target() const;
    void UpdateAction() override;
    // Runs the command on the current target when it applies there; false when it did not run.
    bool ExecuteAction();

signals:
    // After the command ran on its target (the program's OnExecute for next/previous).
    void Executed();

protected:
    virtual bool HandlesTarget(QWidget *W) const = 0;
    // Decides Enabled (and Visible where the action hides) for Target, which may be null.
    virtual void UpdateTarget(QWidget *Target) = 0;
    virtual void ExecuteTarget(QWidget *Target) = 0;
    // Whether Control() is considered before the focused control.
    virtual bool UsesControl() const { return true; }

private:
    QPointer<QWidget> FControl;
};

template <class I>
I *InterfaceOf(QWidget *W)
{
    return dynamic_cast<I *>(W);
}

// The five clipboard actions.
class TAEditAction : public TTargetAction {
    Q_OBJECT
public:
    using TTargetAction::TTargetAction;

protected:
    bool HandlesTarget(QWidget *W) const override { return InterfaceOf<IEditInterface>(W) != nullptr; }
    void UpdateTarget(QWidget *Target) override;
    void ExecuteTarget(QWidget *Target) override;
    virtual bool Can(IEditInterface &E) const = 0;
    virtual void Run(IEditInterface &E) = 0;
};

class TAEditCut : public TAEditAction {
    Q_OBJECT
public:
    using TAEditAction::TAEditAction;

protected:
    bool Can(IEditInterface &E) const override { return E.CanCut(); }
    void Run(IEditInterface &E) override { E.Cut(); }
};

class TAEditCopy : public TAEditAction {
    Q_OBJECT
public:
    using TAEditAction::TAEditAction;

protected:
    bool Can(IEditInterface &E) const override { return E.CanCopy(); }
    void Run(IEditInterface &E) override { E.Copy(); }
};

class TAEditPaste : public TAEditAction {
    Q_OBJECT
public:
    using TAEditAction::TAEditAction;

protected:
    bool Can(IEditInterface &E) const override { return E.CanPaste(); }
    void Run(IEditInterface &E) override { E.Paste(); }
};

class TAEditDelete : public TAEditAction {
    Q_OBJECT
public:
    using TAEditAction::TAEditAction;

protected:
    bool Can(IEditInterface &E) const override { return E.CanDelete(); }
    void Run(IEditInterface &E) override { E.Delete(); }
};

class TAEditSelectAll : public TAEditAction {
    Q_OBJECT
public:
    using TAEditAction::TAEditAction;

protected:
    bool Can(IEditInterface &E) const override { return E.CanSelectAll(); }
    void Run(IEditInterface &E) override { E.SelectAll(); }
};

// Undo and Redo: only the focused control counts; without one that can undo they are disabled
// and hidden.
class TAUndoAction : public TTargetAction {
    Q_OBJECT
public:
    using TTargetAction::TTargetAction;

protected:
    bool UsesControl() const override { return false; }
    bool HandlesTarget(QWidget *W) const override { return InterfaceOf<IUndoInterface>(W) != nullptr; }
    void UpdateTarget(QWidget *Target) override;
    void ExecuteTarget(QWidget *Target) override;
    virtual bool Can(IUndoInterface &U) const = 0;
    virtual void Run(IUndoInterface &U) = 0;
};

class TAEditUndo : public TAUndoAction {
    Q_OBJECT
public:
    using TAUndoAction::TAUndoAction;

protected:
    bool Can(IUndoInterface &U) const override { return U.CanUndo(); }
    void Run(IUndoInterface &U) override { U.Undo(); }
};

class TAEditRedo : public TAUndoAction {
    Q_OBJECT
public:
    using TAUndoAction::TAUndoAction;

protected:
    bool Can(IUndoInterface &U) const override { return U.CanRedo(); }
    void Run(IUndoInterface &U) override { U.Redo(); }
};

// Find and Search Again on the focused control.
class TAFindReplace : public TTargetAction {
    Q_OBJECT
public:
    using TTargetAction::TTargetAction;

protected:
    bool UsesControl() const override { return false; }
    bool HandlesTarget(QWidget *W) const override { return InterfaceOf<IFindInterface>(W) != nullptr; }
    void UpdateTarget(QWidget *Target) override;
};

class TAEditFind : public TAFindReplace {
    Q_OBJECT
public:
    using TAFindReplace::TAFindReplace;

protected:
    void ExecuteTarget(QWidget *Target) override;
};

class TAEditSearchAgain : public TAFindReplace {
    Q_OBJECT
public:
    using TAFindReplace::TAFindReplace;

protected:
    void ExecuteTarget(QWidget *Target) override;
};

// Next and previous item of a list control; Executed follows the step.
class TNextPrevAction : public TTargetAction {
    Q_OBJECT
public:
    using TTargetAction::TTargetAction;

protected:
    bool HandlesTarget(QWidget *W) const override { return IsListControl(W); }
    void UpdateTarget(QWidget *Target) override;
    void ExecuteTarget(QWidget *Target) override;
    // The index the step goes to, or -1 when there is no step.
    virtual int NextIndex(int ItemIndex, int Count) const = 0;
};

class TNextItemListAction : public TNextPrevAction {
    Q_OBJECT
public:
    using TNextPrevAction::TNextPrevAction;

protected:
    int NextIndex(int ItemIndex, int Count) const override;
};

class TPrevItemListAction : public TNextPrevAction {
    Q_OBJECT
public:
    using TNextPrevAction::TNextPrevAction;

protected:
    int NextIndex(int ItemIndex, int Count) const override;
};

// A command of an orderable list: a visible control that implements IOrderInterface. It is hidden
// while its kind does not apply to the target.
class TOrderListAction : public TTargetAction {
    Q_OBJECT
public:
    using TTargetAction::TTargetAction;

    // EVoxtrailError when Control does not implement IOrderInterface.
    void SetControl(QWidget *Control) override;
    virtual int Kind() const = 0;

protected:
    bool HandlesTarget(QWidget *W) const override;
    void UpdateTarget(QWidget *Target) override;
    void ExecuteTarget(QWidget *Target) override;
    // Whether the operation applies at ItemIndex of a list of Count items.
    virtual bool Can(IOrderInterface &O, int ItemIndex, int Count) const = 0;
    virtual void Run(IOrderInterface &O, int ItemIndex) = 0;
};

class TAAddItemListBox : public TOrderListAction {
    Q_OBJECT
public:
    using TOrderListAction::TOrderListAction;
    int Kind() const override { return okAdd; }

protected:
    bool Can(IOrderInterface &O, int, int) const override { return O.CanAdd(); }
    void Run(IOrderInterface &O, int) override { O.AddItem(); }
};

class TADelItemListBox : public TOrderListAction {
    Q_OBJECT
public:
    using TOrderListAction::TOrderListAction;
    int Kind() const override { return okDelete; }

protected:
    bool Can(IOrderInterface &O, int ItemIndex, int Count) const override;
    void Run(IOrderInterface &O, int ItemIndex) override { O.DeleteItem(ItemIndex); }
};

class TAMoveDownItemLB : public TOrderListAction {
    Q_OBJECT
public:
    using TOrderListAction::TOrderListAction;
    int Kind() const override { return okMoveDown; }

protected:
    bool Can(IOrderInterface &, int ItemIndex, int Count) const override
    {
        return ItemIndex >= 0 && ItemIndex < Count - 1;
    }
    void Run(IOrderInterface &O, int ItemIndex) override { O.MoveItem(ItemIndex, ItemIndex + 1); }
};

class TAMoveUpItemLB : public TOrderListAction {
    Q_OBJECT
public:
    using TOrderListAction::TOrderListAction;
    int Kind() const override { return okMoveUp; }

protected:
    bool Can(IOrderInterface &, int ItemIndex, int Count) const override
    {
        return ItemIndex >= 1 && ItemIndex < Count;
    }
    void Run(IOrderInterface &O, int ItemIndex) override { O.MoveItem(ItemIndex, ItemIndex - 1); }
};

// Load, save, make default and properties: kind applies and an item is selected.
class TOrderItemAction : public TOrderListAction {
    Q_OBJECT
public:
    using TOrderListAction::TOrderListAction;

protected:
    bool Can(IOrderInterface &, int ItemIndex, int Count) const override
    {
        return ItemIndex >= 0 && ItemIndex < Count;
    }
};

class TALoadItemListBox : public TOrderItemAction {
    Q_OBJECT
public:
    using TOrderItemAction::TOrderItemAction;
    int Kind() const override { return okLoad; }

protected:
    void Run(IOrderInterface &O, int ItemIndex) override { O.LoadItems(ItemIndex); }
};

class TASaveItemListBox : public TOrderItemAction {
    Q_OBJECT
public:
    using TOrderItemAction::TOrderItemAction;
    int Kind() const override { return okSave; }

protected:
    void Run(IOrderInterface &O, int ItemIndex) override { O.SaveItems(ItemIndex); }
};

class TAMakeDefItemListBox : public TOrderItemAction {
    Q_OBJECT
public:
    using TOrderItemAction::TOrderItemAction;
    int Kind() const override { return okMakeDefault; }

protected:
    void Run(IOrderInterface &O, int ItemIndex) override { O.MakeDefault(ItemIndex); }
};

class TAPropertyItemListBox : public TOrderItemAction {
    Q_OBJECT
public:
    using TOrderItemAction::TOrderItemAction;
    int Kind() const override { return okProperties; }

protected:
    void Run(IOrderInterface &O, int ItemIndex) override { O.ItemProperties(ItemIndex); }
};

// A new action of the class of an item-list kind, owned by Parent; null for a kind without one
// (6 and kinds above 8).
TOrderListAction *NewOrderListAction(int Kind, QObject *Parent);

// ----- the update pass

// Runs the pass over every action now (the program runs it by itself; tests and code that just
// changed a control's state may call it).
void UpdateActions();
// The same for the actions of one menu.
void UpdateMenuActions(QMenu *Menu);

// ----- shortcuts

// The shortcuts of one window, set in one place so that no key is given twice.
class TShortcutTable {
public:
    struct TEntry {
        QPointer<QAction> Action;
        QList<QKeySequence> Keys;
    };
    // Gives Action its keys (window-wide), replacing any it had.
    void Add(QAction *Action, const QKeySequence &Keys);
    void Add(QAction *Action, const QList<QKeySequence> &Keys);
    const std::vector<TEntry> &Entries() const { return FEntries; }

private:
    std::vector<TEntry> FEntries;
};

// What every window of the program shares, a dialog or a task window alike: its one table of
// shortcuts, and the update pass of the actions whenever it becomes the active window. A window
// class derives from its Qt window class and from this, and calls FormEvent from its event().
class TFormActions {
public:
    virtual ~TFormActions() = default;
    TShortcutTable &Shortcuts() { return FShortcuts; }

protected:
    // Runs the update pass when Event activates the window.
    void FormEvent(const QEvent *Event);

private:
    TShortcutTable FShortcuts;
};

struct TShortcutClash {
    QKeySequence Keys;
    QList<QObject *> Owners;  // the actions (or QShortcut objects) that share Keys
};

// Every key sequence that two or more actions or shortcuts of Window share: the actions of the
// window, of its widgets and of its menus (one action shown in several places counts once), its
// QShortcut objects, and the Alt+letters of its controls' captions (buttons, buddy labels,
// group boxes, tabs, menu bar titles) where two such controls are shown together or a letter
// is an action's shortcut too.
std::vector<TShortcutClash> FindShortcutClashes(QWidget *Window);
// One line per clash ("Ctrl+C: ACopy, ACopyText"), empty when there is none.
QString ShortcutClashText(const std::vector<TShortcutClash> &Clashes);

// ----- the text toolbar

// A row of text buttons along the top of a window. Neither the row nor its buttons take the
// focus: their commands are reached from the keyboard through the menus and shortcuts.
class TTextToolbar : public QFrame {
    Q_OBJECT
public:
    explicit TTextToolbar(QWidget *Parent = nullptr);

    // Sizes the row to its font and adds every push button child not added yet.
    void ArrangeButtons();
    // Places Button after the last one, sized to its caption.
    void AddTextButton(QPushButton *Button);
    const QList<QPushButton *> &Buttons() const { return FButtons; }

private:
    QList<QPushButton *> FButtons;
};
