/*
 * Maps Windows code page numbers to iconv encoding names and decodes 8-bit text through iconv into
 * a QString. CodePageName builds a name from a fixed table, the ISO-8859 range or a "CP" prefix,
 * and keeps it only when iconv can open a converter for it. CodePageToWide decodes to UTF-16 in
 * the machine's byte order, so the output is read directly as QChar. One atomic holds the default
 * code page, with the locale's language as the fallback.
 */
#include "platform/CodePages.h"

#include <QLocale>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace {

// UTF-16 in the byte order of this machine, so the result can be read as QChar directly.
constexpr const char *kWide = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? "UTF-16LE" : "UTF-16BE";

// Numbers whose iconv name is not "CP" plus the number; null hands the caller on to its other
// rules.
const char *knownName(int codePage)
{
    switch (codePage) {
    case 65001: return "UTF-8";
    case 65000: return "UTF-7";
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 12000: return "UTF-32LE";
    case 12001: return "UTF-32BE";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 10000: return "MACINTOSH";
    case 10007: return "MAC-CYRILLIC";
    case 20932: return "EUC-JP";
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 50220: return "ISO-2022-JP";
    case 52936: return "HZ";
    case 54936: return "GB18030";
    case 936: return "GBK";
    case 950: return "BIG5";
    default: return nullptr;
    }
}

// Whether iconv supports a name is tested by opening a converter to UTF-16 and closing it at once.
bool iconvKnows(const QByteArray &name)
{
    iconv_t cd = iconv_open(kWide, name.constData());
    if (cd == iconv_t(-1))
        return false;
    iconv_close(cd);
    return true;
}

int localeDefault()
{
    return QLocale::system().language() == QLocale::Russian ? 1251 : 1252;
}

std::atomic<int> g_ansiCodePage{0};

} // namespace

// Example: 28595 gives "ISO-8859-5", 1251 gives "CP1251", and 0 or a negative number gives an
// empty result.
QString CodePageName(int codePage)
{
    QByteArray name;
    if (const char *known = knownName(codePage))
        name = known;
    else if (codePage >= 28591 && codePage <= 28606)
        name = "ISO-8859-" + QByteArray::number(codePage - 28590);
    else if (codePage > 0)
        name = "CP" + QByteArray::number(codePage);
    if (name.isEmpty() || !iconvKnows(name))
        return QString();
    return QString::fromLatin1(name);
}

bool CodePageToWide(const QByteArray &bytes, int codePage, QString &Out)
{
    Out.clear();
    const QString name = CodePageName(codePage);
    if (name.isEmpty())
        return false;
    iconv_t cd = iconv_open(kWide, name.toLatin1().constData());
    if (cd == iconv_t(-1))
        return false;
    // Example: 10 input bytes give a 56-byte buffer; each E2BIG grows it to size * 2 + 16, here
    // 128, keeping what was already written.
    QByteArray buffer(qsizetype(bytes.size()) * 4 + 16, Qt::Uninitialized);
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char *out = buffer.data();
    size_t outLeft = size_t(buffer.size());
    auto replacement = [&] {
        if (outLeft < 2) {
            const qsizetype used = out - buffer.data();
            buffer.resize(buffer.size() * 2 + 16);
            out = buffer.data() + used;
            outLeft = size_t(buffer.size() - used);
        }
        const char16_t fffd = 0xFFFD;
        std::memcpy(out, &fffd, 2);
        out += 2;
        outLeft -= 2;
    };
    while (inLeft > 0) {
        // On failure, in and out already point past what was converted, so each retry resumes
        // there.
        if (iconv(cd, &in, &inLeft, &out, &outLeft) != size_t(-1))
            break;
        if (errno == E2BIG) {
            const qsizetype used = out - buffer.data();
            buffer.resize(buffer.size() * 2 + 16);
            out = buffer.data() + used;
            outLeft = size_t(buffer.size() - used);
        } else if (errno == EILSEQ) {
            replacement();
            // The bad byte is passed over, so decoding resumes at the next one.
            ++in;
            --inLeft;
        } else {  // EINVAL: the text ends inside a character
            replacement();
            break;
        }
    }
    // Flush any shift state (UTF-7, ISO-2022).
    while (iconv(cd, nullptr, nullptr, &out, &outLeft) == size_t(-1) && errno == E2BIG) {
        const qsizetype used = out - buffer.data();
        buffer.resize(buffer.size() * 2 + 16);
        out = buffer.data() + used;
        outLeft = size_t(buffer.size() - used);
    }
    iconv_close(cd);
    const qsizetype used = out - buffer.data();
    Out = QString(reinterpret_cast<const QChar *>(buffer.constData()), used / 2);
    return true;
}

int AnsiCodePage()
{
    const int cp = g_ansiCodePage.load(std::memory_order_relaxed);
    // A stored 0 or negative value means no override, so SetAnsiCodePage(0) brings back the locale
    // default.
    return cp > 0 ? cp : localeDefault();
}

void SetAnsiCodePage(int codePage)
{
    g_ansiCodePage.store(codePage, std::memory_order_relaxed);
}
