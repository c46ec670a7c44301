/*
 * Tests how message parts whose contents were not kept are listed and handled. EmptyAttachments
 * takes a parsed TMimeMessage and returns TEmptyAttachment entries with a file name and a decoded
 * size. Names come from quoted, unquoted, encoded-word, raw and RFC 2231 parameters, under both
 * parse modes. TEmptyStream is checked as a stream with a size and a position that stores no bytes
 * and reads back zeros. A TEmptyAttachment must throw EEmptyAttachment rather than be saved or
 * opened.
 */
#include "store/EmptyAttachments.h"

#include "CharsetTestSupport.h"
#include "support/TestEnv.h"
#include "applib/GlobStrings.h"
#include "store/MimeCoders.h"
#include "store/MimeMessage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>

namespace {

QByteArray messageFile(const char *Name)
{
    // Reads a sample message from the test data folder; a missing file records a failure and
    // returns empty bytes.
    QFile file(testenv::dataPath(QStringLiteral("attachments/") + QString::fromLatin1(Name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << Name;
    return file.readAll();
}

} // namespace

// The name of the one attachment of each message file, read both ways the program parses.
TEST(EmptyAttachments, AttachmentNamesOfMessageFiles)
{
    // Raw names are not read with the system code page but with the message text's charset.
    TSystemCodePageGuard cp("windows-1252");
    const struct {
        const char *file;
        QString name;
    } rows[] = {
        {"quoted-semicolon.eml", QStringLiteral("report;v2.pdf")},
        {"unquoted-semicolon.eml", QStringLiteral("Budget.xls")},
        {"type-name-only.eml", QStringLiteral("Invoice-2024.pdf")},
        {"case-kept.eml", QStringLiteral("Report.Final.PDF")},
        {"encoded-word.eml", QStringLiteral("Отчёт.doc")},
        {"raw-koi8r.eml", QStringLiteral("Отчёт.doc")},
        {"rfc2231-continuations.eml", QStringLiteral("Годовой report 2024.pdf")},
        {"relative-path.eml", QStringLiteral("x")},
        {"windows-path.eml", QStringLiteral("a.pdf")},
    };
    // Paths are reduced to their last component: relative-path gives x and windows-path gives
    // a.pdf. Raw KOI8-R bytes read to the same name as the encoded word.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        const QByteArray bytes = messageFile(r.file);
        // Both parse modes must give the same single attachment, name and size.
        for (bool forReading : {false, true}) {
            const auto msg = forReading ? TMimeMessage::ParseForReading(bytes) : TMimeMessage::Parse(bytes);
            ASSERT_TRUE(msg);
            const std::vector<TEmptyAttachment> attachments = EmptyAttachments(*msg);
            ASSERT_EQ(attachments.size(), 1u);
            EXPECT_EQ(attachments[0].FileName(), r.name);
            EXPECT_EQ(attachments[0].Size(), 11); // "hello world", decoded
            EXPECT_FALSE(msg->Parts()[0].IsAttachment());
        }
    }
}

// The key is found in an upper-cased copy; the value is taken from the text as written.
TEST(EmptyAttachments, FileNameParameterKeepsItsCase)
{
    // The name may come from filename in the disposition text or from NAME in the type. The key is
    // matched in any case, and the value keeps the case it was written in. With neither present,
    // the result is empty.
    EXPECT_EQ(ExtractFileNameParam("application/pdf", " filename=\"Report.pdf\"; size=3"), QByteArray("Report.pdf"));
    EXPECT_EQ(ExtractFileNameParam("application/pdf; NAME=Quarterly.Pdf;x=1", ""), QByteArray("Quarterly.Pdf"));
    EXPECT_EQ(ExtractFileNameParam("application/pdf", "size=3"), QByteArray());
}

// Parts named only by RFC 2231 parameters: an inline text part so named is an attachment, and
// a path in continued pieces is reduced to its file name.
TEST(EmptyAttachments, Rfc2231NamesOnly)
{
    // An inline text part with a filename* parameter counts as an attachment. Its value holds a
    // charset and a language before the second quote and percent-encoded bytes after it.
    const auto msg = TMimeMessage::Parse(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline; filename*=koi8-r'ru'%F4%C5%CB%D3%D4.txt\r\n\r\n"
        "x\r\n--b\r\nContent-Type: application/pdf; name*0=\"../a\"; name*1=\"b.pdf\"\r\n\r\ny\r\n--b--\r\n");
    ASSERT_TRUE(msg);
    const std::vector<TMimePart> parts = msg->Parts();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[1].IsAttachment());
    EXPECT_EQ(parts[1].FileName(), QStringLiteral("Текст.txt"));
    // name*0 and name*1 join to ../ab.pdf, and the path part is then dropped.
    EXPECT_EQ(parts[2].FileName(), QStringLiteral("ab.pdf"));
}

TEST(EmptyAttachments, EmptyStream)
{
    TEmptyStream s;
    char buffer[200];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // Writing counts bytes into the size without storing them: reading back fills exactly those
    // 100 with zeros, and byte 100 keeps its x.
    EXPECT_EQ(s.Write(buffer, 100), 100);
    EXPECT_EQ(s.Size(), 100);
    EXPECT_EQ(s.Seek(0, soBeginning), 0);
    EXPECT_EQ(s.Read(buffer, 200), 100);
    EXPECT_TRUE(std::all_of(buffer, buffer + 100, [](char c) { return c == 0; }));
    EXPECT_EQ(buffer[100], 'x');

    // Each row: a position and a call with its count; the result, the size and the position.
    constexpr std::int64_t Big = 5'000'000'000; // beyond 32 bits
    enum TCall { cRead, cWrite, cSeekBegin, cSeekCurrent, cSeekEnd, cSetSize };
    const struct {
        const char *what;
        std::int64_t size, position;
        TCall call;
        std::int64_t argument, result, newSize, newPosition;
    } rows[] = {
        {"read a part", 100, 40, cRead, 50, 50, 100, 90},
        {"read past the end", 100, 90, cRead, 50, 10, 100, 100},
        {"read at the end", 100, 100, cRead, 1, 0, 100, 100},
        {"read beyond the end", 100, 150, cRead, 1, 0, 100, 150},
        {"read a negative count", 100, 0, cRead, -1, 0, 100, 0},
        {"read at a negative position", 100, -5, cRead, 10, 0, 100, -5},
        {"write inside", 100, 10, cWrite, 20, 20, 100, 30},
        {"write over the end", 100, 90, cWrite, 20, 20, 110, 110},
        {"write a negative count", 100, 10, cWrite, -20, 0, 100, 10},
        {"write at a negative position", 100, -20, cWrite, 30, 0, 100, -20},
        {"write nothing at 0", 0, 0, cWrite, 0, 0, 0, 0},
        {"write beyond 4 GB", 0, Big, cWrite, Big, Big, 2 * Big, 2 * Big},
        {"write that would overflow", 0, INT64_MAX - 5, cWrite, 10, 0, 0, INT64_MAX - 5},
        {"seek from the beginning", 100, 5, cSeekBegin, Big, Big, 100, Big},
        {"seek back from the current position", 100, 50, cSeekCurrent, -60, -10, 100, -10},
        {"seek from the end", Big, 0, cSeekEnd, -1, Big - 1, Big, Big - 1},
        {"seek that would overflow", 100, INT64_MAX - 1, cSeekCurrent, 10, INT64_MAX, 100, INT64_MAX},
        {"shrink below the position", 100, 80, cSetSize, 50, 0, 50, 50},
        {"grow", 100, 80, cSetSize, Big, 0, Big, 80},
        {"negative size", 100, 80, cSetSize, -1, 0, 0, 0},
    };
    // Each row starts a fresh stream and sets it up with SetSize, then Seek, before the one call
    // under test. Worked cases: at 90 of 100, a read of 50 gives 10 and leaves the position at
    // 100. Seeking back 60 from 50 gives -10, and reads or writes there do nothing. Shrinking to
    // 50 pulls the position from 80 to 50. A negative size becomes 0.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        TEmptyStream e;
        e.SetSize(r.size);
        e.Seek(r.position, soBeginning);
        std::int64_t result = 0;
        switch (r.call) {
        case cRead: result = e.Read(buffer, r.argument); break;
        // A write whose end would pass INT64_MAX returns 0 and changes nothing. A seek that would
        // pass it stops at INT64_MAX.
        case cWrite: result = e.Write(nullptr, r.argument); break;
        case cSeekBegin: result = e.Seek(r.argument, soBeginning); break;
        case cSeekCurrent: result = e.Seek(r.argument, soCurrent); break;
        case cSeekEnd: result = e.Seek(r.argument, soEnd); break;
        // SetSize gives no result, so result stays 0 for these rows.
        case cSetSize: e.SetSize(r.argument); break;
        }
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(e.Size(), r.newSize);
        EXPECT_EQ(e.Position(), r.newPosition);
    }
}

// An attachment whose contents were not kept is never saved as zeros.
TEST(EmptyAttachments, SavingOrOpeningRaises)
{
    // Loads the English strings, from which the exception's message is built.
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    const auto msg = TMimeMessage::Parse(messageFile("quoted-semicolon.eml"));
    ASSERT_TRUE(msg);
    const std::vector<TEmptyAttachment> attachments = EmptyAttachments(*msg);
    ASSERT_EQ(attachments.size(), 1u);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString target = tmp.path() + QStringLiteral("/report.pdf");
    try {
        attachments[0].SaveToFile(target);
        FAIL() << "saved";
    } catch (const EEmptyAttachment &e) {
        // The message quotes the attachment's file name so the user can see which file could not
        // be saved.
        EXPECT_TRUE(e.Message().contains(QStringLiteral("\"report;v2.pdf\""))) << e.what();
    }
    // Nothing may be left at the target when saving throws.
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_THROW(attachments[0].OpenLoadStream(), EEmptyAttachment);
}
