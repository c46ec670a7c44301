// The greeting filter and the advertisement cut over a folder of real mail: how many bodies each
// changes, and every removed line that was not a greeting, a quote introduction or a footer line
// (what a listener would lose). Figures, not a test; the unit tests hold the cases found here.
//   bench_body_filters [folder of .eml files] [advertisement samples file] [level]
// bench/list_footers.txt holds ten footers of the lists in that mail, to be taught at level 90.
// The default folder is the mailing-list mail that Debian's golang-github-gatherstars-com-jwz-dev
// ships as test data; without installing it:
//   apt-get download golang-github-gatherstars-com-jwz-dev && dpkg -x golang-github-*.deb /tmp/jwz
//   bench_body_filters /tmp/jwz/usr/share/gocode/src/github.com/gatherstars-com/jwz/test/testdata
#include "store/MimeMessage.h"  // GMime before Qt

#include "store/AdvertismentFilters.h"
#include "store/MesgSummary.h"
#include "store/Utf16Funcs.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>

#include <cstdio>

namespace {

const char *kDefaultFolder = "/usr/share/gocode/src/github.com/gatherstars-com/jwz/test/testdata";

QStringList BodyLines(const QByteArray &Bytes)
{
    const auto message = TMimeMessage::Parse(Bytes);
    if (!message)
        return {};
    QByteArray body;
    QString charset;
    message->BodyText(body, charset);
    const TIdCharSet id = charset.isEmpty() ? TIdCharSet::csNone : CharsetFromName(charset);
    return SplitBodyLines(id == TIdCharSet::csNone ? UnlabelledTextToWide(body, TIdCharSet::csNone) : CharsetToWideAutoRus(body, id));
}

// A line whose loss a listener would mind: text, not a salutation or a quote introduction.
bool IsMessageText(const QString &Line)
{
    const QString t = Line.trimmed();
    const bool decoration = !t.isEmpty() && t.count(t.front()) == t.size();
    return t.size() > 40 && !decoration && !t.endsWith(u"wrote:", Qt::CaseInsensitive) && !t.startsWith(u'>');
}

struct TCounts {
    int Bodies = 0;
    int GreetingChanged = 0;
    int GreetingLostText = 0;
    int AdCut = 0;
    int AdCutAtQuote = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString::fromLatin1(kDefaultFolder);
    TAdSamples samples;
    if (argc > 2 && !samples.LoadFromFile(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot read the samples %s\n", argv[2]);
        return 1;
    }
    if (argc > 3)
        samples.SetLevel(QString::fromLocal8Bit(argv[3]).toInt());

    TCounts counts;
    QDirIterator files(folder, {QStringLiteral("*.eml")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = BodyLines(file.readAll());
        if (lines.isEmpty())
            continue;
        ++counts.Bodies;

        QStringList greeted = lines;
        RemoveGreeting(greeted);
        if (greeted != lines) {
            ++counts.GreetingChanged;
            // What went is the top of the body.
            const qsizetype removed = lines.size() - greeted.size();
            for (qsizetype i = 0; i < removed; ++i)
                if (IsMessageText(lines[i])) {
                    ++counts.GreetingLostText;
                    std::printf("greeting filter removed text in %s: %s\n", qPrintable(file.fileName()),
                                qPrintable(lines[i].left(100)));
                    break;
                }
        }

        QStringList cut = lines;
        samples.CutAdvertisement(cut);
        if (cut.size() < lines.size()) {
            ++counts.AdCut;
            // The line that marked the cut: the first removed one that is not decoration.
            for (qsizetype i = cut.size(); i < lines.size(); ++i) {
                const QString t = lines[i].trimmed();
                if (t.size() <= 3)
                    continue;
                if (t.startsWith(u'>'))
                    ++counts.AdCutAtQuote;
                break;
            }
        }
    }
    std::printf("bodies read:                          %d\n", counts.Bodies);
    std::printf("changed by the greeting filter:       %d\n", counts.GreetingChanged);
    std::printf("  of them losing message text:        %d\n", counts.GreetingLostText);
    std::printf("cut by the advertisement filter:      %d\n", counts.AdCut);
    std::printf("  of them cut at a quoted line:       %d\n", counts.AdCutAtQuote);
    return counts.Bodies == 0 ? 1 : 0;
}
