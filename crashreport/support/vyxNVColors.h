#pragma once
// Colours of the assistant pages' painting, written as the reporter's form code writes them:
// COLORREF values 0x00BBGGRR (blue in the high byte, red in the low one). Every change works
// per channel and saturates at 0 and 255.
#include <cstdint>

namespace vyx {

using TColorRef = uint32_t;

constexpr TColorRef ColorRefOf(uint8_t Red, uint8_t Green, uint8_t Blue)
{
    return TColorRef(Red) | (TColorRef(Green) << 8) | (TColorRef(Blue) << 16);
}
constexpr uint8_t RedOf(TColorRef C) { return uint8_t(C & 0xFF); }
constexpr uint8_t GreenOf(TColorRef C) { return uint8_t((C >> 8) & 0xFF); }
constexpr uint8_t BlueOf(TColorRef C) { return uint8_t((C >> 16) & 0xFF); }

// 0xRRGGBB, the order of QRgb without alpha.
constexpr uint32_t RgbOfColorRef(TColorRef C)
{
    return (uint32_t(RedOf(C)) << 16) | (uint32_t(GreenOf(C)) << 8) | BlueOf(C);
}
constexpr TColorRef ColorRefOfRgb(uint32_t Rgb)
{
    return ColorRefOf(uint8_t(Rgb >> 16), uint8_t(Rgb >> 8), uint8_t(Rgb));
}

// C plus Delta, each channel on its own.
TColorRef LighterColorRef(TColorRef C, TColorRef Delta);
// C minus Delta, each channel on its own.
TColorRef DarkerColorRef(TColorRef C, TColorRef Delta);
// The colour halfway between A and B.
TColorRef HalfwayColorRef(TColorRef A, TColorRef B);
// Delta times Factor per channel (saturating): a gradient's step after Factor rows.
TColorRef ScaledColorRef(TColorRef Delta, int Factor);

} // namespace vyx
