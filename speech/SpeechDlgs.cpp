/*
 * Builds the speech settings dialogs with the dialog builder, binding each control to a property
 * of the settings object, so values reach the object as they are edited. Finish runs the dialog
 * and, on OK, saves the whole object with the program's options. ShowSynthDlg wraps SynthDlg: it
 * snapshots every stored property first, points speech at the speakers for the test phrase, and
 * afterwards stops speech, puts the snapshot back on Cancel, and restores the former destination
 * in every case before saving. RefreshBars keeps the speed and pitch bars in step with the
 * selected engine.
 */
#include "speech/SpeechDlgs.h"

#include "applib/Dialogs.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "browser/TaskForms.h"
#include "speech/SpeechOptions.h"

#include <QLabel>
#include <QMetaProperty>
#include <QSignalBlocker>
#include <QVariant>

#include <utility>
#include <vector>

namespace {

const QString kFieldsToSpeech = QStringLiteral("FieldsToSpeech");
const QString kDestSpeechDlg = QStringLiteral("DestSpeechDlg");
const QString kSynthDlg = QStringLiteral("SynthDlg");
const QString kJaws = QStringLiteral("Jaws");

QString Text(const QString &Key)
{
    return GlobStrings().ValueOf(Key);
}

// OK: the values are in the object; they are saved at once, so a later crash loses nothing.
bool Finish(TDialog &Dialog, QObject &Settings)
{
    // When the dialog is cancelled, nothing is saved and false is returned. Values already written
    // into Settings stay there unless the caller restores them.
    if (!Dialog.Execute())
        return false;
    if (TBaseOptions *options = Options())
        options->SaveObject(&Settings);
    return true;
}

// The stored properties of an object, in declaration order, to be put back as they were.
// Writing them back in that order selects the engine before its speed and pitch.
class TPropertySnapshot {
public:
    explicit TPropertySnapshot(QObject &Obj) : FObject(Obj)
    {
        const QMetaObject *mo = Obj.metaObject();
        // Counting starts after QObject's own properties, so objectName is not captured. Only
        // properties that are readable, writable and stored are kept.
        for (int i = QObject::staticMetaObject.propertyCount(); i < mo->propertyCount(); ++i) {
            const QMetaProperty p = mo->property(i);
            if (p.isReadable() && p.isWritable() && p.isStored())
                FValues.emplace_back(i, p.read(&Obj));
        }
    }
    void Restore() const
    {
        // Indices are resolved again through the meta-object on each Restore.
        for (const auto &[index, value] : FValues)
            FObject.metaObject()->property(index).write(&FObject, value);
    }

private:
    QObject &FObject;
    std::vector<std::pair<int, QVariant>> FValues;
};

// The bars follow the selected engine: its real range and its current values. Kind 2 has a
// fixed -10..10 for both; kind 1 only what the engine can change.
void RefreshBars(TDialog &Dialog, TMultiSapiEngines &Engines, TVarTrackBar *Speed, TVarTrackBar *Pitch)
{
    // The blockers keep the range and value changes below from emitting valueChanged, which would
    // write the bars' values back into the engine.
    const QSignalBlocker speedBlocker(Speed);
    const QSignalBlocker pitchBlocker(Pitch);
    // Kind 2 engines always enable both bars. Kind 1 enables a bar only when the engine reports it
    // can change that value.
    const bool sapi5 = Engines.EngineKind() == TMultiSapiEngines::ekSapi5;
    Speed->setEnabled(sapi5 || Engines.CanSpeed());
    Pitch->setEnabled(sapi5 || Engines.CanPitch());
    if (sapi5) {
        Dialog.SetTrackBarRange(Speed, Engines.Speed(), -10, 10);
        Dialog.SetTrackBarRange(Pitch, Engines.Pitch(), -10, 10);
        return;
    }
    // A disabled bar keeps its previous range and value.
    if (Speed->isEnabled()) {
        const int min = Engines.MinSpeed();
        const int max = Engines.MaxSpeed();
        Dialog.SetTrackBarRange(Speed, Engines.Speed(), min, max);
    }
    if (Pitch->isEnabled()) {
        const int min = Engines.MinPitch();
        const int max = Engines.MaxPitch();
        Dialog.SetTrackBarRange(Pitch, Engines.Pitch(), min, max);
    }
}

} // namespace

bool FieldsToSpeechDlg(QWidget *Parent, TSpeechOptions &Options)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kFieldsToSpeech);
    TDialog dlg(Text(QStringLiteral("Title")), Parent);
    dlg.setObjectName(QStringLiteral("FieldsToSpeechDlg"));
    TVarRadio *from = dlg.AddPropRadioGroup(&Options, "FromAddr", 0);
    TVarRadio *to = dlg.AddPropRadioGroup(&Options, "ToAddr", 0);
    TVarRadio *subject = dlg.AddPropRadioGroup(&Options, "Subj", 3);
    TVarCheck *date = dlg.AddPropCheck(&Options, "Date");
    TVarCheck *number = dlg.AddPropCheck(&Options, "MesgNumber");
    // Two columns: From and To on the left, Subject, Date and the message number on the right.
    dlg.ArrangeColumns({{from, to}, {subject, date, number}});
    return Finish(dlg, Options);
}

bool DestSpeechDlg(QWidget *Parent, TMultiSapiEngines &Engines)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kDestSpeechDlg);
    TDialog dlg(Text(QStringLiteral("Title")), Parent);
    dlg.setObjectName(QStringLiteral("DestSpeechDlg"));
    // Leaves one character height of space above the first row.
    dlg.SetRowTop(dlg.RowTop() + dlg.Metrics().CharHeight);
    dlg.AddPropRadioGroup(&Engines, "DestSpeech", 0);
    TVarEdit *path = dlg.AddPropEdit(&Engines, "DestPath");
    dlg.AddBrowseButton(path);
    // Room for a path of 56 average characters.
    dlg.GrowClientWidth(dlg.width() + 56 * dlg.Metrics().AvgCharWidth - path->width());
    return Finish(dlg, Engines);
}

bool SynthDlg(QWidget *Parent, TMultiSapiEngines &Engines)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kSynthDlg);
    TDialog dlg(Text(QStringLiteral("Title")), Parent);
    dlg.setObjectName(QStringLiteral("SynthDlg"));
    const QString enginesText = Text(QStringLiteral("Engines"));
    const QString testText = Text(QStringLiteral("Test"));
    const QString speedText = Text(QStringLiteral("Speed"));
    const QString pitchText = Text(QStringLiteral("Pitch"));

    TVarCombo *combo = dlg.AddCombo();
    combo->setObjectName(QStringLiteral("Engines"));
    combo->setEditable(false);
    // The label width fits the wider of the two texts.
    dlg.AddLabelFor(combo, enginesText, dlg.MaxTextWidth({enginesText, testText}));

    TVarTrackBar *speed = dlg.AddTrackBar();
    speed->setObjectName(QStringLiteral("Speed"));
    TVarTrackBar *pitch = dlg.AddTrackBar();
    pitch->setObjectName(QStringLiteral("Pitch"));
    const int barLabelWidth = dlg.MaxTextWidth({speedText, pitchText});
    dlg.AddLabelFor(speed, speedText, barLabelWidth);
    dlg.AddLabelFor(pitch, pitchText, barLabelWidth);

    TVarEdit *phrase = dlg.AddEdit();
    phrase->setObjectName(QStringLiteral("TestPhrase"));
    phrase->BindProperty(&Engines, "TestPhrase");
    dlg.AddLabelFor(phrase, Text(QStringLiteral("Phrase")));
    auto *test = new QPushButton(testText, phrase->parentWidget());
    test->setObjectName(QStringLiteral("Test"));
    dlg.AlignBrowseButton(test, phrase);
    QWidget::setTabOrder(phrase, test);
    dlg.GrowClientWidth(dlg.width() + 56 * dlg.Metrics().AvgCharWidth - combo->width());

    {
        // Signals stay blocked while the list is filled. When the current engine's name is not in
        // the list, findText answers -1 and the first item is chosen.
        const QSignalBlocker blocker(combo);
        combo->addItems(Engines.GetEngineNames());
        combo->setCurrentIndex(std::max(0, combo->findText(Engines.EngineName())));
    }
    // With no item (index -1), the engine is left as it is, but the bars are still refreshed.
    auto engineChanged = [&dlg, &Engines, combo, speed, pitch] {
        if (combo->currentIndex() >= 0)
            Engines.SetEngineName(combo->currentText());
        RefreshBars(dlg, Engines, speed, pitch);
    };
    // Runs once before the connections, so that the engine and the bars match the combo when the
    // dialog opens.
    engineChanged();
    QObject::connect(combo, &QComboBox::currentIndexChanged, &dlg, engineChanged);
    // Each move of a bar is applied to the engine at once, so the test phrase sounds as set.
    QObject::connect(speed, &QSlider::valueChanged, &dlg, [&Engines](int Value) { Engines.SetSpeed(Value); });
    QObject::connect(pitch, &QSlider::valueChanged, &dlg, [&Engines](int Value) { Engines.SetPitch(Value); });
    QObject::connect(test, &QPushButton::clicked, &dlg, [&Engines, phrase] { Engines.SpeakTextAsync(phrase->text()); });
    return Finish(dlg, Engines);
}

bool ShowSynthDlg(QWidget *Parent, TMultiSapiEngines &Engines)
{
    // The snapshot is taken before the destination is changed, so Restore puts back the settings
    // as the caller had them.
    const TPropertySnapshot saved(Engines);
    const TMultiSapiEngines::TDestSpeech dest = Engines.DestSpeech();
    // The engine name's setter ignores an empty name, so "none chosen" is put back by hand.
    const bool hadEngine = !Engines.EngineName().isEmpty();
    const auto restore = [&] {
        saved.Restore();
        if (!hadEngine)
            Engines.ClearEngineSelection();
    };
    // The test phrase is for the ears, never for a file.
    Engines.SetDestSpeech(TMultiSapiEngines::dsDefault);
    bool accepted = false;
    try {
        accepted = SynthDlg(Parent, Engines);
    } catch (...) {
        Engines.StopSpeech();
        restore();
        Engines.SetDestSpeech(dest);
        throw;
    }
    // Speech stops before anything is restored, so the test phrase does not go on under the old
    // settings.
    Engines.StopSpeech();
    if (!accepted)
        restore();
    Engines.SetDestSpeech(dest);
    // SynthDlg's Finish already saved while the destination was the speakers. This second save
    // stores the former destination again.
    if (accepted)
        if (TBaseOptions *options = Options())
            options->SaveObject(&Engines);
    return accepted;
}

bool JawsDlg(QWidget *Parent, TSpeechOptions &Options)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kJaws);
    TDialog dlg(Text(QStringLiteral("Title")), Parent);
    dlg.setObjectName(QStringLiteral("JawsDlg"));
    // Widens the dialog by 300 for the wrapped explanation.
    dlg.GrowClientWidth(dlg.width() + 300);
    QLabel *label = dlg.AddKeyLabel(QStringLiteral("Label"));
    label->setWordWrap(true);
    label->resize(dlg.RowWidth(), 4 * dlg.Metrics().CharHeight);
    // The check box starts half a character height below the four-line label.
    dlg.SetRowTop(label->geometry().bottom() + 1 + dlg.Metrics().CharHeight / 2);
    TVarCheck *check = dlg.AddPropCheck(&Options, "JawsIntegration");
    // The label's text becomes the check box's accessible description, so a screen reader
    // announces it with the box.
    check->setAccessibleDescription(label->text());
    return Finish(dlg, Options);
}
