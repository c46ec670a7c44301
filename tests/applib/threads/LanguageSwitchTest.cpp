// Worker threads look texts up while the main thread switches the language back and forth.
// Every text a worker reads must come whole from one of the two files, and a section a worker
// pushed must stay its section across the switches.
#include "applib/GlobStrings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

QString writeIni(const QTemporaryDir &dir, const QString &name, const QString &text)
{
    const QString path = dir.path() + QLatin1Char('/') + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(QByteArray("\xEF\xBB\xBF") + text.toUtf8());
    return path;
}

// The same sections in another order, so that section indexes differ between the two.
QString languageFile(const QString &tag, bool reversed)
{
    QString s = QStringLiteral("[S]\n1=%1-s1\n2=%1-s2\nName=%1-sname\n").arg(tag);
    QString t = QStringLiteral("[T]\n1=%1-t1\n").arg(tag);
    QString common = QStringLiteral("[Common]\nCancel=%1-cancel\n").arg(tag);
    for (int i = 0; i < 40; ++i)
        common += QStringLiteral("Key%1=%2-%1\n").arg(i).arg(tag);
    return reversed ? common + t + s : s + t + common;
}

} // namespace

TEST(LanguageSwitch, FourReadersWhileTheLanguageChanges)
{
    QTemporaryDir dir;
    const QString a = writeIni(dir, QStringLiteral("a.ini"), languageFile(QStringLiteral("a"), false));
    const QString b = writeIni(dir, QStringLiteral("b.ini"), languageFile(QStringLiteral("b"), true));
    TGlobStrings &table = GlobStrings();
    table.LoadFile(a);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> reads{0};
    auto isOneOf = [](const QString &v, const char *what) {
        return v == QStringLiteral("a-") + QLatin1String(what) || v == QStringLiteral("b-") + QLatin1String(what);
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            table.PushSectionByName(QStringLiteral("S"));  // held across every switch
            while (!stop.load()) {
                if (!isOneOf(table.Get(1), "s1"))
                    ++failures;
                table.PushSectionByName(QStringLiteral("T"));
                if (!isOneOf(table.Get(1), "t1"))
                    ++failures;
                table.PopSection();
                if (!isOneOf(table.ValueOf(QStringLiteral("NAME")), "sname"))
                    ++failures;
                if (!isOneOf(LangText(QStringLiteral("Common"), QStringLiteral("Key%1").arg(r * 7)),
                             QString::number(r * 7).toLatin1().constData()))
                    ++failures;
                if (!isOneOf(table.GetCancelString(), "cancel"))
                    ++failures;
                // Two lookups in one table agree with each other.
                const TIniSnapshot snap = table.Snapshot();
                const int s = snap->Sections.IndexOf(QStringLiteral("S"));
                const TIniEntry *one = snap->FindId(s, 1);
                const TIniEntry *two = snap->FindId(s, 2);
                if (!one || !two || one->Value.left(1) != two->Value.left(1))
                    ++failures;
                ++reads;
            }
            table.PopSection();
        });
    }
    for (int i = 0; i < 200; ++i)
        table.Reload(i % 2 ? a : b);
    while (reads.load() < 1000)
        std::this_thread::yield();
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(table.FileName(), a);
}
