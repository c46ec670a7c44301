// A fixture of the type-name check: the same names as SnapshotSlot.h, other types.
#pragma once

namespace vyx {

struct TThreadSnapshot
{
    int Id = 0;
};

class TCrashHistory
{
public:
    unsigned long Times[10] = {};
};

struct TForward;
struct TBox2 { int T; };

namespace {
struct TLocal { double B; };
} // namespace

extern "C" {
typedef void (*TCallback)(int);
}

} // namespace vyx
