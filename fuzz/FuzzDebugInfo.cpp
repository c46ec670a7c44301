// The debug-information reader on any bytes: the stored form as a module or a file beside it
// holds it, and (sealed as the build tool seals it, so that the checks pass) the tables inside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crashreport/support/vyxMapFile.h"

using namespace vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(Data), Size);
    TDebugParseOptions options;
    options.CodeStart = 0x400000;
    TDebugTables tables;
    bool minimal = false;
    ParseDebugInfo(bytes, options, tables, minimal);
    // Sealing (deflate, cipher) costs far more than reading: tables of a few KB reach every branch.
    if (Size <= 4096)
        for (uint32_t flags : {0u, kDebugInfoMinimal})
            ParseDebugInfo(SealDebugInfo(bytes, 0, flags), options, tables, minimal);
    ShortSymbolName(bytes);
    return 0;
}
