#include "store/MesgRowReader.h"

#include "platform/MessageHeaderScan.h"
#include "platform/mailstore.h"
#include "store/MesgSummary.h"
#include "store/MesgUtils.h"
#include "store/MimeCoders.h"
#include "store/Utf16Funcs.h"
#include "store/MimeMessage.h"

#include <QDataStream>
#include <QtEndian>
#include <QIODevice>

#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// One header field of a block: its name and its raw value (the folded lines after the colon).
struct THeaderField
{
    QByteArrayView Name;
    QByteArrayView Raw;
};

// A header block that needs no mending, and where the part's body begins.
struct THeaderBlock
{
    std::vector<THeaderField> Fields;
    qsizetype BodyStart = 0;
    bool Ended = false; // an empty line ends it (not the end of the data)

    // The first value of that name, unfolded and trimmed (as TMimeMessage::RawHeader). Borrowed:
    // a value of one line is not copied but points into the message's bytes, for a caller done
    // with it (and all it made of it) while they are there; a row's record is made from many
    // values, most of them looked at once and dropped.
    QByteArray Value(QByteArrayView Name, bool Borrowed = false) const
    {
        for (const THeaderField &field : Fields)
            if (field.Name.size() == Name.size() && field.Name.compare(Name, Qt::CaseInsensitive) == 0) {
                // Most values are one line: the trimmed line, copied once.
                const QByteArrayView line = field.Raw.trimmed();
                if (!line.isEmpty() && !line.contains('\n') && !line.contains('\r'))
                    return Borrowed ? QByteArray::fromRawData(line.data(), line.size()) : line.toByteArray();
                QByteArray value;
                value.reserve(field.Raw.size());
                for (char c : field.Raw)
                    if (c != '\r' && c != '\n')
                        value += c;
                return value.trimmed();
            }
        return {};
    }
};

// The line at Pos of [.., End): its length without the line break, and where the next begins.
qsizetype lineAt(const char *Data, qsizetype Pos, qsizetype End, qsizetype &Next)
{
    const void *lf = std::memchr(Data + Pos, '\n', size_t(End - Pos));
    const qsizetype stop = lf ? static_cast<const char *>(lf) - Data : End;
    Next = lf ? stop + 1 : End;
    qsizetype length = stop - Pos;
    if (length > 0 && Data[Pos + length - 1] == '\r')
        --length;
    return length;
}

// A field's name ends right at its colon (a blank before the colon is left to the full parse).
qsizetype fieldNameLength(const char *Line, qsizetype Length)
{
    qsizetype i = 0;
    while (i < Length && Line[i] > ' ' && Line[i] < 127 && Line[i] != ':')
        ++i;
    return i > 0 && i < Length && Line[i] == ':' ? i : -1;
}

// The block from Pos: fields and their continuation lines up to an empty line (or the end).
// Nothing when a line is neither, or the block holds a NUL.
std::optional<THeaderBlock> scanHeaderBlock(const char *Data, qsizetype Pos, qsizetype End)
{
    THeaderBlock block;
    block.Fields.reserve(16); // a message's header block mostly has about as many fields: one allocation
    qsizetype fieldEnd = Pos; // the end of the last field's last line, before its line break
    qsizetype next = Pos;
    for (; Pos < End; Pos = next) {
        const qsizetype length = lineAt(Data, Pos, End, next);
        if (std::memchr(Data + Pos, '\0', size_t(length)))
            return std::nullopt;
        if (length == 0) {
            block.BodyStart = next;
            block.Ended = true;
            break;
        }
        const char first = Data[Pos];
        if (first == ' ' || first == '\t') {
            if (block.Fields.empty())
                return std::nullopt;
        } else {
            const qsizetype name = fieldNameLength(Data + Pos, length);
            if (name < 0)
                return std::nullopt;
            if (!block.Fields.empty())
                block.Fields.back().Raw = QByteArrayView(block.Fields.back().Raw.data(), Data + fieldEnd);
            block.Fields.push_back({QByteArrayView(Data + Pos, name), QByteArrayView(Data + Pos + name + 1, 0)});
        }
        fieldEnd = Pos + length;
    }
    if (Pos >= End)
        block.BodyStart = End;
    if (block.Fields.empty())
        return std::nullopt;
    block.Fields.back().Raw = QByteArrayView(block.Fields.back().Raw.data(), Data + fieldEnd);
    return block;
}

// A Content-Type or Content-Disposition value: its first token (lower-case) and its simple
// parameters. Nothing for what needs a real parser: comments, encoded or continued (RFC 2231)
// parameters, a type without a subtype.
struct TFieldValue
{
    QByteArray Token;
    std::vector<std::pair<QByteArray, QByteArray>> Params;

    QByteArray Param(QByteArrayView Name) const
    {
        for (const auto &[name, value] : Params)
            if (QByteArrayView(name).compare(Name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

std::optional<TFieldValue> parseFieldValue(const QByteArray &Value)
{
    if (Value.contains('(') || Value.contains('*') || Value.contains("=?"))
        return std::nullopt;
    TFieldValue result;
    qsizetype pos = Value.indexOf(';');
    result.Token = Value.left(pos < 0 ? Value.size() : pos).trimmed().toLower();
    while (pos >= 0 && pos < Value.size()) {
        ++pos; // past ';'
        const qsizetype eq = Value.indexOf('=', pos);
        if (eq < 0) {
            if (!Value.mid(pos).trimmed().isEmpty())
                return std::nullopt;
            break;
        }
        const QByteArray name = Value.mid(pos, eq - pos).trimmed();
        if (name.isEmpty() || name.contains(';') || name.contains('"'))
            return std::nullopt;
        qsizetype p = eq + 1;
        while (p < Value.size() && (Value[p] == ' ' || Value[p] == '\t'))
            ++p;
        QByteArray value;
        if (p < Value.size() && Value[p] == '"') {
            const qsizetype close = Value.indexOf('"', p + 1);
            if (close < 0 || Value.mid(p + 1, close - p - 1).contains('\\'))
                return std::nullopt;
            value = Value.mid(p + 1, close - p - 1);
            p = close + 1;
            while (p < Value.size() && (Value[p] == ' ' || Value[p] == '\t'))
                ++p;
            if (p < Value.size() && Value[p] != ';')
                return std::nullopt;
        } else {
            const qsizetype semi = Value.indexOf(';', p);
            value = Value.mid(p, (semi < 0 ? Value.size() : semi) - p).trimmed();
            if (value.contains(' ') || value.contains('"'))
                return std::nullopt;
            p = semi < 0 ? Value.size() : semi;
        }
        result.Params.emplace_back(name, value);
        pos = p;
    }
    return result;
}

// The Content-Type of a block ("text/plain" when none) split into type and subtype.
struct TContentType
{
    QByteArray Type, Subtype;
    TFieldValue Value;
};

std::optional<TContentType> contentTypeOf(const THeaderBlock &Block)
{
    const QByteArray raw = Block.Value("Content-Type", true);
    if (raw.isEmpty())
        return TContentType{"text", "plain", {}};
    std::optional<TFieldValue> value = parseFieldValue(raw);
    if (!value)
        return std::nullopt;
    const qsizetype slash = value->Token.indexOf('/');
    if (slash <= 0 || slash + 1 == value->Token.size())
        return std::nullopt;
    TContentType type{value->Token.left(slash).trimmed(), value->Token.mid(slash + 1).trimmed(), std::move(*value)};
    for (const QByteArray &piece : {type.Type, type.Subtype})
        for (char c : piece)
            if (c <= ' ' || c >= 127 || c == '/')
                return std::nullopt;
    return type;
}

// An attachment as TMimePart::IsAttachment counts one, from a leaf's headers.
std::optional<bool> leafIsAttachment(const THeaderBlock &Block, const TContentType &Type)
{
    if (Type.Type != "text")
        return true; // attached messages included
    const QByteArray disposition = Block.Value("Content-Disposition", true);
    if (!disposition.isEmpty()) {
        const std::optional<TFieldValue> value = parseFieldValue(disposition);
        if (!value)
            return std::nullopt;
        if (value->Token == "attachment")
            return true;
    }
    return !AttachmentFileName(Block.Value("Content-Type", true), disposition).isEmpty();
}

// Whether a line is a boundary line of Boundary: 1 a part follows, 2 the closing one, 0 none.
// -1 for a line that merely begins like one (left to the full parse).
int boundaryLine(const char *Line, qsizetype Length, const QByteArray &Boundary)
{
    if (Length < Boundary.size() + 2 || Line[0] != '-' || Line[1] != '-'
        || std::memcmp(Line + 2, Boundary.constData(), size_t(Boundary.size())) != 0)
        return 0;
    QByteArrayView rest(Line + 2 + Boundary.size(), Length - 2 - Boundary.size());
    int kind = 1;
    if (rest.startsWith("--")) {
        kind = 2;
        rest = rest.sliced(2);
    }
    for (char c : rest)
        if (c != ' ' && c != '\t')
            return -1;
    return kind;
}

// What the parts read so far say about attachments. Unread: the bytes read do not decide it
// (the rest of the file does).
enum class TAttachmentAnswer { No, Yes, Declined, Unread };

TAttachmentAnswer answerOf(std::optional<bool> Decided)
{
    return !Decided ? TAttachmentAnswer::Declined : *Decided ? TAttachmentAnswer::Yes : TAttachmentAnswer::No;
}

TAttachmentAnswer hasAttachment(const char *Data, const THeaderBlock &Block, qsizetype End, int Depth, bool Cut);

// Where a Cut reading of a message's multipart body stopped, so that the next reading, given more
// of the same file, goes on from there rather than from the start: the lines before Pos hold no
// boundary but those of the parts before PartStart, none of which is an attachment (Found: there
// is such a part); OpenPartNo: the part begun at PartStart has been read as no attachment.
struct TScanResume
{
    qsizetype Pos = 0; // 0: nothing read yet
    qsizetype PartStart = -1;
    bool Found = false;
    bool OpenPartNo = false;

    // Kept by the store between its readings of one file as one number (0: nothing read yet).
    static TScanResume FromNote(std::uint64_t Note)
    {
        TScanResume r;
        r.Pos = qsizetype(Note & 0x7fffffffu);
        r.PartStart = qsizetype((Note >> 31) & 0x7fffffffu) - 1;
        r.Found = (Note >> 62) & 1u;
        r.OpenPartNo = (Note >> 63) & 1u;
        return r;
    }
    // 0 (read from the start again) for a position too far for the number.
    std::uint64_t Note() const
    {
        if (Pos <= 0 || Pos > 0x7fffffff || PartStart + 1 > 0x7fffffff)
            return 0;
        return std::uint64_t(Pos) | std::uint64_t(PartStart + 1) << 31 | std::uint64_t(Found) << 62
               | std::uint64_t(OpenPartNo) << 63;
    }
};

// The parts of a multipart body [Pos, End): whether one is an attachment. Cut: the data ends at
// End in the middle of the body (End is the end of a line), and what follows is not read yet:
// a part whose header block is complete and names an attachment decides it already, as the whole
// file would (no byte of its body changes its headers); otherwise the answer is Unread, and
// what the whole file would decline is declined here as soon as it is seen.
// Resume (with Cut only): where an earlier reading of a shorter start of the same bytes stopped;
// it goes on from there, and notes where this one stops.
TAttachmentAnswer multipartHasAttachment(const char *Data, const TContentType &Type, qsizetype Pos, qsizetype End,
                                         int Depth, bool Cut, TScanResume *Resume = nullptr)
{
    const QByteArray boundary = Type.Value.Param("boundary");
    if (boundary.isEmpty() || Type.Subtype == "digest" || Depth > 8)
        return TAttachmentAnswer::Declined;
    qsizetype partStart = -1;
    bool found = false;
    bool openPartNo = false;
    if (Resume && Resume->Pos > Pos && Resume->Pos <= End) {
        Pos = Resume->Pos;
        partStart = Resume->PartStart;
        found = Resume->Found;
        openPartNo = Resume->OpenPartNo;
    }
    // Only a line that begins with the boundary's dashes and text can be a boundary line: the
    // lines between are passed over in one search, not looked at one by one.
    const QByteArray lineStart = "\n--" + boundary;
    for (qsizetype next; Pos < End; Pos = next) {
        if (!QByteArrayView(Data + Pos, End - Pos).startsWith(QByteArrayView(lineStart).sliced(1))) {
            const void *hit = ::memmem(Data + Pos, size_t(End - Pos), lineStart.constData(), size_t(lineStart.size()));
            if (!hit)
                break;
            Pos = static_cast<const char *>(hit) - Data + 1;
        }
        const qsizetype length = lineAt(Data, Pos, End, next);
        const int kind = boundaryLine(Data + Pos, length, boundary);
        if (kind < 0)
            return TAttachmentAnswer::Declined;
        if (kind == 0)
            continue;
        if (partStart >= 0 && openPartNo) {
            // Read as no attachment already: its header block is all that decides that.
            found = true;
        } else if (partStart >= 0) {
            // The line break before the boundary belongs to the boundary.
            qsizetype partEnd = Pos;
            if (partEnd > partStart && Data[partEnd - 1] == '\n')
                --partEnd;
            if (partEnd > partStart && Data[partEnd - 1] == '\r')
                --partEnd;
            std::optional<THeaderBlock> part = scanHeaderBlock(Data, partStart, partEnd);
            if (!part)
                return TAttachmentAnswer::Declined; // a part without headers or with odd ones
            const TAttachmentAnswer attachment = hasAttachment(Data, *part, partEnd, Depth + 1, false);
            if (attachment != TAttachmentAnswer::No)
                return attachment;
            found = true;
        }
        if (kind == 2)
            return found ? TAttachmentAnswer::No : TAttachmentAnswer::Declined;
        partStart = next;
        openPartNo = false;
    }
    if (!Cut)
        return TAttachmentAnswer::Declined; // no closing boundary
    const auto unread = [&] {
        if (Resume)
            *Resume = {End, partStart, found, openPartNo};
        return TAttachmentAnswer::Unread;
    };
    if (partStart < 0 || partStart >= End || openPartNo)
        return unread(); // no part's header read yet, or the part being read is no attachment
    // The part being read: its lines so far are those the whole file gives it (none is a
    // boundary), so a header block that is complete here is the part's header block.
    const std::optional<THeaderBlock> part = scanHeaderBlock(Data, partStart, End);
    if (!part)
        return TAttachmentAnswer::Declined;
    if (!part->Ended)
        return unread();
    const TAttachmentAnswer attachment = hasAttachment(Data, *part, End, Depth + 1, true);
    // No attachment in it: the parts after it decide.
    if (attachment != TAttachmentAnswer::No)
        return attachment;
    openPartNo = true;
    return unread();
}

TAttachmentAnswer hasAttachment(const char *Data, const THeaderBlock &Block, const TContentType &Type, qsizetype End,
                                int Depth, bool Cut, TScanResume *Resume = nullptr)
{
    if (Type.Type == "multipart")
        return multipartHasAttachment(Data, Type, Block.BodyStart, End, Depth, Cut, Resume);
    return answerOf(leafIsAttachment(Block, Type));
}

TAttachmentAnswer hasAttachment(const char *Data, const THeaderBlock &Block, qsizetype End, int Depth, bool Cut)
{
    const std::optional<TContentType> type = contentTypeOf(Block);
    if (!type)
        return TAttachmentAnswer::Declined;
    return hasAttachment(Data, Block, *type, End, Depth, Cut);
}

// As TMimeMessage::Priority.
std::uint8_t priorityOf(const THeaderBlock &Block)
{
    const QByteArray x = Block.Value("X-Priority", true);
    if (!x.isEmpty() && x[0] >= '1' && x[0] <= '5')
        return std::uint8_t(x[0] - '1');
    for (const char *name : {"Importance", "Priority", "X-MSMail-Priority"}) {
        const QByteArray value = Block.Value(name, true).toLower();
        if (value.startsWith("high") || value.startsWith("urgent"))
            return mpHigh;
        if (value.startsWith("low") || value.startsWith("non-urgent"))
            return mpLow;
    }
    return mpNormal;
}

} // namespace

namespace {

// The message's header block (after a first mbox "From " line), when it needs no mending.
std::optional<THeaderBlock> messageHeaderBlock(const QByteArray &Bytes)
{
    const char *data = Bytes.constData();
    const qsizetype end = Bytes.size();
    if (end == 0)
        return std::nullopt;
    qsizetype start = 0;
    qsizetype next;
    const qsizetype length = lineAt(data, 0, end, next);
    if (IsLooseMboxFromLine(data, length))
        start = next; // a header must follow, or the block is declined
    return scanHeaderBlock(data, start, end);
}

} // namespace

namespace {

// The light reader's row from the message's header block, scanned already, and the message's
// bytes up to End (Cut: the file goes on after End, which ends a line; see
// multipartHasAttachment). True when the row is read; false when the light reader declines it
// or, Cut, the bytes read do not decide it. ForRow as TMesgHeaderFields::ReadRawHeaders.
bool readRowLight(const QByteArray &Bytes, qsizetype End, bool Cut, const std::optional<THeaderBlock> &block,
                  TMesgHeaderFields &Fields, bool ForRow, TScanResume *Resume = nullptr)
{
    if (!block)
        return false;
    const std::optional<TContentType> type = contentTypeOf(*block);
    if (!type)
        return false;
    const TAttachmentAnswer attachment = hasAttachment(Bytes.constData(), *block, *type, End, 0, Cut, Resume);
    if (attachment != TAttachmentAnswer::Yes && attachment != TAttachmentAnswer::No)
        return false;
    // A row's fields are kept by the row, a record's are written into it at once.
    Fields.ReadRawHeaders([&](const char *name) { return block->Value(name, !ForRow); },
                          QString::fromUtf8(type->Value.Param("charset")), ForRow);
    const QByteArray date = block->Value("Date", true);
    Fields.DateSent = date.isEmpty() ? 0 : ParseMailDate(std::string_view(date.constData(), size_t(date.size())));
    Fields.Priority = priorityOf(*block);
    Fields.Attachments = attachment == TAttachmentAnswer::Yes;
    return true;
}

bool readRowLight(const QByteArray &Bytes, const std::optional<THeaderBlock> &block, TMesgHeaderFields &Fields,
                  bool ForRow)
{
    return readRowLight(Bytes, Bytes.size(), false, block, Fields, ForRow);
}

bool readRowFromHead(const QByteArray &Head, TMesgHeaderFields &Fields, bool ForRow, TScanResume *Resume = nullptr)
{
    // A single part's row comes from its header block alone; a multipart one's from the parts
    // read so far when they decide the attachment mark.
    const std::optional<THeaderBlock> block = messageHeaderBlock(Head);
    if (!block || !block->Ended)
        return false;
    // Only whole lines count: the last one read may go on (a boundary line cut short is none).
    return readRowLight(Head, Head.lastIndexOf('\n') + 1, true, block, Fields, ForRow, Resume);
}

} // namespace

bool ReadMesgRowLight(const QByteArray &Bytes, TMesgHeaderFields &Fields)
{
    return readRowLight(Bytes, messageHeaderBlock(Bytes), Fields, true);
}

bool ReadMesgRowFromHead(const QByteArray &Head, TMesgHeaderFields &Fields)
{
    return readRowFromHead(Head, Fields, true);
}

void ReadMesgRowFull(const QByteArray &Bytes, TMesgHeaderFields &Fields)
{
    std::unique_ptr<TMimeMessage> msg = TMimeMessage::ParseForReading(Bytes);
    if (!msg)
        msg = std::make_unique<TMimeMessage>();
    Fields.Read(*msg);
}

bool ReadMesgRow(const QByteArray &Bytes, TMesgHeaderFields &Fields)
{
    if (ReadMesgRowLight(Bytes, Fields))
        return true;
    Fields = TMesgHeaderFields();
    ReadMesgRowFull(Bytes, Fields);
    return false;
}

namespace {

// Quoted-printable as written by the book: "=XX" and soft line breaks. Any other "=" is
// damage, which the full parse's lenient decoder handles its own way: declined. This is not
// DecodeQuotedPrintableWord on purpose: that one reads "_" as a blank and keeps a stray "=",
// which in a body would make this quick road show other text than the full parse.
bool decodeQuotedPrintable(QByteArray &Text)
{
    QByteArray out;
    out.reserve(Text.size());
    const qsizetype n = Text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = Text[i];
        if (c != '=') {
            out += c;
            continue;
        }
        if (i + 1 < n && Text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (i + 2 < n && Text[i + 1] == '\r' && Text[i + 2] == '\n') {
            i += 2;
            continue;
        }
        const int high = i + 1 < n ? HexDigitValue(Text[i + 1]) : -1;
        const int low = i + 2 < n ? HexDigitValue(Text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return false;
        out += char(high * 16 + low);
        i += 2;
    }
    Text = out;
    return true;
}

// Base64 of whole lines of the alphabet, padded only at the end; anything else is declined.
bool decodeBase64Body(QByteArray &Text)
{
    QByteArray clean;
    clean.reserve(Text.size());
    for (char c : Text) {
        if (c == '\r' || c == '\n')
            continue;
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return false;
        clean += c;
    }
    QByteArray decoded;
    if (!clean.isEmpty() && !DecodeBase64Strict(clean, decoded))
        return false;
    Text = decoded;
    return true;
}

} // namespace

bool MesgSummaryLight(const QByteArray &Bytes, int MaxLineChars, QString &Caption)
{
    const std::optional<THeaderBlock> block = messageHeaderBlock(Bytes);
    if (!block)
        return false;
    const std::optional<TContentType> type = contentTypeOf(*block);
    if (!type || type->Type != "text" || type->Subtype == "html")
        return false;
    const QByteArray encoding = block->Value("Content-Transfer-Encoding").toLower();
    QByteArray body = Bytes.mid(block->BodyStart);
    if (encoding == "quoted-printable") {
        if (!decodeQuotedPrintable(body))
            return false;
    } else if (encoding == "base64") {
        if (!decodeBase64Body(body))
            return false;
    } else if (!encoding.isEmpty() && encoding != "7bit" && encoding != "8bit") {
        return false;
    }
    // A text part that is an attachment (a disposition or a file name) is no body.
    const std::optional<bool> attachment = leafIsAttachment(*block, *type);
    if (!attachment || *attachment)
        return false;
    const QByteArray charsetName = type->Value.Param("charset");
    TIdCharSet charset = charsetName.isEmpty() ? TIdCharSet::csNone : CharsetFromName(QString::fromUtf8(charsetName));
    if (charset == TIdCharSet::csNone)
        charset = DefaultSystemCharset();
    const QByteArray date = block->Value("Date");
    const qint64 sent = date.isEmpty() ? 0 : ParseMailDate(std::string_view(date.constData(), size_t(date.size())));
    const QString header = SummaryHeaderText(
        DecodeHeaderValue(block->Value("From"), charset), DecodeHeaderValue(block->Value("To"), charset),
        DecodeHeaderValue(block->Value("Subject"), charset),
        sent ? FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromMSecsSinceEpoch(sent, Qt::UTC)) : QString());
    Caption = SummaryText(header, SplitBodyLines(CharsetToWideAutoRus(body, charset)), {}, MaxLineChars);
    return true;
}

namespace {

constexpr quint8 kRowRecordVersion = 1;

} // namespace

namespace {

// Writes a record's values as QDataStream (Qt_6_0, big-endian) writes them, straight into its
// bytes: the store makes a record per message it first meets, and the stream's device costs
// more than the values.
class TRecordWriter
{
public:
    explicit TRecordWriter(qsizetype Reserve) { m_Record.reserve(Reserve); }

    void Write(quint8 Value) { m_Record.append(char(Value)); }
    void Write(bool Value) { Write(quint8(Value ? 1 : 0)); }
    void Write(qint64 Value)
    {
        char bytes[8];
        qToBigEndian<qint64>(Value, bytes);
        m_Record.append(bytes, 8);
    }
    void Write(const QString &Value)
    {
        if (Value.isNull()) {
            length(0xffffffffu);
            return;
        }
        length(quint32(Value.size() * 2));
        const qsizetype at = m_Record.size();
        m_Record.resize(at + Value.size() * 2);
        qToBigEndian<char16_t>(Value.utf16(), Value.size(), m_Record.data() + at);
    }
    void Write(const QByteArray &Value)
    {
        if (Value.isNull()) {
            length(0xffffffffu);
            return;
        }
        length(quint32(Value.size()));
        m_Record.append(Value);
    }
    QByteArray Take() { return std::move(m_Record); }

private:
    void length(quint32 Bytes)
    {
        char bytes[4];
        qToBigEndian<quint32>(Bytes, bytes);
        m_Record.append(bytes, 4);
    }

    QByteArray m_Record;
};

} // namespace

QByteArray EncodeMesgRowRecord(const TMesgHeaderFields &Fields, const QString &Caption)
{
    const qsizetype texts = Fields.Subject.size() + Fields.FromRealName.size() + Fields.FromEmail.size()
                            + Fields.ToRealName.size() + Fields.ToEmail.size() + Caption.size();
    const qsizetype ids = Fields.MessageId.size() + Fields.InReplyTo.size() + Fields.References.size()
                          + Fields.ThreadRoot.size();
    TRecordWriter out(1 + 10 * 4 + 2 * texts + ids + 8 + 3);
    out.Write(kRowRecordVersion);
    for (const QString *text : {&Fields.Subject, &Fields.FromRealName, &Fields.FromEmail, &Fields.ToRealName,
                                &Fields.ToEmail})
        out.Write(*text);
    for (const QByteArray *id : {&Fields.MessageId, &Fields.InReplyTo, &Fields.References, &Fields.ThreadRoot})
        out.Write(*id);
    out.Write(qint64(Fields.DateSent));
    out.Write(quint8(Fields.Priority));
    out.Write(Fields.Attachments);
    out.Write(Fields.QuotedPrintable);
    out.Write(Caption);
    return out.Take();
}

namespace {

// The fields of a record up to its caption, which is left unread in the stream.
bool decodeRecordFields(QDataStream &In, TMesgHeaderFields &Fields)
{
    In.setVersion(QDataStream::Qt_6_0);
    quint8 version = 0;
    In >> version;
    if (version != kRowRecordVersion)
        return false;
    qint64 sent = 0;
    quint8 priority = 0;
    In >> Fields.Subject >> Fields.FromRealName >> Fields.FromEmail >> Fields.ToRealName >> Fields.ToEmail
        >> Fields.MessageId >> Fields.InReplyTo >> Fields.References >> Fields.ThreadRoot >> sent >> priority
        >> Fields.Attachments >> Fields.QuotedPrintable;
    if (In.status() != QDataStream::Ok)
        return false;
    Fields.DateSent = sent;
    Fields.Priority = priority;
    Fields.CompactTexts();
    Fields.SubjectKey = MesgSubjectKey(Fields.Subject);
    return true;
}

} // namespace

bool DecodeMesgRowRecord(const QByteArray &Record, TMesgHeaderFields &Fields, QString &Caption)
{
    QDataStream in(Record);
    if (!decodeRecordFields(in, Fields))
        return false;
    in >> Caption;
    return in.status() == QDataStream::Ok && in.atEnd();
}

namespace {

// Reads a record's values as QDataStream (Qt_6_0, big-endian) writes them, straight from its
// bytes: a list decodes a record per row, and the stream's device and checks per value cost more
// than the values. Each value read gives what QDataStream's operator>> gives, null and empty
// texts alike; false once the record ends early or holds what such a stream never writes.
class TRecordReader
{
public:
    explicit TRecordReader(const QByteArray &Record) : m_At(Record.constData()), m_End(m_At + Record.size()) {}

    bool AtEnd() const { return m_At == m_End; }

    bool Read(quint8 &Value)
    {
        if (m_End - m_At < 1)
            return false;
        Value = quint8(*m_At++);
        return true;
    }
    bool Read(bool &Value)
    {
        quint8 byte = 0;
        if (!Read(byte))
            return false;
        Value = byte != 0;
        return true;
    }
    bool Read(qint64 &Value)
    {
        if (m_End - m_At < 8)
            return false;
        Value = qFromBigEndian<qint64>(m_At);
        m_At += 8;
        return true;
    }
    bool Read(QString &Value)
    {
        quint32 bytes = 0;
        if (!length(bytes))
            return false;
        if (bytes == 0xffffffffu) {
            Value = QString();
            return true;
        }
        if (bytes == 0) {
            Value = QString(QLatin1StringView(""));
            return true;
        }
        if ((bytes & 1) || quint64(m_End - m_At) < bytes)
            return false;
        Value = QString(qsizetype(bytes / 2), Qt::Uninitialized);
        qFromBigEndian<char16_t>(m_At, qsizetype(bytes / 2), Value.data());
        m_At += bytes;
        return true;
    }
    bool Read(QByteArray &Value)
    {
        quint32 bytes = 0;
        if (!length(bytes))
            return false;
        if (bytes == 0xffffffffu) {
            Value = QByteArray();
            return true;
        }
        if (quint64(m_End - m_At) < bytes)
            return false;
        Value = QByteArray(m_At, qsizetype(bytes)); // 0 bytes: empty, not null, as the stream gives
        m_At += bytes;
        return true;
    }
    // Passes over a text; NonEmpty: it holds a code unit.
    bool SkipString(bool &NonEmpty)
    {
        quint32 bytes = 0;
        if (!length(bytes))
            return false;
        NonEmpty = false;
        if (bytes == 0xffffffffu)
            return true;
        if ((bytes & 1) || quint64(m_End - m_At) < bytes)
            return false;
        m_At += bytes;
        NonEmpty = bytes > 0;
        return true;
    }

private:
    // A text's or byte array's length: all ones for a null one; the longer forms that follow
    // 0xfffffffe are not written by the layout version records use.
    bool length(quint32 &Bytes)
    {
        if (m_End - m_At < 4)
            return false;
        Bytes = qFromBigEndian<quint32>(m_At);
        m_At += 4;
        return Bytes != 0xfffffffeu;
    }

    const char *m_At;
    const char *const m_End;
};

} // namespace

bool DecodeMesgRowFields(const QByteArray &Record, TMesgHeaderFields &Fields, bool &HasCaption)
{
    TRecordReader in(Record);
    quint8 version = 0;
    if (!in.Read(version) || version != kRowRecordVersion)
        return false;
    qint64 sent = 0;
    quint8 priority = 0;
    if (!(in.Read(Fields.Subject) && in.Read(Fields.FromRealName) && in.Read(Fields.FromEmail)
          && in.Read(Fields.ToRealName) && in.Read(Fields.ToEmail) && in.Read(Fields.MessageId)
          && in.Read(Fields.InReplyTo) && in.Read(Fields.References) && in.Read(Fields.ThreadRoot) && in.Read(sent)
          && in.Read(priority) && in.Read(Fields.Attachments) && in.Read(Fields.QuotedPrintable)))
        return false;
    // The caption is left in the record (HasCaption says whether it holds one).
    if (!in.SkipString(HasCaption) || !in.AtEnd())
        return false;
    Fields.DateSent = sent;
    Fields.Priority = priority;
    Fields.CompactTexts();
    Fields.SubjectKey = MesgSubjectKey(Fields.Subject);
    return true;
}

std::uint64_t MesgRowRecordKey()
{
    // Never 0, which a store gives a cache that has no key yet. The top bits count the changes
    // of the reading rules (2: one Date reading and the first of repeated fields for both
    // readers), so records read by older rules are read again.
    return (std::uint64_t(kRowRecordVersion) << 40) | (std::uint64_t(std::uint32_t(int(SystemCodePage()))) << 8)
           | (AutoRus() ? 2u : 0u) | (AutoRusHeader() ? 1u : 0u) | (2ull << 48);
}

namespace {

class TMesgRowRecorder final : public IMessageRecorder
{
public:
    std::uint64_t Key() const override { return MesgRowRecordKey(); }
    QByteArray Record(const QByteArray &Bytes, bool Whole, bool &NeedMore, std::uint64_t &Progress) const override
    {
        NeedMore = false;
        // A message no reader gets through is read again when listed, where its error shows.
        try {
            // The record holds neither the subject's sort key nor shared texts: they are not
            // worked out here (the row that decodes the record does that).
            TMesgHeaderFields fields;
            // A multipart body is read on from where the last call stopped.
            TScanResume resume = TScanResume::FromNote(Progress);
            if (!Whole && !readRowFromHead(Bytes, fields, false, &resume)) {
                NeedMore = true;
                Progress = resume.Note();
                return QByteArray();
            }
            if (Whole
                && !readRowLight(Bytes, Bytes.size(), false, messageHeaderBlock(Bytes), fields, false, &resume)) {
                fields = TMesgHeaderFields();
                ReadMesgRowFull(Bytes, fields);
            }
            return EncodeMesgRowRecord(fields, QString());
        } catch (...) {
            return QByteArray();
        }
    }
};

} // namespace

std::shared_ptr<const IMessageRecorder> MesgRowRecorder()
{
    return std::make_shared<TMesgRowRecorder>();
}

void InstallMesgRowRecorder()
{
    static std::once_flag once;
    std::call_once(once, [] { SetMessageRecorder(MesgRowRecorder()); });
}
