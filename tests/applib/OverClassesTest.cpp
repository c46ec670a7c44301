/*
 * Tests the bound dialog controls: number, text, completing, check, drop-down, radio, track-bar
 * and list controls that take a value from a variable or a Qt property, let the user edit it, and
 * write it back only when ApplyValue is called. TBoundOptions provides the properties through
 * Q_PROPERTY and Q_ENUM, so the bindings find them through the meta-object, and its defaults are
 * the values each test expects to see first. BeepCounter swaps in a beep hook to count refused
 * input, and LanguageFixture writes and loads a small language file whose texts become item
 * captions and hints. Later tests cover accessible names and descriptions, radio tab stops, tab
 * order, and how the two form kinds handle shortcuts, activation and Escape. The moc output is
 * included at the end because a Q_OBJECT class is declared in this .cpp file.
 */
#include "applib/OverClasses.h"

#include "applib/GlobStrings.h"
#include "applib/History.h"
#include "applib/IniProps.h"
#include "applib/MessageBeep.h"
#include "platform/Registry.h"
#include "support/ShortcutCheck.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

// An object whose properties the controls are bound to.
class TBoundOptions : public QObject {
    Q_OBJECT
public:
    // Q_ENUM registers the value names, so a radio group with no language text shows the
    // identifier itself, such as "mdOff".
    enum TMode { mdFast, mdSlow, mdOff };
    Q_ENUM(TMode)

private:
    // MEMBER properties read and write the public fields directly, so a test sees each ApplyValue
    // in the field itself.
    Q_PROPERTY(QString Signature MEMBER Signature)
    Q_PROPERTY(int Count MEMBER Count)
    Q_PROPERTY(bool Confirm MEMBER Confirm)
    Q_PROPERTY(TMode Mode MEMBER Mode)

public:
    QString Signature = QStringLiteral("Regards");
    int Count = 5;
    bool Confirm = true;
    // mdSlow is ordinal 1, so a drop-down bound to Mode starts at index 1.
    TMode Mode = mdSlow;
};

namespace {

// Counts beeps while it lives.
class BeepCounter {
public:
    // SetBeepHook returns the hook it replaces; it is kept and restored by the destructor, so
    // counters can nest and later tests get the earlier hook back.
    BeepCounter()
    {
        FPrevious = SetBeepHook([this](TBeepKind) { ++Count; });
    }
    ~BeepCounter() { SetBeepHook(FPrevious); }
    // Public so a test can reset it between steps.
    int Count = 0;

private:
    TBeepHook FPrevious;
};

// The lines of a drop-down list's list (closed or open) that report themselves focused.
QList<int> FocusedLinesOf(QComboBox *Combo)
{
    QList<int> lines;
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(Combo->view());
    for (int i = 0; list && i < list->childCount(); ++i)
        if (QAccessibleInterface *line = list->child(i); line && line->state().focused)
            lines.append(i);
    return lines;
}

// A language file of the dialog's texts, loaded for the test and current on this thread.
class LanguageFixture : public ::testing::Test {
protected:
    // Writes the file into a temporary folder, loads it and pushes the Dialog section, so numbered
    // keys and "Mode0"-style keys resolve there; the Hint section gives the hints for the
    // properties of the same name.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("test.ini"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("\xEF\xBB\xBF[Dialog]\n10=Fast\n11=Slow\n12=Off\nMode0=Quickly\nMode1=Slowly\n"
                "[Hint]\nSignature=The text under every message\nMode=How the work is done\n");
        f.close();
        GlobStrings().LoadFile(path);
        GlobStrings().PushSectionByName(QStringLiteral("Dialog"));
    }
    // Pops the section pushed in SetUp, so the section stack is the same after each test as before
    // it.
    void TearDown() override { GlobStrings().PopSection(); }

    // Lives as long as the fixture, so the loaded file stays on disk while the test runs.
    QTemporaryDir dir;
    // A fresh set of defaults for every test.
    TBoundOptions options;
};

TEST(IntEdit, KeysStepWithinTheLimits)
{
    TIntEdit edit;
    edit.SetRange(1, 100);
    struct Case {
        int start;
        Qt::Key key;
        int expected;
    } cases[] = {
        {95, Qt::Key_PageUp, 100}, // step max(10, 100 / 10) = 10, kept at the maximum
        {100, Qt::Key_Up, 100},
        {100, Qt::Key_PageUp, 100},
        {50, Qt::Key_PageDown, 40},
        {5, Qt::Key_PageDown, 1},
        {1, Qt::Key_Down, 1},
        {7, Qt::Key_Up, 8},
        {7, Qt::Key_Down, 6},
    };
    // Each case starts from a set value and presses one key: 50 with PageDown gives 50 − 10 = 40,
    // while 5 with PageDown gives −5, held at the minimum 1.
    for (const Case &c : cases) {
        edit.SetValue(c.start);
        QTest::keyClick(&edit, c.key);
        EXPECT_EQ(edit.Value(), c.expected) << c.start << " key " << c.key;
    }
    // Shift or Ctrl: not a step.
    edit.SetValue(7);
    // A modified arrow is not taken as a step, so the value stays 7.
    QTest::keyClick(&edit, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(edit.Value(), 7);

    // Without limits (both equal) the step follows the rule and the number is not clamped.
    TIntEdit free;
    // With no range set, values far outside any limit are kept as typed.
    free.SetValue(-2000);
    EXPECT_EQ(free.Value(), -2000);
    QTest::keyClick(&free, Qt::Key_PageUp);
    // The step is max(10, 0 / 10) = 10, so −2000 becomes −1990.
    EXPECT_EQ(free.Value(), -1990);
    // The largest int: Up leaves it unchanged instead of wrapping to a negative number.
    free.SetValue(2147483647);
    QTest::keyClick(&free, Qt::Key_Up);
    EXPECT_EQ(free.Value(), 2147483647);
}

TEST(IntEdit, TypedCharactersAndTheMinusSign)
{
    BeepCounter beeps;
    TIntEdit positive;
    positive.SetRange(0, 100);
    // In 0..100 the minus sign is refused and so is the letter, each with a beep: two beeps, text
    // "42".
    QTest::keyClicks(&positive, QStringLiteral("-4a2"));
    EXPECT_EQ(positive.text(), QStringLiteral("42"));
    EXPECT_EQ(beeps.Count, 2);

    TIntEdit negative;
    negative.SetRange(-5, 100);
    // With a negative minimum a leading minus is accepted.
    QTest::keyClicks(&negative, QStringLiteral("-3"));
    EXPECT_EQ(negative.text(), QStringLiteral("-3"));
    beeps.Count = 0;
    QTest::keyClick(&negative, Qt::Key_Minus); // a second one, at the end
    negative.setCursorPosition(0);
    QTest::keyClick(&negative, Qt::Key_Minus); // a second one, at the start
    QTest::keyClick(&negative, Qt::Key_7);     // a digit before the sign
    EXPECT_EQ(negative.text(), QStringLiteral("-3"));
    // A second minus at either end and a digit in front of the sign are each refused: three beeps,
    // text unchanged.
    EXPECT_EQ(beeps.Count, 3);
    // Replacing the whole text may start with the sign again.
    negative.selectAll();
    QTest::keyClick(&negative, Qt::Key_Minus);
    // With the whole text selected the minus sign replaces it, so a number may be started again.
    EXPECT_EQ(negative.text(), QStringLiteral("-"));
    // Editing keys pass.
    QTest::keyClick(&negative, Qt::Key_Backspace);
    EXPECT_EQ(negative.text(), QString());
}

TEST(IntEdit, ATypedNumberOutsideTheRangeIsRefusedAndNeverStored)
{
    TBoundOptions options;
    TIntEdit edit;
    edit.SetRange(1, 100);
    edit.BindProperty(&options, "Count");
    // Binding loads the property at once, so the edit shows Count's default 5.
    EXPECT_EQ(edit.text(), QStringLiteral("5"));
    EXPECT_TRUE(edit.Validate());

    struct Case {
        const char *typed;
        bool valid;
        int stored;
    } cases[] = {
        {"500", false, 100}, {"0", false, 1}, {"", false, 1}, {"77", true, 77}, {"100", true, 100},
    };
    for (const Case &c : cases) {
        edit.clear();
        QTest::keyClicks(&edit, QString::fromLatin1(c.typed));
        EXPECT_EQ(edit.Validate(), c.valid) << c.typed;
        edit.ApplyValue();
        EXPECT_EQ(options.Count, c.stored) << c.typed;
    }
    // OnValidate is asked as well.
    edit.OnValidate = [](const QString &Text) { return Text != QStringLiteral("13"); };
    edit.SetText(QStringLiteral("13"));
    EXPECT_FALSE(edit.Validate());
}

TEST(IntEdit, OnlyWholeNumbersArePasted)
{
    BeepCounter beeps;
    TIntEdit edit;
    edit.SetRange(-100, 100);
    struct Case {
        const char *before;
        int cursor;
        const char *clip;
        const char *after;
    } cases[] = {
        {"", 0, "42", "42"},
        {"", 0, "4 2", ""},
        {"", 0, "-7\nrest", "-7"}, // the first line only
        {"1", 1, "-2", "1"},       // would give "1-2"
        {"1", 0, "2", "21"},
        {"", 0, "+5", ""},
    };
    // A case counts as refused when the text did not change; the beep count must match, so each
    // refused paste beeps once and an accepted one never does.
    int refused = 0;
    for (const Case &c : cases) {
        edit.SetText(QString::fromLatin1(c.before));
        edit.setCursorPosition(c.cursor);
        QGuiApplication::clipboard()->setText(QString::fromLatin1(c.clip));
        edit.Paste();
        EXPECT_EQ(edit.text(), QString::fromLatin1(c.after)) << c.clip;
        if (edit.text() == QString::fromLatin1(c.before))
            ++refused;
    }
    EXPECT_EQ(beeps.Count, refused);
}

TEST(VarEdit, SynthronMirrorsBothWaysWithoutALoop)
{
    TVarEdit a, b;
    // Linking one side links both: each becomes the other's partner.
    a.SetSynthron(&b);
    EXPECT_EQ(b.Synthron(), &a);
    int changesA = 0, changesB = 0;
    QObject::connect(&a, &QLineEdit::textChanged, [&] { ++changesA; });
    QObject::connect(&b, &QLineEdit::textChanged, [&] { ++changesB; });
    QTest::keyClicks(&a, QStringLiteral("ab"));
    EXPECT_EQ(b.text(), QStringLiteral("ab"));
    QTest::keyClicks(&b, QStringLiteral("c"));
    EXPECT_EQ(a.text(), QStringLiteral("abc"));
    // "ab" then "c" are three edits, and each control reports exactly three changes, so mirroring
    // does not echo back and forth.
    EXPECT_EQ(changesA, 3);
    EXPECT_EQ(changesB, 3);

    // A new partner unlinks the old one.
    TVarEdit c;
    a.SetSynthron(&c);
    // Linking a to c clears b's partner; b then keeps its last text.
    EXPECT_EQ(b.Synthron(), nullptr);
    QTest::keyClicks(&a, QStringLiteral("d"));
    EXPECT_EQ(c.text(), QStringLiteral("abcd"));
    EXPECT_EQ(b.text(), QStringLiteral("abc"));
}

TEST(VarEdit, BindingsKeysAndWords)
{
    TBoundOptions options;
    TVarEdit edit;
    edit.BindProperty(&options, "Signature");
    EXPECT_EQ(edit.text(), QStringLiteral("Regards"));
    // A bound edit starts with its whole text selected, so the insert below replaces it.
    EXPECT_EQ(edit.selectedText(), QStringLiteral("Regards"));
    edit.insert(QStringLiteral("С уважением, Анна")); // replaces the selection, as typing would
    edit.ApplyValue();
    EXPECT_EQ(options.Signature, QStringLiteral("С уважением, Анна"));
    // An unknown property name throws EPropertyError.
    EXPECT_THROW(edit.BindProperty(&options, "Missing"), EPropertyError);

    // Ctrl+Left and Ctrl+Right go by words, Cyrillic included.
    edit.setCursorPosition(0);
    // Ctrl+Right goes to the start of the next word: 2, then 13, passing over the comma and space;
    // Ctrl+Left goes back to 2.
    QTest::keyClick(&edit, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(edit.cursorPosition(), 2);
    QTest::keyClick(&edit, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(edit.cursorPosition(), 13);
    QTest::keyClick(&edit, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(edit.cursorPosition(), 2);

    QString var = QStringLiteral("one");
    TVarEdit varEdit;
    varEdit.BindVar(&var);
    QTest::keyClicks(&varEdit, QStringLiteral("two"));
    // Typing changes only the edit; the bound variable takes the text on ApplyValue.
    EXPECT_EQ(var, QStringLiteral("one"));
    varEdit.ApplyValue();
    EXPECT_EQ(var, QStringLiteral("two"));

    // Ctrl+A then Ctrl+X: everything to the clipboard.
    QTest::keyClick(&varEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&varEdit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(varEdit.text(), QString());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("two"));
    QTest::keyClick(&varEdit, Qt::Key_Z, Qt::ControlModifier);
    // Ctrl+Z undoes the cut and brings the text back.
    EXPECT_EQ(varEdit.text(), QStringLiteral("two"));
}

TEST(AutoFinishEdit, CompletesTheFragmentAfterTheLastSeparator)
{
    TAutoFinishEdit edit;
    edit.Candidates = {QStringLiteral("anna@example.org"), QStringLiteral("Bob@example.org")};
    // Typing "an" fills in the first candidate that starts with it and selects the rest, so typing
    // on replaces the proposal.
    QTest::keyClicks(&edit, QStringLiteral("an"));
    EXPECT_EQ(edit.text(), QStringLiteral("anna@example.org"));
    EXPECT_EQ(edit.selectedText(), QStringLiteral("na@example.org"));
    // Typing on over the proposal keeps completing.
    edit.setText(QStringLiteral("anna@example.org"));
    QTest::keyClicks(&edit, QStringLiteral(", b"));
    // Completion works on the fragment after the last separator; the match ignores case, and the
    // letters typed keep their case.
    EXPECT_EQ(edit.text(), QStringLiteral("anna@example.org, bob@example.org"));
    EXPECT_EQ(edit.selectedText(), QStringLiteral("ob@example.org"));
    // Backspace takes the proposal away and proposes nothing new.
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QStringLiteral("anna@example.org, b"));
    EXPECT_FALSE(edit.hasSelectedText());
    // Enter accepts a proposal: the caret goes to its end.
    QTest::keyClick(&edit, Qt::Key_O);
    ASSERT_TRUE(edit.hasSelectedText());
    QTest::keyClick(&edit, Qt::Key_Return);
    EXPECT_FALSE(edit.hasSelectedText());
    // Return accepts the proposal, leaving the caret at the end of the text.
    EXPECT_EQ(edit.cursorPosition(), edit.text().size());
    // Nothing is proposed right after a separator, or without a match.
    edit.clear();
    QTest::keyClicks(&edit, QStringLiteral("x;"));
    // ";" is taken as a separator, so nothing is proposed right after it.
    EXPECT_EQ(edit.text(), QStringLiteral("x;"));
    QTest::keyClicks(&edit, QStringLiteral("zz"));
    EXPECT_EQ(edit.text(), QStringLiteral("x;zz"));
}

TEST(VarCheck, OnlyABooleanPropertyBinds)
{
    TBoundOptions options;
    TVarCheck check(QStringLiteral("Confirm"));
    // A property that is not a bool is refused with EPropertyConvertError.
    EXPECT_THROW(check.BindProperty(&options, "Count"), EPropertyConvertError);
    try {
        check.BindProperty(&options, "Absent");
        ADD_FAILURE() << "no error";
    } catch (const EPropertyError &e) {
        // The message for an absent property names the property.
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Property not found")));
        EXPECT_TRUE(e.Message().contains(QStringLiteral("Absent")));
    }
    check.BindProperty(&options, "Confirm");
    EXPECT_TRUE(check.isChecked());
    QWidget linked;
    check.SetLinkedControl(&linked);
    EXPECT_TRUE(linked.isEnabled());
    check.click();
    // The linked control follows the check box at once, but the property changes only on
    // ApplyValue.
    EXPECT_FALSE(linked.isEnabled());
    EXPECT_TRUE(options.Confirm);
    check.ApplyValue();
    EXPECT_FALSE(options.Confirm);

    bool var = false;
    TVarCheck varCheck;
    // A bool variable binds like a property and is written the same way.
    varCheck.BindVar(&var);
    varCheck.click();
    varCheck.ApplyValue();
    EXPECT_TRUE(var);
}

TEST(VarCombo, AnIndexVariablePreselectsEveryItemIncludingTheLast)
{
    TVarCombo combo;
    combo.addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    for (int index : {0, 1, 2}) {
        int var = index;
        combo.BindIndexVar(&var);
        // Every valid index, including the last one (2), selects that item.
        EXPECT_EQ(combo.currentIndex(), index);
    }
    for (int index : {-1, 3}) {
        int var = index;
        combo.BindIndexVar(&var);
        // Indexes outside 0..2 leave no item selected.
        EXPECT_EQ(combo.currentIndex(), -1);
    }
    int var = 0;
    combo.BindIndexVar(&var);
    combo.setCurrentIndex(2);
    combo.ApplyValue();
    // ApplyValue writes the current index back into the bound int.
    EXPECT_EQ(var, 2);
}

// A screen reader reads the choice of a drop-down list with the box: its description is the
// current choice when it shows (also when it was filled with its signals blocked) and follows
// each change by the keys, before its hint; an editable box, read as it is typed, keeps only
// its hint. (The change itself reaches the screen reader as the focus of the chosen item:
// tests/a11y hears it through Orca.) That item, in the closed list, reports itself focused, and
// no other does: a screen reader told of an item that is not focused searches the whole list.
TEST_F(LanguageFixture, ADropDownListIsDescribedByItsChoice)
{
    QWidget window;
    auto *combo = new TVarCombo(&window);
    auto *hinted = new TVarCombo(&window);
    auto *editable = new TVarCombo(&window);
    auto *layout = new QVBoxLayout(&window);
    for (QWidget *w : {static_cast<QWidget *>(combo), static_cast<QWidget *>(hinted), static_cast<QWidget *>(editable)})
        layout->addWidget(w);
    {
        // The items and the choice are set with signals blocked, so the description cannot come
        // from change signals; it must still show the choice.
        const QSignalBlocker blocker(combo);
        combo->addItems({QStringLiteral("Control+1"), QStringLiteral("Control+2"), QStringLiteral("Control+3")});
        combo->setCurrentIndex(1);
    }
    // Items come from the language keys 10, 11 and 12 (10 + the ordinal), and the hint from the
    // property name.
    hinted->BindProperty(&options, "Mode", 10);
    editable->BindProperty(&options, "Signature");
    window.show();
    window.activateWindow();
    // Key events need an active window; the wait allows up to 30 seconds.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 30000));
    EXPECT_EQ(combo->accessibleDescription(), QStringLiteral("Control+2"));
    EXPECT_EQ(FocusedLinesOf(combo), QList<int>{1});
    combo->setFocus();
    // Down on the closed list changes the choice, and the description and the focused line follow
    // it.
    QTest::keyClick(combo, Qt::Key_Down);
    ASSERT_EQ(combo->currentIndex(), 2);
    EXPECT_EQ(combo->accessibleDescription(), QStringLiteral("Control+3"));
    EXPECT_EQ(FocusedLinesOf(combo), QList<int>{2});
    QTest::keyClick(combo, Qt::Key_Up);
    EXPECT_EQ(combo->accessibleDescription(), QStringLiteral("Control+2"));
    EXPECT_EQ(FocusedLinesOf(combo), QList<int>{1});

    // The description is the choice, ". ", then the hint.
    EXPECT_EQ(hinted->accessibleDescription(), QStringLiteral("Slow. How the work is done"));
    hinted->setFocus();
    QTest::keyClick(hinted, Qt::Key_Down);
    EXPECT_EQ(hinted->accessibleDescription(), QStringLiteral("Off. How the work is done"));

    editable->setFocus();
    QTest::keyClick(editable, Qt::Key_Up);
    // An editable box keeps only its hint, even after a key that could change its choice.
    EXPECT_EQ(editable->accessibleDescription(), QStringLiteral("The text under every message"));
}

TEST_F(LanguageFixture, EnumerationsShowTheirLanguageTexts)
{
    TVarCombo combo;
    // An enumeration property makes a fixed list whose items are the texts of keys 10 to 12, with
    // the current value, mdSlow, at index 1.
    combo.BindProperty(&options, "Mode", 10);
    EXPECT_FALSE(combo.isEditable());
    ASSERT_EQ(combo.count(), 3);
    EXPECT_EQ(combo.itemText(0), QStringLiteral("Fast"));
    EXPECT_EQ(combo.itemText(2), QStringLiteral("Off"));
    EXPECT_EQ(combo.currentIndex(), 1);
    combo.setCurrentIndex(2);
    combo.ApplyValue();
    // Index 2 is written back as the enumeration value with ordinal 2.
    EXPECT_EQ(options.Mode, TBoundOptions::mdOff);

    // Named keys "<property><ordinal>"; the identifier where the file has no text.
    TVarRadio radio(QStringLiteral("Mode"));
    radio.BindProperty(&options, "Mode", -1);
    EXPECT_EQ(radio.Items(), (QStringList{QStringLiteral("Quickly"), QStringLiteral("Slowly"), QStringLiteral("mdOff")}));
    // Mode was set to mdOff above, so the third button is the checked one.
    EXPECT_EQ(radio.ItemIndex(), 2);
    radio.Button(0)->click();
    radio.ApplyValue();
    EXPECT_EQ(options.Mode, TBoundOptions::mdFast);
    // A radio group binds only an enumeration, so an int property is refused.
    EXPECT_THROW(radio.BindProperty(&options, "Count"), EPropertyConvertError);

    // A text property: an editable box with the hint of the property.
    TVarCombo text;
    text.addItems({QStringLiteral("Hi"), QStringLiteral("Regards")});
    text.BindProperty(&options, "Signature");
    EXPECT_TRUE(text.isEditable());
    // A text property makes the box editable and selects the item equal to its value, "Regards" at
    // index 1.
    EXPECT_EQ(text.currentIndex(), 1);
    EXPECT_EQ(text.toolTip(), QStringLiteral("The text under every message"));
    EXPECT_EQ(text.accessibleDescription(), text.toolTip());
}

TEST(VarCombo, AHistoryListGivesTheItemsAndTakesTheChoice)
{
    THistory history(QStringLiteral("software\\VoxtrailTest\\Combo"));
    history.AddItem(QStringLiteral("FindText"), QStringLiteral("older"));
    // Later additions come first in the history list.
    history.AddItem(QStringLiteral("FindText"), QStringLiteral("newer"));
    THistory *previous = GlobalHistory();
    // The global history is swapped for the test's own and set back at the end.
    SetGlobalHistory(&history);

    QString text = QStringLiteral("start");
    TVarCombo combo;
    // Binding with a history key fills the items from that history, newest first, while the edit
    // text comes from the variable.
    combo.BindVar(&text, QStringLiteral("FindText"));
    EXPECT_EQ(combo.count(), 2);
    EXPECT_EQ(combo.itemText(0), QStringLiteral("newer"));
    EXPECT_EQ(combo.currentText(), QStringLiteral("start"));
    combo.setEditText(QStringLiteral("Older"));
    combo.ApplyValue();
    EXPECT_EQ(text, QStringLiteral("Older"));
    // ApplyValue writes the text and puts it first in the history; the earlier "older" is taken as
    // the same entry regardless of case, so the list is "Older, newer".
    EXPECT_EQ(history.Items(QStringLiteral("FindText")), (QStringList{QStringLiteral("Older"), QStringLiteral("newer")}));
    SetGlobalHistory(previous);
}

TEST(VarTrackBar, BindsAnIntegerProperty)
{
    TBoundOptions options;
    TVarTrackBar bar;
    bar.setRange(0, 10);
    // Only an int property binds; a bool is refused.
    EXPECT_THROW(bar.BindProperty(&options, "Confirm"), EPropertyConvertError);
    bar.BindProperty(&options, "Count");
    EXPECT_EQ(bar.value(), 5);
    bar.setValue(8);
    bar.ApplyValue();
    EXPECT_EQ(options.Count, 8);
}

TEST(BoundControls, PropertyNamesAreFoundWithoutCase)
{
    // Dialogs name properties in their own spelling ("ShowStatusbar" for ShowStatusBar).
    TBoundOptions options;
    TVarCheck check(QStringLiteral("Confirm"));
    check.BindProperty(&options, "confirm");
    EXPECT_TRUE(check.isChecked());
    check.click();
    check.ApplyValue();
    EXPECT_FALSE(options.Confirm);
    TVarEdit edit;
    edit.BindProperty(&options, "SIGNATURE");
    EXPECT_EQ(edit.text(), QStringLiteral("Regards"));
    edit.setText(QStringLiteral("Cheers"));
    edit.ApplyValue();
    EXPECT_EQ(options.Signature, QStringLiteral("Cheers"));
    TVarTrackBar bar;
    bar.setRange(0, 10);
    bar.BindProperty(&options, "cOUNT");
    // An int property found by a name in another case still loads its value, 5.
    EXPECT_EQ(bar.value(), 5);
}

TEST(VarListBox, BeepsAtTheEndsAndFollowsTheSelection)
{
    BeepCounter beeps;
    TVarListBox list;
    list.addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    int index = 2;
    // Binding selects the row held in the variable, here the last one.
    list.BindIndexVar(&index);
    EXPECT_EQ(list.currentRow(), 2);
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_End, Qt::Key_PageDown})
        QTest::keyClick(&list, key);
    // Down, End and PageDown on the last row each beep once: three beeps.
    EXPECT_EQ(beeps.Count, 3);
    QTest::keyClick(&list, Qt::Key_Up);
    // The bound index follows the selection at once, without ApplyValue.
    EXPECT_EQ(index, 1);
    EXPECT_EQ(beeps.Count, 3);
    QTest::keyClick(&list, Qt::Key_Home);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(beeps.Count, 3);
    for (Qt::Key key : {Qt::Key_Up, Qt::Key_Home, Qt::Key_PageUp})
        QTest::keyClick(&list, key);
    // Up, Home and PageUp on the first row add three more beeps, six in all.
    EXPECT_EQ(beeps.Count, 6);

    std::vector<int> clicked;
    list.OnClickItem = [&](TVarListBox *Sender, int Index) {
        EXPECT_EQ(Sender, &list);
        clicked.push_back(Index);
    };
    // The signal is emitted directly, so OnClickItem is reached with the list itself and the row.
    emit list.itemClicked(list.item(1));
    EXPECT_EQ(clicked, std::vector<int>{1});
}

TEST(BoundControls, EveryControlHasAnAccessibleName)
{
    QWidget dialog;
    auto *layout = new QVBoxLayout(&dialog);
    auto *edit = new TVarEdit(&dialog);
    auto *combo = new TVarCombo(&dialog);
    auto *list = new TVarListBox(&dialog);
    auto *bar = new TVarTrackBar(&dialog);
    auto *check = new TVarCheck(QStringLiteral("&Confirm deleting"), &dialog);
    auto *radio = new TVarRadio(QStringLiteral("Speed"), &dialog);
    radio->SetItems({QStringLiteral("Fast"), QStringLiteral("Slow")});
    struct Labelled {
        QWidget *control;
        QString caption, name;
    } labelled[] = {
        {edit, QStringLiteral("&Signature:"), QStringLiteral("Signature:")},
        {combo, QStringLiteral("&Folder:"), QStringLiteral("Folder:")},
        {list, QStringLiteral("&Accounts:"), QStringLiteral("Accounts:")},
        {bar, QStringLiteral("S&peed:"), QStringLiteral("Speed:")},
    };
    for (const Labelled &l : labelled) {
        // LabelFor makes a label with the caption and the control as its buddy; the control's
        // accessible name is then the caption without the "&" marker.
        QLabel *label = LabelFor(l.control, l.caption);
        EXPECT_EQ(label->buddy(), l.control);
        layout->addWidget(label);
        layout->addWidget(l.control);
    }
    layout->addWidget(check);
    layout->addWidget(radio);
    dialog.show();
    auto nameOf = [](QWidget *w) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        return a ? a->text(QAccessible::Name) : QString();
    };
    for (const Labelled &l : labelled)
        EXPECT_EQ(nameOf(l.control), l.name) << l.control->metaObject()->className();
    // A check box is named by its own text, also without the "&".
    EXPECT_EQ(nameOf(check), QStringLiteral("Confirm deleting"));
    EXPECT_EQ(nameOf(radio), QStringLiteral("Speed"));
    // The group is named by its title and each button by its item text.
    EXPECT_EQ(nameOf(radio->Button(1)), QStringLiteral("Slow"));
}

// Tab into a radio group lands on the setting in force (the first button while none is
// checked), from either side; the arrows move and check; a setting made in code moves the stop.
TEST(VarRadio, TabLandsOnTheCheckedButton)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *before = new TVarEdit(&window);
    auto *radio = new TVarRadio(QStringLiteral("From"), &window);
    radio->SetItems({QStringLiteral("Not read"), QStringLiteral("Name only"), QStringLiteral("Name and address")});
    auto *after = new TVarEdit(&window);
    for (QWidget *w : {static_cast<QWidget *>(before), static_cast<QWidget *>(radio), static_cast<QWidget *>(after)})
        layout->addWidget(w);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 30000));
    // Focuses W, presses Tab (Shift+Tab with ShiftModifier) and returns the widget that then has
    // the focus.
    auto tabFrom = [](QWidget *W, Qt::KeyboardModifiers Mods = Qt::NoModifier) {
        W->setFocus();
        QTest::keyClick(W, Qt::Key_Tab, Mods);
        return QApplication::focusWidget();
    };
    EXPECT_EQ(tabFrom(before), radio->Button(0)) << "none checked";
    radio->SetItemIndex(1);
    EXPECT_EQ(tabFrom(before), radio->Button(1));
    EXPECT_EQ(tabFrom(after, Qt::ShiftModifier), radio->Button(1));
    // Down moves the focus to the next button and checks it, so the setting follows the focus.
    QTest::keyClick(radio->Button(1), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), radio->Button(2));
    EXPECT_EQ(radio->ItemIndex(), 2);
    // Tab from a radio button leaves the group for the next control.
    EXPECT_EQ(tabFrom(radio->Button(2)), after);
    EXPECT_EQ(tabFrom(before), radio->Button(2));
    radio->SetItemIndex(0);
    // A setting made in code moves the tab stop to the checked button.
    EXPECT_EQ(tabFrom(before), radio->Button(0));
    QAccessibleInterface *focused = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(focused->state().checked);
}

TEST(BoundControls, TabOrderFollowsTheOrderOfMaking)
{
    QWidget parent;
    auto *a = new TVarEdit(&parent);
    auto *b = new TVarEdit(&parent);
    auto *c = new TVarEdit(&parent);
    // These calls put c before a in the focus chain; ReorderChildren must undo them.
    QWidget::setTabOrder(c, a);
    QWidget::setTabOrder(a, b);
    ReorderChildren(&parent);
    EXPECT_EQ(a->nextInFocusChain(), b);
    EXPECT_EQ(b->nextInFocusChain(), c);
    // Only the controls listed are hidden; b stays as it was.
    SetControlsVisible(false, {a, c});
    EXPECT_TRUE(a->isHidden());
    EXPECT_FALSE(b->isHidden());
    EXPECT_TRUE(c->isHidden());
}

// A dialog form and a task-window form share the shortcut table and the update pass.
template <class TForm>
class FormKinds : public ::testing::Test {
};
using TFormClasses = ::testing::Types<TVistaForm, TVistaMainForm>;
// Each typed test runs once for the dialog form and once for the task-window form.
TYPED_TEST_SUITE(FormKinds, TFormClasses);

TYPED_TEST(FormKinds, ActivationUpdatesTheActionsAndTheTableGivesTheKeys)
{
    TypeParam form;
    auto *save = new TAction(QStringLiteral("Save"), &form);
    int updates = 0, saves = 0;
    QObject::connect(save, &TAction::Update, [&] { ++updates; });
    QObject::connect(save, &QAction::triggered, [&] { ++saves; });
    // Registering the action in the form's shortcut table gives it Ctrl+S, which takes effect
    // anywhere in that window.
    form.Shortcuts().Add(save, QKeySequence(QStringLiteral("Ctrl+S")));
    form.addAction(save);
    form.show();
    QApplication::setActiveWindow(&form);
    // Activation is delivered as events, so they are processed before the update count is read.
    QCoreApplication::processEvents();
    EXPECT_GE(updates, 1);
    ASSERT_EQ(form.Shortcuts().Entries().size(), 1u);
    EXPECT_EQ(save->shortcutContext(), Qt::WindowShortcut);
    EXPECT_NO_SHORTCUT_CLASHES(&form);

    QTest::keyClick(&form, Qt::Key_S, Qt::ControlModifier);
    // The key reaches the action through the table, so it triggers exactly once.
    EXPECT_EQ(saves, 1);

    // The pass runs again whenever the window becomes active once more.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    QCoreApplication::processEvents();
    const int before = updates;
    QApplication::setActiveWindow(&form);
    QCoreApplication::processEvents();
    // Making the form active again after another window had been active must run at least one more
    // update.
    EXPECT_GT(updates, before);
}

// Records whether a close event reached the window.
template <class TForm>
class TClosingForm : public TForm {
public:
    int Closes = 0;

protected:
    // Counts the close event, then passes it on so the form's own handling still runs.
    void closeEvent(QCloseEvent *Event) override
    {
        ++Closes;
        TForm::closeEvent(Event);
    }
};

TEST(VistaForms, EscapeHidesADialogButNeverATaskWindow)
{
    TClosingForm<TVistaMainForm> window;
    window.setCentralWidget(new TVarEdit(&window));
    window.show();
    QApplication::setActiveWindow(&window);
    window.centralWidget()->setFocus();
    QCoreApplication::processEvents();
    // Escape goes to the focused widget and then to the window itself, and neither of them hides a
    // task window.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
    QTest::keyClick(&window, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.Closes, 0);
    // It goes only through a close, which its close handler sees.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.Closes, 1);

    // A dialog is a dialog: Escape rejects it (without a close event).
    TClosingForm<TVistaForm> dialog;
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QCoreApplication::processEvents();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    // Escape on a dialog hides it with the result Rejected.
    EXPECT_EQ(dialog.result(), int(QDialog::Rejected));
}

} // namespace

#include "OverClassesTest.moc"
