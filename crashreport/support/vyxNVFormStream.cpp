#include "vyxNVFormStream.h"

#include "vyxObjectStream.h"

#include <cstdio>

namespace vyx {

namespace {

// Nested objects deeper than this are no form of ours: stop rather than recurse on.
constexpr int kMaxDepth = 16;

// The value types a page's properties may have: no wide texts.
bool FormAcceptsType(uint8_t Type)
{
    switch (Type) {
    case vtInt8:
    case vtInt16:
    case vtInt32:
    case vtString:
    case vtIdent:
    case vtFalse:
    case vtTrue:
    case vtLString:
        return true;
    default:
        return false;
    }
}

std::string TextOfValue(const TStreamValue &Value)
{
    switch (Value.Kind) {
    case TStreamValueKind::Integer:
        return std::to_string(Value.Int);
    case TStreamValueKind::Boolean:
        return Value.Bool ? "1" : "0";
    case TStreamValueKind::Text:
    case TStreamValueKind::Ident:
        break;
    }
    return Value.Text;
}

// Notes why reading stopped; always false, so that callers can return it.
bool Stop(TFormStream &Form, TStreamResult Result, const TStreamValue &Value)
{
    if (Result == TStreamResult::BadType)
        Form.BadValueType = Value.Type;
    else
        Form.Truncated = true;
    return false;
}

// Reads properties into List up to their 0 byte; false when reading must stop.
bool ReadPropertyList(TObjectStreamReader &Reader, std::vector<TFormProperty> &List, TFormStream &Form)
{
    for (;;) {
        TFormProperty property;
        TStreamValue value;
        const TStreamResult named = Reader.ReadName(property.Name);
        if (named == TStreamResult::ListEnd)
            return true;
        if (named != TStreamResult::Ok)
            return Stop(Form, named, value);
        const TStreamResult read = Reader.ReadValue(value, FormAcceptsType);
        if (read != TStreamResult::Ok)
            return Stop(Form, read, value);
        property.Text = TextOfValue(value);
        List.push_back(std::move(property));
    }
}

// Reads a child list up to its 0 byte, each child's own children skipped (they are no
// controls of the page); false when reading must stop.
bool ReadChildren(TObjectStreamReader &Reader, TFormStream &Form)
{
    for (;;) {
        TFormChild child;
        TStreamValue value;
        const TStreamResult named = Reader.ReadName(child.Class);
        if (named == TStreamResult::ListEnd)
            return true;
        if (named != TStreamResult::Ok || !Reader.ReadShortString(child.Name))
            return Stop(Form, TStreamResult::CutShort, value);
        Form.Children.push_back(std::move(child));
        if (!ReadPropertyList(Reader, Form.Children.back().Properties, Form))
            return false;
        for (;;) {
            if (Reader.Remaining() == 0)
                return Stop(Form, TStreamResult::CutShort, value);
            if (Reader.ReadListEnd())
                break;
            const TStreamResult skipped = Reader.SkipObject(value, FormAcceptsType, kMaxDepth);
            if (skipped != TStreamResult::Ok)
                return Stop(Form, skipped, value);
        }
    }
}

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

TFormStream ReadFormStream(std::string_view Data)
{
    TFormStream form;
    TObjectStreamReader reader(Data);
    if (!reader.ReadSignature())
        return form;
    form.HasSignature = true;
    if (!reader.ReadShortString(form.Class) || !reader.ReadShortString(form.Name)) {
        form.Truncated = true;
        return form;
    }
    if (ReadPropertyList(reader, form.Properties, form))
        ReadChildren(reader, form);
    return form;
}

} // namespace vyx
