// The engines object over the installed engines (espeak-ng as kind 1, Flite as kind 2), the
// speakers as a null player on a virtual clock, and real WAV and MP3 files in a temp folder.
#include "speech/MultiSapiEngines.h"

#include "../SpeechNotices.h"
#include "../WavCheck.h"
#include "applib/FileUtils.h"
#include "speech/NullPcmPlayer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

using TDest = TMultiSapiEngines::TDestSpeech;

// The first engine of a kind, an English one when there is one.
QString EngineOfKind(const TMultiSapiEngines &Engines, int Kind)
{
    QString English, First;
    for (const QString &Name : Engines.GetEngineNames()) {
        if (Engines.EngineKindOf(Name) != Kind)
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

class SpeechEnginesReal : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock = TNullPcmClock::Install();
        ASSERT_TRUE(Dir.isValid());
    }
    void TearDown() override { SetPcmPlayerFactory({}); }

    // Runs events and plays the virtual speakers until Want notices of Type came; then plays out
    // what the players still hold, so that a second notice of the same text would be seen too.
    bool WaitFor(TNoticeRecorder &Window, int Type, int Want, int TimeoutMs = 60000)
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Window.Count(Type) < Want && std::chrono::steady_clock::now() < Deadline) {
            Clock->Advance(std::chrono::milliseconds(50));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        Settle();
        return Window.Count(Type) >= Want;
    }
    // Plays everything the players were given and delivers the notices that posted; again
    // while a mark run meanwhile gave the players more.
    void Settle()
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            Clock->RunToEnd();
            TNoticeRecorder::Flush();
        } while ((Clock->PendingMarks() > 0 || Clock->QueuedBytes() > 0) &&
                 std::chrono::steady_clock::now() < Deadline);
    }
    std::shared_ptr<TNullPcmClock> Clock;
    QTemporaryDir Dir;
};

bool IsWav(const QByteArray &Bytes)
{
    return Bytes.size() > 46 && Bytes.startsWith("RIFF") && Bytes.mid(8, 4) == "WAVE";
}

bool IsMp3(const QByteArray &Bytes)
{
    if (Bytes.size() < 400)
        return false;
    if (Bytes.startsWith("ID3"))
        return true;
    return static_cast<unsigned char>(Bytes[0]) == 0xFF && (static_cast<unsigned char>(Bytes[1]) & 0xE0) == 0xE0;
}

QStringList LeftTempWavs()
{
    return QDir(GetTempFolder()).entryList({QStringLiteral("qbymesg*.wav")}, QDir::Files);
}

// Exactly one done for each spoken text, to the speakers and into WAV and MP3 files, for both
// kinds; the run's end notice comes once the last file is complete.
TEST_F(SpeechEnginesReal, OneDonePerText)
{
    struct TCase {
        int Kind;
        TDest Dest;
    } Cases[] = {{1, TMultiSapiEngines::dsDefault}, {1, TMultiSapiEngines::dsWav},
                 {1, TMultiSapiEngines::DsMP3},     {2, TMultiSapiEngines::dsDefault},
                 {2, TMultiSapiEngines::dsWav},     {2, TMultiSapiEngines::DsMP3}};
    const QString Texts[] = {QStringLiteral("Message one, from Alice."),
                             QStringLiteral("The subject is the weekly report."),
                             QStringLiteral("Second message. Hello again.")};
    int CaseNo = 0;
    for (const TCase &C : Cases) {
        ++CaseNo;
        SCOPED_TRACE(QStringLiteral("kind %1, destination %2").arg(C.Kind).arg(C.Dest).toStdString());
        TMultiSapiEngines Engines;
        const QString Name = EngineOfKind(Engines, C.Kind);
        ASSERT_FALSE(Name.isEmpty());
        Engines.SetEngineName(Name);
        Engines.SetDestSpeech(C.Dest);
        Engines.SetDestPath(Dir.filePath(QStringLiteral("case%1").arg(CaseNo)));
        ASSERT_TRUE(QDir().mkpath(Engines.DestPath()));
        TNoticeRecorder Window;
        Engines.SetDoneTarget(&Window);
        QStringList Files;
        // When the run's end is told, every MP3 is complete: no WAV waits for conversion.
        QStringList LeftWhenDone;
        Window.OnNotice = [&](int Type) {
            if (Type == WM_SPEECH_OUTPUT_DONE)
                LeftWhenDone = LeftTempWavs();
        };
        int Spoken = 0;
        for (int Message = 1; Message <= 2; ++Message) {
            if (C.Dest != TMultiSapiEngines::dsDefault) {
                Files << Engines.DestPath()
                             + QStringLiteral("qbymesg%1.%2").arg(Message, 4, 10, QLatin1Char('0')).arg(Engines.OutputExtension());
                Engines.SetOutputFile(Files.last());
            }
            for (int T = 0; T < 2; ++T) {
                // Speak returns without running the event loop: a notice already posted to
                // the window is still waiting when it returns.
                QCoreApplication::postEvent(&Window, new TSpeechEvent(WM_SPEECH_POSITION, 0, -99, 0));
                Engines.Speak(Texts[Message - 1 + T]);
                const auto Early = Window.Positions();
                EXPECT_EQ(std::count(Early.begin(), Early.end(), -99), 0);
                ++Spoken;
                ASSERT_TRUE(WaitFor(Window, WM_SPEECH_DONE, Spoken));
                const auto Late = Window.Positions();
                EXPECT_EQ(std::count(Late.begin(), Late.end(), -99), 1);
                std::erase_if(Window.Notices, [](const auto &N) { return N.LParam == -99; });
                EXPECT_EQ(Window.Count(WM_SPEECH_DONE), Spoken);
            }
            Engines.Speak(QString()); // nothing: no notice
            if (C.Dest != TMultiSapiEngines::dsDefault) {
                Engines.SetLastMessage(Message == 2);
                QString Error;
                EXPECT_TRUE(Engines.CloseOutputFile(&Error)) << Error.toStdString();
            }
        }
        Settle();
        EXPECT_EQ(Window.Count(WM_SPEECH_DONE), Spoken);
        if (C.Dest == TMultiSapiEngines::dsDefault)
            continue;
        ASSERT_TRUE(WaitFor(Window, WM_SPEECH_OUTPUT_DONE, 1));
        EXPECT_EQ(Window.Count(WM_SPEECH_OUTPUT_DONE), 1);
        EXPECT_TRUE(LeftWhenDone.isEmpty()) << LeftWhenDone.join(' ').toStdString();
        for (const QString &File : Files) {
            QFile F(File);
            ASSERT_TRUE(F.open(QIODevice::ReadOnly)) << File.toStdString();
            const QByteArray Bytes = F.readAll();
            if (C.Dest == TMultiSapiEngines::dsWav)
                EXPECT_TRUE(IsWav(Bytes)) << File.toStdString();
            else
                EXPECT_TRUE(IsMp3(Bytes)) << File.toStdString();
        }
        EXPECT_TRUE(LeftTempWavs().isEmpty()) << LeftTempWavs().join(' ').toStdString();
        Engines.FreeOutputObjects();
    }
}

// A second text while the first is spoken replaces it: one done, the new text's (its words
// are the last positions heard).
TEST_F(SpeechEnginesReal, SecondSpeakGivesOneDone)
{
    for (int Kind : {1, 2}) {
        SCOPED_TRACE(Kind);
        TMultiSapiEngines Engines;
        Engines.SetEngineName(EngineOfKind(Engines, Kind));
        TNoticeRecorder Window;
        Engines.SetDoneTarget(&Window);
        Engines.Speak(QStringLiteral("This is a long first text that will not be heard to its end, "
                                     "because another text comes at once and replaces it."));
        for (int I = 0; I < 3; ++I) {
            Clock->Advance(std::chrono::milliseconds(20));
            QCoreApplication::processEvents();
        }
        Window.Notices.clear();
        Engines.Speak(QStringLiteral("Short one here."));
        ASSERT_TRUE(WaitFor(Window, WM_SPEECH_DONE, 1));
        EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 1);
        const auto Positions = Window.Positions();
        ASSERT_FALSE(Positions.empty());
        EXPECT_LT(Positions.back(), 15); // within "Short one here."
    }
}

// Positions are UTF-16 offsets into the text: the emoji counts two, the line break one.
TEST_F(SpeechEnginesReal, WordPositionsAreUtf16Offsets)
{
    const QString Text = QString::fromUtf8("a \xF0\x9F\x98\x80 b\nline");
    ASSERT_EQ(Text.indexOf(QLatin1String("line")), 7);
    for (int Kind : {1, 2}) {
        SCOPED_TRACE(Kind);
        TMultiSapiEngines Engines;
        Engines.SetEngineName(EngineOfKind(Engines, Kind));
        TNoticeRecorder Window;
        Engines.SetDoneTarget(&Window);
        Engines.Speak(Text);
        ASSERT_TRUE(WaitFor(Window, WM_SPEECH_DONE, 1));
        const auto Positions = Window.Positions();
        EXPECT_NE(std::find(Positions.begin(), Positions.end(), 7), Positions.end());
        for (auto P : Positions)
            EXPECT_TRUE(P >= 0 && P < Text.size()) << P;
    }
}

// The limits the probes find, and the speed left as it was.
TEST_F(SpeechEnginesReal, ProbedLimits)
{
    TMultiSapiEngines Engines;
    Engines.SetEngineName(EngineOfKind(Engines, 1));
    ASSERT_TRUE(Engines.CanSpeed());
    ASSERT_TRUE(Engines.CanPitch());
    Engines.SetSpeed(200);
    EXPECT_EQ(Engines.MinSpeed(), 80);
    EXPECT_EQ(Engines.MaxSpeed(), 450);
    EXPECT_EQ(Engines.MinPitch(), 0);
    EXPECT_EQ(Engines.MaxPitch(), 100);
    EXPECT_EQ(Engines.Speed(), 200);

    Engines.SetEngineName(EngineOfKind(Engines, 2));
    Engines.SetSpeed(4);
    EXPECT_EQ(Engines.MinSpeed(), -10);
    EXPECT_EQ(Engines.MaxSpeed(), 10);
    EXPECT_EQ(Engines.Speed(), 4);
    Engines.SetPitch(-3);
    EXPECT_EQ(Engines.Pitch(), -3);
}

// The samples of a WAV file (16-bit mono, data after a header of HeaderSize bytes).
std::vector<std::int16_t> WavSamples(const QString &File, int HeaderSize)
{
    QFile F(File);
    if (!F.open(QIODevice::ReadOnly))
        return {};
    const QByteArray Data = F.readAll().mid(HeaderSize);
    std::vector<std::int16_t> Samples(static_cast<std::size_t>(Data.size()) / 2);
    std::memcpy(Samples.data(), Data.constData(), Samples.size() * 2);
    return Samples;
}

// The longest run of near silence between the first and the last sound, in samples.
std::size_t LongestInnerSilence(const std::vector<std::int16_t> &Samples)
{
    constexpr int Quiet = 300;
    std::size_t First = 0, Last = Samples.size();
    while (First < Samples.size() && std::abs(Samples[First]) < Quiet)
        ++First;
    while (Last > First && std::abs(Samples[Last - 1]) < Quiet)
        --Last;
    std::size_t Longest = 0, Run = 0;
    for (std::size_t I = First; I < Last; ++I) {
        Run = std::abs(Samples[I]) < Quiet ? Run + 1 : 0;
        Longest = std::max(Longest, Run);
    }
    return Longest;
}

// Each field of a message ends with the engine's sentence pause: in the message's file the
// fields are apart by a pause a listener hears (the engine's own is about 0.3 s at the default
// speed), and a field alone lasts as long as the engine's own command line makes it.
TEST_F(SpeechEnginesReal, FieldsInAFileAreApartByTheSentencePause)
{
    TMultiSapiEngines Engines;
    const QString Name = EngineOfKind(Engines, 1);
    ASSERT_FALSE(Name.isEmpty());
    Engines.SetEngineName(Name);
    Engines.SetDestSpeech(TMultiSapiEngines::dsWav);
    Engines.SetDestPath(Dir.path());
    TNoticeRecorder Window;
    Engines.SetDoneTarget(&Window);
    const QString Fields[] = {QStringLiteral("From Alice Smith"), QStringLiteral("Subject Weekly report")};
    const QString Both = Dir.filePath(QStringLiteral("both.wav"));
    const QString Alone = Dir.filePath(QStringLiteral("alone.wav"));
    int Spoken = 0;
    for (const QString &File : {Both, Alone}) {
        Engines.SetOutputFile(File);
        for (const QString &Field : Fields) {
            Engines.Speak(Field);
            ASSERT_TRUE(WaitFor(Window, WM_SPEECH_DONE, ++Spoken));
            if (File == Alone)
                break;
        }
        Engines.SetLastMessage(File == Alone);
        QString Error;
        ASSERT_TRUE(Engines.CloseOutputFile(&Error)) << Error.toStdString();
    }
    ASSERT_TRUE(WaitFor(Window, WM_SPEECH_OUTPUT_DONE, 1));
    const TWavInfo Info = ReadWithPythonWave(Both);
    ASSERT_TRUE(Info.Read) << Info.Output.toStdString();
    const double Pause = double(LongestInnerSilence(WavSamples(Both, 46))) / Info.FrameRate;
    EXPECT_GE(Pause, 0.2) << "the fields run together";

    // The same field through the command line, with its default voice and speed.
    if (Name != QLatin1String("English (Great Britain)") || QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
        return;
    const QString Peer = Dir.filePath(QStringLiteral("peer.wav"));
    QProcess P;
    P.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), Peer, Fields[0]});
    ASSERT_TRUE(P.waitForFinished(30000));
    const TWavInfo Ours = ReadWithPythonWave(Alone);
    const TWavInfo Theirs = ReadWithPythonWave(Peer);
    ASSERT_TRUE(Ours.Read && Theirs.Read) << Ours.Output.toStdString() << Theirs.Output.toStdString();
    const double OurSeconds = double(Ours.Frames) / Ours.FrameRate;
    const double TheirSeconds = double(Theirs.Frames) / Theirs.FrameRate;
    EXPECT_NEAR(OurSeconds, TheirSeconds, TheirSeconds * 0.05);
}

} // namespace
