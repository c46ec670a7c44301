/*
 * Holds an image as 32-bit pixels (blue, green, red, then a fourth byte kept at 255), top row
 * first, and turns it into BMP or palette PNG file images. BitmapFromBmpData checks an
 * uncompressed 32-bit BMP before copying its rows in, and BmpData writes the same form back with
 * the bottom row first. A colour PNG gets an 8-bit palette from Wu's quantiser; a grey PNG maps
 * each pixel to one of 16 greys, two pixels a byte. PngData chooses between the two by size, and
 * both go through MakePalettePng and the zip unit's raw deflate. ScaledCopy fits the image into a
 * box with a two-pass Mitchell filter.
 */
#include "crashreport/support/vyxNVBitmap.h"

#include "crashreport/support/vyxZip.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <unistd.h>
#include <vector>

namespace vyx {

namespace {

// When set by SetBitmapDeflateFailsForTest, every PNG comes out empty, so SavePng fails and
// WriteWholeFile leaves no file.
std::atomic<bool> g_deflateFails{false};

// Largest pixel count whose BMP file image still has a 32-bit size.
constexpr std::uint64_t kMaxPixels = (0x7FFFFFFFull - 54) / 4;

// Writes only the low `bytes` bytes of value, least significant first, as BMP headers store them.
void PutLE(std::string &out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// PNG stores lengths, sizes and checksums big-endian.
void PutBE32(std::string &out, std::uint32_t value)
{
    for (int i = 3; i >= 0; --i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// --- PNG file image --------------------------------------------------------------------------

// The zip unit's raw deflate; the zlib header and Adler-32 of IDAT are written around it.
bool RawDeflate(const std::string &in, std::string &out)
{
    if (g_deflateFails.load())
        return false;
    // Sized for the worst case first and trimmed to what was produced; a result of 0 bytes counts
    // as failure.
    out.resize(CompressBound(in.size()));
    const std::size_t size = CompressBuf(in.data(), out.data(), in.size(), out.size());
    out.resize(size);
    return size > 0;
}

void PutChunk(std::string &png, const char *type, const std::string &data)
{
    // The length counts only the data; the CRC covers the type and the data but not the length.
    PutBE32(png, std::uint32_t(data.size()));
    const std::size_t typeAt = png.size();
    png.append(type, 4);
    png += data;
    // Starting at all ones and inverting the result gives the standard CRC-32 that PNG uses.
    PutBE32(png, ~UpdateCrc32(0xFFFFFFFF, png.data() + typeAt, 4 + data.size()));
}

// A palette PNG: depth 8 (one index a byte) or 4 (two a byte); '' when compression fails.
std::string MakePalettePng(int width, int height, int depth, const std::string &palette, const std::string &scanLines)
{
    std::string deflated;
    if (!RawDeflate(scanLines, deflated))
        return {};
    std::string header;
    PutBE32(header, std::uint32_t(width));
    PutBE32(header, std::uint32_t(height));
    header += {char(depth), 3, 0, 0, 0};  // palette colour, deflate, no filter, no interlace
    // A zlib header (deflate, 32 KiB window, no dictionary); 0x7801 is a multiple of 31, as the
    // header check needs.
    std::string idat = "\x78\x01";
    idat += deflated;
    // The zlib trailer is the Adler-32 of the uncompressed scan lines, filter bytes included,
    // starting at 1.
    PutBE32(idat, UpdateAdler32(1, scanLines.data(), scanLines.size()));

    std::string png = "\x89PNG\r\n\x1A\n";
    PutChunk(png, "IHDR", header);
    PutChunk(png, "PLTE", palette);
    PutChunk(png, "IDAT", idat);
    PutChunk(png, "IEND", {});
    return png;
}

// --- Wu's colour quantiser -------------------------------------------------------------------
// A histogram of 33 x 33 x 33 cells (5 bits a channel, index 0 kept empty), cumulative moments,
// then boxes in colour space cut where the variance falls most, until 256 boxes or none can
// be cut. Each box's colour is the mean of its pixels.

constexpr int kSide = 33;
// 35937 cells, indexed by CellIndex with red varying slowest and blue fastest.
constexpr int kCells = kSide * kSide * kSide;

int CellIndex(int r, int g, int b) { return (r * kSide + g) * kSide + b; }

// Volume counts cells, not pixels: the starting box (0,32] on each axis gives 32 * 32 * 32 =
// 32768.
struct TBox
{
    int R0, R1, G0, G1, B0, B1;  // lower bounds exclusive, upper inclusive
    int Volume() const { return (R1 - R0) * (G1 - G0) * (B1 - B0); }
};

enum TAxis { axRed, axGreen, axBlue };

// The constructor turns the histogram into cumulative moments in place, so Palette, Cut and
// Variance all read prefix sums rather than per-cell counts.
class TWuQuantiser
{
public:
    explicit TWuQuantiser(const TINVBitmap &bitmap)
        : FWeight(kCells), FRed(kCells), FGreen(kCells), FBlue(kCells), FSquares(kCells)
    {
        TakeHistogram(bitmap);
        CumulateMoments();
    }

    // The palette, 3 bytes (R, G, B) an entry, at most maxColours entries.
    std::string Palette(int maxColours)
    {
        // Each box's colour is its pixels' mean, rounded to nearest: 3 pixels with a red sum of
        // 100 give (100 + 1) / 3 = 33.
        std::vector<TBox> boxes = CutBoxes(maxColours);
        std::string palette;
        for (const TBox &box : boxes) {
            const std::int64_t weight = Volume(box, FWeight);
            for (const std::vector<std::int64_t> *m : {&FRed, &FGreen, &FBlue})
                palette.push_back(char(weight > 0 ? (Volume(box, *m) + weight / 2) / weight : 0));
        }
        return palette;
    }

private:
    void TakeHistogram(const TINVBitmap &bitmap)
    {
        const std::uint8_t *p = bitmap.Bits();
        const std::size_t count = std::size_t(bitmap.Width()) * std::size_t(bitmap.Height());
        for (std::size_t i = 0; i < count; ++i, p += 4) {
            // Pixels are stored blue first, so byte 2 is red.
            const int b = p[0], g = p[1], r = p[2];
            // Five bits a channel moved up by one, so cell 0 on every axis stays empty and serves
            // as the zero below the first slice; a red of 200 goes to cell 25 + 1 = 26.
            const int cell = CellIndex((r >> 3) + 1, (g >> 3) + 1, (b >> 3) + 1);
            FWeight[cell] += 1;
            FRed[cell] += r;
            FGreen[cell] += g;
            FBlue[cell] += b;
            // Kept as double because the summed squares of many pixels can grow large.
            FSquares[cell] += double(r * r + g * g + b * b);
        }
    }

    // Afterwards each array at (r, g, b) holds the sum over all cells whose three indexes are at
    // most r, g and b: line sums along blue, area adds the lines over green, and the slice below
    // in red is added last. Index 0 is never written and stays 0.
    void CumulateMoments()
    {
        for (int r = 1; r < kSide; ++r) {
            std::int64_t areaW[kSide] = {}, areaR[kSide] = {}, areaG[kSide] = {}, areaB[kSide] = {};
            double areaS[kSide] = {};
            for (int g = 1; g < kSide; ++g) {
                std::int64_t lineW = 0, lineR = 0, lineG = 0, lineB = 0;
                double lineS = 0;
                for (int b = 1; b < kSide; ++b) {
                    const int at = CellIndex(r, g, b), below = CellIndex(r - 1, g, b);
                    lineW += FWeight[at];
                    lineR += FRed[at];
                    lineG += FGreen[at];
                    lineB += FBlue[at];
                    lineS += FSquares[at];
                    areaW[b] += lineW;
                    areaR[b] += lineR;
                    areaG[b] += lineG;
                    areaB[b] += lineB;
                    areaS[b] += lineS;
                    FWeight[at] = FWeight[below] + areaW[b];
                    FRed[at] = FRed[below] + areaR[b];
                    FGreen[at] = FGreen[below] + areaG[b];
                    FBlue[at] = FBlue[below] + areaB[b];
                    FSquares[at] = FSquares[below] + areaS[b];
                }
            }
        }
    }

    template <typename T>
    static T Volume(const TBox &c, const std::vector<T> &m)
    {
        // Inclusion-exclusion of the eight corners gives the sum over the cells in (R0,R1] x
        // (G0,G1] x (B0,B1].
        return m[CellIndex(c.R1, c.G1, c.B1)] - m[CellIndex(c.R1, c.G1, c.B0)] - m[CellIndex(c.R1, c.G0, c.B1)]
               + m[CellIndex(c.R1, c.G0, c.B0)] - m[CellIndex(c.R0, c.G1, c.B1)] + m[CellIndex(c.R0, c.G1, c.B0)]
               + m[CellIndex(c.R0, c.G0, c.B1)] - m[CellIndex(c.R0, c.G0, c.B0)];
    }

    // The part of Volume that depends on the box's lower bound along the axis.
    static std::int64_t Bottom(const TBox &c, TAxis axis, const std::vector<std::int64_t> &m)
    {
        switch (axis) {
        case axRed:
            // Bottom plus Top at pos equals the Volume of the box with its upper bound on that
            // axis moved to pos, i.e. the lower half of a cut at pos.
            return -m[CellIndex(c.R0, c.G1, c.B1)] + m[CellIndex(c.R0, c.G1, c.B0)]
                   + m[CellIndex(c.R0, c.G0, c.B1)] - m[CellIndex(c.R0, c.G0, c.B0)];
        case axGreen:
            return -m[CellIndex(c.R1, c.G0, c.B1)] + m[CellIndex(c.R1, c.G0, c.B0)]
                   + m[CellIndex(c.R0, c.G0, c.B1)] - m[CellIndex(c.R0, c.G0, c.B0)];
        case axBlue:
            return -m[CellIndex(c.R1, c.G1, c.B0)] + m[CellIndex(c.R1, c.G0, c.B0)]
                   + m[CellIndex(c.R0, c.G1, c.B0)] - m[CellIndex(c.R0, c.G0, c.B0)];
        }
        return 0;
    }

    // The rest of Volume when the upper bound along the axis is pos.
    static std::int64_t Top(const TBox &c, TAxis axis, int pos, const std::vector<std::int64_t> &m)
    {
        switch (axis) {
        case axRed:
            return m[CellIndex(pos, c.G1, c.B1)] - m[CellIndex(pos, c.G1, c.B0)]
                   - m[CellIndex(pos, c.G0, c.B1)] + m[CellIndex(pos, c.G0, c.B0)];
        case axGreen:
            return m[CellIndex(c.R1, pos, c.B1)] - m[CellIndex(c.R1, pos, c.B0)]
                   - m[CellIndex(c.R0, pos, c.B1)] + m[CellIndex(c.R0, pos, c.B0)];
        case axBlue:
            return m[CellIndex(c.R1, c.G1, pos)] - m[CellIndex(c.R1, c.G0, pos)]
                   - m[CellIndex(c.R0, c.G1, pos)] + m[CellIndex(c.R0, c.G0, pos)];
        }
        return 0;
    }

    double Variance(const TBox &c) const
    {
        const double r = double(Volume(c, FRed)), g = double(Volume(c, FGreen)), b = double(Volume(c, FBlue));
        // The sum of squares minus the squared sum over the weight: the box's total squared
        // distance from its mean colour.
        return Volume(c, FSquares) - (r * r + g * g + b * b) / double(Volume(c, FWeight));
    }

    struct TSums
    {
        std::int64_t R, G, B, W;
    };

    static double Spread(const TSums &s)
    {
        // Total squares are fixed, so the cut that maximises the halves' summed Spread is the one
        // that minimises their summed variance.
        return (double(s.R) * double(s.R) + double(s.G) * double(s.G) + double(s.B) * double(s.B)) / double(s.W);
    }

    // The best cut of the box along the axis: the position and the sum of both halves' spread;
    // position -1 when no cut leaves pixels on both sides.
    double Maximize(const TBox &c, TAxis axis, int first, int last, int &cut, const TSums &whole) const
    {
        const TSums base{Bottom(c, axis, FRed), Bottom(c, axis, FGreen), Bottom(c, axis, FBlue),
                         Bottom(c, axis, FWeight)};
        double best = 0;
        cut = -1;
        // A cut at i gives the half (lower, i] and the rest (i, upper]; the caller passes first =
        // lower + 1 and last = upper, so both sides keep at least one cell.
        for (int i = first; i < last; ++i) {
            const TSums half{base.R + Top(c, axis, i, FRed), base.G + Top(c, axis, i, FGreen),
                             base.B + Top(c, axis, i, FBlue), base.W + Top(c, axis, i, FWeight)};
            if (half.W == 0)
                continue;  // never split off a box without pixels
            const TSums rest{whole.R - half.R, whole.G - half.G, whole.B - half.B, whole.W - half.W};
            if (rest.W == 0)
                continue;
            const double spread = Spread(half) + Spread(rest);
            if (spread > best) {
                best = spread;
                cut = i;
            }
        }
        return best;
    }

    bool Cut(TBox &one, TBox &two) const
    {
        const TSums whole{Volume(one, FRed), Volume(one, FGreen), Volume(one, FBlue), Volume(one, FWeight)};
        int cutR, cutG, cutB;
        const double maxR = Maximize(one, axRed, one.R0 + 1, one.R1, cutR, whole);
        const double maxG = Maximize(one, axGreen, one.G0 + 1, one.G1, cutG, whole);
        const double maxB = Maximize(one, axBlue, one.B0 + 1, one.B1, cutB, whole);
        TAxis axis;
        // The axis whose best cut has the greatest spread wins, red then green on ties; when the
        // winning axis has no cut, the box stays whole.
        if (maxR >= maxG && maxR >= maxB)
            axis = axRed;
        else if (maxG >= maxR && maxG >= maxB)
            axis = axGreen;
        else
            axis = axBlue;
        const int cut = axis == axRed ? cutR : axis == axGreen ? cutG : cutB;
        if (cut < 0)
            return false;
        two = one;
        switch (axis) {
        case axRed:
            // The original box keeps the part up to and including cut, the new one everything
            // above it.
            two.R0 = one.R1 = cut;
            break;
        case axGreen:
            two.G0 = one.G1 = cut;
            break;
        case axBlue:
            two.B0 = one.B1 = cut;
            break;
        }
        return true;
    }

    std::vector<TBox> CutBoxes(int maxColours)
    {
        // variance runs parallel to boxes; next is the box to cut, first the whole colour space.
        std::vector<TBox> boxes{{0, kSide - 1, 0, kSide - 1, 0, kSide - 1}};
        std::vector<double> variance{0.0};
        std::size_t next = 0;
        while (int(boxes.size()) < maxColours) {
            TBox two{};
            if (Cut(boxes[next], two)) {
                boxes.push_back(two);
                // A box of one cell cannot be cut, so it gets 0 and is never picked again.
                variance[next] = boxes[next].Volume() > 1 ? Variance(boxes[next]) : 0.0;
                variance.push_back(two.Volume() > 1 ? Variance(two) : 0.0);
            } else {
                variance[next] = 0.0;  // do not try this box again
            }
            // Always cuts the box of greatest variance; when all are 0 the loop stops early. An
            // image of exactly two colours in different cells ends with two boxes, each of
            // variance 0.
            next = std::size_t(std::max_element(variance.begin(), variance.end()) - variance.begin());
            if (variance[next] <= 0.0)
                break;
        }
        return boxes;
    }

    // After the constructor these hold cumulative moments, not per-cell histograms.
    std::vector<std::int64_t> FWeight, FRed, FGreen, FBlue;
    std::vector<double> FSquares;
};

// Each pixel's palette index: the entry with the least sum of absolute channel differences,
// found once per 15-bit colour.
std::string ColourScanLines(const TINVBitmap &bitmap, const std::string &palette)
{
    const int entries = int(palette.size() / 3);
    // One entry per 15-bit colour, -1 until worked out; every pixel in the same 5-bit cell gets
    // the entry found for the first one seen. Entries up to 256 fit in int16.
    std::vector<std::int16_t> cache(32768, -1);
    const int width = bitmap.Width(), height = bitmap.Height();
    std::string lines;
    lines.reserve(std::size_t(height) * (std::size_t(width) + 1));
    const std::uint8_t *p = bitmap.Bits();
    for (int y = 0; y < height; ++y) {
        lines.push_back('\0');  // filter: none
        for (int x = 0; x < width; ++x, p += 4) {
            const int b = p[0], g = p[1], r = p[2];
            // Red in bits 10..14, green 5..9, blue 0..4: r=200, g=100, b=50 gives 25<<10 | 12<<5 |
            // 6 = 25990.
            std::int16_t &index = cache[((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)];
            if (index < 0) {
                int best = std::numeric_limits<int>::max();
                for (int k = 0; k < entries; ++k) {
                    const int d = std::abs(r - static_cast<unsigned char>(palette[3 * k]))
                                  + std::abs(g - static_cast<unsigned char>(palette[3 * k + 1]))
                                  + std::abs(b - static_cast<unsigned char>(palette[3 * k + 2]));
                    // Strict comparison: on a tie the lower palette index is kept.
                    if (d < best) {
                        best = d;
                        index = std::int16_t(k);
                    }
                }
            }
            lines.push_back(char(index));
        }
    }
    return lines;
}

// The 16 palette greys of the 4-bit grey PNG; GreyPng stores each pixel's index into this table.
constexpr int kGreyLevels[16] = {0, 28, 52, 73, 92, 109, 125, 140, 155, 170, 185, 199, 213, 227, 241, 255};

int NearestGreyLevel(int grey)
{
    // Ties keep the darker level: grey 40 is 12 from both 28 and 52 and maps to index 1.
    int best = 0;
    for (int k = 1; k < 16; ++k)
        if (std::abs(kGreyLevels[k] - grey) < std::abs(kGreyLevels[best] - grey))
            best = k;
    return best;
}

// --- Scaling ---------------------------------------------------------------------------------

// Mitchell-Netravali cubic, B = C = 1/3.
double Mitchell(double x)
{
    x = std::fabs(x);
    // Mitchell(0) = 8/9 and Mitchell(1) = 7/6 - 2 + 8/9 = 1/18; between 1 and 2 the curve is
    // negative.
    if (x < 1)
        return (7.0 / 6.0 * x - 2) * x * x + 8.0 / 9.0;
    if (x < 2)
        return ((-7.0 / 18.0 * x + 2) * x - 10.0 / 3.0) * x + 16.0 / 9.0;
    return 0;
}

// A source position outside the image, mirrored at its edges; an image narrower than the
// filter would mirror past its other edge, so the result is clamped too.
int MirrorInside(int j, int size)
{
    // With size 3, j = -1 maps to 1, j = 3 to 2 and j = 4 to 1; with size 1, j = -2 gives 2 and
    // the clamp brings it to 0.
    if (j < 0)
        j = -j;
    else if (j >= size)
        j = 2 * size - j - 1;
    return std::clamp(j, 0, size - 1);
}

struct TContribution
{
    int Pixel;
    int Weight;  // 16.16 fixed point
};

// For each target position, the source pixels and their weights (summing to exactly 1.0, so a
// plain area stays exactly its colour).
std::vector<std::vector<TContribution>> Contributions(int source, int target)
{
    // scale is target over source; centre maps a target pixel's middle back into source
    // coordinates. Shrinking 4 to 2: scale 0.5, support 4, and target 0 centres at source 0.5.
    const double scale = double(target) / double(source);
    const double squeeze = scale < 1 ? scale : 1.0;  // a shrink widens the filter
    const double support = 2.0 / squeeze;
    std::vector<std::vector<TContribution>> result(static_cast<std::size_t>(target));
    for (int i = 0; i < target; ++i) {
        const double centre = (i + 0.5) / scale - 0.5;
        std::vector<std::pair<int, double>> weights;
        double sum = 0;
        for (int j = int(std::floor(centre - support)); j <= int(std::ceil(centre + support)); ++j) {
            const double w = Mitchell((centre - j) * squeeze);
            // Only non-zero weights are kept, so the list holds just the pixels that matter.
            if (w == 0)
                continue;
            weights.emplace_back(MirrorInside(j, source), w);
            sum += w;
        }
        std::vector<TContribution> &out = result[std::size_t(i)];
        if (weights.empty() || sum <= 0) {
            // With no usable weights the nearest source pixel takes the whole weight.
            out.push_back({MirrorInside(int(std::lround(centre)), source), 65536});
            continue;
        }
        int total = 0;
        std::size_t largest = 0;
        for (const auto &[pixel, w] : weights) {
            out.push_back({pixel, int(std::lround(w / sum * 65536))});
            total += out.back().Weight;
            if (out.back().Weight > out[largest].Weight)
                largest = out.size() - 1;
        }
        // Rounding to 16.16 can miss 65536 by a little; the leftover goes to the largest weight so
        // the weights sum to exactly 1.0.
        out[largest].Weight += 65536 - total;
    }
    return result;
}

std::uint8_t ClampChannel(std::int64_t fixed)
{
    // Adding 32768 rounds to nearest before dropping the 16 fraction bits; the clamp catches the
    // over- and undershoot of the filter's negative lobes.
    return std::uint8_t(std::clamp<std::int64_t>((fixed + 32768) >> 16, 0, 255));
}

// One pass along rows (stepPixel 4, stepLine width * 4) or along columns.
void ResamplePass(const std::uint8_t *src, int srcStride, std::uint8_t *dst, int dstStride, int lines,
                  const std::vector<std::vector<TContribution>> &contributions, bool alongRows)
{
    for (int line = 0; line < lines; ++line) {
        for (std::size_t i = 0; i < contributions.size(); ++i) {
            std::int64_t sum[3] = {};
            for (const TContribution &c : contributions[i]) {
                // alongRows: contributions index pixels within row line; otherwise they index rows
                // and line is the column.
                const std::uint8_t *p = alongRows ? src + std::size_t(line) * srcStride + std::size_t(c.Pixel) * 4
                                                  : src + std::size_t(c.Pixel) * srcStride + std::size_t(line) * 4;
                for (int ch = 0; ch < 3; ++ch)
                    sum[ch] += std::int64_t(p[ch]) * c.Weight;
            }
            std::uint8_t *q = alongRows ? dst + std::size_t(line) * dstStride + i * 4
                                        : dst + i * dstStride + std::size_t(line) * 4;
            for (int ch = 0; ch < 3; ++ch)
                q[ch] = ClampChannel(sum[ch]);
            // The fourth byte of each output pixel is set to 255, whatever the source held.
            q[3] = 255;
        }
    }
}

bool WriteWholeFile(const std::string &fileName, const std::string &data)
{
    if (data.empty())
        return false;  // nothing to save is a failure, and leaves no file
    // Created readable and writable by the owner only, and not passed on to child processes.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried; any other error, or a write of 0 bytes, ends the loop
        // short.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    // A failed close or a short write both count as failure, and the partial file is removed.
    const bool ok = ::close(fd) == 0 && done == data.size();
    if (!ok)
        ::unlink(fileName.c_str());
    return ok;
}

} // namespace

void SetBitmapDeflateFailsForTest(bool fails)
{
    g_deflateFails.store(fails);
}

INVBitmapRef NewINVBitmap(int width, int height)
{
    // Limits keep BmpData's sizes within 32 bits; a failed allocation gives null instead of an
    // exception.
    if (width <= 0 || height <= 0 || std::uint64_t(width) * std::uint64_t(height) > kMaxPixels)
        return nullptr;
    try {
        return std::make_shared<TINVBitmap>(width, height);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

namespace {

// Little-endian read; callers must keep at + bytes within data.
std::uint32_t GetLE(std::string_view data, std::size_t at, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data[at + std::size_t(i)]);
    return value;
}

} // namespace

INVBitmapRef BitmapFromBmpData(std::string_view bmp)
{
    // 54 bytes cover the file header and a 40-byte info header, so every GetLE below stays in
    // range.
    if (bmp.size() < 54 || bmp.substr(0, 2) != "BM")
        return nullptr;
    const std::uint32_t offset = GetLE(bmp, 10, 4);
    const std::uint32_t header = GetLE(bmp, 14, 4);
    const int width = int(GetLE(bmp, 18, 4));
    const int rawHeight = int(GetLE(bmp, 22, 4));
    // Only 32 bits a pixel with compression 0 is read. A height of INT_MIN is refused because
    // negating it overflows.
    if (header < 40 || GetLE(bmp, 28, 2) != 32 || GetLE(bmp, 30, 4) != 0 || rawHeight == 0 ||
        rawHeight == std::numeric_limits<int>::min())
        return nullptr;
    // A positive height means rows stored bottom up; negative means top down.
    const bool bottomUp = rawHeight > 0;
    const int height = bottomUp ? rawHeight : -rawHeight;
    // The data comes from another process: the pixels it claims must be there before anything
    // is allocated for them.
    if (width <= 0)
        return nullptr;
    const std::size_t rowBytes = std::size_t(width) * 4;
    // Dividing avoids overflow: 1078 bytes with offset 54 and width 16 leave 1024 / 64 = 16 whole
    // rows. A 32-bit row is width * 4 bytes with no padding.
    if (offset > bmp.size() || (bmp.size() - offset) / rowBytes < std::size_t(height))
        return nullptr;
    INVBitmapRef bitmap = NewINVBitmap(width, height);
    if (!bitmap)
        return nullptr;
    for (int y = 0; y < height; ++y) {
        // Bottom-up files are flipped so memory always holds the top row first.
        const int from = bottomUp ? height - 1 - y : y;
        std::uint8_t *row = bitmap->Bits() + std::size_t(y) * rowBytes;
        std::memcpy(row, bmp.data() + offset + std::size_t(from) * rowBytes, rowBytes);
        // The fourth byte is forced to 255 whatever the file held.
        for (std::size_t x = 3; x < rowBytes; x += 4)
            row[x] = 255;
    }
    return bitmap;
}

TINVBitmap::TINVBitmap(int width, int height)
    : FWidth(width), FHeight(height), FBits(new std::uint8_t[std::size_t(width) * std::size_t(height) * 4])
{
    // A new bitmap is black with every fourth byte 255.
    std::uint8_t *p = FBits.get();
    for (std::size_t i = 0, n = std::size_t(width) * std::size_t(height); i < n; ++i, p += 4) {
        p[0] = p[1] = p[2] = 0;
        p[3] = 255;
    }
}

std::string TINVBitmap::BmpData() const
{
    const std::size_t rowBytes = std::size_t(FWidth) * 4;
    // Fits 32 bits because NewINVBitmap limits the pixel count to kMaxPixels.
    const std::uint32_t bitsSize = std::uint32_t(rowBytes * std::size_t(FHeight));
    std::string bmp;
    bmp.reserve(54 + bitsSize);
    bmp += "BM";
    PutLE(bmp, bitsSize + 54, 4);
    PutLE(bmp, 0, 4);   // two reserved words
    PutLE(bmp, 54, 4);  // where the pixels start
    PutLE(bmp, 40, 4);
    PutLE(bmp, std::uint32_t(FWidth), 4);
    PutLE(bmp, std::uint32_t(FHeight), 4);  // positive: the bottom row first
    // One plane, 32 bits a pixel, compression 0, then the size of the pixel data.
    PutLE(bmp, 1, 2);
    PutLE(bmp, 32, 2);
    PutLE(bmp, 0, 4);
    PutLE(bmp, bitsSize, 4);
    for (int i = 0; i < 4; ++i)
        PutLE(bmp, 0, 4);  // resolution and colour counts
    for (int y = FHeight - 1; y >= 0; --y)
        bmp.append(reinterpret_cast<const char *>(FBits.get()) + std::size_t(y) * rowBytes, rowBytes);
    return bmp;
}

std::string TINVBitmap::ColourPng() const
{
    // The quantiser's tables are large; a process short of memory falls back to grey.
    try {
        // The palette has at most 256 entries, and fewer when the loop in CutBoxes stops early.
        const std::string palette = TWuQuantiser(*this).Palette(256);
        // Depth 8 whatever the palette's size: an image of few colours still has a byte an index.
        return MakePalettePng(FWidth, FHeight, 8, palette, ColourScanLines(*this, palette));
    } catch (const std::bad_alloc &) {
        // An empty result sends PngData to the grey image.
        return {};
    }
}

std::string TINVBitmap::GreyPng() const
{
    std::string palette;
    for (int level : kGreyLevels)
        palette += {char(level), char(level), char(level)};
    int levelOfGrey[256];
    for (int g = 0; g < 256; ++g)
        levelOfGrey[g] = NearestGreyLevel(g);
    // The grey is worked out per pixel here: the bitmap itself keeps its colours.
    const std::size_t rowBytes = 1 + (std::size_t(FWidth) + 1) / 2;
    std::string lines(rowBytes * std::size_t(FHeight), '\0');
    const std::uint8_t *p = FBits.get();
    for (int y = 0; y < FHeight; ++y) {
        char *row = lines.data() + std::size_t(y) * rowBytes + 1;  // after the filter byte
        for (int x = 0; x < FWidth; ++x, p += 4) {
            // Integer luma with weights summing to 256, so white (255, 255, 255) stays 255.
            const int grey = (77 * p[2] + 151 * p[1] + 28 * p[0]) / 256;
            const int level = levelOfGrey[grey];
            // The even pixel takes the high nibble, PNG's order for depth 4; rows start zeroed so
            // OR fills them.
            row[x / 2] = char(row[x / 2] | (x % 2 == 0 ? level << 4 : level));
        }
    }
    return MakePalettePng(FWidth, FHeight, 4, palette, lines);
}

std::string TINVBitmap::PngData(int mode) const
{
    // pngGrey skips the quantiser entirely, so colour is empty and the grey image is returned.
    const std::string colour = mode == pngGrey ? std::string() : ColourPng();
    std::size_t limit = 0;
    switch (mode) {
    case pngGreyAbove50K:
        limit = 51200;
        break;
    case pngGreyAbove100K:
        limit = 102400;
        break;
    case pngGreyAbove200K:
        limit = 204800;
        break;
    case pngGreyAbove300K:
        limit = 307200;
        break;
    default:
        break;
    }
    // The colour image is kept when it fits the mode's limit or the mode sets none.
    if (!colour.empty() && (limit == 0 || colour.size() <= limit))
        return colour;
    const std::string grey = GreyPng();
    // Above the limit, grey is used only when smaller: with pngGreyAbove100K, colour of 150000
    // bytes and grey of 90000 give grey, but grey of 160000 keeps the colour. When both are empty
    // the empty result makes SavePng fail.
    if (colour.empty() || (!grey.empty() && grey.size() < colour.size()))
        return grey;
    return colour;
}

bool TINVBitmap::SaveBmp(const std::string &fileName) const
{
    return WriteWholeFile(fileName, BmpData());
}

bool TINVBitmap::SavePng(const std::string &fileName, int mode) const
{
    return WriteWholeFile(fileName, PngData(mode));
}

INVBitmapRef TINVBitmap::ScaledCopy(int width, int height) const
{
    if (width <= 0 || height <= 0)
        return nullptr;
    // Keep the aspect ratio: the side that would overflow the box is made smaller.
    const std::int64_t w = FWidth, h = FHeight;
    // Cross-multiplied to compare aspect ratios without division: 400 x 300 into a 100 x 100 box
    // has 400 * 100 > 100 * 300, so height becomes 300 * 100 / 400 = 75.
    if (w * height > std::int64_t(width) * h)
        height = int(std::max<std::int64_t>(1, h * width / w));
    else if (w * height < std::int64_t(width) * h)
        width = int(std::max<std::int64_t>(1, w * height / h));
    INVBitmapRef target = NewINVBitmap(width, height);
    // The first pass scales only the width into between; the second scales its columns to the
    // target height.
    INVBitmapRef between = NewINVBitmap(width, FHeight);
    if (!target || !between)
        return nullptr;
    ResamplePass(FBits.get(), FWidth * 4, between->Bits(), width * 4, FHeight, Contributions(FWidth, width), true);
    // Along columns the number of lines is the new width.
    ResamplePass(between->Bits(), width * 4, target->Bits(), width * 4, width, Contributions(FHeight, height), false);
    return target;
}

} // namespace vyx
