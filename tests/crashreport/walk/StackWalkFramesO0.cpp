// Built with -O0 (see tests/CMakeLists.txt).
#define WALK_NAME(x) x##_O0
#include "StackWalkFrames.inc"
