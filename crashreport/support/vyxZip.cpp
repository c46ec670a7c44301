/*
 * Compresses and decompresses raw deflate streams between memory and file descriptors, packs
 * strings into a compressed form with a 12-byte header, and writes zip archives. DeflateCore and
 * InflateCore drive zlib through TWindowReader and TWindowWriter, which hand out input and output
 * one kDeflateWindow at a time: they either point into the caller's memory or read and write a
 * descriptor through a reused buffer. Finish gathers the byte counts and the CRC into a
 * TCoreResult. The buffer and string routines are thin wrappers over the two cores. CreateZipFile
 * passes each file through TZipWriter, which writes the local header, streams the deflated data,
 * patches the sizes in place and keeps the central records in memory; Commit appends them to a
 * temporary file and renames it over the target.
 */
#include "crashreport/support/vyxZip.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace vyx {

namespace {

// Raw streams: zip entries and our compressed strings carry no zlib header or trailer.
constexpr int kRawWindowBits = -15;
// Sizes and offsets at or above this are refused, because no zip64 records are ever written.
constexpr uint32_t kZip32Limit = 0xFFFFFFFFu; // this value itself marks zip64 fields
// The entry counts of the end record are 16-bit fields, so CreateZipFile refuses longer lists.
constexpr size_t kMaxZipEntries = 0xFFFF;
// Three little-endian 32-bit fields precede a compressed string: the original size, the packed
// size and the CRC-32.
constexpr size_t kStrHeader = 12;
// Deflate cannot expand more than this: 258 bytes from one 1-bit length and one 1-bit distance.
constexpr uint64_t kMaxInflateRatio = 1032;

// Yields null instead of throwing when allocation fails; the callers turn that into
// TCoreStatus::NoMemory.
std::unique_ptr<uint8_t[]> NewWindow()
{
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kDeflateWindow]);
}

// Reads until want bytes are in or the file ends; -1 on an error.
ssize_t ReadFull(int fd, uint8_t *dst, size_t want)
{
    // EINTR is retried. A count shorter than want means the file ended early, which the caller
    // detects.
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, dst + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// Writes every byte, continuing after short writes.
bool WriteFull(int fd, const uint8_t *src, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, src, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure, so the loop cannot spin without making progress.
        if (n <= 0)
            return false;
        src += n;
        len -= size_t(n);
    }
    return true;
}

// Hands the driver its input one window at a time.
class TWindowReader {
public:
    explicit TWindowReader(const TCoreSide &side) : Side(side) {}

    bool AtEnd() const { return End; }
    uint64_t Taken() const { return Count; }

    // Points the stream at the next window (empty at the end). False when a file read fails.
    bool Fill(z_stream &zs, TCoreStatus &status)
    {
        // Bytes still owed by the side, capped at one window; this is 0 once Count reaches Size.
        size_t want = size_t(std::min<uint64_t>(Side.Size - Count, kDeflateWindow));
        const uint8_t *data;
        size_t got;
        // Memory input is not copied: the stream points straight into the caller's buffer, and the
        // full amount is always there.
        if (Side.Fd < 0) {
            data = static_cast<const uint8_t *>(Side.In) + Count;
            got = want;
        } else {
            // The buffer is allocated on the first file read and reused for each later window.
            if (!Buffer && !(Buffer = NewWindow())) {
                status = TCoreStatus::NoMemory;
                return false;
            }
            ssize_t n = ReadFull(Side.Fd, Buffer.get(), want);
            if (n < 0) {
                status = TCoreStatus::ReadFailed;
                return false;
            }
            data = Buffer.get();
            got = size_t(n);
        }
        Count += got;
        // Ends on a short read as well as at Size. A file that shrank therefore ends the stream
        // with Taken() below its stated size, which AddOpenFile checks.
        End = got < want || Count == Side.Size;
        zs.next_in = const_cast<Bytef *>(data);
        zs.avail_in = uInt(got);
        LastWindow = data;
        LastLength = got;
        return true;
    }

    // The window just handed to zlib, so that DeflateCore can CRC the raw input as it goes in.
    const uint8_t *LastWindow = nullptr;
    size_t LastLength = 0;

private:
    const TCoreSide &Side;
    std::unique_ptr<uint8_t[]> Buffer;
    uint64_t Count = 0;
    bool End = false;
};

// Gives the driver room for its output one window at a time and takes what it wrote.
class TWindowWriter {
public:
    explicit TWindowWriter(const TCoreSide &side) : Side(side) {}

    uint64_t Written() const { return Count; }

    // Points the stream at a fresh window. For memory, an empty window means it is full.
    bool Open(z_stream &zs, TCoreStatus &status)
    {
        size_t room;
        if (Side.Fd < 0) {
            // For memory, room is what is left of Side.Size; once everything has been taken it is
            // 0, which the cores treat as a full output.
            room = size_t(std::min<uint64_t>(Side.Size - Count, kDeflateWindow));
            Window = static_cast<uint8_t *>(Side.Out) + Count;
        } else {
            if (!Buffer && !(Buffer = NewWindow())) {
                status = TCoreStatus::NoMemory;
                return false;
            }
            // A file output always gets a whole window, which Take then writes to the descriptor.
            room = kDeflateWindow;
            Window = Buffer.get();
        }
        zs.next_out = Window;
        zs.avail_out = uInt(room);
        return true;
    }

    // Takes the bytes the stream put into the current window: counted, CRC'd, written to a file.
    bool Take(z_stream &zs, uLong *crc, TCoreStatus &status)
    {
        // The bytes zlib produced since Open or the previous Take, measured from how far next_out
        // has moved.
        size_t made = size_t(zs.next_out - Window);
        if (made == 0)
            return true;
        // A null crc skips checksumming. DeflateCore passes null because it checksums its input,
        // while InflateCore checksums its output here.
        if (crc)
            *crc = crc32_z(*crc, Window, made);
        if (Side.Fd >= 0 && !WriteFull(Side.Fd, Window, made)) {
            status = TCoreStatus::WriteFailed;
            return false;
        }
        Count += made;
        // Moving Window past the taken bytes means a second Take without an Open counts nothing
        // twice.
        Window += made;
        return true;
    }

private:
    const TCoreSide &Side;
    std::unique_ptr<uint8_t[]> Buffer;
    uint8_t *Window = nullptr;
    uint64_t Count = 0;
};

// Releases a zlib stream however the driver leaves.
struct TStreamEnd {
    // End is deflateEnd or inflateEnd, matching the init call that succeeded just before the guard
    // was made.
    z_stream &Zs;
    int (*End)(z_streamp);
    ~TStreamEnd() { End(&Zs); }
};

// Reports how far both sides got, even on failure, so callers can see partial progress.
TCoreResult Finish(TCoreStatus status, const TWindowReader &in, const TWindowWriter &out,
                   uLong crc)
{
    TCoreResult r;
    r.Status = status;
    r.InBytes = in.Taken();
    r.OutBytes = out.Written();
    r.Crc = uint32_t(crc);
    return r;
}

void PutLe16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLe32(uint8_t *p, uint32_t v)
{
    PutLe16(p, v & 0xFFFF);
    PutLe16(p + 2, v >> 16);
}

uint32_t GetLe32(const char *p)
{
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

} // namespace

// Works on the bare CRC register, without zlib's inversions. Starting from 0xFFFFFFFF and
// inverting the result gives the standard CRC-32, as UncompressStr does.
uint32_t UpdateCrc32(uint32_t crc, const void *buffer, size_t len)
{
    // zlib inverts on the way in and out; this register is the bare one. (zlib answers a null
    // buffer with its start value, not with the value passed in.)
    if (len == 0)
        return crc;
    return ~uint32_t(crc32_z(~crc, static_cast<const Bytef *>(buffer), len));
}

// Adler-32 has no inversion, so the value passes straight through zlib; an empty buffer returns
// adler unchanged.
uint32_t UpdateAdler32(uint32_t adler, const void *buffer, size_t len)
{
    if (len == 0)
        return adler;
    return uint32_t(adler32_z(adler, static_cast<const Bytef *>(buffer), len));
}

// The CRC covers the uncompressed input and is reported only when withCrc is set. Zlib failures
// inside the loop are reported as NoMemory.
TCoreResult DeflateCore(const TCoreSide &in, const TCoreSide &out, bool withCrc)
{
    z_stream zs{};
    TWindowReader reader(in);
    TWindowWriter writer(out);
    // Zlib's initial CRC value, which is 0.
    uLong crc = crc32_z(0, nullptr, 0);
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return Finish(TCoreStatus::NoMemory, reader, writer, crc);
    TStreamEnd end{zs, deflateEnd};
    TCoreStatus status = TCoreStatus::Done;
    if (!writer.Open(zs, status))
        return Finish(status, reader, writer, crc);
    for (;;) {
        // Input is refilled only after zlib has consumed the previous window; the CRC is taken as
        // each window is handed over.
        if (zs.avail_in == 0 && !reader.AtEnd()) {
            if (!reader.Fill(zs, status))
                return Finish(status, reader, writer, crc);
            if (withCrc)
                crc = crc32_z(crc, reader.LastWindow, reader.LastLength);
        }
        // A full window is flushed and a fresh one opened. If memory output still has no room, the
        // compressed data cannot fit and the run ends with OutputFull.
        if (zs.avail_out == 0) {
            if (!writer.Take(zs, nullptr, status) || !writer.Open(zs, status))
                return Finish(status, reader, writer, crc);
            if (zs.avail_out == 0)
                return Finish(TCoreStatus::OutputFull, reader, writer, crc);
        }
        // Z_FINISH is requested once the reader has handed out its last window. Z_BUF_ERROR only
        // means no progress was possible this call, so the loop supplies more room and tries
        // again.
        int rc = deflate(&zs, reader.AtEnd() ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return Finish(TCoreStatus::NoMemory, reader, writer, crc);
    }
    // The final partial window is taken; if that write fails, its status replaces Done in the
    // result.
    writer.Take(zs, nullptr, status);
    return Finish(status, reader, writer, withCrc ? crc : 0);
}

// Output beyond the destination, trailing bytes, a cut-off stream and corrupt data each get their
// own status. The CRC covers the produced output and is reported only on Done.
TCoreResult InflateCore(const TCoreSide &in, const TCoreSide &out, bool withCrc)
{
    z_stream zs{};
    TWindowReader reader(in);
    TWindowWriter writer(out);
    uLong crc = crc32_z(0, nullptr, 0);
    uLong *crcp = withCrc ? &crc : nullptr;
    if (inflateInit2(&zs, kRawWindowBits) != Z_OK)
        return Finish(TCoreStatus::NoMemory, reader, writer, 0);
    TStreamEnd end{zs, inflateEnd};
    TCoreStatus status = TCoreStatus::Done;
    if (!writer.Open(zs, status))
        return Finish(status, reader, writer, 0);
    // Example: with a 100-byte memory output, once all 100 bytes are filled inflate is given this
    // one spare byte. If it writes there, the stream decodes to more than 100 bytes.
    uint8_t overflow; // a full memory output gets one more byte: output there is too much
    for (;;) {
        if (zs.avail_in == 0 && !reader.AtEnd() && !reader.Fill(zs, status))
            return Finish(status, reader, writer, 0);
        if (zs.avail_out == 0) {
            if (!writer.Take(zs, crcp, status) || !writer.Open(zs, status))
                return Finish(status, reader, writer, 0);
            if (zs.avail_out == 0) {
                zs.next_out = &overflow;
                zs.avail_out = 1;
            }
        }
        Bytef *before = zs.next_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        // The spare byte was the only room and next_out moved, so a 101st byte was produced.
        if (before == &overflow && zs.next_out != &overflow)
            return Finish(TCoreStatus::OutputFull, reader, writer, 0);
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_MEM_ERROR)
            return Finish(TCoreStatus::NoMemory, reader, writer, 0);
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return Finish(TCoreStatus::BadData, reader, writer, 0);
        // Zlib wants more input, but none is left: the stream was cut off before its end marker.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && reader.AtEnd())
            return Finish(TCoreStatus::Truncated, reader, writer, 0);
    }
    // When next_out rests on the spare byte, nothing lies in the window to take, and Take would
    // measure against the wrong pointer.
    if (zs.next_out != &overflow && !writer.Take(zs, crcp, status))
        return Finish(status, reader, writer, 0);
    // Bytes after the end of the stream mean the data is not what its producer wrote.
    bool leftOver = zs.avail_in > 0;
    // Zlib may have used up the current window exactly at the stream's end. One more read shows
    // whether the source still holds bytes.
    if (!leftOver && !reader.AtEnd()) {
        if (!reader.Fill(zs, status))
            return Finish(status, reader, writer, 0);
        leftOver = zs.avail_in > 0;
    }
    if (leftOver)
        return Finish(TCoreStatus::BadData, reader, writer, 0);
    return Finish(TCoreStatus::Done, reader, writer, crc);
}

// Example: 1000 bytes give a bound of 1000 + 100 + 12 = 1112.
size_t CompressBound(size_t srcLen)
{
    return srcLen + srcLen / 10 + 12;
}

size_t CompressBuf(const void *src, void *dst, size_t srcLen, size_t dstLen)
{
    TCoreResult r = DeflateCore(TCoreSide::Memory(src, srcLen), TCoreSide::Buffer(dst, dstLen),
                                false);
    // 0 on any failure, including a destination too small for the compressed data.
    return r.Ok() ? size_t(r.OutBytes) : 0;
}

size_t UncompressBuf(const void *src, void *dst, size_t srcLen, size_t dstLen)
{
    TCoreResult r = InflateCore(TCoreSide::Memory(src, srcLen), TCoreSide::Buffer(dst, dstLen),
                                false);
    // Success requires the output to fill dstLen exactly; a stream that decodes to fewer bytes
    // also gives 0.
    return r.Ok() && r.OutBytes == dstLen ? dstLen : 0;
}

std::string CompressStr(std::string_view data)
{
    // The original size must fit the header's 32-bit field.
    if (data.size() >= kZip32Limit)
        return {};
    std::string out;
    try {
        // The process may be short of memory, so a failed allocation yields an empty string
        // instead of throwing.
        out.resize(kStrHeader + CompressBound(data.size()));
    } catch (const std::bad_alloc &) {
        return {};
    }
    TCoreResult r = DeflateCore(TCoreSide::Memory(data.data(), data.size()),
                                TCoreSide::Buffer(out.data() + kStrHeader, out.size() - kStrHeader),
                                true);
    if (!r.Ok())
        return {};
    auto *head = reinterpret_cast<uint8_t *>(out.data());
    PutLe32(head, uint32_t(data.size()));
    PutLe32(head + 4, uint32_t(r.OutBytes));
    PutLe32(head + 8, r.Crc);
    out.resize(kStrHeader + r.OutBytes);
    return out;
}

std::string UncompressStr(std::string_view data)
{
    // The header alone, or less, cannot hold a stream.
    if (data.size() <= kStrHeader)
        return {};
    uint64_t size = GetLe32(data.data());
    uint32_t crc = GetLe32(data.data() + 8);
    size_t packed = data.size() - kStrHeader;
    // A corrupt size must not make a crashed process reach for gigabytes.
    if (size > kMaxInflateRatio * packed)
        return {};
    std::string out;
    try {
        out.resize(size_t(size));
    } catch (const std::bad_alloc &) {
        return {};
    }
    // made is 0 when decompression fails or falls short of the stated size; the CRC check below
    // then judges the result.
    size_t made = UncompressBuf(data.data() + kStrHeader, out.data(), packed, out.size());
    out.resize(made);
    // With this start value and the inversion, the result is the standard CRC-32 that CompressStr
    // stored through zlib.
    if (~UpdateCrc32(0xFFFFFFFFu, out.data(), out.size()) != crc)
        return {};
    return out;
}

// Packs local time as the DOS date in the high 16 bits (years since 1980, month, day) and the DOS
// time in the low 16 bits (hour, minute, seconds halved). Times outside 1980 to 2107 are clamped
// to the ends of that range.
uint32_t DosDateTime(int64_t unixTime)
{
    constexpr uint32_t kFirst = (0u << 25) | (1u << 21) | (1u << 16);                // 1980-01-01
    constexpr uint32_t kLast = (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) // 2107-12-31
                               | (59u << 5) | 29u;                                   // 23:59:58
    time_t t = time_t(unixTime);
    struct tm tm {};
    // Times that localtime cannot convert are also clamped to the first representable moment.
    if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1980)
        return kFirst;
    if (tm.tm_year + 1900 > 2107)
        return kLast;
    uint32_t date = uint32_t(tm.tm_year + 1900 - 1980) << 9 | uint32_t(tm.tm_mon + 1) << 5 |
                    uint32_t(tm.tm_mday);
    uint32_t time = uint32_t(tm.tm_hour) << 11 | uint32_t(tm.tm_min) << 5 |
                    uint32_t(std::min(tm.tm_sec, 59) / 2);
    return date << 16 | time;
}

namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZipVersion = 20;
// "Version made by": the format version with the host in the high byte. Unix (3) tells readers
// that names are not in a DOS code page (with the UTF-8 flag they are UTF-8) and that the high
// half of the external attributes holds the file's mode.
constexpr uint32_t kHostUnix = 3;
// 3 << 8 | 20 = 0x0314.
constexpr uint32_t kMadeBy = (kHostUnix << 8) | kZipVersion;
constexpr uint32_t kMethodDeflate = 8;
constexpr uint32_t kFlagUtf8Name = 0x0800;
// DOS attribute bits, kept in the low byte of the external attributes.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrArchive = 0x20;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;

// Zip names use "/" between folders, whatever the caller wrote.
std::string EntryName(const std::vector<std::string> &files, const std::vector<std::string> &names,
                      size_t i)
{
    std::string name;
    if (i < names.size() && !names[i].empty()) {
        name = names[i];
    } else {
        size_t slash = files[i].rfind('/');
        name = slash == std::string::npos ? files[i] : files[i].substr(slash + 1);
    }
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Only non-ASCII names get the UTF-8 flag.
bool IsAscii(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x80; });
}

// The archive while it is written: a temporary file beside the target.
class TZipWriter {
public:
    // mkostemp replaces the X's. The temporary file sits in the target's directory, so that the
    // final rename stays within one file system.
    explicit TZipWriter(const std::string &zipName) : Target(zipName), TempName(zipName + ".XXXXXX")
    {
        Fd = mkostemp(TempName.data(), O_CLOEXEC);
    }
    // Unless Commit has renamed it, the partial archive is deleted.
    ~TZipWriter()
    {
        if (Fd >= 0)
            close(Fd);
        if (!Committed)
            unlink(TempName.c_str());
    }
    bool IsOpen() const { return Fd >= 0; }

    enum class TAdd { Added, Skipped, Failed };

    TAdd AddFile(const std::string &path, const std::string &name)
    {
        // A name must fit the 16-bit length field; an empty or overlong name skips the file
        // without failing the archive.
        if (name.empty() || name.size() > 0xFFFF)
            return TAdd::Skipped;
        // O_NONBLOCK: a FIFO in the list must not hang the reporter; regular files ignore it.
        int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // A file that cannot be opened is skipped.
        if (in < 0)
            return TAdd::Skipped;
        TAdd result = AddOpenFile(in, name);
        close(in);
        return result;
    }

    // With no entries, Commit returns false and the destructor removes the temporary file.
    bool Commit()
    {
        if (Entries == 0)
            return false;
        uint64_t directoryStart = Position;
        if (!Write(Directory.data(), Directory.size()))
            return false;
        uint64_t directorySize = Position - directoryStart;
        // Checked after the directory is written: the end record's 32-bit fields must hold its
        // offset and size.
        if (Position >= kZip32Limit)
            return false;
        uint8_t end[kEndRecordSize] = {};
        PutLe32(end, kEndSignature);
        // Entries on this disk and entries in total; a single-disk archive has the same count in
        // both.
        PutLe16(end + 8, uint32_t(Entries));
        PutLe16(end + 10, uint32_t(Entries));
        PutLe32(end + 12, uint32_t(directorySize));
        PutLe32(end + 16, uint32_t(directoryStart));
        if (!Write(end, sizeof end))
            return false;
        // Fd is cleared first, so the destructor does not close the descriptor a second time, even
        // when close fails.
        int fd = Fd;
        Fd = -1;
        if (close(fd) != 0 || rename(TempName.c_str(), Target.c_str()) != 0)
            return false;
        Committed = true;
        return true;
    }

private:
    // The local header goes out first with its CRC and sizes still zero. The data is deflated
    // straight into the archive, and the 12 bytes at offset 14 are then rewritten in place.
    // Non-regular files and files of 4 GiB or more are skipped.
    TAdd AddOpenFile(int in, const std::string &name)
    {
        struct stat st {};
        if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) >= kZip32Limit)
            return TAdd::Skipped;
        uint64_t offset = Position;
        if (offset >= kZip32Limit)
            return TAdd::Failed;
        uint8_t head[kLocalHeaderSize] = {};
        uint32_t dos = DosDateTime(st.st_mtime);
        PutLe32(head, kLocalSignature);
        PutLe16(head + 4, kZipVersion);
        PutLe16(head + 6, IsAscii(name) ? 0 : kFlagUtf8Name);
        PutLe16(head + 8, kMethodDeflate);
        PutLe16(head + 10, dos & 0xFFFF);
        PutLe16(head + 12, dos >> 16);
        PutLe16(head + 26, uint32_t(name.size()));
        if (!Write(head, sizeof head) || !Write(name.data(), name.size()))
            return TAdd::Failed;
        TCoreResult r = DeflateCore(TCoreSide::FileIn(in, uint64_t(st.st_size)),
                                    TCoreSide::FileOut(Fd), true);
        Position += r.OutBytes;
        // A read error, or a file that shrank while it was read, drops the entry and skips it; if
        // that cleanup fails, the archive fails.
        if (r.Status == TCoreStatus::ReadFailed ||
            (r.Ok() && r.InBytes != uint64_t(st.st_size)))
            return Unwind(offset) ? TAdd::Skipped : TAdd::Failed;
        // Write or memory failures, or an archive that has grown past the 32-bit limit, end the
        // whole archive.
        if (!r.Ok() || Position >= kZip32Limit)
            return TAdd::Failed;
        // Now that the sizes are known, they go into the header written before the data.
        PutLe32(head + 14, r.Crc);
        PutLe32(head + 18, uint32_t(r.OutBytes));
        PutLe32(head + 22, uint32_t(r.InBytes));
        // pwrite leaves the file offset alone, so the next entry still starts at Position.
        if (pwrite(Fd, head + 14, 12, off_t(offset + 14)) != 12)
            return TAdd::Failed;
        // offset fits 32 bits, as checked before the header was written.
        AddCentralRecord(head, name, ExternalAttributes(st), uint32_t(offset));
        ++Entries;
        return TAdd::Added;
    }

    // Example: mode 0644 gives (S_IFREG | 0644) << 16 | 0x20; without the owner's write bit, 0x01
    // is added as well.
    static uint32_t ExternalAttributes(const struct stat &st)
    {
        const uint32_t mode = S_IFREG | (st.st_mode & 0777);
        return (mode << 16) | kAttrArchive | ((st.st_mode & S_IWUSR) ? 0 : kAttrReadOnly);
    }

    void AddCentralRecord(const uint8_t *local, const std::string &name, uint32_t attributes,
                          uint32_t offset)
    {
        uint8_t rec[kCentralHeaderSize] = {};
        PutLe32(rec, kCentralSignature);
        PutLe16(rec + 4, kMadeBy);
        // Local bytes 4 to 27 (version, flags, method, time, date, CRC, sizes, name length) match
        // the central record's bytes 6 to 29. Head has already been patched, so the CRC and sizes
        // are final. Extra, comment, disk and internal fields stay zero.
        std::copy(local + 4, local + 28, rec + 6);
        PutLe32(rec + 38, attributes);
        PutLe32(rec + 42, offset);
        Directory.insert(Directory.end(), rec, rec + sizeof rec);
        Directory.insert(Directory.end(), name.begin(), name.end());
    }

    // Drops a partly written entry, so that the next one starts where it began.
    bool Unwind(uint64_t offset)
    {
        // Position is reset even when the truncation fails, since the caller then abandons the
        // archive.
        Position = offset;
        return ftruncate(Fd, off_t(offset)) == 0 && lseek(Fd, off_t(offset), SEEK_SET) >= 0;
    }

    // Position tracks the descriptor's offset; the local header offsets recorded in the central
    // directory come from it.
    bool Write(const void *data, size_t len)
    {
        if (!WriteFull(Fd, static_cast<const uint8_t *>(data), len))
            return false;
        Position += len;
        return true;
    }

    std::string Target;
    std::string TempName;
    int Fd = -1;
    bool Committed = false;
    uint64_t Position = 0;
    size_t Entries = 0;
    // Central records, built as entries are added and written out by Commit.
    std::vector<uint8_t> Directory;
};

} // namespace

// False when the list is too long, the temporary file cannot be made, an entry fails, or Commit
// fails, which includes the case where every file was skipped. Skipped paths are appended to
// skipped when it is given.
bool CreateZipFile(const std::string &zipName, const std::vector<std::string> &files,
                   const std::vector<std::string> &names, std::vector<std::string> *skipped)
{
    if (files.size() > kMaxZipEntries)
        return false;
    TZipWriter zip(zipName);
    if (!zip.IsOpen())
        return false;
    for (size_t i = 0; i < files.size(); ++i) {
        switch (zip.AddFile(files[i], EntryName(files, names, i))) {
        case TZipWriter::TAdd::Added:
            break;
        case TZipWriter::TAdd::Skipped:
            if (skipped)
                skipped->push_back(files[i]);
            break;
        case TZipWriter::TAdd::Failed:
            return false;
        }
    }
    return zip.Commit();
}

} // namespace vyx
