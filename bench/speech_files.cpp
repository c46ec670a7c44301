// Also reads one message with a 5 MB body of one paragraph aloud through the read-aloud window
// to the speakers (a player on a virtual clock that a thread advances in real time, so the
// engine meets a listener's pace), for --read-seconds S (default 20), and prints the process's
// peak memory above the idle window and the GUI thread's longest stall (a 5 ms timer measures
// the gaps of its event loop).
//
// Speaks N stored messages (about 3 KB of text each) into one WAV file and one MP3 file per
// message with espeak-ng through the program's engines object, and the same texts with the
// command-line tools: `espeak-ng -w` for WAV, `espeak-ng --stdout | lame -b 32 -m m` for MP3.
// Prints the elapsed times and the processor times (user + system: this process's threads, the
// tools' processes; steadier than elapsed time on a shared machine) side by side as ratios, the
// process's peak memory after 10 and after N messages (the program's road runs in this
// process; the tools run as child processes), the most audio the writers held at once, and the
// GUI thread's longest stall while the program's road ran (a 5 ms timer measures the gaps of
// its event loop).
//
//   bench_speech_files [N] [--keep DIR] [--read-seconds S] [--block B] [--only wav|mp3]
//
// The texts are made from a fixed vocabulary with a fixed seed and stored in files that both
// roads read. The program's road reads as the read-aloud window does: message after message,
// each file closed and finished in the background while the next is spoken. The two roads take
// turns block by block (B messages, default 20): the program's clock stops when every file of
// its block is complete, then the tools write the same block, one message after another; each
// of the program's files must still have the size it had when its clock stopped. Files are
// removed once both roads have written their block (N = 100 makes about 730 MB of WAV a road);
// --keep DIR writes them into DIR and keeps them.
#include <gmime/gmime.h>  // before Qt (GLib uses the name "signals")
#include "bench/SpeechTexts.h"
#include "applib/FileUtils.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "browser/StartChecks.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "platform/mailstore.h"
#include "speech/MultiSapiEngines.h"
#include "speech/NullPcmPlayer.h"
#include "speech/PcmBacklog.h"
#include "speech/SpeakForms.h"
#include "speech/SpeechOptions.h"
#include "speech/VoxtrailOptions.h"
#include "store/OEItems.h"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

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
#include <vector>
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

long StatusKb(const char *Key)
{
    QFile Status(QStringLiteral("/proc/self/status"));
    if (!Status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &Line : Status.readAll().split('\n'))
        if (Line.startsWith(Key))
            return Line.mid(int(std::strlen(Key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The peak resident size starts again from the present one.
void ResetPeakRss()
{
    QFile Clear(QStringLiteral("/proc/self/clear_refs"));
    if (Clear.open(QIODevice::WriteOnly))
        Clear.write("5");
}

// The GUI thread's longest stall: a 5 ms timer measures the gaps of its event loop. On a shared
// machine a gap also holds the time the thread waited for a processor (the kernel's run-queue
// wait, /proc/thread-self/schedstat), which no code of ours can shorten: each gap is told with
// that part apart, and the longest "own" stall (working or blocked) is the figure to judge.
class TStallMeter {
public:
    TStallMeter()
    {
        FTicker.setInterval(5);
        QObject::connect(&FTicker, &QTimer::timeout, [this] { Tick(); });
    }
    void Start()
    {
        FGap.start();
        FWaitNs = RunQueueWaitNs();
        FTicker.start();
    }
    void Stop() { FTicker.stop(); }
    qint64 LongestMs() const { return FLongestMs; }
    qint64 LongestOwnMs() const { return FLongestOwnMs; }
    QString Text() const
    {
        return QStringLiteral("longest GUI stall %1 ms, %2 ms of it its own (working or blocked; the rest waiting for a "
                              "processor)")
            .arg(FLongestMs)
            .arg(FLongestOwnMs);
    }

private:
    static qint64 RunQueueWaitNs()
    {
        QFile Stat(QStringLiteral("/proc/thread-self/schedstat"));
        if (!Stat.open(QIODevice::ReadOnly))
            return 0;
        return Stat.readAll().split(' ').value(1).toLongLong();
    }
    void Tick()
    {
        const qint64 GapMs = FGap.restart();
        const qint64 WaitNs = RunQueueWaitNs();
        const qint64 OwnMs = std::max<qint64>(0, GapMs - (WaitNs - FWaitNs) / 1000000);
        FWaitNs = WaitNs;
        FLongestMs = std::max(FLongestMs, GapMs);
        FLongestOwnMs = std::max(FLongestOwnMs, OwnMs);
    }

    QTimer FTicker;
    QElapsedTimer FGap;
    qint64 FWaitNs = 0;
    qint64 FLongestMs = 0;
    qint64 FLongestOwnMs = 0;
};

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
    int Failed = 0;

protected:
    bool event(QEvent *Event) override
    {
        if (Event->type() == WM_SPEECH_DONE) {
            ++Done;
        } else if (Event->type() == WM_SPEECH_OUTPUT_DONE) {
            ++OutputDone;
        } else if (Event->type() == WM_SPEECH_OUTPUT_FAILED) {
            ++Failed;
            std::fprintf(stderr, "a file failed: %s\n", qPrintable(static_cast<TSpeechErrorEvent *>(Event)->Text()));
        } else {
            return QObject::event(Event);
        }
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

// Adds the time until the text's done to *Speaking. The file is closed and finished in the
// background, as the read-aloud window leaves it; with Last, the clock waits until it and every
// file before it are complete (the run's end notice).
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
    const int OutputDone = Waiter.OutputDone;
    QString Error;
    if (!Engines.CloseOutputFile(&Error))
        std::fprintf(stderr, "close failed: %s\n", qPrintable(Error));
    if (Last)
        while (Waiter.OutputDone == OutputDone && Waiter.Failed == 0)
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

// Reads a message with a body of BodyBytes in one paragraph aloud to the speakers for Seconds:
// the memory above the idle window and the GUI thread's longest stall.
void ReadBigBodyAloud(const QString &Sandbox, int BodyBytes, int Seconds)
{
    if (!PrepareStoreRoot(MailStoreRoot()).Usable()) {
        std::fprintf(stderr, "the Maildir cannot be made\n");
        return;
    }
    TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"), Sandbox + QStringLiteral("/options/"));
    CreateOptions(&TVoxtrailOptions::staticMetaObject);
    TSpeechOptions *Engines = SpeechOptions();
    const QString Engine = Engines ? EnglishEngine(*Engines) : QString();
    if (Engine.isEmpty())
        return;
    Engines->SetEngineName(Engine);
    auto *Clipboard = new TOEClipboard(qApp);
    SetMailClipboard(Clipboard);
    std::mt19937 Random(20261213);
    QString Body;
    while (Body.size() < BodyBytes)
        Body += benchtexts::MakeText(Random, 100000).replace(QLatin1Char('\n'), QLatin1Char(' '));
    {
        TOEFolders Folders;
        Folders.OEOpenFolder(Folders.OEFindSpecialFolder(sfInbox));
        const QByteArray Mail = (QStringLiteral("From: A <a@example.org>\nTo: B <b@example.org>\nSubject: big\n"
                                                "Date: Mon, 1 Jan 2024 10:00:00 +0000\nContent-Type: text/plain; charset=utf-8\n\n")
                                 + Body + QStringLiteral("\n")).toUtf8();
        TFastMemoryStream Stream;
        Stream.WriteBuffer(Mail.constData(), Mail.size());
        Stream.SetPosition(0);
        Folders.SaveStream(Stream);
    }
    // The speakers: a player that plays in real time on a clock of its own thread.
    auto Clock = TNullPcmClock::Install();
    std::atomic<bool> Playing{true};
    std::thread Player([&] {
        auto Last = std::chrono::steady_clock::now();
        while (Playing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto Now = std::chrono::steady_clock::now();
            Clock->Advance(std::chrono::duration_cast<std::chrono::microseconds>(Now - Last));
            Last = Now;
        }
    });
    auto *Form = new TSpeakForm;
    Form->SetShowEditor(true);
    Form->OeItems()->GoToInbox();
    Form->show();
    while (Form->OeItems()->Loading() || Form->ListView()->ItemCount() < 1)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    Engines->SetFromAddr(TSpeechOptions::aoNone);
    Engines->SetToAddr(TSpeechOptions::aoNone);
    Engines->SetDate(false);
    Engines->SetSubj(TSpeechOptions::soNever);
    Engines->SetMesgNumber(false);
    Engines->SetDestSpeech(TMultiSapiEngines::dsDefault);
    SetBoxRunner([](TTntMessageForm &Box) {
        std::printf("box: %s\n", qPrintable(Box.Text()));
        return int(mrOk);
    });
    Form->ListView()->SetItemIndex(0);
    // Idle: the window shows the message and has settled.
    QElapsedTimer Settle;
    Settle.start();
    while (Settle.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long IdleKb = StatusKb("VmRSS:");
    ResetPeakRss();

    TStallMeter Stalls;
    int Positions = 0;
    QElapsedTimer Run;
    Run.start();
    Form->AStartSpeakExecute();
    const qint64 StartMs = Run.elapsed();
    Stalls.Start();
    qint64 LastCaret = -1;
    while (Run.elapsed() < Seconds * 1000LL) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (Form->QuickEditor() && Form->QuickEditor()->BodyEdit()) {
            const qint64 Caret = Form->QuickEditor()->BodyEdit()->textCursor().position();
            Positions += Caret != LastCaret;
            LastCaret = Caret;
        }
    }
    Stalls.Stop();
    const long PeakKb = StatusKb("VmHWM:");
    Form->AStopSpeakExecute();
    QElapsedTimer After;
    After.start();
    while (After.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long StoppedKb = StatusKb("VmRSS:");
    std::printf("READ: %d MB body in one paragraph read aloud for %d s (real-time speakers): peak memory above "
                "idle %.1f MB (aim <= 100), after Stop %.1f MB above idle; %s (aim <= 50), the start's own call %lld ms; "
                "the caret moved %d times\n",
                BodyBytes / 1000000, Seconds, (PeakKb - IdleKb) / 1024.0, (StoppedKb - IdleKb) / 1024.0,
                qPrintable(Stalls.Text()), static_cast<long long>(StartMs), Positions);
    std::fflush(stdout);
    delete Form;
    Playing = false;
    Player.join();
    SetPcmPlayerFactory({});
    SetMailClipboard(nullptr);
    delete Clipboard;
    FreeGlobalObjects();
}

} // namespace

int main(int argc, char **argv)
{
    int Count = 200;
    int ReadSeconds = 20;
    int Block = 20;
    QString Keep;
    QString Only; // one row (WAV or MP3), for a profile of it
    for (int I = 1; I < argc; ++I) {
        if (!std::strcmp(argv[I], "--keep") && I + 1 < argc)
            Keep = QString::fromLocal8Bit(argv[++I]);
        else if (!std::strcmp(argv[I], "--read-seconds") && I + 1 < argc)
            ReadSeconds = std::max(0, std::atoi(argv[++I]));
        else if (!std::strcmp(argv[I], "--block") && I + 1 < argc)
            Block = std::max(1, std::atoi(argv[++I]));
        else if (!std::strcmp(argv[I], "--only") && I + 1 < argc)
            Only = QString::fromLocal8Bit(argv[++I]).toUpper();
        else
            Count = std::max(10, std::atoi(argv[I]));
    }
    // A private world for the window's part: settings, runtime folder and Maildir of our own;
    // the offscreen display.
    QTemporaryDir Sandbox;
    for (const char *Sub : {"home", "config", "runtime", "data", "cache"})
        QDir().mkpath(Sandbox.filePath(QString::fromLatin1(Sub)));
    QFile::setPermissions(Sandbox.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", Sandbox.filePath(QStringLiteral("home")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", Sandbox.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", Sandbox.filePath(QStringLiteral("runtime")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", Sandbox.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", Sandbox.filePath(QStringLiteral("cache")).toLocal8Bit());
    qputenv("MAILDIR", Sandbox.filePath(QStringLiteral("Maildir")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    for (const char *Tool : {"espeak-ng", "lame"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(Tool)).isEmpty()) {
            std::fprintf(stderr, "%s is not installed (scripts/install-deps.sh)\n", Tool);
            return 2;
        }

    if (ReadSeconds > 0)
        ReadBigBodyAloud(Sandbox.path(), 5000000, ReadSeconds);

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
    // The two roads take turns block by block, so that both meet the same load of a shared
    // machine.
    for (const auto &Row : Rows) {
        if (!Only.isEmpty() && Only != QLatin1String(Row.Name))
            continue;
        TRun Ours, Peer;
        double Speaking = 0;
        long RssAfter10 = 0;
        int Unstable = 0;
        TDoneWaiter Waiter;
        Engines.SetDestSpeech(Row.Dest);
        Engines.SetDestPath(OutDir);
        Engines.SetDoneTarget(&Waiter);
        Engines.BeginOutputRun();
        ResetPeakRss();
        TStallMeter Stalls;
        const auto Name = [&](const char *Stem, int I) {
            return QDir(OutDir).filePath(QStringLiteral("%1%2.%3")
                                             .arg(QLatin1String(Stem))
                                             .arg(I + 1, 4, 10, QLatin1Char('0'))
                                             .arg(Engines.OutputExtension()));
        };
        for (int First = 0; First < Count; First += Block) {
            const int End = std::min(Count, First + Block);
            QElapsedTimer Timer;
            Timer.start();
            double Cpu = CpuSeconds(RUSAGE_SELF);
            Stalls.Start();
            for (int I = First; I < End; ++I) {
                SpeakOne(Engines, Waiter, Texts[I], Name("qbymesg", I), I + 1 == End, &Speaking);
                if (I + 1 == 10)
                    RssAfter10 = PeakRssKb();
            }
            Stalls.Stop();
            Ours.Seconds += Seconds(Timer);
            Ours.CpuSeconds += CpuSeconds(RUSAGE_SELF) - Cpu;
            std::vector<qint64> Timed;
            for (int I = First; I < End; ++I)
                Timed.push_back(FileBytes(Name("qbymesg", I)));
            Timer.restart();
            Cpu = CpuSeconds(RUSAGE_CHILDREN);
            for (int I = First; I < End; ++I) {
                if (!PeerOne(TextFiles[I], Name("peer", I), Row.Mp3)) {
                    std::fprintf(stderr, "%s failed on %s\n", Row.Peer, qPrintable(TextFiles[I]));
                    return 1;
                }
            }
            Peer.Seconds += Seconds(Timer);
            Peer.CpuSeconds += CpuSeconds(RUSAGE_CHILDREN) - Cpu;
            // A complete file does not change any more: its size after the peer's turn is the
            // size it had when our road's clock stopped.
            for (int I = First; I < End; ++I) {
                const QString OurFile = Name("qbymesg", I);
                const qint64 Before = Timed[static_cast<std::size_t>(I - First)];
                if (FileBytes(OurFile) != Before || Before <= 0) {
                    std::fprintf(stderr, "%s: %s was not complete when timed (%lld, then %lld bytes)\n", Row.Name,
                                 qPrintable(OurFile), static_cast<long long>(Before),
                                 static_cast<long long>(FileBytes(OurFile)));
                    ++Unstable;
                }
                if (Keep.isEmpty() && I + 1 < Count) {
                    Ours.Bytes += FileBytes(OurFile);
                    Peer.Bytes += FileBytes(Name("peer", I));
                    QFile::remove(OurFile);
                    QFile::remove(Name("peer", I));
                }
            }
        }
        const long RssAfterAll = PeakRssKb();
        const std::shared_ptr<TPcmBacklog> Backlog = Engines.OutputBacklog();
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
        std::printf("%s: engines object: %.2f s until the texts' done notices, %.2f s waiting for files at the blocks' "
                    "ends; %d files changed after they were timed, %d failed\n",
                    Row.Name, Speaking, Ours.Seconds - Speaking, Unstable, Waiter.Failed);
        std::printf("%s: peak memory after 10 messages %.1f MB, after %d messages %.1f MB, growth %.2f MB; most audio "
                    "held by the writers at once %.1f MB (bound %.1f MB, %d files at once); %s (aim <= 50)\n",
                    Row.Name, RssAfter10 / 1024.0, Count, RssAfterAll / 1024.0, (RssAfterAll - RssAfter10) / 1024.0,
                    Backlog ? Backlog->PeakBytes() / 1048576.0 : 0.0, Backlog ? Backlog->MaxBytes() / 1048576.0 : 0.0,
                    Backlog ? Backlog->MaxFiles() : 0, qPrintable(Stalls.Text()));
        std::fflush(stdout);
    }
    return 0;
}
