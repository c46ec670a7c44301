#pragma once
// The columns a message list shows: an ordered list of distinct column kinds, stored in the
// owning window's settings section as "ColumnsCount" and "Column0", "Column1", ... (the kind's
// identifier, e.g. "mcSubject"). Free of widgets: the list view builds its header from it.
#include "applib/IniProps.h"
#include "store/MLists.h"

#include <functional>
#include <vector>

class TMailColumnsList : public IDefineIniProperties
{
public:
    TMailColumnsList() = default;
    explicit TMailColumnsList(std::vector<TMailColumnType> Kinds) : FItems(std::move(Kinds)) {}

    int Count() const { return static_cast<int>(FItems.size()); }
    // EListError outside 0..Count-1.
    TMailColumnType Items(int Index) const;
    const std::vector<TMailColumnType> &Kinds() const { return FItems; }
    int IndexOf(TMailColumnType Kind) const;
    // Appends Kind unless it is there; its position either way.
    int Add(TMailColumnType Kind);
    void Delete(int Index);
    void Clear();
    void Assign(const TMailColumnsList &Source);

    // How many kinds are not in the list, and the Index-th of them in enumeration order
    // (EListError outside 0..FreeCount-1).
    int GetFreeCount() const { return MailColumnCount - Count(); }
    TMailColumnType GetFreeColumn(int Index) const;
    // Adds the first kind that is not in the list; false when all are.
    bool AddFreeColumn();
    // Some column shows text (a kind before mcDateSent).
    bool HasTextColumn() const;
    // The caption of column Index, image columns included.
    QString Caption(int Index) const;

    // Reads or writes "ColumnsCount" and "Column<i>" in the filer's current section. A count
    // that is no number reads as 0 and leaves the list alone; otherwise the list is read anew:
    // a name that is no kind reads as mcSubject, a kind already read is not added twice.
    void DefineIniProperties(TIniFiler &Filer) override;

    // Fired after the list was read from the settings (the view rebuilds its header).
    std::function<void()> OnChange;

private:
    std::vector<TMailColumnType> FItems;
};
