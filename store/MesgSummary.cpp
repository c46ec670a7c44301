#include "store/MesgSummary.h"

#include "applib/GlobStrings.h"
#include "store/AdvertismentFilters.h"
#include "store/MesgUtils.h"
#include "store/MimeCoders.h"
#include "store/MimeMessage.h"
#include "store/Utf16Funcs.h"

namespace {

const QString kSection = QStringLiteral("MesgFields");
const QString kCrLf = QStringLiteral("\r\n");

QString labelled(const char *key, const QString &value)
{
    return LangText(kSection, QString::fromLatin1(key)) + QStringLiteral(": ") + value;
}

// The charset a body part is read with: its own, else the system's default charset.
TIdCharSet bodyCharset(const QString &name)
{
    const TIdCharSet id = name.isEmpty() ? TIdCharSet::csNone : CharsetFromName(name);
    return id != TIdCharSet::csNone ? id : DefaultSystemCharset();
}

} // namespace

QString SummaryHeaderText(const QString &From, const QString &To, const QString &Subject, const QString &Date)
{
    return labelled("From", From) + kCrLf + labelled("To", To) + kCrLf + labelled("Subject", Subject) + kCrLf
        + labelled("Date", Date);
}

namespace {

// The summary's body lines (each after CR LF) and how many were taken.
int takeSummaryLines(const QStringList &Lines, int MaxLineChars, QString &Taken)
{
    int count = 0;
    for (qsizetype i = 0; i + 1 < Lines.size() && count < 5; ++i) {
        const QString &line = Lines[i];
        qsizetype start = 0;
        while (start < line.size() && line[start].isSpace())
            ++start;
        if (start == line.size())
            continue;
        qsizetype length = line.size() - start;
        bool cut = false;
        if (MaxLineChars > 0 && length > MaxLineChars) {
            const qsizetype blank = line.lastIndexOf(u' ', start + MaxLineChars);
            length = blank > start + MaxLineChars / 2 ? blank - start : MaxLineChars;
            cut = true;
        }
        Taken += kCrLf;
        Taken += QStringView(line).mid(start, length);
        if (cut)
            Taken += QChar(0x2026);
        ++count;
    }
    return count;
}

QString joinSummary(const QString &Header, const QString &Taken)
{
    if (Taken.isEmpty())
        return Header;
    QString text;
    text.reserve(Header.size() + kCrLf.size() + Taken.size());
    text += Header;
    text += kCrLf;
    text += Taken;
    return text;
}

// Multi-byte line breaks: a cut at a LF byte could split a character.
bool wideCharset(TIdCharSet charset)
{
    const QString name = CharsetName(PreferredCharset(charset)).toLower();
    return name.startsWith(u"utf-16") || name.startsWith(u"utf-32") || name.startsWith(u"ucs");
}

} // namespace

QString SummaryText(const QString &Header, QStringList BodyLines, const TBodyLinesFilter &Filter, int MaxLineChars)
{
    if (Filter)
        Filter(BodyLines);
    TrimJunkTop(BodyLines);
    QString taken;
    takeSummaryLines(BodyLines, MaxLineChars, taken);
    return joinSummary(Header, taken);
}

QString MesgSummaryText(const TMimeMessage &Msg, const TBodyLinesFilter &Filter, int MaxLineChars)
{
    // Without a filter (which may want the whole body) the first lines of a long body are
    // found in its beginning: whole lines up to a line break past the first 8 KB, with more text
    // after them (an empty line stands for it, so none of them counts as the last). The whole
    // body is decoded only when those lines do not give five. The Russian repair judges a whole
    // text, so it gets the whole body.
    constexpr qsizetype prefixBytes = 8192;
    constexpr qsizetype firstRead = 2 * prefixBytes;
    const bool fromBeginning = !Filter && !AutoRus();
    QByteArray body;
    QString charsetName;
    const bool plain = Msg.TextPart("plain", body, charsetName, fromBeginning ? firstRead : -1);
    const TIdCharSet charset = plain ? bodyCharset(charsetName) : bodyCharset(Msg.Charset());
    const qint64 date = Msg.DateMSecs();
    const QString header = SummaryHeaderText(
        DecodeHeaderValue(Msg.RawHeader("From"), charset), DecodeHeaderValue(Msg.RawHeader("To"), charset),
        DecodeHeaderValue(Msg.RawHeader("Subject"), charset),
        date ? FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromMSecsSinceEpoch(date, Qt::UTC)) : QString());
    if (!plain)
        return header;
    if (fromBeginning && body.size() > prefixBytes && !wideCharset(charset)) {
        const qsizetype cut = body.indexOf('\n', prefixBytes);
        if (cut >= 0 && cut + 1 < body.size()) {
            QStringList lines = SplitBodyLines(CharsetToWide(QByteArray::fromRawData(body.constData(), cut + 1), charset));
            lines << QString();
            TrimJunkTop(lines);
            QString taken;
            if (takeSummaryLines(lines, MaxLineChars, taken) == 5)
                return joinSummary(header, taken);
        }
    }
    if (fromBeginning && body.size() >= firstRead)
        Msg.TextPart("plain", body, charsetName); // only the beginning was decoded
    return SummaryText(header, SplitBodyLines(CharsetToWideAutoRus(body, charset)), Filter, MaxLineChars);
}

QStringList SplitBodyLines(const QString &Text)
{
    QStringList lines = Text.split(u'\n');
    for (QString &line : lines)
        if (line.endsWith(u'\r'))
            line.chop(1);
    // A line break at the very end ends the last line; it does not begin another.
    if (!lines.isEmpty() && lines.last().isEmpty() && Text.endsWith(u'\n'))
        lines.removeLast();
    return lines;
}
