// Speaks N stored messages (about 3 KB of text each) into one WAV file and one MP3 file per
// message with espeak-ng through the program's engines object, and the same texts with the
// command-line tools: `espeak-ng -w` for WAV, `espeak-ng --stdout | lame -b 32 -m m` for MP3.
// Prints the elapsed times and the processor times (user + system: this process's threads, the
// tools' processes; steadier than elapsed time on a shared machine) side by side as ratios, and
// the process's peak memory after 10 and after N messages (the program's road runs in this
// process; the tools run as child processes).
//
//   bench_speech_files [N] [--keep DIR]
//
// The texts are made from a fixed vocabulary with a fixed seed and stored in files that both
// roads read. The two roads take turns message by message; each file is removed once both
// are written (N = 100 makes about 730 MB of WAV a road); --keep DIR writes them into DIR and
// keeps them.
#include "bench/SpeechTexts.h"
#include "applib/FileUtils.h"
#include "speech/MultiSapiEngines.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>

namespace {


long PeakRssKb()
{
    QFile Status(QStringLiteral("/proc/self/status"));
    if (!Status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &Line : Status.readAll().split('\n'))
        if (Line.startsWith("VmHWM:"))
            return Line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// espeak-ng's default voice (the command line's), else another English one, else the first.
QString EnglishEngine(const TMultiSapiEngines &Engines)
{
    QString English, First;
    for (const QString &Name : Engines.GetEngineNames()) {
        if (Engines.EngineKindOf(Name) != TMultiSapiEngines::ekSapi4)
            continue;
        if (Name == QLatin1String("English (Great Britain)"))
            return Name;
        if (English.isEmpty() && Name.startsWith(QLatin1String("English")))
            English = Name;
        if (First.isEmpty())
            First = Name;
    }
    return English.isEmpty() ? First : English;
}

// One road's figures.
struct TRun {
    double Seconds = 0;
    double CpuSeconds = 0;
    qint64 Bytes = 0;
};

// User + system time of this process (all its threads), or of its finished children.
double CpuSeconds(int Who)
{
    rusage Usage{};
    getrusage(Who, &Usage);
    return Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec
           + (Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// The program's road: one file per message, the text spoken with Speak, the end awaited as the
// reading window awaits it (a posted done notice), the file closed.
class TDoneWaiter : public QObject {
public:
    int Done = 0;
    int OutputDone = 0;

protected:
    bool event(QEvent *Event) override
    {
        if (Event->type() == WM_SPEECH_DONE)
            ++Done;
        else if (Event->type() == WM_SPEECH_OUTPUT_DONE)
            ++OutputDone;
        else
            return QObject::event(Event);
        return true;
    }
};

qint64 FileBytes(const QString &Name) { return QFileInfo(Name).size(); }

qint64 FolderBytes(const QString &Folder, const QString &Pattern)
{
    qint64 Bytes = 0;
    for (const QFileInfo &Info : QDir(Folder).entryInfoList({Pattern}, QDir::Files))
        Bytes += Info.size();
    return Bytes;
}

void ClearFolder(const QString &Folder)
{
    for (const QString &Name : QDir(Folder).entryList(QDir::Files))
        QFile::remove(QDir(Folder).filePath(Name));
}

double Seconds(const QElapsedTimer &Timer) { return Timer.nsecsElapsed() / 1e9; }

// Adds the time until the text's done to *Speaking (the rest is the file's close).
void SpeakOne(TMultiSapiEngines &Engines, TDoneWaiter &Waiter, const QString &Text,
              const QString &FileName, bool Last, double *Speaking)
{
    QElapsedTimer Timer;
    Timer.start();
    Engines.SetOutputFile(FileName);
    const int Before = Waiter.Done;
    Engines.Speak(Text);
    while (Waiter.Done == Before)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    *Speaking += Seconds(Timer);
    Engines.SetLastMessage(Last);
    QString Error;
    if (!Engines.CloseOutputFile(&Error))
        std::fprintf(stderr, "close failed: %s\n", qPrintable(Error));
    if (Last)
        while (Waiter.OutputDone == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool PeerOne(const QString &TextFile, const QString &Out, bool Mp3)
{
    QProcess P;
    if (Mp3) {
        P.start(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("espeak-ng --stdout -f \"$1\" | lame --quiet -b 32 -m m - \"$2\""),
                 QStringLiteral("sh"), TextFile, Out});
    } else {
        P.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), Out, QStringLiteral("-f"), TextFile});
    }
    return P.waitForFinished(-1) && P.exitStatus() == QProcess::NormalExit && P.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication App(argc, argv);
    int Count = 100;
    QString Keep;
    for (int I = 1; I < argc; ++I) {
        if (!std::strcmp(argv[I], "--keep") && I + 1 < argc)
            Keep = QString::fromLocal8Bit(argv[++I]);
        else
            Count = std::max(10, std::atoi(argv[I]));
    }
    for (const char *Tool : {"espeak-ng", "lame"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(Tool)).isEmpty()) {
            std::fprintf(stderr, "%s is not installed (scripts/install-deps.sh)\n", Tool);
            return 2;
        }

    QTemporaryDir Temp(QDir(GetTempFolder()).filePath(QStringLiteral("speechbench-XXXXXX")));
    const QString Root = Keep.isEmpty() ? Temp.path() : Keep;
    const QString TextDir = QDir(Root).filePath(QStringLiteral("texts"));
    const QString OutDir = QDir(Root).filePath(QStringLiteral("out"));
    QDir().mkpath(TextDir);
    QDir().mkpath(OutDir);

    std::mt19937 Random(20261212);
    QStringList Texts, TextFiles;
    qint64 TextBytes = 0;
    for (int I = 0; I < Count; ++I) {
        Texts << benchtexts::MakeText(Random, 3000);
        TextFiles << QDir(TextDir).filePath(QStringLiteral("msg%1.txt").arg(I + 1, 4, 10, QLatin1Char('0')));
        QFile F(TextFiles.last());
        F.open(QIODevice::WriteOnly);
        const QByteArray Utf8 = Texts.last().toUtf8();
        F.write(Utf8);
        TextBytes += Utf8.size();
    }

    TMultiSapiEngines Engines;
    const QString Engine = EnglishEngine(Engines);
    if (Engine.isEmpty()) {
        std::fprintf(stderr, "no espeak-ng engine\n");
        return 2;
    }
    Engines.SetEngineName(Engine);
    std::printf("%d messages, %lld bytes of text, engine \"%s\" at speed %d\n", Count,
                static_cast<long long>(TextBytes), qPrintable(Engine), Engines.Speed());

    struct {
        const char *Name;
        TMultiSapiEngines::TDestSpeech Dest;
        bool Mp3;
        const char *Peer;
    } Rows[] = {{"WAV", TMultiSapiEngines::dsWav, false, "espeak-ng -w"},
                {"MP3", TMultiSapiEngines::DsMP3, true, "espeak-ng --stdout | lame -b 32 -m m"}};
    // The two roads take turns message by message, so that both meet the same load of a
    // shared machine.
    for (const auto &Row : Rows) {
        TRun Ours, Peer;
        double Speaking = 0;
        long RssAfter10 = 0;
        TDoneWaiter Waiter;
        Engines.SetDestSpeech(Row.Dest);
        Engines.SetDestPath(OutDir);
        Engines.SetDoneTarget(&Waiter);
        for (int I = 0; I < Count; ++I) {
            const QString Number = QStringLiteral("%1").arg(I + 1, 4, 10, QLatin1Char('0'));
            const QString OurFile = Engines.DestPath() + QStringLiteral("qbymesg%1.%2").arg(Number, Engines.OutputExtension());
            const QString PeerFile = QDir(OutDir).filePath(QStringLiteral("peer%1.%2").arg(Number, Engines.OutputExtension()));
            QElapsedTimer Timer;
            Timer.start();
            double Cpu = CpuSeconds(RUSAGE_SELF);
            SpeakOne(Engines, Waiter, Texts[I], OurFile, I + 1 == Count, &Speaking);
            Ours.Seconds += Seconds(Timer);
            Ours.CpuSeconds += CpuSeconds(RUSAGE_SELF) - Cpu;
            Timer.restart();
            Cpu = CpuSeconds(RUSAGE_CHILDREN);
            if (!PeerOne(TextFiles[I], PeerFile, Row.Mp3)) {
                std::fprintf(stderr, "%s failed on %s\n", Row.Peer, qPrintable(TextFiles[I]));
                return 1;
            }
            Peer.Seconds += Seconds(Timer);
            Peer.CpuSeconds += CpuSeconds(RUSAGE_CHILDREN) - Cpu;
            if (I + 1 == 10)
                RssAfter10 = PeakRssKb();
            if (Keep.isEmpty() && I + 1 < Count) {
                // The last MP3 of our road is complete only at the end notice: counted below.
                Ours.Bytes += FileBytes(OurFile);
                Peer.Bytes += FileBytes(PeerFile);
                QFile::remove(OurFile);
                QFile::remove(PeerFile);
            }
        }
        const long RssAfterAll = PeakRssKb();
        Engines.SetDoneTarget(nullptr);
        Engines.FreeOutputObjects();
        if (Keep.isEmpty()) {
            Ours.Bytes += FolderBytes(OutDir, QStringLiteral("qbymesg*"));
            Peer.Bytes += FolderBytes(OutDir, QStringLiteral("peer*"));
            ClearFolder(OutDir);
        } else {
            Ours.Bytes = FolderBytes(OutDir, QStringLiteral("qbymesg*"));
            Peer.Bytes = FolderBytes(OutDir, QStringLiteral("peer*"));
        }
        std::printf("%s: engines object %.2f s (%.1f MB), %s %.2f s (%.1f MB), ratio %.3f\n", Row.Name,
                    Ours.Seconds, Ours.Bytes / 1e6, Row.Peer, Peer.Seconds, Peer.Bytes / 1e6,
                    Peer.Seconds > 0 ? Ours.Seconds / Peer.Seconds : 0.0);
        std::printf("%s: processor time: engines object %.2f s, %s %.2f s, ratio %.3f\n", Row.Name,
                    Ours.CpuSeconds, Row.Peer, Peer.CpuSeconds,
                    Peer.CpuSeconds > 0 ? Ours.CpuSeconds / Peer.CpuSeconds : 0.0);
        std::printf("%s: engines object: %.2f s until the texts' done notices, %.2f s closing files\n",
                    Row.Name, Speaking, Ours.Seconds - Speaking);
        std::printf("%s: peak memory after 10 messages %.1f MB, after %d messages %.1f MB, growth %.2f MB\n",
                    Row.Name, RssAfter10 / 1024.0, Count, RssAfterAll / 1024.0,
                    (RssAfterAll - RssAfter10) / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
