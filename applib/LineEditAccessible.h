#pragma once
// What screen readers see of a line edit. Qt's own accessible object answers most questions
// well, but two of its answers fail a screen-reader user:
// - asking for the word or sentence at the end of the text (where the caret stands after typing,
//   so every word echo at the end of a field asks it), or at the start of a text that begins
//   with spaces or punctuation, never returns: the program hangs;
// - its text attributes are an empty run at the offset asked for, and a screen reader that reads
//   a selection run by run takes that run's end for the end of the text, so a selected "Hello"
//   was read "Hell".
// Here the text is cut into pieces once per question (grapheme clusters, words, sentences; a
// line edit is one line and one paragraph) and every offset from 0 to the text's length answers
// from those pieces; the whole text is one run of plain attributes. A field that hides its text
// (password or no echo) shows screen readers what it shows the eye: a mask character for each
// character, or nothing.
//
// GUI thread only. Installed by InstallItemViewAccessibles (ItemViewAccessible.h).
#include <QAccessibleWidget>

class QLineEdit;

QAccessibleInterface *LineEditAccessibleFactory(const QString &ClassName, QObject *Object);

class TLineEditAccessible : public QAccessibleWidget,
                            public QAccessibleTextInterface,
                            public QAccessibleEditableTextInterface {
public:
    explicit TLineEditAccessible(QLineEdit *Edit);

    QLineEdit *Edit() const;
    // The text as the field shows it: the text itself, a mask of the same length, or nothing.
    QString ShownText() const;

    // QAccessibleInterface
    QString text(QAccessible::Text Type) const override;
    void setText(QAccessible::Text Type, const QString &Text) override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType Type) override;

    // QAccessibleTextInterface
    void selection(int SelectionIndex, int *StartOffset, int *EndOffset) const override;
    int selectionCount() const override;
    void addSelection(int StartOffset, int EndOffset) override;
    void removeSelection(int SelectionIndex) override;
    void setSelection(int SelectionIndex, int StartOffset, int EndOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int Position) override;
    QString text(int StartOffset, int EndOffset) const override;
    QString textBeforeOffset(int Offset, QAccessible::TextBoundaryType Boundary, int *StartOffset,
                             int *EndOffset) const override;
    QString textAfterOffset(int Offset, QAccessible::TextBoundaryType Boundary, int *StartOffset,
                            int *EndOffset) const override;
    QString textAtOffset(int Offset, QAccessible::TextBoundaryType Boundary, int *StartOffset,
                         int *EndOffset) const override;
    int characterCount() const override;
    QRect characterRect(int Offset) const override;
    int offsetAtPoint(const QPoint &Point) const override;
    void scrollToSubstring(int StartIndex, int EndIndex) override;
    QString attributes(int Offset, int *StartOffset, int *EndOffset) const override;

    // QAccessibleEditableTextInterface
    void deleteText(int StartOffset, int EndOffset) override;
    void insertText(int Offset, const QString &Text) override;
    void replaceText(int StartOffset, int EndOffset, const QString &Text) override;

private:
    // Which piece of the shown text to answer: the one at Offset, or the one before or after it.
    enum class TPiece { Before, At, After };
    QString Piece(TPiece Which, int Offset, QAccessible::TextBoundaryType Boundary, int *StartOffset,
                  int *EndOffset) const;
};
