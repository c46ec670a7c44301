// The store access layer over the real Maildir store: what another program does on disk
// reaches the events of TOEFolder.
#include "store/msoeapi.h"

#include "applib/GlobStrings.h"
#include "platform/MaildirStore.h"
#include "support/ChildLockHolder.h"
#include "support/StoreNotices.h"

#include <QBuffer>
#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "MaildirFixture.h"

#include <gtest/gtest.h>

using namespace testenv;

namespace {

class StoreAccessMaildir : public TTempMaildirTest
{
};

TEST_F(StoreAccessMaildir, AnotherProgramsChangesReachTheEvents)
{
    TOEFolder f;
    TStoreNotifyWindow window(&f);
    f.OESetNotifyWindow(&window);
    const TFolderId inbox = f.OEFindSpecialFolder(sfInbox);
    ASSERT_GT(inbox, 0);
    f.OEOpenFolder(inbox);
    EXPECT_EQ(f.FolderName(), QStringLiteral("Inbox"));
    EXPECT_EQ(f.ParentId(), FOLDERID_ROOT);

    std::vector<MESSAGEPROPS> added;
    std::vector<TMessageId> read;
    std::vector<std::uint8_t> folderKinds;
    f.OnNewMessage = [&](TOEFolder *, MESSAGEPROPS &P) { added.push_back(P); };
    f.OnMarkedRead = [&](TOEFolder *, const std::vector<TMessageId> &Ids) { read = Ids; };
    f.OnFolderNotify = [&](std::uint8_t Kind, TFolderId, TFolderId) { folderKinds.push_back(Kind); };

    QFile msg(root + QStringLiteral("/tmp/17.P1.other"));
    ASSERT_TRUE(msg.open(QIODevice::WriteOnly));
    msg.write("From: a@b\r\nSubject: hello\r\n\r\nbody\r\n");
    msg.close();
    ASSERT_TRUE(QFile::rename(msg.fileName(), root + QStringLiteral("/new/17.P1.other")));
    ASSERT_TRUE(waitUntil([&] { return added.size() == 1; }));
    EXPECT_TRUE(StoreToMesgFlags(added[0].dwState).test(smfUnread));

    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/new/17.P1.other"), root + QStringLiteral("/cur/17.P1.other:2,S")));
    ASSERT_TRUE(waitUntil([&] { return !read.empty(); }));
    EXPECT_EQ(read, std::vector<TMessageId>{added[0].dwMessageId});
    EXPECT_FALSE(f.GetMessageFlags(added[0].dwMessageId).test(smfUnread));
    ASSERT_TRUE(waitUntil([&] { return !folderKinds.empty(); }));
    EXPECT_EQ(folderKinds[0], fnUnreadChanged);

    // The program's own save: one new-message event, even though the watch sees the file too.
    QBuffer data;
    data.setData("Subject: own\r\n\r\n.\r\n");
    data.open(QIODevice::ReadOnly);
    const TMessageId own = f.OESaveMessage(data, StoreToMesgFlags(stUnread));
    ASSERT_TRUE(waitUntil([&] { return added.size() == 2; }));
    // A call of the store reads the watch's echo of the save, and posts what it has to tell.
    FOLDERPROPS props;
    ASSERT_EQ(f.StoreFolder()->GetFolderProperties(props), srOk);
    deliverPosted();
    EXPECT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].dwMessageId, own);
}

// Deleting and marking pass the store's reason on: a message another program removed reads as
// "not found", a folder the disk will not take reads as a disk refusal, and each has its text.
TEST_F(StoreAccessMaildir, DeleteAndMarkTellTheStoresReason)
{
    TOEFolder f;
    const TFolderId inbox = f.OEFindSpecialFolder(sfInbox);
    f.OEOpenFolder(inbox);
    const auto save = [&f](const QByteArray &Text) {
        QBuffer data;
        data.setData(Text);
        data.open(QIODevice::ReadOnly);
        return f.OESaveMessage(data, StoreToMesgFlags(stUnread));
    };
    const TMessageId gone = save("Subject: gone\r\n\r\nbody\r\n");
    const TMessageId kept = save("Subject: kept\r\n\r\nbody\r\n");
    const QStringList files = QDir(root + QStringLiteral("/cur")).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 2);
    // Another program removes one message file.
    for (const QString &name : files) {
        QFile file(root + QStringLiteral("/cur/") + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        if (file.readAll().contains("gone")) {
            ASSERT_TRUE(QFile::remove(file.fileName()));
        }
    }
    EXPECT_EQ(f.MarkMessagesRead({gone}, true), srNotFound);
    EXPECT_EQ(f.DeleteMessage(gone), srNotFound);

    // Deleted's cur/ has become a plain file: the move into it is refused by the disk.
    const QString trashCur = root + QStringLiteral("/.Trash/cur");
    ASSERT_TRUE(QDir(trashCur).removeRecursively());
    QFile blocker(trashCur);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const TStoreResult refused = f.DeleteMessage(kept);
    EXPECT_EQ(refused, srIoError);
    EXPECT_EQ(QDir(root + QStringLiteral("/cur")).entryList(QDir::Files).size(), 1); // still there

    EXPECT_NE(StoreResultText(srNotFound), StoreResultText(srIoError));
    for (TStoreResult r : {srFail, srNotFound, srNoMore, srExists, srInvalidArg, srInUse, srIoError})
        EXPECT_FALSE(StoreResultText(r).isEmpty()) << int(r);
    EXPECT_TRUE(StoreResultText(srOk).isEmpty());
}

TEST_F(StoreAccessMaildir, AStoreHeldByAnotherProcessSaysWhichOne)
{
    TChildLockHolder holder(QFile::encodeName(root + QStringLiteral("/voxtrail-lock")), 60'000);
    ASSERT_GT(holder.pid(), 0);
    const int oldWait = SetMaildirLockWait(200);
    QString text;
    try {
        TOEFolder f;
    } catch (const EOutlookError &e) {
        text = e.Message();
    }
    SetMaildirLockWait(oldWait);
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_EQ(text, LangFormat(QStringLiteral("StoreAccess"), QStringLiteral("InUseByProgram"),
                               {program, qint64(holder.pid())}));
    EXPECT_TRUE(text.contains(QString::number(holder.pid()))) << text.toStdString();
    EXPECT_TRUE(text.contains(program)) << text.toStdString();

    // Once the other process has gone, the store opens.
    holder.stop();
    TOEFolder f;
    EXPECT_GT(f.OEFindSpecialFolder(sfInbox), 0);
}

TEST_F(StoreAccessMaildir, TheInboxsNameIsRefusedWithATextToShow)
{
    TOEFolder f;
    EXPECT_EQ(f.CreateFolder(FOLDERID_ROOT, QStringLiteral("INBOX")), FOLDERID_NONE);
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/.INBOX")));
    TFolderId id = FOLDERID_NONE;
    EXPECT_EQ(f.StoreNamespace()->CreateFolder(FOLDERID_ROOT, "inbox", 0, id), srReservedName);
    EXPECT_EQ(StoreResultText(srReservedName), QStringLiteral("that name belongs to the Inbox"));
    for (TStoreResult r : {srFail, srNotFound, srExists, srInvalidArg, srInUse, srIoError})
        EXPECT_FALSE(StoreResultText(r).isEmpty()) << int(r);
}

} // namespace
