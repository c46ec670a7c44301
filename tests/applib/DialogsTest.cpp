/*
 * Tests the dialog builder with GoogleTest and Qt Test. The tests cover the layout arithmetic on
 * TDialogMetrics, dialogs whose controls are bound to Qt properties or plain variables and store
 * them only when OK is accepted, accessible names and Alt shortcuts, browse and shell buttons, and
 * the find commands of TFindRichEdit. DialogFixture loads a language file with an added TestDlg
 * section and makes that section current, so labels looked up by key or number come from it. Tests
 * pass SetDialogRunner a callback that clicks a button and returns the result, and TBoxAnswers
 * collects message box texts instead of showing them.
 */
#include "applib/Dialogs.h"

#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/History.h"
#include "applib/MyBoxes.h"
#include "platform/Registry.h"
#include "support/AccessibleName.h"
#include "support/BoxAnswers.h"
#include "support/ShortcutCheck.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

// The object the dialogs edit.
class TDialogOptions : public QObject {
    Q_OBJECT
public:
    // Q_ENUM lets Mode and Speed be read and written as TMode through the meta-object system. The
    // tests expect a bound radio group's or combo's item index to equal the enumerator's position,
    // so mdSlow shows as index 1.
    enum TMode { mdFast, mdSlow, mdOff };
    Q_ENUM(TMode)

private:
    // MEMBER properties read and write the public fields below directly; the dialog finds them by
    // the name string given to each AddProp call, so the two must match.
    Q_PROPERTY(QString Signature MEMBER Signature)
    Q_PROPERTY(int Count MEMBER Count)
    Q_PROPERTY(bool Confirm MEMBER Confirm)
    Q_PROPERTY(TMode Mode MEMBER Mode)
    Q_PROPERTY(TMode Speed MEMBER Speed)
    Q_PROPERTY(int Level MEMBER Level)
    Q_PROPERTY(QString Folder MEMBER Folder)
    // Refuses the text "bad", as a setter that cannot save its value does.
    Q_PROPERTY(QString Sample READ GetSample WRITE SetSample)

public:
    // The tests compare against these defaults after Cancel or a refused OK, so changing one means
    // changing those expectations.
    QString Signature = QStringLiteral("Regards");
    int Count = 5;
    bool Confirm = true;
    TMode Mode = mdSlow;
    TMode Speed = mdFast;
    int Level = 3;
    QString Folder = QStringLiteral("Inbox");
    QString Sample = QStringLiteral("sample");

    QString GetSample() const { return Sample; }
    // Throws before assigning, so a refused value leaves Sample as it was; the dialog must catch
    // this, show the message and undo what it already stored.
    void SetSample(const QString &S)
    {
        if (S == QStringLiteral("bad"))
            throw EVoxtrailError(QStringLiteral("The sample cannot be saved."));
        Sample = S;
    }
};

using testenv::TBoxAnswers;

namespace {

// The program's language file with a section of the test dialog's own texts, current on this
// thread while the test runs.
class DialogFixture : public ::testing::Test {
protected:
    // Copies the program's english.ini and renames its [FileExt] section, so the [FileExt]
    // appended below with the test's two file kinds supplies the browse filter. The result is
    // written into the temporary folder and loaded from there.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile english(LocalFolder() + QStringLiteral("/english.ini"));
        ASSERT_TRUE(english.open(QIODevice::ReadOnly));
        QByteArray text = english.readAll();
        // The test's own file kinds stand in for the program's.
        text.replace("[FileExt]", "[ProgramFileExt]");
        // Numeric keys serve the adders that take an id (5, 6, 7), and 10 to 12 are the items of a
        // group that starts at 10; named keys match property names, so AddProp calls find their
        // label by the property. The ampersand marks each Alt shortcut letter.
        text += "\n[TestDlg]\n5=&Name:\n6=Fol&der:\n7=&Accounts:\n10=&Fast\n11=S&low\n12=&Off\n"
                "Title=Test options\nSignature=Si&gnature:\nCount=Coun&t:\nConfirm=&Confirm deleting\n"
                "Mode=Mode\nSpeed=Sp&eed:\nLevel=Le&vel:\nSample=Sam&ple:\nGeneral=Gene&ral\nNumbers=N&umbers\n"
                "Again=As&k again\n"
                "\n[FileExt]\nMesg=Messages|*.eml\nText=Text files|*.txt\n";
        const QString path = dir.filePath(QStringLiteral("test.ini"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        GlobStrings().LoadFile(path);
        // Lookups by key or number now search TestDlg; TearDown pops it so later tests see the
        // section that was current before.
        GlobStrings().PushSectionByName(QStringLiteral("TestDlg"));
    }
    void TearDown() override { GlobStrings().PopSection(); }

    // QTemporaryDir deletes the written test.ini and registry file when the fixture is destroyed.
    QTemporaryDir dir;
    TDialogOptions options;
};

using testenv::AccessibleName;

// The control that has the focus (an editable combo box rather than the line edit inside it).
QWidget *FocusedControl(QWidget *Window)
{
    // An editable QComboBox hands its focus to its own line edit, whose parent is the combo;
    // returning the combo lets tests compare with the pointers the adders gave them.
    QWidget *w = Window->focusWidget();
    if (w && qobject_cast<QComboBox *>(w->parentWidget()))
        return w->parentWidget();
    return w;
}

// Closes each box as its OK button would.
int AcceptBox(TTntMessageForm &Box)
{
    // Passed to TBoxAnswers as the answer for every box, so a message box closes at once as
    // accepted and no test waits for input.
    Box.accept();
    return mrOk;
}

// Showing the window, making it active and running the event loop are all needed before
// focusWidget, setFocus and simulated key clicks behave as for a real user.
void Activate(QWidget *W)
{
    W->show();
    QApplication::setActiveWindow(W);
    QCoreApplication::processEvents();
}

// ----- layout arithmetic

TEST(DialogLayout, ButtonWidthIsWholeGoldenUnitsAndRoundsUpEvenWhenItFits)
{
    // Character 6 x 16: button height 28, unit round(1.62 x 28) = 45.
    // Character 7 x 13: button height round(22.75) = 23, unit round(37.26) = 37.
    struct Case {
        // The metrics are given as character width then character height, 6 x 16 or 7 x 13 as in
        // the comment above.
        TDialogMetrics m;
        int caption, width;
    } cases[] = {
        {{6, 16}, 0, 45},     // 24 -> one unit
        {{6, 16}, 60, 90},    // a caption ten characters wide: 84 -> two units
        {{6, 16}, 66, 135},   // 90 fills two units exactly, and still gets a third
        {{6, 16}, 65, 90},    // 89: just under
        {{7, 13}, 70, 111},   // 98 -> three units of 37
        {{7, 13}, 46, 111},   // 74 = two units exactly -> three
    };
    // The cases fit width = (floor((caption + 4 widths) / unit) + 1) x unit. For caption 60 at 6 x
    // 16, 84 / 45 rounds down to 1 and gives two units (90). For caption 66, 90 / 45 = 2 gives
    // three (135).
    for (const Case &c : cases) {
        // Height is round(1.75 x character height): 16 gives 28 and 13 gives 22.75, which rounds
        // to 23.
        EXPECT_EQ(c.m.ButtonHeight(), c.m.CharHeight == 16 ? 28 : 23);
        EXPECT_EQ(CalcButtonWidth(c.m, c.caption), c.width) << "caption " << c.caption;
    }
}

TEST(DialogLayout, ClientHeightAndGoldenRatioWidth)
{
    // Fitted height is row top + button height + bottom margin, 100 + 28 + 11 = 139; any client
    // height given is replaced, even a larger one such as 400.
    const TDialogMetrics m{6, 16};  // button height 28, bottom margin round(9 x 16 / 13) = 11
    struct Case {
        int rowTop;
        QSize client, fitted;
    } cases[] = {
        {100, {120, 50}, {120, 139}},   // narrower than high: the width stays
        {100, {139, 50}, {139, 139}},   // as wide as high: stays
        {100, {200, 50}, {225, 139}},   // wider than high: at least 1.62 x 139 = 225
        {100, {300, 400}, {300, 139}},  // already wider than that: stays
        {6, {60, 10}, {73, 45}},        // an empty dialog still holds a row of buttons
    };
    // Width only grows, to round(1.62 x fitted height). For 200 wide, 1.62 x 139 = 225.18 gives
    // 225; the empty dialog is 6 + 28 + 11 = 45 high and widens from 60 to round(72.9) = 73.
    for (const Case &c : cases)
        EXPECT_EQ(FitClientHeight(m, c.rowTop, c.client), c.fitted) << "row top " << c.rowTop << " width "
                                                                      << c.client.width();
}

TEST(DialogLayout, WidthsLabelsAndButtons)
{
    const TDialogMetrics m{6, 16};
    // The cases fit result = max(client, min(wanted, screen)). A client already wider than the
    // screen keeps its width, as the 1200 case shows.
    struct Grow {
        int client, wanted, screen, result;
    } grows[] = {
        {100, 80, 1000, 100},    // never narrows
        {100, 150, 1000, 150},   // widens
        {100, 1500, 1000, 1000}, // not beyond the screen
        {1200, 1500, 1000, 1200},
    };
    for (const Grow &g : grows)
        EXPECT_EQ(GrowClientWidth(g.client, g.wanted, g.screen), g.result);
    // Rows start one character width in and span the client width less a character on each side:
    // 300 - 2 x 6 = 288.
    EXPECT_EQ(RowLeft(m), 6);
    EXPECT_EQ(RowWidth(m, 300), 288);
    // A caption 20 characters wide: 2 x (120 + 18).
    EXPECT_EQ(CaptionClientWidth(m, 120, 60), 276);

    // The label takes the control's place; the control moves right of it (label + 3 characters)
    // and ends one character before the parent's right edge.
    struct Label {
        // A label width of -1 makes the label as wide as its caption (50). The control then starts
        // at 6 + 50 + 18 = 74 and ends at 300 - 6 = 294, width 220; with width 80 it starts at 104
        // and is 190 wide.
        int labelWidth, caption;
        QRect label, control;
    } labels[] = {
        {-1, 50, {6, 10, 50, 16}, {74, 10, 220, 24}},
        {80, 50, {6, 10, 80, 16}, {104, 10, 190, 24}},
    };
    for (const Label &l : labels) {
        const TLabelledRow row = PlaceLabelFor(m, QRect(6, 10, 200, 24), l.labelWidth, l.caption, 300);
        EXPECT_EQ(row.Label, l.label);
        EXPECT_EQ(row.Control, l.control);
    }
    // The widest of the given label widths, so labels sharing it line up their controls.
    EXPECT_EQ(CommonLabelWidth({30, 72, 41}), 72);

    // OK and Cancel at the bottom right, a character apart and from the edges.
    const TOkCancelRects r = PlaceOkCancel(m, QSize(300, 200), 12, 36);
    // Cancel sits one character from the right and bottom edges: x 300 - 6 - 90 = 204, y 200 - 6 -
    // 28 = 166. OK is one character to its left at 204 - 6 - 45 = 153. The widths match
    // CalcButtonWidth for captions 36 (two units) and 12 (one unit).
    EXPECT_EQ(r.Cancel, QRect(204, 166, 90, 28));
    EXPECT_EQ(r.Ok, QRect(153, 166, 45, 28));
    // Close: centred below the rows, or where asked.
    EXPECT_EQ(PlaceCloseButton(m, QSize(300, 200), 120, 30, -1, -1), QRect(105, 120, 90, 28));
    EXPECT_EQ(PlaceCloseButton(m, QSize(300, 200), 120, 30, 10, 20), QRect(10, 20, 90, 28));
}

// ----- storing values

TEST_F(DialogFixture, OkStoresEveryControlKindIntoItsPropertyOrVariable)
{
    // Covers every adder with a differing value set after creation. After OK, each property or
    // variable must hold the control's value, and none may still hold its start value.
    bool again = false;
    QString name = QStringLiteral("Ann");
    QString folder = QStringLiteral("Work");
    int account = 0;
    int choice = 0;
    TDialog dlg(QStringLiteral("Test"));
    TVarCheck *confirm = dlg.AddPropCheck(&options, "Confirm");
    TVarCheck *againCheck = dlg.AddVarCheck(&again, QStringLiteral("Again"));
    TVarEdit *signature = dlg.AddPropEdit(&options, "Signature");
    TVarEdit *count = dlg.AddPropEdit(&options, "Count");
    TVarEdit *nameEdit = dlg.AddVarEditById(&name, 5);
    // The group's three items come from texts 10, 11 and 12 of TestDlg, one per enumerator of
    // TMode.
    TVarRadio *mode = dlg.AddPropRadioGroup(&options, "Mode", 10);
    // A control made directly and bound by hand, placed with an empty label, must be stored just
    // like those made by the adders.
    auto *choiceRadio = new TVarRadio(QStringLiteral("Choice"), dlg.Container());
    choiceRadio->SetItems({QStringLiteral("One"), QStringLiteral("Two")});
    choiceRadio->BindVar(&choice);
    dlg.PlaceRow(choiceRadio, QString());
    TVarCombo *speed = dlg.AddPropCombo(&options, "Speed", 10);
    TVarCombo *folderCombo = dlg.AddHistoryCombo(&folder, QString(), 6);
    TVarTrackBar *level = dlg.AddPropTrackBar(&options, "Level");
    dlg.SetTrackBarRange(level, options.Level, 0, 10);
    TVarListBox *accounts = dlg.AddListBoxById(7);
    accounts->addItems({QStringLiteral("home"), QStringLiteral("work")});
    accounts->BindIndexVar(&account);

    // An int property gets an integer edit, so text such as 4x2 can be refused at OK.
    ASSERT_NE(qobject_cast<TIntEdit *>(count), nullptr) << "an integer property takes only whole numbers";
    EXPECT_EQ(count->text(), QStringLiteral("5"));
    EXPECT_EQ(mode->ItemIndex(), 1);
    // Combo item texts keep their ampersand as written in the language file.
    EXPECT_EQ(speed->currentText(), QStringLiteral("&Fast"));

    confirm->setChecked(false);
    againCheck->setChecked(true);
    signature->setText(QStringLiteral("Cheers"));
    count->setText(QStringLiteral("42"));
    nameEdit->setText(QStringLiteral("Bob"));
    mode->SetItemIndex(2);
    choiceRadio->SetItemIndex(1);
    speed->setCurrentIndex(1);
    folderCombo->setEditText(QStringLiteral("Projects"));
    level->setValue(7);
    accounts->setCurrentRow(1);

    // Execute calls this callback instead of running a modal loop; clicking OK stores the values
    // and the returned result is what Execute reports as true.
    SetDialogRunner([](TDialog &D) {
        D.OkButton()->click();
        return D.result();
    });
    ASSERT_TRUE(dlg.Execute());
    EXPECT_FALSE(options.Confirm);
    EXPECT_TRUE(again);
    EXPECT_EQ(options.Signature, QStringLiteral("Cheers"));
    EXPECT_EQ(options.Count, 42);
    EXPECT_EQ(name, QStringLiteral("Bob"));
    EXPECT_EQ(options.Mode, TDialogOptions::mdOff);
    EXPECT_EQ(choice, 1);
    EXPECT_EQ(options.Speed, TDialogOptions::mdSlow);
    EXPECT_EQ(folder, QStringLiteral("Projects"));
    EXPECT_EQ(options.Level, 7);
    EXPECT_EQ(account, 1);
}

TEST_F(DialogFixture, CancelLeavesEveryBoundValueAsItWas)
{
    // The history keeps its items in a registry file inside the temporary folder, so the test
    // leaves no entries elsewhere.
    TRegistryFile registry(dir.filePath(QStringLiteral("registry.reg")));
    THistory history(registry, QStringLiteral("software\\Test"));
    SetGlobalHistory(&history);
    bool again = false;
    QString folder = QStringLiteral("Work");
    {
        TDialog dlg(QStringLiteral("Test"));
        dlg.AddPropCheck(&options, "Confirm")->setChecked(false);
        dlg.AddVarCheck(&again, QStringLiteral("Again"))->setChecked(true);
        dlg.AddPropEdit(&options, "Signature")->setText(QStringLiteral("Cheers"));
        dlg.AddPropEdit(&options, "Count")->setText(QStringLiteral("42"));
        dlg.AddPropRadioGroup(&options, "Mode", 10)->SetItemIndex(0);
        dlg.AddPropCombo(&options, "Speed", 10)->setCurrentIndex(2);
        // A named history key, so the check below can show that a cancelled text was not recorded.
        dlg.AddHistoryCombo(&folder, QStringLiteral("Folders"), 6)->setEditText(QStringLiteral("Projects"));
        dlg.AddPropTrackBar(&options, "Level")->setValue(9);
        SetDialogRunner([](TDialog &D) {
            D.CancelButton()->click();
            return D.result();
        });
        EXPECT_FALSE(dlg.Execute());
    }
    SetGlobalHistory(nullptr);
    EXPECT_TRUE(options.Confirm);
    EXPECT_FALSE(again);
    EXPECT_EQ(options.Signature, QStringLiteral("Regards"));
    EXPECT_EQ(options.Count, 5);
    EXPECT_EQ(options.Mode, TDialogOptions::mdSlow);
    EXPECT_EQ(options.Speed, TDialogOptions::mdFast);
    EXPECT_EQ(folder, QStringLiteral("Work"));
    EXPECT_EQ(options.Level, 3);
    EXPECT_TRUE(history.Items(QStringLiteral("Folders")).isEmpty()) << "a cancelled text goes into no history";
}

// AddTabSheet makes later adders place controls on that sheet, so the invalid count lands on the
// second tab while the first tab is shown.
TEST_F(DialogFixture, AnInvalidNumberOnTheSecondTabIsShownAndNothingIsStored)
{
    TDialog dlg(QStringLiteral("Test"));
    dlg.AddTabSheet(QStringLiteral("General"));
    TVarEdit *signature = dlg.AddPropEdit(&options, "Signature");
    QWidget *numbers = dlg.AddTabSheet(QStringLiteral("Numbers"));
    TVarEdit *count = dlg.AddPropEdit(&options, "Count");
    dlg.AddOkCancelButtons();
    ASSERT_NE(dlg.PageControl(), nullptr);
    EXPECT_EQ(dlg.PageControl()->tabText(1), QStringLiteral("N&umbers"));
    // Without an active window the focus check below could not see which control got the focus.
    Activate(&dlg);
    EXPECT_EQ(dlg.PageControl()->currentIndex(), 0);

    signature->setText(QStringLiteral("Cheers"));
    count->setText(QStringLiteral("4x2"));
    dlg.OkButton()->click();
    // Lets the tab switch and focus change take effect before they are checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg.isVisible()) << "the dialog stays open";
    EXPECT_NE(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(dlg.PageControl()->currentWidget(), numbers);
    EXPECT_EQ(dlg.focusWidget(), count);
    // Every control is validated before any value is stored, so the valid signature is not written
    // either.
    EXPECT_EQ(options.Signature, QStringLiteral("Regards")) << "nothing is stored while a value is invalid";
    EXPECT_EQ(options.Count, 5);

    // Mended, it closes and stores.
    count->setText(QStringLiteral("42"));
    dlg.OkButton()->click();
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(options.Signature, QStringLiteral("Cheers"));
    EXPECT_EQ(options.Count, 42);
}

TEST_F(DialogFixture, ASetterThatFailsShowsTheErrorAndKeepsTheDialogOpen)
{
    // Collects the text of each message box, so the setter's error text can be compared.
    TBoxAnswers boxes(AcceptBox);
    TDialog dlg(QStringLiteral("Test"));
    // Values stored before the refused one, through a property and through variables.
    TVarEdit *signature = dlg.AddPropEdit(&options, "Signature");
    QString folder = QStringLiteral("Inbox");
    TVarEdit *folderEdit = dlg.AddVarEditById(&folder, 1);
    bool confirm = false;
    auto *confirmBox = new TVarCheck(QStringLiteral("Confirm"), dlg.Container());
    confirmBox->BindVar(&confirm);
    dlg.PlaceRow(confirmBox, QString());
    TVarEdit *sample = dlg.AddPropEdit(&options, "Sample");
    dlg.AddOkCancelButtons();
    Activate(&dlg);
    signature->setText(QStringLiteral("Cheers"));
    folderEdit->setText(QStringLiteral("Work"));
    confirmBox->setChecked(true);
    // Makes SetSample throw during storing.
    sample->setText(QStringLiteral("bad"));
    dlg.OkButton()->click();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_NE(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("The sample cannot be saved.")});
    EXPECT_EQ(options.Sample, QStringLiteral("sample"));
    // Cancel now must leave every bound value untouched: those stored before the refusal are back.
    EXPECT_EQ(options.Signature, QStringLiteral("Regards"));
    EXPECT_EQ(folder, QStringLiteral("Inbox"));
    EXPECT_FALSE(confirm);

    sample->setText(QStringLiteral("good"));
    dlg.OkButton()->click();
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(options.Sample, QStringLiteral("good"));
}

// A control of a caller's that stores through the store interface.
class TCountingControl : public QWidget, public IStoreValue {
public:
    using QWidget::QWidget;
    // Counts how often the dialog asks it to store, showing that controls outside the built-in
    // kinds are stored through IStoreValue on OK only.
    void StoreValue() override { ++Stored; }
    int Stored = 0;
};

TEST_F(DialogFixture, OkButtonIsTheDefaultAndEscapeCancels)
{
    TDialog dlg(QStringLiteral("Test"));
    auto *custom = new TCountingControl(dlg.Container());
    dlg.PlaceRow(custom, QString());
    TVarEdit *signature = dlg.AddPropEdit(&options, "Signature");
    dlg.AddOkCancelButtons();
    EXPECT_TRUE(dlg.OkButton()->isDefault());
    EXPECT_EQ(dlg.OkButton()->objectName(), QStringLiteral("OkButton"));
    EXPECT_EQ(dlg.CancelButton()->text(), QStringLiteral("Cancel"));
    Activate(&dlg);
    signature->setFocus();
    signature->setText(QStringLiteral("Typed"));
    // Escape rejects the dialog without storing, neither the typed signature nor the custom
    // control.
    QTest::keyClick(signature, Qt::Key_Escape);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), int(QDialog::Rejected));
    EXPECT_EQ(options.Signature, QStringLiteral("Regards"));
    EXPECT_EQ(custom->Stored, 0);

    // The same dialog is shown again and the edit still holds the typed text, so Return, going to
    // the default OK button, stores it.
    Activate(&dlg);
    signature->setFocus();
    QTest::keyClick(signature, Qt::Key_Return);
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(options.Signature, QStringLiteral("Typed"));
    EXPECT_EQ(custom->Stored, 1);
}

// ----- screen readers and the keyboard

TEST_F(DialogFixture, EveryControlIsNamedReachedByItsLetterAndInRowOrder)
{
    // Builds controls of every kind on two sheets, including a browse button beside a combo's line
    // edit, to check names, shortcut letters and tab order together.
    QString name;
    QString folder;
    TDialog dlg(QStringLiteral("Test"));
    dlg.AddTabSheet(QStringLiteral("General"));
    TVarCheck *confirm = dlg.AddPropCheck(&options, "Confirm");
    TVarEdit *signature = dlg.AddPropEdit(&options, "Signature");
    TVarEdit *nameEdit = dlg.AddVarEditById(&name, 5);
    TVarCombo *folderCombo = dlg.AddHistoryCombo(&folder, QString(), 6);
    TBrowseButton *browse = dlg.AddBrowseButton(folderCombo->lineEdit());
    dlg.AddTabSheet(QStringLiteral("Numbers"));
    TVarRadio *mode = dlg.AddPropRadioGroup(&options, "Mode", 10);
    TVarEdit *count = dlg.AddPropEdit(&options, "Count");
    TVarCombo *speed = dlg.AddPropCombo(&options, "Speed", 10);
    TVarTrackBar *level = dlg.AddPropTrackBar(&options, "Level");
    TVarListBox *accounts = dlg.AddListBoxById(7);
    dlg.AddOkCancelButtons();
    Activate(&dlg);

    // Accessible names are the label or caption text without its ampersand; a check box and a
    // radio group take their own captions.
    const std::pair<QWidget *, QString> named[] = {
        {confirm, QStringLiteral("Confirm deleting")}, {signature, QStringLiteral("Signature:")},
        {nameEdit, QStringLiteral("Name:")},           {folderCombo, QStringLiteral("Folder:")},
        {browse, QStringLiteral("Browse...")},         {mode, QStringLiteral("Mode")},
        {count, QStringLiteral("Count:")},             {speed, QStringLiteral("Speed:")},
        {level, QStringLiteral("Level:")},             {accounts, QStringLiteral("Accounts:")},
    };
    for (const auto &[w, n] : named)
        EXPECT_EQ(AccessibleName(w), n) << w->metaObject()->className();
    // Whatever takes the focus, on every sheet, is named.
    for (int page = 0; page < 2; ++page) {
        dlg.PageControl()->setCurrentIndex(page);
        for (QWidget *w : dlg.findChildren<QWidget *>()) {
            if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
                EXPECT_FALSE(AccessibleName(w).isEmpty()) << w->metaObject()->className() << " "
                                                          << w->objectName().toStdString();
            }
        }
    }
    EXPECT_NO_SHORTCUT_CLASHES(&dlg);

    // Alt + the label's letter reaches its field.
    dlg.PageControl()->setCurrentIndex(0);
    // Text 5 is &Name:, and Alt+N moves focus to the label's buddy, the name edit.
    QTest::keyClick(&dlg, Qt::Key_N, Qt::AltModifier);
    EXPECT_EQ(FocusedControl(&dlg), nameEdit);

    // Tab walks the first sheet's rows in the order they were made.
    confirm->setFocus();
    QList<QWidget *> order{confirm};
    // Four Tab presses from the check box give five entries, ending at the browse button, the last
    // control on the first sheet.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(dlg.focusWidget(), Qt::Key_Tab);
        order << FocusedControl(&dlg);
    }
    const QList<QWidget *> expected{confirm, signature, nameEdit, folderCombo, browse};
    EXPECT_EQ(order, expected);
}

TEST_F(DialogFixture, TheShortcutCheckSeesTwoControlsWithOneLetterUnlessOnDifferentTabs)
{
    TDialog dlg(QStringLiteral("Test"));
    dlg.AddTabSheet(QStringLiteral("General"));
    // The signature's label has G as its letter on the first sheet.
    dlg.AddPropEdit(&options, "Signature");  // Si&gnature
    dlg.AddTabSheet(QStringLiteral("Numbers"));
    auto *other = new QLabel(QStringLiteral("Ran&ge:"), dlg.Container());  // g again, another tab
    // The label gets the edit returned by AddEdit as its buddy, so its G shortcut has a target on
    // the second sheet.
    other->setBuddy(dlg.AddEdit());
    dlg.AddOkCancelButtons();
    Activate(&dlg);
    // The same letter on different sheets cannot be pressed at once, so it is not reported.
    EXPECT_TRUE(FindShortcutClashes(&dlg).empty()) << ShortcutClashText(FindShortcutClashes(&dlg)).toStdString();

    // A button on the other label's tab.
    (new QPushButton(QStringLiteral("&Go"), dlg.PageControl()->widget(1)))->show();
    const auto clashes = FindShortcutClashes(&dlg);
    // The button and the Range label share Alt+G on one sheet, so exactly one clash with those two
    // owners is expected.
    ASSERT_EQ(clashes.size(), 1u) << ShortcutClashText(clashes).toStdString();
    EXPECT_EQ(clashes[0].Owners.size(), 2) << ShortcutClashText(clashes).toStdString();
    EXPECT_EQ(clashes[0].Keys, QKeySequence(QStringLiteral("Alt+G")));
    EXPECT_EQ(clashes[0].Owners.size(), 2);
}

TEST_F(DialogFixture, CaptionsLabelsAndTheCloseButtonComeFromTheLanguageFile)
{
    // The title comes from the TestDlg text of that key, and the key becomes the object name.
    std::unique_ptr<TDialog> byName = TDialog::CreateByName(QStringLiteral("Title"));
    EXPECT_EQ(byName->windowTitle(), QStringLiteral("Test options"));
    EXPECT_EQ(byName->objectName(), QStringLiteral("Title"));
    const TDialogMetrics &m = byName->Metrics();
    // Width is twice the caption width plus three characters, the same rule CaptionClientWidth
    // follows.
    EXPECT_EQ(byName->width(), 2 * (CaptionWidth(byName->fontMetrics(), QStringLiteral("Test options")) +
                                     3 * m.AvgCharWidth));
    // Passing a section index looks the number up there instead of in the current section; the
    // Common section has no text 5, so the title is empty.
    const int section = GlobStrings().IndexOfSection(QStringLiteral("Common"));
    EXPECT_EQ(TDialog::CreateByNumber(5)->windowTitle(), QStringLiteral("&Name:"));
    std::unique_ptr<TDialog> dlg = TDialog::CreateByNumber(5, section);
    EXPECT_EQ(dlg->windowTitle(), QString()) << "Common has no text 5";

    // Rows start one character width from the top.
    const int top = dlg->RowTop();
    EXPECT_EQ(top, m.AvgCharWidth);
    QLabel *label = dlg->AddLabel(7);
    EXPECT_EQ(label->text(), QStringLiteral("&Accounts:"));
    EXPECT_EQ(label->geometry().topLeft(), QPoint(dlg->RowLeft(), top));
    // Each label moves the next row down by a character height plus 5.
    EXPECT_EQ(dlg->RowTop(), top + m.CharHeight + 5);
    // Number 0 gives an empty label spanning the full row width.
    QLabel *empty = dlg->AddLabel(0);
    EXPECT_TRUE(empty->text().isEmpty());
    EXPECT_EQ(empty->width(), dlg->RowWidth());
    EXPECT_EQ(dlg->AddKeyLabel(QStringLiteral("Mode"))->objectName(), QStringLiteral("Mode"));
    // The caption is looked up by key in the current section, and the width follows
    // CalcButtonWidth for the caption's pixel width.
    QPushButton *named = dlg->AddNamedButton(QStringLiteral("Sample"));
    EXPECT_EQ(named->text(), QStringLiteral("Sam&ple:"));
    EXPECT_EQ(named->width(), CalcButtonWidth(m, CaptionWidth(dlg->fontMetrics(), named->text())));

    // Taken before the close button is added, since that button is placed at this row top.
    const int rowsEnd = dlg->RowTop();
    QPushButton *close = dlg->AddCloseButton();
    EXPECT_EQ(close->objectName(), QStringLiteral("CloseButton"));
    EXPECT_EQ(close->text(), QStringLiteral("Close"));
    EXPECT_TRUE(close->isDefault());
    // Adding the close button fits the dialog height as FitClientHeight would for these rows, and
    // centres the button horizontally.
    EXPECT_EQ(dlg->size(), FitClientHeight(m, rowsEnd, dlg->size()));
    EXPECT_EQ(close->y(), rowsEnd);
    EXPECT_EQ(close->x(), (dlg->width() - close->width()) / 2);
    SetDialogRunner([](TDialog &D) {
        D.findChild<QPushButton *>(QStringLiteral("CloseButton"))->click();
        return D.result();
    });
    // Clicking Close accepts the dialog, so ShowModal reports true.
    EXPECT_TRUE(dlg->ShowModal());
}

// ----- the current dialog, buttons

TEST(DialogBuilder, TheCurrentDialogNeverOutlivesItsDialog)
{
    // Each dialog becomes the current one while it exists. Destroying the inner one hands current
    // status back to the outer, and with none left it is null.
    EXPECT_EQ(CurrentDialog(), nullptr);
    {
        TDialog outer;
        EXPECT_EQ(CurrentDialog(), &outer);
        {
            auto inner = std::make_unique<TDialog>(QStringLiteral("Inner"));
            EXPECT_EQ(CurrentDialog(), inner.get());
        }
        EXPECT_EQ(CurrentDialog(), &outer);
    }
    EXPECT_EQ(CurrentDialog(), nullptr);
}

// Records what the desktop was asked to open.
class TRecordingOpener : public TShellOpener {
public:
    // The list is held by pointer and must outlive the opener; only Open records anything.
    explicit TRecordingOpener(QStringList *Opened) : FOpened(Opened) {}
    int Open(const QString &FileName) override
    {
        *FOpened << FileName;
        return seSuccess;
    }
    int OpenWith(const QString &) override { return seSuccess; }

private:
    QStringList *FOpened;
};

TEST_F(DialogFixture, BrowseAndShellButtons)
{
    QStringList asked;
    QString filter;
    // The first chooser picks a file from title, start and filter; the second picks a folder from
    // a start and here always cancels. The previous pair is kept so it can be restored at the end.
    const TBrowseChoosers previous = SetBrowseChoosers(
        {[&](QWidget *, const QString &Title, const QString &Start, const QString &Filter) {
             asked << Title + u'|' + Start;
             filter = Filter;
             return QStringLiteral("/home/u/mail.eml");
         },
         [&](QWidget *, const QString &Start) {
             asked << Start;
             return QString();  // cancelled
         }});
    QStringList opened;
    // The returned previous opener is put back before the test returns.
    auto oldOpener = SetShellOpener(std::make_unique<TRecordingOpener>(&opened));

    TDialog dlg(QStringLiteral("Test"));
    TVarEdit *folder = dlg.AddPropEdit(&options, "Folder");
    TBrowseButton *browse = dlg.AddBrowseButton(folder);
    EXPECT_EQ(browse->text(), QStringLiteral("&Browse..."));
    EXPECT_EQ(browse->objectName(), QStringLiteral("BrowseButton"));
    EXPECT_GT(browse->x(), folder->geometry().right()) << "beside its edit, at the right";
    // By default the button asks the folder chooser with the edit's text as start; the empty
    // answer leaves the text unchanged.
    browse->click();
    EXPECT_EQ(folder->text(), QStringLiteral("Inbox")) << "a cancelled choice changes nothing";
    // The file kind uses the file chooser, whose answer replaces the edit text.
    browse->SetKind(TBrowseButton::bkFile);
    browse->click();
    EXPECT_EQ(folder->text(), QStringLiteral("/home/u/mail.eml"));
    EXPECT_EQ(asked, (QStringList{QStringLiteral("Inbox"), QStringLiteral("Open file|Inbox")}));
    // Each Name|pattern entry of [FileExt] becomes Name (pattern), and the entries are joined with
    // ;; in file order.
    EXPECT_EQ(filter, QStringLiteral("Messages (*.eml);;Text files (*.txt)"));

    // Clicking the button hands the given path to the current shell opener.
    TShellButton *shell = dlg.AddShellButton(QStringLiteral("&Edit list"), QStringLiteral("/home/u/atcdict.txt"));
    shell->click();
    EXPECT_EQ(opened, QStringList{QStringLiteral("/home/u/atcdict.txt")});

    SetShellOpener(std::move(oldOpener));
    SetBrowseChoosers(previous);
}

// ----- find

class FindFixture : public DialogFixture {
protected:
    void SetUp() override
    {
        DialogFixture::SetUp();
        // Find commands, and the find dialog's controls, read and write this shared options
        // object; TearDown unsets it before the fixture's object is destroyed.
        SetFindOptionsObject(&findOptions);
        // Positions used below: The 0, cat 4, scattered 8 with cat inside at 9, the 18, Cat 22,
        // the 32.
        edit.setPlainText(QStringLiteral("The cat scattered the Cat food. the end"));
        edit.show();
    }
    void TearDown() override
    {
        SetFindOptionsObject(nullptr);
        DialogFixture::TearDown();
    }
    void SetOptions(bool Down, bool Whole, bool Case)
    {
        findOptions.FindDown = Down;
        findOptions.WholeWord = Whole;
        findOptions.MatchCase = Case;
    }

    TFindOptions findOptions;
    TFindRichEdit edit;
};

// Each case collapses the selection at the caret and searches from there in the chosen direction.
TEST_F(FindFixture, SearchesEitherWayByWholeWordsAndCase)
{
    // "The cat scattered the Cat food. the end": cat 4, (s)cat 9, the 18, Cat 22, the 32.
    struct Case {
        const char *text;
        bool down, whole, matchCase;
        int caret, found;
    } cases[] = {
        {"cat", true, false, false, 0, 4},
        {"cat", true, false, false, 7, 9},   // inside "scattered"
        {"cat", true, true, false, 7, 22},   // whole words only: "Cat"
        {"cat", true, true, true, 7, -1},    // and the case too: none left
        {"the", true, false, true, 1, 18},   // "The" at 0 differs in case
        {"the", false, false, false, 30, 18},
        {"the", false, false, true, 17, -1}, // upwards, only "The" before: wrong case
        {"the", false, false, false, 17, 0},
        {"cat", false, true, false, 21, 4},  // upwards past "scattered"
    };
    for (const Case &c : cases) {
        SetOptions(c.down, c.whole, c.matchCase);
        // The flags combine only the options that are switched on.
        EXPECT_EQ(FindOptionFlags(&findOptions),
                  (c.down ? foFindDown : 0) | (c.whole ? foWholeWord : 0) | (c.matchCase ? foMatchCase : 0));
        edit.SetSelection(c.caret, c.caret, false);
        // A fresh collector per case, so each case sees only its own message box.
        TBoxAnswers boxes(AcceptBox);
        const bool found = edit.Search(QString::fromLatin1(c.text));
        SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.caret));
        // A match selects exactly the searched text and shows no box; a miss returns false and
        // shows one Cannot find message.
        EXPECT_EQ(found, c.found >= 0);
        if (c.found >= 0) {
            EXPECT_EQ(edit.textCursor().selectionStart(), c.found);
            EXPECT_EQ(edit.textCursor().selectionEnd(), c.found + int(qstrlen(c.text)));
            EXPECT_TRUE(boxes.Texts.isEmpty());
        } else {
            EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("Cannot find \"%1\".").arg(QString::fromLatin1(c.text))});
        }
    }
}

TEST_F(FindFixture, FindNextSearchesAgainOrOpensTheDialog)
{
    SetOptions(true, false, false);
    QStringList dialogs;
    QString offered;
    // Stands in for the find dialog: records its name and title, notes the offered text, then
    // accepts with cat.
    SetDialogRunner([&](TDialog &D) {
        dialogs << D.objectName() + u'|' + D.windowTitle();
        auto *combo = D.findChild<TVarCombo *>();
        offered = combo->currentText();
        combo->setEditText(QStringLiteral("cat"));
        D.OkButton()->click();
        return D.result();
    });
    ASSERT_TRUE(edit.CanFind());
    // With no search text known, SearchAgain opens the dialog first and then searches for its
    // text.
    edit.SearchAgain();  // no text yet: the dialog
    EXPECT_EQ(dialogs, QStringList{QStringLiteral("FindDialog|Find")});
    EXPECT_EQ(edit.FindText(), QStringLiteral("cat"));
    EXPECT_EQ(edit.textCursor().selectionStart(), 4);

    // The second SearchAgain starts after the selected match at 4 and finds the one inside
    // scattered at 9.
    edit.SearchAgain();  // now the text is known: no dialog
    EXPECT_EQ(dialogs.size(), 1);
    EXPECT_EQ(edit.textCursor().selectionStart(), 9);

    // Find opens the dialog with the selected text.
    edit.SetSelection(18, 21, false);
    edit.Find();
    EXPECT_EQ(dialogs.size(), 2);
    EXPECT_EQ(offered, QStringLiteral("the"));
    EXPECT_EQ(edit.textCursor().selectionStart(), 22) << "it searched for what the dialog held";

    // Nothing to search in: the find commands do not apply.
    edit.clear();
    EXPECT_FALSE(edit.CanFind());
}

TEST_F(FindFixture, TheFindDialogBindsTheSharedOptionsAndIsFullyNamed)
{
    SetOptions(true, false, false);
    bool checked = false;
    SetDialogRunner([&](TDialog &D) {
        Activate(&D);
        // Checks the controls through object names equal to the option names they are bound to.
        auto *whole = D.findChild<TVarCheck *>(QStringLiteral("WholeWord"));
        auto *matchCase = D.findChild<TVarCheck *>(QStringLiteral("MatchCase"));
        auto *direction = D.findChild<TVarRadio *>(QStringLiteral("FindDown"));
        EXPECT_TRUE(whole && matchCase && direction);
        // Stops before the pointers are used if a control was not found.
        if (!whole || !matchCase || !direction)
            return int(QDialog::Rejected);
        EXPECT_EQ(direction->Items(), (QStringList{QStringLiteral("&Up"), QStringLiteral("&Down")}));
        // FindDown is true, so the group shows Down, its second item.
        EXPECT_EQ(direction->ItemIndex(), 1);
        // Two columns: the direction, then the options label and the two check boxes.
        EXPECT_LT(direction->geometry().right(), whole->x());
        EXPECT_EQ(whole->x(), matchCase->x());
        for (QWidget *w : D.findChildren<QWidget *>()) {
            if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
                EXPECT_FALSE(AccessibleName(w).isEmpty()) << w->metaObject()->className();
            }
        }
        EXPECT_NO_SHORTCUT_CLASHES(&D);
        // Changes every option, so the check afterwards proves OK wrote each one back to the
        // shared object.
        D.findChild<TVarCombo *>()->setEditText(QStringLiteral("CAT"));
        whole->setChecked(true);
        matchCase->setChecked(true);
        direction->SetItemIndex(0);
        checked = true;
        D.OkButton()->click();
        return D.result();
    });
    edit.SetSelection(40, 40, false);
    TBoxAnswers boxes(AcceptBox);
    // The dialog is accepted even though the search it starts finds nothing: whole word, matching
    // case and upwards, CAT does not occur.
    EXPECT_TRUE(edit.ShowFindDialog(QString()));
    EXPECT_TRUE(checked);
    EXPECT_TRUE(findOptions.WholeWord);
    EXPECT_TRUE(findOptions.MatchCase);
    EXPECT_FALSE(findOptions.FindDown);
    EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("Cannot find \"CAT\".")});
}

} // namespace

#include "DialogsTest.moc"
