/*
 * Implements the bounded reader. Lengths and payloads are taken through Take, which refuses a
 * count larger than what is left and then moves nothing, and TakeLE builds little-endian numbers
 * from the bytes Take hands out. ReadValue decodes one type byte and its payload, and rewinds to
 * before the type byte when the payload is short. SkipProperties and SkipObject use ReadName and
 * ReadValue to step over a whole child object, recursing into nested children. Wide texts go
 * through Utf16LEToUtf8 and AppendUtf8 to become UTF-8.
 */
#include "vyxObjectStream.h"

namespace vyx {

namespace {

// Picks 1 to 4 bytes by the code point's range; for example U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string &Out, uint32_t CodePoint)
{
    if (CodePoint < 0x80) {
        Out.push_back(static_cast<char>(CodePoint));
    } else if (CodePoint < 0x800) {
        Out.push_back(static_cast<char>(0xC0 | (CodePoint >> 6)));
        Out.push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
    } else if (CodePoint < 0x10000) {
        Out.push_back(static_cast<char>(0xE0 | (CodePoint >> 12)));
        Out.push_back(static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
    } else {
        Out.push_back(static_cast<char>(0xF0 | (CodePoint >> 18)));
        Out.push_back(static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F)));
        Out.push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
    }
}

uint32_t UnitAt(const char *Units, size_t Index)
{
    // Index counts 16-bit units, so the unit starts at byte 2 x Index, low byte first; the caller
    // must have 2 x Count bytes.
    const auto *bytes = reinterpret_cast<const unsigned char *>(Units) + 2 * Index;
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
}

constexpr uint32_t kReplacement = 0xFFFD;

} // namespace

std::string Utf16LEToUtf8(const char *Units, size_t Count)
{
    std::string out;
    out.reserve(Count);
    for (size_t i = 0; i < Count; ++i) {
        const uint32_t unit = UnitAt(Units, i);
        // A high surrogate joins the low one right after it; for example D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. A high surrogate in the last unit has no partner and
        // falls through.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < Count) {
            const uint32_t low = UnitAt(Units, i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Only a lone surrogate, high or low, becomes U+FFFD; every other unit is its own code
        // point.
        AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    }
    return out;
}

bool TObjectStreamReader::Take(size_t Count, const char *&Bytes)
{
    // Comparing Count with what is left, rather than adding it to FPos, cannot overflow even for a
    // made-up 4-byte length.
    if (Count > Remaining())
        return false;
    Bytes = FData.data() + FPos;
    FPos += Count;
    return true;
}

bool TObjectStreamReader::TakeLE(size_t Count, uint32_t &Value)
{
    const char *bytes = nullptr;
    if (!Take(Count, bytes))
        return false;
    Value = 0;
    // Byte i lands in bits 8i; Count is at most 4 here, so it fits the 32-bit value.
    for (size_t i = 0; i < Count; ++i)
        Value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return true;
}

bool TObjectStreamReader::ReadSignature()
{
    // FPos never passes the data's end, so substr does not throw; near the end it returns fewer
    // bytes, which compare unequal.
    if (FData.substr(FPos, kObjectStreamSignature.size()) != kObjectStreamSignature)
        return false;
    FPos += kObjectStreamSignature.size();
    return true;
}

bool TObjectStreamReader::ReadShortString(std::string &Out)
{
    const size_t start = FPos;
    uint32_t length = 0;
    const char *bytes = nullptr;
    if (!TakeLE(1, length) || !Take(length, bytes)) {
        // The length byte is given back too, so a failed read takes nothing.
        FPos = start;
        return false;
    }
    Out.assign(bytes, length);
    return true;
}

TStreamResult TObjectStreamReader::ReadName(std::string &Name)
{
    if (Remaining() == 0)
        return TStreamResult::CutShort;
    // A zero length byte ends the list, so an empty name never reaches ReadShortString.
    if (ReadListEnd())
        return TStreamResult::ListEnd;
    return ReadShortString(Name) ? TStreamResult::Ok : TStreamResult::CutShort;
}

bool TObjectStreamReader::ReadListEnd()
{
    if (!AtListEnd())
        return false;
    ++FPos;
    return true;
}

TStreamResult TObjectStreamReader::ReadValue(TStreamValue &Value, TStreamTypeFilter Accept)
{
    const size_t start = FPos;
    uint32_t type = 0;
    if (!TakeLE(1, type))
        return TStreamResult::CutShort;
    // Cleared after the type byte is taken, so no field of an earlier value is left over. Accept
    // sees the type before any payload is read.
    Value = TStreamValue{};
    Value.Type = static_cast<uint8_t>(type);
    if (Accept && !Accept(Value.Type))
        return TStreamResult::BadType;
    const auto cutShort = [&] {
        FPos = start;
        return TStreamResult::CutShort;
    };
    uint32_t number = 0;
    const char *bytes = nullptr;
    switch (type) {
    case vtInt8:
        if (!TakeLE(1, number))
            return cutShort();
        // The casts sign-extend: a byte 0xFF gives -1, and 0xFFFF as vtInt16 gives -1.
        Value.Int = static_cast<int8_t>(number);
        return TStreamResult::Ok;
    case vtInt16:
        if (!TakeLE(2, number))
            return cutShort();
        Value.Int = static_cast<int16_t>(number);
        return TStreamResult::Ok;
    case vtInt32:
        if (!TakeLE(4, number))
            return cutShort();
        Value.Int = static_cast<int32_t>(number);
        return TStreamResult::Ok;
    case vtFalse:
    case vtTrue:
        Value.Kind = TStreamValueKind::Boolean;
        Value.Bool = type == vtTrue;
        return TStreamResult::Ok;
    case vtString:
    case vtIdent:
    case vtLString:
        Value.Kind = type == vtIdent ? TStreamValueKind::Ident : TStreamValueKind::Text;
        // The length is checked against what is left before anything is allocated.
        if (!TakeLE(type == vtLString ? 4 : 1, number) || !Take(number, bytes))
            return cutShort();
        Value.Text.assign(bytes, number);
        return TStreamResult::Ok;
    case vtWString:
        Value.Kind = TStreamValueKind::Text;
        // Testing against half of what is left before doubling keeps number x 2 from overflowing
        // and refuses the count before any text is built.
        if (!TakeLE(4, number) || number > Remaining() / 2 || !Take(size_t(number) * 2, bytes))
            return cutShort();
        Value.Text = Utf16LEToUtf8(bytes, number);
        return TStreamResult::Ok;
    default:
        return TStreamResult::BadType;
    }
}

TStreamResult TObjectStreamReader::SkipProperties(TStreamValue &Value, TStreamTypeFilter Accept)
{
    // Reads name and value pairs until the zero that ends the list; Value keeps the last value
    // read, or the refused one.
    for (;;) {
        std::string name;
        const TStreamResult named = ReadName(name);
        if (named == TStreamResult::ListEnd)
            return TStreamResult::Ok;
        if (named != TStreamResult::Ok)
            return named;
        const TStreamResult read = ReadValue(Value, Accept);
        if (read != TStreamResult::Ok)
            return read;
    }
}

TStreamResult TObjectStreamReader::SkipObject(TStreamValue &Value, TStreamTypeFilter Accept, int MaxDepth)
{
    std::string className, objectName;
    // A depth of zero or less reads nothing further and reports CutShort, which bounds the
    // recursion below.
    if (MaxDepth <= 0 || !ReadShortString(className) || !ReadShortString(objectName))
        return TStreamResult::CutShort;
    TStreamResult result = SkipProperties(Value, Accept);
    // After the properties come the children, each a full object, until a zero byte; each is
    // skipped one level less deep.
    while (result == TStreamResult::Ok) {
        if (Remaining() == 0)
            return TStreamResult::CutShort;
        if (ReadListEnd())
            return TStreamResult::Ok;
        result = SkipObject(Value, Accept, MaxDepth - 1);
    }
    return result;
}

} // namespace vyx
