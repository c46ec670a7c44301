// Built with -fPIC -fno-semantic-interposition (see tests/CMakeLists.txt): the compiler gives each
// of these functions a local alias ("<name>.localalias") at the same address, listed in the
// symbol table before the function's own name.
#include "AliasedFunctions.h"

extern "C" __attribute__((noinline)) int ProbeAliasedC(int Value)
{
    return Value * 3 + 1;
}

namespace probe {

__attribute__((noinline)) int AliasedCpp(int Value)
{
    return Value * 5 + 2;
}

} // namespace probe

int CallAliasedFunctions(int Value)
{
    return ProbeAliasedC(Value) + probe::AliasedCpp(Value);
}
