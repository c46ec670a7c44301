#include "store/MboxFiles.h"

#include "applib/ExtThreads.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "store/MLists.h"
#include "store/MesgUtils.h"

#include <QFile>

#include <cctype>
#include <cstring>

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
    // The sender's place comes first: the word right after "From ", or nothing when a second
    // blank follows at once (a message without a sender). Body text such as "From Mon to Fri"
    // thus never has its first word taken for the date.
    const char *P = Line + kFromLength;
    while (P < End && !IsBlank(*P))
        ++P;
    // Then the date: day, month, day of the month, time, an optional zone and the year.
    struct TWord {
        const char *P;
        qsizetype Length;
    };
    TWord Words[6];
    int Count = 0;
    while (P < End && Count < 6) {
        while (P < End && IsBlank(*P))
            ++P;
        const char *Start = P;
        while (P < End && !IsBlank(*P))
            ++P;
        if (P > Start)
            Words[Count++] = {Start, P - Start};
    }
    if (Count < 5 || !IsToken(Words[0].P, Words[0].Length, Days, 7)
        || !IsToken(Words[1].P, Words[1].Length, Months, 12) || !IsDigits(Words[2].P, Words[2].Length)
        || Words[2].Length > 2 || !IsTime(Words[3].P, Words[3].Length))
        return false;
    const auto IsYear = [](const TWord &W) { return W.Length <= 4 && IsDigits(W.P, W.Length); };
    return IsYear(Words[4]) || (Count > 5 && IsYear(Words[5]));
}

QByteArray MboxSender(const QString &Email)
{
    QByteArray Result = Email.toUtf8();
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
        FWritten += Count;
        return Count;
    }

    // At the end of a message: the bytes still held, then whether the message ends in a line
    // break (an empty message counts as one).
    bool Finish()
    {
        if (FAtLineStart)
            ReleaseHeld();
        return FEmpty || FLast == '\n';
    }

private:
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
    if (!ReadLine(Line, Length)) {
        FChecked = true;
        FDone = true;
        return;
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
