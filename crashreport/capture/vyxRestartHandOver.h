#pragma once
// The hand-over from a crashed copy of the program to the copy that restarts it. The old copy
// starts the new one with VOXTRAIL_CRASH_RESTART in its environment: the old process id in
// lower-case hexadecimal, ":", then the ten times of the crash history (newest first) in
// decimal, separated by commas. The new copy's start waits for the old one to end (so the two
// never run side by side), takes the history over and removes the variable, so that no process
// it starts inherits it.

#include "crashreport/capture/vyxDispatchHistory.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vyx {

inline constexpr const char *kRestartVariable = "VOXTRAIL_CRASH_RESTART";

// The variable's value for the restarted copy (what the restart writes).
std::string EncodeRestartHandOver(pid_t OldPid, const TCrashHistory &History);
// False for anything but exactly that form (a pid above 0 and ten numbers).
bool DecodeRestartHandOver(std::string_view Text, pid_t &OldPid, TCrashHistory &History);

// How long to wait for a process to end, and the clock it is measured with (milliseconds;
// CLOCK_MONOTONIC when none is given).
struct TProcessWait
{
    uint32_t BoundMs = 10000;
    std::function<uint64_t()> ClockMs;
};

// True when Pid has ended (or never existed) within the bound.
bool WaitForProcessEnd(pid_t Pid, const TProcessWait &Wait = {});

// Where a taken history goes: the dispatcher's crash history (a port: it does nothing until
// one is installed).
using TCrashHistoryReceiver = void (*)(const TCrashHistory &History);
void SetCrashHistoryReceiver(TCrashHistoryReceiver Receiver);

// Reads and removes the variable. When it holds a hand-over: waits for the old process (our own
// pid, an exec in place, is not waited for) and hands the history to the receiver (also when
// the old process outlived the bound: the history is still true). True when one was taken.
bool TakeRestartHandOver(const TProcessWait &Wait = {});

} // namespace vyx
