// The Flite voice layer without speaking: its voices, rate and pitch, and the WAV file stream.
#include "speech/FliteVoices.h"

#include "WavCheck.h"
#include "applib/GlobStrings.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace sapi5;

namespace {

// Each token must start with "Flite ", and each index from 0 up must select its voice. After the
// loop the last index is selected, so the refused indices -1 and size must leave it there.
TEST(FliteVoices, ListsTheCompiledInVoicesAndSelectsEachByIndex)
{
    std::unique_ptr<ISpVoice> voice = CreateSpVoice();
    ASSERT_NE(voice, nullptr);
    const QStringList tokens = voice->VoiceTokens();
    ASSERT_GE(tokens.size(), 5);
    EXPECT_EQ(tokens.size(), QSet<QString>(tokens.begin(), tokens.end()).size()) << "names select engines, so they must differ";
    for (int i = 0; i < tokens.size(); ++i) {
        EXPECT_TRUE(tokens[i].startsWith(QStringLiteral("Flite "))) << tokens[i].toStdString();
        EXPECT_TRUE(voice->SetVoice(i));
        EXPECT_EQ(voice->Voice(), i);
    }
    EXPECT_FALSE(voice->SetVoice(-1));
    EXPECT_FALSE(voice->SetVoice(int(tokens.size())));
    EXPECT_EQ(voice->Voice(), tokens.size() - 1) << "a refused index keeps the voice";
}

// Each case sets rate and pitch to opposite values, so rate and pitch are checked apart: setting
// 11 reads back rate 10 and pitch -10.
TEST(FliteVoices, RateAndPitchAreClampedAndReadBack)
{
    // The engines find the limits by setting far values and reading them back.
    struct TCase {
        int Set;
        int Read;
    };
    const std::vector<TCase> cases = {{0, 0}, {-10, -10}, {10, 10}, {11, 10}, {-11, -10},
                                      {10000, 10}, {-10000, -10}, {3, 3}, {-7, -7}};
    TFliteVoice voice;
    for (const TCase &c : cases) {
        voice.SetRate(c.Set);
        voice.SetPitch(-c.Set);
        EXPECT_EQ(voice.Rate(), c.Read) << c.Set;
        EXPECT_EQ(voice.Pitch(), -c.Read) << c.Set;
    }
}

class WavFileStreamTest : public ::testing::Test
{
protected:
    // Loads the English strings because the open error is built from the language text
    // FliteVoices/CannotCreate.
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    }
    // Paths inside the fixture's temporary folder, which is removed with the fixture.
    QString Path(const QString &Name) const { return m_Dir.filePath(Name); }

    QTemporaryDir m_Dir;
};

TEST_F(WavFileStreamTest, AFileThatCannotBeCreatedFailsWithItsNameAndTheReason)
{
    // A folder that does not exist, and a "folder" that is a file: both fail even for root.
    QFile plain(Path(QStringLiteral("plain")));
    // An ordinary file named plain, so that plain/speech.wav has a file where its folder should
    // be.
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    for (const QString &name : {Path(QStringLiteral("missing/speech.wav")), Path(QStringLiteral("plain/speech.wav"))}) {
        TWavFileStream stream;
        stream.SetFormat(SAFT22kHz16BitMono);
        QString error;
        EXPECT_FALSE(stream.Open(name, &error));
        EXPECT_TRUE(error.contains(name)) << error.toStdString();
        // Compares only the part of the language text before its first double quote, the fixed
        // prefix ahead of the quoted name.
        EXPECT_TRUE(error.startsWith(LangText(QStringLiteral("FliteVoices"), QStringLiteral("CannotCreate")).section(u'"', 0, 0)))
            << error.toStdString();
        EXPECT_FALSE(QFile::exists(name));
        const std::int16_t samples[4] = {1, 2, 3, 4};
        // A stream that failed to open refuses samples, yet closing it succeeds.
        EXPECT_FALSE(stream.WriteSamples(samples, 4, 16000));
        EXPECT_TRUE(stream.Close(&error)) << "nothing was open";
    }
}

TEST_F(WavFileStreamTest, FilesAreInTheRequestedFormatWhateverTheVoicesRate)
{
    // The requested format is 22 kHz mono 16-bit: samples at 16 or 8 kHz are resampled to it,
    // and the file lasts as long as the samples did.
    struct TCase {
        int Rate;
        std::size_t Samples;
    };
    // 16000 samples at 16 kHz expect 22050 frames. 3 samples at 8 kHz expect 3*22050/8000, about
    // 8.3 frames. 0 samples writes nothing, leaving a header with no frames.
    for (const TCase &c : {TCase{16000, 16000}, TCase{8000, 3}, TCase{22050, 0}}) {
        const QString name = Path(QStringLiteral("rate%1.wav").arg(c.Rate));
        TWavFileStream stream;
        stream.SetFormat(SAFT22kHz16BitMono);
        QString error;
        ASSERT_TRUE(stream.Open(name, &error)) << error.toStdString();
        const std::vector<std::int16_t> samples(c.Samples, 1000);
        if (c.Samples) {
            EXPECT_TRUE(stream.WriteSamples(samples.data(), samples.size(), c.Rate));
        }
        ASSERT_TRUE(stream.Close(&error)) << error.toStdString();
        const TWavInfo info = ReadWithPythonWave(name);
        ASSERT_TRUE(info.Read) << info.Output.toStdString();
        // 46 header bytes plus 2 bytes per mono 16-bit frame: 22050 frames give 44146 bytes.
        EXPECT_EQ(QFile(name).size(), 46 + 2 * info.Frames);
        EXPECT_EQ(info.Channels, 1);
        EXPECT_EQ(info.SampleWidth, 2);
        EXPECT_EQ(info.FrameRate, 22050);
        const double expected = double(c.Samples) * 22050 / c.Rate;
        // The tolerance is 1% plus 3 frames, so the 3-sample case is not held to a fraction of a
        // frame.
        EXPECT_NEAR(double(info.Frames), expected, expected * 0.01 + 3);
    }
}

TEST_F(WavFileStreamTest, SamplesAtAnotherRateAreResampledToTheFilesRate)
{
    // Opened without SetFormat; the file is still expected at 22050 Hz.
    const QString name = Path(QStringLiteral("mixed.wav"));
    TWavFileStream stream;
    ASSERT_TRUE(stream.Open(name, nullptr));
    const std::vector<std::int16_t> second(16000, 500);
    const std::vector<std::int16_t> half(4000, 500);
    EXPECT_TRUE(stream.WriteSamples(second.data(), second.size(), 16000));
    EXPECT_TRUE(stream.WriteSamples(half.data(), half.size(), 8000)); // half a second at 8 kHz
    ASSERT_TRUE(stream.Close(nullptr));
    const TWavInfo info = ReadWithPythonWave(name);
    ASSERT_TRUE(info.Read) << info.Output.toStdString();
    EXPECT_EQ(info.FrameRate, 22050);
    // One second at 16 kHz plus half a second at 8 kHz is 1.5 s, 33075 frames at 22050 Hz, within
    // 1%.
    EXPECT_NEAR(double(info.Frames), 1.5 * 22050, 1.5 * 22050 * 0.01); // a second and a half
}

// The voice's own files, as an independent reader sees them: the 22 kHz asked for, whatever the
// voice's own rate (16 kHz, 8 kHz), and a length that grows with the text.
TEST_F(WavFileStreamTest, TheVoicesFilesAreInTheRequestedFormatAndGrowWithTheText)
{
    TFliteVoice voice;
    // Speaks one text into a fresh 22 kHz file, waiting up to 120 s. It unsets the output stream
    // before Close, then returns how the outside reader sees the file.
    auto speakToFile = [&](const QString &Text, const QString &Name) {
        TWavFileStream stream;
        stream.SetFormat(SAFT22kHz16BitMono);
        QString error;
        EXPECT_TRUE(stream.Open(Path(Name), &error)) << error.toStdString();
        voice.SetOutputStream(&stream);
        EXPECT_TRUE(voice.WaitUntilDone(voice.Speak(Text, SVSFlagsAsync), 120000));
        voice.SetOutputStream(nullptr);
        EXPECT_TRUE(stream.Close(&error)) << error.toStdString();
        return ReadWithPythonWave(Path(Name));
    };
    const QStringList voices = voice.VoiceTokens();
    struct TCase {
        const char *Voice; // a word of its description
        int Rate;
    };
    // Voices are found by a substring of their token: "kal " with its trailing space matches the 8
    // kHz voice but not "kal16", and the trimmed string names the files.
    for (const TCase &c : {TCase{"kal16", 16000}, TCase{"slt", 16000}, TCase{"kal ", 8000}}) {
        SCOPED_TRACE(c.Voice);
        const auto found = std::find_if(voices.begin(), voices.end(), [&](const QString &v) { return v.contains(QLatin1String(c.Voice)); });
        ASSERT_NE(found, voices.end());
        ASSERT_TRUE(voice.SetVoice(int(found - voices.begin())));
        const QString name = QString::fromLatin1(c.Voice).trimmed();
        const TWavInfo shorter = speakToFile(QStringLiteral("Short."), name + QStringLiteral("-short.wav"));
        const TWavInfo longer = speakToFile(QStringLiteral("A rather longer text, with a second clause. And a second sentence."),
                                            name + QStringLiteral("-long.wav"));
        ASSERT_TRUE(shorter.Read) << shorter.Output.toStdString();
        ASSERT_TRUE(longer.Read) << longer.Output.toStdString();
        EXPECT_EQ(shorter.Channels, 1);
        EXPECT_EQ(shorter.SampleWidth, 2);
        EXPECT_EQ(shorter.FrameRate, 22050);
        EXPECT_EQ(longer.FrameRate, 22050);
        // The short text must last more than a tenth of a second (2205 frames), and the long one
        // more than three times as long as the short one.
        EXPECT_GT(shorter.Frames, 22050 / 10);
        EXPECT_GT(longer.Frames, 3 * shorter.Frames);
    }
}

} // namespace
