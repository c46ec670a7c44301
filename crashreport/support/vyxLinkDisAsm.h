#pragma once

namespace vyx {

// Links the disassembler into the crash report: this unit's initialisation puts the function
// listing (DisAsmFunction) into the report's disassembly hook (crashreport/report/vyxDisAsmHook.h) the
// first time it runs. Every program that links the crash reporter gets it: the library names
// VyxLinkDisAsmAnchor as undefined on the link line, so the linker keeps this unit.

// Referenced from the link line only; its value is the number of initialisations that ran.
extern "C" int VyxLinkDisAsmAnchor;

} // namespace vyx
