// What the store refuses or cleans up on its own: a store held by another process, receivers
// destroyed without unregistering, names that belong to the Inbox, leftovers in tmp/, folders
// that are symbolic links.
#include "MaildirTestUtil.h"

#include "platform/FakeMailStore.h"
#include "platform/MaildirNames.h"
#include "support/ChildLockHolder.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

using namespace testenv;

namespace {

class MaildirStoreGuards : public MaildirFixture
{
protected:
    void TearDown() override { SetMaildirLockWait(10'000); }

    QByteArray lockPath() const { return QFile::encodeName(root + QStringLiteral("/voxtrail-lock")); }

    // Times of Path (atime and mtime) set Hours back.
    static void age(const QString &Path, double Hours)
    {
        const time_t t = ::time(nullptr) - time_t(Hours * 3600);
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(Path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    static void writeFile(const QString &Path, const QByteArray &Data = "partial")
    {
        QFile f(Path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << Path.toStdString();
        f.write(Data);
        f.close();
    }
};

TEST_F(MaildirStoreGuards, ASecondProcessWaitsForTheStoreThenNamesItsHolder)
{
    // Held for good: after the wait the store is in use, and the holder is known.
    {
        TChildLockHolder holder(lockPath(), 60'000);
        ASSERT_GT(holder.pid(), 0);
        SetMaildirLockWait(300);
        auto ns = CreateMaildirNamespace(root);
        ASSERT_EQ(ns->Initialize(0), srInUse);
        const TStoreHolder h = ns->Holder();
        EXPECT_EQ(h.Pid, qint64(holder.pid()));
        EXPECT_EQ(h.Program, QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString());
    }
    // Held for a moment (a copy that is ending): the wait outlasts it and the store opens.
    SetMaildirLockWait(60'000);
    TChildLockHolder brief(lockPath(), 700);
    ASSERT_GT(brief.pid(), 0);
    auto again = CreateMaildirNamespace(root);
    EXPECT_EQ(again->Initialize(0), srOk);
}

TEST_F(MaildirStoreGuards, AReceiverDestroyedWithoutUnregisteringIsNeverPostedTo)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    auto gone = std::make_unique<TNoticeLog>();
    ASSERT_EQ(ns->RegisterNotification(0, gone.get()), srOk);
    ASSERT_EQ(in->RegisterNotification(0, gone.get()), srOk);
    gone.reset();

    // Notices of both kinds, while only the dead receiver was registered, then with a live one.
    TFolderId work = FOLDERID_NONE;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    save(*in, testMessage("after"));
    deliver(QString(), QStringLiteral("new"), QStringLiteral("other.host"), testMessage("other"));
    deliverNotices(*ns);
    TNoticeLog live;
    ASSERT_EQ(in->RegisterNotification(0, &live), srOk);
    save(*in, testMessage("seen"));
    ASSERT_TRUE(waitUntil([&] { return live.of(WM_NEWMSGS).size() == 1; }));
    EXPECT_EQ(in->UnregisterNotification(0, &live), srOk);
}

TEST_F(MaildirStoreGuards, TheFakeStoreSkipsDestroyedReceiversToo)
{
    TFakeMailStore store;
    auto ns = store.connect();
    ASSERT_EQ(ns->Initialize(0), srOk);
    std::unique_ptr<IStoreFolder> in;
    ASSERT_EQ(ns->OpenFolder(1, 0, in), srOk);
    auto gone = std::make_unique<TNoticeLog>();
    ASSERT_EQ(ns->RegisterNotification(0, gone.get()), srOk);
    ASSERT_EQ(in->RegisterNotification(0, gone.get()), srOk);
    gone.reset();
    store.postFolderNotice(fnUnreadChanged, 1, 1);
    store.postMessageNotice(WM_NEWMSGS, 1, {store.addMessage(1, "Subject: x\r\n\r\n")});
    TFolderId work = FOLDERID_NONE;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    deliverNotices(*ns);
    TNoticeLog live;
    ASSERT_EQ(ns->RegisterNotification(0, &live), srOk);
    store.postFolderNotice(fnUnreadChanged, 1, 1);
    ASSERT_TRUE(waitUntil([&] { return live.Notices.size() == 1; }));
}

TEST_F(MaildirStoreGuards, TheInboxsNameInAnyCaseIsRefusedBesideIt)
{
    auto ns = connect();
    TFolderId work = FOLDERID_NONE, archive = FOLDERID_NONE, nested = FOLDERID_NONE;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Archive", 0, archive), srOk);
    save(*open(*ns, archive), testMessage("archived"));
    const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    for (const char *name : {"INBOX", "inbox", "Inbox", "iNbOx"}) {
        TFolderId id = 12345;
        EXPECT_EQ(ns->CreateFolder(FOLDERID_ROOT, name, 0, id), srReservedName) << name;
        EXPECT_EQ(id, FOLDERID_NONE) << name;
        EXPECT_EQ(ns->RenameFolder(archive, 0, name), srReservedName) << name;
    }
    // A failed create leaves no directory behind.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);

    // Below another folder the name is free; moved up beside the Inbox, it is not.
    ASSERT_EQ(ns->CreateFolder(work, "inbox", 0, nested), srOk);
    EXPECT_EQ(ns->MoveFolder(nested, FOLDERID_ROOT, 0), srReservedName);
    EXPECT_TRUE(children(*ns, work).count("inbox"));
    const auto top = children(*ns, FOLDERID_ROOT);
    ASSERT_TRUE(top.count("Archive"));
    EXPECT_EQ(top.at("Archive").cMessage, 1u);
}

TEST_F(MaildirStoreGuards, LeftoversInTmpGoWhenTheStoreOpens)
{
    {
        auto ns = connect();
        TFolderId work = FOLDERID_NONE;
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    }
    struct Leftover {
        QString Folder;
        QByteArray Name;
        double Hours;
        bool Goes;
    };
    const QByteArray own = MaildirNewUniq();
    const QByteArray own2 = MaildirNewUniq();
    const Leftover leftovers[] = {
        {QString(), own, 25, true},                          // ours, over a day old
        {QStringLiteral("/.Work"), own2, 25, true},          // in every folder
        {QString(), MaildirNewUniq(), 23, false},            // ours, under a day
        {QString(), "1700000000.P77.otherhost", 30, false},  // another program's: 36 hours
        {QStringLiteral("/.Work"), "delivering.other", 37, true},
        {QString(), "fresh.other", 0, false},
    };
    for (const Leftover &l : leftovers) {
        const QString path = root + l.Folder + "/tmp/" + QString::fromLatin1(l.Name);
        writeFile(path);
        age(path, l.Hours);
    }
    ASSERT_TRUE(QDir().mkpath(root + "/tmp/subdir"));
    age(root + "/tmp/subdir", 100);
    auto ns = connect();
    for (const Leftover &l : leftovers)
        EXPECT_NE(QFileInfo::exists(root + l.Folder + "/tmp/" + QString::fromLatin1(l.Name)), l.Goes)
            << l.Name.toStdString() << " " << l.Hours;
    EXPECT_TRUE(QFileInfo::exists(root + "/tmp/subdir"));
}

TEST_F(MaildirStoreGuards, NothingIsWrittenThroughAFolderThatIsALink)
{
    // A folder kept elsewhere (another disk, another Maildir) and linked into this one.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString target = elsewhere.path() + "/Archive";
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(target + sub));
    writeFile(target + "/cur/a1.host:2,S", testMessage("a1"));
    writeFile(target + "/tmp/old.other");
    age(target + "/tmp/old.other", 100);
    ASSERT_TRUE(QFile::link(target, root + "/.Linked"));
    const QStringList before = QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    TFolderId linked = FOLDERID_NONE;
    {
        auto ns = connect();
        const auto top = children(*ns, FOLDERID_ROOT);
        ASSERT_TRUE(top.count("Linked"));
        linked = top.at("Linked").dwFolderId;
        EXPECT_EQ(top.at("Linked").cMessage, 1u);
    }
    EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    EXPECT_FALSE(QFileInfo::exists(target + "/voxtrail-folder-id"));
    EXPECT_TRUE(QFileInfo::exists(target + "/tmp/old.other"));
    // Its id lives in the index and stays.
    auto ns = connect();
    EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Linked").dwFolderId, linked);
}

} // namespace
