#pragma once
// The debug tables (functions, units, lines) of an ELF file, read through libdw: for the build
// tool that marks our programs, and for the separate debug files of the libraries at a crash.
//
// Functions come from the symbol table (demangled, without parameter lists). A unit is the stem
// of a source file and a line is that of the frame that stands in the function holding the
// address: where code of an inline function (a header's) was copied into it, the line of the
// call site in the function's own file, as a debugger shows the outermost frame; the code of a
// header's function compiled out of line is that header's unit.
#include <cstdint>
#include <elfutils/libdw.h>
#include <gelf.h>

#include "crashreport/support/vyxMapFile.h"

namespace vyx {

struct TCodeSegment
{
    uint64_t Start = 0; // link-time address of the first PF_X segment
    uint64_t Size = 0;
};

// The first loaded segment with code; false for a file without program headers or code.
bool FindCodeSegment(Elf *File, TCodeSegment &Code);

// Reads the functions of SymbolFile's .symtab and the units and lines of Debug (null: none),
// each address relative to Code.Start; Publics, Segments and Lines come sorted by address.
void ReadDwarfTables(Elf *SymbolFile, Dwarf *Debug, const TCodeSegment &Code, TDebugTables &Tables);

} // namespace vyx
