// The disassembler and the function parser on any bytes: they run on guessed code and on
// whatever lies around a crash address. The bytes are a module's code, in 64-bit and (first byte
// odd) 32-bit memory; every offset is decoded and the function at the start is parsed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crashreport/support/MemView.h"
#include "crashreport/support/vyxDisAsm.h"

using namespace vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size == 0)
        return 0;
    const uint64_t base = 0x401000;
    TFakeMemView view(Data[0] & 1 ? 32 : 64);
    std::vector<uint8_t> code(Data + 1, Data + Size);
    view.AddBlock(base, code, true);
    TModuleInfo module;
    module.Path = "/fuzz/module";
    module.Segments = module.ExecRanges = {{base, base + code.size()}};
    view.AddModule(module);
    TRegisters regs{};
    for (size_t at = 0; at < code.size(); ++at) {
        TInstructionInfo info;
        DecodeInstruction(view, base + at, info, &regs);
    }
    TFunctionInfo function;
    ParseFunction(view, base, function);
    return 0;
}
