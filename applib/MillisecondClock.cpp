/*
 * Turns the steady clock's time since its epoch into a wrapping millisecond count.
 */
#include "applib/MillisecondClock.h"

#include <chrono>

std::uint32_t MillisecondClock()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Only the low 32 bits are kept, so after 4294967295 ms the count restarts at 0.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}
