#pragma once
// The base of the program's forms, and the controls with which code-built dialogs edit options.
// Each control is bound either to a property of an object (Q_PROPERTY, read and written as the
// settings store them: IniProps.h) or to a plain variable, and writes its value back with
// ApplyValue when the dialog is accepted. A control bound to a property shows the language
// file's "Hint" text of that property as its tool tip and accessible description.
//
// Every control needs an accessible name: check boxes and radio groups carry their own caption;
// other controls get a label made with LabelFor (its buddy), whose text screen readers announce
// as the control's name.
#include "applib/ActsEdit.h"
#include "applib/WRichEdit.h"
#include "platform/Exceptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QListWidget>
#include <QMainWindow>
#include <QMetaProperty>
#include <QPointer>
#include <QSlider>
#include <QStringList>

#include <functional>
#include <vector>

class QButtonGroup;
class QLabel;
class QRadioButton;

// A property that a control is bound to has a type the control cannot show.
class EPropertyConvertError : public EVoxtrailError {
public:
    using EVoxtrailError::EVoxtrailError;
};

// The base of the program's dialogs: a QDialog (Escape rejects and hides it) with the shortcut
// table and the update pass that every window has (TFormActions).
class TVistaForm : public QDialog, public TFormActions {
    Q_OBJECT
public:
    explicit TVistaForm(QWidget *Parent = nullptr, Qt::WindowFlags Flags = Qt::WindowFlags());

protected:
    bool event(QEvent *Event) override;
};

// The base of the task windows (the windows a user works in): a QMainWindow, which screen
// readers announce as a frame. Escape does not hide it, and it goes only through a close, so its
// closeEvent always runs. It shares the shortcut table and the update pass with the dialogs.
class TVistaMainForm : public QMainWindow, public TFormActions {
    Q_OBJECT
public:
    explicit TVistaMainForm(QWidget *Parent = nullptr, Qt::WindowFlags Flags = Qt::WindowFlags());

protected:
    bool event(QEvent *Event) override;
};

// A property of an object, found by name.
class TPropBinding {
public:
    // EPropertyError "Property not found" when Obj has no property PropName.
    void Bind(QObject *Obj, const char *PropName);
    bool IsBound() const { return !FObject.isNull() && FIndex >= 0; }
    QObject *Object() const { return FObject; }
    QMetaProperty Property() const;
    const QByteArray &Name() const { return FName; }
    QString Text() const;                 // the settings text of the value
    void SetText(const QString &Text) const;

private:
    QPointer<QObject> FObject;
    QByteArray FName;
    int FIndex = -1;
};

// The values bound controls are about to overwrite, kept so that a store that fails half-way
// (a setter refusing its value) can be undone and Cancel leaves everything as it was.
class TValueKeeper {
public:
    void Keep(const TPropBinding &Binding);
    template <class T> void Keep(T *Var)
    {
        if (Var)
            FRestores.push_back([Var, Value = *Var] { *Var = Value; });
    }
    // Puts every kept value back, the last kept first.
    void Restore();

private:
    std::vector<std::function<void()>> FRestores;
};

// A label for Control, placed in the same parent; it names the control for screen readers and
// its mnemonic moves the focus there. A drop-down list is also made to speak its choice
// (SpeakChoiceOf).
QLabel *LabelFor(QWidget *Control, const QString &Caption);

// Makes a screen reader hear Combo's choice: with the box when it takes the focus, and at each
// change made while it has the focus (every TVarCombo does this). Repeated calls do nothing.
void SpeakChoiceOf(QComboBox *Combo);
// Sets Combo's accessible description to its choice (none for an editable box), then its tool
// tip's hint.
void DescribeChoice(QComboBox *Combo);

// ----- edits

class TVarEdit : public TWideEdit {
    Q_OBJECT
public:
    explicit TVarEdit(QWidget *Parent = nullptr);

    // Shows the property's text, all selected.
    void BindProperty(QObject *Obj, const char *PropName);
    void BindVar(QString *Var);
    virtual void ApplyValue();
    // Keeps what ApplyValue would overwrite.
    void KeepStored(TValueKeeper &Keeper) const;
    // OnValidate(Text) when set, else true.
    virtual bool Validate();
    std::function<bool(const QString &Text)> OnValidate;

    // A partner edit that shows the same text: typing in either changes both. Setting it links
    // both edits to each other.
    TVarEdit *Synthron() const { return FSynthron; }
    void SetSynthron(TVarEdit *Partner);

protected:
    // Ctrl with Left and Right moves by words; Ctrl with X, C, V, A and Z cuts, copies, pastes,
    // selects all and undoes.
    void keyPressEvent(QKeyEvent *Event) override;

    TPropBinding FBinding;
    QString *FVar = nullptr;

private:
    void Mirror();
    QPointer<TVarEdit> FSynthron;
    bool FMirroring = false;
};

// An edit for a whole number between MinValue and MaxValue (no limit when both are equal).
class TIntEdit : public TVarEdit {
    Q_OBJECT
public:
    explicit TIntEdit(QWidget *Parent = nullptr);

    int MinValue() const { return FMinValue; }
    int MaxValue() const { return FMaxValue; }
    void SetRange(int MinValue, int MaxValue);
    bool HasLimits() const { return FMinValue != FMaxValue; }

    // The text's number; MinValue when the text is not one.
    int Value() const;
    // Shows Value, kept within the limits.
    void SetValue(long long Value);

    // A whole number in decimal within the limits (and OnValidate, when set).
    bool Validate() override;
    // Stores the value, kept within the limits.
    void ApplyValue() override;

protected:
    // Page Up / Page Down add / take max(10, MaxValue / 10), Up / Down one; typed characters
    // other than digits (and a leading "-" where negative numbers are allowed) are refused with
    // a beep.
    void keyPressEvent(QKeyEvent *Event) override;
    // Only text that leaves a whole number is pasted or dropped.
    void InsertText(const QString &Text) override;

private:
    int FMinValue = 0;
    int FMaxValue = 0;
};

// An edit that completes what is typed from Candidates: after the last "," or ";" the first
// candidate beginning with the typed fragment (without regard to case) is proposed, its rest
// appended and selected. Backspace and Delete take the proposal away; Enter accepts it.
class TAutoFinishEdit : public TVarEdit {
    Q_OBJECT
public:
    explicit TAutoFinishEdit(QWidget *Parent = nullptr);
    QStringList Candidates;

protected:
    void keyPressEvent(QKeyEvent *Event) override;
};

// ----- lists, combo boxes, check boxes, radio groups, track bars

class TVarCombo : public QComboBox {
    Q_OBJECT
public:
    explicit TVarCombo(QWidget *Parent = nullptr);

    // An enumeration property makes a drop-down list of the current language section's numbered
    // texts (ordinal + Offset), with the property's value selected; any other property an
    // editable box showing its text.
    void BindProperty(QObject *Obj, const char *PropName, int Offset = 0);
    // An editable box for a text; with a history name its items are that history list.
    void BindVar(QString *Text, const QString &History = QString());
    // The item index; an index outside the items selects nothing.
    void BindIndexVar(int *Index);
    // The items are the list's lines; the chosen text is added to it.
    void BindStrings(QStringList *List);

    QString HistoryName() const { return FHistoryName; }
    void SetHistoryName(const QString &Name) { FHistoryName = Name; }

    virtual void ApplyValue();
    // Keeps what ApplyValue would overwrite.
    void KeepStored(TValueKeeper &Keeper) const;
    virtual bool Validate();
    std::function<bool(const QString &Text)> OnValidate;

private:
    TPropBinding FBinding;
    QString *FTextVar = nullptr;
    int *FIndexVar = nullptr;
    QStringList *FStrings = nullptr;
    QString FHistoryName;
};

class TVarCheck : public QCheckBox {
    Q_OBJECT
public:
    explicit TVarCheck(QWidget *Parent = nullptr);
    explicit TVarCheck(const QString &Caption, QWidget *Parent = nullptr);

    // A Boolean property (EPropertyConvertError for another type).
    void BindProperty(QObject *Obj, const char *PropName);
    void BindVar(bool *Var);
    virtual void ApplyValue();
    // Keeps what ApplyValue would overwrite.
    void KeepStored(TValueKeeper &Keeper) const;

    // Enabled exactly while the box is ticked.
    QWidget *LinkedControl() const { return FLinked; }
    void SetLinkedControl(QWidget *Control);

private:
    TPropBinding FBinding;
    bool *FVar = nullptr;
    QPointer<QWidget> FLinked;
};

// A group of radio buttons, one per item; arrow keys move between them.
class TVarRadio : public QGroupBox {
    Q_OBJECT
public:
    explicit TVarRadio(QWidget *Parent = nullptr);
    explicit TVarRadio(const QString &Caption, QWidget *Parent = nullptr);

    QStringList Items() const { return FItems; }
    void SetItems(const QStringList &Items);
    int ItemIndex() const;
    void SetItemIndex(int Index);
    QRadioButton *Button(int Index) const;

    // An enumeration or Boolean property (EPropertyConvertError for another type; a Boolean is
    // the two ordinals False and True). The items are, for a
    // negative Offset, the current section's keys "<PropName><ordinal>", else its numbered keys
    // ordinal + Offset.
    void BindProperty(QObject *Obj, const char *PropName, int Offset = 0);
    void BindVar(int *Var);
    virtual void ApplyValue();
    // Keeps what ApplyValue would overwrite.
    void KeepStored(TValueKeeper &Keeper) const;

private:
    void Build();
    void KeepTabStopOnChoice();
    QStringList FItems;
    QButtonGroup *FGroup;
    TPropBinding FBinding;
    int *FVar = nullptr;
};

class TVarTrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TVarTrackBar(QWidget *Parent = nullptr);
    // An integer property (EPropertyConvertError for another type).
    void BindProperty(QObject *Obj, const char *PropName);
    virtual void ApplyValue();
    // Keeps what ApplyValue would overwrite.
    void KeepStored(TValueKeeper &Keeper) const;

private:
    TPropBinding FBinding;
};

class TVarListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TVarListBox(QWidget *Parent = nullptr);

    // The selected item; written back whenever the selection changes.
    void BindIndexVar(int *Index);
    virtual void ApplyValue();
    // Keeps what ApplyValue would overwrite.
    void KeepStored(TValueKeeper &Keeper) const;
    virtual bool Validate();
    std::function<bool(const QString &Text)> OnValidate;
    // A click on an item.
    std::function<void(TVarListBox *Sender, int Index)> OnClickItem;

    // Tells screen readers that the current line is the focused object: they then read that line
    // rather than the list alone ("list with 5 items").
    void AnnounceCurrentLine();

protected:
    // Moving past either end beeps.
    void keyPressEvent(QKeyEvent *Event) override;
    // The list taking the focus is heard with its current line.
    void focusInEvent(QFocusEvent *Event) override;

private:
    int *FIndexVar = nullptr;
};

// The tab order of Parent's child controls follows the order they were made in.
void ReorderChildren(QWidget *Parent);
void SetControlsVisible(bool Visible, const QList<QWidget *> &Controls);
