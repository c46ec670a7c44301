// The folder tree's data without widgets: captions, order, the notices a tree hears, the names
// of dragged-out messages and the message list's column settings.
#include "store/FolderNodes.h"
#include "store/MailColumns.h"
#include "store/MesgFileNames.h"

#include "applib/GlobStrings.h"
#include "applib/IniProps.h"
#include "platform/Registry.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Appends a child through AddChild, fills in its name, kind and unread count, and returns it so a
// test can nest further children under it or mark it.
TFolderNode *AddNode(TFolderNode &Parent, const QString &Name, int Kind, int Unread = 0)
{
    TFolderNode *Node = Parent.AddChild();
    Node->Name = Name;
    Node->Kind = Kind;
    Node->UnreadCount = Unread;
    return Node;
}

// Gathers the names in child order, so the result of a sort can be compared as one list.
QStringList ChildNames(const TFolderNode &Node)
{
    QStringList Names;
    for (int I = 0; I < Node.ChildCount(); ++I)
        Names << Node.Child(I)->Name;
    return Names;
}

} // namespace

// The count appears in parentheses for any nonzero value, including 1; at zero the caption is the
// bare name.
TEST(FolderNodes, CaptionCarriesTheUnreadCountOnlyWhenThereIsOne)
{
    TFolderNode Node;
    Node.Name = QStringLiteral("Inbox");
    Node.UnreadCount = 3;
    EXPECT_EQ(Node.Caption(), QStringLiteral("Inbox (3)"));
    Node.UnreadCount = 0;
    EXPECT_EQ(Node.Caption(), QStringLiteral("Inbox"));
    Node.UnreadCount = 1;
    EXPECT_EQ(Node.Caption(), QStringLiteral("Inbox (1)"));
}

// Kinds 0 to 5 sort by their number, ahead of the ordinary kind 6, which sorts by name without
// regard to case: "alpha" comes before "Beta".
TEST(FolderNodes, RootThenTheFiveSpecialKindsInOrderThenNames)
{
    TFolderNode Top;
    // The nodes are added out of order, so SortChildren has to move each one into place.
    AddNode(Top, QStringLiteral("Zeta"), 6);
    AddNode(Top, QStringLiteral("Drafts"), 5);
    AddNode(Top, QStringLiteral("alpha"), 6);
    AddNode(Top, QStringLiteral("Sent"), 3);
    AddNode(Top, QStringLiteral("Root"), 0);
    AddNode(Top, QStringLiteral("Deleted"), 4);
    AddNode(Top, QStringLiteral("Beta"), 6);
    AddNode(Top, QStringLiteral("Inbox"), 1);
    AddNode(Top, QStringLiteral("Outbox"), 2);
    const QStringList Expected{QStringLiteral("Root"),    QStringLiteral("Inbox"), QStringLiteral("Outbox"),
                               QStringLiteral("Sent"),    QStringLiteral("Deleted"), QStringLiteral("Drafts"),
                               QStringLiteral("alpha"),   QStringLiteral("Beta"),  QStringLiteral("Zeta")};
    Top.SortChildren();
    EXPECT_EQ(ChildNames(Top), Expected);
    // A special folder named like an ordinary one still goes first.
    TFolderNode A, B;
    A.Kind = 4;
    A.Name = QStringLiteral("Zzz");
    B.Kind = 6;
    B.Name = QStringLiteral("Aaa");
    // CompareFolderNodes gives a three-way result: the kind decides before the name, so kind 4
    // named "Zzz" still sorts before kind 6 named "Aaa".
    EXPECT_LT(CompareFolderNodes(A, B), 0);
    EXPECT_GT(CompareFolderNodes(B, A), 0);
    EXPECT_EQ(CompareFolderNodes(A, A), 0);
}

// A refresh sweep clears all presence marks, sets them again on the nodes it still finds, and then
// deletes every node left unmarked.
TEST(FolderNodes, RefreshSweepKeepsMarkedNodesAndDropsTheOthers)
{
    TFolderNode Root;
    Root.Kind = 0;
    TFolderNode *Kept = AddNode(Root, QStringLiteral("Kept"), 6);
    TFolderNode *Gone = AddNode(*Kept, QStringLiteral("Gone"), 6);
    AddNode(*Kept, QStringLiteral("Also kept"), 6);
    // The marks are cleared first, so only nodes marked after this call count as present.
    Root.ClearPresenceMarks();
    Kept->Present = true;
    Kept->Child(1)->Present = true;
    // Contains searches below direct children: "Gone" is a grandchild of Root.
    EXPECT_TRUE(Root.Contains(Gone));
    EXPECT_TRUE(Root.DeleteUnmarkedNodes());
    EXPECT_EQ(ChildNames(*Kept), QStringList{QStringLiteral("Also kept")});
    // The second sweep finds nothing left to delete, so DeleteUnmarkedNodes returns false; its
    // result tells whether it removed anything.
    EXPECT_FALSE(Root.DeleteUnmarkedNodes());
}

// Kind 1 maps to "added" with the parent and new id, kinds 2 and 4 to a refresh with zero
// parameters, kinds 3 and 5 to 8 to "changed" with the old and new id, and kinds 0 and 9 and above
// to no message.
TEST(FolderNodes, NoticeKindsMapToTheTreeMessages)
{
    struct Case {
        int Kind;
        QEvent::Type Type;
        std::int64_t W, L;
    };
    const TFolderId Old = 7, New = 9, Parent = 4;
    const Case Cases[] = {
        {0, QEvent::None, 0, 0},
        {1, WM_TREE_FOLDERADDED, Parent, New},
        {2, WM_TREE_REFRESH, 0, 0},
        {3, WM_TREE_FOLDERCHANGED, Old, New},
        {4, WM_TREE_REFRESH, 0, 0},
        {5, WM_TREE_FOLDERCHANGED, Old, New},
        {6, WM_TREE_FOLDERCHANGED, Old, New},
        {7, WM_TREE_FOLDERCHANGED, Old, New},
        {8, WM_TREE_FOLDERCHANGED, Old, New},
        {9, QEvent::None, 0, 0},
        {255, QEvent::None, 0, 0},
    };
    for (const Case &C : Cases) {
        const TTreeNotice N = FolderNoticeToTree(static_cast<std::uint8_t>(C.Kind), Old, New, Parent);
        EXPECT_EQ(N.Type, C.Type) << "kind " << C.Kind;
        // The parameters are checked only when a message results, since a None notice carries
        // nothing meaningful.
        if (C.Type != QEvent::None) {
            EXPECT_EQ(N.WParam, C.W) << "kind " << C.Kind;
            EXPECT_EQ(N.LParam, C.L) << "kind " << C.Kind;
        }
    }
    // The message numbers are fixed offsets from QEvent::User, so other code that posts or handles
    // these events agrees on their values.
    EXPECT_EQ(int(WM_TREE_FOLDERADDED), QEvent::User + 184);
    EXPECT_EQ(int(WM_TREE_FOLDERCHANGED), QEvent::User + 183);
    EXPECT_EQ(int(WM_TREE_REFRESH), QEvent::User + 180);
}

// ---- drag-out names

class MesgFileNames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The language strings are loaded so the stem for an empty subject ("no subject") can be
        // looked up.
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    }
};

TEST_F(MesgFileNames, Table)
{
    struct Case {
        QStringList In, Out;
    };
    const auto L = [](std::initializer_list<const char *> Items) {
        QStringList R;
        for (const char *S : Items)
            R << QString::fromUtf8(S);
        return R;
    };
    // Names that match without regard to case take counters starting at 002, and the counted name
    // uses the spelling seen first: "REPORT" becomes "Report002.eml". An empty input gives an
    // empty output.
    const Case Cases[] = {
        {L({"", "", ""}), L({"no subject.eml", "no subject002.eml", "no subject003.eml"})},
        {L({"A", "a"}), L({"A.eml", "A002.eml"})},
        {L({"Report", "Other", "REPORT", "report"}), L({"Report.eml", "Other.eml", "Report002.eml", "Report003.eml"})},
        // A counted name never takes a subject that already reads so.
        {L({"A", "A002", "a"}), L({"A.eml", "A002.eml", "A003.eml"})},
        {L({"Grüße"}), L({"Grüße.eml"})},
        {L({}), L({})},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(MakeUniqueMesgFileNames(C.In), C.Out) << C.In.join(QLatin1Char('|')).toStdString();
}

// Each subject passes through MesgFileStem and then MakeUniqueMesgFileNames, and every name must
// resolve to a file directly inside the folder. The 200 'ä' characters take 400 bytes in UTF-8, so
// that name has to be cut to fit within 255 bytes.
TEST_F(MesgFileNames, NamesStayPlainFilesInsideTheFolder)
{
    const QStringList Subjects{QStringLiteral("../../etc/passwd"), QStringLiteral(".."), QStringLiteral("a/b\\c"),
                               QStringLiteral("Re: plan"), QString(200, QChar(0x00e4))};
    QStringList Stems;
    for (const QString &S : Subjects)
        Stems << MesgFileStem(S);
    const QStringList Names = MakeUniqueMesgFileNames(Stems);
    ASSERT_EQ(Names.size(), Subjects.size());
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    for (const QString &Name : Names) {
        EXPECT_FALSE(Name.contains(QLatin1Char('/'))) << Name.toStdString();
        EXPECT_FALSE(Name.contains(QLatin1Char('\\'))) << Name.toStdString();
        EXPECT_TRUE(Name.endsWith(QLatin1String(".eml")));
        EXPECT_LE(Name.toUtf8().size(), 255);
        const QString Path = QDir(Dir.path()).absoluteFilePath(Name);
        EXPECT_EQ(QFileInfo(Path).absolutePath(), QDir(Dir.path()).absolutePath()) << Name.toStdString();
    }
    // "Re: plan" is lower-cased and its colon becomes a blank, which sits next to the existing
    // space and yields two blanks.
    EXPECT_EQ(Names[3], QStringLiteral("re  plan.eml"));
}

// ---- column settings

class MailColumnsSettings : public ::testing::Test
{
protected:
    // Each test gets its own registry file in a temporary folder, so no values carry over from one
    // test to the next.
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Registry = std::make_unique<TRegistryFile>(Dir.filePath(QStringLiteral("registry.reg")));
    }
    // The Reading flag decides whether DefineIniProperties loads the list from the "TriForm"
    // section or stores it there.
    std::unique_ptr<TIniFiler> Filer(bool Reading)
    {
        auto F = TIniFiler::CreateReg(*Registry, QStringLiteral("Software\\Voxtrail"));
        F->SetReading(Reading);
        F->SetCurrentSection(QStringLiteral("TriForm"));
        return F;
    }
    // Writes raw strings so a test can plant counts and names that the list itself would never
    // write.
    void Write(const std::vector<std::pair<QString, QString>> &Values)
    {
        auto F = Filer(false);
        for (const auto &[Key, Value] : Values)
            F->WriteValue(Key, Value);
    }

    QTemporaryDir Dir;
    std::unique_ptr<TRegistryFile> Registry;
};

// Column entries are numbered from zero, so "Column2" holds the third column. Reading the list
// back fires OnChange once for the whole list rather than once per column.
TEST_F(MailColumnsSettings, RoundTrip)
{
    TMailColumnsList Saved({mcDateSent, mcSubject, mcFlagged, mcToEmail});
    Saved.DefineIniProperties(*Filer(false));
    EXPECT_EQ(Filer(true)->ReadValue(QStringLiteral("ColumnsCount")), QStringLiteral("4"));
    EXPECT_EQ(Filer(true)->ReadValue(QStringLiteral("Column2")), QStringLiteral("mcFlagged"));

    TMailColumnsList Read;
    int Changes = 0;
    Read.OnChange = [&] { ++Changes; };
    Read.DefineIniProperties(*Filer(true));
    EXPECT_EQ(Read.Kinds(), Saved.Kinds());
    EXPECT_EQ(Changes, 1);
}

// The list read from the registry replaces mcToRealName entirely. Unknown names read as mcSubject,
// and a repeat of a column already in the list is skipped. Traced through the entries: mcSize;
// mcBogus becomes subject; the second mcSize is skipped; "nonsense" is skipped as a repeat of
// subject; mcFromEmail is added; mcSubject is skipped.
TEST_F(MailColumnsSettings, UnknownNamesReadAsSubjectOnceAndDuplicatesAreNotAdded)
{
    Write({{QStringLiteral("ColumnsCount"), QStringLiteral("6")},
           {QStringLiteral("Column0"), QStringLiteral("mcSize")},
           {QStringLiteral("Column1"), QStringLiteral("mcBogus")},
           {QStringLiteral("Column2"), QStringLiteral("mcSize")},
           {QStringLiteral("Column3"), QStringLiteral("nonsense")},
           {QStringLiteral("Column4"), QStringLiteral("mcFromEmail")},
           {QStringLiteral("Column5"), QStringLiteral("mcSubject")}});
    TMailColumnsList Read({mcToRealName});
    Read.DefineIniProperties(*Filer(true));
    EXPECT_EQ(Read.Kinds(), (std::vector<TMailColumnType>{mcSize, mcSubject, mcFromEmail}));
}

TEST_F(MailColumnsSettings, ACountThatIsNoNumberLeavesTheListAlone)
{
    for (const QString &Count : {QStringLiteral("many"), QStringLiteral("0"), QStringLiteral("-2")}) {
        Write({{QStringLiteral("ColumnsCount"), Count}, {QStringLiteral("Column0"), QStringLiteral("mcSize")}});
        TMailColumnsList Read({mcToRealName, mcToEmail});
        Read.DefineIniProperties(*Filer(true));
        EXPECT_EQ(Read.Kinds(), (std::vector<TMailColumnType>{mcToRealName, mcToEmail})) << Count.toStdString();
    }
    // A huge count reads only what is there.
    Write({{QStringLiteral("ColumnsCount"), QStringLiteral("2000000000")}, {QStringLiteral("Column0"), QStringLiteral("mcSize")}});
    TMailColumnsList Read;
    Read.DefineIniProperties(*Filer(true));
    EXPECT_EQ(Read.Items(0), mcSize);
    EXPECT_LE(Read.Count(), MailColumnCount);
}

TEST(MailColumnsList, FreeColumnsAndTextColumns)
{
    TMailColumnsList List({mcSubject, mcFromRealName, mcFromEmail});
    // Adding a column that is already present returns its existing index (2) and does not grow the
    // list.
    EXPECT_EQ(List.Add(mcFromEmail), 2);
    EXPECT_EQ(List.Count(), 3);
    // The free count is MailColumnCount minus the columns in use: 11 − 3 = 8. GetFreeColumn
    // indexes those free columns in column order, so index 7 is the last one, mcFlagged.
    EXPECT_EQ(List.GetFreeCount(), 8);
    EXPECT_EQ(List.GetFreeColumn(0), mcToRealName);
    EXPECT_EQ(List.GetFreeColumn(7), mcFlagged);
    EXPECT_THROW(List.GetFreeColumn(8), EListError);
    EXPECT_THROW(List.GetFreeColumn(-1), EListError);
    EXPECT_TRUE(List.HasTextColumn());
    TMailColumnsList Images({mcDateSent, mcSize, mcFlagged});
    EXPECT_FALSE(Images.HasTextColumn());
    // AddFreeColumn returns true while it still adds a column, so this loop fills the list
    // completely.
    while (Images.AddFreeColumn()) {
    }
    EXPECT_EQ(Images.Count(), MailColumnCount);
    EXPECT_EQ(Images.GetFreeCount(), 0);
}
