#include "platform/MessageHeaderScan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const size_t kFirstRead = 4 * 1024; // most header blocks fit; longer ones are read on
const size_t kMaxHeader = 256 * 1024;
// A larger file gets no record from the store's first look (its row is read when listed): a
// few threads holding such files whole at once would take more memory than the rows save.
const qint64 kMaxRecordedFile = 64 * 1024 * 1024;

// ASCII letters alike in either case, as header names, month and zone names are; not the
// locale's tolower, which is a call per byte and in some locales folds ASCII letters otherwise.
char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

bool istartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

class DateLexer
{
public:
    explicit DateLexer(std::string_view t) : m_t(t) {}

    void skipSpace()
    {
        while (m_p < m_t.size()) {
            const char c = m_t[m_p];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++m_p;
            } else if (c == '(') { // comments nest
                int depth = 0;
                while (m_p < m_t.size()) {
                    if (m_t[m_p] == '(')
                        ++depth;
                    else if (m_t[m_p] == ')' && --depth == 0) {
                        ++m_p;
                        break;
                    }
                    ++m_p;
                }
            } else {
                break;
            }
        }
    }
    std::string_view word()
    {
        skipSpace();
        const size_t s = m_p;
        while (m_p < m_t.size() && std::isalpha(static_cast<unsigned char>(m_t[m_p])))
            ++m_p;
        return m_t.substr(s, m_p - s);
    }
    // Digits; Count receives how many.
    long long number(int *Count)
    {
        skipSpace();
        long long v = 0;
        int n = 0;
        while (m_p < m_t.size() && std::isdigit(static_cast<unsigned char>(m_t[m_p])) && n < 9) {
            v = v * 10 + (m_t[m_p] - '0');
            ++m_p;
            ++n;
        }
        *Count = n;
        return v;
    }
    bool accept(char c)
    {
        skipSpace();
        if (m_p < m_t.size() && m_t[m_p] == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    size_t pos() const { return m_p; }
    void setPos(size_t p) { m_p = p; }
    bool atEnd()
    {
        skipSpace();
        return m_p >= m_t.size();
    }
    char peek()
    {
        skipSpace();
        return m_p < m_t.size() ? m_t[m_p] : '\0';
    }

private:
    std::string_view m_t;
    size_t m_p = 0;
};

int monthOf(std::string_view w)
{
    static const char *const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (w.size() < 3)
        return 0;
    for (int i = 0; i < 12; ++i)
        if (iequals(w.substr(0, 3), names[i]))
            return i + 1;
    return 0;
}

// Zone offset in minutes east of UTC for the obsolete zone names; unknown names count as UTC.
int zoneOf(std::string_view w)
{
    struct Zone {
        const char *name;
        int minutes;
    };
    static const Zone zones[] = {{"UT", 0},       {"GMT", 0},      {"UTC", 0},      {"Z", 0},
                                 {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
                                 {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
    for (const Zone &z : zones)
        if (iequals(w, z.name))
            return z.minutes;
    return 0;
}

std::string_view trimmed(std::string_view v)
{
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())))
        v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
        v.remove_suffix(1);
    return v;
}

// The rank of the first X-Priority, Importance, Priority and X-MSMail-Priority values (empty when
// absent), as the message list ranks a message.
int priorityLevel(const std::string *Values)
{
    const std::string_view x = trimmed(Values[0]);
    if (!x.empty() && x[0] >= '1' && x[0] <= '5')
        return x[0] - '0';
    for (int i = 1; i < 4; ++i) {
        const std::string_view v = trimmed(Values[i]);
        if (istartsWith(v, "high") || istartsWith(v, "urgent"))
            return 2;
        if (istartsWith(v, "low") || istartsWith(v, "non-urgent"))
            return 4;
    }
    return 3;
}

} // namespace

qint64 ParseMailDate(std::string_view Text)
{
    DateLexer lx(Text);
    // Optional day of the week followed by a comma.
    const size_t start = lx.pos();
    const std::string_view dow = lx.word();
    if (dow.empty() || !lx.accept(','))
        lx.setPos(start);
    int n = 0;
    const long long day = lx.number(&n);
    if (n < 1 || n > 2 || day < 1 || day > 31)
        return 0;
    lx.accept('-'); // "1-Jul-2003" appears in old mail
    const int month = monthOf(lx.word());
    if (!month)
        return 0;
    lx.accept('-');
    long long year = lx.number(&n);
    if (n < 2 || n > 4)
        return 0;
    if (n == 2)
        year += year < 50 ? 2000 : 1900;
    else if (n == 3)
        year += 1900;
    // A day the month does not have ("31 Feb") is no date.
    static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap))
        return 0;
    // A date without a time, as some old mailers write it: the start of that day in UTC.
    if (lx.atEnd())
        return daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 * 1000;
    const long long hour = lx.number(&n);
    if (n < 1 || n > 2 || hour > 23)
        return 0;
    if (!lx.accept(':'))
        return 0;
    const long long minute = lx.number(&n);
    if (n != 2 || minute > 59)
        return 0;
    long long second = 0;
    if (lx.accept(':')) {
        second = lx.number(&n);
        if (n != 2 || second > 60)
            return 0;
    }
    int offset = 0;
    const char c = lx.peek();
    if (c == '+' || c == '-') {
        lx.accept(c);
        const long long z = lx.number(&n);
        if (n != 4 || z % 100 > 59)
            return 0;
        offset = int(z / 100 * 60 + z % 100) * (c == '-' ? -1 : 1);
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
        offset = zoneOf(lx.word());
    }
    const long long days = daysFromCivil(year, unsigned(month), unsigned(day));
    const long long secs = days * 86400 + hour * 3600 + minute * 60 + std::min<long long>(second, 59)
                           - offset * 60LL;
    return secs * 1000;
}

std::string_view SkipMboxFromLine(std::string_view Data)
{
    if (!Data.starts_with("From ") && !Data.starts_with(">From "))
        return Data;
    const size_t e = Data.find('\n');
    return e == std::string_view::npos ? std::string_view() : Data.substr(e + 1);
}

TMessageHeaderInfo ScanMessageHeader(std::string_view Data)
{
    Data = SkipMboxFromLine(Data);
    TMessageHeaderInfo info;
    bool haveDate = false;
    std::string priorities[4]; // the first X-Priority, Importance, Priority, X-MSMail-Priority
    bool seen[4] = {};
    bool seenType = false;
    size_t p = 0;
    while (p < Data.size()) {
        size_t e = Data.find('\n', p);
        if (e == std::string_view::npos)
            e = Data.size();
        std::string_view line = Data.substr(p, e - p);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break; // end of the header block
        // Unfold continuation lines.
        std::string value;
        size_t next = e + 1;
        const size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        const bool contentType = !seenType && iequals(name, "Content-Type");
        const bool wanted = !name.empty()
                            && (iequals(name, "Date") || iequals(name, "X-Priority") || iequals(name, "Importance")
                                || iequals(name, "Priority") || iequals(name, "X-MSMail-Priority") || contentType);
        if (wanted)
            value.assign(line.substr(colon + 1));
        while (next < Data.size() && (Data[next] == ' ' || Data[next] == '\t')) {
            size_t ce = Data.find('\n', next);
            if (ce == std::string_view::npos)
                ce = Data.size();
            if (wanted) {
                std::string_view cont = Data.substr(next, ce - next);
                if (!cont.empty() && cont.back() == '\r')
                    cont.remove_suffix(1);
                value += ' ';
                value.append(cont);
            }
            next = ce + 1;
        }
        if (contentType) {
            seenType = true;
            info.Alternative = istartsWith(trimmed(value), "multipart/alternative");
        } else if (wanted) {
            if (iequals(name, "Date")) {
                if (!haveDate) {
                    info.Sent = ParseMailDate(value);
                    haveDate = true;
                }
            } else {
                static const char *const kPriorityNames[] = {"X-Priority", "Importance", "Priority", "X-MSMail-Priority"};
                for (int i = 0; i < 4; ++i)
                    if (iequals(name, kPriorityNames[i]) && !seen[i]) {
                        priorities[i] = value;
                        seen[i] = true;
                    }
            }
        }
        p = next;
    }
    info.Level = priorityLevel(priorities);
    info.Priority = info.Level <= 2 ? prHigh : info.Level == 3 ? prNormal : prLow;
    return info;
}

namespace {

// Reads Fd on from Buf's Used bytes until Want bytes are there or the file ends: a read that
// gives nothing, or a short one that reaches the Size fstat gave (a file that has grown past it
// is read on until a read gives nothing). False on a read error (Error set).
bool readUpTo(int Fd, QByteArray &Buf, qsizetype &Used, qsizetype Want, qint64 Size, int &Error)
{
    Buf.resize(Want);
    while (Used < Want) {
        const ssize_t r = ::read(Fd, Buf.data() + Used, size_t(Want - Used));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            Error = errno;
            Buf.resize(Used);
            return false;
        }
        if (r == 0)
            break;
        Used += qsizetype(r);
        if (Used < Want && Used >= Size)
            break; // the end fstat told of: another read would only say so
    }
    Buf.resize(Used);
    return true;
}

// The read buffer of the calling thread. A store's first look at a folder reads every file on a
// few threads: a buffer of its own per file cost an allocation and, as it grew, copies of what
// was read. Its capacity stays between files, unless a large file left it large.
QByteArray &threadReadBuffer()
{
    thread_local QByteArray buffer;
    return buffer;
}

const qsizetype kKeptReadBuffer = 256 * 1024;

// Where the empty line that ends a header block ends in Buf (a line break followed by another,
// with or without a carriage return between); 0 when Buf holds none. One memchr walk over the
// line breaks: searching for the two-byte and three-byte forms in turn cost more than the rest
// of the header scan.
qsizetype emptyLineEnd(const QByteArray &Buf)
{
    const char *start = Buf.constData();
    const char *p = start;
    const char *end = p + Buf.size();
    while (const void *lf = std::memchr(p, '\n', size_t(end - p))) {
        p = static_cast<const char *>(lf) + 1;
        if (p < end && *p == '\n')
            return p + 1 - start;
        if (p + 1 < end && *p == '\r' && p[1] == '\n')
            return p + 2 - start;
    }
    return 0;
}

// The first read of a file: enough for the header blocks this thread has met lately, so that a
// message whose header block is all the store needs is not read much past it, and few need a
// second read. A store of long header blocks (mailing lists, many relays) is read in larger
// first reads, up to kFirstRead.
class TFirstReadSize
{
public:
    qsizetype Bytes() const
    {
        const qsizetype wanted = (m_Seen + m_Seen / 4 + kStep - 1) / kStep * kStep;
        return std::clamp<qsizetype>(wanted, kStep, qsizetype(kFirstRead));
    }
    // A header block of HeaderBytes (0: longer than what was read) was read.
    void Note(qsizetype HeaderBytes)
    {
        // The largest of the recent ones, forgotten slowly: one long header block raises it at
        // once, and it sinks back over some files.
        const qsizetype seen = HeaderBytes > 0 ? HeaderBytes : qsizetype(kFirstRead);
        m_Seen = std::max(seen, m_Seen - m_Seen / 16);
    }

private:
    static constexpr qsizetype kStep = 1024;
    qsizetype m_Seen = qsizetype(kFirstRead);
};

TFirstReadSize &threadFirstReadSize()
{
    thread_local TFirstReadSize size;
    return size;
}

// How far to read for a record that needs more than Used bytes of a file of Size bytes: half as
// much again (at least the first read's size), so that each step reads little past what the
// maker needs while a message read to its end costs few reads and looks; the last step ends
// past the end (one byte more shows the end, also when the file has grown).
qsizetype nextRecordRead(qsizetype Used, qint64 Size)
{
    const qsizetype next = Used + std::max(qsizetype(kFirstRead), Used / 2);
    // A last piece smaller than a first read is read with this step. (A file that has grown
    // past its size goes on in steps.)
    if (Size >= Used && next + qsizetype(kFirstRead) > Size)
        return qsizetype(Size) + 1;
    return next;
}

} // namespace

namespace {

// ReadMessageFileInfo of the file Name in the open directory Dir (AT_FDCWD: Name is a path).
TMessageFileInfo readMessageFileAt(int Dir, const char *Name, const TMessageRecordMaker &Maker)
{
    TMessageFileInfo info;
    // Without blocking: a FIFO or a device in a Maildir must not hang the store on open.
    const int fd = ::openat(Dir, Name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        info.Error = errno;
        return info;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        info.Error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return info;
    }
    info.Size = st.st_size > 0xffffffffLL ? 0xffffffffu : quint32(st.st_size);
    info.Received = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); } // also when a read buffer or the record cannot be had
    } closer{fd};
    // The header block first, read on in doubling steps; a short read (the end of the file,
    // which may be growing) ends the loop, whatever the size, 0 included.
    QByteArray &buf = threadReadBuffer();
    struct TBufferKept {
        QByteArray &Buf;
        ~TBufferKept()
        {
            if (Buf.capacity() > kKeptReadBuffer)
                Buf = QByteArray();
            else
                Buf.resize(0);
        }
    } kept{buf};
    if (buf.capacity() < qsizetype(2 * kFirstRead))
        buf.reserve(qsizetype(16 * kFirstRead));
    qsizetype used = 0;
    TFirstReadSize &firstRead = threadFirstReadSize();
    qsizetype want = firstRead.Bytes();
    bool ok = true, atEnd = false;
    qsizetype headerEnd = 0;
    while (true) {
        ok = readUpTo(fd, buf, used, want, st.st_size, info.Error);
        atEnd = used < want;
        if (!ok)
            break;
        headerEnd = emptyLineEnd(buf);
        if (atEnd || headerEnd > 0 || want >= qsizetype(kMaxHeader))
            break;
        want = std::min<qsizetype>(want * 2, qsizetype(kMaxHeader));
    }
    // A file that ends within its header block tells nothing of the header blocks to come.
    if (ok && (headerEnd > 0 || !atEnd))
        firstRead.Note(headerEnd);
    if (ok) {
        info.Header = ScanMessageHeader(std::string_view(buf.constData(), size_t(buf.size())));
        info.Ok = true;
    }
    // An empty file is probably still being written: its row is read again when it is filled.
    if (ok && Maker && used > 0) {
        bool needMore = false;
        std::uint64_t progress = 0;
        // Whether an alternative's parts hold an attachment is mostly told only by its closing
        // boundary, at the end of the file: it is read to its end before the maker first looks,
        // rather than the maker looking at its header block to ask for the rest.
        if (info.Header.Alternative && !atEnd && st.st_size <= kMaxRecordedFile && st.st_size >= used) {
            want = qsizetype(st.st_size) + 1;
            ok = readUpTo(fd, buf, used, want, st.st_size, info.Error);
            atEnd = used < want;
        }
        if (ok)
            info.Record = Maker(buf, atEnd, needMore, progress);
        if (ok && needMore && st.st_size <= kMaxRecordedFile) {
            // More in growing steps, until the maker has what it needs (a multipart message's
            // first parts mostly decide its record): most of a large message is never read.
            while (ok && needMore && !atEnd) {
                // An alternative's parts are read to its end at once: the steps would end there
                // too, with more reads and more looks at what was read.
                want = info.Header.Alternative && st.st_size >= used ? qsizetype(st.st_size) + 1
                                                                    : nextRecordRead(used, st.st_size);
                ok = readUpTo(fd, buf, used, want, st.st_size, info.Error);
                atEnd = used < want;
                if (ok)
                    info.Record = Maker(buf, atEnd, needMore, progress);
            }
        }
        if (!ok) {
            info.Record.clear();
            info.Error = 0; // the header block was read: only the record is missing
        }
    }
    return info;
}

} // namespace

TMessageFileInfo ReadMessageFileInfo(const std::string &Path, const TMessageRecordMaker &Maker)
{
    return readMessageFileAt(AT_FDCWD, Path.c_str(), Maker);
}

namespace {

// Files are read in chunks of neighbouring directory entries; the caller takes each chunk as
// soon as it and every chunk before it are read.
constexpr size_t kChunkFiles = 128;
// How far each reader may read ahead of the caller, in chunks.
constexpr size_t kChunksAheadPerReader = 32;
std::atomic<size_t> g_chunksAheadPerReader{kChunksAheadPerReader};

// The readers for N files: one core is left to the caller, who takes each chunk as it comes
// (and stores it, say): readers on every core would leave it only a share of one, and it would
// end last.
unsigned readerThreads(size_t N)
{
    if (N < 2 * kChunkFiles)
        return 1;
    return std::max(2u, std::thread::hardware_concurrency()) - 1;
}

// The folders (a Maildir's cur and new) of the files a thread reads, kept open: each file is
// opened by its name in its folder rather than by its whole path, so that the kernel does not
// walk the same directories again for every message of a large folder.
class TOpenFolders
{
public:
    TOpenFolders() = default;
    TOpenFolders(const TOpenFolders &) = delete;
    TOpenFolders &operator=(const TOpenFolders &) = delete;
    ~TOpenFolders()
    {
        for (const TFolder &f : m_folders)
            if (f.Fd >= 0)
                ::close(f.Fd);
    }

    // The open folder of Path, with Name set to the file's name in it; AT_FDCWD, with Name the
    // whole path, when Path names no folder or it cannot be opened (the file's own open then
    // tells what is wrong).
    int Of(const std::string &Path, const char *&Name)
    {
        Name = Path.c_str();
        const size_t slash = Path.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == Path.size())
            return AT_FDCWD;
        const std::string_view dir(Path.data(), slash);
        TFolder *folder = nullptr;
        for (TFolder &f : m_folders)
            if (f.Fd >= 0 && f.Dir == dir)
                folder = &f;
        if (!folder) {
            // The folder opened longest ago gives way.
            folder = &m_folders[m_next];
            m_next = (m_next + 1) % m_folders.size();
            if (folder->Fd >= 0)
                ::close(folder->Fd);
            folder->Dir.assign(dir);
            folder->Fd = ::open(folder->Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder->Fd < 0)
                return AT_FDCWD;
        }
        Name = Path.c_str() + slash + 1;
        return folder->Fd;
    }

private:
    struct TFolder
    {
        std::string Dir;
        int Fd = -1;
    };
    std::array<TFolder, 2> m_folders;
    size_t m_next = 0;
};

TMessageFileInfo readGuarded(TOpenFolders &Folders, const std::string &Path, const TMessageRecordMaker &Maker)
{
    try {
        const char *name = nullptr;
        const int dir = Folders.Of(Path, name);
        return readMessageFileAt(dir, name, Maker);
    } catch (...) {
        return TMessageFileInfo(); // counts as unreadable; never leaves the thread
    }
}

} // namespace

void ReadMessageFileInfos(const std::vector<std::string> &Paths, const TMessageRecordMaker &Maker,
                          const std::function<bool(size_t Index, TMessageFileInfo &Info)> &Take)
{
    const size_t n = Paths.size();
    const unsigned threads = readerThreads(n);
    if (threads == 1) {
        TOpenFolders folders;
        for (size_t i = 0; i < n; ++i) {
            TMessageFileInfo info = readGuarded(folders, Paths[i], Maker);
            if (!Take(i, info))
                return;
        }
        return;
    }
    const size_t chunks = (n + kChunkFiles - 1) / kChunkFiles;
    // Each chunk's infos from its reading until they are taken: a folder of a million files
    // would otherwise hold a million infos' room until its last file was taken.
    std::vector<std::vector<TMessageFileInfo>> out(chunks);
    std::vector<char> done(chunks, 0); // under mutex
    size_t taken = 0;                  // chunks handed to the caller so far, under mutex
    std::mutex mutex;
    std::condition_variable chunkDone, chunkTaken;
    std::atomic<size_t> nextChunk{0};
    std::atomic<bool> stop{false};
    // Readers keep at most this many chunks ahead of the caller: one that takes its chunks
    // slowly (it waits for the list to catch up, say) would otherwise find the whole folder's
    // infos read and waiting in memory.
    const size_t ahead = size_t(threads) * g_chunksAheadPerReader.load();
    auto read = [&](bool Bounded) {
        for (size_t c; !stop.load(std::memory_order_relaxed) && (c = nextChunk.fetch_add(1)) < chunks;) {
            if (Bounded) {
                std::unique_lock lock(mutex);
                chunkTaken.wait(lock, [&] { return stop.load() || c < taken + ahead; });
                if (stop.load())
                    break;
            }
            const size_t end = std::min(n, (c + 1) * kChunkFiles);
            // Opened again for each chunk: a folder moved or replaced meanwhile is not read on
            // for long through the directory that was there before.
            TOpenFolders folders;
            std::vector<TMessageFileInfo> infos;
            infos.reserve(end - c * kChunkFiles);
            for (size_t i = c * kChunkFiles; i < end; ++i)
                infos.push_back(readGuarded(folders, Paths[i], Maker));
            std::lock_guard lock(mutex);
            out[c] = std::move(infos);
            done[c] = 1;
            chunkDone.notify_all();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        try {
            pool.emplace_back(read, true);
        } catch (...) {
            break; // no more threads to be had: those running read it all
        }
    }
    // The pool is joined whatever Take does; a reader waiting for room is woken to stop.
    struct TJoin {
        std::vector<std::thread> &Pool;
        std::atomic<bool> &Stop;
        std::mutex &Mutex;
        std::condition_variable &Woken;
        ~TJoin()
        {
            {
                std::lock_guard lock(Mutex);
                Stop = true;
                Woken.notify_all();
            }
            for (std::thread &th : Pool)
                th.join();
        }
    } join{pool, stop, mutex, chunkTaken};
    if (pool.empty())
        read(false); // this thread reads it all before taking any
    for (size_t c = 0; c < chunks; ++c) {
        {
            std::unique_lock lock(mutex);
            chunkDone.wait(lock, [&] { return done[c] != 0; });
            taken = c + 1;
            chunkTaken.notify_all();
        }
        // Its reader is done with it (done[c] was set under the mutex after it was filled).
        std::vector<TMessageFileInfo> infos = std::move(out[c]);
        for (size_t k = 0; k < infos.size(); ++k)
            if (!Take(c * kChunkFiles + k, infos[k]))
                return;
    }
}

size_t MessageFilesReadAhead(size_t Files)
{
    const unsigned threads = readerThreads(Files);
    // The chunks ahead, and the rest of the chunk being taken.
    return threads == 1 ? Files : (threads * g_chunksAheadPerReader.load() + 1) * kChunkFiles;
}

void SetMessageFilesReadAheadForTest(size_t ChunksPerReader)
{
    g_chunksAheadPerReader = ChunksPerReader > 0 ? ChunksPerReader : kChunksAheadPerReader;
}

std::vector<TMessageFileInfo> ReadMessageFileInfos(const std::vector<std::string> &Paths,
                                                   const TMessageRecordMaker &Maker)
{
    std::vector<TMessageFileInfo> out(Paths.size());
    ReadMessageFileInfos(Paths, Maker, [&out](size_t Index, TMessageFileInfo &Info) {
        out[Index] = std::move(Info);
        return true;
    });
    return out;
}
