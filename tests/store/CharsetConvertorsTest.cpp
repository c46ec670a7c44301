#include "store/CharsetConvertors.h"

#include "CharsetTestSupport.h"

#include <gtest/gtest.h>

namespace {

const TCharConvertor kAll[] = {
    TCharConvertor::ccLatin1,     TCharConvertor::ccIso8859_2,  TCharConvertor::ccIso8859_3,
    TCharConvertor::ccIso8859_4,  TCharConvertor::ccIso8859_5,  TCharConvertor::ccIso8859_6,
    TCharConvertor::ccIso8859_7,  TCharConvertor::ccIso8859_8,  TCharConvertor::ccIso8859_9,
    TCharConvertor::ccIso8859_10, TCharConvertor::ccIso8859_13, TCharConvertor::ccIso8859_14,
    TCharConvertor::ccIso8859_15, TCharConvertor::ccKoi8R,      TCharConvertor::ccKoi8U,
};

} // namespace

// Every defined byte reads back as itself after a round trip, and no two bytes share a
// character: the reverse direction is an exact inverse (nothing is written as another letter).
TEST(CharsetConvertors, EveryDefinedByteRoundTrips)
{
    for (TCharConvertor conv : kAll) {
        for (int b = 0; b < 256; ++b) {
            const char16_t ch = CharToWide(conv, static_cast<unsigned char>(b));
            if (ch == u'?' && b != '?')
                continue; // undefined byte
            EXPECT_EQ(WideToChar(conv, ch), b) << "convertor " << int(conv) << " byte " << b;
        }
    }
}

// Characters a charset cannot hold become "?", including letters that share a byte value with
// a defined character of Latin-1 (writing them as that byte would give another letter).
TEST(CharsetConvertors, UnrepresentableCharactersBecomeQuestionMarks)
{
    struct Row {
        TCharConvertor conv;
        char16_t ch;
    } rows[] = {
        {TCharConvertor::ccLatin1, 0x0100},     {TCharConvertor::ccLatin1, 0x20AC},
        {TCharConvertor::ccIso8859_2, 0x00C0},  {TCharConvertor::ccIso8859_5, 0x0450},
        {TCharConvertor::ccIso8859_5, 0x040D},  {TCharConvertor::ccIso8859_6, 0x0660},
        {TCharConvertor::ccIso8859_7, 0x0387},  {TCharConvertor::ccIso8859_7, 0x0373},
        {TCharConvertor::ccIso8859_8, 0x05F0},  {TCharConvertor::ccIso8859_9, 0x00D0},
        {TCharConvertor::ccIso8859_9, 0x00FD},  {TCharConvertor::ccIso8859_15, 0x00A4},
        {TCharConvertor::ccIso8859_15, 0x00BD}, {TCharConvertor::ccKoi8R, 0x0454},
        {TCharConvertor::ccKoi8U, 0x045E},
    };
    for (const Row &r : rows)
        EXPECT_EQ(WideToChar(r.conv, r.ch), '?') << int(r.conv) << " U+" << std::hex << int(r.ch);
}

TEST(CharsetConvertors, StringsConvertCharacterByCharacter)
{
    const QByteArray koi8("\xF0\xD2\xC9\xD7\xC5\xD4, world");
    const QString text = BytesToWide(koi8, TCharConvertor::ccKoi8R);
    EXPECT_EQ(text, QString::fromUtf8("Привет, world"));
    EXPECT_EQ(WideToBytes(text, TCharConvertor::ccKoi8R), koi8);
    // A character outside the BMP is one "?", not one per surrogate.
    EXPECT_EQ(WideToBytes(QString::fromUtf8("a😀b"), TCharConvertor::ccLatin1), QByteArray("a?b"));
}

// KOI8-U has its own Ukrainian letters where KOI8-R has box drawing.
TEST(CharsetConvertors, Koi8UHasUkrainianLetters)
{
    const QByteArray bytes("\xA4\xA6\xA7\xAD\xB4\xB6\xB7\xBD");
    EXPECT_EQ(BytesToWide(bytes, TCharConvertor::ccKoi8U), QString::fromUtf8("єіїґЄІЇҐ"));
    EXPECT_NE(BytesToWide(bytes, TCharConvertor::ccKoi8R), QString::fromUtf8("єіїґЄІЇҐ"));
    EXPECT_EQ(WideToBytes(QString::fromUtf8("Ґанок"), TCharConvertor::ccKoi8U), QByteArray("\xBD\xC1\xCE\xCF\xCB"));
}
