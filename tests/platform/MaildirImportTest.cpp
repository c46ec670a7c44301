// Imports that reach their folder whole or not at all: messages staged in a folder that nothing
// lists, moved in by renames, and staging folders that a crash left behind.
#include "MaildirTestUtil.h"

#include "platform/mailstore.h"
#include "platform/maildir/MaildirEngine.h"

#include <QFileInfo>

#include <algorithm>
#include <set>

#include <csignal>
#include <map>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testenv;

namespace {

class MaildirImport : public MaildirFixture
{
protected:
    // The staging directories in the root.
    QStringList stagingDirs() const
    {
        return QDir(root).entryList({QStringLiteral("voxtrail-import-*")}, QDir::AllEntries | QDir::Hidden);
    }

    static std::set<std::string> names(IStoreNamespace &Ns)
    {
        std::set<std::string> out;
        for (auto &[name, p] : children(Ns, FOLDERID_ROOT))
            out.insert(name);
        return out;
    }

    static ino_t inode(const QString &Path)
    {
        struct stat st{};
        EXPECT_EQ(::stat(QFile::encodeName(Path).constData(), &st), 0) << Path.toStdString();
        return st.st_ino;
    }

    static TStoreResult stage(IStoreImport &Import, const QByteArray &Data, std::uint32_t State = stUnread)
    {
        QBuffer b;
        b.setData(Data);
        b.open(QIODevice::ReadOnly);
        return Import.SaveMessage(b, State);
    }

    // Makes a staging directory as an import cut short by a crash leaves it.
    void leaveStaging(const QString &Name, const QList<QByteArray> &Messages, TFolderId Target = FOLDERID_NONE)
    {
        const QString dir = root + QLatin1Char('/') + Name;
        for (const char *sub : {"/cur", "/new", "/tmp"})
            ASSERT_TRUE(QDir().mkpath(dir + QLatin1String(sub)));
        int n = 0;
        for (const QByteArray &m : Messages) {
            QFile f(dir + QStringLiteral("/cur/1700000000.M%1P1.crash:2,").arg(++n));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(m);
        }
        QFile half(dir + QStringLiteral("/tmp/1700000000.M99P1.crash"));
        ASSERT_TRUE(half.open(QIODevice::WriteOnly));
        half.write("From: half");
        if (Target != FOLDERID_NONE) {
            QFile t(dir + QStringLiteral("/voxtrail-import-target"));
            ASSERT_TRUE(t.open(QIODevice::WriteOnly));
            t.write(QByteArray::number(Target) + "\n");
        }
    }
};

TEST_F(MaildirImport, MessagesArriveTogetherByRenamesFromAFolderNothingLists)
{
    auto ns = connect();
    TFolderId work = FOLDERID_NONE;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    auto w = open(*ns, work);
    const TMessageId old = save(*w, testMessage("old"));
    const std::set<std::string> tree = names(*ns);
    TNoticeLog folderLog, messageLog;
    ASSERT_EQ(ns->RegisterNotification(0, &folderLog), srOk);
    ASSERT_EQ(w->RegisterNotification(0, &messageLog), srOk);
    deliverNotices(*ns); // the save's own notices, and the watch's echo of it
    folderLog.Notices.clear();
    messageLog.Notices.clear();

    std::unique_ptr<IStoreImport> import;
    ASSERT_EQ(ns->BeginImport(work, import), srOk);
    ASSERT_TRUE(import);
    const QList<QByteArray> messages = {testMessage("1"), testMessage("2"), testMessage("3")};
    ASSERT_EQ(stage(*import, messages[0]), srOk);
    ASSERT_EQ(stage(*import, messages[1], stFlagged), srOk);
    ASSERT_EQ(stage(*import, messages[2]), srOk);
    EXPECT_EQ(import->Count(), 3);

    // Staged: on disk beside the folders, but no listing, count or notice shows them.
    const QStringList staging = stagingDirs();
    ASSERT_EQ(staging.size(), 1);
    const QStringList staged = files(staging[0] + QStringLiteral("/cur"));
    ASSERT_EQ(staged.size(), 3);
    std::set<ino_t> stagedInodes;
    for (const QString &f : staged)
        stagedInodes.insert(inode(root + QLatin1Char('/') + staging[0] + QStringLiteral("/cur/") + f));
    EXPECT_EQ(names(*ns), tree);
    FOLDERPROPS rootProps;
    ASSERT_EQ(ns->GetFolderProperties(FOLDERID_ROOT, 0, rootProps), srOk);
    EXPECT_EQ(rootProps.cSubFolders, tree.size());
    EXPECT_EQ(ids(*w), std::vector<TMessageId>{old});
    FOLDERPROPS workProps;
    ASSERT_EQ(w->GetFolderProperties(workProps), srOk);
    EXPECT_EQ(workProps.cMessage, 1u);
    deliverNotices(*ns);
    EXPECT_TRUE(folderLog.Notices.empty());
    EXPECT_TRUE(messageLog.Notices.empty());

    std::vector<TMessageId> newIds;
    ASSERT_EQ(import->Commit(newIds), srOk);
    ASSERT_EQ(newIds.size(), 3u);
    EXPECT_TRUE(stagingDirs().isEmpty());
    std::vector<TMessageId> expected{old};
    expected.insert(expected.end(), newIds.begin(), newIds.end());
    EXPECT_EQ(ids(*w), expected);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read(*w, newIds[size_t(i)]), messages[i]) << i;
    MESSAGEPROPS p;
    ASSERT_EQ(w->GetMessageProperties(newIds[1], 1, p), srOk);
    EXPECT_EQ(p.dwState, std::uint32_t(stFlagged));
    // Renamed, not copied: the files in the folder are the staged files themselves.
    std::set<ino_t> placedInodes;
    for (const QString &f : files(QStringLiteral(".Work/cur")))
        placedInodes.insert(inode(root + QStringLiteral("/.Work/cur/") + f));
    for (ino_t i : stagedInodes)
        EXPECT_TRUE(placedInodes.count(i));

    // The arrivals are told as new messages of the folder, and only the folder is named.
    ASSERT_TRUE(waitUntil([&] { return messageLog.ids(WM_NEWMSGS).size() == 3; }));
    deliverNotices(*ns); // the watch sees the renames too, but they tell nothing twice
    EXPECT_EQ(messageLog.ids(WM_NEWMSGS), newIds);
    EXPECT_TRUE(messageLog.of(WM_DELETEMSGS).empty());
    for (const TNotice &n : folderLog.Notices)
        EXPECT_EQ(n.Folder, work);
    EXPECT_EQ(names(*ns), tree);
    // Once committed, an import takes nothing more.
    EXPECT_NE(stage(*import, testMessage("4")), srOk);
    ns->UnregisterNotification(0, &folderLog);
    w->UnregisterNotification(0, &messageLog);
}

// A folder on another file system (a link to a Maildir elsewhere) cannot take a rename: its
// messages arrive as synced copies, renamed into place from its tmp/.
TEST_F(MaildirImport, AFolderOnAnotherFileSystemGetsItsMessagesAllTheSame)
{
    QTemporaryDir far(QStringLiteral("/dev/shm/voxtrail-far-XXXXXX"));
    if (!onAnotherFileSystem(far))
        GTEST_SKIP() << "no second file system at hand";
    ASSERT_NO_FATAL_FAILURE(linkFarFolder(far));

    auto ns = connect();
    const TFolderId farId = children(*ns, FOLDERID_ROOT).at("Far").dwFolderId;
    std::unique_ptr<IStoreImport> import;
    ASSERT_EQ(ns->BeginImport(farId, import), srOk);
    ASSERT_EQ(stage(*import, testMessage("1")), srOk);
    ASSERT_EQ(stage(*import, testMessage("2")), srOk);
    std::vector<TMessageId> newIds;
    ASSERT_EQ(import->Commit(newIds), srOk);
    auto f = open(*ns, farId);
    EXPECT_EQ(ids(*f), newIds);
    ASSERT_EQ(newIds.size(), 2u);
    EXPECT_EQ(read(*f, newIds[0]) + read(*f, newIds[1]), testMessage("1") + testMessage("2"));
    EXPECT_TRUE(QDir(far.path() + "/tmp").entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(stagingDirs().isEmpty());
}

TEST_F(MaildirImport, AnImportDroppedOrRefusedLeavesTheTargetAsItWas)
{
    auto ns = connect();
    TFolderId work = FOLDERID_NONE, gone = FOLDERID_NONE;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Gone", 0, gone), srOk);
    auto w = open(*ns, work);
    const TMessageId old = save(*w, testMessage("old"));
    const QStringList before = files(QStringLiteral(".Work/cur"));

    std::unique_ptr<IStoreImport> import;
    EXPECT_EQ(ns->BeginImport(FOLDERID_ROOT, import), srNotFound);
    EXPECT_EQ(ns->BeginImport(9999, import), srNotFound);
    EXPECT_TRUE(stagingDirs().isEmpty());

    // Dropped part-way (the reader failed): the staging folder goes with it.
    ASSERT_EQ(ns->BeginImport(work, import), srOk);
    ASSERT_EQ(stage(*import, testMessage("1")), srOk);
    ASSERT_EQ(stage(*import, testMessage("2")), srOk);
    EXPECT_EQ(stagingDirs().size(), 1);
    import.reset();
    EXPECT_TRUE(stagingDirs().isEmpty());
    EXPECT_EQ(ids(*w), std::vector<TMessageId>{old});
    EXPECT_EQ(files(QStringLiteral(".Work/cur")), before);

    // A target that went meanwhile refuses the commit; nothing lands anywhere.
    ASSERT_EQ(ns->BeginImport(gone, import), srOk);
    ASSERT_EQ(stage(*import, testMessage("3")), srOk);
    ASSERT_EQ(ns->DeleteFolder(gone, 0), srOk); // into Deleted, under a new parent
    ASSERT_EQ(ns->DeleteFolder(gone, 0), srOk); // and gone
    std::vector<TMessageId> newIds;
    EXPECT_EQ(import->Commit(newIds), srNotFound);
    EXPECT_TRUE(newIds.empty());
    import.reset();
    EXPECT_TRUE(stagingDirs().isEmpty());
    EXPECT_EQ(ids(*w), std::vector<TMessageId>{old});
}

TEST_F(MaildirImport, StagingFoldersACrashLeftAreRemovedOrFinishedAtTheNextOpen)
{
    TFolderId work = FOLDERID_NONE;
    TMessageId old = MESSAGEID_NONE;
    std::set<std::string> tree;
    {
        auto ns = connect();
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
        auto w = open(*ns, work);
        old = save(*w, testMessage("old"));
        tree = names(*ns);
    }
    // A crash while the file was read: no target file, the messages never count.
    leaveStaging(QStringLiteral("voxtrail-import-1700000000.reading"), {testMessage("lost1"), testMessage("lost2")});
    // A crash while the messages moved in: the target file is there, the move is finished.
    leaveStaging(QStringLiteral("voxtrail-import-1700000001.moving"), {testMessage("kept1"), testMessage("kept2")},
                 work);
    // A stray file of that name is no import either.
    {
        QFile stray(root + QStringLiteral("/voxtrail-import-stray"));
        ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    }

    auto ns = connect();
    EXPECT_TRUE(stagingDirs().isEmpty());
    EXPECT_EQ(names(*ns), tree);
    auto w = open(*ns, work);
    QList<QByteArray> contents;
    const std::vector<TMessageId> now = ids(*w);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], old);
    for (TMessageId id : now)
        contents.append(read(*w, id));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (QList<QByteArray>{testMessage("kept1"), testMessage("kept2"), testMessage("old")}));
}

// Messages copied into a folder on another file system leave their staged originals behind until
// the staging folder goes: a crash just before that must not bring them in a second time.
TEST_F(MaildirImport, StagedFilesThatAlreadyCameInAreNotMovedInAgain)
{
    TFolderId work = FOLDERID_NONE;
    {
        auto ns = connect();
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    }
    leaveStaging(QStringLiteral("voxtrail-import-1700000002.copied"), {testMessage("copied"), testMessage("left")},
                 work);
    // The first one is in already, its flags changed since by another program.
    const QString staged = root + QStringLiteral("/voxtrail-import-1700000002.copied/cur/");
    ASSERT_TRUE(QFile::copy(staged + QStringLiteral("1700000000.M1P1.crash:2,"),
                            root + QStringLiteral("/.Work/cur/1700000000.M1P1.crash:2,S")));

    auto ns = connect();
    auto w = open(*ns, work);
    QList<QByteArray> contents;
    for (TMessageId id : ids(*w))
        contents.append(read(*w, id));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (QList<QByteArray>{testMessage("copied"), testMessage("left")}));
    EXPECT_TRUE(stagingDirs().isEmpty());
}

// A process killed anywhere in an import (while staging, at a batch's sync, while the messages
// move in, before the index has them): the next open finds the whole import in the folder or
// none of it, and no message twice.
TEST_F(MaildirImport, ACrashAnywhereLeavesTheWholeImportOrNoneOfItAndNothingTwice)
{
    using maildir::TImportStep;
    struct CrashPoint {
        TImportStep Step;
        int Count; // the step's count to die at; -1: its first time
        bool Whole;
    };
    const CrashPoint points[] = {
        {maildir::isStaged, 10, false},      {maildir::isBatchSynced, -1, false}, {maildir::isStaged, 290, false},
        // Just before and just after the step of Commit that decides: the target recorded.
        {maildir::isMarking, -1, false},     {maildir::isMarked, -1, true},
        {maildir::isPlaced, 1, true},        {maildir::isPlaced, 150, true},      {maildir::isPlaced, 300, true},
        {maildir::isIndexed, -1, true},
    };
    const int kMessages = 300; // more than one batch: one is synced before the end

    TFolderId work = FOLDERID_NONE;
    std::map<QByteArray, int> expected; // every message's text, and how often the folder holds it
    {
        auto ns = connect();
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
        auto w = open(*ns, work);
        save(*w, testMessage("old"));
        expected[testMessage("old")] = 1;
    } // no connection of this process may live on in the child

    for (size_t round = 0; round < std::size(points); ++round) {
        const CrashPoint point = points[round];
        QList<QByteArray> messages;
        for (int i = 0; i < kMessages; ++i)
            messages.append(testMessage("crash" + QByteArray::number(qulonglong(round)) + "-" + QByteArray::number(i)));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            maildir::setImportStepHookForTest([point](TImportStep Step, int Count) {
                if (Step == point.Step && (point.Count < 0 || Count == point.Count))
                    ::kill(::getpid(), SIGKILL);
            });
            auto ns = CreateMaildirNamespace(root);
            std::unique_ptr<IStoreImport> import;
            if (ns->Initialize(0) != srOk || ns->BeginImport(work, import) != srOk)
                ::_exit(2);
            for (const QByteArray &m : messages)
                if (stage(*import, m) != srOk)
                    ::_exit(3);
            std::vector<TMessageId> ids;
            import->Commit(ids);
            ::_exit(0); // the crash never came
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": the child ended without its crash, status " << status;
        for (const QByteArray &m : messages)
            expected[m] = point.Whole ? 1 : 0;

        auto ns = connect();
        auto w = open(*ns, work);
        std::map<QByteArray, int> found;
        for (TMessageId id : ids(*w))
            ++found[read(*w, id)];
        for (const auto &[text, count] : found)
            EXPECT_TRUE(expected.count(text)) << "round " << round << ": a message nobody imported";
        for (const auto &[text, count] : expected) {
            const auto it = found.find(text);
            EXPECT_EQ(it == found.end() ? 0 : it->second, count) << "round " << round << ": " << text.left(80).toStdString();
        }
        EXPECT_TRUE(stagingDirs().isEmpty()) << "round " << round;
    }
}

} // namespace
