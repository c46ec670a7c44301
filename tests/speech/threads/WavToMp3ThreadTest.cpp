// TWavToMp3Converter with its real worker thread and real files.
#include "speech/WaveTestUtil.h"

#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "speech/WavToMp3.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace wavetest;

namespace {

// The done notices as the converter's thread gives them.
class TDoneLog
{
public:
    void Attach(TWavToMp3Converter &Converter)
    {
        Converter.SetOnDone([this](TWavToMp3Converter *, const TMp3JobDone &Done) {
            TEntry Entry{Done, QFileInfo::exists(Done.Job.WavName), DecodeMp3(Done.Job.Mp3Name).Samples};
            std::lock_guard Guard(FLock);
            FDone.push_back(Entry);
            FChanged.notify_all();
        });
    }
    struct TEntry {
        TMp3JobDone Done;
        bool WavStillThere;
        std::int64_t Mp3Samples; // what a player decodes at the moment of the notice
    };
    // Waits (at most a minute) for Count notices.
    std::vector<TEntry> Wait(std::size_t Count)
    {
        std::unique_lock Guard(FLock);
        FChanged.wait_for(Guard, std::chrono::seconds(60), [&] { return FDone.size() >= Count; });
        return FDone;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TEntry> FDone;
};

class WavToMp3ThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        ASSERT_TRUE(Dir.isValid());
    }
    QString Path(const QString &Name) const { return Dir.filePath(Name); }
    QStringList DrainErrors()
    {
        QStringList Result;
        QString Text;
        while (ThreadManager()->PopMessage(Text))
            Result << Text;
        return Result;
    }
    // A WAV file as the other voices write it: a 44-byte header, extra chunks around the data.
    QString MakeWav(const QString &Name, int Frames, int Rate = 22050, int Channels = 1)
    {
        const QString File = Path(Name);
        const QByteArray Data = RiffFile(Chunk("LIST", "INFOISFTvoice") + Chunk("fmt ", FormatBody(Rate, Channels)) +
                                         Chunk("fact", Le32(static_cast<std::uint32_t>(Frames))) +
                                         Chunk("data", Tone(Frames, Rate, Channels)) + Chunk("cue ", Le32(0)));
        EXPECT_TRUE(WriteFile(File, Data));
        return File;
    }

    QTemporaryDir Dir;
};

TEST_F(WavToMp3ThreadTest, WavWithExtraChunksConvertsAndIsDeleted)
{
    TWavToMp3Converter Converter;
    TDoneLog Log;
    Log.Attach(Converter);
    const int Frames = 22050 * 4;
    const QString Wav = MakeWav(QStringLiteral("voice.wav"), Frames);
    Converter.AddJob(Wav, Path(QStringLiteral("voice.mp3")), true);
    const auto Done = Log.Wait(1);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_TRUE(Done[0].Done.Succeeded) << Done[0].Done.ErrorText.toStdString();
    EXPECT_TRUE(Done[0].Done.Job.LastMessage);
    EXPECT_FALSE(Done[0].WavStillThere);
    const TDecodedMp3 Mp3 = DecodeMp3(Path(QStringLiteral("voice.mp3")));
    EXPECT_EQ(Mp3.Channels, 1);
    EXPECT_EQ(Mp3.BitRates, std::set<int>{32});
    ExpectMp3Length(Mp3, Frames, 22050);
    EXPECT_EQ(Converter.JobCount(), 0);
}

TEST_F(WavToMp3ThreadTest, FailingJobIsReportedAndTheNextOneIsConverted)
{
    TWavToMp3Converter Converter;
    TDoneLog Log;
    Log.Attach(Converter);
    const QString Missing = Path(QStringLiteral("missing.wav"));
    const QString NotWave = Path(QStringLiteral("text.wav"));
    ASSERT_TRUE(WriteFile(NotWave, "just some text, no RIFF"));
    const QString Good = MakeWav(QStringLiteral("good.wav"), 22050);
    Converter.AddJob(Missing, Path(QStringLiteral("missing.mp3")));
    Converter.AddJob(NotWave, Path(QStringLiteral("text.mp3")));
    Converter.AddJob(Good, Path(QStringLiteral("good.mp3")), true);
    const auto Done = Log.Wait(3);
    ASSERT_EQ(Done.size(), 3u);
    EXPECT_FALSE(Done[0].Done.Succeeded);
    EXPECT_TRUE(Done[0].Done.ErrorText.contains(Missing)) << Done[0].Done.ErrorText.toStdString();
    EXPECT_FALSE(Done[1].Done.Succeeded);
    EXPECT_EQ(Done[1].Done.ErrorText, QStringLiteral("The file \"%1\" is not a WAV file that can be converted.").arg(NotWave));
    EXPECT_TRUE(Done[1].WavStillThere); // a failed job keeps its WAV
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("text.mp3"))));
    EXPECT_TRUE(Done[2].Done.Succeeded);
    EXPECT_TRUE(Done[2].Done.Job.LastMessage);
    EXPECT_FALSE(Done[0].Done.Job.LastMessage || Done[1].Done.Job.LastMessage);
    EXPECT_GE(Done[2].Mp3Samples, 22050);
    // Each failure reached the main thread's error queue once.
    EXPECT_EQ(DrainErrors(), (QStringList{Done[0].Done.ErrorText, Done[1].Done.ErrorText}));
}

// The files of one reading stand or fall together: after one fails, its WAV (the owner's
// temporary file) goes, the run's later jobs are dropped without an MP3, queued or added later,
// and the owner tells the failure itself (nothing reaches the thread manager's queue). Another
// run's jobs are converted as before.
TEST_F(WavToMp3ThreadTest, AfterAJobOfARunFailsTheRunsLaterJobsAreDropped)
{
    TWavToMp3Converter Converter;
    TDoneLog Log;
    Log.Attach(Converter);
    const QString NotWave = Path(QStringLiteral("2.wav"));
    ASSERT_TRUE(WriteFile(NotWave, "no RIFF here"));
    const struct {
        QString Wav;
        std::uint64_t Run;
        bool Converted;
    } Jobs[] = {{MakeWav(QStringLiteral("1.wav"), 22050), 7, true},
                {NotWave, 7, false},
                {MakeWav(QStringLiteral("3.wav"), 22050), 7, false},
                {MakeWav(QStringLiteral("4.wav"), 22050), 8, true}};
    for (const auto &J : Jobs)
        Converter.AddJob(J.Wav, QString(J.Wav).replace(QStringLiteral(".wav"), QStringLiteral(".mp3")), false, J.Run);
    Log.Wait(3);
    const QString Late = MakeWav(QStringLiteral("5.wav"), 22050);
    Converter.AddJob(Late, Path(QStringLiteral("5.mp3")), true, 7);
    const auto Done = Log.Wait(5);
    ASSERT_EQ(Done.size(), 5u);
    for (std::size_t I = 0; I < 5; ++I) {
        SCOPED_TRACE(I + 1);
        const bool Converted = I < 4 && Jobs[I].Converted;
        EXPECT_EQ(Done[I].Done.Succeeded, Converted);
        EXPECT_EQ(Done[I].Done.Dropped, I == 2 || I == 4);
        EXPECT_EQ(QFileInfo::exists(Done[I].Done.Job.Mp3Name), Converted);
        EXPECT_FALSE(Done[I].WavStillThere);
        EXPECT_EQ(Done[I].Done.ErrorText.isEmpty(), Converted);
    }
    EXPECT_TRUE(Done[4].Done.Job.LastMessage);
    EXPECT_EQ(DrainErrors(), QStringList());
}

// The notice of the job marked last comes after its MP3 is complete, although jobs added before
// it empty and refill the queue meanwhile.
TEST_F(WavToMp3ThreadTest, LastMessageNoticeComesWithTheLastJob)
{
    TWavToMp3Converter Converter;
    TDoneLog Log;
    Log.Attach(Converter);
    const int Count = 4;
    for (int I = 0; I < Count; ++I) {
        const int Frames = 22050 * (I + 1);
        Converter.AddJob(MakeWav(QStringLiteral("m%1.wav").arg(I), Frames), Path(QStringLiteral("m%1.mp3").arg(I)),
                         I == Count - 1);
        if (I == 1)
            Log.Wait(2); // the queue ran empty in between
    }
    const auto Done = Log.Wait(Count);
    ASSERT_EQ(Done.size(), static_cast<std::size_t>(Count));
    for (int I = 0; I < Count; ++I) {
        EXPECT_EQ(Done[static_cast<std::size_t>(I)].Done.Job.LastMessage, I == Count - 1) << I;
        EXPECT_GE(Done[static_cast<std::size_t>(I)].Mp3Samples, 22050 * (I + 1)) << I;
    }
}

TEST_F(WavToMp3ThreadTest, EmptyNameRaisesAndQueuesNothing)
{
    TWavToMp3Converter Converter;
    TDoneLog Log;
    Log.Attach(Converter);
    const QString Wav = MakeWav(QStringLiteral("kept.wav"), 1000);
    for (const auto &[WavName, Mp3Name] : {std::pair{Wav, QString()}, std::pair{QString(), Path(QStringLiteral("x.mp3"))}}) {
        try {
            Converter.AddJob(WavName, Mp3Name, true);
            ADD_FAILURE() << "empty name accepted";
        } catch (const EVoxtrailError &E) {
            EXPECT_EQ(E.Message(), QStringLiteral("File Names can not be empty to convert from wav to mp3"));
        }
        EXPECT_EQ(Converter.JobCount(), 0);
    }
    // A good job afterwards is the first and only one done.
    Converter.AddJob(Wav, Path(QStringLiteral("kept.mp3")));
    const auto Done = Log.Wait(1);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Done.Job.WavName, Wav);
}

TEST_F(WavToMp3ThreadTest, DestroyedWithJobsQueuedStopsWithoutHalfFiles)
{
    QStringList Wavs;
    {
        TWavToMp3Converter Converter;
        for (int I = 0; I < 3; ++I) {
            Wavs << MakeWav(QStringLiteral("q%1.wav").arg(I), 22050 * 20);
            Converter.AddJob(Wavs.last(), Path(QStringLiteral("q%1.mp3").arg(I)));
        }
    }
    // Each job either ended (MP3 complete, WAV gone) or never ran or was abandoned (WAV kept, no MP3).
    for (int I = 0; I < 3; ++I) {
        const bool Mp3 = QFileInfo::exists(Path(QStringLiteral("q%1.mp3").arg(I)));
        EXPECT_NE(Mp3, QFileInfo::exists(Wavs[I])) << I;
        if (Mp3) {
            EXPECT_GE(DecodeMp3(Path(QStringLiteral("q%1.mp3").arg(I))).Samples, 22050 * 20);
        }
    }
}

} // namespace
