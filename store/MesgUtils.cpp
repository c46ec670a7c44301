#include "store/MesgUtils.h"

#include "applib/Streams.h"
#include "store/MimeMessage.h"

#include <QCollator>
#include <QLocale>

#include <cstdlib>
#include <utility>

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

// The code units of a text case-folded code point by code point, as the C locale's comparison
// without case folds each one: folded texts then compare by their code units alone. Fold false
// reads a text that is folded already.
class TFoldedUnits
{
public:
    TFoldedUnits(QStringView Text, bool Fold) : m_At(Text.utf16()), m_End(Text.utf16() + Text.size()), m_Fold(Fold) {}

    // The next code unit; -1 at the end.
    int Next()
    {
        if (m_Pending)
            return std::exchange(m_Pending, char16_t(0));
        if (m_At == m_End)
            return -1;
        char32_t c = *m_At++;
        if (!m_Fold)
            return int(c);
        if (c < 0x80)
            return int(c >= u'A' && c <= u'Z' ? c + 32 : c);
        if (QChar::isHighSurrogate(c) && m_At != m_End && QChar::isLowSurrogate(*m_At))
            c = QChar::surrogateToUcs4(char16_t(c), *m_At++);
        const char32_t folded = QChar::toCaseFolded(c);
        if (!QChar::requiresSurrogates(folded))
            return int(folded);
        m_Pending = QChar::lowSurrogate(folded);
        return QChar::highSurrogate(folded);
    }

    bool SameMode(const TFoldedUnits &Other) const { return m_Fold == Other.m_Fold; }
    // Passes over the code units both have alike, up to a surrogate (a pair folds as one).
    void SkipCommonStart(TFoldedUnits &Other)
    {
        while (m_At != m_End && Other.m_At != Other.m_End && *m_At == *Other.m_At && !QChar::isSurrogate(*m_At)) {
            ++m_At;
            ++Other.m_At;
        }
    }

private:
    const char16_t *m_At;
    const char16_t *m_End;
    bool m_Fold;
    char16_t m_Pending = 0;
};

// Whether folding leaves each code unit of Text as it is (ASCII without capitals): most subjects
// once lower-cased, whose folded text is then the text itself, not built unit by unit.
bool foldsToItself(QStringView Text)
{
    for (const QChar c : Text)
        if (c.unicode() >= 0x80 || (c >= u'A' && c <= u'Z'))
            return false;
    return true;
}

QString foldedText(QStringView text)
{
    if (foldsToItself(text))
        return text.toString();
    // A code point folds to one code point, so to at most two code units for each it had.
    QString out(2 * text.size(), Qt::Uninitialized);
    char16_t *at = reinterpret_cast<char16_t *>(out.data());
    TFoldedUnits units(text, true);
    for (int u = units.Next(); u >= 0; u = units.Next())
        *at++ = char16_t(u);
    out.truncate(at - reinterpret_cast<const char16_t *>(out.constData()));
    return out;
}

// As above; a text that folds to itself is shared rather than copied.
QString foldedText(const QString &text)
{
    return foldsToItself(text) ? text : foldedText(QStringView(text));
}

// Two folded code-unit sequences in code-unit order (a shorter one that is the start of the
// other first), as -1, 0 or 1.
int compareUnits(TFoldedUnits a, TFoldedUnits b)
{
    // Neighbours in a sorted list share long starts: equal code units read alike both ways.
    if (a.SameMode(b))
        a.SkipCommonStart(b);
    for (;;) {
        const int ua = a.Next();
        const int ub = b.Next();
        if (ua != ub)
            return ua < ub ? -1 : 1;
        if (ua < 0)
            return 0;
    }
}

// Whether Text, folded (Fold) or read as it is, gives the code units of Folded.
bool foldsTo(QStringView Text, bool Fold, const QString &Folded)
{
    return compareUnits(TFoldedUnits(Text, Fold), TFoldedUnits(Folded, false)) == 0;
}

// The start of a folded text as 8 * Words bytes, high first, so that comparing two such runs of
// words orders as comparing those starts of the texts: a code unit below 0x80 is one byte, any
// other three (0x80 + its top two bits, then two times seven bits), which keeps the order of the
// code units and puts sixteen ASCII characters in the key. A text that ends pads with 0 and
// sorts first, or ties and is compared in full; a unit cut at the end keeps its first bytes.
template <std::size_t Words = 2>
std::array<std::uint64_t, Words> textPrefix(const QString &folded)
{
    std::array<std::uint8_t, 8 * Words> bytes{};
    size_t n = 0;
    const auto put = [&](unsigned byte) {
        if (n < bytes.size())
            bytes[n++] = std::uint8_t(byte);
    };
    for (qsizetype i = 0; i < folded.size() && n < bytes.size(); ++i) {
        const char16_t u = folded.at(i).unicode();
        if (u < 0x80) {
            put(u);
        } else {
            put(0x80u | unsigned(u >> 14));
            put(unsigned(u >> 7) & 0x7fu);
            put(unsigned(u) & 0x7fu);
        }
    }
    std::array<std::uint64_t, Words> prefix{};
    for (size_t i = 0; i < bytes.size(); ++i)
        prefix[i / 8] = prefix[i / 8] << 8 | bytes[i];
    return prefix;
}

// The C locale's folded normalised text of a key made from Subject (Cut: without its last
// code unit), and whether it still needs folding; nullopt when the key does not fit the subject.
std::optional<std::pair<QStringView, bool>> keyText(const QString &Subject, const TMesgSubjectKey &Key, bool Cut)
{
    const qsizetype cut = Cut ? 1 : 0;
    if (Key.FoldStart < 0)
        return std::pair{QStringView(Key.Folded).first(std::max<qsizetype>(Key.Folded.size() - cut, 0)), false};
    if (qsizetype(Key.FoldStart) + Key.FoldLength > Subject.size())
        return std::nullopt;
    return std::pair{QStringView(Subject).sliced(Key.FoldStart, std::max<qsizetype>(Key.FoldLength - cut, 0)), true};
}

// The C locale's order of the folded texts of two keys; nullopt when a key does not fit.
std::optional<int> compareKeyTexts(const QString &a, const TMesgSubjectKey &keyA, bool cutA, const QString &b,
                                   const TMesgSubjectKey &keyB, bool cutB)
{
    const auto ta = keyText(a, keyA, cutA);
    const auto tb = keyText(b, keyB, cutB);
    if (!ta || !tb)
        return std::nullopt;
    // Rows of one thread share their subject's text (TTextPool): the same text is equal unread.
    if (ta->first.utf16() == tb->first.utf16() && ta->first.size() == tb->first.size() && ta->second == tb->second)
        return 0;
    return compareUnits(TFoldedUnits(ta->first, ta->second), TFoldedUnits(tb->first, tb->second));
}

// The order of two prefixes when they differ.
std::optional<int> comparePrefixes(const std::array<std::uint64_t, 2> &a, const std::array<std::uint64_t, 2> &b)
{
    if (a[0] != b[0])
        return a[0] < b[0] ? -1 : 1;
    if (a[1] != b[1])
        return a[1] < b[1] ? -1 : 1;
    return std::nullopt;
}

// The collator's order of two keys' normalised texts (-1, 0, 1); nullopt when the keys were
// made in different forms (the thread's locale differed) and the texts must be compared anew.
std::optional<int> collateKeys(const QString &a, const TMesgSubjectKey &keyA, const QString &b,
                               const TMesgSubjectKey &keyB)
{
    // The collator puts an empty text first, before looking at anything.
    if (keyA.EmptyNormal || keyB.EmptyNormal)
        return keyA.EmptyNormal == keyB.EmptyNormal ? 0 : (keyA.EmptyNormal ? -1 : 1);
    if (keyA.Collated != keyB.Collated)
        return std::nullopt;
    if (keyA.Collated)
        return sign(keyA.Sort->compare(*keyB.Sort));
    if (const std::optional<int> prefix = comparePrefixes(keyA.Prefix, keyB.Prefix))
        return prefix;
    return compareKeyTexts(a, keyA, false, b, keyB, false);
}

// The key's counter and "re:" count decide between equal normalised texts.
int withCounts(int collated, const TMesgSubjectKey &keyA, const TMesgSubjectKey &keyB)
{
    if (collated == 0)
        collated = keyA.Counter - keyB.Counter;
    if (collated == 0)
        collated = keyA.ReCount - keyB.ReCount;
    return collated;
}

// The C locale's part of a key: the folded text, kept only when it is no piece of the subject,
// its prefix, and whether the cut of a pair can be read from the key.
void foldKey(const QString &subject, const QString &lower, const QString &normal, TMesgSubjectKey &key)
{
    const QString folded = foldedText(normal);
    const std::array<std::uint64_t, 4> words = textPrefix<4>(folded);
    key.Prefix = {words[0], words[1]};
    key.MorePrefix = {words[2], words[3]};
    const qsizetype at = lower.size() == subject.size() ? lower.indexOf(normal) : -1;
    if (at >= 0 && foldsTo(QStringView(subject).sliced(at, normal.size()), true, folded)) {
        key.FoldStart = std::int32_t(at);
        key.FoldLength = std::int32_t(normal.size());
    } else {
        key.Folded = folded;
        key.Folded.squeeze();
    }
    if (normal.size() < 2 || lower.size() < 2)
        return;
    int reCount = 0, counter = 0;
    const QString cutNormal = NormalizeMesgSubject(lower.chopped(1), reCount, counter);
    if (reCount != key.ReCount || counter != key.Counter || cutNormal.isEmpty())
        return;
    // What the comparison reads for the cut must be the folded cut text, code unit for unit.
    const auto text = keyText(subject, key, true);
    const QString cutFolded = foldedText(cutNormal);
    key.CutIsChop = text && foldsTo(text->first, text->second, cutFolded);
    const std::array<std::uint64_t, 2> cutPrefix = textPrefix(cutFolded);
    key.CutKeepsPrefix = key.CutIsChop && cutPrefix == key.Prefix;
    key.CutKeepsFirstWord = key.CutIsChop && cutPrefix[0] == key.Prefix[0];
}

} // namespace

TMesgSubjectKey MesgSubjectKey(const QString &subject)
{
    TMesgSubjectKey key;
    const QString lower = subject.toLower();
    key.LowerLength = std::int32_t(lower.size());
    int reCount = 0, counter = 0;
    const QString normal = NormalizeMesgSubject(lower, reCount, counter);
    key.ReCount = reCount;
    key.Counter = counter;
    key.EmptyNormal = normal.isEmpty();
    if (key.EmptyNormal)
        return key;
    if (collatorKeysOrder()) {
        key.Sort = subjectCollator().sortKey(normal);
        key.Collated = true;
    } else
        foldKey(subject, lower, normal, key);
    return key;
}

int CompareMesgSubjectKeys(const QString &a, const TMesgSubjectKey &keyA, const QString &b, const TMesgSubjectKey &keyB)
{
    const qsizetype la = keyA.LowerLength;
    const qsizetype lb = keyB.LowerLength;
    // The cut makes the normalised texts depend on the pair: the longer one's key says when its
    // cut is its normalised text less the last code unit.
    if (la >= 2 && lb >= 2 && std::abs(la - lb) == 1) {
        const bool aLonger = la > lb;
        const TMesgSubjectKey &longer = aLonger ? keyA : keyB;
        if (!longer.CutIsChop || keyA.Collated || keyB.Collated)
            return CompareMesgSubjects(a, b);
        std::optional<int> collated;
        if (longer.CutKeepsPrefix)
            collated = comparePrefixes(keyA.Prefix, keyB.Prefix);
        if (!collated)
            collated = compareKeyTexts(a, keyA, aLonger, b, keyB, !aLonger);
        if (!collated)
            return CompareMesgSubjects(a, b);
        return withCounts(*collated, keyA, keyB);
    }
    // Equal lower-cased subjects have equal keys, so they compare equal below as they do there.
    if (la == 0 || lb == 0)
        return la == lb ? 0 : (la == 0 ? -1 : 1);
    const std::optional<int> collated = collateKeys(a, keyA, b, keyB);
    if (!collated)
        return CompareMesgSubjects(a, b);
    return withCounts(*collated, keyA, keyB);
}

int MesgSubjectKeyOrderWords(const TMesgSubjectKey &Key)
{
    // Only the C locale's keys order by their prefix, and an empty normalised text sorts first
    // whatever its prefix says.
    if (Key.Collated || Key.EmptyNormal)
        return 0;
    // A subject this short is never cut; a longer one is cut against one a unit shorter, and
    // its prefix then stands for the cut text only as far as the cut leaves it alone.
    if (Key.LowerLength < 2)
        return 2;
    if (Key.CutKeepsPrefix)
        return 2;
    return Key.CutKeepsFirstWord ? 1 : 0;
}

std::array<std::uint64_t, 4> MesgSubjectKeyHintWords(const TMesgSubjectKey &Key)
{
    return {Key.Prefix[0], Key.Prefix[1], Key.MorePrefix[0], Key.MorePrefix[1]};
}

int MesgSubjectKeyFarOrderWords(const TMesgSubjectKey &Key)
{
    // Without a cut the keys compare by their folded texts (collateKeys), whose start the words
    // hold byte for byte in an order-keeping form.
    return Key.Collated || Key.EmptyNormal ? 0 : 4;
}

std::uint32_t MesgSubjectKeySpan(const TMesgSubjectKey &Key)
{
    return Key.LowerLength >= 2 ? std::uint32_t(Key.LowerLength) : 0;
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
