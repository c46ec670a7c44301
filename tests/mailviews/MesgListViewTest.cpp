// The message list view over plain lists and over store folders of a real Maildir: row styles,
// accessible row names, the header, and copy, cut, paste and drops of messages.
#include "mailviews/DropVirtualMesgs.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "mailviews/PasteDialogs.h"

#include "MailViewsFixture.h"
#include "support/BoxAnswers.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDirIterator>
#include <QDropEvent>
#include <QFont>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <random>

namespace {

// Creates a row from the list, fills the fields the view shows, inserts it in sort order, and
// updates the view count so the view picks it up; the returned pointer lets a test change or
// remove the row.
TMesgItem *AddRow(TMesgItems &List, const QString &Subject, std::uint8_t Flags, std::uint8_t Priority = mpNormal)
{
    auto *Row = static_cast<TMesgItem *>(List.CreateItem());
    Row->Subject = Subject;
    Row->FromRealName = QStringLiteral("Ann");
    Row->FromEmail = QStringLiteral("ann@example.org");
    Row->Flags = Flags;
    Row->Priority = Priority;
    List.AddSorted({Row});
    List.UpdateViewCount();
    return Row;
}

// Fixture over a plain list with no store behind it, sorted by subject so the rows follow the
// subjects' leading letters.
class MesgListViewRows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        View = std::make_unique<TMesgListView>();
        View->SetMessageSort(msSubject);
        View->SetMesgItems(&List);
        // The sort is applied before the view is shown, so the first layout already uses it.
        View->WaitForSort();
        View->resize(600, 300);
        View->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override { View.reset(); }

    // Rows are found by their subject text in column 0, as their positions follow the sort; -1
    // means the subject is not shown.
    int RowOf(const QString &Subject) const
    {
        for (int I = 0; I < View->ItemCount(); ++I)
            if (View->GetDispInfo(I, 0, Qt::DisplayRole).toString() == Subject)
                return I;
        return -1;
    }

    TMesgItems List;
    std::unique_ptr<TMesgListView> View;
};

} // namespace

TEST_F(MesgListViewRows, RowStylesStayOnSelectedRows)
{
    AddRow(List, QStringLiteral("a plain"), 0);
    AddRow(List, QStringLiteral("b unread"), mfUnread);
    AddRow(List, QStringLiteral("c unsent"), mfUnsent);
    AddRow(List, QStringLiteral("d flagged"), mfFlagged, mpHigh);
    AddRow(List, QStringLiteral("e urgent"), 0, mpHighest);
    AddRow(List, QStringLiteral("f high"), 0, mpHigh);
    AddRow(List, QStringLiteral("g low"), 0, mpLow);
    // Warning mode only reports the model's faults, letting the style checks below still run.
    QAbstractItemModelTester Tester(View->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    // Rows reach the view after the list's update, so the count is polled.
    ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == 7; }));

    struct Case {
        const char *Subject;
        bool Bold, Italic;
        QColor Colour; // invalid: the view's own
    };
    // Unread is bold and unsent italic; a flagged row is blue even at high priority; highest and
    // high priority are red; low priority has no colour of its own.
    const Case Cases[] = {
        {"a plain", false, false, QColor()},
        {"b unread", true, false, QColor()},
        {"c unsent", false, true, QColor()},
        {"d flagged", false, false, QColor(Qt::blue)}, // flagged wins over priority
        {"e urgent", false, false, QColor(Qt::red)},
        {"f high", false, false, QColor(Qt::red)},
        {"g low", false, false, QColor()},
    };
    auto *Delegate = dynamic_cast<TListItemDelegate *>(View->itemDelegate());
    ASSERT_TRUE(Delegate);
    for (const Case &C : Cases) {
        const int Row = RowOf(QString::fromUtf8(C.Subject));
        ASSERT_GE(Row, 0) << C.Subject;
        const QModelIndex Index = View->model()->index(Row, 0);
        const QVariant Font = Index.data(Qt::FontRole);
        // A missing font role counts as neither bold nor italic.
        EXPECT_EQ(Font.isValid() && Font.value<QFont>().bold(), C.Bold) << C.Subject;
        EXPECT_EQ(Font.isValid() && Font.value<QFont>().italic(), C.Italic) << C.Subject;
        const QVariant Colour = Index.data(Qt::ForegroundRole);
        EXPECT_EQ(Colour.isValid() ? Colour.value<QColor>() : QColor(), C.Colour) << C.Subject;

        // Painted as selected, the row keeps its font and colour.
        QStyleOptionViewItem Option;
        Option.initFrom(View.get());
        Option.state |= QStyle::State_Selected;
        // The delegate's option for a selected row keeps the row's font and puts its colour into
        // HighlightedText, so selection does not hide the style.
        const QStyleOptionViewItem Styled = Delegate->StyleOption(Option, Index);
        EXPECT_EQ(Styled.font.bold(), C.Bold) << C.Subject;
        EXPECT_EQ(Styled.font.italic(), C.Italic) << C.Subject;
        // Rows with no colour of their own leave the palette as it is and are not checked.
        if (C.Colour.isValid()) {
            EXPECT_EQ(Styled.palette.color(QPalette::HighlightedText), C.Colour) << C.Subject;
        }
    }
}

TEST_F(MesgListViewRows, HeaderAndCellsFollowTheColumnList)
{
    TMesgItem *Row = AddRow(List, QStringLiteral("Budget"), 0);
    {
        // The fields are changed under the list's write lock, as the row already belongs to the
        // list that the view reads.
        TWriteLock Lock(List);
        Row->Size = 12345;
        Row->ToEmail = QStringLiteral("bob@example.org");
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == 1; }));
    QAbstractItemModel *Model = View->model();
    // The default columns are Subject, From and From address.
    ASSERT_EQ(Model->columnCount(), 3);
    EXPECT_EQ(Model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Subject"));
    EXPECT_EQ(Model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("From"));
    EXPECT_EQ(Model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("From address"));

    View->ColumnsList().Clear();
    View->ColumnsList().Add(mcSize);
    View->ColumnsList().Add(mcToEmail);
    View->ColumnsList().Add(mcFlagged);
    // ColumnsChanged applies the edited column list to the model's columns and headers.
    View->ColumnsChanged();
    ASSERT_EQ(Model->columnCount(), 3);
    EXPECT_EQ(Model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Size"));
    EXPECT_EQ(Model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Flag"));
    // Size shows as the plain byte count, and the flag cell of an unflagged row is empty.
    EXPECT_EQ(Model->index(0, 0).data().toString(), QStringLiteral("12345"));
    EXPECT_EQ(Model->index(0, 1).data().toString(), QStringLiteral("bob@example.org"));
    EXPECT_EQ(Model->index(0, 2).data().toString(), QString());
    // The list sorts by the view's settings.
    View->SetMessageSort(msDateSent);
    View->SetInvertSort(true);
    View->WaitForSort();
    EXPECT_EQ(List.SortOrder().Sort, msDateSent);
    EXPECT_TRUE(List.SortOrder().Invert);
    EXPECT_EQ(List.SortOrder().Columns, View->ColumnsList().Kinds());
}

TEST_F(MesgListViewRows, FocusedRowIsReadWithItsStateWords)
{
    AddRow(List, QStringLiteral("Quarterly report"), mfUnread | mfFlagged | mfAttachment);
    AddRow(List, QStringLiteral("Plain note"), 0);
    ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == 2; }));
    View->setFocus();
    // The name is subject, sender name and address, then the state words in a fixed order; a row
    // without flags adds nothing.
    for (const auto &[Subject, Words] : {std::pair{QStringLiteral("Quarterly report"), QStringLiteral(", unread, flagged, attachment")},
                                         std::pair{QStringLiteral("Plain note"), QString()}}) {
        const int Row = RowOf(Subject);
        // The row is made current before its cell is read.
        View->SetItemIndex(Row);
        QAccessibleInterface *Iface = QAccessible::queryAccessibleInterface(View.get());
        ASSERT_TRUE(Iface);
        QAccessibleTableInterface *Table = Iface->tableInterface();
        ASSERT_TRUE(Table);
        QAccessibleInterface *Cell = Table->cellAt(Row, 0);
        ASSERT_TRUE(Cell);
        EXPECT_EQ(Cell->text(QAccessible::Name),
                  Subject + QStringLiteral(", Ann, ann@example.org") + Words);
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(View.get())->text(QAccessible::Name), QStringLiteral("Messages"));
}

TEST_F(MesgListViewRows, AnEmptyListSaysWhereToGoAndARowTakesThatBack)
{
    // The view's description is read afresh each time, as it changes with the row count.
    const auto Description = [&] {
        return QAccessible::queryAccessibleInterface(View.get())->text(QAccessible::Description);
    };
    const QString Empty = LangText(QStringLiteral("MesgListView"), QStringLiteral("Empty"));
    // An empty text would make the first check pass for a view that says nothing.
    ASSERT_FALSE(Empty.isEmpty());
    EXPECT_EQ(Description(), Empty);

    TMesgItem *Row = AddRow(List, QStringLiteral("First"), 0);
    ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == 1; }));
    EXPECT_EQ(Description(), QString()) << "a list with rows reads its rows, not the way out";

    List.Remove(Row);
    // The view count is updated after the removal, as it is after an addition.
    List.UpdateViewCount();
    ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == 0; }));
    EXPECT_EQ(Description(), Empty);
}

// ---- store folders

namespace {

// Fixture with Source holding three messages and an empty Target; one list and view are switched
// between folders by Open.
class MesgListViewStore : public TMailViewsTest
{
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        // A connection used only to set up the store; it closes at the end of SetUp.
        TOEFolders F;
        Source = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Source"));
        Target = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Target"));
        ASSERT_GT(Source, 0);
        ASSERT_GT(Target, 0);
        for (int I = 1; I <= 3; ++I)
            Save(F, Source, Message(I));
        List = std::make_unique<TOeMesgItems>();
        View = std::make_unique<TMesgListView>();
        View->SetMesgItems(List.get());
        View->resize(600, 300);
        View->show();
    }
    void TearDown() override
    {
        // The static hook is cleared even when a test fails before clearing it itself.
        TPasteDialog::OnProgress = nullptr;
        View.reset();
        List.reset();
        TMailViewsTest::TearDown();
    }

    void Open(TFolderId Id, int Count)
    {
        // Open waits for the store list to finish loading and then for the view to show the same
        // count.
        List->SetFolderId(Id);
        ASSERT_TRUE(Loaded(*List, Id, Count));
        ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == Count; }));
    }

    // Sends a drop of Data to the view's middle.
    bool Drop(QWidget *Widget, QMimeData &Data, const QPoint &Pos, Qt::DropAction Action = Qt::CopyAction)
    {
        // Qt hands a drop only to the widget that took the drag's entry.
        QDragEnterEvent Enter(Pos, Action | Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Widget, &Enter);
        QDragMoveEvent Move(Pos, Action | Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Widget, &Move);
        QDropEvent Event(Pos, Action | Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        Event.setDropAction(Action);
        QCoreApplication::sendEvent(Widget, &Event);
        return Event.isAccepted();
    }

    TFolderId Source = FOLDERID_NONE, Target = FOLDERID_NONE;
    std::unique_ptr<TOeMesgItems> List;
    std::unique_ptr<TMesgListView> View;
};

} // namespace

TEST_F(MesgListViewStore, CopyThenPasteThreeMessagesKeepsTheirBytes)
{
    Open(Source, 3);
    View->SelectAll();
    ASSERT_TRUE(View->CanCopy());
    View->Copy();
    const QMimeData *Data = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(Data);
    EXPECT_TRUE(Data->hasFormat(TMailClipboard::InternalMimeType()));
    // Each copied message is offered as a file named after its subject with .eml.
    ASSERT_EQ(Data->urls().size(), 3);
    QStringList Names;
    for (const QUrl &Url : Data->urls())
        Names << QFileInfo(Url.toLocalFile()).fileName();
    // URL order is not compared; sorting compares the set of names.
    Names.sort();
    EXPECT_EQ(Names, (QStringList{QStringLiteral("Message 1.eml"), QStringLiteral("Message 2.eml"), QStringLiteral("Message 3.eml")}));
    EXPECT_FALSE(Data->hasFormat(QStringLiteral("message/rfc822"))); // only for a single message

    Open(Target, 0);
    ASSERT_TRUE(View->CanPaste());
    View->Paste();
    // Messages returns sorted contents, so the target must hold byte-identical copies of the
    // source.
    EXPECT_EQ(Messages(Target), Messages(Source));
    EXPECT_EQ(Messages(Target).size(), 3u);
    ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == 3; }));
}

TEST_F(MesgListViewStore, CutThenPasteMovesTheMessages)
{
    const std::vector<QByteArray> Before = Messages(Source);
    Open(Source, 3);
    View->SelectAll();
    View->Cut();
    Open(Target, 0);
    View->Paste();
    EXPECT_EQ(Messages(Target), Before);
    // Cut followed by Paste moves the messages: the source ends empty.
    EXPECT_TRUE(Messages(Source).empty());
    // The moved messages are no longer on offer: a second paste brings in nothing.
    EXPECT_FALSE(View->CanPaste());
    View->Paste();
    EXPECT_EQ(Messages(Target), Before);
}

// On a loaded machine the store tells of the moves while the paste dialog still shows, and the
// cut rows are gone from the clipboard before the paste ends: the offer is withdrawn all the same,
// and its message files do not come in a second time.
TEST_F(MesgListViewStore, ACutWhoseMovesAreToldDuringThePasteIsPastedOnce)
{
    const std::vector<QByteArray> Before = Messages(Source);
    Open(Source, 3);
    View->SelectAll();
    View->Cut();
    Open(Target, 0);
    // At the last step the hook waits until the clipboard's cut rows are gone, so the store's move
    // notices arrive while the paste dialog still shows.
    TPasteDialog::OnProgress = [](TPasteDialog &Dialog) {
        if (Dialog.Position() == Dialog.Maximum()) {
            EXPECT_TRUE(testenv::waitUntil([] { return MailClipboard()->Count() == 0; }));
        }
    };
    View->Paste();
    TPasteDialog::OnProgress = nullptr;
    EXPECT_EQ(Messages(Target), Before);
    // The offer is withdrawn, so a second paste adds nothing.
    EXPECT_FALSE(View->CanPaste());
    View->Paste();
    EXPECT_EQ(Messages(Target), Before);
}

// Copy message 1, then drag message 3 elsewhere: Paste still brings message 1, as the system
// clipboard still offers it.
TEST_F(MesgListViewStore, ADragDoesNotChangeWhatPasteBrings)
{
    Open(Source, 3);
    // Clears the selection and selects only the row with the given subject; exactly one row must
    // end up selected.
    const auto SelectOnly = [&](const QString &Subject) {
        View->ClearSelection();
        for (int I = 0; I < View->ItemCount(); ++I)
            if (View->GetDispInfo(I, 0, Qt::DisplayRole).toString() == Subject)
                View->SetItemIndex(I);
        ASSERT_EQ(View->SelectedItems().size(), 1u);
    };
    SelectOnly(QStringLiteral("Message 1"));
    View->Copy();
    SelectOnly(QStringLiteral("Message 3"));
    // The drag data is built from the current selection without touching the clipboard, which
    // still holds message 1.
    std::unique_ptr<QMimeData> Dragged(View->SelectionData(false, true));
    ASSERT_TRUE(Dragged);

    Open(Target, 0);
    EXPECT_TRUE(Drop(View->viewport(), *Dragged, View->viewport()->rect().center()));
    EXPECT_EQ(Messages(Target), (std::vector<QByteArray>{Message(3)}));
    ASSERT_TRUE(View->CanPaste());
    // After the drop of message 3, Paste adds message 1 from the earlier copy.
    View->Paste();
    EXPECT_EQ(Messages(Target), (std::vector<QByteArray>{Message(1), Message(3)}));

    // Rows data naming another process is not this run's, whatever its type.
    QMimeData Foreign;
    // The type matches this run's internal type, yet the data is refused.
    Foreign.setData(TMailClipboard::InternalMimeType(), "1 clipboard");
    EXPECT_FALSE(TMailClipboard::CanAcceptMessages(&Foreign));
}

TEST_F(MesgListViewStore, CancelInThePasteDialogStopsAfterTheCurrentMessage)
{
    Open(Source, 3);
    View->SelectAll();
    View->Copy();
    Open(Target, 0);
    int Seen = 0;
    // The hook counts its calls and clicks Cancel once a message has been pasted; a single call
    // means the loop stopped right after it.
    TPasteDialog::OnProgress = [&](TPasteDialog &Dialog) {
        ++Seen;
        EXPECT_EQ(Dialog.ProgressBar()->accessibleName(), QStringLiteral("Progress"));
        if (Dialog.Position() >= 1)
            Dialog.CancelButton()->click();
    };
    View->Paste();
    EXPECT_EQ(Seen, 1);
    const std::vector<QByteArray> Pasted = Messages(Target);
    ASSERT_EQ(Pasted.size(), 1u);
    const std::vector<QByteArray> All = Messages(Source);
    // The one message pasted is one of the source's messages.
    EXPECT_NE(std::find(All.begin(), All.end(), Pasted[0]), All.end());
    // The cancelled paste leaves no half-written message in any tmp folder.
    EXPECT_EQ(TmpFiles(), 0);
}

TEST_F(MesgListViewStore, DropOfFilesTakesOnlyEmlFilesAndReportsTheRest)
{
    Open(Target, 0);
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    // Writes a file in the temporary folder and returns its URL; the file is closed, and so
    // flushed, when F goes out of scope.
    const auto Write = [&](const QString &Name, const QByteArray &Bytes) {
        QFile F(Dir.filePath(Name));
        EXPECT_TRUE(F.open(QIODevice::WriteOnly));
        F.write(Bytes);
        return QUrl::fromLocalFile(F.fileName());
    };
    QMimeData Data;
    // The extension is matched without regard to case, so TWO.EML is taken and only notes.txt is
    // refused.
    Data.setUrls({Write(QStringLiteral("one.eml"), Message(1)), Write(QStringLiteral("notes.txt"), "not a message"),
                  Write(QStringLiteral("TWO.EML"), Message(2))});
    testenv::TBoxAnswers Boxes;
    EXPECT_TRUE(Drop(View->viewport(), Data, View->viewport()->rect().center()));
    EXPECT_EQ(Messages(Target), (std::vector<QByteArray>{Message(1), Message(2)}));
    // A single box lists the refused file and not the ones accepted.
    ASSERT_EQ(Boxes.Texts.size(), 1);
    EXPECT_TRUE(Boxes.Texts[0].contains(QStringLiteral("notes.txt")));
    EXPECT_FALSE(Boxes.Texts[0].contains(QStringLiteral("one.eml")));
}

TEST_F(MesgListViewStore, InternalDataOfAnotherRunIsNotTakenForRows)
{
    // This run's clipboard holds rows of Source...
    Open(Source, 3);
    View->SelectAll();
    View->Copy();
    Open(Target, 0);
    // ...but the data comes from another running copy: its internal type differs.
    const QString Foreign = QStringLiteral("application/x-quenbyinternaldropsupports1");
    // The foreign type must differ from this run's, or the case would not test anything.
    ASSERT_NE(Foreign, TMailClipboard::InternalMimeType());
    QMimeData Only;
    Only.setData(Foreign, "4242");
    EXPECT_FALSE(TMailClipboard::CanAcceptMessages(&Only));
    // Internal data alone from another run is refused, and nothing is stored.
    EXPECT_FALSE(Drop(View->viewport(), Only, View->viewport()->rect().center()));
    EXPECT_TRUE(Messages(Target).empty());

    // With its files beside it, the files are what comes in.
    QTemporaryDir Dir;
    QFile F(Dir.filePath(QStringLiteral("theirs.eml")));
    ASSERT_TRUE(F.open(QIODevice::WriteOnly));
    F.write(Message(9, "From the other copy"));
    F.close();
    QMimeData WithFiles;
    WithFiles.setData(Foreign, "4242");
    WithFiles.setUrls({QUrl::fromLocalFile(F.fileName())});
    // The same internal data with files beside it is accepted, and the files are imported.
    EXPECT_TRUE(Drop(View->viewport(), WithFiles, View->viewport()->rect().center()));
    EXPECT_EQ(Messages(Target), (std::vector<QByteArray>{Message(9, "From the other copy")}));
}

TEST_F(MesgListViewStore, ASingleMessageIsAlsoOfferedAsItsText)
{
    Open(Source, 3);
    // Selecting exactly one row makes the copy also carry the message/rfc822 text.
    View->SetItemIndex(0);
    View->Copy();
    const QMimeData *Data = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(Data);
    ASSERT_EQ(Data->urls().size(), 1);
    QFile File(Data->urls()[0].toLocalFile());
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QByteArray Bytes = File.readAll();
    // The text offered is exactly the bytes of the single file.
    EXPECT_EQ(Data->data(QStringLiteral("message/rfc822")), Bytes);
    // The files live in a private folder.
    EXPECT_EQ(QFileInfo(QFileInfo(File.fileName()).absolutePath()).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    // A drop of that text alone (as another program offers it) stores the message.
    Open(Target, 0);
    QMimeData Text;
    Text.setData(QStringLiteral("message/rfc822"), Bytes);
    // A drop carrying only message/rfc822 data stores those bytes as a new message.
    EXPECT_TRUE(Drop(View->viewport(), Text, View->viewport()->rect().center()));
    EXPECT_EQ(Messages(Target), (std::vector<QByteArray>{Bytes}));
}

TEST_F(MesgListViewStore, AClickOnTheOpenFolderLetsItsLoadFinish)
{
    TOEFolders F;
    const TFolderId Big = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Big"));
    // 400 messages keep the load running long enough for a click to land while it is still in
    // progress.
    constexpr int Count = 400;
    for (int I = 0; I < Count; ++I)
        Save(F, Big, Message(I));
    TOETreeView Tree;
    Tree.resize(300, 400);
    Tree.show();
    Tree.SetListView(View.get());
    ASSERT_TRUE(Tree.TreeModel()->Find(Big));

    // While the load runs (it pumps events between messages), the user clicks the folder that
    // is being loaded.
    int Clicks = 0;
    // Requeues itself with a zero timer until the list is loading Big, then sends a press and a
    // release at the centre of Big's row; std::function lets the lambda post itself.
    std::function<void()> ClickDuringLoad = [&] {
        if (!List->Loading() || List->FolderId() != Big) {
            QTimer::singleShot(0, ClickDuringLoad);
            return;
        }
        const QRect Rect = Tree.visualRect(Tree.TreeModel()->IndexOf(Tree.TreeModel()->Find(Big)));
        QMouseEvent Press(QEvent::MouseButtonPress, Rect.center(), Tree.viewport()->mapToGlobal(Rect.center()),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Tree.viewport(), &Press);
        QMouseEvent Release(QEvent::MouseButtonRelease, Rect.center(), Tree.viewport()->mapToGlobal(Rect.center()),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Tree.viewport(), &Release);
        ++Clicks;
    };
    Tree.SelectFolderId(Big);
    QTimer::singleShot(0, ClickDuringLoad);
    ASSERT_TRUE(testenv::waitUntil([&] { return Clicks > 0; }));
    // Clicking the folder that is already loading must not stop the load before all 400 rows are
    // in.
    EXPECT_TRUE(Loaded(*List, Big, Count)) << List->Count() << " rows";
    EXPECT_EQ(Tree.FolderId(), Big);
}

TEST_F(MesgListViewStore, ListAndTreeFollowEachOther)
{
    TOETreeView Tree;
    Tree.resize(300, 400);
    Tree.show();
    Tree.SetListView(View.get());
    // SetListView links the list view back to the tree.
    EXPECT_EQ(View->FolderTree(), &Tree);
    Tree.SelectFolderId(Source);
    ASSERT_TRUE(Loaded(*List, Source, 3));
    // The list goes to the Inbox by itself: the tree selects it.
    const TFolderId Inbox = List->Folders().OEFindSpecialFolder(sfInbox);
    // The list changes folder on its own; the tree follows it to the Inbox.
    List->GoToInbox();
    ASSERT_TRUE(Loaded(*List, Inbox, 0));
    ASSERT_TRUE(testenv::waitUntil([&] { return Tree.FolderId() == Inbox; }));
    EXPECT_EQ(List->FolderId(), Inbox);
    // Destroying the view clears the tree's pointer to it.
    View.reset(); // the tree hears that its list went
    EXPECT_EQ(Tree.ListView(), nullptr);
}

// However a message leaves the list (deleted, moved, cut and pasted elsewhere, removed by
// another program), the row after it takes the focus and is selected, so that the next Delete or
// Copy acts on it; the focus moves to a new row (its own row went, not one at the end), which a
// screen reader reads, rather than seeming to stay where it was.
TEST_F(MesgListViewStore, TheRowThatTakesTheFocusAfterARemovalIsSelected)
{
    enum TWay { wDelete, wMove, wCut, wOtherProgram };
    struct TCase {
        const char *Name;
        TWay Way;
        // Each case starts with five rows: deleting row 2 puts the former row 3 at row 2, and
        // deleting row 4, the last, leaves the focus on row 3, the previous message.
        int Row, Expected;  // the row removed, and the row that shows the focused message after
    } const Cases[] = {
        {"Deleted", wDelete, 2, 2}, {"DeletedLast", wDelete, 4, 3}, {"Moved", wMove, 1, 1},
        {"Cut", wCut, 0, 0},        {"Removed", wOtherProgram, 2, 2},
    };
    // Each case gets its own folder named after the case, filled with messages 1 to 5.
    TOEFolders F;
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.Name);
        // The view is activated again each round, as the cut case's paste dialog takes the active
        // window.
        View->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(View.get()));
        const QString Name = QString::fromLatin1(C.Name);
        const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, Name);
        ASSERT_GT(Folder, 0);
        for (int I = 1; I <= 5; ++I)
            Save(F, Folder, Message(I));
        Open(Folder, 5);
        // Reads the id of the row's item under its lock, or 0 when there is no item at that row.
        auto IdAt = [&](int Row) {
            const TSyncItemRef Item(List->LockItem(Row));
            return Item ? Item->Id() : 0u;
        };
        const std::uint32_t Gone = IdAt(C.Row);
        // The message expected to take the focus: the next row's message, or the one before it
        // when the last row goes.
        const std::uint32_t Next = IdAt(C.Row == 4 ? 3 : C.Row + 1);
        View->setFocus();
        View->SetItemIndex(C.Row);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == View.get(); }, 30000));
        ASSERT_EQ(View->SelectedIds(), std::vector<std::uint32_t>{Gone});
        // A persistent index of the focused row, which must become invalid once that row is
        // removed.
        const QPersistentModelIndex Focused = View->currentIndex();
        QSignalSpy Moves(View->selectionModel(), &QItemSelectionModel::currentRowChanged);

        switch (C.Way) {
        case wDelete:
            ASSERT_TRUE(View->CanDelete());
            View->Delete();
            break;
        case wMove:
            // The move goes through the store directly, not through the view.
            ASSERT_TRUE(List->Folders().CopyMoveMessages({static_cast<TMessageId>(Gone)}, Target, true));
            break;
        // The message is cut in this view and pasted from a second view over Target.
        case wCut: {
            View->Cut();
            TOeMesgItems OtherList;
            TMesgListView Other;
            Other.SetMesgItems(&OtherList);
            OtherList.SetFolderId(Target);
            ASSERT_TRUE(testenv::waitUntil([&] { return OtherList.FolderId() == Target && !OtherList.Loading(); }));
            ASSERT_TRUE(Other.CanPaste());
            Other.Paste();
            break;
        }
        case wOtherProgram: {
            bool Removed = false;
            // The file is picked by subject: rows here show messages 1 to 5 in order, so row 2
            // holds Message 3.
            QDirIterator Files(root + QStringLiteral("/.") + Name, QDir::Files, QDirIterator::Subdirectories);
            while (Files.hasNext()) {
                const QString Path = Files.next();
                QFile File(Path);
                if (File.open(QIODevice::ReadOnly) && File.readAll().contains("Subject: Message " + QByteArray::number(C.Row + 1)))
                    Removed = QFile::remove(Path);
            }
            ASSERT_TRUE(Removed);
            break;
        }
        }
        // Both the view and the list must be down to four rows.
        ASSERT_TRUE(testenv::waitUntil([&] { return View->ItemCount() == 4 && List->Count() == 4; }, 30000));
        // The wait ends once the focused item is the expected next message.
        ASSERT_TRUE(testenv::waitUntil([&] { return View->CurrentItem() && View->CurrentItem()->Id() == Next; }, 30000));
        EXPECT_EQ(View->GetFocusedIndex(), C.Expected);
        EXPECT_TRUE(View->IsSelected(C.Expected));
        EXPECT_EQ(View->SelectedIds(), std::vector<std::uint32_t>{Next});
        EXPECT_FALSE(Focused.isValid()) << "the removed message's own row went";
        ASSERT_FALSE(Moves.isEmpty()) << "the focus moved";
        EXPECT_EQ(Moves.last().at(0).toModelIndex().row(), C.Expected);
        if (C.Way != wCut) {  // the paste's progress dialog was the active window meanwhile
            EXPECT_EQ(QApplication::focusWidget(), View.get());
        }
    }
}

TEST_F(MesgListViewStore, RowsWithoutUsableFieldsSaySoAndPassNoJunkToSpeech)
{
    // Messages as other programs leave them: an empty file, a header block of binary bytes, a
    // binary subject, a message without a sender.
    std::mt19937 Random(8);
    QByteArray Binary;
    while (Binary.size() < 600) {
        const char C = char(Random() % 256);
        if (C != '\n' && C != '\r' && C != '\0')
            Binary += C;
    }
    QByteArray Garbage;
    // A deterministic byte pattern standing in for a header block that cannot be parsed.
    for (int I = 0; I < 300; ++I)
        Garbage += char((I * 31 + 7) % 256);
    TOEFolders F;
    const TFolderId Odd = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Odd"));
    ASSERT_GT(Odd, 0);
    // The four messages are an empty file, an unreadable header block, a binary subject, and a
    // message with no sender.
    Save(F, Odd, QByteArray());
    Save(F, Odd, Garbage + "\n\nbody\n");
    Save(F, Odd, "From: Eve <eve@example.org>\nSubject: " + Binary + "\n\nhello\n");
    Save(F, Odd, "Subject: Nobody sent this\n\nhello\n");
    Open(Odd, 4);
    View->setFocus();
    QStringList Names;
    for (int Row = 0; Row < 4; ++Row) {
        View->SetItemIndex(Row);
        // The focused child is the cell of the row just made current.
        QAccessibleInterface *Cell = QAccessible::queryAccessibleInterface(View.get())->focusChild();
        ASSERT_TRUE(Cell);
        Names << Cell->text(QAccessible::Name);
    }
    // The names are sorted because the row order of these odd messages is not compared.
    Names.sort();
    // Every row names its subject and its sender, as what they are or as missing.
    const QStringList Expected{
        QStringLiteral("Nobody sent this, unknown sender, unread"),
        QStringLiteral("no subject, Eve, eve@example.org, unread"),
        QStringLiteral("no subject, unknown sender, unread"),
        QStringLiteral("no subject, unknown sender, unread"),
    };
    EXPECT_EQ(Names, Expected);
    // No spoken name may contain a control character or the replacement character.
    for (const QString &Name : Names)
        for (QChar C : Name)
            EXPECT_TRUE(C.category() != QChar::Other_Control && C != QChar::ReplacementCharacter)
                << Name.toStdString();
}
