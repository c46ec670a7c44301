#pragma once
// The dispatcher's crash history: the times of the last ten crashes, newest first. Apart from
// the dispatcher's header so that the restart hand-over, which carries the history to the
// restarted copy, needs nothing else of the dispatcher.

#include <cstdint>

namespace vyx {

class TCrashHistory
{
public:
    static constexpr int Size = 10;
    // Seconds since 1601-01-01 UTC.
    static uint64_t Now();
    void Push(uint64_t Time);
    // 0: never; 1: always; 2 or more: when ten crashes came within that many seconds.
    bool AutoDue(int32_t Value, uint64_t Time) const;
    bool operator==(const TCrashHistory &Other) const = default;
    uint64_t Times[Size] = {}; // 0: none
};
// The process's history (a restarted program's start-up hands the old one over through it).
TCrashHistory &CrashHistory();

} // namespace vyx
