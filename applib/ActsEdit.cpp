/*
 * Implements the focus-driven commands. Item views and combo boxes are treated as one kind of list
 * control. Every TAction adds itself to a process-wide list, and a hidden updater object walks
 * that list when the focus changes, before a menu opens and each time the event loop is about to
 * wait. The updater is created by the first TAction built while an application object exists. A
 * TTargetAction finds its target again at every update and again just before it runs. Shortcut
 * clashes are collected from actions, QShortcut objects and caption Alt+letters, and the text
 * toolbar places its buttons in a row.
 */
#include "applib/ActsEdit.h"

#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QThread>

#include <algorithm>
#include <map>
#include <set>

// ----- list controls

bool IsListControl(const QWidget *W)
{
    // True for either kind; every other widget is not a list control.
    return qobject_cast<const QAbstractItemView *>(W) || qobject_cast<const QComboBox *>(W);
}

int ListCount(const QWidget *W)
{
    // Counts only the rows directly under the view's root index, so a tree view counts its
    // top-level items. A view without a model has 0 rows.
    if (auto *v = qobject_cast<const QAbstractItemView *>(W))
        return v->model() ? v->model()->rowCount(v->rootIndex()) : 0;
    if (auto *c = qobject_cast<const QComboBox *>(W))
        return c->count();
    return 0;
}

int ListItemIndex(const QWidget *W)
{
    // The row of the current index within its own parent; an invalid current index gives -1.
    if (auto *v = qobject_cast<const QAbstractItemView *>(W)) {
        const QModelIndex i = v->currentIndex();
        return i.isValid() ? i.row() : -1;
    }
    if (auto *c = qobject_cast<const QComboBox *>(W))
        return c->currentIndex();
    return -1;
}

void SetListItemIndex(QWidget *W, int Index)
{
    if (auto *v = qobject_cast<QAbstractItemView *>(W)) {
        if (!v->model())
            return;
        // An out-of-range Index, such as -1, yields an invalid index, which clears the view's
        // current item; the view scrolls only to a valid one.
        const QModelIndex i = v->model()->index(Index, 0, v->rootIndex());
        v->setCurrentIndex(i);
        if (i.isValid())
            v->scrollTo(i);
    } else if (auto *c = qobject_cast<QComboBox *>(W)) {
        c->setCurrentIndex(Index);
    }
}

// ----- the update pass

namespace {

std::vector<TAction *> &ActionList()
{
    // A function-local static exists before the first TAction constructor runs, whatever the order
    // of static initialisation. It holds raw pointers, and each TAction removes itself in its
    // destructor.
    static std::vector<TAction *> actions;
    return actions;
}

// The control that had the focus when a menu bar took it. A menu bar takes the keyboard focus
// while it is worked from the keyboard and gives it back when its menus close; meanwhile the
// commands in its menus are for that control, not for the menu bar.
QPointer<QWidget> &FocusBeforeMenuBar()
{
    // A QPointer, so it reads null once that control is destroyed.
    static QPointer<QWidget> widget;
    return widget;
}

void NoteFocusChange(QWidget *Old, QWidget *Now)
{
    // Records the control only when the focus passes from a non-menu-bar widget to a menu bar of
    // the same window. A move from one menu bar to another keeps the earlier control.
    if (qobject_cast<QMenuBar *>(Now) && Old && !qobject_cast<QMenuBar *>(Old) && Old->window() == Now->window())
        FocusBeforeMenuBar() = Old;
}

// Keeps the actions current: on focus changes, before a menu opens and when the event loop is
// about to wait. Lives on the GUI thread and goes with the application object.
class TActionUpdater : public QObject {
public:
    static void Ensure()
    {
        // The updater is a child of the application and is deleted with it; the QPointer then
        // reads null, so a later application gets a new updater. Without an application object
        // nothing is created, and the next TAction constructor tries again.
        static QPointer<TActionUpdater> updater;
        if (!updater && QCoreApplication::instance())
            updater = new TActionUpdater();
    }

    static void UpdateAll()
    {
        static bool updating = false;
        // Guards against reentry: an Update handler that calls UpdateActions, or moves the focus,
        // does not start a nested pass.
        if (updating)
            return;
        updating = true;
        // An update may destroy or create actions (a window's handler may); walk a copy and skip
        // those that are gone.
        const std::vector<TAction *> copy = ActionList();
        // An action created during the pass is not in the copy and is first updated by the next
        // pass.
        for (TAction *a : copy) {
            const auto &now = ActionList();
            if (std::find(now.begin(), now.end(), a) != now.end())
                a->UpdateAction();
        }
        updating = false;
    }

protected:
    // Installed on the application object, so the filter sees the events of every object in the
    // program.
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        // A menu is hooked when its first action arrives, so its actions are updated before it
        // lays itself out to open.
        if (Event->type() == QEvent::ActionAdded) {
            if (auto *menu = qobject_cast<QMenu *>(Watched)) {
                // The dynamic property marks a menu that is already hooked, so aboutToShow is
                // connected once however many actions are added to it.
                if (!menu->property(kHooked).toBool()) {
                    menu->setProperty(kHooked, true);
                    // The menu is the context object, so the connection goes when the menu is
                    // destroyed.
                    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { UpdateMenuActions(menu); });
                }
            }
        }
        // Never consumes an event.
        return false;
    }

private:
    static constexpr const char *kHooked = "voxtrailActionsHooked";

    TActionUpdater()
    {
        QCoreApplication *app = QCoreApplication::instance();
        // Moves the object to the GUI thread before setting its parent, because Qt requires a
        // parent and its child to live on the same thread.
        moveToThread(app->thread());
        setParent(app);
        app->installEventFilter(this);
        // Only a QApplication reports focus changes. Under a plain QCoreApplication only the idle
        // hook below is connected.
        if (auto *gui = qobject_cast<QApplication *>(app))
            QObject::connect(gui, &QApplication::focusChanged, this, [](QWidget *Old, QWidget *Now) {
                NoteFocusChange(Old, Now);
                UpdateAll();
            });
        // aboutToBlock fires each time the loop is about to sleep, so a pass follows every batch
        // of events.
        if (QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance(app->thread()))
            QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [] { UpdateAll(); });
    }
};

} // namespace

QWidget *WorkingControl(QWidget *Window)
{
    // A null Window means the application's focus widget in whichever window is active.
    QWidget *focus = Window ? Window->focusWidget() : QApplication::focusWidget();
    if (qobject_cast<QMenuBar *>(focus)) {
        QWidget *before = FocusBeforeMenuBar();
        // The remembered control is used only if it is in the menu bar's window and still visible;
        // otherwise the menu bar itself is returned.
        if (before && before->window() == focus->window() && before->isVisible())
            return before;
    }
    return focus;
}

bool IsWorkingControl(const QWidget *W)
{
    // A control in a window that is not active is never the working control.
    return W && W->window()->isActiveWindow() && WorkingControl(W->window()) == W;
}

void UpdateActions()
{
    TActionUpdater::UpdateAll();
}

void UpdateMenuActions(QMenu *Menu)
{
    if (!Menu)
        return;
    const auto &all = ActionList();
    // Only TAction objects still in the registry are updated; plain QActions in the menu are left
    // alone.
    for (QAction *a : Menu->actions())
        if (auto *t = qobject_cast<TAction *>(a))
            if (std::find(all.begin(), all.end(), t) != all.end())
                t->UpdateAction();
}

// ----- TAction

TAction::TAction(QObject *Parent) : QAction(Parent)
{
    // Creates the updater first, so the pass is hooked up before this action is added to the list.
    TActionUpdater::Ensure();
    ActionList().push_back(this);
}

TAction::TAction(const QString &Text, QObject *Parent) : QAction(Text, Parent)
{
    TActionUpdater::Ensure();
    ActionList().push_back(this);
}

TAction::~TAction()
{
    auto &list = ActionList();
    // Erase-remove drops every occurrence of this action, so the pass never reaches a destroyed
    // action.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

const std::vector<TAction *> &TAction::AllActions()
{
    return ActionList();
}

void TAction::UpdateAction()
{
    // The base version only emits; TTargetAction first decides its state from its target.
    emit Update(this);
}

QWidget *TAction::FocusedControl() const
{
    // The window the action belongs to: the first real window above its parent widget (a popup
    // menu holding the action stands for the window that opened it).
    QObject *o = parent();
    // Climbs past non-widget owners, such as a plain QObject holder, to the first widget ancestor.
    while (o && !o->isWidgetType())
        o = o->parent();
    auto *w = static_cast<QWidget *>(o);
    // A QMenu is a window of type Popup, so an action owned by a menu climbs on to the widget that
    // holds the menu. With no widget at all, w is null and WorkingControl falls back to the active
    // window.
    while (w && (!w->isWindow() || w->windowType() == Qt::Popup))
        w = w->parentWidget();
    return WorkingControl(w);
}

// ----- TTargetAction

// Triggering runs the command; a window that wants to follow it connects to Executed.
TTargetAction::TTargetAction(QObject *Parent) : TAction(Parent)
{
    // The trigger goes through ExecuteAction, which checks the target again rather than trusting
    // the last update.
    connect(this, &QAction::triggered, this, [this] { ExecuteAction(); });
}

TTargetAction::TTargetAction(const QString &Text, QObject *Parent) : TAction(Text, Parent)
{
    connect(this, &QAction::triggered, this, [this] { ExecuteAction(); });
}

void TTargetAction::SetControl(QWidget *Control)
{
    // FControl is a QPointer, so it becomes null when the control is destroyed.
    FControl = Control;
}

QWidget *TTargetAction::Target() const
{
    // A fixed control that refuses the action gives no target; it does not fall back to the focus.
    // The focus is used only when the fixed control is unset or destroyed, or when UsesControl is
    // false.
    if (UsesControl() && FControl)
        return HandlesTarget(FControl) ? FControl.data() : nullptr;
    // The focused control, or the nearest parent that takes the action (the line edit inside an
    // editable combo box has the focus, not the combo box).
    for (QWidget *w = FocusedControl(); w; w = w->parentWidget()) {
        if (HandlesTarget(w))
            return w;
        // The window is tested before the loop stops, so a window that handles the action can be
        // the target itself.
        if (w->isWindow())
            break;
    }
    return nullptr;
}

void TTargetAction::UpdateAction()
{
    // UpdateTarget sets the state first. Handlers connected to Update then see that state and can
    // override it.
    UpdateTarget(Target());
    emit Update(this);
}

bool TTargetAction::ExecuteAction()
{
    QWidget *target = Target();
    // Recomputes Enabled from the current target, so a shortcut that fires while the state is
    // stale does nothing on a control that cannot take it.
    UpdateTarget(target);
    if (!target || !isEnabled())
        return false;
    ExecuteTarget(target);
    emit Executed();
    // A command often changes what other commands may do (Cut enables Paste), so every action is
    // updated straight away.
    UpdateActions();
    return true;
}

// ----- edit actions

void TAEditAction::UpdateTarget(QWidget *Target)
{
    // A null target, or one without the interface, leaves the action disabled.
    IEditInterface *e = Target ? InterfaceOf<IEditInterface>(Target) : nullptr;
    setEnabled(e && Can(*e));
}

void TAEditAction::ExecuteTarget(QWidget *Target)
{
    // Target() has already checked that the target implements IEditInterface, so the pointer is
    // not null here.
    Run(*InterfaceOf<IEditInterface>(Target));
}

void TAUndoAction::UpdateTarget(QWidget *Target)
{
    IUndoInterface *u = Target ? InterfaceOf<IUndoInterface>(Target) : nullptr;
    // Undo and Redo are hidden, not just disabled, when the focused control cannot undo.
    setVisible(u != nullptr);
    setEnabled(u && Can(*u));
}

void TAUndoAction::ExecuteTarget(QWidget *Target)
{
    Run(*InterfaceOf<IUndoInterface>(Target));
}

void TAFindReplace::UpdateTarget(QWidget *Target)
{
    IFindInterface *f = Target ? InterfaceOf<IFindInterface>(Target) : nullptr;
    setEnabled(f && f->CanFind());
}

void TAEditFind::ExecuteTarget(QWidget *Target)
{
    InterfaceOf<IFindInterface>(Target)->Find();
}

void TAEditSearchAgain::ExecuteTarget(QWidget *Target)
{
    InterfaceOf<IFindInterface>(Target)->SearchAgain();
}

// ----- next / previous

void TNextPrevAction::UpdateTarget(QWidget *Target)
{
    // For example, at row 4 of 5 the next step returns -1, so Next is disabled.
    setEnabled(Target && NextIndex(ListItemIndex(Target), ListCount(Target)) >= 0);
}

void TNextPrevAction::ExecuteTarget(QWidget *Target)
{
    SetListItemIndex(Target, NextIndex(ListItemIndex(Target), ListCount(Target)));
}

int TNextItemListAction::NextIndex(int ItemIndex, int Count) const
{
    // With 3 items, index -1 (nothing current) steps to 0, index 1 steps to 2, and index 2 gives
    // -1. Any empty list gives -1.
    return Count > 0 && ItemIndex < Count - 1 ? ItemIndex + 1 : -1;
}

int TPrevItemListAction::NextIndex(int ItemIndex, int Count) const
{
    // With 3 items, index 2 steps to 1, and index 0 or -1 gives -1. An index past the end, such as
    // 7, is clamped: min(7,3)-1 = 2, the last item.
    return Count > 0 && ItemIndex > 0 ? std::min(ItemIndex, Count) - 1 : -1;
}

// ----- item-list actions

void TOrderListAction::SetControl(QWidget *Control)
{
    // A null Control is allowed and clears the fixed target.
    if (Control && !InterfaceOf<IOrderInterface>(Control))
        throw EVoxtrailError(QStringLiteral("try to set object not supports IOrderInterface"));
    TTargetAction::SetControl(Control);
}

bool TOrderListAction::HandlesTarget(QWidget *W) const
{
    // The control must be visible within its window, so a list on a tab page that is not showing
    // is refused. The fixed control need not be a list control, but any other candidate must be.
    if (!InterfaceOf<IOrderInterface>(W) || !W->isVisibleTo(W->window()))
        return false;
    return W == Control() || IsListControl(W);
}

void TOrderListAction::UpdateTarget(QWidget *Target)
{
    IOrderInterface *o = Target ? InterfaceOf<IOrderInterface>(Target) : nullptr;
    // Without the interface the action is disabled, but its visibility is left as it was.
    if (!o) {
        setEnabled(false);
        return;
    }
    const bool applies = o->CanDo(Kind());
    setVisible(applies);
    // The count comes from the interface's ItemCount, while the selected row comes from the
    // control.
    setEnabled(applies && Can(*o, ListItemIndex(Target), o->ItemCount()));
}

void TOrderListAction::ExecuteTarget(QWidget *Target)
{
    Run(*InterfaceOf<IOrderInterface>(Target), ListItemIndex(Target));
}

bool TADelItemListBox::Can(IOrderInterface &O, int ItemIndex, int Count) const
{
    // Needs a selected row within the list that the list agrees may be deleted.
    return ItemIndex >= 0 && ItemIndex < Count && O.CanDelete(ItemIndex);
}

TOrderListAction *NewOrderListAction(int Kind, QObject *Parent)
{
    // A kind without a case gives null, so the caller must check the result.
    switch (Kind) {
    case okAdd: return new TAAddItemListBox(Parent);
    case okDelete: return new TADelItemListBox(Parent);
    case okMoveDown: return new TAMoveDownItemLB(Parent);
    case okMoveUp: return new TAMoveUpItemLB(Parent);
    case okLoad: return new TALoadItemListBox(Parent);
    case okSave: return new TASaveItemListBox(Parent);
    case okMakeDefault: return new TAMakeDefItemListBox(Parent);
    case okProperties: return new TAPropertyItemListBox(Parent);
    default: return nullptr;
    }
}

// ----- shortcuts

void TShortcutTable::Add(QAction *Action, const QKeySequence &Keys)
{
    Add(Action, QList<QKeySequence>{Keys});
}

void TShortcutTable::Add(QAction *Action, const QList<QKeySequence> &Keys)
{
    if (!Action)
        return;
    // setShortcuts replaces any earlier keys. WindowShortcut limits them to the action's window.
    Action->setShortcuts(Keys);
    Action->setShortcutContext(Qt::WindowShortcut);
    // One entry per action: adding the same action again replaces its keys and does not add a
    // second entry.
    for (TEntry &e : FEntries)
        if (e.Action == Action) {
            e.Keys = Keys;
            return;
        }
    FEntries.push_back({Action, Keys});
}

void TFormActions::FormEvent(const QEvent *Event)
{
    // Only WindowActivate starts a pass; other events are ignored.
    if (Event->type() == QEvent::WindowActivate)
        UpdateActions();
}

namespace {

void AddActions(const QList<QAction *> &From, std::vector<QAction *> &To, std::set<QAction *> &Seen)
{
    for (QAction *a : From) {
        // The Seen set lists an action once, however many widgets or menus show it. Its submenu is
        // still walked.
        if (Seen.insert(a).second)
            To.push_back(a);
        if (QMenu *m = a->menu())
            AddActions(m->actions(), To, Seen);
    }
}

QString OwnerName(QObject *O)
{
    // Prefers the object name, then the action text, the button, label or group box caption, and
    // finally the class name.
    if (!O->objectName().isEmpty())
        return O->objectName();
    if (auto *a = qobject_cast<QAction *>(O))
        if (!a->text().isEmpty())
            return a->text();
    if (auto *b = qobject_cast<QAbstractButton *>(O))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(O))
        return l->text();
    if (auto *g = qobject_cast<QGroupBox *>(O))
        return g->title();
    return QString::fromLatin1(O->metaObject()->className());
}

// A control's Alt+letter (the letter after "&" in its caption), and the pages of tabbed or
// stacked parents it stands on: controls on different pages of one stack are never shown
// together, so their letters do not clash.
struct TMnemonic {
    // The Alt+letter taken from the caption.
    QKeySequence Keys;
    // Two mnemonics with the same owner never clash with each other.
    QObject *Owner;
    std::vector<std::pair<QWidget *, QWidget *>> Pages;  // (stack, page)
};

// False when the control is hidden on purpose (not merely a page the stack is not showing).
bool PagesOf(QWidget *W, QWidget *Window, std::vector<std::pair<QWidget *, QWidget *>> &Pages)
{
    // Walks up to Window. A widget whose parent is a QStackedWidget is recorded as a page and is
    // not tested for being hidden, because the stack hides the pages it is not showing.
    for (QWidget *w = W; w && w != Window; w = w->parentWidget()) {
        QWidget *parent = w->parentWidget();
        if (parent && qobject_cast<QStackedWidget *>(parent))
            Pages.emplace_back(parent, w);
        else if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
    }
    return true;
}

bool ShownTogether(const TMnemonic &A, const TMnemonic &B)
{
    // Controls on different pages of the same stack are never shown together. For example, A on
    // (S, P1) and B on (S, P2) gives false. Controls that share no stack are shown together.
    for (const auto &[stackA, pageA] : A.Pages)
        for (const auto &[stackB, pageB] : B.Pages)
            if (stackA == stackB && pageA != pageB)
                return false;
    return true;
}

std::vector<TMnemonic> MnemonicsOf(QWidget *Window)
{
    std::vector<TMnemonic> result;
    auto add = [&](QWidget *w, const QString &caption, QObject *owner) {
        // A caption with no "&" letter has no mnemonic and is skipped, as is a control hidden on
        // purpose.
        const QKeySequence keys = QKeySequence::mnemonic(caption);
        if (keys.isEmpty())
            return;
        TMnemonic m{keys, owner, {}};
        if (PagesOf(w, Window, m.Pages))
            result.push_back(std::move(m));
    };
    for (QWidget *w : Window->findChildren<QWidget *>()) {
        if (w->isWindow())
            continue;
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            add(w, b->text(), w);
        else if (auto *l = qobject_cast<QLabel *>(w); l && l->buddy())
            add(w, l->text(), w);
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            add(w, g->title(), w);
        else if (auto *bar = qobject_cast<QTabBar *>(w))
            for (int i = 0; i < bar->count(); ++i) {
                // A tab stands for its page where the bar belongs to a tab widget.
                QObject *owner = w;
                // Owning the tab by its page keeps the tabs of one bar from sharing an owner, and
                // the tab's letter is tied to the page it shows.
                if (auto *tabs = qobject_cast<QTabWidget *>(bar->parentWidget()))
                    if (QWidget *page = tabs->widget(i))
                        owner = page;
                add(w, bar->tabText(i), owner);
            }
        else if (auto *menuBar = qobject_cast<QMenuBar *>(w))
            for (QAction *a : menuBar->actions())
                add(w, a->text(), a);
    }
    return result;
}

} // namespace

std::vector<TShortcutClash> FindShortcutClashes(QWidget *Window)
{
    std::vector<TShortcutClash> result;
    if (!Window)
        return result;
    std::vector<QAction *> actions;
    std::set<QAction *> seen;
    // Collects the window's own actions, those of every widget under it, and any QAction child of
    // the window even if no widget shows it.
    AddActions(Window->actions(), actions, seen);
    for (QWidget *w : Window->findChildren<QWidget *>())
        AddActions(w->actions(), actions, seen);
    for (QAction *a : Window->findChildren<QAction *>())
        AddActions({a}, actions, seen);

    // Key sequences compared by their portable text, in the order first met.
    std::map<QString, size_t> index;
    auto note = [&](const QKeySequence &k, QObject *owner) {
        if (k.isEmpty())
            return;
        const QString key = k.toString(QKeySequence::PortableText);
        auto it = index.find(key);
        if (it == index.end()) {
            index.emplace(key, result.size());
            result.push_back({k, {owner}});
        } else if (!result[it->second].Owners.contains(owner)) {
            result[it->second].Owners.append(owner);
        }
    };
    for (QAction *a : actions)
        for (const QKeySequence &k : a->shortcuts())
            note(k, a);
    for (QShortcut *s : Window->findChildren<QShortcut *>())
        for (const QKeySequence &k : s->keys())
            note(k, s);

    // Alt+letters: two controls shown together with one letter clash, and a letter clashes with
    // an action's shortcut.
    const std::vector<TMnemonic> mnemonics = MnemonicsOf(Window);
    std::set<QString> actionKeys;
    // Taken before any mnemonic is noted, so it holds only the keys of actions and QShortcut
    // objects.
    for (const auto &[key, at] : index)
        actionKeys.insert(key);
    for (size_t i = 0; i < mnemonics.size(); ++i) {
        const TMnemonic &m = mnemonics[i];
        const QString key = m.Keys.toString(QKeySequence::PortableText);
        // For example, buttons "&OK" and "&Open" shown together both give Alt+O. Each is noted, so
        // the entry gets two owners.
        bool clashes = actionKeys.count(key) > 0;
        for (size_t j = 0; j < mnemonics.size() && !clashes; ++j)
            clashes = j != i && mnemonics[j].Keys == m.Keys && mnemonics[j].Owner != m.Owner &&
                      ShownTogether(m, mnemonics[j]);
        if (clashes)
            note(m.Keys, m.Owner);
    }
    // Keys with one owner are not clashes and are dropped.
    result.erase(std::remove_if(result.begin(), result.end(),
                                [](const TShortcutClash &c) { return c.Owners.size() < 2; }),
                 result.end());
    return result;
}

QString ShortcutClashText(const std::vector<TShortcutClash> &Clashes)
{
    QStringList lines;
    for (const TShortcutClash &c : Clashes) {
        QStringList names;
        for (QObject *o : c.Owners)
            names << OwnerName(o);
        // Each clash becomes one line: the key text, then the owners' names separated by commas.
        lines << c.Keys.toString(QKeySequence::PortableText) + QStringLiteral(": ") + names.join(QStringLiteral(", "));
    }
    return lines.join(u'\n');
}

// ----- TTextToolbar

TTextToolbar::TTextToolbar(QWidget *Parent) : QFrame(Parent)
{
    // Clicking the toolbar never moves the focus away from the control the commands act on.
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TTextToolbar::ArrangeButtons()
{
    const QFontMetrics fm(font());
    // Buttons sit at y 3 with a height of fm.height() + 6, so a row of fm.height() + 12 leaves 3
    // pixels above and below them.
    setFixedHeight(fm.height() + 12);
    // Takes only direct push button children not yet placed, in the order findChildren returns
    // them.
    for (QPushButton *b : findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly))
        if (!FButtons.contains(b))
            AddTextButton(b);
}

void TTextToolbar::AddTextButton(QPushButton *Button)
{
    // A null button, or one already placed, is ignored.
    if (!Button || FButtons.contains(Button))
        return;
    const QFontMetrics fm(font());
    // The width of "0" is the unit for the margins and gaps.
    const int zero = fm.horizontalAdvance(QLatin1Char('0'));
    Button->setFocusPolicy(Qt::NoFocus);
    Button->setParent(this);
    // With a "0" width of 7, the first button starts at 14. If its caption is 30 wide, the button
    // is 44 wide, its right edge is 57, and the next button starts at 57 + 1 + 14 = 72.
    const int left = FButtons.isEmpty() ? 2 * zero : FButtons.last()->geometry().right() + 1 + 2 * zero;
    QString caption = Button->text();
    // The "&" marks are removed before measuring, because they are not drawn.
    caption.remove(QLatin1Char('&'));
    Button->setGeometry(left, 3, fm.horizontalAdvance(caption) + 2 * zero, fm.height() + 6);
    Button->show();
    FButtons.append(Button);
}
