#pragma once
// A list box whose items live elsewhere: TOrderListBox shows the texts of an item provider and
// lets the user add, delete, move, load, save, edit and make default items through the
// item-list actions (ActsEdit.h), which find it through IOrderInterface. TListBoxForList is the
// same over a plain list of the caller's, offering only delete and the moves. TOrderButtons is a
// group of buttons, one per action kind, in a row or a column, all as wide as the widest.
#include "applib/ActsEdit.h"
#include "applib/Dialogs.h"
#include "applib/OverClasses.h"

#include <QGroupBox>
#include <QList>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QPushButton;

// Where the items of a TOrderListBox live. Kinds are those of TOrderKind.
class IOrderItemProvider {
public:
    virtual ~IOrderItemProvider() = default;
    virtual bool CanDo(int Kind) const = 0;
    // Adds an item (asking the user what it is); false when nothing was added.
    virtual bool AddItem() = 0;
    virtual bool CanDelete(int Index) const = 0;
    virtual void DeleteItem(int Index) = 0;
    virtual void MoveItem(int From, int To) = 0;
    virtual void LoadItems(int Index) = 0;
    virtual void SaveItems(int Index) = 0;
    virtual void ItemProperties(int Index) = 0;
    virtual void MakeDefault(int Index) = 0;
    virtual int Count() const = 0;
    virtual QString ItemText(int Index) const = 0;
};

class TOrderListBox : public TVarListBox, public IOrderInterface {
    Q_OBJECT
public:
    explicit TOrderListBox(QWidget *Parent = nullptr);

    // The items' provider; none gives an empty list that does nothing. Reloads.
    void SetProvider(std::shared_ptr<IOrderItemProvider> Provider);
    IOrderItemProvider *Provider() const { return FProvider.get(); }

    // The lines again from the items; the selected line stays where it was (within the list).
    virtual void Reload();
    virtual QString GetItemText(int Index) const;

    // IOrderInterface
    bool CanDo(int Kind) const override;
    bool CanAdd() const override;
    bool CanDelete(int Index) const override;
    int ItemCount() const override;
    void AddItem() override;
    void DeleteItem(int Index) override;
    void MoveItem(int From, int To) override;
    void LoadItems(int Index) override;
    void SaveItems(int Index) override;
    void MakeDefault(int Index) override;
    void ItemProperties(int Index) override;

protected:
    void showEvent(QShowEvent *Event) override;
    // Moves line From to To and selects it (the items have moved already).
    void MoveLine(int From, int To);

private:
    std::shared_ptr<IOrderItemProvider> FProvider;
};

// An order list box over a plain list of the caller's: delete (through OnDelete) and the moves.
class TListBoxForList : public TOrderListBox {
    Q_OBJECT
public:
    explicit TListBoxForList(QWidget *Parent = nullptr);

    // The list the lines stand for; its entries move with the lines. Null: no list. Reloads.
    template <class T>
    void SetList(QList<T> *List)
    {
        if (List) {
            FCount = [List] { return int(List->size()); };
            FMove = [List](int From, int To) { List->move(From, To); };
        } else {
            FCount = nullptr;
            FMove = nullptr;
        }
        Reload();
    }

    // The text of entry Index.
    std::function<QString(TListBoxForList *Sender, int Index)> OnGetText;
    // Entry Index is to go: the owner of the list removes it.
    std::function<void(TListBoxForList *Sender, int Index)> OnDelete;

    QString GetItemText(int Index) const override;
    bool CanDo(int Kind) const override;
    bool CanAdd() const override { return false; }
    bool CanDelete(int Index) const override;
    int ItemCount() const override;
    void DeleteItem(int Index) override;
    void MoveItem(int From, int To) override;

private:
    std::function<int()> FCount;
    std::function<void(int From, int To)> FMove;
};

// Where buttons go in a TOrderButtons group: their common width, the group's inside size and
// each button's place.
struct TButtonArrangement {
    int ButtonWidth = 0;
    QSize Client;
    std::vector<QRect> Buttons;
};
TButtonArrangement ArrangeButtonSlots(const TDialogMetrics &M, int WidestCaption, int Count, bool Vertical,
                                      QSize Client);

class TOrderButtons : public QGroupBox {
    Q_OBJECT
public:
    enum TOrientation { orHorizontal, orVertical };
    Q_ENUM(TOrientation)

private:
    Q_PROPERTY(TOrientation Orientation READ Orientation WRITE SetOrientation)

public:
    explicit TOrderButtons(QWidget *Parent = nullptr);

    TOrientation Orientation() const { return FOrientation; }
    // Arranges the buttons again.
    void SetOrientation(TOrientation Orientation);
    // The list the buttons' actions work on.
    TOrderListBox *ListBox() const { return FListBox; }
    void SetListBox(TOrderListBox *ListBox);

    // A button "Button<n>" whose command is the action of Kind (captioned from the language
    // file), bound to ListBox; a kind without an action gives a button without one.
    QPushButton *AddButton(int Kind);
    // Adds a control of the caller's to the group; its index, -1 for null.
    int AddControl(QWidget *Control);
    // Every button equally wide, in a row or a column.
    void ArrangeButtons();

    const QList<QWidget *> &Controls() const { return FControls; }
    QList<QPushButton *> Buttons() const;
    QAction *ActionOf(QPushButton *Button) const;

private:
    TOrientation FOrientation = orHorizontal;
    QPointer<TOrderListBox> FListBox;
    QList<QWidget *> FControls;
    std::vector<std::pair<QPushButton *, TOrderListAction *>> FActions;
};
