/*
 * Converts folder names to and from Maildir++ directory components, splits and rewrites message
 * file names, maps their flag letters to store state bits, and makes and recognizes unique parts.
 * Encoding runs a name through IMAP modified UTF-7 and then hex-escapes the characters that would
 * break the directory syntax; decoding removes the escapes first and then the UTF-7, the mirror of
 * that order. The state helpers touch only the letters after ":2,", through MaildirChangeFlags,
 * which keeps them sorted and free of duplicates.
 */
#include "platform/MaildirNames.h"

#include "platform/ImapUtf7.h"

#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The store state bits that file-name flags carry; MaildirStateFromName and MaildirSuffixForState
// must map them the same way, or a round trip through a file name would change a message's state.
const std::uint32_t kUnread = 0x0002;
const std::uint32_t kUnsent = 0x0008;
const std::uint32_t kReplied = 0x0100;
const std::uint32_t kFlagged = 0x0800;

// -1 marks a character that is not a hex digit, which MaildirDecodeName takes as "no escape here".
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes the byte as a backslash and two lowercase hex digits, high half first: '.' (0x2e) becomes
// "\2e". The unsigned cast keeps bytes above 0x7f from giving wrong digits.
void appendEscaped(QByteArray &out, char c)
{
    static const char digits[] = "0123456789abcdef";
    out += '\\';
    out += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
    out += digits[static_cast<unsigned char>(c) & 0xf];
}

} // namespace

QByteArray MaildirEncodeName(const QString &Name)
{
    const QByteArray utf7 = ImapUtf7Encode(Name);
    QByteArray out;
    out.reserve(utf7.size() + 4);
    for (qsizetype i = 0; i < utf7.size(); ++i) {
        const char c = utf7[i];
        // Escaping the backslash too keeps a literal one from being read back as an escape; "~"
        // only counts at the start. Example: "A.B" becomes "A\2eB".
        if (c == '.' || c == '/' || c == '\\' || (i == 0 && c == '~'))
            appendEscaped(out, c);
        else
            out += c;
    }
    return out;
}

QString MaildirDecodeName(const QByteArray &Component)
{
    QByteArray raw;
    raw.reserve(Component.size());
    for (qsizetype i = 0; i < Component.size(); ++i) {
        const char c = Component[i];
        // An escape needs two hex digits after the backslash, and i + 2 < size makes sure both
        // exist; any other backslash is copied as it is. Example: "A\2eB" gives "A.B".
        if (c == '\\' && i + 2 < Component.size() && hexValue(Component[i + 1]) >= 0
            && hexValue(Component[i + 2]) >= 0) {
            raw += char(hexValue(Component[i + 1]) * 16 + hexValue(Component[i + 2]));
            i += 2;
        } else {
            raw += c;
        }
    }
    QString name;
    if (ImapUtf7Decode(raw, &name))
        return name;
    return QString::fromUtf8(raw);
}

QList<QByteArray> MaildirSplitDir(const QByteArray &Dir)
{
    // Besides a missing leading dot this rejects "", "." and ".."; ".A..B" or a trailing dot split
    // into an empty component and are rejected below.
    if (Dir.size() < 2 || Dir[0] != '.' || Dir == "..")
        return {};
    const QList<QByteArray> parts = Dir.mid(1).split('.');
    for (const QByteArray &p : parts)
        if (p.isEmpty())
            return {};
    return parts;
}

TMaildirFileName MaildirSplitFileName(const QByteArray &FileName)
{
    // The suffix keeps its colon: "x:2,S" gives {"x", ":2,S"}; a name without a colon is all
    // unique part.
    const qsizetype colon = FileName.indexOf(':');
    if (colon < 0)
        return {FileName, QByteArray()};
    return {FileName.left(colon), FileName.mid(colon)};
}

QByteArray MaildirFlags(const QByteArray &Suffix)
{
    if (!Suffix.startsWith(":2,"))
        return {};
    return Suffix.mid(3);
}

QByteArray MaildirChangeFlags(const QByteArray &Suffix, const QByteArray &Set, const QByteArray &Clear)
{
    // The flags of a suffix that is not ":2,..." come out empty, so such a suffix is replaced
    // whole. Set is applied after Clear, so a letter in both ends up set. Example: ":2,SF" with
    // Set "R" and Clear "F" gives ":2,RS".
    QByteArray flags = MaildirFlags(Suffix);
    QByteArray kept;
    for (char c : flags)
        if (!Clear.contains(c) && !kept.contains(c))
            kept += c;
    for (char c : Set)
        if (!kept.contains(c))
            kept += c;
    std::sort(kept.begin(), kept.end());
    return ":2," + kept;
}

std::uint32_t MaildirStateFromName(bool, const QByteArray &Suffix)
{
    const QByteArray flags = MaildirFlags(Suffix);
    std::uint32_t state = 0;
    // Unread is the absence of "S", so a file with no ":2," suffix reads as unread with no other
    // state.
    if (!flags.contains('S'))
        state |= kUnread;
    if (flags.contains('R'))
        state |= kReplied;
    if (flags.contains('F'))
        state |= kFlagged;
    if (flags.contains('D'))
        state |= kUnsent;
    return state;
}

QByteArray MaildirSuffixForState(const QByteArray &Suffix, std::uint32_t State)
{
    // Each of the four letters lands in exactly one of set and clear, so all four follow State.
    // Example: unread and flagged on ":2,ST" give set "F", clear "SRD", result ":2,FT".
    QByteArray set, clear;
    (State & kUnread ? clear : set) += 'S';
    (State & kReplied ? set : clear) += 'R';
    (State & kFlagged ? set : clear) += 'F';
    (State & kUnsent ? set : clear) += 'D';
    return MaildirChangeFlags(Suffix, set, clear);
}

bool MaildirIsTrashed(const QByteArray &Suffix)
{
    return MaildirFlags(Suffix).contains('T');
}

QByteArray MaildirNewUniq()
{
    static std::atomic<unsigned> sequence{0};
    // Worked out once per process. "/" would make a path and ":" would start the suffix, so both
    // are escaped; a failing or empty gethostname gives "localhost".
    static const QByteArray host = [] {
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
            return QByteArray("localhost");
        QByteArray h(buf);
        h.replace("/", "\\057");
        h.replace(":", "\\072");
        return h;
    }();
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // Time, pid, a per-process counter and 64 random bits (in hex) keep two names apart even when
    // made in the same microsecond.
    const quint64 random = QRandomGenerator::system()->generate64();
    return QByteArray::number(qint64(tv.tv_sec)) + ".M" + QByteArray::number(qint64(tv.tv_usec)) + "P"
           + QByteArray::number(::getpid()) + "Q" + QByteArray::number(++sequence) + "R"
           + QByteArray::number(random, 16) + "." + host;
}

bool MaildirIsOwnUniq(const QByteArray &Name)
{
    // "<digits>.M<digits>P<digits>Q<digits>R<hex digits>." and the host.
    qsizetype p = 0;
    // Consumes a run of digits (hex digits too when Hex) and is true when the run is not empty;
    // letter moves past one character even on a mismatch, which ends the chain anyway.
    auto digits = [&](bool Hex) {
        const qsizetype start = p;
        while (p < Name.size() && (std::isdigit(static_cast<unsigned char>(Name[p]))
                                   || (Hex && std::isxdigit(static_cast<unsigned char>(Name[p])))))
            ++p;
        return p > start;
    };
    auto letter = [&](char c) { return p < Name.size() && Name[p++] == c; };
    // Only a prefix is checked: the host needs one character at least and is not read, so
    // "1.M2P3Q4R5f.h:2,S" passes.
    return digits(false) && letter('.') && letter('M') && digits(false) && letter('P') && digits(false)
           && letter('Q') && digits(false) && letter('R') && digits(true) && letter('.') && p < Name.size();
}
