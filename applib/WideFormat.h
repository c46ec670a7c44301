#pragma once
// The one formatter for the texts of the language files. They use the Format syntax:
//   "%" [index ":"] ["-"] [width] ["." precision] type      ("%%" gives "%")
// type: d (decimal; precision = least digits), u (unsigned), x (upper-case hexadecimal; precision
// = least digits), s (text; precision = most characters), f, e, g, n (numbers; n with thousands
// separators), m (money, two decimals), p (pointer). Index, width and precision may be "*",
// taken from the next argument. "%0:s" picks the first argument, and the following specifiers
// go on from there.
//
// A language file is data, so the formatter never trusts it: a specifier without an argument
// stays in the text as written, an argument of another kind is shown as its own natural text
// (a number for "%s", the text for "%d"), a broken specifier is copied as it stands, and widths
// and precisions are bounded. It never throws and never reads past its arguments.
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class TFormatArg {
public:
    enum TKind { fkSigned, fkUnsigned, fkFloat, fkText, fkPointer };

    TFormatArg(int v) : FKind(fkSigned), FInt(v), FBits(32) {}
    TFormatArg(unsigned v) : FKind(fkUnsigned), FUInt(v), FBits(32) {}
    TFormatArg(long v) : FKind(fkSigned), FInt(v), FBits(sizeof(long) * 8) {}
    TFormatArg(unsigned long v) : FKind(fkUnsigned), FUInt(v), FBits(sizeof(long) * 8) {}
    TFormatArg(long long v) : FKind(fkSigned), FInt(v), FBits(64) {}
    TFormatArg(unsigned long long v) : FKind(fkUnsigned), FUInt(v), FBits(64) {}
    TFormatArg(double v) : FKind(fkFloat), FFloat(v) {}
    TFormatArg(const QString &s) : FKind(fkText), FText(s) {}
    TFormatArg(const char *utf8) : FKind(fkText), FText(QString::fromUtf8(utf8)) {}
    TFormatArg(const std::string &utf8) : FKind(fkText), FText(QString::fromStdString(utf8)) {}
    TFormatArg(QChar c) : FKind(fkText), FText(c) {}
    static TFormatArg Pointer(const void *p);

    TKind Kind() const { return FKind; }
    bool IsInteger() const { return FKind == fkSigned || FKind == fkUnsigned; }
    // The argument's own text: decimal for integers, shortest form for floats.
    QString NaturalText() const;

    TKind FKind;
    qint64 FInt = 0;
    quint64 FUInt = 0;
    int FBits = 64;
    double FFloat = 0;
    QString FText;
};

using TFormatArgs = std::vector<TFormatArg>;

QString WideFormat(const QString &format, const TFormatArgs &args);
