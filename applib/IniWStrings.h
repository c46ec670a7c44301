#pragma once
// A Unicode INI text in memory, made for language files: one sorted table of entries with an
// index of sections, so that key 12 of section "Error" is found by binary search, and for each
// thread a stack of current sections, so that nested lookups on different threads do not
// disturb each other.
//
// Readers on any thread see one complete, sorted table at a time: a change is made on a private
// copy and published with one pointer swap, and a reader keeps the table it started with
// alive for as long as it uses it. Changes themselves come from one thread at a time (in the
// program, the main thread loading or switching the language).
//
// The file format: "[Section]" headers, ";" comments, and "key=value" lines. A key is a number
// (a numbered key) or a name; blanks before a line are passed over, nothing is trimmed around
// "=" (the value is everything after it). In each section the table keeps the numbered keys
// first, by number, then the named ones, whatever their order in the file. Values use the
// Format syntax of WideFormat ("%s", "%d", "%0:s", "%%"), which never fails on a text that does
// not fit its arguments, and "/n" for a line break (LangFormat turns it into CR LF).
#include "applib/ExtThreads.h"
#include "platform/Exceptions.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class QIODevice;
class TIniStrings;
class TThreadStackSection;

// A line that is neither a comment, a section header nor "key=value".
class EStringListError : public EVoxtrailError {
public:
    explicit EStringListError(const QString &Message, const QString &Line = QString())
        : EVoxtrailError(Message), FLine(Line) {}
    const QString &Line() const { return FLine; }  // the offending line, when there is one

private:
    QString FLine;
};

// A language file that cannot be opened or decoded.
class EIniFileError : public EVoxtrailError {
public:
    EIniFileError(const QString &fileName, const QString &message)
        : EVoxtrailError(message), FFileName(fileName) {}
    const QString &FileName() const { return FFileName; }

private:
    QString FFileName;
};

// One key of the file.
struct TIniEntry {
    QString Value;    // the text after the first "="
    QString Name;     // the key; empty for numbered keys
    int Id = -1;      // the number of a numbered key; -1 for a named key
    int Section = 0;  // index in the section index
    QString Spelling; // a numbered key as the file wrote it when that is not its plain number ("06")
};

struct TIniSection {
    QString Name;      // without the brackets
    int First = 0;     // first entry of the section in the sorted entries
    int NumCount = 0;  // numbered entries (they come first)
    int Count = 0;     // all entries
};

// Sections are found by name through a hash (a language file may hold tens of thousands).
class TIniSections {
public:
    int Count() const { return int(FItems.size()); }
    int AddSection(const QString &Name);     // its index
    int IndexOf(const QString &Name) const;  // without regard to case; -1 when absent
    const TIniSection &Get(int Index) const; // EListError outside 0..Count-1
    TIniSection &Get(int Index);             // its counts, not its name, are for changing
    void ResetCounts();
    void Clear()
    {
        FItems.clear();
        FIndex.clear();
    }
    void Assign(const TIniSections &Source)
    {
        FItems = Source.FItems;
        FIndex = Source.FIndex;
    }

private:
    std::vector<TIniSection> FItems;
    QHash<QString, int> FIndex;  // case-folded name -> the first section of that name
};

// The one comparison of key names, used both to sort and to search.
int CompareIniNames(const QString &A, const QString &B);

// The content of a table. Published tables are never changed again.
struct TIniData {
    std::vector<TIniEntry> Entries;
    TIniSections Sections;
    int CodePage = 0;
    QString FileName;
    quint64 Generation = 0;  // tells tables apart, for the per-thread section stacks
    bool Sorted = true;      // false after changes that Sort and RebuildSections must follow
    std::vector<int> Cached; // section indexes a derived table keeps at hand

    // Lookups within section Section (-1 or a bad index finds nothing).
    int IndexOfId(int Section, int Id) const;
    int IndexOfName(int Section, const QString &Key) const;
    const TIniEntry *FindId(int Section, int Id) const;
    const TIniEntry *FindName(int Section, const QString &Key) const;
};

using TIniSnapshot = std::shared_ptr<const TIniData>;

class TIniStrings {
public:
    TIniStrings();
    virtual ~TIniStrings();
    TIniStrings(const TIniStrings &) = delete;
    TIniStrings &operator=(const TIniStrings &) = delete;

    // ----- reading a file
    // Reads the whole device: with a byte-order mark as UTF-8 or UTF-16; otherwise in the code
    // page of a first line ";CodePage=<n>", or in AnsiCodePage() without one. Each line goes
    // through Add. On an error the table keeps its previous content.
    void LoadFromStream(QIODevice &Stream);
    void LoadFromData(const QByteArray &Bytes);
    void LoadFromFile(const QString &FileName);
    static int DetectCodePage(const QByteArray &Text);
    // One line; see the file format at the top of this file. The number of a numbered key, the
    // index of a named one, -1 for comments and section headers. Raises EStringListError for a
    // line without "=" at its second character or later.
    int Add(const QString &Line);
    // Spelling: the key as written, when it is not the plain number (kept for writing back).
    int AddNumbered(int Id, const QString &Value, const QString &Spelling = QString());
    int AddNamed(const QString &Name, const QString &Value);

    // ----- writing
    QString GetTextStr() const;

    // ----- the calling thread's section stack
    int CurrentSection() const;
    void SetCurrentSection(int Index);
    void PushSection(int Index);
    void PushSectionByName(const QString &Name);  // a missing section pushes -1
    void PopSection();                            // never below the bottom
    int StackDepth() const;
    int ThreadStackCount() const;  // stacks alive: the main thread's and those of running threads

    // ----- lookups in the current section (all read one published table)
    int IndexOfId(int Id) const;
    int IndexOfName(const QString &Key) const;
    QString Get(int Id) const;                 // EListError when absent
    QString ValueOf(const QString &Key) const; // empty when absent
    QString ValueAt(int Section, int Id) const; // EListError when absent
    QString ReadString(const QString &Section, const QString &Key) const;
    int IndexOf(const QString &S) const;       // first entry with that value, without case
    int GetCount() const;
    int IndexOfSection(const QString &Name) const;
    int SectionCount() const;
    QString SectionName(int Index) const;      // empty outside the index
    TIniEntry EntryAt(int Index) const;        // EListError outside the entries
    int CodePage() const;
    QString FileName() const;

    // ----- changes
    void Put(int Id, const QString &S);
    void Delete(int Id);  // the numbered key Id of the current section; EListError when absent
    void Clear();
    void Assign(const TIniStrings &Source);
    virtual void TakeOver(TIniStrings &Source);
    virtual void RebuildSections();
    virtual int CompareEntries(const TIniEntry &A, const TIniEntry &B) const;
    int CompareEntries(int I, int J) const;
    virtual void Sort();

    // Changes inside the bracket are published together when the outermost EndUpdate runs.
    // A published table is always sorted: a bracket that added or removed entries without
    // sorting is sorted on the way out.
    void BeginUpdate();
    void EndUpdate();

    // The published table, for several lookups that must agree with each other.
    TIniSnapshot Snapshot() const
    {
        std::lock_guard lock(FPublishLock);
        return FPublished;
    }

protected:
    TIniData &Draft();        // the private copy changes are made on
    void Changed();           // publishes unless a bracket is open
    void SetFileName(const QString &FileName);
    void Publish();
    virtual void BeforePublish(TIniData &Data);  // last touches to a table about to be published
    // The calling thread's stack (made at first use) and section resolution in a table.
    TThreadStackSection &Stack() const;
    int ResolveCurrent(const TIniData &Data) const;
    void SetTop(int Index, const TIniData &Data);

private:
    void RebuildSections(TIniData &Data) const;
    void SortData(TIniData &Data) const;

    // The pointer swap is guarded by a plain mutex held only to copy or replace the pointer
    // (the atomic shared_ptr of this standard library is invisible to ThreadSanitizer).
    mutable std::mutex FPublishLock;
    TIniSnapshot FPublished;
    std::shared_ptr<TIniData> FDraft;
    std::recursive_mutex FWriteLock;  // held by a writer from its first change to the publish
    int FUpdateCount = 0;

    // The per-thread stacks. A thread that is not a registered worker gives its stack back when
    // it ends (a worker's is deleted by the thread manager).
    std::shared_ptr<struct TIniStacks> FStacks;
};

// One thread's stack of current sections, an object of the table's per-thread list. Slot 0 is
// the bottom and starts at the first section. Only its own thread touches it.
class TThreadStackSection : public TThreadObject {
public:
    struct TSlot {
        int Index = 0;
        QString Name;            // the section's name, to find it again in a newer table
        quint64 Generation = 0;  // the table Index belongs to; 0: Index stands as it is
    };
    explicit TThreadStackSection(TSyncItems *Owner) : TThreadObject(Owner) { FSlots.resize(32); }
    TSyncItem *NewInstance(TSyncItems *Owner) const override { return new TThreadStackSection(Owner); }
    int Depth() const { return FDepth; }
    TSlot &Top() { return FSlots[size_t(FDepth)]; }
    bool Push();  // false when the stack is full
    void Pop();
    TIniStrings *Strings() const { return FStrings; }
    void SetStrings(TIniStrings *Strings) { FStrings = Strings; }

    // Sections may nest this deep; deeper pushes are refused with an error.
    static constexpr int kMaxDepth = 1024;

private:
    int FDepth = 0;
    std::vector<TSlot> FSlots;
    TIniStrings *FStrings = nullptr;
};
