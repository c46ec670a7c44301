/*
 * Answers screen-reader questions about a QLineEdit. The factory wraps each line edit in
 * TLineEditAccessible, and interface_cast hands out its text and editable-text interfaces. Every
 * read goes through ShownText, so lengths, offsets and pieces match what the field displays, masks
 * included. Word, sentence and character queries cut that text with PieceEdges, and Piece picks
 * one piece from the result. Edits are made through the field's own calls, and a read-only field
 * refuses them.
 */
#include "applib/LineEditAccessible.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QValidator>

#include <algorithm>
#include <vector>

namespace {

// Offsets a screen reader may send instead of a position.
constexpr int kEndOfText = -1;
constexpr int kCaret = -2;

// The edges of the pieces of Text for Boundary, in increasing order: 0, the edge between each
// two pieces, and the text's length. Words and sentences are cut where an item starts or ends
// (spaces and punctuation between them are pieces of their own), characters between grapheme
// clusters (a surrogate pair or a letter with its accents is one); a line edit holds one line
// and one paragraph.
std::vector<int> PieceEdges(const QString &Text, QAccessible::TextBoundaryType Boundary)
{
    const int length = int(Text.size());
    std::vector<int> edges{0};
    if (length == 0)
        return edges;
    // Character queries cut between grapheme clusters; word and sentence queries use their own
    // finder types.
    QTextBoundaryFinder::BoundaryType type = QTextBoundaryFinder::Grapheme;
    if (Boundary == QAccessible::WordBoundary)
        type = QTextBoundaryFinder::Word;
    else if (Boundary == QAccessible::SentenceBoundary)
        type = QTextBoundaryFinder::Sentence;
    else if (Boundary != QAccessible::CharBoundary) {
        // Line, paragraph and any other boundary make the whole text one piece: edges {0, length}.
        edges.push_back(length);
        return edges;
    }
    // With words and sentences, only boundaries that start or end an item count. With graphemes,
    // every reason bit is set, so every boundary found is kept.
    const QTextBoundaryFinder::BoundaryReasons itemEdge =
        type == QTextBoundaryFinder::Grapheme
            ? QTextBoundaryFinder::BoundaryReasons(~0)
            : QTextBoundaryFinder::BoundaryReasons(QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem);
    QTextBoundaryFinder finder(type, Text);
    // Each step moves forward or ends the walk, so it takes at most length steps.
    int previous = 0;
    // The walk stops when the finder returns -1 or stops moving forward, or when it reaches the
    // end. The end is excluded here and pushed after the loop. Example: the words of "Hi there"
    // give edges {0, 2, 3, 8}, which are the pieces "Hi", " " and "there".
    for (int at = int(finder.toNextBoundary()); at > previous && at < length; at = int(finder.toNextBoundary())) {
        if (finder.boundaryReasons() & itemEdge)
            edges.push_back(at);
        previous = at;
    }
    edges.push_back(length);
    return edges;
}

// This is the answer when no such piece exists: both offsets are -1 and the text is empty.
QString NoPiece(int *StartOffset, int *EndOffset)
{
    *StartOffset = *EndOffset = -1;
    return QString();
}

} // namespace

QAccessibleInterface *LineEditAccessibleFactory(const QString &, QObject *Object)
{
    // Any object that isn't a QLineEdit gets nullptr.
    if (auto *edit = qobject_cast<QLineEdit *>(Object))
        return new TLineEditAccessible(edit);
    return nullptr;
}

TLineEditAccessible::TLineEditAccessible(QLineEdit *Edit) : QAccessibleWidget(Edit, QAccessible::EditableText)
{
    addControllingSignal(QStringLiteral("textChanged(const QString&)"));
    addControllingSignal(QStringLiteral("returnPressed()"));
}

QLineEdit *TLineEditAccessible::Edit() const
{
    return static_cast<QLineEdit *>(object());
}

QString TLineEditAccessible::ShownText() const
{
    const QLineEdit *edit = Edit();
    switch (edit->echoMode()) {
    case QLineEdit::Normal:
        return edit->text();
    case QLineEdit::NoEcho:
        return QString();
    default: {
        // Not the field's own display text: that shows the last typed character for a moment.
        const QChar mask(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
        // The mask has one character per real character, so offsets into the mask match offsets
        // into the text.
        return QString(edit->text().size(), mask);
    }
    }
}

QString TLineEditAccessible::text(QAccessible::Text Type) const
{
    // Only Value comes from ShownText. An empty field, like any other kind of text, falls back to
    // the widget's own answer, and an empty Description falls back to the placeholder.
    QString shown = Type == QAccessible::Value ? ShownText() : QString();
    if (shown.isEmpty())
        shown = QAccessibleWidget::text(Type);
    if (shown.isEmpty() && Type == QAccessible::Description)
        shown = Edit()->placeholderText();
    return shown;
}

void TLineEditAccessible::setText(QAccessible::Text Type, const QString &Text)
{
    if (Type != QAccessible::Value) {
        QAccessibleWidget::setText(Type, Text);
        return;
    }
    QLineEdit *edit = Edit();
    if (edit->isReadOnly())
        return;
    QString text = Text;
    int position = 0;
    // Text is validated on a copy because validate may change it. Anything the validator does not
    // fully accept, including an intermediate state, is dropped without changing the field.
    if (edit->validator() && edit->validator()->validate(text, position) != QValidator::Acceptable)
        return;
    edit->setText(text);
}

QAccessible::State TLineEditAccessible::state() const
{
    QAccessible::State st = QAccessibleWidget::state();
    const QLineEdit *edit = Edit();
    st.editable = true;
    st.readOnly = edit->isReadOnly();
    // Any echo mode other than Normal counts as a password field, NoEcho included.
    st.passwordEdit = edit->echoMode() != QLineEdit::Normal;
    st.selectableText = true;
    st.supportsAutoCompletion = edit->completer() != nullptr;
    return st;
}

void *TLineEditAccessible::interface_cast(QAccessible::InterfaceType Type)
{
    if (Type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    if (Type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface *>(this);
    return QAccessibleWidget::interface_cast(Type);
}

void TLineEditAccessible::selection(int SelectionIndex, int *StartOffset, int *EndOffset) const
{
    const QLineEdit *edit = Edit();
    // The field has at most one selection. Any other index, or no selection at all, reports the
    // range 0..0.
    if (SelectionIndex != 0 || !edit->hasSelectedText()) {
        *StartOffset = *EndOffset = 0;
        return;
    }
    *StartOffset = edit->selectionStart();
    *EndOffset = edit->selectionEnd();
}

int TLineEditAccessible::selectionCount() const
{
    return Edit()->hasSelectedText() ? 1 : 0;
}

void TLineEditAccessible::addSelection(int StartOffset, int EndOffset)
{
    setSelection(0, StartOffset, EndOffset);
}

void TLineEditAccessible::removeSelection(int SelectionIndex)
{
    if (SelectionIndex == 0)
        Edit()->deselect();
}

void TLineEditAccessible::setSelection(int SelectionIndex, int StartOffset, int EndOffset)
{
    if (SelectionIndex == 0)
        Edit()->setSelection(StartOffset, EndOffset - StartOffset);
}

int TLineEditAccessible::cursorPosition() const
{
    return Edit()->cursorPosition();
}

void TLineEditAccessible::setCursorPosition(int Position)
{
    Edit()->setCursorPosition(Position);
}

QString TLineEditAccessible::text(int StartOffset, int EndOffset) const
{
    // A reversed range gives empty text. mid clamps ranges that run past the end.
    if (StartOffset > EndOffset)
        return QString();
    return ShownText().mid(StartOffset, EndOffset - StartOffset);
}

QString TLineEditAccessible::Piece(TPiece Which, int Offset, QAccessible::TextBoundaryType Boundary,
                                   int *StartOffset, int *EndOffset) const
{
    const QString shown = ShownText();
    const int length = int(shown.size());
    // The two special offsets are turned into real positions before the range check.
    if (Offset == kCaret)
        Offset = cursorPosition();
    else if (Offset == kEndOfText)
        Offset = length;
    if (length == 0 || Offset < 0 || Offset > length)
        return NoPiece(StartOffset, EndOffset);
    const std::vector<int> edges = PieceEdges(shown, Boundary);
    const int pieces = int(edges.size()) - 1;
    // The piece that holds Offset. At the end of the text that is the last word, sentence or
    // line (the one the caret has just left); no character stands there.
    int at = int(std::upper_bound(edges.begin(), edges.end(), Offset) - edges.begin()) - 1;
    // At the end of the text, a word, sentence or line query moves back to the last piece. A
    // character query keeps the index past the end, so asking At gives no piece while asking
    // Before gives the last character.
    if (at == pieces && Boundary != QAccessible::CharBoundary)
        at = pieces - 1;
    const int wanted = at + (Which == TPiece::Before ? -1 : Which == TPiece::After ? 1 : 0);
    // Asking Before the first piece or After the last one gives no piece.
    if (wanted < 0 || wanted >= pieces)
        return NoPiece(StartOffset, EndOffset);
    *StartOffset = edges[size_t(wanted)];
    *EndOffset = edges[size_t(wanted) + 1];
    return shown.mid(*StartOffset, *EndOffset - *StartOffset);
}

QString TLineEditAccessible::textBeforeOffset(int Offset, QAccessible::TextBoundaryType Boundary, int *StartOffset,
                                              int *EndOffset) const
{
    return Piece(TPiece::Before, Offset, Boundary, StartOffset, EndOffset);
}

QString TLineEditAccessible::textAfterOffset(int Offset, QAccessible::TextBoundaryType Boundary, int *StartOffset,
                                             int *EndOffset) const
{
    return Piece(TPiece::After, Offset, Boundary, StartOffset, EndOffset);
}

QString TLineEditAccessible::textAtOffset(int Offset, QAccessible::TextBoundaryType Boundary, int *StartOffset,
                                          int *EndOffset) const
{
    return Piece(TPiece::At, Offset, Boundary, StartOffset, EndOffset);
}

int TLineEditAccessible::characterCount() const
{
    return int(ShownText().size());
}

QRect TLineEditAccessible::characterRect(int Offset) const
{
    const QString shown = ShownText();
    // Offsets outside the text have no rectangle, the end of the text included.
    if (Offset < 0 || Offset >= shown.size())
        return QRect();
    // Measured from the caret, whose place the field tells (it knows how far it has scrolled).
    QLineEdit *edit = Edit();
    const QFontMetrics metrics(edit->font());
    const QRect caret = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    // x is measured from the caret. The caret's x is shifted by the difference in width between
    // the text before Offset and the text before the caret, so scrolling is already accounted for.
    // With the caret at 5 and Offset 2, x lies the width of characters 2..4 left of the caret.
    const int x = caret.x() + metrics.horizontalAdvance(shown.left(Offset)) -
                  metrics.horizontalAdvance(shown.left(edit->cursorPosition()));
    const int width = metrics.horizontalAdvance(shown.mid(Offset, 1));
    // A character that takes no space, such as a combining mark, gets no rectangle.
    if (width == 0)
        return QRect();
    return QRect(edit->mapToGlobal(QPoint(x, caret.y())), QSize(width, metrics.height()));
}

int TLineEditAccessible::offsetAtPoint(const QPoint &Point) const
{
    QLineEdit *edit = Edit();
    return edit->cursorPositionAt(edit->mapFromGlobal(Point));
}

void TLineEditAccessible::scrollToSubstring(int StartIndex, int EndIndex)
{
    QLineEdit *edit = Edit();
    // The caret is set to the end of the range and then to its start, which leaves the caret at
    // StartIndex.
    edit->setCursorPosition(EndIndex);
    edit->setCursorPosition(StartIndex);
}

QString TLineEditAccessible::attributes(int Offset, int *StartOffset, int *EndOffset) const
{
    // A line edit has one font and colour throughout: one run of default attributes, the end of
    // the text included.
    const int length = characterCount();
    if (Offset == kEndOfText)
        Offset = length;
    // Offsets from 0 to the length, the end included, all lie in the single run 0..length.
    // Anything else gets -1, -1.
    if (Offset < 0 || Offset > length) {
        *StartOffset = *EndOffset = -1;
        return QString();
    }
    *StartOffset = 0;
    *EndOffset = length;
    return QString();
}

void TLineEditAccessible::deleteText(int StartOffset, int EndOffset)
{
    replaceText(StartOffset, EndOffset, QString());
}

void TLineEditAccessible::insertText(int Offset, const QString &Text)
{
    replaceText(Offset, Offset, Text);
}

void TLineEditAccessible::replaceText(int StartOffset, int EndOffset, const QString &Text)
{
    QLineEdit *edit = Edit();
    if (edit->isReadOnly())
        return;
    // The range is selected and then the selection is replaced. Empty Text deletes the range, and
    // equal offsets insert at that point.
    edit->setSelection(StartOffset, EndOffset - StartOffset);
    edit->insert(Text);
}
