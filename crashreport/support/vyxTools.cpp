#include "crashreport/support/vyxTools.h"

#include <link.h>

namespace {

int TakeFirstModule(dl_phdr_info *info, std::size_t, void *result)
{
    *static_cast<TModuleHandle *>(result) = TModuleHandle(info->dlpi_addr);
    return 1;  // the first entry is the executable
}

bool SameAsciiText(std::string_view a, const char *b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 32);
        if (y >= 'a' && y <= 'z')
            y = char(y - 32);
        if (x != y)
            return false;
    }
    return i == a.size() && !b[i];
}

} // namespace

TModuleHandle MainModule()
{
    static const TModuleHandle handle = [] {
        TModuleHandle first = 0;
        dl_iterate_phdr(TakeFirstModule, &first);
        return first;
    }();
    return handle;
}

std::string LoadResourceData(TModuleHandle module, std::string_view type, std::string_view name)
{
    if (module != 0 && module != MainModule())
        return {};
    for (std::size_t i = 0; i < VyxLinkedResourceCount; ++i) {
        const TLinkedResource &r = VyxLinkedResources[i];
        if (SameAsciiText(type, r.Type) && SameAsciiText(name, r.Name))
            return std::string(reinterpret_cast<const char *>(r.Data), r.Size);
    }
    return {};
}
