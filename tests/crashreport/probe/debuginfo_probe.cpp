// A program marked by vyxdbg (or given a .vyx file by a test): it names a place in one of its
// own functions through the debug information reader and prints what it found, one
// "key=value" a line, beside the line the place really has.
#include <cstdint>
#include <cstdio>
#include <utility>

#include "crashreport/support/vyxMapFile.h"
#include "tests/crashreport/probe/AliasedFunctions.h"

using namespace vyx;

namespace {

volatile uint64_t gReturnAddress = 0;
volatile int gMarkerLine = 0;

__attribute__((noinline)) void NoteReturnAddress(int Line)
{
    gReturnAddress = uint64_t(__builtin_return_address(0));
    gMarkerLine = Line;
}

const char *SourceName(TDebugSource Source)
{
    switch (Source) {
    case TDebugSource::None: return "none";
    case TDebugSource::Section: return "section";
    case TDebugSource::VyxFile: return "vyxfile";
    case TDebugSource::Foreign: return "foreign";
    case TDebugSource::DebugFile: return "debugfile";
    case TDebugSource::DynSym: return "dynsym";
    }
    return "?";
}

} // namespace

__attribute__((noinline)) int ProbeMarkedFunction(int Value)
{
    const int twice = Value * 2;
    NoteReturnAddress(__LINE__); // the marker: the call's return address lies on this line
    return twice + gMarkerLine;
}

int main(int argc, char **)
{
    ProbeMarkedFunction(argc);
    TLiveMemView view;
    const uint64_t inCall = gReturnAddress - 1; // inside the call instruction
    TSymbolInfo info;
    const bool found = GetSymbolInfo(view, inCall, info);
    const auto map = GetMapFileByAddress(view, inCall);
    std::printf("found=%d\nmodule=%s\nunit=%s\npublic=%s\nline=%d\nmarker=%d\nsource=%s\nforeign=%s\n"
                "debugfile=%s\nstartok=%d\n",
                int(found), info.ModuleName.c_str(), info.UnitName.c_str(), info.PublicName.c_str(), info.Line,
                int(gMarkerLine), SourceName(map->Source()), map->ForeignFile().c_str(), map->DebugFile().c_str(),
                int(info.PublicStart == uint64_t(&ProbeMarkedFunction)));
    // Functions that also have local aliases at their addresses.
    CallAliasedFunctions(argc);
    for (const auto &[key, function] : {std::pair{"aliasc", reinterpret_cast<uint64_t>(&ProbeAliasedC)},
                                        std::pair{"aliascpp", reinterpret_cast<uint64_t>(&probe::AliasedCpp)}}) {
        TSymbolInfo alias;
        GetSymbolInfo(view, function + 1, alias);
        std::printf("%s=%s\n", key, alias.PublicName.c_str());
    }
    return 0;
}
