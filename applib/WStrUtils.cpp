#include "applib/WStrUtils.h"

#include <QStringView>

#include <cmath>
#include <unordered_set>

bool WideStartsText(const QString &Sub, const QString &S)
{
    return Sub.size() <= S.size() && QStringView(S).left(Sub.size()).compare(Sub, Qt::CaseInsensitive) == 0;
}

bool WideEndsText(const QString &Sub, const QString &S)
{
    return Sub.size() <= S.size() && QStringView(S).right(Sub.size()).compare(Sub, Qt::CaseInsensitive) == 0;
}

int WideCharPosEx(QChar Ch, const QString &S, int Offset)
{
    if (Offset < 1 || Offset > S.size())
        return 0;
    return static_cast<int>(S.indexOf(Ch, Offset - 1)) + 1;
}

bool HasNonAscii(const QByteArray &S)
{
    for (char C : S)
        if (static_cast<unsigned char>(C) >= 128)
            return true;
    return false;
}

bool WideHasNonAscii(const QString &S)
{
    for (QChar C : S)
        if (C.unicode() > 127)
            return true;
    return false;
}

bool IsDelimiterChar(QChar C)
{
    const char16_t U = C.unicode();
    if (U < 128)
        return U <= 47 || (U >= 58 && U <= 64) || (U >= 91 && U <= 96) || U >= 123;
    // Halves of a pair belong to a character beyond the first plane (mostly letters of other
    // scripts): they never split a word.
    if (C.isSurrogate())
        return false;
    return !(C.isLetterOrNumber() || C.isMark());
}

int Similarity(int N, const QString &S1, const QString &S2)
{
    if (N <= 0 || S1.isEmpty() || S2.isEmpty())
        return 0;
    long long Total = 0;
    long long Found = 0;
    std::unordered_set<std::u16string_view> Windows;
    const std::u16string_view V1(reinterpret_cast<const char16_t *>(S1.utf16()), static_cast<std::size_t>(S1.size()));
    const std::u16string_view V2(reinterpret_cast<const char16_t *>(S2.utf16()), static_cast<std::size_t>(S2.size()));
    for (int W = 3; W <= N; ++W) {
        if (static_cast<std::size_t>(W) > V1.size())
            break;
        Windows.clear();
        for (std::size_t I = 0; I + W <= V2.size(); ++I)
            Windows.insert(V2.substr(I, static_cast<std::size_t>(W)));
        for (std::size_t I = 0; I + W <= V1.size(); ++I) {
            ++Total;
            if (Windows.count(V1.substr(I, static_cast<std::size_t>(W))))
                ++Found;
        }
    }
    if (Total == 0)
        return 0;
    return static_cast<int>(std::lround(static_cast<double>(Found) * 100.0 / static_cast<double>(Total)));
}

int WideSimilarity(const QString &S1, const QString &S2)
{
    return Similarity(3, S1, S2);
}

namespace {

// A character a speech engine must not be given: it has no sound, and some engines read its
// code or stop at it.
bool IsUnspeakable(char32_t C)
{
    if (C == 0xFFFD || (C >= 0xD800 && C <= 0xDFFF))
        return true;
    if (C <= 0xFFFF ? QChar::isNonCharacter(C) : (C & 0xFFFE) == 0xFFFE)
        return true;
    return QChar::category(C) == QChar::Other_Control;
}

// Tabs and line breaks are text's own (a folded header keeps them); other controls are not.
bool IsLayoutControl(char32_t C)
{
    return C == u'\t' || C == u'\n' || C == u'\r';
}

} // namespace

QString SpokenText(const QString &S)
{
    QString Result;
    Result.reserve(S.size());
    qsizetype Characters = 0, Junk = 0;
    bool Blank = false;
    for (qsizetype I = 0; I < S.size(); ++I) {
        char32_t C = S.at(I).unicode();
        // A surrogate pair is one character; a lone half is junk.
        if (QChar::isHighSurrogate(C) && I + 1 < S.size() && S.at(I + 1).isLowSurrogate()) {
            C = QChar::surrogateToUcs4(S.at(I), S.at(I + 1));
            ++I;
        }
        ++Characters;
        const bool Unspeakable = IsUnspeakable(C);
        if (Unspeakable && !IsLayoutControl(C))
            ++Junk;
        if (Unspeakable || QChar::isSpace(C)) {
            Blank = !Result.isEmpty();
            continue;
        }
        if (Blank)
            Result += u' ';
        Blank = false;
        if (QChar::requiresSurrogates(C)) {
            Result += QChar(QChar::highSurrogate(C));
            Result += QChar(QChar::lowSurrogate(C));
        } else {
            Result += QChar(char16_t(C));
        }
    }
    // Binary bytes read as text hold a control character in about every eighth place; a text
    // holds none, or one gone astray.
    if (Junk >= 2 && Junk * 20 > Characters)
        return QString();
    return Result;
}
