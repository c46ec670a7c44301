#include "store/MesgUtils.h"

#include "applib/Streams.h"
#include "store/MimeMessage.h"

#include <QCollator>
#include <QLocale>

#include <cstdlib>

// ---- Messages ----

bool IsUnsentMessage(const TMimeMessage *msg)
{
    return msg && msg->HasHeader("Unsent");
}

void GetMesgBodyText(const TMimeMessage &msg, QByteArray &text, QString &charset)
{
    msg.BodyText(text, charset);
}

QString MailerText(const QString &version)
{
    return QStringLiteral("Quenby Mailer (v ") + version + u')';
}

void SetMailerHeader(TMimeMessage &msg, const QString &mailerText)
{
    msg.SetHeader("X-Mailer", mailerText);
}

void SaveMesgToStream(const TMimeMessage &msg, TStream &stream)
{
    const QByteArray bytes = msg.ToBytes();
    stream.WriteBuffer(bytes.constData(), bytes.size());
}

void SaveMesgToFile(const TMimeMessage *msg, const QString &fileName)
{
    if (!msg || fileName.isEmpty())
        return;
    TFileStream file(fileName, TFileStream::fmCreate);
    SaveMesgToStream(*msg, file);
}

// ---- Subjects ----

bool IsDigestMessage(const QString &subject)
{
    return subject.contains(QLatin1String("Digest number"), Qt::CaseInsensitive)
        && !subject.startsWith(QLatin1String("re"), Qt::CaseInsensitive);
}

QString StripSubjectCounter(const QString &subject, int &counter)
{
    counter = 0;
    qsizetype open = subject.indexOf(u'[');
    while (open >= 0) {
        const qsizetype close = subject.indexOf(u']', open + 1);
        if (close < 0)
            break;
        const QString inside = subject.mid(open + 1, close - open - 1);
        bool digits = !inside.isEmpty();
        for (QChar c : inside)
            if (c < u'0' || c > u'9')
                digits = false;
        bool ok = false;
        const int value = digits ? inside.toInt(&ok) : 0;
        if (ok && value > 0) {
            counter = value;
            QString result = subject;
            result.remove(open, close - open + 1);
            return result;
        }
        open = subject.indexOf(u'[', open + 1);
    }
    return subject;
}

QString NormalizeMesgSubject(const QString &subject, int &reCount, int &counter)
{
    QString s = StripSubjectCounter(subject.toLower(), counter);
    reCount = 0;
    qsizetype at;
    while ((at = s.indexOf(QLatin1String("re:"))) >= 0) {
        s.remove(at, 3);
        ++reCount;
    }
    return s.trimmed();
}

namespace {

// One collator per thread: building one per comparison would dominate a sort.
QCollator &subjectCollator()
{
    thread_local QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

// Whether the thread's collator orders its sort keys as it compares (a locale collator). In the
// C locale it compares code units without case while its keys keep the case, so the keys there
// are the case-folded texts instead.
bool collatorKeysOrder()
{
    thread_local const bool keys = [] {
        const QCollator &c = subjectCollator();
        const QString a = QStringLiteral("a"), b = QStringLiteral("B");
        return c.compare(a, b) < 0 && c.sortKey(a).compare(c.sortKey(b)) < 0;
    }();
    return keys;
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// The collator's order of two normalised texts, as -1, 0 or 1.
int collate(const QString &a, const QString &b)
{
    return sign(subjectCollator().compare(a, b));
}

// Case folding code point by code point, as the C locale's comparison without case folds each
// one: the folded texts then compare by their code units alone.
QString foldedText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text.at(++i).unicode());
        const char32_t folded = QChar::toCaseFolded(c);
        if (QChar::requiresSurrogates(folded)) {
            out.append(QChar(QChar::highSurrogate(folded)));
            out.append(QChar(QChar::lowSurrogate(folded)));
        } else {
            out.append(QChar(char16_t(folded)));
        }
    }
    return out;
}

// Four code units from Start on, high first, so that comparing two such words orders as
// comparing those parts of the texts (a shorter text pads with 0 and sorts first, or ties and is
// compared in full).
std::uint64_t textPrefix(const QString &text, qsizetype Start)
{
    std::uint64_t prefix = 0;
    for (qsizetype i = Start; i < Start + 4; ++i)
        prefix = prefix << 16 | (i < text.size() ? text.at(i).unicode() : 0u);
    return prefix;
}

// The collator's order of two keys' normalised texts (-1, 0, 1); nullopt when the keys were
// made in different forms (the thread's locale differed) and the texts must be compared anew.
std::optional<int> collateKeys(const TMesgSubjectKey &a, const TMesgSubjectKey &b)
{
    // The collator puts an empty text first, before looking at anything.
    if (a.EmptyNormal || b.EmptyNormal)
        return a.EmptyNormal == b.EmptyNormal ? 0 : (a.EmptyNormal ? -1 : 1);
    if (a.Sort && b.Sort)
        return sign(a.Sort->compare(*b.Sort));
    if (a.Sort || b.Sort)
        return std::nullopt;
    if (a.Prefix[0] != b.Prefix[0])
        return a.Prefix[0] < b.Prefix[0] ? -1 : 1;
    if (a.Prefix[1] != b.Prefix[1])
        return a.Prefix[1] < b.Prefix[1] ? -1 : 1;
    return sign(QStringView(a.Folded).compare(QStringView(b.Folded), Qt::CaseSensitive));
}

} // namespace

TMesgSubjectKey MesgSubjectKey(const QString &subject)
{
    TMesgSubjectKey key;
    const QString lower = subject.toLower();
    key.LowerLength = lower.size();
    const QString normal = NormalizeMesgSubject(lower, key.ReCount, key.Counter);
    key.EmptyNormal = normal.isEmpty();
    if (key.EmptyNormal)
        return key;
    if (collatorKeysOrder()) {
        key.Sort = subjectCollator().sortKey(normal);
    } else {
        key.Folded = foldedText(normal);
        key.Folded.squeeze();
        key.Prefix = {textPrefix(key.Folded, 0), textPrefix(key.Folded, 4)};
    }
    return key;
}

int CompareMesgSubjectKeys(const QString &a, const TMesgSubjectKey &keyA, const QString &b, const TMesgSubjectKey &keyB)
{
    const qsizetype la = keyA.LowerLength;
    const qsizetype lb = keyB.LowerLength;
    // The cut makes the normalised texts depend on the pair.
    if (la >= 2 && lb >= 2 && std::abs(la - lb) == 1)
        return CompareMesgSubjects(a, b);
    // Equal lower-cased subjects have equal keys, so they compare equal below as they do there.
    if (la == 0 || lb == 0)
        return la == lb ? 0 : (la == 0 ? -1 : 1);
    const std::optional<int> collated = collateKeys(keyA, keyB);
    if (!collated)
        return CompareMesgSubjects(a, b);
    int result = *collated;
    if (result == 0)
        result = keyA.Counter - keyB.Counter;
    if (result == 0)
        result = keyA.ReCount - keyB.ReCount;
    return result;
}

int CompareMesgSubjects(const QString &a, const QString &b)
{
    QString la = a.toLower();
    QString lb = b.toLower();
    if (la.size() >= 2 && lb.size() >= 2 && std::abs(la.size() - lb.size()) == 1) {
        if (la.size() > lb.size())
            la.truncate(lb.size());
        else
            lb.truncate(la.size());
    }
    if (la == lb)
        return 0;
    if (la.isEmpty() || lb.isEmpty())
        return la.isEmpty() ? -1 : 1;
    int reA, counterA, reB, counterB;
    const QString na = NormalizeMesgSubject(la, reA, counterA);
    const QString nb = NormalizeMesgSubject(lb, reB, counterB);
    int result = collate(na, nb);
    if (result == 0)
        result = counterA - counterB;
    if (result == 0)
        result = reA - reB;
    return result;
}

bool SameMesgSubject(const QString &a, const QString &b)
{
    if (a.compare(b, Qt::CaseInsensitive) == 0)
        return true;
    if (a.isEmpty() || b.isEmpty())
        return false;
    int reA, counterA, reB, counterB;
    return NormalizeMesgSubject(a, reA, counterA) == NormalizeMesgSubject(b, reB, counterB);
}

// ---- Dates ----

namespace {

// The locale's long time format without its time-zone field: the zone name would be spoken
// with every date.
QString timeFormatWithoutZone(const QLocale &locale)
{
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't')
            continue;
        result += c;
    }
    return result.trimmed();
}

} // namespace

QString FormatMesgDate(TDateDetails details, const QDateTime &date)
{
    if (date.isNull() || !date.isValid())
        return QString();
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    const QString dateText = locale.toString(local.date(), locale.dateFormat(QLocale::ShortFormat));
    const QString timeText = locale.toString(local.time(), timeFormatWithoutZone(locale));
    switch (details) {
    case TDateDetails::ddOnlyDate: return dateText;
    case TDateDetails::ddOnlyTime: return timeText;
    case TDateDetails::ddDateAndTime: break;
    }
    return dateText + u' ' + timeText;
}

QString FormatMboxDate(const QDateTime &date)
{
    // Fixed English names: other tools parse these lines, whatever the user's language.
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime utc = date.isValid() ? date.toUTC() : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QString::asprintf("%s %s %2d %02d:%02d:%02d %4d", days[d.dayOfWeek() - 1], months[d.month() - 1], d.day(),
                             t.hour(), t.minute(), t.second(), d.year());
}

// ---- Message ids and URLs ----

qsizetype LastCharPos(const QString &s, QChar c)
{
    return s.lastIndexOf(c) + 1;
}

QString ExtractLastMessageId(const QString &value)
{
    const qsizetype open = value.lastIndexOf(u'<');
    const qsizetype close = value.lastIndexOf(u'>');
    if (open < 0 || close < 0 || close < open)
        return QString();
    return value.mid(open, close - open + 1);
}

QString ExtractFirstMessageId(const QString &value)
{
    const qsizetype open = value.indexOf(u'<');
    if (open < 0)
        return QString();
    const qsizetype close = value.indexOf(u'>', open + 1);
    if (close < 0)
        return QString();
    return value.mid(open, close - open + 1);
}

QString StripAngleBrackets(const QString &value)
{
    QString s = value.trimmed();
    if (s.startsWith(u'<'))
        s.remove(0, 1);
    if (s.endsWith(u'>'))
        s.chop(1);
    return s;
}

QString EscapeUrlChars(const QString &s)
{
    static const QString special = QStringLiteral(" *#%<>");
    QString result;
    result.reserve(s.size());
    for (QChar c : s) {
        if (special.contains(c))
            result += u'%' + QStringLiteral("%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        else
            result += c;
    }
    return result;
}
