/*
 * Parses INI text into a table of entries grouped by section and answers lookups from the last
 * published table, while writers edit a separate draft copy. Each change takes FWriteLock and gets
 * the draft through Draft(), which copies the published table on first use. It then calls
 * Changed(), which publishes at once unless BeginUpdate/EndUpdate defer it to the outermost
 * EndUpdate. Publish sorts entries by section, then numbered keys by Id, then named keys
 * case-insensitively, rebuilds each section's range, and swaps the shared pointer under
 * FPublishLock. Each thread keeps its own stack of current-section slots; a slot stores the
 * section name and table generation, so it can be looked up again in a newer table.
 */
#include "applib/IniWStrings.h"

#include "applib/StrConv.h"
#include "platform/CodePages.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <thread>

namespace {

// Shared by every table. Each draft takes a fresh value, so a slot can tell whether its index
// belongs to the table it is used with.
std::atomic<quint64> g_generation{0};

quint64 newGeneration()
{
    // fetch_add returns the old value, so the first generation is 1 and 0 stays free to mean
    // "index used as is" in a slot. Relaxed order is enough because only distinct values matter.
    return g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A slot pushed by name finds its section again in every table.
constexpr quint64 kByName = ~quint64(0);

bool isNumbered(const TIniEntry &e)
{
    // Only -1 marks a named key; any other Id, negative ones included, counts as numbered.
    return e.Id != -1;
}

// A key as it is written back: a numbered key as the file spelled it ("06" stays "06").
QString keyText(const TIniEntry &e)
{
    if (!isNumbered(e))
        return e.Name;
    // Spelling is stored only when it differs from the plain number. "06" has Id 6 and Spelling
    // "06"; "6" has an empty Spelling and is written as "6".
    return e.Spelling.isEmpty() ? QString::number(e.Id) : e.Spelling;
}

// Splits on CR, LF or CRLF, counting a CRLF pair as one break. Blank lines in between are kept,
// and a final break adds no empty last line: "a\r\nb\n" gives ["a","b"], and "a\n\nb" gives
// ["a","","b"].
QStringList splitLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        lines << text.mid(start, i - start);
        // Skipping the LF of a CRLF pair keeps it from ending an extra empty line.
        if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    // Text after the last break is the final line.
    if (start < n)
        lines << text.mid(start);
    return lines;
}

} // namespace

int CompareIniNames(const QString &A, const QString &B)
{
    // Both the sort and the named-key binary search use this one ordering; if they disagreed,
    // IndexOfName would miss keys.
    return QString::compare(A, B, Qt::CaseInsensitive);
}

namespace {

// The key under which CompareIniNames finds two names equal.
QString foldedName(const QString &Name)
{
    return Name.toCaseFolded();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TIniSections

int TIniSections::AddSection(const QString &Name)
{
    // Capacity grows by 32 while it is small, then by a quarter.
    if (FItems.size() == FItems.capacity()) {
        const size_t cap = FItems.capacity();
        // The sequence runs 0 to 32, 32 to 64, 64 to 96, then 96 to 120 (96 + 24).
        FItems.reserve(cap < 32 ? 32 : cap <= 64 ? cap + 32 : cap + cap / 4);
    }
    TIniSection s;
    s.Name = Name;
    FItems.push_back(s);
    // Entries store this position as their Section, so sections are never removed or reordered.
    const int index = int(FItems.size()) - 1;
    // A name given twice (unnamed sections) is found as its first section.
    const QString key = foldedName(Name);
    // A later section with the same folded name is still stored, but IndexOf never returns it.
    if (!FIndex.contains(key))
        FIndex.insert(key, index);
    return index;
}

int TIniSections::IndexOf(const QString &Name) const
{
    return FIndex.value(foldedName(Name), -1);
}

const TIniSection &TIniSections::Get(int Index) const
{
    // Throws instead of returning a default; SectionName checks the range first when it wants a
    // soft failure.
    if (Index < 0 || Index >= Count())
        throw EListError::IndexError(Index);
    return FItems[size_t(Index)];
}

TIniSection &TIniSections::Get(int Index)
{
    if (Index < 0 || Index >= Count())
        throw EListError::IndexError(Index);
    return FItems[size_t(Index)];
}

void TIniSections::ResetCounts()
{
    // Only the ranges are cleared; names and the name index stay. A section that gets no entries
    // keeps First 0 and Count 0.
    for (TIniSection &s : FItems) {
        s.First = 0;
        s.NumCount = 0;
        s.Count = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// TIniData lookups

int TIniData::IndexOfId(int Section, int Id) const
{
    // Negative numbers other than -1 are kept but never found.
    if (Id < 0 || Section < 0 || Section >= Sections.Count())
        return -1;
    // Needs a sorted table. The numbered entries of the section sit in [First, First+NumCount) in
    // ascending Id order.
    const TIniSection &s = Sections.Get(Section);
    int lo = s.First;
    int hi = s.First + s.NumCount - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int id = Entries[size_t(mid)].Id;
        if (id == Id)
            return mid;
        if (id < Id)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int TIniData::IndexOfName(int Section, const QString &Key) const
{
    // A key that parses to a non-negative number is looked up as numbered, so "06" finds Id 6. The
    // text "-1" parses to the not-a-number default and is handled as a name, as Add stores it.
    const int id = StrToIntDef(Key, -1);
    if (id >= 0)
        return IndexOfId(Section, id);
    if (Section < 0 || Section >= Sections.Count())
        return -1;
    const TIniSection &s = Sections.Get(Section);
    // Named entries follow the numbered ones: [First+NumCount, First+Count), ordered by
    // CompareIniNames.
    int lo = s.First + s.NumCount;
    int hi = s.First + s.Count - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = CompareIniNames(Entries[size_t(mid)].Name, Key);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

const TIniEntry *TIniData::FindId(int Section, int Id) const
{
    const int i = IndexOfId(Section, Id);
    // The pointer points into the snapshot's vector, so it stays valid only while the caller holds
    // that snapshot.
    return i < 0 ? nullptr : &Entries[size_t(i)];
}

const TIniEntry *TIniData::FindName(int Section, const QString &Key) const
{
    const int i = IndexOfName(Section, Key);
    return i < 0 ? nullptr : &Entries[size_t(i)];
}

// ---------------------------------------------------------------------------------------------
// Per-thread stacks

bool TThreadStackSection::Push()
{
    // FDepth is the index of the top slot, and slot 0 is the base. False lets callers throw
    // instead of growing past kMaxDepth.
    if (FDepth + 1 >= kMaxDepth)
        return false;
    ++FDepth;
    if (size_t(FDepth) >= FSlots.size())
        FSlots.resize(FSlots.size() * 2);
    // A pushed level starts from a default slot and does not inherit its parent's section until
    // SetTop fills it.
    FSlots[size_t(FDepth)] = TSlot{};
    return true;
}

void TThreadStackSection::Pop()
{
    // The base slot is never popped, so an extra Pop is ignored.
    if (FDepth > 0)
        --FDepth;
}

// Shared by the strings object and the thread-exit releasers. A thread that ends after the object
// is destroyed finds List null under Lock and does nothing.
struct TIniStacks {
    std::mutex Lock;  // held while the list is destroyed or a leaving thread deletes its stack
    std::unique_ptr<TThreadObjectList> List;
};

namespace {

// Gives a plain thread's stacks back when the thread ends. Tables may be gone by then: each is
// reached through a weak pointer and its lock.
class TStackReleaser {
public:
    // Runs when the thread ends. For each table still alive, it deletes this thread's stack
    // object, never the main object, and stops at the first match.
    ~TStackReleaser()
    {
        const auto self = std::this_thread::get_id();
        for (const auto &weak : FTables) {
            const std::shared_ptr<TIniStacks> stacks = weak.lock();
            if (!stacks)
                continue;
            std::lock_guard lock(stacks->Lock);
            if (!stacks->List)
                continue;
            TWriteLock write(*stacks->List);
            for (int i = stacks->List->Count() - 1; i >= 0; --i) {
                auto *object = static_cast<TThreadObject *>(stacks->List->Items(i));
                if (object->ThreadId == self && object != stacks->List->MainObject()) {
                    stacks->List->Delete(i);
                    break;
                }
            }
        }
    }
    void Watch(const std::shared_ptr<TIniStacks> &stacks) { FTables.push_back(stacks); }

private:
    std::vector<std::weak_ptr<TIniStacks>> FTables;
};

// One releaser per thread; its destructor runs when the thread exits.
thread_local TStackReleaser t_releaser;

} // namespace

TThreadStackSection &TIniStrings::Stack() const
{
    // Each thread gets its own stack object from the list, so the slots are changed without taking
    // FWriteLock.
    return *static_cast<TThreadStackSection *>(FStacks->List->CurrentObject());
}

namespace {

int resolveSlot(TThreadStackSection::TSlot &slot, const TIniData &data)
{
    // Generation 0 means SetTop got an out-of-range index, and the same generation means the index
    // was taken from this very table; in both cases the index is used unchanged.
    if (slot.Generation == 0 || slot.Generation == data.Generation)
        return slot.Index;
    // A slot without a name has nothing to look up by, so its index is kept.
    if (slot.Name.isEmpty())
        return slot.Index;
    // The slot names a section of another table: find it in this one, and remember the answer
    // (the slot belongs to the calling thread alone).
    slot.Index = data.Sections.IndexOf(slot.Name);
    slot.Generation = data.Generation;
    return slot.Index;
}

} // namespace

int TIniStrings::ResolveCurrent(const TIniData &Data) const
{
    return resolveSlot(Stack().Top(), Data);
}

void TIniStrings::SetTop(int Index, const TIniData &Data)
{
    TThreadStackSection::TSlot &slot = Stack().Top();
    slot.Index = Index;
    // An out-of-range index is kept with generation 0 and no name, so it is used as is against any
    // table.
    if (Index >= 0 && Index < Data.Sections.Count()) {
        slot.Name = Data.Sections.Get(Index).Name;
        slot.Generation = Data.Generation;
    } else {
        slot.Name.clear();
        slot.Generation = 0;
    }
}

int TIniStrings::CurrentSection() const
{
    const TIniSnapshot snap = Snapshot();
    return ResolveCurrent(*snap);
}

void TIniStrings::SetCurrentSection(int Index)
{
    SetTop(Index, *Snapshot());
}

void TIniStrings::PushSection(int Index)
{
    // SetTop resolves Index against the published table, not against any pending draft.
    if (!Stack().Push())
        throw EStringListError(QStringLiteral("Sections nested too deeply"));
    SetTop(Index, *Snapshot());
}

void TIniStrings::PushSectionByName(const QString &Name)
{
    TThreadStackSection &stack = Stack();
    if (!stack.Push())
        throw EStringListError(QStringLiteral("Sections nested too deeply"));
    TThreadStackSection::TSlot &slot = stack.Top();
    slot.Name = Name;
    slot.Generation = kByName;
    slot.Index = -1;
}

void TIniStrings::PopSection()
{
    Stack().Pop();
}

int TIniStrings::StackDepth() const
{
    return Stack().Depth();
}

int TIniStrings::ThreadStackCount() const
{
    return FStacks->List->Count();
}

// ---------------------------------------------------------------------------------------------
// TIniStrings

TIniStrings::TIniStrings() : FStacks(std::make_shared<TIniStacks>())
{
    // The factory builds one TThreadStackSection per thread that asks the list for its object.
    FStacks->List = std::make_unique<TThreadObjectList>(
        [](TThreadObjectList *owner) -> TThreadObject * { return new TThreadStackSection(owner); });
    static_cast<TThreadStackSection *>(FStacks->List->MainObject())->SetStrings(this);
    std::weak_ptr<TIniStacks> weak = FStacks;
    // The callback is stored inside the list that FStacks owns, so it captures a weak pointer; a
    // shared_ptr here would keep FStacks alive forever.
    FStacks->List->OnCreateObject = [this, weak](TThreadObjectList *, TThreadObject *item) {
        static_cast<TThreadStackSection *>(item)->SetStrings(this);
        // A registered worker's stack goes with the worker; any other thread's when it ends.
        if (!item->Thread)
            if (const auto stacks = weak.lock())
                t_releaser.Watch(stacks);
    };
    // The published table is never null: it starts empty, with its own generation.
    auto empty = std::make_shared<TIniData>();
    empty->Generation = newGeneration();
    FPublished = std::move(empty);
}

TIniStrings::~TIniStrings()
{
    // The lock keeps a thread-exit releaser from deleting from the list while it is destroyed;
    // later releasers see List null.
    std::lock_guard lock(FStacks->Lock);
    FStacks->List.reset();
}

TIniData &TIniStrings::Draft()
{
    // Copy-on-write: the first change after a publish copies the published table, and later
    // changes reuse that draft until Publish.
    if (!FDraft) {
        FDraft = std::make_shared<TIniData>(*Snapshot());
        // A new generation makes slots taken from the published table look their section up again
        // by name in the draft.
        FDraft->Generation = newGeneration();
    }
    return *FDraft;
}

void TIniStrings::Publish()
{
    if (!FDraft)
        return;
    // Sorting is skipped when only values changed, since Put keeps Sorted; Add and Delete clear
    // it.
    if (!FDraft->Sorted) {
        SortData(*FDraft);
        RebuildSections(*FDraft);
    }
    // A hook that receives the sorted draft just before it becomes visible.
    BeforePublish(*FDraft);
    TIniSnapshot data = std::move(FDraft);
    FDraft.reset();
    {
        std::lock_guard lock(FPublishLock);
        // Readers that still hold the old snapshot keep it alive through their own shared pointer.
        FPublished.swap(data);
    }
    // The old table is freed here, outside the lock, when no reader holds it any more.
}

void TIniStrings::BeforePublish(TIniData &)
{
}

void TIniStrings::Changed()
{
    // Inside BeginUpdate/EndUpdate the change waits for the outermost EndUpdate.
    if (FUpdateCount == 0)
        Publish();
}

void TIniStrings::BeginUpdate()
{
    // FWriteLock must be recursive: Add, Put and TakeOver lock it and then call methods that lock
    // it again. Each BeginUpdate needs one EndUpdate on the same thread.
    FWriteLock.lock();
    ++FUpdateCount;
}

void TIniStrings::EndUpdate()
{
    if (--FUpdateCount == 0) {
        // If Publish throws, the count is already lowered and the lock is still released. The
        // draft stays pending.
        try {
            Publish();
        } catch (...) {
            FWriteLock.unlock();
            throw;
        }
    }
    FWriteLock.unlock();
}

void TIniStrings::SetFileName(const QString &FileName)
{
    std::lock_guard lock(FWriteLock);
    Draft().FileName = FileName;
    Changed();
}

int TIniStrings::DetectCodePage(const QByteArray &Text)
{
    // Only the text before the first '=' is checked, and it must equal ";CodePage"
    // (case-insensitive). For ";codepage=850\r\n..." the digits "850" give 850. No digits gives 0,
    // which means none was declared.
    const qsizetype eq = Text.indexOf('=');
    if (eq < 0 || Text.left(eq).compare(";CodePage", Qt::CaseInsensitive) != 0)
        return 0;
    qsizetype end = eq + 1;
    while (end < Text.size() && Text[end] >= '0' && Text[end] <= '9')
        ++end;
    return StrToIntDef(QString::fromLatin1(Text.mid(eq + 1, end - eq - 1)), 0);
}

void TIniStrings::LoadFromData(const QByteArray &Bytes)
{
    QString text;
    int codePage = 0;
    // UTF-8, UTF-16LE and UTF-16BE byte order marks are decoded directly, and CodePage stays 0. In
    // UTF-16 an odd last byte is dropped by the division by 2.
    if (Bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(Bytes.mid(3));
    } else if (Bytes.startsWith("\xFF\xFE")) {
        const QByteArray body = Bytes.mid(2);
        text.resize(body.size() / 2);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = QChar(char16_t(uchar(body[2 * i]) | uchar(body[2 * i + 1]) << 8));
    } else if (Bytes.startsWith("\xFE\xFF")) {
        const QByteArray body = Bytes.mid(2);
        text.resize(body.size() / 2);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = QChar(char16_t(uchar(body[2 * i]) << 8 | uchar(body[2 * i + 1])));
    } else {
        // An undeclared code page falls back to the ANSI one. A conversion failure throws before
        // any table state changes.
        codePage = DetectCodePage(Bytes);
        const int use = codePage ? codePage : AnsiCodePage();
        if (!CodePageToWide(Bytes, use, text))
            throw EIniFileError(FileName(), QStringLiteral("Unknown code page %1").arg(use));
    }
    const QStringList lines = splitLines(text);

    // The write lock is held and publishing deferred for the whole load. The old draft and top
    // slot are saved so a failure can restore them.
    BeginUpdate();
    std::shared_ptr<TIniData> previous = FDraft;
    const TThreadStackSection::TSlot previousTop = Stack().Top();
    try {
        // The file name survives the load, and the entries and sections are replaced.
        const QString fileName = FDraft ? FDraft->FileName : Snapshot()->FileName;
        FDraft = std::make_shared<TIniData>();
        FDraft->Generation = newGeneration();
        FDraft->FileName = fileName;
        FDraft->CodePage = codePage;
        // Forces EndUpdate's Publish to sort and build section ranges.
        FDraft->Sorted = false;
        // Keys before the first section header belong to the first section.
        SetTop(0, TIniData());
        for (const QString &line : lines)
            Add(line);
    } catch (...) {
        FDraft = previous;  // the table keeps what it had
        Stack().Top() = previousTop;
        --FUpdateCount;
        FWriteLock.unlock();
        throw;
    }
    // Section headers moved the loading thread's current section; give the caller its own back.
    Stack().Top() = previousTop;
    EndUpdate();
}

void TIniStrings::LoadFromStream(QIODevice &Stream)
{
    LoadFromData(Stream.readAll());
}

void TIniStrings::LoadFromFile(const QString &FileName)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EIniFileError(FileName, QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EIniFileError(FileName, QStringLiteral("Cannot read file \"%1\". %2").arg(FileName, file.errorString()));
    LoadFromData(bytes);
}

int TIniStrings::Add(const QString &Line)
{
    qsizetype start = 0;
    // Only leading characters below 33 (spaces and control characters) are stripped, so "  key=v "
    // gives the name "key" and the value "v ".
    while (start < Line.size() && Line[start].unicode() < 33)
        ++start;
    const QString line = Line.mid(start);
    if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
        return -1;
    // "7=" is a key with an empty text and counts; other scraps of one or two characters are
    // passed over as they always were.
    if (line.size() < 3 && (line.startsWith(QLatin1Char('[')) || line.indexOf(QLatin1Char('=')) < 1))
        return -1;
    std::lock_guard lock(FWriteLock);
    TIniData &data = Draft();
    if (line.startsWith(QLatin1Char('['))) {
        // Blanks after the closing bracket would otherwise hide it and name a section nobody
        // can find.
        QString name = line.mid(1).trimmed();
        if (name.endsWith(QLatin1Char(']')))
            name.chop(1);
        name = name.trimmed();
        // A repeated header reuses its section, so its keys merge with the earlier ones.
        int index = data.Sections.IndexOf(name);
        if (index < 0)
            index = data.Sections.AddSection(name);
        SetTop(index, data);
        return -1;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // Reached by lines of three or more characters with no '=' or a leading '=', such as "abc" or
    // "=value". The name is not trimmed, so "key = v" gives the name "key " and the value " v".
    if (eq < 1)
        throw EStringListError(QStringLiteral("Invalid conversion WideString:\r\n%1").arg(line), line);
    const QString name = line.left(eq);
    const QString value = line.mid(eq + 1);
    const int id = StrToIntDef(name, -1);
    // Any number other than -1, negatives included, becomes a numbered key. The return value is
    // the Id here, an entry index for named keys, and -1 for headers and skipped lines.
    if (id != -1) {
        const QString plain = QString::number(id);
        AddNumbered(id, value, name == plain ? QString() : name);
        return id;
    }
    return AddNamed(name, value);
}

int TIniStrings::AddNumbered(int Id, const QString &Value, const QString &Spelling)
{
    std::lock_guard lock(FWriteLock);
    TIniData &data = Draft();
    // The section comes from the calling thread's current slot, resolved against the draft. The
    // returned index is a position in the unsorted draft and changes once it is sorted.
    data.Entries.push_back(TIniEntry{Value, QString(), Id, ResolveCurrent(data), Spelling});
    data.Sorted = false;
    const int index = int(data.Entries.size()) - 1;
    Changed();
    return index;
}

int TIniStrings::AddNamed(const QString &Name, const QString &Value)
{
    std::lock_guard lock(FWriteLock);
    TIniData &data = Draft();
    data.Entries.push_back(TIniEntry{Value, Name, -1, ResolveCurrent(data), QString()});
    data.Sorted = false;
    const int index = int(data.Entries.size()) - 1;
    Changed();
    return index;
}

QString TIniStrings::GetTextStr() const
{
    const TIniSnapshot snap = Snapshot();
    QString out;
    // Every section is written, including empty ones; an unnamed section is written as "[]".
    // Entries whose Section is negative lie in no range and are not written.
    for (int s = 0; s < snap->Sections.Count(); ++s) {
        const TIniSection &sec = snap->Sections.Get(s);
        out += QLatin1Char('[') + sec.Name + QLatin1String("]\n");
        for (int i = sec.First; i < sec.First + sec.Count; ++i) {
            const TIniEntry &e = snap->Entries[size_t(i)];
            out += keyText(e) + QLatin1Char('=') + e.Value + QLatin1Char('\n');
        }
        out += QLatin1Char('\n');
    }
    return out;
}

int TIniStrings::IndexOfId(int Id) const
{
    const TIniSnapshot snap = Snapshot();
    return snap->IndexOfId(ResolveCurrent(*snap), Id);
}

int TIniStrings::IndexOfName(const QString &Key) const
{
    const TIniSnapshot snap = Snapshot();
    return snap->IndexOfName(ResolveCurrent(*snap), Key);
}

QString TIniStrings::Get(int Id) const
{
    const TIniSnapshot snap = Snapshot();
    const TIniEntry *e = snap->FindId(ResolveCurrent(*snap), Id);
    if (!e)
        throw EListError::IndexError(Id);
    return e->Value;
}

QString TIniStrings::ValueOf(const QString &Key) const
{
    const TIniSnapshot snap = Snapshot();
    const TIniEntry *e = snap->FindName(ResolveCurrent(*snap), Key);
    return e ? e->Value : QString();
}

QString TIniStrings::ValueAt(int Section, int Id) const
{
    const TIniSnapshot snap = Snapshot();
    const TIniEntry *e = snap->FindId(Section, Id);
    if (!e)
        throw EListError::IndexError(Id);
    return e->Value;
}

QString TIniStrings::ReadString(const QString &Section, const QString &Key) const
{
    const TIniSnapshot snap = Snapshot();
    const TIniEntry *e = snap->FindName(snap->Sections.IndexOf(Section), Key);
    return e ? e->Value : QString();
}

// Compares values, not keys, case-insensitively, in sorted table order, and returns an entry
// index.
int TIniStrings::IndexOf(const QString &S) const
{
    const TIniSnapshot snap = Snapshot();
    for (size_t i = 0; i < snap->Entries.size(); ++i)
        if (CompareIniNames(snap->Entries[i].Value, S) == 0)
            return int(i);
    return -1;
}

int TIniStrings::GetCount() const
{
    return int(Snapshot()->Entries.size());
}

int TIniStrings::IndexOfSection(const QString &Name) const
{
    return Snapshot()->Sections.IndexOf(Name);
}

int TIniStrings::SectionCount() const
{
    return Snapshot()->Sections.Count();
}

QString TIniStrings::SectionName(int Index) const
{
    const TIniSnapshot snap = Snapshot();
    return Index >= 0 && Index < snap->Sections.Count() ? snap->Sections.Get(Index).Name : QString();
}

TIniEntry TIniStrings::EntryAt(int Index) const
{
    const TIniSnapshot snap = Snapshot();
    if (Index < 0 || size_t(Index) >= snap->Entries.size())
        throw EListError::IndexError(Index);
    return snap->Entries[size_t(Index)];
}

int TIniStrings::CodePage() const
{
    return Snapshot()->CodePage;
}

QString TIniStrings::FileName() const
{
    return Snapshot()->FileName;
}

namespace {

// The numbered entry Id of a section in a table that may be waiting to be sorted.
int findNumbered(const TIniData &data, int section, int id)
{
    // A draft may hold unsorted additions. The linear scan then returns the first match in
    // insertion order.
    if (data.Sorted)
        return data.IndexOfId(section, id);
    if (id < 0)
        return -1;
    for (size_t i = 0; i < data.Entries.size(); ++i)
        if (data.Entries[i].Section == section && data.Entries[i].Id == id)
            return int(i);
    return -1;
}

} // namespace

void TIniStrings::Put(int Id, const QString &S)
{
    std::lock_guard lock(FWriteLock);
    TIniData &data = Draft();
    const int i = findNumbered(data, ResolveCurrent(data), Id);
    if (i < 0) {
        // AddNumbered locks again and calls Changed itself.
        AddNumbered(Id, S);
        return;
    }
    // Sort order depends only on keys, so changing a value keeps Sorted.
    data.Entries[size_t(i)].Value = S;
    Changed();
}

void TIniStrings::Delete(int Id)
{
    std::lock_guard lock(FWriteLock);
    TIniData &data = Draft();
    const int i = findNumbered(data, ResolveCurrent(data), Id);
    if (i < 0)
        throw EListError::IndexError(Id);
    data.Entries.erase(data.Entries.begin() + i);
    // Erasing shifts later entries, so the section ranges must be rebuilt.
    data.Sorted = false;
    Changed();
}

void TIniStrings::Clear()
{
    std::lock_guard lock(FWriteLock);
    // Keeps only the file name: sections, entries and the code page are reset.
    const QString fileName = Draft().FileName;
    FDraft = std::make_shared<TIniData>();
    FDraft->Generation = newGeneration();
    FDraft->FileName = fileName;
    Changed();
}

void TIniStrings::Assign(const TIniStrings &Source)
{
    if (&Source == this)
        return;
    // Copies Source's published table, so changes Source has not published yet are not taken.
    const TIniSnapshot source = Source.Snapshot();
    std::lock_guard lock(FWriteLock);
    FDraft = std::make_shared<TIniData>(*source);
    FDraft->Generation = newGeneration();
    // Only the calling thread's slot is reset to section 0; other threads look their sections up
    // again by name.
    SetTop(0, *FDraft);
    Changed();
}

void TIniStrings::TakeOver(TIniStrings &Source)
{
    if (&Source == this)
        return;
    std::lock_guard lock(FWriteLock);
    std::lock_guard sourceLock(Source.FWriteLock);
    std::shared_ptr<TIniData> taken;
    // Source's pending draft, with its unpublished changes, is moved over; without one, its
    // published table is copied.
    if (Source.FDraft)
        taken = std::move(Source.FDraft);
    else
        taken = std::make_shared<TIniData>(*Source.Snapshot());
    Source.FDraft.reset();
    taken->Generation = newGeneration();
    FDraft = std::move(taken);
    // Clear locks Source.FWriteLock again, which the recursive lock allows, and publishes Source
    // as empty.
    Source.Clear();
    Changed();
}

int TIniStrings::CompareEntries(const TIniEntry &A, const TIniEntry &B) const
{
    // Entries with a negative Section sort before all others. IndexOfId and IndexOfName rely on
    // numbered keys coming before named ones within a section.
    if (A.Section != B.Section)
        return A.Section < B.Section ? -1 : 1;
    const bool numA = isNumbered(A);
    const bool numB = isNumbered(B);
    if (numA != numB)
        return numA ? -1 : 1;
    if (numA)
        return A.Id < B.Id ? -1 : A.Id > B.Id ? 1 : 0;
    return CompareIniNames(A.Name, B.Name);
}

int TIniStrings::CompareEntries(int I, int J) const
{
    const TIniSnapshot snap = Snapshot();
    const int n = int(snap->Entries.size());
    if (I < 0 || I >= n)
        throw EListError::IndexError(I);
    if (J < 0 || J >= n)
        throw EListError::IndexError(J);
    return CompareEntries(snap->Entries[size_t(I)], snap->Entries[size_t(J)]);
}

void TIniStrings::SortData(TIniData &Data) const
{
    // Stable: a key written twice keeps its file order.
    std::stable_sort(Data.Entries.begin(), Data.Entries.end(),
                     [this](const TIniEntry &a, const TIniEntry &b) { return CompareEntries(a, b) < 0; });
}

void TIniStrings::Sort()
{
    std::lock_guard lock(FWriteLock);
    TIniData &data = Draft();
    SortData(data);
    RebuildSections(data);
    Changed();
}

void TIniStrings::RebuildSections(TIniData &Data) const
{
    // Keys of a file that declares no section (or keys of a section index that does not exist)
    // get unnamed sections, so that every entry belongs to a real section record.
    int highest = -1;
    // For example, entries in sections {0,0,2} grow Sections to three records, and section 1 keeps
    // First 0 and Count 0.
    for (const TIniEntry &e : Data.Entries)
        highest = std::max(highest, e.Section);
    while (Data.Sections.Count() <= highest)
        Data.Sections.AddSection(QString());
    Data.Sections.ResetCounts();
    const int n = int(Data.Entries.size());
    int i = 0;
    while (i < n) {
        const int section = Data.Entries[size_t(i)].Section;
        const int first = i;
        int numbered = 0;
        while (i < n && Data.Entries[size_t(i)].Section == section) {
            if (isNumbered(Data.Entries[size_t(i)]))
                ++numbered;
            ++i;
        }
        // Negative sections sort first, so their entries are just passed over.
        if (section < 0)
            continue;  // keys pushed into a missing section: kept, never found
        TIniSection &s = Data.Sections.Get(section);
        s.First = first;
        s.Count = i - first;
        s.NumCount = numbered;
    }
    Data.Sorted = true;
}

void TIniStrings::RebuildSections()
{
    std::lock_guard lock(FWriteLock);
    TIniData &data = Draft();
    // Unlike Publish, this always sorts, even when Sorted is already true.
    SortData(data);
    RebuildSections(data);
    Changed();
}
