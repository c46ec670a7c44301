/*
 * Builds, seals, parses and queries per-module tables of segments (source units), publics
 * (functions) and lines that map code addresses to names. BuildDebugTablesText writes the tables,
 * SealDebugInfo compresses, encrypts and heads them, and ParseDebugInfo checks that header and
 * hands the decrypted text to ParseTables. A TMapFile tries its sources in a fixed order: a side
 * file when the module's own section is minimal, that section, the side file, a separate DWARF
 * debug file, then the dynamic symbols; the first source that yields tables sets FValid and
 * FSource. GetMapFileByAddress keeps one TMapFile per path and bias in a mutex-guarded cache, and
 * the lookup functions at the end all go through it.
 */
#include "crashreport/support/vyxMapFile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <elfutils/libdwelf.h>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "crashreport/support/vyxCrypt.h"
#include "crashreport/support/vyxDwarfTables.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxZip.h"

namespace vyx {

namespace {

// ----- little-endian values

void PutU32(std::string &Out, uint32_t Value)
{
    // Low byte first, so 0x12345678 is written as the bytes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        Out.push_back(char(Value >> (8 * i)));
}

uint32_t GetU32(std::string_view Data, size_t Pos)
{
    uint32_t v = 0;
    // Walks from the highest byte down, so byte Pos ends up lowest. There is no bounds check:
    // callers must ensure Pos + 4 fits in Data.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(Data[Pos + size_t(i)]);
    return v;
}

void PutShortStr(std::string &Out, std::string_view S)
{
    // The length byte is the size cast to uint8_t, so it matches the bytes appended only while
    // kMaxSymbolName is at most 255.
    S = S.substr(0, kMaxSymbolName);
    Out.push_back(char(uint8_t(S.size())));
    Out.append(S);
}

// A read stream over one block: every read takes only what is there, and a read that does not
// fit fails (and leaves the stream failed), so corrupt data ends the parse.
class TMiniStream
{
public:
    explicit TMiniStream(std::string_view Data) : FData(Data) {}

    size_t Left() const { return FData.size() - FPos; }
    bool ReadU32(uint32_t &Value)
    {
        if (Left() < 4)
            return false;
        Value = GetU32(FData, FPos);
        FPos += 4;
        return true;
    }
    bool ReadByte(uint8_t &Value)
    {
        if (Left() < 1)
            return false;
        Value = uint8_t(FData[FPos++]);
        return true;
    }
    // One signed byte holds -127..127. The byte -128 (0x80) is an escape followed by a full 32-bit
    // value, the form WriteCompactInt writes.
    bool ReadCompactInt(int32_t &Value)
    {
        uint8_t b;
        if (!ReadByte(b))
            return false;
        if (int8_t(b) != -128) {
            Value = int8_t(b);
            return true;
        }
        uint32_t v;
        if (!ReadU32(v))
            return false;
        Value = int32_t(v);
        return true;
    }
    bool ReadShortStr(std::string &S)
    {
        uint8_t n;
        // A length byte followed by that many bytes. It fails before copying anything when fewer
        // than n bytes are left.
        if (!ReadByte(n) || Left() < n)
            return false;
        S.assign(FData.substr(FPos, n));
        FPos += n;
        return true;
    }
    // A count of records of at least MinSize bytes each: refused when they cannot fit.
    bool ReadCount(uint32_t &Count, size_t MinSize)
    {
        // Uses division rather than multiplication, so a huge count cannot overflow. With 10 bytes
        // left and MinSize 9, at most one record is allowed.
        return ReadU32(Count) && Count <= Left() / MinSize;
    }

private:
    std::string_view FData;
    size_t FPos = 0;
};

// The key is made when it is needed, from a word and the length of the data, so that the
// program holds it nowhere whole.
std::string BuildDebugInfoKey(size_t DataLength)
{
    char digits[32];
    // The length goes in twice, as 7 hex digits and 8 decimal ones, so sealing and parsing must
    // both use the same total blob length.
    std::snprintf(digits, sizeof digits, "%07zx%08zu", DataLength, DataLength);
    std::string key = std::string("Kp7Rw2") + digits;
    const std::string word = key;
    // The built string is passed through EncryptBuf with a copy of itself as the key, and the
    // result is the key.
    EncryptBuf(key, word);
    return key;
}

uint32_t CrcOf(std::string_view Data)
{
    // A CRC-32 with the usual inversion at both ends: it starts from all ones and inverts the
    // result.
    return ~UpdateCrc32(0xFFFFFFFF, Data.data(), Data.size());
}

std::string Hex8(uint32_t Value)
{
    return CardToHexPad(Value, 8, '0');
}

// Reads segments, publics and lines in the order BuildDebugTablesText writes them, adding
// CodeStart to every stored offset. Any short read fails the whole parse, and records pushed
// before the failure stay in T.
bool ParseTables(std::string_view Text, uint64_t CodeStart, bool Minimal, TDebugTables &T)
{
    TMiniStream s(Text);
    uint32_t count;
    // Each segment takes at least 9 bytes: two U32 values plus one byte, which is the flags byte
    // in a minimal table or the name's length byte otherwise.
    if (!s.ReadCount(count, 9))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        TMfSegment seg;
        uint32_t start;
        if (!s.ReadU32(start) || !s.ReadU32(seg.Length))
            return false;
        seg.Start = CodeStart + start;
        if (Minimal) {
            // Minimal tables carry no names, so placeholders containing '%' are made;
            // SymbolNameOfAddress looks for that '%' to append the module's name.
            seg.UnitName = "segment%" + std::to_string(i);
            if (!s.ReadByte(seg.Flags))
                return false;
        } else if (!s.ReadShortStr(seg.UnitName)) {
            return false;
        }
        T.Segments.push_back(std::move(seg));
    }

    // A minimal public can be a single delta byte; a full one adds at least the name's length
    // byte.
    if (!s.ReadCount(count, Minimal ? 1 : 2))
        return false;
    uint64_t addr = CodeStart;
    for (uint32_t i = 0; i < count; ++i) {
        TMfPublic pub;
        if (Minimal)
            pub.Name = "public%" + std::to_string(i);
        else if (!s.ReadShortStr(pub.Name))
            return false;
        // The first start is an absolute U32 and the later ones are deltas from the one before.
        // For example, starts 0x1000 and 0x1040 are stored as U32 0x1000 and then the byte 0x40.
        if (i == 0) {
            uint32_t first;
            if (!s.ReadU32(first))
                return false;
            addr = CodeStart + first;
        } else {
            int32_t delta;
            if (!s.ReadCompactInt(delta))
                return false;
            addr += uint64_t(int64_t(delta));
        }
        pub.Start = addr;
        T.Publics.push_back(std::move(pub));
    }

    if (!s.ReadCount(count, 2))
        return false;
    int32_t line = 0;
    addr = CodeStart;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == 0) {
            uint32_t l, a;
            if (!s.ReadU32(l) || !s.ReadU32(a))
                return false;
            line = int32_t(l);
            addr = CodeStart + a;
        } else {
            int32_t dl, da;
            if (!s.ReadCompactInt(dl) || !s.ReadCompactInt(da))
                return false;
            // Adds in uint32_t so that a delta wrapping past the int32 range does not overflow a
            // signed value.
            line = int32_t(uint32_t(line) + uint32_t(dl));
            addr += uint64_t(int64_t(da));
        }
        T.Lines.push_back({line, addr});
    }

    // An optional U32 after the lines is recognised only by exactly 4 bytes being left over.
    if (s.Left() == 4) {
        T.HasExtraAddress = true;
        return s.ReadU32(T.ExtraAddress);
    }
    return s.Left() == 0; // anything else left over: not what we wrote
}

// ----- ELF files (the module's own section, its dynamic symbols)

class TElfFile
{
public:
    // FSize stays 0 when open or fstat fails or the path is not a regular file. Then every ReadAt
    // fails, except a zero-length read at offset 0.
    explicit TElfFile(const std::string &Path)
    {
        FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (FFd >= 0 && ::fstat(FFd, &st) == 0 && S_ISREG(st.st_mode))
            FSize = uint64_t(st.st_size);
    }
    ~TElfFile()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TElfFile(const TElfFile &) = delete;
    uint64_t Size() const { return FSize; }
    TElfFile &operator=(const TElfFile &) = delete;

    bool ReadAt(uint64_t Offset, uint64_t Length, std::string &Out) const
    {
        // Checks Offset first, so FSize - Offset cannot underflow. Reads are capped at kMaxRead
        // (256 MiB).
        if (Offset > FSize || Length > FSize - Offset || Length > kMaxRead)
            return false;
        Out.resize(size_t(Length));
        size_t done = 0;
        while (done < Out.size()) {
            const ssize_t n = ::pread(FFd, Out.data() + done, Out.size() - done, off_t(Offset + done));
            // A return of 0 means the file ended before Length bytes, for example because it
            // shrank after fstat, and counts as a failure.
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    // Copies raw bytes in the file's byte order. ReadElfSections accepts only little-endian files
    // before calling this.
    template <class T> bool ReadStruct(uint64_t Offset, T &Value) const
    {
        std::string s;
        if (!ReadAt(Offset, sizeof(T), s))
            return false;
        std::memcpy(&Value, s.data(), sizeof(T));
        return true;
    }

private:
    static constexpr uint64_t kMaxRead = uint64_t(256) << 20;
    int FFd = -1;
    uint64_t FSize = 0;
};

// Lets ReadSections be written once for both ELF classes.
struct TElf64
{
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    static unsigned char SymType(const Sym &S) { return ELF64_ST_TYPE(S.st_info); }
};
struct TElf32
{
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    static unsigned char SymType(const Sym &S) { return ELF32_ST_TYPE(S.st_info); }
};

// What the reader needs of a module file's sections.
struct TElfSections
{
    std::string DebugInfo;                  // content of .vyxexcept, '' when none
    std::vector<TMfPublic> DynamicFunctions; // link-time addresses
};

// Returns the NUL-terminated name at Offset: empty when Offset is outside Names, and running to
// the end when there is no terminator.
std::string_view SectionName(const std::string &Names, uint64_t Offset)
{
    if (Offset >= Names.size())
        return {};
    const size_t end = Names.find('\0', size_t(Offset));
    return std::string_view(Names).substr(size_t(Offset), end == std::string::npos ? end : end - size_t(Offset));
}

// Reads the ELF header, the section header table and the section names. It copies the content of
// the kDebugInfoSection section and, when WantDynSym is set, collects defined functions from every
// SHT_DYNSYM section through its linked string table.
template <class E> bool ReadSections(const TElfFile &File, bool WantDynSym, TElfSections &Out)
{
    typename E::Ehdr eh;
    // e_shentsize must equal the struct size so that the raw table can be copied as an array.
    if (!File.ReadStruct(0, eh) || eh.e_shentsize != sizeof(typename E::Shdr) || eh.e_shnum == 0)
        return false;
    std::string raw;
    if (!File.ReadAt(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(typename E::Shdr), raw))
        return false;
    std::vector<typename E::Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), raw.data(), raw.size());
    if (eh.e_shstrndx >= sections.size())
        return false;
    std::string names;
    if (!File.ReadAt(sections[eh.e_shstrndx].sh_offset, sections[eh.e_shstrndx].sh_size, names))
        return false;
    for (const auto &sh : sections) {
        // An SHT_NOBITS section has no bytes in the file, so it is skipped.
        if (SectionName(names, sh.sh_name) == kDebugInfoSection && sh.sh_type != SHT_NOBITS)
            File.ReadAt(sh.sh_offset, sh.sh_size, Out.DebugInfo);
        if (!WantDynSym || sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size())
            continue;
        std::string syms, strs;
        if (!File.ReadAt(sh.sh_offset, sh.sh_size, syms) ||
            !File.ReadAt(sections[sh.sh_link].sh_offset, sections[sh.sh_link].sh_size, strs))
            continue;
        for (size_t off = 0; off + sizeof(typename E::Sym) <= syms.size(); off += sizeof(typename E::Sym)) {
            typename E::Sym sym;
            std::memcpy(&sym, syms.data() + off, sizeof sym);
            const unsigned type = E::SymType(sym);
            // Keeps only functions and ifuncs that are defined here, have a nonzero address and
            // have a name offset inside the string table.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
                sym.st_value == 0 || sym.st_name >= strs.size())
                continue;
            Out.DynamicFunctions.push_back(
                {DemangledSymbolName(strs.c_str() + sym.st_name), sym.st_value, sym.st_size});
        }
    }
    return true;
}

// Only little-endian ELF files are read. An unreadable or other file gives empty sections.
TElfSections ReadElfSections(const std::string &Path, bool WantDynSym)
{
    TElfSections out;
    TElfFile file(Path);
    unsigned char ident[EI_NIDENT];
    std::string head;
    if (!file.ReadAt(0, EI_NIDENT, head))
        return out;
    std::memcpy(ident, head.data(), EI_NIDENT);
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
        return out;
    if (ident[EI_CLASS] == ELFCLASS64)
        ReadSections<TElf64>(file, WantDynSym, out);
    else if (ident[EI_CLASS] == ELFCLASS32)
        ReadSections<TElf32>(file, WantDynSym, out);
    return out;
}

// Reads at most the first Limit bytes. A failed read gives an empty string.
std::string ReadSmallFile(const std::string &Path, uint64_t Limit)
{
    TElfFile file(Path);
    std::string out;
    if (!file.ReadAt(0, std::min(file.Size(), Limit), out))
        return {};
    return out;
}

// Debug files of other formats that may lie beside a module: recognised by their signature,
// not read (their layouts describe other kinds of programs).
bool IsForeignDebugFile(const std::string &Path)
{
    // Only the first 4 bytes are compared for the binary signatures.
    TElfFile file(Path);
    std::string head;
    if (!file.ReadAt(0, 4, head))
        return false;
    if (head == "JDBG" || head == "FB09" || head == "FB0A")
        return true;
    std::string text = ReadSmallFile(Path, 4096);
    // A text map file is recognised by its column header line within the first 4096 bytes.
    return text.find("Start         Length     Name                   Class") != std::string::npos;
}

std::string FileNameOf(const std::string &Path)
{
    const size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Starts at the first range's start and ends at the largest end of all ranges. For example,
// [0x1000,0x2000) and [0x3000,0x3800) give [0x1000,0x3800).
TAddrRange CodeRangeOf(const TModuleInfo &Module)
{
    if (Module.ExecRanges.empty())
        return {};
    TAddrRange r = Module.ExecRanges.front();
    for (const TAddrRange &x : Module.ExecRanges)
        r.End = std::max(r.End, x.End);
    return r;
}

std::string NoMinDebugInfo(TModuleHandle)
{
    return {};
}

// Until a getter is set, ModuleMinDebugInfo returns an empty string.
std::atomic<TMinDebugInfoGetter> gMinDebugInfoGetter{NoMinDebugInfo};

} // namespace

// ----- stored form

void WriteCompactInt(std::string &Out, int32_t Value)
{
    // -128 is left out of the one-byte range because its byte is the escape. For example, 200
    // becomes 0x80 followed by C8 00 00 00.
    if (Value >= -127 && Value <= 127) {
        Out.push_back(char(int8_t(Value)));
        return;
    }
    Out.push_back(char(int8_t(-128)));
    PutU32(Out, uint32_t(Value));
}

// Addresses are stored as their low 32 bits, which ParseTables reads as offsets and adds CodeStart
// back to. Deltas are taken between neighbours in stored order, so a backward step is written as a
// negative delta.
std::string BuildDebugTablesText(const TDebugTables &Tables, bool Minimal)
{
    std::string out;
    PutU32(out, uint32_t(Tables.Segments.size()));
    for (const TMfSegment &seg : Tables.Segments) {
        PutU32(out, uint32_t(seg.Start));
        PutU32(out, seg.Length);
        if (Minimal)
            out.push_back(char(seg.Flags));
        else
            PutShortStr(out, seg.UnitName);
    }
    PutU32(out, uint32_t(Tables.Publics.size()));
    for (size_t i = 0; i < Tables.Publics.size(); ++i) {
        const TMfPublic &pub = Tables.Publics[i];
        if (!Minimal)
            PutShortStr(out, pub.Name);
        if (i == 0)
            PutU32(out, uint32_t(pub.Start));
        else
            WriteCompactInt(out, int32_t(uint32_t(pub.Start) - uint32_t(Tables.Publics[i - 1].Start)));
    }
    PutU32(out, uint32_t(Tables.Lines.size()));
    for (size_t i = 0; i < Tables.Lines.size(); ++i) {
        const TMfLine &l = Tables.Lines[i];
        if (i == 0) {
            PutU32(out, uint32_t(l.Line));
            PutU32(out, uint32_t(l.Address));
        } else {
            const TMfLine &prev = Tables.Lines[i - 1];
            WriteCompactInt(out, int32_t(uint32_t(l.Line) - uint32_t(prev.Line)));
            WriteCompactInt(out, int32_t(uint32_t(l.Address) - uint32_t(prev.Address)));
        }
    }
    // The reader detects this value only by exactly 4 bytes remaining after the lines.
    if (Tables.HasExtraAddress)
        PutU32(out, Tables.ExtraAddress);
    return out;
}

// Compresses the text, encrypts it with a key derived from the final blob length, then writes the
// marker and five U32 fields in the order ParseDebugInfo reads them at offsets 14 to 30, followed
// by a NUL.
std::string SealDebugInfo(std::string_view TablesText, uint32_t CodeSize, uint32_t Flags, uint32_t Format)
{
    std::string payload = CompressStr(TablesText);
    // This equals the length of the returned blob only if the marker, the five fields and the NUL
    // together take kDebugInfoHeaderSize bytes; ParseDebugInfo derives its key from Blob.size().
    const size_t total = kDebugInfoHeaderSize + payload.size();
    EncryptBuf(payload, BuildDebugInfoKey(total));
    std::string out(kDebugInfoMarker);
    PutU32(out, uint32_t(payload.size()));
    PutU32(out, Format);
    // The checksum covers the encrypted payload, so ParseDebugInfo can check it before decrypting.
    PutU32(out, CrcOf(payload));
    PutU32(out, CodeSize);
    PutU32(out, Flags);
    out.push_back('\0');
    return out + payload;
}

std::string DebugInfoIdentity(std::string_view Blob)
{
    if (Blob.size() < kDebugInfoHeaderSize)
        return {};
    // Joins the blob size, the checksum at offset 22 and the code size at offset 26. A side file
    // must match this when an identity is demanded.
    return Hex8(uint32_t(Blob.size())) + ", " + Hex8(GetU32(Blob, 22)) + ", " + Hex8(GetU32(Blob, 26));
}

bool ParseDebugInfo(std::string_view Blob, const TDebugParseOptions &Options, TDebugTables &Tables,
                    bool &Minimal)
{
    Tables = {};
    Minimal = false;
    // A format 2 header is 23 bytes and has no checksum, code size or flags, so such data is never
    // minimal.
    constexpr size_t kFormat2Header = 23;
    if (Blob.size() < kFormat2Header || Blob.substr(0, kDebugInfoMarker.size()) != kDebugInfoMarker)
        return false;
    const uint32_t format = GetU32(Blob, 18);
    size_t header;
    uint32_t flags = 0;
    if (format == 3) {
        // The values at 22..34 belong to the header: data too short for it is no such data.
        header = kDebugInfoHeaderSize;
        if (Blob.size() < header)
            return false;
        flags = GetU32(Blob, 30);
        // Compares against the checksum of the still-encrypted payload, the same bytes that
        // SealDebugInfo checksummed.
        if (GetU32(Blob, 22) != CrcOf(Blob.substr(header)))
            return false;
        // A CodeSize of 0 (a module without exec ranges) skips this check.
        if (Options.CodeSize != 0 && GetU32(Blob, 26) != Options.CodeSize)
            return false;
        // When an identity is demanded, only a blob with exactly that identity is accepted.
        if (!Options.MinimalIdentity.empty() && Options.MinimalIdentity != DebugInfoIdentity(Blob))
            return false;
    } else if (format == 2) {
        header = kFormat2Header;
    } else {
        return false;
    }
    // The stored payload size must equal what actually follows the header.
    if (GetU32(Blob, 14) != Blob.size() - header)
        return false;
    std::string payload(Blob.substr(header));
    // Derives the key from the whole blob length, the total that SealDebugInfo used.
    DecryptBuf(payload, BuildDebugInfoKey(Blob.size()));
    const std::string text = UncompressStr(payload);
    Minimal = flags & kDebugInfoMinimal;
    // Clears the tables so that a partial parse leaves nothing behind.
    if (text.empty() || !ParseTables(text, Options.CodeStart, Minimal, Tables)) {
        Tables = {};
        return false;
    }
    return true;
}

std::string ShortSymbolName(std::string_view Name)
{
    // The parameter list is the last top-level "(...)" group, perhaps followed by qualifiers
    // ("const", "&"): cut at its "(" (a name such as "operator()" keeps its own pair).
    const size_t close = Name.rfind(')');
    // Only lowercase letters, spaces and '&' may follow the last ')', as in "f(int) const &".
    const bool onlyQualifiers =
        close != std::string_view::npos &&
        Name.find_first_not_of("abcdefghijklmnopqrstuvwxyz &", close + 1) == std::string_view::npos;
    if (onlyQualifiers) {
        int depth = 0;
        // Walks back from that ')' counting nested pairs to find its matching '('. For
        // "A::operator()(int) const" this is the '(' before "int", which leaves "A::operator()".
        for (size_t i = close + 1; i-- > 0;) {
            if (Name[i] == ')')
                ++depth;
            else if (Name[i] == '(' && --depth == 0) {
                // A name whose parameter list starts at index 0 is kept whole rather than cut to
                // nothing.
                if (i > 0)
                    Name = Name.substr(0, i);
                break;
            }
        }
    }
    return std::string(Name.substr(0, kMaxSymbolName));
}

namespace {

// The length of a compiler-made suffix at the end of Name (".cold", ".part.3", ".localalias"
// and chains of them, as in ".isra.0.cold"), 0 when there is none.
size_t CloneSuffixLength(std::string_view Name)
{
    // Strips suffixes from the end repeatedly. For "f.isra.0.cold", the first pass removes
    // ".cold", the second removes ".isra.0", the third finds nothing, and the result is 12.
    static constexpr std::string_view plain[] = {".localalias", ".cold"};
    static constexpr std::string_view numbered[] = {".part.", ".isra.", ".constprop."};
    size_t end = Name.size();
    for (bool more = true; more;) {
        more = false;
        const std::string_view head = Name.substr(0, end);
        for (std::string_view s : plain)
            if (head.size() > s.size() && head.ends_with(s)) {
                end -= s.size();
                more = true;
            }
        size_t digits = 0;
        while (digits < head.size() && std::isdigit(static_cast<unsigned char>(head[head.size() - 1 - digits])))
            ++digits;
        // Skips the numbered check when a plain suffix matched in this pass, because the digits
        // were counted on the old head.
        if (more || digits == 0)
            continue;
        const std::string_view stem = head.substr(0, head.size() - digits);
        for (std::string_view s : numbered)
            if (stem.size() > s.size() && stem.ends_with(s)) {
                end = stem.size() - s.size();
                more = true;
            }
    }
    return Name.size() - end;
}

// A demangled name without its trailing " [clone .xxx]" groups.
std::string_view WithoutCloneGroups(std::string_view Name)
{
    // Strips groups from the end one at a time, so "f(int) [clone .isra.0] [clone .cold]" becomes
    // "f(int)".
    static constexpr std::string_view group = " [clone ";
    while (Name.ends_with("]")) {
        const size_t at = Name.rfind(group);
        // Stops unless the only ']' after the last " [clone " is the final character.
        if (at == std::string_view::npos || Name.find(']', at) != Name.size() - 1)
            break;
        Name = Name.substr(0, at);
    }
    return Name;
}

} // namespace

bool IsCompilerMadeName(std::string_view Name)
{
    return CloneSuffixLength(Name) != 0;
}

// __cxa_demangle returns malloc'ed text, hence the free. A name it cannot demangle, such as a C
// function's, has its clone suffixes stripped directly instead.
std::string DemangledSymbolName(const char *Name)
{
    int status = 0;
    char *plain = abi::__cxa_demangle(Name, nullptr, nullptr, &status);
    std::string out;
    if (status == 0 && plain) {
        out = ShortSymbolName(WithoutCloneGroups(plain));
    } else {
        const std::string_view raw(Name);
        out = ShortSymbolName(raw.substr(0, raw.size() - CloneSuffixLength(raw)));
    }
    std::free(plain);
    return out;
}

// ----- TMapFile

TMapFile::TMapFile() = default;

TMapFile::TMapFile(const TModuleInfo &Module) : FModule(Module), FCode(CodeRangeOf(Module))
{
    TElfSections elf = ReadElfSections(Module.Path, false);
    if (!elf.DebugInfo.empty()) {
        // A minimal table (no names) is the last resort: a full one beside the module whose
        // identity the settings hold comes first.
        if (elf.DebugInfo.size() >= kDebugInfoHeaderSize && (GetU32(elf.DebugInfo, 30) & kDebugInfoMinimal)) {
            // The getter's string becomes the identity a side file must have, so only the full
            // table matching the module's minimal one is taken.
            FMinimalIdentity = ModuleMinDebugInfo(TModuleHandle(Module.Bias));
            LoadFromFiles();
        }
        if (!FValid) {
            // Clears the identity so the module's own section passes the check, then restores it
            // so the next LoadFromFiles call still demands it.
            const std::string keep = FMinimalIdentity;
            FMinimalIdentity.clear(); // the module's own table is checked against itself
            TryBlob(elf.DebugInfo, TDebugSource::Section);
            FMinimalIdentity = keep;
        }
    }
    // Covers a module with no section, or a non-minimal one that failed to parse.
    if (!FValid)
        LoadFromFiles();
    if (!FValid)
        LoadSeparateDebugFile();
    if (!FValid)
        LoadDynamicSymbols();
}

bool TMapFile::TryBlob(std::string_view Blob, TDebugSource Source)
{
    TDebugParseOptions options;
    options.CodeStart = FCode.Start;
    // The first exec range's length, which ParseDebugInfo compares with the code size in the
    // header.
    options.CodeSize = FModule.ExecRanges.empty()
                           ? 0
                           : uint32_t(FModule.ExecRanges.front().End - FModule.ExecRanges.front().Start);
    options.MinimalIdentity = FMinimalIdentity;
    bool minimal = false;
    TDebugTables tables;
    // Tables with neither publics nor segments count as no data, so the next source is tried.
    if (!ParseDebugInfo(Blob, options, tables, minimal) || (tables.Publics.empty() && tables.Segments.empty()))
        return false;
    auto byStart = [](const auto &a, const auto &b) { return a.Start < b.Start; };
    // The lookups use upper_bound, which needs sorted tables. The stable sort keeps stored order
    // among equal starts.
    std::stable_sort(tables.Segments.begin(), tables.Segments.end(), byStart);
    std::stable_sort(tables.Publics.begin(), tables.Publics.end(), byStart);
    std::stable_sort(tables.Lines.begin(), tables.Lines.end(),
                     [](const TMfLine &a, const TMfLine &b) { return a.Address < b.Address; });
    FTables = std::move(tables);
    FSource = Source;
    FValid = true;
    return true;
}

void TMapFile::LoadFromFiles()
{
    if (FModule.Path.empty())
        return;
    // The side file is the module's path with kDebugInfoFileExt appended.
    const std::string vyx = FModule.Path + std::string(kDebugInfoFileExt);
    const std::string blob = ReadSmallFile(vyx, uint64_t(256) << 20);
    if (!blob.empty() && TryBlob(blob, TDebugSource::VyxFile)) {
        FDebugFile = vyx;
        return;
    }
    // A foreign file is only recorded, never read. FValid stays false, so the later sources are
    // still tried.
    for (const char *ext : {".map", ".jdbg", ".tds"}) {
        const std::string path = FModule.Path + ext;
        if (IsForeignDebugFile(path)) {
            FForeignFile = path;
            return;
        }
    }
}

namespace {

// An ELF file opened for libelf and libdw.
class TElfHandle
{
public:
    explicit TElfHandle(const std::string &Path)
    {
        // libelf requires elf_version before elf_begin.
        elf_version(EV_CURRENT);
        FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (FFd >= 0)
            FElf = elf_begin(FFd, ELF_C_READ_MMAP, nullptr);
    }
    // The Dwarf reads through the Elf, so it is ended first.
    ~TElfHandle()
    {
        if (FDwarf)
            dwarf_end(FDwarf);
        if (FElf)
            elf_end(FElf);
        if (FFd >= 0)
            ::close(FFd);
    }
    TElfHandle(const TElfHandle &) = delete;
    TElfHandle &operator=(const TElfHandle &) = delete;

    Elf *File() const { return FElf; }
    // Opened on first use. It stays null when the file has no Elf or libdw cannot read debug data
    // from it.
    Dwarf *Debug()
    {
        if (!FDwarf && FElf)
            FDwarf = dwarf_begin_elf(FElf, DWARF_C_READ, nullptr);
        return FDwarf;
    }
    std::string BuildId() const
    {
        const void *id = nullptr;
        // A length of 0 or less (no note) gives an empty id.
        const ssize_t n = FElf ? dwelf_elf_gnu_build_id(FElf, &id) : -1;
        return n > 0 ? std::string(static_cast<const char *>(id), size_t(n)) : std::string();
    }

private:
    int FFd = -1;
    Elf *FElf = nullptr;
    Dwarf *FDwarf = nullptr;
};

// Two lowercase digits per byte, so the bytes AB 01 become "ab01".
std::string HexOf(const std::string &Bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : Bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Computes a CRC-32 over the whole file in 1 MiB chunks, in the form the debug link stores. It
// returns 0 on a failed read, and also for an empty file.
uint32_t FileCrc(const std::string &Path)
{
    TElfFile file(Path);
    uint32_t crc = 0xFFFFFFFF;
    std::string chunk;
    for (uint64_t at = 0; at < file.Size(); at += chunk.size()) {
        if (!file.ReadAt(at, std::min<uint64_t>(file.Size() - at, 1 << 20), chunk) || chunk.empty())
            return 0;
        crc = UpdateCrc32(crc, chunk.data(), chunk.size());
    }
    return ~crc;
}

// The folder the build-id lookup and the third link candidate are built under.
constexpr const char *kDebugRoot = "/usr/lib/debug";

// The module's separate debug file where the distribution's debug packages and the debuggers
// put it: by build-id first, then by the debug link's name beside the module, in ".debug/" there
// and under the debug root; a file found by name must carry the module's build-id (or, without
// one, the link's checksum). The search is our own, not libdwfl's: that one may load a
// download client, and a report runs while another thread may hold the loader's lock.
std::string FindSeparateDebugFile(const std::string &ModulePath)
{
    TElfHandle module(ModulePath);
    if (!module.File())
        return {};
    const std::string buildId = module.BuildId();
    if (buildId.size() >= 2) {
        const std::string hex = HexOf(buildId);
        // The first byte's two hex digits name the folder and the rest names the file. For
        // example, id ab01cd gives /usr/lib/debug/.build-id/ab/01cd.debug.
        const std::string path = std::string(kDebugRoot) + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
        // A missing file has an empty id, which never equals the non-empty buildId.
        if (TElfHandle(path).BuildId() == buildId)
            return path;
    }
    GElf_Word crc = 0;
    const char *link = dwelf_elf_gnu_debuglink(module.File(), &crc);
    // Rejects an empty link or one containing '/', so the candidates stay inside the three
    // folders.
    if (!link || !*link || std::strchr(link, '/'))
        return {};
    const size_t slash = ModulePath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : ModulePath.substr(0, slash);
    // The third candidate appends the module's folder to kDebugRoot. For /usr/lib/libx.so with
    // link libx.so.debug it is /usr/lib/debug/usr/lib/libx.so.debug.
    for (const std::string &path : {folder + "/" + link, folder + "/.debug/" + link, kDebugRoot + folder + "/" + link}) {
        // Skips the module itself and unreadable paths.
        if (path == ModulePath || ::access(path.c_str(), R_OK) != 0)
            continue;
        if (buildId.empty() ? FileCrc(path) == crc : TElfHandle(path).BuildId() == buildId)
            return path;
    }
    return {};
}

} // namespace

void TMapFile::LoadSeparateDebugFile()
{
    // Without a code range there is no FCode.Start to shift the tables by.
    if (FModule.Path.empty() || FCode.End <= FCode.Start)
        return;
    const std::string path = FindSeparateDebugFile(FModule.Path);
    if (path.empty())
        return;
    TElfHandle debug(path);
    TCodeSegment code;
    // FindCodeSegment gives the link-time start that ReadDwarfTables makes every address relative
    // to.
    if (!debug.File() || !FindCodeSegment(debug.File(), code))
        return;
    TDebugTables tables;
    ReadDwarfTables(debug.File(), debug.Debug(), code, tables);
    if (tables.Publics.empty() && tables.Segments.empty())
        return;
    // The tables count from the code segment's start, which the module's own bounds give here.
    for (TMfSegment &seg : tables.Segments)
        seg.Start += FCode.Start;
    for (TMfPublic &pub : tables.Publics)
        pub.Start += FCode.Start;
    for (TMfLine &line : tables.Lines)
        line.Address += FCode.Start;
    FTables = std::move(tables);
    FDebugFile = path;
    FSource = TDebugSource::DebugFile;
    FValid = true;
}

// Used as the last source; it gives function names only, with no units or lines.
void TMapFile::LoadDynamicSymbols()
{
    TElfSections elf = ReadElfSections(FModule.Path, true);
    for (TMfPublic &pub : elf.DynamicFunctions) {
        // st_value is a link-time address. Adding Bias gives the run-time address, and only
        // addresses inside the code range are kept.
        pub.Start += FModule.Bias;
        if (FCode.Contains(pub.Start))
            FTables.Publics.push_back(std::move(pub));
    }
    std::stable_sort(FTables.Publics.begin(), FTables.Publics.end(),
                     [](const TMfPublic &a, const TMfPublic &b) { return a.Start < b.Start; });
    // Aliases share an address: the first name read stays.
    FTables.Publics.erase(std::unique(FTables.Publics.begin(), FTables.Publics.end(),
                                      [](const TMfPublic &a, const TMfPublic &b) { return a.Start == b.Start; }),
                          FTables.Publics.end());
    // With no function in the range, the map stays invalid.
    if (!FTables.Publics.empty()) {
        FValid = true;
        FSource = TDebugSource::DynSym;
    }
}

TMfPublic TMapFile::FindPublic(uint64_t Addr) const
{
    const auto &pubs = FTables.Publics;
    // upper_bound finds the first public starting after Addr, so the one before it is the last
    // starting at or before Addr.
    auto next = std::upper_bound(pubs.begin(), pubs.end(), Addr,
                                 [](uint64_t a, const TMfPublic &p) { return a < p.Start; });
    if (next == pubs.begin())
        return {};
    const TMfPublic &pub = *std::prev(next);
    // The end comes from Size, otherwise from the next public's start, otherwise from the end of
    // code. For example, with publics at 0x1000 and 0x1080, address 0x1050 falls in the first when
    // its size is 0 and in none when its size is 0x20.
    const uint64_t end = pub.Size != 0 ? pub.Start + pub.Size : next != pubs.end() ? next->Start : FCode.End;
    return Addr < end ? pub : TMfPublic{};
}

TMfSegment TMapFile::FindMapSegment(uint64_t Addr) const
{
    const auto &segs = FTables.Segments;
    auto next = std::upper_bound(segs.begin(), segs.end(), Addr,
                                 [](uint64_t a, const TMfSegment &s) { return a < s.Start; });
    // Only the last segment starting at or before Addr is checked, so overlapping segments are not
    // searched further.
    if (next == segs.begin() || !std::prev(next)->Contains(Addr))
        return {};
    return *std::prev(next);
}

int32_t TMapFile::FindLineOfAddress(uint64_t Addr) const
{
    const TMfSegment seg = FindMapSegment(Addr);
    // A Length of 0 marks the default segment, meaning none was found.
    if (seg.Length == 0)
        return 0;
    const auto &lines = FTables.Lines;
    auto next = std::upper_bound(lines.begin(), lines.end(), Addr,
                                 [](uint64_t a, const TMfLine &l) { return a < l.Address; });
    // A line entry from before the segment's start belongs to another unit, so the result is 0.
    if (next == lines.begin() || std::prev(next)->Address < seg.Start)
        return 0;
    return std::prev(next)->Line;
}

// ----- cache and lookups

namespace {

// Path and bias together, so one file loaded at two bases gets two maps.
struct TCacheKey
{
    std::string Path;
    uint64_t Bias;
    bool operator<(const TCacheKey &o) const { return Bias != o.Bias ? Bias < o.Bias : Path < o.Path; }
};

std::mutex gCacheLock;
std::map<TCacheKey, std::shared_ptr<const TMapFile>> gCache;

} // namespace

std::shared_ptr<const TMapFile> GetMapFileByAddress(const TMemView &View, uint64_t Addr)
{
    TModuleInfo module;
    // An address outside every module gets a fresh empty map that is never cached, and its Valid()
    // is false.
    if (!View.ModuleOf(Addr, module))
        return std::make_shared<const TMapFile>();
    const TCacheKey key{module.Path, module.Bias};
    // One lock over look-up and build: two report threads asking for one module read it once.
    std::lock_guard<std::mutex> lock(gCacheLock);
    auto it = gCache.find(key);
    if (it != gCache.end())
        return it->second;
    // Built while the lock is held, so a slow build holds up lookups for every other module too.
    auto map = std::make_shared<const TMapFile>(module);
    gCache.emplace(key, map);
    return map;
}

// Maps that callers still hold through shared_ptr stay alive after the cache drops them.
void ClearMapFileCache()
{
    std::lock_guard<std::mutex> lock(gCacheLock);
    gCache.clear();
}

bool GetSymbolInfo(const TMemView &View, uint64_t Addr, TSymbolInfo &Info)
{
    // Cleared first, so a failed lookup leaves every field empty or zero.
    Info = {};
    const auto map = GetMapFileByAddress(View, Addr);
    if (!map->Valid())
        return false;
    Info.ModuleName = FileNameOf(map->ModulePath());
    Info.UnitName = map->FindMapSegment(Addr).UnitName;
    const TMfPublic pub = map->FindPublic(Addr);
    Info.PublicName = pub.Name;
    Info.PublicStart = pub.Start;
    Info.Line = map->FindLineOfAddress(Addr);
    return true;
}

std::string SymbolNameOfAddress(const TMemView &View, uint64_t Addr)
{
    TSymbolInfo info;
    if (!GetSymbolInfo(View, Addr, info) || info.PublicName.empty())
        return {};
    // Joined as "Unit.Public"; with no unit, the public name alone.
    std::string text = info.UnitName.empty() ? info.PublicName : info.UnitName + "." + info.PublicName;
    // A '%' marks placeholder names from a minimal table, so the module is appended, as in
    // "segment%2.public%17 (libx.so)".
    if (text.find('%') != std::string::npos)
        text += " (" + info.ModuleName + ")";
    return text;
}

void UnitLineOfAddress(const TMemView &View, uint64_t Addr, std::string &Unit, int32_t &Line)
{
    TSymbolInfo info;
    GetSymbolInfo(View, Addr, info);
    Unit = info.UnitName;
    Line = info.Line;
}

void SetMinDebugInfoGetter(TMinDebugInfoGetter Getter)
{
    // A null getter restores the one that returns nothing.
    gMinDebugInfoGetter = Getter ? Getter : NoMinDebugInfo;
}

std::string ModuleMinDebugInfo(TModuleHandle Module)
{
    return gMinDebugInfoGetter.load()(Module);
}

} // namespace vyx
