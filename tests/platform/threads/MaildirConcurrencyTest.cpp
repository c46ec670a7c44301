// Another program delivers into the Inbox while this process moves and deletes from it: no
// message may be lost or doubled, and the index must end up agreeing with the disk.
#include "../MaildirTestUtil.h"

#include "platform/maildir/MaildirEngine.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

using namespace testenv;

namespace {

class MaildirConcurrency : public MaildirFixture
{
};

// Every message file of the tree, by the tag of its Message-ID.
std::map<QByteArray, int> messagesOnDisk(const QString &Root)
{
    std::map<QByteArray, int> out;
    QDirIterator it(Root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    static const QRegularExpression inMaildir(QStringLiteral("/(cur|new)/[^/]+$"));
    while (it.hasNext()) {
        const QString path = it.next();
        if (!inMaildir.match(path).hasMatch())
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = f.readAll();
        const qsizetype s = data.indexOf("Message-ID: <");
        const qsizetype e = data.indexOf('@', s);
        if (s >= 0 && e > s)
            ++out[data.mid(s + 13, e - s - 13)];
    }
    return out;
}

TEST_F(MaildirConcurrency, DeliveriesDuringMovesAndDeletesLoseNothing)
{
    const int kOwn = 300, kDelivered = 2000;
    for (int i = 0; i < kOwn; ++i)
        deliver(QString(), QStringLiteral("cur"), QStringLiteral("own%1.host:2,").arg(i),
                testMessage("own" + QByteArray::number(i)));

    auto ns = connect();
    TFolderId work = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    const TFolderId inboxId = special(*ns, sfInbox);
    auto in = open(*ns, inboxId);
    auto w = open(*ns, work);
    TNoticeLog log;
    in->RegisterNotification(0, &log);

    // The other program: plain file operations in a process of its own.
    QProcess writer;
    writer.start(QStringLiteral("perl"),
                 {QStringLiteral("-e"),
                  QStringLiteral("my ($d, $n) = @ARGV; for my $i (1 .. $n) { my $u = \"ext$i.$$.otherhost\";"
                                 " open(my $f, '>', \"$d/tmp/$u\") or die; print $f \"From: ext\\@test\\n"
                                 "Message-ID: <ext$i\\@test>\\nSubject: ext $i\\n\\nbody $i\\n\"; close $f;"
                                 " rename(\"$d/tmp/$u\", \"$d/new/$u\") or die;"
                                 " select(undef, undef, undef, 0.01) unless $i % 100; }"),
                  root, QString::number(kDelivered)});
    ASSERT_TRUE(writer.waitForStarted());

    int rounds = 0;
    while (writer.state() != QProcess::NotRunning || rounds < 5) {
        QCoreApplication::processEvents();
        std::vector<TMessageId> now = ids(*in);
        if (now.size() > 40) {
            const std::vector<TMessageId> toMove(now.begin(), now.begin() + 15);
            const std::vector<TMessageId> toDelete(now.end() - 10, now.end());
            const std::vector<TMessageId> toRead(now.begin() + 15, now.begin() + 25);
            ns->CopyMoveMessages(*in, *w, toMove, cmMoveMessages, nullptr);
            in->DeleteMessages(toDelete, 0, nullptr);
            in->MarkMessagesAsRead(true, 0, toRead);
        }
        ++rounds;
        if (writer.state() != QProcess::NotRunning)
            writer.waitForFinished(5);
    }
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    deliverNotices(*ns); // the writer has ended: all its renames wait in the watch's queue

    // On disk: every message exactly once.
    const std::map<QByteArray, int> disk = messagesOnDisk(root);
    EXPECT_EQ(disk.size(), size_t(kOwn + kDelivered));
    if (disk.size() != size_t(kOwn + kDelivered)) {
        for (int i = 0; i < kOwn; ++i)
            if (!disk.count("own" + QByteArray::number(i)))
                ADD_FAILURE() << "missing own" << i;
        for (int i = 1; i <= kDelivered; ++i)
            if (!disk.count("ext" + QByteArray::number(i)))
                ADD_FAILURE() << "missing ext" << i;
    }
    for (auto &[tag, count] : disk)
        EXPECT_EQ(count, 1) << tag.toStdString();

    // In the index: as many messages in each folder as on disk, and no id twice.
    std::set<TMessageId> seen;
    size_t listed = 0;
    for (auto &[name, props] : children(*ns, FOLDERID_ROOT)) {
        auto f = open(*ns, props.dwFolderId);
        for (TMessageId id : ids(*f)) {
            EXPECT_TRUE(seen.insert(id).second) << id;
            ++listed;
        }
        FOLDERPROPS p;
        ASSERT_EQ(f->GetFolderProperties(p), srOk);
        EXPECT_EQ(p.cMessage, ids(*f).size()) << name;
    }
    EXPECT_EQ(listed, size_t(kOwn + kDelivered));
    // Every delivered message was announced once, and the Inbox lost only what we moved.
    std::set<TMessageId> announced;
    for (TMessageId id : log.ids(WM_NEWMSGS))
        EXPECT_TRUE(announced.insert(id).second) << id;
    EXPECT_EQ(announced.size(), size_t(kDelivered));
}

// Another program keeps renaming message files (a flag toggled) and making and removing a folder
// while this process marks, moves and deletes the same messages. A rename of ours that finds its
// file gone catches up with the disk first; the folder tree may be rebuilt meanwhile, and no
// message may be lost, doubled or left out of the index.
TEST_F(MaildirConcurrency, RenamesAndFolderChurnByAnotherProgramDuringOurChanges)
{
    const int kOwn = 60;
    for (int i = 0; i < kOwn; ++i)
        deliver(QString(), QStringLiteral("cur"), QStringLiteral("race%1.host:2,").arg(i),
                testMessage("race" + QByteArray::number(i)));
    auto ns = connect();
    TFolderId work = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    auto in = open(*ns, special(*ns, sfInbox));
    auto w = open(*ns, work);
    auto trash = open(*ns, special(*ns, sfDeleted));

    std::atomic<bool> stop{false};
    std::atomic<int> roundsDone{0};
    std::thread other([&] {
        const std::string base = QFile::encodeName(root).toStdString();
        const std::vector<std::string> dirs = {base + "/cur", base + "/.Work/cur", base + "/.Trash/cur"};
        // A few passes to each of this process's rounds at most, however the two are slowed
        // down: a machine that starves this process (a sanitizer build on a loaded machine) does
        // not bury it in more renames than it gets to look at.
        constexpr int kPassesPerRound = 12;
        for (int pass = 0; !stop; ++pass) {
            while (!stop && pass >= (roundsDone + 1) * kPassesPerRound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (const std::string &dir : dirs) {
                std::vector<std::string> names;
                if (DIR *d = ::opendir(dir.c_str())) {
                    while (dirent *e = ::readdir(d))
                        if (e->d_name[0] != '.')
                            names.emplace_back(e->d_name);
                    ::closedir(d);
                }
                for (const std::string &name : names) {
                    std::string renamed = name;
                    const size_t f = renamed.find('F', renamed.find(":2,"));
                    if (f == std::string::npos)
                        renamed += 'F';
                    else
                        renamed.erase(f, 1);
                    ::rename((dir + "/" + name).c_str(), (dir + "/" + renamed).c_str());
                }
            }
            // A breath between passes, so that this process keeps up even when slowed down.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::string churn = base + "/.Churn" + std::to_string(pass % 3);
            std::error_code ec;
            if (std::filesystem::exists(churn, ec)) {
                std::filesystem::remove_all(churn, ec);
            } else {
                for (const char *sub : {"", "/cur", "/new", "/tmp"})
                    ::mkdir((churn + sub).c_str(), 0700);
            }
        }
    });

    for (int round = 0; round < 25; ++round) {
        const std::vector<TMessageId> now = ids(*in);
        in->MarkMessagesAsRead(round % 2 == 0, 0, now);
        const std::vector<TMessageId> half(now.begin(), now.begin() + now.size() / 2);
        ns->CopyMoveMessages(*in, *w, half, cmMoveMessages, nullptr);
        const std::vector<TMessageId> moved = ids(*w);
        w->MarkMessagesAsRead(round % 2 != 0, 0, moved);
        w->DeleteMessages(moved, 0, nullptr); // into Deleted
        ns->CopyMoveMessages(*trash, *in, ids(*trash), cmMoveMessages, nullptr);
        ++roundsDone;
    }
    stop = true;
    other.join();
    // The other program has ended: its last renames wait in the watch's queue, which the next
    // call of the store reads before it answers. A row whose file a listing missed while names
    // changed is looked for again by later listings, so the listings are repeated until they agree
    // with the disk.
    const auto listedCount = [&] {
        size_t n = 0;
        for (auto &[name, props] : children(*ns, FOLDERID_ROOT))
            n += ids(*open(*ns, props.dwFolderId)).size();
        return n;
    };
    waitUntil([&] { return listedCount() == size_t(kOwn); });
    deliverNotices(*ns);

    const std::map<QByteArray, int> disk = messagesOnDisk(root);
    EXPECT_EQ(disk.size(), size_t(kOwn));
    for (auto &[tag, count] : disk)
        EXPECT_EQ(count, 1) << tag.toStdString();
    size_t listed = 0;
    std::set<TMessageId> seen;
    for (auto &[name, props] : children(*ns, FOLDERID_ROOT)) {
        auto f = open(*ns, props.dwFolderId);
        for (TMessageId id : ids(*f)) {
            EXPECT_TRUE(seen.insert(id).second) << id;
            ++listed;
            EXPECT_FALSE(read(*f, id).isEmpty()) << name << " " << id;
        }
    }
    EXPECT_EQ(listed, size_t(kOwn));
}

// Two threads move messages at once, each between its own pair of folders. Each folder's
// receiver hears of exactly the messages that left it or arrived in it.
TEST_F(MaildirConcurrency, TwoThreadsMovingAtOnceTellEachFolderItsOwnMessages)
{
    const int kEach = 300;
    for (int i = 0; i < kEach; ++i) {
        deliver(QString(), QStringLiteral("cur"), QStringLiteral("a%1.host:2,S").arg(i),
                testMessage("a" + QByteArray::number(i)));
    }
    auto ns = connect();
    TFolderId work = -1, other = -1, sink = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Other", 0, other), srOk);
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Sink", 0, sink), srOk);
    const TFolderId inbox = special(*ns, sfInbox);
    {
        auto o = open(*ns, other);
        for (int i = 0; i < kEach; ++i)
            save(*o, testMessage("b" + QByteArray::number(i)), 0);
    }
    std::map<TFolderId, std::unique_ptr<IStoreFolder>> folders;
    std::map<TFolderId, std::unique_ptr<TNoticeLog>> logs;
    for (TFolderId id : {inbox, work, other, sink}) {
        folders[id] = open(*ns, id);
        logs[id] = std::make_unique<TNoticeLog>();
        folders[id]->RegisterNotification(0, logs[id].get());
    }
    const std::vector<TMessageId> fromInbox = ids(*folders[inbox]), fromOther = ids(*folders[other]);
    ASSERT_EQ(fromInbox.size(), size_t(kEach));
    ASSERT_EQ(fromOther.size(), size_t(kEach));

    auto mover = [this](TFolderId From, TFolderId To, const std::vector<TMessageId> &Ids, TStoreResult &Result) {
        auto conn = CreateMaildirNamespace(root);
        if (conn->Initialize(0) != srOk)
            return;
        std::unique_ptr<IStoreFolder> src, dst;
        if (conn->OpenFolder(From, 0, src) != srOk || conn->OpenFolder(To, 0, dst) != srOk)
            return;
        // Small batches, and a progress sink that lets the other thread in between messages,
        // so that the two threads take turns often.
        struct : IProgressNotify {
            void OnProgress(std::uint32_t, std::uint32_t) override { std::this_thread::yield(); }
        } progress;
        Result = srOk;
        for (size_t i = 0; i < Ids.size(); i += 25) {
            const std::vector<TMessageId> part(Ids.begin() + i, Ids.begin() + std::min(Ids.size(), i + 25));
            if (conn->CopyMoveMessages(*src, *dst, part, cmMoveMessages, &progress) != srOk)
                Result = srFail;
        }
    };
    TStoreResult r1 = srFail, r2 = srFail;
    std::thread t1(mover, inbox, work, std::cref(fromInbox), std::ref(r1));
    std::thread t2(mover, other, sink, std::cref(fromOther), std::ref(r2));
    t1.join();
    t2.join();
    EXPECT_EQ(r1, srOk);
    EXPECT_EQ(r2, srOk);
    ASSERT_TRUE(waitUntil([&] {
        return logs[work]->ids(WM_NEWMSGS).size() >= size_t(kEach) && logs[sink]->ids(WM_NEWMSGS).size() >= size_t(kEach);
    }));
    deliverNotices(*ns);

    auto sorted = [](std::vector<TMessageId> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(logs[inbox]->ids(WM_DELETEMSGS)), sorted(fromInbox));
    EXPECT_EQ(sorted(logs[work]->ids(WM_NEWMSGS)), sorted(fromInbox));
    EXPECT_EQ(sorted(logs[other]->ids(WM_DELETEMSGS)), sorted(fromOther));
    EXPECT_EQ(sorted(logs[sink]->ids(WM_NEWMSGS)), sorted(fromOther));
    EXPECT_TRUE(logs[inbox]->ids(WM_NEWMSGS).empty());
    EXPECT_TRUE(logs[other]->ids(WM_NEWMSGS).empty());
    EXPECT_EQ(sorted(ids(*folders[work])), sorted(fromInbox));
    EXPECT_EQ(sorted(ids(*folders[sink])), sorted(fromOther));
}

// Another program changes the flags of the same messages over and over (a sync tool catching
// up): each message stays the same message, with the same id and the state bits that only the
// index holds, however the renames fall between the store's looks at the disk.
TEST_F(MaildirConcurrency, FlagRenamesInQuickSuccessionKeepEachMessage)
{
    const std::uint32_t kIndexOnlyBit = 0x0020; // no flag letter stands for it
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    std::vector<TMessageId> saved;
    for (int i = 0; i < 40; ++i)
        saved.push_back(save(*in, testMessage("flip" + QByteArray::number(i)), stUnread | kIndexOnlyBit));
    TNoticeLog log;
    in->RegisterNotification(0, &log);

    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread other([&] {
        const std::string cur = QFile::encodeName(root + "/cur").toStdString();
        for (; !stop; ++passes) {
            std::vector<std::string> names;
            if (DIR *d = ::opendir(cur.c_str())) {
                while (dirent *e = ::readdir(d))
                    if (e->d_name[0] != '.')
                        names.emplace_back(e->d_name);
                ::closedir(d);
            }
            // Two renames of each file in a row, as a tool that sets one flag, then another.
            for (const std::string &name : names) {
                const std::string base = name.substr(0, name.find(":2,"));
                const bool flagged = name.find('F', base.size()) != std::string::npos;
                const std::string mid = base + (flagged ? ":2," : ":2,F");
                const std::string last = base + (flagged ? ":2,S" : ":2,FS");
                ::rename((cur + "/" + name).c_str(), (cur + "/" + mid).c_str());
                ::rename((cur + "/" + mid).c_str(), (cur + "/" + last).c_str());
            }
            std::this_thread::yield();
        }
    });
    // The store looks at the disk all the while the other program renames.
    while (passes < 300) {
        FOLDERPROPS p;
        in->GetFolderProperties(p);
    }
    stop = true;
    other.join();
    deliverNotices(*ns); // the other program's last renames

    EXPECT_EQ(ids(*in), saved);
    for (TMessageId id : saved) {
        MESSAGEPROPS p;
        ASSERT_EQ(in->GetMessageProperties(id, 0, p), srOk) << id;
        EXPECT_TRUE(p.dwState & kIndexOnlyBit) << id;
    }
    EXPECT_TRUE(log.of(WM_DELETEMSGS).empty());
    EXPECT_TRUE(log.of(WM_NEWMSGS).empty());
}

} // namespace

namespace {

class MaildirReaders : public MaildirFixture
{
protected:
    struct Reads {
        int Good = 0, Bad = 0;
    };

    // Saves Count messages into a new folder "Work"; their texts by id.
    std::map<TMessageId, QByteArray> fill(IStoreNamespace &Ns, int Count, TFolderId &Work)
    {
        std::map<TMessageId, QByteArray> texts;
        EXPECT_EQ(Ns.CreateFolder(FOLDERID_ROOT, "Work", 0, Work), srOk);
        auto w = open(Ns, Work);
        for (int i = 0; i < Count; ++i) {
            const QByteArray text = testMessage("r" + QByteArray::number(i));
            texts[save(*w, text)] = text;
        }
        return texts;
    }

    // A connection with Folder open, one per reader thread (as each parser worker has).
    struct Reader {
        std::unique_ptr<IStoreNamespace> Ns;
        std::unique_ptr<IStoreFolder> Folder;
    };
    std::vector<Reader> readers(int Count, TFolderId Folder)
    {
        std::vector<Reader> out(Count);
        for (Reader &r : out) {
            r.Ns = connect();
            r.Folder = open(*r.Ns, Folder);
        }
        return out;
    }

    // Each reader opens and reads every message of Texts on a thread of its own (over and over
    // until *Stop, when given): how many were read whole and right, and how many not.
    static std::future<Reads> readAll(std::vector<Reader> &Readers, const std::map<TMessageId, QByteArray> &Texts,
                                      std::atomic<bool> *Stop = nullptr)
    {
        return std::async(std::launch::async, [&Readers, &Texts, Stop] {
            std::atomic<int> good{0}, bad{0};
            std::vector<std::thread> threads;
            for (Reader &r : Readers)
                threads.emplace_back([&, folder = r.Folder.get()] {
                    do {
                        for (const auto &[id, text] : Texts)
                            ++(read(*folder, id) == text ? good : bad);
                    } while (Stop && !*Stop);
                });
            for (std::thread &t : threads)
                t.join();
            return Reads{good.load(), bad.load()};
        });
    }
};

// Parser workers open message files at once, and not behind the engine's lock: while another
// call holds it for a long time, they go on reading.
TEST_F(MaildirReaders, OpeningMessagesNeedsNoStoreWideLock)
{
    const int kMessages = 200, kThreads = 4;
    auto ns = connect();
    TFolderId work = FOLDERID_NONE;
    const std::map<TMessageId, QByteArray> texts = fill(*ns, kMessages, work);
    std::vector<Reader> conns = readers(kThreads, work);
    TStoreResult r = srFail;
    std::shared_ptr<maildir::TMaildirEngine> engine = maildir::TMaildirEngine::acquire(root, r);
    ASSERT_TRUE(engine);

    std::future<Reads> reading;
    bool finished = false;
    {
        auto busy = engine->holdLockForTest();
        reading = readAll(conns, texts);
        finished = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    } // let them go, had they waited for it
    EXPECT_TRUE(finished) << "readers waited for the engine's lock";
    const Reads reads = reading.get();
    EXPECT_EQ(reads.Good, kMessages * kThreads);
    EXPECT_EQ(reads.Bad, 0);
}

// A reader that looks a file up where the index had it while the store renames it (a flag
// change): every open still finds the message, and reads its text.
TEST_F(MaildirReaders, OpensFindEachMessageWhileItsFileIsRenamed)
{
    const int kMessages = 60;
    auto ns = connect();
    TFolderId work = FOLDERID_NONE;
    const std::map<TMessageId, QByteArray> texts = fill(*ns, kMessages, work);
    std::vector<TMessageId> all;
    for (const auto &[id, text] : texts)
        all.push_back(id);
    std::vector<Reader> conns = readers(3, work);
    auto marking = open(*connect(), work);

    std::atomic<bool> stop{false};
    std::future<Reads> reading = readAll(conns, texts, &stop);
    for (int round = 0; round < 30; ++round)
        EXPECT_EQ(marking->MarkMessagesAsRead(round % 2 == 0, 0, all), srOk);
    stop = true;
    const Reads reads = reading.get();
    EXPECT_GT(reads.Good, 0);
    EXPECT_EQ(reads.Bad, 0) << "an open missed a message whose file was being renamed";
}

} // namespace
