#pragma once
// Mailbox (mbox) files: a sequence of messages, each after a "From " line, written and read as
// the mboxrd variant that other Linux mail tools use:
//
//   From <sender> <date>\n          the date in English, "Thu Jan  1 00:00:00 2024", in UTC
//   <message bytes>                   any line matching ">*From " gets one more ">" in front;
//                                     the header's Content-Length field is left out
//   \n                                a line break when the message lacks a final one
//   \n                                the empty line that ends every message
//
// Reading undoes exactly that: a message ends before a "From " line with a sender and a date
// (IsMboxFromLine), and an empty line right before that line is the separator, as is a final
// empty line at the end of the file; one ">" is taken off every line matching ">+From ". So a
// message that ends in a line break comes back byte for byte. Line breaks may be LF or CR LF;
// the message's own are never changed. A "From " line without a date ("From what I
// understand, ...") is text, also after an empty line: tools that do not quote body lines write
// them as they are. Such tools write a Content-Length header instead: where the count, from
// the end of the header block, lands exactly on the next dated From line (or an empty line
// before it, or the end of the file), the body is those bytes, taken as they stand.
//
// A file whose first line (after a UTF-8 byte-order mark and empty lines) is not a dated
// "From " line is no mailbox: reading refuses it before it hands out any message. An empty
// file is an empty mailbox.
#include "applib/ExtStreams.h"
#include "platform/Exceptions.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <memory>

class TMesgItems;

// A file that is not a mailbox.
class EMboxFormatError : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

// The buffer of mailbox reading and writing.
constexpr int MboxBufferSize = 64 * 1024;

// A "From " line as mail tools write it: "From ", the sender (or nothing, then a second blank),
// then a date of an English day and month name, the day of the month, the time, an optional
// zone and the year: "From ann@example.org Mon Feb  5 08:15:00 2024". The sender may hold
// blanks ("From john doe@example.org Mon ..."): the date is found after any number of words.
bool IsMboxFromLine(const char *Line, qsizetype Length);

// The sender as it stands in a "From " line: the address's ASCII form (its domain in IDNA
// form), "MAILER-DAEMON" for an address that has none (a local part beyond ASCII), empty for
// an empty one; blanks and control characters (which would break the line) replaced by "_".
QByteArray MboxSender(const QString &Email);

// Writes messages to a mailbox stream through a 64 KB buffer. The stream stays the caller's.
// Body lines matching ">*From " get one more ">" (mboxrd), and a Content-Length field of a
// message's header is left out (it would count the bytes before the quoting), so that reading
// the file back gives every message's body byte for byte.
class TMboxWriter
{
public:
    explicit TMboxWriter(TStream &Dest);
    ~TMboxWriter();
    TMboxWriter(const TMboxWriter &) = delete;
    TMboxWriter &operator=(const TMboxWriter &) = delete;

    // Starts a message: writes its "From " line. The message's bytes then go to Body().
    void BeginMessage(const QString &FromEmail, const QDateTime &Date);
    // The stream that takes the message's bytes, quoting them on the way; valid between
    // BeginMessage and EndMessage.
    TStream &Body();
    // Ends the message (final line break and the empty line).
    void EndMessage();
    // One whole message.
    void WriteMessage(const QString &FromEmail, const QDateTime &Date, const char *Data, std::int64_t Count);
    // Writes what is buffered to the destination (EWriteError when it cannot take it).
    void Flush();

    int MessageCount() const { return FCount; }

private:
    class TQuoteStream;
    TWriteBufStream FOut;
    std::unique_ptr<TQuoteStream> FBody;
    bool FInMessage = false;
    int FCount = 0;
};

// Reads the messages of a mailbox stream one by one through a 64 KB buffer, from the stream's
// position on.
class TMboxReader
{
public:
    explicit TMboxReader(TStream &Source);
    ~TMboxReader();
    TMboxReader(const TMboxReader &) = delete;
    TMboxReader &operator=(const TMboxReader &) = delete;

    // Checks that the stream is a mailbox (its first line, after a UTF-8 byte-order mark and
    // empty lines, is a dated From line) and raises EMboxFormatError when it is not; an empty
    // stream passes. Next() checks it first anyway.
    void CheckFormat();
    // The next message's bytes (empty messages are skipped); false after the last one.
    bool Next(QByteArray &Message);
    // The "From " line of the message Next() gave last, without its line break.
    const QByteArray &FromLine() const { return FFromLine; }

private:
    // The next line, line break included, valid until the next call; false at the end.
    bool ReadLine(const char *&Line, qsizetype &Length);
    bool Fill();
    // Reads the message after the From line just taken into Message; false at the end of the
    // file, true when the next From line (in FNextFrom) ended it.
    bool ReadMessage(QByteArray &Message);
    // Whether Count bytes from the end of the buffered header land on a line start that holds
    // the next From line, an empty line before it, or the end of the stream. Looks ahead by
    // seeking; a stream that cannot seek answers false.
    bool CountLandsOnFromLine(std::int64_t Count);
    // Appends the next Count bytes as they are.
    void ReadCounted(QByteArray &Message, std::int64_t Count);

    TStream &FSource;
    QByteArray FBuffer;
    qsizetype FStart = 0; // first unread byte of FBuffer
    qsizetype FEnd = 0;   // end of the bytes read into FBuffer
    bool FEof = false;
    bool FChecked = false;
    bool FDone = false;
    QByteArray FNextFrom; // the "From " line that starts the next message
    QByteArray FFromLine;
};

// ---------------------------------------------------------------------------------------------
// Message lists and mailbox files

// Writes every row of List, in list order, to Stream as a mailbox: the row's FromEmail and
// sent date in the "From " line, the text through the row's WriteRawMessage. Stream errors
// pass on.
void SaveMbox(TMesgItems &List, TStream &Stream);
// A batch of messages that reaches a list, and the source behind it, whole or not at all.
class TMesgImport
{
public:
    // An import destroyed before Commit leaves no trace.
    virtual ~TMesgImport() = default;
    // Takes the message in Stream, from its position on.
    virtual void Add(TStream &Message) = 0;
    // Hands every message taken over at once; returns how many.
    virtual int Commit() = 0;
};

// A list whose source keeps imported messages itself (a store folder) stages them there. Any
// other list keeps the messages until Commit and then adds them with AddFromStream.
class IMesgImportTarget
{
public:
    virtual std::unique_ptr<TMesgImport> BeginImport() = 0;

protected:
    ~IMesgImportTarget() = default;
};

// Adds the messages of the mailbox in Stream to List, all of them or none: a failure part-way
// (a read error, the store refusing a message) raises and leaves the list and its source as
// they were. A store list stages the messages in the store and moves them in at the end
// (IMesgImportTarget); its rows come with the store's notices. When ClearFirst the list is
// emptied just before the messages go in. A stream that is no mailbox raises EMboxFormatError
// before anything changes. Events are handled between messages; the list counts as loading
// meanwhile, so that a request to stop it (Cancel, the program quitting) ends the import, which
// then adds nothing and returns -1. Otherwise returns the number of messages added. Read, when
// given, counts the messages read from the stream as they come, also when the import fails.
int LoadMbox(TMesgItems &List, TStream &Stream, bool ClearFirst, int *Read = nullptr);

// The same with a file, reporting a failure instead of raising it: the text of the error
// ("Error" text of a file or stream error, or the error's own text) and the file name are
// queued for the main thread's error box; when messages had been read, a line saying how many
// (none of them imported) follows. Returns whether it succeeded. The export creates (or
// replaces) the file; the import only reads it, and gives the number of messages imported in
// Imported (a stopped import: false, nothing queued, 0).
bool ExportMboxFile(TMesgItems &List, const QString &FileName);
bool ImportMboxFile(TMesgItems &List, const QString &FileName, bool ClearFirst, int *Imported = nullptr);
// ImportMboxFile over an open stream; FileName names it in the error text.
bool ImportMbox(TMesgItems &List, TStream &Stream, const QString &FileName, bool ClearFirst,
                int *Imported = nullptr);
// The text that tells the user an import succeeded: how many messages came from the file.
QString MboxImportedText(int Count, const QString &FileName);
