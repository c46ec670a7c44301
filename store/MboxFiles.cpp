#include "store/MboxFiles.h"

#include "applib/ExtThreads.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "store/MLists.h"
#include "store/MesgUtils.h"

#include <QFile>
#include <QUrl>

#include <cctype>
#include <cstring>
#include <utility>

namespace {

constexpr char kFrom[] = "From ";
constexpr int kFromLength = 5;

bool StartsWithFrom(const char *Line, qsizetype Length)
{
    return Length >= kFromLength && std::memcmp(Line, kFrom, kFromLength) == 0;
}

// A line holding nothing but its line break.
bool IsEmptyLine(const char *Line, qsizetype Length)
{
    return (Length == 1 && Line[0] == '\n') || (Length == 2 && Line[0] == '\r' && Line[1] == '\n');
}

// ">", ">>", ... followed by "From ": a line that the writer quoted.
bool IsQuotedFrom(const char *Line, qsizetype Length)
{
    qsizetype I = 0;
    while (I < Length && Line[I] == '>')
        ++I;
    return I > 0 && StartsWithFrom(Line + I, Length - I);
}

bool IsToken(const char *P, qsizetype Length, const char *const *Names, int Count)
{
    if (Length != 3)
        return false;
    for (int I = 0; I < Count; ++I)
        if (std::memcmp(P, Names[I], 3) == 0)
            return true;
    return false;
}

bool IsDigits(const char *P, qsizetype Length)
{
    for (qsizetype I = 0; I < Length; ++I)
        if (P[I] < '0' || P[I] > '9')
            return false;
    return Length > 0;
}

// "hh:mm" or "hh:mm:ss".
bool IsTime(const char *P, qsizetype Length)
{
    const char *Colon = static_cast<const char *>(std::memchr(P, ':', static_cast<std::size_t>(Length)));
    if (!Colon || !IsDigits(P, Colon - P) || Colon - P > 2)
        return false;
    const char *Rest = Colon + 1;
    const qsizetype RestLength = P + Length - Rest;
    if (RestLength == 2)
        return IsDigits(Rest, 2);
    return RestLength == 5 && IsDigits(Rest, 2) && Rest[2] == ':' && IsDigits(Rest + 3, 2);
}

// The value of a "Content-Length:" header line (any case), or -1 for any other line.
std::int64_t ContentLengthOf(const char *Line, qsizetype Length)
{
    static constexpr char Name[] = "content-length:";
    constexpr qsizetype NameLength = sizeof Name - 1;
    if (Length <= NameLength || (Line[0] != 'C' && Line[0] != 'c'))
        return -1;
    for (qsizetype I = 0; I < NameLength; ++I)
        if (std::tolower(static_cast<unsigned char>(Line[I])) != Name[I])
            return -1;
    const QByteArray Value = QByteArray(Line + NameLength, Length - NameLength).trimmed();
    if (Value.isEmpty() || Value.size() > 15 || !IsDigits(Value.constData(), Value.size()))
        return -1;
    return Value.toLongLong();
}

} // namespace

bool IsMboxFromLine(const char *Line, qsizetype Length)
{
    static const char *const Days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!StartsWithFrom(Line, Length))
        return false;
    const char *const End = Line + std::min<qsizetype>(Length, 512);
    const auto IsBlank = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
    // The words after "From ": the sender's, then the date (day, month, day of the month, time,
    // an optional zone and the year), perhaps more after it ("remote from host").
    struct TWord {
        const char *P;
        qsizetype Length;
    };
    constexpr int MaxWords = 64;
    TWord Words[MaxWords];
    int Count = 0;
    const char *P = Line + kFromLength;
    while (P < End && Count < MaxWords) {
        while (P < End && IsBlank(*P))
            ++P;
        const char *Start = P;
        while (P < End && !IsBlank(*P))
            ++P;
        if (P > Start)
            Words[Count++] = {Start, P - Start};
    }
    const auto IsYear = [](const TWord &W) { return W.Length <= 4 && IsDigits(W.P, W.Length); };
    const auto DateAt = [&](int I) {
        if (Count - I < 5 || !IsToken(Words[I].P, Words[I].Length, Days, 7)
            || !IsToken(Words[I + 1].P, Words[I + 1].Length, Months, 12) || !IsDigits(Words[I + 2].P, Words[I + 2].Length)
            || Words[I + 2].Length > 2 || !IsTime(Words[I + 3].P, Words[I + 3].Length))
            return false;
        return IsYear(Words[I + 4]) || (Count - I > 5 && IsYear(Words[I + 5]));
    };
    // The sender's place comes first: at least one word, or nothing when a second blank follows
    // "From " at once (a message without a sender), so that body text such as "From Mon Feb 5
    // ..." never has its first word taken for the date. The sender may hold blanks itself
    // ("john doe@example.org"): the date is looked for after any number of its words.
    const bool NoSender = Length > kFromLength && IsBlank(Line[kFromLength]);
    for (int I = NoSender ? 0 : 1; I < Count; ++I)
        if (DateAt(I))
            return true;
    return false;
}

QByteArray MboxSender(const QString &Email)
{
    // Readers of mailboxes take the From line as ASCII: the address's ASCII form, its domain
    // in its international (IDNA) form; a local part that has none leaves no address at all.
    QString Address = Email;
    const qsizetype At = Email.lastIndexOf(QLatin1Char('@'));
    if (At >= 0) {
        const QString Domain = Email.mid(At + 1);
        const QByteArray Ace = QUrl::toAce(Domain);
        Address = Email.left(At + 1) + (Ace.isEmpty() ? Domain : QString::fromLatin1(Ace));
    }
    for (const QChar C : Address)
        if (C.unicode() > 0x7e)
            return QByteArrayLiteral("MAILER-DAEMON");
    QByteArray Result = Address.toLatin1();
    for (char &C : Result) {
        const auto U = static_cast<unsigned char>(C);
        if (U <= 0x20 || U == 0x7f)
            C = '_';
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// TMboxWriter

// Passes a message's bytes on to the mailbox, putting one more ">" before every line that
// matches ">*From ". A line's start is held back only while it can still become such a line, so
// the quoting works whatever the sizes of the writes.
class TMboxWriter::TQuoteStream : public TStream
{
public:
    explicit TQuoteStream(TStream &Out) : FOut(Out) {}

    void Reset()
    {
        FAtLineStart = true;
        FQuotes = 0;
        FMatched = 0;
        FLast = '\n';
        FEmpty = true;
        FInHeader = true;
        FDropping = false;
        FHeaderLine.clear();
    }

    std::int64_t Read(void *, std::int64_t) override { throw EReadError(QStringLiteral("Mailbox body cannot be read")); }

    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        if (Offset == 0 && Origin != soBeginning)
            return FWritten;
        throw EStreamError(QStringLiteral("Mailbox body cannot seek"));
    }

    std::int64_t Write(const void *Buffer, std::int64_t Count) override
    {
        const char *P = static_cast<const char *>(Buffer);
        const char *const End = P + Count;
        if (Count > 0)
            FEmpty = false;
        while (FInHeader && P < End) {
            const char *Nl = static_cast<const char *>(std::memchr(P, '\n', static_cast<std::size_t>(End - P)));
            const char *Stop = Nl ? Nl + 1 : End;
            FHeaderLine.append(P, Stop - P);
            P = Stop;
            if (Nl)
                TakeHeaderLine();
        }
        if (P < End)
            Quote(P, End - P);
        FWritten += Count;
        return Count;
    }

    // At the end of a message: the bytes still held, then whether the message ends in a line
    // break (an empty message counts as one).
    bool Finish()
    {
        if (FInHeader && !FHeaderLine.isEmpty())
            TakeHeaderLine();
        if (FAtLineStart)
            ReleaseHeld();
        return FEmpty || FLast == '\n';
    }

private:
    // A whole line of the header block (or the block's unfinished end). A Content-Length field
    // counts the bytes of the body as the message's source had them: the quoting below changes
    // that number, and a stale one (a message that came with it) would make a reader take a
    // wrong length of text. The field goes, with its continuation lines; a reader then splits
    // the messages at their From lines.
    void TakeHeaderLine()
    {
        const QByteArray Line = std::exchange(FHeaderLine, QByteArray());
        if (IsEmptyLine(Line.constData(), Line.size())) {
            FInHeader = false;
        } else if (Line.startsWith(' ') || Line.startsWith('\t')) {
            if (FDropping)
                return;
        } else {
            FDropping = ContentLengthOf(Line.constData(), Line.size()) >= 0
                        || Line.left(15).compare("content-length:", Qt::CaseInsensitive) == 0;
            if (FDropping)
                return;
        }
        Quote(Line.constData(), Line.size());
    }

    void Quote(const char *P, std::int64_t Count)
    {
        const char *const End = P + Count;
        while (P < End) {
            if (FAtLineStart) {
                const char C = *P;
                if (FMatched == 0 && C == '>') {
                    ++FQuotes;
                    ++P;
                    continue;
                }
                if (C == kFrom[FMatched]) {
                    ++P;
                    if (++FMatched == kFromLength) {
                        WriteQuotes(FQuotes + 1);
                        FOut.WriteBuffer(kFrom, kFromLength);
                        FLast = ' ';
                        EndLineStart();
                    }
                    continue;
                }
                // Not a "From " line after all: let the held bytes go as they were.
                ReleaseHeld();
                continue; // C is looked at again, now inside the line
            }
            const char *Nl = static_cast<const char *>(std::memchr(P, '\n', static_cast<std::size_t>(End - P)));
            const char *Stop = Nl ? Nl + 1 : End;
            FOut.WriteBuffer(P, Stop - P);
            FLast = Stop[-1];
            P = Stop;
            if (Nl)
                FAtLineStart = true;
        }
    }

    void WriteQuotes(int N)
    {
        static const QByteArray Quotes(256, '>');
        while (N > 0) {
            const int Part = std::min<int>(N, static_cast<int>(Quotes.size()));
            FOut.WriteBuffer(Quotes.constData(), Part);
            N -= Part;
        }
    }

    void ReleaseHeld()
    {
        if (FQuotes > 0) {
            WriteQuotes(FQuotes);
            FLast = '>';
        }
        if (FMatched > 0) {
            FOut.WriteBuffer(kFrom, FMatched);
            FLast = kFrom[FMatched - 1];
        }
        EndLineStart();
    }

    void EndLineStart()
    {
        FAtLineStart = false;
        FQuotes = 0;
        FMatched = 0;
    }

    TStream &FOut;
    bool FAtLineStart = true;
    int FQuotes = 0;  // ">" held at the start of the line
    int FMatched = 0; // characters of "From " held after them
    char FLast = '\n';
    bool FEmpty = true;
    std::int64_t FWritten = 0;
    bool FInHeader = true;   // still in the message's header block
    bool FDropping = false;  // the header field being passed over (Content-Length)
    QByteArray FHeaderLine;  // the header line read so far
};

TMboxWriter::TMboxWriter(TStream &Dest)
    : FOut(Dest, MboxBufferSize), FBody(std::make_unique<TQuoteStream>(FOut))
{
}

TMboxWriter::~TMboxWriter() = default;

void TMboxWriter::BeginMessage(const QString &FromEmail, const QDateTime &Date)
{
    if (FInMessage)
        EndMessage();
    QByteArray Line = QByteArrayLiteral("From ");
    Line += MboxSender(FromEmail);
    Line += ' ';
    Line += FormatMboxDate(Date).toLatin1();
    Line += '\n';
    FOut.WriteBuffer(Line.constData(), Line.size());
    FBody->Reset();
    FInMessage = true;
}

TStream &TMboxWriter::Body()
{
    return *FBody;
}

void TMboxWriter::EndMessage()
{
    if (!FInMessage)
        return;
    FInMessage = false;
    if (FBody->Finish())
        FOut.WriteBuffer("\n", 1);
    else
        FOut.WriteBuffer("\n\n", 2);
    ++FCount;
}

void TMboxWriter::WriteMessage(const QString &FromEmail, const QDateTime &Date, const char *Data, std::int64_t Count)
{
    BeginMessage(FromEmail, Date);
    FBody->WriteBuffer(Data, Count);
    EndMessage();
}

void TMboxWriter::Flush()
{
    FOut.Flush();
}

// ---------------------------------------------------------------------------------------------
// TMboxReader

TMboxReader::TMboxReader(TStream &Source) : FSource(Source)
{
    FBuffer.resize(MboxBufferSize);
}

TMboxReader::~TMboxReader() = default;

bool TMboxReader::Fill()
{
    if (FEof)
        return false;
    if (FStart > 0) {
        // Keep the unfinished line at the front.
        const qsizetype Rest = FEnd - FStart;
        if (Rest > 0)
            std::memmove(FBuffer.data(), FBuffer.constData() + FStart, static_cast<std::size_t>(Rest));
        FStart = 0;
        FEnd = Rest;
    }
    if (FEnd == FBuffer.size())
        FBuffer.resize(FBuffer.size() * 2); // one line longer than the buffer
    const std::int64_t N = FSource.Read(FBuffer.data() + FEnd, FBuffer.size() - FEnd);
    if (N <= 0) {
        FEof = true;
        return false;
    }
    FEnd += static_cast<qsizetype>(N);
    return true;
}

bool TMboxReader::ReadLine(const char *&Line, qsizetype &Length)
{
    qsizetype Searched = FStart;
    for (;;) {
        const char *Base = FBuffer.constData();
        const void *Nl = std::memchr(Base + Searched, '\n', static_cast<std::size_t>(FEnd - Searched));
        if (Nl) {
            const qsizetype Stop = static_cast<const char *>(Nl) - Base + 1;
            Line = Base + FStart;
            Length = Stop - FStart;
            FStart = Stop;
            return true;
        }
        const qsizetype Pending = FEnd - FStart;
        if (!Fill()) {
            if (Pending == 0)
                return false;
            Line = FBuffer.constData() + FStart;
            Length = Pending;
            FStart = FEnd;
            return true;
        }
        Searched = FStart + Pending;
    }
}

void TMboxReader::CheckFormat()
{
    if (FChecked)
        return;
    const char *Line = nullptr;
    qsizetype Length = 0;
    // A byte-order mark and empty lines before the first message are no part of it.
    bool First = true;
    for (;;) {
        if (!ReadLine(Line, Length)) {
            FChecked = true;
            FDone = true;
            return;
        }
        if (First && Length >= 3 && std::memcmp(Line, "\xef\xbb\xbf", 3) == 0) {
            Line += 3;
            Length -= 3;
        }
        First = false;
        if (Length > 0 && !IsEmptyLine(Line, Length))
            break;
    }
    // The same test that splits messages: text that merely begins with "From " is no mailbox.
    if (!IsMboxFromLine(Line, Length))
        throw EMboxFormatError(LangText(QStringLiteral("Error"), QStringLiteral("NotMbox")));
    FNextFrom = QByteArray(Line, Length);
    FChecked = true;
}

bool TMboxReader::Next(QByteArray &Message)
{
    CheckFormat();
    Message.clear();
    while (!FDone) {
        FFromLine = FNextFrom;
        while (FFromLine.endsWith('\n') || FFromLine.endsWith('\r'))
            FFromLine.chop(1);
        FNextFrom.clear();
        if (!ReadMessage(Message))
            FDone = true;
        if (!Message.isEmpty())
            return true;
    }
    return false;
}

bool TMboxReader::ReadMessage(QByteArray &Message)
{
    const char *Line = nullptr;
    qsizetype Length = 0;
    QByteArray Held; // an empty line that may be the separator before the next message
    bool InHeader = true;
    std::int64_t ContentLength = -1;
    while (ReadLine(Line, Length)) {
        if (Line[0] == 'F' && IsMboxFromLine(Line, Length)) {
            FNextFrom = QByteArray(Line, Length);
            return true;
        }
        if (!Held.isEmpty()) {
            Message += Held;
            Held.clear();
        }
        if (IsEmptyLine(Line, Length)) {
            if (InHeader) {
                InHeader = false;
                if (ContentLength >= 0 && CountLandsOnFromLine(ContentLength)) {
                    // The writer counted the body instead of quoting it: the body is taken as
                    // it stands, "From " lines and all; what follows is the separator.
                    Message.append(Line, Length);
                    ReadCounted(Message, ContentLength);
                    continue;
                }
            }
            Held = QByteArray(Line, Length);
        } else if (Line[0] == '>' && IsQuotedFrom(Line, Length)) {
            Message.append(Line + 1, Length - 1);
        } else {
            if (InHeader && ContentLength < 0)
                ContentLength = ContentLengthOf(Line, Length);
            Message.append(Line, Length);
        }
    }
    return false; // at the end of the file the held empty line is the mailbox's own
}

bool TMboxReader::CountLandsOnFromLine(std::int64_t Count)
{
    std::int64_t ReadPos = 0;
    std::int64_t Size = 0;
    try {
        ReadPos = FSource.Position();
        Size = FSource.Size();
    } catch (const EStreamError &) {
        return false; // a stream that cannot seek: the count cannot be checked
    }
    const std::int64_t BodyStart = ReadPos - (FEnd - FStart);
    const std::int64_t Target = BodyStart + Count;
    if (Target > Size)
        return false;
    if (Target == Size)
        return true;
    // The byte before the target (the line break that ends the body) and what follows it.
    char Peek[1024];
    std::int64_t Got = 0;
    try {
        FSource.SetPosition(Target - 1);
        while (Got < static_cast<std::int64_t>(sizeof Peek)) {
            const std::int64_t N = FSource.Read(Peek + Got, static_cast<std::int64_t>(sizeof Peek) - Got);
            if (N <= 0)
                break;
            Got += N;
        }
    } catch (...) {
        FSource.SetPosition(ReadPos);
        throw;
    }
    FSource.SetPosition(ReadPos);
    if (Got < 1 || Peek[0] != '\n')
        return false;
    const char *Line = Peek + 1;
    const char *const PeekEnd = Peek + Got;
    const bool PeekHasEnd = Target - 1 + Got == Size;
    const auto LineLength = [PeekEnd](const char *P) {
        const char *Nl = static_cast<const char *>(std::memchr(P, '\n', static_cast<std::size_t>(PeekEnd - P)));
        return static_cast<qsizetype>(Nl ? Nl + 1 - P : PeekEnd - P);
    };
    const qsizetype First = LineLength(Line);
    if (IsMboxFromLine(Line, First))
        return true;
    // An empty line, then the next message's From line or the end of the file.
    if (!IsEmptyLine(Line, First))
        return false;
    const char *Next = Line + First;
    return (Next == PeekEnd && PeekHasEnd) || IsMboxFromLine(Next, LineLength(Next));
}

void TMboxReader::ReadCounted(QByteArray &Message, std::int64_t Count)
{
    const qsizetype Buffered = std::min<qsizetype>(FEnd - FStart, static_cast<qsizetype>(Count));
    Message.append(FBuffer.constData() + FStart, Buffered);
    FStart += Buffered;
    Count -= Buffered;
    if (Count > 0) {
        const qsizetype Old = Message.size();
        Message.resize(Old + static_cast<qsizetype>(Count));
        FSource.ReadBuffer(Message.data() + Old, Count);
    }
}

// ---------------------------------------------------------------------------------------------
// Message lists and mailbox files

void SaveMbox(TMesgItems &List, TStream &Stream)
{
    TMboxWriter Writer(Stream);
    TReadLock Lock(List);
    const int Count = List.Count();
    for (int I = 0; I < Count; ++I) {
        auto *Row = static_cast<TMesgItem *>(List.Items(I));
        Writer.BeginMessage(Row->FromEmail, Row->DateSentTime());
        Row->WriteRawMessage(Writer.Body());
        Writer.EndMessage();
    }
    Writer.Flush();
}

namespace {

// The import of a list without a source of its own: the messages wait here until Commit.
class TListImport : public TMesgImport
{
public:
    explicit TListImport(TMesgItems &List) : FList(List) {}

    void Add(TStream &Message) override
    {
        auto Text = std::make_unique<TFastMemoryStream>(TFastMemoryStream::CalcBlockSize(Message.Size()));
        Text->CopyFrom(Message, Message.Size() - Message.Position());
        Text->SetPosition(0);
        FMessages.push_back(std::move(Text));
    }

    int Commit() override
    {
        // One by one, as rows are always added: each parse runs outside the list's lock.
        for (const auto &Text : FMessages)
            FList.AddFromStream(*Text);
        const int Count = static_cast<int>(FMessages.size());
        FMessages.clear();
        return Count;
    }

private:
    TMesgItems &FList;
    std::vector<std::unique_ptr<TFastMemoryStream>> FMessages;
};

std::unique_ptr<TMesgImport> NewImport(TMesgItems &List)
{
    if (auto *Target = dynamic_cast<IMesgImportTarget *>(&List))
        return Target->BeginImport();
    return std::make_unique<TListImport>(List);
}

// Keeps the list's loading flag set for the time of an import (unless a load had it already).
class TLoadingScope
{
public:
    explicit TLoadingScope(TMesgItems &List) : FList(List), FWasLoading(List.Loading())
    {
        if (!FWasLoading)
            FList.SetLoading(true);
    }
    ~TLoadingScope()
    {
        if (!FWasLoading)
            FList.SetLoading(false);
    }
    TLoadingScope(const TLoadingScope &) = delete;
    TLoadingScope &operator=(const TLoadingScope &) = delete;

private:
    TMesgItems &FList;
    bool FWasLoading;
};

} // namespace

int LoadMbox(TMesgItems &List, TStream &Stream, bool ClearFirst, int *Read)
{
    if (Read)
        *Read = 0;
    TMboxReader Reader(Stream);
    Reader.CheckFormat();
    TLoadingScope Loading(List);
    std::unique_ptr<TMesgImport> Import = NewImport(List);
    QByteArray Message;
    while (Reader.Next(Message)) {
        if (Read)
            ++*Read;
        TFastMemoryStream Text(TFastMemoryStream::CalcBlockSize(Message.size()));
        Text.WriteBuffer(Message.constData(), Message.size());
        Text.SetPosition(0);
        Message.clear();
        Import->Add(Text);
        if (List.CheckCancel(100))
            return -1; // the import goes with what it staged
    }
    if (ClearFirst)
        List.Clear();
    return Import->Commit();
}

namespace {

// Queues the error being handled for the main thread's error box; Read messages had been read
// when it came (none of them imported).
void QueueFileError(const QString &FileName, int Read = 0)
{
    TThreadManager *Manager = ThreadManager();
    if (!Manager)
        return;
    const std::exception_ptr Error = std::current_exception();
    QString Text;
    const int Index = FileErrorIndex(Error);
    if (Index >= 0) {
        Text = QStringLiteral("%1 %2").arg(LangText(QStringLiteral("Error"), Index), FileName);
    } else {
        try {
            std::rethrow_exception(Error);
        } catch (const EMboxFormatError &E) {
            Text = QStringLiteral("%1 %2").arg(E.Message(), FileName);
        } catch (...) {
            Text = ExceptionText(Error);
        }
    }
    if (Read > 0)
        Text += QStringLiteral("\r\n") + LangFormat(QStringLiteral("MboxFiles"), QStringLiteral("NoneImported"), {Read});
    Manager->QueueMessage(Text);
}

} // namespace

bool ExportMboxFile(TMesgItems &List, const QString &FileName)
{
    bool Created = false;
    try {
        TFileStream File(FileName, TFileStream::fmCreate);
        Created = true;
        SaveMbox(List, File);
        return true;
    } catch (const EBreakThread &) {
        if (Created)
            QFile::remove(FileName);
        throw;
    } catch (...) {
        // Half a mailbox would look whole to the tool that opens it.
        if (Created)
            QFile::remove(FileName);
        QueueFileError(FileName);
        return false;
    }
}

bool ImportMboxFile(TMesgItems &List, const QString &FileName, bool ClearFirst, int *Imported)
{
    if (Imported)
        *Imported = 0;
    try {
        // Read only: the user's file is never changed.
        TFileStream File(FileName, TFileStream::fmOpenRead);
        return ImportMbox(List, File, FileName, ClearFirst, Imported);
    } catch (const EBreakThread &) {
        throw;
    } catch (...) {
        QueueFileError(FileName);
        return false;
    }
}

bool ImportMbox(TMesgItems &List, TStream &Stream, const QString &FileName, bool ClearFirst, int *Imported)
{
    if (Imported)
        *Imported = 0;
    int Read = 0;
    try {
        const int Added = LoadMbox(List, Stream, ClearFirst, &Read);
        if (Added < 0)
            return false; // stopped by the user or the program quitting: nothing to report
        if (Imported)
            *Imported = Added;
        return true;
    } catch (const EBreakThread &) {
        throw;
    } catch (...) {
        QueueFileError(FileName, Read);
        return false;
    }
}

QString MboxImportedText(int Count, const QString &FileName)
{
    return LangFormat(QStringLiteral("MboxFiles"), QStringLiteral("Imported"), {Count, FileName});
}
