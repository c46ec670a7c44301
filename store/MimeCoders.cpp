#include "store/MimeCoders.h"

#include "applib/FileUtils.h"
#include "store/Utf16Funcs.h"

#include <algorithm>

namespace {

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The value of the parameter found at `pos` (just after its "=") in `value`.
QByteArray parameterValue(const QByteArray &value, qsizetype pos)
{
    const QByteArray rest = value.mid(pos).trimmed();
    if (rest.startsWith('"')) {
        const qsizetype close = rest.indexOf('"', 1);
        return close < 0 ? rest.mid(1) : rest.mid(1, close - 1);
    }
    const qsizetype semicolon = rest.indexOf(';');
    return (semicolon < 0 ? rest : rest.left(semicolon)).trimmed();
}

// Where the upper-case ASCII Key first stands in Value, its ASCII letters in either case; -1
// when nowhere. (Every part of a message is looked at for a file name: an upper-cased copy of
// each value cost more than the search.)
qsizetype indexOfUpperKey(const QByteArray &Value, const QByteArray &Key)
{
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; };
    for (qsizetype i = 0; i + Key.size() <= Value.size(); ++i) {
        qsizetype j = 0;
        while (j < Key.size() && upper(Value[i + j]) == Key[j])
            ++j;
        if (j == Key.size())
            return i;
    }
    return -1;
}

// Position just after "KEY=" in the value, found without case; -1 when absent or nothing follows.
qsizetype parameterStart(const QByteArray &value, const QByteArray &key)
{
    const qsizetype at = indexOfUpperKey(value, key);
    if (at < 0)
        return -1;
    const qsizetype pos = at + key.size();
    return value.mid(pos).trimmed().isEmpty() ? -1 : pos;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool holdsBlank(const QByteArray &s)
{
    for (char c : s)
        if (isBlank(c))
            return true;
    return false;
}

bool allBlanks(const QByteArray &s)
{
    for (char c : s)
        if (!isBlank(c))
            return false;
    return true;
}

} // namespace

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool DecodeBase64Strict(const QByteArray &input, QByteArray &output)
{
    output.clear();
    if (input.size() % 4 != 0)
        return false;
    qsizetype padding = 0;
    if (input.endsWith("=="))
        padding = 2;
    else if (input.endsWith('='))
        padding = 1;
    for (qsizetype i = 0; i < input.size() - padding; ++i)
        if (base64Value(input[i]) < 0)
            return false;
    QByteArray result;
    result.reserve(input.size() / 4 * 3);
    for (qsizetype i = 0; i < input.size(); i += 4) {
        const bool last = i + 4 == input.size();
        const int pad = last ? int(padding) : 0;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k)
            v = v << 6 | unsigned(k < 4 - pad ? base64Value(input[i + k]) : 0);
        result += char(v >> 16);
        if (pad < 2)
            result += char(v >> 8 & 0xFF);
        if (pad < 1)
            result += char(v & 0xFF);
    }
    output = result;
    return true;
}

QByteArray DecodeQuotedPrintableWord(const QByteArray &input)
{
    QByteArray result;
    result.reserve(input.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '_') {
            result += ' ';
        } else if (c == '=' && i + 2 < input.size() && HexDigitValue(input[i + 1]) >= 0 && HexDigitValue(input[i + 2]) >= 0) {
            result += char(HexDigitValue(input[i + 1]) << 4 | HexDigitValue(input[i + 2]));
            i += 2;
        } else {
            result += c;
        }
    }
    return result;
}

QString DecodeHeaderWide(const QByteArray &raw)
{
    QString result;
    qsizetype copied = 0;     // raw[0, copied) is in result already
    bool afterWord = false;   // the last thing put in result was a decoded word
    // Consecutive words of one charset are joined as bytes before conversion, so a character
    // whose bytes a sender split across two words comes out whole.
    QByteArray pendingBytes;
    QString pendingCharset;
    auto flushPending = [&] {
        if (!pendingCharset.isNull())
            result += CharsetStrToWide(pendingBytes, pendingCharset);
        pendingBytes.clear();
        pendingCharset = QString();
    };

    qsizetype pos = 0;
    while (true) {
        const qsizetype start = raw.indexOf("=?", pos);
        if (start < 0)
            break;
        pos = start + 1;
        const qsizetype q1 = raw.indexOf('?', start + 2);
        if (q1 < 0)
            break;
        if (q1 + 2 >= raw.size() || raw[q1 + 2] != '?')
            continue;
        const char letter = raw[q1 + 1];
        if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q')
            continue;
        const qsizetype textStart = q1 + 3;
        const qsizetype end = raw.indexOf("?=", textStart);
        if (end < 0)
            break;
        QByteArray charset = raw.mid(start + 2, q1 - start - 2);
        const QByteArray encoded = raw.mid(textStart, end - textStart);
        if (charset.isEmpty() || holdsBlank(charset) || holdsBlank(encoded))
            continue;
        QByteArray decoded;
        if (letter == 'B' || letter == 'b') {
            if (!DecodeBase64Strict(encoded, decoded))
                continue;
        } else {
            decoded = DecodeQuotedPrintableWord(encoded);
        }
        // RFC 2231 lets a language follow the charset: "utf-8*en".
        const qsizetype star = charset.indexOf('*');
        if (star >= 0)
            charset.truncate(star);
        const QString charsetName = QString::fromLatin1(charset);

        const QByteArray between = raw.mid(copied, start - copied);
        const bool dropBetween = afterWord && allBlanks(between);
        if (!dropBetween || pendingCharset.isNull() || pendingCharset.compare(charsetName, Qt::CaseInsensitive) != 0) {
            flushPending();
            if (!dropBetween)
                result += UnlabelledTextToWide(between, TIdCharSet::csNone);
            pendingCharset = charsetName;
        }
        pendingBytes += decoded;
        afterWord = true;
        copied = end + 2;
        pos = copied;
    }
    flushPending();
    result += UnlabelledTextToWide(raw.mid(copied), TIdCharSet::csNone);
    return result;
}

QString DecodeHeaderValue(const QByteArray &raw, TIdCharSet fallback)
{
    if (raw.contains("=?"))
        return DecodeHeaderWide(raw);
    // Without encoded words the whole value is 8-bit text: read it with the fallback charset
    // directly (the same as reading it with the system code page and converting back), unless
    // it is UTF-8. UTF-8 says what its letters are, so the Russian repair has nothing to guess.
    if (IsUtf8Text(raw))
        return QString::fromUtf8(raw);
    QString result = UnlabelledTextToWide(raw, fallback);
    if (AutoRusHeader() && !result.isEmpty())
        result = RepairRussianWide(result);
    return result;
}

QByteArray ExtractFileNameParam(const QByteArray &ContentType, const QByteArray &DispositionParams)
{
    // The keys are searched in upper-cased copies; the value comes from the text as written, so
    // "Report.pdf" keeps its case.
    qsizetype pos = parameterStart(DispositionParams, "FILENAME=");
    if (pos >= 0)
        return parameterValue(DispositionParams, pos);
    pos = parameterStart(ContentType, "NAME=");
    return pos >= 0 ? parameterValue(ContentType, pos) : QByteArray();
}

QString SafeAttachmentFileName(const QString &Name)
{
    // A sender's path is no business of ours: keep its last part only.
    const qsizetype slash = std::max(Name.lastIndexOf(u'/'), Name.lastIndexOf(u'\\'));
    return MakeValidFileName(Name.mid(slash + 1).trimmed());
}

QString AttachmentFileName(const QByteArray &contentType, const QByteArray &contentDisposition, TIdCharSet Fallback)
{
    const QByteArray raw = ExtractFileNameParam(contentType, contentDisposition);
    if (raw.isEmpty())
        return QString();
    const QString name = raw.contains("=?") ? DecodeHeaderValue(raw, Fallback) : UnlabelledTextToWide(raw, Fallback);
    return SafeAttachmentFileName(name);
}

QString ContentTypeLine(const QString &type, const QString &charset)
{
    // Split the type at the semicolons outside quoted strings and leave out "charset=...".
    QStringList pieces;
    QString piece;
    bool quoted = false;
    for (qsizetype i = 0; i < type.size(); ++i) {
        const QChar c = type[i];
        if (c == u'"')
            quoted = !quoted;
        if (c == u'\\' && quoted && i + 1 < type.size()) {
            piece += c;
            piece += type[++i];
            continue;
        }
        if (c == u';' && !quoted) {
            pieces.append(piece.trimmed());
            piece.clear();
            continue;
        }
        piece += c;
    }
    pieces.append(piece.trimmed());
    QStringList kept;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString &p = pieces[i];
        const qsizetype eq = p.indexOf(u'=');
        if (i > 0 && eq >= 0 && p.left(eq).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) == 0)
            continue;
        if (i > 0 && p.isEmpty())
            continue;
        kept.append(p);
    }
    QString line = QStringLiteral("Content-Type: ") + kept.join(QStringLiteral("; "));
    if (!charset.isEmpty())
        line += QStringLiteral(" ; charset=\"") + charset + u'"';
    return line;
}
