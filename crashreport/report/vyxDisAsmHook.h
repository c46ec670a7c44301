#pragma once
// The report's "disassembling" section lists the function around the crash address. The
// disassembler is optional: it puts its listing routine here when it is linked in, and the
// report builder leaves the section out while none is set.

#include "crashreport/support/MemView.h"

#include <cstdint>
#include <string>

namespace vyx {

// Lists the function starting at EntryPoint, marking MarkAddress, with about LinesAround
// instructions on each side of the mark (0: the whole function).
using TDisAsmRoutine = std::string (*)(const TMemView &View, uint64_t EntryPoint, uint64_t MarkAddress,
                                       int LinesAround);

void SetDisAsmRoutine(TDisAsmRoutine Routine);
TDisAsmRoutine GetDisAsmRoutine(); // null while no disassembler is linked in

} // namespace vyx
