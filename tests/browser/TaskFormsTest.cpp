// Task windows and their manager: captions, Window menus, the saved window set, closing.
#include "browser/TaskForms.h"
#include "browser/MainForms.h"

#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "platform/Registry.h"
#include "support/ShortcutCheck.h"
#include "support/BoxAnswers.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>

// A task window whose caption, close answer and save behaviour each test sets through public
// fields; Note is a Qt property, and the saved window sets below carry it under each window's
// section, so it shows what a save wrote and a restore read.
class TTestTaskForm : public TTaskForm {
    Q_OBJECT
    Q_PROPERTY(QString Note READ Note WRITE SetNote)
public:
    using TTaskForm::TTaskForm;
    QString Note() const { return FNote; }
    void SetNote(const QString &Note) { FNote = Note; }
    // Captions and Window menu rows are built from this text, as the caption tests show ("Inbox"
    // becomes "Inbox - " plus the program title).
    QString GetDocumentTitle() const override { return Title; }
    // Counts every ask, even a refused one, so a test can tell a window that was never asked (0)
    // from one that said no.
    bool CloseQuery() override
    {
        ++CloseQueries;
        return !Refuse;
    }
    // Throws only while writing, so a restore still reads normally; setting FailSave makes a save
    // of the whole set fail at this window, part way through.
    void DefineIniProperties(TIniFiler &Filer) override
    {
        if (!Filer.Reading() && FailSave)
            throw EWriteError(QStringLiteral("disk full"));
    }
    QString Title;
    bool Refuse = false;
    bool FailSave = false;
    int CloseQueries = 0;

private:
    QString FNote;
};

using testenv::TBoxAnswers;

namespace {

class TaskFormsTest : public ::testing::Test {
protected:
    // Captions, box texts and help addresses come from the loaded language strings, so they are
    // loaded once for the suite.
    static void SetUpTestSuite() { GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini")); }

    // Each test gets its own registry file in a fresh folder and a fresh manager bound to it; the
    // test class is registered under its class name so RestoreForms can build it from a saved
    // "ClassName".
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Registry = std::make_unique<TRegistryFile>(Dir.filePath(QStringLiteral("registry.reg")));
        Manager = std::make_unique<TMainForm>();
        Manager->SetRegistry(Registry.get());
        RegisterRestorableForm(QStringLiteral("TTestTaskForm"), [] { return new TTestTaskForm; });
    }
    // Windows still open are deleted first, and the deferred deletions of closed ones are run, so
    // no window outlives the manager; unregistering keeps the next test's restore from seeing this
    // test's factory.
    void TearDown() override
    {
        for (TTaskForm *form : Manager->Forms())
            delete form;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Manager.reset();
        UnregisterRestorableForm(QStringLiteral("TTestTaskForm"));
    }

    // UpdateForms runs after the window exists so captions and Window menus count it; with two
    // windows both captions get their "1: " and "2: " numbers.
    TTestTaskForm *NewForm(const QString &Title)
    {
        auto *form = new TTestTaskForm;
        form->Title = Title;
        Manager->UpdateForms();
        return form;
    }
    // A closed window is only deleted later, through a deferred delete; running those at once lets
    // a QPointer to it become null, as CloseAll's test checks.
    void DeleteClosed() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    QString Value(const QString &Section, const QString &Name)
    {
        return Registry->ReadString(kProgramKey + u'\\' + Section, Name).value_or(QStringLiteral("<none>"));
    }

    QTemporaryDir Dir;
    std::unique_ptr<TRegistryFile> Registry;
    std::unique_ptr<TMainForm> Manager;
};

QStringList MenuTexts(QMenu *Menu)
{
    QStringList texts;
    for (QAction *a : Menu->actions())
        texts << a->text();
    return texts;
}

} // namespace

// One window has a plain caption; two get numbered captions. In the menu "&" is doubled, because a
// single "&" in an action text would mark a shortcut letter instead of showing.
TEST_F(TaskFormsTest, CaptionsAndWindowMenusFollowTheList)
{
    const QString program = ProgramTitle();
    TTestTaskForm *a = NewForm(QStringLiteral("Inbox"));
    EXPECT_EQ(a->windowTitle(), QStringLiteral("Inbox - ") + program);
    TTestTaskForm *b = NewForm(QStringLiteral("R&D"));
    EXPECT_EQ(a->windowTitle(), QStringLiteral("1: Inbox - ") + program);
    EXPECT_EQ(b->windowTitle(), QStringLiteral("2: R&D - ") + program);
    EXPECT_EQ(MenuTexts(a->WindowMenu()), (QStringList{QStringLiteral("1. Inbox"), QStringLiteral("2. R&&D")}));

    // Closing drops the list to one window, so the caption loses its number again.
    a->close();  // the first goes: the second gets the one-window caption
    EXPECT_EQ(b->windowTitle(), QStringLiteral("R&D - ") + program);
    EXPECT_EQ(MenuTexts(b->WindowMenu()), QStringList{QStringLiteral("1. R&&D")});
    DeleteClosed();
}

TEST_F(TaskFormsTest, ElevenWindowsAreSavedInSpacePaddedSections)
{
    for (int i = 0; i < 11; ++i)
        NewForm(QString::number(i))->SetNote(QStringLiteral("note %1").arg(i));
    ASSERT_TRUE(Manager->SaveForms());
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FormsCount")), QStringLiteral("11"));
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ 9"), QStringLiteral("Note")), QStringLiteral("note 9"));
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\10"), QStringLiteral("Note")), QStringLiteral("note 10"));
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\10"), QStringLiteral("ClassName")), QStringLiteral("TTestTaskForm"));

    // A smaller set leaves no sections of the larger one behind.
    while (Manager->Forms().size() > 1)
        delete Manager->Forms().last();
    // After deleting down to one window, the save must remove sections " 1" to "10" and keep only
    // " 0" and the ManagerForm section with FormsCount 1.
    ASSERT_TRUE(Manager->SaveForms());
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FormsCount")), QStringLiteral("1"));
    EXPECT_FALSE(Registry->KeyExists(kProgramKey + QStringLiteral("\\TaskForm\\ 1")));
    EXPECT_FALSE(Registry->KeyExists(kProgramKey + QStringLiteral("\\TaskForm\\10")));
    EXPECT_TRUE(Registry->KeyExists(kProgramKey + QStringLiteral("\\TaskForm\\ManagerForm")));
}

// The second of three windows throws while being written. The save must report false, show one
// box, and leave the earlier two-window set: FormsCount 2, both old notes and no " 2" section.
TEST_F(TaskFormsTest, ASaveFailingHalfWayKeepsThePreviousSet)
{
    NewForm(QStringLiteral("a"))->SetNote(QStringLiteral("old a"));
    NewForm(QStringLiteral("b"))->SetNote(QStringLiteral("old b"));
    ASSERT_TRUE(Manager->SaveForms());

    // Set through the property system, the same path a save reads, so "new a" would be written if
    // the failed save had replaced anything.
    Manager->Forms()[0]->setProperty("Note", QStringLiteral("new a"));
    static_cast<TTestTaskForm *>(Manager->Forms()[1])->FailSave = true;
    NewForm(QStringLiteral("c"));
    TBoxAnswers boxes;
    EXPECT_FALSE(Manager->SaveForms());
    EXPECT_EQ(boxes.Texts.size(), 1);  // the error is shown, not swallowed

    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FormsCount")), QStringLiteral("2"));
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ 0"), QStringLiteral("Note")), QStringLiteral("old a"));
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ 1"), QStringLiteral("Note")), QStringLiteral("old b"));
    EXPECT_FALSE(Registry->KeyExists(kProgramKey + QStringLiteral("\\TaskForm\\ 2")));
}

// A saved set of four: section 0 names the manager's own class, 2 names an unregistered class, 1
// and 3 are the test class. Only 1 and 3 may open, in that order, and 1's far off-screen place
// (50000, -40000) must be moved onto the screen at its saved 300 by 200 size.
TEST_F(TaskFormsTest, RestoreOpensOnlyRegisteredClassesOnTheScreen)
{
    const QString key = kProgramKey + QStringLiteral("\\TaskForm\\");
    Registry->WriteString(key + QStringLiteral("ManagerForm"), QStringLiteral("FormsCount"), QStringLiteral("4"));
    Registry->WriteString(key + QStringLiteral(" 0"), QStringLiteral("ClassName"), QStringLiteral("TMainForm"));
    Registry->WriteString(key + QStringLiteral(" 1"), QStringLiteral("ClassName"), QStringLiteral("TTestTaskForm"));
    Registry->WriteString(key + QStringLiteral(" 1"), QStringLiteral("Note"), QStringLiteral("kept"));
    Registry->WriteString(key + QStringLiteral(" 1"), QStringLiteral("Left"), QStringLiteral("50000"));
    Registry->WriteString(key + QStringLiteral(" 1"), QStringLiteral("Top"), QStringLiteral("-40000"));
    Registry->WriteString(key + QStringLiteral(" 1"), QStringLiteral("ClientWidth"), QStringLiteral("300"));
    Registry->WriteString(key + QStringLiteral(" 1"), QStringLiteral("ClientHeight"), QStringLiteral("200"));
    Registry->WriteString(key + QStringLiteral(" 2"), QStringLiteral("ClassName"), QStringLiteral("QWidget"));
    Registry->WriteString(key + QStringLiteral(" 3"), QStringLiteral("ClassName"), QStringLiteral("TTestTaskForm"));
    Registry->WriteString(key + QStringLiteral(" 3"), QStringLiteral("Note"), QStringLiteral("last"));

    Manager->RestoreForms();
    ASSERT_EQ(Manager->Forms().size(), 2);
    // Restoring a "TMainForm" section must not make a second manager.
    EXPECT_EQ(ManagerForm(), Manager.get());  // no second manager was made
    auto *first = qobject_cast<TTestTaskForm *>(Manager->Forms()[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Note(), QStringLiteral("kept"));
    EXPECT_EQ(first->size(), QSize(300, 200));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Moved onto the screen (the frame the window system adds may stand a few pixels over it).
    EXPECT_TRUE(screen.contains(first->pos()));
    // 290 and 190 rather than 300 and 200 leave room for a frame that stands a few pixels past the
    // screen.
    EXPECT_GE(screen.intersected(first->geometry()).width(), 290) << first->geometry().x();
    EXPECT_GE(screen.intersected(first->geometry()).height(), 190) << first->geometry().y();
    EXPECT_EQ(static_cast<TTestTaskForm *>(Manager->Forms()[1])->Note(), QStringLiteral("last"));
}

// Two side-by-side screens of 1000 by 800. A rectangle on neither (5000, 5000) goes to the first
// screen's far corner: 1000-300 = 700 and 800-200 = 600. One with 200 of its 300 pixels on the
// second screen is pulled back to 2000-300 = 1700.
TEST(ClampToScreens, BoundsEndOnTheScreenTheyShareMostWith)
{
    const QList<QRect> screens{QRect(0, 0, 1000, 800), QRect(1000, 0, 1000, 800)};
    struct {
        QRect In, Out;
    } const cases[] = {
        {QRect(10, 10, 300, 200), QRect(10, 10, 300, 200)},
        {QRect(5000, 5000, 300, 200), QRect(700, 600, 300, 200)},      // off every screen: the first
        {QRect(-500, -500, 300, 200), QRect(0, 0, 300, 200)},
        {QRect(1800, 100, 300, 200), QRect(1700, 100, 300, 200)},      // mostly on the second
        {QRect(-100, -100, 3000, 2000), QRect(0, 0, 1000, 800)},       // too big: shrunk
    };
    for (const auto &c : cases)
        EXPECT_EQ(ClampToScreens(c.In, screens), c.Out) << c.In.x() << "," << c.In.y();
}

// The size is centered in the area: (1280-624)/2 = 328 and (1024-384)/2 = 320. On the second
// screen the offset is added: 1280+(1920-624)/2 = 1928 and 24+(1056-384)/2 = 360. A size larger
// than the area is cut to it: 900 high becomes 512 at y 0, with x (640-624)/2 = 8.
TEST(CenteredBounds, MiddleOfTheAreaAndNoLargerThanIt)
{
    struct {
        QSize Size;
        QRect Area, Out;
    } const cases[] = {
        {QSize(624, 384), QRect(0, 0, 1280, 1024), QRect(328, 320, 624, 384)},
        {QSize(624, 384), QRect(1280, 24, 1920, 1056), QRect(1928, 360, 624, 384)},  // the second screen, below a panel
        {QSize(624, 384), QRect(0, 0, 400, 300), QRect(0, 0, 400, 300)},            // a small screen (scaled up twice)
        {QSize(624, 900), QRect(0, 0, 640, 512), QRect(8, 0, 624, 512)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CenteredBounds(c.Size, c.Area), c.Out) << c.Area.width() << "x" << c.Area.height();
}

// A new task window stands in the middle of the screen at its default size, never larger than
// the screen's free area; one with a place of its own keeps it.
TEST_F(TaskFormsTest, ANewWindowOpensInTheMiddleOfTheScreen)
{
    // 624 by 384 is the default size a plain new window must get, centered within a pixel of the
    // free area's middle.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    TTestTaskForm *plain = NewForm(QStringLiteral("plain"));
    plain->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(plain));
    EXPECT_EQ(plain->size(), QSize(624, 384));
    EXPECT_NEAR(plain->geometry().center().x(), area.center().x(), 1);
    EXPECT_NEAR(plain->geometry().center().y(), area.center().y(), 1);

    TTestTaskForm *large = NewForm(QStringLiteral("large"));
    // Three times the width and twice the height of the free area, so the window can only fit if
    // it is shrunk.
    large->resize(area.width() * 3, area.height() * 2);
    large->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(large));
    EXPECT_TRUE(area.contains(large->geometry())) << large->x() << "," << large->y() << " " << large->width() << "x" << large->height() << " in " << area.width() << "x" << area.height();

    TTestTaskForm *placed = NewForm(QStringLiteral("placed"));
    // A window moved before it is shown keeps that place instead of being centered.
    placed->move(area.topLeft() + QPoint(10, 20));
    placed->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(placed));
    EXPECT_EQ(placed->pos(), area.topLeft() + QPoint(10, 20));
}

// CloseAll asks from the last window back: c closes and is deleted, b refuses, and the run stops
// there, so a is never asked. The saved set still holds three windows, the set as it was before
// any window closed, and ClosingAll is false again afterwards.
TEST_F(TaskFormsTest, CloseAllStopsAtTheWindowThatRefuses)
{
    TTestTaskForm *a = NewForm(QStringLiteral("a"));
    TTestTaskForm *b = NewForm(QStringLiteral("b"));
    TTestTaskForm *c = NewForm(QStringLiteral("c"));
    b->Refuse = true;
    QPointer<TTestTaskForm> third = c;
    EXPECT_FALSE(Manager->CloseAll());
    DeleteClosed();
    EXPECT_TRUE(third.isNull());
    EXPECT_EQ(Manager->Forms(), (QList<TTaskForm *>{a, b}));
    EXPECT_EQ(a->CloseQueries, 0);
    EXPECT_FALSE(Manager->ClosingAll());
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FormsCount")), QStringLiteral("3"));
}

// Closing a window that is not the last saves nothing: the ManagerForm section does not exist yet.
// Only b's close, the last one, writes a set of one window with b's note.
TEST_F(TaskFormsTest, OnlyTheLastWindowToCloseSavesTheSet)
{
    TTestTaskForm *a = NewForm(QStringLiteral("a"));
    TTestTaskForm *b = NewForm(QStringLiteral("b"));
    a->close();
    EXPECT_FALSE(Registry->KeyExists(kProgramKey + QStringLiteral("\\TaskForm\\ManagerForm")));
    b->SetNote(QStringLiteral("last one"));
    b->close();
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FormsCount")), QStringLiteral("1"));
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ 0"), QStringLiteral("Note")), QStringLiteral("last one"));
    DeleteClosed();
}

// The raised SIGTERM is only acted on through the event loop, which qWaitFor runs; the two windows
// must be saved before they close, since FormsCount is 2 once the list is empty.
TEST_F(TaskFormsTest, TerminationSignalSavesTheSetAndClosesTheWindows)
{
    NewForm(QStringLiteral("a"));
    NewForm(QStringLiteral("b"));
    Manager->CatchTerminationSignals();
    std::raise(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Manager->Forms().isEmpty(); }, testenv::kWaitMs));
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FormsCount")), QStringLiteral("2"));
    DeleteClosed();
}

// Every action that is neither a separator nor a submenu needs a text, so a screen reader has
// something to read for it.
TEST_F(TaskFormsTest, TaskWindowIsAFrameThatOnlyCloseEnds)
{
    TTestTaskForm *form = NewForm(QStringLiteral("a"));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form, testenv::kWaitMs));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form)->role(), QAccessible::Window);
    EXPECT_NO_SHORTCUT_CLASHES(form);
    for (QAction *a : form->findChildren<QAction *>()) {
        if (!a->isSeparator() && !a->menu()) {
            EXPECT_FALSE(a->text().isEmpty()) << a->objectName().toStdString();
        }
    }

    // Escape must not close a task window; only close() reaches CloseQuery.
    QTest::keyClick(form, Qt::Key_Escape);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->CloseQueries, 0);

    // A refused close returns false after exactly one ask and leaves the window shown and listed.
    form->Refuse = true;
    EXPECT_FALSE(form->close());
    EXPECT_EQ(form->CloseQueries, 1);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(Manager->Forms().size(), 1);
}

// The help rows must name no other mail client, and opening a row goes through the shell opener,
// replaced here by one that records file names.
TEST_F(TaskFormsTest, HelpRowsOpenTheirAddressesWithoutNamingAnotherClient)
{
    TTestTaskForm *form = NewForm(QStringLiteral("a"));
    QMenu *download = form->HelpMenu()->findChild<QMenu *>(QStringLiteral("mDownload"));
    ASSERT_TRUE(download);
    EXPECT_EQ(download->actions().size(), 5);
    for (QAction *a : form->HelpMenu()->findChildren<QAction *>()) {
        EXPECT_FALSE(a->text().contains(QStringLiteral("Outlook")) || a->text().contains(QStringLiteral("Windows Mail")))
            << a->text().toStdString();
    }

    struct TRecordingOpener : TShellOpener {
        QStringList *Opened;
        explicit TRecordingOpener(QStringList *List) : Opened(List) {}
        // Every Open succeeds and is recorded; OpenWith answers seNoAssoc and records nothing, so
        // only Open calls land in the list.
        int Open(const QString &FileName) override
        {
            *Opened << FileName;
            return seSuccess;
        }
        int OpenWith(const QString &) override { return seNoAssoc; }
    };
    QStringList opened;
    auto previous = SetShellOpener(std::make_unique<TRecordingOpener>(&opened));
    form->findChild<QAction *>(QStringLiteral("mCheckUpdate"))->trigger();
    download->actions().first()->trigger();
    // The previous opener is put back before any assertion, because a failing ASSERT returns at
    // once and would otherwise leave the recorder pointing at this local list.
    SetShellOpener(std::move(previous));
    ASSERT_EQ(opened.size(), 2);
    // The update address carries the product and version as a query and must hold no space, so it
    // stays one address when handed to the shell.
    EXPECT_TRUE(opened[0].startsWith(LangText(QStringLiteral("Url"), QStringLiteral("CheckUpdate")) +
                                     QStringLiteral("?product=voxtrailoe&version=")))
        << opened[0].toStdString();
    EXPECT_FALSE(opened[0].contains(u' '));
    EXPECT_EQ(opened[1], LangText(QStringLiteral("Url"), QStringLiteral("DownTrailmap")));
}

// The manager must not be a QWidget, and apart from menus and task windows no top-level window may
// exist, so the manager shows nothing of its own.
TEST_F(TaskFormsTest, TheManagerIsNoWindow)
{
    static_assert(!std::is_base_of_v<QWidget, TManagerForm>);
    NewForm(QStringLiteral("a"));
    int windows = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        windows += w->isWindow() && !qobject_cast<QMenu *>(w) && !qobject_cast<TTaskForm *>(w) ? 1 : 0;
    EXPECT_EQ(windows, 0);
}

// Shows Form with the focus in a line edit of its own; returns the edit.
QLineEdit *ShowWithEdit(TTaskForm *Form)
{
    // The edit becomes the window's central widget and the one to hold its focus; focus arrives
    // through the window system, so the function waits for it.
    auto *edit = new QLineEdit(Form);
    edit->setAccessibleName(QStringLiteral("Edit"));
    Form->setCentralWidget(edit);
    Form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(Form, testenv::kWaitMs));
    Form->activateWindow();
    edit->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([edit] { return QApplication::focusWidget() == edit; }, testenv::kWaitMs));
    return edit;
}

// Shows Dialog and makes it the active window, as a dialog opened from a window is.
bool ShowActive(QDialog &Dialog)
{
    // Waits for exposure and then for Qt to take the dialog as the active window, both of which
    // arrive asynchronously; false if either does not come within the wait.
    Dialog.show();
    if (!QTest::qWaitForWindowExposed(&Dialog, testenv::kWaitMs))
        return false;
    Dialog.activateWindow();
    return QTest::qWaitFor([&Dialog] { return QApplication::activeWindow() == &Dialog; }, testenv::kWaitMs);
}

// The Window menu's first row of b brings a back with its own edit focused. A second-start event
// posted to a brings back b, the window used last, with editB focused, even though another window
// took the focus in between.
TEST_F(TaskFormsTest, WindowMenuAndSecondStartBringAWindowBackWithItsFocus)
{
    TTestTaskForm *a = NewForm(QStringLiteral("a"));
    TTestTaskForm *b = NewForm(QStringLiteral("b"));
    QLineEdit *editA = ShowWithEdit(a);
    QLineEdit *editB = ShowWithEdit(b);

    b->WindowMenu()->actions().first()->trigger();  // "1. a"
    EXPECT_TRUE(QTest::qWaitFor([editA] { return QApplication::focusWidget() == editA; }, testenv::kWaitMs));

    editB->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([editB] { return QApplication::focusWidget() == editB; }, testenv::kWaitMs));
    QLineEdit other;  // another program's window has the focus now
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, testenv::kWaitMs));
    other.activateWindow();
    other.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&other] { return QApplication::focusWidget() == &other; }, testenv::kWaitMs));
    QCoreApplication::postEvent(a, new QEvent(WM_SECOND_INSTANCE));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(QTest::qWaitFor([editB] { return QApplication::focusWidget() == editB; }, testenv::kWaitMs));
}

// Closing the window that has the keys gives them to the window used before it, where the
// focus is where it was (without a window manager no window would have them).
TEST_F(TaskFormsTest, ClosingTheActiveWindowGivesTheKeysToTheOneUsedBefore)
{
    // Shown in the order b, a, c, then activated b and then c, so the window used before c is b,
    // not a, and b's edit must get the keys back when c closes.
    TTestTaskForm *a = NewForm(QStringLiteral("a"));
    TTestTaskForm *b = NewForm(QStringLiteral("b"));
    TTestTaskForm *c = NewForm(QStringLiteral("c"));
    QLineEdit *editB = ShowWithEdit(b);
    ShowWithEdit(a);
    ShowWithEdit(c);
    b->activateWindow();
    editB->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([editB] { return QApplication::focusWidget() == editB; }, 30000));
    QLineEdit *editC = c->findChild<QLineEdit *>();
    c->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([editC] { return QApplication::focusWidget() == editC; }, 30000));
    c->close();
    EXPECT_TRUE(QTest::qWaitFor([editB] { return QApplication::focusWidget() == editB; }, 30000));
    DeleteClosed();
}

// A dialog accepted while a popup list of its own is open (a file name's completer) hands the
// platform's focus to the window under it with the popup still open, and Qt takes no window as
// active while a popup is open: the window had the focus, yet no window was active and the screen
// reader heard nothing more. The focus keeper makes it active again, with the focus where it was.
TEST_F(TaskFormsTest, FocusComesBackToAWindowThatGotThePlatformFocusDuringAPopup)
{
    TTestTaskForm *form = NewForm(QStringLiteral("a"));
    QLineEdit *edit = ShowWithEdit(form);
    {
        // The keeper's life spans the dialog and its popup; its end at the block's close is what
        // must bring the window and its edit back.
        TFocusKeeper keeper;
        QDialog dialog(form);
        ASSERT_TRUE(ShowActive(dialog));
        QWidget popup(&dialog, Qt::Popup);
        popup.show();
        ASSERT_TRUE(QTest::qWaitFor([&popup] { return QApplication::activePopupWidget() == &popup; }, testenv::kWaitMs));
        dialog.hide();
        // The platform focus goes to the form while the popup is still open, which is the case
        // where Qt takes no window as active.
        form->windowHandle()->requestActivate();
        ASSERT_TRUE(QTest::qWaitFor([form] { return QGuiApplication::focusWindow() == form->windowHandle(); },
                                    testenv::kWaitMs));
        popup.hide();
        testenv::ProcessPostedUntilMarker();
        // Guards the setup: if Qt did take the form as active, the keeper would have nothing to
        // repair and the check below would prove nothing.
        ASSERT_EQ(QApplication::activeWindow(), nullptr) << "the platform's focus reached the window after all";
    }
    EXPECT_TRUE(QTest::qWaitFor([form, edit] { return QApplication::activeWindow() == form && QApplication::focusWidget() == edit; },
                                testenv::kWaitMs));
}

// A dialog's hand-back of the focus tries again while no window of the program is active. Once
// the window was active again and the user moved on, a try still waiting must not take the focus
// back to where it was before (the next keys would go to the wrong control).
TEST_F(TaskFormsTest, AHandBackOfTheFocusEndsOnceTheWindowWasActiveAgain)
{
    TTestTaskForm *form = NewForm(QStringLiteral("a"));
    QLineEdit *first = ShowWithEdit(form);
    auto *second = new QLineEdit(form);
    second->setAccessibleName(QStringLiteral("Second"));
    second->show();
    {
        // A keeper that ends with the dialog still shown starts the hand-back of the focus to the
        // form's first edit.
        TFocusKeeper keeper;
        QDialog dialog(form);
        ASSERT_TRUE(ShowActive(dialog));
    }
    ASSERT_TRUE(QTest::qWaitFor([form, first] { return QApplication::activeWindow() == form && QApplication::focusWidget() == first; },
                                testenv::kWaitMs));
    second->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([second] { return QApplication::focusWidget() == second; }, testenv::kWaitMs));
    // The user went to another program for a moment: none of ours is active.
    QApplication::setActiveWindow(nullptr);
    // The tries are a tenth of a second apart: one still waiting comes before this timer.
    bool later = false;
    // 300 ms is three times the hand-back's stated tenth-of-a-second spacing, so a try still
    // pending runs before this timer fires and would show up as a moved focus.
    QTimer::singleShot(300, Qt::PreciseTimer, [&later] { later = true; });
    ASSERT_TRUE(QTest::qWaitFor([&later] { return later; }, testenv::kWaitMs));
    // The focus must still be on the second edit: a late try may not return it to the first once
    // the window was active again.
    EXPECT_EQ(form->focusWidget(), second);
}

TEST_F(TaskFormsTest, FontGoesToEveryWindowAndIgnoresEmptyValues)
{
    TTestTaskForm *a = NewForm(QStringLiteral("a"));
    TTestTaskForm *b = NewForm(QStringLiteral("b"));
    QLineEdit *edit = ShowWithEdit(a);
    TManagerHooks hooks;
    // Stands in for the font dialog: it sets 17 point Serif and clears the focus the way a real
    // dialog would take it, so the check below sees whether the focus is given back.
    hooks.ChooseFont = [](QFont &Font, QWidget *) {
        Font.setPointSize(17);
        Font.setFamily(QStringLiteral("Serif"));
        if (QWidget *w = QApplication::focusWidget())
            w->clearFocus();  // a dialog takes the focus
        return true;
    };
    // SetManagerHooks returns the hooks it replaced; they are put back right after the one trigger
    // so other tests get the real dialog.
    const TManagerHooks previous = SetManagerHooks(hooks);
    a->findChild<QAction *>(QStringLiteral("mFont"))->trigger();
    SetManagerHooks(previous);
    EXPECT_EQ(b->font().pointSize(), 17);
    EXPECT_EQ(Manager->FontSize(), 17);
    EXPECT_TRUE(QTest::qWaitFor([edit] { return QApplication::focusWidget() == edit; }, testenv::kWaitMs));

    // Zero and an empty name are ignored, so the manager keeps 17 and Serif; a real size of 12
    // then reaches the windows and is saved as FontSize in the manager's section.
    Manager->SetFontSize(0);
    Manager->SetFontName(QString());
    EXPECT_EQ(Manager->FontSize(), 17);
    EXPECT_EQ(Manager->FontName(), QStringLiteral("Serif"));
    Manager->SetFontSize(12);
    EXPECT_EQ(a->font().pointSize(), 12);
    ASSERT_TRUE(Manager->SaveForms());
    EXPECT_EQ(Value(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FontSize")), QStringLiteral("12"));
}

#include "TaskFormsTest.moc"
