#pragma once
// A parsed MIME message: a thin owner of a GMime message, with the few operations the program
// needs (raw header values, header changes, the parts' text). The program reads header values
// raw and decodes them by its own rules (Utf16Funcs), not GMime's.
#include <QByteArray>
#include <QString>

#include "store/Utf16Funcs.h"

#include <memory>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

class TStream;

// Initialises the MIME library once per process; safe to call from any thread, any number of
// times. Every TMimeMessage calls it.
void InitMimeLibrary();

// Whether the first line of a single message (without its line break) is taken for the mbox
// separator that many tools save with the message: it begins "From ", or ">From " quoted once
// or more by an mboxrd writer. Looser than IsMboxFromLine of a mailbox, which splits messages.
bool IsLooseMboxFromLine(const char *Line, qsizetype Length);

// One leaf part of a parsed message (an attached message counts as one leaf). It refers into
// its message and is valid while that message lives and is not loaded again.
class TMimePart {
public:
    // "type/subtype", lower-case; "text/plain" when the part names none.
    QByteArray ContentType() const;
    // The "charset" parameter of the part's Content-Type; empty when none.
    QString Charset() const;
    // An attachment, as the program counts them: an attached message, a part whose disposition
    // is "attachment", a part with a file name, or a part that is not text.
    bool IsAttachment() const;
    // The attachment's file name: an RFC 2231 "filename*" of the disposition or "name*" of the
    // type (charset, language and continuations, as the MIME library decodes them), else the
    // raw name of ExtractFileNameParam decoded by AttachmentFileName, with the charset of the
    // message's first text part that is no attachment as the fallback (the system's default
    // charset when there is none, or it names none). Made a safe file name either way
    // (SafeAttachmentFileName); empty when the part names none.
    QString FileName() const;
    // The raw value of the part's own header of that name, unfolded and trimmed.
    QByteArray RawHeader(const char *name) const;
    // The part's bytes with the transfer encoding removed (an attached message: its bytes).
    QByteArray Content() const;
    // The same bytes written to Out piece by piece, so that the whole content is never held.
    void WriteContent(TStream &Out) const;

private:
    friend class TMimeMessage;
    TMimePart(GMimeObject *object, TIdCharSet nameCharset) : m_object(object), m_nameCharset(nameCharset) {}
    GMimeObject *m_object;
    TIdCharSet m_nameCharset; // the fallback charset of raw file names
};

class TMimeMessage {
public:
    // An empty new message.
    TMimeMessage();
    ~TMimeMessage();
    TMimeMessage(const TMimeMessage &) = delete;
    TMimeMessage &operator=(const TMimeMessage &) = delete;

    // Parses a message file's bytes; nullptr when they hold no message (no bytes at all). Every
    // way of parsing reads message files as other tools write them: a first mbox "From " line
    // (or ">From ") followed by headers is passed over; text that begins with no header is a
    // body without headers; a header block with no empty line after it ends at its first line
    // that is no header. A type without a subtype ("Content-Type: text") is text/plain.
    static std::unique_ptr<TMimeMessage> Parse(const QByteArray &bytes);
    // The same for reading, in about half the time: the MIME library leaves the message's own
    // headers (addresses, subject, date) as they are instead of interpreting them, which the
    // program never asks it to do (it reads them raw). Everything here works alike on it;
    // Handle() is null.
    static std::unique_ptr<TMimeMessage> ParseForReading(const QByteArray &bytes);

    // Replaces this message by the one in bytes; HeaderOnly parses the header block alone (no
    // parts, no body). False, leaving an empty message, when the bytes hold no message.
    bool Load(const QByteArray &bytes, bool HeaderOnly = false);
    // The same from Stream's position to its end.
    bool LoadFromStream(TStream &stream, bool HeaderOnly = false);
    // Makes this an empty new message.
    void Clear();

    // The raw value of the first header of that name (found without case), unfolded and trimmed,
    // as the 8-bit text of the message; empty when absent.
    QByteArray RawHeader(const char *name) const;
    bool HasHeader(const char *name) const;
    // Replaces the headers of that name by one with this value (encoded as the MIME library
    // needs when it is not ASCII), or adds it.
    void SetHeader(const char *name, const QString &value);
    void RemoveHeader(const char *name);

    // The "charset" parameter of the message's own Content-Type; empty when none.
    QString Charset() const;

    // The body text as GetMesgBodyText describes it: the plain text (TextPart "plain"), else the
    // first text part that is not an attachment (HTML), else the message's own body before its
    // parts. Only text is a body: a message that is one image or document has none. Text is
    // the bytes with the transfer encoding removed (base64 leniently: a damaged body still
    // gives what is valid); charset is the text's, else the message's.
    void BodyText(QByteArray &text, QString &charset) const;

    // The Date header as milliseconds since 1970 UTC; 0 when absent or unreadable.
    qint64 DateMSecs() const;
    // 0 highest, 1 high, 2 normal, 3 low, 4 lowest: from "X-Priority" (its leading digit 1..5),
    // else from "Importance", "Priority" or "X-MSMail-Priority" ("high"/"urgent" 1,
    // "low"/"non-urgent" 3); 2 when none says.
    int Priority() const;

    // The leaf parts in order (a message without parts has its own body as the one leaf).
    std::vector<TMimePart> Parts() const;
    bool IsMultipart() const;
    // Some leaf part is an attachment (TMimePart::IsAttachment).
    bool HasAttachments() const;
    // The text of that subtype ("plain", "html"), with the transfer encoding removed, and its own
    // charset (empty when it names none). "plain": every text part but HTML that is no
    // attachment, one alternative of each multipart/alternative, the root of multipart/related;
    // several (a mailing list's footer after the sender's text) are joined with an empty line
    // between them, as UTF-8 when their charsets differ. Other subtypes: the first such part
    // that is no attachment. A message without parts: its body when its type is
    // text/<subtype>, or, for "plain", any text type but text/html. False when there is none.
    // MaxBytes >= 0 decodes only the beginning: at least MaxBytes bytes when the text has that
    // many (fewer means the whole text).
    bool TextPart(const char *subtype, QByteArray &text, QString &charset, qsizetype MaxBytes = -1) const;

    // Replaces the content of the plain text (the first text part that is no HTML and no
    // attachment, or the body of a message without parts) by Bytes, and names Charset in its
    // Content-Type; the transfer encoding is chosen to suit the bytes. False when the message
    // has no such text.
    bool SetPlainText(const QByteArray &Bytes, const QString &Charset);

    // Removes leaf part Index (of Parts()) from its multipart. False when it is not one of
    // them or stands alone (the message's own body).
    bool RemovePart(int Index);
    // Adds Content as an attachment named FileName (a file name without folders) of type
    // ContentType ("type/subtype"; application/octet-stream when empty or malformed), base64
    // encoded, its name in both Content-Disposition "filename" and Content-Type "name" (RFC 2231
    // encoded when it is not ASCII). A message that is no multipart/mixed becomes one with its
    // old body as the first part. False, the message unchanged, for a message parsed for reading.
    bool AddAttachment(const QString &FileName, const QByteArray &ContentType, const QByteArray &Content);

    // The message as bytes, as it would be written to a file.
    QByteArray ToBytes() const;
    // Writes those bytes at the stream's position.
    void SaveToStream(TStream &stream) const;

    GMimeMessage *Handle() const { return m_message; }

private:
    explicit TMimeMessage(GMimeMessage *message);
    explicit TMimeMessage(GMimeObject *root);
    void dropContent();
    // Where the message's headers are, and its top part: the message object's, or, for a
    // message parsed for reading, both the top part.
    GMimeObject *headerObject() const;
    GMimeObject *mimePart() const;

    GMimeMessage *m_message;
    GMimeObject *m_root = nullptr; // parsed for reading: the top part, holding every header
    mutable qint64 m_date = 0;     // the Date header, once read
    mutable bool m_dateKnown = false;
};
