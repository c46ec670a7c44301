// The screenshot reader on any bytes: the BMP comes from the crash-UI process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crashreport/support/vyxNVBitmap.h"

using namespace vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const INVBitmapRef bitmap = BitmapFromBmpData(std::string_view(reinterpret_cast<const char *>(Data), Size));
    if (bitmap && bitmap->Width() > 0 && bitmap->Width() <= 64 && bitmap->Height() > 0 && bitmap->Height() <= 64)
        (void)bitmap->BmpData();
    return 0;
}
