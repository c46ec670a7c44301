/*
 * Holds the optional disassembler routine atomically; each store uses release order and each load
 * uses acquire order.
 */
#include "crashreport/report/vyxDisAsmHook.h"

#include <atomic>

namespace vyx {

namespace {
std::atomic<TDisAsmRoutine> DisAsmRoutine{nullptr};
}

void SetDisAsmRoutine(TDisAsmRoutine Routine)
{
    DisAsmRoutine.store(Routine, std::memory_order_release);
}

TDisAsmRoutine GetDisAsmRoutine()
{
    return DisAsmRoutine.load(std::memory_order_acquire);
}

} // namespace vyx
