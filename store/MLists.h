#pragma once
// The message model: one row per message (TMesgItem) in a thread-synchronised, sortable list
// (TMesgItems), the list's column kinds and sort keys, and the comparison that keeps a list in
// order. Every list of messages the program shows is a TMesgItems; sources (a store folder,
// pasted messages, an mbox file) derive from these classes and say where a row's text comes
// from.
//
// A row keeps only what the list shows and sorts by. Its message text is not kept: it is read
// again from the source whenever it is wanted (WriteRawMessage), so a list's memory does not
// grow with its messages' bytes. Only rows that have no source behind them (a message handed
// over as a stream) keep their text in a raw stream.
//
// Threads: rows are read and written under the list's lock (TSyncItems). Any thread may insert
// rows (the parser thread does); off the GUI thread the list never calls its view: it posts
// events to it (TVirtItems), and the view adopts the new count on the GUI thread.
#include "applib/VirtualListView.h"
#include "platform/Exceptions.h"
#include "store/MesgUtils.h"
#include "store/SubjectGroups.h"

#include <QByteArray>
#include <QDateTime>
#include <QEvent>
#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TFastMemoryStream;
class TMimeMessage;
class TStream;
class TMesgItems;
class TMesgItem;

// The queue of rows waiting to be parsed for a list (the parser thread). The list tells it when
// rows leave the list, so the queue never holds a row the list has freed.
class TMesgRowQueue
{
public:
    // Under the list's write lock: Row is leaving the list; it leaves the queue too (cheap when
    // it is not queued).
    virtual void Unqueue(TMesgItem *Row) = 0;
    // Under the list's write lock: the list is being emptied; queued rows that are not in the
    // list are freed.
    virtual void ClearQueue() = 0;

protected:
    ~TMesgRowQueue() = default;
};

// A row's text was asked for and nothing holds it.
class EMesgError : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

namespace MesgEnums {
Q_NAMESPACE

// The list's columns, in order.
enum TMailColumnType {
    mcSubject,
    mcFromRealName,
    mcFromEmail,
    mcToRealName,
    mcToEmail,
    mcDateSent,
    mcDateReceived,
    mcSize,
    mcAttachment,
    mcPriority,
    mcFlagged,
};
Q_ENUM_NS(TMailColumnType)

// The sort keys, in order.
enum TMessageSort {
    msColumns,
    msSubject,
    msFrom,
    msFromEmail,
    msFromRealName,
    msTo,
    msToEmail,
    msToRealName,
    msDateSent,
    msDateReceived,
};
Q_ENUM_NS(TMessageSort)
} // namespace MesgEnums

using MesgEnums::TMailColumnType;
using MesgEnums::TMessageSort;
using enum MesgEnums::TMailColumnType;
using enum MesgEnums::TMessageSort;

constexpr int MailColumnCount = 11;
constexpr int MessageSortCount = 10;

// Row flag bits.
enum : std::uint8_t {
    mfUnread = 0x01,
    mfAttachment = 0x02,
    mfReplied = 0x04,
    mfFlagged = 0x08,
    mfUnsent = 0x10,
};
// The bits a row's source sets (the store's state); parsing the message sets only mfAttachment.
constexpr std::uint8_t mfSourceFlags = mfUnread | mfReplied | mfFlagged | mfUnsent;

// Priority values of a row.
enum : std::uint8_t { mpHighest = 0, mpHigh = 1, mpNormal = 2, mpLow = 3, mpLowest = 4 };

// A notice of a message list to its observers (PostNotice), which hand it to their window: the
// status bar shows the list's counts again.
constexpr QEvent::Type WM_UPDATE_STATUSBAR = static_cast<QEvent::Type>(QEvent::User + 153);

// The column's caption from language section "MesgFields"; the three image columns have one
// only when IncludeImages is set, else an empty name.
QString GetMailColumnName(TMailColumnType Kind, bool IncludeImages);
// The identifier of the kind ("mcSubject"), and the kind of an identifier (Ok false and
// mcSubject for anything else).
QString MailColumnIdent(TMailColumnType Kind);
TMailColumnType MailColumnFromIdent(const QString &Ident, bool *Ok = nullptr);
// The sort key a click on the column's header asks for.
TMessageSort ColumnToMessageSort(TMailColumnType Kind);

// ------------------------------------------------------------------------------------------
// The row

class TMesgItem : public TVirtItem
{
public:
    explicit TMesgItem(TSyncItems *Owner);
    ~TMesgItem() override;

    TSyncItem *NewInstance(TSyncItems *Owner) const override;
    // Copies every field, the caption and the Id; a raw stream is copied into a new one.
    void Assign(const TSyncItem *Source) override;

private:
    // What a sort by subject reads of each row it compares comes first and together (the key,
    // the subject it serves, and the date that breaks ties), so that a comparison touches few of
    // the row's cache lines: a sort reads every row many times.
    QString m_KeyOf; // shares the subject's text the key was made from

public:
    // The fields, read and written under the owner list's lock. Dates are milliseconds since
    // 1970 UTC, 0 for none. A large folder's list holds a row per message, so a row keeps no
    // more than it shows and sorts by: what can be worked out from that is worked out when asked.
    QString Subject;
    std::int64_t DateSent = 0;

private:
    TMesgSubjectKey m_SubjectKey;
    std::uint64_t m_SubjectGroup = 0; // TSubjectGroups' number of the subject the key was made from; 0: none

public:
    QString FromRealName;
    QString ToRealName;
    QString FromEmail;
    QString ToEmail;
    QByteArray MessageId;  // trimmed, lower-case; the "Thread-Id" header when there is none
    QByteArray InReplyTo;  // trimmed, lower-case; else the last id of References
    QByteArray References; // trimmed, lower-case
    std::int64_t Size = 0;
    std::int64_t DateReceived = 0;
    std::uint8_t Flags = 0;
    std::uint8_t Priority = mpNormal;
    bool QuotedPrintable = false;
    // Size, DateSent and Priority came from the row's source (a store's index): a parse of the
    // message leaves them as they are.
    bool KnownProps = false;
    // The load a queued row belongs to (TParserThread); rows of an older load are dropped.
    std::atomic<std::uint32_t> Generation{0};

    // The first id of References.
    QByteArray ThreadRoot() const;

    QDateTime DateSentTime() const;
    QDateTime DateReceivedTime() const;

    // The caption (Caption()) holds the row's summary text. This gives it, made from the
    // message (TMesgItems::SummaryText) and kept when it is still empty, except on the GUI
    // thread while the list loads.
    QString SummaryCaption();

    // The file-name stem for saving the row: the subject with every "re:" as "re ", made
    // file-name safe, followed by the Id.
    virtual QString GetName() const;
    // Empties every text and id, Size and both dates; Flags 0, Priority normal, not
    // quoted-printable; drops the raw stream and the caption.
    virtual void Clear();

    // Writes the message's text into Stream. The base copies the raw stream and, without one,
    // raises EMesgError. Sources override it to read the text from where it lives; it may be
    // called on any thread (the parser thread reads every row's text through it).
    virtual void WriteRawMessage(TStream &Stream);
    // The message's text through WriteRawMessage.
    QByteArray ReadRawMessage();
    // Parses the row's text into Msg (HeaderOnly: the header block alone). The whole body is
    // always read: nothing in it ends it early.
    virtual void LoadIntoMessage(TMimeMessage &Msg, bool HeaderOnly);
    // Writes the text to a new file under the row's read lock; a file that could not be
    // written whole is removed, and the error raised.
    virtual void SaveToFile(const QString &FileName);
    // Parses the message from Stream's position to its end into the row (ParseMesgHeaders);
    // Size := those bytes. The row keeps the text as its raw stream, having no other source.
    virtual void LoadFromStream(TStream &Stream);

    // The row's own raw stream, or, for a row whose text lives elsewhere, a new stream with
    // the text (CreateStream) that the row does not keep.
    std::shared_ptr<TFastMemoryStream> GetStream();
    std::shared_ptr<TFastMemoryStream> CreateStream();
    std::shared_ptr<TFastMemoryStream> RawStream() const { return m_Stream; }
    // Replaces the raw stream; a holder of the old one (the clipboard) keeps it alive.
    void SetStream(std::shared_ptr<TFastMemoryStream> Stream);

    // The subject's sort key (MesgSubjectKey), kept with the subject it was made from; null when
    // Subject has been changed since (the comparison then works from the subject itself).
    const TMesgSubjectKey *SubjectKey() const
    {
        // A subject assigned or changed since has other data (m_KeyOf keeps the old one alive).
        return m_KeyOf.constData() == Subject.constData() && m_KeyOf.size() == Subject.size() ? &m_SubjectKey : nullptr;
    }
    // Group: the subject's number in a TSubjectGroups (0: none), kept and dropped with the key.
    void SetSubjectKey(TMesgSubjectKey Key, std::uint64_t Group = 0);
    // The number given with the key while the key serves; else 0.
    std::uint64_t SubjectGroup() const { return SubjectKey() ? m_SubjectGroup : 0; }

    TMesgItems *MesgOwner() const;
    // Whether the row is in its list now (read under the list's lock).
    bool Listed() const { return m_Listed; }

private:
    friend class TMesgItems;
    friend class TParserThread;

    std::shared_ptr<TFastMemoryStream> m_Stream;
    // The parser's state of the row, under the parser's queue mutex: times it waits in the
    // queue, whether a worker parses it now, and whether it was queued again meanwhile.
    int m_QueueCount = 0;
    std::uint32_t m_ParseSlot = 0; // its place among the rows being parsed, while m_Parsing
    bool m_Parsing = false;
    bool m_ParseAgain = false;
    bool m_Listed = false; // kept by the list's Notify, under its write lock
};

// What a parsed message says for its row.
struct TMesgHeaderFields
{
    QString Subject, FromRealName, FromEmail, ToRealName, ToEmail;
    TMesgSubjectKey SubjectKey; // made on the reading thread, so that sorting needs no more work
    std::uint64_t SubjectGroup = 0; // the list's number of Subject (TMesgItems::NumberSubject); 0: none
    QByteArray MessageId, InReplyTo, References, ThreadRoot;
    std::int64_t DateSent = 0;
    std::uint8_t Priority = mpNormal;
    bool Attachments = false;
    bool QuotedPrintable = false;

    // Reads them from Msg: Subject, From and To decoded with the message's charset, else the
    // system's default charset.
    void Read(const TMimeMessage &Msg);
    // The part of Read that comes from raw header values (Header gives the first value of a
    // name, unfolded and trimmed, empty when absent) and the charset parameter of the
    // message's Content-Type: the texts, the ids and the quoted-printable mark. ForRow: the texts
    // are also compacted and the subject's sort key worked out, which only a row kept in a list
    // needs (a row's record leaves both out, and the pool's lock would be taken for nothing).
    void ReadRawHeaders(const std::function<QByteArray(const char *Name)> &Header, const QString &Charset,
                        bool ForRow = true);
    // The texts that rows repeat (the subject, names and addresses) shared with the rows read
    // before (TTextPool), and the ids without spare room: a row keeps them as long as its list.
    void CompactTexts();
    // Stores them in Row (the caller holds the row's write lock): the header fields, the ids,
    // DateSent, Priority, the attachment bit and the quoted-printable mark; the caption goes.
    // What the source gave the row (Id, Size, DateReceived, the state bits, the raw stream;
    // DateSent and Priority too for a row with KnownProps) stays.
    void Apply(TMesgItem &Row) const &;
    // The same, handing the texts over rather than sharing them (no count of the shared texts
    // changes, which saves the placing thread the other threads' cache lines).
    void Apply(TMesgItem &Row) &&;
};

// Fills the row from a parsed message (TMesgHeaderFields), under the row's write lock.
void ParseMesgHeaders(TMesgItem &Row, const TMimeMessage &Msg);

// What a dragged-out message file says about itself.
struct TFileDescriptor
{
    enum : std::uint32_t { fdCreateTime = 0x08, fdWriteTime = 0x20, fdFileSize = 0x40 };
    QDateTime CreationTime;
    QDateTime LastWriteTime;
    std::uint32_t FileSizeLow = 0;
    std::uint32_t FileSizeHigh = 0;
    std::uint32_t Flags = 0;
};
// Creation time: DateSent, last write: DateReceived, each the current time when 0; the size;
// flags: creation time, write time and size valid.
void FillFileDescriptor(const TMesgItem &Row, TFileDescriptor &Descriptor);

// ------------------------------------------------------------------------------------------
// Comparisons

// One field of two rows: negative when A sorts first.
int CompareMesgField(const TMesgItem &A, const TMesgItem &B, TMailColumnType Kind);

// How a list is ordered: the view's sort key, its inversion and its columns in display order
// (for msColumns). The view hands its settings to the list, so the list can sort on any thread
// without reading the view.
struct TMesgSortOrder
{
    TMessageSort Sort = msSubject;
    bool Invert = false;
    std::vector<TMailColumnType> Columns{mcSubject, mcFromRealName, mcFromEmail};
};

// ------------------------------------------------------------------------------------------
// The list

class TMesgItems : public TVirtItems
{
public:
    using TSummaryEvent = std::function<QString(const TMimeMessage &Msg)>;
    using TProgressEvent = std::function<void(TMesgItems *Sender, int Current, int Maximum)>;

    // A new view refresh is posted after this many inserted rows and then the counter restarts.
    static constexpr int RefreshRows = 128;

    TMesgItems();
    ~TMesgItems() override;

    // Empties the list; the added-rows counter and the flag counters go to 0. A parser thread
    // attached to the list also drops its queue.
    void Clear() override;
    // Inserts and counts the row's flags; every RefreshRows + 1 rows the view's count is
    // refreshed, the columns fitted (only for the first batch of a load) and the status bar
    // refreshed (posted from other threads).
    void Insert(int Index, TSyncItem *Item) override;
    // Inserts rows (none of them in the list) in their sorted places in one pass
    // (TSyncItems::InsertSorted, with its StillWanted), counted as Insert counts them. Called
    // without the write lock, it holds that lock only to swap the longer list in.
    bool AddSorted(const std::vector<TSyncItem *> &Rows, const std::function<bool()> &StillWanted = {});
    // The order by the sort settings; ties by DateSent; inverted when asked.
    int CompareItems(const TSyncItem *A, const TSyncItem *B) const override;
    // By subject: the subject key's prefix words that order it (MesgSubjectKeyOrderWords), and
    // rows of one subject text grouped, tied by date; by date: the date. Other orders give none.
    // Under the write lock.
    bool SortHint(const TSyncItem *Item, TSortHint &Hint) const override;
    // Any thread, for a row about to be placed: numbers Fields' subject (SubjectGroup) when the
    // list sorts by subject, so that its sort hint need not look the text up under the lock.
    void NumberSubject(TMesgHeaderFields &Fields);

    // The order (under the write lock) and a full sort.
    TMesgSortOrder SortOrder() const;
    void SetSortOrder(const TMesgSortOrder &Order);
    void SortAll();

    // Counters of rows by flag.
    void RecountFlags();
    int AttachCount() const { return m_AttachCount.load(); }
    int RepliedCount() const { return m_RepliedCount.load(); }
    int FlaggedCount() const { return m_FlaggedCount.load(); }
    int UnsentCount() const { return m_UnsentCount.load(); }
    int UnreadCount() const { return m_UnreadCount.load(); }
    int AddedCount() const { return m_AddedCount.load(); }
    // Changes a listed row's flags and keeps the counters right.
    void SetRowFlags(TMesgItem *Row, std::uint8_t Flags);

    // The first row whose MessageId equals Id exactly; -1 when none.
    int IndexOfMessageId(const QByteArray &Id) const;
    // A new row of the list's class made from Row, added in order; returns it.
    virtual TMesgItem *AddFromItem(const TMesgItem *Row);
    // A new row parsed from Stream (its text kept), added in order; returns it.
    virtual TMesgItem *AddFromStream(TStream &Stream);

    QString Title() const;
    void SetTitle(const QString &Title);

    // Sources override these; empty here.
    virtual void Load() {}
    // Goes up from what the list shows (a store folder's parent); false when there is nothing
    // to go up to (the window beeps).
    virtual bool Reload() { return false; }

    // Loading: the flag and the stop request of a running load.
    bool Loading() const { return m_Loading.load(); }
    void SetLoading(bool Value);
    // Asks a running load to stop (nothing when none runs).
    void Cancel();
    bool CancelRequested() const { return m_StopRequest.load(); }
    // True at once when a stop was asked or the application is quitting. Otherwise, when
    // IntervalMs is not 0 and no more than IntervalMs ms passed since the last pump (one clock
    // for all lists), false. Otherwise the pending events of the calling thread are handled
    // until none is left or a stop or quit is seen, the pump time is taken, and the answer is
    // again stop-or-quitting.
    bool CheckCancel(std::uint32_t IntervalMs);
    // Sets the shared pump time to now.
    static void ResetPumpClock();
    // Whether the application is quitting: set by SetApplicationTerminating (the program's quit
    // path calls it, so a load pumping events stops at once), by the application's aboutToQuit
    // and while the application object is being destroyed.
    static bool ApplicationTerminating();
    static void SetApplicationTerminating(bool Value);

    void DoProgress(int Current, int Maximum);
    TProgressEvent OnProgress;

    // The summary text of a row from its parsed message; empty events use MesgSummaryText. Any
    // thread (a row's caption is built on whichever thread first asks for it, several at
    // once), so it must touch no widget.
    TSummaryEvent OnSummaryText;
    QString SummaryText(const TMimeMessage &Msg);

    // Called on the parser's worker with what was read of a row's message, before the row is
    // placed (several workers at once, so it must touch no widget); may be empty.
    std::function<void(const TMesgHeaderFields &Fields)> OnRowRead;

    // A cache of rows kept by the list's source, asked and told on any thread (the parser's
    // workers, a caption built on demand). CachedRow gives the row's fields and caption (null:
    // none built) without reading its message; RowRead tells a parse's fields, CaptionBuilt a
    // new caption, so that the source can keep them. The base keeps nothing.
    virtual bool CachedRow(const TMesgItem &Row, TMesgHeaderFields &Fields, QString &Caption);
    virtual void RowRead(const TMesgItem &Row, const TMesgHeaderFields &Fields);
    virtual void CaptionBuilt(TMesgItem &Row, const QString &Caption);

    // The queue of rows waiting to be parsed for this list (its parser thread), if any.
    TMesgRowQueue *RowQueue() const { return m_RowQueue.load(); }
    void SetRowQueue(TMesgRowQueue *Queue) { m_RowQueue.store(Queue); }

protected:
    // Keeps the flag counters right and takes a deleted row out of the parser's queue.
    void Notify(TSyncItem *Item, TListNotification Action) override;

private:
    void CountFlags(std::uint8_t Flags, int Delta);
    // The view refresh of Insert for Rows more inserted rows.
    void RowsAdded(int Rows);

    TMesgSortOrder m_Order;
    std::atomic<bool> m_BySubject{true}; // m_Order.Sort is msSubject, read without the lock
    // A number for every subject text the sort hints met: rows of one text are equal by
    // subject, whatever their texts' addresses. Emptied with the list.
    mutable TSubjectGroups m_SubjectGroups;
    QString m_Title;
    std::atomic<int> m_AddedCount{0};
    std::atomic<int> m_AttachCount{0};
    std::atomic<int> m_RepliedCount{0};
    std::atomic<int> m_FlaggedCount{0};
    std::atomic<int> m_UnsentCount{0};
    std::atomic<int> m_UnreadCount{0};
    std::atomic<bool> m_Loading{false};
    std::atomic<bool> m_StopRequest{false};
    std::atomic<TMesgRowQueue *> m_RowQueue{nullptr};

};
