#include "applib/OverClasses.h"

#include "applib/GlobStrings.h"
#include "applib/History.h"
#include "applib/IniProps.h"
#include "applib/MessageBeep.h"
#include "applib/StrConv.h"
#include "applib/WStrUtils.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QButtonGroup>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaEnum>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

void SetHint(QWidget *W, const char *PropName)
{
    const QString hint = GlobStrings().GetHintString(QString::fromLatin1(PropName));
    W->setToolTip(hint);
    W->setAccessibleDescription(hint);
}

EPropertyConvertError ConvertError(const QByteArray &Name)
{
    return EPropertyConvertError(QStringLiteral("Invalid property type: ") + QString::fromLatin1(Name));
}

// The text of numbered key Id of the current language section; Fallback when the file lacks it.
QString SectionText(int Id, const QString &Fallback)
{
    TGlobStrings &table = GlobStrings();
    if (table.IndexOfId(Id) < 0)
        return Fallback;
    return table.Get(Id);
}

bool IsIntegerType(const QMetaProperty &Prop)
{
    if (Prop.isEnumType() || Prop.isFlagType())
        return false;
    switch (Prop.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// The index of Value among the enumeration's keys; -1 when none has it.
int EnumIndex(const QMetaEnum &E, int Value)
{
    for (int i = 0; i < E.keyCount(); ++i)
        if (E.value(i) == Value)
            return i;
    return -1;
}

int EnumOrdinal(const QObject *Obj, const QMetaProperty &Prop)
{
    QVariant v = Prop.read(Obj);
    v.convert(QMetaType::fromType<int>());
    return v.toInt();
}

void WriteOrdinal(QObject *Obj, const QMetaProperty &Prop, int Value)
{
    Prop.write(Obj, QVariant(Value));
}

} // namespace

// ----- TVistaForm, TVistaMainForm

TVistaForm::TVistaForm(QWidget *Parent, Qt::WindowFlags Flags) : QDialog(Parent, Flags)
{
}

bool TVistaForm::event(QEvent *Event)
{
    if (Event->type() == QEvent::DeferredDelete)
        return QDialog::event(Event);  // the window is gone when it returns
    const bool result = QDialog::event(Event);
    FormEvent(Event);
    return result;
}

TVistaMainForm::TVistaMainForm(QWidget *Parent, Qt::WindowFlags Flags) : QMainWindow(Parent, Flags)
{
}

bool TVistaMainForm::event(QEvent *Event)
{
    if (Event->type() == QEvent::DeferredDelete)
        return QMainWindow::event(Event);  // the window is gone when it returns
    const bool result = QMainWindow::event(Event);
    FormEvent(Event);
    return result;
}

// ----- TPropBinding

void TPropBinding::Bind(QObject *Obj, const char *PropName)
{
    const int index = Obj ? IndexOfPropertyNoCase(Obj->metaObject(), PropName) : -1;
    if (index < 0)
        throw EPropertyError(QStringLiteral("Property not found: ") + QString::fromLatin1(PropName));
    FObject = Obj;
    FName = Obj->metaObject()->property(index).name();  // as the class spells it
    FIndex = index;
}

QMetaProperty TPropBinding::Property() const
{
    return FObject ? FObject->metaObject()->property(FIndex) : QMetaProperty();
}

QString TPropBinding::Text() const
{
    return IsBound() ? GetPropText(FObject, Property()) : QString();
}

void TPropBinding::SetText(const QString &Text) const
{
    if (IsBound())
        SetPropText(FObject, Property(), Text);
}

void TValueKeeper::Keep(const TPropBinding &Binding)
{
    if (!Binding.IsBound())
        return;
    const QMetaProperty property = Binding.Property();
    FRestores.push_back([Object = QPointer<QObject>(Binding.Object()), property, Value = property.read(Binding.Object())] {
        if (Object)
            property.write(Object, Value);
    });
}

void TValueKeeper::Restore()
{
    for (auto restore = FRestores.rbegin(); restore != FRestores.rend(); ++restore) {
        try {
            (*restore)();
        } catch (...) {
            // A setter that now refuses the value it held before: the others still go back.
        }
    }
    FRestores.clear();
}

// ----- the choice of a drop-down list, heard

// A screen reader is to hear the choice of a drop-down list, with the box and when it changes.
// On Linux Qt names a combo box by its choice and leaves its label to the label's relation; Qt
// 6.4 gives the bus neither the box's value nor a way to read its selection, and tells a change
// only as a change of the box's name, which Orca passes over for a combo box.
// - The description is the current choice (then the tool tip's hint, when there is one): Orca
//   reads it with the box when the box takes the focus. An editable box keeps the hint alone: its
//   text is read as it is typed. The box may be filled with its signals blocked, so it is
//   described again when it shows and when it gets the focus.
// - A change while the box has the focus and its list is closed is told as the focus of the
//   chosen item of that list, which Orca reads out. (A change of description is no use for
//   this: Qt 6.4 sends the object, not the text, with it.) The closed list's current line is kept
//   on the choice: Qt reports a line focused only when it is the list's current one, and a screen
//   reader told of an item that is not focused searches every line of the list for the focus,
//   one call to the program per line, which with a long list stalls its speech for seconds (for
//   minutes on a busy machine).
void DescribeChoice(QComboBox *Combo)
{
    QString text = Combo->isEditable() ? QString() : Combo->currentText();
    const QString hint = Combo->toolTip();
    if (!hint.isEmpty())
        text = text.isEmpty() ? hint : text + QStringLiteral(". ") + hint;
    if (Combo->accessibleDescription() != text)
        Combo->setAccessibleDescription(text);
}

namespace {

void KeepListOnChoice(QComboBox *Combo)
{
    if (Combo->view()->isVisible())
        return;  // an open list moves its own current line
    const QModelIndex chosen =
        Combo->model()->index(Combo->currentIndex(), Combo->modelColumn(), Combo->rootModelIndex());
    if (chosen.isValid())
        Combo->view()->selectionModel()->setCurrentIndex(chosen, QItemSelectionModel::NoUpdate);
}

void AnnounceChoice(QComboBox *Combo)
{
    if (Combo->isEditable() || !Combo->hasFocus() || Combo->currentIndex() < 0 || Combo->view()->isVisible() ||
        !QAccessible::isActive())
        return;
    // The list has one column and no header: its accessible children are its rows.
    QAccessibleEvent event(Combo->view(), QAccessible::Focus);
    event.setChild(Combo->currentIndex());
    QAccessible::updateAccessibility(&event);
}

class TChoiceSpeaker : public QObject {
public:
    explicit TChoiceSpeaker(QComboBox *Combo) : QObject(Combo), FCombo(Combo)
    {
        setObjectName(QString::fromLatin1(kName));
        Combo->installEventFilter(this);
        connect(Combo, &QComboBox::currentIndexChanged, this, [this] {
            KeepListOnChoice(FCombo);
            AnnounceChoice(FCombo);
            DescribeChoice(FCombo);
        });
        DescribeChoice(Combo);
    }
    static constexpr const char *kName = "ChoiceSpeaker";

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Watched == FCombo && (Event->type() == QEvent::Show || Event->type() == QEvent::FocusIn)) {
            KeepListOnChoice(FCombo);
            DescribeChoice(FCombo);
        }
        return false;
    }

private:
    QComboBox *FCombo;
};

} // namespace

void SpeakChoiceOf(QComboBox *Combo)
{
    if (Combo && !Combo->findChild<QObject *>(QString::fromLatin1(TChoiceSpeaker::kName), Qt::FindDirectChildrenOnly))
        new TChoiceSpeaker(Combo);
}

QLabel *LabelFor(QWidget *Control, const QString &Caption)
{
    auto *label = new QLabel(Caption, Control->parentWidget());
    label->setBuddy(Control);
    // Item views do not take their name from a buddy label: name them directly, without the
    // mnemonic marks.
    QString name;
    for (qsizetype i = 0; i < Caption.size(); ++i) {
        if (Caption[i] == u'&' && i + 1 < Caption.size())
            ++i;
        name += Caption[i];
    }
    Control->setAccessibleName(name);
    if (auto *combo = qobject_cast<QComboBox *>(Control))
        SpeakChoiceOf(combo);
    return label;
}

// ----- TVarEdit

TVarEdit::TVarEdit(QWidget *Parent) : TWideEdit(Parent)
{
    connect(this, &QLineEdit::textChanged, this, &TVarEdit::Mirror);
}

void TVarEdit::BindProperty(QObject *Obj, const char *PropName)
{
    FBinding.Bind(Obj, PropName);
    FVar = nullptr;
    SetText(FBinding.Text());
    selectAll();
    SetHint(this, PropName);
}

void TVarEdit::BindVar(QString *Var)
{
    FVar = Var;
    SetText(Var ? *Var : QString());
    selectAll();
}

void TVarEdit::ApplyValue()
{
    if (FBinding.IsBound())
        FBinding.SetText(text());
    else if (FVar)
        *FVar = text();
}

void TVarEdit::KeepStored(TValueKeeper &Keeper) const
{
    Keeper.Keep(FBinding);
    Keeper.Keep(FVar);
}

bool TVarEdit::Validate()
{
    return OnValidate ? OnValidate(text()) : true;
}

void TVarEdit::SetSynthron(TVarEdit *Partner)
{
    if (Partner == this)
        Partner = nullptr;
    if (FSynthron && FSynthron->FSynthron == this)
        FSynthron->FSynthron = nullptr;
    FSynthron = Partner;
    if (Partner) {
        if (Partner->FSynthron && Partner->FSynthron != this)
            Partner->FSynthron->FSynthron = nullptr;
        Partner->FSynthron = this;
    }
}

void TVarEdit::Mirror()
{
    if (!FSynthron || FMirroring)
        return;
    // Both flags are up while the partner changes, so its change does not come back here.
    FMirroring = true;
    FSynthron->FMirroring = true;
    if (FSynthron->text() != text())
        FSynthron->setText(text());
    FSynthron->FMirroring = false;
    FMirroring = false;
}

void TVarEdit::keyPressEvent(QKeyEvent *Event)
{
    if ((Event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        const QString t = text();
        switch (Event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right: {
            if (t.size() <= 2)
                break;
            qsizetype p = cursorPosition();
            if (Event->key() == Qt::Key_Right) {
                while (p < t.size() && !IsDelimiterChar(t[p]))
                    ++p;
                while (p < t.size() && IsDelimiterChar(t[p]))
                    ++p;
            } else {
                while (p > 0 && IsDelimiterChar(t[p - 1]))
                    --p;
                while (p > 0 && !IsDelimiterChar(t[p - 1]))
                    --p;
            }
            setCursorPosition(int(p));
            Event->accept();
            return;
        }
        case Qt::Key_X:
            if (!isReadOnly())
                Cut();
            Event->accept();
            return;
        case Qt::Key_C:
            Copy();
            Event->accept();
            return;
        case Qt::Key_V:
            Paste();
            Event->accept();
            return;
        case Qt::Key_A:
            SelectAll();
            Event->accept();
            return;
        case Qt::Key_Z:
            if (CanUndo())
                Undo();
            Event->accept();
            return;
        default:
            break;
        }
    }
    TWideEdit::keyPressEvent(Event);
}

// ----- TIntEdit

namespace {

// Text is a whole number written the way the edit shows numbers ("-12", not "+12" or "012").
bool IsWholeNumber(const QString &Text, int *Value = nullptr)
{
    bool ok = false;
    const int v = Text.toInt(&ok);
    if (!ok || QString::number(v) != Text)
        return false;
    if (Value)
        *Value = v;
    return true;
}

} // namespace

TIntEdit::TIntEdit(QWidget *Parent) : TVarEdit(Parent)
{
}

void TIntEdit::SetRange(int MinValue, int MaxValue)
{
    FMinValue = MinValue;
    FMaxValue = MaxValue;
}

int TIntEdit::Value() const
{
    return StrToIntDef(text(), FMinValue);
}

void TIntEdit::SetValue(long long Value)
{
    long long lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    if (HasLimits()) {
        lo = std::min(FMinValue, FMaxValue);
        hi = std::max(FMinValue, FMaxValue);
    }
    setText(QString::number(std::clamp(Value, lo, hi)));
}

bool TIntEdit::Validate()
{
    int v = 0;
    if (!IsWholeNumber(text(), &v))
        return false;
    if (HasLimits() && (v < FMinValue || v > FMaxValue))
        return false;
    return TVarEdit::Validate();
}

void TIntEdit::ApplyValue()
{
    // What is stored is always a number within the limits, whatever was typed.
    SetValue(Value());
    TVarEdit::ApplyValue();
}

void TIntEdit::keyPressEvent(QKeyEvent *Event)
{
    const Qt::KeyboardModifiers mods = Event->modifiers() & ~Qt::KeypadModifier;
    if (!(mods & (Qt::ShiftModifier | Qt::ControlModifier)) && !isReadOnly()) {
        const long long page = std::max(10, FMaxValue / 10);
        long long step = 0;
        switch (Event->key()) {
        case Qt::Key_PageUp: step = page; break;
        case Qt::Key_PageDown: step = -page; break;
        case Qt::Key_Up: step = 1; break;
        case Qt::Key_Down: step = -1; break;
        default: break;
        }
        if (step) {
            SetValue(Value() + step);
            selectAll();
            Event->accept();
            return;
        }
    }
    const QString typed = Event->text();
    if (!typed.isEmpty() && typed[0].isPrint() && !(mods & (Qt::ControlModifier | Qt::AltModifier))) {
        // The text as it would be without the selection, and where the character would go.
        QString rest = text();
        int at = cursorPosition();
        if (hasSelectedText()) {
            at = selectionStart();
            rest.remove(at, selectedText().size());
        }
        bool accepted = true;
        for (QChar c : typed) {
            if (c >= u'0' && c <= u'9') {
                // A digit before the minus sign would break the number.
                accepted = accepted && !(at == 0 && rest.startsWith(u'-'));
            } else if (c == u'-') {
                accepted = accepted && FMinValue < 0 && at == 0 && !rest.startsWith(u'-');
            } else {
                accepted = false;
            }
        }
        if (!accepted || isReadOnly()) {
            MessageBeep();
            Event->accept();
            return;
        }
    }
    TVarEdit::keyPressEvent(Event);
}

void TIntEdit::InsertText(const QString &Text)
{
    QString result = text();
    int at = cursorPosition();
    if (hasSelectedText()) {
        at = selectionStart();
        result.remove(at, selectedText().size());
    }
    result.insert(at, Text);
    if (!IsWholeNumber(Text) || !IsWholeNumber(result)) {
        MessageBeep();
        return;
    }
    TVarEdit::InsertText(Text);
}

// ----- TAutoFinishEdit

TAutoFinishEdit::TAutoFinishEdit(QWidget *Parent) : TVarEdit(Parent)
{
}

void TAutoFinishEdit::keyPressEvent(QKeyEvent *Event)
{
    const int key = Event->key();
    if (!isReadOnly() && (key == Qt::Key_Return || key == Qt::Key_Enter) && hasSelectedText()) {
        // Accept the proposal: the caret goes to its end. The key goes on to the dialog.
        setCursorPosition(selectionEnd());
    }
    TVarEdit::keyPressEvent(Event);
    if (isReadOnly() || key == Qt::Key_Backspace || key == Qt::Key_Delete)
        return;
    const QString typed = Event->text();
    if (typed.isEmpty() || !typed[0].isPrint() || (Event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        return;
    const QString t = text();
    if (hasSelectedText() || cursorPosition() != t.size())
        return;
    const qsizetype cut = std::max(t.lastIndexOf(u','), t.lastIndexOf(u';'));
    QString fragment = t.mid(cut + 1);
    while (!fragment.isEmpty() && fragment[0].isSpace())
        fragment.remove(0, 1);
    if (fragment.isEmpty())
        return;
    for (const QString &candidate : Candidates) {
        if (candidate.size() > fragment.size() && candidate.startsWith(fragment, Qt::CaseInsensitive)) {
            const QString rest = candidate.mid(fragment.size());
            insert(rest);
            setSelection(int(t.size()), int(rest.size()));
            return;
        }
    }
}

// ----- TVarCombo

TVarCombo::TVarCombo(QWidget *Parent) : QComboBox(Parent)
{
    SpeakChoiceOf(this);
}

void TVarCombo::BindProperty(QObject *Obj, const char *PropName, int Offset)
{
    FBinding.Bind(Obj, PropName);
    const QMetaProperty prop = FBinding.Property();
    if (prop.isEnumType() && !prop.isFlagType()) {
        clear();
        setEditable(false);
        const QMetaEnum e = prop.enumerator();
        for (int i = 0; i < e.keyCount(); ++i)
            addItem(SectionText(e.value(i) + Offset, QString::fromLatin1(e.key(i))));
        setCurrentIndex(EnumIndex(e, EnumOrdinal(Obj, prop)));
    } else {
        setEditable(true);
        const QString value = FBinding.Text();
        setCurrentIndex(findText(value));
        setEditText(value);
    }
    SetHint(this, PropName);
    DescribeChoice(this);
}

void TVarCombo::BindVar(QString *Text, const QString &History)
{
    FTextVar = Text;
    FHistoryName = History;
    setEditable(true);
    if (!History.isEmpty()) {
        if (THistory *history = GlobalHistory()) {
            clear();
            addItems(history->Items(History));
        }
    }
    setEditText(Text ? *Text : QString());
}

void TVarCombo::BindIndexVar(int *Index)
{
    FIndexVar = Index;
    if (Index && *Index >= 0 && *Index < count())
        setCurrentIndex(*Index);
    else
        setCurrentIndex(-1);
}

void TVarCombo::BindStrings(QStringList *List)
{
    FStrings = List;
    setEditable(true);
    clear();
    if (List)
        addItems(*List);
}

void TVarCombo::ApplyValue()
{
    const QString text = currentText();
    if (FBinding.IsBound()) {
        const QMetaProperty prop = FBinding.Property();
        if (prop.isEnumType() && !prop.isFlagType()) {
            if (currentIndex() >= 0 && currentIndex() < prop.enumerator().keyCount())
                WriteOrdinal(FBinding.Object(), prop, prop.enumerator().value(currentIndex()));
        } else {
            FBinding.SetText(text);
        }
    }
    if (FIndexVar)
        *FIndexVar = currentIndex();
    if (FTextVar)
        *FTextVar = text;
    if (FStrings && !text.isEmpty() && !FStrings->contains(text, Qt::CaseInsensitive))
        FStrings->append(text);
    if (!FHistoryName.isEmpty() && !text.isEmpty())
        if (THistory *history = GlobalHistory())
            history->AddItem(FHistoryName, text);
}

void TVarCombo::KeepStored(TValueKeeper &Keeper) const
{
    Keeper.Keep(FBinding);
    Keeper.Keep(FIndexVar);
    Keeper.Keep(FTextVar);
    Keeper.Keep(FStrings);
}

bool TVarCombo::Validate()
{
    return OnValidate ? OnValidate(currentText()) : true;
}

// ----- TVarCheck

TVarCheck::TVarCheck(QWidget *Parent) : QCheckBox(Parent)
{
    connect(this, &QCheckBox::toggled, this, [this](bool On) {
        if (FLinked)
            FLinked->setEnabled(On);
    });
}

TVarCheck::TVarCheck(const QString &Caption, QWidget *Parent) : TVarCheck(Parent)
{
    setText(Caption);
}

void TVarCheck::BindProperty(QObject *Obj, const char *PropName)
{
    TPropBinding binding;
    binding.Bind(Obj, PropName);
    if (binding.Property().metaType().id() != QMetaType::Bool)
        throw ConvertError(PropName);
    FBinding = binding;
    FVar = nullptr;
    setChecked(binding.Property().read(Obj).toBool());
    SetHint(this, PropName);
}

void TVarCheck::BindVar(bool *Var)
{
    FVar = Var;
    if (Var)
        setChecked(*Var);
}

void TVarCheck::ApplyValue()
{
    if (FBinding.IsBound())
        FBinding.Property().write(FBinding.Object(), isChecked());
    else if (FVar)
        *FVar = isChecked();
}

void TVarCheck::KeepStored(TValueKeeper &Keeper) const
{
    Keeper.Keep(FBinding);
    Keeper.Keep(FVar);
}

void TVarCheck::SetLinkedControl(QWidget *Control)
{
    FLinked = Control;
    if (Control)
        Control->setEnabled(isChecked());
}

// ----- TVarRadio

TVarRadio::TVarRadio(QWidget *Parent) : QGroupBox(Parent), FGroup(new QButtonGroup(this))
{
    new QVBoxLayout(this);
    connect(FGroup, &QButtonGroup::buttonToggled, this, &TVarRadio::KeepTabStopOnChoice);
}

TVarRadio::TVarRadio(const QString &Caption, QWidget *Parent) : TVarRadio(Parent)
{
    setTitle(Caption);
}

void TVarRadio::SetItems(const QStringList &Items)
{
    FItems = Items;
    Build();
}

void TVarRadio::Build()
{
    for (QAbstractButton *b : FGroup->buttons()) {
        FGroup->removeButton(b);
        delete b;
    }
    for (int i = 0; i < FItems.size(); ++i) {
        auto *b = new QRadioButton(FItems[i], this);
        FGroup->addButton(b, i);
        layout()->addWidget(b);
    }
    KeepTabStopOnChoice();
}

// Tab into the group lands on the setting in force, as in every desktop toolkit: only the checked
// button (the first while none is) is a tab stop; the arrows move among the buttons and check
// them. Qt does the same once a button has had the focus, but not before: the first Tab into a
// fresh group landed on its first button, and a screen reader announced a setting not in force.
void TVarRadio::KeepTabStopOnChoice()
{
    const QList<QAbstractButton *> buttons = FGroup->buttons();
    QAbstractButton *stop = FGroup->checkedButton();
    if (!stop && !buttons.isEmpty())
        stop = FGroup->button(0);
    for (QAbstractButton *b : buttons)
        b->setFocusPolicy(b == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

int TVarRadio::ItemIndex() const
{
    return FGroup->checkedId();
}

void TVarRadio::SetItemIndex(int Index)
{
    if (QAbstractButton *b = FGroup->button(Index)) {
        b->setChecked(true);
        return;
    }
    // No item: none checked.
    if (QAbstractButton *b = FGroup->checkedButton()) {
        FGroup->setExclusive(false);
        b->setChecked(false);
        FGroup->setExclusive(true);
    }
}

QRadioButton *TVarRadio::Button(int Index) const
{
    return qobject_cast<QRadioButton *>(FGroup->button(Index));
}

void TVarRadio::BindProperty(QObject *Obj, const char *PropName, int Offset)
{
    TPropBinding binding;
    binding.Bind(Obj, PropName);
    const QMetaProperty prop = binding.Property();
    // A Boolean is a choice of two: False (ordinal 0) and True (ordinal 1).
    const bool boolean = prop.metaType().id() == QMetaType::Bool;
    if (!boolean && (!prop.isEnumType() || prop.isFlagType()))
        throw ConvertError(PropName);
    FBinding = binding;
    FVar = nullptr;
    struct TChoice {
        int Ordinal;
        QString Fallback;
    };
    std::vector<TChoice> choices;
    if (boolean) {
        choices = {{0, QStringLiteral("False")}, {1, QStringLiteral("True")}};
    } else {
        const QMetaEnum e = prop.enumerator();
        for (int i = 0; i < e.keyCount(); ++i)
            choices.push_back({e.value(i), QString::fromLatin1(e.key(i))});
    }
    QStringList items;
    for (const TChoice &c : choices) {
        if (Offset < 0) {
            const QString text = GlobStrings().ValueOf(QString::fromLatin1(PropName) + QString::number(c.Ordinal));
            items << (text.isEmpty() ? c.Fallback : text);
        } else {
            items << SectionText(c.Ordinal + Offset, c.Fallback);
        }
    }
    SetItems(items);
    if (boolean)
        SetItemIndex(prop.read(Obj).toBool() ? 1 : 0);
    else
        SetItemIndex(EnumIndex(prop.enumerator(), EnumOrdinal(Obj, prop)));
}

void TVarRadio::BindVar(int *Var)
{
    FVar = Var;
    if (Var)
        SetItemIndex(*Var);
}

void TVarRadio::ApplyValue()
{
    const int index = ItemIndex();
    if (FBinding.IsBound() && FBinding.Property().metaType().id() == QMetaType::Bool) {
        if (index == 0 || index == 1)
            FBinding.Property().write(FBinding.Object(), index == 1);
    } else if (FBinding.IsBound()) {
        const QMetaEnum e = FBinding.Property().enumerator();
        if (index >= 0 && index < e.keyCount())
            WriteOrdinal(FBinding.Object(), FBinding.Property(), e.value(index));
    } else if (FVar) {
        *FVar = index;
    }
}

void TVarRadio::KeepStored(TValueKeeper &Keeper) const
{
    Keeper.Keep(FBinding);
    Keeper.Keep(FVar);
}

// ----- TVarTrackBar

TVarTrackBar::TVarTrackBar(QWidget *Parent) : QSlider(Qt::Horizontal, Parent)
{
}

void TVarTrackBar::BindProperty(QObject *Obj, const char *PropName)
{
    TPropBinding binding;
    binding.Bind(Obj, PropName);
    if (!IsIntegerType(binding.Property()))
        throw ConvertError(PropName);
    FBinding = binding;
    setValue(binding.Property().read(Obj).toInt());
    SetHint(this, PropName);
}

void TVarTrackBar::ApplyValue()
{
    if (FBinding.IsBound())
        FBinding.Property().write(FBinding.Object(), value());
}

void TVarTrackBar::KeepStored(TValueKeeper &Keeper) const
{
    Keeper.Keep(FBinding);
}

// ----- TVarListBox

TVarListBox::TVarListBox(QWidget *Parent) : QListWidget(Parent)
{
    connect(this, &QListWidget::currentRowChanged, this, [this](int Row) {
        if (FIndexVar)
            *FIndexVar = Row;
    });
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem *Item) {
        if (OnClickItem)
            OnClickItem(this, row(Item));
    });
}

void TVarListBox::BindIndexVar(int *Index)
{
    FIndexVar = nullptr;
    if (Index && *Index >= 0 && *Index < count())
        setCurrentRow(*Index);
    FIndexVar = Index;
}

void TVarListBox::ApplyValue()
{
    if (FIndexVar)
        *FIndexVar = currentRow();
}

void TVarListBox::KeepStored(TValueKeeper &Keeper) const
{
    Keeper.Keep(FIndexVar);
}

bool TVarListBox::Validate()
{
    return OnValidate ? OnValidate(currentItem() ? currentItem()->text() : QString()) : true;
}

void TVarListBox::AnnounceCurrentLine()
{
    if (currentRow() < 0 || !QAccessible::isActive())
        return;
    // A list of one column without a header: its accessible children are its lines.
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(currentRow());
    QAccessible::updateAccessibility(&event);
}

void TVarListBox::focusInEvent(QFocusEvent *Event)
{
    QListWidget::focusInEvent(Event);  // makes the first line current when none was
    // Qt tells screen readers of the line only when the current line changes while the list has
    // the focus, so a list entered by Tab was heard as "list with N items" without its line. The
    // line is told after the list's own focus event, which Qt sends once this handler returns.
    QMetaObject::invokeMethod(this, [this] {
        if (hasFocus())
            AnnounceCurrentLine();
    }, Qt::QueuedConnection);
}

void TVarListBox::keyPressEvent(QKeyEvent *Event)
{
    const int row = currentRow();
    if (row >= 0 && !(Event->modifiers() & ~Qt::KeypadModifier)) {
        const int key = Event->key();
        const bool up = key == Qt::Key_PageUp || key == Qt::Key_Home || key == Qt::Key_Up;
        const bool down = key == Qt::Key_PageDown || key == Qt::Key_End || key == Qt::Key_Down;
        if ((up && row == 0) || (down && row == count() - 1))
            MessageBeep();
    }
    QListWidget::keyPressEvent(Event);
}

// ----- helpers

void ReorderChildren(QWidget *Parent)
{
    QWidget *previous = nullptr;
    for (QObject *o : Parent->children()) {
        auto *w = qobject_cast<QWidget *>(o);
        if (!w || w->isWindow() || w->focusPolicy() == Qt::NoFocus)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

void SetControlsVisible(bool Visible, const QList<QWidget *> &Controls)
{
    for (QWidget *w : Controls)
        if (w)
            w->setVisible(Visible);
}
