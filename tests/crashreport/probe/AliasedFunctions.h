#pragma once
// Functions that the compiler also names by local aliases (see AliasedFunctions.cpp).

extern "C" int ProbeAliasedC(int Value);
namespace probe {
int AliasedCpp(int Value);
}
int CallAliasedFunctions(int Value);
