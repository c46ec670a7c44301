/*
 * Tests the reorderable list box against a provider that keeps its items in a plain string list:
 * the box mirrors the provider's items, keeps the selection sensible after deletes and moves, and
 * drives the bound actions and a button group. TListProvider changes its own list for add, delete
 * and move, and writes every other request into Calls as text, so a test can compare both the
 * order and the row each request got. Window builds a shown form holding one list box and one
 * action of each kind bound to it, and Action finds an action by kind. Tests call UpdateActions
 * after changing the current row so that enabled and visible states are recomputed before they are
 * read. The last tests check the slot arithmetic of ArrangeButtonSlots directly and then a real
 * TOrderButtons group.
 */
#include "applib/OrderListBox.h"

#include "applib/GlobStrings.h"
#include "support/ShortcutCheck.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Items in a plain list; every kind applies unless switched off.
class TListProvider : public IOrderItemProvider {
public:
    explicit TListProvider(QStringList Items) : Items(std::move(Items)) {}
    // Refuses only the kinds listed in Off, so a test can withdraw one kind (okSave below) and
    // keep the rest.
    bool CanDo(int Kind) const override { return !Off.contains(Kind); }
    // Appends the same text each time and always reports success, so each add grows Count by
    // exactly one.
    bool AddItem() override
    {
        Items << QStringLiteral("new");
        return true;
    }
    bool CanDelete(int) const override { return true; }
    void DeleteItem(int Index) override { Items.removeAt(Index); }
    void MoveItem(int From, int To) override { Items.move(From, To); }
    // Load, save, properties and default only log "<verb> <index>", which shows which row the box
    // passed on.
    void LoadItems(int Index) override { Calls << QStringLiteral("load %1").arg(Index); }
    void SaveItems(int Index) override { Calls << QStringLiteral("save %1").arg(Index); }
    void ItemProperties(int Index) override { Calls << QStringLiteral("properties %1").arg(Index); }
    void MakeDefault(int Index) override { Calls << QStringLiteral("default %1").arg(Index); }
    int Count() const override { return int(Items.size()); }
    // QStringList::value yields an empty string for an index out of range instead of asserting.
    QString ItemText(int Index) const override { return Items.value(Index); }

    QStringList Items;
    QStringList Calls;
    // The kinds CanDo refuses; empty by default.
    QList<int> Off;
};

// Collects the texts of the rows in order, so the shown lines can be compared with the provider's
// items.
QStringList Lines(const QListWidget &List)
{
    QStringList lines;
    for (int i = 0; i < List.count(); ++i)
        lines << List.item(i)->text();
    return lines;
}

const QStringList kFive{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"),
                        QStringLiteral("four"), QStringLiteral("five")};

// A window with the list box and one action of each kind bound to it.
struct Window {
    // Owns the list box, its layout and the actions through Qt parenting, so they go when the
    // Window does.
    QWidget form;
    // Non-owning pointers, in the order the actions were made.
    std::vector<TOrderListAction *> actions;
    template <class TList>
    TList *Make()
    {
        auto *list = new TList(&form);
        // A layout constructed with a parent installs itself as that widget's layout, which
        // form.layout() then returns.
        new QVBoxLayout(&form);
        form.layout()->addWidget(list);
        // One action per kind, each bound to the same list, so later lookups by kind always find
        // one.
        for (int kind : {okAdd, okDelete, okMoveDown, okMoveUp, okLoad, okSave, okMakeDefault, okProperties}) {
            TOrderListAction *a = NewOrderListAction(kind, &form);
            a->SetControl(list);
            actions.push_back(a);
        }
        form.show();
        return list;
    }
    // Returns the first action of the kind, or nullptr; every kind Make creates is present, so the
    // tests dereference it directly.
    TOrderListAction *Action(int Kind)
    {
        for (TOrderListAction *a : actions)
            if (a->Kind() == Kind)
                return a;
        return nullptr;
    }
};

TEST(OrderListBox, DeletingKeepsTheSelectionInPlace)
{
    auto provider = std::make_shared<TListProvider>(kFive);
    TOrderListBox list;
    list.SetProvider(provider);
    EXPECT_EQ(Lines(list), kFive);
    // Setting a provider fills the lines and makes the first one current.
    EXPECT_EQ(list.currentRow(), 0);

    list.setCurrentRow(2);
    // Deleting row 2 ("three") leaves one, two, four, five; the row number stays 2, so "four"
    // moves up into it and is selected.
    list.DeleteItem(2);
    EXPECT_EQ(provider->Items, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("four"),
                                            QStringLiteral("five")}));
    EXPECT_EQ(Lines(list), provider->Items);
    EXPECT_EQ(list.currentRow(), 2) << "the former fourth item is selected";
    EXPECT_EQ(list.currentItem()->text(), QStringLiteral("four"));

    // The last line deleted: the new last one is selected.
    list.setCurrentRow(3);
    // Row 3 no longer exists among the three remaining lines, so the selection falls back to the
    // new last row, 2.
    list.DeleteItem(3);
    EXPECT_EQ(list.currentRow(), 2);

    auto single = std::make_shared<TListProvider>(QStringList{QStringLiteral("only")});
    // A provider with a single item: deleting it must leave no current row (-1) and no selected
    // line.
    list.SetProvider(single);
    list.DeleteItem(0);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.currentRow(), -1);
    EXPECT_TRUE(list.selectedItems().isEmpty());

    // Without a provider the list is empty and does nothing.
    list.SetProvider(nullptr);
    list.AddItem();
    list.DeleteItem(0);
    EXPECT_EQ(list.count(), 0);
    EXPECT_FALSE(list.CanDo(okAdd));
}

// Checks which actions are enabled or hidden at each row and that triggering them reaches the
// provider with the current row.
TEST(OrderListBox, ActionsFollowTheKindsAndTheEnds)
{
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));  // the texts of the moves
    Window w;
    auto *list = w.Make<TOrderListBox>();
    auto provider = std::make_shared<TListProvider>(kFive);
    provider->Off = {okSave};
    list->SetProvider(provider);
    list->setFocus();

    // Move up is off only on the first row, move down only on the last; both are on in the middle.
    struct Case {
        int row;
        bool up, down;
    } cases[] = {{0, false, true}, {2, true, true}, {4, true, false}};
    for (const Case &c : cases) {
        list->setCurrentRow(c.row);
        // The states are recomputed only by this pass, so it runs after each row change and before
        // they are read.
        UpdateActions();
        EXPECT_EQ(w.Action(okMoveUp)->isEnabled(), c.up) << "row " << c.row;
        EXPECT_EQ(w.Action(okMoveDown)->isEnabled(), c.down) << "row " << c.row;
    }
    EXPECT_FALSE(w.Action(okSave)->isVisible()) << "a kind the provider does not offer is hidden";
    EXPECT_TRUE(w.Action(okLoad)->isEnabled());

    // Moving moves the item and the line, and selects it where it went.
    list->setCurrentRow(4);
    // Row 4 ("five") swaps with "four", so items from index 2 become three, five, four and row 3
    // becomes current.
    w.Action(okMoveUp)->trigger();
    EXPECT_EQ(provider->Items.mid(2), (QStringList{QStringLiteral("three"), QStringLiteral("five"),
                                                   QStringLiteral("four")}));
    EXPECT_EQ(Lines(*list), provider->Items);
    EXPECT_EQ(list->currentRow(), 3);
    // The moved line is read with its new place (a move from a button leaves the focus there).
    auto description = [list](int Row) {
        QAccessibleInterface *cell = QAccessible::queryAccessibleInterface(list)->tableInterface()->cellAt(Row, 0);
        return cell ? cell->text(QAccessible::Description) : QStringLiteral("<no line>");
    };
    // Row 3 is the fourth of five lines, hence "Place 4 of 5".
    EXPECT_EQ(description(3), QStringLiteral("Place 4 of 5"));
    w.Action(okMoveDown)->trigger();
    // Moving back restores the original order, with row 4 current.
    EXPECT_EQ(provider->Items, kFive);
    EXPECT_EQ(list->currentRow(), 4);
    EXPECT_EQ(description(4), QStringLiteral("Place 5 of 5"));
    EXPECT_EQ(description(3), QString()) << "only the line moved last tells its place";

    w.Action(okAdd)->trigger();
    // The provider appends "new", so the box shows six lines.
    EXPECT_EQ(list->count(), 6);
    w.Action(okMakeDefault)->trigger();
    w.Action(okProperties)->trigger();
    w.Action(okLoad)->trigger();
    // After the add the current row is still 4, so each of the three requests names row 4.
    EXPECT_EQ(provider->Calls, (QStringList{QStringLiteral("default 4"), QStringLiteral("properties 4"),
                                            QStringLiteral("load 4")}));
}

TEST(ListBoxForList, OffersOnlyDeleteAndTheMoves)
{
    Window w;
    auto *list = w.Make<TListBoxForList>();
    QList<int> numbers{10, 20, 30};
    QList<int> deleted;
    // The box asks this callback for each line's text; QList::value gives 0 for an index out of
    // range.
    list->OnGetText = [&](TListBoxForList *, int Index) { return QString::number(numbers.value(Index)); };
    // Records the index and removes the number; the test then expects the box's lines to follow.
    list->OnDelete = [&](TListBoxForList *, int Index) {
        deleted << Index;
        numbers.removeAt(Index);
    };
    list->SetList(&numbers);
    list->setFocus();
    list->setCurrentRow(1);
    UpdateActions();
    // These kinds are both disabled and hidden, while delete and both moves stay available.
    for (int kind : {okAdd, okLoad, okSave, okMakeDefault, okProperties}) {
        EXPECT_FALSE(w.Action(kind)->isEnabled()) << "kind " << kind;
        EXPECT_FALSE(w.Action(kind)->isVisible()) << "kind " << kind;
    }
    for (int kind : {okDelete, okMoveUp, okMoveDown})
        EXPECT_TRUE(w.Action(kind)->isEnabled()) << "kind " << kind;

    // Moving row 1 down swaps 20 and 30 in the bound QList itself, and the selection follows to
    // row 2.
    w.Action(okMoveDown)->trigger();
    EXPECT_EQ(numbers, (QList<int>{10, 30, 20}));
    EXPECT_EQ(Lines(*list), (QStringList{QStringLiteral("10"), QStringLiteral("30"), QStringLiteral("20")}));
    EXPECT_EQ(list->currentRow(), 2);

    // Deleting the current row 2 reaches OnDelete with 2; the new last row, 1, becomes current.
    w.Action(okDelete)->trigger();
    EXPECT_EQ(deleted, QList<int>{2});
    EXPECT_EQ(Lines(*list), (QStringList{QStringLiteral("10"), QStringLiteral("30")}));
    EXPECT_EQ(list->currentRow(), 1);

    // The element type is given explicitly because nullptr alone cannot deduce it for the
    // template.
    list->SetList<int>(nullptr);
    EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(list->CanDelete(0));
}

TEST(OrderButtons, SlotArithmetic)
{
    const TDialogMetrics m{6, 16};  // button height 28, unit 45
    // Vertical, 4 buttons, widest caption 60 (width 90): slot max(28 + 16, 100 / 4) = 44.
    TButtonArrangement v = ArrangeButtonSlots(m, 60, 4, true, QSize(10, 100));
    // Every button gets the same width, derived from the widest caption.
    EXPECT_EQ(v.ButtonWidth, 90);
    // Client height is 4 slots × 44 = 176.
    EXPECT_EQ(v.Client, QSize(90, 176));
    ASSERT_EQ(v.Buttons.size(), 4u);
    EXPECT_EQ(v.Buttons[0], QRect(0, 0, 90, 28));
    // The fourth button starts at 3 × 44 = 132; with no spare height nothing is centred.
    EXPECT_EQ(v.Buttons[3], QRect(0, 132, 90, 28));
    // A tall group spreads them: slot 400 / 4 = 100, each centred (100 - 44) / 2 = 28 down.
    v = ArrangeButtonSlots(m, 60, 4, true, QSize(10, 400));
    EXPECT_EQ(v.Client, QSize(90, 400));
    // The second button sits at 1 × 100 + 28 = 128.
    EXPECT_EQ(v.Buttons[1], QRect(0, 128, 90, 28));
    // Horizontal, 3 buttons in 600: slot 200, centred (200 - 90) / 2 = 55.
    TButtonArrangement h = ArrangeButtonSlots(m, 60, 3, false, QSize(600, 10));
    // One row of buttons is one slot high, 28 + 16 = 44.
    EXPECT_EQ(h.Client, QSize(600, 44));
    // The third button starts at 2 × 200 + 55 = 455.
    EXPECT_EQ(h.Buttons[2], QRect(455, 0, 90, 28));
    // Narrow: the group grows to hold them.
    h = ArrangeButtonSlots(m, 60, 3, false, QSize(100, 10));
    // Three buttons need 3 × 90 = 270, more than the 100 offered, so the client widens to 270.
    EXPECT_EQ(h.Client, QSize(270, 44));
    // With no buttons there are no rectangles, whatever size is offered.
    EXPECT_TRUE(ArrangeButtonSlots(m, 60, 0, true, QSize(5, 5)).Buttons.empty());
}

TEST(OrderButtons, EqualButtonsNamedInOrderThatRunTheirActions)
{
    QFile english(LocalFolder() + QStringLiteral("/english.ini"));
    // The captions compared below come from this language file, so the test stops if it is absent.
    ASSERT_TRUE(english.exists());
    GlobStrings().LoadFile(english.fileName());
    QWidget form;
    auto *list = new TOrderListBox(&form);
    list->setGeometry(0, 0, 200, 200);
    auto provider = std::make_shared<TListProvider>(kFive);
    list->SetProvider(provider);
    auto *buttons = new TOrderButtons(&form);
    buttons->SetListBox(list);
    for (int kind : {okAdd, okDelete, okMoveUp, okMoveDown})
        buttons->AddButton(kind);
    // A kind without an action still gets a button, with an empty caption, which makes five
    // buttons in all.
    EXPECT_EQ(buttons->AddButton(6)->text(), QString()) << "kind 6 has no action";
    // A null control is refused with -1 and adds no button, as the count of five below confirms.
    EXPECT_EQ(buttons->AddControl(nullptr), -1);
    buttons->SetOrientation(TOrderButtons::orVertical);
    buttons->move(210, 0);
    form.show();
    // The window is made active so that focus and the action update pass behave as in real use.
    QApplication::setActiveWindow(&form);
    list->setFocus();
    list->setCurrentRow(0);
    UpdateActions();

    const QList<QPushButton *> all = buttons->Buttons();
    ASSERT_EQ(all.size(), 5);
    for (int i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i]->objectName(), QStringLiteral("Button%1").arg(i));
    const QStringList captions{QStringLiteral("&Add"), QStringLiteral("&Delete"), QStringLiteral("Move &up"),
                               QStringLiteral("Move do&wn")};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i]->text(), captions[i]);
        EXPECT_EQ(all[i]->width(), all[0]->width());
        if (i > 0) {
            EXPECT_GT(all[i]->y(), all[i - 1]->y()) << "one under the other";
        }
        EXPECT_EQ(all[i]->x(), all[0]->x());
    }
    int widest = 0;
    for (const QString &c : captions)
        widest = std::max(widest, CaptionWidth(buttons->fontMetrics(), c));
    // The shared width must equal CalcButtonWidth for the widest of the four captions, measured
    // with the group's own font.
    EXPECT_EQ(all[0]->width(), CalcButtonWidth(TDialogMetrics::Of(buttons->fontMetrics()), widest));
    EXPECT_FALSE(all[2]->isEnabled()) << "move up on the first line";
    EXPECT_TRUE(all[3]->isEnabled());
    EXPECT_NO_SHORTCUT_CLASHES(&form);

    // Moving row 0 down makes "two, one", and the selection follows to row 1, so the delete that
    // follows removes "one".
    all[3]->click();  // move down
    EXPECT_EQ(provider->Items.mid(0, 2), (QStringList{QStringLiteral("two"), QStringLiteral("one")}));
    all[1]->click();  // delete the moved line
    EXPECT_EQ(provider->Items.size(), 4);
    EXPECT_FALSE(provider->Items.contains(QStringLiteral("one")));

    // In a row: side by side, still equally wide.
    buttons->SetOrientation(TOrderButtons::orHorizontal);
    EXPECT_EQ(all[1]->y(), all[0]->y());
    EXPECT_GT(all[1]->x(), all[0]->geometry().right());
    EXPECT_EQ(all[1]->width(), all[0]->width());
}

} // namespace
