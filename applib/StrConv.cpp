/*
 * Parses integer text into a sign and an unsigned 64-bit magnitude in one shared pass, and each
 * public function then checks that magnitude against its own target range. Float conversions go
 * through QLocale's C locale, so the text never follows the user's settings.
 */
#include "applib/StrConv.h"

#include <QLocale>

#include <limits>

namespace {

struct TParsed {
    bool Negative = false;
    unsigned long long Magnitude = 0;
};

std::optional<TParsed> parseInteger(const QString &text)
{
    int i = 0;
    const int n = int(text.size());
    // Only plain spaces are skipped; a tab, or any blank after the digits, makes the text invalid.
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    TParsed r;
    if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        r.Negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0') && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    if (i >= n)
        return std::nullopt;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        // Rejects the digit before the multiply could wrap: in decimal with digit 6 the limit is
        // 1844674407370955160, so a magnitude one above it fails.
        if (r.Magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / base)
            return std::nullopt;
        r.Magnitude = r.Magnitude * base + digit;
    }
    return r;
}

} // namespace

std::optional<long long> StrToInt64(const QString &text)
{
    const auto p = parseInteger(text);
    if (!p)
        return std::nullopt;
    constexpr unsigned long long maxPos = std::numeric_limits<long long>::max();
    if (p->Negative) {
        // A negative magnitude may be one more than the largest positive value;
        // 9223372036854775808 maps straight to the minimum because negating it as a long long
        // would overflow.
        if (p->Magnitude > maxPos + 1)
            return std::nullopt;
        return p->Magnitude == maxPos + 1 ? std::numeric_limits<long long>::min() : -(long long)(p->Magnitude);
    }
    if (p->Magnitude > maxPos)
        return std::nullopt;
    return (long long)p->Magnitude;
}

std::optional<unsigned long long> StrToUInt64(const QString &text)
{
    const auto p = parseInteger(text);
    // "-0" is accepted as zero; any other minus sign fails.
    if (!p || (p->Negative && p->Magnitude != 0))
        return std::nullopt;
    return p->Magnitude;
}

long long StrToInt64Def(const QString &text, long long def)
{
    return StrToInt64(text).value_or(def);
}

int StrToIntDef(const QString &text, int def)
{
    const auto v = StrToInt64(text);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return def;
    return int(*v);
}

QString FloatToStr(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

std::optional<double> StrToFloat(const QString &text)
{
    bool ok = false;
    const double v = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return v;
}
