/*
 * Keeps up to kReserveBlocks mappings in a table of atomic slots. ReserveEmergencyMemory fills
 * only the empty slots with freshly mapped, page-touched blocks. ReleaseEmergencyReserve swaps
 * each slot to null before it unmaps, so each block is unmapped by exactly one caller.
 * RestoreEmergencyReserve just runs the reserve step again.
 */
#include "crashreport/capture/vyxReserve.h"

#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace vyx {

namespace {

std::atomic<void *> gBlocks[kReserveBlocks] = {};

void *MapTouchedBlock()
{
    void *block = ::mmap(nullptr, kReserveBlockSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    // Writing every page makes the kernel hand them out now.
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it fails; the step then falls back to 4096 so the loop still moves
    // forward.
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    auto *bytes = static_cast<volatile unsigned char *>(block);
    for (size_t offset = 0; offset < kReserveBlockSize; offset += step)
        bytes[offset] = 0xA5;
    return block;
}

} // namespace

int ReserveEmergencyMemory()
{
    int mapped = 0;
    for (std::atomic<void *> &slot : gBlocks) {
        if (slot.load() == nullptr) {
            void *block = MapTouchedBlock();
            void *expected = nullptr;
            // Two callers at once: the loser gives its block back.
            if (block && !slot.compare_exchange_strong(expected, block))
                ::munmap(block, kReserveBlockSize);
        }
        // Counts the slot whoever filled it, so losing a race still counts as mapped; a failed
        // mmap leaves the slot empty and lowers the total.
        mapped += slot.load() != nullptr;
    }
    return mapped;
}

void ReleaseEmergencyReserve()
{
    for (std::atomic<void *> &slot : gBlocks)
        if (void *block = slot.exchange(nullptr))
            ::munmap(block, kReserveBlockSize);
}

int RestoreEmergencyReserve()
{
    return ReserveEmergencyMemory();
}

void *EmergencyReserveBlock(int Index)
{
    return Index >= 0 && Index < kReserveBlocks ? gBlocks[Index].load() : nullptr;
}

} // namespace vyx
