#include "applib/History.h"

#include "applib/GFileUtils.h"
#include "platform/Registry.h"

#include <atomic>

namespace {

std::atomic<THistory *> g_history{nullptr};

// The lists are used from windows (a combo box filling itself, a dialog's OK), where an exception
// would leave through the event loop. A settings file that cannot be read gives empty lists; one
// that cannot be saved is reported through the file-error hook, as the options' own saving is.
void reportFailure(const TRegistryFile &Registry)
{
    try {
        if (FileErrorHook)
            FileErrorHook(Registry.FileName());
    } catch (...) {
    }
}

template <class F>
void guarded(const TRegistryFile &Registry, F Change)
{
    try {
        Change();
    } catch (const ERegistryError &) {
        reportFailure(Registry);
    }
}

} // namespace

THistory::THistory(const QString &ProgramKey) : THistory(TRegistryFile::CurrentUser(), ProgramKey)
{
}

THistory::THistory(TRegistryFile &Registry, const QString &ProgramKey)
    : FRegistry(Registry), FKey(ProgramKey + QStringLiteral("\\History"))
{
    // Made for those who look for it; the lists do not need it (every write names the whole
    // path), so a store that cannot be written now is no reason to fail here.
    try {
        if (!FRegistry.KeyExists(FKey))
            FRegistry.CreateKey(FKey);
    } catch (const ERegistryError &) {
    }
}

QString THistory::ReadEntry(const QString &Name) const
{
    try {
        return FRegistry.ReadString(FKey, Name).value_or(QString());
    } catch (const ERegistryCorrupt &) {
        reportFailure(FRegistry);  // found here first: the user must hear of it once
    } catch (const ERegistryError &) {
    }
    return QString();
}

void THistory::WriteEntry(const QString &Name, const QString &S)
{
    // Every write names the whole key path, so a Clear in between cannot make it fail.
    guarded(FRegistry, [&] { FRegistry.WriteString(FKey, Name, S); });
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
    guarded(FRegistry, [&] { DeleteEntry(I); });
}

void THistory::DeleteEntry(int I)
{
    const int count = Count();
    if (I < 0 || I >= count)
        return;
    TRegistryUpdate update(FRegistry);
    for (int i = I; i < count - 1; ++i)
        FRegistry.WriteString(FKey, EntryName(i), Get(i + 1));
    FRegistry.DeleteValue(FKey, EntryName(count - 1));
    update.Commit();
}

void THistory::Insert(int I, const QString &S)
{
    guarded(FRegistry, [&] { InsertEntry(I, S); });
}

void THistory::InsertEntry(int I, const QString &S)
{
    const int count = Count();
    if (I < 0 || I > count || I >= kMaxItems)
        return;
    TRegistryUpdate update(FRegistry);
    // The last entry of a full list drops out rather than going to an eleventh value that is
    // never read.
    for (int i = std::min(count, kMaxItems - 1); i > I; --i)
        FRegistry.WriteString(FKey, EntryName(i), Get(i - 1));
    FRegistry.WriteString(FKey, EntryName(I), S);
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
    guarded(FRegistry, [&] {
        TRegistryUpdate update(FRegistry);
        if (i >= 1)
            DeleteEntry(i);
        InsertEntry(0, S);
        update.Commit();
    });
}

QStringList THistory::Items(const QString &ListName)
{
    FPrefix = ListName;
    return Items();
}

void THistory::Clear()
{
    guarded(FRegistry, [&] { FRegistry.DeleteKey(FKey); });
}

THistory *GlobalHistory()
{
    return g_history.load();
}

void SetGlobalHistory(THistory *History)
{
    g_history.store(History);
}
