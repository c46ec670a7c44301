// Reads N stored messages (about 3 KB of text each, the speech-files bench's texts) into one MP3
// file per message with espeak-ng, two ways in one run: through the read-aloud window (a real
// Maildir, the message list, the preview, the run's state machine; only the body field on), and
// straight through the engines object as bench_speech_files does it. Prints both times and their
// ratio, and the longest time the GUI thread went without running its event loop during the
// window's run (a 5 ms timer measures the gaps).
//
//   bench_speak_form [N]
//
// Everything lives in a private temporary folder (HOME, settings, Maildir, files); the display
// is the offscreen platform.
#include <gmime/gmime.h>
#include "bench/SpeechTexts.h"

#include "applib/FileUtils.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "browser/StartChecks.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "platform/mailstore.h"
#include "speech/SpeakForms.h"
#include "speech/SpeechOptions.h"
#include "speech/VoxtrailOptions.h"
#include "store/OEItems.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {


// Picks a voice among the ekSapi4 engines only: the exact name "English (Great Britain)" returns
// at once, else the first name beginning with "English", else the first ekSapi4 name seen; with no
// ekSapi4 engine the result is empty, which main answers with exit code 2.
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

// Counts the two notices the engines post to their done target; every other event goes on to
// QObject. The road's loops read the counters between calls to processEvents.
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

// The engines' road, as bench_speech_files runs it.
double EnginesRoad(TMultiSapiEngines &Engines, const QStringList &Texts, const QString &Folder)
{
    TDoneWaiter waiter;
    Engines.SetDoneTarget(&waiter);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < Texts.size(); ++i) {
        // Files are numbered from 1 with four zero-padded digits: text 0 goes to e0001.mp3, text
        // 99 to e0100.mp3.
        Engines.SetOutputFile(QDir(Folder).filePath(QStringLiteral("e%1.mp3").arg(i + 1, 4, 10, QLatin1Char('0'))));
        // Done is read before Speak, so a notice that arrives while Speak runs still ends the wait
        // below.
        const int before = waiter.Done;
        Engines.Speak(Texts[i]);
        while (waiter.Done == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // SetLastMessage comes before CloseOutputFile, and only after the last close does the loop
        // wait for OutputDone; earlier files are closed and left to finish in the background while
        // the next text is spoken.
        const bool last = i + 1 == Texts.size();
        Engines.SetLastMessage(last);
        Engines.CloseOutputFile();
        if (last)
            while (waiter.OutputDone == 0)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // The time is taken before FreeOutputObjects, so freeing the writers is not timed.
    const double seconds = timer.nsecsElapsed() / 1e9;
    // The target is cleared before the stack waiter goes out of scope.
    Engines.SetDoneTarget(nullptr);
    Engines.FreeOutputObjects();
    return seconds;
}

// Only plain files directly in Folder count; subfolders are not entered.
qint64 FolderBytes(const QString &Folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &info : QDir(Folder).entryInfoList(QDir::Files))
        bytes += info.size();
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    // N defaults to 100; zero, negative or non-numeric input gives 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    // A private world: settings, runtime folder and Maildir of our own.
    QTemporaryDir sandbox;
    if (!sandbox.isValid())
        return 2;
    for (const char *sub : {"home", "config", "runtime", "data", "cache"})
        QDir().mkpath(sandbox.filePath(QString::fromLatin1(sub)));
    // The runtime folder is owner-only (0700), the permission Qt expects of XDG_RUNTIME_DIR.
    QFile::setPermissions(sandbox.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Every variable is set before QApplication is built, so the application starts with the
    // sandbox's paths and the offscreen platform.
    qputenv("HOME", sandbox.filePath(QStringLiteral("home")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", sandbox.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", sandbox.filePath(QStringLiteral("runtime")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", sandbox.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", sandbox.filePath(QStringLiteral("cache")).toLocal8Bit());
    qputenv("MAILDIR", sandbox.filePath(QStringLiteral("Maildir")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    if (!PrepareStoreRoot(MailStoreRoot()).Usable()) {
        std::fprintf(stderr, "the Maildir cannot be made\n");
        return 2;
    }
    // The options path points into the sandbox and is written before CreateOptions is called.
    TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"), sandbox.filePath(QStringLiteral("options/")));
    CreateOptions(&TVoxtrailOptions::staticMetaObject);
    TSpeechOptions *engines = SpeechOptions();
    const QString engine = engines ? EnglishEngine(*engines) : QString();
    if (engine.isEmpty()) {
        std::fprintf(stderr, "no espeak-ng voice\n");
        return 2;
    }
    engines->SetEngineName(engine);
    auto *clipboard = new TOEClipboard(&app);
    SetMailClipboard(clipboard);

    // A fixed seed makes the same texts in every run.
    std::mt19937 random(20261212);
    QStringList texts;
    {
        // The braces end the folders object's life before the window opens the Inbox.
        TOEFolders folders;
        const TFolderId inbox = folders.OEFindSpecialFolder(sfInbox);
        folders.OEOpenFolder(inbox);
        for (int i = 0; i < count; ++i) {
            texts << benchtexts::MakeText(random, 3000);
            // Seconds of the Date cycle with i % 60 in two digits, so message 1 gets 10:00:00 and
            // message 61 gets 10:00:00 again; subjects run m1 to mN.
            const QByteArray mail = QStringLiteral("From: A <a@example.org>\nTo: B <b@example.org>\nSubject: m%1\n"
                                                   "Date: Mon, 1 Jan 2024 10:00:%2 +0000\nContent-Type: text/plain; charset=utf-8\n\n%3\n")
                                        .arg(i + 1)
                                        .arg(i % 60, 2, 10, QLatin1Char('0'))
                                        .arg(texts.last())
                                        .toUtf8();
            TFastMemoryStream stream;
            stream.WriteBuffer(mail.constData(), mail.size());
            stream.SetPosition(0);
            folders.SaveStream(stream);
        }
    }
    const QString windowOut = sandbox.filePath(QStringLiteral("window"));
    const QString enginesOut = sandbox.filePath(QStringLiteral("engines"));
    QDir().mkpath(windowOut);
    QDir().mkpath(enginesOut);

    // The window's road.
    auto *form = new TSpeakForm;
    form->SetShowEditor(true);
    form->OeItems()->GoToInbox();
    form->show();
    // Waits until loading has ended and the list holds at least count rows.
    while (form->OeItems()->Loading() || form->ListView()->ItemCount() < count)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // These options are set only once the list is loaded; the files go into windowOut as MP3.
    engines->SetFromAddr(TSpeechOptions::aoNone);
    engines->SetToAddr(TSpeechOptions::aoNone);
    engines->SetDate(false);
    engines->SetSubj(TSpeechOptions::soNever);
    engines->SetMesgNumber(false);
    engines->SetDestSpeech(TMultiSapiEngines::DsMP3);
    engines->SetDestPath(windowOut);
    bool finished = false;
    // Each message box is printed and answered with mrOk, and any box ends the wait below, so the
    // run's end is recognised by the box it shows.
    SetBoxRunner([&](TTntMessageForm &Box) {
        std::printf("box: %s\n", qPrintable(Box.Text()));
        finished = true;
        return int(mrOk);
    });
    QElapsedTimer gap;
    qint64 longestGapMs = 0;
    QTimer ticker;
    ticker.setInterval(5);
    int longGaps = 0;  // gaps over 100 ms
    // Each tick measures the time since the previous one; a gap over 100 ms also counts in
    // longGaps.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 g = gap.restart();
        longestGapMs = std::max(longestGapMs, g);
        longGaps += g > 100 ? 1 : 0;
    });
    // The first row is selected, so the run starts with message 1.
    form->ListView()->SetItemIndex(0);
    QElapsedTimer timer;
    timer.start();
    gap.start();
    ticker.start();
    form->AStartSpeakExecute();
    // Restarting the gap clock here records the start call's own length and keeps it out of the
    // first tick's gap, so longestGapMs covers only the run that follows.
    const qint64 startMs = gap.restart();  // the start itself: checks, first message, first file
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // The window's time runs from the start call until a box ends the run.
    const double windowSeconds = timer.nsecsElapsed() / 1e9;
    ticker.stop();
    // The window is deleted before the engines' road, so the two runs do not overlap.
    delete form;

    // The engines' road over the same texts.
    const double enginesSeconds = EnginesRoad(*engines, texts, enginesOut);

    std::printf("messages: %d, engine: %s\n", count, qPrintable(engine));
    std::printf("window (read-aloud run): %8.2f s  %10lld bytes of MP3\n", windowSeconds, FolderBytes(windowOut));
    std::printf("engines object alone:    %8.2f s  %10lld bytes of MP3\n", enginesSeconds, FolderBytes(enginesOut));
    std::printf("ratio window/engines:    %8.2f\n", windowSeconds / enginesSeconds);
    std::printf("longest GUI-thread gap:  %8lld ms (timer every 5 ms), %d gaps over 100 ms\n", longestGapMs, longGaps);
    std::printf("the start's own call:    %8lld ms\n", startMs);
    // The clipboard is unregistered before it is deleted, and FreeGlobalObjects runs last.
    SetMailClipboard(nullptr);
    delete clipboard;
    FreeGlobalObjects();
    return 0;
}
