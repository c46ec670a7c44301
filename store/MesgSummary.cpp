#include "store/MesgSummary.h"

#include "applib/GlobStrings.h"
#include "store/AdvertismentFilters.h"
#include "store/MesgUtils.h"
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

QString SummaryText(const QString &Header, QStringList BodyLines, const TBodyLinesFilter &Filter)
{
    if (Filter)
        Filter(BodyLines);
    TrimJunkTop(BodyLines);
    QString taken;
    int count = 0;
    for (qsizetype i = 0; i + 1 < BodyLines.size() && count < 5; ++i) {
        const QString &line = BodyLines[i];
        if (line.trimmed().isEmpty())
            continue;
        qsizetype start = 0;
        while (start < line.size() && line[start].isSpace())
            ++start;
        taken += kCrLf + line.mid(start);
        ++count;
    }
    return count ? Header + kCrLf + taken : Header;
}

QString MesgSummaryText(const TMimeMessage &Msg, const TBodyLinesFilter &Filter)
{
    QByteArray body;
    QString charsetName;
    const bool plain = Msg.TextPart("plain", body, charsetName);
    const TIdCharSet charset = plain ? bodyCharset(charsetName) : bodyCharset(Msg.Charset());
    const qint64 date = Msg.DateMSecs();
    const QString header = SummaryHeaderText(
        DecodeHeaderValue(Msg.RawHeader("From"), charset), DecodeHeaderValue(Msg.RawHeader("To"), charset),
        DecodeHeaderValue(Msg.RawHeader("Subject"), charset),
        date ? FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromMSecsSinceEpoch(date)) : QString());
    if (!plain)
        return header;
    return SummaryText(header, SplitBodyLines(CharsetToWideAutoRus(body, charset)), Filter);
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
