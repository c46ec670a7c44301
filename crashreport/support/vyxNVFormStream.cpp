#include "vyxNVFormStream.h"

#include <cstdio>

namespace {

// Value types the pages use.
enum : uint8_t { vaInt8 = 2, vaInt16 = 3, vaInt32 = 4, vaString = 6, vaIdent = 7, vaFalse = 8,
                 vaTrue = 9, vaLString = 12 };

// Nested objects deeper than this are no form of ours: stop rather than recurse on.
constexpr int kMaxDepth = 16;

} // namespace

std::string TFormStream::ErrorText() const
{
    if (BadValueType) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", unsigned(*BadValueType));
        return std::string("Internal error: Invalid assistant resource ($") + hex + ").";
    }
    if (Truncated)
        return "Internal error: Invalid assistant resource (the data ends early).";
    return {};
}

bool TFormStreamReader::ReadByte(uint8_t &Out)
{
    if (AtEnd())
        return false;
    Out = uint8_t(FData[FPos++]);
    return true;
}

bool TFormStreamReader::ReadBytes(std::size_t Count, std::string &Out)
{
    if (Count > FData.size() - FPos)
        return false;
    Out.assign(FData.substr(FPos, Count));
    FPos += Count;
    return true;
}

bool TFormStreamReader::ReadLE(int Bytes, uint32_t &Out)
{
    Out = 0;
    for (int i = 0; i < Bytes; ++i) {
        uint8_t b;
        if (!ReadByte(b))
            return false;
        Out |= uint32_t(b) << (8 * i);
    }
    return true;
}

bool TFormStreamReader::ReadShortString(std::string &Out)
{
    uint8_t length;
    return ReadByte(length) && ReadBytes(length, Out);
}

bool TFormStreamReader::ReadValueText(std::string &Out, std::optional<uint8_t> &BadType)
{
    uint8_t type;
    if (!ReadByte(type))
        return false;
    uint32_t raw;
    switch (type) {
    case vaInt8:
        if (!ReadLE(1, raw))
            return false;
        Out = std::to_string(int8_t(raw));
        return true;
    case vaInt16:
        if (!ReadLE(2, raw))
            return false;
        Out = std::to_string(int16_t(raw));
        return true;
    case vaInt32:
        if (!ReadLE(4, raw))
            return false;
        Out = std::to_string(int32_t(raw));
        return true;
    case vaString:
    case vaIdent:
        return ReadShortString(Out);
    case vaFalse:
        Out = "0";
        return true;
    case vaTrue:
        Out = "1";
        return true;
    case vaLString:
        return ReadLE(4, raw) && ReadBytes(raw, Out);
    default:
        BadType = type;
        return false;
    }
}

bool TFormStreamReader::ReadProperties(std::optional<uint8_t> &BadType)
{
    for (;;) {
        std::string name, text;
        uint8_t length;
        if (!ReadByte(length))
            return false;
        if (length == 0)
            return true;
        if (!ReadBytes(length, name) || !ReadValueText(text, BadType))
            return false;
    }
}

bool TFormStreamReader::SkipObject(uint8_t Length, std::optional<uint8_t> &BadType, int Depth)
{
    std::string cls, name;
    if (Depth > kMaxDepth || !ReadBytes(Length, cls) || !ReadShortString(name) ||
        !ReadProperties(BadType))
        return false;
    for (;;) {
        uint8_t length;
        if (!ReadByte(length))
            return false;
        if (length == 0)
            return true;
        if (!SkipObject(length, BadType, Depth + 1))
            return false;
    }
}

namespace {

// Reads properties into List up to their 0 byte; false when reading must stop.
bool ReadPropertyList(TFormStreamReader &Reader, std::vector<TFormProperty> &List, TFormStream &Form)
{
    for (;;) {
        uint8_t length;
        if (!Reader.ReadByte(length))
            break;
        if (length == 0)
            return true;
        TFormProperty property;
        if (!Reader.ReadBytes(length, property.Name) || !Reader.ReadValueText(property.Text, Form.BadValueType))
            break;
        List.push_back(std::move(property));
    }
    if (!Form.BadValueType)
        Form.Truncated = true;
    return false;
}

bool ReadChild(TFormStreamReader &Reader, uint8_t Length, TFormStream &Form)
{
    TFormChild child;
    if (!Reader.ReadBytes(Length, child.Class) || !Reader.ReadShortString(child.Name)) {
        Form.Truncated = true;
        return false;
    }
    Form.Children.push_back(std::move(child));
    if (!ReadPropertyList(Reader, Form.Children.back().Properties, Form))
        return false;
    // A child's own children are no controls of the page.
    for (;;) {
        uint8_t length;
        if (!Reader.ReadByte(length))
            break;
        if (length == 0)
            return true;
        if (!Reader.SkipObject(length, Form.BadValueType))
            break;
    }
    if (!Form.BadValueType)
        Form.Truncated = true;
    return false;
}

} // namespace

TFormStream ReadFormStream(std::string_view Data)
{
    TFormStream form;
    if (Data.substr(0, 4) != "TPF0")
        return form;
    form.HasSignature = true;
    TFormStreamReader reader(Data.substr(4));
    if (!reader.ReadShortString(form.Class) || !reader.ReadShortString(form.Name)) {
        form.Truncated = true;
        return form;
    }
    if (!ReadPropertyList(reader, form.Properties, form))
        return form;
    for (;;) {
        uint8_t length;
        if (!reader.ReadByte(length)) {
            form.Truncated = true;
            return form;
        }
        if (length == 0)
            return form;
        if (!ReadChild(reader, length, form))
            return form;
    }
}
