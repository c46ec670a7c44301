// Walks its own stack from inside f -> g -> h and prints the walk's checksums, where f was
// loaded and the text: run twice, the checksums must agree although the addresses differ.
#include <cinttypes>
#include <cstdio>

#include "crashreport/support/vyxStackTrace.h"
#include "tests/crashreport/walk/StackWalkFrames.h"

using namespace vyx;

namespace {

TStackTraceResult gResult;

int WalkHere(void *)
{
    static const TLiveMemView view;
    gResult = StackTrace(view, TStackTraceOptions{});
    return 0;
}

} // namespace

int main()
{
    WalkF_O2(WalkHere, nullptr);
    std::printf("crcfirst=%08" PRIx32 "\ncrcall=%08" PRIx32 "\nwalkf=%" PRIxPTR "\n", gResult.CrcFirst,
                gResult.CrcAll, reinterpret_cast<uintptr_t>(&WalkF_O2));
    std::printf("%s\n", gResult.Text.c_str());
    return 0;
}
