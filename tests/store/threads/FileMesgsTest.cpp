// The disk-folder message list and its folder watcher, over real files in folders of the test's
// private home, with the watcher's real thread.
#include "store/FileMesgs.h"

#include "applib/GlobStrings.h"
#include "applib/VirtualListView.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

QByteArray Message(const QString &Subject, const QString &Body = QStringLiteral("body"))
{
    return QStringLiteral("From: Ann Example <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                          "Subject: %1\r\nDate: Mon, 05 Feb 2024 09:30:00 +0000\r\n\r\n%2\r\n")
        .arg(Subject, Body)
        .toUtf8();
}

void WriteFile(const QString &Path, const QByteArray &Bytes)
{
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Path.toStdString();
    ASSERT_EQ(file.write(Bytes), Bytes.size());
}

QByteArray ReadFile(const QString &Path)
{
    QFile file(Path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Handles the GUI thread's events (the list's posted notices) until Done or the time is up.
bool WaitUntil(const std::function<bool()> &Done, int TimeoutMs = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a view of the list would hear.
struct TRecorder : IVirtItemsObserver
{
    int Brackets = 0; // the list's changes, one bracket per reload or refresh
    int FolderMissing = 0;
    int ScanErrors = 0;
    void ItemsCountChanged(TVirtItems *, bool) override {}
    void ItemsRowsChanged(TVirtItems *, int) override {}
    void ItemsBeginViewUpdate(TVirtItems *) override { ++Brackets; }
    void ItemsEndViewUpdate(TVirtItems *) override {}
    void ItemsReselect(TVirtItems *) override {}
    void ItemsNotice(TVirtItems *, QEvent::Type Notice) override
    {
        FolderMissing += Notice == WM_FOLDER_MISSING;
        ScanErrors += Notice == WM_FOLDER_SCAN_ERROR;
    }
    void ItemsDestroyed(TVirtItems *) override {}
};

// The file names of the rows, sorted.
QStringList RowNames(const TFileMesgItems &List)
{
    QStringList names;
    TReadLock lock(List);
    for (int i = 0; i < List.Count(); ++i)
        names << static_cast<TFileMesgItem *>(List.Items(i))->FileName();
    names.sort();
    return names;
}

class DiskFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        // In the private home, so that the trash is the private data folder's.
        ASSERT_TRUE(m_Dir.isValid());
        base = m_Dir.path();
        inbox = base + QStringLiteral("/Inbox");
        ASSERT_TRUE(QDir().mkpath(inbox));
    }

    // A list with its recorder, showing Folder once its first load is in.
    std::unique_ptr<TFileMesgItems> Open(const QString &Folder, const QStringList &Expected,
                                         int QuietMs = TMonitorFolder::DefaultQuietMs)
    {
        auto list = std::make_unique<TFileMesgItems>(QuietMs);
        list->AddObserver(&recorder);
        list->SetPath(Folder);
        EXPECT_TRUE(WaitUntil([&] { return recorder.Brackets >= 1 && RowNames(*list) == Expected; }))
            << RowNames(*list).join(u' ').toStdString();
        return list;
    }

    bool WaitForRows(const TFileMesgItems &List, const QStringList &Expected)
    {
        const bool ok = WaitUntil([&] { return RowNames(List) == Expected; });
        EXPECT_TRUE(ok) << RowNames(List).join(u' ').toStdString() << " instead of "
                        << Expected.join(u' ').toStdString();
        return ok;
    }

    // Writes a message file into Folder and waits until the list shows it besides Expected. The
    // watcher's looks at the folder run one after another on its thread, so what anything done
    // before would have brought (a refresh, a file back) has come by then; the notices the list
    // posted meanwhile (the refresh's bracket among them) are delivered.
    bool WaitForMarker(const TFileMesgItems &List, const QString &Folder, QStringList Expected)
    {
        WriteFile(Folder + QStringLiteral("/zz-marker.eml"), Message(QStringLiteral("marker")));
        Expected << QStringLiteral("zz-marker.eml");
        Expected.sort();
        const bool shown = WaitForRows(List, Expected);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents();
        return shown;
    }

    QTemporaryDir m_Dir{QDir::homePath() + QStringLiteral("/diskfolder-XXXXXX")};
    QString base;
    QString inbox;
    TRecorder recorder; // outlives the lists
};

// ------------------------------------------------------------------------------------------
// The watcher on its own

TEST_F(DiskFolder, WatcherGathersChangesWithinTheQuietTimeIntoOneNotice)
{
    // A quiet time far longer than three writes take, also under a sanitizer.
    TThreadRef<TMonitorFolder> ref;
    std::atomic<int> changes{0};
    // Each notice notes whether it came after the later change below.
    const QString later = inbox + QStringLiteral("/w1.eml");
    const QByteArray laterText = Message(QStringLiteral("again"));
    std::atomic<int> toldAfterLater{0};
    TMonitorFolder *monitor = NewThread<TMonitorFolder>(&ref, 1000);
    monitor->OnFolderChange = [&](TMonitorFolder *) {
        toldAfterLater += ReadFile(later) == laterText;
        ++changes; // counted once the notice is classed: the test writes the later change after
    };
    monitor->Start();
    monitor->SetWatchPath(inbox);
    ASSERT_TRUE(monitor->WatchingPath());

    for (int i = 1; i <= 3; ++i)
        WriteFile(inbox + QStringLiteral("/w%1.eml").arg(i), Message(QStringLiteral("write %1").arg(i)));
    ASSERT_TRUE(WaitUntil([&] { return changes.load() >= 1; }));

    // A later change is told again. The watcher reads its events in order, so once that is told,
    // whatever the three writes were to give has been given: one notice.
    WriteFile(later, laterText);
    EXPECT_TRUE(WaitUntil([&] { return toldAfterLater.load() >= 1; }));
    EXPECT_EQ(changes.load() - toldAfterLater.load(), 1);
    FreeThread(ref, true);
}

TEST_F(DiskFolder, WatcherWaitsForAMissingDirectoryFromItsNearestParent)
{
    TThreadRef<TMonitorFolder> ref;
    std::atomic<int> pathChanges{0};
    TMonitorFolder *monitor = NewThread<TMonitorFolder>(&ref, 100);
    monitor->OnPathChange = [&](TMonitorFolder *) { ++pathChanges; };
    monitor->Start();

    const QString target = inbox + QStringLiteral("/Deep/Target");
    monitor->SetWatchPath(target);
    EXPECT_EQ(monitor->WatchedPath(), inbox);
    EXPECT_FALSE(monitor->WatchingPath());

    // The directory comes one level at a time; the watch follows it down.
    ASSERT_TRUE(QDir().mkdir(inbox + QStringLiteral("/Deep")));
    ASSERT_TRUE(WaitUntil([&] { return monitor->WatchedPath() == inbox + QStringLiteral("/Deep"); }));
    ASSERT_TRUE(QDir().mkdir(target));
    // The watch moves before the watcher tells of it: wait for both.
    ASSERT_TRUE(WaitUntil([&] { return monitor->WatchingPath() && pathChanges.load() >= 2; }));
    const int arrived = pathChanges.load();

    // It goes again: the watch falls back to the nearest parent and says so.
    ASSERT_TRUE(QDir().rmdir(target));
    ASSERT_TRUE(WaitUntil([&] {
        return pathChanges.load() > arrived && monitor->WatchedPath() == inbox + QStringLiteral("/Deep");
    }));
    EXPECT_EQ(monitor->WatchPath(), target);
    FreeThread(ref, true);
}

// ------------------------------------------------------------------------------------------
// The list

TEST_F(DiskFolder, NamesAndPathKeepTheirCase)
{
    WriteFile(inbox + QStringLiteral("/Mail.EML"), Message(QStringLiteral("capitals")));
    WriteFile(inbox + QStringLiteral("/mail.eml"), Message(QStringLiteral("small letters")));
    WriteFile(inbox + QStringLiteral("/Notes.Msg"), Message(QStringLiteral("notes")));
    WriteFile(inbox + QStringLiteral("/readme.txt"), Message(QStringLiteral("not a message file")));
    ASSERT_TRUE(QDir().mkpath(inbox + QStringLiteral("/Folder.eml"))); // a directory, no file

    const auto list = Open(inbox, {QStringLiteral("Mail.EML"), QStringLiteral("Notes.Msg"), QStringLiteral("mail.eml")});
    EXPECT_EQ(list->Path(), inbox);

    // Each row opens its own file, and its fields come from that file.
    for (const QString &name : {QStringLiteral("Mail.EML"), QStringLiteral("mail.eml"), QStringLiteral("Notes.Msg")}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = inbox + u'/' + name;
        TSyncItemRef held(list->LockItem(list->IndexOfName(name)));
        ASSERT_TRUE(held);
        auto *row = static_cast<TFileMesgItem *>(held.get());
        EXPECT_EQ(row->FilePath(), path);
        EXPECT_EQ(row->ReadRawMessage(), ReadFile(path));
        TReadLock lock(*list);
        EXPECT_EQ(row->Size, QFileInfo(path).size());
        EXPECT_EQ(row->DateReceived, QFileInfo(path).lastModified().toMSecsSinceEpoch());
        EXPECT_EQ(row->FromEmail, QStringLiteral("ann@example.org"));
    }
    const auto subjectOf = [&](const QString &name) {
        TReadLock lock(*list);
        const TFileMesgItem *row = list->FindFile(name);
        return row ? row->Subject : QStringLiteral("<no row>");
    };
    EXPECT_EQ(subjectOf(QStringLiteral("Mail.EML")), QStringLiteral("capitals"));
    EXPECT_EQ(subjectOf(QStringLiteral("mail.eml")), QStringLiteral("small letters"));

    // A change to one of the two is read into its own row only.
    WriteFile(inbox + QStringLiteral("/mail.eml"), Message(QStringLiteral("small letters, edited"), QStringLiteral("longer body")));
    EXPECT_TRUE(WaitUntil([&] { return subjectOf(QStringLiteral("mail.eml")) == QStringLiteral("small letters, edited"); }));
    EXPECT_EQ(subjectOf(QStringLiteral("Mail.EML")), QStringLiteral("capitals"));
    EXPECT_EQ(list->Count(), 3);
}

TEST_F(DiskFolder, ThreeWritesWithinTheQuietTimeGiveOneRefresh)
{
    WriteFile(inbox + QStringLiteral("/first.eml"), Message(QStringLiteral("first")));
    const auto list = Open(inbox, {QStringLiteral("first.eml")}, 1000);
    ASSERT_EQ(recorder.Brackets, 1);

    WriteFile(inbox + QStringLiteral("/a.eml"), Message(QStringLiteral("a")));
    WriteFile(inbox + QStringLiteral("/b.msg"), Message(QStringLiteral("b")));
    WriteFile(inbox + QStringLiteral("/first.eml"), Message(QStringLiteral("first, again")));
    WaitForRows(*list, {QStringLiteral("a.eml"), QStringLiteral("b.msg"), QStringLiteral("first.eml")});
    // One more file is one more refresh: the three writes gave one.
    WaitForMarker(*list, inbox, {QStringLiteral("a.eml"), QStringLiteral("b.msg"), QStringLiteral("first.eml")});
    EXPECT_EQ(recorder.Brackets, 3);
    TReadLock lock(*list);
    EXPECT_EQ(list->FindFile(QStringLiteral("first.eml"))->Subject, QStringLiteral("first, again"));
}

TEST_F(DiskFolder, FilesRenamedAwayFromTheMasksLeaveAndRenamedBackReturn)
{
    WriteFile(inbox + QStringLiteral("/one.eml"), Message(QStringLiteral("one")));
    WriteFile(inbox + QStringLiteral("/two.eml"), Message(QStringLiteral("two")));
    const auto list = Open(inbox, {QStringLiteral("one.eml"), QStringLiteral("two.eml")});

    ASSERT_TRUE(QFile::rename(inbox + QStringLiteral("/one.eml"), inbox + QStringLiteral("/one.txt")));
    WaitForRows(*list, {QStringLiteral("two.eml")});
    ASSERT_TRUE(QFile::rename(inbox + QStringLiteral("/one.txt"), inbox + QStringLiteral("/One.EML")));
    WaitForRows(*list, {QStringLiteral("One.EML"), QStringLiteral("two.eml")});
    EXPECT_EQ(recorder.FolderMissing, 0);
}

TEST_F(DiskFolder, DirectoryThatGoesKeepsItsRowsUntilItComesBack)
{
    struct TCase
    {
        const char *Name;
        std::function<bool(const QString &Folder)> Remove;
    };
    const TCase cases[] = {
        {"removed", [](const QString &Folder) { return QDir(Folder).removeRecursively(); }},
        {"moved away", [this](const QString &Folder) { return QDir().rename(Folder, base + QStringLiteral("/Elsewhere")); }},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(base + QStringLiteral("/Elsewhere")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(inbox));
        WriteFile(inbox + QStringLiteral("/kept.eml"), Message(QStringLiteral("kept")));
        WriteFile(inbox + QStringLiteral("/also.eml"), Message(QStringLiteral("also")));
        recorder = {};
        const auto list = Open(inbox, {QStringLiteral("also.eml"), QStringLiteral("kept.eml")}, 1000);

        ASSERT_TRUE(c.Remove(inbox));
        ASSERT_TRUE(WaitUntil([&] { return recorder.FolderMissing >= 1; }));
        // The watcher is asked for the look a change would bring; once that has told its result,
        // every event of the removal was read before it, and no refresh emptied the list.
        QCoreApplication::sendPostedEvents();
        const int missing = recorder.FolderMissing;
        list->FileList().Monitor().RequestWatchAction(TMonitorFolder::waFolderChange);
        ASSERT_TRUE(WaitUntil([&] { return recorder.FolderMissing > missing; }));
        EXPECT_EQ(RowNames(*list), QStringList({QStringLiteral("also.eml"), QStringLiteral("kept.eml")}));
        EXPECT_EQ(list->Path(), inbox);
        EXPECT_EQ(list->FileList().Monitor().WatchedPath(), base);

        // Back with other files: the list shows them.
        ASSERT_TRUE(QDir().mkpath(inbox));
        WriteFile(inbox + QStringLiteral("/new.eml"), Message(QStringLiteral("new")));
        WaitForRows(*list, {QStringLiteral("new.eml")});
        EXPECT_TRUE(list->FileList().Monitor().WatchingPath());
        QDir(inbox).removeRecursively();
    }
}

TEST_F(DiskFolder, PathThatDoesNotExistShowsItsNearestParent)
{
    WriteFile(inbox + QStringLiteral("/here.eml"), Message(QStringLiteral("here")));
    const auto list = Open(inbox + QStringLiteral("/Missing/Deeper"), {QStringLiteral("here.eml")});
    EXPECT_EQ(list->Path(), inbox);
    EXPECT_EQ(list->FileList().Monitor().WatchedPath(), inbox);
    EXPECT_TRUE(list->FileList().Monitor().WatchingPath());
    WriteFile(inbox + QStringLiteral("/later.eml"), Message(QStringLiteral("later")));
    WaitForRows(*list, {QStringLiteral("here.eml"), QStringLiteral("later.eml")});

    // Another path shows only its own files.
    const QString other = base + QStringLiteral("/Other");
    ASSERT_TRUE(QDir().mkpath(other));
    WriteFile(other + QStringLiteral("/there.msg"), Message(QStringLiteral("there")));
    list->SetPath(other);
    WaitForRows(*list, {QStringLiteral("there.msg")});
}

TEST_F(DiskFolder, PathChangedOrListFreedDuringAReload)
{
    const QString big = base + QStringLiteral("/Big");
    ASSERT_TRUE(QDir().mkpath(big));
    for (int i = 0; i < 400; ++i)
        WriteFile(big + QStringLiteral("/m%1.eml").arg(i), Message(QStringLiteral("big %1").arg(i)));
    WriteFile(inbox + QStringLiteral("/small.eml"), Message(QStringLiteral("small")));

    // The second path is set while the first is read: none of the first one's rows stays.
    {
        TFileMesgItems list;
        list.SetPath(big);
        list.SetPath(inbox);
        WaitForRows(list, {QStringLiteral("small.eml")});
        WaitForMarker(list, inbox, {QStringLiteral("small.eml")});
    }
    // Freed in the middle of a reload: the watcher stops first, and nothing is left behind.
    for (int delayMs : {0, 5, 20}) {
        TFileMesgItems list;
        list.SetPath(big);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
}

TEST_F(DiskFolder, DeleteMovesTheFileToTheTrash)
{
    const QByteArray capitals = Message(QStringLiteral("capitals"), base);
    WriteFile(inbox + QStringLiteral("/Mail.EML"), capitals);
    WriteFile(inbox + QStringLiteral("/mail.eml"), Message(QStringLiteral("small")));
    WriteFile(inbox + QStringLiteral("/other.eml"), Message(QStringLiteral("other"), base + QStringLiteral(" other")));
    const auto list = Open(inbox, {QStringLiteral("Mail.EML"), QStringLiteral("mail.eml"), QStringLiteral("other.eml")});

    list->DeleteMessage(list->IndexOfName(QStringLiteral("Mail.EML")));
    EXPECT_EQ(RowNames(*list), QStringList({QStringLiteral("mail.eml"), QStringLiteral("other.eml")}));
    EXPECT_FALSE(QFileInfo::exists(inbox + QStringLiteral("/Mail.EML")));
    EXPECT_EQ(ReadFile(inbox + QStringLiteral("/mail.eml")), Message(QStringLiteral("small")));

    // In the trash of the private data folder, whole.
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash");
    const auto inTrash = [&](const QByteArray &Bytes) {
        for (QDirIterator it(trash + QStringLiteral("/files"), QDir::Files); it.hasNext();)
            if (ReadFile(it.next()) == Bytes)
                return true;
        return false;
    };
    EXPECT_TRUE(inTrash(capitals));

    // By the ids the window hands over.
    std::uint32_t otherId = 0;
    {
        TReadLock lock(*list);
        otherId = list->FindFile(QStringLiteral("other.eml"))->Id();
    }
    EXPECT_EQ(list->DragOutFiles({otherId}), QStringList({inbox + QStringLiteral("/other.eml")}));
    EXPECT_EQ(list->DeleteMessages({otherId}), 1);
    EXPECT_TRUE(inTrash(Message(QStringLiteral("other"), base + QStringLiteral(" other"))));
    // The watcher's refresh brings none of them back.
    WaitForMarker(*list, inbox, {QStringLiteral("mail.eml")});
}

} // namespace
