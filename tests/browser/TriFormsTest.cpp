// The browser window on a real Maildir in a temporary folder: its panes, the road from a folder
// to a message shown and marked read, the save question, closing during a load, new windows,
// saved pane sizes, focus and what a screen reader hears.
#include <gmime/gmime.h>

#include "browser/TriForms.h"

#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "browser/GOptions.h"
#include "browser/MEditForms.h"
#include "browser/MEditors.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "mailviews/MailViewsFixture.h"
#include "browser/ProgramOptionsFixture.h"
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/WideFormat.h"
#include "platform/Registry.h"
#include "platform/mailstore.h"
#include "store/OEItems.h"
#include "store/ParserThread.h"
#include "support/ShortcutCheck.h"
#include "support/BoxAnswers.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimer>
#include <QTextCursor>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using testenv::waitUntil;

using testenv::TBoxAnswers;

namespace {

class TriForm : public TProgramOptionsTest {
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        ASSERT_EQ(Options(), nullptr);
        ASSERT_NO_FATAL_FAILURE(CreateProgramOptions(false));
        OldClock = SetTriFormClock([this] { return ClockMs; });
    }
    void TearDown() override
    {
        QList<QPointer<TTriForm>> forms;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *form = qobject_cast<TTriForm *>(w))
                forms << form;
        for (const QPointer<TTriForm> &form : forms)
            delete form.data();
        SetTriFormClock(OldClock);
        FreeProgramOptions();
        TMailViewsTest::TearDown();
    }

    // Inbox with Count messages; returns the Inbox id.
    TFolderId FillInbox(int Count)
    {
        TOEFolders F;
        const TFolderId Inbox = F.OEFindSpecialFolder(sfInbox);
        for (int i = 0; i < Count; ++i)
            Save(F, Inbox, Message(i));
        return Inbox;
    }

    // Drafts are editable in the quick editor.
    void SaveDraft(TFolderId Folder, const QByteArray &Text)
    {
        TOEFolders F;
        F.OEOpenFolder(Folder);
        TFastMemoryStream S;
        S.WriteBuffer(Text.constData(), Text.size());
        S.SetPosition(0);
        F.SaveStream(S, stUnsent);
    }

    // Message files of the Inbox (cur/ and new/) and those among them with the seen flag.
    QStringList InboxFiles() const
    {
        QStringList files;
        for (const char *sub : {"/cur", "/new"})
            for (const QString &name : QDir(root + QLatin1String(sub)).entryList(QDir::Files))
                files << name;
        return files;
    }
    int SeenFiles() const
    {
        int seen = 0;
        for (const QString &name : InboxFiles())
            seen += name.section(QStringLiteral(":2,"), 1).contains(u'S') ? 1 : 0;
        return seen;
    }

    // Count small read messages written straight into the Inbox's cur/ folder.
    void WriteManyMessages(int Count)
    {
        for (int i = 0; i < Count; ++i) {
            QFile f(root + QStringLiteral("/cur/%1.M%2P1.voxtest:2,S").arg(1700000000 + i / 1000).arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(Message(i));
        }
    }

    static bool Loaded(TTriForm *Form, TFolderId Folder, int Count)
    {
        return waitUntil([&] {
            TOeMesgItems *items = Form->OeItems();
            return items->FolderId() == Folder && !items->Loading() && items->Count() == Count &&
                   Form->ListView()->ItemCount() == Count;
        });
    }

    std::int64_t ClockMs = 1000;
    TMonotonicClock OldClock;
};

} // namespace


namespace {

// The accessibility events sent while one lives.
class TAccessibleLog {
public:
    TAccessibleLog()
    {
        Events().clear();
        FOld = SetAccessibleNotifier(&Record);
    }
    ~TAccessibleLog() { SetAccessibleNotifier(FOld); }
    struct TEvent {
        QAccessible::Event Type;
        QString Name;
    };
    static std::vector<TEvent> &Events()
    {
        static std::vector<TEvent> events;
        return events;
    }

private:
    TAccessibleNotifier FOld;
    static void Record(QAccessibleEvent *Event)
    {
        QAccessibleInterface *iface = Event->accessibleInterface();
        Events().push_back({Event->type(), iface ? iface->text(QAccessible::Name) : QString()});
    }
};

class TRecordingOpener : public TShellOpener {
public:
    explicit TRecordingOpener(QStringList *Opened) : FOpened(Opened) {}
    int Open(const QString &FileName) override
    {
        *FOpened << FileName;
        return seSuccess;
    }
    int OpenWith(const QString &FileName) override { return Open(FileName); }

private:
    QStringList *FOpened;
};

QString FocusedRowName(TTriForm *Form)
{
    QAccessibleInterface *view = QAccessible::queryAccessibleInterface(Form->ListView());
    QAccessibleInterface *cell = view ? view->focusChild() : nullptr;
    return cell ? cell->text(QAccessible::Name) : QString();
}

} // namespace

TEST_F(TriForm, FirstBrowserShowsEveryPaneOnTheInboxWithTheFocusInItsList)
{
    const TFolderId Inbox = FillInbox(3);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 3));
    EXPECT_TRUE(Form->ShowTree());
    EXPECT_TRUE(Form->ShowEditor());
    EXPECT_TRUE(Form->ShowTextToolbar());
    EXPECT_TRUE(Form->ShowStatusBar());
    ASSERT_NE(Form->Tree(), nullptr);
    ASSERT_NE(Form->QuickEditor(), nullptr);
    EXPECT_NE(Form->Tree()->TreeModel()->Find(Inbox), nullptr);
    // The focus is in the list, on its current row, which the editor shows.
    EXPECT_EQ(QApplication::focusWidget(), Form->ListView());
    EXPECT_TRUE(waitUntil([&] { return Form->ListView()->CurrentItemIndex() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return Form->QuickEditor()->Subject() == QStringLiteral("Message 0"); }));
    // Panes: the tree left of the list (about 38 percent), the list over the editor, half each.
    const QList<int> across = Form->VertSplitter()->sizes();
    const QList<int> down = Form->HorzSplitter()->sizes();
    ASSERT_EQ(across.size(), 2);
    ASSERT_EQ(down.size(), 2);
    EXPECT_NEAR(double(across[0]) / (across[0] + across[1]), 0.38, 0.05);
    EXPECT_NEAR(double(down[0]) / (down[0] + down[1]), 0.5, 0.05);
    EXPECT_TRUE(waitUntil([&] {
        return Form->statusBar()->currentMessage() ==
               WideFormat(LangText(QStringLiteral("MesgTrailmap"), QStringLiteral("StatusBar")), {3, 3});
    })) << Form->statusBar()->currentMessage().toStdString();
    EXPECT_EQ(BrowserClassName(), QStringLiteral("TTriForm"));
    EXPECT_TRUE(IsRestorableForm(QStringLiteral("TTriForm")));
}

// A store that found its index damaged rebuilds it quietly from the files; the status bar then
// says so for the rest of the session, and a screen reader hears it with the counts. The count
// is the store's own: a store of another test starts without any.
TEST_F(TriForm, StatusBarTellsOfAnIndexRebuiltFromTheFiles)
{
    const TFolderId Inbox = FillInbox(3);
    EXPECT_EQ(MailStoreIndexRebuilds(), 0u);
    // The store closes with its last connection (the clipboard's); its index is then damaged
    // from the first page on, as a disk or another program might leave it.
    SetMailClipboard(nullptr);
    Clipboard.reset();
    {
        QFile index(root + QStringLiteral("/voxtrail-index.sqlite3"));
        ASSERT_TRUE(index.open(QIODevice::ReadWrite));
        ASSERT_EQ(index.write(QByteArray(4096, '\x5a')), 4096);
    }
    Clipboard = std::make_unique<TOEClipboard>();
    SetMailClipboard(Clipboard.get());
    TAccessibleLog log;
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 3));
    const QString expected = WideFormat(LangText(QStringLiteral("MesgTrailmap"), QStringLiteral("StatusBar")), {3, 3}) +
                             QStringLiteral(". ") + LangText(QStringLiteral("MesgTrailmap"), QStringLiteral("IndexRebuilt"));
    EXPECT_TRUE(waitUntil([&] { return Form->statusBar()->currentMessage() == expected; }))
        << Form->statusBar()->currentMessage().toStdString();
    EXPECT_EQ(MailStoreIndexRebuilds(), 1u);
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(Form->statusBar());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(QAccessible::Name), expected);
    EXPECT_TRUE(std::any_of(TAccessibleLog::Events().begin(), TAccessibleLog::Events().end(), [&](const auto &E) {
        return E.Type == QAccessible::NameChanged && E.Name == expected;
    }));
}

// The commands attach through the factory; the text tool bar shows their message buttons.
TEST_F(TriForm, CommandsAttachThroughTheFactoryAndFillTheTextToolbar)
{
    FillInbox(1);
    TTriForm *Made = nullptr;
    const TBrowserCommandsFactory Old = SetBrowserCommandsFactory([&Made](TTriForm *Window) -> QObject * {
        Made = Window;
        auto *commands = new QObject(Window);
        for (const char *name : {"aNextMsgButton", "AEditCopy", "mNewBrowser"}) {
            auto *action = new QAction(QString::fromLatin1(name), commands);
            action->setObjectName(QString::fromLatin1(name));
        }
        return commands;
    });
    TTriForm *Form = OpenFirstBrowser();
    SetBrowserCommandsFactory(Old);
    EXPECT_EQ(Made, Form);
    ASSERT_NE(Form->Commands(), nullptr);
    EXPECT_EQ(Form->Commands()->parent(), Form);
    QStringList shown;
    for (QAction *action : Form->TextToolbar()->actions())
        shown << action->objectName();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("aNextMsgButton"), QStringLiteral("AEditCopy")}));
}

TEST_F(TriForm, PanesComeAndGoWithTheirPropertiesAndTabGoesTreeListEditor)
{
    FillInbox(1);
    TTriForm *Form = OpenFirstBrowser();
    QSignalSpy panes(Form, &TTriForm::PanesChanged);
    Form->SetShowTree(false);
    EXPECT_EQ(Form->Tree(), nullptr);
    Form->SetShowEditor(false);
    EXPECT_EQ(Form->QuickEditor(), nullptr);
    EXPECT_FALSE(Form->MarkReadTimer()->isActive());
    Form->SetShowTextToolbar(false);
    EXPECT_TRUE(Form->TextToolbar()->isHidden());
    Form->SetShowStatusBar(false);
    EXPECT_TRUE(Form->statusBar()->isHidden());
    EXPECT_EQ(panes.count(), 2);
    Form->SetShowTree(true);
    Form->SetShowEditor(true);
    EXPECT_TRUE(Form->MarkReadTimer()->isActive());
    EXPECT_EQ(Form->MarkReadTimer()->interval(), 2000);
    auto nextByTab = [](QWidget *W) {
        QWidget *next = W->nextInFocusChain();
        while (next != W && (!(next->focusPolicy() & Qt::TabFocus) || !next->isVisible()))
            next = next->nextInFocusChain();
        return next;
    };
    EXPECT_EQ(nextByTab(Form->Tree()), Form->ListView());
    QWidget *next = nextByTab(Form->ListView());
    EXPECT_TRUE(Form->QuickEditor()->isAncestorOf(next)) << next->metaObject()->className();
}

// The main road: a row selected shows in the editor without taking the focus, and after
// MarkPreviewAsRead seconds (by the window's monotonic clock) its file gets the seen flag, once.
TEST_F(TriForm, ASelectedRowIsMarkedReadAfterItsTimeOnce)
{
    const TFolderId Inbox = FillInbox(2);
    ProgramOptions()->SetMarkPreviewAsRead(5);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    ASSERT_TRUE(waitUntil([&] { return Form->QuickEditor()->Subject() == QStringLiteral("Message 0"); }));
    DeliverStoreNotices();
    Form->ListView()->SetItemIndex(1);
    EXPECT_EQ(Form->QuickEditor()->Subject(), QStringLiteral("Message 1"));
    EXPECT_EQ(QApplication::focusWidget(), Form->ListView());
    ASSERT_TRUE(Form->HasSelectionTime());

    ClockMs += 4999;
    Form->MarkReadTick();
    DeliverStoreNotices();
    EXPECT_EQ(SeenFiles(), 0);  // under its time it stays unread

    ClockMs += 1;
    Form->MarkReadTick();
    ASSERT_TRUE(waitUntil([&] { return SeenFiles() == 1; }));
    EXPECT_FALSE(Form->HasSelectionTime());
    EXPECT_TRUE(waitUntil([&] { return Form->OeItems()->UnreadCount() == 1; }));
    const QStringList files = InboxFiles();
    ClockMs += 60000;
    Form->MarkReadTick();
    DeliverStoreNotices();
    EXPECT_EQ(InboxFiles(), files);  // once: nothing renamed again

    // A read row clears the selection time at the next tick.
    Form->ListView()->SetItemIndex(0);
    Form->ListView()->SetItemIndex(1);
    ASSERT_TRUE(Form->HasSelectionTime());
    Form->MarkReadTick();
    EXPECT_FALSE(Form->HasSelectionTime());
}

TEST_F(TriForm, WithTheEditorHiddenNothingIsMarkedReadByTime)
{
    const TFolderId Inbox = FillInbox(2);
    ProgramOptions()->SetMarkPreviewAsRead(1);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    Form->ListView()->SetItemIndex(1);
    Form->SetShowEditor(false);
    EXPECT_FALSE(Form->MarkReadTimer()->isActive());
    ClockMs += 100000;
    Form->MarkReadTick();
    DeliverStoreNotices();
    EXPECT_EQ(SeenFiles(), 0);
}

TEST_F(TriForm, TheMarkReadTimeIsTheMonotonicClocksNeverTheWallClocks)
{
    const TFolderId Inbox = FillInbox(1);
    ProgramOptions()->SetMarkPreviewAsRead(5);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 1));
    ASSERT_TRUE(waitUntil([&] { return Form->HasSelectionTime(); }));
    // However long the real ticks take, the injected clock has not moved: the row stays unread.
    for (int i = 0; i < 3; ++i)
        Form->MarkReadTick();
    DeliverStoreNotices();
    EXPECT_EQ(SeenFiles(), 0);
}

// The save question when the selection leaves an edited draft: Yes stores the edit into the row
// being left (never the row arrived at), No drops it, Cancel keeps it and the selection goes
// back to the row left.
TEST_F(TriForm, SaveQuestionWhenLeavingAnEditedRow)
{
    const TFolderId Inbox = FillInbox(0);
    const QByteArray DraftA = "From: a@example.org\nTo: b@example.org\nSubject: Draft A\n\nalpha body\n";
    const QByteArray DraftB = "From: a@example.org\nTo: b@example.org\nSubject: Draft B\n\nbeta body\n";
    struct TCase {
        int Answer;
        bool Stored;        // A's edit is in the store
        int RowAfter;       // the current row afterwards
        bool StillModified; // the editor keeps the edit
    };
    const TCase Cases[] = {{mrYes, true, 1, false}, {mrNo, false, 1, false}, {mrCancel, false, 0, true}};
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Answer);
        for (const QString &name : QDir(root + QStringLiteral("/cur")).entryList(QDir::Files))
            QFile::remove(root + QStringLiteral("/cur/") + name);
        for (const QString &name : QDir(root + QStringLiteral("/new")).entryList(QDir::Files))
            QFile::remove(root + QStringLiteral("/new/") + name);
        SaveDraft(Inbox, DraftA);
        SaveDraft(Inbox, DraftB);
        std::vector<QByteArray> Before = Messages(Inbox);
        TTriForm *Form = OpenFirstBrowser();
        ASSERT_TRUE(Loaded(Form, Inbox, 2));
        Form->ListView()->SetItemIndex(0);
        TQuickMesgEditor *Editor = Form->QuickEditor();
        ASSERT_EQ(Editor->Subject(), QStringLiteral("Draft A"));
        ASSERT_FALSE(Editor->ReadOnly());
        QTextCursor cursor = Editor->BodyEdit()->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral(" EDITED"));
        ASSERT_TRUE(Form->EditorModified());
        {
            TBoxAnswers Box(Case.Answer);
            Form->ListView()->SetItemIndex(1);
            testenv::ProcessPostedUntilMarker();
            ASSERT_EQ(Box.Texts.size(), 1);
            EXPECT_EQ(Box.Texts[0], LangText(QStringLiteral("MesgTrailmap"), QStringLiteral("Confirm")));
        }
        EXPECT_EQ(QApplication::focusWidget(), Form->ListView());  // back where it was
        EXPECT_TRUE(waitUntil([&] { return Form->ListView()->CurrentItemIndex() == Case.RowAfter; }));
        EXPECT_EQ(Form->EditorModified(), Case.StillModified);
        const std::vector<QByteArray> After = Messages(Inbox);
        ASSERT_EQ(After.size(), 2u);
        int edited = 0;
        for (const QByteArray &m : After) {
            if (m.contains("Draft B")) {
                EXPECT_TRUE(std::find(Before.begin(), Before.end(), m) != Before.end()) << "B stays as it was";
            }
            if (m.contains("EDITED")) {
                ++edited;
                EXPECT_TRUE(m.contains("Draft A"));
            }
        }
        EXPECT_EQ(edited, Case.Stored ? 1 : 0);
        if (!Case.Stored) {
            EXPECT_EQ(After, Before);
        }
        delete Form;
    }
}

TEST_F(TriForm, CloseAsksAboutAnEditAndCancelKeepsTheWindow)
{
    const TFolderId Inbox = FillInbox(0);
    SaveDraft(Inbox, "From: a@example.org\nSubject: Draft A\n\nalpha body\n");
    QPointer<TTriForm> Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 1));
    ASSERT_TRUE(waitUntil([&] { return Form->QuickEditor()->Subject() == QStringLiteral("Draft A"); }));
    Form->QuickEditor()->BodyEdit()->textCursor().insertText(QStringLiteral("EDITED "));
    {
        TBoxAnswers Box(mrCancel);
        EXPECT_FALSE(Form->close());
        EXPECT_EQ(Box.Texts.size(), 1);
    }
    EXPECT_TRUE(Form->isVisible());
    {
        TBoxAnswers Box(mrYes);
        EXPECT_TRUE(Form->close());
    }
    EXPECT_TRUE(waitUntil([&] { return Form.isNull(); }));
    const auto After = Messages(Inbox);
    ASSERT_EQ(After.size(), 1u);
    EXPECT_TRUE(After[0].contains("EDITED alpha body"));
}

// Closing while a large folder loads: no question, the load stops, and the window goes once the
// load has unwound; inside "exit" (CloseAll) that is no refusal, so every window goes.
TEST_F(TriForm, CloseDuringALoadStopsItAndCloses)
{
    WriteManyMessages(20000);
    TManagerForm Manager;
    QPointer<TTriForm> Form = OpenFirstBrowser();
    bool Closed = false, WasLoading = false, Tried = false;
    QTimer Poll;
    QObject::connect(&Poll, &QTimer::timeout, [&] {
        if (Tried || !Form || !Form->OeItems()->Loading())
            return;
        Tried = true;
        WasLoading = true;
        Closed = Form->close();
    });
    Poll.start(1);
    ASSERT_TRUE(waitUntil([&] { return Tried; }, 60000));
    EXPECT_TRUE(WasLoading);
    EXPECT_TRUE(Closed);
    EXPECT_TRUE(waitUntil([&] { return Form.isNull(); }, 60000));
    EXPECT_TRUE(Manager.Forms().isEmpty());
}

// A folder switch still on its way when the window closes (a quit during the start, say) loads
// nothing: its load would pump events, and the closed window's deletion would run under it.
TEST_F(TriForm, AFolderSwitchThatComesAfterTheCloseLoadsNothing)
{
    WriteManyMessages(20000);
    TOEFolders F;
    const TFolderId Inbox = F.OEFindSpecialFolder(sfInbox);
    const TFolderId Work = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
    Save(F, Work, Message(1));
    TManagerForm Manager;
    QPointer<TTriForm> Form = OpenFirstBrowser();
    Form->GoToFolder(Work);
    ASSERT_TRUE(Loaded(Form, Work, 1));
    QSignalSpy Opened(Form.data(), &TTriForm::FolderChanged);
    Form->GoToFolder(Inbox);
    EXPECT_TRUE(Form->close());
    EXPECT_TRUE(waitUntil([&] { return Form.isNull(); }, 60000));
    EXPECT_EQ(Opened.count(), 0);
    EXPECT_TRUE(Manager.Forms().isEmpty());
}

TEST_F(TriForm, ExitDuringALoadEndsEveryWindow)
{
    WriteManyMessages(20000);
    TManagerForm Manager;
    QSignalSpy AllClosed(&Manager, &TManagerForm::AllFormsClosed);
    QList<QPointer<TTriForm>> Forms;
    Forms << OpenFirstBrowser() << OpenFirstBrowser() << OpenFirstBrowser();
    bool Tried = false, Result = false;
    QTimer Poll;
    QObject::connect(&Poll, &QTimer::timeout, [&] {
        if (Tried || !Forms[1] || !Forms[1]->OeItems()->Loading())
            return;
        Tried = true;
        Result = Manager.CloseAll();
    });
    Poll.start(1);
    ASSERT_TRUE(waitUntil([&] { return Tried; }, 60000));
    EXPECT_TRUE(Result);
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(Forms.begin(), Forms.end(), [](const QPointer<TTriForm> &F) { return F.isNull(); });
    }, 60000));
    EXPECT_EQ(AllClosed.count(), 1);
}

TEST_F(TriForm, NewBrowserCopiesPanesAndFolderAndSitsBelowRight)
{
    TOEFolders F;
    const TFolderId Work = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
    Save(F, Work, Message(1));
    Save(F, Work, Message(2));
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, F.OEFindSpecialFolder(sfInbox), 0));
    Form->GoToFolder(Work);
    ASSERT_TRUE(Loaded(Form, Work, 2));
    Form->SetShowTextToolbar(false);
    Form->SetShowTree(false);
    Form->SetShowStatusBar(false);
    Form->setGeometry(100, 120, 640, 480);
    auto *Clone = qobject_cast<TTriForm *>(Form->CloneWindow());
    ASSERT_NE(Clone, nullptr);
    EXPECT_EQ(Clone->geometry(), QRect(120, 160, 620, 440));
    EXPECT_FALSE(Clone->ShowTextToolbar());
    EXPECT_FALSE(Clone->ShowTree());
    EXPECT_TRUE(Clone->ShowEditor());
    EXPECT_FALSE(Clone->ShowStatusBar());
    EXPECT_TRUE(Clone->isVisible());
    EXPECT_TRUE(Loaded(Clone, Work, 2));
}

TEST_F(TriForm, SavedPaneSizesAreCutToFiveSixths)
{
    FillInbox(1);
    TTriForm *Form = OpenFirstBrowser();
    Form->resize(1000, 900);
    ASSERT_TRUE(waitUntil([&] { return Form->size() == QSize(1000, 900); }));
    testenv::ProcessPostedUntilMarker();
    struct TCase {
        int Saved;
        bool Cut;
    };
    for (const TCase &Case : {TCase{5000, true}, TCase{120, false}}) {
        SCOPED_TRACE(Case.Saved);
        TRegistryFile &Reg = TRegistryFile::CurrentUser();
        const QString key = kProgramKey + u'\\' + TaskFormSection(0);
        Reg.WriteString(key, QStringLiteral("ShowEditor"), QStringLiteral("True"));
        Reg.WriteString(key, QStringLiteral("ShowTree"), QStringLiteral("True"));
        Reg.WriteString(key, QStringLiteral("ListHeight"), QString::number(Case.Saved));
        Reg.WriteString(key, QStringLiteral("TreeWidth"), QString::number(Case.Saved));
        auto Filer = TIniFiler::CreateReg(Reg, kProgramKey);
        Filer->SetCurrentSection(TaskFormSection(0));
        Filer->ProcessProperties(Form, true);
        const QSize client = Form->HorzSplitter()->size();
        const int listHeight = Form->HorzSplitter()->sizes().value(0);
        const int treeWidth = Form->VertSplitter()->sizes().value(0);
        if (Case.Cut) {
            EXPECT_LE(listHeight, client.height() * 5 / 6);
            EXPECT_GE(listHeight, client.height() * 5 / 6 - 10);
            EXPECT_LE(treeWidth, client.width() * 5 / 6);
            EXPECT_GE(treeWidth, client.width() * 5 / 6 - 10);
        } else {
            EXPECT_EQ(listHeight, Case.Saved);
            EXPECT_EQ(treeWidth, Case.Saved);
        }
        // Written back as they are now.
        Reg.DeleteKey(key);
        Filer->ProcessProperties(Form, false);
        EXPECT_EQ(Reg.ReadString(key, QStringLiteral("ListHeight")).value_or(QString()), QString::number(listHeight));
        EXPECT_EQ(Reg.ReadString(key, QStringLiteral("TreeWidth")).value_or(QString()), QString::number(treeWidth));
        Reg.DeleteKey(key);
    }
}

TEST_F(TriForm, AFolderChangeLeavesTheFocusAndMakesTheFirstRowCurrent)
{
    const TFolderId Inbox = FillInbox(2);
    TOEFolders F;
    const TFolderId Work = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
    Save(F, Work, Message(7));
    Save(F, Work, Message(8));
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    QSignalSpy changed(Form, &TTriForm::FolderChanged);
    Form->ListView()->SetItemIndex(1);
    Form->GoToFolder(Work);
    ASSERT_TRUE(Loaded(Form, Work, 2));
    EXPECT_EQ(QApplication::focusWidget(), Form->ListView());
    EXPECT_TRUE(waitUntil([&] { return Form->ListView()->CurrentItemIndex() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return Form->QuickEditor()->Subject() == QStringLiteral("Message 7"); }));
    ASSERT_GE(changed.count(), 1);
    EXPECT_EQ(changed.last().at(0).value<TFolderId>(), Work);

    // With the tree focused the tree follows and keeps the focus.
    Form->Tree()->setFocus();
    Form->GoToFolder(Inbox);
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    EXPECT_EQ(QApplication::focusWidget(), Form->Tree());
    EXPECT_TRUE(waitUntil([&] { return Form->Tree()->FolderId() == Inbox; }));
}

TEST_F(TriForm, ScreenReaderHearsEveryControlAndTheWholeFocusedRow)
{
    const TFolderId Inbox = FillInbox(2);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    EXPECT_NO_SHORTCUT_CLASHES(Form);
    for (QWidget *w : Form->findChildren<QWidget *>()) {
        if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(Form) || w->focusProxy())
            continue;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(iface, nullptr);
        EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << w->metaObject()->className() << " " << w->objectName().toStdString();
        EXPECT_NE(iface->role(), QAccessible::NoRole) << w->objectName().toStdString();
    }
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(Form->statusBar());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Name), Form->statusBar()->currentMessage());

    Form->ListView()->SetItemIndex(1);
    const QString name = FocusedRowName(Form);
    for (const QString &part : {QStringLiteral("Message 1"), QStringLiteral("a1@example.org"),
                                LangText(QStringLiteral("MesgListView"), QStringLiteral("Unread"))})
        EXPECT_TRUE(name.contains(part)) << name.toStdString() << " lacks " << part.toStdString();
}

// A screen reader that looks for the focused object (Orca does when it starts, and when a key
// comes while it knows only the window) walks the window's objects in order and takes the first
// that says it has the focus. Only the control the keys act on may say so: not the folder
// tree's current folder, not the preview's page on show, not the list's current row while the
// tree has the keys.
namespace {

QAccessibleInterface *FirstFocused(QAccessibleInterface *Object, int &Budget)
{
    if (!Object || --Budget < 0)
        return nullptr;
    if (Object->state().focused)
        return Object;
    for (int i = 0; i < Object->childCount(); ++i)
        if (QAccessibleInterface *found = FirstFocused(Object->child(i), Budget))
            return found;
    return nullptr;
}

std::string FirstFocusedIn(TTriForm *Form)
{
    int budget = 5000;
    QAccessibleInterface *found = FirstFocused(QAccessible::queryAccessibleInterface(Form), budget);
    if (!found)
        return "nothing";
    QObject *object = found->object();
    return ((object ? object->objectName() : QStringLiteral("an item")) + QStringLiteral(": ") + found->text(QAccessible::Name))
        .toStdString();
}

} // namespace

TEST_F(TriForm, AScreenReaderLookingForTheFocusFindsWhereTheKeysAre)
{
    // The HTML-only first message turns the preview to its HTML page and the next back to Body.
    TOEFolders F;
    const TFolderId Inbox = F.OEFindSpecialFolder(sfInbox);
    Save(F, Inbox, "From: a@example.org\nSubject: A page\nContent-Type: text/html\n\n<p>Hello</p>\n");
    Save(F, Inbox, Message(1));
    const TFolderId Work = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
    Save(F, Work, Message(2));
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    QApplication::setActiveWindow(Form);
    Form->ListView()->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), Form->ListView());
    for (int row : {0, 1}) {
        Form->ListView()->SetItemIndex(row);
        EXPECT_EQ(FirstFocusedIn(Form), "ListView: " + LangText(QStringLiteral("MesgListView"), QStringLiteral("Name")).toStdString())
            << "row " << row;
    }

    // The keys in the tree: the tree, also once the list has opened the folder walked to (its
    // current row then stays unfocused).
    Form->Tree()->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), Form->Tree());
    const std::string tree = "FolderTree: " + LangText(QStringLiteral("FolderTreeView"), QStringLiteral("Name")).toStdString();
    EXPECT_EQ(FirstFocusedIn(Form), tree);
    QTest::keyClick(Form->Tree(), Qt::Key_End);
    ASSERT_TRUE(Loaded(Form, Work, 1));
    ASSERT_TRUE(waitUntil([&] { return Form->ListView()->CurrentItemIndex() == 0; }));
    EXPECT_EQ(FirstFocusedIn(Form), tree);
    QAccessibleInterface *row = QAccessible::queryAccessibleInterface(Form->ListView())->focusChild();
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->state().focused);
}

TEST_F(TriForm, MarkingChangesTheFocusedRowsNameInPlace)
{
    const TFolderId Inbox = FillInbox(2);
    ProgramOptions()->SetMarkPreviewAsRead(1);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    Form->ListView()->SetItemIndex(1);
    const QString unreadWord = LangText(QStringLiteral("MesgListView"), QStringLiteral("Unread"));
    ASSERT_TRUE(FocusedRowName(Form).contains(unreadWord));
    TAccessibleLog Log;
    ClockMs += 1000;
    Form->MarkReadTick();
    ASSERT_TRUE(waitUntil([&] { return !FocusedRowName(Form).contains(unreadWord); }));
    DeliverStoreNotices();  // the watch sees the rename too: that changes no name again
    int nameChanged = 0, focusMoved = 0;
    for (const auto &e : TAccessibleLog::Events()) {
        if (e.Type == QAccessible::NameChanged && e.Name.contains(QStringLiteral("Message 1"))) {
            ++nameChanged;
            EXPECT_FALSE(e.Name.contains(unreadWord));
        }
        if (e.Type == QAccessible::Focus)
            ++focusMoved;
    }
    EXPECT_EQ(nameChanged, 1);
    EXPECT_EQ(focusMoved, 0);

    EXPECT_EQ(Form->ListView()->CurrentItemIndex(), 1);
}

// Enter on a row opens that message and nothing else: in a window of its own, or (option) with
// the desktop's program from a file of a name reserved in the private temporary folder.
TEST_F(TriForm, EnterOpensTheMessage)
{
    const TFolderId Inbox = FillInbox(2);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    Form->ListView()->SetItemIndex(1);
    Form->ListView()->setFocus();

    auto messageWindows = [] {
        QList<TMEditForm *> windows;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<TMEditForm *>(w); m && m->isVisible())
                windows << m;
        return windows;
    };
    QStringList opened;
    auto oldShell = SetShellOpener(std::make_unique<TRecordingOpener>(&opened));
    ProgramOptions()->SetOpenWithAssociatedProgram(false);
    QTest::keyClick(Form->ListView(), Qt::Key_Return);
    QList<TMEditForm *> windows = messageWindows();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_EQ(windows[0]->LinkedList(), Form->ListView());
    EXPECT_EQ(windows[0]->MesgEditor()->Subject(), QStringLiteral("Message 1"));
    EXPECT_TRUE(opened.isEmpty());
    QPointer<TMEditForm> closed = windows[0];
    closed->close();
    ASSERT_TRUE(waitUntil([&] { return closed.isNull(); }));
    QApplication::setActiveWindow(Form);
    Form->ListView()->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), Form->ListView());

    ProgramOptions()->SetOpenWithAssociatedProgram(true);
    QTest::keyClick(Form->ListView(), Qt::Key_Return);
    QTest::keyClick(Form->ListView(), Qt::Key_Enter);
    EXPECT_TRUE(messageWindows().isEmpty());
    ASSERT_EQ(opened.size(), 2);
    EXPECT_NE(opened[0], opened[1]);  // two opens never share a file
    for (const QString &path : opened) {
        EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(GetTempFolder()).absolutePath()) << path.toStdString();
        EXPECT_TRUE(FileBytes(path).contains("Subject: Message 1"));
        EXPECT_TRUE(Options()->TempFiles().contains(path));
    }
    EXPECT_EQ(Form->ListView()->CurrentItemIndex(), 1);
    EXPECT_EQ(Form->OeItems()->FolderId(), Inbox);
    EXPECT_EQ(QApplication::focusWidget(), Form->ListView());
    SetShellOpener(std::move(oldShell));
}

TEST_F(TriForm, ConfirmationBeforeDeleteAsksParaCopier)
{
    FillInbox(1);
    TTriForm *Form = OpenFirstBrowser();
    for (int answer : {mrYes, mrNo}) {
        TBoxAnswers Box(answer);
        EXPECT_EQ(Form->ConfirmParaCopier(), answer == mrYes);
        ASSERT_EQ(Box.Texts.size(), 1);
        EXPECT_EQ(Box.Texts[0], LangText(QStringLiteral("ParaCopier"), 50));
    }
}

TEST_F(TriForm, ASavedTriFormOpensAsTheCurrentBrowserClass)
{
    class TSpeakingForm : public TTriForm {
    public:
        using TTriForm::TTriForm;
    };
    int made = 0;
    RegisterBrowserClass(QStringLiteral("TSpeakingForm"), [&made]() -> TTriForm * {
        ++made;
        return new TSpeakingForm;
    });
    EXPECT_EQ(BrowserClassName(), QStringLiteral("TSpeakingForm"));
    EXPECT_TRUE(IsRestorableForm(QStringLiteral("TSpeakingForm")));
    TManagerForm Manager;
    TRegistryFile &Reg = TRegistryFile::CurrentUser();
    Reg.WriteString(kProgramKey + QStringLiteral("\\TaskForm\\ManagerForm"), QStringLiteral("FormsCount"), QStringLiteral("1"));
    Reg.WriteString(kProgramKey + QStringLiteral("\\") + TaskFormSection(0), QStringLiteral("ClassName"), QStringLiteral("TTriForm"));
    Manager.RestoreForms();
    EXPECT_EQ(made, 1);
    RegisterBrowserClass(QStringLiteral("TTriForm"), [] { return new TTriForm; });
    UnregisterRestorableForm(QStringLiteral("TSpeakingForm"));
    Reg.DeleteKey(kProgramKey + QStringLiteral("\\TaskForm"));
}

namespace {
// Counts the events of one type a widget receives.
class TEventCounter : public QObject {
public:
    TEventCounter(QObject *Target, QEvent::Type Type) : FType(Type) { Target->installEventFilter(this); }
    int Count = 0;
    std::function<bool()> Skip;

protected:
    bool eventFilter(QObject *, QEvent *Event) override
    {
        if (Event->type() == FType && !(Skip && Skip()))
            ++Count;
        return false;
    }

private:
    QEvent::Type FType;
};
} // namespace

// The columns are fitted once a resize has settled, not at every step of it.
TEST_F(TriForm, ColumnsAreFittedOnceAResizeSettles)
{
    FillInbox(1);
    TTriForm *Form = OpenFirstBrowser();
    // The resize of the window's opening settles and its fit is delivered first.
    ASSERT_TRUE(waitUntil([&] { return !Form->ListView()->SizeMoving(); }));
    testenv::ProcessPostedUntilMarker();
    // The list posts fits of its own as it is resized; those that come while the window is
    // being resized change nothing (SizeMoving), so only fits that come after count. Between
    // the steps only posted events are delivered, never the settling timer: a step, however
    // late on a loaded machine, stays part of one resize.
    TEventCounter Fits(Form->ListView(), WM_LV_FITCOLUMNS);
    Fits.Skip = [&] { return Form->ListView()->SizeMoving(); };
    for (int w = 700; w < 760; w += 10) {
        Form->resize(w, 500);
        QCoreApplication::sendPostedEvents();
    }
    EXPECT_EQ(Fits.Count, 0);
    EXPECT_TRUE(waitUntil([&] { return Fits.Count == 1; }));
    // What that fit posts in turn (the columns' new widths) is delivered: no second fit.
    testenv::ProcessPostedUntilMarker(3);
    EXPECT_EQ(Fits.Count, 1);
}

TEST_F(TriForm, TheHeaderPageFollowsTheShowHeaderOption)
{
    FillInbox(1);
    TTriForm *Form = OpenFirstBrowser();
    ProgramOptions()->SetShowHeader(false);
    testenv::ProcessPostedUntilMarker();
    EXPECT_EQ(Form->QuickEditor()->HeaderPage(), nullptr);
    ProgramOptions()->SetShowHeader(true);  // posts WM_SHOWHEADER_CHANGED to every window
    EXPECT_TRUE(waitUntil([&] { return Form->QuickEditor()->HeaderPage() != nullptr; }));
    ProgramOptions()->SetShowHeader(false);
    EXPECT_TRUE(waitUntil([&] { return Form->QuickEditor()->HeaderPage() == nullptr; }));
}

// Summaries are made by the window's own builder on the parser's threads, and a list that
// empties clears the editor.
TEST_F(TriForm, SummariesComeFromTheWindowAndAnEmptiedListClearsTheEditor)
{
    const TFolderId Inbox = FillInbox(1);
    {
        TOEFolders F;
        Save(F, Inbox, "From: a@example.org\nSubject: Plans\n\nThe budget is ready.\nPlease read it.\nAnn\n");
    }
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 2));
    // The preview loads its message after the list: the worker below reads that message.
    ASSERT_TRUE(waitUntil([&] { return Form->EditorRow() != nullptr && Form->QuickEditor()->Message(); }));
    {
        TSyncItemRef row(Form->OeItems()->LockItem(1));
        auto *item = static_cast<TMesgItem *>(row.get());
        ASSERT_EQ(item->Subject, QStringLiteral("Plans"));
        const QString summary = Form->ListView()->GetSummaryText(item);
        EXPECT_TRUE(summary.contains(QStringLiteral("The budget is ready."))) << summary.toStdString();
        // The parser's threads ask the same builder.
        QString onWorker;
        std::thread worker([&] { onWorker = Form->OeItems()->SummaryText(*Form->QuickEditor()->Message()); });
        worker.join();
        EXPECT_FALSE(onWorker.isEmpty());
    }
    TOEFolders F;
    const TFolderId Work = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Empty"));
    Form->GoToFolder(Work);
    ASSERT_TRUE(Loaded(Form, Work, 0));
    EXPECT_EQ(Form->EditorRow(), nullptr);
    EXPECT_TRUE(Form->QuickEditor()->Subject().isEmpty());
    EXPECT_FALSE(Form->HasSelectionTime());
}

// Going to another folder while the first window's Inbox has not loaded yet, at every moment of
// that load: before it starts, while the store lists it, while its rows are queued and parsed,
// and just after it ends. The list ends on the last folder asked for, with exactly its rows, the
// load finished and the view showing the list's count.
TEST_F(TriForm, AFolderChangeDuringTheFirstLoadEndsOnTheNewFolderWithAllItsRows)
{
    WriteManyMessages(600);
    TOEFolders F;
    const TFolderId Inbox = F.OEFindSpecialFolder(sfInbox);
    const TFolderId Work = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
    Save(F, Work, Message(1));
    Save(F, Work, Message(2));
    enum TMoment { mAtOnce, mFirstEvent, mLoading, mParsing, mLoaded };
    for (const TMoment Moment : {mAtOnce, mFirstEvent, mLoading, mParsing, mLoaded}) {
        SCOPED_TRACE(int(Moment));
        QPointer<TTriForm> Form = OpenFirstBrowser();
        TOeMesgItems *Items = Form->OeItems();
        bool Switched = false;
        const auto Switch = [&] {
            Switched = true;
            Form->GoToFolder(Work);
        };
        QTimer Poll;
        QObject::connect(&Poll, &QTimer::timeout, [&] {
            if (Switched || !Form)
                return;
            const bool Due = Moment == mFirstEvent ||
                             (Moment == mLoading && Items->Loading()) ||
                             (Moment == mParsing && !Items->Loading() && Items->FolderId() == Inbox &&
                              (Items->Parser()->Busy() || Items->Count() == 600)) ||
                             (Moment == mLoaded && !Items->Loading() && Items->FolderId() == Inbox &&
                              Items->Count() == 600);
            if (Due)
                Switch();
        });
        if (Moment == mAtOnce)
            Switch();
        else
            Poll.start(0);
        ASSERT_TRUE(waitUntil([&] { return Switched; }, 60000));
        Poll.stop();
        EXPECT_TRUE(Loaded(Form, Work, 2)) << "on " << Items->FolderId() << " with " << Items->Count()
                                           << " rows, view " << Form->ListView()->ItemCount()
                                           << (Items->Loading() ? ", loading" : "") << " (Inbox " << Inbox
                                           << ", Work " << Work << ")";
        // Nothing left on its way changes that afterwards: the parser is done, and what it and
        // the store posted has been delivered.
        EXPECT_TRUE(waitUntil([&] { return !Items->Parser()->Busy(); }));
        DeliverStoreNotices();
        EXPECT_EQ(Items->FolderId(), Work);
        EXPECT_EQ(Items->Count(), 2);
        EXPECT_EQ(Form->ListView()->ItemCount(), 2);
        EXPECT_FALSE(Items->Loading());
        delete Form.data();
    }
}

// The window set brings a browser back with the pane sizes it was saved with, start after start:
// they are applied once the window has its restored size, not as a share of a size it had
// before (which made the tree wider at every start).
TEST_F(TriForm, PaneSizesStayAsSavedOverRestarts)
{
    FillInbox(1);
    TRegistryFile &Reg = TRegistryFile::CurrentUser();
    const QString manager = kProgramKey + QStringLiteral("\\TaskForm\\ManagerForm");
    const QString key = kProgramKey + u'\\' + TaskFormSection(0);
    Reg.WriteString(manager, QStringLiteral("FormsCount"), QStringLiteral("1"));
    const std::pair<const char *, const char *> saved[] = {
        {"ClassName", "TTriForm"}, {"Left", "40"},          {"Top", "30"},         {"ClientWidth", "624"},
        {"ClientHeight", "384"},   {"ShowEditor", "True"}, {"ShowTree", "True"}, {"ShowTextToolbar", "True"},
        {"ShowStatusBar", "True"}, {"TreeWidth", "237"},   {"ListHeight", "150"}};
    for (const auto &[name, value] : saved)
        Reg.WriteString(key, QString::fromLatin1(name), QString::fromLatin1(value));
    auto value = [&](const char *Name) { return Reg.ReadString(key, QString::fromLatin1(Name)).value_or(QString()); };

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        TManagerForm Manager;
        Manager.RestoreForms();
        ASSERT_EQ(Manager.Forms().size(), 1);
        auto *form = qobject_cast<TTriForm *>(Manager.Forms().first());
        ASSERT_NE(form, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
        EXPECT_EQ(form->size(), QSize(624, 384));
        EXPECT_EQ(form->VertSplitter()->sizes().value(0), 237);
        EXPECT_EQ(form->HorzSplitter()->sizes().value(0), 150);
        ASSERT_TRUE(Manager.SaveForms());
        EXPECT_EQ(value("TreeWidth"), QStringLiteral("237"));
        EXPECT_EQ(value("ListHeight"), QStringLiteral("150"));
        EXPECT_EQ(value("ClientWidth"), QStringLiteral("624"));
        EXPECT_EQ(value("ClientHeight"), QStringLiteral("384"));
        delete form;
    }
    Reg.DeleteKey(kProgramKey + QStringLiteral("\\TaskForm"));
}
