// GMime (through GLib's D-Bus headers) uses "signals" as a name, which Qt defines as a
// keyword macro: include it before any Qt header.
#include <gmime/gmime.h>

#include "store/MimeMessage.h"

#include <mutex>
#include <vector>

namespace {

// The decoded content of a leaf part (transfer encoding removed).
QByteArray partContent(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, stream);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    QByteArray result(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
    g_object_unref(stream);
    return result;
}

bool isTextPlain(GMimeObject *object)
{
    GMimeContentType *type = g_mime_object_get_content_type(object);
    return type && g_mime_content_type_is_type(type, "text", "plain");
}

// Leaf parts in order, without descending into attached messages.
void collectLeaves(GMimeObject *object, std::vector<GMimePart *> &leaves)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            collectLeaves(g_mime_multipart_get_part(multipart, i), leaves);
    } else if (GMIME_IS_PART(object)) {
        leaves.push_back(GMIME_PART(object));
    }
}

QString charsetOf(GMimeObject *object)
{
    const char *charset = object ? g_mime_object_get_content_type_parameter(object, "charset") : nullptr;
    return charset ? QString::fromUtf8(charset) : QString();
}

} // namespace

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

TMimeMessage::~TMimeMessage()
{
    if (m_message)
        g_object_unref(m_message);
}

std::unique_ptr<TMimeMessage> TMimeMessage::Parse(const QByteArray &bytes)
{
    InitMimeLibrary();
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message)
        return nullptr;
    return std::unique_ptr<TMimeMessage>(new TMimeMessage(message));
}

QByteArray TMimeMessage::RawHeader(const char *name) const
{
    GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(m_message));
    GMimeHeader *header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
    const char *raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    if (!raw)
        return {};
    // Unfold: a line break followed by a blank continues the value.
    QByteArray value(raw);
    value.replace("\r\n", "\n");
    QByteArray result;
    result.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '\n')
            continue;
        result += value[i];
    }
    return result.trimmed();
}

bool TMimeMessage::HasHeader(const char *name) const
{
    GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(m_message));
    return headers && g_mime_header_list_contains(headers, name);
}

void TMimeMessage::SetHeader(const char *name, const QString &value)
{
    g_mime_object_set_header(GMIME_OBJECT(m_message), name, value.toUtf8().constData(), nullptr);
}

void TMimeMessage::RemoveHeader(const char *name)
{
    GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(m_message));
    while (headers && g_mime_header_list_remove(headers, name)) {
    }
}

QString TMimeMessage::Charset() const
{
    return charsetOf(g_mime_message_get_mime_part(m_message));
}

void TMimeMessage::BodyText(QByteArray &text, QString &charset) const
{
    text.clear();
    GMimeObject *root = g_mime_message_get_mime_part(m_message);
    charset = charsetOf(root);
    if (!root)
        return;
    if (!GMIME_IS_MULTIPART(root)) {
        // A single-part message: its body is the text.
        if (GMIME_IS_PART(root))
            text = partContent(GMIME_PART(root));
        return;
    }
    std::vector<GMimePart *> leaves;
    collectLeaves(root, leaves);
    GMimePart *chosen = nullptr;
    for (GMimePart *part : leaves)
        if (!g_mime_part_is_attachment(part) && isTextPlain(GMIME_OBJECT(part))) {
            chosen = part;
            break;
        }
    if (!chosen)
        for (GMimePart *part : leaves)
            if (!g_mime_part_is_attachment(part)) {
                chosen = part;
                break;
            }
    if (!chosen) {
        // Only attachments: the message's own body is the text before the first part.
        const char *prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(root));
        text = prologue ? QByteArray(prologue) : QByteArray();
        return;
    }
    text = partContent(chosen);
    const QString own = charsetOf(GMIME_OBJECT(chosen));
    if (!own.isEmpty())
        charset = own;
}

QByteArray TMimeMessage::ToBytes() const
{
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(m_message), nullptr, stream);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    QByteArray result(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
    g_object_unref(stream);
    return result;
}
