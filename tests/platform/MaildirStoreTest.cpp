/*
 * Tests of the Maildir-backed store, driven through MaildirFixture's helpers against a Maildir
 * under root whose own cur/new/tmp hold the Inbox. A test usually opens a namespace with
 * connect(), reaches folders by id, saves or reads messages, and checks both the store's answers
 * and the files on disk. Another program's work is imitated by writing, renaming or removing files
 * directly. Notices arrive asynchronously, so tests wait with waitUntil and then call
 * deliverNotices before counting, so that a duplicate still pending would show. Scoped blocks
 * close a namespace and reopen it to check what persists in the index and in the folders.
 */
#include "MaildirTestUtil.h"

#include "platform/mailstore.h"

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <set>
#include <span>

using namespace testenv;

namespace {

// An empty subclass, so these tests get their own suite name while keeping every MaildirFixture
// helper.
class MaildirStore : public MaildirFixture
{
};

// Records every progress callback in order, so a test can compare the whole sequence; deleting two
// messages, for example, must give exactly {1,2} then {2,2}.
struct ProgressLog : IProgressNotify {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Calls;
    void OnProgress(std::uint32_t Current, std::uint32_t Maximum) override { Calls.emplace_back(Current, Maximum); }
};

// A fresh root gets five special folders beside the Inbox. The Inbox has no dot-directory to
// check, because its messages live in the root's own cur/new/tmp.
TEST_F(MaildirStore, InitializeMakesTheSpecialFoldersBelowTheRoot)
{
    auto ns = connect();
    FOLDERPROPS top0;
    ASSERT_EQ(ns->GetFolderProperties(FOLDERID_ROOT, 0, top0), srOk);
    EXPECT_EQ(top0.dwFolderId, FOLDERID_ROOT);
    EXPECT_EQ(top0.cMessage, 0u);
    EXPECT_EQ(top0.cSubFolders, 5u);

    const auto top = children(*ns, FOLDERID_ROOT);
    const std::map<std::string, std::int32_t> expected{
        {"Inbox", sfInbox}, {"Outbox", sfOutbox}, {"Sent", sfSent}, {"Trash", sfDeleted}, {"Drafts", sfDrafts}};
    ASSERT_EQ(top.size(), expected.size());
    for (auto &[name, kind] : expected) {
        ASSERT_TRUE(top.count(name)) << name;
        EXPECT_EQ(top.at(name).sfType, kind) << name;
        EXPECT_GT(top.at(name).dwFolderId, 0) << name;
    }
    for (const char *dir : {".Outbox", ".Sent", ".Trash", ".Drafts"}) {
        EXPECT_TRUE(QFileInfo(root + "/" + dir + "/cur").isDir()) << dir;
        // The maildirfolder marker file is expected in every sub-folder the store creates.
        EXPECT_TRUE(QFileInfo(root + "/" + dir + "/maildirfolder").exists()) << dir;
    }
    std::unique_ptr<IStoreFolder> f;
    // The root is a container only. FOLDERID_NONE and an id never handed out are refused too.
    EXPECT_NE(ns->OpenFolder(FOLDERID_ROOT, 0, f), srOk); // the root holds no messages
    EXPECT_NE(ns->OpenFolder(FOLDERID_NONE, 0, f), srOk);
    EXPECT_NE(ns->OpenFolder(9999, 0, f), srOk);

    // A root that does not exist is reported as srNotFound rather than being created.
    auto missing = CreateMaildirNamespace(root + "/nowhere");
    EXPECT_EQ(missing->Initialize(0), srNotFound);
}

// Folders with other common names, present before the first open, take the special kinds. The
// default names are then not created beside them: no "Sent" child and no .Trash directory.
TEST_F(MaildirStore, RecognisesOtherNamesOfSpecialFolders)
{
    for (const char *dir : {".Sent Items", ".Deleted Messages"})
        for (const char *sub : {"/cur", "/new", "/tmp"})
            ASSERT_TRUE(QDir().mkpath(root + "/" + dir + sub));
    auto ns = connect();
    const auto top = children(*ns, FOLDERID_ROOT);
    EXPECT_EQ(top.at("Sent Items").sfType, sfSent);
    EXPECT_EQ(top.at("Deleted Messages").sfType, sfDeleted);
    EXPECT_FALSE(top.count("Sent"));
    EXPECT_FALSE(QFileInfo::exists(root + "/.Trash"));
}

TEST_F(MaildirStore, IdsSurviveReopeningAndAreNeverReused)
{
    TFolderId work = -1, inbox = -1, deleted = -1;
    std::vector<TMessageId> first;
    {
        auto ns = connect();
        inbox = special(*ns, sfInbox);
        deleted = special(*ns, sfDeleted);
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
        auto in = open(*ns, inbox);
        auto w = open(*ns, work);
        first = {save(*in, testMessage("m1")), save(*in, testMessage("m2")), save(*w, testMessage("m3"))};
    }
    // The highest id so far, so later saves can be checked to land above it, which shows no id is
    // reused.
    TMessageId highest = *std::max_element(first.begin(), first.end());
    {
        auto ns = connect();
        EXPECT_EQ(special(*ns, sfInbox), inbox);
        EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Work").dwFolderId, work);
        auto in = open(*ns, inbox);
        EXPECT_EQ(ids(*in), (std::vector<TMessageId>{first[0], first[1]}));
        EXPECT_EQ(read(*in, first[1]), testMessage("m2"));
        // m2 goes to Deleted (keeping its id), then out of the store.
        const TMessageId m2[] = {first[1]};
        // Deleting from the Inbox moves m2 to Deleted with the same id. Deleting it again from
        // Deleted removes it from the store.
        ASSERT_EQ(in->DeleteMessages(m2, 0, nullptr), srOk);
        auto del = open(*ns, deleted);
        EXPECT_EQ(ids(*del), (std::vector<TMessageId>{first[1]}));
        ASSERT_EQ(del->DeleteMessages(m2, 0, nullptr), srOk);
        EXPECT_TRUE(ids(*del).empty());
        const TMessageId m4 = save(*in, testMessage("m4"));
        // m4 is new even though m2's id has just been freed.
        EXPECT_GT(m4, highest);
        highest = m4;
    }
    // Without the index: folder ids come back from the folders, message ids are new ones.
    for (const char *name : {"voxtrail-index.sqlite3", "voxtrail-index.sqlite3-wal", "voxtrail-index.sqlite3-shm"})
        QFile::remove(root + "/" + name);
    {
        // With the index files removed, folder ids come back from the folders themselves, through
        // the per-folder id file seen later in this file. Both surviving messages get fresh ids
        // above highest, so no id from before the loss is handed out again.
        auto ns = connect();
        EXPECT_EQ(special(*ns, sfInbox), inbox);
        EXPECT_EQ(special(*ns, sfDeleted), deleted);
        EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Work").dwFolderId, work);
        auto in = open(*ns, inbox);
        const std::vector<TMessageId> now = ids(*in);
        ASSERT_EQ(now.size(), 2u);
        for (TMessageId id : now)
            EXPECT_GT(id, highest);
        std::set<QByteArray> bodies;
        for (TMessageId id : now)
            bodies.insert(read(*in, id));
        // Compared as a set so that nothing depends on the order the rescan gives ids.
        EXPECT_EQ(bodies, (std::set<QByteArray>{testMessage("m1"), testMessage("m4")}));
        EXPECT_GT(save(*in, testMessage("m5")), *std::max_element(now.begin(), now.end()));
    }
}

TEST_F(MaildirStore, DamagedIndexIsRebuiltWithTheSameFolderIds)
{
    TFolderId work = -1;
    {
        auto ns = connect();
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
        auto w = open(*ns, work);
        save(*w, testMessage("kept"));
    }
    // The WAL and shared-memory files go first, so nothing from the old log is replayed onto the
    // overwritten database.
    for (const char *name : {"voxtrail-index.sqlite3-wal", "voxtrail-index.sqlite3-shm"})
        QFile::remove(root + "/" + name);
    QFile index(root + "/voxtrail-index.sqlite3");
    ASSERT_TRUE(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // 8192 bytes of one repeated value replace the database, leaving no valid SQLite header.
    index.write(QByteArray(8192, '\x5a'));
    index.close();
    auto ns = connect();
    // The folder id is read from the folder directory, and the message is found again by scanning
    // it.
    EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Work").dwFolderId, work);
    auto w = open(*ns, work);
    const auto listed = ids(*w);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(read(*w, listed[0]), testMessage("kept"));
}

// Two connections watch one Inbox. Each folder receiver must get exactly one WM_NEWMSGS for a
// save. This holds even for the saving connection, whose own watch also sees the file. Each
// namespace receiver gets exactly one fnUnreadChanged naming the Inbox.
TEST_F(MaildirStore, SavingGivesOneNewMessageNoticeToEachConnection)
{
    auto a = connect();
    auto b = connect();
    const TFolderId inbox = special(*a, sfInbox);
    auto fa = open(*a, inbox);
    auto fb = open(*b, inbox);
    TNoticeLog ra, rb, na, nb;
    ASSERT_EQ(fa->RegisterNotification(0, &ra), srOk);
    ASSERT_EQ(fb->RegisterNotification(0, &rb), srOk);
    ASSERT_EQ(a->RegisterNotification(0, &na), srOk);
    ASSERT_EQ(b->RegisterNotification(0, &nb), srOk);

    const TMessageId id = save(*fa, testMessage("one"));
    ASSERT_TRUE(waitUntil([&] { return !ra.Notices.empty() && !rb.Notices.empty(); }));
    deliverNotices(*a); // the watch sees our own file arrive too: that must not count twice
    for (TNoticeLog *log : {&ra, &rb}) {
        ASSERT_EQ(log->Notices.size(), 1u);
        EXPECT_EQ(log->Notices[0].Type, WM_NEWMSGS);
        EXPECT_EQ(log->Notices[0].Ids, std::vector<TMessageId>{id});
        EXPECT_EQ(log->Notices[0].Folder, inbox);
    }
    for (TNoticeLog *log : {&na, &nb}) {
        const auto counts = log->of(WM_FOLDERNOTIFY, fnUnreadChanged);
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_EQ(counts[0].NewId, inbox);
    }
    FOLDERPROPS p;
    ASSERT_EQ(fa->GetFolderProperties(p), srOk);
    EXPECT_EQ(p.cMessage, 1u);
    EXPECT_EQ(p.cUnread, 1u);
    // An unregistered receiver hears nothing more.
    ASSERT_EQ(fb->UnregisterNotification(0, &rb), srOk);
    save(*fa, testMessage("two"));
    ASSERT_TRUE(waitUntil([&] { return ra.Notices.size() == 2; }));
    deliverNotices(*a);
    // rb was unregistered before the second save, so it stays at the one notice it had.
    EXPECT_EQ(rb.Notices.size(), 1u);
}

TEST_F(MaildirStore, AnotherProgramsDeliveryGivesOneNotice)
{
    auto ns = connect();
    const TFolderId inbox = special(*ns, sfInbox);
    auto in = open(*ns, inbox);
    TNoticeLog log;
    in->RegisterNotification(0, &log);

    const QByteArray data = testMessage("delivered", "Sat, 12 Dec 2026 13:05:00 +0000");
    // Written into new/ the way a delivery agent does it, so the message starts unread.
    deliver(QString(), QStringLiteral("new"), QStringLiteral("1765544700.P1Q1.otherhost"), data);
    ASSERT_TRUE(waitUntil([&] { return !log.Notices.empty(); }));
    deliverNotices(*ns);
    ASSERT_EQ(log.Notices.size(), 1u);
    ASSERT_EQ(log.Notices[0].Type, WM_NEWMSGS);
    const TMessageId id = log.Notices[0].Ids.at(0);
    MESSAGEPROPS p;
    ASSERT_EQ(in->GetMessageProperties(id, 1, p), srOk);
    EXPECT_EQ(p.dwState, stUnread);
    EXPECT_EQ(p.cbMessage, std::uint32_t(data.size()));
    // ftSent comes from the Date header and is held as UTC milliseconds since the epoch.
    EXPECT_EQ(p.ftSent, QDateTime(QDate(2026, 12, 12), QTime(13, 5), Qt::UTC).toMSecsSinceEpoch());
    EXPECT_EQ(read(*in, id), data);

    // A file written straight into cur/ is seen with its whole size once it is closed.
    QFile direct(root + "/cur/1765544701.P1Q2.otherhost:2,S");
    ASSERT_TRUE(direct.open(QIODevice::WriteOnly));
    direct.write(data.left(10));
    direct.flush();
    direct.write(data.mid(10));
    direct.close();
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_NEWMSGS).size() == 2; }));
    deliverNotices(*ns);
    EXPECT_EQ(log.of(WM_NEWMSGS).size(), 2u);
    const TMessageId second = log.of(WM_NEWMSGS)[1].Ids.at(0);
    ASSERT_EQ(in->GetMessageProperties(second, 1, p), srOk);
    EXPECT_EQ(p.cbMessage, std::uint32_t(data.size()));
    // The ":2,S" suffix marks the message seen, and nothing else is set, so its state is exactly
    // 0.
    EXPECT_EQ(p.dwState, 0u);
}

TEST_F(MaildirStore, FlagRenamesAndDeletionsByAnotherProgram)
{
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("u1.host:2,"), testMessage("u1"));
    auto ns = connect();
    const TFolderId inbox = special(*ns, sfInbox);
    auto in = open(*ns, inbox);
    const TMessageId id = ids(*in).at(0);
    TNoticeLog log, folders;
    in->RegisterNotification(0, &log);
    ns->RegisterNotification(0, &folders);

    // Adding S to the flags is another program marking the message read. The folder receiver gets
    // WM_MARKEDASREAD. The namespace receiver gets fnUnreadChanged carrying the Inbox in OldId.
    ASSERT_TRUE(QFile::rename(root + "/cur/u1.host:2,", root + "/cur/u1.host:2,S"));
    ASSERT_TRUE(waitUntil([&] { return !log.Notices.empty() && !folders.Notices.empty(); }));
    deliverNotices(*ns);
    ASSERT_EQ(log.Notices.size(), 1u);
    EXPECT_EQ(log.Notices[0].Type, WM_MARKEDASREAD);
    EXPECT_EQ(log.Notices[0].Ids, std::vector<TMessageId>{id});
    const auto counts = folders.of(WM_FOLDERNOTIFY, fnUnreadChanged);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].OldId, inbox);
    MESSAGEPROPS p;
    ASSERT_EQ(in->GetMessageProperties(id, 1, p), srOk);
    EXPECT_EQ(p.dwState & stUnread, 0u);

    // Replacing S with FR makes the message unread again and both flagged and replied, reported as
    // one WM_MARKEDASUNREAD.
    ASSERT_TRUE(QFile::rename(root + "/cur/u1.host:2,S", root + "/cur/u1.host:2,FR"));
    ASSERT_TRUE(waitUntil([&] { return log.Notices.size() == 2; }));
    EXPECT_EQ(log.Notices[1].Type, WM_MARKEDASUNREAD);
    ASSERT_EQ(in->GetMessageProperties(id, 1, p), srOk);
    EXPECT_EQ(p.dwState, stUnread | stReplied | stFlagged);

    // Removing the file counts as a deletion. After it, the id no longer resolves.
    ASSERT_TRUE(QFile::remove(root + "/cur/u1.host:2,FR"));
    ASSERT_TRUE(waitUntil([&] { return log.Notices.size() == 3; }));
    EXPECT_EQ(log.Notices[2].Type, WM_DELETEMSGS);
    EXPECT_EQ(log.Notices[2].Ids, std::vector<TMessageId>{id});
    EXPECT_NE(in->GetMessageProperties(id, 1, p), srOk);
}

TEST_F(MaildirStore, FoldersAreCreatedRenamedMovedAndDeleted)
{
    auto ns = connect();
    TNoticeLog log;
    ns->RegisterNotification(0, &log);
    const TFolderId deleted = special(*ns, sfDeleted);

    TFolderId drafts = -1, sub = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Entwürfe", 0, drafts), srOk);
    // A name holding '.' and '/' stays one folder name. The expected directories show both
    // characters escaped, because '.' joins parent and child levels in the directory name. The
    // non-ASCII names are encoded as well.
    ASSERT_EQ(ns->CreateFolder(drafts, "v1.2/alt", 0, sub), srOk);
    EXPECT_TRUE(QFileInfo(root + "/.Entw&APw-rfe/cur").isDir());
    EXPECT_TRUE(QFileInfo(root + "/.Entw&APw-rfe.v1\\2e2\\2falt/cur").isDir());
    EXPECT_EQ(children(*ns, drafts).at("v1.2/alt").dwFolderId, sub);
    TFolderId again = -1;
    // A duplicate name under the same parent gives srExists; an empty name gives srInvalidArg.
    EXPECT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Entwürfe", 0, again), srExists);
    EXPECT_EQ(ns->CreateFolder(FOLDERID_ROOT, "", 0, again), srInvalidArg);
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnNewFolder).size() == 2; }));
    EXPECT_EQ(log.of(WM_FOLDERNOTIFY, fnNewFolder)[0].NewId, drafts);

    // Rename: the sub-folder's directory follows, every id stays.
    ASSERT_EQ(ns->RenameFolder(drafts, 0, "Черновики"), srOk);
    EXPECT_FALSE(QFileInfo::exists(root + "/.Entw&APw-rfe"));
    EXPECT_TRUE(QFileInfo(root + "/.&BCcENQRABD0EPgQyBDgEOgQ4-/cur").isDir());
    EXPECT_TRUE(QFileInfo(root + "/.&BCcENQRABD0EPgQyBDgEOgQ4-.v1\\2e2\\2falt/cur").isDir());
    EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Черновики").dwFolderId, drafts);
    EXPECT_EQ(children(*ns, drafts).at("v1.2/alt").dwFolderId, sub);
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnRenamed).size() == 1; }));
    EXPECT_EQ(log.of(WM_FOLDERNOTIFY, fnRenamed)[0].NewId, drafts);
    // Special folders cannot be renamed.
    EXPECT_NE(ns->RenameFolder(special(*ns, sfSent), 0, "Other"), srOk);

    // Move: not into its own sub-folder.
    TFolderId a = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "A", 0, a), srOk);
    // Moving a folder under its own sub-folder would make a cycle, so it is refused.
    EXPECT_NE(ns->MoveFolder(drafts, sub, 0), srOk);
    ASSERT_EQ(ns->MoveFolder(drafts, a, 0), srOk);
    EXPECT_TRUE(QFileInfo(root + "/.A.&BCcENQRABD0EPgQyBDgEOgQ4-.v1\\2e2\\2falt/cur").isDir());
    EXPECT_EQ(children(*ns, a).at("Черновики").dwFolderId, drafts);
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnMoved).size() == 1; }));

    // Delete outside Deleted moves the folder there; inside Deleted it goes, with its sub-folder.
    ASSERT_EQ(ns->DeleteFolder(drafts, 0), srOk);
    EXPECT_EQ(children(*ns, deleted).at("Черновики").dwFolderId, drafts);
    EXPECT_TRUE(QFileInfo(root + "/.Trash.&BCcENQRABD0EPgQyBDgEOgQ4-/cur").isDir());
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnMoved).size() == 2; }));

    auto subFolder = open(*ns, sub);
    TNoticeLog subLog;
    subFolder->RegisterNotification(0, &subLog);
    // Deleting it again inside Deleted removes its directory and its sub-folder's. The log gets
    // two fnFolderDeleted. The opened sub-folder's receiver gets WM_DELETEFOLDER.
    ASSERT_EQ(ns->DeleteFolder(drafts, 0), srOk);
    EXPECT_FALSE(QFileInfo::exists(root + "/.Trash.&BCcENQRABD0EPgQyBDgEOgQ4-"));
    EXPECT_FALSE(QFileInfo::exists(root + "/.Trash.&BCcENQRABD0EPgQyBDgEOgQ4-.v1\\2e2\\2falt"));
    FOLDERPROPS p;
    EXPECT_EQ(ns->GetFolderProperties(drafts, 0, p), srNotFound);
    EXPECT_EQ(ns->GetFolderProperties(sub, 0, p), srNotFound);
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnFolderDeleted).size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return subLog.of(WM_DELETEFOLDER).size() == 1; }));
    EXPECT_EQ(subLog.of(WM_DELETEFOLDER)[0].Folder, sub);
    // Neither the Inbox nor Deleted itself can be deleted.
    EXPECT_NE(ns->DeleteFolder(special(*ns, sfInbox), 0), srOk);
    EXPECT_NE(ns->DeleteFolder(deleted, 0), srOk);
    deliverNotices(*ns);
    // Our own directory changes, seen again through the watch, tell nothing twice.
    EXPECT_EQ(log.of(WM_FOLDERNOTIFY, fnNewFolder).size(), 3u);
    EXPECT_EQ(log.of(WM_FOLDERNOTIFY, fnFolderDeleted).size(), 2u);
}

TEST_F(MaildirStore, AnotherProgramsFolderChangesAreSeen)
{
    auto ns = connect();
    TNoticeLog log;
    ns->RegisterNotification(0, &log);
    // A new dot-directory with cur/new/tmp is taken as a new folder and given an id, reported
    // through fnNewFolder.
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + "/.Lists" + sub));
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnNewFolder).size() == 1; }));
    const TFolderId lists = log.of(WM_FOLDERNOTIFY, fnNewFolder)[0].NewId;
    EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Lists").dwFolderId, lists);

    // A directory renamed by another program keeps its folder id and is reported as fnRenamed, not
    // as a delete plus a create.
    ASSERT_TRUE(QDir().rename(root + "/.Lists", root + "/.Mailing lists"));
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnRenamed).size() == 1; }));
    EXPECT_EQ(log.of(WM_FOLDERNOTIFY, fnRenamed)[0].NewId, lists);
    EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Mailing lists").dwFolderId, lists);

    ASSERT_TRUE(QDir(root + "/.Mailing lists").removeRecursively());
    // A removed directory is reported with its id in OldId.
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_FOLDERNOTIFY, fnFolderDeleted).size() == 1; }));
    EXPECT_EQ(log.of(WM_FOLDERNOTIFY, fnFolderDeleted)[0].OldId, lists);
}

TEST_F(MaildirStore, DeletingOutsideDeletedMovesInsideDeletedRemoves)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    auto del = open(*ns, special(*ns, sfDeleted));
    const std::vector<TMessageId> saved{save(*in, testMessage("a")), save(*in, testMessage("b")),
                                        save(*in, testMessage("c"))};
    TNoticeLog inLog, delLog;
    in->RegisterNotification(0, &inLog);
    del->RegisterNotification(0, &delLog);

    ProgressLog progress;
    const TMessageId two[] = {saved[0], saved[2]};
    // Two of three messages are deleted from the Inbox, so they are moved, with one progress call
    // per message.
    ASSERT_EQ(in->DeleteMessages(two, 0, &progress), srOk);
    EXPECT_EQ(progress.Calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 2}}));
    EXPECT_EQ(ids(*in), std::vector<TMessageId>{saved[1]});
    EXPECT_EQ(ids(*del), (std::vector<TMessageId>{saved[0], saved[2]}));
    EXPECT_EQ(files("cur").size(), 1u);
    EXPECT_EQ(files(".Trash/cur").size(), 2u);
    // The source gets one WM_DELETEMSGS holding both ids. Deleted gets two notices whose
    // WM_NEWMSGS ids together are the same two.
    ASSERT_TRUE(waitUntil([&] { return inLog.Notices.size() == 1 && delLog.Notices.size() == 2; }));
    EXPECT_EQ(inLog.Notices[0].Type, WM_DELETEMSGS);
    EXPECT_EQ(inLog.Notices[0].Ids, (std::vector<TMessageId>{saved[0], saved[2]}));
    EXPECT_EQ(delLog.ids(WM_NEWMSGS), (std::vector<TMessageId>{saved[0], saved[2]}));

    const TMessageId one[] = {saved[0]};
    // Inside Deleted the file itself is removed, leaving one file in .Trash/cur.
    ASSERT_EQ(del->DeleteMessages(one, 0, nullptr), srOk);
    EXPECT_EQ(files(".Trash/cur").size(), 1u);
    EXPECT_EQ(ids(*del), std::vector<TMessageId>{saved[2]});
    ASSERT_TRUE(waitUntil([&] { return !delLog.of(WM_DELETEMSGS).empty(); }));
    EXPECT_EQ(delLog.ids(WM_DELETEMSGS), std::vector<TMessageId>{saved[0]});

    // An id that is not in the folder is refused; the rest is done.
    const TMessageId mixed[] = {saved[1], 424242};
    // The call fails because 424242 is unknown, yet saved[1] is still deleted.
    EXPECT_NE(in->DeleteMessages(mixed, 0, nullptr), srOk);
    EXPECT_TRUE(ids(*in).empty());
}

TEST_F(MaildirStore, AllTwelveStateBitsRoundTrip)
{
    std::vector<std::uint32_t> states;
    // Each of the twelve single bits, then no bits, all twelve, and a few mixed patterns.
    for (int i = 0; i < 12; ++i)
        states.push_back(1u << i);
    states.insert(states.end(), {0u, 0x0fffu, stUnread | stUnsent, stReplied | stFlagged, 0x0a5au});
    std::vector<std::pair<TMessageId, std::uint32_t>> saved;
    {
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        for (std::uint32_t s : states)
            saved.emplace_back(save(*in, testMessage(QByteArray::number(s)), s | 0xf000), s);
        for (auto &[id, s] : saved) {
            MESSAGEPROPS p;
            ASSERT_EQ(in->GetMessageProperties(id, 1, p), srOk);
            EXPECT_EQ(p.dwState, s) << s;
        }
    }
    // In the file names: S unless unread, R for replied, F for flagged.
    for (const QString &name : files("cur"))
        EXPECT_TRUE(name.contains(QStringLiteral(":2,"))) << name.toStdString();
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    for (auto &[id, s] : saved) {
        MESSAGEPROPS p;
        ASSERT_EQ(in->GetMessageProperties(id, 1, p), srOk);
        EXPECT_EQ(p.dwState, s) << s; // after a restart too
        std::unique_ptr<QIODevice> stream;
        ASSERT_EQ(in->OpenMessage(id, stream), srOk);
        // OpenMessage gives a QFile here, so its file name shows the flags written to disk.
        const QString path = static_cast<QFile *>(stream.get())->fileName();
        const QString flags = path.section(QStringLiteral(":2,"), 1);
        // S is present exactly when the unread bit is clear; R follows replied; F follows flagged.
        EXPECT_EQ(flags.contains(QLatin1Char('S')), !(s & stUnread)) << path.toStdString();
        EXPECT_EQ(flags.contains(QLatin1Char('R')), bool(s & stReplied)) << path.toStdString();
        EXPECT_EQ(flags.contains(QLatin1Char('F')), bool(s & stFlagged)) << path.toStdString();
    }
}

TEST_F(MaildirStore, MarkingReadRenamesTheFile)
{
    deliver(QString(), QStringLiteral("new"), QStringLiteral("fresh.host"), testMessage("fresh"));
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const TMessageId fresh = ids(*in).at(0);
    const TMessageId saved = save(*in, testMessage("saved"), 0);
    TNoticeLog log;
    in->RegisterNotification(0, &log);

    const TMessageId both[] = {fresh, saved};
    // "saved" was stored with state 0 and is already read, so only "fresh" changes. It moves from
    // new/ to cur/ with the S flag.
    ASSERT_EQ(in->MarkMessagesAsRead(true, 0, both), srOk); // only "fresh" changes
    EXPECT_TRUE(files("new").isEmpty());
    EXPECT_TRUE(files("cur").contains(QStringLiteral("fresh.host:2,S")));
    ASSERT_TRUE(waitUntil([&] { return !log.Notices.empty(); }));
    EXPECT_EQ(log.ids(WM_MARKEDASREAD), std::vector<TMessageId>{fresh});

    // Marking unread drops S but leaves the file in cur/. Both messages change and both are
    // reported.
    ASSERT_EQ(in->MarkMessagesAsRead(false, 0, both), srOk);
    EXPECT_TRUE(files("cur").contains(QStringLiteral("fresh.host:2,")));
    ASSERT_TRUE(waitUntil([&] { return log.Notices.size() >= 2; }));
    deliverNotices(*ns);
    EXPECT_EQ(log.ids(WM_MARKEDASUNREAD), (std::vector<TMessageId>{fresh, saved}));
    FOLDERPROPS p;
    ASSERT_EQ(in->GetFolderProperties(p), srOk);
    EXPECT_EQ(p.cUnread, 2u);
}

TEST_F(MaildirStore, CopyMakesNewMessagesMoveKeepsThem)
{
    auto ns = connect();
    TFolderId work = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    auto in = open(*ns, special(*ns, sfInbox));
    auto w = open(*ns, work);
    const TMessageId a = save(*in, testMessage("a"), stFlagged);
    const TMessageId b = save(*in, testMessage("b"));
    const TMessageId list[] = {a, b};

    ProgressLog progress;
    ASSERT_EQ(ns->CopyMoveMessages(*in, *w, list, 0, &progress), srOk);
    // One progress call per copied message.
    EXPECT_EQ(progress.Calls.size(), 2u);
    const auto copies = ids(*w);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(ids(*in), (std::vector<TMessageId>{a, b}));
    for (TMessageId id : copies)
        EXPECT_TRUE(id != a && id != b);
    // Copies get new ids and follow the list's order, so reading them in id order gives "a" then
    // "b".
    EXPECT_EQ(read(*w, copies[0]) + read(*w, copies[1]), testMessage("a") + testMessage("b"));
    MESSAGEPROPS p;
    ASSERT_EQ(w->GetMessageProperties(copies[0], 1, p), srOk);
    // The copy keeps the source's flagged state.
    EXPECT_EQ(p.dwState, stFlagged);

    // A move keeps the original ids, and the files leave cur/ for .Work/cur, which then holds the
    // two copies plus the two moved messages.
    ASSERT_EQ(ns->CopyMoveMessages(*in, *w, list, cmMoveMessages, nullptr), srOk);
    EXPECT_TRUE(ids(*in).empty());
    const auto after = ids(*w);
    EXPECT_EQ(after.size(), 4u);
    EXPECT_TRUE(std::count(after.begin(), after.end(), a) == 1 && std::count(after.begin(), after.end(), b) == 1);
    EXPECT_EQ(files(".Work/cur").size(), 4u);
    EXPECT_TRUE(files("cur").isEmpty());
}

TEST_F(MaildirStore, ListingAWarmFolderReadsNoMessageFile)
{
    {
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        save(*in, testMessage("cached", "Tue, 1 Jul 2003 10:52:37 +0200"));
    }
    // Change the file behind the index's back, without touching the directory.
    const QString name = files("cur").at(0);
    // Truncated and rewritten in place, not renamed, so the directory listing and file name stay
    // as the index knows them.
    QFile f(root + "/cur/" + name);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
    f.write(testMessage("cached", "Wed, 2 Jan 2019 00:00:00 +0000"));
    f.close();
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const auto props = list(*in);
    ASSERT_EQ(props.size(), 1u);
    // The listing still gives the indexed Date. 10:52:37 at +0200 is 08:52:37 UTC, which shows the
    // file was not read again.
    EXPECT_EQ(props[0].ftSent, QDateTime(QDate(2003, 7, 1), QTime(8, 52, 37), Qt::UTC).toMSecsSinceEpoch());
}

// A list loads from one listing: every message with what the enumeration gives, its file's stamp
// and its record. The messages it gives without a record are opened without another look at the
// index, and one renamed meanwhile (another program marked it read) still opens.
TEST_F(MaildirStore, TheListingGivesWhatTheEnumerationGivesAndItsMessagesOpenAfterARename)
{
    deliver(QString(), QStringLiteral("new"), QStringLiteral("delivered.host"), testMessage("delivered"));
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const TMessageId a = save(*in, testMessage("a"), stUnread | stFlagged);
    const TMessageId b = save(*in, "X-Priority: 1\n" + testMessage("b", "Wed, 2 Jan 2019 00:00:00 +0000"), 0);
    // Any value serves as the cache key, as long as writes and reads use the same one.
    const std::uint64_t key = 42;
    // Stamp is 0 here and is filled in from b's row below, so the written record matches the file
    // as listed.
    const TRowCacheEntry record{b, 0, QByteArray("kept")};
    std::vector<TMessageRow> rows;
    ASSERT_EQ(in->ReadMessageRows(key, rows), srOk);
    const std::vector<MESSAGEPROPS> listed = list(*in);
    // Rows must come in the same order as list(), since they are compared index by index.
    ASSERT_EQ(rows.size(), listed.size());
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const MESSAGEPROPS &r = rows[i].Props, &e = listed[i];
        EXPECT_EQ(r.dwMessageId, e.dwMessageId);
        EXPECT_EQ(r.dwState, e.dwState);
        EXPECT_EQ(r.cbMessage, e.cbMessage);
        EXPECT_EQ(r.priority, e.priority);
        EXPECT_EQ(r.priorityLevel, e.priorityLevel);
        EXPECT_EQ(r.ftReceived, e.ftReceived);
        EXPECT_EQ(r.ftSent, e.ftSent);
        EXPECT_NE(rows[i].Stamp, 0u);
        // No record has been written under this key yet, so every Record is empty.
        EXPECT_TRUE(rows[i].Record.isEmpty());
    }
    // A record stored under the key comes with the listing.
    TRowCacheEntry stored = record;
    TMessageId delivered = MESSAGEID_NONE;
    for (const TMessageRow &r : rows) {
        // Takes b's stamp and picks the one message that is neither a nor b as the delivered one.
        if (r.Props.dwMessageId == b)
            stored.Stamp = r.Stamp;
        else if (r.Props.dwMessageId != a)
            delivered = r.Props.dwMessageId;
    }
    ASSERT_EQ(in->WriteRowCache(key, std::span<const TRowCacheEntry>(&stored, 1)), srOk);
    ASSERT_EQ(in->ReadMessageRows(key, rows), srOk);
    for (const TMessageRow &r : rows)
        EXPECT_EQ(r.Record, r.Props.dwMessageId == b ? QByteArray("kept") : QByteArray()) << r.Props.dwMessageId;

    // Another program marks "a" read and files the delivered one, behind the watch's back.
    const QString aName = files("cur").filter(QStringLiteral(":2,F")).value(0);
    ASSERT_FALSE(aName.isEmpty());
    ASSERT_TRUE(QFile::rename(root + "/cur/" + aName, root + "/cur/" + aName + "S"));
    ASSERT_TRUE(QFile::rename(root + "/new/delivered.host", root + "/cur/delivered.host:2,S"));
    // Both messages still open even though their file names changed since the listing.
    EXPECT_EQ(read(*in, a), testMessage("a"));
    EXPECT_EQ(read(*in, delivered), testMessage("delivered"));
    // Read again, now from the index as the watch has it.
    EXPECT_EQ(read(*in, a), testMessage("a"));
    EXPECT_EQ(read(*in, b), "X-Priority: 1\n" + testMessage("b", "Wed, 2 Jan 2019 00:00:00 +0000"));
}

TEST_F(MaildirStore, ACopiedFolderDirectoryGetsAnIdOfItsOwn)
{
    TFolderId work = -1;
    {
        auto ns = connect();
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    }
    // Copied by hand, id file and all.
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + "/.Work copy" + sub));
    // The copy includes the id file, so two folders now carry the same stored id.
    ASSERT_TRUE(QFile::copy(root + "/.Work/voxtrail-folder-id", root + "/.Work copy/voxtrail-folder-id"));
    auto ns = connect();
    const auto top = children(*ns, FOLDERID_ROOT);
    EXPECT_EQ(top.at("Work").dwFolderId, work);
    // The original keeps its id and the copy gets a new, higher one.
    EXPECT_GT(top.at("Work copy").dwFolderId, work);
}

TEST_F(MaildirStore, LostWatchEventsMeanARescan)
{
    auto ns = connect();
    const TFolderId inbox = special(*ns, sfInbox);
    auto in = open(*ns, inbox);
    TNoticeLog log;
    in->RegisterNotification(0, &log);
    // More deliveries than the kernel queues events for, while this process looks away.
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    // Used when the kernel limit cannot be read. A value that is read is clamped to 1024..100000.
    int queued = 16384;
    if (limit.open(QIODevice::ReadOnly))
        queued = std::clamp(limit.readAll().trimmed().toInt(), 1024, 100000);
    // 600 more than the queue holds, so some events must be lost. With the default 16384 that is
    // 16984 deliveries.
    const int count = queued + 600;
    // A separate process writes each message into tmp/ and then renames it into new/, the usual
    // Maildir delivery order, so this process does not drain the queue meanwhile.
    QProcess writer;
    writer.start(QStringLiteral("perl"),
                 {QStringLiteral("-e"),
                  QStringLiteral("my ($d, $n) = @ARGV; for my $i (1 .. $n) { open(my $f, '>', \"$d/tmp/m$i\") or die;"
                                 " print $f \"Subject: $i\\n\\n\"; close $f; rename(\"$d/tmp/m$i\", \"$d/new/m$i\") or die; }"),
                  root, QString::number(count)});
    ASSERT_TRUE(writer.waitForFinished(120000));
    ASSERT_EQ(writer.exitCode(), 0);
    // Even after lost events, the listing and the folder counts include every message.
    EXPECT_EQ(ids(*in).size(), size_t(count));
    FOLDERPROPS p;
    ASSERT_EQ(in->GetFolderProperties(p), srOk);
    EXPECT_EQ(p.cMessage, std::uint32_t(count));
    EXPECT_EQ(p.cUnread, std::uint32_t(count));
    // Each message still ends in its own WM_NEWMSGS; the longer wait allows for the rescan.
    ASSERT_TRUE(waitUntil([&] { return log.of(WM_NEWMSGS).size() == size_t(count); }, 30000));
    deliverNotices(*ns);
    EXPECT_EQ(log.of(WM_NEWMSGS).size(), size_t(count));
}

TEST_F(MaildirStore, TheDefaultRootIsTheMaildirVariable)
{
    // With no root given, the store uses the MAILDIR environment variable.
    EXPECT_EQ(MailStoreRoot(), qEnvironmentVariable("MAILDIR"));
    const QString home = MailStoreRoot();
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(home + sub));
    // Reported as installed once the three subdirectories exist under that root.
    EXPECT_TRUE(MailStoreInstalled());
    auto ns = CreateStoreNamespace();
    ASSERT_EQ(ns->Initialize(0), srOk);
    EXPECT_GT(special(*ns, sfInbox), 0);
    // One process holds a store; the lock file says so to any other.
    EXPECT_TRUE(QFileInfo::exists(home + "/voxtrail-lock"));
}

} // namespace
