// Maildirs as other mail programs leave them: files copied in place (created empty, written
// afterwards), flags written into new/, messages trashed or drafted by other clients, an Inbox
// kept in ".INBOX", message files saved with an mbox separator line first, files renamed while
// the store lists them.
#include "MaildirTestUtil.h"

#include "platform/maildir/MaildirFiles.h"

#include <QDateTime>

#include <utime.h>

using namespace testenv;

namespace {

class MaildirOtherWriters : public MaildirFixture
{
protected:
    static qint64 sentOf(const char *Date)
    {
        return QDateTime::fromString(QString::fromLatin1(Date), Qt::RFC2822Date).toMSecsSinceEpoch();
    }
    static MESSAGEPROPS props(IStoreFolder &F, TMessageId Id)
    {
        MESSAGEPROPS p;
        EXPECT_EQ(F.GetMessageProperties(Id, 1, p), srOk) << Id;
        return p;
    }
    // Writes Data into an existing file in place, as a copy does after creating it.
    void fillInPlace(const QString &Sub, const QByteArray &Data) const
    {
        QFile f(root + QLatin1Char('/') + Sub);
        ASSERT_TRUE(f.exists()) << Sub.toStdString();
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(Data);
        f.close();
    }
    void makeEmpty(const QString &Sub) const
    {
        QFile f(root + QLatin1Char('/') + Sub);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
    }
    // Directory times an hour back, so that the store may trust them at its next start.
    void ageDirs(const QString &Folder) const
    {
        const time_t hourAgo = ::time(nullptr) - 3600;
        const utimbuf t{hourAgo, hourAgo};
        for (const char *sub : {"/cur", "/new"})
            ::utime(QFile::encodeName(root + Folder + QLatin1String(sub)).constData(), &t);
    }
    void dropIndex() const
    {
        for (const char *name : {"voxtrail-index.sqlite3", "voxtrail-index.sqlite3-wal", "voxtrail-index.sqlite3-shm"})
            QFile::remove(root + "/" + name);
    }
    static std::map<QByteArray, MESSAGEPROPS> bySubject(IStoreFolder &F)
    {
        std::map<QByteArray, MESSAGEPROPS> out;
        for (const MESSAGEPROPS &p : list(F)) {
            const QByteArray text = read(F, p.dwMessageId);
            const qsizetype s = text.indexOf("Subject: message ");
            out[s < 0 ? QByteArray("?") : text.mid(s + 17, text.indexOf('\r', s) - s - 17)] = p;
        }
        return out;
    }
};

const char kDate[] = "Tue, 1 Jul 2003 10:52:37 +0200";

TEST_F(MaildirOtherWriters, EmptyFilesAtTheStartAreListedAndReadAgainOnceWritten)
{
    makeEmpty(QStringLiteral("new/empty-new.host"));
    makeEmpty(QStringLiteral("cur/empty-cur.host:2,S"));
    auto ns = connect(); // an empty file once stopped the store here for good
    const TFolderId inbox = special(*ns, sfInbox);
    auto in = open(*ns, inbox);
    std::vector<MESSAGEPROPS> listed = list(*in);
    ASSERT_EQ(listed.size(), 2u);
    for (const MESSAGEPROPS &p : listed) {
        EXPECT_EQ(p.cbMessage, 0u);
        EXPECT_EQ(p.ftSent, 0);
    }
    TNoticeLog log;
    in->RegisterNotification(0, &log);

    // Written in place while the store runs: read again, and lists are told to read it anew.
    const QByteArray data = testMessage("filled", kDate);
    fillInPlace(QStringLiteral("cur/empty-cur.host:2,S"), data);
    TMessageId filled = MESSAGEID_NONE;
    ASSERT_TRUE(waitUntil([&] {
        for (const MESSAGEPROPS &p : list(*in))
            if (p.cbMessage == std::uint32_t(data.size()))
                filled = p.dwMessageId;
        return filled != MESSAGEID_NONE;
    }));
    const MESSAGEPROPS p = props(*in, filled);
    EXPECT_EQ(p.ftSent, sentOf(kDate));
    EXPECT_EQ(p.dwState, 0u);
    ASSERT_TRUE(waitUntil([&] { return !log.of(WM_NEWMSGS).empty(); }));
    EXPECT_EQ(log.ids(WM_NEWMSGS), std::vector<TMessageId>{filled});

    // Written while no store runs: a file's content changes no directory time, so the folder
    // that held an empty file is not taken on trust at the next start.
    const TMessageId stillEmpty = listed[0].dwMessageId == filled ? listed[1].dwMessageId : listed[0].dwMessageId;
    ageDirs(QString());
    in.reset();
    ns.reset();
    fillInPlace(QStringLiteral("new/empty-new.host"), testMessage("late", "Wed, 2 Jul 2003 10:00:00 +0000"));
    ns = connect();
    in = open(*ns, inbox);
    const MESSAGEPROPS late = props(*in, stillEmpty);
    EXPECT_EQ(late.cbMessage, std::uint32_t(testMessage("late", "Wed, 2 Jul 2003 10:00:00 +0000").size()));
    EXPECT_EQ(late.ftSent, sentOf("Wed, 2 Jul 2003 10:00:00 +0000"));
    EXPECT_EQ(list(*in).size(), 2u);
}

TEST_F(MaildirOtherWriters, AFileCopiedInPlaceWhileTheStoreRunsIsReadOnceWritten)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    TNoticeLog log;
    in->RegisterNotification(0, &log);
    for (const char *sub : {"new/copied.host", "cur/copied2.host:2,S"}) {
        log.Notices.clear();
        // The copy's first step: an empty file, which the store sees and lists.
        makeEmpty(QString::fromLatin1(sub));
        ASSERT_TRUE(waitUntil([&] { return log.of(WM_NEWMSGS).size() == 1; })) << sub;
        const TMessageId id = log.of(WM_NEWMSGS)[0].Ids.at(0);
        EXPECT_EQ(props(*in, id).cbMessage, 0u);
        // Then its text: the same message, read again.
        const QByteArray data = "X-Priority: 1\r\n" + testMessage(sub, kDate);
        fillInPlace(QString::fromLatin1(sub), data);
        ASSERT_TRUE(waitUntil([&] { return props(*in, id).cbMessage == std::uint32_t(data.size()); })) << sub;
        const MESSAGEPROPS p = props(*in, id);
        EXPECT_EQ(p.ftSent, sentOf(kDate)) << sub;
        EXPECT_EQ(p.priority, 1) << sub;
        ASSERT_TRUE(waitUntil([&] { return log.of(WM_NEWMSGS).size() == 2; })) << sub;
        EXPECT_EQ(log.of(WM_NEWMSGS)[1].Ids, std::vector<TMessageId>{id}) << sub;
    }
    EXPECT_EQ(list(*in).size(), 2u);
}

TEST_F(MaildirOtherWriters, FlagsCountInNewAsInCur)
{
    // As delivery agents that set flags on delivery write them.
    deliver(QString(), QStringLiteral("new"), QStringLiteral("fs.host:2,FS"), testMessage("fs"));
    deliver(QString(), QStringLiteral("new"), QStringLiteral("f.host:2,F"), testMessage("f"));
    deliver(QString(), QStringLiteral("new"), QStringLiteral("plain.host"), testMessage("plain"));
    deliver(QString(), QStringLiteral("new"), QStringLiteral("rs.host:2,RS"), testMessage("rs"));
    auto ns = connect();
    const TFolderId inbox = special(*ns, sfInbox);
    auto in = open(*ns, inbox);
    auto all = bySubject(*in);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all["fs"].dwState, stFlagged);
    EXPECT_EQ(all["f"].dwState, stFlagged | stUnread);
    EXPECT_EQ(all["plain"].dwState, stUnread);
    EXPECT_EQ(all["rs"].dwState, stReplied);
    FOLDERPROPS fp;
    ASSERT_EQ(ns->GetFolderProperties(inbox, 0, fp), srOk);
    EXPECT_EQ(fp.cUnread, 2u);

    // Marking a read message of new/ unread really makes it unread (into cur/, "S" gone,
    // the other letters kept).
    TNoticeLog log;
    in->RegisterNotification(0, &log);
    const TMessageId fs[] = {all["fs"].dwMessageId};
    ASSERT_EQ(in->MarkMessagesAsRead(false, 0, fs), srOk);
    EXPECT_TRUE(files("cur").contains(QStringLiteral("fs.host:2,F")));
    EXPECT_EQ(props(*in, fs[0]).dwState, stFlagged | stUnread);
    ASSERT_TRUE(waitUntil([&] { return !log.of(WM_MARKEDASUNREAD).empty(); }));

    // A delivery of that kind while the store runs.
    log.Notices.clear();
    deliver(QString(), QStringLiteral("new"), QStringLiteral("live.host:2,S"), testMessage("live"));
    ASSERT_TRUE(waitUntil([&] { return !log.of(WM_NEWMSGS).empty(); }));
    EXPECT_EQ(props(*in, log.of(WM_NEWMSGS)[0].Ids.at(0)).dwState, 0u);
}

// Another program renames a file (a flag set) just as the store lists the folder at its start,
// and the listing misses it: the file is looked for again before its row goes, so the message
// keeps its id and takes its new flags. A file that is really gone loses its row.
TEST_F(MaildirOtherWriters, AFileTheStartsListingMissedKeepsItsRow)
{
    for (const char *tag : {"a", "b", "c"})
        deliver(QString(), QStringLiteral("cur"), QLatin1String(tag) + QStringLiteral(".host:2,S"), testMessage(tag));
    std::map<QByteArray, MESSAGEPROPS> before;
    {
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        before = bySubject(*in);
        ASSERT_EQ(before.size(), 3u);
    } // the store stops; the other program renames b and removes c meanwhile
    ASSERT_TRUE(QFile::rename(root + "/cur/b.host:2,S", root + "/cur/b.host:2,RS"));
    ASSERT_TRUE(QFile::remove(root + "/cur/c.host:2,S"));
    int curListings = 0;
    maildir::setListFilesHookForTest([&](const QByteArray &Dir, std::vector<QByteArray> &Names) {
        if (Dir.endsWith("/cur") && curListings++ == 0)
            std::erase(Names, QByteArray("b.host:2,RS"));
    });
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const std::map<QByteArray, MESSAGEPROPS> after = bySubject(*in);
    maildir::setListFilesHookForTest({});
    EXPECT_GE(curListings, 2);
    ASSERT_EQ(after.size(), 2u);
    ASSERT_TRUE(after.count("b"));
    EXPECT_EQ(after.at("a").dwMessageId, before["a"].dwMessageId);
    EXPECT_EQ(after.at("b").dwMessageId, before["b"].dwMessageId);
    EXPECT_TRUE(after.at("b").dwState & stReplied);
    EXPECT_FALSE(after.count("c"));
}

TEST_F(MaildirOtherWriters, TrashedFilesAreNeitherListedNorCountedNorTouched)
{
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("t1.host:2,ST"), testMessage("t1"));
    deliver(QString(), QStringLiteral("new"), QStringLiteral("t2.host:2,T"), testMessage("t2"));
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("kept.host:2,"), testMessage("kept"));
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("later.host:2,S"), testMessage("later"));
    const QStringList trashed = {QStringLiteral("cur/t1.host:2,ST"), QStringLiteral("new/t2.host:2,T")};
    auto ns = connect();
    const TFolderId inbox = special(*ns, sfInbox);
    auto in = open(*ns, inbox);
    auto all = bySubject(*in);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_FALSE(all.count("t1"));
    EXPECT_FALSE(all.count("t2"));
    FOLDERPROPS fp;
    ASSERT_EQ(ns->GetFolderProperties(inbox, 0, fp), srOk);
    EXPECT_EQ(fp.cMessage, 2u);
    EXPECT_EQ(fp.cUnread, 1u);

    // Another client trashes a listed message: it leaves the list and the counts; the file stays.
    TNoticeLog log;
    in->RegisterNotification(0, &log);
    ASSERT_TRUE(QFile::rename(root + "/cur/later.host:2,S", root + "/cur/later.host:2,ST"));
    ASSERT_TRUE(waitUntil([&] { return !log.of(WM_DELETEMSGS).empty(); }));
    EXPECT_EQ(log.ids(WM_DELETEMSGS), std::vector<TMessageId>{all["later"].dwMessageId});
    ASSERT_EQ(ns->GetFolderProperties(inbox, 0, fp), srOk);
    EXPECT_EQ(fp.cMessage, 1u);

    // Our own changes to the folder leave the trashed files as they are, also after a restart.
    const TMessageId kept[] = {all["kept"].dwMessageId};
    ASSERT_EQ(in->MarkMessagesAsRead(true, 0, kept), srOk);
    in.reset();
    ns.reset();
    ns = connect();
    in = open(*ns, inbox);
    EXPECT_EQ(ids(*in), std::vector<TMessageId>{kept[0]});
    for (const QString &t : trashed + QStringList{QStringLiteral("cur/later.host:2,ST")})
        EXPECT_TRUE(QFile::exists(root + "/" + t)) << t.toStdString();
}

TEST_F(MaildirOtherWriters, DraftsKeepTheUnsentBitThroughARebuiltIndex)
{
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("d.host:2,D"), testMessage("d"));
    TFolderId inbox = FOLDERID_NONE;
    {
        auto ns = connect();
        inbox = special(*ns, sfInbox);
        auto in = open(*ns, inbox);
        auto all = bySubject(*in);
        EXPECT_EQ(all["d"].dwState, stUnsent | stUnread);
        // Our flag change keeps the letter it does not change.
        const TMessageId d[] = {all["d"].dwMessageId};
        ASSERT_EQ(in->MarkMessagesAsRead(true, 0, d), srOk);
        EXPECT_TRUE(files("cur").contains(QStringLiteral("d.host:2,DS")));
        EXPECT_EQ(props(*in, d[0]).dwState, stUnsent);
        // Saved unsent: the name says so.
        save(*in, testMessage("s"), stUnsent | stFlagged);
    }
    QStringList names = files("cur");
    EXPECT_EQ(names.filter(QStringLiteral(":2,DFS")).size(), 1) << names.join(' ').toStdString();

    dropIndex();
    auto ns = connect();
    auto in = open(*ns, inbox);
    auto all = bySubject(*in);
    EXPECT_EQ(all["d"].dwState, stUnsent);
    EXPECT_EQ(all["s"].dwState, stUnsent | stFlagged);

    // Another program takes the "D" away (the draft was sent): the unsent bit goes with it.
    TNoticeLog log;
    in->RegisterNotification(0, &log);
    ASSERT_TRUE(QFile::rename(root + "/cur/d.host:2,DS", root + "/cur/d.host:2,S"));
    ASSERT_TRUE(waitUntil([&] { return props(*in, all["d"].dwMessageId).dwState == 0u; }));
}

TEST_F(MaildirOtherWriters, AnInboxKeptInDotInboxIsAnOrdinaryFolder)
{
    for (const char *sub : {"/cur", "/new", "/tmp"}) {
        ASSERT_TRUE(QDir().mkpath(root + "/.INBOX" + sub));
        ASSERT_TRUE(QDir().mkpath(root + "/.INBOX.Child" + sub));
    }
    deliver(QStringLiteral(".INBOX"), QStringLiteral("cur"), QStringLiteral("i1.host:2,"), testMessage("i1"));
    deliver(QStringLiteral(".INBOX"), QStringLiteral("new"), QStringLiteral("i2.host"), testMessage("i2"));
    deliver(QStringLiteral(".INBOX.Child"), QStringLiteral("cur"), QStringLiteral("c1.host:2,S"), testMessage("c1"));
    auto ns = connect();
    const auto top = children(*ns, FOLDERID_ROOT);
    ASSERT_TRUE(top.count("INBOX")) << "the folder and its mail are hidden";
    const FOLDERPROPS inboxFolder = top.at("INBOX");
    EXPECT_EQ(inboxFolder.sfType, sfNotSpecial);
    EXPECT_EQ(inboxFolder.cMessage, 2u);
    EXPECT_EQ(inboxFolder.cUnread, 2u);
    auto f = open(*ns, inboxFolder.dwFolderId);
    EXPECT_EQ(list(*f).size(), 2u);
    // ".INBOX.Child" stays a child of the Inbox (where this program makes the Inbox's children).
    const TFolderId inbox = special(*ns, sfInbox);
    ASSERT_TRUE(children(*ns, inbox).count("Child"));
    EXPECT_EQ(children(*ns, inbox).at("Child").cMessage, 1u);
    // Its children would be named as the Inbox's: none are made there.
    TFolderId sub = FOLDERID_NONE;
    EXPECT_NE(ns->CreateFolder(inboxFolder.dwFolderId, "Sub", 0, sub), srOk);
    EXPECT_FALSE(QFileInfo::exists(root + "/.INBOX.Sub"));
    // Renamed, it keeps its mail and leaves the Inbox's children where they are.
    ASSERT_EQ(ns->RenameFolder(inboxFolder.dwFolderId, 0, "Old Inbox"), srOk);
    EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Old Inbox").cMessage, 2u);
    EXPECT_TRUE(children(*ns, inbox).count("Child"));
}

TEST_F(MaildirOtherWriters, AMessageFileWithAnMboxSeparatorFirstGivesItsHeaderFields)
{
    const char date[] = "Wed, 5 Mar 2008 01:02:03 +0000";
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("from.host:2,S"),
            "From sender@example.org Wed Mar  5 01:02:03 2008\nX-Priority: 5\n" + testMessage("from", date));
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("quoted.host:2,S"),
            ">From sender@example.org Wed Mar  5 01:02:03 2008\r\nImportance: high\r\n" + testMessage("quoted", date));
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    auto all = bySubject(*in);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["from"].ftSent, sentOf(date));
    EXPECT_EQ(all["from"].priority, 5);
    EXPECT_EQ(all["quoted"].ftSent, sentOf(date));
    EXPECT_EQ(all["quoted"].priority, 1);
    // The stored bytes are left as they are.
    EXPECT_TRUE(read(*in, all["from"].dwMessageId).startsWith("From sender@example.org"));
}

} // namespace
