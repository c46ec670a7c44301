#include "store/MesgUtils.h"

#include <QLocale>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

QString S(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

TEST(MesgUtils, NormaliseSubject)
{
    const struct {
        const char *subject;
        const char *normal;
        int re;
        int counter;
    } rows[] = {
        {"Re: [12] Hello", "hello", 1, 12},
        {"hello", "hello", 0, 0},
        {"RE: Re: re:Hello", "hello", 3, 0},
        {"[abc] x [0] y [7] z", "[abc] x [0] y  z", 0, 7}, // not a number, or 0: stays
        {"[99999999999] big", "[99999999999] big", 0, 0},  // out of range is no counter
        {"[-3] minus", "[-3] minus", 0, 0},
        {"[007] bond", "bond", 0, 7},
        {"", "", 0, 0},
    };
    for (const auto &r : rows) {
        int re = -1, counter = -1;
        EXPECT_EQ(NormalizeMesgSubject(S(r.subject), re, counter), S(r.normal)) << r.subject;
        EXPECT_EQ(re, r.re) << r.subject;
        EXPECT_EQ(counter, r.counter) << r.subject;
    }
    int counter = -1;
    EXPECT_EQ(StripSubjectCounter(S("[x] Tag [5]"), counter), S("[x] Tag "));
    EXPECT_EQ(counter, 5);
}

TEST(MesgUtils, CompareSubjects)
{
    const struct {
        const char *a;
        const char *b;
        int sign;
    } rows[] = {
        {"Re: [12] Hello", "hello", 1},         // equal text: the counter decides
        {"[2] hello", "Re: Re: [1] hello", 1},  // the counter before the "re:" count
        {"Re: [3] Hello", "[3] hello", 1},      // then the "re:" count
        {"hello", "HELLO", 0},
        {"hello", "hello!", 0},                 // lengths differing by one: the longer is cut
        {"apple", "Re: banana", -1},
        {"Re: zebra", "apple", 1},
        {"", "x", -1},
        {"", "", 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(Sign(CompareMesgSubjects(S(r.a), S(r.b))), r.sign) << r.a << " | " << r.b;
        EXPECT_EQ(Sign(CompareMesgSubjects(S(r.b), S(r.a))), -r.sign) << r.b << " | " << r.a;
    }
    // The precomputed keys give the very same answer for every pair, the cut pairs included.
    std::vector<QString> subjects;
    for (const auto &r : rows)
        subjects.insert(subjects.end(), {S(r.a), S(r.b)});
    for (const char *extra : {"İstanbul", "Straße", "re:re:", "[0] x", "ab", "abc", "Re: abc", "  padded  ", "ÄRGER",
                              "ärger!", "Ἀθῆναι", "RE: [7] Budget review", "budget review", "abcdefgh", "ABCDEFGI",
                              "abcdxy", "abcd", "ΣΊΣΥΦΟΣ x", "σίσυφος x", "𐐀bc", "𐐨bc",
                              " y", "😀 x", "Re:", "[3]", "a\tb", "a b"})
        subjects.push_back(QString::fromUtf8(extra));
    // Pairs whose lengths differ by one (the cut), whose ends hold a counter, a "re:", a blank
    // or half a surrogate pair, and texts that differ only past the sixteen bytes of a key's
    // prefix or in a code unit the prefix cuts.
    for (const char *extra : {"foo [3]", "foo [3", "foo [33]", "abc re:", "abc re", "ab c", "ab ", "Re: x", "Re: xy",
                              "x 😀", "x 😀!", "abc😀", "abc😀x", "aİb", "aİbc", "ab  ", "[1] ab", "[1] abc",
                              "abcdefghijklmnopq", "abcdefghijklmnopé", "abcdefghijklmnoé", "abcdefghijklmnoa",
                              "abcdefghijklmnép", "abcdefghijklmnéq", "abcdefghijklmnopqrstuvwxyz",
                              "ABCDEFGHIJKLMNOPQRSTUVWXYz", "ré: x", "re:re:", "re:re:x",
                              // past the sixteen bytes of Prefix, within and past the next sixteen
                              // of a sort hint, and a code unit split where they meet
                              "report review update notes", "report review update minutes", "Report review update",
                              "report review update notes attached", "report review update notes attachée",
                              "abcdefghijklmnopqrstuvwxyz0123456", "abcdefghijklmnopqrstuvwxyz0123457",
                              "abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyzé", "abcdefghijklmnopqrstuvwxyzè",
                              "abcdefghijklmnopqrstuvwxyz01234é", "abcdefghijklmnopqrstuvwxyz01234è"})
        subjects.push_back(QString::fromUtf8(extra));
    // And texts made of the pieces the normalisation and the cut look at, each also one code
    // unit longer and shorter.
    const char16_t pieces[] = {u'a', u'b', u'A', u'r', u'e', u'R', u'E', u':', u' ', u'[', u']', u'1', u'0',
                               u'\u00e9', u'\u00c9', u'\u00df', u'\u0130', u'\u0131', u'\u03c3', u'\u03a3', u'\t'};
    std::mt19937 random(14);
    for (int i = 0; i < 90; ++i) {
        QString text;
        const int length = int(random() % 12);
        for (int j = 0; j < length; ++j)
            text += QChar(pieces[random() % std::size(pieces)]);
        subjects.push_back(text);
        subjects.push_back(text + QChar(pieces[random() % std::size(pieces)]));
        if (!text.isEmpty())
            subjects.push_back(text.chopped(1));
    }
    // Each thread keeps a collator of the locale in force when it first compares; the keys take
    // the collator's sort keys under a locale and the folded texts under C.
    const QLocale saved;
    for (const char *locale : {"C", "en_US", "de_DE", "tr_TR", "el_GR"}) {
        QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
        std::thread([&] {
            std::vector<TMesgSubjectKey> keys;
            for (const QString &a : subjects)
                keys.push_back(MesgSubjectKey(a));
            for (size_t i = 0; i < subjects.size(); ++i)
                for (size_t j = 0; j < subjects.size(); ++j) {
                    const QString &a = subjects[i], &b = subjects[j];
                    const int full = CompareMesgSubjects(a, b);
                    EXPECT_EQ(CompareMesgSubjectKeys(a, MesgSubjectKey(a), b, MesgSubjectKey(b)), full)
                        << locale << ": " << a.toStdString() << " | " << b.toStdString();
                    // A list's sort hint: the prefix words that order both keys, where they
                    // differ, say what the full comparison says; more of them for a pair whose
                    // spans are not one apart (no cut).
                    const std::uint32_t spanA = MesgSubjectKeySpan(keys[i]), spanB = MesgSubjectKeySpan(keys[j]);
                    const bool near = spanA + 1 == spanB || spanB + 1 == spanA;
                    const auto known = [&](const TMesgSubjectKey &key) {
                        return near ? MesgSubjectKeyOrderWords(key)
                                    : std::max(MesgSubjectKeyOrderWords(key), MesgSubjectKeyFarOrderWords(key));
                    };
                    const int words = std::min(known(keys[i]), known(keys[j]));
                    const auto wordsA = MesgSubjectKeyHintWords(keys[i]), wordsB = MesgSubjectKeyHintWords(keys[j]);
                    for (int w = 0; w < words; ++w)
                        if (wordsA[size_t(w)] != wordsB[size_t(w)]) {
                            EXPECT_EQ(wordsA[size_t(w)] < wordsB[size_t(w)] ? -1 : 1, Sign(full))
                                << locale << ", hint word " << w << ": " << a.toStdString() << " | " << b.toStdString();
                            break;
                        }
                }
            // Under C the hints stand for keys of either kind, cut texts included (a subject
            // longer than its prefix keeps both words); a locale's keys give none.
            std::map<int, int> byWords;
            for (const TMesgSubjectKey &key : keys)
                ++byWords[MesgSubjectKeyOrderWords(key)];
            if (std::strcmp(locale, "C") == 0) {
                EXPECT_GT(byWords[2], 0) << locale;
                EXPECT_GT(byWords[1], 0) << locale;
                EXPECT_EQ(MesgSubjectKeyOrderWords(MesgSubjectKey(S("Re: [2] Budget review of the year"))), 2);
                // A short subject knows its prefix only against subjects that are not cut with it.
                EXPECT_EQ(MesgSubjectKeyOrderWords(MesgSubjectKey(S("report team"))), 1);
                EXPECT_EQ(MesgSubjectKeyFarOrderWords(MesgSubjectKey(S("report team"))), 4);
            } else {
                EXPECT_EQ(byWords[0], int(keys.size())) << locale;
            }
        }).join();
    }
    QLocale::setDefault(saved);
}

// A list keeps a key per row: under the C locale a key whose normalised text is a piece of the
// subject keeps no folded copy of it (it reads the subject), one whose text is not keeps one.
TEST(MesgUtils, SubjectKeysKeepNoCopyOfTheSubject)
{
    const QLocale saved;
    QLocale::setDefault(QLocale::c());
    std::thread([] {
        for (const char *piece : {"Re: [2] Budget Review", "budget review", "  RE: Re: Budget  ", "Ärger im Büro"}) {
            const QString subject = QString::fromUtf8(piece);
            const TMesgSubjectKey key = MesgSubjectKey(subject);
            EXPECT_TRUE(key.Folded.isNull()) << piece;
            EXPECT_GE(key.FoldStart, 0) << piece;
            EXPECT_EQ(CompareMesgSubjectKeys(subject, key, subject, MesgSubjectKey(subject)), 0) << piece;
        }
        // "fw: " stays in the text and the counter leaves a hole: no piece of the subject.
        for (const char *whole : {"Fw: re: Budget", "Budget [3] review", "İstanbul"}) {
            const TMesgSubjectKey key = MesgSubjectKey(QString::fromUtf8(whole));
            EXPECT_FALSE(key.Folded.isEmpty()) << whole;
            EXPECT_LT(key.FoldStart, 0) << whole;
        }
    }).join();
    QLocale::setDefault(saved);
}

TEST(MesgUtils, SameSubjectAndDigest)
{
    EXPECT_TRUE(SameMesgSubject(S("Re: Hello"), S("hello")));
    EXPECT_TRUE(SameMesgSubject(S("[4] Re: Hello"), S("RE: hello")));
    EXPECT_TRUE(SameMesgSubject(S(""), S("")));
    EXPECT_FALSE(SameMesgSubject(S(""), S("Re:")));
    EXPECT_FALSE(SameMesgSubject(S("Hello"), S("Help")));

    EXPECT_TRUE(IsDigestMessage(S("[group] Digest Number 1234")));
    EXPECT_TRUE(IsDigestMessage(S("list Digest number 5")));
    EXPECT_FALSE(IsDigestMessage(S("Re: list Digest number 5")));
    EXPECT_FALSE(IsDigestMessage(S("Hello")));
}

TEST(MesgUtils, FormatMesgDate)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDateTime date(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
    EXPECT_EQ(FormatMesgDate(TDateDetails::ddOnlyDate, date), S("3/5/24"));
    EXPECT_EQ(FormatMesgDate(TDateDetails::ddOnlyTime, date), S("2:07:09 PM"));
    EXPECT_EQ(FormatMesgDate(TDateDetails::ddDateAndTime, date), S("3/5/24 2:07:09 PM"));
    // A date given in another zone is shown in local time.
    EXPECT_EQ(FormatMesgDate(TDateDetails::ddDateAndTime, date.toUTC()), S("3/5/24 2:07:09 PM"));
    for (TDateDetails d : {TDateDetails::ddDateAndTime, TDateDetails::ddOnlyDate, TDateDetails::ddOnlyTime})
        EXPECT_EQ(FormatMesgDate(d, QDateTime()), QString());
    QLocale::setDefault(previous);
}

TEST(MesgUtils, MessageIds)
{
    EXPECT_EQ(ExtractLastMessageId(S("<a@x> <b@y>")), S("<b@y>"));
    EXPECT_EQ(ExtractFirstMessageId(S("<a@x> <b@y>")), S("<a@x>"));
    EXPECT_EQ(ExtractLastMessageId(S("a> <b")), QString());
    EXPECT_EQ(ExtractLastMessageId(S("no ids")), QString());
    EXPECT_EQ(ExtractFirstMessageId(S("x <open only")), QString());
    EXPECT_EQ(ExtractFirstMessageId(S("> <a@x>")), S("<a@x>"));
    EXPECT_EQ(LastCharPos(S("a.b.c"), u'.'), 4);
    EXPECT_EQ(LastCharPos(S("abc"), u'.'), 0);
    EXPECT_EQ(StripAngleBrackets(S("  <part1@x>  ")), S("part1@x"));
    EXPECT_EQ(StripAngleBrackets(S("<<x>>")), S("<x>"));
    EXPECT_EQ(StripAngleBrackets(S("plain")), S("plain"));
}

TEST(MesgUtils, EscapeUrlChars)
{
    EXPECT_EQ(EscapeUrlChars(S("a b*#%<>c")), S("a%20b%2A%23%25%3C%3Ec"));
    EXPECT_EQ(EscapeUrlChars(S("файл.png")), S("файл.png"));
    EXPECT_EQ(EscapeUrlChars(QString()), QString());
}
