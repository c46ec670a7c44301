#pragma once
#include <cstdint>

// A monotonic millisecond counter. It wraps around at 2^32 like a tick count: its values serve
// as item ids, time stamps and unique suffixes, never as wall-clock time.
std::uint32_t MillisecondClock();
