#include "crashreport/support/vyxDwarfTables.h"

#include <algorithm>
#include <cstring>
#include <dwarf.h>
#include <string>
#include <vector>

namespace vyx {

bool FindCodeSegment(Elf *elf, TCodeSegment &Code)
{
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0)
        return false;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, int(i), &ph) && ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            Code = {ph.p_vaddr, ph.p_memsz};
            return true;
        }
    }
    return false;
}

namespace {

bool InCode(const TCodeSegment &Code, uint64_t Addr)
{
    return Addr >= Code.Start && Addr - Code.Start < Code.Size;
}

// Which of several names at one address the table keeps: the function's own name before one the
// compiler made (".localalias" is a local alias the symbol table lists first), a global or weak
// name before a local one.
int NameRank(const char *Name, const GElf_Sym &Sym)
{
    return (IsCompilerMadeName(Name) ? 2 : 0) + (GELF_ST_BIND(Sym.st_info) == STB_LOCAL ? 1 : 0);
}

// Functions and the resolvers of functions chosen at load time (the C library's string routines).
bool IsFunctionSymbol(const GElf_Sym &Sym)
{
    return GELF_ST_TYPE(Sym.st_info) == STT_FUNC || GELF_ST_TYPE(Sym.st_info) == STT_GNU_IFUNC;
}

std::vector<TMfPublic> ReadFunctions(Elf *elf, const TCodeSegment &Code)
{
    struct TFound
    {
        TMfPublic Public;
        int Rank = 0;
    };
    std::vector<TFound> found;
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        const size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; data && i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym) || !IsFunctionSymbol(sym) ||
                sym.st_shndx == SHN_UNDEF || !InCode(Code, sym.st_value))
                continue;
            const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name && *name)
                found.push_back({{DemangledSymbolName(name), sym.st_value - Code.Start, 0}, NameRank(name, sym)});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const TFound &a, const TFound &b) {
        return a.Public.Start != b.Public.Start ? a.Public.Start < b.Public.Start : a.Rank < b.Rank;
    });
    // Several names at one address (aliases, folded copies): the best-ranked stays, the first of
    // equal rank.
    std::vector<TMfPublic> out;
    for (const TFound &f : found)
        if (out.empty() || out.back().Start != f.Public.Start)
            out.push_back(f.Public);
    return out;
}

std::string StemOf(const char *Path)
{
    std::string name = Path ? Path : "";
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name.substr(0, kMaxSymbolName);
}

// A call the compiler copied into its caller: the range of the copy, and where the call stands
// in the caller's file. Only the outermost call of a nest is kept, since a frame of the function
// that holds the copy stands there.
struct TInlinedCall
{
    uint64_t Start = 0;
    uint64_t End = 0;
    const char *File = nullptr;
    int Line = 0;
};

// One row of a unit's line table.
struct TLineRow
{
    uint64_t Addr = 0;
    const char *File = nullptr;
    int Line = 0;
    bool EndSequence = false;
};

// The source place an address's own frame stands at: the call site of the outermost inlined
// call that holds it, else its line-table row. No file: no place (past the end of a sequence).
struct TPlace
{
    const char *File = nullptr;
    int Line = 0;
    bool operator==(const TPlace &o) const
    {
        return Line == o.Line && (File == o.File || (File && o.File && std::strcmp(File, o.File) == 0));
    }
};

void AddInlinedCall(Dwarf_Die *Die, Dwarf_Files *Files, size_t FileCount, const TCodeSegment &Code,
                    std::vector<TInlinedCall> &Calls)
{
    Dwarf_Attribute attr;
    Dwarf_Word file = 0, line = 0;
    if (dwarf_formudata(dwarf_attr(Die, DW_AT_call_file, &attr), &file) != 0 || file >= FileCount ||
        dwarf_formudata(dwarf_attr(Die, DW_AT_call_line, &attr), &line) != 0)
        return;
    const char *name = dwarf_filesrc(Files, file, nullptr, nullptr);
    if (!name)
        return;
    Dwarf_Addr base, start, end;
    ptrdiff_t it = 0;
    while ((it = dwarf_ranges(Die, it, &base, &start, &end)) > 0)
        if (end > start && InCode(Code, start) && InCode(Code, end - 1))
            Calls.push_back({start, end, name, int(line)});
}

// The outermost inlined calls under Die: the first inlined call on each path down the tree (a
// function, a block, a namespace, a class holding a function are passed through).
void CollectOutermostCalls(Dwarf_Die *Die, Dwarf_Files *Files, size_t FileCount, const TCodeSegment &Code,
                           std::vector<TInlinedCall> &Calls)
{
    Dwarf_Die child;
    if (dwarf_child(Die, &child) != 0)
        return;
    do {
        if (dwarf_tag(&child) == DW_TAG_inlined_subroutine)
            AddInlinedCall(&child, Files, FileCount, Code, Calls);
        else if (dwarf_haschildren(&child))
            CollectOutermostCalls(&child, Files, FileCount, Code, Calls);
    } while (dwarf_siblingof(&child, &child) == 0);
}

std::vector<TLineRow> ReadLineRows(Dwarf_Die *Cu, const TCodeSegment &Code)
{
    std::vector<TLineRow> rows;
    Dwarf_Lines *lines;
    size_t count;
    if (dwarf_getsrclines(Cu, &lines, &count) != 0)
        return rows;
    for (size_t i = 0; i < count; ++i) {
        Dwarf_Line *line = dwarf_onesrcline(lines, i);
        Dwarf_Addr addr;
        int lineNo;
        bool endSequence = false;
        if (!line || dwarf_lineaddr(line, &addr) != 0 || dwarf_lineno(line, &lineNo) != 0 ||
            dwarf_lineendsequence(line, &endSequence) != 0 || !InCode(Code, addr))
            continue;
        rows.push_back({addr, dwarf_linesrc(line, nullptr, nullptr), lineNo, endSequence});
    }
    // Ends of sequences first at one address: a sequence that starts where another ended holds it.
    std::stable_sort(rows.begin(), rows.end(), [](const TLineRow &a, const TLineRow &b) {
        return a.Addr != b.Addr ? a.Addr < b.Addr : a.EndSequence > b.EndSequence;
    });
    return rows;
}

// The place at Addr: the calls are sorted by start and do not overlap, the rows by address.
TPlace PlaceAt(uint64_t Addr, const std::vector<TInlinedCall> &Calls, const std::vector<TLineRow> &Rows)
{
    auto call = std::upper_bound(Calls.begin(), Calls.end(), Addr,
                                 [](uint64_t a, const TInlinedCall &c) { return a < c.Start; });
    if (call != Calls.begin() && Addr < std::prev(call)->End)
        return {std::prev(call)->File, std::prev(call)->Line};
    // Of several rows at one address the last is in effect there.
    auto row = std::upper_bound(Rows.begin(), Rows.end(), Addr,
                                [](uint64_t a, const TLineRow &r) { return a < r.Addr; });
    if (row == Rows.begin() || std::prev(row)->EndSequence)
        return {};
    return {std::prev(row)->File, std::prev(row)->Line};
}

// A unit's places, from every point where a row or an inlined call begins or ends: a run of one
// file is a unit's segment (a function of a header that the unit holds is the header's), and
// every change of line a row of the table. The report so names the line of the frame that stands
// in the function, as a debugger shows its outermost frame, not the line of code copied from a
// header into it.
void AddUnitPlaces(const std::vector<TLineRow> &Rows, std::vector<TInlinedCall> Calls, const TCodeSegment &Code,
                   TDebugTables &Tables)
{
    std::sort(Calls.begin(), Calls.end(),
              [](const TInlinedCall &a, const TInlinedCall &b) { return a.Start < b.Start; });
    std::vector<uint64_t> points;
    for (const TLineRow &r : Rows)
        points.push_back(r.Addr);
    for (const TInlinedCall &c : Calls) {
        points.push_back(c.Start);
        points.push_back(c.End);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    TPlace current;
    std::string unit;
    uint64_t unitStart = 0;
    const auto closeUnit = [&](uint64_t End) {
        if (!unit.empty() && End > unitStart)
            Tables.Segments.push_back({unitStart - Code.Start, uint32_t(End - unitStart), unit, 0});
        unit.clear();
    };
    for (uint64_t p : points) {
        const TPlace place = PlaceAt(p, Calls, Rows);
        if (place == current)
            continue;
        const std::string stem = place.File ? StemOf(place.File) : std::string();
        if (stem != unit || !place.File) {
            closeUnit(p);
            unit = stem;
            unitStart = p;
        }
        if (place.File)
            Tables.Lines.push_back({place.Line, p - Code.Start});
        current = place;
    }
}

// The unit's own ranges, named after its source file: for a unit without a line table.
void AddUnitRanges(Dwarf_Die *Cu, const TCodeSegment &Code, TDebugTables &Tables)
{
    const std::string unit = StemOf(dwarf_diename(Cu));
    Dwarf_Addr base, start, end;
    ptrdiff_t it = 0;
    while ((it = dwarf_ranges(Cu, it, &base, &start, &end)) > 0)
        if (end > start && InCode(Code, start) && InCode(Code, end - 1))
            Tables.Segments.push_back({start - Code.Start, uint32_t(end - start), unit, 0});
}

void ReadUnits(Dwarf *dwarf, const TCodeSegment &Code, TDebugTables &Tables)
{
    Dwarf_Off offset = 0, next;
    size_t headerSize;
    while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dwarf, offset + headerSize, &cu)) {
            const std::vector<TLineRow> rows = ReadLineRows(&cu, Code);
            Dwarf_Files *files;
            size_t fileCount = 0;
            std::vector<TInlinedCall> calls;
            if (dwarf_getsrcfiles(&cu, &files, &fileCount) == 0)
                CollectOutermostCalls(&cu, files, fileCount, Code, calls);
            if (rows.empty())
                AddUnitRanges(&cu, Code, Tables);
            else
                AddUnitPlaces(rows, std::move(calls), Code, Tables);
        }
        offset = next;
    }
    auto byStart = [](const TMfSegment &a, const TMfSegment &b) { return a.Start < b.Start; };
    std::stable_sort(Tables.Segments.begin(), Tables.Segments.end(), byStart);
    std::stable_sort(Tables.Lines.begin(), Tables.Lines.end(),
                     [](const TMfLine &a, const TMfLine &b) { return a.Address < b.Address; });
    // Several rows at one address: the last one is in effect there.
    std::vector<TMfLine> unique;
    for (const TMfLine &l : Tables.Lines) {
        if (!unique.empty() && unique.back().Address == l.Address)
            unique.back() = l;
        else
            unique.push_back(l);
    }
    Tables.Lines = std::move(unique);
}

} // namespace

void ReadDwarfTables(Elf *SymbolFile, Dwarf *Debug, const TCodeSegment &Code, TDebugTables &Tables)
{
    Tables.Publics = ReadFunctions(SymbolFile, Code);
    if (Debug)
        ReadUnits(Debug, Code, Tables);
}

} // namespace vyx
