// Screenshot bitmaps and their BMP and PNG file images, read back by Qt and by a strict checker.
#include "crashreport/support/vyxNVBitmap.h"

#include "AllocationProbe.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

using namespace vyx;

namespace {

// Pixels are 4 bytes each, in blue, green, red order, stored row after row with no padding; the
// fourth byte is left untouched. For width 5, pixel (2,1) starts at byte (5 + 2) * 4 = 28.
INVBitmapRef MakeBitmap(int width, int height, const std::function<QRgb(int, int)> &colour)
{
    INVBitmapRef bitmap = NewINVBitmap(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t *p = bitmap->Bits() + (std::size_t(y) * width + x) * 4;
            const QRgb c = colour(x, y);
            p[0] = std::uint8_t(qBlue(c));
            p[1] = std::uint8_t(qGreen(c));
            p[2] = std::uint8_t(qRed(c));
        }
    return bitmap;
}

// Reads a pixel back from the same layout that MakeBitmap writes.
QRgb PixelOf(const INVBitmap &bitmap, int x, int y)
{
    const std::uint8_t *p = bitmap.Bits() + (std::size_t(y) * bitmap.Width() + x) * 4;
    return qRgb(p[2], p[1], p[0]);
}

// Converts the decoded image to RGB32, so pixel() returns the same kind of value whatever format
// the decoder chose; callers still mask off alpha.
QImage Decode(const std::string &data, const char *format)
{
    return QImage::fromData(reinterpret_cast<const uchar *>(data.data()), int(data.size()), format)
        .convertToFormat(QImage::Format_RGB32);
}

// What the strict checker says of a PNG: its IHDR depth, palette size and decoded pixels.
struct TPngCheck
{
    bool Ok = false;
    int Width = 0, Height = 0, Depth = 0, Entries = 0;
    std::vector<QStringList> Rows;  // RRGGBB per pixel
    QString Errors;
};

// Writes the PNG to a temporary file and runs the Python checker on it with --pixels. Its first
// output line must have six fields starting with "OK": width, height, depth, one field not read
// here, then the palette entry count. Each further line is one row of pixels. A nonzero exit or no
// output leaves Ok false, with stderr kept for the failure message.
TPngCheck CheckPng(const std::string &png)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shot.png"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(png.data(), qint64(png.size()));
    file.close();
    QProcess checker;
    checker.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(VOXTRAIL_SOURCE_DIR "/tests/crashreport/pngcheck.py"), path, QStringLiteral("--pixels")});
    checker.waitForFinished(60000);
    TPngCheck result;
    result.Errors = QString::fromUtf8(checker.readAllStandardError());
    const QStringList lines = QString::fromUtf8(checker.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    if (checker.exitCode() != 0 || lines.isEmpty())
        return result;
    const QStringList head = lines[0].split(u' ');
    result.Ok = head.size() == 6 && head[0] == QStringLiteral("OK");
    if (result.Ok) {
        result.Width = head[1].toInt();
        result.Height = head[2].toInt();
        result.Depth = head[3].toInt();
        result.Entries = head[5].toInt();
    }
    for (int i = 1; i < lines.size(); ++i)
        result.Rows.push_back(lines[i].split(u' '));
    return result;
}

QString Hex(QRgb c)
{
    // Formats the low 24 bits as six zero-padded hex digits; qRgb(250, 120, 7) gives "fa7807".
    return QStringLiteral("%1").arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

// Both readers decode the PNG to exactly the bitmap's pixels.
void ExpectExactPng(const INVBitmap &bitmap, const std::string &png)
{
    // Requires that the strict checker and Qt agree with the source bitmap on size and on every
    // pixel.
    const TPngCheck check = CheckPng(png);
    ASSERT_TRUE(check.Ok) << check.Errors.toStdString();
    ASSERT_EQ(check.Width, bitmap.Width());
    ASSERT_EQ(int(check.Rows.size()), bitmap.Height());
    const QImage image = Decode(png, "PNG");
    ASSERT_EQ(image.size(), QSize(bitmap.Width(), bitmap.Height()));
    for (int y = 0; y < bitmap.Height(); ++y)
        for (int x = 0; x < bitmap.Width(); ++x) {
            ASSERT_EQ(image.pixel(x, y) & 0xFFFFFF, PixelOf(bitmap, x, y) & 0xFFFFFF) << x << "," << y;
            ASSERT_EQ(check.Rows[std::size_t(y)][x], Hex(PixelOf(bitmap, x, y))) << x << "," << y;
        }
}

// Seeded random colours compress badly, which gives large PNGs whose sizes are the same on every
// run.
INVBitmapRef Noise(int side, unsigned seed)
{
    std::mt19937 random(seed);
    return MakeBitmap(side, side, [&](int, int) { return QRgb(random() & 0xFFFFFF); });
}

// Copies all of the pixel bytes, the fourth byte of each pixel included.
std::string Snapshot(const INVBitmap &bitmap)
{
    return std::string(reinterpret_cast<const char *>(bitmap.Bits()), std::size_t(bitmap.Width()) * bitmap.Height() * 4);
}

} // namespace

TEST(NVBitmapTest, OneWhitePixel)
{
    const INVBitmapRef white = MakeBitmap(1, 1, [](int, int) { return qRgb(255, 255, 255); });
    ExpectExactPng(*white, white->PngData(pngColour));
    EXPECT_EQ(CheckPng(white->PngData(pngColour)).Entries, 1);  // a short palette, still 8 bits deep
    ExpectExactPng(*white, white->PngData(pngGrey));
}

TEST(NVBitmapTest, FewColoursAreExactAtDepthEight)
{
    const QRgb two[] = {qRgb(0, 0, 0), qRgb(250, 120, 7)};
    // Two colours alternate in a 5 by 3 checkerboard.
    const INVBitmapRef checker = MakeBitmap(5, 3, [&](int x, int y) { return two[(x + y) % 2]; });
    const std::string png2 = checker->PngData(pngColour);
    ExpectExactPng(*checker, png2);
    EXPECT_EQ(CheckPng(png2).Depth, 8);
    EXPECT_EQ(CheckPng(png2).Entries, 2);

    // Seventeen colours, each in a cell of its own, so the quantiser keeps every one.
    const INVBitmapRef seventeen = MakeBitmap(17, 4, [](int x, int) {
        // Red steps by 15 with x, so all seventeen columns differ.
        return qRgb(x * 15, x % 2 ? 200 : 16, 255 - x * 15);
    });
    std::set<QRgb> distinct;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 17; ++x)
            distinct.insert(PixelOf(*seventeen, x, y));
    ASSERT_EQ(distinct.size(), 17u);
    const std::string png17 = seventeen->PngData(pngColour);
    ExpectExactPng(*seventeen, png17);
    EXPECT_EQ(CheckPng(png17).Depth, 8);
    EXPECT_EQ(CheckPng(png17).Entries, 17);
}

TEST(NVBitmapTest, ThreeHundredColoursMakeAValidFullPalette)
{
    // Red follows x and green follows y, so all 300 pixels differ. That is more than a 256-entry
    // palette can hold.
    const INVBitmapRef many = MakeBitmap(20, 15, [](int x, int y) { return qRgb(x * 12, y * 17, (x * 7 + y * 11) % 256); });
    const std::string png = many->PngData(pngColour);
    const TPngCheck check = CheckPng(png);
    ASSERT_TRUE(check.Ok) << check.Errors.toStdString();
    EXPECT_EQ(check.Depth, 8);
    EXPECT_EQ(check.Entries, 256);
    const QImage image = Decode(png, "PNG");
    ASSERT_EQ(image.size(), QSize(20, 15));
    long error = 0;
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x) {
            const QRgb a = image.pixel(x, y), b = PixelOf(*many, x, y);
            error += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    // The mean summed channel error per pixel must stay under 12.
    EXPECT_LT(error / 300.0, 12.0);  // 256 of 300 colours: each pixel stays close
}

TEST(NVBitmapTest, OddWidthGreyRowsAreComplete)
{
    const INVBitmapRef colours = MakeBitmap(5, 3, [](int x, int y) { return qRgb(x * 60, y * 100, 255 - x * 50); });
    const std::string png = colours->PngData(pngGrey);
    const TPngCheck check = CheckPng(png);  // checks the 1 + 3 bytes a row and the zero low nibble
    ASSERT_TRUE(check.Ok) << check.Errors.toStdString();
    EXPECT_EQ(check.Depth, 4);
    EXPECT_EQ(check.Entries, 16);
    // The sixteen levels the 4-bit grey palette is expected to use. Each pixel should become the
    // level nearest its luma.
    const int levels[] = {0, 28, 52, 73, 92, 109, 125, 140, 155, 170, 185, 199, 213, 227, 241, 255};
    const QImage image = Decode(png, "PNG");
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const QRgb c = PixelOf(*colours, x, y);
            // The weights add up to 256, so the result stays within 0-255. For pixel (0,0),
            // qRgb(0,0,255) gives 28 * 255 / 256 = 27, and the nearest level is 28.
            const int grey = (77 * qRed(c) + 151 * qGreen(c) + 28 * qBlue(c)) / 256;
            int nearest = 0;
            for (int level : levels)
                if (std::abs(level - grey) < std::abs(nearest - grey))
                    nearest = level;
            EXPECT_EQ(check.Rows[std::size_t(y)][x], Hex(qRgb(nearest, nearest, nearest))) << x << "," << y;
            EXPECT_EQ(image.pixel(x, y) & 0xFFFFFF, qRgb(nearest, nearest, nearest) & 0xFFFFFF);
        }
}

TEST(NVBitmapTest, BmpStoresTheBottomRowFirst)
{
    const INVBitmapRef tall = MakeBitmap(1, 2, [](int, int y) { return y == 0 ? qRgb(255, 0, 0) : qRgb(0, 0, 255); });
    const std::string bmp = tall->BmpData();
    // A 54-byte header plus two 4-byte pixels, with no row padding.
    ASSERT_EQ(bmp.size(), 54u + 8u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    // The low bytes of the file size (62), the pixel data offset (54) and the height.
    EXPECT_EQ(std::uint8_t(bmp[2]), 62);
    EXPECT_EQ(std::uint8_t(bmp[10]), 54);
    EXPECT_EQ(std::uint8_t(bmp[22]), 2);  // height positive: bottom-up
    // Pixels are stored in blue, green, red order, so pure blue starts FF 00 00.
    EXPECT_EQ(bmp.substr(54, 3), std::string("\xFF\x00\x00", 3));  // blue, the bottom row
    EXPECT_EQ(bmp.substr(58, 3), std::string("\x00\x00\xFF", 3));  // red, the top row
    const QImage image = Decode(bmp, "BMP");
    ASSERT_EQ(image.size(), QSize(1, 2));
    EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(image.pixel(0, 1) & 0xFFFFFF, 0x0000FFu);
}

// A BMP the helper sends back (ours, or one written top-down) reads back as the same pixels;
// anything that is not a whole 32-bit uncompressed BMP is no picture.
TEST(NVBitmapTest, BmpDataReadsBack)
{
    const INVBitmapRef source = MakeBitmap(3, 2, [](int x, int y) { return qRgb(x * 80, y * 100, 7); });
    const std::string bmp = source->BmpData();
    const INVBitmapRef back = BitmapFromBmpData(bmp);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Width(), 3);
    ASSERT_EQ(back->Height(), 2);
    EXPECT_EQ(std::memcmp(back->Bits(), source->Bits(), 3 * 2 * 4), 0);

    // Top-down: a negative height, the top row first.
    std::string topDown = bmp;
    // The height is set to -2 and the two 12-byte rows (3 pixels of 4 bytes) at offsets 54 and 66
    // are swapped, so the data reads top-down.
    const int32_t negative = -2;
    std::memcpy(&topDown[22], &negative, 4);
    topDown.replace(54, 12, bmp.substr(66, 12));
    topDown.replace(66, 12, bmp.substr(54, 12));
    const INVBitmapRef flipped = BitmapFromBmpData(topDown);
    ASSERT_TRUE(flipped);
    EXPECT_EQ(std::memcmp(flipped->Bits(), source->Bits(), 3 * 2 * 4), 0);

    std::string deep24 = bmp;
    // Byte 28 holds the BMP bit count, and byte 30 the compression field.
    deep24[28] = 24;
    std::string packed = bmp;
    packed[30] = 1;
    // Rejected inputs: empty, the signature alone, one byte short, 24-bit, compressed, and a wrong
    // signature.
    for (const std::string &bad : {std::string(), std::string("BM"), bmp.substr(0, bmp.size() - 1), deep24, packed,
                                   "XX" + bmp.substr(2)})
        EXPECT_FALSE(BitmapFromBmpData(bad));
}

// A short BMP claiming a huge picture (3 wide, 134,217,725 rows top-down: 1.6 GB of pixels in
// 138 bytes) is refused before anything is allocated for it.
TEST(NVBitmapTest, ABmpShorterThanItsHeaderClaimsAllocatesNothing)
{
    std::string bmp = MakeBitmap(3, 2, [](int, int) { return qRgb(1, 2, 3); })->BmpData();
    // 138 bytes: the 54-byte header and 84 bytes of data. Its header then claims 3 by 134,217,725
    // pixels.
    bmp.resize(138, '\0');
    const int32_t height = -134217725;
    std::memcpy(&bmp[22], &height, 4);
    // No single allocation may reach 1 MiB while the short file is refused.
    TAllocationProbe probe(1 << 20);
    EXPECT_FALSE(BitmapFromBmpData(bmp));
    EXPECT_LT(probe.Largest(), size_t(1) << 20);
}

TEST(NVBitmapTest, ScalingKeepsTheAspectAndAtLeastOnePixel)
{
    const QRgb teal = qRgb(10, 140, 130);
    const INVBitmapRef dot = MakeBitmap(1, 1, [&](int, int) { return teal; });
    // A single pixel scaled up fills every pixel of the 5 by 5 result with its colour.
    const INVBitmapRef grown = dot->ScaledCopy(5, 5);
    ASSERT_TRUE(grown);
    ASSERT_EQ(grown->Width(), 5);
    ASSERT_EQ(grown->Height(), 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(PixelOf(*grown, x, y), teal);

    const INVBitmapRef plain = MakeBitmap(40, 20, [&](int, int) { return teal; });
    const INVBitmapRef shrunk = plain->ScaledCopy(1, 1);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->Width(), 1);
    EXPECT_EQ(shrunk->Height(), 1);  // 20 * 1 / 40 would be 0
    EXPECT_EQ(PixelOf(*shrunk, 0, 0), teal);

    const struct
    {
        int W, H, ToW, ToH, GotW, GotH;
    } fits[] = {{200, 100, 50, 50, 50, 25}, {100, 200, 50, 50, 25, 50}, {1000, 1, 10, 10, 10, 1},
                {1, 1000, 10, 10, 1, 10},   {2, 1, 7, 7, 7, 3},         {3, 2, 300, 200, 300, 200}};
    for (const auto &f : fits) {
        const INVBitmapRef source = MakeBitmap(f.W, f.H, [](int x, int y) { return qRgb((x * 37) & 255, (y * 59) & 255, 0); });
        const INVBitmapRef scaled = source->ScaledCopy(f.ToW, f.ToH);
        ASSERT_TRUE(scaled);
        EXPECT_EQ(scaled->Width(), f.GotW) << f.W << "x" << f.H;
        EXPECT_EQ(scaled->Height(), f.GotH) << f.W << "x" << f.H;
    }
    // A zero target width, or a new bitmap with zero width, gives no bitmap.
    EXPECT_FALSE(plain->ScaledCopy(0, 10));
    EXPECT_FALSE(NewINVBitmap(0, 1));
}

TEST(NVBitmapTest, GreyOnlyWhenTheModeAllowsAndTheColourPngIsLarge)
{
    const INVBitmapRef big = Noise(300, 7);
    const std::string colour = big->PngData(pngColour);
    // 300 by 300 noise makes a colour PNG over the 50 KB (51200-byte) mark.
    ASSERT_GT(colour.size(), 51200u);
    EXPECT_EQ(CheckPng(colour).Depth, 8);  // mode 0 never greys
    // Above that mark this mode writes grey at 4 bits, which must be smaller than the colour PNG.
    const std::string limited = big->PngData(pngGreyAbove50K);
    EXPECT_EQ(CheckPng(limited).Depth, 4);
    EXPECT_LT(limited.size(), colour.size());
    EXPECT_EQ(CheckPng(big->PngData(pngGreyAbove300K)).Depth, 8);  // below 300 KB: colour

    const INVBitmapRef small = Noise(120, 8);
    // 120 by 120 noise stays below 50 KB, so even the 50 KB mode keeps colour.
    ASSERT_LT(small->PngData(pngColour).size(), 51200u);
    EXPECT_EQ(CheckPng(small->PngData(pngGreyAbove50K)).Depth, 8);
}

TEST(NVBitmapTest, ExportLeavesTheBitmapAsItWas)
{
    const INVBitmapRef shot = Noise(64, 3);
    const std::string before = Snapshot(*shot);
    // The results are discarded; only the source bytes are compared afterwards.
    shot->PngData(pngGrey);
    shot->PngData(pngGreyAbove50K);
    shot->BmpData();
    EXPECT_EQ(Snapshot(*shot), before);
    const INVBitmapRef scaled = shot->ScaledCopy(20, 20);
    EXPECT_EQ(Snapshot(*shot), before);
}

TEST(NVBitmapTest, SavingFailsWithoutLeavingAFile)
{
    QTemporaryDir dir;
    const INVBitmapRef shot = Noise(16, 4);
    const std::string png = dir.filePath(QStringLiteral("shot.png")).toStdString();
    ASSERT_TRUE(shot->SavePng(png, pngColour));
    QFile saved(QString::fromStdString(png));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), shot->PngData(pngColour));
    saved.remove();

    const std::string nowhere = dir.filePath(QStringLiteral("missing/shot.png")).toStdString();
    // The missing directory is not created, so both saves fail.
    EXPECT_FALSE(shot->SavePng(nowhere, pngColour));
    EXPECT_FALSE(shot->SaveBmp(nowhere));

    // Makes compression fail. PngData then returns an empty string, and SavePng fails without
    // leaving a file; the earlier copy at this path was removed above.
    SetBitmapDeflateFailsForTest(true);
    EXPECT_EQ(shot->PngData(pngGreyAbove50K), "");
    EXPECT_FALSE(shot->SavePng(png, pngColour));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(png)));
    // Switched back so that the BMP save and later tests compress normally.
    SetBitmapDeflateFailsForTest(false);

    const std::string bmp = dir.filePath(QStringLiteral("shot.bmp")).toStdString();
    ASSERT_TRUE(shot->SaveBmp(bmp));
    QFile savedBmp(QString::fromStdString(bmp));
    ASSERT_TRUE(savedBmp.open(QIODevice::ReadOnly));
    // The saved file holds exactly the bytes that BmpData returns.
    EXPECT_EQ(savedBmp.readAll().toStdString(), shot->BmpData());
}
