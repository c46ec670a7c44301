#include "store/RusCharSets.h"

#include "CharsetTestSupport.h"

#include <gtest/gtest.h>

namespace {

QString U(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

const char *const kRussian = "Завтра я приеду на собрание, привезу отчёт и документы по проекту. "
                             "Прошу подготовить зал и проектор к десяти часам утра.";

} // namespace

// The byte maps take every Cyrillic letter to the same letter of the other code page.
TEST(RusCharSets, ByteMapsKeepEveryLetter)
{
    for (int b = 0xC0; b <= 0xFF; ++b) {
        const auto koi8 = static_cast<unsigned char>(b);
        const QString letter = CharsetToWide(QByteArray(1, char(koi8)), Cs("KOI8-R"));
        const QString mapped = CharsetToWide(QByteArray(1, char(Koi8RToCp1251(koi8))), Cs("windows-1251"));
        EXPECT_EQ(mapped, letter) << "KOI8-R byte " << b;

        const auto cp = static_cast<unsigned char>(b);
        const QString letter1251 = CharsetToWide(QByteArray(1, char(cp)), Cs("windows-1251"));
        const QString mappedKoi8 = CharsetToWide(QByteArray(1, char(Cp1251ToKoi8R(cp))), Cs("KOI8-R"));
        EXPECT_EQ(mappedKoi8, letter1251) << "windows-1251 byte " << b;
    }
    EXPECT_EQ(Koi8RToCp1251('a'), 'a');
    EXPECT_EQ(Cp1251ToKoi8R('a'), 'a');
}

// KOI8-R text labelled windows-1251 (and the other way round) comes out readable; text in the
// right code page is left as it is.
TEST(RusCharSets, MislabelledRussianIsRepaired)
{
    TAutoRusGuard rus(true, false);
    const QString text = U(kRussian);
    const QByteArray koi8 = WideToCharset(text, Cs("KOI8-R"));
    const QByteArray cp1251 = WideToCharset(text, Cs("windows-1251"));

    EXPECT_EQ(CharsetToWideAutoRus(koi8, Cs("windows-1251")), text);
    EXPECT_EQ(CharsetToWideAutoRus(cp1251, Cs("KOI8-R")), text);
    EXPECT_EQ(CharsetToWideAutoRus(cp1251, Cs("windows-1251")), text);
    EXPECT_EQ(CharsetToWideAutoRus(koi8, Cs("KOI8-R")), text);
    EXPECT_EQ(CharsetToWideAutoRus(text.toUtf8(), Cs("UTF-8")), text);
    EXPECT_EQ(RepairRussianText(cp1251), cp1251);

    // Characters windows-1251 cannot hold stay as they are while the Russian around them is
    // repaired.
    const QString others = U(" 😀 Ωμέγα");
    EXPECT_EQ(RepairRussianWide(CharsetToWide(koi8, Cs("windows-1251")) + others), text + others);
    EXPECT_EQ(RepairRussianWide(CharsetToWide(cp1251, Cs("KOI8-R")) + others), text + others);
}

TEST(RusCharSets, RepairIsOffUnlessAsked)
{
    const QByteArray koi8 = WideToCharset(U(kRussian), Cs("KOI8-R"));
    EXPECT_EQ(CharsetToWideAutoRus(koi8, Cs("windows-1251")), CharsetToWide(koi8, Cs("windows-1251")));
}

// Text that is not Russian is never pushed through windows-1251: Greek, CJK or emoji would
// come back as "?".
TEST(RusCharSets, TextWindows1251CannotHoldIsUntouched)
{
    TAutoRusGuard rus(true, true);
    const QString rows[] = {
        U("Καλημέρα κόσμε, τι κάνεις σήμερα;"),
        U("你好，世界"),
        U("Привет 😀 как дела"),
        U("Cześć, zażółć gęślą jaźń"),
    };
    for (const QString &text : rows) {
        EXPECT_EQ(RepairRussianWide(text), text) << text.toStdString();
        EXPECT_EQ(CharsetToWideAutoRus(text.toUtf8(), Cs("UTF-8")), text) << text.toStdString();
    }
    EXPECT_EQ(CharsetToWideAutoRus(WideToCharset(rows[0], Cs("ISO-8859-7")), Cs("ISO-8859-7")), rows[0]);
    EXPECT_EQ(RepairRussianWide(U("plain ascii")), U("plain ascii"));
}

// A candidate whose value is exactly 0 never wins: here both mappings turn the only high bytes
// into ASCII, which would score 0 against the original's positive score.
TEST(RusCharSets, ZeroCandidateNeverWins)
{
    const QByteArray text("\x80\x82 and \x85");
    ASSERT_GT(RussianTextScore(text), 0);
    EXPECT_EQ(RussianTextScore(QByteArray("--")), 0);
    EXPECT_EQ(RepairRussianText(text), text);
    EXPECT_EQ(RepairRussianText(QByteArray("ascii only")), QByteArray("ascii only"));
    EXPECT_EQ(RepairRussianText(QByteArray()), QByteArray());
}

TEST(RusCharSets, ScoreAndMarkerBonus)
{
    // Only letters count towards the score; other high bytes only dilute the shares.
    const QByteArray letters = WideToCharset(U("оооо"), Cs("windows-1251"));
    const QByteArray diluted = letters + QByteArray("\x85\x85\x85\x85"); // ellipses
    EXPECT_LT(RussianTextScore(WideToCharset(U(kRussian), Cs("windows-1251"))), RussianTextScore(letters));
    EXPECT_NE(RussianTextScore(letters), RussianTextScore(diluted));

    EXPECT_EQ(RussianMarkerBonus(WideToCharset(U("активный счёт"), Cs("windows-1251"))), 0.5);
    EXPECT_EQ(RussianMarkerBonus(WideToCharset(U("ОРКЕСТР"), Cs("windows-1251"))), 0.5);
    EXPECT_EQ(RussianMarkerBonus(WideToCharset(U("привет"), Cs("windows-1251"))), 0);
}
