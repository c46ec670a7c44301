// Key-to-speech times through the screen reader (Orca) in a large folder: how long after Down,
// End and Page Down in the message list Orca starts to say the new row, beside the same for
// opening a menu (Alt+F), whose answers cost the program nothing. The times come from Orca's
// debug file: from Orca's receipt of the key to the first thing it says after it.
//
//   bench_orca_speech [MESSAGES] [REPEATS]      (default 20000 messages, 10 repeats)
//
// It runs tests/a11y/run.sh --window-manager with bench/orca_speech.py as the walker: a private
// X server, buses, openbox, speech server and Orca, the Inbox made by bench_maildir_corpus. Orca
// refuses to start beside another Orca of the same user: run it when no Orca test runs.
// Prints median, 90th percentile and maximum in milliseconds per action, and each median as a
// multiple of the menu's.
#include <QCoreApplication>
#include <QDir>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double Percentile(std::vector<double> Values, double P)
{
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    const size_t at = std::min(Values.size() - 1, size_t(P * double(Values.size() - 1) + 0.5));
    return Values[at];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const QString source = QStringLiteral(VOXTRAIL_SOURCE_DIR);
    const QString corpus = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bench_maildir_corpus"));

    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VOXTRAIL_A11Y_INBOX"), QString::number(messages));
    env.insert(QStringLiteral("VOXTRAIL_BENCH_REPEATS"), QString::number(repeats));
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QStringLiteral("bash"), {source + QStringLiteral("/tests/a11y/run.sh"), QStringLiteral("--window-manager"),
                                       QStringLiteral(VOXTRAIL_PROGRAM), corpus,
                                       source + QStringLiteral("/bench/orca_speech.py")});
    if (!run.waitForStarted(30000)) {
        std::fprintf(stderr, "cannot start tests/a11y/run.sh\n");
        return 2;
    }
    QMap<QString, std::vector<double>> samples;
    QMap<QString, int> silent;
    int rows = 0;
    double loaded = 0;
    QString error;
    const QRegularExpression sampleLine(QStringLiteral("^sample (\\S+) (\\S+)$"));
    auto readLines = [&] {
        while (run.canReadLine()) {
            const QString line = QString::fromUtf8(run.readLine()).trimmed();
            if (const auto m = sampleLine.match(line); m.hasMatch()) {
                bool ok = false;
                const double ms = m.captured(2).toDouble(&ok);
                if (ok)
                    samples[m.captured(1)].push_back(ms);
                else
                    ++silent[m.captured(1)];
            } else if (line.startsWith(QStringLiteral("rows "))) {
                rows = line.mid(5).toInt();
            } else if (line.startsWith(QStringLiteral("loaded "))) {
                loaded = line.mid(7).toDouble();
            } else if (line.startsWith(QStringLiteral("error "))) {
                error = line.mid(6);
            }
        }
    };
    while (!run.waitForFinished(1000))
        readLines();
    readLines();
    if (run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0 || samples.isEmpty()) {
        std::fprintf(stderr, "the run failed (exit code %d): %s\n", run.exitCode(), qPrintable(error));
        return 1;
    }

    std::printf("Key to speech through Orca, %d messages in the Inbox (%d rows listed %.1f s after the window "
                "appeared), %d samples each\n",
                messages, rows, loaded, repeats);
    std::printf("%-12s %10s %10s %10s %10s %8s\n", "action", "median ms", "p90 ms", "max ms", "x menu", "silent");
    const double menu = Percentile(samples.value(QStringLiteral("menu")), 0.5);
    for (const char *action : {"menu", "Down", "End", "Page_Down"}) {
        const QString key = QString::fromLatin1(action);
        const std::vector<double> values = samples.value(key);
        const double median = Percentile(values, 0.5);
        std::printf("%-12s %10.0f %10.0f %10.0f %10.1f %8d\n", action, median, Percentile(values, 0.9),
                    values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()),
                    menu > 0 ? median / menu : 0.0, silent.value(key));
    }
    return 0;
}
