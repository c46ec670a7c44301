/*
 * Checks that TWideIdEMailAddressItem reads one address from text and writes it back, that
 * TWideIdEMailAddressList splits list text into items, and how the find and trim helpers behave.
 * Most tests run a table of rows through the same calls and tag each failure with the row's input.
 * Writing is also checked as a round trip: the written text is parsed again and must give the same
 * address, and the same name when the text ends in a bracketed address.
 */
#include "store/WideIdEMailAddress.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Converts from UTF-8 so that the Cyrillic rows compare as the same QString the item returns.
QString S(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

TEST(WideIdEMailAddress, ParseOneAddress)
{
    // Each row gives the raw header text, then the name and address the parse must give.
    const struct {
        const char *text;
        const char *name;
        const char *address;
    } rows[] = {
        {"john@example.com", "", "john@example.com"},
        {"John Smith <john@example.com>", "John Smith", "john@example.com"},
        {"\"Smith, John\" <john@example.com>", "Smith, John", "john@example.com"},
        {"\"A \\\"B\\\" C\" <a@x>", "A \"B\" C", "a@x"},
        {"\"Back\\\\slash\" <b@x>", "Back\\slash", "b@x"},
        {"john@example.com (John Smith)", "John Smith", "john@example.com"},
        {"John <john@example.com> (work)", "John", "john@example.com"},
        {"<john@example.com>", "", "john@example.com"},
        {"  < a@x >  ", "", "a@x"},
        {"John <john@example.com", "John", "john@example.com"}, // "<" never closed
        {"postmaster", "", "postmaster"},
        {"admin.local", "", "admin.local"},
        {"Иван Петров <ivan@пример.рф>", "Иван Петров", "ivan@пример.рф"},
        {"Ann \t  Lee\t<  ann@x  >", "Ann Lee", "ann@x"}, // blanks between words become one
        {"Ann <a@x> <b@x>", "Ann", "a@x"},                  // the first bracketed address counts
        {"Ann <a>b@x>", "Ann b@x", "a"},                     // a stray ">" ends the address
        {"Ann <>", "Ann", ""},
        {"\u00A0 <a@x>", "", "a@x"}, // a name of no visible letters is none
        {"", "", ""},
    };
    for (const auto &r : rows) {
        // Building an item from text parses it at once, so Name() and Address() can be read
        // straight away.
        TWideIdEMailAddressItem item(S(r.text));
        EXPECT_EQ(item.Name(), S(r.name)) << r.text;
        EXPECT_EQ(item.Address(), S(r.address)) << r.text;
    }
}

TEST(WideIdEMailAddress, WriteOneAddress)
{
    const struct {
        const char *name;
        const char *address;
        const char *text;
    } rows[] = {
        {"", "a@x", "a@x"},
        {"a@x", "a@x", "a@x"},
        {"A@X", "a@x", "a@x"},           // the name is the address in other case
        {"Jo@X.org", "jo@x.ORG", "jo@x.ORG"},
        {"John Smith", "j@x", "John Smith <j@x>"},
        {"Иван", "i@x", "Иван <i@x>"},
        {"Smith, John", "j@x", "\"Smith, John\" <j@x>"},
        {"John Q. Public", "j@x", "\"John Q. Public\" <j@x>"},
        {"Say \"hi\"", "j@x", "\"Say \\\"hi\\\"\" <j@x>"},
        {"back\\slash", "j@x", "\"back\\\\slash\" <j@x>"},
    };
    for (const auto &r : rows) {
        TWideIdEMailAddressItem item;
        item.SetName(S(r.name));
        item.SetAddress(S(r.address));
        EXPECT_EQ(item.Text(), S(r.text)) << r.name;
        // What is written reads back as the same name and address.
        TWideIdEMailAddressItem back(item.Text());
        EXPECT_EQ(back.Address(), item.Address()) << r.text;
        // The name only reads back when the written text ends in '>'. A name equal to the address,
        // ignoring case, is written as the bare address and would parse back as an empty name.
        if (!QString(item.Text()).endsWith(u'>'))
            continue;
        EXPECT_EQ(back.Name(), item.Name()) << r.text;
    }
}

TEST(WideIdEMailAddress, UserAndDomain)
{
    TWideIdEMailAddressItem item(S("john@example.com"));
    EXPECT_EQ(item.User(), S("john"));
    EXPECT_EQ(item.Domain(), S("example.com"));
    item.SetDomain(S("example.org"));
    EXPECT_EQ(item.Address(), S("john@example.org"));
    item.SetUser(S("jane"));
    EXPECT_EQ(item.Address(), S("jane@example.org"));

    TWideIdEMailAddressItem local(S("postmaster"));
    EXPECT_EQ(local.User(), S("postmaster"));
    EXPECT_EQ(local.Domain(), QString());
    local.SetDomain(S("x.org"));
    EXPECT_EQ(local.Address(), S("postmaster@x.org"));
}

TEST(WideIdEMailAddress, ParseLists)
{
    const struct {
        const char *text;
        QStringList expected; // Text() of each item
    } rows[] = {
        {"\"Smith, John\" <j@x>, b@y", {S("\"Smith, John\" <j@x>"), S("b@y")}},
        {"Undisclosed:;", {}},
        {"undisclosed-recipients:;", {}},
        {"Team: a@x, b@y;, c@z", {S("a@x"), S("b@y"), S("c@z")}},
        {"a@x (Smith, J), b@y", {S("\"Smith, J\" <a@x>"), S("b@y")}},
        {"a@x,,  , b@y", {S("a@x"), S("b@y")}},
        {"a@x ) , b@y", {S("a@x"), S("b@y")}}, // a stray ")" does not swallow the rest
        {"John <j@x", {S("John <j@x>")}},
        {"  a@x  ", {S("a@x")}},
        {"Иван <i@x>,Пётр <p@y>", {S("Иван <i@x>"), S("Пётр <p@y>")}},
        {"a\\,b@x, c@z", {S("a\\,b@x"), S("c@z")}}, // an escaped comma separates nothing
        {"a@x, b\\", {S("a@x"), S("b\\")}},
        {"", {}},
    };
    for (const auto &r : rows) {
        TWideIdEMailAddressList list;
        // A stale item is added first, so each row also checks that SetEMailAddresses replaces the
        // list rather than appending to it.
        list.Add().SetAddress(S("stale@x"));
        list.SetEMailAddresses(S(r.text));
        QStringList got;
        for (int i = 0; i < list.Count(); ++i)
            got.append(list.Items(i).Text());
        EXPECT_EQ(got, r.expected) << r.text << " -> " << got.join(u'|').toStdString();
    }
}

TEST(WideIdEMailAddress, FindAndTrimHelpers)
{
    // Positions are 1-based and 0 means not found. Here '>' is the third character of "ab>c<", so
    // the result is 3.
    EXPECT_EQ(WideFindFirstOf(S("<>"), S("ab>c<")), 3);
    EXPECT_EQ(WideFindFirstOf(S("<>"), S("abc")), 0);
    EXPECT_EQ(WideFindFirstOf(S(""), S("abc")), 0);
    // The x in "  \tx " is preceded by two spaces and a tab, so the first character outside the
    // set is the fourth.
    EXPECT_EQ(WideFindFirstNotOf(S(" \t"), S("  \tx ")), 4);
    EXPECT_EQ(WideFindFirstNotOf(S(" "), S("   ")), 0);
    // With an empty set nothing is excluded, so the first character already matches and the answer
    // is 1.
    EXPECT_EQ(WideFindFirstNotOf(S(""), S("abc")), 1);
    EXPECT_EQ(WideFindFirstNotOf(S(""), S("")), 0);
    EXPECT_EQ(WideTrimChars(S("<> "), S(" <a@x> ")), S("a@x"));
    // Every character is in the set, so trimming leaves an empty QString.
    EXPECT_EQ(WideTrimChars(S("x"), S("xxx")), QString());
    // An empty set trims nothing, so the surrounding blanks stay.
    EXPECT_EQ(WideTrimChars(S(""), S(" a ")), S(" a "));
}
