/*
 * Expands the Format specifiers of a text against a vector of typed arguments. WideFormat walks
 * the text once and copies plain characters. It parses each specifier into index, alignment,
 * width, precision and type, and formatArgument turns the chosen argument into text by type,
 * floats through formatFloat. WideFormat then pads the result with spaces. The only state carried
 * between specifiers is the argument position next, moved by each specifier, each "*" and each
 * index.
 */
#include "applib/WideFormat.h"

#include <cmath>
#include <limits>

namespace {

// Bounds for widths and precisions: a language file must not make us allocate gigabytes.
constexpr int kMaxWidth = 4096;

QString upperHex(quint64 v)
{
    return QString::number(v, 16).toUpper();
}

// The unsigned value of an integer argument as the machine would see it in its own size
// (-1 passed as int is 4294967295).
quint64 asUnsigned(const TFormatArg &a)
{
    // Unsigned arguments are already their own size. Signed ones are reinterpreted and cut to
    // FBits bits, and the 64-bit case skips the mask because shifting a 64-bit one by 64 is
    // undefined.
    if (a.FKind == TFormatArg::fkUnsigned)
        return a.FUInt;
    const quint64 bits = quint64(a.FInt);
    return a.FBits >= 64 ? bits : bits & ((quint64(1) << a.FBits) - 1);
}

QString padDigits(QString digits, int precision)
{
    // Adds leading zeros up to precision characters; a negative or smaller precision leaves the
    // digits unchanged.
    if (digits.size() < precision)
        digits.prepend(QString(precision - digits.size(), QLatin1Char('0')));
    return digits;
}

QString nonFinite(double v)
{
    if (std::isnan(v))
        return QStringLiteral("NAN");
    return v < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
}

QString withThousands(const QString &fixed)
{
    const bool negative = fixed.startsWith(QLatin1Char('-'));
    QString body = negative ? fixed.mid(1) : fixed;
    const int dot = body.indexOf(QLatin1Char('.'));
    QString whole = dot < 0 ? body : body.left(dot);
    const QString rest = dot < 0 ? QString() : body.mid(dot);
    // Commas go in from the right so earlier insertions don't shift the places still to come:
    // "-1234567.89" gives whole "1234567", a comma at 4, then at 1, and finally "-1,234,567.89".
    for (int i = whole.size() - 3; i > 0; i -= 3)
        whole.insert(i, QLatin1Char(','));
    return (negative ? QStringLiteral("-") : QString()) + whole + rest;
}

QString formatFloat(double v, QChar type, int precision)
{
    if (!std::isfinite(v))
        return nonFinite(v);
    switch (type.unicode()) {
    case u'f':
        return QString::number(v, 'f', precision < 0 ? 2 : precision);
    case u'n':
        return withThousands(QString::number(v, 'f', precision < 0 ? 2 : precision));
    case u'm':
        return withThousands(QString::number(v, 'f', precision < 0 ? 2 : precision));
    case u'e': {
        // -d.ddd...E+ddd: "precision" digits in all, at least three exponent digits.
        const int digits = precision < 1 ? 15 : std::min(precision, 18);
        // Qt's 'e' form counts digits after the point, hence digits - 1, and writes at least two
        // exponent digits, so the exponent is split off and padded to three. For example,
        // 12345.678 with precision 4 gives "1.235e+04" and then "1.235E+004".
        QString s = QString::number(v, 'e', digits - 1);
        const int e = s.indexOf(QLatin1Char('e'));
        QString mantissa = s.left(e);
        QString exponent = s.mid(e + 1);
        const QChar sign = exponent[0];
        exponent = exponent.mid(1);
        return mantissa + QLatin1Char('E') + sign + padDigits(exponent, 3);
    }
    default: {  // g
        // Precision counts significant digits, capped at 18, and none or zero means 15;
        // upper-casing also turns an exponent's e into E.
        const int digits = precision < 1 ? 15 : std::min(precision, 18);
        return QString::number(v, 'g', digits).toUpper();
    }
    }
}

QString formatArgument(const TFormatArg &a, QChar type, int precision)
{
    switch (type.unicode()) {
    case u'd':
        if (!a.IsInteger())
            return a.NaturalText();
        if (a.FKind == TFormatArg::fkUnsigned)
            return padDigits(QString::number(a.FUInt), precision);
        // The magnitude is taken in unsigned arithmetic, so the smallest qint64 gives
        // 9223372036854775808 without overflow. The zeros go between the sign and the digits, so
        // -5 with precision 3 gives "-005".
        if (a.FInt < 0)
            return QLatin1Char('-') + padDigits(QString::number(quint64(0) - quint64(a.FInt)), precision);
        return padDigits(QString::number(a.FInt), precision);
    case u'u':
        if (!a.IsInteger())
            return a.NaturalText();
        return padDigits(QString::number(asUnsigned(a)), precision);
    case u'x':
        if (!a.IsInteger() && a.FKind != TFormatArg::fkPointer)
            return a.NaturalText();
        // Pointers print their stored address, while integers print in their own size, so -1
        // passed as int gives FFFFFFFF.
        return padDigits(upperHex(a.FKind == TFormatArg::fkPointer ? a.FUInt : asUnsigned(a)), precision);
    case u'p':
        if (!a.IsInteger() && a.FKind != TFormatArg::fkPointer)
            return a.NaturalText();
        // At least 16 hex digits, whatever the precision.
        return padDigits(upperHex(a.FKind == TFormatArg::fkPointer ? a.FUInt : asUnsigned(a)), 16);
    case u's': {
        QString s = a.NaturalText();
        if (precision >= 0 && precision < s.size())
            s.truncate(precision);
        return s;
    }
    default:  // e f g n m
        // Numbers of every kind go through formatFloat, with integers converted to double first.
        if (a.FKind == TFormatArg::fkText || a.FKind == TFormatArg::fkPointer)
            return a.NaturalText();
        if (a.FKind == TFormatArg::fkSigned)
            return formatFloat(double(a.FInt), type, precision);
        if (a.FKind == TFormatArg::fkUnsigned)
            return formatFloat(double(a.FUInt), type, precision);
        return formatFloat(a.FFloat, type, precision);
    }
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

// Built from an int, so FBits is 32, but the pointer paths read FUInt directly and never mask it.
TFormatArg TFormatArg::Pointer(const void *p)
{
    TFormatArg a(0);
    a.FKind = fkPointer;
    a.FUInt = quint64(reinterpret_cast<std::uintptr_t>(p));
    return a;
}

QString TFormatArg::NaturalText() const
{
    switch (FKind) {
    case fkSigned:
        return QString::number(FInt);
    case fkUnsigned:
        return QString::number(FUInt);
    case fkFloat:
        return std::isfinite(FFloat) ? QString::number(FFloat, 'g', 15) : nonFinite(FFloat);
    case fkPointer:
        return padDigits(upperHex(FUInt), 16);
    default:
        return FText;
    }
}

QString WideFormat(const QString &format, const TFormatArgs &args)
{
    QString out;
    out.reserve(format.size() + 16);
    const int n = int(format.size());
    size_t next = 0;  // the argument the next specifier takes
    int i = 0;
    while (i < n) {
        const QChar c = format[i];
        if (c != QLatin1Char('%')) {
            out += c;
            ++i;
            continue;
        }
        // start keeps the '%' so that a broken or unmatched specifier can be copied out whole, up
        // to where parsing stopped.
        const int start = i++;
        if (i < n && format[i] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        bool broken = false;
        bool missing = false;
        // A number or "*"; -1 when neither is there.
        auto number = [&]() -> int {
            if (i < n && format[i] == QLatin1Char('*')) {
                ++i;
                if (next >= args.size()) {
                    missing = true;
                    return 0;
                }
                const TFormatArg &a = args[next++];
                if (!a.IsInteger()) {
                    broken = true;
                    return 0;
                }
                // Negative values become 0 and large ones kMaxWidth. The unsigned value is capped
                // before the cast so that a huge one cannot turn negative as qint64.
                const qint64 v = a.FKind == TFormatArg::fkSigned ? a.FInt : qint64(std::min<quint64>(a.FUInt, kMaxWidth));
                return int(std::clamp<qint64>(v, 0, kMaxWidth));
            }
            if (i >= n || !isDigit(format[i]))
                return -1;
            qint64 v = 0;
            while (i < n && isDigit(format[i])) {
                // Saturates at INT_MAX so a long run of digits cannot overflow; widths and
                // precisions are cut to kMaxWidth later.
                v = std::min<qint64>(v * 10 + (format[i].unicode() - u'0'), std::numeric_limits<int>::max());
                ++i;
            }
            return int(v);
        };

        // The first number is a width unless a ':' follows, which makes it an index: "%2:-5s" sets
        // next to 2, then reads '-' and width 5.
        int width = number();
        if (i < n && format[i] == QLatin1Char(':') && !broken) {
            ++i;
            if (width < 0) {
                broken = true;
            } else {
                next = size_t(width);
                width = -1;
            }
        }
        bool left = false;
        // '-' is only read when no width came before it, so "%5-d" is broken.
        if (!broken && width < 0 && i < n && format[i] == QLatin1Char('-')) {
            left = true;
            ++i;
        }
        if (!broken && width < 0)
            width = number();
        int precision = -1;
        if (!broken && i < n && format[i] == QLatin1Char('.')) {
            ++i;
            precision = number();
            if (precision < 0)
                broken = true;
        }
        QChar type;
        // Type letters are case-insensitive. An unknown one is not consumed, so the main loop
        // handles it as ordinary text after the copied prefix.
        if (!broken && i < n) {
            type = format[i].toLower();
            if (QStringLiteral("duxsefgnmp").contains(type))
                ++i;
            else
                broken = true;
        } else {
            broken = true;
        }
        if (broken) {
            out += QStringView(format).mid(start, i - start);
            continue;
        }
        // An index past the arguments, or a "*" with none left, leaves the specifier as written.
        if (missing || next >= args.size()) {
            out += QStringView(format).mid(start, i - start);  // no argument: show it as written
            continue;
        }
        // A precision of -1 survives the min and still means none; padding is spaces, on the left
        // unless '-' was given.
        QString text = formatArgument(args[next++], type, std::min(precision, kMaxWidth));
        width = std::min(width, kMaxWidth);
        if (width > text.size()) {
            const QString pad(width - text.size(), QLatin1Char(' '));
            text = left ? text + pad : pad + text;
        }
        out += text;
    }
    return out;
}
