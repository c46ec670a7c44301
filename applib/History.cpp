#include "applib/History.h"

#include "platform/Registry.h"

#include <atomic>

namespace {

std::atomic<THistory *> g_history{nullptr};

} // namespace

THistory::THistory(const QString &ProgramKey) : THistory(TRegistryFile::CurrentUser(), ProgramKey)
{
}

THistory::THistory(TRegistryFile &Registry, const QString &ProgramKey)
    : FRegistry(Registry), FKey(ProgramKey + QStringLiteral("\\History"))
{
    FRegistry.CreateKey(FKey);
}

QString THistory::ReadEntry(const QString &Name) const
{
    return FRegistry.ReadString(FKey, Name).value_or(QString());
}

void THistory::WriteEntry(const QString &Name, const QString &S)
{
    // Every write names the whole key path, so a Clear in between cannot make it fail.
    FRegistry.WriteString(FKey, Name, S);
}

int THistory::Count() const
{
    for (int i = kMaxItems - 1; i >= 0; --i)
        if (!Get(i).isEmpty())
            return i + 1;
    return 0;
}

int THistory::FindItem(const QString &S) const
{
    const int count = Count();
    for (int i = 0; i < count; ++i)
        if (Get(i).compare(S, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

void THistory::Delete(int I)
{
    const int count = Count();
    if (I < 0 || I >= count)
        return;
    TRegistryUpdate update(FRegistry);
    for (int i = I; i < count - 1; ++i)
        Put(i, Get(i + 1));
    FRegistry.DeleteValue(FKey, EntryName(count - 1));
    update.Commit();
}

void THistory::Insert(int I, const QString &S)
{
    const int count = Count();
    if (I < 0 || I > count || I >= kMaxItems)
        return;
    TRegistryUpdate update(FRegistry);
    // The last entry of a full list drops out rather than going to an eleventh value that is
    // never read.
    for (int i = std::min(count, kMaxItems - 1); i > I; --i)
        Put(i, Get(i - 1));
    Put(I, S);
    update.Commit();
}

QStringList THistory::Items() const
{
    QStringList items;
    const int count = Count();
    for (int i = 0; i < count; ++i)
        items << Get(i);
    return items;
}

void THistory::AddItem(const QString &ListName, const QString &S)
{
    FPrefix = ListName;
    const int i = FindItem(S);
    if (i == 0)
        return;
    TRegistryUpdate update(FRegistry);
    if (i >= 1)
        Delete(i);
    Insert(0, S);
    update.Commit();
}

QStringList THistory::Items(const QString &ListName)
{
    FPrefix = ListName;
    return Items();
}

void THistory::Clear()
{
    FRegistry.DeleteKey(FKey);
}

THistory *GlobalHistory()
{
    return g_history.load();
}

void SetGlobalHistory(THistory *History)
{
    g_history.store(History);
}
