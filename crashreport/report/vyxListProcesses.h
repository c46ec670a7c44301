#pragma once
// The report's "processes" section: one line per process, by id:
//   <id> [<session>] <file name> <priority> <folder>
// every column but the last padded to its widest cell plus one; the session column only when
// some process has a session other than 0. Read from <proc>/<pid>/stat (session, nice value,
// scheduling policy) and the "exe" link; a process whose executable cannot be read (another
// user's) shows its command name and no folder, and no priority when stat cannot be read.

#include <string>

namespace vyx {

// "realtime" for the FIFO and round-robin policies, "idle" for SCHED_IDLE, else by nice value:
// <= -11 "high", -10..-1 "above normal", 0 "normal", 1..14 "below normal", >= 15 "idle".
std::string PriorityText(int Policy, int Nice);

std::string ProcessesSection();
std::string ProcessesSectionAt(const std::string &ProcRoot);

// Registers the section as the plug-in "processes" (calls nest, as for the hardware list).
void InitListProcesses();
void DoneListProcesses();

} // namespace vyx
