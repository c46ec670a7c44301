/*
 * TOrderListBox mirrors an item provider's items as lines. After each change it passes on to the
 * provider (add, delete, load, save, make default, properties), Reload rebuilds every line while
 * keeping the selected row within bounds. A move is handled differently: the provider moves the
 * item and MoveLine moves only that line, so the selection and its spoken place follow it.
 * TListBoxForList swaps the provider for callbacks over a caller's QList, set by SetList.
 * TOrderButtons makes one push button per action kind that tracks its action's text, enabled and
 * visible state, and ArrangeButtonSlots computes equal-width slots for these buttons in a row or a
 * column.
 */
#include "applib/OrderListBox.h"

#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"

#include <QPushButton>
#include <QShowEvent>

#include <algorithm>

// ----- TOrderListBox

TOrderListBox::TOrderListBox(QWidget *Parent) : TVarListBox(Parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void TOrderListBox::SetProvider(std::shared_ptr<IOrderItemProvider> Provider)
{
    FProvider = std::move(Provider);
    Reload();
}

void TOrderListBox::showEvent(QShowEvent *Event)
{
    TVarListBox::showEvent(Event);
    // Only a show requested by the program reloads, not one coming from the window system, so the
    // lines pick up provider changes made while the list was hidden.
    if (!Event->spontaneous())
        Reload();
}

void TOrderListBox::Reload()
{
    // currentRow() is -1 when no line is selected; the clamp below turns that into 0. A remembered
    // row 7 in a list now 5 lines long becomes row 4.
    const int remembered = currentRow();
    // Repainting is held back so the list is not redrawn once per added line.
    setUpdatesEnabled(false);
    clear();
    const int n = ItemCount();
    for (int i = 0; i < n; ++i)
        addItem(GetItemText(i));
    setUpdatesEnabled(true);
    if (count() > 0) {
        const int row = std::clamp(remembered, 0, count() - 1);
        setCurrentRow(row);
        scrollToItem(item(row));
    }
}

QString TOrderListBox::GetItemText(int Index) const
{
    return FProvider ? FProvider->ItemText(Index) : QString();
}

bool TOrderListBox::CanDo(int Kind) const
{
    return FProvider && FProvider->CanDo(Kind);
}

bool TOrderListBox::CanAdd() const
{
    return CanDo(okAdd);
}

bool TOrderListBox::CanDelete(int Index) const
{
    // The index is checked against the provider's count before the provider is asked, so the
    // provider never receives an out-of-range index.
    return FProvider && Index >= 0 && Index < ItemCount() && FProvider->CanDelete(Index);
}

int TOrderListBox::ItemCount() const
{
    return FProvider ? FProvider->Count() : 0;
}

void TOrderListBox::AddItem()
{
    // A provider that added nothing returns false; the lines and the selection are then left as
    // they are.
    if (CanDo(okAdd) && FProvider->AddItem())
        Reload();
}

void TOrderListBox::DeleteItem(int Index)
{
    if (CanDo(okDelete) && CanDelete(Index)) {
        FProvider->DeleteItem(Index);
        Reload();
    }
}

void TOrderListBox::MoveItem(int From, int To)
{
    // Either move kind lets a move in any direction through.
    if (!(CanDo(okMoveUp) || CanDo(okMoveDown)))
        return;
    const int n = ItemCount();
    // Returning before the provider is called keeps the items and the lines in step.
    if (From < 0 || From >= n || To < 0 || To >= n || From == To)
        return;
    FProvider->MoveItem(From, To);
    // Reload would leave the selection at row From; MoveLine carries it to To.
    MoveLine(From, To);
}

void TOrderListBox::MoveLine(int From, int To)
{
    if (From < 0 || From >= count() || To < 0 || To >= count())
        return;
    // takeItem detaches the line without deleting it. To counts in the shortened list: moving From
    // 1 To 3 in 5 lines ends with the line at index 3.
    QListWidgetItem *line = takeItem(From);
    insertItem(To, line);
    // The line's new place is read with it (as its description): a move made by a button leaves
    // the focus on the button, and the user must still hear where the line went.
    for (int i = 0; i < count(); ++i)
        item(i)->setData(Qt::AccessibleDescriptionRole, QVariant());
    // Clearing every other line first leaves only the moved line with a place. Moving to index 2
    // of 5 lines gives the arguments 3 and 5.
    line->setData(Qt::AccessibleDescriptionRole,
                  LangFormat(QStringLiteral("OrderListBox"), QStringLiteral("Place"), {To + 1, count()}));
    setCurrentRow(To);
    scrollToItem(line);
    // While the list has the focus, changing the current row is already announced; otherwise the
    // line is announced here.
    if (!hasFocus())
        AnnounceCurrentLine();
}

void TOrderListBox::LoadItems(int Index)
{
    if (CanDo(okLoad)) {
        FProvider->LoadItems(Index);
        Reload();
    }
}

void TOrderListBox::SaveItems(int Index)
{
    if (CanDo(okSave)) {
        FProvider->SaveItems(Index);
        Reload();
    }
}

void TOrderListBox::MakeDefault(int Index)
{
    if (CanDo(okMakeDefault)) {
        FProvider->MakeDefault(Index);
        Reload();
    }
}

void TOrderListBox::ItemProperties(int Index)
{
    if (CanDo(okProperties)) {
        FProvider->ItemProperties(Index);
        Reload();
    }
}

// ----- TListBoxForList

TListBoxForList::TListBoxForList(QWidget *Parent) : TOrderListBox(Parent)
{
}

QString TListBoxForList::GetItemText(int Index) const
{
    // The const_cast is there because the callback takes a non-const sender.
    return OnGetText ? OnGetText(const_cast<TListBoxForList *>(this), Index) : QString();
}

bool TListBoxForList::CanDo(int Kind) const
{
    // A fixed set of kinds, whatever list is bound; add, load, save, properties and make default
    // are never offered.
    return Kind == okDelete || Kind == okMoveDown || Kind == okMoveUp;
}

bool TListBoxForList::CanDelete(int Index) const
{
    return Index >= 0 && Index < count();
}

int TListBoxForList::ItemCount() const
{
    return FCount ? FCount() : 0;
}

void TListBoxForList::DeleteItem(int Index)
{
    if (!CanDelete(Index))
        return;
    if (OnDelete)
        OnDelete(this, Index);
    // Reload runs even without OnDelete, which re-reads the count from the list.
    Reload();
}

void TListBoxForList::MoveItem(int From, int To)
{
    const int n = ItemCount();
    // FMove is null until SetList is given a list.
    if (!FMove || From < 0 || From >= n || To < 0 || To >= n || From == To)
        return;
    FMove(From, To);
    MoveLine(From, To);
}

// ----- TOrderButtons

TButtonArrangement ArrangeButtonSlots(const TDialogMetrics &M, int WidestCaption, int Count, bool Vertical,
                                      QSize Client)
{
    TButtonArrangement a;
    a.Client = Client;
    // With no buttons the client size comes back unchanged and the button width stays 0.
    if (Count <= 0)
        return a;
    const int bh = M.ButtonHeight();
    a.ButtonWidth = CalcButtonWidth(M, WidestCaption);
    if (Vertical) {
        // Example: button height 23, CharHeight 13, height 200, Count 4 gives slot max(36, 50) =
        // 50, so buttons start at y = i*50 + 7.
        const int slot = std::max(bh + M.CharHeight, Client.height() / Count);
        a.Client = QSize(a.ButtonWidth, std::max(Client.height(), Count * slot));
        for (int i = 0; i < Count; ++i)
            a.Buttons.emplace_back(0, i * slot + (slot - bh - M.CharHeight) / 2, a.ButtonWidth, bh);
    } else {
        // Example: ButtonWidth 75, client width 200, Count 2 gives slot 100, so buttons start at x
        // = 12 and 112.
        const int slot = std::max(a.ButtonWidth, Client.width() / Count);
        a.Client = QSize(std::max(Client.width(), Count * slot), bh + M.CharHeight);
        for (int i = 0; i < Count; ++i)
            a.Buttons.emplace_back(i * slot + (slot - a.ButtonWidth) / 2, 0, a.ButtonWidth, bh);
    }
    return a;
}

TOrderButtons::TOrderButtons(QWidget *Parent) : QGroupBox(Parent)
{
}

void TOrderButtons::SetOrientation(TOrientation Orientation)
{
    FOrientation = Orientation;
    ArrangeButtons();
}

void TOrderButtons::SetListBox(TOrderListBox *ListBox)
{
    FListBox = ListBox;
    // Buttons created for kinds without an action have nothing to rebind.
    for (auto &[button, action] : FActions)
        if (action)
            action->SetControl(ListBox);
}

QPushButton *TOrderButtons::AddButton(int Kind)
{
    auto *button = new QPushButton(this);
    // The number counts only buttons, not the controls added through AddControl.
    button->setObjectName(QStringLiteral("Button") + QString::number(FActions.size()));
    TOrderListAction *action = NewOrderListAction(Kind, this);
    if (action) {
        action->setText(LangText(QStringLiteral("OrderListBox"), Kind));
        action->SetControl(FListBox);
        button->setText(action->text());
        // The button shows the action's state and runs it.
        auto follow = [button, action] {
            button->setText(action->text());
            button->setEnabled(action->isEnabled());
            button->setVisible(action->isVisible());
        };
        // Using button as the context drops the connection once the button is destroyed.
        connect(action, &QAction::changed, button, follow);
        connect(button, &QPushButton::clicked, action, [action] { action->trigger(); });
        action->UpdateAction();
        // Calling follow directly gives the button its action's state even when updating emits no
        // change.
        follow();
    }
    FActions.emplace_back(button, action);
    FControls.append(button);
    return button;
}

int TOrderButtons::AddControl(QWidget *Control)
{
    if (!Control)
        return -1;
    if (Control->parentWidget() != this)
        Control->setParent(this);
    FControls.append(Control);
    // The index is into FControls, which also holds the buttons added before.
    return int(FControls.size()) - 1;
}

QList<QPushButton *> TOrderButtons::Buttons() const
{
    QList<QPushButton *> buttons;
    for (const auto &[button, action] : FActions)
        buttons << button;
    return buttons;
}

QAction *TOrderButtons::ActionOf(QPushButton *Button) const
{
    for (const auto &[button, action] : FActions)
        if (button == Button)
            return action;
    return nullptr;
}

void TOrderButtons::ArrangeButtons()
{
    // Controls added with AddControl are never placed here.
    if (FActions.empty())
        return;
    const QFontMetrics fm = fontMetrics();
    int widest = 0;
    for (const auto &[button, action] : FActions)
        widest = std::max(widest, CaptionWidth(fm, action && !action->text().isEmpty() ? action->text() : button->text()));
    // The inside of the group: below its title, within its frame.
    const int side = fm.averageCharWidth() / 2;
    // With a title, the top margin is a full font height so the buttons sit below it; without one
    // it is half an average character width, the same as the sides.
    const int top = title().isEmpty() ? side : fm.height();
    const QRect inside(side, top, std::max(0, width() - 2 * side), std::max(0, height() - top - side));
    const TButtonArrangement a = ArrangeButtonSlots(TDialogMetrics::Of(fm), widest, int(FActions.size()),
                                                    FOrientation == orVertical, inside.size());
    for (size_t i = 0; i < FActions.size(); ++i)
        FActions[i].first->setGeometry(a.Buttons[i].translated(inside.topLeft()));
    // In a column the inside width becomes the button width, and in a row the inside height
    // becomes one button height plus a character height; the other dimension can only grow.
    resize(width() - inside.width() + a.Client.width(), height() - inside.height() + a.Client.height());
}
