#pragma once
// Compression for the crash reporter: CRC-32, raw deflate and inflate (zlib's streams without
// their zlib header, as zip and our own compressed strings hold them), and the zip writer for
// report attachments. Everything here runs inside a crashed process: no Qt, no exceptions, and
// work on files goes through one 1 MB buffer instead of reading whole files into memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// The CRC-32 register of zip and PNG (reflected polynomial 0xEDB88320), updated over len bytes,
// without the customary inversions: the CRC of a text is ~UpdateCrc32(0xFFFFFFFF, text, len),
// 0x352441C2 for "abc". Call-stack checksums chain it from other start values.
uint32_t UpdateCrc32(uint32_t crc, const void *buffer, size_t len);

// Adler-32 of zlib streams (PNG's IDAT). Chain calls from 1.
uint32_t UpdateAdler32(uint32_t adler, const void *buffer, size_t len);

// The drivers take at most this much input and give at most this much output per step.
inline constexpr size_t kDeflateWindow = 0x100000;

// One side of a driver: an open file descriptor (read from or written at its current
// position), or a block of memory.
struct TCoreSide {
    int Fd = -1;              // >= 0: a file
    const void *In = nullptr; // memory input
    void *Out = nullptr;      // memory output
    uint64_t Size = 0;        // memory: its size; file input: the bytes to take (at most)
    static TCoreSide Memory(const void *data, size_t size) { return {-1, data, nullptr, size}; }
    static TCoreSide Buffer(void *data, size_t size) { return {-1, nullptr, data, size}; }
    static TCoreSide FileIn(int fd, uint64_t size) { return {fd, nullptr, nullptr, size}; }
    static TCoreSide FileOut(int fd) { return {fd, nullptr, nullptr, 0}; }
};

enum class TCoreStatus {
    Done,        // the whole input went through and the stream is complete
    ReadFailed,  // a file input could not be read
    WriteFailed, // a file output refused bytes ("Stream write error.")
    OutputFull,  // a memory output was too small
    BadData,     // inflate: corrupt data, or input left over after the end of the stream
    Truncated,   // inflate: the input ended before the end of the stream
    NoMemory,    // zlib could not set up its state
};

struct TCoreResult {
    TCoreStatus Status = TCoreStatus::Done;
    uint64_t InBytes = 0;  // input consumed
    uint64_t OutBytes = 0; // output produced
    uint32_t Crc = 0;      // CRC-32 of the uncompressed side, when asked for
    bool Ok() const { return Status == TCoreStatus::Done; }
};

// Raw deflate of In into Out, in windows of kDeflateWindow. A file input ends at its end of file
// or after In.Size bytes. Short writes to a file are continued until every byte is written.
TCoreResult DeflateCore(const TCoreSide &in, const TCoreSide &out, bool withCrc);
// Raw inflate of In into Out, likewise. Done only when the stream ended exactly at the end of
// the input.
TCoreResult InflateCore(const TCoreSide &in, const TCoreSide &out, bool withCrc);

// Raw deflate of srcLen bytes into dst; the compressed size, 0 when it failed (dst too small).
// A buffer of srcLen * 11 / 10 + 12 bytes is always large enough.
size_t CompressBuf(const void *src, void *dst, size_t srcLen, size_t dstLen);
// Room that CompressBuf may need for srcLen bytes.
size_t CompressBound(size_t srcLen);
// Inflates raw deflate data: dstLen when all srcLen bytes made exactly dstLen bytes, else 0.
size_t UncompressBuf(const void *src, void *dst, size_t srcLen, size_t dstLen);

// Compressed string: a 12-byte header (uncompressed size, deflate length, CRC-32 of the
// uncompressed bytes; each 32-bit little-endian), then the raw deflate data.
// '' when data is 4 GB or more.
std::string CompressStr(std::string_view data);
// The bytes of a compressed string; '' when it is 12 bytes or shorter, corrupt, fails its CRC
// or claims more than deflate can give from its length (nothing is allocated for such a claim).
std::string UncompressStr(std::string_view data);

// DOS date (high 16 bits) and time (low 16 bits) of a file time, in local time, clamped to the
// format's range 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
uint32_t DosDateTime(int64_t unixTime);

// Writes a zip archive of files (deflated, in this order). Entry i is named names[i] when it is
// given and not empty, else the part of files[i] after its last "/"; "\" becomes "/" in every
// name. A file that cannot be read (missing, not a regular file, 4 GB or more, changed while
// read) is left out and its path added to *skipped. False, and no archive left behind, when no
// entry could be written, the archive cannot be written, it would reach 4 GB, or there are more
// than 65,535 files. The archive appears only when complete (written beside it, then renamed).
bool CreateZipFile(const std::string &zipName, const std::vector<std::string> &files,
                   const std::vector<std::string> &names = {},
                   std::vector<std::string> *skipped = nullptr);

} // namespace vyx
