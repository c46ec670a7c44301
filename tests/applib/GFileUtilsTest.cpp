/*
 * Tests the file-utility layer. It covers mapping shell-open error codes and caught exceptions to
 * language-file text indexes, showing file-error boxes, and routing ShellOpenFile through a
 * replaceable opener. It also covers checking file names and building file-dialog filters from a
 * language section. SetUp loads the English language file so box texts can be compared word for
 * word, and TBoxAnswers captures boxes instead of showing them. TearDown clears the shell opener
 * so a fake installed by one test does not reach the next.
 */
#include "applib/GFileUtils.h"

#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "support/BoxAnswers.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using testenv::TBoxAnswers;

namespace {

void LoadEnglish()
{
    // The path is joined at compile time from the build's source folder, so the texts come from
    // the source tree.
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
}

class TFakeOpener : public TShellOpener
{
public:
    TFakeOpener(int OpenResult, int OpenWithResult, QStringList &Calls)
        : FOpen(OpenResult), FOpenWith(OpenWithResult), FCalls(Calls)
    {
    }
    int Open(const QString &FileName) override
    {
        FCalls << QStringLiteral("open ") + FileName;
        return FOpen;
    }
    int OpenWith(const QString &FileName) override
    {
        FCalls << QStringLiteral("with ") + FileName;
        return FOpenWith;
    }

private:
    int FOpen, FOpenWith;
    QStringList &FCalls;
};

class GFileUtils : public ::testing::Test
{
protected:
    void SetUp() override { LoadEnglish(); }
    void TearDown() override { SetShellOpener(nullptr); }
};

} // namespace

TEST_F(GFileUtils, ShellErrorIndexTable)
{
    // Each pair maps a shell error code to its ShellError key; codes without an entry give key -1
    // and an empty text.
    const struct {
        int Code, Key;
    } Cases[] = {
        {0, 0}, {2, 1}, {3, 2}, {5, 4}, {8, 11}, {11, 3}, {26, 12}, {27, 5}, {28, 8}, {29, 7}, {30, 6}, {31, 10}, {32, 9},
        {1, -1}, {4, -1}, {33, -1}, {-1, -1},
    };
    for (const auto &C : Cases) {
        EXPECT_EQ(ShellErrorKey(C.Code), C.Key) << C.Code;
        const QString Expected = C.Key < 0 ? QString() : LangText(QStringLiteral("ShellError"), C.Key);
        EXPECT_EQ(ShellErrorIndex(C.Code), Expected) << C.Code;
        if (C.Key >= 0) {
            // A key missing from english.ini would also read as empty, which would let the
            // comparison above pass without testing anything.
            EXPECT_FALSE(Expected.isEmpty()) << "english.ini has ShellError key " << C.Key;
        }
    }
    EXPECT_EQ(ShellErrorIndex(31), QStringLiteral("No program is associated with this type of file."));
}

TEST_F(GFileUtils, FileErrorIndexTable)
{
    // Wrapping the value in an exception_ptr lets FileErrorIndex be tried on any thrown type, even
    // a plain int; a base stream error gives 0, and unrelated errors give -1.
    const auto Index = [](auto Exception) { return FileErrorIndex(std::make_exception_ptr(Exception)); };
    EXPECT_EQ(Index(EFOpenError(QStringLiteral("m"), QStringLiteral("f"), 2)), 1);
    EXPECT_EQ(Index(EFCreateError(QStringLiteral("m"), QStringLiteral("f"), 2)), 2);
    EXPECT_EQ(Index(EReadError(QStringLiteral("m"))), 3);
    EXPECT_EQ(Index(EWriteError(QStringLiteral("m"))), 4);
    EXPECT_EQ(Index(EStreamError(QStringLiteral("m"))), 0);
    EXPECT_EQ(Index(EIniFileException(QStringLiteral("m"))), 5);
    EXPECT_EQ(Index(EVoxtrailError(QStringLiteral("m"))), -1);
    EXPECT_EQ(Index(std::runtime_error("m")), -1);
    EXPECT_EQ(Index(42), -1);
    EXPECT_EQ(FileErrorIndex(nullptr), -1);
    EXPECT_EQ(CurrentFileErrorIndex(), -1) << "outside a handler";

    // A real failure.
    try {
        // Opening a file in a folder that does not exist throws an open error, so inside the
        // handler the current exception gives index 1.
        TFileStream Missing(QStringLiteral("/no/such/folder/file"), TFileStream::fmOpenRead);
    } catch (...) {
        EXPECT_EQ(CurrentFileErrorIndex(), 1);
    }
}

TEST_F(GFileUtils, FileExceptionHookAndTryFileOperation)
{
    TBoxAnswers Boxes(testenv::PressDefaultButton);
    const QString Name = QStringLiteral("/home/user/out.eml");
    try {
        throw EWriteError(QStringLiteral("No space left on device"));
    } catch (...) {
        // A file error shows one box and reports true; the runtime_error below reports false
        // without a box, which is why exactly one text is expected.
        EXPECT_TRUE(FileErrorHook(Name));
    }
    try {
        throw std::runtime_error("not a file error");
    } catch (...) {
        EXPECT_FALSE(FileExceptionHook(Name));
    }
    ASSERT_EQ(Boxes.Texts.size(), 1);
    EXPECT_EQ(Boxes.Texts[0], QStringLiteral("The file could not be written.\r\n/home/user/out.eml"));

    EXPECT_TRUE(TryFileOperation(Name, [](const QString &) {}));
    // Creating a file below a path that is not a folder fails; the box names the file given to
    // TryFileOperation, not the path that failed.
    EXPECT_FALSE(TryFileOperation(Name, [](const QString &F) { TFileStream S(F + QStringLiteral("/x"), TFileStream::fmCreate); }));
    // Errors that are not file errors pass through unchanged and add no box.
    EXPECT_THROW(TryFileOperation(Name, [](const QString &) { throw std::logic_error("bug"); }), std::logic_error);
    ASSERT_EQ(Boxes.Texts.size(), 2);
    EXPECT_EQ(Boxes.Texts[1], QStringLiteral("The file could not be created.\r\n/home/user/out.eml"));
}

TEST_F(GFileUtils, OpenerOutcomes)
{
    const QString File = QStringLiteral("/home/user/letter.eml");
    const struct {
        int Open, OpenWith;
        QStringList Calls;
        QStringList Boxes;
        int Result;
    } Cases[] = {
        {42, 0, {"open " + File}, {}, 42},
        {seNoAssoc, seSuccess, {"open " + File, "with " + File}, {}, seNoAssoc},
        {seNoAssoc, seNoAssoc, {"open " + File, "with " + File},
         {File + "\r\nNo program is associated with this type of file."}, seNoAssoc},
        {seFileNotFound, 0, {"open " + File}, {File + "\r\nThe file was not found."}, seFileNotFound},
        {seAccessDenied, 0, {"open " + File}, {File + "\r\nAccess to the file was denied."}, seAccessDenied},
        {1, 0, {"open " + File}, {File + "\r\n"}, 1},
    };
    // When Open reports no association, OpenWith is tried next. A box appears only when the final
    // code is an error. Code 1 has no ShellError key, so its box holds the file name followed by
    // an empty text.
    for (const auto &C : Cases) {
        QStringList Calls;
        SetShellOpener(std::make_unique<TFakeOpener>(C.Open, C.OpenWith, Calls));
        TBoxAnswers Boxes(testenv::PressDefaultButton);
        EXPECT_EQ(ShellOpenFile(File), C.Result);
        EXPECT_EQ(Calls, C.Calls) << C.Open;
        EXPECT_EQ(Boxes.Texts, C.Boxes) << C.Open;
    }
}

TEST_F(GFileUtils, DesktopOpenerFailures)
{
    // Only failures: nothing is launched. The tests run without a session bus, so no portal.
    QTemporaryDir Dir;
    TDesktopOpener Opener;
    EXPECT_EQ(Opener.Open(Dir.filePath(QStringLiteral("missing.eml"))), seFileNotFound);
    EXPECT_EQ(Opener.Open(Dir.filePath(QStringLiteral("no/such/dir/x.eml"))), sePathNotFound);
    EXPECT_EQ(Opener.OpenWith(Dir.filePath(QStringLiteral("missing.eml"))), seFileNotFound);
    const QString Existing = Dir.filePath(QStringLiteral("here.eml"));
    QFile F(Existing);
    ASSERT_TRUE(F.open(QIODevice::WriteOnly));
    F.close();
    // An existing file for which no handler can be reached gives no association.
    EXPECT_EQ(Opener.OpenWith(Existing), seNoAssoc);

    TBoxAnswers Boxes(testenv::PressDefaultButton);
    EXPECT_EQ(ShellOpenWith(Existing), seNoAssoc);
    EXPECT_EQ(Boxes.Texts, QStringList{Existing + QStringLiteral("\r\nNo program is associated with this type of file.")});
}

TEST_F(GFileUtils, CheckFileName)
{
    TBoxAnswers Boxes(testenv::PressDefaultButton);
    EXPECT_FALSE(CheckFileName(QString()));
    EXPECT_FALSE(CheckFileName(QStringLiteral("what?.eml")));
    // Colons and spaces are accepted while '?' is not, so only the empty name and the '?' name
    // produce boxes.
    EXPECT_TRUE(CheckFileName(QStringLiteral("/home/user/Mail: 2024/letter.eml")));
    ASSERT_EQ(Boxes.Texts.size(), 2);
    EXPECT_EQ(Boxes.Texts[0], QStringLiteral("Please enter a file name."));
    EXPECT_TRUE(Boxes.Texts[1].startsWith(QStringLiteral("The name \"what?.eml\" is not valid.")));
}

TEST_F(GFileUtils, FileExtFilter)
{
    QTemporaryDir Dir;
    const QString Lang = Dir.filePath(QStringLiteral("filter.ini"));
    {
        QFile F(Lang);
        ASSERT_TRUE(F.open(QIODevice::WriteOnly));
        F.write("[FileExt]\nEml=Messages|*.eml\nTxt=Text files (*.txt)|*.txt\nMulti=Mail|*.eml;*.msg\n");
    }
    GlobStrings().LoadFile(Lang);
    // Each FileExt value splits at '|' into a label and patterns, and ';' between patterns becomes
    // a space. As the Txt entry shows, a label that already holds its pattern list is kept as it
    // is.
    EXPECT_EQ(BuildFileExtFilter({"Eml", "Txt", "Multi"}), QStringLiteral("Messages (*.eml);;Text files (*.txt);;Mail (*.eml *.msg)"));
    // Keys missing from the section are skipped and the remaining keys keep the order given; an
    // empty list gives an empty filter.
    EXPECT_EQ(BuildFileExtFilter({"Multi", "Missing", "Eml"}), QStringLiteral("Mail (*.eml *.msg);;Messages (*.eml)"));
    EXPECT_EQ(BuildFileExtFilter({}), QString());
}
