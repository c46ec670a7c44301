/*
 * Guesses whether Russian text was decoded with the wrong one of windows-1251 and KOI8-R, and
 * remaps its bytes. Only bytes 0x80 and up are ever changed, through one of two 128-entry tables,
 * so the length and the ASCII stay the same. ChooseRussianRepair scores the text as it stands and
 * both remapped forms with value, a distance from the expected letter shares less a bonus for
 * marker words. ApplyRussianRepair then maps with the winning table, and RepairRussianText chains
 * the two.
 */
#include "store/RusCharSets.h"

#include <cmath>

namespace {

// Bytes 0x80..0xFF of windows-1251 as KOI8-R bytes.
const unsigned char kCp1251ToKoi8R[128] = {
    0x3F, 0x3F, 0x27, 0x3F, 0x22, 0x3A, 0x8A, 0xBC, 0x3F, 0x25, 0x3F, 0x3C, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x27, 0x27, 0x22, 0x22, 0x07, 0x2D, 0x2D, 0x3F, 0x54, 0x3F, 0x3E, 0x3F, 0x3F, 0x3F, 0x3F,
    0x9A, 0x9F, 0x97, 0x3F, 0x9D, 0x3F, 0x81, 0x15, 0xB3, 0x63, 0x99, 0x3C, 0x83, 0x2D, 0x52, 0x93,
    0x9C, 0x2B, 0x49, 0x69, 0x3F, 0xDE, 0x14, 0x9E, 0xA3, 0xBF, 0x98, 0x3E, 0x3F, 0x3F, 0x3F, 0x9B,
    0xE1, 0xE2, 0xF7, 0xE7, 0xE4, 0xE5, 0xF6, 0xFA, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
    0xF2, 0xF3, 0xF4, 0xF5, 0xE6, 0xE8, 0xE3, 0xFE, 0xFB, 0xFD, 0xFF, 0xF9, 0xF8, 0xFC, 0xE0, 0xF1,
    0xC1, 0xC2, 0xD7, 0xC7, 0xC4, 0xC5, 0xD6, 0xDA, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    0xD2, 0xD3, 0xD4, 0xD5, 0xC6, 0xC8, 0xC3, 0xDE, 0xDB, 0xDD, 0xDF, 0xD9, 0xD8, 0xDC, 0xC0, 0xD1,
};

// Bytes 0x80..0xFF of KOI8-R as windows-1251 bytes.
const unsigned char kKoi8RToCp1251[128] = {
    0x2D, 0xA6, 0x2D, 0xAC, 0x4C, 0x2D, 0x2B, 0x2B, 0x54, 0x2B, 0x2B, 0x2D, 0x2D, 0x2D, 0xA6, 0xA6,
    0x2D, 0x2D, 0x2D, 0xAF, 0x97, 0x9B, 0x98, 0xA2, 0xBA, 0xAA, 0x9A, 0xBF, 0x9C, 0x99, 0x87, 0xA1,
    0x3D, 0xA6, 0x2D, 0xB8, 0xE4, 0xE3, 0xAC, 0xAC, 0xAC, 0x4C, 0x4C, 0x4C, 0x2D, 0x2D, 0x2D, 0xA6,
    0xA6, 0xA6, 0xA6, 0xA8, 0xA6, 0xA6, 0x54, 0x54, 0x54, 0xA6, 0xA6, 0xA6, 0x2B, 0x2B, 0x2B, 0x9D,
    0xFE, 0xE0, 0xE1, 0xF6, 0xE4, 0xE5, 0xF4, 0xE3, 0xF5, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE,
    0xEF, 0xFF, 0xF0, 0xF1, 0xF2, 0xF3, 0xE6, 0xE2, 0xFC, 0xFB, 0xE7, 0xF8, 0xFD, 0xF9, 0xF7, 0xFA,
    0xDE, 0xC0, 0xC1, 0xD6, 0xC4, 0xC5, 0xD4, 0xC3, 0xD5, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
    0xCF, 0xDF, 0xD0, 0xD1, 0xD2, 0xD3, 0xC6, 0xC2, 0xDC, 0xDB, 0xC7, 0xD8, 0xDD, 0xD9, 0xD7, 0xDA,
};

// Expected share of each windows-1251 letter 0xC0..0xFF among all bytes above 127 in Russian
// text (capitals first, then small letters).
const float kLetterShares[64] = {
    0.001f, 0, 0.002f, 0, 0.001f, 0.001f, 0, 0, 0.001f, 0, 0.001f, 0, 0.001f, 0.001f, 0.001f, 0.002f,
    0.002f, 0.001f, 0.001f, 0, 0, 0, 0, 0.001f, 0.001f, 0, 0, 0, 0, 0.001f, 0, 0,
    0.057f, 0.010f, 0.031f, 0.011f, 0.021f, 0.067f, 0.007f, 0.013f, 0.052f, 0.011f, 0.023f, 0.030f,
    0.024f, 0.043f, 0.075f, 0.026f, 0.038f, 0.034f, 0.046f, 0.016f, 0.001f, 0.006f, 0.002f, 0.011f,
    0.004f, 0.004f, 0, 0.012f, 0.012f, 0.003f, 0.005f, 0.015f,
};

// Words frequent in Russian business mail, in windows-1251 capitals.
const QByteArray kMarkerWords[] = {
    QByteArray("\xC0\xCA\xD2\xC8\xC2\xCD"), // АКТИВН
    QByteArray("\xCE\xD0\xCA"),                 // ОРК
};

// ASCII small letters and bytes 0xE0..0xFF move down by 0x20 (0x61 becomes 0x41, 0xE0 becomes
// 0xC0), so both cases of the text compare equal to the capital marker words.
unsigned char upperCp1251(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || c >= 0xE0)
        return static_cast<unsigned char>(c - 0x20);
    if (c == 0xB8) // ё
        return 0xA8;
    return c;
}

// Works on a copy and keeps every byte below 0x80, so ASCII markup and punctuation stay intact.
QByteArray mapHighBytes(const QByteArray &text, const unsigned char (&table)[128])
{
    QByteArray result = text;
    for (char &ch : result) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80)
            ch = static_cast<char>(table[c - 0x80]);
    }
    return result;
}

bool hasHighByte(const QByteArray &text)
{
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80)
            return true;
    return false;
}

// Lower is better: the distance from the letter shares, lowered by 0.5 when a marker word appears.
double value(const QByteArray &text)
{
    return RussianTextScore(text) - RussianMarkerBonus(text);
}

} // namespace

unsigned char Koi8RToCp1251(unsigned char c)
{
    return c < 0x80 ? c : kKoi8RToCp1251[c - 0x80];
}

unsigned char Cp1251ToKoi8R(unsigned char c)
{
    return c < 0x80 ? c : kCp1251ToKoi8R[c - 0x80];
}

double RussianTextScore(const QByteArray &text)
{
    int counts[256] = {};
    int high = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            ++high;
            ++counts[c];
        }
    }
    // No high bytes at all gives 0, the same value the candidate check in ChooseRussianRepair
    // rejects.
    if (high == 0)
        return 0;
    double score = 0;
    for (int letter = 0; letter < 64; ++letter)
        score += std::fabs(double(counts[0xC0 + letter]) / high - double(kLetterShares[letter]));
    return score;
}

// The bonus is a flat 0.5 when at least one marker word appears, however many occur.
double RussianMarkerBonus(const QByteArray &text)
{
    QByteArray upper = text;
    for (char &ch : upper)
        ch = static_cast<char>(upperCp1251(static_cast<unsigned char>(ch)));
    for (const QByteArray &word : kMarkerWords)
        if (upper.contains(word))
            return 0.5;
    return 0;
}

// Text with no high bytes can only be kept, and it saves the three scorings.
TRussianRepair ChooseRussianRepair(const QByteArray &text)
{
    if (!hasHighByte(text))
        return TRussianRepair::rrKeep;
    TRussianRepair choice = TRussianRepair::rrKeep;
    double best = value(text);

    // A candidate whose value is exactly 0 has lost all its letters to the mapping (box
    // drawing and the like became ASCII): it never wins.
    const double value1 = value(mapHighBytes(text, kKoi8RToCp1251));
    if (value1 != 0 && value1 < best) {
        best = value1;
        choice = TRussianRepair::rrFromKoi8R;
    }
    const double value2 = value(mapHighBytes(text, kCp1251ToKoi8R));
    // best may already hold value1 here, so the second mapping wins only when it beats both the
    // text as it stands and the first mapping. A tie keeps the earlier choice.
    if (value2 != 0 && value2 < best)
        choice = TRussianRepair::rrToKoi8R;
    return choice;
}

QByteArray ApplyRussianRepair(const QByteArray &text, TRussianRepair how)
{
    switch (how) {
    case TRussianRepair::rrFromKoi8R: return mapHighBytes(text, kKoi8RToCp1251);
    case TRussianRepair::rrToKoi8R: return mapHighBytes(text, kCp1251ToKoi8R);
    case TRussianRepair::rrKeep: break;
    }
    return text;
}

// Runs the scoring once and then one mapping pass; the input comes back unchanged when rrKeep is
// chosen.
QByteArray RepairRussianText(const QByteArray &text)
{
    return ApplyRussianRepair(text, ChooseRussianRepair(text));
}
