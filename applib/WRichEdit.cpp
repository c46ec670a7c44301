/*
 * Implements the two text controls. TWideRichEdit answers the edit and undo actions from its
 * cursor, its document and its read-only state, searches and slices its text by character
 * position, and tells its window when the caret or selection moves. TWideEdit brings text that is
 * pasted by key or menu, or dropped, through FirstLine and InsertText. Its textChanged connection
 * cuts any other text to its first line, and FTrimming keeps that cut from running again on its
 * own setText.
 */
#include "applib/WRichEdit.h"

#include "applib/WStrUtils.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {

bool ClipboardHasText()
{
    // A clipboard without text, such as one holding only an image, gives false, so CanPaste turns
    // Paste off.
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasText();
}

} // namespace

// ----- TWideRichEdit

TWideRichEdit::TWideRichEdit(QWidget *Parent) : QTextEdit(Parent)
{
    // Mail text is plain text: pasted formatting would only confuse the reader.
    setAcceptRichText(false);
    // Both signals lead to SelectionMoved, so a caret moved without a selection is reported too;
    // one move can post two events.
    connect(this, &QTextEdit::selectionChanged, this, &TWideRichEdit::SelectionMoved);
    connect(this, &QTextEdit::cursorPositionChanged, this, &TWideRichEdit::SelectionMoved);
}

void TWideRichEdit::SetReadOnly(bool ReadOnly)
{
    setReadOnly(ReadOnly);
    // The keyboard flag is added after setReadOnly, which sets the interaction flags itself;
    // making the control writable again leaves the flags to setReadOnly.
    if (ReadOnly)
        setTextInteractionFlags(textInteractionFlags() | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
}

void TWideRichEdit::focusInEvent(QFocusEvent *Event)
{
    // QTextEdit drops the keyboard caret whenever it is made read-only by its own setter.
    if (isReadOnly() && !(textInteractionFlags() & Qt::TextSelectableByKeyboard))
        setTextInteractionFlags(textInteractionFlags() | Qt::TextSelectableByKeyboard);
    QTextEdit::focusInEvent(Event);
}

void TWideRichEdit::SelectionMoved()
{
    QWidget *form = window();
    // Posts only while this control holds its window's focus, so a selection set by code in an
    // unfocused control is not reported; the event is queued and reaches the window later.
    if (form && form != this && form->focusWidget() == this)
        QCoreApplication::postEvent(form, new QEvent(WM_EDIT_SELCHANGE));
}

bool TWideRichEdit::HasSelection() const
{
    return textCursor().hasSelection();
}

bool TWideRichEdit::CanCopy() const
{
    return HasSelection();
}

void TWideRichEdit::Copy()
{
    copy();
}

bool TWideRichEdit::CanCut() const
{
    return HasSelection() && !isReadOnly();
}

void TWideRichEdit::Cut()
{
    if (CanCut())
        cut();
}

bool TWideRichEdit::CanPaste() const
{
    return !isReadOnly() && canPaste() && ClipboardHasText();
}

void TWideRichEdit::Paste()
{
    if (!isReadOnly())
        paste();
}

bool TWideRichEdit::CanDelete() const
{
    return HasSelection() && !isReadOnly();
}

void TWideRichEdit::Delete()
{
    if (!CanDelete())
        return;
    QTextCursor c = textCursor();
    c.removeSelectedText();
    setTextCursor(c);
}

bool TWideRichEdit::CanSelectAll() const
{
    // An empty document turns Select All off.
    return !document()->isEmpty();
}

void TWideRichEdit::SelectAll()
{
    selectAll();
}

bool TWideRichEdit::CanUndo() const
{
    return document()->isUndoAvailable() && !isReadOnly();
}

void TWideRichEdit::Undo()
{
    if (CanUndo())
        undo();
}

// Redo changes the text as much as Undo does, so read-only text refuses both.
bool TWideRichEdit::CanRedo() const
{
    return document()->isRedoAvailable() && !isReadOnly();
}

void TWideRichEdit::Redo()
{
    if (CanRedo())
        redo();
}

int TWideRichEdit::FindTextFrom(const QString &Text, int Start, int Options, int Length) const
{
    if (Text.isEmpty())
        return -1;
    // characterCount includes the closing paragraph separator: for "abc" it is 4, so last is 3 and
    // a Start of 10 is clamped to 3; an empty document gives 0.
    const int last = document()->characterCount() - 1;
    Start = std::clamp(Start, 0, std::max(last, 0));
    QTextDocument::FindFlags flags;
    const bool down = Options & frDown;
    if (!down)
        flags |= QTextDocument::FindBackward;
    if (Options & frWholeWord)
        flags |= QTextDocument::FindWholeWords;
    if (Options & frMatchCase)
        flags |= QTextDocument::FindCaseSensitively;
    int from = Start;
    for (;;) {
        const QTextCursor c = document()->find(Text, from, flags);
        if (c.isNull())
            return -1;
        const int begin = c.selectionStart();
        const int end = c.selectionEnd();
        if (down)
            return Length >= 1 && end > Start + Length ? -1 : begin;
        if (end > Start) {
            // Upwards the match must end at Start; one that runs past it is skipped.
            if (begin <= 0 || begin >= from)
                return -1;
            from = begin;
            continue;
        }
        // With Start 20 and Length 5, a match beginning at 12 lies before 15 and gives -1.
        return Length >= 1 && begin < Start - Length ? -1 : begin;
    }
}

bool TWideRichEdit::FindNextText(const QString &Text)
{
    // Starting at the end of the selection makes repeated calls step past the match that the last
    // call selected.
    const int pos = FindTextFrom(Text, textCursor().selectionEnd(), frDown, -1);
    if (pos < 0)
        return false;
    SetSelection(pos, pos + int(Text.length()), true);
    return true;
}

void TWideRichEdit::SetSelection(int Start, int End, bool Scroll)
{
    // Positions out of range are clamped; an End below Start gives a backward selection, with the
    // caret at End.
    const int last = std::max(document()->characterCount() - 1, 0);
    QTextCursor c(document());
    c.setPosition(std::clamp(Start, 0, last));
    c.setPosition(std::clamp(End, 0, last), QTextCursor::KeepAnchor);
    setTextCursor(c);
    if (Scroll)
        ensureCursorVisible();
}

QString TWideRichEdit::GetTextRange(int Start, int End) const
{
    const int last = std::max(document()->characterCount() - 1, 0);
    Start = std::clamp(Start, 0, last);
    End = std::clamp(End, 0, last);
    if (End <= Start)
        return QString();
    QTextCursor c(document());
    c.setPosition(Start);
    c.setPosition(End, QTextCursor::KeepAnchor);
    QString s = c.selectedText();
    // selectedText marks paragraph breaks with U+2029 and line breaks with U+2028; each becomes
    // one "\n", matching the one position a break takes.
    s.replace(QChar::ParagraphSeparator, u'\n');
    s.replace(QChar::LineSeparator, u'\n');
    return s;
}

QString TWideRichEdit::GetWordAtCaret() const
{
    const QString text = toPlainText();
    // For "foo bar", caret 3 gives "foo" and caret 4 gives "bar"; a caret with delimiters on both
    // sides gives an empty string.
    const qsizetype caret = std::min<qsizetype>(textCursor().position(), text.size());
    qsizetype first = caret;
    while (first > 0 && !IsDelimiterChar(text[first - 1]))
        --first;
    qsizetype last = caret;
    while (last < text.size() && !IsDelimiterChar(text[last]))
        ++last;
    return text.mid(first, last - first);
}

// ----- TWideEdit

TWideEdit::TWideEdit(QWidget *Parent) : QLineEdit(Parent)
{
    // Text that arrives by a way this class does not see (a middle-button paste, a call of
    // setText) is still cut at its first line break.
    connect(this, &QLineEdit::textChanged, this, &TWideEdit::KeepFirstLine);
}

QString TWideEdit::FirstLine(const QString &S)
{
    for (qsizetype i = 0; i < S.size(); ++i) {
        const char16_t c = S[i].unicode();
        // "ab\r\ncd" gives "ab"; text with none of these characters comes back whole.
        if (c == 0 || c == 10 || c == 13)
            return S.left(i);
    }
    return S;
}

void TWideEdit::SetText(const QString &Text)
{
    setText(FirstLine(Text));
}

void TWideEdit::KeepFirstLine()
{
    if (FTrimming)
        return;
    const QString t = text();
    const QString first = FirstLine(t);
    // FirstLine can only shorten, so an equal size means there is nothing to cut.
    if (first.size() == t.size())
        return;
    // setText emits textChanged again; the flag makes that nested call return at once.
    FTrimming = true;
    setText(first);
    FTrimming = false;
}

void TWideEdit::PasteFirstLine()
{
    if (isReadOnly())
        return;
    const QString clip = QGuiApplication::clipboard()->text();
    if (clip.isEmpty())
        return;
    InsertText(FirstLine(clip));
}

void TWideEdit::InsertText(const QString &Text)
{
    insert(Text);
}

bool TWideEdit::CanCopy() const
{
    // Copy and Cut are refused unless the echo mode is Normal, so hidden text does not reach the
    // clipboard; Delete stays allowed.
    return hasSelectedText() && echoMode() == Normal;
}

bool TWideEdit::CanCut() const
{
    return hasSelectedText() && !isReadOnly() && echoMode() == Normal;
}

bool TWideEdit::CanPaste() const
{
    return !isReadOnly() && ClipboardHasText();
}

void TWideEdit::Paste()
{
    PasteFirstLine();
}

bool TWideEdit::CanDelete() const
{
    return hasSelectedText() && !isReadOnly();
}

void TWideEdit::keyPressEvent(QKeyEvent *Event)
{
    if (Event == QKeySequence::Paste) {
        Paste();
        // Accepting the key stops QLineEdit from also pasting the whole clipboard.
        Event->accept();
        return;
    }
    QLineEdit::keyPressEvent(Event);
}

void TWideEdit::contextMenuEvent(QContextMenuEvent *Event)
{
    // The standard menu, with its Paste command routed through PasteFirstLine. The command is
    // known by its caption in Qt's own translation context, as the line edit names it.
    QMenu *menu = createStandardContextMenu();
    const QString pasteCaption = QCoreApplication::translate("QLineEdit", "&Paste");
    for (QAction *a : menu->actions()) {
        // The shortcut after the tab is cut off before comparing; if no caption matches, the menu
        // keeps the line edit's own paste and KeepFirstLine trims the result.
        if (a->text().section(u'\t', 0, 0) == pasteCaption) {
            // Removes the line edit's own paste connection, so the command pastes once, through
            // PasteFirstLine.
            disconnect(a, &QAction::triggered, nullptr, nullptr);
            connect(a, &QAction::triggered, this, &TWideEdit::Paste);
        }
    }
    // popup returns at once, so the menu frees itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(Event->globalPos());
}

void TWideEdit::focusOutEvent(QFocusEvent *Event)
{
    if (Event->reason() == Qt::MenuBarFocusReason) {
        // The line edit is given the popup reason instead, under which it keeps the selection.
        QFocusEvent asPopup(QEvent::FocusOut, Qt::PopupFocusReason);
        QLineEdit::focusOutEvent(&asPopup);
        return;
    }
    QLineEdit::focusOutEvent(Event);
}

void TWideEdit::dropEvent(QDropEvent *Event)
{
    if (Event->source() == this) {
        // Moving text inside the edit: its line is already a single one.
        QLineEdit::dropEvent(Event);
        return;
    }
    if (isReadOnly() || !Event->mimeData()->hasText()) {
        // A read-only edit, or data without text, refuses the drop so the source keeps its data.
        Event->ignore();
        return;
    }
    // The caret goes to the drop point first, so InsertText puts the first line where the mouse
    // is.
    setCursorPosition(cursorPositionAt(Event->position().toPoint()));
    InsertText(FirstLine(Event->mimeData()->text()));
    Event->acceptProposedAction();
}
