/*
 * Unit tests for the crash reporter's string helpers and its exception type: trimming, deleting
 * and collapsing characters, ASCII-only case folding, searching, replacing, number and size
 * formatting, item lists and error text. Most tests run a table of cases through one call and
 * stream the input after each expectation, so a failing row names itself. The size tests set the
 * decimal separator through SetDecimalSeparatorForTest. An empty string returns the separator to
 * the locale's own, which the later locale test relies on.
 */
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxTypes.h"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <string>
#include <vector>

using namespace vyx;

namespace {

// UTF-8 'Ä' and 'ä': bytes above 0x7f, which case folding leaves alone.
const std::string kAUml = "\xc3\x84";
const std::string kaUml = "\xc3\xa4";

// Restores the locale's decimal separator after a test that set its own.
struct TSeparatorScope
{
    explicit TSeparatorScope(const std::string &Separator) { SetDecimalSeparatorForTest(Separator); }
    // An empty separator hands the choice back to the locale, so tests that run after a scope ends
    // see the locale's separator again.
    ~TSeparatorScope() { SetDecimalSeparatorForTest(std::string()); }
};

TEST(VyxStringsTest, TrimmingAndDeleting)
{
    struct Case
    {
        std::string In, Trimmed;
    };
    // The rows check that trimming strips control bytes such as 0x01 as well as whitespace from
    // both ends, keeps inner spaces and leaves UTF-8 bytes alone.
    for (const Case &c : std::vector<Case>{{"  \t  ", ""},
                                           {"\x01" "ab ", "ab"},
                                           {"a b", "a b"},
                                           {"", ""},
                                           {kaUml + " \n", kaUml}}) {
        std::string s = c.In;
        TrimStr(s);
        EXPECT_EQ(s, c.Trimmed) << c.In;
        // The in-place and the copying forms must give the same result for every row.
        EXPECT_EQ(TrimmedStr(c.In), c.Trimmed) << c.In;
    }

    std::string s = "a,b,,c";
    // DeleteCharAll reports whether anything was removed: the second call finds no comma in "abc",
    // returns false and leaves s as it was.
    EXPECT_TRUE(DeleteCharAll(s, ','));
    EXPECT_EQ(s, "abc");
    EXPECT_FALSE(DeleteCharAll(s, ','));
    EXPECT_EQ(s, "abc");
    s = "a1b22c";
    // The range includes both ends, so '1', '2' and '2' all go and "a1b22c" becomes "abc".
    EXPECT_TRUE(DeleteCharSet(s, CharRangeSet('0', '9')));
    EXPECT_EQ(s, "abc");

    // Positions count from 1: removing 3 bytes from position 2 of "abcdef" drops "bcd". A count
    // past the end removes to the end, while a start past the end or a start of 0 removes nothing.
    EXPECT_EQ(StrWithoutRange("abcdef", 2, 3), "aef");
    EXPECT_EQ(StrWithoutRange("abc", 2, 100), "a");
    EXPECT_EQ(StrWithoutRange("abc", 5, 1), "abc");
    EXPECT_EQ(StrWithoutRange("abc", 0, 2), "abc");
    s = "abcdef";
    // KeepStrRange also counts from 1, but a start of 0 keeps from the first byte ("ab"), and a
    // start past the end leaves an empty string.
    KeepStrRange(s, 2, 3);
    EXPECT_EQ(s, "bcd");
    s = "abc";
    KeepStrRange(s, 2, 100);
    EXPECT_EQ(s, "bc");
    s = "abc";
    KeepStrRange(s, 0, 2);
    EXPECT_EQ(s, "ab");
    s = "abc";
    KeepStrRange(s, 4, 1);
    EXPECT_EQ(s, "");
    // StrRight takes the last N bytes: a count above the length gives the whole string and a
    // negative count gives nothing.
    EXPECT_EQ(StrRight("abc", 2), "bc");
    EXPECT_EQ(StrRight("abc", 5), "abc");
    EXPECT_EQ(StrRight("abc", -1), "");
}

TEST(VyxStringsTest, CollapseCharRuns)
{
    struct Case
    {
        std::string In, Out;
    };
    // Whitespace and control bytes next to a separator are absorbed into one separator, and
    // leading or trailing separators vanish. A space between two words with no separator survives,
    // as in "EBar Baz".
    for (const Case &c : std::vector<Case>{{" a ,  b,,c ", "a,b,c"},
                                           {"a b", "a b"},
                                           {"a , ,b", "a,b"},
                                           {"\ta,\x01" "b\r\n", "a,b"},
                                           {",, ,", ""},
                                           {"", ""},
                                           {"EFoo , EBar Baz", "EFoo,EBar Baz"}}) {
        std::string s = c.In;
        CollapseCharRuns(s, ',');
        EXPECT_EQ(s, c.Out) << c.In;
    }
}

TEST(VyxStringsTest, CaseFoldsAsciiLettersOnlyAndPassesUtf8Through)
{
    EXPECT_EQ(UpCaseStr("ab" + kaUml + "z1"), "AB" + kaUml + "Z1");
    EXPECT_EQ(LowCaseStr("AB" + kAUml + "Z1"), "ab" + kAUml + "z1");
    // Each byte from 0x80 to 0xff passes through both folds unchanged, so the bytes of a
    // multi-byte UTF-8 sequence are never altered.
    for (int c = 0x80; c <= 0xff; ++c) {
        EXPECT_EQ(FoldChar(char(c)), char(c)) << c;
        EXPECT_EQ(UpCaseChar(char(c)), char(c)) << c;
    }
    // '@' and '[' sit just outside 'A'..'Z', and '`' and '{' just outside 'a'..'z'; they pin the
    // folded ranges to their exact bounds.
    EXPECT_EQ(FoldChar('@'), '@');
    EXPECT_EQ(FoldChar('['), '[');
    EXPECT_EQ(UpCaseChar('`'), '`');
    EXPECT_EQ(UpCaseChar('{'), '{');

    // Two empty strings are equal, and different lengths are never equal. 'Ä' and 'ä' differ
    // because their non-ASCII bytes are not folded.
    EXPECT_TRUE(SameTextFold("", ""));
    EXPECT_TRUE(SameTextFold("EAccessViolation", "eaccessviolation"));
    EXPECT_FALSE(SameTextFold("abc", "abcd"));
    EXPECT_FALSE(SameTextFold(kAUml, kaUml));
    // After folding, a string that is a prefix of another sorts first, so "abc" compares greater
    // than "AB".
    EXPECT_LT(CompareTextFold("a", "B"), 0);
    EXPECT_GT(CompareTextFold("abc", "AB"), 0);
    EXPECT_EQ(CompareTextFold("AbC", "aBc"), 0);
    // A byte above 0x7f sorts after ASCII (compared unsigned).
    EXPECT_GT(CompareTextFold(kaUml, "z"), 0);
    EXPECT_EQ(SignOfBool(true), '+');
    EXPECT_EQ(SignOfBool(false), '-');
}

TEST(VyxStringsTest, SearchBuf)
{
    // A null buffer or a pattern longer than the text gives -1. A length of 0 makes the call
    // measure that string itself, and results are 0-based offsets.
    EXPECT_EQ(SearchBuf("abc", "ab", 3, 10, 0, false, 2), -1); // SubLen > StrLen
    EXPECT_EQ(SearchBuf(nullptr, "ab", 1, 10, 0, false, 2), -1);
    EXPECT_EQ(SearchBuf("a", nullptr, 1, 10, 0, false, 2), -1);
    EXPECT_EQ(SearchBuf("", "ab", 0, 10, 0, false, 0), -1);     // measured: empty
    EXPECT_EQ(SearchBuf("b", "aBb", 0, 10, 0, false, 0), 2);    // both measured
    EXPECT_EQ(SearchBuf("b", "aBb", 0, 10, 0, true, 0), 1);
    // The fifth argument is where the scan starts and the fourth where it heads. Here the start 10
    // is clipped to 2, the last offset where "ab" fits in "abab", and the scan runs backward,
    // finding 2 first.
    EXPECT_EQ(SearchBuf("ab", "abab", 2, 0, 10, false, 4), 2);  // backward from the last start
    EXPECT_EQ(SearchBuf("ab", "abab", 2, 3, 3, false, 4), -1);  // start past the last start
    EXPECT_EQ(SearchBuf("ab", "abab", 2, 1, -5, false, 4), 0);  // a start before the text is clipped
    // Case folding passes UTF-8 through: 'ÄB' matches 'Äb' but not 'äb'.
    const std::string upper = kAUml + "B";
    // Only ASCII letters fold, so the uppercase 'B' matches 'b' while the two-byte 'Ä' still has
    // to match byte for byte.
    EXPECT_EQ(SearchBuf(upper.c_str(), (kaUml + "b").c_str(), 0, 10, 0, true, 0), -1);
    EXPECT_EQ(SearchBuf(upper.c_str(), ("x" + kAUml + "b").c_str(), 0, 10, 0, true, 0), 1);
}

TEST(VyxStringsTest, PositionsInRanges)
{
    struct Case
    {
        const char *Sub, *S;
        int From, To, Expected;
    };
    // Positions count from 1 and 0 means no match. A From above To searches backward, so from 4
    // down to 1 the later "ab" at 3 is found. An empty pattern, an empty text or a pattern longer
    // than the text gives 0.
    for (const Case &c : std::vector<Case>{{"ab", "abab", 4, 1, 3},
                                           {"ab", "abab", 0, 4, 0},
                                           {"ab", "abab", 1, 0, 0},
                                           {"ab", "abab", 1, INT_MAX, 1},
                                           {"ab", "abab", 2, INT_MAX, 3},
                                           {"ab", "abab", 4, 4, 0},
                                           {"ab", "abab", INT_MIN, INT_MAX, 1},
                                           {"", "abab", 1, INT_MAX, 0},
                                           {"ab", "", 1, INT_MAX, 0},
                                           {"abc", "ab", 1, INT_MAX, 0}})
        EXPECT_EQ(StrPosRange(c.Sub, c.S, c.From, c.To), c.Expected)
            << c.Sub << " in " << c.S << " " << c.From << ".." << c.To;
    // TextPosRange folds ASCII case, so "AB" is found at 3 in "xxab", where the case-sensitive
    // StrPosRange finds nothing.
    EXPECT_EQ(TextPosRange("AB", "xxab", 1, INT_MAX), 3);
    EXPECT_EQ(StrPosRange("AB", "xxab", 1, INT_MAX), 0);
    // A string view need not end in a null byte: only its own bytes are searched.
    const std::string_view cut = std::string_view("abcab").substr(0, 4);
    // The view holds "abca", so even a backward search from INT_MAX finds only the "ab" at 1 and
    // never reads the "ab" past the view's end.
    EXPECT_EQ(StrPosRange("ab", cut, INT_MAX, 1), 1);

    // An empty prefix always matches, and a prefix longer than the string never does.
    EXPECT_TRUE(StrStartsWith("abc", ""));
    EXPECT_TRUE(StrStartsWith("abc", "abc"));
    EXPECT_TRUE(StrStartsWith("abc", "ab"));
    EXPECT_FALSE(StrStartsWith("ab", "abc"));
    EXPECT_FALSE(StrStartsWith("abc", "AB"));
    EXPECT_TRUE(TextStartsWith("ABC", "ab"));
    EXPECT_TRUE(TextStartsWith("ABC", "abc"));

    const TCharSet comma = CharSetOf(",;");
    // From 1 to 5 the first hit is ',' at 2; from 5 down to 1 it is ';' at 4.
    EXPECT_EQ(PosOfCharSet(comma, "a,b;c", 1, 5), 2);
    EXPECT_EQ(PosOfCharSet(comma, "a,b;c", 5, 1), 4);
    EXPECT_EQ(PosOfCharSet(comma, "a,b;c", 10, 3), 4);  // clipped to the length
    // A From below 1 is clipped to 1, and the forward scan to 2 finds the comma.
    EXPECT_EQ(PosOfCharSet(comma, "a,b;c", -3, 2), 2);
    EXPECT_EQ(PosOfCharSet(comma, "a,b;c", 6, 10), 0);  // range outside S
    EXPECT_EQ(PosOfCharSet(comma, "a,b;c", 0, -4), 0);
    EXPECT_EQ(PosOfCharSet(comma, "abc", 1, 3), 0);
    EXPECT_EQ(PosOfCharSet(comma, "", 1, 3), 0);
    // A null pointer counts as an empty string.
    EXPECT_EQ(StrLenZ(nullptr), 0);
    EXPECT_EQ(StrLenZ("abc"), 3);
}

TEST(VyxStringsTest, Replacing)
{
    struct Case
    {
        std::string S, Old, New;
        bool IgnoreCase, Rescan;
        std::string Expected;
        bool Replaced;
    };
    // Without Rescan, matches are replaced once, left to right and without overlap: "aaaa" with
    // "aa"→"a" gives "aa". With Rescan, the text is searched again until no match is left, giving
    // "a".
    for (const Case &c : std::vector<Case>{
             {"aaaa", "aa", "a", false, true, "a", true},
             {"aaaa", "aa", "a", false, false, "aa", true},
             {"abc", "b", "xyz", false, false, "axyzc", true},
             {"abcb", "b", "", false, false, "ac", true},
             {"abc", "x", "y", false, true, "abc", false},
             {"abc", "", "y", false, false, "abc", false},
             {"", "a", "b", false, false, "", false},
             // Equal lengths: the inserted text and what follows are searched again.
             {"baa", "ba", "bb", false, true, "bbb", true},
             {"baa", "ba", "bb", false, false, "bba", true},
             // Longer: a match that begins inside the inserted text and runs on.
             {"abb", "ab", "xya", false, true, "xyxya", true},
             {"abb", "ab", "xya", false, false, "xyab", true},
             {"Hi %APPNAME%, %appname%!", "%appname%", "Voxtrail", true, false, "Hi Voxtrail, Voxtrail!", true},
             {"Hi %APPNAME%", "%appname%", "Voxtrail", false, false, "Hi %APPNAME%", false},
             // A rescan whose New holds Old would never end: refused, S unchanged.
             {"ab", "b", "bb", false, true, "ab", false},
             {"ab", "b", "xbx", false, true, "ab", false},
             {"aa", "a", "a", false, true, "aa", false},
             {"ab", "B", "xbx", true, true, "ab", false},
             // ... but without Rescan the same call is sound.
             {"ab", "b", "bb", false, false, "abb", true},
         }) {
        // Both functions return whether anything changed. An empty Old or an empty S changes
        // nothing and returns false.
        std::string s = c.S;
        const bool replaced =
            c.IgnoreCase ? ReplaceText(s, c.Old, c.New, c.Rescan) : ReplaceStr(s, c.Old, c.New, c.Rescan);
        EXPECT_EQ(replaced, c.Replaced) << c.S << " " << c.Old << "->" << c.New << " rescan " << c.Rescan;
        EXPECT_EQ(s, c.Expected) << c.S << " " << c.Old << "->" << c.New << " rescan " << c.Rescan;
    }
}

TEST(VyxStringsTest, NumbersToText)
{
    // INT32_MIN and INT64_MIN have no positive counterpart, so they check that the minus sign and
    // digits come out without overflow.
    EXPECT_EQ(IntToDecStr(0), "0");
    EXPECT_EQ(IntToDecStr(-42), "-42");
    EXPECT_EQ(IntToDecStr(INT32_MIN), "-2147483648");
    EXPECT_EQ(Int64ToDecStr(INT64_MIN), "-9223372036854775808");
    // Hex text is lowercase with no prefix or padding, and a negative 64-bit value shows all 16
    // digits of its two's complement.
    EXPECT_EQ(CardToHexStr(0), "0");
    EXPECT_EQ(CardToHexStr(0xDEADBEEF), "deadbeef");
    EXPECT_EQ(Int64ToHexStr(0x1234500000001), "1234500000001");
    EXPECT_EQ(Int64ToHexStr(-1), "ffffffffffffffff");

    struct Case
    {
        std::string Actual, Expected;
    };
    // A positive width pads on the left and a negative width on the right. Zero padding goes after
    // the minus sign, so "-5" with width 4 becomes "-005".
    for (const Case &c : std::vector<Case>{
             {PadStr("-5", 4, '0'), "-005"},
             {PadStr("-5", 4, ' '), "  -5"},
             {PadStr("ab", -4, '*'), "ab**"},
             {PadStr("abcdef", 3, ' '), "abcdef"},
             {PadStr("5", -4, '0'), "5   "}, // zeros on the right would read as 5000
             {IntToStrPad(-5, 4, ' '), "  -5"},
             {IntToStrPad(7, 3, '0'), "007"},
             {CardToStrPad(4000000000u, 12, ' '), "  4000000000"},
             {Int64ToStrPad(-12345678901, 13, '0'), "-012345678901"},
             {IntToHexPad(31, 8, ' '), "      $1f"},
             {IntToHexPad(31, 8, '0'), "$0000001f"},
             {IntToHexPad(31, -4, '0'), "$1f  "}, // not '$1f00', another number
             {IntToHexPad(31, -4, 'a'), "$1f  "},
             {IntToHexPad(31, -4, '.'), "$1f.."},
             {IntToHexPad(0x1f00, 8, ' '), "    $1f00"},
             {IntToHexPad(-1, 1, '0'), "$ffffffff"},
             {CardToHexPad(0, 1, '0'), "$0"},
             {CardToHexPad(0x1234, 2, '0'), "$1234"},
             {Int64ToHexPad(0x100000000, 1, '0'), "$100000000"},
             {Int64ToHexPad(0x1f, 16, '0'), "$000000000000001f"},
             {AddrToHex(0x1f, 32), "0000001f"},
             {AddrToHex(0x1f, 64), "000000000000001f"},
             {AddrToHex(0x7ffd12345678, 64), "00007ffd12345678"},
         })
        EXPECT_EQ(c.Actual, c.Expected);
}

TEST(VyxStringsTest, DigitsToInt)
{
    struct Case
    {
        bool Hex;
        const char *Text;
        int Len;
        int32_t Expected;
    };
    // Exactly Len bytes are read, so "123" with length 2 gives 12. A byte that is not a digit of
    // the base counts as 0, so decimal "1A" is 1*10+0 = 10.
    for (const Case &c : std::vector<Case>{{false, "12", 2, 12},
                                           {false, "123", 2, 12},
                                           {false, "-12", 3, -12},
                                           {false, "1A", 2, 10}, // A is no decimal digit: it counts 0
                                           {false, "1f", 2, 10},
                                           {false, "1x", 2, 10},
                                           {true, "1A", 2, 26},
                                           {true, "1a", 2, 26},
                                           {true, "-ff", 3, -255},
                                           {true, "ffffffff", 8, -1},
                                           {false, "99999999999", 11, int32_t(99999999999LL & 0xffffffff)},
                                           {false, nullptr, 3, 0},
                                           {false, "12", 0, 0}})
        EXPECT_EQ(DigitsToInt(c.Hex, c.Text, c.Len), c.Expected) << (c.Text ? c.Text : "null") << " hex " << c.Hex;
}

TEST(VyxStringsTest, SizeToText)
{
    // The scope fixes a one-byte comma as the separator for the table and returns to the locale's
    // when the test ends.
    const TSeparatorScope comma(",");
    struct Case
    {
        int64_t Bytes;
        std::string Expected;
    };
    // Below 1024 the count is printed as bytes. Above that it is divided by 1024 per unit with two
    // decimals, so 1536 is 1.5 KB, shown as "1,50 KB".
    for (const Case &c : std::vector<Case>{{0, "0 Bytes"},
                                           {1023, "1023 Bytes"},
                                           {1024, "1,00 KB"},
                                           {1536, "1,50 KB"},
                                           {-1536, "1,50 KB"},
                                           {1048575, "1023,99 KB"},
                                           {1048576, "1,00 MB"},
                                           {1073741824, "1,00 GB"},
                                           {5 * 1073741824LL + 1073741824LL / 4, "5,25 GB"},
                                           {INT64_MIN, "8589934592,00 GB"}})
        EXPECT_EQ(SizeToText(c.Bytes), c.Expected) << c.Bytes;

    // The separator is taken whole, also when it is more than one byte.
    SetDecimalSeparatorForTest("\xd9\xab");
    // The separator is set without a scope here; the scope made at the top of the test still
    // resets it when the test ends.
    EXPECT_EQ(SizeToText(1536), "1\xd9\xab" "50 KB");
}

TEST(VyxStringsTest, DecimalSeparatorComesFromTheLocale)
{
    // With the override cleared, the separator must equal the C library's radix character for the
    // current locale.
    SetDecimalSeparatorForTest(std::string());
    EXPECT_EQ(GetDecimalSeparator(), std::string(nl_langinfo(RADIXCHAR)));
}

TEST(VyxStringsTest, ItemLists)
{
    // Items are the pieces between separators, and empty ones count: "a||" holds 3. Only an empty
    // list holds 0.
    EXPECT_EQ(CountItems("", '|'), 0);
    EXPECT_EQ(CountItems("a", '|'), 1);
    EXPECT_EQ(CountItems("a||", '|'), 3);
    struct ItemCase
    {
        const char *List;
        int Index;
        std::string Expected;
    };
    // Indexes count from 1. An index of 0, a negative index, an index past the end or an empty
    // item all give an empty string.
    for (const ItemCase &c : std::vector<ItemCase>{{"a|b|c", 3, "c"},
                                                   {"a|b|c", 1, "a"},
                                                   {"a|b", 3, ""},
                                                   {"a|b", 0, ""},
                                                   {"a|b", -1, ""},
                                                   {"", 1, ""},
                                                   {"a||c", 2, ""},
                                                   {"a|", 2, ""},
                                                   {"a|bc", 2, "bc"}})
        EXPECT_EQ(GetItem(c.List, c.Index, '|'), c.Expected) << c.List << " #" << c.Index;

    struct InListCase
    {
        const char *List, *Item;
        bool Expected, ExpectedText;
    };
    // An item must match a whole entry, not part of one: "EFoo" is not in "EFooBar" but is in
    // "XEFoo,EFoo". The Text form also folds ASCII case, and an empty item is never found.
    for (const InListCase &c : std::vector<InListCase>{{"EAccessViolation,EFoo", "EFoo", true, true},
                                                       {"EFooBar", "EFoo", false, false},
                                                       {"EFooBar,EFoo", "EFoo", true, true},
                                                       {"XEFoo,EFoo", "EFoo", true, true},
                                                       {"EFoo", "EFoo", true, true},
                                                       {"EFOO", "EFoo", false, true},
                                                       {"a,b", "", false, false},
                                                       {"", "a", false, false}}) {
        EXPECT_EQ(IsItemInList(c.List, c.Item, ','), c.Expected) << c.List << " / " << c.Item;
        EXPECT_EQ(IsItemInListText(c.List, c.Item, ','), c.ExpectedText) << c.List << " / " << c.Item;
    }
}

TEST(VyxStringsTest, ErrorCodeToStr)
{
    // Known codes give their message. Any other code becomes "Unknown error $" and the code in
    // lowercase hex without padding: 4000 gives "$fa0".
    EXPECT_EQ(ErrorCodeToStr(ENOENT), "No such file or directory");
    EXPECT_EQ(ErrorCodeToStr(87), "The parameter is incorrect.");
    EXPECT_EQ(ErrorCodeToStr(0x770001), "Unknown error $770001");
    EXPECT_EQ(ErrorCodeToStr(4000), "Unknown error $fa0");
    EXPECT_EQ(ErrorCodeToStr(0xC0000005), "Unknown error $c0000005");
}

TEST(VyxTypesTest, VyxExceptionIsAStdExceptionWithItsMessage)
{
    try {
        // The message bytes must come back unchanged from both what() and Message(). The
        // dynamic_cast throws std::bad_cast if the caught object is not a VyxException.
        throw VyxException("Gr\xc3\xbc\xc3\x9f" "e");
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "Gr\xc3\xbc\xc3\x9f" "e");
        EXPECT_EQ(dynamic_cast<const VyxException &>(e).Message(), "Gr\xc3\xbc\xc3\x9f" "e");
    }
}

} // namespace
