/*
 * Saturating per-channel colour arithmetic: each operation hands PerChannel a lambda, which it
 * applies to the red, green and blue bytes on their own, clamping each result to 0..255.
 */
#include "vyxNVColors.h"

#include <algorithm>

namespace vyx {

namespace {

template <typename Op>
TColorRef PerChannel(TColorRef A, TColorRef B, Op op)
{
    TColorRef out = 0;
    // Only the three low bytes are read, so the result's top byte is always 0; for example, red
    // 200 lightened by 100 gives 255.
    for (int shift = 0; shift < 24; shift += 8) {
        const int value = std::clamp(op(int((A >> shift) & 0xFF), int((B >> shift) & 0xFF)), 0, 255);
        out |= TColorRef(value) << shift;
    }
    return out;
}

} // namespace

TColorRef LighterColorRef(TColorRef C, TColorRef Delta)
{
    return PerChannel(C, Delta, [](int a, int b) { return a + b; });
}

TColorRef DarkerColorRef(TColorRef C, TColorRef Delta)
{
    return PerChannel(C, Delta, [](int a, int b) { return a - b; });
}

TColorRef HalfwayColorRef(TColorRef A, TColorRef B)
{
    return PerChannel(A, B, [](int a, int b) { return (a + b) / 2; });
}

TColorRef ScaledColorRef(TColorRef Delta, int Factor)
{
    return PerChannel(Delta, 0, [Factor](int a, int) { return a * Factor; });
}

} // namespace vyx
