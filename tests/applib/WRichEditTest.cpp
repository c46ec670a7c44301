/*
 * Exercises the single-line TWideEdit and the multi-line TWideRichEdit, both through their own
 * methods and through Qt's inherited setters, key clicks and context menu. The single-line tests
 * check that text arriving by any path is cut at its first line break. They also check that the
 * Can* queries follow the selection, the echo mode and the read-only state. The rich-edit tests
 * cover search direction and range, repeated find from the selection, text ranges and word lookup,
 * the keyboard caret in read-only mode, selection events sent to the parent form, and plain-text
 * paste. Tests that use the shared clipboard set it themselves before pasting.
 */
#include "applib/WRichEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

TEST(WideEdit, KeepsOnlyTheFirstLine)
{
    // Each row pairs raw text with what should remain. The cut happens at LF, CR, CRLF or a NUL
    // character, and a break at the very start leaves an empty string.
    struct Case {
        QString text, expected;
    } cases[] = {
        {QStringLiteral("one\ntwo"), QStringLiteral("one")},
        {QStringLiteral("one\r\ntwo"), QStringLiteral("one")},
        {QStringLiteral("one\rtwo"), QStringLiteral("one")},
        {QStringLiteral("on") + QChar(0) + QStringLiteral("e"), QStringLiteral("on")},
        {QStringLiteral("\nsecond"), QString()},
        {QStringLiteral("single"), QStringLiteral("single")},
    };
    // One edit is reused for every row, so each setter has to replace the previous row's text
    // rather than add to it.
    TWideEdit edit;
    for (const Case &c : cases) {
        EXPECT_EQ(TWideEdit::FirstLine(c.text), c.expected);
        edit.SetText(c.text);
        EXPECT_EQ(edit.Text(), c.expected);
        // The Qt setter too: nothing gets past the first line break.
        edit.setText(c.text);
        EXPECT_EQ(edit.text(), c.expected);
    }
}

TEST(WideEdit, PastingTwoLinesPastesTheFirst)
{
    TWideEdit edit;
    edit.SetText(QStringLiteral("abc"));
    // The caret sits between "b" and "c", so the pasted first line lands there: "ab" + "one" +
    // "c". That leaves the caret after the insertion at 2 + 3 = 5.
    edit.setCursorPosition(2);
    QGuiApplication::clipboard()->setText(QStringLiteral("one\r\ntwo"));
    ASSERT_TRUE(edit.CanPaste());
    edit.Paste();
    EXPECT_EQ(edit.text(), QStringLiteral("abonec"));
    EXPECT_EQ(edit.cursorPosition(), 5);

    // By key, replacing the selection.
    edit.setSelection(0, 2);
    // Ctrl+V goes through key handling instead of Paste(). The selected "ab" is replaced by "one",
    // giving "oneonec" with the caret at 3.
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit.text(), QStringLiteral("oneonec"));
    EXPECT_EQ(edit.cursorPosition(), 3);

    // Read-only: nothing.
    edit.setReadOnly(true);
    EXPECT_FALSE(edit.CanPaste());
    edit.Paste();
    EXPECT_EQ(edit.text(), QStringLiteral("oneonec"));
}

TEST(WideEdit, ContextMenuPastesTheFirstLine)
{
    TWideEdit edit;
    edit.show();
    QGuiApplication::clipboard()->setText(QStringLiteral("first\nsecond"));
    // A keyboard-reason event sent straight to the widget opens its standard context menu without
    // mouse input. The menu then shows up as a visible top-level widget.
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1), edit.mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(&edit, &event);
    QMenu *menu = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *m = qobject_cast<QMenu *>(w); m && m->isVisible())
            menu = m;
    ASSERT_NE(menu, nullptr);
    QAction *paste = nullptr;
    // The action is found by a prefix match on its translated label, so extra text after the label
    // does not stop the match. If nothing matches, the ASSERT ends the test before a null action
    // is used.
    for (QAction *a : menu->actions())
        if (a->text().startsWith(QCoreApplication::translate("QLineEdit", "&Paste")))
            paste = a;
    ASSERT_NE(paste, nullptr);
    paste->trigger();
    // Closing the menu explicitly leaves no visible popup behind for the tests that follow.
    menu->close();
    EXPECT_EQ(edit.text(), QStringLiteral("first"));
}

TEST(WideEdit, EditAndUndoQueries)
{
    TWideEdit edit;
    // An empty edit has nothing to select or undo. Typing three characters creates undo history
    // but no selection, so copying only becomes possible after SelectAll.
    EXPECT_FALSE(edit.CanSelectAll());
    EXPECT_FALSE(edit.CanUndo());
    QTest::keyClicks(&edit, QStringLiteral("abc"));
    EXPECT_TRUE(edit.CanUndo());
    EXPECT_FALSE(edit.CanCopy());
    edit.SelectAll();
    EXPECT_TRUE(edit.CanCopy());
    EXPECT_TRUE(edit.CanCut());
    EXPECT_TRUE(edit.CanDelete());
    // A password is never copied out.
    edit.setEchoMode(QLineEdit::Password);
    EXPECT_FALSE(edit.CanCopy());
    EXPECT_FALSE(edit.CanCut());
    edit.setEchoMode(QLineEdit::Normal);
    // Read-only still allows copying the selection, but cut, delete and undo are reported as
    // unavailable.
    edit.setReadOnly(true);
    EXPECT_TRUE(edit.CanCopy());
    EXPECT_FALSE(edit.CanCut());
    EXPECT_FALSE(edit.CanDelete());
    EXPECT_FALSE(edit.CanUndo());
}

TEST(WideRichEdit, FindTextFromHonoursDirectionRangeAndFlags)
{
    TWideRichEdit edit;
    //                         0         1         2         3
    //                         0123456789012345678901234567890123
    edit.setPlainText(QStringLiteral("Mail mail\nmailbox MAIL end"));
    // A downward search looks at [start, start + length) and an upward one (options without
    // frDown) at [start - length, start). A match counts only if it lies wholly inside that range,
    // a length of -1 means no bound, and -1 is returned when nothing matches, including for an
    // empty pattern.
    struct Case {
        QString text;
        int start, options, length, expected;
    } cases[] = {
        {QStringLiteral("mail"), 0, frDown, -1, 0},
        {QStringLiteral("mail"), 0, frDown | frMatchCase, -1, 5},
        {QStringLiteral("mail"), 1, frDown, -1, 5},
        {QStringLiteral("mail"), 6, frDown | frWholeWord, -1, 18},
        {QStringLiteral("mail"), 6, frDown, -1, 10},
        {QStringLiteral("mail"), 6, frDown, 7, -1},   // 10..14 runs past 13
        {QStringLiteral("mail"), 6, frDown, 8, 10},   // within 6..14
        {QStringLiteral("MAIL"), 0, frDown | frMatchCase, -1, 18},
        {QStringLiteral("mail"), 23, 0, -1, 18},      // upwards
        {QStringLiteral("mail"), 21, 0, -1, 10},      // 18..22 runs past 21
        {QStringLiteral("mail"), 14, 0, 4, 10},       // within 10..14
        {QStringLiteral("mail"), 14, 0, 3, -1},       // 10 lies before 11
        {QStringLiteral("mail"), 3, 0, -1, -1},       // nothing ends before 3
        {QStringLiteral("absent"), 0, frDown, -1, -1},
        {QString(), 0, frDown, -1, -1},
    };
    // Without frMatchCase the search ignores case, so "Mail" at 0 matches. With frWholeWord the
    // hit at 10 is skipped because it starts "mailbox", which leaves "MAIL" at 18. The streamed
    // message names the failing row.
    for (const Case &c : cases)
        EXPECT_EQ(edit.FindTextFrom(c.text, c.start, c.options, c.length), c.expected)
            << c.text.toStdString() << " from " << c.start << " options " << c.options << " length " << c.length;
}

TEST(WideRichEdit, FindNextSelectsFromTheEndOfTheSelection)
{
    TWideRichEdit edit;
    // Each call searches from the end of the current selection, finding 0..2, then 3..5, then
    // 6..8. The fourth call finds nothing after 8, returns false and keeps the last selection.
    edit.setPlainText(QStringLiteral("ab ab ab"));
    ASSERT_TRUE(edit.FindNextText(QStringLiteral("ab")));
    EXPECT_EQ(edit.textCursor().selectionStart(), 0);
    ASSERT_TRUE(edit.FindNextText(QStringLiteral("ab")));
    EXPECT_EQ(edit.textCursor().selectionStart(), 3);
    EXPECT_EQ(edit.textCursor().selectionEnd(), 5);
    ASSERT_TRUE(edit.FindNextText(QStringLiteral("ab")));
    EXPECT_FALSE(edit.FindNextText(QStringLiteral("ab")));
    EXPECT_EQ(edit.textCursor().selectionStart(), 6); // unchanged
}

TEST(WideRichEdit, TextRangesAndWords)
{
    TWideRichEdit edit;
    // Positions count characters of the plain text, with the line break at 12 as one character, so
    // the whole text is 24 long.
    edit.setPlainText(QStringLiteral("Привет, мир!\nsecond line"));
    EXPECT_EQ(edit.GetTextRange(8, 18), QStringLiteral("мир!\nsecon"));
    EXPECT_EQ(edit.GetTextRange(5, 5), QString());
    // An end past the text is clamped, so 20..1000 yields the last four characters.
    EXPECT_EQ(edit.GetTextRange(20, 1000), QStringLiteral("line"));
    // With an empty selection the caret alone decides the word. A caret inside a word, at its end,
    // or on the punctuation right after it returns that whole word.
    edit.SetSelection(3, 3, false);
    EXPECT_EQ(edit.GetWordAtCaret(), QStringLiteral("Привет"));
    edit.SetSelection(8, 8, false);
    EXPECT_EQ(edit.GetWordAtCaret(), QStringLiteral("мир"));
    edit.SetSelection(11, 11, false); // on "!"
    EXPECT_EQ(edit.GetWordAtCaret(), QStringLiteral("мир"));
    edit.SetSelection(24, 24, false); // the end of the text
    EXPECT_EQ(edit.GetWordAtCaret(), QStringLiteral("line"));
    // SetSelection takes anchor then caret, so an end smaller than the start makes a backward
    // selection rather than being swapped.
    edit.SetSelection(5, 2, false);
    EXPECT_EQ(edit.textCursor().anchor(), 5);
    EXPECT_EQ(edit.textCursor().position(), 2);
}

TEST(WideRichEdit, ReadOnlyTextKeepsAKeyboardCaret)
{
    QWidget window;
    auto *edit = new TWideRichEdit(&window);
    (new QVBoxLayout(&window))->addWidget(edit);
    edit->setPlainText(QStringLiteral("abc def"));
    edit->SetReadOnly(true);
    EXPECT_TRUE(edit->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    // Qt's own setter drops it; the edit takes it back when it gets the focus.
    edit->setReadOnly(true);
    window.show();
    QApplication::setActiveWindow(&window);
    edit->setFocus();
    EXPECT_TRUE(edit->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    edit->SetSelection(0, 0, false);
    // Ctrl+Right moves by word from 0 to 4, the start of "def", which needs the keyboard caret.
    // The X key then changes nothing because the text stays read-only.
    QTest::keyClick(edit, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(edit->textCursor().position(), 4);
    QTest::keyClick(edit, Qt::Key_X);
    EXPECT_EQ(edit->toPlainText(), QStringLiteral("abc def"));
}

// Counts the selection-change messages a form receives.
class TSelChangeCounter : public QObject {
public:
    int Count = 0;

protected:
    // The filter only counts and returns false, so the form still receives every event.
    bool eventFilter(QObject *, QEvent *Event) override
    {
        if (Event->type() == WM_EDIT_SELCHANGE)
            ++Count;
        return false;
    }
};

TEST(WideRichEdit, TellsItsFormWhenTheSelectionMoves)
{
    QWidget form;
    auto *layout = new QVBoxLayout(&form);
    auto *edit = new TWideRichEdit(&form);
    auto *other = new TWideRichEdit(&form);
    layout->addWidget(edit);
    layout->addWidget(other);
    TSelChangeCounter counter;
    form.installEventFilter(&counter);
    form.show();
    QApplication::setActiveWindow(&form);
    edit->setPlainText(QStringLiteral("some text"));
    other->setPlainText(QStringLiteral("other text"));

    edit->setFocus();
    // Events from the focus change are flushed and the count reset, so only the SetSelection call
    // below is measured.
    QCoreApplication::processEvents();
    counter.Count = 0;
    edit->SetSelection(0, 4, false);
    // processEvents delivers any queued notification before the count is read. The check allows
    // more than one because a single selection change may produce several events.
    QCoreApplication::processEvents();
    EXPECT_GE(counter.Count, 1);

    // An edit without the focus stays quiet.
    counter.Count = 0;
    other->SetSelection(0, 5, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.Count, 0);
}

TEST(WideRichEdit, PastesPlainText)
{
    TWideRichEdit edit;
    // The clipboard takes ownership of the QMimeData, which is why it is created with new and not
    // deleted here.
    auto *data = new QMimeData();
    data->setHtml(QStringLiteral("<b>bold</b>"));
    data->setText(QStringLiteral("bold"));
    QGuiApplication::clipboard()->setMimeData(data);
    ASSERT_TRUE(edit.CanPaste());
    edit.Paste();
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("bold"));
    QTextCursor c(edit.document());
    // Position 2 lies inside the pasted word. A normal weight there shows that the HTML bold was
    // ignored and only the plain-text form was inserted.
    c.setPosition(2);
    EXPECT_EQ(c.charFormat().fontWeight(), QFont::Normal);
}

} // namespace
