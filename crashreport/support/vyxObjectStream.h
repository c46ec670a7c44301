#pragma once
// A bounded reader of the binary object stream ("TPF0") that the resource compiler makes of
// object text: the reporter's settings resource and the assistant forms are both written in it.
// Every read checks the bytes that are left first, so a resource cut short (or made up) ends
// the reading with a result instead of a read beyond its end. The reader decodes each value
// type it knows into a type and a payload; what a caller accepts is up to the caller (the
// settings take no identifiers, the forms no wide texts).
// No Qt, no exceptions, no allocation beyond the texts read: it runs in the crashed process.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

// Value types of the stream (the type byte in front of each value).
enum TStreamValueType : uint8_t {
    vtInt8 = 2,     // 1 signed byte
    vtInt16 = 3,    // 2-byte signed integer, little-endian
    vtInt32 = 4,    // 4-byte signed integer, little-endian
    vtString = 6,   // length byte, then that many bytes
    vtIdent = 7,    // length byte, then that many bytes
    vtFalse = 8,    // no payload
    vtTrue = 9,     // no payload
    vtLString = 12, // 4-byte length, then that many bytes
    vtWString = 18, // 4-byte count, then that many UTF-16 units (given here as UTF-8)
};

enum class TStreamValueKind : uint8_t { Integer, Boolean, Text, Ident };

struct TStreamValue
{
    uint8_t Type = 0;
    TStreamValueKind Kind = TStreamValueKind::Integer;
    int32_t Int = 0;
    bool Bool = false;
    std::string Text; // vtString, vtLString, vtWString (UTF-8) and vtIdent
};

enum class TStreamResult : uint8_t {
    Ok,
    ListEnd,  // a zero byte where a name was expected: the list is over
    BadType,  // a type byte the reader does not know (the value's Type holds it)
    CutShort, // the data ends inside the item
};

// A caller's choice of the value types it accepts (null: every type the reader knows).
using TStreamTypeFilter = bool (*)(uint8_t Type);

// "TPF0".
inline constexpr std::string_view kObjectStreamSignature = "TPF0";

class TObjectStreamReader
{
public:
    // Data must outlive the reader; it is never copied.
    explicit TObjectStreamReader(std::string_view Data) : FData(Data) {}

    size_t Position() const { return FPos; }
    size_t Remaining() const { return FData.size() - FPos; }

    // Takes "TPF0"; false (nothing taken) when the data does not begin with it.
    bool ReadSignature();
    // A length byte and that many bytes. False (nothing taken) when the data is too short.
    bool ReadShortString(std::string &Out);
    // The name in front of a property (or a child's class name): ListEnd at a zero length byte
    // (taken), CutShort when the data ends.
    TStreamResult ReadName(std::string &Name);
    // A type byte and its payload. BadType (a type the reader does not know, or one Accept
    // refuses: its payload is not read) leaves the reader after the type byte, with Value.Type
    // set; CutShort leaves it where it was.
    TStreamResult ReadValue(TStreamValue &Value, TStreamTypeFilter Accept = nullptr);
    // True when the next byte is the zero that ends a list (nothing taken).
    bool AtListEnd() const { return FPos < FData.size() && FData[FPos] == '\0'; }
    // Takes the zero that ends a list; false when the next byte is another or there is none.
    bool ReadListEnd();
    // Skips a whole child object: class and object name, properties, its own children (at most
    // MaxDepth levels deep; deeper counts as CutShort). A bad value type (or one Accept
    // refuses) gives BadType with Value.Type set.
    TStreamResult SkipObject(TStreamValue &Value, TStreamTypeFilter Accept = nullptr, int MaxDepth = 32);

private:
    bool Take(size_t Count, const char *&Bytes);
    bool TakeLE(size_t Count, uint32_t &Value);
    TStreamResult SkipProperties(TStreamValue &Value, TStreamTypeFilter Accept);

    std::string_view FData;
    size_t FPos = 0;
};

// UTF-16 little-endian units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16LEToUtf8(const char *Units, size_t Count);

} // namespace vyx
