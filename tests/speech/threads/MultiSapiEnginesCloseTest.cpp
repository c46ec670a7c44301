// Closing a message's file hands it to the engines' closer thread: the GUI thread goes on while
// the writer still works, the run's end is told once every file is complete, and a file that
// fails is told as a failure. The kind-1 engine is the installed espeak-ng; the file objects
// are real WAV writers whose end is held by the test.
#include "speech/MultiSapiEngines.h"

#include "../SpeechNotices.h"
#include "applib/Streams.h"
#include "speech/PcmBacklog.h"
#include "speech/WaveFiles.h"
#include "support/PollUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Holds every writer at the end of its file until opened, counting the writers that came.
class TGate {
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FOpen = true;
        }
        FChanged.notify_all();
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> Guard(FLock);
        return FOpen;
    }
    // Opens it after Delay unless it was opened meanwhile.
    void OpenAfter(std::chrono::milliseconds Delay)
    {
        {
            std::unique_lock<std::mutex> Guard(FLock);
            FChanged.wait_for(Guard, Delay, [this] { return FOpen; });
        }
        Open();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> Guard(FLock);
        ++FArrived;
        FChanged.notify_all();
        FChanged.wait(Guard, [this] { return FOpen; });
    }
    // Whether Count writers came to the gate within 30 s.
    bool WaitArrived(int Count)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        return FChanged.wait_for(Guard, std::chrono::seconds(30), [&] { return FArrived >= Count; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
    int FArrived = 0;
};

// A WAV writer that waits at the gate before it ends its file, and fails there when told to.
class THeldWaveFile : public TWaveFile {
public:
    THeldWaveFile(TGate &Gate, bool Fail) : FGate(Gate), FFail(Fail) {}
    ~THeldWaveFile() override { Shutdown(); }

protected:
    void CloseFile() override
    {
        FGate.Pass();
        if (FFail)
            throw EWriteError(QStringLiteral("No room left on the disk"));
        TWaveFile::CloseFile();
    }

private:
    TGate &FGate;
    bool FFail;
};

// A WAV writer that waits at the gate before it writes its first block: an encoder far behind.
class TSlowWaveFile : public TWaveFile {
public:
    explicit TSlowWaveFile(std::shared_future<void> Gate) : FGate(std::move(Gate)) {}
    ~TSlowWaveFile() override { Shutdown(); }

protected:
    void WriteData(const char *Buffer, int Count) override
    {
        FGate.wait();
        TWaveFile::WriteData(Buffer, Count);
    }

private:
    std::shared_future<void> FGate;
};

QString FirstKind1Engine(const TMultiSapiEngines &Engines)
{
    for (const QString &Name : Engines.GetEngineNames())
        if (Engines.EngineKindOf(Name) == TMultiSapiEngines::ekSapi4)
            return Name;
    return {};
}

// A WAV whose header counts every byte of the file: its writer has finished it.
bool CompleteWav(const QString &Name)
{
    QFile F(Name);
    if (!F.open(QIODevice::ReadOnly))
        return false;
    const QByteArray Bytes = F.readAll();
    if (Bytes.size() <= TWaveFile::HeaderSize || !Bytes.startsWith("RIFF"))
        return false;
    std::uint32_t Data = 0;
    std::memcpy(&Data, Bytes.constData() + 42, 4);
    return Data > 0 && Data == static_cast<std::uint32_t>(Bytes.size() - TWaveFile::HeaderSize);
}

class MultiSapiEnginesClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Engine = FirstKind1Engine(Engines);
        ASSERT_FALSE(Engine.isEmpty()) << "no kind-1 engine (espeak-ng) installed";
        Engines.SetEngineName(Engine);
        Engines.SetDestSpeech(TMultiSapiEngines::dsWav);
        Engines.SetDoneTarget(&Window);
    }
    void TearDown() override
    {
        // Never leave a writer held, whatever failed.
        Gate.Open();
        if (Opener.joinable())
            Opener.join();
    }
    // Opens the gate after a while in any case, so that a close that waits for the writer fails
    // the test instead of hanging it.
    void OpenGateLater(std::chrono::milliseconds Delay = std::chrono::seconds(60))
    {
        Opener = std::thread([this, Delay] { Gate.OpenAfter(Delay); });
    }
    // Speaks one message into its own file and closes it; whether the close waited for the
    // held writer is told by the gate's state when it returns.
    void SpeakMessage(int Number, bool Last, QStringList &Files)
    {
        Files << Dir.filePath(QStringLiteral("qbymesg%1.wav").arg(Number, 4, 10, QLatin1Char('0')));
        Engines.SetOutputFile(Files.last());
        const int Done = Window.Count(WM_SPEECH_DONE);
        Engines.Speak(QStringLiteral("Message number %1, read into its file.").arg(Number));
        ASSERT_TRUE(Window.WaitFor(WM_SPEECH_DONE, Done + 1));
        Engines.SetLastMessage(Last);
        QString Error;
        EXPECT_TRUE(Engines.CloseOutputFile(&Error)) << Error.toStdString();
        EXPECT_FALSE(Gate.IsOpen()) << "the close waited for the writer";
    }

    QTemporaryDir Dir;
    TMultiSapiEngines Engines;
    TNoticeRecorder Window;
    QString Engine;
    TGate Gate;
    std::thread Opener;
};

// Both messages' closes return while their writers are held; nothing is told until the gate
// opens, and the run's end comes only when both files are complete.
TEST_F(MultiSapiEnginesClose, CloseReturnsWhileTheWriterWorksAndTheEndFollowsTheLastFile)
{
    Engines.SetFileFactory([this](TMultiSapiEngines::TDestSpeech) { return std::make_unique<THeldWaveFile>(Gate, false); });
    Engines.BeginOutputRun();
    OpenGateLater();
    QStringList Files;
    SpeakMessage(1, false, Files);
    SpeakMessage(2, true, Files);
    // The first file's writer is held at its end: what the closing did up to there has posted
    // its notices, and they are delivered.
    ASSERT_TRUE(Gate.WaitArrived(1));
    TNoticeRecorder::Flush();
    EXPECT_EQ(Window.Count(WM_SPEECH_OUTPUT_DONE), 0);
    EXPECT_FALSE(CompleteWav(Files[0]));
    bool CompleteWhenDone = false;
    Window.OnNotice = [&](int Type) {
        if (Type == WM_SPEECH_OUTPUT_DONE)
            CompleteWhenDone = CompleteWav(Files[0]) && CompleteWav(Files[1]);
    };
    Gate.Open();
    ASSERT_TRUE(Window.WaitFor(WM_SPEECH_OUTPUT_DONE, 1));
    EXPECT_TRUE(CompleteWhenDone);
    Engines.WaitOutputFilesClosed(); // the closing has ended: all it tells has been posted
    TNoticeRecorder::Flush();
    EXPECT_EQ(Window.Count(WM_SPEECH_OUTPUT_DONE), 1);
    EXPECT_TRUE(Window.Failures.isEmpty()) << Window.Failures.join(' ').toStdString();
}

// A file that cannot be completed is told with its reason and the number of files completed
// before it, the incomplete file is removed, and the run's end is not told as done.
TEST_F(MultiSapiEnginesClose, AFileThatFailsIsToldAndTheRunNotFinished)
{
    const struct {
        int Failing;        // which of the two files fails
        int CompleteBefore; // the count the notice carries
    } Cases[] = {{1, 0}, {2, 1}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Failing);
        TNoticeRecorder Run;
        Engines.SetDoneTarget(&Run);
        Engines.BeginOutputRun();
        int Made = 0;
        Engines.SetFileFactory([&, Failing = C.Failing](TMultiSapiEngines::TDestSpeech) {
            return std::make_unique<THeldWaveFile>(Gate, ++Made == Failing);
        });
        QStringList Files;
        for (int Number = 1; Number <= 2; ++Number) {
            Files << Dir.filePath(QStringLiteral("case%1-%2.wav").arg(C.Failing).arg(Number));
            Engines.SetOutputFile(Files.last());
            const int Done = Run.Count(WM_SPEECH_DONE);
            Engines.Speak(QStringLiteral("Message number %1.").arg(Number));
            ASSERT_TRUE(Run.WaitFor(WM_SPEECH_DONE, Done + 1));
            Engines.SetLastMessage(Number == 2);
            EXPECT_TRUE(Engines.CloseOutputFile());
        }
        Gate.Open();
        ASSERT_TRUE(Run.WaitFor(WM_SPEECH_OUTPUT_FAILED, 1));
        Engines.WaitOutputFilesClosed();
        TNoticeRecorder::Flush();
        EXPECT_EQ(Run.Failures, QStringList{QStringLiteral("No room left on the disk")});
        for (const auto &Notice : Run.Notices) {
            if (Notice.Type == WM_SPEECH_OUTPUT_FAILED) {
                EXPECT_EQ(Notice.LParam, C.CompleteBefore);
            }
        }
        EXPECT_EQ(Run.Count(WM_SPEECH_OUTPUT_DONE), 0);
        EXPECT_FALSE(QFile::exists(Files[C.Failing - 1]));
        // A file before the failing one stays whole; one begun after it is removed, so the
        // files left are the complete ones the notice counts.
        if (C.Failing == 2)
            EXPECT_TRUE(CompleteWav(Files[0]));
        else
            EXPECT_FALSE(QFile::exists(Files[1]));
        Engines.SetDoneTarget(&Window);
    }
}

// The engines object going away gives up the files still being written: its end waits for no
// encoder, and no half file is left. A file whose writer was already completing it stays whole;
// a long MP3 still being encoded is removed. No notice reaches anyone.
TEST_F(MultiSapiEnginesClose, DestroyingTheEnginesGivesUpPendingFilesLeavingNoHalfFile)
{
    {
        SCOPED_TRACE("a writer held as it completes its file");
        QStringList Files;
        {
            TMultiSapiEngines Own;
            Own.SetEngineName(Engine);
            Own.SetDestSpeech(TMultiSapiEngines::dsWav);
            TNoticeRecorder Run;
            Own.SetDoneTarget(&Run);
            Own.SetFileFactory([this](TMultiSapiEngines::TDestSpeech) { return std::make_unique<THeldWaveFile>(Gate, false); });
            Files << Dir.filePath(QStringLiteral("going.wav"));
            Own.SetOutputFile(Files.last());
            Own.Speak(QStringLiteral("A message read while the program closes."));
            ASSERT_TRUE(Run.WaitFor(WM_SPEECH_DONE, 1));
            Own.SetLastMessage(true);
            EXPECT_TRUE(Own.CloseOutputFile());
            ASSERT_TRUE(Gate.WaitArrived(1)); // the writer is completing it
            // Opened once this thread waits for the held writer as the engines go.
            Opener = std::thread([this, Waiter = gettid()] {
                testenv::WaitUntilAsleep(Waiter);
                Gate.Open();
            });
        }
        EXPECT_TRUE(CompleteWav(Files[0]));
    }
    {
        SCOPED_TRACE("a long MP3 still being encoded");
        const QString Name = Dir.filePath(QStringLiteral("long.mp3"));
        {
            TMultiSapiEngines Own;
            Own.SetEngineName(Engine);
            Own.SetDestSpeech(TMultiSapiEngines::DsMP3);
            TNoticeRecorder Run;
            Own.SetDoneTarget(&Run);
            Own.SetOutputFile(Name);
            QString Text;
            for (int I = 0; I < 120; ++I)
                Text += QStringLiteral("Sentence %1 of a long message that the program is reading into a file. ").arg(I);
            Own.Speak(Text);
            ASSERT_TRUE(Run.WaitFor(WM_SPEECH_DONE, 1));
            Own.SetLastMessage(true);
            EXPECT_TRUE(Own.CloseOutputFile());
        }
        // Ten minutes of speech take seconds to encode; the engines went at once, without it.
        EXPECT_FALSE(QFile::exists(Name));
    }
}

// An engine far faster than the writers waits for room in the run's backlog: the audio held at
// once never exceeds it, and the whole text still reaches its file once the writer catches up.
TEST_F(MultiSapiEnginesClose, TheEngineWaitsForRoomInTheRunsBacklog)
{
    constexpr std::int64_t Max = 256 * 1024;
    auto Backlog = std::make_shared<TPcmBacklog>(2, Max);
    Engines.SetOutputBacklog(Backlog);
    std::promise<void> Release;
    std::shared_future<void> Slow = Release.get_future().share();
    Engines.SetFileFactory([&](TMultiSapiEngines::TDestSpeech) { return std::make_unique<TSlowWaveFile>(Slow); });
    Engines.BeginOutputRun();
    const QString Name = Dir.filePath(QStringLiteral("long.wav"));
    Engines.SetOutputFile(Name);
    // About a minute of speech: ten times the backlog.
    QString Text;
    for (int I = 0; I < 20; ++I)
        Text += QStringLiteral("This is sentence %1 of a long message read into one file. ").arg(I);
    Engines.Speak(Text);
    // The writer holds its first block; the engine fills the backlog and waits there.
    ASSERT_TRUE(testenv::PollUntil([&] { return Backlog->Bytes() >= Max - 16 * 1024; }));
    TNoticeRecorder::Flush();
    EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 0);
    Release.set_value();
    ASSERT_TRUE(Window.WaitFor(WM_SPEECH_DONE, 1));
    Engines.SetLastMessage(true);
    EXPECT_TRUE(Engines.CloseOutputFile());
    ASSERT_TRUE(Window.WaitFor(WM_SPEECH_OUTPUT_DONE, 1));
    EXPECT_LE(Backlog->PeakBytes(), Max + 16 * 1024);
    EXPECT_TRUE(CompleteWav(Name));
    EXPECT_GT(QFileInfo(Name).size(), 8 * Max);
    EXPECT_EQ(Backlog->Bytes(), 0);
    EXPECT_EQ(Backlog->Files(), 0);
}

} // namespace
