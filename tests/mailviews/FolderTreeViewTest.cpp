// The folder tree over a real Maildir: its nodes and captions, the store's notices (also of
// folders another program makes, renames and removes), drops, folder copy and move, the
// keyboard road to every command, and the paste dialog.
#include "mailviews/DropVirtualMesgs.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "mailviews/PasteDialogs.h"

#include "MailViewsFixture.h"
#include "support/BoxAnswers.h"
#include "support/ShortcutCheck.h"
#include "support/ThreadGate.h"

#include "platform/maildir/MaildirEngine.h"

#include "applib/ActsEdit.h"
#include "applib/GlobStrings.h"
#include "applib/OverClasses.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <utime.h>

namespace {

// Before each test the store gets Work, archive and Work/Child under its root, and a fresh tree is
// shown over them; tests find nodes by these ids.
class FolderTree : public TMailViewsTest
{
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        Folders = std::make_unique<TOEFolders>();
        Work = Folders->CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
        // The lower-case name lets the order test see whether sorting ignores case: a plain byte
        // compare would put Work ahead of archive.
        Archive = Folders->CreateFolder(FOLDERID_ROOT, QStringLiteral("archive"));
        Child = Folders->CreateFolder(Work, QStringLiteral("Child"));
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs with an id of
        // FOLDERID_NONE.
        ASSERT_GT(Work, 0);
        ASSERT_GT(Archive, 0);
        ASSERT_GT(Child, 0);
        ShowTree();
    }
    void TearDown() override
    {
        // Teardown runs in reverse dependency order: the tester before the model it watches, and
        // the tree before the store connection it shows.
        Tester.reset();
        Tree.reset();
        Folders.reset();
        TMailViewsTest::TearDown();
    }
    // A new tree on Folders, shown and expanded, its model checked on every change.
    void ShowTree()
    {
        Tree = std::make_unique<TOETreeView>();
        // The tester exists before SetFolders fills the model, so the first population is checked
        // too; Fatal stops the test at the first inconsistent signal.
        Tester = std::make_unique<QAbstractItemModelTester>(Tree->TreeModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        Tree->resize(300, 500);
        Tree->show();
        Tree->SetFolders(Folders.get());
        // Nodes are expanded only once SetFolders has built them; Centre and AccessibleName need
        // child rows to be laid out and visible.
        Tree->expandAll();
    }
    // The tree as a start shows it: every connection to the store let go (so that the store
    // is opened afresh), then a new one and a new tree.
    void StartAnew()
    {
        Tester.reset();
        Tree.reset();
        Folders.reset();
        // The global clipboard pointer is cleared before the old clipboard is destroyed, and set
        // again only once the new one exists, so it never points at a freed object.
        SetMailClipboard(nullptr);
        Clipboard.reset();
        Clipboard = std::make_unique<TOEClipboard>();
        SetMailClipboard(Clipboard.get());
        Folders = std::make_unique<TOEFolders>();
        ShowTree();
    }

    // Returns null while the tree has no node for the id, which the waits below poll for after
    // store changes.
    TFolderNode *Node(TFolderId Id) const { return Tree->TreeModel()->Find(Id); }
    TFolderNode *Named(const QString &Name) const
    {
        // Depth-first walk that returns the first node whose Name (not its caption with counts)
        // matches; std::function lets the lambda call itself.
        std::function<TFolderNode *(TFolderNode *)> Walk = [&](TFolderNode *N) -> TFolderNode * {
            if (N->Name == Name)
                return N;
            for (int I = 0; I < N->ChildCount(); ++I)
                if (TFolderNode *F = Walk(N->Child(I)))
                    return F;
            return nullptr;
        };
        TFolderNode *Root = Tree->TreeModel()->RootNode();
        // Root is null after the model is cleared, and the search then finds nothing.
        return Root ? Walk(Root) : nullptr;
    }
    QPoint Centre(TFolderId Id) const
    {
        // The row is scrolled into view first so that the centre of its rectangle lies inside the
        // viewport and a drop there hits this node.
        Tree->scrollTo(Tree->TreeModel()->IndexOf(Node(Id)));
        return Tree->visualRect(Tree->TreeModel()->IndexOf(Node(Id))).center();
    }
    // Drag enter, drag move and drop go to the viewport in turn; copy is always among the offered
    // actions and setDropAction picks the one asked for. The result is whether the tree accepted
    // the drop.
    bool Drop(QMimeData &Data, const QPoint &Pos, Qt::DropAction Action = Qt::CopyAction)
    {
        // Qt hands a drop only to the widget that took the drag's entry.
        QDragEnterEvent Enter(Pos, Action | Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Tree->viewport(), &Enter);
        QDragMoveEvent Move(Pos, Action | Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Tree->viewport(), &Move);
        QDropEvent Event(Pos, Action | Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        Event.setDropAction(Action);
        QCoreApplication::sendEvent(Tree->viewport(), &Event);
        return Event.isAccepted();
    }
    QString AccessibleName(TFolderNode *N) const
    {
        const QModelIndex Index = Tree->TreeModel()->IndexOf(N);
        // Making the node current puts the tree's focus on it before its accessible cell is read.
        Tree->setCurrentIndex(Index);
        QAccessibleInterface *Iface = QAccessible::queryAccessibleInterface(Tree.get());
        if (!Iface || !Iface->tableInterface())
            return QString();
        // The accessible tree counts rows over the shown nodes.
        const int Row = Tree->visualRect(Index).isValid() ? [&] {
            int R = 0;
            for (QModelIndex I = Tree->indexAt(QPoint(1, 1)); I.isValid() && I != Index; I = Tree->indexBelow(I))
                ++R;
            return R;
        }() : -1;
        QAccessibleInterface *Cell = Iface->tableInterface()->cellAt(Row, 0);
        // An empty string comes back when there is no cell, so a missing name fails the comparison
        // instead of crashing.
        return Cell ? Cell->text(QAccessible::Name) : QString();
    }

    std::unique_ptr<TOEFolders> Folders;
    std::unique_ptr<TOETreeView> Tree;
    std::unique_ptr<QAbstractItemModelTester> Tester;
    TFolderId Work = FOLDERID_NONE, Archive = FOLDERID_NONE, Child = FOLDERID_NONE;
};

} // namespace

TEST_F(FolderTree, ShowsTheStoreInOrderWithUnreadCounts)
{
    // The model's root is the single top node; the store's folders are its children.
    TFolderNode *Root = Tree->TreeModel()->RootNode();
    ASSERT_TRUE(Root);
    EXPECT_EQ(Root->Caption(), QStringLiteral("Local Folders"));
    QStringList Kinds, Names;
    for (int I = 0; I < Root->ChildCount(); ++I) {
        Kinds << QString::number(Root->Child(I)->Kind);
        Names << Root->Child(I)->Name;
    }
    // The first five children have five distinct kinds, and the two user folders share the last
    // kind; Names.mid(5) skips the first five.
    EXPECT_EQ(Kinds.join(QLatin1Char(',')), QStringLiteral("1,2,3,4,5,6,6"));
    EXPECT_EQ(Names.mid(5), (QStringList{QStringLiteral("archive"), QStringLiteral("Work")}));
    const TFolderId Inbox = Folders->OEFindSpecialFolder(sfInbox);
    TFolderNode *InboxNode = Node(Inbox);
    ASSERT_TRUE(InboxNode);
    // With nothing unread the caption is the bare name, which is kept to build the expected
    // captions below.
    EXPECT_EQ(InboxNode->Caption(), InboxNode->Name);
    const QString Bare = InboxNode->Name;

    // Three unread messages arrive: the store's notice updates the caption.
    for (int I = 0; I < 3; ++I)
        Save(*Folders, Inbox, Message(I));
    ASSERT_TRUE(testenv::waitUntil([&] { return Node(Inbox) && Node(Inbox)->UnreadCount == 3; }));
    EXPECT_EQ(Node(Inbox)->Caption(), Bare + QStringLiteral(" (3)"));
    // The spoken name of the row matches the caption including the unread count.
    EXPECT_EQ(AccessibleName(Node(Inbox)), Bare + QStringLiteral(" (3)"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Tree.get())->text(QAccessible::Name), QStringLiteral("Folders"));
    // The hint gives both counts, here 3 messages of which all 3 are unread.
    EXPECT_EQ(Tree->NodeHint(Node(Inbox)), QStringLiteral("Messages: 3, unread: 3"));
}

// A folder too large to count at the start: the tree's first caption, hint and spoken name
// carry its exact counts while the thread that counts its rows has not yet run (a 0 would be
// spoken for a folder of a million messages).
TEST_F(FolderTree, ALargeFoldersFirstCountsAreExact)
{
    // Files with I % 3 == 0 get no S flag after ":2,", so indices 0, 3, ..., 2997 are unread: 3000
    // / 3 = 1000.
    constexpr int kFiles = 3000, kUnread = kFiles / 3;
    const QString Dir = root + QStringLiteral("/.Work/cur/");
    for (int I = 0; I < kFiles; ++I) {
        // The number is zero-padded to five digits (7 becomes 00007), so every file name is
        // distinct and the same length.
        QFile F(Dir + QStringLiteral("large-folder-message-%1.host.example.org:2,%2").arg(I, 5, 10, QChar('0')).arg(I % 3 ? "S" : ""));
        ASSERT_TRUE(F.open(QIODevice::WriteOnly));
        F.write(Message(I));
    }
    ASSERT_TRUE(testenv::waitUntil([&] {
        return Node(Work) && Node(Work)->MessageCount == kFiles && Node(Work)->UnreadCount == kUnread;
    })) << "the store never took in the files";
    // The next start takes the index as it is.
    const time_t HourAgo = ::time(nullptr) - 3600;
    // Both access and modification time are set to an hour ago; utime returns 0 on success.
    const utimbuf Times{HourAgo, HourAgo};
    for (const char *Sub : {"/cur", "/new"})
        ASSERT_EQ(::utime(QFile::encodeName(root + QStringLiteral("/.Work") + QLatin1String(Sub)).constData(), &Times), 0);

    // The start with the checker thread held at its first step (the counts wait behind it).
    struct THeldChecker {
        testenv::TThreadGate Gate;
        std::atomic<int> Idle{0};
        // The old global value is saved for the destructor and 100 is stored, far below kFiles;
        // members initialise in declaration order, before the constructor body installs the hook.
        const int CountFiles = maildir::g_inlineCountFiles.exchange(100);
        THeldChecker()
        {
            maildir::setCheckerHookForTest([this](maildir::TCheckerStep Step) {
                // Idle steps are only counted, so the test can see the checker finish; every other
                // step waits at the gate for up to 60 seconds.
                if (Step == maildir::csIdle)
                    ++Idle;
                else
                    Gate.Arrive(std::chrono::seconds(60));
            });
        }
        ~THeldChecker()
        {
            Gate.Open();
            maildir::setCheckerHookForTest({});
            maildir::g_inlineCountFiles = CountFiles;
        }
    } Checker;
    StartAnew();
    // One arrival confirms that the checker is parked at its first step, so the counts read next
    // cannot have come from it.
    ASSERT_TRUE(Checker.Gate.WaitArrived(1, std::chrono::seconds(30))) << "the start left no work to the checker";
    TFolderNode *Large = Node(Work);
    ASSERT_TRUE(Large);
    EXPECT_EQ(Large->MessageCount, kFiles);
    EXPECT_EQ(Large->UnreadCount, kUnread);
    const QString Spoken = QStringLiteral("Work (%1)").arg(kUnread);
    EXPECT_EQ(AccessibleName(Large), Spoken);
    EXPECT_EQ(Tree->NodeHint(Large), QStringLiteral("Messages: %1, unread: %2").arg(kFiles).arg(kUnread));

    // The checker's count agrees: nothing changes once it has run.
    Checker.Gate.Open();
    ASSERT_TRUE(testenv::waitUntil([&] { return Checker.Idle.load() > 0; })) << "the checker never ended its work";
    // Pending events are delivered so that any notice the checker posted reaches the tree before
    // the counts are read again.
    QCoreApplication::processEvents();
    ASSERT_TRUE(Node(Work));
    EXPECT_EQ(Node(Work)->MessageCount, kFiles);
    EXPECT_EQ(Node(Work)->UnreadCount, kUnread);
}

TEST_F(FolderTree, FoldersAnotherProgramMakesRenamesAndRemovesShowInTheTree)
{
    // The folder is made directly on disk, beside the store rather than through it, in the same
    // dotted form the store uses for .Work.
    const QString Made = root + QStringLiteral("/.Projects");
    for (const char *Sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(Made + QLatin1String(Sub)));
    ASSERT_TRUE(testenv::waitUntil([&] { return Named(QStringLiteral("Projects")) != nullptr; }));

    // Nodes are looked up by name because the renamed folder may not keep its id; the new name
    // must appear and the old one must vanish.
    ASSERT_TRUE(QDir().rename(Made, root + QStringLiteral("/.Plans")));
    ASSERT_TRUE(testenv::waitUntil(
        [&] { return Named(QStringLiteral("Plans")) != nullptr && Named(QStringLiteral("Projects")) == nullptr; }));

    ASSERT_TRUE(QDir(root + QStringLiteral("/.Plans")).removeRecursively());
    ASSERT_TRUE(testenv::waitUntil([&] { return Named(QStringLiteral("Plans")) == nullptr; }));
    // Nodes of the other folders survive the rebuilds that the disk changes caused.
    EXPECT_TRUE(Node(Work));
    EXPECT_TRUE(Node(Child));
}

TEST_F(FolderTree, ANoticeForANodeTheTreeLacksRebuildsTheTree)
{
    // After Clear the tree has no root, so a change notice for Work names a node it does not have
    // and must lead to a full rebuild.
    Tree->TreeModel()->Clear();
    ASSERT_EQ(Tree->TreeModel()->RootNode(), nullptr);
    // postEvent takes ownership of the event; it is delivered later from the event loop, hence the
    // wait.
    QCoreApplication::postEvent(Tree.get(), new TTreeEvent(WM_TREE_FOLDERCHANGED, Work, Work));
    ASSERT_TRUE(testenv::waitUntil([&] { return Node(Work) && Node(Child) && Node(Archive); }));
    // A new folder under a parent the tree lacks: the same.
    Tree->TreeModel()->Clear();
    // The folder is created while the tree is empty, so the added-notice names a parent the tree
    // lacks.
    const TFolderId Late = Folders->CreateFolder(Archive, QStringLiteral("Late"));
    QCoreApplication::postEvent(Tree.get(), new TTreeEvent(WM_TREE_FOLDERADDED, Archive, Late));
    ASSERT_TRUE(testenv::waitUntil([&] { return Node(Late) != nullptr; }));
    // The rebuilt tree places the new folder under Archive's node.
    EXPECT_EQ(Node(Late)->Parent(), Node(Archive));
}

TEST_F(FolderTree, TheDropPointWinsOverAnOldContextNode)
{
    QTemporaryDir Dir;
    QFile F(Dir.filePath(QStringLiteral("m.eml")));
    ASSERT_TRUE(F.open(QIODevice::WriteOnly));
    F.write(Message(1));
    F.close();
    QMimeData Data;
    Data.setUrls({QUrl::fromLocalFile(F.fileName())});

    // A stale context node is left on Work; the drop has to use the node under the drop point,
    // Archive.
    Tree->SetContextNode(Node(Work)); // left from an earlier right-click
    EXPECT_TRUE(Drop(Data, Centre(Archive)));
    EXPECT_EQ(Messages(Archive), (std::vector<QByteArray>{Message(1)}));
    EXPECT_TRUE(Messages(Work).empty());
}

TEST_F(FolderTree, AFolderDroppedOnItsOwnSubFolderIsRefused)
{
    // FolderData returns new mime data that the test owns, reused for every drop below.
    std::unique_ptr<QMimeData> Data(MailDropClipboard()->FolderData(Work));
    for (Qt::DropAction Action : {Qt::CopyAction, Qt::MoveAction}) {
        EXPECT_FALSE(Drop(*Data, Centre(Child), Action));
        // Both the drag path and the direct call refuse copy and move alike.
        EXPECT_FALSE(Tree->DropFolder(Work, Node(Child), Action == Qt::MoveAction));
    }
    EXPECT_EQ(Folders->FindParentFolder(Work), FOLDERID_ROOT);
    // The store is untouched: Work is still at the root and Child still has no subfolders.
    EXPECT_TRUE(Folders->SubFolders(Child).empty());

    // Onto another folder it moves, and the tree follows the store's notice.
    EXPECT_TRUE(Drop(*Data, Centre(Archive), Qt::MoveAction));
    EXPECT_EQ(Folders->FindParentFolder(Work), Archive);
    ASSERT_TRUE(testenv::waitUntil([&] { return Node(Work) && Node(Work)->Parent() == Node(Archive); }));
}

// A move or delete the store refuses says the store's reason in its box, and the folder stays.
TEST_F(FolderTree, ARefusedFolderMoveOrDeleteTellsTheStoresReason)
{
    // Archive holds a folder of the moved folder's name already.
    ASSERT_GT(Folders->CreateFolder(Archive, QStringLiteral("Work")), 0);
    {
        // The message boxes shown while Boxes is in scope are recorded in Boxes.Texts for
        // comparison.
        testenv::TBoxAnswers Boxes;
        EXPECT_FALSE(Tree->DropFolder(Work, Node(Archive), true));
        // The expected text is the move-failed format with the store's own text for srExists
        // filled in.
        EXPECT_EQ(Boxes.Texts, QStringList{LangFormat(QStringLiteral("OutlookError"), QStringLiteral("MoveFailed"),
                                                      {StoreResultText(srExists)})});
    }
    EXPECT_EQ(Folders->FindParentFolder(Work), FOLDERID_ROOT);

    // Another program removed the folder before the tree heard of it.
    TFolderNode *Gone = Node(Child);
    ASSERT_NE(Gone, nullptr);
    const QString ChildDir = root + QStringLiteral("/.Work.Child");
    ASSERT_TRUE(QDir(ChildDir).exists());
    ASSERT_TRUE(QDir(ChildDir).removeRecursively());
    {
        testenv::TBoxAnswers Boxes;
        // The store finds nothing to delete and reports srNotFound, which the box text must carry.
        EXPECT_FALSE(Tree->DeleteFolder(Gone));
        EXPECT_EQ(Boxes.Texts, QStringList{LangFormat(QStringLiteral("FolderTreeView"), QStringLiteral("DeleteFailed"),
                                                      {StoreResultText(srNotFound)})});
    }
    EXPECT_FALSE(Folders->FolderExists(Child));
    EXPECT_TRUE(Folders->FolderExists(Work));
}

TEST_F(FolderTree, ContextMenuOpensFromTheKeyboardAtTheSelectedNode)
{
    // Focus and selection come first so that the keys open the menu at the selected node, not at a
    // mouse position.
    Tree->setFocus();
    Tree->SelectFolderId(Work);
    // Shift+F10 and the Menu key are the two keyboard ways to a context menu; each round must
    // behave the same.
    for (const auto &[Key, Modifiers] : {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
        QKeyEvent Press(QEvent::KeyPress, Key, Modifiers);
        QCoreApplication::sendEvent(Tree.get(), &Press);
        EXPECT_TRUE(Tree->ContextMenu()->isVisible());
        EXPECT_EQ(Tree->ContextNode(), Node(Work));
        EXPECT_TRUE(Tree->CanCutContextFolder());
        Tree->ContextMenu()->hide();
        // Hiding the menu clears the context node, and the next key must start again from a clear
        // state.
        ASSERT_TRUE(testenv::waitUntil([&] { return Tree->ContextNode() == nullptr; }));
    }
}

TEST_F(FolderTree, KeyboardCopyAndPasteOfAFolderInAWindow)
{
    // The widgets are parented to Central, which the window takes over, so the window owns them;
    // the edit actions are bound to their standard shortcuts.
    TVistaMainForm Window;
    auto *Central = new QWidget(&Window);
    auto *Layout = new QVBoxLayout(Central);
    auto *View = new TMesgListView(Central);
    auto List = std::make_unique<TOeMesgItems>();
    View->SetMesgItems(List.get());
    auto *WindowTree = new TOETreeView(Central);
    Layout->addWidget(WindowTree);
    Layout->addWidget(View);
    Window.setCentralWidget(Central);
    auto *Copy = new TAEditCopy(&Window);
    auto *Cut = new TAEditCut(&Window);
    auto *Paste = new TAEditPaste(&Window);
    auto *Delete = new TAEditDelete(&Window);
    Window.Shortcuts().Add(Copy, QKeySequence::Copy);
    Window.Shortcuts().Add(Cut, QKeySequence::Cut);
    Window.Shortcuts().Add(Paste, QKeySequence::Paste);
    Window.Shortcuts().Add(Delete, QKeySequence(Qt::Key_Delete));
    WindowTree->SetListView(View);
    Window.show();
    // The window is made active so that its shortcuts and actions apply to the focused tree.
    QApplication::setActiveWindow(&Window);
    EXPECT_NO_SHORTCUT_CLASHES(&Window);
    EXPECT_FALSE(View->accessibleName().isEmpty());
    EXPECT_FALSE(WindowTree->accessibleName().isEmpty());

    WindowTree->setFocus();
    WindowTree->SelectFolderId(Work);
    // Enabled states are recomputed from the focus and selection after each change and before
    // isEnabled is read.
    UpdateActions();
    ASSERT_TRUE(Copy->isEnabled());
    Copy->trigger();
    // The clipboard carries the copied folder's id, which Paste reads back.
    EXPECT_EQ(TMailClipboard::FolderOf(QApplication::clipboard()->mimeData()), Work);
    WindowTree->SelectFolderId(Archive);
    UpdateActions();
    ASSERT_TRUE(Paste->isEnabled());
    Paste->trigger();
    // Paste copies the whole folder under the selected one, so Archive gets a single subfolder
    // named Work.
    const auto Copied = Folders->SubFolders(Archive);
    ASSERT_EQ(Copied.size(), 1u);
    EXPECT_EQ(Copied[0].szName, "Work");
    EXPECT_EQ(Folders->FindParentFolder(Work), FOLDERID_ROOT); // a copy leaves the source

    // Delete on the copied folder removes it (the store decides where it goes).
    ASSERT_TRUE(testenv::waitUntil([&] { return WindowTree->TreeModel()->Find(Copied[0].dwFolderId) != nullptr; }));
    WindowTree->SelectFolderId(Copied[0].dwFolderId);
    UpdateActions();
    ASSERT_TRUE(Delete->isEnabled());
    Delete->trigger();
    // The test passes whether the copy is gone from the store or now lives elsewhere; only a copy
    // still under Archive fails.
    EXPECT_FALSE(Folders->FolderExists(Copied[0].dwFolderId) && Folders->FindParentFolder(Copied[0].dwFolderId) == Archive);
    // The list view link is dropped before the window and its widgets are destroyed.
    WindowTree->SetListView(nullptr);
}

// ---- the paste dialog

TEST(PasteDialog, PercentTable)
{
    struct Case {
        std::int64_t Position, Maximum;
        int Percent;
    };
    // 1/3 gives 33 and 2/3 gives 66, so the result truncates; 150/100 clamps to 100; a zero or
    // negative position or maximum gives 0. In the last row the position times 100 is larger than
    // INT64_MAX, so the percentage must be found without overflowing.
    const Case Cases[] = {
        {0, 0, 0},      {5, 0, 0},       {1, 3, 33},      {2, 3, 66},   {50, 99, 50},
        {99, 99, 100},  {150, 100, 100}, {-1, 10, 0},     {10, -1, 0},  {1, 1000, 0},
        {999, 1000, 99}, {5'000'000'000, 10'000'000'000, 50}, {INT64_MAX / 2, INT64_MAX / 2, 100},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(PastePercent(C.Position, C.Maximum), C.Percent) << C.Position << "/" << C.Maximum;
}

TEST(PasteDialog, ControlsAreNamedAndCancelStopsTheWork)
{
    // The English strings are loaded so that texts such as "40% done" and "Progress" match.
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    int Done = 0;
    // The hook runs on each progress update; it clicks Cancel once the position reaches 2.
    TPasteDialog::OnProgress = [](TPasteDialog &Dialog) {
        EXPECT_NO_SHORTCUT_CLASHES(&Dialog);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(Dialog.ProgressBar())->text(QAccessible::Name),
                  QStringLiteral("Progress"));
        EXPECT_EQ(Dialog.CancelButton()->objectName(), QStringLiteral("CancelButton"));
        if (Dialog.Position() == 2)
            Dialog.CancelButton()->click();
    };
    TPasteDialog::Run(nullptr, 5, [&](TPasteDialog &Dialog) {
        // PasteCancelled is checked before each step, so after the click at step 2 the loop ends
        // with Done at 2.
        for (int I = 1; I <= 5 && !PasteCancelled(); ++I) {
            Done = I;
            Dialog.SetPasteProgress(I, 5);
        }
        // The label shows the last position given: 2 of 5 is 40%.
        EXPECT_EQ(Dialog.PercentLabel()->text(), QStringLiteral("40% done"));
    });
    // The hook is static, so it is cleared here to keep it out of later tests.
    TPasteDialog::OnProgress = nullptr;
    EXPECT_EQ(Done, 2);
    EXPECT_TRUE(PasteCancelled());
    EXPECT_EQ(TPasteDialog::Current(), nullptr);
}

TEST(PasteDialog, AFailingActionIsRaisedAfterTheDialogClosed)
{
    // The exception thrown by the action leaves Run, and by then the dialog is gone, as Current
    // reading null shows.
    EXPECT_THROW(TPasteDialog::Run(nullptr, 1, [](TPasteDialog &) { throw EListError(QStringLiteral("broken")); }),
                 EListError);
    EXPECT_EQ(TPasteDialog::Current(), nullptr);
}
