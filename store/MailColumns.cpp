/*
 * Keeps the message list's columns as an ordered vector of distinct kinds. Add refuses duplicates
 * by searching with IndexOf, the free-column methods walk the kinds not yet present, and
 * DefineIniProperties either writes the list to the filer's section or rebuilds it from there and
 * then fires OnChange.
 */
#include "store/MailColumns.h"

#include "platform/Exceptions.h"

#include <algorithm>

TMailColumnType TMailColumnsList::Items(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(Index));
    return FItems[static_cast<std::size_t>(Index)];
}

int TMailColumnsList::IndexOf(TMailColumnType Kind) const
{
    const auto It = std::find(FItems.begin(), FItems.end(), Kind);
    return It == FItems.end() ? -1 : static_cast<int>(It - FItems.begin());
}

int TMailColumnsList::Add(TMailColumnType Kind)
{
    const int Index = IndexOf(Kind);
    if (Index >= 0)
        return Index;
    FItems.push_back(Kind);
    return Count() - 1;
}

void TMailColumnsList::Delete(int Index)
{
    // Called only for its bounds check, so an invalid Index throws EListError before erase runs.
    Items(Index);
    FItems.erase(FItems.begin() + Index);
}

void TMailColumnsList::Clear()
{
    FItems.clear();
}

void TMailColumnsList::Assign(const TMailColumnsList &Source)
{
    FItems = Source.FItems;
}

TMailColumnType TMailColumnsList::GetFreeColumn(int Index) const
{
    if (Index >= 0) {
        int Seen = 0;
        for (int K = 0; K < MailColumnCount; ++K) {
            if (IndexOf(TMailColumnType(K)) >= 0)
                continue;
            // Seen counts the absent kinds passed so far: with kinds 0 and 2 present, Index 1
            // skips 0, counts 1, skips 2 and returns 3.
            if (Seen++ == Index)
                return TMailColumnType(K);
        }
    }
    // Reached for a negative Index or one at or past the number of absent kinds.
    throw EListError(QStringLiteral("List index out of bounds (%1)").arg(Index));
}

bool TMailColumnsList::AddFreeColumn()
{
    if (GetFreeCount() <= 0)
        return false;
    Add(GetFreeColumn(0));
    return true;
}

bool TMailColumnsList::HasTextColumn() const
{
    return std::any_of(FItems.begin(), FItems.end(), [](TMailColumnType K) { return K < mcDateSent; });
}

QString TMailColumnsList::Caption(int Index) const
{
    return GetMailColumnName(Items(Index), true);
}

void TMailColumnsList::DefineIniProperties(TIniFiler &Filer)
{
    const QString CountKey = QStringLiteral("ColumnsCount");
    const QString ItemKey = QStringLiteral("Column%1");
    if (!Filer.Reading()) {
        Filer.WriteValue(CountKey, QString::number(Count()));
        for (int I = 0; I < Count(); ++I)
            Filer.WriteValue(ItemKey.arg(I), MailColumnIdent(FItems[static_cast<std::size_t>(I)]));
        return;
    }
    bool Ok = false;
    const int Stored = Filer.ReadValue(CountKey).trimmed().toInt(&Ok);
    // A missing, non-numeric or zero count returns before the clear, so the list stays as it was
    // and OnChange is not fired.
    if (!Ok || Stored <= 0)
        return;
    FItems.clear();
    // A count is bounded by the values really there (a damaged count must not make us read for
    // ever) and by the kinds there are, each added once at most.
    const int Limit = std::min(Stored, Filer.Ini().ValueCount(Filer.CurrentSection()));
    // Add drops duplicates, so Count can lag behind I; the loop ends once every kind is in.
    for (int I = 0; I < Limit && Count() < MailColumnCount; ++I)
        Add(MailColumnFromIdent(Filer.ReadValue(ItemKey.arg(I)).trimmed()));
    if (OnChange)
        OnChange();
}
