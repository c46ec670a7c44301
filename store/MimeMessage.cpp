// GMime (through GLib's D-Bus headers) uses "signals" as a name, which Qt defines as a
// keyword macro: include it before any Qt header.
#include <gmime/gmime.h>

#include "store/MimeMessage.h"

#include "applib/Streams.h"
#include "store/MimeCoders.h"
#include "store/Utf16Funcs.h"
#include "platform/MessageHeaderScan.h"

#include <algorithm>

#include <mutex>
#include <vector>

namespace {

// The raw value of an object's first header of that name, unfolded and trimmed.
QByteArray rawHeaderOf(GMimeObject *object, const char *name)
{
    GMimeHeaderList *headers = object ? g_mime_object_get_header_list(object) : nullptr;
    GMimeHeader *header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
    const char *raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    if (!raw)
        return {};
    // Unfold: a line break followed by a blank continues the value.
    QByteArray result(raw);
    char *out = result.data();
    const char *end = out + result.size();
    char *to = out;
    for (const char *from = out; from != end; ++from)
        if (*from != '\r' && *from != '\n')
            *to++ = *from;
    result.truncate(to - out);
    return result.trimmed();
}

QByteArray streamBytes(GMimeStream *stream)
{
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return QByteArray(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
}

// ---- The shape of a message file ----
// Message files that other tools wrote do not all start with a header block that an empty line
// ends. The MIME library reads such text as no message, or as headers without a body, so the
// bytes it parses are mended first (the stored bytes stay as they are).

// The length of the line at pos without its line break; next is where the next line starts.
qsizetype lineAt(const QByteArray &bytes, qsizetype pos, qsizetype &next)
{
    const qsizetype lf = bytes.indexOf('\n', pos);
    next = lf < 0 ? bytes.size() : lf + 1;
    qsizetype end = lf < 0 ? bytes.size() : lf;
    if (end > pos && bytes[end - 1] == '\r')
        --end;
    return end - pos;
}

// A header field: a name of printable ASCII without colons, blanks before the colon allowed
// (as older mail has them).
bool isHeaderLine(const char *line, qsizetype length)
{
    qsizetype i = 0;
    while (i < length && line[i] > ' ' && line[i] < 127 && line[i] != ':')
        ++i;
    if (i == 0)
        return false;
    while (i < length && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < length && line[i] == ':';
}

bool isHeaderLineAt(const QByteArray &bytes, qsizetype pos)
{
    qsizetype next;
    const qsizetype length = lineAt(bytes, pos, next);
    return isHeaderLine(bytes.constData() + pos, length);
}

// From pos on, only header fields (and their continuations) up to an empty line.
bool fieldsUpToEmptyLine(const QByteArray &text, qsizetype pos)
{
    for (qsizetype next; pos < text.size(); pos = next) {
        const qsizetype length = lineAt(text, pos, next);
        if (length == 0)
            return true;
        if (text[pos] != ' ' && text[pos] != '\t' && !isHeaderLine(text.constData() + pos, length))
            return false;
    }
    return false;
}

// The bytes the MIME library is to parse: without a first mbox "From " line (when a header
// follows it, so that a text which merely begins with "From " keeps it); text that begins with
// no header becomes a body without headers; a header block that runs into the body without an
// empty line ends at its first line that is no header. A line that is no header between
// fields of a block that an empty line ends is a folded line that lost its leading blank (as
// careless mailers write long subjects): it is given one. Shares the data of bytes unless a
// line break or a blank has to be put in.
// Fields of which the MIME library heeds the last of several while every other reader (the
// light row reader, Python's email package) takes the first: the later ones are left out.
bool isFirstOnlyField(const char *line, qsizetype length)
{
    for (const QByteArrayView name : {QByteArrayView("Content-Type"), QByteArrayView("Content-Transfer-Encoding"),
                                      QByteArrayView("Content-Disposition")}) {
        if (length <= name.size() || QByteArrayView(line, name.size()).compare(name, Qt::CaseInsensitive) != 0)
            continue;
        qsizetype i = name.size();
        while (i < length && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i < length && line[i] == ':')
            return true;
    }
    return false;
}

// The header block at the start of text with only the first of each isFirstOnlyField field;
// text itself when it repeats none.
QByteArray firstFieldsOnly(const QByteArray &text)
{
    QByteArray kept;
    qsizetype copied = 0; // text up to here is in kept (or passed over)
    bool dropping = false;
    std::vector<QByteArray> seen;
    for (qsizetype pos = 0, next = 0; pos < text.size(); pos = next) {
        const qsizetype length = lineAt(text, pos, next);
        if (length == 0)
            break;
        const char first = text[pos];
        if (first == ' ' || first == '\t') {
            if (dropping)
                copied = next;
            continue;
        }
        dropping = false;
        if (!isFirstOnlyField(text.constData() + pos, length))
            continue;
        const QByteArray name = QByteArray(text.constData() + pos, text.indexOf(':', pos) - pos).trimmed().toLower();
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
            seen.push_back(name);
            continue;
        }
        kept += QByteArrayView(text).sliced(copied, pos - copied);
        copied = next;
        dropping = true;
    }
    if (copied == 0)
        return text;
    kept += QByteArrayView(text).sliced(copied);
    return kept;
}

QByteArray mendedBlockBytes(const QByteArray &bytes);

QByteArray parseableBytes(const QByteArray &bytes)
{
    return firstFieldsOnly(mendedBlockBytes(bytes));
}

QByteArray mendedBlockBytes(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype next;
    qsizetype length = lineAt(bytes, 0, next);
    qsizetype start = 0;
    if (IsLooseMboxFromLine(data, length) && next < bytes.size() && isHeaderLineAt(bytes, next))
        start = next;
    // Continuation lines before the first field have nothing to continue: they go, and the
    // fields after them are read (rather than the whole block taken for body text).
    for (qsizetype at = start; at < bytes.size() && (data[at] == ' ' || data[at] == '\t');) {
        qsizetype after;
        lineAt(bytes, at, after);
        if (after >= bytes.size() || !(data[after] == ' ' || data[after] == '\t' || isHeaderLineAt(bytes, after)))
            break; // indented text that no field follows: a body
        at = after;
        if (data[at] != ' ' && data[at] != '\t')
            start = at;
    }
    const QByteArray text = QByteArray::fromRawData(data + start, bytes.size() - start);
    if (text.isEmpty())
        return text;
    length = lineAt(text, 0, next);
    const QByteArray lineBreak = next >= 2 && text[next - 2] == '\r' ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    if (length == 0)
        return text; // an empty header block
    if (!isHeaderLine(text.constData(), length))
        return lineBreak + text;
    QByteArray mended;
    qsizetype copied = 0; // text up to here is in mended
    for (qsizetype pos = next; pos < text.size(); pos = next) {
        length = lineAt(text, pos, next);
        if (length == 0)
            break;
        const char first = text[pos];
        if (first == ' ' || first == '\t' || isHeaderLine(text.constData() + pos, length))
            continue;
        mended += QByteArrayView(text).sliced(copied, pos - copied);
        copied = pos;
        if (next < text.size() && isHeaderLineAt(text, next) && fieldsUpToEmptyLine(text, next)) {
            mended += ' ';
            continue;
        }
        mended += lineBreak;
        break;
    }
    if (copied == 0)
        return text;
    mended += QByteArrayView(text).sliced(copied);
    return mended;
}

// "Content-Type: text", a type without a subtype, is text/plain by the MIME rules (as any type
// that cannot be read); the MIME library takes it for application/octet-stream and drops its
// parameters. Attached messages are left as they are: they are attachments, not read here.
void mendTypesWithoutSubtype(GMimeObject *object)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            mendTypesWithoutSubtype(g_mime_multipart_get_part(multipart, i));
        return;
    }
    GMimeContentType *type = object && GMIME_IS_PART(object) ? g_mime_object_get_content_type(object) : nullptr;
    if (!type || !g_mime_content_type_is_type(type, "application", "octet-stream"))
        return;
    const QByteArray value = rawHeaderOf(object, "Content-Type");
    const qsizetype semicolon = value.indexOf(';');
    const QByteArray mediaType = (semicolon < 0 ? value : value.left(semicolon)).trimmed();
    const qsizetype slash = mediaType.indexOf('/');
    if (slash > 0 && slash + 1 < mediaType.size())
        return; // a real application/octet-stream, or a type the library knows better
    const QByteArray mended = "text/plain" + (semicolon < 0 ? QByteArray() : value.mid(semicolon));
    GMimeContentType *plain = g_mime_content_type_parse(nullptr, mended.constData());
    g_mime_object_set_content_type(object, plain);
    g_object_unref(plain);
}

GMimeMessage *parseMessage(const char *data, qsizetype size)
{
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(data, size_t(size));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (message)
        mendTypesWithoutSubtype(g_mime_message_get_mime_part(message));
    return message;
}

// The length of the header block with the line break that ends its last header; the whole
// text when no empty line follows it.
qsizetype headerBlockLength(const QByteArray &bytes)
{
    if (bytes.startsWith('\n'))
        return 0;
    if (bytes.startsWith("\r\n"))
        return 0;
    for (qsizetype i = bytes.indexOf('\n'); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        const qsizetype next = i + 1;
        if (next < bytes.size() && bytes[next] == '\n')
            return next;
        if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n')
            return next;
    }
    return bytes.size();
}

// A stream of a leaf part's content with the transfer encoding removed, read from its start;
// null when the part has no content. The caller unrefs it.
GMimeStream *decodedContentStream(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    GMimeStream *raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!raw)
        return nullptr;
    g_mime_stream_reset(raw);
    GMimeStream *decoded = g_mime_stream_filter_new(raw);
    switch (g_mime_data_wrapper_get_encoding(content)) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE: {
        GMimeFilter *filter = g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(content), FALSE);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), filter);
        g_object_unref(filter);
        break;
    }
    default:
        break;
    }
    return decoded;
}

// The decoded content of a leaf part (transfer encoding removed); with maxBytes >= 0 only its
// beginning: at least maxBytes bytes when there are that many, the decoding stopped soon after.
QByteArray partContent(GMimePart *part, qsizetype maxBytes = -1)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    if (maxBytes < 0) {
        GMimeStream *stream = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(content, stream);
        QByteArray result = streamBytes(stream);
        g_object_unref(stream);
        return result;
    }
    GMimeStream *decoded = decodedContentStream(part);
    if (!decoded)
        return {};
    QByteArray result;
    char buffer[4096];
    while (result.size() < maxBytes) {
        const ssize_t n = g_mime_stream_read(decoded, buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.append(buffer, qsizetype(n));
    }
    g_object_unref(decoded);
    return result;
}

bool isType(GMimeObject *object, const char *type, const char *subtype)
{
    GMimeContentType *ct = g_mime_object_get_content_type(object);
    return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// Leaf objects in order: parts and attached messages, without descending into the latter.
void collectLeafObjects(GMimeObject *object, std::vector<GMimeObject *> &leaves)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            collectLeafObjects(g_mime_multipart_get_part(multipart, i), leaves);
    } else if (object) {
        leaves.push_back(object);
    }
}

QString charsetOf(GMimeObject *object)
{
    const char *charset = object ? g_mime_object_get_content_type_parameter(object, "charset") : nullptr;
    return charset ? QString::fromUtf8(charset) : QString();
}

// The disposition's parameters: its value without the disposition type.
QByteArray dispositionParams(GMimeObject *object)
{
    const QByteArray value = rawHeaderOf(object, "Content-Disposition");
    const qsizetype semicolon = value.indexOf(';');
    return semicolon < 0 ? QByteArray() : value.mid(semicolon + 1);
}

// The value of an RFC 2231 parameter of that name ("filename*=utf-8''..", "name*0=.."), as the
// MIME library decoded it (UTF-8 when it knew the charset, else the bytes as sent); null when
// the list has none.
QByteArray rfc2231Value(GMimeParamList *list, const char *name, QString &charset)
{
    const int count = list ? g_mime_param_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeParam *param = g_mime_param_list_get_parameter_at(list, i);
        if (g_mime_param_get_encoding_method(param) != GMIME_PARAM_ENCODING_METHOD_RFC2231
            || g_ascii_strcasecmp(g_mime_param_get_name(param), name) != 0)
            continue;
        const char *value = g_mime_param_get_value(param);
        const char *own = g_mime_param_get_charset(param);
        charset = own ? QString::fromLatin1(own) : QString();
        return value ? QByteArray(value) : QByteArray("");
    }
    return QByteArray();
}

// An RFC 2231 name of the part: "filename*" of the disposition, else "name*" of the type.
QByteArray rfc2231FileName(GMimeObject *object, QString &charset)
{
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object);
    QByteArray value = disposition
        ? rfc2231Value(g_mime_content_disposition_get_parameters(disposition), "filename", charset)
        : QByteArray();
    if (value.isNull()) {
        GMimeContentType *type = g_mime_object_get_content_type(object);
        value = type ? rfc2231Value(g_mime_content_type_get_parameters(type), "name", charset) : QByteArray();
    }
    return value;
}

bool hasFileName(GMimeObject *object)
{
    QString charset;
    return !rfc2231FileName(object, charset).isEmpty()
        || !ExtractFileNameParam(rawHeaderOf(object, "Content-Type"), dispositionParams(object)).isEmpty();
}

// An attachment, as the program counts them (TMimePart::IsAttachment).
bool isAttachment(GMimeObject *object)
{
    if (GMIME_IS_MESSAGE_PART(object))
        return true;
    if (GMIME_IS_PART(object) && g_mime_part_is_attachment(GMIME_PART(object)))
        return true;
    if (!isType(object, "text", "*"))
        return true;
    return hasFileName(object);
}

// The parts that make up a multipart message's plain-text body, in order: the text parts (but
// HTML) that are no attachments. Of alternatives only the first that has such text counts; of
// related parts only the root (the others are its pictures), of signed or encrypted ones only
// the content. Every other kind of multipart (mixed above all) gives the text of all its
// parts: a mailing list's footer is a text part of its own after the sender's text.
void collectPlainBodyParts(GMimeObject *object, std::vector<GMimePart *> &parts)
{
    if (!GMIME_IS_MULTIPART(object)) {
        if (GMIME_IS_PART(object) && !isType(object, "text", "html") && !isAttachment(object))
            parts.push_back(GMIME_PART(object));
        return;
    }
    GMimeMultipart *multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    if (isType(object, "multipart", "alternative")) {
        for (int i = 0; i < count; ++i) {
            const size_t before = parts.size();
            collectPlainBodyParts(g_mime_multipart_get_part(multipart, i), parts);
            if (parts.size() != before)
                return;
        }
        return;
    }
    const bool firstOnly = isType(object, "multipart", "related") || isType(object, "multipart", "signed")
        || isType(object, "multipart", "encrypted");
    for (int i = 0; i < (firstOnly ? std::min(count, 1) : count); ++i)
        collectPlainBodyParts(g_mime_multipart_get_part(multipart, i), parts);
}

// Charsets that hold ASCII text byte for byte, so that ASCII text may join their text as it is.
bool asciiCompatible(const QString &charset)
{
    const QString name = NormalizeCharsetName(charset);
    return !name.startsWith(u"utf-16") && !name.startsWith(u"utf-32") && !name.startsWith(u"ucs")
        && !name.startsWith(u"utf-7") && !name.startsWith(u"unicode");
}

bool isAscii(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)c < 128; });
}

QString bodyPartToWide(const QByteArray &bytes, const QString &charset)
{
    if (charset.isEmpty())
        return CharsetToWide(bytes, DefaultSystemCharset());
    return CharsetStrToWide(bytes, charset);
}

// The decoded texts of body parts, one blank line between two. They stay bytes in the first
// part's charset when each of the others can be read so (the same charset, or ASCII); parts in
// different charsets are joined as UTF-8 (and the charset says so). maxBytes >= 0: when the
// first part alone has that many bytes, only its beginning (see TextPart).
void joinBodyParts(const std::vector<GMimePart *> &parts, QByteArray &text, QString &charset,
                   qsizetype maxBytes = -1)
{
    text = partContent(parts.front(), maxBytes);
    charset = charsetOf(GMIME_OBJECT(parts.front()));
    if (parts.size() == 1 || (maxBytes >= 0 && text.size() >= maxBytes))
        return;
    std::vector<QByteArray> texts{text};
    std::vector<QString> charsets{charset};
    bool sameCharset = true;
    for (size_t i = 1; i < parts.size(); ++i) {
        texts.push_back(partContent(parts[i]));
        charsets.push_back(charsetOf(GMIME_OBJECT(parts[i])));
        sameCharset = sameCharset
            && (NormalizeCharsetName(charsets[i]) == NormalizeCharsetName(charset)
                || (isAscii(texts[i]) && asciiCompatible(charset)));
    }
    const QByteArray lineBreak = text.contains("\r\n") ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    // Each text ends its last line; one empty line follows before the next text.
    const auto append = [&lineBreak](QByteArray &joined, const QByteArray &next) {
        if (next.isEmpty())
            return;
        while (joined.endsWith('\n') || joined.endsWith('\r'))
            joined.chop(1);
        if (!joined.isEmpty())
            joined += lineBreak + lineBreak;
        joined += next;
    };
    if (sameCharset) {
        for (size_t i = 1; i < texts.size(); ++i)
            append(text, texts[i]);
        return;
    }
    text = bodyPartToWide(texts[0], charsets[0]).toUtf8();
    for (size_t i = 1; i < texts.size(); ++i)
        append(text, bodyPartToWide(texts[i], charsets[i]).toUtf8());
    charset = QStringLiteral("utf-8");
}

} // namespace

// Not SkipMboxFromLine of the header scan: that one takes a single ">" only and skips the line
// whatever follows, and the index's cached dates come from it. Here any depth of quoting counts,
// and the callers look whether a header follows the line.
bool IsLooseMboxFromLine(const char *Line, qsizetype Length)
{
    qsizetype i = 0;
    while (i < Length && Line[i] == '>')
        ++i;
    return Length - i >= 5 && std::equal(Line + i, Line + i + 5, "From ");
}

void InitMimeLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

TMimeMessage::TMimeMessage() : m_message(nullptr)
{
    InitMimeLibrary();
    m_message = g_mime_message_new(TRUE);
}

TMimeMessage::TMimeMessage(GMimeMessage *message) : m_message(message) {}

TMimeMessage::TMimeMessage(GMimeObject *root) : m_message(nullptr), m_root(root) {}

TMimeMessage::~TMimeMessage()
{
    dropContent();
}

void TMimeMessage::dropContent()
{
    m_dateKnown = false;
    if (m_message)
        g_object_unref(m_message);
    if (m_root)
        g_object_unref(m_root);
    m_message = nullptr;
    m_root = nullptr;
}

GMimeObject *TMimeMessage::headerObject() const
{
    return m_message ? GMIME_OBJECT(m_message) : m_root;
}

GMimeObject *TMimeMessage::mimePart() const
{
    return m_message ? g_mime_message_get_mime_part(m_message) : m_root;
}

std::unique_ptr<TMimeMessage> TMimeMessage::ParseForReading(const QByteArray &bytes)
{
    InitMimeLibrary();
    const QByteArray text = parseableBytes(bytes);
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(text.constData(), size_t(text.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeObject *root = g_mime_parser_construct_part(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!root)
        return nullptr;
    mendTypesWithoutSubtype(root);
    return std::unique_ptr<TMimeMessage>(new TMimeMessage(root));
}

std::unique_ptr<TMimeMessage> TMimeMessage::Parse(const QByteArray &bytes)
{
    InitMimeLibrary();
    const QByteArray text = parseableBytes(bytes);
    GMimeMessage *message = parseMessage(text.constData(), text.size());
    if (!message)
        return nullptr;
    return std::unique_ptr<TMimeMessage>(new TMimeMessage(message));
}

bool TMimeMessage::Load(const QByteArray &bytes, bool HeaderOnly)
{
    InitMimeLibrary();
    const QByteArray text = parseableBytes(bytes);
    const qsizetype size = HeaderOnly ? headerBlockLength(text) : text.size();
    GMimeMessage *message = parseMessage(text.constData(), size);
    const bool ok = message != nullptr;
    if (!message)
        message = g_mime_message_new(TRUE);
    dropContent();
    m_message = message;
    return ok;
}

bool TMimeMessage::LoadFromStream(TStream &stream, bool HeaderOnly)
{
    const std::int64_t remaining = stream.Size() - stream.Position();
    QByteArray bytes;
    if (remaining > 0) {
        bytes.resize(qsizetype(remaining));
        stream.ReadBuffer(bytes.data(), remaining);
    }
    return Load(bytes, HeaderOnly);
}

void TMimeMessage::Clear()
{
    GMimeMessage *message = g_mime_message_new(TRUE);
    dropContent();
    m_message = message;
}

QByteArray TMimeMessage::RawHeader(const char *name) const
{
    QByteArray value = rawHeaderOf(headerObject(), name);
    // The MIME library keeps the Content-* headers of the message with its top part.
    if (value.isNull() && m_message && qstrnicmp(name, "Content-", 8) == 0)
        value = rawHeaderOf(mimePart(), name);
    return value;
}

bool TMimeMessage::HasHeader(const char *name) const
{
    GMimeHeaderList *headers = g_mime_object_get_header_list(headerObject());
    return headers && g_mime_header_list_contains(headers, name);
}

void TMimeMessage::SetHeader(const char *name, const QString &value)
{
    m_dateKnown = false;
    g_mime_object_set_header(headerObject(), name, value.toUtf8().constData(), nullptr);
}

void TMimeMessage::RemoveHeader(const char *name)
{
    m_dateKnown = false;
    GMimeHeaderList *headers = g_mime_object_get_header_list(headerObject());
    while (headers && g_mime_header_list_remove(headers, name)) {
    }
}

QString TMimeMessage::Charset() const
{
    return charsetOf(mimePart());
}

void TMimeMessage::BodyText(QByteArray &text, QString &charset) const
{
    text.clear();
    GMimeObject *root = mimePart();
    charset = charsetOf(root);
    if (!root)
        return;
    if (!GMIME_IS_MULTIPART(root)) {
        // A single-part message: its body when that is text; an image or a document sent
        // alone is an attachment and no body.
        if (GMIME_IS_PART(root) && isType(root, "text", "*"))
            text = partContent(GMIME_PART(root));
        return;
    }
    std::vector<GMimePart *> plain;
    collectPlainBodyParts(root, plain);
    if (!plain.empty()) {
        QString own;
        joinBodyParts(plain, text, own);
        if (!own.isEmpty())
            charset = own;
        return;
    }
    for (const TMimePart &part : Parts())
        if (GMIME_IS_PART(part.m_object) && !part.IsAttachment()) {
            text = partContent(GMIME_PART(part.m_object));
            const QString own = charsetOf(part.m_object);
            if (!own.isEmpty())
                charset = own;
            return;
        }
    // Only attachments: the message's own body is the text before the first part.
    const char *prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(root));
    text = prologue ? QByteArray(prologue) : QByteArray();
}

QByteArray TMimeMessage::ToBytes() const
{
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(headerObject(), nullptr, stream);
    QByteArray result = streamBytes(stream);
    g_object_unref(stream);
    return result;
}

void TMimeMessage::SaveToStream(TStream &stream) const
{
    const QByteArray bytes = ToBytes();
    stream.WriteBuffer(bytes.constData(), bytes.size());
}

qint64 TMimeMessage::DateMSecs() const
{
    if (m_dateKnown)
        return m_date;
    // The one reading of a Date that the store's index and the light row reader use too, so
    // that a list's row and the opened message never disagree on it.
    const QByteArray raw = RawHeader("Date");
    m_date = raw.isEmpty() ? 0 : ParseMailDate(std::string_view(raw.constData(), size_t(raw.size())));
    m_dateKnown = true;
    return m_date;
}

int TMimeMessage::Priority() const
{
    const QByteArray x = RawHeader("X-Priority");
    if (!x.isEmpty() && x[0] >= '1' && x[0] <= '5')
        return x[0] - '1';
    for (const char *name : {"Importance", "Priority", "X-MSMail-Priority"}) {
        const QByteArray value = RawHeader(name).toLower();
        if (value.startsWith("high") || value.startsWith("urgent"))
            return 1;
        if (value.startsWith("low") || value.startsWith("non-urgent"))
            return 3;
    }
    return 2;
}

std::vector<TMimePart> TMimeMessage::Parts() const
{
    std::vector<GMimeObject *> leaves;
    collectLeafObjects(mimePart(), leaves);
    std::vector<TMimePart> parts;
    parts.reserve(leaves.size());
    // Names written raw are taken to be in the charset of the message's text.
    TIdCharSet nameCharset = TIdCharSet::csNone;
    for (GMimeObject *object : leaves)
        if (GMIME_IS_PART(object) && isType(object, "text", "*") && !isAttachment(object)) {
            const QString name = charsetOf(object);
            nameCharset = name.isEmpty() ? TIdCharSet::csNone : CharsetFromName(name);
            break;
        }
    if (nameCharset == TIdCharSet::csNone)
        nameCharset = DefaultSystemCharset();
    for (GMimeObject *object : leaves)
        parts.push_back(TMimePart(object, nameCharset));
    return parts;
}

bool TMimeMessage::IsMultipart() const
{
    return GMIME_IS_MULTIPART(mimePart());
}

bool TMimeMessage::HasAttachments() const
{
    for (const TMimePart &part : Parts())
        if (part.IsAttachment())
            return true;
    return false;
}

bool TMimeMessage::TextPart(const char *subtype, QByteArray &text, QString &charset, qsizetype MaxBytes) const
{
    text.clear();
    charset.clear();
    GMimeObject *root = mimePart();
    if (!root)
        return false;
    const bool plain = qstrcmp(subtype, "plain") == 0;
    if (!GMIME_IS_MULTIPART(root)) {
        if (!GMIME_IS_PART(root) || !isType(root, "text", "*"))
            return false;
        const bool wanted = isType(root, "text", subtype) || (plain && !isType(root, "text", "html"));
        if (!wanted)
            return false;
        text = partContent(GMIME_PART(root), MaxBytes);
        charset = charsetOf(root);
        return true;
    }
    if (plain) {
        std::vector<GMimePart *> parts;
        collectPlainBodyParts(root, parts);
        if (parts.empty())
            return false;
        joinBodyParts(parts, text, charset, MaxBytes);
        return true;
    }
    for (const TMimePart &part : Parts()) {
        if (!GMIME_IS_PART(part.m_object) || part.IsAttachment() || !isType(part.m_object, "text", subtype))
            continue;
        text = partContent(GMIME_PART(part.m_object), MaxBytes);
        charset = charsetOf(part.m_object);
        return true;
    }
    return false;
}

namespace {

GMimeMultipart *parentOf(GMimeObject *root, GMimeObject *child)
{
    if (!GMIME_IS_MULTIPART(root))
        return nullptr;
    GMimeMultipart *multipart = GMIME_MULTIPART(root);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
        GMimeObject *part = g_mime_multipart_get_part(multipart, i);
        if (part == child)
            return multipart;
        if (GMimeMultipart *found = parentOf(part, child))
            return found;
    }
    return nullptr;
}

} // namespace

bool TMimeMessage::RemovePart(int Index)
{
    const std::vector<TMimePart> parts = Parts();
    if (Index < 0 || size_t(Index) >= parts.size())
        return false;
    GMimeMultipart *parent = parentOf(mimePart(), parts[size_t(Index)].m_object);
    return parent && g_mime_multipart_remove(parent, parts[size_t(Index)].m_object);
}

namespace {

// The parameter Name of a parameter list written as RFC 2231 in UTF-8 (charset and percent
// escapes) when its value is not ASCII, never as RFC 2047 words, which a parameter may not hold.
void UseRfc2231(GMimeParamList *List, const char *Name)
{
    if (!List)
        return;
    if (GMimeParam *param = g_mime_param_list_get_parameter(List, Name)) {
        g_mime_param_set_encoding_method(param, GMIME_PARAM_ENCODING_METHOD_RFC2231);
        // UTF-8, which every reader knows, not the smallest 8-bit charset that holds the name.
        g_mime_param_set_charset(param, "utf-8");
    }
}

} // namespace

bool TMimeMessage::AddAttachment(const QString &FileName, const QByteArray &ContentType, const QByteArray &Content)
{
    if (!m_message)
        return false;
    QByteArray media = ContentType.trimmed().toLower();
    const qsizetype slash = media.indexOf('/');
    if (slash <= 0 || slash == media.size() - 1 || media.contains(';') || media.contains(' '))
        media = QByteArrayLiteral("application/octet-stream");
    GMimePart *part = g_mime_part_new_with_type(media.left(media.indexOf('/')).constData(),
                                                media.mid(media.indexOf('/') + 1).constData());
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(Content.constData(), size_t(Content.size()));
    GMimeDataWrapper *wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    g_object_unref(stream);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    const QByteArray name = FileName.toUtf8();
    g_mime_part_set_filename(part, name.constData());  // disposition "filename" and type "name"
    if (GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(GMIME_OBJECT(part)))
        UseRfc2231(g_mime_content_disposition_get_parameters(disposition), "filename");
    UseRfc2231(g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(part))), "name");

    GMimeObject *top = g_mime_message_get_mime_part(m_message);
    GMimeMultipart *mixed = nullptr;
    if (top && GMIME_IS_MULTIPART(top) && isType(top, "multipart", "mixed"))
        mixed = GMIME_MULTIPART(top);
    else {
        mixed = g_mime_multipart_new_with_subtype("mixed");
        if (top)
            g_mime_multipart_add(mixed, top);  // the multipart takes its own reference
        g_mime_message_set_mime_part(m_message, GMIME_OBJECT(mixed));
        g_object_unref(mixed);  // now held by the message
    }
    g_mime_multipart_add(mixed, GMIME_OBJECT(part));
    g_object_unref(part);
    if (!HasHeader("MIME-Version"))
        SetHeader("MIME-Version", QStringLiteral("1.0"));
    m_dateKnown = false;
    return true;
}

bool TMimeMessage::SetPlainText(const QByteArray &Bytes, const QString &Charset)
{
    GMimeObject *target = nullptr;
    for (const TMimePart &part : Parts())
        if (GMIME_IS_PART(part.m_object) && !part.IsAttachment() && isType(part.m_object, "text", "*") &&
            !isType(part.m_object, "text", "html")) {
            target = part.m_object;
            break;
        }
    if (!target)
        return false;
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(Bytes.constData(), size_t(Bytes.size()));
    GMimeDataWrapper *content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(GMIME_PART(target), content);
    g_object_unref(content);
    g_object_unref(stream);
    GMimeContentType *type = g_mime_object_get_content_type(target);
    if (type && !Charset.isEmpty())
        g_mime_content_type_set_parameter(type, "charset", Charset.toLatin1().constData());
    g_mime_part_set_content_encoding(GMIME_PART(target),
                                     g_mime_part_get_best_content_encoding(GMIME_PART(target), GMIME_ENCODING_CONSTRAINT_7BIT));
    return true;
}

// ---- TMimePart ----

QByteArray TMimePart::ContentType() const
{
    GMimeContentType *ct = g_mime_object_get_content_type(m_object);
    if (!ct)
        return QByteArrayLiteral("text/plain");
    const char *type = g_mime_content_type_get_media_type(ct);
    const char *subtype = g_mime_content_type_get_media_subtype(ct);
    return (QByteArray(type ? type : "text") + '/' + QByteArray(subtype ? subtype : "plain")).toLower();
}

QString TMimePart::Charset() const
{
    return charsetOf(m_object);
}

bool TMimePart::IsAttachment() const
{
    return isAttachment(m_object);
}

QString TMimePart::FileName() const
{
    QString charset;
    const QByteArray extended = rfc2231FileName(m_object, charset);
    if (!extended.isEmpty()) {
        // The MIME library gives the value in UTF-8 when it could convert it from its charset;
        // what it could not is tried with that charset once more, or read as a raw name.
        const bool converted = isAscii(extended) || IsUtf8Text(extended);
        const QString name = converted ? QString::fromUtf8(extended)
            : charset.isEmpty()        ? UnlabelledTextToWide(extended, m_nameCharset)
                                       : CharsetStrToWide(extended, charset);
        const QString safe = SafeAttachmentFileName(name);
        if (!safe.isEmpty())
            return safe;
    }
    return AttachmentFileName(RawHeader("Content-Type"), dispositionParams(m_object), m_nameCharset);
}

QByteArray TMimePart::RawHeader(const char *name) const
{
    return rawHeaderOf(m_object, name);
}

void TMimePart::WriteContent(TStream &Out) const
{
    if (!GMIME_IS_PART(m_object)) {
        const QByteArray bytes = Content();
        Out.WriteBuffer(bytes.constData(), bytes.size());
        return;
    }
    GMimeStream *decoded = decodedContentStream(GMIME_PART(m_object));
    if (!decoded)
        return;
    // Unrefs the stream also when Out fails.
    const std::unique_ptr<GMimeStream, void (*)(GMimeStream *)> owner(decoded, [](GMimeStream *s) { g_object_unref(s); });
    char buffer[65536];
    for (ssize_t n; (n = g_mime_stream_read(decoded, buffer, sizeof buffer)) > 0;)
        Out.WriteBuffer(buffer, n);
}

QByteArray TMimePart::Content() const
{
    if (GMIME_IS_PART(m_object))
        return partContent(GMIME_PART(m_object));
    if (GMIME_IS_MESSAGE_PART(m_object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(m_object));
        if (!inner)
            return {};
        GMimeStream *stream = g_mime_stream_mem_new();
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream);
        QByteArray result = streamBytes(stream);
        g_object_unref(stream);
        return result;
    }
    return {};
}
