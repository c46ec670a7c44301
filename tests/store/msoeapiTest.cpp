/*
 * Checks TOEFolder against a TFakeMailStore that SetUp installs, and drives it through that store.
 * The fake counts calls, can make a named call fail once or always, and can post folder and
 * message notices that a TStoreNotifyWindow hands on to the folder's callbacks. The tests cover
 * opening and closing folders, finding special folders and parents, mapping state bits to flags,
 * saving, marking and deleting messages, folder operations, how notification registrations follow
 * the notify window, and delivery of notices to events. Each asynchronous outcome is awaited with
 * waitUntil before its callbacks' records are checked.
 */
#include "store/msoeapi.h"

#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "platform/FakeMailStore.h"
#include "support/StoreNotices.h"

#include <QBuffer>

#include <gtest/gtest.h>

using namespace testenv;

namespace {

class StoreAccess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The English strings are loaded so that thrown messages can be compared with fixed texts
        // such as "Folder %1 not found".
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        // The fake is installed before any TOEFolder is built, so every store call in a test
        // reaches it.
        store.install();
        // Root 0: Inbox 1, Outbox 2, Sent 3, Deleted 4, Drafts 5; then
        //   Work 6 (Projects 7 (Sent 8)), Archive 9
        work = store.addFolder(FOLDERID_ROOT, "Work");
        projects = store.addFolder(work, "Projects");
        nestedSent = store.addFolder(projects, "Sent", sfSent);
        archive = store.addFolder(FOLDERID_ROOT, "Archive");
    }

    TFakeMailStore store;
    TFolderId work = -1, projects = -1, nestedSent = -1, archive = -1;
    // These ids follow the fixed layout described in SetUp: Inbox is 1 and Deleted is 4.
    const TFolderId inbox = 1, deleted = 4;
};

TEST_F(StoreAccess, OpeningTheOpenFolderMakesNoStoreCall)
{
    TOEFolder f;
    f.OEOpenFolder(work);
    EXPECT_EQ(f.FolderId(), work);
    EXPECT_EQ(f.FolderName(), QStringLiteral("Work"));
    EXPECT_EQ(f.ParentId(), FOLDERID_ROOT);
    store.resetCalls();
    f.OEOpenFolder(work);
    // Calls are reset after the first open, so a total of 0 proves that reopening the same folder
    // makes no store call.
    EXPECT_EQ(store.totalCalls(), 0);
}

TEST_F(StoreAccess, OpeningZeroOrMinusOneClosesTheFolder)
{
    for (TFolderId none : {FOLDERID_ROOT, FOLDERID_NONE}) {
        TOEFolder f;
        TStoreNotifyWindow window(&f);
        f.OESetNotifyWindow(&window);
        f.OEOpenFolder(projects);
        EXPECT_EQ(f.ParentId(), work);
        // A folder opened while a notify window is set gets one registration, and opening no
        // folder must remove it again.
        EXPECT_EQ(store.receivers(projects), 1);
        f.OEOpenFolder(none);
        EXPECT_EQ(f.FolderId(), none);
        EXPECT_EQ(f.ParentId(), FOLDERID_NONE);
        EXPECT_TRUE(f.FolderName().isEmpty());
        EXPECT_EQ(f.StoreFolder(), nullptr);
        EXPECT_EQ(store.receivers(projects), 0);
    }
}

TEST_F(StoreAccess, AFailedOpenClaimsNoFolderAndARetryOpens)
{
    TOEFolder f;
    f.OEOpenFolder(work);
    // failNext fails only the next call of that name, which is why the retry below opens the
    // folder.
    store.failNext("Namespace.OpenFolder");
    try {
        f.OEOpenFolder(archive);
        FAIL() << "no error";
    } catch (const EOutlookError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Folder %1 not found").arg(archive));
    }
    // After a failed open the folder claims no id at all, not the Work folder that was open
    // before.
    EXPECT_EQ(f.FolderId(), FOLDERID_NONE);
    EXPECT_EQ(f.StoreFolder(), nullptr);
    f.OEOpenFolder(archive); // tries again, and now it opens
    EXPECT_EQ(f.FolderId(), archive);
    EXPECT_EQ(f.FolderName(), QStringLiteral("Archive"));
    EXPECT_THROW(f.OEOpenFolder(424242), EOutlookError);
    EXPECT_EQ(f.FolderId(), FOLDERID_NONE);
}

TEST_F(StoreAccess, FindsSpecialFoldersOnlyAmongTheRootsChildren)
{
    TOEFolder f;
    EXPECT_EQ(f.OEFindSpecialFolder(sfInbox), inbox);
    EXPECT_EQ(f.OEFindSpecialFolder(sfDeleted), deleted);
    // The nested "Sent" also has kind sfSent, but it lies below Projects and only the root's
    // children are searched.
    EXPECT_EQ(f.OEFindSpecialFolder(sfSent), 3); // not the "Sent" below Projects
    // 0x100 sits above the low byte, so once the kind is cut to a byte it still matches sfSent.
    EXPECT_EQ(f.OEFindSpecialFolder(sfSent | 0x100), 3); // the kind is compared as a byte
    store.removeFolderQuietly(3);
    EXPECT_EQ(f.OEFindSpecialFolder(sfSent), FOLDERID_NONE);
    // Zero open enumerations means every sub-folder walk started above has been closed.
    EXPECT_EQ(store.openEnumerations(), 0);
    // A walk that cannot start opens nothing and closes nothing.
    store.resetCalls();
    store.failNext("Namespace.GetFirstSubFolder");
    EXPECT_EQ(f.OEFindSpecialFolder(sfInbox), FOLDERID_NONE);
    // With no first sub-folder returned there is nothing to close, so no close call may be made.
    EXPECT_EQ(store.calls("Namespace.GetSubFolderClose"), 0);
}

TEST_F(StoreAccess, FindsTheParentOfAnyFolderAndClosesEveryWalk)
{
    TOEFolder f;
    struct Case {
        TFolderId id, parent;
    };
    // Both an unknown id and the root itself have no parent and answer FOLDERID_NONE.
    const Case cases[] = {{inbox, FOLDERID_ROOT}, {work, FOLDERID_ROOT}, {archive, FOLDERID_ROOT},
                          {projects, work},       {nestedSent, projects}, {424242, FOLDERID_NONE},
                          {FOLDERID_ROOT, FOLDERID_NONE}};
    for (const Case &c : cases) {
        EXPECT_EQ(f.FindParentFolder(c.id), c.parent) << c.id;
        EXPECT_EQ(store.openEnumerations(), 0) << c.id;
    }
}

TEST_F(StoreAccess, StateBitsMapOneToOne)
{
    // Each of the twelve state bits maps to the flag at the same index and back, e.g. bit 3 (0x8)
    // gives flag 3 alone.
    for (int i = 0; i < 12; ++i) {
        const std::uint32_t bit = 1u << i;
        const TStoreMesgFlags flags = StoreToMesgFlags(bit);
        EXPECT_EQ(flags.count(), 1u) << i;
        EXPECT_TRUE(flags.test(size_t(i))) << i;
        EXPECT_EQ(MesgFlagsToStore(flags), bit) << i;
    }
    // Only the low twelve bits survive the round trip, so all ones becomes 0x0fff.
    EXPECT_EQ(MesgFlagsToStore(StoreToMesgFlags(0xffffffffu)), 0x0fffu); // higher bits dropped
    // 0x1000 is bit 12, outside the mapped range, so it maps to nothing.
    EXPECT_EQ(MesgFlagsToStore(StoreToMesgFlags(0x1000u)), 0u);
    TStoreMesgFlags used;
    used.set(smfUnread).set(smfUnsent).set(smfReplied).set(smfFlagged);
    EXPECT_EQ(MesgFlagsToStore(used), stUnread | stUnsent | stReplied | stFlagged);
}

TEST_F(StoreAccess, EmptyIdListsFailWithoutAStoreCall)
{
    TOEFolder f;
    f.OEOpenFolder(inbox);
    store.resetCalls();
    EXPECT_EQ(f.DeleteMessageList({}), srInvalidArg);
    EXPECT_EQ(f.MarkMessagesRead({}, true), srInvalidArg);
    EXPECT_EQ(f.MarkMessagesRead({}, false), srInvalidArg);
    // An empty list is refused as srInvalidArg before the store is called at all.
    EXPECT_EQ(store.totalCalls(), 0);
}

TEST_F(StoreAccess, MessagesAreSavedReadMarkedAndDeleted)
{
    TOEFolder f;
    f.OEOpenFolder(inbox);
    QBuffer data;
    data.setData("Subject: x\r\n\r\nbody\r\n");
    data.open(QIODevice::ReadOnly);
    TStoreMesgFlags flags;
    flags.set(smfUnread).set(smfFlagged);
    const TMessageId id = f.OESaveMessage(data, flags);
    // The two flags reach the store as the matching state bits.
    EXPECT_EQ(store.messageState(id), stUnread | stFlagged);
    EXPECT_EQ(f.GetMessageFlags(id), flags);

    // Marking as read clears only the unread bit and leaves the flag set.
    EXPECT_EQ(f.MarkMessageRead(id), srOk);
    EXPECT_EQ(store.messageState(id), stFlagged);
    // Passing false marks the message unread again.
    EXPECT_EQ(f.MarkMessagesRead({id}, false), srOk);
    EXPECT_EQ(store.messageState(id), stUnread | stFlagged);

    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
    f.OnProgress = [&](std::uint32_t c, std::uint32_t m) { progress.emplace_back(c, m); };
    EXPECT_EQ(f.DeleteMessage(id), srOk);
    // The message was not in Deleted, so deleting it moves it there and the id stays valid.
    EXPECT_EQ(store.folderOfMessage(id), deleted); // outside Deleted a delete is a move
    // One message deleted gives a single progress report of 1 of 1.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}}));
    // The id now belongs to Deleted, so a delete through the Inbox reports srNotFound.
    EXPECT_EQ(f.DeleteMessageList({id}), srNotFound); // not in this folder any more

    try {
        // The properties go into a temporary record, because only the thrown message is checked.
        f.GetMessageProps(id, *std::make_unique<MESSAGEPROPS>());
        FAIL() << "no error";
    } catch (const EOutlookError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Can not get message properties %1 = Id message").arg(id));
    }
    store.failNext("Folder.SaveMessage");
    data.seek(0);
    try {
        f.OESaveMessage(data, flags);
        FAIL() << "no error";
    } catch (const EOutlookError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Error creating new message"));
    }
    f.OEOpenFolder(FOLDERID_NONE);
    FOLDERPROPS props;
    // With no folder open, asking for the current folder's properties throws.
    EXPECT_THROW(f.GetCurrentFolderProps(props), EOutlookError);
}

TEST_F(StoreAccess, FolderOperationsReportFailureAsValues)
{
    TOEFolder f;
    const TFolderId made = f.CreateFolder(work, QStringLiteral("Reports"));
    EXPECT_GT(made, 0);
    EXPECT_EQ(f.FindParentFolder(made), work);
    // A second folder with the same name under the same parent is refused with FOLDERID_NONE.
    EXPECT_EQ(f.CreateFolder(work, QStringLiteral("Reports")), FOLDERID_NONE);
    EXPECT_TRUE(f.RenameFolder(made, QStringLiteral("Berichte")));
    EXPECT_EQ(store.folderName(made), "Berichte");
    // Work cannot be moved into Projects, because Projects lies inside it.
    EXPECT_EQ(f.MoveFolder(work, projects), srFail); // into its own sub-folder
    EXPECT_EQ(f.MoveFolder(made, archive), srOk);
    EXPECT_EQ(f.DeleteFolder(made), srOk);
    // The first delete of a folder outside Deleted moves it into Deleted.
    EXPECT_EQ(f.FindParentFolder(made), deleted);
    // The second delete, from inside Deleted, removes it for good.
    EXPECT_EQ(f.DeleteFolder(made), srOk);
    EXPECT_FALSE(f.FolderExists(made));
    // A third delete finds nothing and reports srNotFound.
    EXPECT_EQ(f.DeleteFolder(made), srNotFound);
    // The Inbox cannot be deleted.
    EXPECT_EQ(f.DeleteFolder(inbox), srFail);
    EXPECT_TRUE(f.CompactAll());
    FOLDERPROPS p;
    EXPECT_EQ(f.GetFolderProps(archive, p), srOk);
    EXPECT_EQ(p.szName, "Archive");
}

// A folder move or delete the store refuses answers the store's own reason, so that the user
// hears whether the disk is full or the folder is gone, and the folder stays where it was.
TEST_F(StoreAccess, ARefusedFolderMoveOrDeleteTellsTheStoresReason)
{
    TOEFolder f;
    for (TStoreResult Reason : {srIoError, srNotFound, srInUse}) {
        SCOPED_TRACE(int(Reason));
        // The injected reason must come back unchanged from both the move and the delete, and
        // Projects must stay under Work after each.
        store.failNext("Namespace.MoveFolder", Reason);
        EXPECT_EQ(f.MoveFolder(projects, archive), Reason);
        EXPECT_EQ(f.FindParentFolder(projects), work);
        store.failNext("Namespace.DeleteFolder", Reason);
        EXPECT_EQ(f.DeleteFolder(projects), Reason);
        EXPECT_EQ(f.FindParentFolder(projects), work);
    }
}

TEST_F(StoreAccess, InitializeFailureRaises)
{
    // failAlways makes every Initialize fail, so the constructor itself throws.
    store.failAlways("Namespace.Initialize");
    try {
        TOEFolder f;
        FAIL() << "no error";
    } catch (const EOutlookError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Can not Initialize"));
    }
}

TEST_F(StoreAccess, RegistrationsFollowTheNotifyWindow)
{
    TOEFolder f;
    TStoreNotifyWindow first(&f), second(&f);
    f.OESetNotifyWindow(&first);
    // Setting a window registers a store-wide receiver, counted under FOLDERID_NONE.
    EXPECT_EQ(store.receivers(FOLDERID_NONE), 1);
    f.OEOpenFolder(work);
    EXPECT_EQ(store.receivers(work), 1);
    // Changing windows moves both registrations, so each count stays at one.
    f.OESetNotifyWindow(&second);
    EXPECT_EQ(store.receivers(FOLDERID_NONE), 1);
    EXPECT_EQ(store.receivers(work), 1);
    store.resetCalls();
    // Setting the same window again must make no store call.
    f.OESetNotifyWindow(&second); // the same: nothing
    EXPECT_EQ(store.totalCalls(), 0);
    // A null window removes both the store-wide and the folder registrations.
    f.OESetNotifyWindow(nullptr);
    EXPECT_EQ(store.receivers(FOLDERID_NONE), 0);
    EXPECT_EQ(store.receivers(work), 0);

    f.OESetNotifyWindow(&first);
    store.failNext("Folder.RegisterNotification");
    // A failed folder registration makes the open throw, and no folder is left open.
    EXPECT_THROW(f.OEOpenFolder(archive), EOutlookError);
    EXPECT_EQ(f.FolderId(), FOLDERID_NONE);
}

TEST_F(StoreAccess, DestructorNeverThrows)
{
    auto f = std::make_unique<TOEFolder>();
    TStoreNotifyWindow window(f.get());
    f->OESetNotifyWindow(&window);
    f->OEOpenFolder(work);
    // Both unregister calls fail during destruction, yet the failures must not escape the
    // destructor.
    store.failAlways("Folder.UnregisterNotification");
    store.failAlways("Namespace.UnregisterNotification");
    EXPECT_NO_THROW(f.reset());
}

TEST_F(StoreAccess, RenameNoticeForTheOpenFolderRefreshesBeforeTheEvent)
{
    TOEFolder f;
    TStoreNotifyWindow window(&f);
    f.OESetNotifyWindow(&window);
    f.OEOpenFolder(projects);
    std::vector<std::pair<int, QString>> seen;
    f.OnFolderNotify = [&](std::uint8_t Kind, TFolderId, TFolderId) { seen.emplace_back(Kind, f.FolderName()); };

    store.renameFolderQuietly(projects, "Projekte");
    // A counts-only notice does not re-read the folder, so its event still sees the old name
    // "Projects".
    store.postFolderNotice(fnUnreadChanged, projects, projects); // counts: the name is not read
    // A rename notice for the open folder re-reads the name before its event fires, so the event
    // sees "Projekte".
    store.postFolderNotice(fnRenamed, projects, projects);
    store.renameFolderQuietly(archive, "Old");
    // A rename of another folder leaves the open folder's name unchanged.
    store.postFolderNotice(fnRenamed, archive, archive);         // another folder
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[0], std::make_pair(int(fnUnreadChanged), QStringLiteral("Projects")));
    EXPECT_EQ(seen[1], std::make_pair(int(fnRenamed), QStringLiteral("Projekte")));
    EXPECT_EQ(seen[2], std::make_pair(int(fnRenamed), QStringLiteral("Projekte")));
}

TEST_F(StoreAccess, AFailedRefreshKeepsWhatIsKnown)
{
    TOEFolder f;
    TStoreNotifyWindow window(&f);
    f.OESetNotifyWindow(&window);
    f.OEOpenFolder(projects);
    int events = 0;
    f.OnFolderNotify = [&](std::uint8_t, TFolderId, TFolderId) { ++events; };
    // The properties read on the next notice fails.
    store.failNext("Folder.GetFolderProperties");
    store.postFolderNotice(fnProperties, projects, projects);
    ASSERT_TRUE(waitUntil([&] { return events == 1; }));
    // The failed read leaves the id, name and parent as they were, rather than taking them from an
    // empty record.
    EXPECT_EQ(f.FolderId(), projects); // not the empty record's id
    EXPECT_EQ(f.FolderName(), QStringLiteral("Projects"));
    EXPECT_EQ(f.ParentId(), work);
}

TEST_F(StoreAccess, MessageNoticesReachTheEvents)
{
    TOEFolder f;
    TStoreNotifyWindow window(&f);
    f.OESetNotifyWindow(&window);
    f.OEOpenFolder(inbox);
    std::vector<TMessageId> added, removed, read, unread;
    std::vector<TFolderId> gone;
    f.OnNewMessage = [&](TOEFolder *Sender, MESSAGEPROPS &P) {
        EXPECT_EQ(Sender, &f);
        added.push_back(P.dwMessageId);
    };
    f.OnMessagesDeleted = [&](TOEFolder *, const std::vector<TMessageId> &Ids) { removed = Ids; };
    f.OnMarkedRead = [&](TOEFolder *, const std::vector<TMessageId> &Ids) { read = Ids; };
    f.OnMarkedUnread = [&](TOEFolder *, const std::vector<TMessageId> &Ids) { unread = Ids; };
    f.OnFolderDeleted = [&](TOEFolder *, TFolderId Id) { gone.push_back(Id); };

    const TMessageId a = store.addMessage(inbox, "a"), b = store.addMessage(inbox, "b");
    const TMessageId vanished = store.addMessage(inbox, "c");
    store.removeMessageQuietly(vanished);
    // The message was removed before its notice is handled, so it must give no new-message event.
    store.postMessageNotice(WM_NEWMSGS, inbox, {vanished}); // gone by the time it is handled
    store.postMessageNotice(WM_NEWMSGS, inbox, {a});
    store.postMessageNotice(WM_MARKEDASREAD, inbox, {a, b});
    store.postMessageNotice(WM_MARKEDASUNREAD, inbox, {b});
    store.postMessageNotice(WM_DELETEMSGS, work, {a}); // about a folder this object has not open
    // Ids reach the callback in the order the notice gives them, here b before a.
    store.postMessageNotice(WM_DELETEMSGS, inbox, {b, a});
    store.postMessageNotice(WM_DELETEFOLDER, inbox, {});
    // The folder-deleted notice is posted last, so waiting for it means the earlier notices have
    // been handled.
    ASSERT_TRUE(waitUntil([&] { return !gone.empty(); }));
    EXPECT_EQ(added, std::vector<TMessageId>{a});
    EXPECT_EQ(read, (std::vector<TMessageId>{a, b}));
    EXPECT_EQ(unread, std::vector<TMessageId>{b});
    EXPECT_EQ(removed, (std::vector<TMessageId>{b, a}));
    EXPECT_EQ(gone, std::vector<TFolderId>{inbox});
    // No handler error may have been queued while these notices were delivered.
    EXPECT_EQ(ThreadManager()->ErrorCount(), 0);
}

TEST_F(StoreAccess, AnErrorInAHandlerIsQueuedNotThrownIntoTheEventLoop)
{
    TOEFolder f;
    TStoreNotifyWindow window(&f);
    f.OESetNotifyWindow(&window);
    f.OnFolderNotify = [](std::uint8_t, TFolderId, TFolderId) { throw EOutlookError(QStringLiteral("boom")); };
    QString drained;
    // Pending messages are drained first, so the one popped below is the handler's own error.
    while (ThreadManager()->PopMessage(drained)) {
    }
    store.postFolderNotice(fnNewFolder, work, work);
    // The handler's exception is counted by the thread manager rather than thrown out of the event
    // loop.
    ASSERT_TRUE(waitUntil([&] { return ThreadManager()->ErrorCount() == 1; }));
    QString text;
    ASSERT_TRUE(ThreadManager()->PopMessage(text));
    EXPECT_EQ(text, QStringLiteral("boom"));
}

} // namespace
