// The speech settings' dialogs over fake engines (nothing sounds), driven without a modal loop.
#include "SettingsFakeEngines.h"

#include "applib/Dialogs.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "browser/GOptions.h"
#include "platform/Registry.h"
#include "speech/SpeechDlgs.h"
#include "speech/SpeechOptions.h"
#include "support/AccessibleName.h"
#include "support/ShortcutCheck.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs every dialog through Steps (shown, without a modal loop) and answers its result.
class TDialogDriver {
public:
    explicit TDialogDriver(std::function<void(TDialog &)> Steps) : FSteps(std::move(Steps))
    {
        FPrevious = SetDialogRunner([this](TDialog &D) {
            Shown << D.objectName();
            D.show();
            QCoreApplication::processEvents();
            FSteps(D);
            QCoreApplication::processEvents();
            if (D.isVisible()) {
                ADD_FAILURE() << D.objectName().toStdString() << " was left open";
                D.reject();
            }
            return D.result();
        });
    }
    ~TDialogDriver() { SetDialogRunner(FPrevious); }
    QStringList Shown;

private:
    std::function<void(TDialog &)> FSteps;
    TDialogRunner FPrevious;
};

template <class T>
T *Child(TDialog &D, const char *Name)
{
    T *w = D.findChild<T *>(QString::fromLatin1(Name));
    EXPECT_NE(w, nullptr) << Name;
    return w;
}

struct TBarState {
    bool Enabled;
    int Min, Max, Value;
    bool operator==(const TBarState &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const TBarState &S)
{
    return Out << (S.Enabled ? "enabled " : "disabled ") << S.Min << ".." << S.Max << " at " << S.Value;
}

TBarState BarState(QSlider *Bar)
{
    return {Bar->isEnabled(), Bar->minimum(), Bar->maximum(), Bar->value()};
}

// The program's options give the dialogs their language file (and a store for OK to save to).
class SpeechDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        TRegistryFile::CurrentUser().DeleteKey(kProgramKey);
        TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"),
                                                 Dir.filePath(QStringLiteral("options")));
        ASSERT_NE(CreateOptions(&TOptions::staticMetaObject), nullptr);
    }
    void TearDown() override
    {
        FreeGlobalObjects();
        TRegistryFile::CurrentUser().DeleteKey(kProgramKey);
    }

    QTemporaryDir Dir;
    settingsfake::TSettingsFakeEngines Fakes;
    TSpeechOptions Engines;
};

// Cancel after choosing other values on two engines puts engine, speed, pitch and the
// destination back; OK keeps the new engine and values. Either way the test phrase went to the
// speakers during the dialog, and the file destination is in force again afterwards.
TEST_F(SpeechDialogs, SynthDlgCancelRestoresEngineSpeedPitchAndDestination)
{
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        Engines.SetEngineName(QStringLiteral("Fake Four"));
        Engines.SetSpeed(200);
        Engines.SetPitch(30);
        Engines.SetDestSpeech(TMultiSapiEngines::dsWav);
        QTemporaryDir dir;
        Engines.SetDestPath(dir.path());
        const QString path = Engines.DestPath();

        TMultiSapiEngines::TDestSpeech during = TMultiSapiEngines::dsWav;
        TDialogDriver driver([&](TDialog &D) {
            during = Engines.DestSpeech();
            auto *combo = Child<QComboBox>(D, "Engines");
            auto *speed = Child<QSlider>(D, "Speed");
            auto *pitch = Child<QSlider>(D, "Pitch");
            ASSERT_TRUE(combo && speed && pitch);
            speed->setValue(400);  // applied at once, to the engine shown
            pitch->setValue(90);
            EXPECT_EQ(Engines.Speed(), 400);
            EXPECT_EQ(Engines.Pitch(), 90);
            combo->setCurrentIndex(combo->findText(QStringLiteral("Fake Five")));
            EXPECT_EQ(Engines.EngineName(), QStringLiteral("Fake Five"));
            speed->setValue(7);
            pitch->setValue(-4);
            Child<QPushButton>(D, "Test")->click();
            if (ok)
                D.OkButton()->click();
            else
                D.reject();
        });
        EXPECT_EQ(ShowSynthDlg(nullptr, Engines), ok);
        EXPECT_EQ(during, TMultiSapiEngines::dsDefault);
        EXPECT_TRUE(Fakes.Spoken().contains(Engines.TestPhrase()));
        EXPECT_EQ(Engines.DestSpeech(), TMultiSapiEngines::dsWav);
        EXPECT_EQ(Engines.DestPath(), path);
        if (ok) {
            EXPECT_EQ(Engines.EngineName(), QStringLiteral("Fake Five"));
            EXPECT_EQ(Engines.Speed(), 7);
            EXPECT_EQ(Engines.Pitch(), -4);
        } else {
            EXPECT_EQ(Engines.EngineName(), QStringLiteral("Fake Four"));
            EXPECT_EQ(Engines.Speed(), 200);
            EXPECT_EQ(Engines.Pitch(), 30);
        }
    }
}

// With engines installed but none chosen, Cancel leaves none chosen, whatever the dialog showed
// or the user picked meanwhile (the engine name's setter alone cannot put an empty name back).
// The voice box is read with its voice (its label says what it is), and each voice chosen by the
// arrows with it.
TEST_F(SpeechDialogs, SynthDlgVoiceBoxIsReadWithItsVoice)
{
    Engines.SetEngineName(QStringLiteral("Fake Five"));
    TDialogDriver driver([&](TDialog &D) {
        auto *combo = Child<QComboBox>(D, "Engines");
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->accessibleDescription(), QStringLiteral("Fake Five"));
        EXPECT_EQ(testenv::AccessibleName(combo), GlobStrings().ReadString(QStringLiteral("SynthDlg"), QStringLiteral("Engines")).remove(u'&'));
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Down);
        ASSERT_NE(combo->currentText(), QStringLiteral("Fake Five"));
        EXPECT_EQ(combo->accessibleDescription(), combo->currentText());
        D.reject();
    });
    EXPECT_FALSE(ShowSynthDlg(nullptr, Engines));
}

TEST_F(SpeechDialogs, SynthDlgCancelKeepsNoEngineChosen)
{
    for (const bool pick : {false, true}) {
        SCOPED_TRACE(pick ? "another engine picked" : "nothing touched");
        ASSERT_TRUE(Engines.EngineName().isEmpty());
        ASSERT_FALSE(Engines.GetEngineNames().isEmpty());
        TDialogDriver driver([&](TDialog &D) {
            auto *combo = Child<QComboBox>(D, "Engines");
            ASSERT_NE(combo, nullptr);
            if (pick)
                combo->setCurrentIndex(combo->findText(QStringLiteral("Fake Five")));
            D.reject();
        });
        EXPECT_FALSE(ShowSynthDlg(nullptr, Engines));
        EXPECT_EQ(Engines.EngineName(), QString());
        EXPECT_EQ(Engines.EngineKind(), TMultiSapiEngines::ekNone);
    }
}

// The bars show the engine's real range and value: the older interface's probed limits (a bar
// the engine cannot use is disabled), the newer one's -10..10 with its kept pitch.
TEST_F(SpeechDialogs, SynthDlgBarsShowTheEnginesRealValues)
{
    struct TCase {
        const char *Engine;
        int Speed, Pitch;
        TBarState SpeedBar, PitchBar;
    };
    const TCase cases[] = {
        {"Fake Four", 210, 35, {true, 80, 450, 210}, {true, 0, 100, 35}},
        {"Fake Flat", 120, 0, {true, 80, 450, 120}, {false, 0, 0, 0}},
        {"Fake Five", -3, 6, {true, -10, 10, -3}, {true, -10, 10, 6}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Engine);
        Engines.SetEngineName(QString::fromLatin1(c.Engine));
        Engines.SetSpeed(c.Speed);
        if (c.PitchBar.Enabled)
            Engines.SetPitch(c.Pitch);
        TDialogDriver driver([&](TDialog &D) {
            auto *combo = Child<QComboBox>(D, "Engines");
            ASSERT_TRUE(combo);
            EXPECT_EQ(combo->currentText(), QString::fromLatin1(c.Engine));
            EXPECT_EQ(combo->count(), 3);
            EXPECT_EQ(combo->itemText(0), QStringLiteral("Fake Five"));  // newer interface first
            EXPECT_EQ(BarState(Child<QSlider>(D, "Speed")), c.SpeedBar);
            const TBarState pitch = BarState(Child<QSlider>(D, "Pitch"));
            EXPECT_EQ(pitch.Enabled, c.PitchBar.Enabled);
            if (c.PitchBar.Enabled) {
                EXPECT_EQ(pitch, c.PitchBar);
            }
            D.reject();
        });
        EXPECT_FALSE(ShowSynthDlg(nullptr, Engines));
        EXPECT_EQ(Engines.Speed(), c.Speed);  // showing the values changed none
    }
}

// Every control that takes the focus has a name a screen reader announces, and no two share a
// key, in each of the four dialogs.
TEST_F(SpeechDialogs, EveryControlIsNamedAndNoKeyClashes)
{
    Engines.SetEngineName(QStringLiteral("Fake Four"));
    TDialogDriver driver([](TDialog &D) {
        int checked = 0;
        for (QWidget *w : D.findChildren<QWidget *>()) {
            if (!w->isVisibleTo(&D) || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
                continue;
            ++checked;
            EXPECT_FALSE(testenv::AccessibleName(w).isEmpty())
                << D.objectName().toStdString() << ": " << w->metaObject()->className() << " "
                << w->objectName().toStdString();
        }
        EXPECT_GT(checked, 2) << D.objectName().toStdString();
        EXPECT_FALSE(D.windowTitle().isEmpty()) << D.objectName().toStdString();
        EXPECT_NO_SHORTCUT_CLASHES(&D);
        D.reject();
    });
    EXPECT_FALSE(FieldsToSpeechDlg(nullptr, Engines));
    EXPECT_FALSE(DestSpeechDlg(nullptr, Engines));
    EXPECT_FALSE(ShowSynthDlg(nullptr, Engines));
    EXPECT_FALSE(JawsDlg(nullptr, Engines));
    EXPECT_EQ(driver.Shown, (QStringList{"FieldsToSpeechDlg", "DestSpeechDlg", "SynthDlg", "JawsDlg"}));
}

// OK writes the chosen values into the settings: the radio groups by their items, the check
// boxes, the folder picked with the browse button (stored with its trailing "/").
TEST_F(SpeechDialogs, OkStoresTheChosenValues)
{
    QTemporaryDir dir;
    const TBrowseChoosers previous = SetBrowseChoosers({nullptr, [&](QWidget *, const QString &) { return dir.path(); }});
    TDialogDriver driver([](TDialog &D) {
        if (D.objectName() == "FieldsToSpeechDlg") {
            Child<TVarRadio>(D, "FromAddr")->Button(2)->click();
            Child<TVarRadio>(D, "ToAddr")->Button(0)->click();
            Child<TVarRadio>(D, "Subj")->Button(2)->click();
            Child<QCheckBox>(D, "Date")->click();
        } else if (D.objectName() == "DestSpeechDlg") {
            Child<TVarRadio>(D, "DestSpeech")->Button(1)->click();
            Child<QPushButton>(D, "BrowseButton")->click();
        } else if (D.objectName() == "JawsDlg") {
            Child<QCheckBox>(D, "JawsIntegration")->click();
        }
        D.OkButton()->click();
    });
    EXPECT_TRUE(FieldsToSpeechDlg(nullptr, Engines));
    EXPECT_TRUE(DestSpeechDlg(nullptr, Engines));
    EXPECT_TRUE(JawsDlg(nullptr, Engines));
    SetBrowseChoosers(previous);
    EXPECT_EQ(Engines.FromAddr(), TSpeechOptions::aoFull);
    EXPECT_EQ(Engines.ToAddr(), TSpeechOptions::aoNone);
    EXPECT_EQ(Engines.Subj(), TSpeechOptions::soChanged);
    EXPECT_FALSE(Engines.Date());
    EXPECT_TRUE(Engines.MesgNumber());
    EXPECT_EQ(Engines.DestSpeech(), TMultiSapiEngines::dsWav);
    EXPECT_EQ(Engines.DestPath(), dir.path() + "/");
    EXPECT_TRUE(Engines.JawsIntegration());
}

} // namespace
