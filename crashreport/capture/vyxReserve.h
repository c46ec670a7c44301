#pragma once
// The emergency reserve: memory held back for the report. A process that crashes because its
// memory ran out could not build a report; so four blocks of 512 KB are mapped and touched at
// the start (really held, not just promised), given back to the system when a report starts,
// and taken again after it.
//
// Release and Restore may be called from a signal handler or the handler thread (no locks, no
// allocation; only mmap, munmap and atomics).

#include <cstddef>

namespace vyx {

inline constexpr int kReserveBlocks = 4;
inline constexpr size_t kReserveBlockSize = 512 * 1024;

// Maps and touches the blocks that are not mapped; returns how many are mapped afterwards.
int ReserveEmergencyMemory();
// Unmaps every block (a report is starting).
void ReleaseEmergencyReserve();
// Maps the blocks again (the report is over); returns how many are mapped.
int RestoreEmergencyReserve();
// The block's address, or null while it is not mapped (tests look at the mapping).
void *EmergencyReserveBlock(int Index);

} // namespace vyx
