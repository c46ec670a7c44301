// Sample gain, the RIFF chunk walk of WAV files, and the MP3 encoder layer over LAME, without the
// writer threads.
#include "speech/WaveTestUtil.h"

#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "speech/GogoDll.h"
#include "speech/WavToMp3.h"
#include "speech/WaveFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wavetest;

namespace {

// SetUp loads the English string table before each test, so the message texts that tests compare
// against are available; each test gets a fresh temporary directory, which is removed along with
// the fixture.
class WaveFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        // An ASSERT in SetUp stops the test before its body runs if the temporary directory could
        // not be created.
        ASSERT_TRUE(Dir.isValid());
    }
    QString Path(const QString &Name) const { return Dir.filePath(Name); }

    QTemporaryDir Dir;
};

TEST(GainTest, TenthsClippedToTheSixteenBitRange)
{
    struct TCase {
        std::int16_t In;
        int Gain;
        std::int16_t Out;
    };
    // Gain is in tenths and the result is truncated toward zero, then clipped. So 1000 x 16 / 10 =
    // 1600, and 25000 x 16 / 10 = 40000 is clipped to 32767. For 15 x 5 / 10 = 7.5, the result is
    // 7, and -7.5 becomes -7. A gain of 0 leaves the sample unchanged rather than silencing it.
    const TCase Cases[] = {
        {1000, 16, 1600}, {-1000, 16, -1600}, {1000, 0, 1000}, {-32768, 0, -32768}, {25000, 16, 32767},
        {-25000, 16, -32768}, {32767, 255, 32767}, {7, 10, 7}, {15, 5, 7}, {-15, 5, -7},
    };
    for (const TCase &C : Cases) {
        std::int16_t Sample = C.In;
        ApplyGain(&Sample, 1, C.Gain);
        EXPECT_EQ(Sample, C.Out) << C.In << " x " << C.Gain;
        // The byte form reads and writes little-endian samples.
        QByteArray Bytes = Le16(static_cast<std::uint16_t>(C.In));
        ApplyGainToBytes(Bytes.data(), 2, C.Gain);
        EXPECT_EQ(Bytes, Le16(static_cast<std::uint16_t>(C.Out))) << C.In << " x " << C.Gain;
    }
}

TEST(GainTest, TrailingOddByteIsLeftAlone)
{
    // This gives three bytes: one full sample and a single byte that cannot form a sample, so the
    // length passed in is odd on purpose.
    QByteArray Bytes = Le16(1000) + "\x7F";
    ApplyGainToBytes(Bytes.data(), static_cast<std::size_t>(Bytes.size()), 16);
    EXPECT_EQ(Bytes, Le16(1600) + "\x7F");
}

TEST_F(WaveFilesTest, ChunkWalkFindsFormatAndDataWhateverTheHeader)
{
    const QByteArray Samples = Tone(100);
    struct TCase {
        const char *Name;
        QByteArray File;
    };
    // The 16-byte format body makes a 24-byte "fmt " chunk. With the 12-byte RIFF header and the
    // 8-byte data chunk header, that adds up to 44 bytes. The two extra bytes of Fmt18 make the
    // header 46 bytes.
    const QByteArray Fmt16 = Chunk("fmt ", FormatBody(22050, 1));
    const QByteArray Fmt18 = Chunk("fmt ", FormatBody(22050, 1) + Le16(0));
    const TCase Cases[] = {
        {"44-byte header", RiffFile(Fmt16 + Chunk("data", Samples))},
        {"46-byte header", RiffFile(Fmt18 + Chunk("data", Samples))},
        // An odd-sized chunk is padded to an even size before the next one.
        {"extra chunks", RiffFile(Chunk("LIST", "INFOISFT\x05\0\0\0abcd\0") + Fmt16 + Chunk("fact", Le32(100)) +
                                  Chunk("data", Samples) + Chunk("id3 ", "tag"))},
    };
    for (const TCase &C : Cases) {
        const QString Name = Path(QStringLiteral("in.wav"));
        ASSERT_TRUE(WriteFile(Name, C.File));
        TFileStream Stream(Name, TFileStream::fmOpenRead);
        const TWaveFileInfo Info = ReadWaveFileInfo(Stream, Name);
        EXPECT_EQ(Info.Format.SamplesPerSec, 22050u) << C.Name;
        EXPECT_EQ(Info.Format.Channels, 1) << C.Name;
        EXPECT_EQ(Info.Format.BitsPerSample, 16) << C.Name;
        EXPECT_EQ(Info.DataSize, Samples.size()) << C.Name;
        // DataOffset is checked by slicing the written bytes at that offset and expecting exactly
        // the tone samples there.
        EXPECT_EQ(C.File.mid(static_cast<qsizetype>(Info.DataOffset), Samples.size()), Samples) << C.Name;
    }
}

TEST_F(WaveFilesTest, ChunkWalkRefusesWhatIsNoWaveFile)
{
    const QByteArray Data = Chunk("data", Tone(10));
    // The last case replaces the leading "RIFF" tag with "RIFX" and keeps everything after it
    // unchanged.
    const QByteArray Cases[] = {
        QByteArray("not a wave file at all"),
        RiffFile(Data),                                           // data before any format
        RiffFile(Chunk("fmt ", FormatBody(16000, 1))),            // no data chunk
        "RIFX" + RiffFile(Chunk("fmt ", FormatBody(16000, 1)) + Data).mid(4),
    };
    for (const QByteArray &File : Cases) {
        const QString Name = Path(QStringLiteral("bad.wav"));
        ASSERT_TRUE(WriteFile(Name, File));
        TFileStream Stream(Name, TFileStream::fmOpenRead);
        // Each case must throw an EReadError whose message names the file. A normal return is
        // recorded as a failure, and any other exception type escapes and fails the test.
        try {
            ReadWaveFileInfo(Stream, Name);
            ADD_FAILURE() << "accepted " << File.left(16).toHex().constData();
        } catch (const EReadError &E) {
            EXPECT_TRUE(E.Message().contains(Name)) << E.Message().toStdString();
        }
    }
}

TEST_F(WaveFilesTest, DataSizeBeyondTheEndOfTheFileIsCut)
{
    const QByteArray Samples = Tone(50);
    QByteArray File = RiffFile(Chunk("fmt ", FormatBody(16000, 1)) + Chunk("data", Samples));
    // The RIFF header takes 12 bytes and the fmt chunk 24, so the data chunk id sits at bytes 36
    // to 39 and its size field at bytes 40 to 43, which is what this overwrites.
    File.replace(40, 4, Le32(0xFFFFFFFF)); // a writer that stopped before it wrote the size
    const QString Name = Path(QStringLiteral("cut.wav"));
    ASSERT_TRUE(WriteFile(Name, File));
    TFileStream Stream(Name, TFileStream::fmOpenRead);
    // The reader cuts the size back to what the file holds: 50 frames x 2 bytes = 100.
    EXPECT_EQ(ReadWaveFileInfo(Stream, Name).DataSize, Samples.size());
}

TEST(GogoDllTest, OnlySixteenBitPcmOfOneOrTwoChannelsAndUsualRates)
{
    // FormatTag keeps its default here; the Float case below sets 3, the IEEE float tag, and
    // Inconsistent gives mono 16-bit a BlockAlign of 4 instead of 2.
    const auto Pcm = [](int Rate, int Channels, int Bits = 16) {
        sapi4::TWaveFormat F;
        F.Channels = static_cast<std::uint16_t>(Channels);
        F.SamplesPerSec = static_cast<std::uint32_t>(Rate);
        F.BitsPerSample = static_cast<std::uint16_t>(Bits);
        F.BlockAlign = static_cast<std::uint16_t>(Channels * Bits / 8);
        F.AvgBytesPerSec = F.SamplesPerSec * F.BlockAlign;
        return F;
    };
    EXPECT_TRUE(IsEncodablePcmFormat(Pcm(16000, 1)));
    EXPECT_TRUE(IsEncodablePcmFormat(Pcm(8000, 2)));
    EXPECT_TRUE(IsEncodablePcmFormat(Pcm(48000, 1)));
    // The accepted rates run from 8000 to 48000 inclusive; one above or below either end is
    // refused.
    EXPECT_FALSE(IsEncodablePcmFormat(Pcm(7999, 1)));
    EXPECT_FALSE(IsEncodablePcmFormat(Pcm(48001, 1)));
    EXPECT_FALSE(IsEncodablePcmFormat(Pcm(16000, 0)));
    EXPECT_FALSE(IsEncodablePcmFormat(Pcm(16000, 3)));
    EXPECT_FALSE(IsEncodablePcmFormat(Pcm(16000, 1, 8)));
    sapi4::TWaveFormat Float = Pcm(16000, 1);
    Float.FormatTag = 3;
    EXPECT_FALSE(IsEncodablePcmFormat(Float));
    sapi4::TWaveFormat Inconsistent = Pcm(16000, 1);
    Inconsistent.BlockAlign = 4;
    EXPECT_FALSE(IsEncodablePcmFormat(Inconsistent));
}

TEST_F(WaveFilesTest, RefusedFormatRaisesTheConfigurationTextAndMakesNoFile)
{
    sapi4::TWaveFormat Format;
    Format.SamplesPerSec = 96000;
    Format.AvgBytesPerSec = 192000;
    const QString Name = Path(QStringLiteral("out.mp3"));
    TGogoEncoder Encoder;
    try {
        // A 96 kHz rate must make Configure throw gkInvalidConfig before any output file is
        // created.
        Encoder.Configure(Name, Format);
        FAIL() << "96 kHz accepted";
    } catch (const EGogoException &E) {
        EXPECT_EQ(E.Kind(), EGogoException::gkInvalidConfig);
        EXPECT_EQ(E.Message(), QStringLiteral("invalid configuration settings for ") + Name);
    }
    EXPECT_FALSE(QFileInfo::exists(Name));
}

// Pieces of any size, samples split between pieces included: the decoded length is the input's
// within one frame plus the encoder's and decoder's delay, so nothing was padded in the middle.
TEST_F(WaveFilesTest, EncoderTakesIrregularPiecesWithoutInsertingSilence)
{
    struct TCase {
        int Rate;
        int Channels;
    };
    for (const TCase C : {TCase{16000, 1}, TCase{22050, 2}, TCase{8000, 1}}) {
        // Three seconds of input at each rate.
        const int Frames = C.Rate * 3;
        const QByteArray Pcm = Tone(Frames, C.Rate, C.Channels);
        const sapi4::TWaveFormat Format = Pcm16(C.Rate, C.Channels);
        const QString Name = Path(QStringLiteral("pieces.mp3"));
        {
            TGogoEncoder Encoder;
            Encoder.Configure(Name, Format);
            int Pos = 0, Piece = 1;
            while (Pos < Pcm.size()) {
                const int N = std::min<int>(Piece, static_cast<int>(Pcm.size()) - Pos);
                Encoder.Encode(Pcm.constData() + Pos, N);
                Pos += N;
                // The piece sizes run 1, 8, 57, 400, 802, 1617, and so on, so pieces often split a
                // 16-bit sample between two calls.
                Piece = Piece * 7 % 1999 + 1; // odd and even sizes, 1 byte to about 2 KB
            }
            // SamplesIn counts frames per channel, not bytes.
            EXPECT_EQ(Encoder.SamplesIn(), Frames);
            // Close runs, and the encoder is destroyed, before the file is decoded.
            Encoder.Close();
        }
        const TDecodedMp3 Mp3 = DecodeMp3(Name);
        // Stereo input is also expected to come out as a single channel.
        EXPECT_EQ(Mp3.Channels, 1);
        // Every frame header the decoder parsed reported 32 kbps.
        EXPECT_EQ(Mp3.BitRates, std::set<int>{32});
        ExpectMp3Length(Mp3, Frames, C.Rate);
        // The piecewise output must match a one-piece encoding of the same PCM byte for byte.
        EXPECT_TRUE(ReadFile(Name) == EncodeInOnePiece(Pcm, Format, Path(QStringLiteral("whole.mp3")))) << C.Rate;
    }
}

TEST_F(WaveFilesTest, EncoderWritesNoTags)
{
    sapi4::TWaveFormat Format;
    const QString Name = Path(QStringLiteral("tags.mp3"));
    TGogoEncoder Encoder;
    // A default-constructed format must be accepted by Configure. Tone(16000) below is one second
    // at the 16 kHz default rate of Tone.
    Encoder.Configure(Name, Format);
    const QByteArray Pcm = Tone(16000);
    Encoder.Encode(Pcm.constData(), Pcm.size());
    Encoder.Close();
    const QByteArray File = ReadFile(Name);
    // These checks rule out an ID3v2 header at the start, a Xing or Info header frame, and an
    // ID3v1 "TAG" block.
    EXPECT_FALSE(File.startsWith("ID3"));
    EXPECT_FALSE(File.contains("Xing"));
    EXPECT_FALSE(File.contains("Info"));
    EXPECT_FALSE(File.contains("TAG"));
    // An MPEG audio frame sync starts the file.
    ASSERT_GE(File.size(), 2);
    EXPECT_EQ(static_cast<unsigned char>(File[0]), 0xFF);
    // The frame sync is eleven set bits: all of the first byte and the top three bits of the
    // second.
    EXPECT_EQ(static_cast<unsigned char>(File[1]) & 0xE0, 0xE0);
}

TEST_F(WaveFilesTest, EncoderNotClosedRemovesItsFile)
{
    sapi4::TWaveFormat Format;
    const QString Name = Path(QStringLiteral("dropped.mp3"));
    {
        TGogoEncoder Encoder;
        Encoder.Configure(Name, Format);
        const QByteArray Pcm = Tone(8000);
        Encoder.Encode(Pcm.constData(), Pcm.size());
        // The file already exists while encoding is still in progress.
        EXPECT_TRUE(QFileInfo::exists(Name));
    }
    // Destroying the encoder without Close deletes the partly written file.
    EXPECT_FALSE(QFileInfo::exists(Name));
}

} // namespace
