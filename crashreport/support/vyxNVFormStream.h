#pragma once
// Reads an assistant page's form resource: "TPF0", then one object of the binary object
// stream (class name, object name, properties up to a 0 byte, child objects up to a 0 byte),
// through the bounded object-stream reader (vyxObjectStream.h) that the settings use too.
// Every property value becomes text: integers in decimal, strings and identifiers as they
// stand, false "0" and true "1". Reading never runs past the data: a value type the pages do
// not use (wide texts among them), or data that ends early, stops it and says so, keeping what
// was read before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

struct TFormProperty
{
    std::string Name;
    std::string Text;
};

struct TFormChild
{
    std::string Class;
    std::string Name;
    std::vector<TFormProperty> Properties;
};

struct TFormStream
{
    bool HasSignature = false;  // the data begins with "TPF0"
    std::string Class, Name;
    std::vector<TFormProperty> Properties;
    // Children in order; a child cut short by a bad value keeps the properties before it.
    std::vector<TFormChild> Children;
    // Why reading stopped early: the value type byte it met, or the end of the data.
    std::optional<uint8_t> BadValueType;
    bool Truncated = false;
    bool Failed() const { return BadValueType.has_value() || Truncated; }
    // "Internal error: Invalid assistant resource ($xx)." ('' when reading went well).
    std::string ErrorText() const;
};

TFormStream ReadFormStream(std::string_view Data);

} // namespace vyx
