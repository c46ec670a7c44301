// vyxrc: compiles the crash reporter's resource list into a C++ source of linked byte arrays.
//   vyxrc LIST OUTPUT.cpp [DEPFILE]
// A fault in the list or in a source is printed as "file:line: error: ..." and fails the build.
#include "ResourceCompiler.h"

#include <cstdio>
#include <exception>

using namespace vyx;

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: vyxrc LIST OUTPUT.cpp [DEPFILE]\n");
        return 2;
    }
    try {
        CompileResourceList(argv[1], argv[2], argc == 4 ? argv[3] : "");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
