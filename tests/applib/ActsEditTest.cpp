#include "applib/ActsEdit.h"
#include "applib/WRichEdit.h"
#include "support/ShortcutCheck.h"
#include "support/EventWaits.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEventLoop>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// An orderable list over its own lines, recording what the actions asked of it.
class TTestOrderList : public QListWidget, public IOrderInterface {
public:
    std::vector<int> Kinds{okAdd, okDelete, okMoveDown, okMoveUp, okMakeDefault};
    std::vector<QString> Calls;
    bool Deletable = true;

    bool CanDo(int Kind) const override { return std::find(Kinds.begin(), Kinds.end(), Kind) != Kinds.end(); }
    bool CanAdd() const override { return true; }
    bool CanDelete(int) const override { return Deletable; }
    int ItemCount() const override { return count(); }
    void AddItem() override
    {
        Calls.push_back(QStringLiteral("add"));
        addItem(QStringLiteral("new"));
    }
    void DeleteItem(int Index) override
    {
        Calls.push_back(QStringLiteral("delete %1").arg(Index));
        delete takeItem(Index);
    }
    void MoveItem(int From, int To) override
    {
        Calls.push_back(QStringLiteral("move %1 %2").arg(From).arg(To));
        insertItem(To, takeItem(From));
        setCurrentRow(To);
    }
    void LoadItems(int Index) override { Calls.push_back(QStringLiteral("load %1").arg(Index)); }
    void SaveItems(int Index) override { Calls.push_back(QStringLiteral("save %1").arg(Index)); }
    void MakeDefault(int Index) override { Calls.push_back(QStringLiteral("default %1").arg(Index)); }
    void ItemProperties(int Index) override { Calls.push_back(QStringLiteral("properties %1").arg(Index)); }
};

// A window with one control of each kind and every action, parented to the window.
class ActionsWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        rich = new TWideRichEdit(window.get());
        edit = new TWideEdit(window.get());
        button = new QPushButton(QStringLiteral("Plain"), window.get());
        list = new QListWidget(window.get());
        combo = new QComboBox(window.get());
        order = new TTestOrderList();
        order->setParent(window.get());
        for (QWidget *w : std::initializer_list<QWidget *>{rich, edit, button, list, combo, order})
            layout->addWidget(w);
        cut = new TAEditCut(window.get());
        copy = new TAEditCopy(window.get());
        paste = new TAEditPaste(window.get());
        del = new TAEditDelete(window.get());
        selectAll = new TAEditSelectAll(window.get());
        undo = new TAEditUndo(window.get());
        redo = new TAEditRedo(window.get());
        find = new TAEditFind(window.get());
        next = new TNextItemListAction(window.get());
        prev = new TPrevItemListAction(window.get());
        window->show();
        QApplication::setActiveWindow(window.get());
    }

    void Focus(QWidget *w)
    {
        w->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(window->focusWidget(), w);
        UpdateActions();
    }

    std::unique_ptr<QWidget> window;
    TWideRichEdit *rich = nullptr;
    TWideEdit *edit = nullptr;
    QPushButton *button = nullptr;
    QListWidget *list = nullptr;
    QComboBox *combo = nullptr;
    TTestOrderList *order = nullptr;
    TTargetAction *cut, *copy, *paste, *del, *selectAll, *undo, *redo, *find, *next, *prev;
};

TEST_F(ActionsWindow, EditActionsFollowTheFocusedControl)
{
    rich->setPlainText(QStringLiteral("hello world"));
    rich->SetSelection(0, 5, false);
    QGuiApplication::clipboard()->setText(QStringLiteral("x"));
    Focus(rich);
    EXPECT_TRUE(cut->isEnabled());
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_TRUE(paste->isEnabled());
    EXPECT_TRUE(del->isEnabled());
    EXPECT_TRUE(selectAll->isEnabled());
    EXPECT_FALSE(find->isEnabled()); // the plain rich edit has no find dialog

    rich->SetReadOnly(true);
    UpdateActions();
    EXPECT_FALSE(cut->isEnabled());
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_FALSE(paste->isEnabled());
    EXPECT_FALSE(del->isEnabled());

    // A control without the interface: nothing applies.
    Focus(button);
    for (QAction *a : {cut, copy, paste, del, selectAll})
        EXPECT_FALSE(a->isEnabled()) << a->metaObject()->className();

    // Triggering from a stale state does not act on the wrong control.
    rich->SetReadOnly(false);
    Focus(rich);
    ASSERT_TRUE(cut->isEnabled());
    button->setFocus();
    cut->trigger();
    EXPECT_EQ(rich->toPlainText(), QStringLiteral("hello world"));

    Focus(rich);
    cut->trigger();
    EXPECT_EQ(rich->toPlainText(), QStringLiteral(" world"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));
}

TEST_F(ActionsWindow, FixedControlWinsOverTheFocus)
{
    edit->SetText(QStringLiteral("abc"));
    edit->selectAll();
    copy->SetControl(edit);
    Focus(button);
    EXPECT_TRUE(copy->isEnabled());
    QGuiApplication::clipboard()->clear();
    copy->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("abc"));

    // The fixed control goes away: the action falls back to the focus.
    delete edit;
    edit = nullptr;
    EXPECT_EQ(copy->Control(), nullptr);
    UpdateActions();
    EXPECT_FALSE(copy->isEnabled());
}

TEST_F(ActionsWindow, UndoAndRedoAreHiddenWithoutAnUndoControl)
{
    Focus(button);
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(undo->isVisible());
    EXPECT_FALSE(redo->isEnabled());
    EXPECT_FALSE(redo->isVisible());

    Focus(rich);
    EXPECT_TRUE(undo->isVisible());
    EXPECT_FALSE(undo->isEnabled()); // nothing typed yet
    QTest::keyClicks(rich, QStringLiteral("ab"));
    UpdateActions();
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    undo->trigger();
    EXPECT_EQ(rich->toPlainText(), QString());
    UpdateActions();
    EXPECT_TRUE(redo->isEnabled());

    // Read-only text refuses both: either would change it.
    rich->SetReadOnly(true);
    UpdateActions();
    EXPECT_TRUE(undo->isVisible());
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    redo->trigger();
    EXPECT_EQ(rich->toPlainText(), QString());

    Focus(edit);
    EXPECT_TRUE(undo->isVisible());
}

TEST_F(ActionsWindow, NextAndPreviousItem)
{
    int executed = 0;
    QObject::connect(next, &TTargetAction::Executed, [&] { ++executed; });

    // An empty list: neither applies.
    Focus(list);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_FALSE(prev->isEnabled());
    next->trigger();
    EXPECT_EQ(executed, 0);

    list->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    list->setCurrentRow(0);
    UpdateActions();
    EXPECT_TRUE(next->isEnabled());
    EXPECT_FALSE(prev->isEnabled());
    next->trigger();
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_EQ(executed, 1);

    // The last item: next is disabled and a stale trigger does nothing.
    list->setCurrentRow(2);
    EXPECT_TRUE(next->isEnabled()); // not updated yet
    next->trigger();
    EXPECT_EQ(list->currentRow(), 2);
    EXPECT_EQ(executed, 1);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(prev->isEnabled());
    prev->trigger();
    EXPECT_EQ(list->currentRow(), 1);

    // A combo box is a list control too.
    combo->addItems({QStringLiteral("x"), QStringLiteral("y")});
    combo->setCurrentIndex(1);
    Focus(combo);
    EXPECT_FALSE(next->isEnabled());
    prev->trigger();
    EXPECT_EQ(combo->currentIndex(), 0);
}

TEST_F(ActionsWindow, ItemListActionsAtTheEnds)
{
    std::vector<TOrderListAction *> actions;
    for (int kind : {okAdd, okDelete, okMoveDown, okMoveUp, okLoad, okSave, okMakeDefault, okProperties})
        actions.push_back(NewOrderListAction(kind, window.get()));
    TOrderListAction *add = actions[0], *remove = actions[1], *down = actions[2], *up = actions[3],
                     *load = actions[4], *makeDefault = actions[6];
    EXPECT_EQ(NewOrderListAction(6, window.get()), nullptr);
    EXPECT_EQ(NewOrderListAction(9, window.get()), nullptr);

    order->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    order->setCurrentRow(0);
    Focus(order);
    EXPECT_TRUE(add->isEnabled());
    EXPECT_TRUE(remove->isEnabled());
    EXPECT_TRUE(down->isEnabled());
    EXPECT_FALSE(up->isEnabled()); // the first item
    // Kinds the list does not offer are hidden; make default (kind 7) is offered and works.
    EXPECT_FALSE(load->isVisible());
    EXPECT_FALSE(load->isEnabled());
    EXPECT_TRUE(makeDefault->isVisible());
    EXPECT_TRUE(makeDefault->isEnabled());
    makeDefault->trigger();

    down->trigger();
    EXPECT_EQ(order->currentRow(), 1);
    order->setCurrentRow(2);
    UpdateActions();
    EXPECT_TRUE(up->isEnabled());
    EXPECT_FALSE(down->isEnabled()); // the last item
    down->trigger();                 // disabled: nothing happens

    order->Deletable = false;
    UpdateActions();
    EXPECT_FALSE(remove->isEnabled());

    EXPECT_EQ(order->Calls, (std::vector<QString>{QStringLiteral("default 0"), QStringLiteral("move 0 1")}));

    // A list control without the interface is no target.
    Focus(list);
    EXPECT_FALSE(add->isEnabled());
}

TEST_F(ActionsWindow, ItemListActionBoundToAControl)
{
    auto *remove = new TADelItemListBox(window.get());
    EXPECT_THROW(remove->SetControl(list), EVoxtrailError);
    remove->SetControl(order);
    order->addItems({QStringLiteral("a"), QStringLiteral("b")});
    order->setCurrentRow(1);
    Focus(button);
    EXPECT_TRUE(remove->isEnabled());
    remove->trigger();
    EXPECT_EQ(order->count(), 1);

    // A hidden list is no target.
    order->hide();
    UpdateActions();
    EXPECT_FALSE(remove->isEnabled());
}

TEST_F(ActionsWindow, MenusAndIdleBringActionsUpToDate)
{
    QMenu menu(window.get());
    menu.addAction(next);
    list->addItems({QStringLiteral("a"), QStringLiteral("b")});
    list->setCurrentRow(1);
    Focus(list);
    EXPECT_FALSE(next->isEnabled());

    // Opening the menu updates its actions before they are shown.
    list->setCurrentRow(0);
    EXPECT_FALSE(next->isEnabled());
    menu.popup(QPoint(0, 0));
    EXPECT_TRUE(next->isEnabled());
    menu.hide();

    // So does the event loop when it runs out of work: it runs until it has waited for more
    // (a timer looks now and then, which changes no action itself).
    list->setCurrentRow(1);
    EXPECT_TRUE(next->isEnabled());
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (!next->isEnabled())
            loop.quit();
    });
    look.start(10);
    QTimer::singleShot(testenv::kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(next->isEnabled());

    // And a focus change.
    QApplication::setActiveWindow(window.get());
    list->setCurrentRow(0);
    combo->setFocus();
    list->setFocus();
    EXPECT_TRUE(next->isEnabled());
}

TEST_F(ActionsWindow, WindowUpdateHandlersRunInThePass)
{
    auto *save = new TAction(QStringLiteral("Save"), window.get());
    bool dirty = false;
    QObject::connect(save, &TAction::Update, [&](TAction *a) { a->setEnabled(dirty); });
    UpdateActions();
    EXPECT_FALSE(save->isEnabled());
    dirty = true;
    UpdateActions();
    EXPECT_TRUE(save->isEnabled());
    delete save; // its handler reads a local of this test
}

// A menu of the menu bar opened by its letter: the menu bar holds the keyboard focus while it is
// worked, and its commands must still be those of the control the user was in.
TEST(MenuBarFromTheKeyboard, CommandsAreForTheControlThatHadTheFocus)
{
    QMainWindow window;
    auto *central = new QWidget(&window);
    auto *layout = new QVBoxLayout(central);
    auto *rich = new TWideRichEdit(central);
    auto *edit = new TWideEdit(central);
    auto *list = new QListWidget(central);
    for (QWidget *w : std::initializer_list<QWidget *>{rich, edit, list})
        layout->addWidget(w);
    window.setCentralWidget(central);
    QMenu *menu = window.menuBar()->addMenu(QStringLiteral("&Edit"));
    auto *undo = new TAEditUndo(QStringLiteral("&Undo"), &window);
    auto *copy = new TAEditCopy(QStringLiteral("&Copy"), &window);
    auto *next = new TNextItemListAction(QStringLiteral("&Next"), &window);
    menu->addActions({undo, copy, next});
    rich->setPlainText(QStringLiteral("hello world"));
    edit->SetText(QStringLiteral("abc def"));
    list->addItems({QStringLiteral("a"), QStringLiteral("b")});
    list->setCurrentRow(0);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    struct TCase {
        QWidget *Control;
        bool Copies, Undoes, Steps;
        QString Copied;
    } const cases[] = {
        {rich, true, true, false, QStringLiteral("hello")},
        {edit, true, true, false, QStringLiteral("def")},
        {list, false, false, true, QString()},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Control->metaObject()->className());
        // The offscreen platform hands the window's activation to a popup and may give it back
        // late: the window is made active again for each case.
        window.activateWindow();
        c.Control->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == c.Control; }, 30000));
        // Selected now: a line edit drops its selection whenever another control takes the focus.
        rich->SetSelection(0, 5, false);
        edit->setSelection(4, 3);
        QTest::keyClick(&window, Qt::Key_E, Qt::AltModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 30000));
        EXPECT_EQ(WorkingControl(&window), c.Control);
        EXPECT_EQ(copy->isEnabled(), c.Copies);
        EXPECT_EQ(undo->isVisible(), c.Undoes);
        EXPECT_EQ(next->isEnabled(), c.Steps);
        if (!c.Copies) {
            QTest::keyClick(menu, Qt::Key_Escape);
            QTest::keyClick(window.menuBar(), Qt::Key_Escape);
        } else {
            QGuiApplication::clipboard()->clear();
            QTest::keyClick(menu, Qt::Key_C);  // the item's letter runs it
            EXPECT_EQ(QGuiApplication::clipboard()->text(), c.Copied);
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible() && QApplication::focusWidget() == c.Control; }, 30000));
    }
}

TEST(Shortcuts, ClashesAreFoundOncePerPairOfActions)
{
    QWidget window;
    auto *toolbar = new QToolBar(&window);
    QMenu *menu = new QMenu(&window);
    auto *copy = new QAction(QStringLiteral("Copy"), &window);
    auto *copyText = new QAction(QStringLiteral("Copy text"), &window);
    auto *find = new QAction(QStringLiteral("Find"), &window);
    TShortcutTable table;
    table.Add(copy, QKeySequence(QStringLiteral("Ctrl+C")));
    table.Add(find, QKeySequence(QStringLiteral("Ctrl+F")));
    // One action shown in the menu and on the toolbar counts once.
    menu->addAction(copy);
    toolbar->addAction(copy);
    menu->addAction(find);
    EXPECT_TRUE(FindShortcutClashes(&window).empty());
    EXPECT_NO_SHORTCUT_CLASHES(&window);

    table.Add(copyText, QKeySequence(QStringLiteral("Ctrl+C")));
    menu->addAction(copyText);
    auto clashes = FindShortcutClashes(&window);
    ASSERT_EQ(clashes.size(), 1u);
    EXPECT_EQ(clashes[0].Keys, QKeySequence(QStringLiteral("Ctrl+C")));
    EXPECT_EQ(clashes[0].Owners.size(), 2);
    EXPECT_EQ(ShortcutClashText(clashes), QStringLiteral("Ctrl+C: Copy, Copy text"));
    EXPECT_NONFATAL_FAILURE(EXPECT_NO_SHORTCUT_CLASHES(&window), "Ctrl+C: Copy, Copy text");

    // Giving the second action other keys through the table ends the clash; a QShortcut with
    // the same keys as an action is one.
    table.Add(copyText, QKeySequence(QStringLiteral("Ctrl+Shift+C")));
    EXPECT_TRUE(FindShortcutClashes(&window).empty());
    new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), &window);
    EXPECT_EQ(FindShortcutClashes(&window).size(), 1u);
    EXPECT_EQ(table.Entries().size(), 3u);
}

TEST(TextToolbar, ButtonsStandInARowAndTakeNoFocus)
{
    QWidget window;
    auto *bar = new TTextToolbar(&window);
    auto *first = new QPushButton(QStringLiteral("&Reply"), bar);
    auto *second = new QPushButton(QStringLiteral("Forward"), bar);
    bar->ArrangeButtons();
    auto *third = new QPushButton(QStringLiteral("Delete"));
    bar->AddTextButton(third);
    bar->ArrangeButtons(); // nothing is added twice

    ASSERT_EQ(bar->Buttons().size(), 3);
    EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
    const QFontMetrics fm(bar->font());
    const int zero = fm.horizontalAdvance(QLatin1Char('0'));
    EXPECT_EQ(bar->height(), fm.height() + 12);
    EXPECT_EQ(first->x(), 2 * zero);
    EXPECT_EQ(first->width(), fm.horizontalAdvance(QStringLiteral("Reply")) + 2 * zero);
    int right = 0;
    for (QPushButton *b : {first, second, third}) {
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(b->parentWidget(), bar);
        EXPECT_EQ(b->y(), 3);
        EXPECT_EQ(b->x(), right + 2 * zero);
        right = b->geometry().right() + 1;
    }
}

} // namespace
