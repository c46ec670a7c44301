#pragma once
// Debug information of the process's modules: for a code address, the module, unit (source
// file stem), function and source line. The build marks our programs with their own tables
// (crashreport/tools/vyxdbg writes them into the non-alloc section ".vyxexcept", or into a file
// "<module>.vyx" beside the module). A module without them (the C library, Qt) is read from its
// separate debug file when one is installed, found as the debuggers find it: by the module's
// build-id (/usr/lib/debug/.build-id/xx/yyyy.debug), else by its .gnu_debuglink name beside the
// module, in ".debug/" there, or under /usr/lib/debug/<the module's folder>; failing that it
// gives the names of its dynamic symbols and line 0.
//
// The stored form ("format 3"), all values little-endian:
//   0..13   marker text (kDebugInfoMarker)
//   14..17  payload length
//   18..21  format number (3; format 2 has a 23-byte header and no values at 22..34)
//   22..25  CRC-32 of the payload as stored
//   26..29  length of the module's first code segment (a table of another build is refused)
//   30..33  flags (bit 0: minimal information, no names)
//   34      reserved
//   35..    payload: the tables, compressed (CompressStr) and then enciphered (EncryptBuf)
// Tables, addresses relative to the code start (load bias + the first PF_X segment's p_vaddr):
// segments (units), publics (functions) and lines, see BuildDebugTablesText.
//
// Reads go through the memory view and through plain files; nothing here faults on bad data.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/support/MemView.h"
#include "crashreport/support/vyxTools.h"

namespace vyx {

inline constexpr std::string_view kDebugInfoMarker = "VYX-DEBUG-INFO";
inline constexpr std::string_view kDebugInfoSection = ".vyxexcept";
inline constexpr std::string_view kDebugInfoFileExt = ".vyx";
inline constexpr uint32_t kDebugInfoFormat = 3;
inline constexpr size_t kDebugInfoHeaderSize = 35;
inline constexpr uint32_t kDebugInfoMinimal = 1; // flag bit 0
inline constexpr size_t kMaxSymbolName = 255;    // a short string's limit

// One unit's range of code.
struct TMfSegment
{
    uint64_t Start = 0;
    uint32_t Length = 0;
    std::string UnitName;
    uint8_t Flags = 0;

    bool Contains(uint64_t Addr) const { return Addr >= Start && Addr - Start < Length; }
};

// A function (public symbol) and where it starts.
struct TMfPublic
{
    std::string Name;
    uint64_t Start = 0;
    // Known only for dynamic symbols (0 = up to the next public): an address in a local
    // function between two of them is no one's, rather than the wrong one's.
    uint64_t Size = 0;
};

struct TMfLine
{
    int32_t Line = 0;
    uint64_t Address = 0;
};

// The tables as stored; addresses relative to the code start until a reader adds it.
struct TDebugTables
{
    std::vector<TMfSegment> Segments;
    std::vector<TMfPublic> Publics; // ascending by start
    std::vector<TMfLine> Lines;     // ascending by address
    bool HasExtraAddress = false;
    uint32_t ExtraAddress = 0;
};

// ----- the stored form (written by the build tool, read at a crash)

// Compact integer: one signed byte, or the byte -128 followed by the 32-bit value.
void WriteCompactInt(std::string &Out, int32_t Value);

// The uncompressed tables. Minimal leaves the names out (segments then carry their flag byte).
std::string BuildDebugTablesText(const TDebugTables &Tables, bool Minimal);
// The whole stored form of a table text: header, then the text compressed and enciphered.
// Format is a parameter so that tests can make data of other formats.
std::string SealDebugInfo(std::string_view TablesText, uint32_t CodeSize, uint32_t Flags,
                          uint32_t Format = kDebugInfoFormat);
inline std::string BuildDebugInfoBlob(const TDebugTables &Tables, uint32_t CodeSize, bool Minimal = false)
{
    return SealDebugInfo(BuildDebugTablesText(Tables, Minimal), CodeSize, Minimal ? kDebugInfoMinimal : 0);
}

// The header's identity of a blob as the settings keep it for minimal information:
// "$<length>, $<crc>, $<code size>", each 8 hexadecimal digits.
std::string DebugInfoIdentity(std::string_view Blob);

struct TDebugParseOptions
{
    uint64_t CodeStart = 0;    // added to every stored address
    uint32_t CodeSize = 0;     // the module's first code segment; 0 = not checked
    std::string MinimalIdentity; // when not empty the blob must have this identity
};

// Reads a stored blob. False for anything that is not whole and consistent (a short header, a
// wrong marker, an unknown format, a payload that fails, a count beyond the bytes left, bytes
// left over); then Tables is empty. Minimal is set when the blob carries no names.
bool ParseDebugInfo(std::string_view Blob, const TDebugParseOptions &Options, TDebugTables &Tables,
                    bool &Minimal);

// A symbol name as the tables keep it: the parameter list of a demangled C++ name cut off,
// at most kMaxSymbolName bytes.
std::string ShortSymbolName(std::string_view Name);
// The demangled, shortened name of a (possibly mangled) symbol. Copies and parts the compiler
// made of a function (".localalias", ".cold", ".part.N", ".isra.N", ".constprop.N", demangled
// as " [clone ...]") carry the function's own name.
std::string DemangledSymbolName(const char *Name);
// Whether a symbol's name (as stored) is such a compiler-made one: where it shares an address
// with the function's real name, the real name is the one kept.
bool IsCompilerMadeName(std::string_view Name);

// ----- one module's debug information

enum class TDebugSource {
    None,      // nothing usable (or no module at all)
    Section,   // the module's own ".vyxexcept" section
    VyxFile,   // "<module>.vyx" beside the module
    Foreign,   // a debug file of another format beside the module: recognised, not read
    DebugFile, // the module's separate debug file (the distribution's -dbg packages), see below
    DynSym,    // the module's dynamic symbols only (no units, line 0)
};

class TMapFile
{
public:
    // An empty object: an address in no module.
    TMapFile();
    // Reads the module's debug information: its bounds come with Module, the tables from its
    // file and the files beside it.
    explicit TMapFile(const TModuleInfo &Module);

    bool Valid() const { return FValid; }
    TDebugSource Source() const { return FSource; }
    const std::string &ModulePath() const { return FModule.Path; }
    // The extra file that gave the information ('' when it came from the module itself).
    const std::string &DebugFile() const { return FDebugFile; }
    // A debug file of another format found beside the module (it gives nothing).
    const std::string &ForeignFile() const { return FForeignFile; }
    const TAddrRange &CodeRange() const { return FCode; }
    const TDebugTables &Tables() const { return FTables; }

    // The last public that starts at or before Addr, when Addr is below the next one's start
    // (or the code end); an empty record otherwise.
    TMfPublic FindPublic(uint64_t Addr) const;
    TMfSegment FindMapSegment(uint64_t Addr) const;
    // The line of the greatest line address not above Addr within Addr's unit; 0 when none.
    int32_t FindLineOfAddress(uint64_t Addr) const;

private:
    bool TryBlob(std::string_view Blob, TDebugSource Source);
    void LoadFromFiles();
    void LoadSeparateDebugFile();
    void LoadDynamicSymbols();

    TModuleInfo FModule;
    TAddrRange FCode;
    bool FValid = false;
    TDebugSource FSource = TDebugSource::None;
    std::string FDebugFile;
    std::string FForeignFile;
    std::string FMinimalIdentity;
    TDebugTables FTables;
};

// The object of the module that holds Addr: cached per module (also when it holds nothing, so
// a module without information is read once), a new empty one for an address in no module.
// Safe to call from several threads.
std::shared_ptr<const TMapFile> GetMapFileByAddress(const TMemView &View, uint64_t Addr);
// Drops every cached object (tests; a module file rewritten in place).
void ClearMapFileCache();

struct TSymbolInfo
{
    std::string ModuleName; // file name without folder
    std::string UnitName;
    std::string PublicName;
    uint64_t PublicStart = 0;
    int32_t Line = 0;
};

// False when no module with debug information holds Addr.
bool GetSymbolInfo(const TMemView &View, uint64_t Addr, TSymbolInfo &Info);
// "unit.public"; a generated name (minimal information, holding "%") gets " (module)" after it.
std::string SymbolNameOfAddress(const TMemView &View, uint64_t Addr);
void UnitLineOfAddress(const TMemView &View, uint64_t Addr, std::string &Unit, int32_t &Line);

// The minimal-information identity the settings hold for a module ("MinDebugInfo"), '' when
// none. The settings object replaces this getter when it is built; until then no module has one.
using TMinDebugInfoGetter = std::string (*)(TModuleHandle Module);
void SetMinDebugInfoGetter(TMinDebugInfoGetter Getter);
std::string ModuleMinDebugInfo(TModuleHandle Module);

} // namespace vyx
