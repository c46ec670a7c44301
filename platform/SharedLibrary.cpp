#include "platform/SharedLibrary.h"

#include <dlfcn.h>

// Local, so that the library's names do not stand in the program's own lookups; bound at
// once, so that a name missing from an older build of it shows here and not at a later call.
TSharedLibrary::TSharedLibrary(const char *SoName) : FHandle(::dlopen(SoName, RTLD_NOW | RTLD_LOCAL)) {}

void *TSharedLibrary::Symbol(const char *Name) const
{
    return FHandle ? ::dlsym(FHandle, Name) : nullptr;
}
