#include "crashreport/support/vyxTypes.h"

#include <utility>

VyxException::VyxException(std::string Msg) : FMessage(std::move(Msg)) {}

// Out of line, so that the class's vtable and type information live in this one unit.
VyxException::~VyxException() = default;

const char *VyxException::what() const noexcept
{
    return FMessage.c_str();
}
