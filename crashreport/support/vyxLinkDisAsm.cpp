#include "crashreport/support/vyxLinkDisAsm.h"

#include "crashreport/support/vyxDisAsm.h"
#include "crashreport/report/vyxDisAsmHook.h"

namespace vyx {

int VyxLinkDisAsmAnchor = 0; // C linkage from the header

namespace {

// The first initialisation installs the listing; later ones (the unit linked into a second
// module of the process) only count, so a routine set in between stays.
struct TLinkDisAsm
{
    TLinkDisAsm()
    {
        if (VyxLinkDisAsmAnchor++ == 0)
            SetDisAsmRoutine(&DisAsmFunction);
    }
};

const TLinkDisAsm LinkDisAsm;

} // namespace

} // namespace vyx
