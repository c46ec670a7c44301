// The engines object over engines on a virtual clock: names and kinds, limits, pitch, and the
// rule that a window hears exactly one done per text it gave, never a stopped text's.
#include "speech/MultiSapiEngines.h"

#include "FakeEngines.h"
#include "SpeechNotices.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstring>

namespace {

class MultiSapiEnginesFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sapi4.Modes = {{QStringLiteral("Both")}, {QStringLiteral("Kilo")},
                       {QStringLiteral("Mute"), 0}};
        Sapi5.Voices = {QStringLiteral("Alpha"), QStringLiteral("Both")};
    }
    fake::TSapi4World Sapi4;
    fake::TSapi5World Sapi5;
};

TEST_F(MultiSapiEnginesFake, EngineNamesAndKinds)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    TMultiSapiEngines Engines;
    EXPECT_EQ(Engines.GetEngineNames(),
              (QStringList{"Alpha", "Both", "Both", "Kilo", "Mute"}));
    const struct {
        const char *Name;
        int Kind;
    } Cases[] = {{"", 0}, {"Alpha", 2}, {"Both", 2}, {"Kilo", 1}, {"Mute", 1}, {"Nobody", 0}};
    for (const auto &C : Cases)
        EXPECT_EQ(Engines.EngineKindOf(QString::fromLatin1(C.Name)), C.Kind) << C.Name;

    Engines.SetEngineName("Kilo");
    EXPECT_EQ(Engines.EngineKind(), 1);
    Engines.SetEngineName(""); // an empty name keeps the engine
    EXPECT_EQ(Engines.EngineName(), "Kilo");
    Engines.SetEngineName("Both");
    EXPECT_EQ(Engines.EngineKind(), 2);
    ASSERT_NE(Sapi5.Voice, nullptr);
    EXPECT_EQ(Sapi5.Voice->Voice(), 1);
    EXPECT_TRUE(Engines.CanSpeed());
    EXPECT_TRUE(Engines.CanPitch());
    Engines.SetEngineName("Mute");
    EXPECT_FALSE(Engines.CanSpeed());
    EXPECT_FALSE(Engines.CanPitch());
    EXPECT_EQ(Engines.TestPhrase(), "1 2 3 sound check");
}

TEST_F(MultiSapiEnginesFake, NoEnginesMeansNoKindAndNoControls)
{
    fake::TFakeInstall Install(nullptr, nullptr);
    TMultiSapiEngines Engines;
    TNoticeRecorder Window;
    Engines.SetDoneTarget(&Window);
    EXPECT_TRUE(Engines.GetEngineNames().isEmpty());
    EXPECT_FALSE(Engines.Sapi4Available());
    EXPECT_FALSE(Engines.Sapi5Available());
    Engines.SetEngineName("Alpha");
    EXPECT_EQ(Engines.EngineKind(), 0);
    EXPECT_FALSE(Engines.CanSpeed());
    EXPECT_FALSE(Engines.CanPitch());
    EXPECT_EQ(Engines.Speed(), 0);
    EXPECT_EQ(Engines.MaxSpeed(), 0);
    Engines.Speak("nothing to speak with");
    TNoticeRecorder::Flush();
    EXPECT_TRUE(Window.Notices.empty());
}

// The limits are probed once per engine, and probing leaves the speed as it was.
TEST_F(MultiSapiEnginesFake, LimitsAreProbedOncePerEngine)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    TMultiSapiEngines Engines;
    Engines.SetEngineName("Kilo");
    Engines.SetSpeed(200);
    const int SetsAfterFirst = Sapi4.SpeedSets;
    EXPECT_EQ(Engines.Speed(), 200);
    for (int Speed : {210, 220, 230, 240})
        Engines.SetSpeed(Speed);
    EXPECT_EQ(Sapi4.SpeedSets, SetsAfterFirst + 4); // one SpeedSet a change, no probes
    EXPECT_EQ(Engines.MinSpeed(), 80);
    EXPECT_EQ(Engines.MaxSpeed(), 450);
    EXPECT_EQ(Engines.MinPitch(), 0);
    EXPECT_EQ(Engines.MaxPitch(), 100);
    EXPECT_EQ(Engines.Speed(), 240);
    Engines.SetSpeed(451);
    Engines.SetSpeed(79);
    EXPECT_EQ(Engines.Speed(), 240);

    Engines.SetEngineName("Alpha");
    Engines.SetSpeed(3);
    EXPECT_EQ(Engines.MinSpeed(), -10);
    EXPECT_EQ(Engines.MaxSpeed(), 10);
    EXPECT_EQ(Engines.Speed(), 3);
    Engines.SetSpeed(11);
    EXPECT_EQ(Engines.Speed(), 3);
    Engines.SetSpeed(-10);
    EXPECT_EQ(Engines.Speed(), -10);
}

// A kind-2 pitch is kept by the voice and applied to each text: setting it speaks nothing, so
// the text in progress goes on to its end, and the getter reads it back.
TEST_F(MultiSapiEnginesFake, Sapi5PitchIsKeptAndApplied)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    TMultiSapiEngines Engines;
    TNoticeRecorder Window;
    Engines.SetDoneTarget(&Window);
    Engines.SetEngineName("Alpha");
    Engines.Speak("first text");
    Sapi5.Voice->StartNext();
    const int Calls = Sapi5.SpeakCalls;
    Engines.SetPitch(4);
    EXPECT_EQ(Sapi5.SpeakCalls, Calls);
    EXPECT_EQ(Engines.Pitch(), 4);
    Sapi5.Voice->RunAll();
    TNoticeRecorder::Flush();
    EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 1);
    Engines.Speak("second text");
    Engines.Speak("third text");
    Sapi5.Voice->RunAll();
    EXPECT_EQ(Sapi5.Voice->SpokenPitches, (std::vector<int>{0, 4}));
    EXPECT_EQ(Engines.Pitch(), 4);
    Engines.SetPitch(11); // out of range: ignored
    EXPECT_EQ(Engines.Pitch(), 4);
}

// A stopped or replaced text may still report its end late; the window never hears it.
TEST_F(MultiSapiEnginesFake, OneDonePerTextAndStaleDonesDropped)
{
    Sapi4.LateDoneAfterReset = true;
    Sapi5.LateEndAfterPurge = true;
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    for (const char *Name : {"Kilo", "Alpha"}) {
        SCOPED_TRACE(Name);
        TMultiSapiEngines Engines;
        TNoticeRecorder Window;
        Engines.SetDoneTarget(&Window);
        Engines.SetEngineName(QString::fromLatin1(Name));
        auto Start = [&] { return Engines.EngineKind() == 1 ? Sapi4.Central->StartNext()
                                                             : Sapi5.Voice->StartNext(); };
        auto Finish = [&] {
            if (Engines.EngineKind() == 1)
                Sapi4.Central->FinishCurrent();
            else
                Sapi5.Voice->FinishCurrent();
        };

        // A second text while the first is spoken: one done, for the second.
        Engines.Speak("one two");
        Start();
        TNoticeRecorder::Flush();
        EXPECT_TRUE(Engines.Talking());
        Engines.Speak("three");
        Finish(); // the first text's late end
        TNoticeRecorder::Flush();
        EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 0);
        Start();
        Finish();
        TNoticeRecorder::Flush();
        EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 1);
        EXPECT_FALSE(Engines.Talking());

        // Stopped: its late end reaches nobody, nor is it taken for the next text's end.
        Window.Notices.clear();
        Engines.Speak("four five");
        Start();
        Engines.StopSpeech();
        Engines.Speak("six");
        Finish();
        TNoticeRecorder::Flush();
        EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 0);
        Start();
        TNoticeRecorder::Flush();
        EXPECT_EQ(Window.Positions(), (std::vector<std::int64_t>{0, 0})); // "six" only
        Finish();
        TNoticeRecorder::Flush();
        EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 1);

        // An empty text: no notice at all.
        Window.Notices.clear();
        Engines.Speak("");
        Finish();
        Start();
        TNoticeRecorder::Flush();
        EXPECT_TRUE(Window.Notices.empty());
    }
}

// Without a target the notices are the signals; a target that goes away is simply missed.
TEST_F(MultiSapiEnginesFake, SignalsWithoutTargetAndTargetDestroyed)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    TMultiSapiEngines Engines;
    Engines.SetEngineName("Kilo");
    QSignalSpy Done(&Engines, &TMultiSapiEngines::OnDone);
    QSignalSpy Position(&Engines, &TMultiSapiEngines::OnPosition);
    Engines.Speak("a b");
    Sapi4.Central->RunAll();
    TNoticeRecorder::Flush();
    EXPECT_EQ(Done.count(), 1);
    EXPECT_EQ(Position.count(), 3); // the start and two words
    ASSERT_FALSE(Position.isEmpty());
    EXPECT_EQ(Position.last().at(1).toInt(), 2);

    auto *Window = new TNoticeRecorder;
    Engines.SetDoneTarget(Window);
    Engines.Speak("c d");
    Sapi4.Central->StartNext();
    delete Window;
    Sapi4.Central->FinishCurrent();
    TNoticeRecorder::Flush();
    EXPECT_EQ(Engines.DoneTarget(), nullptr);
    EXPECT_EQ(Done.count(), 2); // no target any more: the signal
}

TEST_F(MultiSapiEnginesFake, DestPathAndExtension)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    TMultiSapiEngines Engines;
    Engines.SetDestPath("/data/speech");
    EXPECT_EQ(Engines.DestPath(), "/data/speech/");
    Engines.SetDestPath("");
    EXPECT_EQ(Engines.DestPath(), "/data/speech/");
    Engines.SetDestPath("/other/");
    EXPECT_EQ(Engines.DestPath(), "/other/");
    EXPECT_EQ(Engines.OutputExtension(), "wav");
    Engines.SetDestSpeech(TMultiSapiEngines::DsMP3);
    EXPECT_EQ(Engines.OutputExtension(), "mp3");
    Engines.SetEngineName("Kilo");
    EXPECT_EQ(Engines.EngineGain(), 0);
}

} // namespace

namespace {

// Kind-1 file output through the program's destination: the engine's format change in the
// middle of a file fails without an exception, the speed survives the change of destination,
// and the file holds what was spoken.
TEST_F(MultiSapiEnginesFake, Sapi4FileOutput)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    QTemporaryDir Dir;
    TMultiSapiEngines Engines;
    TNoticeRecorder Window;
    Engines.SetDoneTarget(&Window);
    Engines.SetEngineName("Kilo");
    Engines.SetSpeed(300);
    Engines.SetDestSpeech(TMultiSapiEngines::dsWav);
    const QString Name = Dir.filePath("qbymesg0001.wav");
    Engines.SetOutputFile(Name);
    EXPECT_EQ(Engines.Speed(), 300);
    Engines.Speak("one two three");
    ASSERT_TRUE(Sapi4.Central->StartNext());
    HRESULT Result = sapi4::S_OK;
    EXPECT_NO_THROW(Result = Sapi4.Central->ChangeFormat(8000));
    EXPECT_TRUE(sapi4::Failed(Result));
    Sapi4.Central->FinishCurrent();
    TNoticeRecorder::Flush();
    EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 1);
    // The next text of the message goes into the same file; its format, stated again, is no
    // change and is accepted.
    Engines.Speak("four five");
    Sapi4.Central->RunAll();
    TNoticeRecorder::Flush();
    EXPECT_EQ(Window.Count(WM_SPEECH_DONE), 2);
    EXPECT_EQ(Sapi4.FormatResults, (std::vector<HRESULT>{sapi4::S_OK, sapi4::S_OK}));
    Engines.SetLastMessage(true);
    QString Error;
    EXPECT_TRUE(Engines.CloseOutputFile(&Error)) << Error.toStdString();
    // The file is finished in the background; its end notice says when it is complete.
    ASSERT_TRUE(Window.WaitFor(WM_SPEECH_OUTPUT_DONE, 1));
    TNoticeRecorder::Flush();
    EXPECT_EQ(Window.Count(WM_SPEECH_OUTPUT_DONE), 1);
    QFile File(Name);
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QByteArray Bytes = File.readAll();
    EXPECT_EQ(Bytes.size(), 46 + 5 * 4410);
    std::uint32_t Rate = 0;
    std::memcpy(&Rate, Bytes.constData() + 24, 4);
    EXPECT_EQ(Rate, 22050u);

    Engines.SetDestSpeech(TMultiSapiEngines::dsDefault); // back to the speakers, same speed
    EXPECT_EQ(Engines.Speed(), 300);
}

} // namespace

#include "applib/IniProps.h"
#include "platform/Registry.h"

namespace {

// The published settings go to the settings store by name and come back: the engine first,
// then its speed and pitch; the destination by its identifier.
TEST_F(MultiSapiEnginesFake, SettingsRoundTrip)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    QTemporaryDir Dir;
    TRegistryFile Registry(Dir.filePath("registry.reg"));
    const QString Key = QStringLiteral("software\\Test");
    {
        TMultiSapiEngines Engines;
        Engines.SetEngineName("Kilo");
        Engines.SetSpeed(321);
        Engines.SetPitch(77);
        Engines.SetDestSpeech(TMultiSapiEngines::DsMP3);
        Engines.SetDestPath("/speech/out");
        Engines.SetTestPhrase(QString::fromUtf8("проверка"));
        TIniFiler::CreateReg(Registry, Key)->WriteObject(&Engines);
    }
    EXPECT_EQ(Registry.ReadString(Key + "\\MultiSapiEngines", "DestSpeech").value_or(""), "DsMP3");
    TMultiSapiEngines Engines;
    TIniFiler::CreateReg(Registry, Key)->ReadObject(&Engines);
    EXPECT_EQ(Engines.EngineName(), "Kilo");
    EXPECT_EQ(Engines.Speed(), 321);
    EXPECT_EQ(Engines.Pitch(), 77);
    EXPECT_EQ(Engines.DestSpeech(), TMultiSapiEngines::DsMP3);
    EXPECT_EQ(Engines.DestPath(), "/speech/out/");
    EXPECT_EQ(Engines.TestPhrase(), QString::fromUtf8("проверка"));
}

} // namespace

namespace {

// The engine reset lists the kind-1 engines afresh and selects the same engine again, at the
// same speed, in a new instance.
TEST_F(MultiSapiEnginesFake, ResetEnginesSelectsTheEngineAgain)
{
    fake::TFakeInstall Install(&Sapi4, &Sapi5);
    TMultiSapiEngines Engines;
    Engines.SetEngineName("Kilo");
    Engines.SetSpeed(260);
    const int Selects = Sapi4.Selects;
    Sapi4.Modes.push_back({QStringLiteral("Lima")});
    Engines.ResetEngines();
    EXPECT_EQ(Sapi4.Selects, Selects + 1);
    EXPECT_EQ(Engines.EngineName(), "Kilo");
    EXPECT_EQ(Engines.EngineKind(), 1);
    EXPECT_EQ(Engines.Speed(), 260);
    EXPECT_EQ(Engines.EngineKindOf("Lima"), 1);
}

} // namespace
