#pragma once
// The program's text controls. TWideRichEdit is the multi-line text control (message text, the
// editor); TWideEdit the single-line edit of dialogs. Both take part in the edit actions
// (ActsEdit.h). Positions are character positions in the text, a line break counting as one.
#include "applib/ActsEdit.h"

#include <QLineEdit>
#include <QTextEdit>

#include <functional>

// Flags of FindTextFrom.
enum : int {
    frDown = 1,       // search towards the end
    frWholeWord = 2,
    frMatchCase = 4,
};

class TWideRichEdit : public QTextEdit, public IEditInterface, public IUndoInterface, public IFindInterface {
    Q_OBJECT
public:
    explicit TWideRichEdit(QWidget *Parent = nullptr);

    // Read-only text keeps a caret that the keyboard moves, so a screen reader can walk it.
    void SetReadOnly(bool ReadOnly);

    bool HasSelection() const;

    // IEditInterface
    bool CanCopy() const override;
    void Copy() override;
    bool CanCut() const override;
    void Cut() override;
    bool CanPaste() const override;
    void Paste() override;
    bool CanDelete() const override;
    void Delete() override;
    bool CanSelectAll() const override;
    void SelectAll() override;

    // IUndoInterface
    bool CanUndo() const override;
    void Undo() override;
    bool CanRedo() const override;
    void Redo() override;

    // IFindInterface: the plain control has no find dialog (TFindRichEdit adds one).
    void Find() override {}
    bool CanFind() const override { return false; }
    void SearchAgain() override {}

    // The position where Text occurs between Start and Start + Length (frDown) or
    // Start - Length and Start (upwards; the match ends at Start at the latest); a Length below 1
    // searches to the end (or the start). -1 when not found.
    int FindTextFrom(const QString &Text, int Start, int Options, int Length) const;
    // Searches down from the end of the selection; selects what it found (scrolled into view).
    bool FindNextText(const QString &Text);
    // Anchor at Start, caret at End.
    void SetSelection(int Start, int End, bool Scroll);
    // The text between two positions, line breaks as "\n".
    QString GetTextRange(int Start, int End) const;
    // The word the caret stands in or beside (delimiters by IsDelimiterChar).
    QString GetWordAtCaret() const;

protected:
    void focusInEvent(QFocusEvent *Event) override;

private:
    void SelectionMoved();
};

// A single-line edit: text set or pasted with several lines keeps only its first line.
class TWideEdit : public QLineEdit, public IEditInterface, public IUndoInterface {
    Q_OBJECT
public:
    explicit TWideEdit(QWidget *Parent = nullptr);

    // S up to, not including, the first NUL, LF or CR.
    static QString FirstLine(const QString &S);

    QString Text() const { return text(); }
    // Stores the first line of Text.
    void SetText(const QString &Text);
    // The clipboard's first line replaces the selection; the caret follows it.
    void PasteFirstLine();

    // IEditInterface
    bool CanCopy() const override;
    void Copy() override { copy(); }
    bool CanCut() const override;
    void Cut() override { cut(); }
    bool CanPaste() const override;
    void Paste() override;
    bool CanDelete() const override;
    void Delete() override { del(); }
    bool CanSelectAll() const override { return !text().isEmpty(); }
    void SelectAll() override { selectAll(); }

    // IUndoInterface
    bool CanUndo() const override { return isUndoAvailable() && !isReadOnly(); }
    void Undo() override { undo(); }
    bool CanRedo() const override { return isRedoAvailable() && !isReadOnly(); }
    void Redo() override { redo(); }

protected:
    void keyPressEvent(QKeyEvent *Event) override;
    void contextMenuEvent(QContextMenuEvent *Event) override;
    void dropEvent(QDropEvent *Event) override;
    // The selection stays while a menu of the menu bar is worked from the keyboard, as it does
    // for a popup menu: the Edit menu's commands are for it.
    void focusOutEvent(QFocusEvent *Event) override;
    // Inserts text typed, pasted or dropped; descendants refuse what they cannot hold.
    virtual void InsertText(const QString &Text);

private:
    void KeepFirstLine();
    bool FTrimming = false;
};
