/*
 * Table-driven checks for the wide-string helpers: similarity percentages, word-delimiter
 * classification, case-insensitive prefix and suffix tests, 1-based character search, non-ASCII
 * detection, and the cleanup done by SpokenText. Each test runs its rows through one helper and
 * compares against an expected value. On failure it streams the inputs so the bad row can be
 * identified.
 */
#include "applib/WStrUtils.h"

#include <gtest/gtest.h>

TEST(WStrUtils, SimilarityTable)
{
    // The expected percentages fit the share of S1's substrings of length 3 through N that also
    // occur in S2, rounded to the nearest whole number. For example, abcd/xbcd at N=3 shares bcd
    // of abc, bcd for 50, and at N=4 shares bcd of abc, bcd, abcd for 33. Extra text in S2, as in
    // zzabczz, does not lower the score.
    const struct {
        int N;
        QString S1, S2;
        // Comparison is case-sensitive. An empty string, a string shorter than three characters,
        // or N of 0 or 2 all score 0.
        int Expected;
    } Cases[] = {
        {3, QStringLiteral("abc"), QStringLiteral("abc"), 100},
        {3, QStringLiteral("the same subject"), QStringLiteral("the same subject"), 100},
        {3, QStringLiteral("abc"), QStringLiteral("xyz"), 0},
        {3, QStringLiteral("ab"), QStringLiteral("ab"), 0},
        {3, QString(), QStringLiteral("abc"), 0},
        {3, QStringLiteral("abc"), QString(), 0},
        {3, QStringLiteral("abcd"), QStringLiteral("xbcd"), 50},
        {3, QStringLiteral("ABC"), QStringLiteral("abc"), 0},
        {3, QStringLiteral("abcd"), QStringLiteral("zzabczz"), 50},
        {3, QStringLiteral("abcde"), QStringLiteral("abcxx"), 33},
        {3, QStringLiteral("abcde"), QStringLiteral("xbcde"), 67},
        {0, QStringLiteral("abc"), QStringLiteral("abc"), 0},
        {2, QStringLiteral("abc"), QStringLiteral("abc"), 0},
        {4, QStringLiteral("abcd"), QStringLiteral("abcd"), 100},
        {4, QStringLiteral("abcd"), QStringLiteral("xbcd"), 33},
        {3, QStringLiteral("\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"),
         QStringLiteral("\u043f\u0440\u0438\u0432\u0435\u0442"), 50},
    };
    for (const auto &C : Cases)
        EXPECT_EQ(Similarity(C.N, C.S1, C.S2), C.Expected) << C.N << " " << C.S1.toStdString() << " / " << C.S2.toStdString();
    // WideSimilarity gives the same 50 as the N=3 row for this pair.
    EXPECT_EQ(WideSimilarity(QStringLiteral("abcd"), QStringLiteral("xbcd")), 50);
}

TEST(WStrUtils, DelimitersAreWide)
{
    const struct {
        // ASCII blanks, punctuation, underscore, NUL and DEL separate words. Letters, digits and
        // combining marks of other scripts do not, and neither does a lone surrogate code unit.
        char16_t C;
        bool Delimiter;
    } Cases[] = {
        {u'a', false}, {u'Z', false}, {u'0', false}, {u' ', true}, {u'\t', true}, {0, true},
        {u'_', true}, {u'.', true}, {u'@', true}, {u'[', true}, {u'`', true}, {u'~', true},
        {127, true},
        // Letters of other scripts are word characters.
        {u'\u0436', false}, {u'\u0401', false}, {u'\u00e9', false}, {u'\u03bb', false},
        {u'\u4e2d', false}, {u'\u0301', false}, {u'\u0663', false}, {0xD83D, false},
        // Spaces, dashes and quotation marks beyond ASCII separate words.
        {u'\u00a0', true}, {u'\u2014', true}, {u'\u00ab', true}, {u'\u201c', true}, {u'\u3000', true},
    };
    for (const auto &C : Cases)
        EXPECT_EQ(IsDelimiterChar(QChar(C.C)), C.Delimiter) << std::hex << static_cast<int>(C.C);
}

TEST(WStrUtils, TextTests)
{
    // Prefix and suffix tests ignore case, also outside ASCII. An empty prefix matches, and a
    // prefix longer than the text does not.
    EXPECT_TRUE(WideStartsText(QStringLiteral("re:"), QStringLiteral("RE: hello")));
    EXPECT_TRUE(WideStartsText(QStringLiteral("\u041f\u0420\u0418"), QStringLiteral("\u043f\u0440\u0438\u0432\u0435\u0442")));
    EXPECT_FALSE(WideStartsText(QStringLiteral("hello!"), QStringLiteral("hello")));
    EXPECT_TRUE(WideStartsText(QString(), QStringLiteral("x")));
    EXPECT_TRUE(WideEndsText(QStringLiteral(".EML"), QStringLiteral("message.eml")));
    EXPECT_FALSE(WideEndsText(QStringLiteral(".eml"), QStringLiteral("eml")));

    const QString S = QStringLiteral("abcb");
    // WideCharPosEx counts from 1. In "abcb" a search from 1 finds b at 2 and from 3 finds it at
    // 4. A start of 0, or a start past the last match, gives 0, the same as no match.
    EXPECT_EQ(WideCharPosEx(u'b', S, 1), 2);
    EXPECT_EQ(WideCharPosEx(u'b', S, 3), 4);
    EXPECT_EQ(WideCharPosEx(u'b', S, 5), 0);
    EXPECT_EQ(WideCharPosEx(u'b', S, 0), 0);
    EXPECT_EQ(WideCharPosEx(u'z', S, 1), 0);

    // Bytes up to 0x7F, DEL included, count as ASCII. The UTF-8 bytes of an accented letter do
    // not.
    EXPECT_FALSE(HasNonAscii(QByteArray("plain \x7f")));
    EXPECT_TRUE(HasNonAscii(QByteArray("caf\xc3\xa9")));
    EXPECT_FALSE(WideHasNonAscii(QStringLiteral("plain")));
    EXPECT_TRUE(WideHasNonAscii(QStringLiteral("caf\u00e9")));
}

TEST(WStrUtils, SpokenTextKeepsTextAndDropsWhatCannotBeSpoken)
{
    QString Binary;
    // Since 97 is odd, I * 97 + 13 runs through all 256 values in any 256 consecutive steps. The
    // 400 units therefore include every value from 0 to 255, control codes among them.
    for (int I = 0; I < 400; ++I)
        Binary += QChar(char16_t((I * 97 + 13) % 256));
    const struct {
        QString In, Out;
    } Cases[] = {
        {QStringLiteral("Quarterly report"), QStringLiteral("Quarterly report")},
        {QStringLiteral("  Re:\tlunch \r\n at noon  "), QStringLiteral("Re: lunch at noon")},
        {QStringLiteral("\u041e\u0442\u0447\u0451\u0442 \u00e0 l'\u00e9t\u00e9"), QStringLiteral("\u041e\u0442\u0447\u0451\u0442 \u00e0 l'\u00e9t\u00e9")},
        {QStringLiteral("\U0001F600 smile"), QStringLiteral("\U0001F600 smile")},
        // One control character gone astray is a blank; the text stays.
        {QStringLiteral("Budget\u0007for May"), QStringLiteral("Budget for May")},
        {QStringLiteral("Caf\uFFFD menu, the long list of the week"), QStringLiteral("Caf menu, the long list of the week")},
        {QString(QChar(0xD800)) + QStringLiteral(" lone half of a pair, and the rest of it"), QStringLiteral("lone half of a pair, and the rest of it")},
        {QStringLiteral("Plan\uFFFEnow, and the plan for later in the year"), QStringLiteral("Plan now, and the plan for later in the year")},
        // Binary bytes read as text, or a text of controls, are no text.
        {Binary, QString()},
        {QStringLiteral("\u0001\u0002\u001b"), QString()},
        {QStringLiteral("ab\u0081\u0090cd"), QString()},
        {QString(), QString()},
        {QStringLiteral(" \t "), QString()},
    };
    // A single stray character inside longer text becomes a blank or is dropped. Text made mostly
    // of controls, or with two C1 controls among six characters, becomes empty, as do empty and
    // blank input.
    for (const auto &C : Cases)
        EXPECT_EQ(SpokenText(C.In), C.Out) << C.In.toStdString();
}
