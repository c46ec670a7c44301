// The exception box and its details view as widgets (offscreen).
#include "crashreport/qt/vyxExceptBox.h"
#include "crashreport/qt/vyxExceptDetails.h"
#include "crashreport/ui/vyxExceptBoxLogic.h"
#include "crashreport/support/vyxTools.h"
#include "support/ShortcutCheck.h"
#include "applib/ItemViewAccessible.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QTabBar>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// Each test sets Facts and Settings first, then builds the box with Box(). The beep hook only
// counts, and the box reads Now as its clock, so a test moves time by assigning Now.
struct TBoxWidgetTest : ::testing::Test
{
    // Facts points at this object, so settings a test body changes before calling Box() reach the
    // box that is built.
    TIMESettings Settings;
    TExceptionUiFacts Facts;
    // The box's clock, in milliseconds. In the countdown test, the start is 1000 and a 5 second
    // delay ends at 6000.
    int64_t Now = 1000;
    // Holds the hook that was installed before SetUp, so TearDown can put it back.
    TBoxBeep PreviousBeep;
    int Beeps = 0;

    void SetUp() override
    {
        Facts.Settings = &Settings;
        Facts.Message = "Access violation at address 0";
        Facts.ProgramName = "voxtrail";
        // SetBoxBeep returns the hook it replaces. With this counter in place, a test can check
        // that showing a box beeps once.
        PreviousBeep = SetBoxBeep([this] { ++Beeps; });
    }
    void TearDown() override { SetBoxBeep(PreviousBeep); }
    // The predicate given to BuildBoxInit answers true only for 1. The clock lambda captures this,
    // so later writes to Now reach the box. Showing the box and processing events lets the beep,
    // layout and initial focus happen before the caller asserts.
    std::unique_ptr<TExceptionBox> Box(int Mode)
    {
        auto box = std::make_unique<TExceptionBox>(BuildBoxInit(Facts, Mode, [](int32_t v) { return v == 1; }),
                                                   [this] { return Now; });
        box->show();
        QApplication::processEvents();
        return box;
    }
    std::vector<int> ButtonsOf(const TExceptionBox &Box)
    {
        // Collects the indices, in ascending order, whose Button() is non-null, so expected
        // vectors list the buttons in index order.
        std::vector<int> shown;
        for (int i = 0; i < kBoxButtonCount; ++i)
            if (Box.Button(i))
                shown.push_back(i);
        return shown;
    }
};

// Every focusable control has a name and a role, Tab reaches every button, and no two share a key.
void CheckAccessible(QWidget *Window)
{
    // Failures inside this helper are labelled with the window title of the box being checked.
    SCOPED_TRACE(Window->windowTitle().toStdString());
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(Window);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->text(QAccessible::Name).isEmpty());
    // An alert, as a message box is: a screen reader reads it out when it opens.
    EXPECT_EQ(window->role(), QAccessible::AlertMessage);
    for (QWidget *w : Window->findChildren<QWidget *>()) {
        // Scroll bars and the children of scroll areas (their viewports) are skipped; the scroll
        // area itself is still checked.
        if (!w->isVisibleTo(Window) || !(w->focusPolicy() & Qt::TabFocus) || w->inherits("QScrollBar") ||
            w->parentWidget()->inherits("QAbstractScrollArea"))
            continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(a) << w->metaObject()->className();
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << w->metaObject()->className();
        // What the bus shows as "unknown", "filler" or "panel" is no control to a screen reader.
        EXPECT_FALSE(a->role() == QAccessible::NoRole || a->role() == QAccessible::Client || a->role() == QAccessible::Pane)
            << w->metaObject()->className();
    }
    QList<QPushButton *> buttons = Window->findChildren<QPushButton *>();
    QSet<QWidget *> reached;
    // The focus chain is circular. Fifty steps from the focused widget covers every widget at
    // least once in a box this size, and the loop ends even if the chain never returns to its
    // start.
    QWidget *w = Window->focusWidget() ? Window->focusWidget() : Window;
    for (int i = 0; i < 50; ++i) {
        w = w->nextInFocusChain();
        reached.insert(w);
    }
    // Only visible, enabled buttons must be reachable; a disabled button, such as a continue that
    // cannot continue, is left out of the check.
    for (QPushButton *b : buttons) {
        if (b->isVisibleTo(Window) && b->isEnabled()) {
            EXPECT_TRUE(reached.contains(b)) << b->text().toStdString();
        }
    }
    EXPECT_NO_SHORTCUT_CLASHES(Window);
}

// Short OK mode shows only the continue button, captioned OK. It is the default button, and the
// box stays on top.
TEST_F(TBoxWidgetTest, ModeThreeHasOneButtonAndEscPressesIt)
{
    auto box = Box(bmShortOk);
    EXPECT_EQ(ButtonsOf(*box), std::vector<int>{actContinue});
    EXPECT_EQ(box->Button(actContinue)->text(), "&OK");
    EXPECT_TRUE(box->Button(actContinue)->isDefault());
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_GE(box->Button(actContinue)->minimumWidth(), 79);
    // The single beep comes from showing the box in Box().
    EXPECT_EQ(Beeps, 1);
    QSignalSpy chosen(box.get(), &TExceptionBox::ActionChosen);
    QTest::keyClick(box.get(), Qt::Key_Escape);
    // Escape and the window's close both count as choosing continue, so two signals are recorded.
    // Neither one hides the box.
    box->close();  // the close box
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen[0][0].toInt(), actContinue);
    EXPECT_EQ(chosen[1][0].toInt(), actContinue);
    // The box goes only when the crashed process says so.
    EXPECT_TRUE(box->isVisible());
    box->CloseForGood();
    EXPECT_FALSE(box->isVisible());
    CheckAccessible(box.get());
}

// With every button hidden except send, there is no action for Escape or close to choose. Both are
// ignored, and the box stays up.
TEST_F(TBoxWidgetTest, FullBoxWithOnlySendStaysOpenOnClose)
{
    Settings.SetShowBtnVis(false);
    Settings.SetContinueBtnVis(false);
    Settings.SetRestartBtnVis(false);
    Settings.SetCloseBtnVis(false);
    auto box = Box(bmFull);
    EXPECT_EQ(ButtonsOf(*box), std::vector<int>{actSend});
    QSignalSpy chosen(box.get(), &TExceptionBox::ActionChosen);
    box->close();
    QTest::keyClick(box.get(), Qt::Key_Escape);
    EXPECT_EQ(chosen.count(), 0);
    EXPECT_TRUE(box->isVisible());
}

TEST_F(TBoxWidgetTest, CountdownFiresAtFiveSecondsAndSaysWhatIsLeft)
{
    // Auto close with a 5 second delay makes close the default button, gives it focus, and starts
    // the countdown.
    Settings.SetAutoClose(1);
    Settings.SetAutoDelay(5);
    auto box = Box(bmFull);
    TBoxButton *close = box->Button(actClose);
    ASSERT_TRUE(close);
    EXPECT_TRUE(close->isDefault());
    EXPECT_EQ(QApplication::focusWidget(), close);
    EXPECT_TRUE(box->CountdownRunning());
    QSignalSpy chosen(box.get(), &TExceptionBox::ActionChosen);
    QLabel *notice = box->CountdownNotice();
    ASSERT_TRUE(notice);
    // The notice a screen reader announces as the box shows (and near the end: heard through
    // Orca in tests/a11y/orca_crash_box.py) keeps the time left under its name.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(notice)->role(), QAccessible::Notification);
    QStringList said;
    // Ticks every 100 ms, from 0 to 4900 ms after the start, and records each new accessible name
    // of the notice. The expected names count down 5, 4, 3, 2, 1 seconds, and none of these ticks
    // chooses an action.
    for (int ms = 0; ms <= 4900; ms += 100) {
        Now = 1000 + ms;
        box->CountdownTick();
        if (said.isEmpty() || said.last() != notice->accessibleName())
            said << notice->accessibleName();
    }
    EXPECT_EQ(chosen.count(), 0);
    QStringList expected;
    for (int left = 5; left >= 1; --left)
        expected << QStringLiteral("%1 in %2 seconds").arg(close->accessibleName()).arg(left);
    EXPECT_EQ(said, expected);
    EXPECT_TRUE(notice->isVisible());
    // 6000 is the start (1000) plus the 5000 ms delay. The next tick chooses close once and stops
    // the countdown.
    Now = 6000;
    box->CountdownTick();
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toInt(), actClose);
    EXPECT_FALSE(box->CountdownRunning());
    CheckAccessible(box.get());
}

TEST_F(TBoxWidgetTest, APressStopsTheCountdown)
{
    Settings.SetAutoContinue(true);
    Settings.SetAutoDelay(5);
    auto box = Box(bmFull);
    ASSERT_TRUE(box->CountdownRunning());
    QSignalSpy chosen(box.get(), &TExceptionBox::ActionChosen);
    // A button press stops the countdown. A tick far past the delay (20000) then adds no second
    // signal, and the notice is hidden.
    box->Button(actSend)->click();
    EXPECT_FALSE(box->CountdownRunning());
    Now = 20000;
    box->CountdownTick();
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toInt(), actSend);
    EXPECT_FALSE(box->CountdownNotice()->isVisible());
}

TEST_F(TBoxWidgetTest, NoCountdownWithoutDelay)
{
    // Auto close is set, but a delay of 0 means no countdown runs.
    Settings.SetAutoClose(1);
    Settings.SetAutoDelay(0);
    auto box = Box(bmFull);
    EXPECT_FALSE(box->CountdownRunning());
}

TEST_F(TBoxWidgetTest, ContinueThatCannotContinueIsDisabledAndCloseActsForIt)
{
    // When the exception cannot continue, continue is shown but disabled, and Escape chooses close
    // instead.
    Facts.CanContinue = false;
    auto box = Box(bmFull);
    EXPECT_FALSE(box->Button(actContinue)->isEnabled());
    QSignalSpy chosen(box.get(), &TExceptionBox::ActionChosen);
    QTest::keyClick(box.get(), Qt::Key_Escape);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toInt(), actClose);
}

TEST_F(TBoxWidgetTest, BoxTextIsTheDescriptionAndLongMessagesBreak)
{
    // A message of two sentences becomes a description with a line break after the first full
    // stop. The accessible interface reports the same text.
    Facts.Message = "The first sentence is here. The second one follows.";
    auto box = Box(bmShortDetails);
    EXPECT_EQ(box->accessibleDescription(), "The first sentence is here.\nThe second one follows.");
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(box.get());
    EXPECT_EQ(a->text(QAccessible::Description), box->accessibleDescription());
    EXPECT_EQ(ButtonsOf(*box), (std::vector<int>{actShowDetails, actContinue}));
    CheckAccessible(box.get());
}

TEST_F(TBoxWidgetTest, FullAndExpandedBoxesAreAccessible)
{
    // With save and print made visible, the full box shows all seven indices, 0 to 6. The details
    // start closed.
    Settings.SetSaveBtnVis(true);
    Settings.SetPrintBtnVis(true);
    auto box = Box(bmFull);
    EXPECT_EQ(ButtonsOf(*box), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_GE(box->width(), 664);
    EXPECT_FALSE(box->Details());
    CheckAccessible(box.get());

    // With the bug report shown automatically, the box opens with its details and has no
    // show-details button. The report is set after showing, and processEvents lets the details
    // pages build before they are checked.
    Settings.SetAutoShowBugRep(true);
    auto expanded = Box(bmFull);
    ASSERT_TRUE(expanded->Details());
    EXPECT_FALSE(expanded->Button(actShowDetails));
    TUiReport report;
    report.Fields = {{"date", "today"}};
    report.Sections = {{"main", "00401000 voxtrail main.cpp 12 main\r\n", true}, {"modules", "x", false}};
    expanded->SetReport(report);
    QApplication::processEvents();
    CheckAccessible(expanded.get());
}

// Each button shows a picture of its own, from the reporter's resources (not the style's
// stand-ins), and keeps its caption as its only name; the continue button of an exception that
// cannot go on shows another one, and the box's big picture is ours too.
TEST_F(TBoxWidgetTest, EachButtonShowsItsOwnPicture)
{
    // Each bitmap resource is 40 bytes plus 4 bytes per pixel: 1064 for a 16x16 picture, and 4136
    // for the 32x32 MEIBIG. names[i] must follow the button index order, because the loop below
    // labels button i with it.
    const char *const names[] = {"send", "save", "print", "show", "continue", "restart", "close", "cantContinue"};
    for (const char *name : names)
        EXPECT_EQ(LoadResourceData(MainModule(), RT_BITMAP_NAME, std::string("mei") + name).size(), 40u + 16 * 16 * 4)
            << name;
    EXPECT_EQ(LoadResourceData(MainModule(), RT_BITMAP_NAME, "MEIBIG").size(), 40u + 32 * 32 * 4);

    Settings.SetSaveBtnVis(true);
    Settings.SetPrintBtnVis(true);
    auto box = Box(bmFull);
    std::vector<QImage> pictures;
    for (int i = 0; i < kBoxButtonCount; ++i) {
        TBoxButton *button = box->Button(i);
        ASSERT_TRUE(button);
        // Converting to ARGB32 makes the comparisons pixel by pixel, whatever format the icon was
        // stored in.
        const QImage picture = button->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(picture.isNull()) << names[i];
        // The button's icon must match BoxIcon for the same index at 16 pixels.
        EXPECT_EQ(picture, BoxIcon(i, 16).pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32))
            << names[i];
        // Each picture is compared with every earlier one, so all the button pictures are pairwise
        // different.
        for (std::size_t k = 0; k < pictures.size(); ++k)
            EXPECT_NE(picture, pictures[k]) << names[i] << " looks like " << names[k];
        pictures.push_back(picture);
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(button);
        // The accessible name is the caption with the mnemonic ampersand removed.
        EXPECT_EQ(a->text(QAccessible::Name), button->text().remove(u'&')) << names[i];
    }

    // A second box whose exception cannot continue. Its continue button must not reuse the normal
    // continue picture.
    Facts.CanContinue = false;
    auto stuck = Box(bmFull);
    const QImage cannot =
        stuck->Button(actContinue)->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_NE(cannot, pictures[actContinue]);
}

// ----- details

TUiReport DetailsReport()
{
    // Two fields, then three sections. The first section has the true flag and becomes the call
    // stack tab. The modules text begins with ">>" and is shown as a read-only text page rather
    // than a table.
    TUiReport report;
    report.Fields = {{"date", "today"}, {"executable", "/usr/local/bin/a/very/long/path/to/the/program/voxtrail"}};
    report.Sections = {{"main thread", "00401000 voxtrail main.cpp 12 main\r\n", true},
                       {"disassembling", "12  00401000  mov eax, 1\r\n13 >00401005  call foo\r\n", false},
                       {"modules", ">> will be calculated", false}};
    return report;
}

TEST(DetailsView, TabsTablesAndPlaceholders)
{
    TDetailsView view;
    view.resize(600, 400);
    view.show();
    TUiReport report = DetailsReport();
    view.SetReport(report);
    // The fields make the general tab, and each section makes one further tab.
    EXPECT_EQ(view.TabNames(), (QStringList{"general", "call stack", "disasm", "modules"}));
    ASSERT_TRUE(view.Table());
    // In warning mode, the tester reports breaches of the model contract as warnings instead of
    // aborting the test.
    QAbstractItemModelTester tester(view.Model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ(view.Model()->headerData(0, Qt::Horizontal).toString(), "description");
    // A row reads as a whole.
    EXPECT_EQ(view.Model()->index(0, 1).data(Qt::AccessibleTextRole).toString(), "date, today");

    view.setCurrentIndex(3);
    ASSERT_TRUE(view.PlainText());
    EXPECT_TRUE(view.PlainText()->isReadOnly());
    EXPECT_TRUE(view.PlainText()->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    EXPECT_EQ(view.PlainText()->accessibleName(), "modules");

    // The report-changed frame brings the finished section: the page becomes a table.
    report.Sections[2].Text = "00400000  voxtrail  1.0  /usr/bin/voxtrail\r\n7f000000  libc.so   2.36 /lib/libc.so\r\n";
    report.Sections.insert(report.Sections.begin() + 1, {"worker", "00402000 voxtrail w.cpp 3 run\r\n", true});
    view.SetReport(report);
    EXPECT_EQ(view.TabNames(), (QStringList{"general", "call stacks", "disasm", "modules"}));
    view.setCurrentIndex(3);
    ASSERT_TRUE(view.Table());
    QAbstractItemModelTester tester2(view.Model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ(view.Model()->columnCount(), 4);

    view.setCurrentIndex(1);
    ASSERT_TRUE(view.Table());
    // The thread's line is bold and runs across the row.
    EXPECT_TRUE(view.Model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold());
    // The thread heading spans every column of its row.
    EXPECT_EQ(view.Table()->columnSpan(0, 0), view.Model()->columnCount());

    view.setCurrentIndex(2);
    ASSERT_TRUE(view.Table());
    // Row 1 is the disassembly line with ">" and gets a red background; row 0 stays white.
    EXPECT_EQ(view.Model()->index(1, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(0xFF, 0xD0, 0xD0));
    EXPECT_EQ(view.Model()->index(0, 1).data(Qt::BackgroundRole).value<QColor>(), QColor(Qt::white));
}

// The details by keyboard: Tab goes from the tab row to the shown page, then to the buttons
// and round to the row; Ctrl+Tab shows the next page and puts the focus on it; Ctrl+C copies
// the focused row, Ctrl+A and Ctrl+C every row.
TEST_F(TBoxWidgetTest, DetailsByKeyboardAndCopy)
{
    // The program's accessible objects, as the crash-UI helper has them.
    InstallItemViewAccessibles();
    // The box opens with its details. It is activated so that focus and key clicks reach its
    // widgets.
    Settings.SetAutoShowBugRep(true);
    auto box = Box(bmFull);
    box->SetReport(DetailsReport());
    QApplication::processEvents();
    box->activateWindow();
    QApplication::setActiveWindow(box.get());
    TDetailsView *details = box->Details();
    ASSERT_TRUE(details);
    details->tabBar()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(details->tabBar()->hasFocus());

    QList<QWidget *> order;
    // Walks the focus chain once round from the tab bar, with at most 40 steps, and keeps the
    // visible tab-focusable widgets. The first must be the page's table, and the last a push
    // button before the chain returns to the tab bar.
    for (QWidget *w = details->tabBar()->nextInFocusChain(); w != details->tabBar() && order.size() < 40;
         w = w->nextInFocusChain())
        if (w->isVisibleTo(box.get()) && (w->focusPolicy() & Qt::TabFocus))
            order << w;
    ASSERT_FALSE(order.isEmpty());
    EXPECT_EQ(order.front(), details->Table());
    EXPECT_TRUE(qobject_cast<QPushButton *>(order.back())) << order.back()->metaObject()->className();

    // Ctrl+Tab moves to page 1 and gives focus to its table, which is named after the tab.
    QTest::keyClick(details->tabBar(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(details->currentIndex(), 1);
    ASSERT_TRUE(details->Table());
    EXPECT_EQ(QApplication::focusWidget(), details->Table()) << QApplication::focusWidget()->metaObject()->className();
    EXPECT_EQ(details->Table()->accessibleName(), "call stack");

    // A screen reader that looks for the focused object finds it in the page, not on a tab.
    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(details->tabBar());
    // child(1) is the second tab. It must not claim focus while the table has it.
    ASSERT_TRUE(bar && bar->child(1));
    EXPECT_FALSE(bar->child(1)->state().focused);
    QTest::keyClick(details->Table(), Qt::Key_Down);
    // Ctrl+C copies the focused row with its cells joined by tab characters.
    QTest::keyClick(details->Table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "00401000\tvoxtrail\tmain.cpp\t12\tmain");
    QTest::keyClick(details->Table(), Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(details->currentIndex(), 0);
    ASSERT_TRUE(details->Table());
    EXPECT_EQ(QApplication::focusWidget(), details->Table());
    // Select-all then copy puts every row on its own line, cells tab-separated, with no trailing
    // newline.
    QTest::keyClick(details->Table(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(details->Table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "date\ttoday\nexecutable\t/usr/local/bin/a/very/long/path/to/the/program/voxtrail");
}

TEST(DetailsView, NotesAreGreyAndPathsShortenInTheMiddle)
{
    TDetailsPage page;
    // Column b is right-aligned. The first row's text starts with ">>", so it is a note.
    page.Columns = {{"a", TDetailsAlign::Left}, {"b", TDetailsAlign::Right}};
    page.Rows = {{{">> a note"}, 0, false, true}, {{"x", "y"}, 0, false, false}};
    TDetailsModel model(page);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    // The ">> " marker is stripped from a note, and the note is drawn grey.
    EXPECT_EQ(model.index(0, 0).data().toString(), "a note");
    EXPECT_EQ(model.index(0, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(0x60, 0x60, 0x60));
    EXPECT_EQ(model.index(1, 1).data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight, int(Qt::AlignRight));
    EXPECT_EQ(TDetailsDelegate::ElideModeFor("/usr/lib/x.so"), Qt::ElideMiddle);
    EXPECT_EQ(TDetailsDelegate::ElideModeFor("C:\\Windows\\x.dll"), Qt::ElideMiddle);
    EXPECT_EQ(TDetailsDelegate::ElideModeFor("main"), Qt::ElideRight);
    // The low byte of the value becomes red: 0xD0D0FF gives red FF, green D0, blue D0.
    EXPECT_EQ(ColourFromColorRef(0xD0D0FF), QColor(0xFF, 0xD0, 0xD0));
}

} // namespace
