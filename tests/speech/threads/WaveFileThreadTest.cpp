// TWaveFile and TMp3File with their real writer threads: data written by another thread (the
// engine's), real files in a temporary folder, WAV files read back by Python's wave module and
// MP3 files decoded back by LAME's decoder.
#include "speech/WaveTestUtil.h"

#include "applib/GlobStrings.h"
#include "speech/AudioSapi4.h"
#include "speech/PcmBacklog.h"
#include "speech/WaveFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

using namespace wavetest;

namespace {

class WaveFileThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        ASSERT_TRUE(Dir.isValid());
    }
    QString Path(const QString &Name) const { return Dir.filePath(Name); }

    // A path that cannot be created, whoever runs the test (root included): its folder is a file.
    QString UnwritablePath(const QString &Name)
    {
        const QString NotAFolder = Path(QStringLiteral("plainfile"));
        EXPECT_TRUE(WriteFile(NotAFolder, "x"));
        return NotAFolder + QStringLiteral("/") + Name;
    }

    QTemporaryDir Dir;
};

// Writes Data from another thread, as an engine does, in pieces of irregular sizes. False when
// the writer refused the data (after it failed).
bool WriteFromEngineThread(TWaveFile &File, const QByteArray &Data, int FirstPiece = 1)
{
    bool AllWritten = true;
    std::thread Engine([&] {
        try {
            int Pos = 0, Piece = FirstPiece;
            while (Pos < Data.size()) {
                const int N = std::min<int>(Piece, static_cast<int>(Data.size()) - Pos);
                File.Write(Data.constData() + Pos, N);
                Pos += N;
                Piece = Piece * 5 % 7919 + 1;
            }
        } catch (const EWriteError &) {
            AllWritten = false;
        }
    });
    Engine.join();
    return AllWritten;
}

TEST_F(WaveFileThreadTest, WavHeaderAndSamplesAsAnIndependentReaderSeesThem)
{
    // More than two FIFO blocks, so whole blocks and the last partial one are both written.
    const QByteArray Data = Tone(22050 * 4, 22050);
    TWaveFile Wav;
    Wav.SetFormat(Pcm16(22050));
    Wav.SetFileName(Path(QStringLiteral("speech.wav")));
    EXPECT_TRUE(WriteFromEngineThread(Wav, Data));
    Wav.Close();

    const QByteArray File = ReadFile(Path(QStringLiteral("speech.wav")));
    const qsizetype N = Data.size();
    ASSERT_EQ(File.size(), 46 + N);
    EXPECT_EQ(File.mid(4, 4), Le32(static_cast<std::uint32_t>(38 + N)));
    EXPECT_EQ(File.mid(16, 4), Le32(18));
    EXPECT_EQ(File.mid(42, 4), Le32(static_cast<std::uint32_t>(N)));
    EXPECT_EQ(PythonWaveInfo(Path(QStringLiteral("speech.wav"))),
              QStringLiteral("1 2 22050 %1 %2").arg(N / 2).arg(Sha1(Data)));
}

TEST_F(WaveFileThreadTest, GainIsAppliedToTheWrittenSamples)
{
    const QByteArray Data = Le16(1000) + Le16(0) + Le16(25000) + Le16(static_cast<std::uint16_t>(-25000));
    const QByteArray Expected = Le16(1600) + Le16(0) + Le16(32767) + Le16(static_cast<std::uint16_t>(-32768));
    for (const int Gain : {16, 0}) {
        TWaveFile Wav;
        Wav.SetGain(Gain);
        const QString Name = Path(QStringLiteral("gain%1.wav").arg(Gain));
        Wav.SetFileName(Name);
        EXPECT_TRUE(WriteFromEngineThread(Wav, Data));
        Wav.Close();
        EXPECT_EQ(ReadFile(Name).mid(46), Gain ? Expected : Data) << Gain;
    }
}

TEST_F(WaveFileThreadTest, WriterThatNeverGetsDataLeavesNoFile)
{
    for (const bool Mp3 : {false, true}) {
        std::unique_ptr<TWaveFile> File = Mp3 ? std::make_unique<TMp3File>() : std::make_unique<TWaveFile>();
        const QString Name = Path(Mp3 ? QStringLiteral("silent.mp3") : QStringLiteral("silent.wav"));
        File->SetFileName(Name);
        File->Close();
        EXPECT_FALSE(QFileInfo::exists(Name)) << Mp3;
        // Nor when the object goes without a Close.
        File.reset();
        EXPECT_FALSE(QFileInfo::exists(Name)) << Mp3;
    }
    EXPECT_TRUE(QDir(Dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// Decoded back: 32 kbit/s mono, the input's length within one frame plus the delays, whether the
// engine writes big pieces or small irregular ones (odd sizes split samples between pieces).
TEST_F(WaveFileThreadTest, Mp3DecodesBackToTheRightLength)
{
    struct TCase {
        int Rate;
        int Channels;
        int FirstPiece;
    };
    const TCase Cases[] = {{16000, 1, 65536}, {16000, 1, 1}, {22050, 2, 3}, {11025, 1, 7}};
    for (const TCase &C : Cases) {
        const int Frames = C.Rate * 5 + 123;
        const QByteArray Data = Tone(Frames, C.Rate, C.Channels);
        const QString Name = Path(QStringLiteral("speech%1.mp3").arg(C.FirstPiece));
        TMp3File Mp3;
        Mp3.SetFormat(Pcm16(C.Rate, C.Channels));
        Mp3.SetFileName(Name);
        EXPECT_TRUE(WriteFromEngineThread(Mp3, Data, C.FirstPiece));
        Mp3.Close();

        const TDecodedMp3 Decoded = DecodeMp3(Name);
        EXPECT_EQ(Decoded.Channels, 1);
        EXPECT_EQ(Decoded.BitRates, std::set<int>{32});
        ExpectMp3Length(Decoded, Frames, C.Rate);
        // Nothing inserted or lost between the engine's pieces and the encoder.
        EXPECT_TRUE(ReadFile(Name) == EncodeInOnePiece(Data, Pcm16(C.Rate, C.Channels), Path(QStringLiteral("whole.mp3"))))
            << C.Rate << " " << C.FirstPiece;
    }
}

// One object writes one file after another, as a reading run does for each message.
TEST_F(WaveFileThreadTest, OneWriterServesManyFilesInARow)
{
    for (const bool Mp3 : {false, true}) {
        std::unique_ptr<TWaveFile> File = Mp3 ? std::make_unique<TMp3File>() : std::make_unique<TWaveFile>();
        for (int I = 0; I < 5; ++I) {
            const QByteArray Data = Tone(4000 + 30000 * I);
            const QString Name = Path(QStringLiteral("run%1.%2").arg(I).arg(Mp3 ? "mp3" : "wav"));
            File->SetFileName(Name);
            EXPECT_TRUE(WriteFromEngineThread(*File, Data, 4096));
            File->Close();
            if (Mp3) {
                ExpectMp3Length(DecodeMp3(Name), Data.size() / 2, 16000);
            } else {
                EXPECT_EQ(ReadFile(Name).mid(46), Data) << I;
            }
        }
    }
}

// A folder that cannot be written, or a disk that fills up while the file is written: Close
// reports why at once, the incomplete file is removed, and the next file works again. Done
// several times in a row, so a reader-done left over from a failed file would show as a later
// file that Close did not wait for.
TEST_F(WaveFileThreadTest, FailedFileMakesCloseFailQuicklyAndTheNextFileWorks)
{
    for (const bool Mp3 : {false, true}) {
        std::unique_ptr<TWaveFile> File = Mp3 ? std::make_unique<TMp3File>() : std::make_unique<TWaveFile>();
        const QString Ext = Mp3 ? QStringLiteral("mp3") : QStringLiteral("wav");
        for (int Round = 0; Round < 4; ++Round) {
            // Even rounds: the file cannot be created. Odd rounds: every write fails for lack of
            // space (a link to the full device, so removing the file removes only the link).
            QString Bad;
            if (Round % 2 == 0) {
                Bad = UnwritablePath(QStringLiteral("x.") + Ext);
            } else {
                Bad = Path(QStringLiteral("full%1.").arg(Round) + Ext);
                ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), Bad));
            }
            File->SetFileName(Bad);
            const QByteArray Data = Tone(16000 * 6);
            // The engine may be refused before it has written everything.
            WriteFromEngineThread(*File, Data, 1000);
            try {
                File->Close();
                ADD_FAILURE() << "Close reported no error for " << Bad.toStdString();
            } catch (const EWriteError &E) {
                EXPECT_TRUE(E.Message().contains(Bad)) << E.Message().toStdString();
            }
            EXPECT_FALSE(File->IsOpen());
            if (Round % 2 == 1) {
                EXPECT_FALSE(QFileInfo(Bad).isSymLink()) << "the incomplete file was kept";
            }

            const QString Good = Path(QStringLiteral("good%1.").arg(Round) + Ext);
            File->SetFileName(Good);
            const QByteArray Big = Tone(16000 * 10);
            EXPECT_TRUE(WriteFromEngineThread(*File, Big, 65536));
            File->Close();
            if (Mp3) {
                ExpectMp3Length(DecodeMp3(Good), Big.size() / 2, 16000);
            } else {
                EXPECT_EQ(ReadFile(Good).mid(46), Big);
            }
        }
    }
}

TEST_F(WaveFileThreadTest, WritesAfterTheWriterFailedAreRefused)
{
    TWaveFile Wav;
    const QString Bad = UnwritablePath(QStringLiteral("x.wav"));
    Wav.SetFileName(Bad);
    const QByteArray Piece = Tone(1000);
    Wav.Write(Piece.constData(), Piece.size());
    // The writer thread opens the file on the first byte and fails; from then on data are refused.
    bool Refused = false;
    for (int I = 0; I < 6000 && !Refused; ++I) { // 30 s at least
        try {
            Wav.Write(Piece.constData(), Piece.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const EWriteError &E) {
            Refused = true;
            EXPECT_TRUE(E.Message().contains(Bad));
        }
    }
    EXPECT_TRUE(Refused);
    EXPECT_THROW(Wav.Close(), EWriteError);
}

TEST_F(WaveFileThreadTest, Mp3OfAFormatTheEncoderCannotTakeFailsAtClose)
{
    TMp3File Mp3;
    sapi4::TWaveFormat Eight = Pcm16(16000);
    Eight.BitsPerSample = 8;
    Eight.BlockAlign = 1;
    Eight.AvgBytesPerSec = 16000;
    Mp3.SetFormat(Eight);
    const QString Name = Path(QStringLiteral("eight.mp3"));
    Mp3.SetFileName(Name);
    WriteFromEngineThread(Mp3, QByteArray(5000, '\x40'), 100); // may be refused part way
    try {
        Mp3.Close();
        FAIL() << "8-bit data encoded";
    } catch (const EWriteError &E) {
        EXPECT_EQ(E.Message(), QStringLiteral("invalid configuration settings for ") + Name);
    }
    EXPECT_FALSE(QFileInfo::exists(Name));
}

TEST_F(WaveFileThreadTest, NameAndFormatAreFixedWhileAFileIsBeingWritten)
{
    TWaveFile Wav;
    const QString Name = Path(QStringLiteral("open.wav"));
    Wav.SetFileName(Name);
    const QByteArray Data = Tone(100);
    Wav.Write(Data.constData(), Data.size());
    try {
        Wav.SetFileName(Path(QStringLiteral("other.wav")));
        ADD_FAILURE() << "name changed while open";
    } catch (const EStreamError &E) {
        EXPECT_EQ(E.Message(), QStringLiteral("File stream%1 not closed. Try to create %2")
                                   .arg(Name, Path(QStringLiteral("other.wav"))));
    }
    Wav.SetFileName(Name); // the same name changes nothing
    try {
        Wav.SetFormat(Pcm16(8000));
        ADD_FAILURE() << "format changed while open";
    } catch (const EWriteError &E) {
        EXPECT_EQ(E.Message(), Name);
    }
    Wav.Close();
    EXPECT_EQ(ReadFile(Name).mid(46), Data);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("other.wav"))));
    Wav.SetFormat(Pcm16(8000)); // closed: allowed again
    EXPECT_EQ(Wav.Format().SamplesPerSec, 8000u);
}

TEST_F(WaveFileThreadTest, DestroyedWhileWritingFinishesTheFile)
{
    const QString Name = Path(QStringLiteral("unclosed.wav"));
    const QByteArray Data = Tone(50000);
    {
        TWaveFile Wav;
        Wav.SetFileName(Name);
        EXPECT_TRUE(WriteFromEngineThread(Wav, Data));
    }
    EXPECT_EQ(ReadFile(Name).mid(46), Data);
}

// A WAV writer that takes its first block and then waits at the gate before writing it: an
// encoder far behind the engine.
class THeldWriter : public TWaveFile
{
public:
    explicit THeldWriter(std::shared_future<void> Gate) : FGate(std::move(Gate)) {}
    ~THeldWriter() override { Shutdown(); }

protected:
    void WriteData(const char *Buffer, int Count) override
    {
        FGate.wait();
        TWaveFile::WriteData(Buffer, Count);
    }

private:
    std::shared_future<void> FGate;
};

// The writers of a run share a backlog: a file counts from its name until its writer has ended
// it, its audio until the writer has written it; the room the engine is told (through the
// audio destination) is what is left, and none while too many files are being written.
TEST_F(WaveFileThreadTest, TheBacklogCountsFilesAndAudioUntilTheirWriterIsDone)
{
    constexpr std::int64_t Max = 256 * 1024;
    auto Backlog = std::make_shared<TPcmBacklog>(1, Max);
    std::promise<void> Release;
    THeldWriter First(Release.get_future().share());
    TWaveFile Second;
    First.SetBacklog(Backlog);
    Second.SetBacklog(Backlog);
    TAudioSapi4 Dest(nullptr);
    Dest.SetOutputFile(&First);
    const auto FreeSpace = [&] {
        std::uint32_t Free = 0;
        bool Eof = true;
        EXPECT_EQ(Dest.FreeSpace(&Free, &Eof), sapi4::S_OK);
        EXPECT_FALSE(Eof);
        return std::int64_t(Free);
    };

    First.SetFileName(Path(QStringLiteral("first.wav")));
    EXPECT_EQ(Backlog->Files(), 1);
    EXPECT_EQ(First.Room(), Max);
    EXPECT_EQ(FreeSpace(), 65536); // a destination gives at most one block at a time
    Second.SetFileName(Path(QStringLiteral("second.wav")));
    EXPECT_EQ(First.Room(), 0); // two files at once where one is allowed
    Second.Close();             // ended without a byte: no file, and it counts no more
    EXPECT_EQ(Backlog->Files(), 1);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("second.wav"))));

    // Three whole blocks and a part: the writer holds the first one, nothing has left.
    const QByteArray Head = Tone(100000, 22050);
    EXPECT_TRUE(WriteFromEngineThread(First, Head));
    EXPECT_EQ(Backlog->Bytes(), Head.size());
    EXPECT_EQ(FreeSpace(), Max - Head.size());
    const QByteArray Tail = Tone(40000, 22050);
    EXPECT_TRUE(WriteFromEngineThread(First, Tail));
    EXPECT_EQ(FreeSpace(), 0); // full: the engine waits
    EXPECT_EQ(Backlog->PeakBytes(), Head.size() + Tail.size());

    Release.set_value();
    First.Close();
    EXPECT_EQ(Backlog->Files(), 0);
    EXPECT_EQ(Backlog->Bytes(), 0);
    EXPECT_EQ(ReadFile(Path(QStringLiteral("first.wav"))).mid(46), Head + Tail);
}

// A file given up while its MP3 is being encoded: the encoder stops, what it wrote is removed,
// Close says why, and the backlog is empty again. The same object then writes a whole file.
TEST_F(WaveFileThreadTest, AnAbandonedMp3StopsAndLeavesNoFile)
{
    auto Backlog = std::make_shared<TPcmBacklog>();
    TMp3File Mp3;
    Mp3.SetBacklog(Backlog);
    Mp3.SetFormat(Pcm16(22050));
    const QString Name = Path(QStringLiteral("given-up.mp3"));
    Mp3.SetFileName(Name);
    EXPECT_TRUE(WriteFromEngineThread(Mp3, Tone(22050 * 60, 22050), 4096));
    Mp3.Abandon();
    EXPECT_THROW(Mp3.Write(Tone(100).constData(), 200), EWriteError);
    try {
        Mp3.Close();
        ADD_FAILURE() << "an abandoned file closed as complete";
    } catch (const EWriteError &E) {
        EXPECT_EQ(E.Message(), LangText(QStringLiteral("WaveFiles"), QStringLiteral("Abandoned")));
    }
    EXPECT_FALSE(QFileInfo::exists(Name));
    EXPECT_EQ(Backlog->Files(), 0);
    EXPECT_EQ(Backlog->Bytes(), 0);

    const QString Next = Path(QStringLiteral("next.mp3"));
    Mp3.SetFileName(Next);
    EXPECT_TRUE(WriteFromEngineThread(Mp3, Tone(22050, 22050)));
    Mp3.Close();
    ExpectMp3Length(DecodeMp3(Next), 22050, 22050);
}

} // namespace
