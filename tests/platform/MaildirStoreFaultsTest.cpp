// The Maildir store when the system or another program gets in the way: directories that cannot
// be read for a moment, an index that cannot be opened for a moment, odd files in the Maildir,
// folders on another file system, folder directories copied or renamed behind the store's back.
#include "MaildirTestUtil.h"

#include "platform/mailstore.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace testenv;

namespace {

class MaildirStoreFaults : public MaildirFixture
{
};

// While it lives, the process can open no new file (every descriptor number is taken or above
// the limit), as when it has run out of descriptors.
class TNoNewFiles
{
public:
    TNoNewFiles()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit r = m_old;
        r.rlim_cur = rlim_t(lowest);
        m_active = lowest > 0 && ::setrlimit(RLIMIT_NOFILE, &r) == 0;
    }
    ~TNoNewFiles() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
    bool active() const { return m_active; }

private:
    rlimit m_old{};
    bool m_active = false;
};

void setOld(const QString &Path)
{
    const QByteArray p = QFile::encodeName(Path);
    const time_t hourAgo = ::time(nullptr) - 3600;
    utimbuf t{hourAgo, hourAgo};
    ::utime(p.constData(), &t);
}

TEST_F(MaildirStoreFaults, ADirectoryThatCannotBeReadNowIsNotTakenForAnEmptyOne)
{
    auto ns = connect();
    TFolderId work = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    std::vector<TMessageId> kept;
    {
        auto w = open(*ns, work);
        kept = {save(*w, testMessage("w1")), save(*w, testMessage("w2"), 0x0020)};
    }
    TNoticeLog log;
    ns->RegisterNotification(0, &log);
    // Another program makes a folder with a message in it; the store sees the folder but has no
    // cause to list it yet.
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + "/.Other" + sub));
    deliver(QStringLiteral(".Other"), QStringLiteral("cur"), QStringLiteral("o1.host:2,S"), testMessage("o1"));
    setOld(root + "/.Other/cur");
    setOld(root + "/.Other/new");
    ASSERT_TRUE(waitUntil([&] { return !log.of(WM_FOLDERNOTIFY, fnNewFolder).empty(); }));
    const TFolderId other = log.of(WM_FOLDERNOTIFY, fnNewFolder)[0].NewId;

    {
        TNoNewFiles noFiles;
        if (!noFiles.active())
            GTEST_SKIP() << "cannot lower the descriptor limit";
        // The tree is looked at again (a folder appears), and the new folder is listed, while no
        // directory can be opened.
        ASSERT_TRUE(QDir().mkpath(root + "/.Later"));
        FOLDERPROPS p;
        ns->GetFolderProperties(work, 0, p);
        ns->GetFolderProperties(other, 0, p);
        ns->GetFolderProperties(FOLDERID_ROOT, 0, p);
    }
    deliverPosted(); // what those looks had to tell
    EXPECT_TRUE(log.of(WM_DELETEFOLDER).empty());
    EXPECT_TRUE(log.of(WM_FOLDERNOTIFY, fnFolderDeleted).empty());
    const auto top = children(*ns, FOLDERID_ROOT);
    ASSERT_TRUE(top.count("Work"));
    EXPECT_EQ(top.at("Work").dwFolderId, work);
    {
        auto w = open(*ns, work);
        EXPECT_EQ(ids(*w), kept);
        MESSAGEPROPS p;
        ASSERT_EQ(w->GetMessageProperties(kept[1], 0, p), srOk);
        EXPECT_EQ(p.dwState & 0x0020u, 0x0020u); // a state bit that lives only in the index
    }
    ASSERT_TRUE(top.count("Other"));
    EXPECT_EQ(top.at("Other").cMessage, 1u);
    // And the next run does not trust an empty listing it never made.
    ns.reset();
    ns = connect();
    auto o = open(*ns, other);
    EXPECT_EQ(list(*o).size(), 1u);
}

TEST_F(MaildirStoreFaults, AnIndexThatCannotBeOpenedNowIsKept)
{
    TFolderId inbox = -1;
    TMessageId id = -1;
    {
        auto ns = connect();
        inbox = special(*ns, sfInbox);
        auto in = open(*ns, inbox);
        id = save(*in, testMessage("unsent"), stUnread | stUnsent);
    }
    // Another program (a backup, someone looking into it) holds the index for a moment.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(root + "/voxtrail-index.sqlite3").constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        auto ns = CreateMaildirNamespace(root);
        EXPECT_NE(ns->Initialize(0), srOk);
    }
    sqlite3_close(other);
    auto ns = connect();
    auto in = open(*ns, inbox);
    EXPECT_EQ(ids(*in), std::vector<TMessageId>{id});
    MESSAGEPROPS p;
    ASSERT_EQ(in->GetMessageProperties(id, 0, p), srOk);
    EXPECT_EQ(p.dwState, stUnread | stUnsent);
    EXPECT_FALSE(QFileInfo::exists(root + "/voxtrail-index.sqlite3.broken"));
}

TEST_F(MaildirStoreFaults, AFifoDroppedIntoTheMaildirNeitherHangsTheStoreNorBecomesAMessage)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const TMessageId before = save(*in, testMessage("before"));
    const QByteArray fifo = QFile::encodeName(root + "/new/fifo.host");
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

    // Should the store block opening it, writers come along in the end and let it go.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> hung{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
            return;
        hung = true;
        while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
            const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });
    const std::vector<TMessageId> listed = ids(*in);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(hung);
    EXPECT_EQ(listed, std::vector<TMessageId>{before});
    EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(fifo)));
}

// A copied folder directory carries its original's id file; the original keeps the id whatever
// the copy is called, and a folder renamed while the store was closed keeps its id even when a
// new folder takes its old name.
TEST_F(MaildirStoreFaults, FolderIdsFollowTheOriginalDirectory)
{
    TFolderId work = -1, lists = -1;
    {
        auto ns = connect();
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Lists", 0, lists), srOk);
    }
    // A copy that sorts before its original.
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + "/.Archive of Work" + sub));
    ASSERT_TRUE(QFile::copy(root + "/.Work/voxtrail-folder-id", root + "/.Archive of Work/voxtrail-folder-id"));
    // Renamed, and a new folder (without an id of ours) made under the old name.
    ASSERT_TRUE(QDir().rename(root + "/.Lists", root + "/.Zlists"));
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + "/.Lists" + sub));
    auto ns = connect();
    const auto top = children(*ns, FOLDERID_ROOT);
    EXPECT_EQ(top.at("Work").dwFolderId, work);
    EXPECT_NE(top.at("Archive of Work").dwFolderId, work);
    EXPECT_EQ(top.at("Zlists").dwFolderId, lists);
    EXPECT_NE(top.at("Lists").dwFolderId, lists);
    std::set<TFolderId> distinct;
    for (auto &[name, p] : top)
        EXPECT_TRUE(distinct.insert(p.dwFolderId).second) << name;
}

// A folder on another file system (a symbolic link to a Maildir elsewhere): a move there is a
// copy written to its tmp/ and renamed into place, and the original goes only after that. An
// original that cannot be removed stays where it was, and so does the message: in one place.
TEST_F(MaildirStoreFaults, AMoveToAnotherFileSystemLeavesTheMessageInOnePlace)
{
    QTemporaryDir far(QStringLiteral("/dev/shm/voxtrail-far-XXXXXX"));
    if (!onAnotherFileSystem(far))
        GTEST_SKIP() << "no second file system at hand";
    ASSERT_NO_FATAL_FAILURE(linkFarFolder(far));

    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const TFolderId farId = children(*ns, FOLDERID_ROOT).at("Far").dwFolderId;
    auto f = open(*ns, farId);
    const TMessageId first = save(*in, testMessage("first")), second = save(*in, testMessage("second"));

    // Files arrive in the other folder's cur/ by a rename, never written in place.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(far.path() + "/cur").constData(), IN_CREATE | IN_MOVED_TO),
              0);
    const TMessageId one[] = {first};
    ASSERT_EQ(ns->CopyMoveMessages(*in, *f, one, cmMoveMessages, nullptr), srOk);
    EXPECT_EQ(ids(*f), std::vector<TMessageId>{first});
    EXPECT_EQ(read(*f, first), testMessage("first"));
    EXPECT_EQ(ids(*in), std::vector<TMessageId>{second});
    EXPECT_EQ(files("cur").size(), 1u);
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    ::close(watch);
    ASSERT_GT(n, 0);
    for (ssize_t p = 0; p < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + p);
        EXPECT_FALSE(e->mask & IN_CREATE) << "written in place: " << e->name;
        p += ssize_t(sizeof(inotify_event) + e->len);
    }

    // An original that cannot be removed (immutable).
    const QString secondFile = root + "/cur/" + files("cur").at(0);
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), secondFile}) != 0)
        GTEST_SKIP() << "chattr is not to be had here";
    struct Unfreeze {
        QString Path;
        ~Unfreeze() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), Path}); }
    } unfreeze{secondFile};
    const TMessageId two[] = {second};
    EXPECT_NE(ns->CopyMoveMessages(*in, *f, two, cmMoveMessages, nullptr), srOk);
    EXPECT_EQ(ids(*in), std::vector<TMessageId>{second});
    EXPECT_EQ(ids(*f), std::vector<TMessageId>{first});
    EXPECT_EQ(QDir(far.path() + "/cur").entryList(QDir::Files).size(), 1);
    EXPECT_TRUE(QDir(far.path() + "/tmp").entryList(QDir::Files).isEmpty());
    EXPECT_EQ(read(*in, second), testMessage("second"));
}

// Without a watch (the system's inotify limits reached) the store compares a folder with the
// disk whenever it lists it; and closing it must not tell the next run that the index is up to
// date with changes it never saw.
TEST_F(MaildirStoreFaults, WithoutAWatchListingsStillCatchUp)
{
    deliver(QString(), QStringLiteral("cur"), QStringLiteral("old.host:2,S"), testMessage("old"));
    {
        SetMaildirWatchEnabled(false);
        auto ns = connect();
        SetMaildirWatchEnabled(true);
        auto in = open(*ns, special(*ns, sfInbox));
        EXPECT_EQ(ids(*in).size(), 1u);
        deliver(QString(), QStringLiteral("new"), QStringLiteral("seen.host"), testMessage("seen"));
        EXPECT_EQ(ids(*in).size(), 2u);
        FOLDERPROPS p;
        ASSERT_EQ(in->GetFolderProperties(p), srOk);
        EXPECT_EQ(p.cMessage, 2u);
        // Another delivery that the store does not look at before it closes; the directory times
        // say it happened a while ago.
        deliver(QString(), QStringLiteral("new"), QStringLiteral("later.host"), testMessage("later"));
        setOld(root + "/new");
        setOld(root + "/cur");
    }
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    EXPECT_EQ(ids(*in).size(), 3u);
}

// A save or copy that the index refuses (here: no room to note a new id ceiling) fails as a
// whole: the file goes again, no notice tells of it, and the store goes on with sound transactions and id
// counters afterwards.
TEST_F(MaildirStoreFaults, ASaveTheIndexRefusesLeavesNothingBehind)
{
    TMessageId first = -1;
    {
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        first = save(*in, testMessage("first"));
    }
    // The next run finds its id ceiling used up, and cannot write a new one.
    QFile idsFile(root + "/voxtrail-ids");
    ASSERT_TRUE(idsFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    idsFile.write("folders 1\nmessages 1\n");
    idsFile.close();
    ASSERT_TRUE(QDir().mkpath(root + "/voxtrail-ids.tmp/x"));
    std::vector<TMessageId> saved{first};
    {
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        TNoticeLog log;
        in->RegisterNotification(0, &log);
        QBuffer b;
        b.setData(testMessage("refused"));
        b.open(QIODevice::ReadOnly);
        TMessageId id = MESSAGEID_NONE;
        EXPECT_NE(in->SaveMessage(b, stUnread, id), srOk);
        EXPECT_EQ(files("cur").size(), 1u);
        deliverNotices(*ns);
        EXPECT_EQ(ids(*in), saved);
        EXPECT_TRUE(log.of(WM_NEWMSGS).empty());
        // So does a copy.
        auto del = open(*ns, special(*ns, sfDeleted));
        EXPECT_NE(ns->CopyMoveMessages(*in, *del, saved, 0, nullptr), srOk);
        EXPECT_TRUE(files(".Trash/cur").isEmpty());

        ASSERT_TRUE(QDir(root + "/voxtrail-ids.tmp").removeRecursively());
        saved.push_back(save(*in, testMessage("second")));
        EXPECT_GT(saved.back(), first);
    }
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    EXPECT_EQ(ids(*in), saved);
    const TMessageId third = save(*in, testMessage("third"));
    EXPECT_GT(third, saved.back());
    EXPECT_EQ(read(*in, third), testMessage("third"));
}

// Damage inside the index: never a short or empty list given as the whole folder (the index is
// rebuilt from the files as soon as the damage is found), and the next run lists it all.
TEST_F(MaildirStoreFaults, DamageFoundInUseIsReportedAndRepairedAtTheNextRun)
{
    const int kCount = 3000;
    for (int i = 0; i < kCount; ++i)
        deliver(QString(), QStringLiteral("cur"), QStringLiteral("d%1.host:2,S").arg(i), testMessage("d" + QByteArray::number(i)));
    {
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        ASSERT_EQ(ids(*in).size(), size_t(kCount));
    }
    // Pages in the middle of the file, where message rows and their index entries lie.
    QFile index(root + "/voxtrail-index.sqlite3");
    ASSERT_TRUE(index.open(QIODevice::ReadWrite));
    const qint64 pages = index.size() / 4096;
    ASSERT_GT(pages, 40);
    for (qint64 page = pages / 4; page < pages * 3 / 4; ++page) {
        index.seek(page * 4096);
        index.write(QByteArray(4096, '\x5a'));
    }
    index.close();
    {
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        const std::vector<MESSAGEPROPS> listed = list(*in);
        if (listed.size() != size_t(kCount)) {
            // Not a short list given as the whole one.
            MESSAGEPROPS p;
            HENUMSTORE e = 0;
            TStoreResult r = in->GetFirstMessage(1, 0, -1, p, e);
            while (r == srOk)
                r = in->GetNextMessage(e, 0, p);
            in->GetMessageClose(e);
            EXPECT_NE(r, srNoMore);
        }
    }
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    EXPECT_EQ(ids(*in).size(), size_t(kCount));
    FOLDERPROPS p;
    ASSERT_EQ(in->GetFolderProperties(p), srOk);
    EXPECT_EQ(p.cMessage, std::uint32_t(kCount));
}

// A caller that gives up in the middle of a move (its progress sink throws) still hears of every
// message that has moved so far.
TEST_F(MaildirStoreFaults, AMoveGivenUpHalfWayTellsWhatHasMoved)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    auto del = open(*ns, special(*ns, sfDeleted));
    std::vector<TMessageId> saved;
    for (int i = 0; i < 5; ++i)
        saved.push_back(save(*in, testMessage("g" + QByteArray::number(i))));
    TNoticeLog inLog, delLog;
    in->RegisterNotification(0, &inLog);
    del->RegisterNotification(0, &delLog);
    struct : IProgressNotify {
        void OnProgress(std::uint32_t Current, std::uint32_t) override
        {
            if (Current == 2)
                throw std::runtime_error("cancelled");
        }
    } giveUp;
    EXPECT_THROW(in->DeleteMessages(saved, 0, &giveUp), std::runtime_error);
    const std::vector<TMessageId> moved(saved.begin(), saved.begin() + 2);
    EXPECT_EQ(ids(*del), moved);
    ASSERT_TRUE(waitUntil([&] { return inLog.ids(WM_DELETEMSGS).size() >= 2 && delLog.ids(WM_NEWMSGS).size() >= 2; }));
    EXPECT_EQ(inLog.ids(WM_DELETEMSGS), moved);
    EXPECT_EQ(delLog.ids(WM_NEWMSGS), moved);
}

// Odd things from the disk: an id file with an id at the very top of the range, a message file
// whose name is not UTF-8, a folder that is a symbolic link to a Maildir elsewhere.
TEST_F(MaildirStoreFaults, OddThingsOnDiskAreTakenSafely)
{
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + "/.Top" + sub));
    QFile top(root + "/.Top/voxtrail-folder-id");
    ASSERT_TRUE(top.open(QIODevice::WriteOnly));
    top.write("2147483646\n");
    top.close();
    // A name in Latin-1, as old tools wrote them.
    const QByteArray latin = QFile::encodeName(root) + "/cur/caf\xe9.host:2,S";
    const int fd = ::open(latin.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray data = testMessage("latin");
    ASSERT_EQ(::write(fd, data.constData(), size_t(data.size())), ssize_t(data.size()));
    ::close(fd);
    // A folder in Deleted that lives elsewhere.
    QTemporaryDir elsewhere;
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(elsewhere.path() + sub));
    QFile kept(elsewhere.path() + "/cur/kept.host:2,S");
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write(testMessage("kept"));
    kept.close();
    ASSERT_TRUE(QDir().mkpath(root + "/.Trash/cur"));
    ASSERT_TRUE(QDir().mkpath(root + "/.Trash/new"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), root + "/.Trash.Shared"));

    auto ns = connect();
    TFolderId a = -1, b = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "A", 0, a), srOk);
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "B", 0, b), srOk);
    std::set<TFolderId> distinct;
    for (auto &[name, p] : children(*ns, FOLDERID_ROOT)) {
        EXPECT_GT(p.dwFolderId, 0) << name;
        EXPECT_TRUE(distinct.insert(p.dwFolderId).second) << name;
    }

    auto in = open(*ns, special(*ns, sfInbox));
    const std::vector<TMessageId> listed = ids(*in);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(read(*in, listed[0]), data);

    // Deleting the linked folder removes the link, not what it points to.
    const auto inDeleted = children(*ns, special(*ns, sfDeleted));
    ASSERT_TRUE(inDeleted.count("Shared"));
    EXPECT_EQ(ns->DeleteFolder(inDeleted.at("Shared").dwFolderId, 0), srOk);
    EXPECT_FALSE(QFileInfo::exists(root + "/.Trash.Shared"));
    EXPECT_TRUE(QFileInfo::exists(kept.fileName()));
    EXPECT_FALSE(children(*ns, special(*ns, sfDeleted)).count("Shared"));
}

// A folder whose sub-folder cannot follow it (here: made immutable) is moved only in part: the
// caller hears of it, and the sub-folder's messages stay in the store.
TEST_F(MaildirStoreFaults, AFolderMovedOnlyInPartSaysSo)
{
    auto ns = connect();
    TFolderId a = -1, b = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "A", 0, a), srOk);
    ASSERT_EQ(ns->CreateFolder(a, "B", 0, b), srOk);
    TMessageId kept = -1;
    {
        auto fb = open(*ns, b);
        kept = save(*fb, testMessage("in b"));
    }
    const QString sub = root + "/.A.B";
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), sub}) != 0)
        GTEST_SKIP() << "chattr is not to be had here";
    struct Unfreeze {
        QString Path;
        ~Unfreeze() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), Path}); }
    } unfreeze{sub};
    EXPECT_NE(ns->DeleteFolder(a, 0), srOk);
    auto fb = open(*ns, b);
    ASSERT_TRUE(fb);
    EXPECT_EQ(ids(*fb), std::vector<TMessageId>{kept});
}

// A folder that another program made without tmp/ takes new messages and copies all the same.
TEST_F(MaildirStoreFaults, AFolderWithoutTmpTakesMessages)
{
    for (const char *sub : {"/cur", "/new"})
        ASSERT_TRUE(QDir().mkpath(root + "/.NoTmp" + sub));
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const TMessageId original = save(*in, testMessage("original"));
    auto f = open(*ns, children(*ns, FOLDERID_ROOT).at("NoTmp").dwFolderId);
    const TMessageId saved = save(*f, testMessage("saved"));
    EXPECT_EQ(read(*f, saved), testMessage("saved"));
    ASSERT_TRUE(QDir(root + "/.NoTmp/tmp").removeRecursively());
    const TMessageId one[] = {original};
    EXPECT_EQ(ns->CopyMoveMessages(*in, *f, one, 0, nullptr), srOk);
    EXPECT_EQ(ids(*f).size(), 2u);
}

} // namespace
