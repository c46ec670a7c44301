// The object-stream and form readers on any bytes (the assistant's form resources).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crashreport/support/vyxNVFormStream.h"
#include "crashreport/support/vyxObjectStream.h"

using namespace vyx;

// Runs the same bytes through the form reader, the object-stream reader and the UTF-16 converter,
// each from the start.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(Data), Size);
    const TFormStream form = ReadFormStream(bytes);
    (void)form.ErrorText();
    TObjectStreamReader reader(bytes);
    reader.ReadSignature();
    std::string name;
    TStreamValue value;
    while (reader.Remaining() > 0) {
        const size_t before = reader.Position();
        if (reader.ReadName(name) == TStreamResult::Ok)
            reader.ReadValue(value);
        else
            reader.SkipObject(value);
        // A pass that moved the position nowhere and read no list end would repeat forever on the
        // same bytes, so the loop stops there.
        if (reader.Position() == before && !reader.ReadListEnd())
            break;
    }
    // The count is in 16-bit units: for Size 7, three units are read and the last byte is left
    // out.
    Utf16LEToUtf8(bytes.data(), bytes.size() / 2);
    return 0;
}
