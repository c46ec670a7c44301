// A fixture of the type-name check: the same names as ReportRecord.h, other types.
#pragma once

namespace vyx {

class TThreadSnapshot
{
    int FState;
};

using TCrashHistory = unsigned long[10];

struct TForward; // a declaration defines nothing
template <class T, typename U = int> struct TBox { T Value; U Other; };
int Size(struct stat Info);

namespace {
struct TLocal { int A; }; // an unnamed namespace's names stay in their unit
} // namespace

} // namespace vyx

// The same name in another namespace is another type.
struct TThreadSnapshot { int Global; };
