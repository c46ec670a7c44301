#pragma once
// Screenshots as 32-bit bitmaps, and the BMP and PNG file images the crash report carries. The
// PNG writer is our own (a palette of at most 256 colours, or 16 greys), small enough to mail.
// No Qt here; capturing the screen and reading picture files live in crashreport/qt.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vyx {

class INVBitmap;
using INVBitmapRef = std::shared_ptr<INVBitmap>;

// PNG modes: 0 colour only; 1 grey only; 2, 3, 4, 5 colour unless that is larger than 50, 100,
// 200 or 300 KB, then the smaller of colour and grey.
enum : int { pngColour = 0, pngGrey = 1, pngGreyAbove50K = 2, pngGreyAbove100K = 3,
             pngGreyAbove200K = 4, pngGreyAbove300K = 5 };

class INVBitmap
{
public:
    virtual ~INVBitmap() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // The pixels, top row first, Width() * 4 bytes a row, each pixel B, G, R and a fourth byte
    // that is 255: the layout of QImage::Format_RGB32.
    virtual std::uint8_t *Bits() = 0;
    virtual const std::uint8_t *Bits() const = 0;
    // A BMP file image: headers, then 32-bit pixels, the bottom row first.
    virtual std::string BmpData() const = 0;
    // A PNG file image in the given mode; '' when it cannot be made. The bitmap is not changed.
    virtual std::string PngData(int mode) const = 0;
    // Write the file image whole; on any failure no file is left and the result is false.
    virtual bool SaveBmp(const std::string &fileName) const = 0;
    virtual bool SavePng(const std::string &fileName, int mode) const = 0;
    // A copy scaled to fit in width x height, keeping the aspect ratio (each side at least 1);
    // null when a side asked for is not positive.
    virtual INVBitmapRef ScaledCopy(int width, int height) const = 0;
};

// A black bitmap of the size; null when a side is not positive or the image is too large.
INVBitmapRef NewINVBitmap(int width, int height);

// A bitmap from a BMP file image of 32 bits a pixel, uncompressed (what BmpData writes; rows
// bottom-up, or top-down with a negative height); null for anything else or a short image.
INVBitmapRef BitmapFromBmpData(std::string_view bmp);

// The bitmap behind INVBitmap.
class TINVBitmap final : public INVBitmap
{
public:
    TINVBitmap(int width, int height);
    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    std::uint8_t *Bits() override { return FBits.get(); }
    const std::uint8_t *Bits() const override { return FBits.get(); }
    std::string BmpData() const override;
    std::string PngData(int mode) const override;
    bool SaveBmp(const std::string &fileName) const override;
    bool SavePng(const std::string &fileName, int mode) const override;
    INVBitmapRef ScaledCopy(int width, int height) const override;

private:
    std::string ColourPng() const;
    std::string GreyPng() const;

    int FWidth;
    int FHeight;
    std::unique_ptr<std::uint8_t[]> FBits;
};

// Tests make the PNG compression fail, to see that nothing is saved then.
void SetBitmapDeflateFailsForTest(bool fails);

} // namespace vyx
