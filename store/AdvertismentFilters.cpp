#include "store/AdvertismentFilters.h"

#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "applib/WStrUtils.h"
#include "store/Utf16Funcs.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

const QString kAdSamplesFileName = QStringLiteral("atcdict.txt");

bool IsJunkLine(const QString &Line)
{
    const QString s = Line.trimmed().toLower();
    if (s.size() < 2)
        return true;
    for (QChar c : s)
        if (c != s[0])
            return false;
    return true;
}

void TrimJunkTop(QStringList &Lines)
{
    while (!Lines.isEmpty() && IsJunkLine(Lines.first()))
        Lines.removeFirst();
}

void TrimJunkBottom(QStringList &Lines)
{
    while (!Lines.isEmpty() && IsJunkLine(Lines.last()))
        Lines.removeLast();
}

namespace {

// The length of the run of digits at pos.
qsizetype digitRun(const QString &S, qsizetype pos)
{
    qsizetype end = pos;
    while (end < S.size() && S[end].isDigit())
        ++end;
    return end - pos;
}

bool isDateSeparator(QChar C)
{
    return C == u'.' || C == u'/' || C == u'-';
}

// A year of four digits ("12 марта 2007 г.") or a day, month and year of digits ("12.03.07").
bool holdsDate(const QString &S)
{
    for (qsizetype i = 0; i < S.size();) {
        const qsizetype run = digitRun(S, i);
        if (run == 0) {
            ++i;
            continue;
        }
        if (run == 4)
            return true;
        qsizetype pos = i + run;
        if (run <= 2 && pos + 1 < S.size() && isDateSeparator(S[pos])) {
            const qsizetype month = digitRun(S, pos + 1);
            pos += 1 + month;
            if (month >= 1 && month <= 2 && pos + 1 < S.size() && isDateSeparator(S[pos])) {
                const qsizetype year = digitRun(S, pos + 1);
                if (year == 2 || year == 4)
                    return true;
            }
        }
        i += run;
    }
    return false;
}

using TLineTest = bool (*)(const QString &Trimmed);

// A word of a name after a salutation: letters, with inner hyphens or apostrophes ("Jean-Luc",
// "O'Neil"); a title or an initial may end with its period ("Mr.", "J.").
bool isNameWord(QStringView Word)
{
    static const QStringList kTitles = {QStringLiteral("mr"), QStringLiteral("mrs"), QStringLiteral("ms"),
                                        QStringLiteral("dr"), QStringLiteral("prof")};
    if (Word.endsWith(u'.')) {
        Word.chop(1);
        if (Word.size() != 1 && !kTitles.contains(Word.toString().toLower()))
            return false;
    }
    if (Word.isEmpty() || !Word.front().isLetter() || !Word.back().isLetter())
        return false;
    return std::all_of(Word.begin(), Word.end(), [](QChar c) { return c.isLetter() || c == u'-' || c == u'\''; });
}

// A line that is only a greeting: the salutation and at most a name ("Hello", "Hello John,",
// "Hello, Mr. Smith!"), short, ending there or with a comma or a stop. A line that goes on
// ("Hello again. I tried...", "Hello, have you seen this?") is the message itself and stays.
bool isGreetingOnly(const QString &Trimmed, QStringView Salutation)
{
    constexpr qsizetype kLongestGreeting = 40;
    if (Trimmed.size() > kLongestGreeting || !Trimmed.startsWith(Salutation, Qt::CaseInsensitive))
        return false;
    QStringView rest = QStringView(Trimmed).mid(Salutation.size());
    if (!rest.isEmpty() && rest.front().isLetterOrNumber())
        return false;  // "Helloworld" is no salutation
    if (!rest.isEmpty() && (rest.back() == u',' || rest.back() == u'!' || rest.back() == u'.')) {
        // A stop after the last word is the greeting's own, not an initial's.
        rest.chop(1);
    }
    rest = rest.trimmed();
    if (rest.startsWith(u','))
        rest = rest.mid(1).trimmed();
    constexpr int kLongestName = 4;
    int words = 0;
    for (QStringView word : rest.split(u' ', Qt::SkipEmptyParts)) {
        if (++words > kLongestName || !isNameWord(word))
            return false;
    }
    return true;
}

// The greetings and quote introductions that open a body, tested in this order.
const TLineTest kGreetingTests[] = {
    [](const QString &s) { return isGreetingOnly(s, u"Hello"); },
    [](const QString &s) { return s.startsWith(u"You wrote  on", Qt::CaseInsensitive); },
    [](const QString &s) { return s.endsWith(u"you wrote:", Qt::CaseInsensitive); },
    [](const QString &s) {
        return s.startsWith(u"On ", Qt::CaseInsensitive) && s.endsWith(u"wrote:", Qt::CaseInsensitive);
    },
    [](const QString &s) { return isGreetingOnly(s, u"Здравствуйте"); },
    // The mail client writes the date of the quoted message into its introduction; any date
    // will do, so introductions of every year go.
    [](const QString &s) {
        return s.startsWith(u"Вы писали ", Qt::CaseInsensitive) && s.endsWith(u':') && holdsDate(s);
    },
};

QString normalizedSample(const QString &Line)
{
    return Line.trimmed().toLower();
}

// The file's text: UTF-16 or UTF-8 by its byte order mark, else UTF-8 when it is valid UTF-8,
// else the system code page (a list saved by an older program).
QString decodeSampleFile(const QByteArray &Bytes)
{
    if (Bytes.startsWith("\xFF\xFE") || Bytes.startsWith("\xFE\xFF") || Bytes.startsWith("\xEF\xBB\xBF")) {
        auto encoding = QStringConverter::encodingForData(Bytes);
        QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
        return decoder.decode(Bytes);
    }
    return UnlabelledTextToWide(Bytes, TIdCharSet::csNone);
}

QStringList sampleLines(const QString &Text)
{
    QString text = Text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    QStringList lines;
    for (const QString &line : text.split(u'\n')) {
        const QString sample = normalizedSample(line);
        if (!sample.isEmpty())
            lines.append(sample);
    }
    return lines;
}

} // namespace

void RemoveGreeting(QStringList &Lines)
{
    TrimJunkTop(Lines);
    for (TLineTest test : kGreetingTests) {
        if (Lines.isEmpty())
            return;
        if (test(Lines.first().trimmed())) {
            Lines.removeFirst();
            TrimJunkTop(Lines);
        }
    }
}

// ---- TAdSamples ----

bool TAdSamples::LoadFromFile(const QString &FileName)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QStringList samples = sampleLines(decodeSampleFile(file.readAll()));
    std::unique_lock lock(m_lock);
    m_samples = samples;
    return true;
}

QString ProgramAdSamplesFile()
{
    const QString programData = ProgramDataFolder();
    return programData.isEmpty() ? QString() : IncludeTrailingDelimiter(programData) + kAdSamplesFileName;
}

void TAdSamples::Open(const QString &OptionsFolder)
{
    Open(OptionsFolder, ProgramAdSamplesFile());
}

void TAdSamples::Close()
{
    std::lock_guard saving(m_saving);
    std::unique_lock lock(m_lock);
    m_folder.clear();
    m_samples.clear();
}

void TAdSamples::Open(const QString &OptionsFolder, const QString &SeedFile)
{
    std::lock_guard saving(m_saving);
    {
        std::unique_lock lock(m_lock);
        m_folder = OptionsFolder;
        m_samples.clear();
    }
    const QString fileName = FileName();
    if (QFile::exists(fileName)) {
        // The user's own list: never replaced by the program's, also when it cannot be read.
        if (!LoadFromFile(fileName))
            throw EFOpenError(LangText(QStringLiteral("Error"), 1), fileName, 0);
        return;
    }
    if (!SeedFile.isEmpty())
        LoadFromFile(SeedFile);
    save(Samples());
}

QString TAdSamples::FileName() const
{
    std::shared_lock lock(m_lock);
    return m_folder.isEmpty() ? QString() : IncludeTrailingDelimiter(m_folder) + kAdSamplesFileName;
}

int TAdSamples::Add(const QString &Text)
{
    std::lock_guard saving(m_saving);
    QStringList samples;
    int added = 0;
    {
        std::unique_lock lock(m_lock);
        for (const QString &sample : sampleLines(Text))
            if (!m_samples.contains(sample)) {
                m_samples.append(sample);
                ++added;
            }
        samples = m_samples;
    }
    if (added > 0)
        save(samples);
    return added;
}

void TAdSamples::save(const QStringList &Samples) const
{
    const QString fileName = FileName();
    if (fileName.isEmpty())
        return;
    const auto fail = [&fileName](int Code) {
        throw EFCreateError(LangText(QStringLiteral("Error"), 2), fileName, Code);
    };
    if (!QDir().mkpath(ExtractParentFolder(fileName)))
        fail(0);
    // Written whole under a temporary name and then put in place, so that a failure leaves the
    // old list as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        fail(int(file.error()));
    QByteArray bytes;
    for (const QString &sample : Samples)
        bytes += sample.toUtf8() + '\n';
    if (file.write(bytes) != bytes.size() || !file.commit())
        fail(int(file.error()));
}

QStringList TAdSamples::Samples() const
{
    std::shared_lock lock(m_lock);
    return m_samples;
}

void TAdSamples::Clear()
{
    std::unique_lock lock(m_lock);
    m_samples.clear();
}

int TAdSamples::Level() const
{
    std::shared_lock lock(m_lock);
    return m_level;
}

void TAdSamples::SetLevel(int Level)
{
    std::unique_lock lock(m_lock);
    m_level = Level;
}

bool TAdSamples::IsAdLine(const QString &Line) const
{
    const QString text = normalizedSample(Line);
    std::shared_lock lock(m_lock);
    return isAdText(text);
}

namespace {

// A text's windows of three characters (as WideSimilarity takes them), each packed in a number.
std::vector<quint64> trigrams(const QString &Text)
{
    std::vector<quint64> windows;
    if (Text.size() < 3)
        return windows;
    windows.reserve(size_t(Text.size() - 2));
    const char16_t *c = reinterpret_cast<const char16_t *>(Text.utf16());
    for (qsizetype i = 0; i + 3 <= Text.size(); ++i)
        windows.push_back(quint64(c[i]) << 32 | quint64(c[i + 1]) << 16 | quint64(c[i + 2]));
    return windows;
}

// The samples' windows, worked out once for a whole body: a long message compares each of its
// lines with every sample, and WideSimilarity would build the line's windows again for each.
// Each window of a line is looked up once, and counts for every sample that has it (as often as
// the sample has it).
class TSampleWindows {
public:
    explicit TSampleWindows(const QStringList &Samples)
    {
        for (qsizetype i = 0; i < Samples.size(); ++i) {
            const std::vector<quint64> windows = trigrams(Samples[i]);
            m_totals.push_back(qsizetype(windows.size()));
            for (quint64 window : windows) {
                std::vector<std::pair<qsizetype, int>> &in = m_index[window];
                if (in.empty() || in.back().first != i)
                    in.emplace_back(i, 0);
                ++in.back().second;
            }
        }
    }
    // Some sample reaches Level with Text: WideSimilarity(sample, Text) >= Level.
    bool Reached(const QString &Text, int Level) const
    {
        std::vector<quint64> text = trigrams(Text);
        std::sort(text.begin(), text.end());
        text.erase(std::unique(text.begin(), text.end()), text.end());
        std::vector<long long> found(m_totals.size(), 0);
        for (quint64 window : text)
            if (auto it = m_index.find(window); it != m_index.end())
                for (const auto &[sample, times] : it->second)
                    found[size_t(sample)] += times;
        for (size_t i = 0; i < m_totals.size(); ++i) {
            const int similarity = m_totals[i] == 0 || text.empty()
                                       ? 0
                                       : int(std::lround(double(found[i]) * 100.0 / double(m_totals[i])));
            if (similarity >= Level)
                return true;
        }
        return false;
    }

private:
    std::vector<qsizetype> m_totals;                                         // windows per sample
    std::unordered_map<quint64, std::vector<std::pair<qsizetype, int>>> m_index; // window -> samples
};

} // namespace

bool TAdSamples::isAdText(const QString &Text) const
{
    if (Text.isEmpty())
        return false;
    return TSampleWindows(m_samples).Reached(Text, m_level);
}

void TAdSamples::CutAdvertisement(QStringList &Lines) const
{
    if (Lines.isEmpty())
        return;
    std::shared_lock lock(m_lock);
    if (m_samples.isEmpty())
        return;
    QStringList texts;
    texts.reserve(Lines.size());
    for (const QString &line : Lines)
        texts.append(normalizedSample(line));
    // Lines of three characters or fewer ("--", "bye") are too short to tell a footer by. A
    // quoted line never marks the cut: a footer quoted in a bottom-posted reply has the
    // writer's own text below it.
    const auto mayMarkCut = [](const QString &Text) { return Text.size() > 3 && !Text.startsWith(u'>'); };
    qsizetype cut = -1;
    for (qsizetype i = 0; i < texts.size() && cut < 0; ++i)
        if (mayMarkCut(texts[i]) && m_samples.contains(texts[i]))
            cut = i;
    if (cut < 0) {
        const TSampleWindows samples(m_samples);
        for (qsizetype i = 0; i < texts.size() && cut < 0; ++i)
            if (mayMarkCut(texts[i]) && samples.Reached(texts[i], m_level))
                cut = i;
    }
    lock.unlock();
    if (cut >= 0)
        Lines.erase(Lines.begin() + cut, Lines.end());
    TrimJunkBottom(Lines);
}

TAdSamples &AdSamples()
{
    static TAdSamples samples;
    return samples;
}

bool LoadAdSamples(const QString &FileName)
{
    return AdSamples().LoadFromFile(FileName);
}

int AddAdSample(const QString &Line)
{
    return AdSamples().Add(Line);
}

bool IsAdLine(const QString &Line)
{
    return AdSamples().IsAdLine(Line);
}

void CutAdvertisement(QStringList &Lines)
{
    AdSamples().CutAdvertisement(Lines);
}
