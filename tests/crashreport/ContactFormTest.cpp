// The contact page's address check and sender line.
#include "crashreport/ui/vyxContactForm.h"

#include <gtest/gtest.h>

using namespace vyx;

TEST(ContactFormTest, PlausibleAddresses)
{
    for (const char *good : {"a@b.c", "a+x_y-z@b.c", "Ann.Lee@mail.example.org", "a1@b-2.c3"})
        EXPECT_TRUE(IsPlausibleMailAddress(good)) << good;
    // Rejected: a domain with no dot, spaces, a leading or trailing dot, two @ signs, non-ASCII
    // letters, commas, and whitespace at either end.
    for (const char *bad : {"a.b@c", "a b@c.d", "@b.c", "a@.b.c", ".a@b.c", "a@b.c.", "a@b@c.d", " a@b.c",
                            "a@b.c ", "", "a", "a@", "a@b", "a@b.c\t", "ä@b.c", "a,b@c.d"})
        EXPECT_FALSE(IsPlausibleMailAddress(bad)) << '"' << bad << '"';
}

TEST(ContactFormTest, SenderLineWithAndWithoutName)
{
    EXPECT_EQ(MailFromText("Ann", "a@b.c"), "Ann <a@b.c>");
    // An address alone is kept.
    EXPECT_EQ(MailFromText("", "a@b.c"), "<a@b.c>");
    EXPECT_EQ(MailFromText("  ", "a@b.c"), "<a@b.c>");
    // With no address there is no sender line, even when a name is given.
    EXPECT_EQ(MailFromText("Ann", ""), "");
}
