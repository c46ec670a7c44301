#pragma once
// Dialogs built in code, row by row. A TDialog places each control at the left margin of the
// next row, widens itself when a control needs it, and labels the control with a text of the
// language file (the label is the control's buddy, so a screen reader announces the field by it
// and Alt+letter reaches it). Each control is bound to a property of an object or to a variable
// (OverClasses.h); OK validates every bound control and writes the values back.
//
// The geometry follows the dialog font: the average character width and the character height.
// The arithmetic lives in pure functions over TDialogMetrics so that it is the same everywhere
// and can be checked without a screen.
//
// Also here: TBrowseButton and TShellButton, and TFindRichEdit, a rich edit with a find dialog
// built the same way.
//
//     TDialog dlg(LangText("Sect", "Title"));
//     dlg.AddPropCheck(options, "ShowPreview");
//     dlg.AddPropEdit(options, "Signature");
//     if (dlg.Execute()) ...                  // OK: the values are in options
#include "applib/OverClasses.h"
#include "applib/WRichEdit.h"

#include <QFontMetrics>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QTabWidget;

// ----- layout arithmetic

struct TDialogMetrics {
    int AvgCharWidth = 0;
    int CharHeight = 0;

    int ButtonHeight() const;  // 14/8 of the character height
    static TDialogMetrics Of(const QFontMetrics &Metrics);
};

// The width of a caption on screen, without its mnemonic marks ("&").
int CaptionWidth(const QFontMetrics &Metrics, const QString &Caption);

// A button wide enough for its caption plus four average characters, in whole golden-ratio units
// of the button height; a caption that fills a unit exactly still gets one unit more.
int CalcButtonWidth(const TDialogMetrics &M, int CaptionWidth);
// The client size that holds the rows above RowTop and a row of buttons; a client wider than high
// is made at least 1.62 times as wide as it is high.
QSize FitClientHeight(const TDialogMetrics &M, int RowTop, QSize Client);
// Widens, never narrows, and never beyond the screen.
int GrowClientWidth(int ClientWidth, int Wanted, int ScreenWidth);
// The client width of a dialog captioned with a text CaptionWidth wide.
int CaptionClientWidth(const TDialogMetrics &M, int CaptionWidth, int ClientWidth);
int RowWidth(const TDialogMetrics &M, int ClientWidth);
int RowLeft(const TDialogMetrics &M);

// A label placed where Control stands, and the control moved right of it and stretched to one
// character before the parent's right edge. LabelWidth -1 takes CaptionWidth.
struct TLabelledRow {
    QRect Label;
    QRect Control;
};
TLabelledRow PlaceLabelFor(const TDialogMetrics &M, const QRect &Control, int LabelWidth, int CaptionWidth,
                           int ParentWidth);
// The common label width of several labelled controls: the widest caption.
int CommonLabelWidth(const QList<int> &CaptionWidths);

// OK and Cancel at the bottom right, one average character apart and from the edges.
struct TOkCancelRects {
    QRect Ok;
    QRect Cancel;
};
TOkCancelRects PlaceOkCancel(const TDialogMetrics &M, QSize Client, int OkCaptionWidth, int CancelCaptionWidth);
// The Close button: Left -1 centres it, Top -1 puts it at RowTop (below the rows).
QRect PlaceCloseButton(const TDialogMetrics &M, QSize Client, int RowTop, int CaptionWidth, int Left, int Top);

// ----- storing values

// A control of a dialog that is not one of the bound controls of OverClasses.h but has a value
// to write back when the dialog is accepted implements this; StoreValues calls it.
class IStoreValue {
public:
    virtual ~IStoreValue() = default;
    // Writes the control's value back; may throw (the dialog then shows the error and stays).
    virtual void StoreValue() = 0;
};

// ----- buttons

class TDialog;

// A button that fills an edit with a chosen folder (or file).
class TBrowseButton : public QPushButton {
    Q_OBJECT
public:
    enum TBrowseKind { bkFolder, bkFile };
    TBrowseButton(QLineEdit *Edit, QWidget *Parent);

    QLineEdit *Edit() const { return FEdit; }
    TBrowseKind Kind() const { return FKind; }
    void SetKind(TBrowseKind Kind) { FKind = Kind; }
    // For files: the keys of language section "FileExt" that make the filter (all of them when
    // empty).
    QStringList FilterKeys;

private:
    QPointer<QLineEdit> FEdit;
    TBrowseKind FKind = bkFolder;
};

// A button that opens ShellStr (a file or an address) with its associated program.
class TShellButton : public QPushButton {
    Q_OBJECT
public:
    TShellButton(const QString &Caption, const QString &ShellStr, QWidget *Parent);
    QString ShellStr() const { return FShellStr; }
    void SetShellStr(const QString &S) { FShellStr = S; }

private:
    QString FShellStr;
};

// What the browse buttons ask the user; tests put in their own. A chooser answers an empty text
// when the user cancelled.
struct TBrowseChoosers {
    std::function<QString(QWidget *Parent, const QString &Title, const QString &Start, const QString &Filter)> File;
    std::function<QString(QWidget *Parent, const QString &Start)> Folder;
};
// Replaces the choosers (empty members restore the file dialogs); returns the previous ones.
TBrowseChoosers SetBrowseChoosers(TBrowseChoosers Choosers);

// ----- the dialog

// What shows a dialog modally and answers its result (QDialog::Accepted or Rejected). The default
// runs it (exec); tests put in a runner that fills and answers it without a modal loop. An empty
// runner restores the default; the previous one is returned.
using TDialogRunner = std::function<int(TDialog &Dialog)>;
TDialogRunner SetDialogRunner(TDialogRunner Runner);

class TDialog : public TVistaForm {
    Q_OBJECT
public:
    // An empty dialog, ten average characters wide; it becomes the current dialog.
    explicit TDialog(QWidget *Parent = nullptr);
    // Captioned: as wide as the caption needs (then twice that).
    explicit TDialog(const QString &Caption, QWidget *Parent = nullptr);
    ~TDialog() override;

    // Caption = the text of Key in the current language section; object name = Key.
    static std::unique_ptr<TDialog> CreateByName(const QString &Key);
    // Caption = numbered text Number of language section Section (-1: the current section).
    static std::unique_ptr<TDialog> CreateByNumber(int Number, int Section = -1);

    // Runs the dialog modally (through the dialog runner); true when it closed with OK.
    bool ShowModal();
    // Adds OK and Cancel, then ShowModal.
    bool Execute();

    // ----- rows (each on the current row of the current container: the dialog or a tab sheet)
    QLabel *AddLabel(int Number);       // below 1: an empty label across the row
    QLabel *AddTextLabel(const QString &Text);
    QLabel *AddKeyLabel(const QString &Key);
    TVarCheck *AddPropCheck(QObject *Obj, const char *PropName);
    TVarCheck *AddVarCheck(bool *Var, const QString &Key);
    // An integer property gets a TIntEdit, which takes only whole numbers.
    TVarEdit *AddPropEdit(QObject *Obj, const char *PropName);
    TVarEdit *AddVarEditById(QString *Text, int Number);
    TVarEdit *AddEdit();
    TVarCombo *AddCombo();
    TVarCombo *AddComboById(int Number);
    TVarCombo *AddPropCombo(QObject *Obj, const char *PropName, int Offset = 0);
    TVarCombo *AddPropHistoryCombo(QObject *Obj, const char *PropName);
    TVarCombo *AddHistoryCombo(QString *Text, const QString &HistoryName, int Number);
    TVarListBox *AddListBoxById(int Number);
    // An enumeration (or Boolean) property; items numbered from FirstNumber in the language
    // section (a negative FirstNumber: keys "<PropName><ordinal>").
    TVarRadio *AddPropRadioGroup(QObject *Obj, const char *PropName, int FirstNumber);
    TVarTrackBar *AddTrackBar();
    TVarTrackBar *AddPropTrackBar(QObject *Obj, const char *PropName);
    // A control of class T labelled with numbered text Number (none for a negative Number).
    template <class T>
    T *AddControlById(int Number)
    {
        auto *control = new T(Container());
        PlaceRow(control, Number < 0 ? QString() : NumberText(Number));
        return control;
    }
    QPushButton *AddButton(const QString &Caption);
    QPushButton *AddNamedButton(const QString &Key);
    TShellButton *AddShellButton(const QString &Caption, const QString &ShellStr);
    // "Browse..." beside Edit; a click chooses a folder (SetKind(bkFile) for a file).
    TBrowseButton *AddBrowseButton(QLineEdit *Edit);
    QTabWidget *AddPageControl();
    // A tab captioned with the text of Key; later rows go onto it.
    QWidget *AddTabSheet(const QString &Key);

    // Puts Control on the current row, labelled with Caption (none when empty), and advances
    // the row. Controls the builders above do not make are placed with it.
    void PlaceRow(QWidget *Control, const QString &Caption);

    // ----- layout
    const TDialogMetrics &Metrics() const { return FMetrics; }
    int RowTop() const { return FRowTop; }
    void SetRowTop(int Top) { FRowTop = Top; }
    QWidget *Container() const;
    int MaxTextWidth(const QStringList &Texts) const;
    void GrowClientWidth(int Width);
    void FitControlWidth(QWidget *Control);
    int RowWidth() const;
    int RowLeft() const;
    QLabel *AddLabelFor(QWidget *Control, const QString &Caption, int LabelWidth = -1);
    QList<QLabel *> AddLabelsFor(const QList<QWidget *> &Controls, const QStringList &Captions);
    void AlignBrowseButton(QPushButton *Button, QWidget *Edit);
    void ArrangeColumns(const QList<QList<QWidget *>> &Groups);
    void SetTrackBarRange(TVarTrackBar *TrackBar, int Position, int Min, int Max);
    void FitClientHeight();
    void AddOkCancelButtons();
    QPushButton *AddCloseButton(int Left = -1, int Top = -1);

    QPushButton *OkButton() const { return FOkButton; }
    QPushButton *CancelButton() const { return FCancelButton; }
    QTabWidget *PageControl() const { return FPageControl; }

    // ----- closing
    // Each bound edit, combo box and list box in order; the first invalid one is shown (its tab
    // first) and focused, and false is answered.
    virtual bool Validate();
    // Writes every bound control back (and every control that implements IStoreValue).
    virtual void StoreValues();
    // Keeps the values StoreValues would overwrite (of the bound controls).
    void KeepStoredValues(TValueKeeper &Keeper) const;
    // Validate, then store; only when both succeed is the dialog accepted. A failure to store
    // shows the error and keeps the dialog open.
    virtual void OkClick();
    virtual void BrowseFileClick(TBrowseButton *Button);
    virtual void BrowseFolderClick(TBrowseButton *Button);

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;
    void resizeEvent(QResizeEvent *Event) override;

private:
    enum TAnchor { anStretch, anRight };
    struct TAnchored {
        QPointer<QWidget> Control;
        TAnchor Kind;
        int Margin;  // from the parent's right edge
    };

    void Init();
    QString NumberText(int Number) const;
    QString KeyText(const QString &Key) const;
    int ContainerWidth() const;
    void SetClientSize(QSize Size);
    void Anchor(QWidget *Control, TAnchor Kind);
    void ApplyAnchors(QWidget *Parent);
    void EndPages();
    void WatchContainer(QWidget *W);
    QPushButton *MakeButton(const QString &Caption, const QString &Name);

    TDialogMetrics FMetrics;
    int FRowTop = 0;
    QPointer<QWidget> FSheet;       // the tab sheet rows go onto; null: the dialog itself
    QTabWidget *FPageControl = nullptr;
    QPushButton *FOkButton = nullptr;
    QPushButton *FCancelButton = nullptr;
    std::vector<TAnchored> FAnchors;
};

// The dialog being built: the newest live one (a dialog stops being current when it goes, and
// the one made before it is current again). Null when none lives.
TDialog *CurrentDialog();

// ----- the rich edit with a find dialog

// Flags of the find options (the same bits as FindTextFrom's).
enum : int {
    foFindDown = 1,
    foWholeWord = 2,
    foMatchCase = 4,
};

// The process's find options: an object with the Boolean properties FindDown, WholeWord and
// MatchCase (the program's options object once it exists; a built-in one before).
QObject *FindOptionsObject();
// Null restores the built-in object.
void SetFindOptionsObject(QObject *Options);
int FindOptionFlags(const QObject *Options);

class TFindOptions : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool FindDown MEMBER FindDown)
    Q_PROPERTY(bool WholeWord MEMBER WholeWord)
    Q_PROPERTY(bool MatchCase MEMBER MatchCase)
public:
    using QObject::QObject;
    bool FindDown = true;
    bool WholeWord = false;
    bool MatchCase = false;
};

class TFindRichEdit : public TWideRichEdit {
    Q_OBJECT
public:
    explicit TFindRichEdit(QWidget *Parent = nullptr);

    QString FindText() const { return FFindText; }
    void SetFindText(const QString &Text) { FFindText = Text; }

    // IFindInterface: the dialog (opened with the selected text); search again with the last
    // text, or the dialog when there is none. Both apply while the edit can take the focus and
    // holds text.
    void Find() override;
    bool CanFind() const override;
    void SearchAgain() override;

    // Searches for Text from the selection in the direction of the find options; selects what it
    // found, or says in an information box that it found nothing. True when found.
    bool Search(const QString &Text);
    // The find dialog; true when it closed with OK and a text to find (then searched).
    bool ShowFindDialog(const QString &Initial);

private:
    QString FFindText;
};
