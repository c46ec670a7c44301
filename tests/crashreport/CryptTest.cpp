// Blowfish against published vectors and pi, its three modes, the password padding, Base64.
#include "crashreport/support/vyxCrypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using namespace vyx;

namespace {

// Turns each pair of hex digits into one byte, so "4EF9" gives the bytes 0x4E and 0xF9. A trailing
// odd digit is dropped by the i + 1 bound.
std::string FromHex(std::string_view hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Writes each byte as two upper-case digits, spelled as the published vectors are. The cast to
// uint8_t keeps a negative char such as -1 from printing as FFFFFFFF, and the three-char buffer
// holds the two digits and the terminator.
std::string ToHex(std::string_view bytes)
{
    std::string out;
    char two[3];
    for (char c : bytes) {
        snprintf(two, sizeof two, "%02X", uint8_t(c));
        out += two;
    }
    return out;
}

// Enciphers the buffer in place with a zero counter. PublishedVectors checks this exact call
// against the published single-block results, so the other tests use it as the reference Blowfish
// block.
std::string EcbEncipher(std::string block, std::string_view key)
{
    CryptBuf(block.data(), block.size(), true, false, 0, key);
    return block;
}

// The fraction of pi in 32-bit words, summed exactly from the Bailey-Borwein-Plouffe series
// pi = sum over k of 16^-k (4/(8k+1) - 2/(8k+4) - 1/(8k+5) - 1/(8k+6)), in fixed point with a
// few guard words for the truncation of each term.
std::vector<uint32_t> PiFractionWords(size_t count)
{
    // The four extra words absorb the rounding down of every divided term, which only disturbs the
    // last few words; they are dropped on return.
    const size_t words = count + 4; // fraction words; index 0 holds the integer part
    // The positive term and the three negative terms go into separate sums, so add only ever adds
    // and needs no signs. The two sums are subtracted once at the end.
    std::vector<uint32_t> plus(words + 1), minus(words + 1);
    auto add = [&](std::vector<uint32_t> &acc, uint32_t numerator, size_t k, uint32_t divisor) {
        // numerator * 2^(-4k) sits in word 4k/32, or as 2^(32 - r) units one word further on.
        size_t start = 4 * k / 32, r = 4 * k % 32;
        // Worked example: k = 9 gives 4k = 36, so start = 1 and r = 4, and the term is placed as
        // numerator << 28 in word 2, since 2^-36 is 2^28 units of 2^-64. With the numerator at
        // most 4 and the shift at most 31, the value fits in 64 bits.
        uint64_t top = uint64_t(numerator) << (r == 0 ? 0 : 32 - r);
        if (r != 0)
            ++start;
        uint64_t rem = 0;
        // Long division runs from the term's first word down to the last. Each word's quotient is
        // added at word i, and the remainder moves on, shifted up 32 bits, to the next less
        // significant word.
        for (size_t i = start; i <= words; ++i) {
            uint64_t cur = (rem << 32) | (i == start ? top : 0);
            uint64_t q = cur / divisor;
            rem = cur % divisor;
            // Carries run towards index 0, the more significant end. The first quotient can exceed
            // 32 bits when top does, and the carry takes its high part.
            for (size_t j = i; q != 0; --j) {
                uint64_t sum = uint64_t(acc[j]) + q;
                acc[j] = uint32_t(sum);
                q = sum >> 32;
            }
        }
    };
    // Terms are added until 16^-k starts past the last word; for count words, k runs up to 8 *
    // (count + 4) + 7.
    for (size_t k = 0; 4 * k / 32 <= words; ++k) {
        add(plus, 4, k, uint32_t(8 * k + 1));
        add(minus, 2, k, uint32_t(8 * k + 4));
        add(minus, 1, k, uint32_t(8 * k + 5));
        add(minus, 1, k, uint32_t(8 * k + 6));
    }
    std::vector<uint32_t> pi(words + 1);
    int64_t borrow = 0;
    // Subtracts from the least significant word upwards, adding 2^32 and borrowing whenever a word
    // goes negative.
    for (size_t i = words + 1; i-- > 0;) {
        int64_t d = int64_t(plus[i]) - int64_t(minus[i]) - borrow;
        borrow = d < 0;
        pi[i] = uint32_t(d + (borrow << 32));
    }
    // An integer part of 3 shows that the sums and the borrow chain came out right.
    EXPECT_EQ(pi[0], 3u);
    // Drops the integer word and the four guard words, returning only the first count fraction
    // words.
    return std::vector<uint32_t>(pi.begin() + 1, pi.begin() + 1 + long(count));
}

} // namespace

TEST(BlowfishTest, PublishedVectors)
{
    struct {
        const char *Key, *Plain, *Cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    };
    // Each vector is checked both ways: the cipher must match, and the same call with false as its
    // third argument must give the plain block back.
    for (const auto &c : cases) {
        std::string key = FromHex(c.Key);
        std::string cipher = EcbEncipher(FromHex(c.Plain), key);
        EXPECT_EQ(ToHex(cipher), c.Cipher) << c.Key;
        CryptBuf(cipher.data(), cipher.size(), false, false, 0, key);
        EXPECT_EQ(ToHex(cipher), c.Plain) << c.Key;
    }
}

TEST(BlowfishTest, InitialTablesAreTheDigitsOfPi)
{
    // The 18 P words and then the 4 × 256 S-box words are taken in that order from pi's fraction.
    // The first word is checked on its own before the long comparison.
    std::vector<uint32_t> pi = PiFractionWords(18 + 4 * 256);
    ASSERT_EQ(pi[0], 0x243F6A88u);
    for (size_t i = 0; i < 18; ++i)
        ASSERT_EQ(kBlowfishInitP[i], pi[i]) << "P[" << i << "]";
    for (size_t box = 0; box < 4; ++box)
        for (size_t i = 0; i < 256; ++i)
            ASSERT_EQ(kBlowfishInitS[box][i], pi[18 + 256 * box + i])
                << "S" << box << "[" << i << "]";
}

TEST(BlowfishTest, LittleEndianEcbLeavesTheTailAndComesBack)
{
    const std::string plain = "password1234"; // 12 bytes: one block and a 4-byte tail
    std::string s = plain;
    // EncryptBuf works on whole blocks only, so the 4-byte tail must come out unchanged.
    EncryptBuf(s, "key");
    EXPECT_NE(s.substr(0, 8), plain.substr(0, 8));
    EXPECT_EQ(s.substr(8), "1234");
    // Words as they lie in memory: the big-endian cipher on each word's bytes reversed.
    std::string swapped = plain.substr(0, 8);
    // Reversing the bytes within each 4-byte word turns the in-memory order into the big-endian
    // order the reference call expects. The same swaps after enciphering turn the result back.
    std::swap(swapped[0], swapped[3]);
    std::swap(swapped[1], swapped[2]);
    std::swap(swapped[4], swapped[7]);
    std::swap(swapped[5], swapped[6]);
    swapped = EcbEncipher(swapped, "key");
    std::swap(swapped[0], swapped[3]);
    std::swap(swapped[1], swapped[2]);
    std::swap(swapped[4], swapped[7]);
    std::swap(swapped[5], swapped[6]);
    EXPECT_EQ(s.substr(0, 8), swapped);
    DecryptBuf(s, "key");
    EXPECT_EQ(s, plain);
}

TEST(BlowfishTest, CounterModeIsOneKeystreamWhicheverTheFlag)
{
    const std::string plain = "seventeen bytes!!";
    // On this little-endian host the top byte 0xFF of the uint64 is stored last, which makes it
    // the counter's last byte.
    const uint64_t iv = 0xFF00000000000000ull; // bytes 00 .. 00 FF: the first step carries
    std::string a = plain, b = plain;
    CryptBuf(a.data(), a.size(), true, false, iv, "account");
    CryptBuf(b.data(), b.size(), false, false, iv, "account");
    // Counter mode XORs a keystream, so enciphering and deciphering give the same bytes, and a
    // second pass restores the text.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.substr(16), "!") << "the tail stays";
    CryptBuf(a.data(), a.size(), false, false, iv, "account");
    EXPECT_EQ(a, plain);

    // The keystream is the enciphered counter 00..01 00, then 00..01 01, big-endian.
    std::string zeros(16, '\0');
    // XORing zeros leaves the bare keystream, which can then be compared block by block with the
    // enciphered counter values.
    CryptBuf(zeros.data(), zeros.size(), false, false, iv, "account");
    EXPECT_EQ(zeros.substr(0, 8), EcbEncipher(FromHex("0000000000000100"), "account"));
    EXPECT_EQ(zeros.substr(8), EcbEncipher(FromHex("0000000000000101"), "account"));
}

TEST(BlowfishTest, PasswordsArePaddedSoNoByteStaysClear)
{
    for (uint64_t iv : {uint64_t(0), uint64_t(0x0123456789ABCDEFull)}) {
        for (size_t len = 0; len <= 17; ++len) {
            const std::string plain = std::string("correct horse battery").substr(0, len);
            std::string s = plain;
            EncryptStr(s, "server", iv);
            // Padding adds 1 to 8 bytes: a length of 0 gives 8, 7 gives 8, 8 gives 16 and 17 gives
            // 24. Even a whole number of blocks gets one full block of padding.
            EXPECT_EQ(s.size(), (len / 8 + 1) * 8) << len;
            size_t tail = len % 8;
            // Unlike with EncryptBuf, the last partial block must not stay readable. At lengths 0
            // and 8 there is no partial block to check.
            if (tail > 0) {
                EXPECT_NE(s.substr(len - tail, tail), plain.substr(len - tail))
                    << "tail in clear at " << len;
            }
            DecryptStr(s, "server", iv);
            EXPECT_EQ(s, plain) << len << " iv " << iv;
        }
    }
}

TEST(BlowfishTest, DecryptStrKeepsTextWithoutValidPadding)
{
    auto enciphered = [](const std::string &plain) { return EcbEncipher(plain, "k"); };
    struct {
        const char *Name;
        std::string Stored, Expected;
    } cases[] = {
        {"last byte 9", enciphered(std::string("abcdefg\x09", 8)), std::string("abcdefg\x09", 8)},
        {"last byte 0", enciphered(std::string("abcdefg\0", 8)), std::string("abcdefg\0", 8)},
        {"padding bytes differ", enciphered("abcde\x02\x03\x03"), "abcde\x02\x03\x03"},
        {"padding longer than the text", "\x05\x05\x05", "\x05\x05\x05"},
        {"padding exactly the text", "\x03\x03\x03", ""},
        {"one whole block of padding", enciphered(std::string(8, '\x08')), ""},
        {"empty", "", ""},
    };
    // Each stored text is deciphered and kept whole when its last byte is no valid padding count
    // or the bytes before it disagree. The 3-byte cases are shorter than a block, so only the
    // padding check applies to them. Comparing in hex shows embedded zeros and control bytes in
    // failure messages.
    for (const auto &c : cases) {
        std::string s = c.Stored;
        DecryptStr(s, "k", 0);
        EXPECT_EQ(ToHex(s), ToHex(c.Expected)) << c.Name;
    }
}

TEST(Base64Test, Rfc4648Vectors)
{
    struct {
        const char *Plain, *Coded;
    } cases[] = {
        {"f", "Zg=="},     {"fo", "Zm8="},       {"foo", "Zm9v"},         {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    EXPECT_EQ(Base64Encode(""), "");
    // Every vector is checked both ways. The 256-byte round trip covers each byte value, and
    // "\xFB\xFF" reaches the last two alphabet characters, '+' and '/'.
    for (const auto &c : cases) {
        EXPECT_EQ(Base64Encode(c.Plain), c.Coded);
        EXPECT_EQ(Base64Decode(c.Coded), c.Plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
    EXPECT_EQ(Base64Encode("\xFB\xFF"), "+/8=");
}

TEST(Base64Test, MalformedInputGivesNothing)
{
    const char *cases[] = {
        "",         // nothing
        "Zm9",      // not a multiple of 4
        "Zm9vY",    // likewise (5 characters)
        "Zm9v\r\n", // a line break
        "Zm9-",     // the URL-safe alphabet
        "Zm9_",
        "Zm\x80v",  // a byte outside ASCII
        "Zm8=Zm8=", // "=" in the middle
        "Zm=v",     // "=" before a character
        "Z===",     // too much padding
        "====",
        "Zm9v Zm9v ",
    };
    // The decoder is strict: each of these inputs gives an empty string rather than a partial
    // result.
    for (const char *c : cases)
        EXPECT_EQ(Base64Decode(c), "") << c;
}
