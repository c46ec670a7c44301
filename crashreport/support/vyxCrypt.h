#pragma once
// The crash reporter's cipher and Base64: Blowfish (16 rounds, the published initial tables,
// keyed per call) for stored passwords and debug information, and RFC 4648 Base64 for mail
// attachments, SMTP and HTTP logins and stored account settings. No Qt, no exceptions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

// The published initial P-array and S-boxes: the hexadecimal digits of pi's fraction, in order.
extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];

// One keyed cipher. The key is any number of bytes, taken cyclically (only the first 72 count);
// an empty key leaves the initial tables unkeyed.
class TBlowfish {
public:
    explicit TBlowfish(std::string_view key);
    void Encipher(uint32_t &left, uint32_t &right) const;
    void Decipher(uint32_t &left, uint32_t &right) const;

private:
    uint32_t F(uint32_t x) const;
    uint32_t P[18];
    uint32_t S[4][256];
};

// Processes len bytes in place, block by block (8 bytes); a tail shorter than a block is left
// as it is in every mode.
// - initialValue 0: ECB, enciphering or deciphering by encrypt; the block's two words are read
//   big-endian (standard Blowfish on bytes), or as little-endian words when noSwap is set.
// - otherwise counter mode: the 8 bytes of initialValue (little-endian) form a counter, raised
//   as a big-endian number before each block; the enciphered counter is XORed into the block.
//   Both directions are that same operation, so encrypt does not matter there.
void CryptBuf(void *buffer, size_t len, bool encrypt, bool noSwap, uint64_t initialValue,
              std::string_view key);

// ECB on little-endian words over the whole string (its tail under 8 bytes stays as it is).
void EncryptBuf(std::string &s, std::string_view key);
void DecryptBuf(std::string &s, std::string_view key);

// For stored passwords: pads s to whole blocks (n bytes of value n, n = 1..8, so that no byte
// stays in clear) and enciphers it; ECB on big-endian words when initialValue is 0, else counter
// mode. DecryptStr reverses it and removes the padding; text whose last byte is no valid padding
// is left as deciphered.
void EncryptStr(std::string &s, std::string_view key, uint64_t initialValue);
void DecryptStr(std::string &s, std::string_view key, uint64_t initialValue);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64EncodeBuf(const void *buffer, size_t len);
std::string Base64Encode(std::string_view s);
// '' for an empty string, a length that is not a multiple of 4, a character outside the
// alphabet or an "=" anywhere but at the end of the last group (the reporter decodes server
// replies, which are outside input).
std::string Base64Decode(std::string_view s);

} // namespace vyx
