/*
 * Implements the message rows and the message list. A TMesgItem holds the parsed header fields and
 * may hold its raw message in a shared memory stream. TMesgHeaderFields parses a message's headers
 * without any lock and then moves the results into a row under the row's write lock. TMesgItems
 * keeps the flag counters in step with the rows through Notify, sorts by the current
 * TMesgSortOrder using CompareItems and SortHint, and tracks loading and cancel state. One
 * process-wide quit flag and one pump clock are shared by every list.
 */
#include "store/MLists.h"

#include "applib/ExtStreams.h"
#include "applib/ExtThreads.h"
#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MillisecondClock.h"
#include "store/MesgRowReader.h"
#include "store/MesgSummary.h"
#include "store/MesgUtils.h"
#include "store/MimeCoders.h"
#include "store/MimeMessage.h"
#include "store/TextPool.h"
#include "store/Utf16Funcs.h"
#include "store/WideIdEMailAddress.h"

#include <QCollator>
#include <QLocale>
#include <QCoreApplication>
#include <QFile>
#include <QMetaEnum>
#include <QThread>

#include <mutex>

namespace {

// The language-file section for the column captions.
const QString kFieldsSection = QStringLiteral("MesgFields");

// The language keys of the column captions, by kind.
const char *const kColumnKeys[MailColumnCount] = {
    "Subject", "FromRealName", "FromEMail", "ToRealName", "ToEmail", "DateSent",
    "DateReceived", "Size", "Attachment", "Priority", "Flagged",
};


// A TStream that appends what is written to a byte array.
class TByteArrayWriter : public TStream
{
public:
    // Holds a reference to Bytes, so the array must outlive the writer. Read always returns 0.
    explicit TByteArrayWriter(QByteArray &Bytes) : m_Bytes(Bytes) {}
    std::int64_t Read(void *, std::int64_t) override { return 0; }
    std::int64_t Write(const void *Buffer, std::int64_t Count) override
    {
        m_Bytes.append(static_cast<const char *>(Buffer), qsizetype(Count));
        return Count;
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        // Only the position queries that copying makes; the writer always appends.
        if (Offset == 0 && (Origin == soCurrent || Origin == soEnd))
            return m_Bytes.size();
        // Any other seek is refused with EStreamError.
        throw EStreamError(QStringLiteral("Seek on an append-only stream"));
    }

private:
    QByteArray &m_Bytes;
};

int sign(std::int64_t v)
{
    // Turns a 64-bit difference into -1, 0 or 1 before it is returned as int. A raw cast of a
    // difference such as 2^33 would lose its high bits and could flip its sign.
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Case-insensitive for ASCII letters only; other characters compare by code unit.
int compareAsciiNoCase(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t ca = a[i].unicode();
        char16_t cb = b[i].unicode();
        if (ca >= u'A' && ca <= u'Z')
            ca = char16_t(ca + 32);
        if (cb >= u'A' && cb <= u'Z')
            cb = char16_t(cb + 32);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // When the shared prefix is equal, the shorter text sorts first. Example: "ab" against "AbC"
    // matches over two characters, and sign(2 - 3) gives -1.
    return sign(a.size() - b.size());
}

int compareNames(const QString &a, const QString &b)
{
    // One collator per thread: QCollator may not be shared between threads, and building one
    // per comparison would dominate a sort. It follows the default locale.
    struct TCollator
    {
        QLocale Locale;
        QCollator Collator;
        explicit TCollator(const QLocale &locale) : Locale(locale), Collator(locale)
        {
            Collator.setCaseSensitivity(Qt::CaseInsensitive);
        }
    };
    thread_local std::unique_ptr<TCollator> collator;
    // A default-constructed QLocale is the current default locale. Comparing it with the cached
    // one rebuilds the thread's collator after the default changes.
    const QLocale locale;
    if (!collator || collator->Locale != locale)
        collator = std::make_unique<TCollator>(locale);
    return collator->Collator.compare(a, b);
}

int bit(std::uint8_t flags, std::uint8_t mask)
{
    return (flags & mask) ? 1 : 0;
}

// ---- the quit watch and the pump clock ----

std::atomic<bool> g_Terminating{false};
// The millisecond-clock time of the last event pump in CheckCancel, shared by every list.
std::atomic<std::uint32_t> g_LastPump{0};

// The application's quit signal sets the state too; installed once, on the GUI thread. (No
// application-wide event filter: it would sit in the path of every event of the program.)
void installQuitWatch()
{
    static std::once_flag once;
    QCoreApplication *app = QCoreApplication::instance();
    // Returns without using the once-flag, so a later call on the main thread with an application
    // still installs the watch.
    if (!app || !IsMainThread())
        return;
    std::call_once(once, [app] {
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { g_Terminating.store(true); });
    });
}

} // namespace

// ------------------------------------------------------------------------------------------
// Names

QString GetMailColumnName(TMailColumnType Kind, bool IncludeImages)
{
    // kColumnKeys is indexed by Kind, so the array must follow the enum's order from mcSubject to
    // mcFlagged.
    if (Kind < mcSubject || Kind > mcFlagged)
        return QString();
    // mcAttachment and every column after it give an empty name unless IncludeImages is set.
    if (Kind >= mcAttachment && !IncludeImages)
        return QString();
    return LangText(kFieldsSection, QString::fromLatin1(kColumnKeys[Kind]));
}

QString MailColumnIdent(TMailColumnType Kind)
{
    // The enum's key name through Qt's meta-enum. A value with no key gives an empty string.
    return QString::fromLatin1(QMetaEnum::fromType<TMailColumnType>().valueToKey(Kind));
}

TMailColumnType MailColumnFromIdent(const QString &Ident, bool *Ok)
{
    bool found = false;
    const int value = QMetaEnum::fromType<TMailColumnType>().keyToValue(Ident.toLatin1().constData(), &found);
    if (Ok)
        *Ok = found;
    // An unknown ident gives mcSubject and sets *Ok to false, so a caller can tell it from a real
    // "mcSubject".
    return found ? TMailColumnType(value) : mcSubject;
}

TMessageSort ColumnToMessageSort(TMailColumnType Kind)
{
    switch (Kind) {
    case mcSubject: return msSubject;
    case mcFromRealName: return msFromRealName;
    case mcFromEmail: return msFromEmail;
    case mcToRealName: return msToRealName;
    case mcToEmail: return msToEmail;
    case mcDateSent: return msDateSent;
    case mcDateReceived: return msDateReceived;
    // Size, attachment, priority and flag columns have no single sort of their own and map to
    // msColumns.
    default: return msColumns;
    }
}

// ------------------------------------------------------------------------------------------
// TMesgItem

TMesgItem::TMesgItem(TSyncItems *Owner) : TVirtItem(Owner) {}

TMesgItem::~TMesgItem() = default;

TSyncItem *TMesgItem::NewInstance(TSyncItems *Owner) const
{
    return new TMesgItem(Owner);
}

void TMesgItem::Assign(const TSyncItem *Source)
{
    // The base fields are always copied. The message fields are copied only when Source is a
    // TMesgItem. m_Listed is not copied, so the new row counts as unlisted until Notify lists it.
    TVirtItem::Assign(Source);
    const auto *other = dynamic_cast<const TMesgItem *>(Source);
    if (!other)
        return;
    Subject = other->Subject;
    m_SubjectKey = other->m_SubjectKey;
    m_SubjectGroup = other->m_SubjectGroup;
    m_KeyOf = other->m_KeyOf;
    FromRealName = other->FromRealName;
    ToRealName = other->ToRealName;
    FromEmail = other->FromEmail;
    ToEmail = other->ToEmail;
    MessageId = other->MessageId;
    InReplyTo = other->InReplyTo;
    References = other->References;
    Size = other->Size;
    DateSent = other->DateSent;
    DateReceived = other->DateReceived;
    Flags = other->Flags;
    Priority = other->Priority;
    QuotedPrintable = other->QuotedPrintable;
    KnownProps = other->KnownProps;
    // The old stream is dropped before the copy, so a source without a stream leaves this row
    // without one too.
    m_Stream.reset();
    if (const std::shared_ptr<TFastMemoryStream> source = other->m_Stream) {
        // Copied block by block without moving the source's position, which another reader
        // may be using.
        auto copy = std::make_shared<TFastMemoryStream>(TFastMemoryStream::CalcBlockSize(source->Size()));
        source->SaveToStream(*copy);
        copy->SetPosition(0);
        m_Stream = std::move(copy);
    }
}

QByteArray TMesgItem::ThreadRoot() const
{
    // The first id in References, taken as the thread's root.
    return ExtractFirstMessageId(QString::fromLatin1(References)).toLatin1();
}

QDateTime TMesgItem::DateSentTime() const
{
    // A date of 0 means unknown and gives an invalid QDateTime.
    return DateSent ? QDateTime::fromMSecsSinceEpoch(DateSent) : QDateTime();
}

QDateTime TMesgItem::DateReceivedTime() const
{
    return DateReceived ? QDateTime::fromMSecsSinceEpoch(DateReceived) : QDateTime();
}

TMesgItems *TMesgItem::MesgOwner() const
{
    return dynamic_cast<TMesgItems *>(Owner());
}

void TMesgItem::SetSubjectKey(TMesgSubjectKey Key, std::uint64_t Group)
{
    m_SubjectKey = std::move(Key);
    m_SubjectGroup = Group;
    m_KeyOf = Subject;
}

QString TMesgItem::SummaryCaption()
{
    {
        TReadLock lock(*this);
        const QString caption = Caption();
        if (!caption.isEmpty())
            return caption;
    }
    // On the main thread, while the list is still loading, no message is read and the caption
    // stays empty for a later call.
    TMesgItems *owner = MesgOwner();
    if (!owner || (IsMainThread() && owner->Loading()))
        return QString();
    try {
        // Most messages are sums up without the MIME library (a builder of the list's own needs
        // the parsed message).
        QString text;
        const QByteArray bytes = ReadRawMessage();
        if (!owner->OnSummaryText && MesgSummaryLight(bytes, MesgListSummaryLineChars, text)) {
            text.squeeze();
        } else {
            TMimeMessage msg;
            msg.Load(bytes, false);
            text = owner->SummaryText(msg);
        }
        {
            TWriteLock lock(*this);
            SetCaption(text);
        }
        // The CaptionBuilt hook runs only for captions built by the list's own summary code, not
        // for those built by an OnSummaryText handler.
        if (!owner->OnSummaryText)
            owner->CaptionBuilt(*this, text);
        // An EVoxtrailError leaves no caption stored, so the next call tries again.
        return text;
    } catch (const EVoxtrailError &) {
        // No text to sum up (the message is gone): no caption.
        return QString();
    }
}

QString TMesgItem::GetName() const
{
    QString subject = Subject;
    subject.replace(QLatin1String("re:"), QLatin1String("re "), Qt::CaseInsensitive);
    // Example: Subject "Re: Hi" on row 42 becomes MakeValidFileName("re  Hi") followed by "42".
    // The id keeps rows with the same subject apart.
    return MakeValidFileName(subject) + QString::number(Id());
}

void TMesgItem::Clear()
{
    // Takes no lock of its own; callers that share the row hold its write lock.
    Subject.clear();
    FromRealName.clear();
    ToRealName.clear();
    FromEmail.clear();
    ToEmail.clear();
    MessageId.clear();
    InReplyTo.clear();
    References.clear();
    Size = 0;
    DateSent = 0;
    DateReceived = 0;
    Flags = 0;
    Priority = mpNormal;
    QuotedPrintable = false;
    KnownProps = false;
    m_Stream.reset();
    SetCaption(QString());
}

void TMesgItem::WriteRawMessage(TStream &Stream)
{
    // The local shared_ptr keeps the stream alive for the whole copy, even if SetStream replaces
    // the row's stream meanwhile.
    const std::shared_ptr<TFastMemoryStream> stream = m_Stream;
    // A row without a stream of its own fails here. Rows kept elsewhere override this method.
    if (!stream)
        throw EMesgError(LangText(QStringLiteral("MesgItems"), QStringLiteral("NoSourceStream")));
    stream->SaveToStream(Stream);
}

QByteArray TMesgItem::ReadRawMessage()
{
    QByteArray bytes;
    // Goes through the virtual WriteRawMessage, so each kind of row supplies its own bytes.
    TByteArrayWriter writer(bytes);
    WriteRawMessage(writer);
    return bytes;
}

void TMesgItem::LoadIntoMessage(TMimeMessage &Msg, bool HeaderOnly)
{
    Msg.Clear();
    Msg.Load(ReadRawMessage(), HeaderOnly);
}

void TMesgItem::SaveToFile(const QString &FileName)
{
    try {
        // The file is created before the row's read lock is taken. Any failure from here on,
        // including one while writing, removes the file and passes the error on.
        TFileStream file(FileName, TFileStream::fmCreate);
        TReadLock lock(*this);
        WriteRawMessage(file);
    } catch (...) {
        // A message file that is only part of the message is worse than none.
        QFile::remove(FileName);
        throw;
    }
}

void TMesgItem::LoadFromStream(TStream &Stream)
{
    // Only the bytes from the current position to the end are taken. Size records that count, not
    // the whole stream.
    const std::int64_t start = Stream.Position();
    const std::int64_t count = Stream.Size() - start;
    auto raw = std::make_shared<TFastMemoryStream>(TFastMemoryStream::CalcBlockSize(count));
    if (count > 0)
        raw->CopyFrom(Stream, count);
    raw->SetPosition(0);
    TMimeMessage msg;
    // The copy is parsed before the row is touched, so a message that fails to parse leaves the
    // row as it was.
    msg.LoadFromStream(*raw, false);
    raw->SetPosition(0);
    // ParseMesgHeaders takes the row's write lock itself, so the size and stream are stored
    // afterwards under a second lock.
    ParseMesgHeaders(*this, msg);
    TWriteLock lock(*this);
    Size = count;
    m_Stream = std::move(raw);
}

std::shared_ptr<TFastMemoryStream> TMesgItem::GetStream()
{
    // A row without its own stream gets a fresh copy built by CreateStream on every call, and that
    // copy is never kept.
    if (std::shared_ptr<TFastMemoryStream> own = m_Stream)
        return own;
    return CreateStream();
}

std::shared_ptr<TFastMemoryStream> TMesgItem::CreateStream()
{
    // The block size is chosen from the row's recorded Size.
    auto stream = std::make_shared<TFastMemoryStream>(TFastMemoryStream::CalcBlockSize(Size));
    WriteRawMessage(*stream);
    stream->SetPosition(0);
    return stream;
}

void TMesgItem::SetStream(std::shared_ptr<TFastMemoryStream> Stream)
{
    m_Stream = std::move(Stream);
}

// ------------------------------------------------------------------------------------------
// Parsing and descriptors

void TMesgHeaderFields::Read(const TMimeMessage &Msg)
{
    ReadRawHeaders([&](const char *name) { return Msg.RawHeader(name); }, Msg.Charset());
    DateSent = Msg.DateMSecs();
    Priority = std::uint8_t(Msg.Priority());
    Attachments = Msg.HasAttachments();
}

void TMesgHeaderFields::ReadRawHeaders(const std::function<QByteArray(const char *)> &Header, const QString &Charset,
                                       bool ForRow)
{
    // An empty charset name, or one CharsetFromName does not know, falls back to the system
    // charset.
    TIdCharSet charset = Charset.isEmpty() ? TIdCharSet::csNone : CharsetFromName(Charset);
    if (charset == TIdCharSet::csNone)
        charset = DefaultSystemCharset();
    Subject = DecodeHeaderValue(Header("Subject"), charset);
    TWideIdEMailAddressList from;
    from.SetEMailAddresses(DecodeHeaderValue(Header("From"), charset));
    TWideIdEMailAddressList to;
    to.SetEMailAddresses(DecodeHeaderValue(Header("To"), charset));
    // Only the first address of From and of To is kept.
    FromRealName = from.Count() ? from.Items(0).Name() : QString();
    FromEmail = from.Count() ? from.Items(0).Address() : QString();
    ToRealName = to.Count() ? to.Items(0).Name() : QString();
    ToEmail = to.Count() ? to.Items(0).Address() : QString();

    // Ids are trimmed and lower-cased, so they compare regardless of case. Thread-Id is used when
    // there is no Message-ID.
    MessageId = Header("Message-ID").trimmed().toLower();
    if (MessageId.isEmpty())
        MessageId = Header("Thread-Id").trimmed().toLower();
    References = Header("References").trimmed().toLower();
    InReplyTo = Header("In-Reply-To").trimmed().toLower();
    // Example: with no In-Reply-To and References "<a@x> <b@x>", InReplyTo becomes the last id,
    // "<b@x>", and ThreadRoot below becomes the first, "<a@x>".
    if (InReplyTo.isEmpty() && !References.isEmpty())
        InReplyTo = ExtractLastMessageId(QString::fromLatin1(References)).toLatin1();
    ThreadRoot = ExtractFirstMessageId(QString::fromLatin1(References)).toLatin1();
    QuotedPrintable =
        Header("Content-Transfer-Encoding").trimmed().compare("quoted-printable", Qt::CaseInsensitive) == 0;
    // Without ForRow the texts stay uncompacted and no subject key is built.
    if (!ForRow)
        return;
    // Rows live as long as their list: their texts take no spare room.
    CompactTexts();
    SubjectKey = MesgSubjectKey(Subject);
}

void TMesgHeaderFields::CompactTexts()
{
    TTextPool &pool = TTextPool::Shared();
    for (QString *text : {&Subject, &FromRealName, &FromEmail, &ToRealName, &ToEmail}) {
        // Each text is squeezed and then handed to the shared TTextPool.
        text->squeeze();
        pool.Share(*text);
    }
    for (QByteArray *id : {&MessageId, &InReplyTo, &References, &ThreadRoot})
        id->squeeze();
}

void TMesgHeaderFields::Apply(TMesgItem &Row) const &
{
    // Works on a copy, so the source fields stay intact and can be applied again.
    TMesgHeaderFields(*this).Apply(Row);
}

void TMesgHeaderFields::Apply(TMesgItem &Row) &&
{
    Row.Subject = std::move(Subject);
    Row.SetSubjectKey(std::move(SubjectKey), SubjectGroup);
    Row.FromRealName = std::move(FromRealName);
    Row.FromEmail = std::move(FromEmail);
    Row.ToRealName = std::move(ToRealName);
    Row.ToEmail = std::move(ToEmail);
    Row.MessageId = std::move(MessageId);
    Row.InReplyTo = std::move(InReplyTo);
    Row.References = std::move(References);
    // A row whose properties are already known keeps its own sent date and priority.
    if (!Row.KnownProps) {
        Row.DateSent = DateSent;
        Row.Priority = Priority;
    }
    // Keeps only the row's mfSourceFlags bits and sets mfAttachment from the parsed message.
    // Clearing the caption makes SummaryCaption build it again.
    Row.Flags = std::uint8_t((Row.Flags & mfSourceFlags) | (Attachments ? mfAttachment : 0));
    Row.QuotedPrintable = QuotedPrintable;
    Row.SetCaption(QString());
}

void ParseMesgHeaders(TMesgItem &Row, const TMimeMessage &Msg)
{
    // Everything is worked out first; the row's lock is held only to store it.
    TMesgHeaderFields fields;
    fields.Read(Msg);
    TWriteLock lock(Row);
    fields.Apply(Row);
}

void FillFileDescriptor(const TMesgItem &Row, TFileDescriptor &Descriptor)
{
    const QDateTime now = QDateTime::currentDateTime();
    // A row with no sent or received date gets the current time in its place.
    Descriptor.CreationTime = Row.DateSent ? Row.DateSentTime() : now;
    Descriptor.LastWriteTime = Row.DateReceived ? Row.DateReceivedTime() : now;
    // A negative Size counts as 0. Example: 5,000,000,000 bytes gives FileSizeHigh 1 and
    // FileSizeLow 705,032,704.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(Row.Size, 0));
    Descriptor.FileSizeLow = std::uint32_t(size & 0xffffffffu);
    Descriptor.FileSizeHigh = std::uint32_t(size >> 32);
    Descriptor.Flags = TFileDescriptor::fdCreateTime | TFileDescriptor::fdWriteTime | TFileDescriptor::fdFileSize;
}

// ------------------------------------------------------------------------------------------
// Comparisons

namespace {

int compareRowSubjects(const TMesgItem &A, const TMesgItem &B)
{
    const TMesgSubjectKey *a = A.SubjectKey();
    const TMesgSubjectKey *b = B.SubjectKey();
    // Subject keys are used only when both rows have one; otherwise the subject texts are
    // compared.
    if (a && b)
        return CompareMesgSubjectKeys(A.Subject, *a, B.Subject, *b);
    return CompareMesgSubjects(A.Subject, B.Subject);
}

} // namespace

int CompareMesgField(const TMesgItem &A, const TMesgItem &B, TMailColumnType Kind)
{
    switch (Kind) {
    case mcSubject: return compareRowSubjects(A, B);
    // Names compare through the locale collator without case. E-mail addresses compare without
    // case for ASCII letters only.
    case mcFromRealName: return compareNames(A.FromRealName, B.FromRealName);
    case mcToRealName: return compareNames(A.ToRealName, B.ToRealName);
    case mcFromEmail: return compareAsciiNoCase(A.FromEmail, B.FromEmail);
    case mcToEmail: return compareAsciiNoCase(A.ToEmail, B.ToEmail);
    case mcDateSent: return sign(A.DateSent - B.DateSent);
    case mcDateReceived: return sign(A.DateReceived - B.DateReceived);
    case mcSize: return sign(A.Size - B.Size);
    // Rows without the bit sort before rows with it.
    case mcAttachment: return bit(A.Flags, mfAttachment) - bit(B.Flags, mfAttachment);
    // The operands are reversed, so the row with the larger Priority value sorts first.
    case mcPriority: return int(B.Priority) - int(A.Priority);
    case mcFlagged: return bit(A.Flags, mfFlagged) - bit(B.Flags, mfFlagged);
    }
    return 0;
}

// ------------------------------------------------------------------------------------------
// TMesgItems

TMesgItems::TMesgItems()
{
    // CreateItem makes TMesgItem rows unless a derived list replaces this factory.
    ItemClass = [](TSyncItems *owner) { return new TMesgItem(owner); };
    installQuitWatch();
}

TMesgItems::~TMesgItems()
{
    ReleaseObservers();
    // The base destructor would see only its own Notify.
    Clear();
}

void TMesgItems::Clear()
{
    // Also empties the parser's queue, so no queued row outlives the clear, and resets the batch
    // and flag counters.
    TWriteLock lock(*this);
    TVirtItems::Clear();
    m_SubjectGroups.Clear();
    if (TMesgRowQueue *queue = m_RowQueue.load())
        queue->ClearQueue();
    m_AddedCount.store(0);
    m_AttachCount.store(0);
    m_RepliedCount.store(0);
    m_FlaggedCount.store(0);
    m_UnsentCount.store(0);
    m_UnreadCount.store(0);
}

void TMesgItems::Insert(int Index, TSyncItem *Item)
{
    TWriteLock lock(*this);
    TVirtItems::Insert(Index, Item);
    RowsAdded(1);
}

bool TMesgItems::AddSorted(const std::vector<TSyncItem *> &Rows, const std::function<bool()> &StillWanted)
{
    // When InsertSorted gives up, false comes back and the added rows are not counted.
    if (!InsertSorted(Rows, StillWanted))
        return false;
    TWriteLock lock(*this);
    RowsAdded(int(Rows.size()));
    return true;
}

void TMesgItems::RowsAdded(int Rows)
{
    // fetch_add returns the earlier total, so adding Rows gives the new one. Example with a
    // RefreshRows of 100: batches of 60 and then 50 reach 110, which posts the notices and starts
    // counting from 0 again.
    if (m_AddedCount.fetch_add(Rows) + Rows > RefreshRows) {
        UpdateViewCount();
        // The first batch of a load: the view fits its columns to the first rows.
        if (Count() == m_AddedCount.load())
            PostNotice(WM_LV_FITCOLUMNS);
        m_AddedCount.store(0);
        PostNotice(WM_UPDATE_STATUSBAR);
    }
}

void TMesgItems::Notify(TSyncItem *Item, TListNotification Action)
{
    if (auto *row = dynamic_cast<TMesgItem *>(Item)) {
        // Every action other than lnAdded is taken as the row leaving the list.
        if (Action == lnAdded) {
            row->m_Listed = true;
            CountFlags(row->Flags, 1);
        } else {
            row->m_Listed = false;
            CountFlags(row->Flags, -1);
            // A deleted row may be freed below; the parser's queue must not keep it.
            if (TMesgRowQueue *queue = m_RowQueue.load())
                queue->Unqueue(row);
        }
    }
    TVirtItems::Notify(Item, Action);
}

void TMesgItems::CountFlags(std::uint8_t Flags, int Delta)
{
    // Each flag bit moves its own counter, so a row with several bits counts in each of them.
    if (Flags & mfAttachment)
        m_AttachCount.fetch_add(Delta);
    if (Flags & mfReplied)
        m_RepliedCount.fetch_add(Delta);
    if (Flags & mfFlagged)
        m_FlaggedCount.fetch_add(Delta);
    if (Flags & mfUnsent)
        m_UnsentCount.fetch_add(Delta);
    if (Flags & mfUnread)
        m_UnreadCount.fetch_add(Delta);
}

void TMesgItems::RecountFlags()
{
    TWriteLock lock(*this);
    m_AttachCount.store(0);
    m_RepliedCount.store(0);
    m_FlaggedCount.store(0);
    m_UnsentCount.store(0);
    m_UnreadCount.store(0);
    const int count = Count();
    for (int i = 0; i < count; ++i)
        CountFlags(static_cast<TMesgItem *>(Items(i))->Flags, 1);
}

void TMesgItems::SetRowFlags(TMesgItem *Row, std::uint8_t Flags)
{
    TWriteLock lock(*this);
    // Only listed rows are in the counters, so an unlisted row's flags can change without moving
    // them.
    if (Row->m_Listed)
        CountFlags(Row->Flags, -1);
    Row->Flags = Flags;
    if (Row->m_Listed)
        CountFlags(Row->Flags, 1);
}

int TMesgItems::CompareItems(const TSyncItem *A, const TSyncItem *B) const
{
    const auto &a = *static_cast<const TMesgItem *>(A);
    const auto &b = *static_cast<const TMesgItem *>(B);
    int r = 0;
    const auto fields = [&](std::initializer_list<TMailColumnType> kinds) {
        for (TMailColumnType kind : kinds)
            if ((r = CompareMesgField(a, b, kind)) != 0)
                return;
    };
    switch (m_Order.Sort) {
    // Walks the chosen columns until one tells the rows apart. Sort kinds not handled here leave r
    // at 0.
    case msColumns:
        for (TMailColumnType kind : m_Order.Columns)
            if ((r = CompareMesgField(a, b, kind)) != 0)
                break;
        break;
    case msSubject: r = compareRowSubjects(a, b); break;
    case msFrom: fields({mcFromRealName, mcFromEmail}); break;
    case msFromEmail: fields({mcFromEmail}); break;
    case msFromRealName: fields({mcFromRealName}); break;
    case msTo: fields({mcToRealName, mcToEmail}); break;
    case msToEmail: fields({mcToEmail}); break;
    case msToRealName: fields({mcToRealName}); break;
    case msDateSent: fields({mcDateSent}); break;
    case msDateReceived: fields({mcDateReceived}); break;
    }
    // Rows that are still equal are ordered by sent date. Invert then reverses the whole result,
    // the tie-break included.
    if (r == 0)
        r = CompareMesgField(a, b, mcDateSent);
    return m_Order.Invert ? -r : r;
}

namespace {

// A date as a hint word: unsigned order as the signed date's, for dates whose differences
// CompareMesgField works out without overflow.
void dateHint(std::int64_t Date, TSyncItems::TSortHint &Hint)
{
    constexpr std::int64_t Limit = std::int64_t(1) << 62;
    // Flipping the sign bit gives the unsigned words the signed order. Example: -1 becomes
    // 0x7FFF...FFFF and 0 becomes 0x8000...0000, so -1 still comes first.
    Hint.Words[0] = std::uint64_t(Date) ^ (std::uint64_t(1) << 63);
    // Outside ±2^62 the hint is marked unknown and the rows are compared in full.
    Hint.Known = Date > -Limit && Date < Limit ? 1 : 0;
}

} // namespace

bool TMesgItems::SortHint(const TSyncItem *Item, TSortHint &Hint) const
{
    const auto &row = *static_cast<const TMesgItem *>(Item);
    Hint = TSortHint();
    switch (m_Order.Sort) {
    case msSubject: {
        if (const TMesgSubjectKey *key = row.SubjectKey()) {
            const std::array<std::uint64_t, 4> words = MesgSubjectKeyHintWords(*key);
            std::copy(words.begin(), words.end(), Hint.Words);
            Hint.Known = std::uint8_t(MesgSubjectKeyOrderWords(*key));
            Hint.FarKnown = std::uint8_t(MesgSubjectKeyFarOrderWords(*key));
            Hint.Span = MesgSubjectKeySpan(*key);
        }
        // Rows of one subject text are equal by subject and ordered by date; whole threads
        // share a text, and their rows then need not be read.
        TSortHint date;
        dateHint(row.DateSent, date);
        if (date.Known) {
            // Numbered on the reading thread as a rule (NumberSubject); here when it was not.
            const std::uint64_t group = row.SubjectGroup();
            // With a known date, rows of one subject text share Group and are ordered by Tie.
            Hint.Group = group ? group : m_SubjectGroups.Of(row.Subject);
            Hint.Tie = date.Words[0];
        }
        break;
    }
    case msDateSent: dateHint(row.DateSent, Hint); break;
    case msDateReceived: dateHint(row.DateReceived, Hint); break;
    // Other orders give no hint, and every pair of rows is compared in full.
    default: return false;
    }
    if (m_Order.Invert) {
        // Inverting every word and the tie reverses the unsigned order to follow Invert. Group is
        // left as it is.
        for (std::uint64_t &word : Hint.Words)
            word = ~word;
        Hint.Tie = ~Hint.Tie;
    }
    return true;
}

void TMesgItems::NumberSubject(TMesgHeaderFields &Fields)
{
    // Only a list sorted by subject keeps the numbers (they cost a table of the texts).
    if (m_BySubject.load(std::memory_order_relaxed))
        Fields.SubjectGroup = m_SubjectGroups.Of(Fields.Subject);
}

TMesgSortOrder TMesgItems::SortOrder() const
{
    TReadLock lock(*this);
    return m_Order;
}

void TMesgItems::SetSortOrder(const TMesgSortOrder &Order)
{
    {
        TWriteLock lock(*this);
        m_Order = Order;
        // m_BySubject changes with the order, under the same lock, so the subject numbering
        // follows the sort.
        m_BySubject.store(Order.Sort == msSubject);
        Changed();
    }
    // Sorting starts only after the write lock above is released.
    SortAll();
}

void TMesgItems::SortAll()
{
    // Sort holds the write lock only to put the sorted rows in place.
    Sort();
}

int TMesgItems::IndexOfMessageId(const QByteArray &Id) const
{
    TReadLock lock(*this);
    const int count = Count();
    // A linear scan that returns the first match. Parsed ids are stored in lower case, so Id must
    // be lower case to match them.
    for (int i = 0; i < count; ++i)
        if (static_cast<const TMesgItem *>(Items(i))->MessageId == Id)
            return i;
    return -1;
}

TMesgItem *TMesgItems::AddFromItem(const TMesgItem *Row)
{
    // The row is built and filled outside the list's lock. Only Add and Resort run under it.
    auto *row = static_cast<TMesgItem *>(CreateItem());
    row->Assign(Row);
    TWriteLock lock(*this);
    Resort(Add(row));
    UpdateViewCount();
    return row;
}

TMesgItem *TMesgItems::AddFromStream(TStream &Stream)
{
    auto *row = static_cast<TMesgItem *>(CreateItem());
    try {
        row->LoadFromStream(Stream);
    } catch (...) {
        // A stream that fails to load frees the row, which was never listed, and the error passes
        // on.
        delete row;
        throw;
    }
    TWriteLock lock(*this);
    Resort(Add(row));
    UpdateViewCount();
    return row;
}

QString TMesgItems::Title() const
{
    TReadLock lock(*this);
    return m_Title;
}

void TMesgItems::SetTitle(const QString &Title)
{
    TWriteLock lock(*this);
    m_Title = Title;
}

void TMesgItems::SetLoading(bool Value)
{
    // Any pending stop request is cleared both when a load starts and when it ends.
    m_StopRequest.store(false);
    m_Loading.store(Value);
}

void TMesgItems::Cancel()
{
    // A Cancel while nothing is loading is dropped, so it cannot stop the next load.
    if (m_Loading.load())
        m_StopRequest.store(true);
}

bool TMesgItems::ApplicationTerminating()
{
    // Also true once Qt itself is closing down, even if the quit watch was never installed.
    return g_Terminating.load() || QCoreApplication::closingDown();
}

void TMesgItems::SetApplicationTerminating(bool Value)
{
    g_Terminating.store(Value);
}

void TMesgItems::ResetPumpClock()
{
    g_LastPump.store(MillisecondClock());
}

bool TMesgItems::CheckCancel(std::uint32_t IntervalMs)
{
    const auto stopped = [this] { return m_StopRequest.load() || ApplicationTerminating(); };
    if (stopped())
        return true;
    // With IntervalMs 0 every call pumps events. Otherwise a pump happens only when more than
    // IntervalMs has passed since the last one by any list.
    if (IntervalMs != 0 && MillisecondClock() - g_LastPump.load() <= IntervalMs)
        return false;
    // Each pass handles what is pending now; the bound keeps a source that posts without end
    // (a zero timer) from holding the load for ever.
    for (int pass = 0; pass < 64 && !stopped(); ++pass)
        if (!ProcessOneMessage())
            break;
    g_LastPump.store(MillisecondClock());
    // The stop state is checked again after the pump, because pending events may have asked to
    // cancel.
    return stopped();
}

void TMesgItems::DoProgress(int Current, int Maximum)
{
    if (OnProgress)
        OnProgress(this, Current, Maximum);
}

QString TMesgItems::SummaryText(const TMimeMessage &Msg)
{
    // Squeezed whichever way the text was built, because the row keeps it as its caption.
    QString text = OnSummaryText ? OnSummaryText(Msg) : MesgSummaryText(Msg, {}, MesgListSummaryLineChars);
    text.squeeze(); // kept by the row for as long as the list lives
    return text;
}

bool TMesgItems::CachedRow(const TMesgItem &, TMesgHeaderFields &, QString &)
{
    // This list keeps no cached rows, so every row is read and parsed.
    return false;
}

// Does nothing in this list.
void TMesgItems::RowRead(const TMesgItem &, const TMesgHeaderFields &)
{
}

// Does nothing in this list.
void TMesgItems::CaptionBuilt(TMesgItem &, const QString &)
{
}
