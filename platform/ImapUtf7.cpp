/*
 * Converts folder names between QString and IMAP modified UTF-7. The encoder walks the UTF-16
 * units: it copies printable ASCII, writes "&" as "&-", and hands each maximal run of other units
 * to appendShift, which packs them into 6-bit digits. The decoder reverses this and rejects the
 * non-canonical forms listed in the header.
 */
#include "platform/ImapUtf7.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool isDirect(char16_t c)
{
    return c >= 0x20 && c <= 0x7e;
}

int sextetOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

void appendShift(QByteArray &out, const char16_t *units, qsizetype count)
{
    out += '&';
    quint32 bits = 0;
    int nbits = 0;
    for (qsizetype i = 0; i < count; ++i) {
        bits = (bits << 16) | units[i];
        nbits += 16;
        // Each 16-bit unit yields two or three digits, and 0, 2 or 4 bits carry over to the next
        // unit. For one unit, 16 bits give two digits and leave 4 bits.
        while (nbits >= 6) {
            nbits -= 6;
            out += kAlphabet[(bits >> nbits) & 0x3f];
        }
        // Drops the bits already written, so bits never holds more than 20 bits and the left shift
        // cannot overflow.
        bits &= (1u << nbits) - 1;
    }
    // Pads the leftover bits with zeros on the right. A single unit thus becomes three digits, or
    // 18 bits.
    if (nbits > 0)
        out += kAlphabet[(bits << (6 - nbits)) & 0x3f];
    out += '-';
}

} // namespace

QByteArray ImapUtf7Encode(const QString &Name)
{
    QByteArray out;
    out.reserve(Name.size() + 8);
    const char16_t *units = reinterpret_cast<const char16_t *>(Name.utf16());
    const qsizetype n = Name.size();
    qsizetype i = 0;
    while (i < n) {
        const char16_t c = units[i];
        if (c == u'&') {
            out += "&-";
            ++i;
        } else if (isDirect(c)) {
            out += char(c);
            ++i;
        } else {
            // Groups the whole run into one shift, because the decoder rejects two shifts that
            // directly follow each other.
            qsizetype j = i;
            while (j < n && !isDirect(units[j]))
                ++j;
            appendShift(out, units + i, j - i);
            i = j;
        }
    }
    return out;
}

bool ImapUtf7Decode(const QByteArray &Text, QString *Name)
{
    QString out;
    out.reserve(Text.size());
    const qsizetype n = Text.size();
    bool lastWasShift = false;
    qsizetype i = 0;
    while (i < n) {
        const char c = Text[i];
        // Bytes of 0x80 and above also fail here, since the char is read as unsigned.
        if (!isDirect(char16_t(static_cast<unsigned char>(c))))
            return false;
        if (c != '&') {
            out += QChar(c);
            lastWasShift = false;
            ++i;
            continue;
        }
        ++i;
        if (i < n && Text[i] == '-') { // "&-" is the ampersand itself
            out += QChar('&');
            lastWasShift = false;
            ++i;
            continue;
        }
        if (lastWasShift)
            return false; // two shifts in a row must have been one
        quint32 bits = 0;
        int nbits = 0;
        qsizetype decodedUnits = 0;
        char16_t pendingHigh = 0;
        while (i < n && Text[i] != '-') {
            const int v = sextetOf(Text[i]);
            if (v < 0)
                return false;
            bits = (bits << 6) | quint32(v);
            nbits += 6;
            if (nbits >= 16) {
                nbits -= 16;
                const char16_t unit = char16_t((bits >> nbits) & 0xffff);
                bits &= (1u << nbits) - 1;
                ++decodedUnits;
                if (pendingHigh) {
                    // A high surrogate must be followed at once by a low one, within the same
                    // shift.
                    if (unit < 0xdc00 || unit > 0xdfff)
                        return false;
                    out += QChar(pendingHigh);
                    out += QChar(unit);
                    pendingHigh = 0;
                } else if (unit >= 0xd800 && unit <= 0xdbff) {
                    pendingHigh = unit;
                } else if (unit >= 0xdc00 && unit <= 0xdfff) {
                    return false;
                } else {
                    if (isDirect(unit))
                        return false; // printable ASCII must stand for itself
                    out += QChar(unit);
                }
            }
            ++i;
        }
        if (i >= n)
            return false; // unterminated shift
        ++i;              // the closing "-"
        // Six or more leftover bits mean a surplus digit, and non-zero leftover bits mean the
        // padding was not zero. For one unit, 18 bits are read, 16 are used, and 2 zero bits
        // remain.
        if (decodedUnits == 0 || pendingHigh || nbits >= 6 || bits != 0)
            return false;
        lastWasShift = true;
    }
    *Name = out;
    return true;
}
