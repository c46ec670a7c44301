/*
 * Checks that MillisecondClock advances by about the 20 ms slept, allowing up to 5000 ms for a
 * slow run.
 */
#include "applib/MillisecondClock.h"

#include <gtest/gtest.h>
#include <thread>

TEST(MillisecondClock, AdvancesWithTime)
{
    const std::uint32_t before = MillisecondClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint32_t elapsed = MillisecondClock() - before; // unsigned: correct across a wrap
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 5000u);
}
