// Store folders, favourites and the clipboard's store side over the in-memory store.
#include "store/OEItems.h"

#include "applib/ExtStreams.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "platform/FakeMailStore.h"
#include "platform/Registry.h"
#include "support/StoreNotices.h"
#include "support/BoxAnswers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace testenv;

using testenv::TBoxAnswers;

namespace {

class StoreFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Loading the English strings first makes StoreText return real texts, which the error-box
        // checks compare against and which one test asserts are not empty.
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        // The tests build TOEFolders, TOEFavorites and TOEClipboard without handing them the
        // store, yet read the results back from store, so install has to run before any of them is
        // made.
        store.install();
        // Root 0: Inbox 1, Outbox 2, Sent 3, Deleted 4, Drafts 5; then
        //   Work (Projects (Deep)), Archive, and Old inside Deleted.
        work = store.addFolder(FOLDERID_ROOT, "Work");
        projects = store.addFolder(work, "Projects");
        deep = store.addFolder(projects, "Deep");
        archive = store.addFolder(FOLDERID_ROOT, "Archive");
        // deleted is the fixed id 4 given in the fixture's fields, so Old sits one level inside
        // Deleted Items and IsInDeletedItems gets a nested case as well as the special folder
        // itself.
        old = store.addFolder(deleted, "Old");
    }

    // Returns entry Index of the "OutlookError" group in the loaded language; entries 0 and 1 are
    // the only ones the error-box checks expect.
    QString StoreText(int Index) { return LangText(QStringLiteral("OutlookError"), Index); }

    TFakeMailStore store;
    // Stay -1 until SetUp replaces them with the ids the fake store hands out.
    TFolderId work = -1, projects = -1, deep = -1, archive = -1, old = -1;
    // These are the fixed ids of the special folders as listed in SetUp.
    const TFolderId inbox = 1, deleted = 4;
};

} // namespace

// Each special folder type maps to its own kind, 1 to 5 in the order listed, and every other value
// maps to 6. This includes sfNotSpecial, the raw value 5 and 0x100.
TEST(FolderKind, OfEverySpecialType)
{
    const std::pair<std::int32_t, int> Rows[] = {{sfInbox, 1}, {sfOutbox, 2}, {sfSent, 3}, {sfDeleted, 4},
                                                 {sfDrafts, 5}, {sfNotSpecial, 6}, {5, 6}, {0x100, 6}};
    for (const auto &[Type, Kind] : Rows)
        EXPECT_EQ(FolderKindOf(Type), Kind) << Type;
}

// CanMoveFolder refuses a move into the folder itself or anywhere in its subtree, to its current
// parent (including root for a top-level folder), and any move of root or FOLDERID_NONE or to
// FOLDERID_NONE. Every other pair is allowed.
TEST_F(StoreFolders, WhereAFolderMayGo)
{
    TOEFolders f;
    const struct {
        TFolderId Id, NewParent;
        bool Can;
        const char *Why;
    } Rows[] = {
        {work, work, false, "into itself"},
        {work, projects, false, "into its child"},
        {work, deep, false, "into its grandchild"},
        {projects, work, false, "where it already is"},
        {work, FOLDERID_ROOT, false, "already at the top"},
        {projects, FOLDERID_ROOT, true, "to the top"},
        {projects, archive, true, "beside its parent"},
        {deep, work, true, "up a level"},
        {archive, deep, true, "into another tree"},
        {FOLDERID_ROOT, archive, false, "the root"},
        {FOLDERID_NONE, archive, false, "no folder"},
        {work, FOLDERID_NONE, false, "no target"},
    };
    for (const auto &R : Rows)
        EXPECT_EQ(f.CanMoveFolder(R.Id, R.NewParent), R.Can) << R.Why;
    // Every walk of the folder tree that the checks started must have been closed again.
    EXPECT_EQ(store.openEnumerations(), 0);
}

TEST_F(StoreFolders, DeletedItemsParentsAndSubtrees)
{
    TOEFolders f;
    EXPECT_TRUE(f.IsInDeletedItems(deleted));
    EXPECT_TRUE(f.IsInDeletedItems(old));
    EXPECT_FALSE(f.IsInDeletedItems(work));
    EXPECT_FALSE(f.IsInDeletedItems(inbox));
    EXPECT_TRUE(f.IsInSubtree(work, deep));
    EXPECT_FALSE(f.IsInSubtree(projects, work));
    // ParentOrInbox gives the parent unless it is root or the folder is unknown; in both of those
    // cases it falls back to inbox.
    EXPECT_EQ(f.ParentOrInbox(deep), projects);
    EXPECT_EQ(f.ParentOrInbox(work), inbox);  // the root is no folder to open
    EXPECT_EQ(f.ParentOrInbox(4711), inbox); // gone
    EXPECT_EQ(store.openEnumerations(), 0);
}

// PostOpenFolder only queues the switch, so FolderId keeps the folder opened directly until posted
// events are delivered. Then the switch happens and OnFolderOpened fires exactly once, with the
// sender already on the new folder.
TEST_F(StoreFolders, AFolderSwitchHappensWhenTheEventLoopGetsToIt)
{
    TOEFolders f;
    std::vector<TFolderId> Opened;
    f.OnFolderOpened = [&](TOEFolders *Sender, TFolderId Id) {
        EXPECT_EQ(Sender->FolderId(), Id);
        Opened.push_back(Id);
    };
    f.OEOpenFolder(work);
    f.PostOpenFolder(archive);
    EXPECT_EQ(f.FolderId(), work);
    EXPECT_TRUE(Opened.empty());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(f.FolderId(), archive);
    EXPECT_EQ(Opened, std::vector<TFolderId>{archive});
}

// Held switches wait, in the order they came, until let go; a connection gone meanwhile drops
// its own.
TEST_F(StoreFolders, HeldFolderSwitchesWaitUntilLetGo)
{
    TOEFolders f;
    std::vector<TFolderId> Opened;
    f.OnFolderOpened = [&](TOEFolders *, TFolderId Id) { Opened.push_back(Id); };
    auto gone = std::make_unique<TOEFolders>();
    bool goneOpened = false;
    gone->OnFolderOpened = [&](TOEFolders *, TFolderId) { goneOpened = true; };

    const TFolderId before = f.FolderId();
    // The hold is global rather than a member of f, so it catches the posts of both connections.
    HoldFolderOpens(true);
    f.PostOpenFolder(work);
    f.PostOpenFolder(archive);
    gone->PostOpenFolder(deep);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(Opened.empty());
    EXPECT_EQ(f.FolderId(), before);
    // Destroying this connection while its switch is held must drop that switch; 143 checks its
    // handler never ran.
    gone.reset();

    HoldFolderOpens(false);
    // Letting go does not open the folders at once; the switches are posted again and wait for the
    // next delivery.
    EXPECT_TRUE(Opened.empty()) << "a switch let go still waits for the event loop";
    QCoreApplication::sendPostedEvents();
    // Both held switches run in the order they were posted, so the later one, archive, is the
    // folder left open.
    EXPECT_EQ(Opened, (std::vector<TFolderId>{work, archive}));
    EXPECT_EQ(f.FolderId(), archive);
    EXPECT_FALSE(goneOpened);
}

TEST_F(StoreFolders, MessagesAsStreams)
{
    const QByteArray Text = "Subject: x\n\nbody\n";
    const TMessageId Id = store.addMessage(work, Text);
    TOEFolders f;
    TFastMemoryStream Mem;
    // Reading a message needs an open folder, even when the id exists in the store.
    EXPECT_FALSE(f.OpenMessageStream(Id, Mem)); // no folder open
    f.OEOpenFolder(work);
    ASSERT_TRUE(f.OpenMessageStream(Id, Mem));
    // The filled stream is left at position 0, so it can be read from the start without seeking.
    EXPECT_EQ(Mem.Position(), 0);
    QByteArray Got(static_cast<qsizetype>(Mem.Size()), '\0');
    Mem.ReadBuffer(Got.data(), Got.size());
    EXPECT_EQ(Got, Text);
    EXPECT_FALSE(f.OpenMessageStream(4711, Mem));

    // Saved from the stream's position on, unread.
    TFastMemoryStream In;
    In.WriteBuffer("junk", 4);
    In.WriteBuffer(Text.constData(), Text.size());
    // Position 4 skips the four bytes of "junk", so only Text is saved. The message lands in the
    // open folder, work, and is marked unread.
    In.SetPosition(4);
    const TMessageId New = f.SaveStream(In);
    EXPECT_EQ(store.messageData(New), Text);
    EXPECT_EQ(store.folderOfMessage(New), work);
    EXPECT_TRUE(store.messageState(New) & stUnread);
}

TEST_F(StoreFolders, CopyAndMoveMessagesAndTheirErrorBoxes)
{
    const TMessageId A = store.addMessage(work, "Subject: a\n\na\n");
    const TMessageId B = store.addMessage(work, "Subject: b\n\nb\n");
    TOEFolders f;
    f.OEOpenFolder(work);
    TBoxAnswers Boxes;

    // A copy leaves both messages in work and puts a copy with the same data in archive. A move
    // (true) changes the folder of B itself. Neither shows a box.
    ASSERT_TRUE(f.CopyMoveMessages({A}, archive, false));
    EXPECT_EQ(store.messagesIn(work).size(), 2u);
    ASSERT_EQ(store.messagesIn(archive).size(), 1u);
    EXPECT_EQ(store.messageData(store.messagesIn(archive)[0]), store.messageData(A));

    ASSERT_TRUE(f.CopyMoveMessages({B}, projects, true));
    EXPECT_EQ(store.folderOfMessage(B), projects);
    EXPECT_TRUE(Boxes.Texts.isEmpty());

    EXPECT_FALSE(f.CopyMoveMessages({A}, 4711, false));
    // failNext makes the next call of the named store method fail. Together with the unknown
    // target 4711 before it, exactly two boxes appear: StoreText(0), then StoreText(1).
    store.failNext("Namespace.CopyMoveMessages");
    EXPECT_FALSE(f.CopyMoveMessages({A}, archive, false));
    EXPECT_EQ(Boxes.Texts, (QStringList{StoreText(0), StoreText(1)}));
    EXPECT_FALSE(StoreText(0).isEmpty());
    EXPECT_NE(StoreText(0), StoreText(1));
}

TEST_F(StoreFolders, ImportTakesOnlyEmlFilesAndLeavesThemAsTheyWere)
{
    QTemporaryDir Dir;
    const auto Write = [&](const QString &Name, const QByteArray &Data) {
        QFile F(Dir.filePath(Name));
        EXPECT_TRUE(F.open(QIODevice::WriteOnly));
        F.write(Data);
        return F.fileName();
    };
    // Of four names, only one.eml and TWO.EML are imported, so the .eml test ignores case.
    // notes.txt is skipped, and missing.eml does not exist, which adds nothing and shows no box.
    const QStringList Files = {Write(QStringLiteral("one.eml"), "Subject: 1\n\n1\n"),
                               Write(QStringLiteral("notes.txt"), "not a message"),
                               Write(QStringLiteral("TWO.EML"), "Subject: 2\n\n2\n"),
                               Dir.filePath(QStringLiteral("missing.eml"))};
    TOEFolders f;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Progress;
    f.OnProgress = [&](std::uint32_t C, std::uint32_t M) { Progress.emplace_back(C, M); };
    EXPECT_EQ(f.ImportFiles(Files, archive), 2);
    std::vector<QByteArray> Stored;
    for (TMessageId Id : store.messagesIn(archive)) {
        Stored.push_back(store.messageData(Id));
        EXPECT_TRUE(store.messageState(Id) & stUnread);
    }
    EXPECT_EQ(Stored, (std::vector<QByteArray>{"Subject: 1\n\n1\n", "Subject: 2\n\n2\n"}));
    // OnProgress fires once per name given, kept or not: 4 calls, the last being (4, 4).
    EXPECT_EQ(Progress.size(), 4u);
    EXPECT_EQ(Progress.back(), std::make_pair(4u, 4u));
    // The directory still holds exactly the three written files, so importing neither deletes nor
    // adds files.
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files).size(), 3);

    // Cancelled after the first file.
    int Asked = 0;
    // The first ask returns false (1 > 1 fails) and the second returns true, so one.eml is
    // imported and the run stops before TWO.EML.
    f.OnCheckCancel = [&] { return ++Asked > 1; };
    EXPECT_EQ(f.ImportFiles(Files, projects), 1);
    f.OnCheckCancel = nullptr;

    // A store refusal shows the error and stops.
    TBoxAnswers Boxes;
    // The first save fails, one box with StoreText(1) appears, and the import stops. deep stays
    // empty even though TWO.EML was never tried.
    store.failNext("Folder.SaveMessage");
    EXPECT_EQ(f.ImportFiles(Files, deep), 0);
    EXPECT_EQ(Boxes.Texts, QStringList{StoreText(1)});
    EXPECT_TRUE(store.messagesIn(deep).empty());

    // Virtual files: a source without data is marked, the rest stored.
    QFile Contents(Files[0]);
    ASSERT_TRUE(Contents.open(QIODevice::ReadOnly));
    // a.eml has no source and is marked Failed. b.txt is skipped by its extension. c.Eml is stored
    // from the open file, so the count is 1.
    std::vector<TVirtualFile> Virtual = {{QStringLiteral("a.eml"), nullptr},
                                         {QStringLiteral("b.txt"), &Contents},
                                         {QStringLiteral("c.Eml"), &Contents}};
    EXPECT_EQ(f.ImportVirtualFiles(Virtual, work), 1);
    EXPECT_TRUE(Virtual[0].Failed);
    EXPECT_FALSE(Virtual[2].Failed);
}

// ---- favourites

namespace {

// Adds a registry file in a fresh temporary directory, used to save and load favourites through an
// ini filer.
class Favorites : public StoreFolders
{
protected:
    void SetUp() override
    {
        StoreFolders::SetUp();
        // An ASSERT in SetUp ends the test before Registry is used if the directory could not be
        // made.
        ASSERT_TRUE(Dir.isValid());
        Registry = std::make_unique<TRegistryFile>(Dir.filePath(QStringLiteral("registry.reg")));
    }

    void Save(TOEFavorites &F)
    {
        auto Filer = TIniFiler::CreateReg(*Registry, Key);
        Filer->SetReading(false);
        Filer->SetCurrentSection(QStringLiteral("Options"));
        F.DefineIniProperties(*Filer);
        // DefineIniProperties writes under its own subkey, Section, but must leave the filer's
        // current section as it found it.
        EXPECT_EQ(Filer->CurrentSection(), QStringLiteral("Options"));
    }
    void Load(TOEFavorites &F)
    {
        auto Filer = TIniFiler::CreateReg(*Registry, Key);
        Filer->SetReading(true);
        Filer->SetCurrentSection(QStringLiteral("Options"));
        F.DefineIniProperties(*Filer);
        EXPECT_EQ(Filer->CurrentSection(), QStringLiteral("Options"));
    }
    std::vector<TFolderId> Ids(TOEFavorites &F)
    {
        std::vector<TFolderId> R;
        for (int I = 0; I < F.Count(); ++I)
            R.push_back(F.FolderIds(I));
        return R;
    }
    // HotKeys(S) is the folder id held in slot S, or 0 when the slot is empty.
    std::vector<TFolderId> Slots(TOEFavorites &F)
    {
        std::vector<TFolderId> R;
        for (int S = 0; S < TOEFavorites::HotKeyCount; ++S)
            R.push_back(F.HotKeys(S));
        return R;
    }

    QTemporaryDir Dir;
    std::unique_ptr<TRegistryFile> Registry;
    const QString Key = QStringLiteral("Software\\Voxtrail");
    const QString Section = QStringLiteral("Software\\Voxtrail\\Favorites");
};

} // namespace

// Add takes an optional slot; adding a folder that is already listed changes nothing. HotKeyOf
// takes a list index and gives its slot, or -1 when it has none.
TEST_F(Favorites, ListAndHotKeys)
{
    TOEFavorites F;
    int Changes = 0;
    F.OnChange = [&](TOEFavorites *) { ++Changes; };
    F.Add(work, 3);
    F.Add(archive);
    F.Add(work); // once only
    F.Add(deep, 0);
    EXPECT_EQ(Ids(F), (std::vector<TFolderId>{work, archive, deep}));
    EXPECT_EQ(F.HotKeyOf(0), 3);
    EXPECT_EQ(F.HotKeyOf(1), -1);
    EXPECT_EQ(F.Names(2), QStringLiteral("Deep"));
    // Slots run 0 to HotKeyCount-1 and list indexes run 0 to Count-1; anything outside throws
    // EListError.
    EXPECT_THROW(F.HotKeys(10), EListError);
    EXPECT_THROW(F.HotKeys(-1), EListError);
    EXPECT_THROW(F.FolderIds(3), EListError);

    F.SetHotKey(0, work); // a folder holds one slot: it leaves 3
    EXPECT_EQ(F.HotKeys(0), work);
    EXPECT_EQ(F.HotKeys(3), 0);
    F.SetHotKey(5, inbox); // not a favourite: nothing
    EXPECT_EQ(F.HotKeys(5), 0);

    F.Move(2, 0);
    EXPECT_EQ(Ids(F), (std::vector<TFolderId>{deep, work, archive}));
    // Delete(-1) neither throws nor counts as a change. Removing work also clears slot 0, which it
    // held.
    F.Delete(-1);
    F.Remove(work);
    EXPECT_EQ(Ids(F), (std::vector<TFolderId>{deep, archive}));
    EXPECT_EQ(F.HotKeys(0), 0);
    // The 6 changes are the three real Adds, the moved slot, Move and Remove.
    EXPECT_EQ(Changes, 6); // the second Add of work and the refused slot changed nothing
}

TEST_F(Favorites, RegistryRoundTrip)
{
    {
        TOEFavorites F;
        F.Add(projects, 7);
        F.Add(inbox, 0);
        F.Add(archive);
        Save(F);
    }
    // The layout is Count, then one value per index "0" to "Count-1", then "hotkeyN" for every
    // slot, with "0" written for an empty one.
    EXPECT_EQ(Registry->ReadString(Section, QStringLiteral("Count")), QStringLiteral("3"));
    EXPECT_EQ(Registry->ReadString(Section, QStringLiteral("0")), QString::number(projects));
    EXPECT_EQ(Registry->ReadString(Section, QStringLiteral("2")), QString::number(archive));
    EXPECT_EQ(Registry->ReadString(Section, QStringLiteral("hotkey7")), QString::number(projects));
    EXPECT_EQ(Registry->ReadString(Section, QStringLiteral("hotkey9")), QStringLiteral("0"));

    TOEFavorites G;
    int Changes = 0;
    G.OnChange = [&](TOEFavorites *) { ++Changes; };
    // Loading replaces deep rather than appending to it, and fires OnChange once for the whole
    // list.
    G.Add(deep); // reading starts from an empty list
    Changes = 0;
    Load(G);
    EXPECT_EQ(Ids(G), (std::vector<TFolderId>{projects, inbox, archive}));
    EXPECT_EQ(Slots(G), (std::vector<TFolderId>{inbox, 0, 0, 0, 0, 0, 0, projects, 0, 0}));
    EXPECT_EQ(Changes, 1);

    // A shorter list written later leaves no entries of the longer one behind.
    G.Delete(2);
    Save(G);
    EXPECT_FALSE(Registry->ValueExists(Section, QStringLiteral("2")));
}

// Count says 5, but only work survives. 4711 and 0 name no folder, "x" is no number, and deep is
// removed from the store before reading. Every hotkey names a dropped folder or a non-favourite,
// so all 10 slots end up 0.
TEST_F(Favorites, ReadingDropsFoldersThatAreGoneAndHotKeysOfNonFavourites)
{
    Registry->WriteString(Section, QStringLiteral("Count"), QStringLiteral("5"));
    Registry->WriteString(Section, QStringLiteral("0"), QString::number(work));
    Registry->WriteString(Section, QStringLiteral("1"), QStringLiteral("4711")); // no such folder
    Registry->WriteString(Section, QStringLiteral("2"), QStringLiteral("0"));
    Registry->WriteString(Section, QStringLiteral("3"), QStringLiteral("x"));
    Registry->WriteString(Section, QStringLiteral("4"), QString::number(deep));
    Registry->WriteString(Section, QStringLiteral("hotkey1"), QString::number(deep));
    Registry->WriteString(Section, QStringLiteral("hotkey2"), QString::number(archive)); // not a favourite
    Registry->WriteString(Section, QStringLiteral("hotkey3"), QStringLiteral("4711"));
    store.removeFolderQuietly(deep);

    TOEFavorites F;
    Load(F);
    EXPECT_EQ(Ids(F), std::vector<TFolderId>{work});
    EXPECT_EQ(Slots(F), std::vector<TFolderId>(10, 0));
}

// OnChange is set after the Adds so that only notices count. Unread counts and new folders change
// nothing about the favourites.
TEST_F(Favorites, FollowTheStoresFolderNotices)
{
    TOEFavorites F;
    F.Add(work, 1);
    F.Add(archive, 2);
    F.Add(projects);
    int Changes = 0;
    F.OnChange = [&](TOEFavorites *) { ++Changes; };

    store.postFolderNotice(fnUnreadChanged, work, work);
    store.postFolderNotice(fnNewFolder, 0, deep);
    deliverPosted();
    EXPECT_EQ(Changes, 0);

    store.renameFolderQuietly(work, "Job");
    store.postFolderNotice(fnRenamed, work, work);
    // Notices arrive asynchronously, hence waitUntil. The new name is read from the store, not
    // carried in the notice.
    ASSERT_TRUE(waitUntil([&] { return Changes == 1; }));
    EXPECT_EQ(F.Names(0), QStringLiteral("Job"));

    // A properties notice carrying a new id replaces archive's id in the list and in slot 2, its
    // slot. Deleting projects removes it, which makes 3 changes in all.
    store.postFolderNotice(fnProperties, archive, 4242); // an id that changed
    store.postFolderNotice(fnFolderDeleted, projects, projects);
    ASSERT_TRUE(waitUntil([&] { return Changes == 3; }));
    EXPECT_EQ(Ids(F), (std::vector<TFolderId>{work, 4242}));
    EXPECT_EQ(F.HotKeys(2), 4242);
    EXPECT_EQ(F.HotKeys(1), work);
}

// ---- the clipboard's store side

TEST_F(StoreFolders, ClipboardCopiesCutsAndForgetsWhatTheStoreTookAway)
{
    const TMessageId A = store.addMessage(work, "Subject: a\n\na\n");
    const TMessageId B = store.addMessage(work, "Subject: b\n\nb\n");
    const TMessageId C = store.addMessage(work, "Subject: c\n\nc\n");
    TOEClipboard Clip;
    Clip.SetFolder(work);
    for (TMessageId Id : {A, B, C})
        Clip.AddId(Id);

    TFastMemoryStream S;
    // OpenMessage takes a clipboard index from 0 to Count-1, so 3 and -1 fail; index 1 is B.
    EXPECT_FALSE(Clip.OpenMessage(3, S));
    EXPECT_FALSE(Clip.OpenMessage(-1, S));
    ASSERT_TRUE(Clip.OpenMessage(1, S));
    EXPECT_EQ(S.Size(), store.messageData(B).size());

    // A paste without tkCut copies: archive gains all three, and work keeps its three.
    ASSERT_TRUE(Clip.PasteInto(archive));
    EXPECT_EQ(store.messagesIn(archive).size(), 3u);
    EXPECT_EQ(store.messagesIn(work).size(), 3u);

    // Messages that leave the folder leave the clipboard.
    std::vector<int> Removed;
    // The deletion comes through another connection; the clipboard learns of it from store notices
    // and reports the indexes A and C had, 0 and 2.
    Clip.OnItemsRemoved = [&](TOEClipboard *, const std::vector<int> &Indexes) { Removed = Indexes; };
    TOEFolders Other;
    Other.OEOpenFolder(work);
    ASSERT_EQ(Other.DeleteMessageList({A, C}), srOk);
    ASSERT_TRUE(waitUntil([&] { return !Removed.empty(); }));
    EXPECT_EQ(Removed, (std::vector<int>{0, 2}));
    EXPECT_EQ(Clip.Ids(), std::vector<TMessageId>{B});

    Clip.SetFolder(work, TOEClipboard::tkCut);
    Clip.AddId(B);
    ASSERT_TRUE(Clip.PasteInto(projects));
    EXPECT_EQ(store.folderOfMessage(B), projects);

    Clip.Clear();
    EXPECT_EQ(Clip.Count(), 0);
    EXPECT_EQ(Clip.FolderId(), FOLDERID_NONE);
    // After Clear the clipboard no longer listens to work, so only Other's receiver remains.
    EXPECT_EQ(store.receivers(work), 1); // only Other's
}
