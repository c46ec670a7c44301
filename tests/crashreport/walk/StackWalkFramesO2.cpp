// Built with -O2 (see tests/CMakeLists.txt).
#define WALK_NAME(x) x##_O2
#include "StackWalkFrames.inc"
