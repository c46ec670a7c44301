#pragma once
// What the crash reporter needs of the system and of its own image: for now its resources.
// No Qt here: this runs in the process that crashed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A module is known by its load address (the bias of its program headers). The reporter's
// resources live in the executable; 0 names the executable as well.
using TModuleHandle = std::uintptr_t;

// The executable's module handle.
TModuleHandle MainModule();

// Resource types the reporter uses.
inline constexpr std::string_view RT_RCDATA_NAME = "RCDATA";
inline constexpr std::string_view RT_BITMAP_NAME = "BITMAP";

// The bytes of resource (type, name) of the module; '' when the module has no such resource.
// Types and names compare without regard to ASCII case. Safe to call from any thread.
std::string LoadResourceData(TModuleHandle module, std::string_view type, std::string_view name);

// The table the resource compiler (crashreport/tools/vyxrc) generates and links in.
struct TLinkedResource
{
    const char *Type;
    const char *Name;
    const unsigned char *Data;
    std::size_t Size;
};
extern const TLinkedResource VyxLinkedResources[];
extern const std::size_t VyxLinkedResourceCount;
