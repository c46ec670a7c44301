// The store message list over the in-memory store, with its parser thread.
#include "store/OEItems.h"

#include "applib/ExtStreams.h"
#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "platform/FakeMailStore.h"
#include "store/MboxFiles.h"
#include "store/ParserThread.h"
#include "applib/VirtualListViewWidgets.h"
#include "support/BoxAnswers.h"
#include "support/StoreListRest.h"
#include "support/StoreNotices.h"
#include "support/ThreadGate.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace testenv;

namespace {

QByteArray Message(int N)
{
    return QStringLiteral("From: Sender %1 <s%1@example.org>\nSubject: message %1\nDate: Mon, 05 Feb 2024 09:%2:00 +0000\n\n"
                          "body %1\n")
        .arg(N)
        .arg(N % 60, 2, 10, QLatin1Char('0'))
        .toUtf8();
}

class StoreList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        store.install();
        work = store.addFolder(FOLDERID_ROOT, "Work");
        projects = store.addFolder(work, "Projects");
        archive = store.addFolder(FOLDERID_ROOT, "Archive");
        old = store.addFolder(deleted, "Old");
        for (int I = 1; I <= 5; ++I)
            workIds.push_back(store.addMessage(projects, Message(I), I % 2 ? std::uint32_t(stUnread) : 0u));
    }

    // Opens Folder through the event loop and waits until its rows are in place.
    void Open(TOeMesgItems &List, TFolderId Folder)
    {
        List.SetFolderId(Folder);
        ASSERT_TRUE(waitUntil([&] { return List.FolderId() == Folder && !List.Loading(); }));
        ASSERT_TRUE(List.Parser()->WaitFinished(30000));
    }

    static std::set<std::uint32_t> Ids(TOeMesgItems &List)
    {
        std::set<std::uint32_t> R;
        TReadLock L(List);
        for (int I = 0; I < List.Count(); ++I)
            R.insert(List.Items(I)->Id());
        return R;
    }
    // The store ids of these rows.
    static std::vector<TMessageId> RowIds(TOeMesgItems &List, const std::vector<int> &Rows)
    {
        std::vector<TMessageId> R;
        TReadLock L(List);
        for (int Row : Rows)
            R.push_back(static_cast<TMessageId>(List.Items(Row)->Id()));
        return R;
    }
    static std::set<std::uint32_t> Expected(const std::vector<TMessageId> &Ids)
    {
        return std::set<std::uint32_t>(Ids.begin(), Ids.end());
    }

    TFakeMailStore store;
    TFolderId work = -1, projects = -1, archive = -1, old = -1;
    const TFolderId inbox = 1, deleted = 4;
    std::vector<TMessageId> workIds;
};

} // namespace

TEST_F(StoreList, LoadsAFolderWithItsStateAndCounts)
{
    TOeMesgItems List;
    std::vector<TFolderId> Changed;
    List.OnFolderChanged = [&](TOeMesgItems *L) { Changed.push_back(L->FolderId()); };
    Open(List, projects);
    EXPECT_EQ(Ids(List), Expected(workIds));
    EXPECT_EQ(List.Title(), QStringLiteral("Projects"));
    EXPECT_EQ(List.FolderKind(), 6);
    EXPECT_EQ(List.UnreadCount(), 3);
    EXPECT_EQ(Changed, std::vector<TFolderId>{projects});
    {
        TReadLock L(List);
        auto *Row = static_cast<TOeMesgItem *>(List.Items(0));
        EXPECT_TRUE(Row->Subject.startsWith(QStringLiteral("message ")));
        EXPECT_EQ(Row->Size, store.messageData(static_cast<TMessageId>(Row->Id())).size());
    }
    Open(List, deleted);
    EXPECT_EQ(List.FolderKind(), 4);
    EXPECT_TRUE(Ids(List).empty());
}

TEST_F(StoreList, AFolderThatIsGoneOpensTheParentOrTheInbox)
{
    TOeMesgItems List;
    Open(List, projects);
    const TFolderId Gone = store.addFolder(archive, "Gone");
    store.removeFolderQuietly(Gone);

    List.SetFolderId(Gone);
    EXPECT_EQ(List.FolderId(), projects); // nothing happens before the event loop turns
    ASSERT_TRUE(waitUntil([&] { return List.FolderId() == work && !List.Loading(); }));

    // From a top-level folder the parent is the root, which is no folder: the Inbox.
    List.SetFolderId(Gone);
    ASSERT_TRUE(waitUntil([&] { return List.FolderId() == inbox && !List.Loading(); }));
    List.SetFolderId(FOLDERID_NONE);
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.FolderId(), inbox);
}

// A posted switch whose folder cannot be opened: the user sees the store's error in a box, the
// list no longer shows the old folder's rows as if they were the new one's, and the next switch
// (to that folder too) is carried out.
TEST_F(StoreList, AFolderSwitchThatFailsShowsTheErrorAndTheNextSwitchWorks)
{
    testenv::TBoxAnswers Boxes;
    TOeMesgItems List;
    Open(List, projects);
    ASSERT_EQ(List.Count(), 5);

    store.failNext("Namespace.OpenFolder", srIoError);
    List.SetFolderId(archive);
    ASSERT_TRUE(waitUntil([&] { return !Boxes.Texts.isEmpty(); }));
    EXPECT_EQ(Boxes.Texts, QStringList{LangFormat(QStringLiteral("StoreAccess"), QStringLiteral("FolderNotFound"), {archive})});
    EXPECT_EQ(List.Count(), 0);
    EXPECT_TRUE(List.Title().isEmpty());
    EXPECT_EQ(List.FolderKind(), 0);
    EXPECT_FALSE(List.Loading());
    QString Error;
    EXPECT_FALSE(ThreadManager()->PopMessage(Error)) << Error.toStdString();

    Open(List, archive);
    EXPECT_EQ(List.Title(), QStringLiteral("Archive"));
    Open(List, projects);
    EXPECT_EQ(Ids(List), Expected(workIds));
    EXPECT_EQ(Boxes.Texts.size(), 1);
}

TEST_F(StoreList, TheLastFolderAskedForWins)
{
    TOeMesgItems List;
    Open(List, projects);
    List.SetFolderId(archive);
    List.SetFolderId(projects); // back before the switch happened
    List.SetFolderId(work);
    ASSERT_TRUE(waitUntil([&] { return List.FolderId() == work && !List.Loading(); }));
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.FolderId(), work);
    EXPECT_TRUE(Ids(List).empty());
}

TEST_F(StoreList, DeleteAsksOnlyInsideDeletedAndRowsGoWithTheNotice)
{
    TOeMesgItems List;
    int Asked = 0;
    bool Answer = false;
    List.OnConfirmDelete = [&](TOeMesgItems *) {
        ++Asked;
        return Answer;
    };
    Open(List, projects);
    ASSERT_TRUE(List.DeleteMessages(RowIds(List, {0, 2})));
    EXPECT_EQ(Asked, 0);
    EXPECT_EQ(List.Count(), 5); // the rows wait for the store's notice
    ASSERT_TRUE(waitUntil([&] { return List.Count() == 3; }));
    EXPECT_EQ(store.messagesIn(deleted).size(), 2u); // moved to Deleted

    Open(List, deleted);
    ASSERT_EQ(List.Count(), 2);
    EXPECT_FALSE(List.DeleteMessages(RowIds(List, {0})));
    EXPECT_EQ(Asked, 1);
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(store.messagesIn(deleted).size(), 2u);
    Answer = true;
    ASSERT_TRUE(List.DeleteMessages(RowIds(List, {0, 1})));
    EXPECT_EQ(Asked, 2);
    ASSERT_TRUE(waitUntil([&] { return List.Count() == 0; }));
    EXPECT_TRUE(store.messagesIn(deleted).empty());

    // Inside a folder below Deleted too.
    store.addMessage(old, Message(9));
    Open(List, old);
    Answer = false;
    EXPECT_FALSE(List.DeleteMessages(RowIds(List, {0})));
    EXPECT_EQ(Asked, 3);
}

// A delete the store refuses is no silent "nothing deleted": the error carries the store's
// reason and says it in words, whichever way the rows are deleted.
TEST_F(StoreList, ARefusedDeleteTellsTheStoresReason)
{
    TOeMesgItems List;
    Open(List, projects);
    for (TStoreResult Reason : {srIoError, srNotFound}) {
        SCOPED_TRACE(int(Reason));
        const QString Text = LangFormat(QStringLiteral("StoreAccess"), QStringLiteral("DeleteFailed"),
                                        {StoreResultText(Reason)});
        for (bool ByRows : {true, false}) {
            store.failNext("Folder.DeleteMessages", Reason);
            try {
                if (ByRows)
                    List.DeleteMessages(RowIds(List, {0, 1}));
                else
                    List.DeleteMessage(0);
                ADD_FAILURE() << "no error";
            } catch (const EOutlookError &E) {
                EXPECT_EQ(E.Result(), Reason);
                EXPECT_EQ(E.Message(), Text);
            }
        }
    }
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.Count(), 5);
    EXPECT_EQ(store.messagesIn(projects).size(), 5u);
}

// The user selects two messages in the list view; a worker (the parser thread placing a new
// message) inserts a row above them before the view has taken the new count. Deleting what the
// user selected deletes those two messages: the view hands over the items it saw selected, and
// the list deletes by store id, never by a row number that now points one row higher.
TEST_F(StoreList, DeletingTheSelectionAfterAWorkerInsertedARowAboveDeletesTheSelectedMessages)
{
    TOeMesgItems List;
    Open(List, projects);
    TVirtualListView View(nullptr, nullptr);
    View.Columns().Add()->SetCaption(QStringLiteral("Subject"));
    View.SetItems(&List, false);
    View.SetMultiSelect(true);
    ASSERT_EQ(View.ItemCount(), 5);
    for (int Row : {1, 3})
        View.selectionModel()->select(View.model()->index(Row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const std::vector<TMessageId> Chosen = RowIds(List, {1, 3});

    std::thread Worker([&] {
        auto *Row = static_cast<TOeMesgItem *>(List.CreateItem());
        Row->SetId(0x7fff0000u); // no message of the store
        TUpdateLock Bracket(List);
        List.Insert(0, Row);
    });
    Worker.join();
    ASSERT_EQ(List.Count(), 6);
    ASSERT_EQ(View.ItemCount(), 5) << "the view has not taken the count yet";

    std::vector<TMessageId> Selected;
    for (std::uint32_t Id : View.SelectedIds())
        Selected.push_back(static_cast<TMessageId>(Id));
    EXPECT_EQ(Selected, Chosen);
    ASSERT_TRUE(List.DeleteMessages(Selected));
    ASSERT_TRUE(waitUntil([&] { return store.messagesIn(deleted).size() == 2; }));
    const std::vector<TMessageId> Moved = store.messagesIn(deleted);
    EXPECT_EQ(std::set<TMessageId>(Moved.begin(), Moved.end()), std::set<TMessageId>(Chosen.begin(), Chosen.end()));
    ASSERT_TRUE(waitUntil([&] { return List.Count() == 4; }));
    for (TMessageId Id : Chosen)
        EXPECT_EQ(List.IndexOfId(static_cast<std::uint32_t>(Id)), -1);

    // Ids that are no rows of the list are not deleted.
    EXPECT_FALSE(List.DeleteMessages({Chosen[0], TMessageId(123456)}));
}

TEST_F(StoreList, CountersFollowMarkingAndDeleting)
{
    TOeMesgItems List;
    Open(List, projects);
    ASSERT_EQ(List.UnreadCount(), 3);
    TOEFolders Other;
    Other.OEOpenFolder(projects);
    ASSERT_EQ(Other.MarkMessagesRead({workIds[0], workIds[2]}, true), srOk);
    ASSERT_TRUE(waitUntil([&] { return List.UnreadCount() == 1; }));
    ASSERT_EQ(Other.MarkMessagesRead({workIds[1]}, false), srOk);
    ASSERT_TRUE(waitUntil([&] { return List.UnreadCount() == 2; }));
    ASSERT_EQ(Other.DeleteMessageList({workIds[1], workIds[4]}), srOk);
    ASSERT_TRUE(waitUntil([&] { return List.Count() == 3; }));
    EXPECT_EQ(List.UnreadCount(), 0);
}

TEST_F(StoreList, ANoticeAboutAQueuedOrParsingRowMakesNoSecondRow)
{
    TOeMesgItems List;
    TThreadGate Gate; // holds the parser thread inside its first row
    List.OnRowRead = [&](const TMesgHeaderFields &) { Gate.Arrive(); };
    List.Folders().OEOpenFolder(projects);
    // A message that arrived just before the load: its notice is handled inside the load's
    // event pump, before the enumeration reaches it.
    store.postMessageNotice(WM_NEWMSGS, projects, {workIds.back()});
    List.Load();
    ASSERT_TRUE(Gate.WaitArrived(1, std::chrono::seconds(30)));
    // Now one row is being parsed and the others wait in the queue; notices about both kinds.
    store.postMessageNotice(WM_NEWMSGS, projects, {workIds[0], workIds[3]});
    deliverPosted();
    Gate.Open();
    ASSERT_TRUE(List.Parser()->WaitFinished(30000));
    ASSERT_TRUE(waitUntil([&] { return List.Parser()->QueuedCount() == 0 && List.Count() >= 5; }));
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.Count(), 5);
    EXPECT_EQ(Ids(List), Expected(workIds));
}

// Read and unread notices that arrive while the rows are still with the parser (queued, or
// being parsed) reach those rows: they are placed with the store's state of now, and counted so.
TEST_F(StoreList, MarkingReachesRowsStillWithTheParser)
{
    TOeMesgItems List;
    TThreadGate Gate; // holds the parser thread inside its first row
    List.OnRowRead = [&](const TMesgHeaderFields &) { Gate.Arrive(); };
    List.Folders().OEOpenFolder(projects);
    List.Load();
    ASSERT_TRUE(Gate.WaitArrived(1, std::chrono::seconds(30)));
    EXPECT_EQ(List.Count(), 0); // every row is queued or being parsed
    // Another window marks: the odd messages were unread, the even ones read.
    TOEFolders Other;
    Other.OEOpenFolder(projects);
    ASSERT_EQ(Other.MarkMessagesRead({workIds[0], workIds[2], workIds[4]}, true), srOk);
    ASSERT_EQ(Other.MarkMessagesRead({workIds[1]}, false), srOk);
    deliverPosted(); // the store's notices of the marks, while the rows are with the parser
    Gate.Open();
    ASSERT_TRUE(List.Parser()->WaitFinished(30000));
    ASSERT_TRUE(waitUntil([&] { return List.Parser()->QueuedCount() == 0 && List.Count() == 5; }));
    EXPECT_EQ(List.UnreadCount(), 1);
    TReadLock L(List);
    for (int I = 0; I < List.Count(); ++I) {
        const auto *Row = static_cast<TOeMesgItem *>(List.Items(I));
        const bool StoreUnread = store.messageState(static_cast<TMessageId>(Row->Id())) & stUnread;
        EXPECT_EQ(bool(Row->Flags & mfUnread), StoreUnread) << Row->Id();
    }
}

// A deletion notice that arrives while rows are still with the parser (queued, or being read)
// reaches them: they are never placed. (A row the row cache gives is placed without a look at
// its file, so only the notice can keep it out.)
TEST_F(StoreList, DeletionNoticesReachRowsStillWithTheParser)
{
    TOeMesgItems List;
    TThreadGate Gate; // holds the parser thread inside its first row
    List.OnRowRead = [&](const TMesgHeaderFields &) { Gate.Arrive(); };
    List.Folders().OEOpenFolder(projects);
    List.Load();
    ASSERT_TRUE(Gate.WaitArrived(1, std::chrono::seconds(30)));
    EXPECT_EQ(List.Count(), 0); // every row is queued or being parsed
    // The messages are still in the store: only the notice tells.
    List.MessagesDeleted({workIds[0], workIds[3], workIds[4]});
    Gate.Open();
    ASSERT_TRUE(List.Parser()->WaitFinished(30000));
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(Ids(List), Expected({workIds[1], workIds[2]}));
}

TEST_F(StoreList, ReplacingAMessageKeepsOneRowWithItsIdAndState)
{
    const TMessageId Flagged = store.addMessage(projects, Message(7), stFlagged | stReplied | 0x0040);
    TOeMesgItems List;
    Open(List, projects);
    TOeMesgItem *Row = nullptr;
    {
        TReadLock L(List);
        Row = static_cast<TOeMesgItem *>(List.Items(List.IndexOfId(static_cast<std::uint32_t>(Flagged))));
    }
    const QByteArray NewText = "From: Sender 7 <s7@example.org>\nSubject: edited\n\nnew body\n";
    TFastMemoryStream Text;
    Text.WriteBuffer(NewText.constData(), NewText.size());
    Row->ReplaceMessage(Text);

    ASSERT_TRUE(waitUntil([&] {
        TReadLock L(List);
        return Row->Subject == QStringLiteral("edited");
    }));
    ASSERT_TRUE(listAtRest(List)); // the store's notice about the message's new text
    EXPECT_EQ(static_cast<TMessageId>(Row->Id()), Flagged);
    EXPECT_EQ(List.Count(), 6);
    EXPECT_EQ(List.IndexOfId(static_cast<std::uint32_t>(Flagged)), List.IndexOf(Row));
    EXPECT_EQ(Row->Flags & mfSourceFlags, mfFlagged | mfReplied);
    EXPECT_EQ(store.messageState(Flagged), std::uint32_t(stFlagged | stReplied | 0x0040));
    EXPECT_EQ(store.messageData(Flagged), NewText);
    EXPECT_EQ(store.messagesIn(projects).size(), 6u);
    EXPECT_TRUE(store.messagesIn(deleted).empty());

    // From the row's own stream: stored as it is, not copied onto itself.
    auto Own = std::make_shared<TFastMemoryStream>();
    Own->WriteBuffer(NewText.constData(), NewText.size() - 1);
    Row->SetStream(Own);
    Row->ReplaceMessage(*Own);
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(store.messageData(static_cast<TMessageId>(Row->Id())), NewText.left(NewText.size() - 1));
    EXPECT_EQ(List.Count(), 6);
}

TEST_F(StoreList, AReplacementTheStoreRefusesLeavesTheOldMessage)
{
    TOeMesgItems List;
    Open(List, projects);
    TOeMesgItem *Row = nullptr;
    {
        TReadLock L(List);
        Row = static_cast<TOeMesgItem *>(List.Items(0));
    }
    const std::uint32_t OldId = Row->Id();
    const QByteArray OldText = store.messageData(static_cast<TMessageId>(OldId));
    TFastMemoryStream Text;
    Text.WriteBuffer("Subject: x\n\ny\n", 14);
    store.failNext("Folder.ReplaceMessage", srIoError);
    try {
        Row->ReplaceMessage(Text);
        ADD_FAILURE() << "no error";
    } catch (const EOutlookError &E) {
        EXPECT_EQ(E.Result(), srIoError);
    }
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(Row->Id(), OldId);
    EXPECT_FALSE(Row->ReplacePending);
    EXPECT_EQ(store.messagesIn(projects).size(), 5u); // never twice
    EXPECT_EQ(store.messageData(static_cast<TMessageId>(OldId)), OldText);
    EXPECT_EQ(List.Count(), 5);
}

TEST_F(StoreList, AStoredStreamBecomesOneRow)
{
    TOeMesgItems List;
    Open(List, projects);
    TFastMemoryStream Text;
    const QByteArray Bytes = Message(42);
    Text.WriteBuffer(Bytes.constData(), Bytes.size());
    Text.SetPosition(0);
    TMesgItem *Row = List.AddFromStream(Text);
    ASSERT_NE(Row, nullptr);
    EXPECT_EQ(Row->Subject, QStringLiteral("message 42"));
    EXPECT_EQ(store.messageData(static_cast<TMessageId>(Row->Id())), Bytes);
    EXPECT_TRUE(Row->Flags & mfUnread);
    EXPECT_FALSE(Row->RawStream()); // the text lives in the store
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.Count(), 6);
    // A row's text goes at the stream's position, after what the stream holds.
    Text.Seek(0, soEnd);
    Row->WriteRawMessage(Text);
    EXPECT_EQ(Text.Size(), 2 * Bytes.size());

    // A row of another kind of list is stored too, not only shown.
    TMesgItems Plain;
    TFastMemoryStream Other;
    Other.WriteBuffer(Bytes.constData(), Bytes.size());
    Other.SetPosition(0);
    TMesgItem *Loose = Plain.AddFromStream(Other);
    List.AddFromItem(Loose);
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.Count(), 7);
    EXPECT_EQ(store.messagesIn(projects).size(), 7u);

    // A row of another store list is copied in the store.
    TOeMesgItems Second;
    Open(Second, work);
    {
        TReadLock L(List);
        Second.AddFromItem(static_cast<TMesgItem *>(List.Items(0)));
    }
    ASSERT_TRUE(waitUntil([&] { return Second.Count() == 1; }));
    EXPECT_EQ(store.messagesIn(work).size(), 1u);
}

TEST_F(StoreList, TheOpenFolderDeletedOpensItsParent)
{
    TOeMesgItems List;
    Open(List, projects);
    TOEFolders Other;
    store.removeFolderQuietly(projects);
    store.postMessageNotice(WM_DELETEFOLDER, projects, {});
    ASSERT_TRUE(waitUntil([&] { return List.FolderId() == work && !List.Loading(); }));
    EXPECT_EQ(List.Count(), 0);
}

TEST_F(StoreList, AnMboxImportTheStoreRefusesOrTheUserStopsLeavesTheFolderAsItWas)
{
    TOeMesgItems List;
    Open(List, projects);
    ASSERT_EQ(List.Count(), 5);
    TFastMemoryStream Mbox;
    {
        TMboxWriter Writer(Mbox);
        for (int I = 11; I <= 13; ++I) {
            const QByteArray Text = Message(I);
            Writer.WriteMessage(QStringLiteral("s@example.org"), QDateTime::currentDateTimeUtc(), Text.constData(),
                                Text.size());
        }
        Writer.Flush();
    }
    const QString Name = QStringLiteral("three.mbox");
    const std::vector<TMessageId> Before = store.messagesIn(projects);
    QString Error;
    while (ThreadManager()->PopMessage(Error)) {
    }
    const auto Import = [&] {
        Mbox.SetPosition(0);
        int Imported = -1;
        const bool Ok = ImportMbox(List, Mbox, Name, false, &Imported);
        EXPECT_EQ(Imported, Ok ? 3 : 0);
        return Ok;
    };

    // The store refuses the move into the folder once all three are staged.
    store.failNext("Import.Commit");
    EXPECT_FALSE(Import());
    ASSERT_TRUE(ThreadManager()->PopMessage(Error));
    EXPECT_EQ(Error, LangText(QStringLiteral("StoreAccess"), QStringLiteral("CreateMessage")) + QStringLiteral("\r\n")
                         + LangFormat(QStringLiteral("MboxFiles"), QStringLiteral("NoneImported"), {3}));
    EXPECT_EQ(store.messagesIn(projects), Before);
    EXPECT_EQ(store.stagedMessages(), 0);

    // The store refuses the first message.
    store.failNext("Import.SaveMessage");
    EXPECT_FALSE(Import());
    EXPECT_TRUE(ThreadManager()->PopMessage(Error));
    EXPECT_EQ(store.messagesIn(projects), Before);
    EXPECT_EQ(store.stagedMessages(), 0);

    // Stopped between messages (the program quits): nothing stored, nothing to tell.
    TMesgItems::SetApplicationTerminating(true);
    EXPECT_FALSE(Import());
    TMesgItems::SetApplicationTerminating(false);
    EXPECT_FALSE(ThreadManager()->PopMessage(Error));
    EXPECT_EQ(store.messagesIn(projects), Before);
    EXPECT_EQ(store.stagedMessages(), 0);
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.Count(), 5);

    // Then the whole file: three new rows, each once.
    EXPECT_TRUE(Import());
    EXPECT_EQ(store.messagesIn(projects).size(), Before.size() + 3);
    EXPECT_TRUE(waitUntil([&] { return List.Count() == 8; }));
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.Count(), 8);
}
