// The mail writer's pieces that the server tests cannot see one by one.

#include "crashreport/deliver/vyxMime.h"

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// The bytes of one "=?UTF-8?Q?...?=" word.
std::string DecodeWord(const std::string &Word)
{
    // Checks the prefix and suffix first, so a malformed word is reported with its text before the
    // slicing below runs.
    EXPECT_EQ(Word.rfind("=?UTF-8?Q?", 0), 0u) << Word;
    EXPECT_EQ(Word.substr(Word.size() - 2), "?=") << Word;
    // Strips the 10-character prefix "=?UTF-8?Q?" and the 2-character suffix "?=", leaving only
    // the encoded text.
    const std::string text = Word.substr(10, Word.size() - 12);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '=') {
            // Each "=XY" pair is two hex digits naming one byte; adding 2 here plus the loop's ++i
            // skips the '=' and both digits. Any other character, '_' included, is copied as it
            // stands.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    return out;
}

// Counts the trailing continuation bytes (10xxxxxx), then checks that the lead byte before them
// wants exactly that many: 3 from 0xF0, 2 from 0xE0, 1 from 0xC0, none below. For example, an
// ending of 0xE2 0x82 gives continuation 1 but need 2, so it returns false.
bool EndsOnWholeCharacter(const std::string &Bytes)
{
    size_t i = Bytes.size();
    size_t continuation = 0;
    while (i > 0 && (static_cast<unsigned char>(Bytes[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    // Only continuation bytes were found: only the empty string counts as whole.
    if (i == 0)
        return continuation == 0;
    const auto lead = static_cast<unsigned char>(Bytes[i - 1]);
    const size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    return need == continuation;
}

TEST(MailTextTest, SubjectWords)
{
    EXPECT_EQ(EncodeHeaderWords("bug report"), "=?UTF-8?Q?bug=20report?=");
    EXPECT_EQ(EncodeHeaderWords(""), "=?UTF-8?Q?" "?=");
    // '_', '=' and '?' are written as hex too, because each has a meaning inside an encoded word.
    EXPECT_EQ(EncodeHeaderWords("a_b=c?"), "=?UTF-8?Q?a=5Fb=3Dc=3F?=");

    // A long subject folds into words of at most 75 characters, none splitting a character.
    std::string subject;
    // Thirty repeats make the subject too long for one word, so the folding path runs.
    for (int i = 0; i < 30; ++i)
        subject += "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac ";
    // The second argument is the line break placed between words; each fold is that break followed
    // by a space.
    const std::string encoded = EncodeHeaderWords(subject, "\r\n");
    std::string joined;
    size_t start = 0;
    int words = 0;
    while (start < encoded.size()) {
        size_t end = encoded.find("\r\n ", start);
        const std::string word = encoded.substr(start, end == std::string::npos ? end : end - start);
        EXPECT_LE(word.size(), 75u);
        const std::string bytes = DecodeWord(word);
        EXPECT_TRUE(EndsOnWholeCharacter(bytes)) << word;
        joined += bytes;
        ++words;
        // Adding 3 skips the CR, the LF and the space of the fold.
        start = end == std::string::npos ? encoded.size() : end + 3;
    }
    EXPECT_GT(words, 1);
    // Joining the decoded words must give back the subject byte for byte, so a fold neither drops
    // nor adds anything.
    EXPECT_EQ(joined, subject);
}

TEST(MailTextTest, LineEndsAndAddresses)
{
    // LF, CRLF and a bare CR each become one target ending; a CRLF is not counted as two endings.
    EXPECT_EQ(NormaliseLineEnds("a\nb\r\nc\rd\n", "\r\n"), "a\r\nb\r\nc\r\nd\r\n");
    EXPECT_EQ(NormaliseLineEnds("a\r\n\r\nb", "\n"), "a\n\nb");
    EXPECT_EQ(BareAddress("Ann Smith <ann@x.test>"), "ann@x.test");
    EXPECT_EQ(BareAddress(" ann@x.test "), "ann@x.test");
    // The day of the month has no leading zero, and the zone is written as +0000.
    EXPECT_EQ(MailDateText(0), "Thu, 1 Jan 1970 00:00:00 +0000");
    EXPECT_NE(MailMessageId(), MailMessageId());
}

} // namespace
