// The file destination of kind-1 engines answers every call with its result code and never
// throws, also when the writer refuses what it is given.
#include "speech/AudioSapi4.h"

#include "speech/WaveFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

using namespace sapi4;

namespace {

// Counts the TextDataStarted and TextDataDone calls the destination makes. ClaimReleaseAndTotal
// expects one of each, from Claim and UnClaim. The other callbacks do nothing, and BookMark
// answers S_OK.
struct TCountingSink : ITtsBufNotifySink {
    int Started = 0, Done = 0;
    void TextDataStarted(std::uint64_t) override { ++Started; }
    void TextDataDone(std::uint64_t, std::uint32_t) override { ++Done; }
    void WordPosition(std::uint64_t, std::uint32_t) override {}
    HRESULT BookMark(std::uint64_t, std::uint32_t) override { return S_OK; }
};

// fsNone gives the destination no file; fsNoName gives it a file whose name was never set; fsNamed
// names the file in the temporary folder. The table expects fsNoName to fail Claim, Start and
// TotalGet with the same AUDERR_NOTCLAIMED_FILE as fsNone.
enum TFileState { fsNone, fsNoName, fsNamed };

// One table row. File chooses the setup. ClaimFirst makes the loop run Claim, which must give
// S_OK, before Call. Expected is the code Call must return.
struct TCase {
    const char *Name;
    TFileState File;
    bool ClaimFirst;
    std::function<HRESULT(TAudioSapi4 &)> Call;
    HRESULT Expected;
};

// Four 16-bit samples, so sizeof Samples is 8 bytes; a length of 4 passes only the first two
// samples.
const std::int16_t Samples[4] = {1, 2, 3, 4};

TEST(AudioSapi4, ResultCodes)
{
    // The lambdas capture these by reference, and they are checked only after the loop. Total
    // starts at 99 and its only call, TotalGet without file, fails, so the final check of 0 shows
    // that a failing TotalGet still clears its out-value. Eof starts true so that the final check
    // shows FreeSpace wrote false.
    std::uint32_t Level = 0, Free = 0;
    std::uint64_t Total = 99;
    bool Eof = true;
    const TCase Cases[] = {
        {"DataSet before Claim", fsNamed, false,
         [](TAudioSapi4 &A) { return A.DataSet(Samples, sizeof Samples); }, AUDERR_NOTCLAIMED},
        {"DataSet of nothing", fsNamed, true, [](TAudioSapi4 &A) { return A.DataSet(nullptr, 4); },
         E_INVALIDARG},
        {"DataSet claimed", fsNamed, true,
         [](TAudioSapi4 &A) { return A.DataSet(Samples, sizeof Samples); }, S_OK},
        {"DataSet without file", fsNone, false,
         [](TAudioSapi4 &A) { return A.DataSet(Samples, sizeof Samples); }, AUDERR_NOTCLAIMED_FILE},
        {"Claim", fsNamed, false, [](TAudioSapi4 &A) { return A.Claim(); }, S_OK},
        {"Claim twice", fsNamed, true, [](TAudioSapi4 &A) { return A.Claim(); }, AUDERR_ALREADYCLAIMED},
        {"Claim without file", fsNone, false, [](TAudioSapi4 &A) { return A.Claim(); },
         AUDERR_NOTCLAIMED_FILE},
        {"Claim, file without name", fsNoName, false, [](TAudioSapi4 &A) { return A.Claim(); },
         AUDERR_NOTCLAIMED_FILE},
        {"UnClaim without claim", fsNamed, false, [](TAudioSapi4 &A) { return A.UnClaim(); },
         AUDERR_NOTCLAIMED},
        {"UnClaim", fsNamed, true, [](TAudioSapi4 &A) { return A.UnClaim(); }, S_OK},
        {"UnClaim without file", fsNone, false, [](TAudioSapi4 &A) { return A.UnClaim(); },
         AUDERR_NOTCLAIMED_FILE},
        {"Flush", fsNamed, false, [](TAudioSapi4 &A) { return A.Flush(); }, S_OK},
        {"Start without file", fsNoName, false, [](TAudioSapi4 &A) { return A.Start(); },
         AUDERR_NOTCLAIMED_FILE},
        {"Stop without file", fsNone, false, [](TAudioSapi4 &A) { return A.Stop(); },
         AUDERR_NOTCLAIMED_FILE},
        {"WaveFormatSet of no format", fsNamed, false,
         [](TAudioSapi4 &A) { return A.WaveFormatSet(nullptr); }, E_INVALIDARG},
        {"FreeSpace", fsNamed, false, [&](TAudioSapi4 &A) { return A.FreeSpace(&Free, &Eof); }, S_OK},
        {"FreeSpace without file", fsNone, false,
         [&](TAudioSapi4 &A) { return A.FreeSpace(&Free, &Eof); }, AUDERR_NOTCLAIMED_FILE},
        {"TotalGet without file", fsNoName, false, [&](TAudioSapi4 &A) { return A.TotalGet(&Total); },
         AUDERR_NOTCLAIMED_FILE},
        {"LevelGet", fsNamed, false, [&](TAudioSapi4 &A) { return A.LevelGet(&Level); }, E_NOTIMPL},
        {"LevelSet", fsNamed, false, [](TAudioSapi4 &A) { return A.LevelSet(1); }, E_NOTIMPL},
        {"PosnGet", fsNamed, false, [](TAudioSapi4 &A) { return A.PosnGet(nullptr); }, E_NOTIMPL},
        {"PassNotify of no sink", fsNamed, false, [](TAudioSapi4 &A) { return A.PassNotify(nullptr); },
         AUDERR_INVALIDNOTIFYSINK},
        {"ToFileTime", fsNone, false, [](TAudioSapi4 &A) { return A.ToFileTime(0, nullptr); }, S_OK},
        {"BookMark", fsNamed, false, [](TAudioSapi4 &A) { return A.BookMark(1); }, E_INVALIDARG},
    };
    // Every case writes to its own caseN.wav in this folder, so the existence check sees only that
    // case's file.
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    int Index = 0;
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.Name);
        TCountingSink Sink;
        // A fresh destination and file for each case keep a claim or format from one case out of
        // the next.
        TAudioSapi4 Audio(&Sink);
        TWaveFile File;
        const QString Name = Dir.filePath(QStringLiteral("case%1.wav").arg(++Index));
        if (C.File == fsNamed)
            File.SetFileName(Name);
        if (C.File != fsNone)
            Audio.SetOutputFile(&File);
        if (C.ClaimFirst) {
            // An ASSERT inside the loop ends the whole test, so the later cases do not run.
            ASSERT_EQ(Audio.Claim(), S_OK);
        }
        EXPECT_EQ(C.Call(Audio), C.Expected);
        // The file is closed before the existence check. Plain Claim and UnClaim leave no file
        // behind, so the file appears only when claimed data arrive.
        if (C.File != fsNone)
            File.Close();
        // Audio reaches the file only when claimed; DataSet before Claim writes nothing.
        const bool Wrote = QString::fromLatin1(C.Name) == QLatin1String("DataSet claimed");
        // The row is found by its name, so renaming "DataSet claimed" in the table changes what
        // this expects.
        EXPECT_EQ(QFile::exists(Name), Wrote);
    }
    // 65536 is what the named FreeSpace case reported, and the later FreeSpace case without a file
    // must leave it that way.
    EXPECT_EQ(Free, 65536u);
    EXPECT_FALSE(Eof);
    EXPECT_EQ(Total, 0u);
}

// Claim and release are told to the engines' sink, and the byte count follows the data.
TEST(AudioSapi4, ClaimReleaseAndTotal)
{
    QTemporaryDir Dir;
    TCountingSink Sink;
    TAudioSapi4 Audio(&Sink);
    TWaveFile File;
    File.SetFileName(Dir.filePath("total.wav"));
    Audio.SetOutputFile(&File);
    ASSERT_EQ(Audio.Claim(), S_OK);
    // Claim alone tells the sink that text data started, before any data are set.
    EXPECT_EQ(Sink.Started, 1);
    ASSERT_EQ(Audio.DataSet(Samples, sizeof Samples), S_OK);
    // 8 bytes plus 4 bytes makes 12 bytes, which TotalGet reports below.
    ASSERT_EQ(Audio.DataSet(Samples, 4), S_OK);
    std::uint64_t Total = 0;
    EXPECT_EQ(Audio.TotalGet(&Total), S_OK);
    EXPECT_EQ(Total, 12u);
    ASSERT_EQ(Audio.UnClaim(), S_OK);
    EXPECT_EQ(Sink.Done, 1);
    File.Close();
    // The file holds the wave header followed by exactly the 12 data bytes.
    EXPECT_EQ(QFile(Dir.filePath("total.wav")).size(), TWaveFile::HeaderSize + 12);
}

// An engine that changes the format inside its callbacks while a file is being written gets a
// failing result; the file keeps its format and the data go on.
TEST(AudioSapi4, FormatChangeWhileWritingFails)
{
    QTemporaryDir Dir;
    // A null sink: claiming and writing must work without anyone to tell.
    TAudioSapi4 Audio(nullptr);
    TWaveFile File;
    File.SetFileName(Dir.filePath("format.wav"));
    Audio.SetOutputFile(&File);
    TWaveFormat Format;
    Format.SamplesPerSec = 22050;
    Format.AvgBytesPerSec = 44100;
    EXPECT_EQ(Audio.WaveFormatSet(&Format), S_OK); // before the data: accepted
    ASSERT_EQ(Audio.Claim(), S_OK);
    ASSERT_EQ(Audio.DataSet(Samples, sizeof Samples), S_OK);
    TWaveFormat Other = Format;
    Other.SamplesPerSec = 8000;
    Other.AvgBytesPerSec = 16000;
    HRESULT Result = S_OK;
    // A format change after data must come back as a failing code, not an exception.
    EXPECT_NO_THROW(Result = Audio.WaveFormatSet(&Other));
    EXPECT_TRUE(Failed(Result));
    TWaveFormat Now;
    ASSERT_EQ(Audio.WaveFormatGet(&Now), S_OK);
    EXPECT_EQ(Now.SamplesPerSec, 22050u);
    // Data still go to the file after the refused change: two 8-byte calls make the 16 bytes after
    // the header.
    EXPECT_EQ(Audio.DataSet(Samples, sizeof Samples), S_OK);
    ASSERT_EQ(Audio.UnClaim(), S_OK);
    File.Close();
    EXPECT_EQ(QFile(Dir.filePath("format.wav")).size(), TWaveFile::HeaderSize + 16);
}

} // namespace
