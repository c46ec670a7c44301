#pragma once
// Most-recently-used text lists (search texts, folder names and the like), several named lists
// in one settings key "<ProgramKey>\History". A list is up to ten string values named after the
// list followed by a digit ("Find0" .. "Find9"), the most recent first. The values are read and
// written directly, so every window sees the same lists. Nothing here throws: a settings file
// that cannot be read gives empty lists, and a change that cannot be saved goes to the program's
// file-error hook (GFileUtils.h).
#include <QString>
#include <QStringList>

class TRegistryFile;

class THistory {
public:
    static constexpr int kMaxItems = 10;

    explicit THistory(const QString &ProgramKey);
    THistory(TRegistryFile &Registry, const QString &ProgramKey);

    const QString &Key() const { return FKey; }
    const QString &Prefix() const { return FPrefix; }
    void SetPrefix(const QString &Prefix) { FPrefix = Prefix; }

    QString EntryName(int I) const { return FPrefix + QString::number(I); }
    QString ReadEntry(const QString &Name) const;  // empty when the value does not exist
    void WriteEntry(const QString &Name, const QString &S);

    // Within the current list.
    QString Get(int I) const { return ReadEntry(EntryName(I)); }
    void Put(int I, const QString &S) { WriteEntry(EntryName(I), S); }
    int Count() const;  // the highest non-empty entry plus one: an empty entry in the middle counts
    int FindItem(const QString &S) const;  // without regard to case; -1 when absent
    void Add(const QString &S) { AddItem(FPrefix, S); }
    void Delete(int I);
    void Insert(int I, const QString &S);
    QStringList Items() const;  // entries 0 .. Count-1

    // Makes ListName current and puts S at its front (once: an equal text moves there).
    void AddItem(const QString &ListName, const QString &S);
    QStringList Items(const QString &ListName);  // makes ListName current
    // Removes every list at once; later writes work as before.
    void Clear();

private:
    // The changes themselves; the public calls report a store that cannot be saved.
    void DeleteEntry(int I);
    void InsertEntry(int I, const QString &S);

    TRegistryFile &FRegistry;
    QString FKey;
    QString FPrefix;
};

// The process-wide lists, made and freed by the options object; null outside its life.
THistory *GlobalHistory();
void SetGlobalHistory(THistory *History);
