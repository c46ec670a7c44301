// Message files as other programs write them (tests/data/messages), in a real Maildir: delivered
// straight into cur/ by another program and imported as ".eml" files, then listed through the
// parser thread. Each row shows what the message says, and the store keeps the bytes as they
// were.
#include "store/OEItems.h"

#include "applib/ExtStreams.h"
#include "applib/ExtThreads.h"
#include "store/ParserThread.h"
#include "store/Utf16Funcs.h"
#include "support/StoreNotices.h"
#include "support/TestEnv.h"

#include "../CharsetTestSupport.h"
#include "../MaildirFixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>

using namespace testenv;

namespace {

qint64 Utc(const char *Iso)
{
    return Iso ? QDateTime::fromString(QString::fromLatin1(Iso), Qt::ISODate).toMSecsSinceEpoch() : 0;
}

struct TListedFile {
    const char *File;
    const char *Subject;
    const char *FromName;
    const char *Date;         // ISO 8601 UTC; nullptr: none
    const char *CaptionText;  // a body line the caption shows (never the last); nullptr: no body
    bool Attachments;
};

const TListedFile kListed[] = {
    {"mbox-from-line.eml", "Saved with its mbox line", "Alice Archer", "2024-01-01T10:00:00Z",
     "The first line of the file is the mailbox's separator.", false},
    {"quoted-mbox-from-line.eml", "Saved with a quoted mbox line", "Alice Archer", "2024-01-01T11:00:00Z",
     "Quoted separator, then the headers.", false},
    {"png-only.eml", "Photo", "Camera", "2024-01-02T08:00:00Z", nullptr, true},
    {"no-headers.eml", "", "", nullptr, "Dear Bob,", false},
    {"headers-into-body.eml", "No empty line after the headers", "Alice Archer", "2024-01-03T12:00:00Z",
     "This line is the body.", false},
    {"type-without-subtype.eml", "Type without a subtype", "Old Mailer", "2024-01-04T12:00:00Z", "Grüße aus Köln.",
     false},
    {"raw-utf8-headers.eml", "Grüße – 管理 report", "Zoë Müller", "2024-01-05T12:00:00Z", "See the report.", true},
    {"list-footer.eml", "[project] Release on Friday", "Alice Archer", "2024-01-06T12:00:00Z",
     "project mailing list", true},
};

class MessageFilesMaildir : public TTempMaildirTest
{
protected:
    void SetUp() override
    {
        TTempMaildirTest::SetUp();
        QString Ignored;
        while (ThreadManager()->PopMessage(Ignored)) {
        }
    }

    static QString Fixture(const char *Name) { return dataPath(QStringLiteral("messages/") + QString::fromLatin1(Name)); }

    static void Open(TOeMesgItems &List, TFolderId Folder)
    {
        List.SetFolderId(Folder);
        ASSERT_TRUE(waitUntil([&] { return List.FolderId() == Folder && !List.Loading(); }));
        ASSERT_TRUE(List.Parser()->WaitFinished(10000));
    }

    // Every listed row, by its message's bytes, checked against the file it came from.
    static void ExpectRows(TOeMesgItems &List)
    {
        std::map<QByteArray, const TListedFile *> ByBytes;
        for (const TListedFile &F : kListed)
            ByBytes[FileBytes(Fixture(F.File))] = &F;
        ASSERT_EQ(List.Count(), int(std::size(kListed)));
        TReadLock L(List);
        for (int I = 0; I < List.Count(); ++I) {
            auto *Row = static_cast<TOeMesgItem *>(List.Items(I));
            const QByteArray Bytes = Row->ReadRawMessage();
            const auto Found = ByBytes.find(Bytes); // the store keeps the file's bytes as they are
            ASSERT_NE(Found, ByBytes.end()) << Bytes.left(80).toStdString();
            const TListedFile &F = *Found->second;
            SCOPED_TRACE(F.File);
            ByBytes.erase(Found);
            EXPECT_EQ(Row->Subject, QString::fromUtf8(F.Subject));
            EXPECT_EQ(Row->FromRealName, QString::fromUtf8(F.FromName));
            EXPECT_EQ(Row->DateSent, Utc(F.Date));
            EXPECT_EQ((Row->Flags & mfAttachment) != 0, F.Attachments);
            EXPECT_EQ(Row->Size, Bytes.size());
            const QString Caption = Row->SummaryCaption();
            const QStringList Lines = Caption.split(QStringLiteral("\r\n"));
            ASSERT_GE(Lines.size(), 4) << Caption.toStdString();
            EXPECT_TRUE(Lines[2].endsWith(QString::fromUtf8(F.Subject))) << Caption.toStdString();
            if (F.CaptionText) {
                EXPECT_TRUE(Lines.contains(QString::fromUtf8(F.CaptionText))) << Caption.toStdString();
            } else {
                EXPECT_EQ(Lines.size(), 4) << Caption.toStdString(); // the header lines alone
            }
        }
        EXPECT_TRUE(ByBytes.empty());
    }
};

} // namespace

// Files another program delivered into the Inbox's cur/, listed as the program lists a folder.
TEST_F(MessageFilesMaildir, FilesDeliveredByOtherProgramsListWithTheirFields)
{
    TSystemCodePageGuard Cp("windows-1252");
    int N = 0;
    for (const TListedFile &F : kListed)
        ASSERT_TRUE(QFile::copy(Fixture(F.File),
                                root + QStringLiteral("/cur/1704067200.M%1P99.othertool:2,S").arg(++N)));
    TOEFolders F;
    const TFolderId Inbox = F.OEFindSpecialFolder(0);
    TOeMesgItems List;
    Open(List, Inbox);
    ExpectRows(List);
    QString Error;
    EXPECT_FALSE(ThreadManager()->PopMessage(Error)) << Error.toStdString();
}

// ".eml" files imported into a folder: stored byte for byte, and listed as what they say.
TEST_F(MessageFilesMaildir, ImportedFilesListWithTheirFields)
{
    TSystemCodePageGuard Cp("windows-1252");
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Imported"));
    ASSERT_GT(Folder, 0);
    QStringList Files;
    for (const TListedFile &L : kListed)
        Files << Fixture(L.File);
    EXPECT_EQ(F.ImportFiles(Files, Folder), Files.size());
    TOeMesgItems List;
    Open(List, Folder);
    ExpectRows(List);
    QString Error;
    EXPECT_FALSE(ThreadManager()->PopMessage(Error)) << Error.toStdString();
}
