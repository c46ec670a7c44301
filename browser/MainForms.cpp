#include "browser/MainForms.h"

#include "applib/ActsEdit.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/IndexListView.h"
#include "applib/MyBoxes.h"
#include "browser/GOptions.h"
#include "browser/TriForms.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "store/FolderNodes.h"
#include "store/OEItems.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

namespace {

const QString kSection = QStringLiteral("MainForm");
const char *const kExtendedProperty = "voxtrailFolderCommands";
const char *const kFavoritesProperty = "voxtrailFavoriteKeys";
const char *const kShownProperty = "voxtrailShownOnce";

// The edit commands of a list's context menu, in menu order, by the window's action names.
const char *const kListPopupActions[] = {"AEditUndo", "AEditRedo",   "",         "AEditCut",        "AEditCopy",
                                         "AEditPaste", "AEditDelete", "AEditSelectAll", "", "AEditFind",
                                         "AEditSearchAgain"};

TFolderNameAsker &FolderNameAsker()
{
    static TFolderNameAsker asker;
    return asker;
}

bool AskFolderName(QString &Name)
{
    TFocusKeeper keeper;
    return FolderNameAsker() && FolderNameAsker()(Name);
}

QString Text(const char *Key)
{
    return LangText(kSection, QString::fromLatin1(Key));
}

// The task window a widget lives in; null for any other window.
TTaskForm *TaskFormOf(QWidget *W)
{
    return W ? qobject_cast<TTaskForm *>(W->window()) : nullptr;
}

// The list view a widget is (or whose viewport it is); null otherwise.
TIndexListView *ListOf(QObject *O)
{
    if (auto *list = qobject_cast<TIndexListView *>(O))
        return list;
    auto *w = qobject_cast<QWidget *>(O);
    return w ? qobject_cast<TIndexListView *>(w->parentWidget()) : nullptr;
}

TFolderTreeView *TreeOf(QObject *O)
{
    if (auto *tree = qobject_cast<TFolderTreeView *>(O))
        return tree;
    auto *w = qobject_cast<QWidget *>(O);
    return w ? qobject_cast<TFolderTreeView *>(w->parentWidget()) : nullptr;
}

bool IsPopupKey(const QKeyEvent *Key)
{
    return Key->key() == Qt::Key_Menu ||
           (Key->key() == Qt::Key_F10 && (Key->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier);
}

// A menu opened from the keyboard starts on its first command that can run, so that a screen
// reader reads that command at once and Enter runs it, as in the menus of the menu bar.
void ActivateFirstItem(QMenu *Menu)
{
    QPointer<QMenu> menu(Menu);
    QTimer::singleShot(0, Menu, [menu] {
        if (!menu || !menu->isVisible() || menu->activeAction())
            return;
        for (QAction *a : menu->actions())
            if (!a->isSeparator() && a->isEnabled() && a->isVisible()) {
                menu->setActiveAction(a);
                return;
            }
    });
}

// Tells screen readers again which item of View has the focus. A view that gets the focus back
// (from a menu, a dialog, another pane) names only itself; its current item, the row or folder
// the user is on, must be heard too.
void AnnounceCurrentItem(QTreeView *View, bool Nested)
{
    QPointer<QTreeView> view(View);
    QTimer::singleShot(0, View, [view, Nested] {
        if (!view || !view->hasFocus() || !view->currentIndex().isValid() || !QAccessible::isActive())
            return;
        // Screen readers count a tree's rows as shown (open branches included); a flat list's
        // rows are its model's.
        const QModelIndex current = view->currentIndex();
        int row = current.row();
        if (Nested) {
            row = 0;
            for (QModelIndex above = view->indexAbove(current); above.isValid(); above = view->indexAbove(above))
                ++row;
        }
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
        QAccessibleTableInterface *table = iface ? iface->tableInterface() : nullptr;
        QAccessibleInterface *cell = table ? table->cellAt(row, current.column()) : nullptr;
        const int child = cell ? iface->indexOfChild(cell) : -1;
        if (child < 0)
            return;
        QAccessibleEvent event(view, QAccessible::Focus);
        event.setChild(child);
        QAccessible::updateAccessibility(&event);
    });
}

// Where a keyboard-opened menu of a view appears: at its current row, else its top left.
QPoint PopupPoint(QAbstractItemView *View)
{
    const QRect rect = View->visualRect(View->currentIndex());
    const QPoint local = rect.isValid() ? QPoint(rect.left() + 8, rect.center().y()) : QPoint(0, 0);
    return View->viewport()->mapToGlobal(local);
}

} // namespace

TFolderNameAsker SetFolderNameAsker(TFolderNameAsker Asker)
{
    TFolderNameAsker old = FolderNameAsker();
    FolderNameAsker() = std::move(Asker);
    return old;
}

TMainForm *MainForm()
{
    return qobject_cast<TMainForm *>(ManagerForm());
}

// ----- TMainForm

TMainForm::TMainForm(QObject *Parent) : TManagerForm(Parent)
{
    setObjectName(QStringLiteral("MainForm"));
    qApp->installEventFilter(this);
}

TMainForm::~TMainForm()
{
    qApp->removeEventFilter(this);
}

void TMainForm::AfterConstruction()
{
    FRestoring = true;
    RestoreForms();
    FRestoring = false;
    // A saved browser keeps its panes and layout but not its folder: it opens on the Inbox, as
    // the first browser does, rather than showing an empty list under an empty title.
    for (TTaskForm *form : Forms())
        if (auto *browser = qobject_cast<TTriForm *>(form); browser && browser->OeItems()->FolderId() <= FOLDERID_ROOT)
            browser->OeItems()->GoToInbox();
    WatchFavorites();
    RebuildFavoritesMenus();
    // A restored set comes back with the window that was used last in front, taking the keys:
    // nothing else would give any window the focus.
    if (!Forms().isEmpty())
        ForceForeground();
}

void TMainForm::WatchFavorites()
{
    TOptions *options = ProgramOptions();
    TOEFavorites *favorites = options ? options->Favorites() : nullptr;
    if (favorites == FFavorites)
        return;
    if (FFavorites)
        disconnect(FFavorites, nullptr, this, nullptr);
    FFavorites = favorites;
    if (favorites)
        connect(favorites, &TOEFavorites::ListChanged, this, &TMainForm::RebuildFavoritesMenus);
}

void TMainForm::RebuildFavoritesMenus()
{
    for (TTaskForm *form : Forms())
        RefreshFavoritesMenu(form);
}

QMenu *TMainForm::FavoritesMenu(TTaskForm *Form)
{
    return Form ? Form->findChild<QMenu *>(QStringLiteral("FavoritesMenu")) : nullptr;
}

void TMainForm::RefreshFavoritesMenu(TTaskForm *Form)
{
    QMenu *menu = FavoritesMenu(Form);
    if (!menu)
        return;
    if (!menu->property(kFavoritesProperty).toBool()) {
        menu->setProperty(kFavoritesProperty, true);
        // The browser's commands fill the menu's favourite items when it is about to show; this
        // runs after them and gives those items their hot keys.
        connect(menu, &QMenu::aboutToShow, this, [this, form = QPointer<TTaskForm>(Form)] {
            if (form)
                ApplyFavoriteKeys(form);
        });
    }
    // The items are made anew now, not only when the menu opens, so that the keys work from
    // the start and a deleted favourite leaves every window at once.
    emit menu->aboutToShow();
}

void TMainForm::ApplyFavoriteKeys(TTaskForm *Form)
{
    QMenu *menu = FavoritesMenu(Form);
    TOptions *options = ProgramOptions();
    TOEFavorites *favorites = options ? options->Favorites() : nullptr;
    if (!menu || !favorites)
        return;
    for (QAction *item : menu->actions()) {
        // The commands name favourite i's item "mFavorite<i>".
        const QString name = item->objectName();
        bool numbered = false;
        const int i = name.startsWith(QStringLiteral("mFavorite")) ? name.mid(9).toInt(&numbered) : -1;
        if (!numbered || i < 0 || i >= favorites->Count())
            continue;
        const int slot = favorites->HotKeyOf(i);
        Form->Shortcuts().Add(item, slot >= 0 ? QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + slot)) : QKeySequence());
    }
}

// ----- folder commands

TOETreeView *TMainForm::FocusedFolderTree()
{
    QWidget *focus = WorkingControl();
    if (!focus || !TaskFormOf(focus) || !focus->window()->isActiveWindow())
        return nullptr;
    return qobject_cast<TOETreeView *>(TreeOf(focus));
}

TFolderNode *TMainForm::FolderCommandNode(bool Context)
{
    TOETreeView *tree = FocusedFolderTree();
    if (!tree)
        return nullptr;
    if (Context && tree->ContextNode())
        return tree->ContextNode();
    return tree->SelectedNode();
}

bool TMainForm::CanRenameFolder(bool Context)
{
    const TFolderNode *node = FolderCommandNode(Context);
    return node && node->Kind == FolderKindOrdinary;
}

void TMainForm::RenameFolder(bool Context)
{
    TOETreeView *tree = FocusedFolderTree();
    TFolderNode *node = FolderCommandNode(Context);
    if (!tree || !tree->Folders() || !node || node->Kind != FolderKindOrdinary)
        return;
    const TFolderId id = node->FolderId;
    const QString oldName = node->Name;
    QString newName = oldName;
    if (!AskFolderName(newName))
        return;
    newName = newName.trimmed();
    if (newName.isEmpty() || newName == oldName)
        return;
    // The store takes names as UTF-8 (TOEFolder): any script a user names a folder in survives.
    if (!tree->Folders()->RenameFolder(id, newName))
        ShowErrorFmt(21, {oldName, newName});
}

void TMainForm::CreateFolder()
{
    TOETreeView *tree = FocusedFolderTree();
    TFolderNode *node = FolderCommandNode(true);
    if (!tree || !tree->Folders() || !node)
        return;
    const TFolderId parent = node->FolderId;
    QString name;
    if (!AskFolderName(name))
        return;
    name = name.trimmed();
    if (name.isEmpty())
        return;
    if (tree->Folders()->CreateFolder(parent, name) == FOLDERID_NONE)
        ShowErrorBox(LangFormat(QStringLiteral("OutlookError"), 10, {name}));  // as the File menu's Create says
}

void TMainForm::OpenFolder()
{
    TOETreeView *tree = FocusedFolderTree();
    TFolderNode *node = FolderCommandNode(true);
    TTaskForm *form = TaskFormOf(tree);
    if (!node || !form || node->Kind == FolderKindRoot)
        return;
    const TFolderId id = node->FolderId;
    TTaskForm *clone = form->CloneWindow();
    if (!clone)
        return;
    if (auto *newTree = clone->findChild<TFolderTreeView *>())
        newTree->SetFolderId(id);
    else if (auto *list = clone->findChild<TMesgListView *>(); list && list->StoreItems())
        list->StoreItems()->SetFolderId(id);
}

// ----- context menus

QMenu *TMainForm::ListPopup(QWidget *List)
{
    TTaskForm *form = TaskFormOf(List);
    if (!form)
        return nullptr;
    auto *menu = new QMenu(List);
    menu->setObjectName(QStringLiteral("PopupTextEdit"));
    menu->setAccessibleName(Text("ListPopup"));
    bool pendingSeparator = false;
    for (const char *name : kListPopupActions) {
        if (!*name) {
            pendingSeparator = !menu->isEmpty();
            continue;
        }
        QAction *action = form->findChild<QAction *>(QString::fromLatin1(name));
        if (!action || !action->isVisible())
            continue;
        if (pendingSeparator)
            menu->addSeparator();
        pendingSeparator = false;
        menu->addAction(action);
    }
    if (menu->isEmpty()) {
        delete menu;
        return nullptr;
    }
    UpdateMenuActions(menu);
    return menu;
}

bool TMainForm::ShowListPopup(QWidget *List)
{
    auto *view = qobject_cast<QAbstractItemView *>(List);
    QMenu *menu = ListPopup(List);
    if (!view || !menu)
        return false;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(PopupPoint(view));
    ActivateFirstItem(menu);
    return true;
}

void TMainForm::ExtendFolderMenu(TFolderTreeView *Tree)
{
    QMenu *menu = Tree->ContextMenu();
    TTaskForm *form = TaskFormOf(Tree);
    if (!menu || !form || menu->property(kExtendedProperty).toBool())
        return;
    menu->setProperty(kExtendedProperty, true);
    auto command = [this, form](const char *Name, const char *Key, auto Run, auto Enabled) {
        auto *action = new TAction(Text(Key), form);
        action->setObjectName(QString::fromLatin1(Name));
        connect(action, &QAction::triggered, this, Run);
        connect(action, &TAction::Update, this, [Enabled](TAction *A) { A->setEnabled(Enabled()); });
        return action;
    };
    QAction *open = command("mOpenFolder", "Open", [this] { OpenFolder(); },
                            [] { const TFolderNode *n = FolderCommandNode(true); return n && n->Kind != FolderKindRoot; });
    QAction *create = command("mCreateFolder3", "Create", [this] { CreateFolder(); },
                              [] { return FolderCommandNode(true) != nullptr; });
    QAction *rename = command("AContextRenameFolder", "Rename", [this] { RenameFolder(true); },
                              [] { return CanRenameFolder(true); });
    const QList<QAction *> existing = menu->actions();
    menu->insertAction(existing.isEmpty() ? nullptr : existing.first(), open);
    menu->insertSeparator(existing.isEmpty() ? nullptr : existing.first());
    menu->addSeparator();
    menu->addAction(create);
    menu->addAction(rename);
    connect(menu, &QMenu::aboutToShow, this, [menu] {
        UpdateMenuActions(menu);
        ActivateFirstItem(menu);
    });
}

bool TMainForm::eventFilter(QObject *Watched, QEvent *Event)
{
    const QEvent::Type type = Event->type();
    if (type == QEvent::Show) {
        auto *form = qobject_cast<TTaskForm *>(Watched);
        if (!form || !Forms().contains(form) || form->property(kShownProperty).toBool())
            return false;
        form->setProperty(kShownProperty, true);
        // A browser shown for the first time gets its favourites with their keys.
        if (FavoritesMenu(form))
            RefreshFavoritesMenu(form);
        // A window the user opened while working (a new browser, a folder opened in one) comes
        // to the front with the keys, as a desktop's window manager would do; without one the
        // keys would stay in the old window. Windows of a restored set are not, the one used
        // last is brought forward after them.
        if (!FRestoring && QApplication::activeWindow())
            QTimer::singleShot(0, form, [form] {
                form->raise();
                form->activateWindow();
            });
        return false;
    }
    // A window's title follows its folder: every Window menu must name it anew.
    if (type == QEvent::WindowTitleChange) {
        if (auto *form = qobject_cast<TTaskForm *>(Watched); form && Forms().contains(form))
            for (TTaskForm *each : Forms())
                UpdateWindowMenu(each);
        return false;
    }
    if (type != QEvent::KeyPress && type != QEvent::ContextMenu && type != QEvent::FocusIn)
        return false;
    if (TFolderTreeView *tree = TreeOf(Watched)) {
        if (TaskFormOf(tree)) {
            ExtendFolderMenu(tree);  // the tree opens the menu itself
            if (type == QEvent::FocusIn && Watched == tree)
                AnnounceCurrentItem(tree, true);
        }
        return false;
    }
    if (type == QEvent::FocusIn) {
        if (TIndexListView *list = qobject_cast<TIndexListView *>(Watched); list && TaskFormOf(list))
            AnnounceCurrentItem(list, false);
        return false;
    }
    // Only a message list's menu is this one; other lists of the windows (the attachment list)
    // open menus of their own.
    auto *list = qobject_cast<TMesgListView *>(ListOf(Watched));
    if (!list || !TaskFormOf(list) || (Watched != list && Watched != list->viewport()))
        return false;
    if (type == QEvent::KeyPress && !IsPopupKey(static_cast<QKeyEvent *>(Event)))
        return false;
    return ShowListPopup(list);
}
