// Spell-checks the first body words of a Maildir's messages (as bench_maildir_corpus writes
// them) with the program's checker and with hunspell, on the same words in one run.
//
//   bench_spell_check ROOT [N] [--dict FILE] [--runs R]
//
// The bodies are the messages' plain text (parsed as the program parses them, in file-name
// order), split into words at spaces and line breaks; the first N (default 100,000) count.
// The checker loads the program's word list (or FILE) and checks every word twice: word by
// word (CheckWord, what the spell-check dialog asks for each word) and by walking a rich edit
// that holds the same words (CheckRichEdit, the whole road of a spell check; unknown words are
// skipped). `hunspell -l -d en_US` reads the same words, one a line, and lists those it does
// not know; its run on an empty input is its load time. Times are the best of R runs (default
// 3), since the machine is shared.
#include <gmime/gmime.h> // before any Qt header

#include "applib/FileUtils.h"
#include "applib/SpellChecker.h"
#include "applib/WRichEdit.h"
#include "store/MimeMessage.h"
#include "store/Utf16Funcs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Message files of the Maildir's root folder, new and cur, in name order.
QStringList messageFiles(const QString &Root)
{
    QStringList files;
    for (const char *sub : {"cur", "new"}) {
        QDir dir(Root + QLatin1Char('/') + QLatin1String(sub));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
            files.append(dir.filePath(name));
    }
    std::sort(files.begin(), files.end());
    return files;
}

QStringList bodyWords(const QString &Root, int Count)
{
    QStringList words;
    for (const QString &path : messageFiles(Root)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const auto message = TMimeMessage::Parse(f.readAll());
        if (!message)
            continue;
        QByteArray text;
        QString charset;
        message->BodyText(text, charset);
        const QString body = CharsetStrToWide(text, charset);
        qsizetype start = -1;
        for (qsizetype i = 0; i <= body.size(); ++i) {
            const bool blank = i == body.size() || body[i].unicode() <= 32;
            if (!blank && start < 0)
                start = i;
            if (blank && start >= 0) {
                words.append(body.mid(start, i - start));
                start = -1;
                if (words.size() == Count)
                    return words;
            }
        }
    }
    return words;
}

double bestMs(int Runs, const std::function<void()> &Work)
{
    double best = 1e300;
    for (int r = 0; r < Runs; ++r) {
        QElapsedTimer t;
        t.start();
        Work();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

// Runs hunspell on Input; the words it lists go to Listed. -1 when it cannot run.
double hunspellMs(const QString &InputFile, int Runs, int &Listed, QStringList *Sample = nullptr)
{
    return bestMs(Runs, [&] {
        QProcess p;
        p.setStandardInputFile(InputFile);
        p.start(QStringLiteral("hunspell"), {QStringLiteral("-l"), QStringLiteral("-d"), QStringLiteral("en_US")});
        if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit) {
            Listed = -1;
            return;
        }
        const QByteArray out = p.readAllStandardOutput();
        Listed = int(out.count('\n'));
        if (Sample)
            *Sample = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts).mid(0, 8);
    });
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [N] [--dict FILE] [--runs R]\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InitMimeLibrary();

    QString root = QString::fromLocal8Bit(argv[1]);
    int count = 100000;
    int runs = 3;
    QString dictFile = DefaultDictionaryFile();
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dict") && i + 1 < argc)
            dictFile = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            count = std::atoi(argv[i]);
    }
    if (dictFile.isEmpty()) {
        std::fprintf(stderr, "no word list (build the program first, or give --dict)\n");
        return 1;
    }

    const QStringList words = bodyWords(root, count);
    std::printf("%lld body words from %s\nword list %s\n", static_cast<long long>(words.size()), qPrintable(root),
                qPrintable(dictFile));
    if (words.isEmpty())
        return 1;

    // The checker: load, then each word.
    int dictWords = 0;
    const double loadMs = bestMs(runs, [&] {
        TSpellChecker checker;
        checker.SetDictionaryFile(dictFile);
        dictWords = checker.Dictionary().Count();
    });
    TRichSpellChecker checker;
    checker.SetDictionaryFile(dictFile);
    int unknown = 0;
    const double checkMs = bestMs(runs, [&] {
        unknown = 0;
        QString filtered;
        for (const QString &w : words)
            unknown += checker.CheckWord(w, filtered) ? 0 : 1;
    });

    QStringList unknownSample;
    for (const QString &w : words) {
        QString filtered;
        if (!checker.CheckWord(w, filtered) && !unknownSample.contains(filtered) && unknownSample.size() < 8)
            unknownSample.append(filtered);
    }

    // The walk over a rich edit holding the words, skipping what it does not know.
    checker.DuplicateWords = false;
    checker.DuplicateSpaces = false;
    checker.OnUnknownWord = [](const QString &, QString &) { return int(scSkip); };
    TWideRichEdit edit;
    const QString text = words.join(u' ');
    bool walkedToEnd = false;
    const double walkMs = bestMs(runs, [&] {
        edit.setPlainText(text);
        walkedToEnd = checker.CheckRichEdit(&edit);
    });

    // hunspell on the same words.
    const QString input = GetTempFolder() + QStringLiteral("/bench_spell_words.txt");
    {
        QFile f(input);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(input));
            return 1;
        }
        f.write((words.join(u'\n') + u'\n').toUtf8());
    }
    const QString empty = GetTempFolder() + QStringLiteral("/bench_spell_empty.txt");
    QFile(empty).open(QIODevice::WriteOnly | QIODevice::Truncate);

    std::printf("\n%-34s %10s %10s %12s\n", "", "load ms", "check ms", "not known");
    std::printf("%-34s %10.1f %10.1f %12d   (%d words in the list)\n", "checker, CheckWord", loadMs, checkMs, unknown,
                dictWords);
    std::printf("%-34s %10s %10.1f %12s   (reached the end: %s)\n", "checker, CheckRichEdit walk", "", walkMs, "",
                walkedToEnd ? "yes" : "no");
    if (!unknownSample.isEmpty())
        std::printf("%-34s %s\n", "  words the checker did not know:", qPrintable(unknownSample.join(u' ')));
    int listed = 0, listedEmpty = 0;
    if (QStandardPaths::findExecutable(QStringLiteral("hunspell")).isEmpty()) {
        std::printf("hunspell is not installed: no comparison\n");
    } else {
        const double hunLoadMs = hunspellMs(empty, runs, listedEmpty);
        QStringList hunSample;
        const double hunTotalMs = hunspellMs(input, runs, listed, &hunSample);
        if (listed < 0 || listedEmpty < 0) {
            std::printf("hunspell -l -d en_US failed (is hunspell-en-us installed?)\n");
        } else {
            std::printf("%-34s %10.1f %10.1f %12d\n", "hunspell -l -d en_US (whole run)", hunLoadMs,
                        hunTotalMs - hunLoadMs, listed);
            std::printf("%-34s %s\n", "  words hunspell did not know:", qPrintable(hunSample.join(u' ')));
            std::printf("\nload + check: checker %.1f ms, hunspell %.1f ms: hunspell takes %.1fx the checker's time\n",
                        loadMs + checkMs, hunTotalMs, hunTotalMs / (loadMs + checkMs));
            std::printf("check alone: CheckWord %.1fx, CheckRichEdit walk %.1fx faster than hunspell's check\n",
                        (hunTotalMs - hunLoadMs) / checkMs, (hunTotalMs - hunLoadMs) / walkMs);
            std::printf("load: checker %.1f ms (aim: under 100 ms), hunspell %.1f ms\n", loadMs, hunLoadMs);
        }
    }
    std::fflush(stdout);
    QFile::remove(input);
    QFile::remove(empty);
    return 0;
}
