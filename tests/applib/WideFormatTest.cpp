/*
 * Checks WideFormat, a printf-style formatter over a list of typed arguments, against format
 * strings written like those in the language files. It also covers formats that are malformed or
 * do not fit their arguments. runCases formats each row and compares the result, and SCOPED_TRACE
 * puts the format into any failure message.
 */
#include "applib/WideFormat.h"

#include <gtest/gtest.h>

namespace {

struct FormatCase {
    const char *format;
    TFormatArgs args;
    const char *expected;
};

void runCases(const std::vector<FormatCase> &cases)
{
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(WideFormat(QString::fromUtf8(c.format), c.args), QString::fromUtf8(c.expected));
    }
}

} // namespace

TEST(WideFormat, TheSyntaxOfTheLanguageFiles)
{
    // An indexed %1:s picks an argument, and a later plain %s continues with the one after the
    // last index used, hence "b a b". %u of -1 gives 32 or 64 one-bits depending on whether the
    // argument is int or long long. %x prints uppercase, %f defaults to two decimals, and "/n" is
    // copied as text.
    runCases({
        {"%s:/n%s", {"File not found", "/tmp/x.ini"}, "File not found:/n/tmp/x.ini"},
        {"%d messages", {42}, "42 messages"},
        {"%d", {-7}, "-7"},
        {"%.2d:%.2d", {5, 7}, "05:07"},
        {"%.3d", {-5}, "-005"},
        {"%x", {255}, "FF"},
        {"%.4x", {255}, "00FF"},
        {"%x", {-1}, "FFFFFFFF"},
        {"%u", {-1}, "4294967295"},
        {"%u", {-1LL}, "18446744073709551615"},
        {"[%5s]", {"ab"}, "[   ab]"},
        {"[%-5s]", {"ab"}, "[ab   ]"},
        {"[%.2s]", {"abcdef"}, "[ab]"},
        {"[%*d]", {4, 7}, "[   7]"},
        {"[%-*.*d]", {6, 3, 7}, "[007   ]"},
        {"%1:s %0:s %s", {"a", "b"}, "b a b"},
        {"%0:s-%0:s", {"x"}, "x-x"},
        {"100%%", {}, "100%"},
        {"%S and %D", {"up", 3}, "up and 3"},
        {"Привет, %s!", {"мир"}, "Привет, мир!"},
        {"%.2f", {3.14159}, "3.14"},
        {"%f", {2.5}, "2.50"},
        {"%n", {1234567.891}, "1,234,567.89"},
        {"%e", {1234.5}, "1.23450000000000E+003"},
        {"%g", {0.5}, "0.5"},
        {"%d%%", {50}, "50%"},
    });
}

TEST(WideFormat, FormatsThatDoNotFitTheirArgumentsStayReadable)
{
    // A specifier whose argument is missing, or whose * width gets no integer, stays literal,
    // while a value of the wrong kind prints as its own text. In "%.%d", the broken "%." is copied
    // before the valid %d consumes 1.
    runCases({
        // Too few arguments: the specifier stays as written.
        {"%s and %s", {"one"}, "one and %s"},
        {"%d", {}, "%d"},
        {"%5:s", {"a", "b"}, "%5:s"},
        {"%*d", {}, "%*d"},
        // An argument of another kind shows its own text.
        {"%d", {"text"}, "text"},
        {"%s", {12}, "12"},
        {"%s", {2.5}, "2.5"},
        {"%x", {"abc"}, "abc"},
        {"%.1f", {3}, "3.0"},
        {"%*d", {"wide", 5}, "%*d"},
        // Broken specifiers are copied as they stand.
        {"100% sure", {"unused"}, "100% sure"},
        {"%", {}, "%"},
        {"50%", {1}, "50%"},
        {"%z", {1}, "%z"},
        {"%5", {1}, "%5"},
        {"%:s", {"a"}, "%:s"},
        {"%.s", {"a"}, "%.s"},
        {"%.%d", {1}, "%.1"},
    });
}

TEST(WideFormat, WidthsAreBounded)
{
    // Both the 2000000000 width and the 2000000000 precision are capped, so each field is at most
    // 4096 characters. The precision field still ends in the digit 2 after its zero padding.
    const QString s = WideFormat(QStringLiteral("%2000000000d|%.2000000000d"), {1, 2});
    EXPECT_LE(s.size(), 2 * 4096 + 1);
    EXPECT_TRUE(s.endsWith(QLatin1Char('2')));
    EXPECT_TRUE(s.contains(QLatin1Char('|')));
}
