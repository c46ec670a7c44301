// bench_mesg_editor_load [RUNS] [NAME]: the time until the browser's message pane shows a large message
// (1 MB and 5 MB HTML, 5 MB plain text, 20 MB of attachments), beside QTextBrowser::setHtml of
// the same decoded HTML alone and `mshow` (mblaze) printing the same file, as ratios (median of
// RUNS, default 3); NAME runs only the messages whose name contains it ("plain"). Runs under QT_QPA_PLATFORM=offscreen unless another platform is set.
#include "store/MimeMessage.h"  // GMime before Qt

#include "browser/MEditors.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Builds fixed headers followed by the given Content-Type line and the empty line that ends the
// header block.
QByteArray Header(const char *Type)
{
    return QByteArray("From: Anna Berg <anna@example.org>\r\nTo: Boris Petrov <boris@example.org>\r\n"
                      "Subject: Large\r\nDate: Wed, 02 Mar 2022 09:15:00 +0100\r\nMIME-Version: 1.0\r\n") +
           Type + "\r\n\r\n";
}

QByteArray HtmlBody(qsizetype Bytes)
{
    QByteArray html = "<html><body>";
    // Appends whole paragraphs until the size is reached, so the body exceeds Bytes by up to one
    // paragraph plus the closing tags.
    for (int i = 0; html.size() < Bytes; ++i)
        html += "<p>Paragraph " + QByteArray::number(i) +
                " of the report, with <b>bold</b> words and a <a href=\"http://example.com/" + QByteArray::number(i) +
                "\">link</a> among ordinary text.</p>\r\n";
    return html + "</body></html>\r\n";
}

QByteArray PlainBody(qsizetype Bytes)
{
    QByteArray text;
    for (int i = 0; text.size() < Bytes; ++i)
        text += (i % 7 == 3 ? "> quoted line " : "Line ") + QByteArray::number(i) + " of a long plain letter, some words.\r\n";
    return text;
}

// Takes the vector by value so sorting leaves the caller's untouched; for an even count it returns
// the upper middle element, and it needs at least one element, which runs >= 1 ensures.
double Median(std::vector<double> V)
{
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

double TimeMs(int Runs, const std::function<void()> &Work)
{
    std::vector<double> times;
    for (int i = 0; i < Runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        // Each run is timed separately and the median is reported, so one slow run does not skew
        // the result.
        Work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return Median(times);
}

} // namespace

int main(int argc, char **argv)
{
    // An explicitly set platform is kept; only an unset one becomes offscreen, so the benchmark
    // runs without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir dir;
    const QString mshow = QStandardPaths::findExecutable(QStringLiteral("mshow"));

    struct TCase {
        const char *Name;
        QByteArray Raw;
        QString Html;  // the decoded HTML, for the peer
    };
    std::vector<TCase> cases;
    for (qsizetype mb : {1, 5}) {
        // mb << 20 is in MiB: 1 gives 1048576 bytes of HTML and 5 gives 5242880.
        const QByteArray html = HtmlBody(mb << 20);
        cases.push_back({mb == 1 ? "HTML 1 MB" : "HTML 5 MB",
                         Header("Content-Type: text/html; charset=utf-8") + html, QString::fromUtf8(html)});
    }
    // Only the HTML cases get decoded HTML, so the plain and attachment rows have no setHtml time
    // and print 0 with ratio 0.
    cases.push_back({"plain 5 MB", Header("Content-Type: text/plain; charset=utf-8") + PlainBody(5 << 20), QString()});
    {
        QByteArray raw = Header("Content-Type: multipart/mixed; boundary=\"b\"") +
                         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nFiles attached.\r\n";
        // Four parts of 5 MiB each, base64 encoded in one unbroken line, so the raw message is
        // about 28 MB.
        const QByteArray data(5 << 20, 'z');
        for (int i = 0; i < 4; ++i)
            raw += "--b\r\nContent-Type: application/octet-stream; name=\"f" + QByteArray::number(i) +
                   ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + data.toBase64() + "\r\n";
        cases.push_back({"attachments 20 MB", raw + "--b--\r\n", QString()});
    }

    std::printf("%-20s %10s %12s %7s %10s %7s\n", "message", "pane ms", "setHtml ms", "ratio", "mshow ms", "ratio");
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    for (const TCase &c : cases) {
        // With no NAME, only is empty and every name contains it, so all cases run.
        if (!QString::fromLatin1(c.Name).contains(only))
            continue;
        TQuickMesgEditor editor;
        editor.resize(800, 600);
        editor.show();
        // Events are processed after each load so that work the pane queues for layout and
        // painting is timed too.
        const double pane = TimeMs(runs, [&] {
            editor.LoadMessageText(c.Raw, false);
            QCoreApplication::processEvents();
        });
        double peer = 0;
        if (!c.Html.isEmpty()) {
            QTextBrowser browser;
            browser.resize(800, 600);
            browser.show();
            peer = TimeMs(runs, [&] {
                browser.setHtml(c.Html);
                QCoreApplication::processEvents();
            });
        }
        double shown = 0;
        if (!mshow.isEmpty()) {
            // The file is written once, outside the timed runs, so only mshow's own start-up and
            // processing is measured.
            const QString file = dir.filePath(QString::fromLatin1(c.Name).replace(u' ', u'_') + QStringLiteral(".eml"));
            QFile out(file);
            if (out.open(QIODevice::WriteOnly))
                out.write(c.Raw);
            out.close();
            shown = TimeMs(runs, [&] {
                QProcess p;
                // Output goes to the null device so the terminal's speed does not enter the time.
                p.setStandardOutputFile(QProcess::nullDevice());
                p.start(mshow, {file});
                p.waitForFinished(-1);
            });
        }
        // A ratio above 1 means the pane took longer than its peer; a peer that did not run shows
        // 0 and ratio 0.
        std::printf("%-20s %10.1f %12.1f %7.2f %10.1f %7.2f\n", c.Name, pane, peer, peer > 0 ? pane / peer : 0.0, shown,
                    shown > 0 ? pane / shown : 0.0);
    }
    return 0;
}
