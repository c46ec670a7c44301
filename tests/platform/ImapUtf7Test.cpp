#include "platform/ImapUtf7.h"
#include "platform/MaildirNames.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char16_t *name;
    const char *encoded;
};

// Canonical pairs: each must encode to exactly this and decode back.
const Case kCases[] = {
    {u"", ""},
    {u"INBOX", "INBOX"},
    {u"Sent Items", "Sent Items"},
    {u"&", "&-"},
    {u"Tom & Jerry", "Tom &- Jerry"},
    {u"&&", "&-&-"},
    {u"Entwürfe", "Entw&APw-rfe"},
    {u"ü", "&APw-"},
    {u"Отправленные", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"},
    {u"日本語", "&ZeVnLIqe-"},
    {u"~peter/mail/日本語/台北", "~peter/mail/&ZeVnLIqe-/&U,BTFw-"},
    {u"a\u00e9b\u00e8c", "a&AOk-b&AOg-c"},
    {u"\U0001F600", "&2D3eAA-"},               // a surrogate pair in one shift
    {u"x\u00e9&\u00e8", "x&AOk-&-&AOg-"},      // "&-" between two shifts
    {u"tab\tend", "tab&AAk-end"},               // control characters are not printable
    {u"\u00e9\u00e8\u00ea", "&AOkA6ADq-"},      // three units: 48 bits, no padding
};

TEST(ImapUtf7, CanonicalPairsEncodeAndDecode)
{
    for (const Case &c : kCases) {
        const QString name = QString::fromUtf16(c.name);
        EXPECT_EQ(ImapUtf7Encode(name), QByteArray(c.encoded)) << c.encoded;
        QString decoded = QStringLiteral("unchanged");
        EXPECT_TRUE(ImapUtf7Decode(c.encoded, &decoded)) << c.encoded;
        EXPECT_EQ(decoded, name) << c.encoded;
    }
}

TEST(ImapUtf7, RejectsNonCanonicalAndBrokenText)
{
    const char *bad[] = {
        "&",            // unterminated
        "&AOk",         // unterminated shift
        "&-&",          // lone "&" at the end
        "&AGE-",        // encodes "a", which must stand for itself
        "&AOk-&AOg-",   // two shifts in a row must be one
        "&AOl-",        // non-zero padding bits
        "&AO-",         // a partial code unit
        "&2D0-",        // a high surrogate with no low one
        "&3AA-",        // a lone low surrogate
        "&2D3YPQ-",     // high surrogate followed by another high surrogate
        "&A*k-",        // not base64
        "&AOk/-",       // "/" is not in the modified alphabet
        "caf\xc3\xa9",  // 8-bit bytes
        "tab\tname",    // a control character
        "&=-",
    };
    for (const char *text : bad) {
        QString out = QStringLiteral("unchanged");
        EXPECT_FALSE(ImapUtf7Decode(text, &out)) << text;
        EXPECT_EQ(out, QStringLiteral("unchanged")) << text;
    }
}

TEST(ImapUtf7, EveryBmpCharacterRoundTrips)
{
    // All code units but the surrogates, in runs long enough to exercise every bit offset.
    QString all;
    for (char32_t c = 1; c < 0x10000; ++c)
        if (c < 0xd800 || c > 0xdfff)
            all += QChar(char16_t(c));
    for (qsizetype start = 0; start < all.size(); start += 997) {
        const QString piece = all.mid(start, 997);
        QString back;
        ASSERT_TRUE(ImapUtf7Decode(ImapUtf7Encode(piece), &back)) << start;
        ASSERT_EQ(back, piece) << start;
    }
}

TEST(MaildirNames, FolderNamesEscapeSeparatorsAndDecode)
{
    struct NameCase {
        const char16_t *name;
        const char *component;
    };
    const NameCase cases[] = {
        {u"Work", "Work"},
        {u"v1.2", "v1\\2e2"},
        {u"a/b", "a\\2fb"},
        {u"back\\slash", "back\\5cslash"},
        {u"~home", "\\7ehome"},
        {u"mid~dle", "mid~dle"},
        {u"Entwürfe.alt", "Entw&APw-rfe\\2ealt"},
        {u"..", "\\2e\\2e"},
    };
    for (const NameCase &c : cases) {
        const QString name = QString::fromUtf16(c.name);
        EXPECT_EQ(MaildirEncodeName(name), QByteArray(c.component)) << c.component;
        EXPECT_EQ(MaildirDecodeName(c.component), name) << c.component;
    }
    // A UTF-8 name written by another tool still reads.
    EXPECT_EQ(MaildirDecodeName("Entw\xc3\xbcrfe"), QStringLiteral("Entwürfe"));
    EXPECT_EQ(MaildirSplitDir(".Work.v1\\2e2"), (QList<QByteArray>{"Work", "v1\\2e2"}));
    EXPECT_TRUE(MaildirSplitDir(".").isEmpty());
    EXPECT_TRUE(MaildirSplitDir("..").isEmpty());
    EXPECT_TRUE(MaildirSplitDir(".a..b").isEmpty());
    EXPECT_TRUE(MaildirSplitDir("Work").isEmpty());
}

TEST(MaildirNames, FlagsAndStateBits)
{
    struct FlagCase {
        bool inNew;
        const char *suffix;
        std::uint32_t state;
    };
    const FlagCase cases[] = {
        {true, "", 0x0002},
        {true, ":2,", 0x0002},
        {true, ":2,S", 0x0000},    // flags count in new/ too (as delivery agents write them)
        {true, ":2,FS", 0x0800},
        {true, ":2,F", 0x0802},
        {false, "", 0x0002},
        {false, ":2,", 0x0002},
        {false, ":2,S", 0x0000},
        {false, ":2,RS", 0x0100},
        {false, ":2,FS", 0x0800},
        {false, ":2,F", 0x0802},
        {false, ":2,DFPRST", 0x0908}, // D is a draft: the unsent bit
        {false, ":2,DS", 0x0008},
        {false, ":1,S", 0x0002}, // experimental info: no flags
    };
    for (const FlagCase &c : cases)
        EXPECT_EQ(MaildirStateFromName(c.inNew, c.suffix), c.state) << c.suffix;

    EXPECT_EQ(MaildirChangeFlags(":2,", "S", ""), QByteArray(":2,S"));
    EXPECT_EQ(MaildirChangeFlags(":2,FS", "R", "S"), QByteArray(":2,FR"));
    EXPECT_EQ(MaildirChangeFlags(":2,DT", "S", ""), QByteArray(":2,DST"));
    EXPECT_EQ(MaildirChangeFlags("", "S", ""), QByteArray(":2,S"));
    // Letters this program does not own are kept.
    EXPECT_EQ(MaildirSuffixForState(":2,DPT", 0x0800 | 0x0100 | 0x0008), QByteArray(":2,DFPRST"));
    EXPECT_EQ(MaildirSuffixForState(":2,PT", 0x0008), QByteArray(":2,DPST"));
    EXPECT_EQ(MaildirSuffixForState(":2,FRS", 0x0002), QByteArray(":2,"));
    EXPECT_TRUE(MaildirIsTrashed(":2,ST"));
    EXPECT_FALSE(MaildirIsTrashed(":2,S"));
    EXPECT_FALSE(MaildirIsTrashed(":1,T"));

    const TMaildirFileName fn = MaildirSplitFileName("1700000000.M1P2.host,S=1234:2,S");
    EXPECT_EQ(fn.Uniq, QByteArray("1700000000.M1P2.host,S=1234"));
    EXPECT_EQ(fn.Suffix, QByteArray(":2,S"));
    EXPECT_NE(MaildirNewUniq(), MaildirNewUniq());
    EXPECT_FALSE(MaildirNewUniq().contains('/'));
    EXPECT_FALSE(MaildirNewUniq().contains(':'));
}

} // namespace
