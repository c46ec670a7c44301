#pragma once
// A parsed MIME message: a thin owner of a GMime message, with the few operations the program
// needs (raw header values, header changes, the parts' text). The program reads header values
// raw and decodes them by its own rules (Utf16Funcs), not GMime's.
#include <QByteArray>
#include <QString>

#include <memory>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

// Initialises the MIME library once per process; safe to call from any thread, any number of
// times. Every TMimeMessage calls it.
void InitMimeLibrary();

class TMimeMessage {
public:
    // An empty new message.
    TMimeMessage();
    ~TMimeMessage();
    TMimeMessage(const TMimeMessage &) = delete;
    TMimeMessage &operator=(const TMimeMessage &) = delete;

    // Parses a message file's bytes; nullptr when they hold no message.
    static std::unique_ptr<TMimeMessage> Parse(const QByteArray &bytes);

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

    // The body text as GetMesgBodyText describes it: the first part that is not an attachment
    // and is text/plain, else the first part that is not an attachment, else the message's own
    // body. Text is the part's bytes with the transfer encoding removed (base64 leniently: a
    // damaged body still gives what is valid); charset is the part's, else the message's.
    void BodyText(QByteArray &text, QString &charset) const;

    // The message as bytes, as it would be written to a file.
    QByteArray ToBytes() const;

    GMimeMessage *Handle() const { return m_message; }

private:
    explicit TMimeMessage(GMimeMessage *message);
    GMimeMessage *m_message;
};
