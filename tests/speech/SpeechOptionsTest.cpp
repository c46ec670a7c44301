// The speech settings: their section "SpeechOptions", the field switches, and their owner, the
// program's options class.
#include "SettingsFakeEngines.h"

#include "applib/GlobVars.h"
#include "applib/IniProps.h"
#include "platform/Registry.h"
#include "speech/SpeechOptions.h"
#include "speech/VoxtrailOptions.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

TRegistryFile &Reg()
{
    return TRegistryFile::CurrentUser();
}

QString SectionKey()
{
    return kProgramKey + QStringLiteral("\\SpeechOptions");
}

QString Stored(const QString &Name)
{
    return Reg().ReadString(SectionKey(), Name).value_or(QStringLiteral("<missing>"));
}

class SpeechSettings : public ::testing::Test {
protected:
    void SetUp() override { Reg().DeleteKey(kProgramKey); }
    void TearDown() override { Reg().DeleteKey(kProgramKey); }

    // The engines forget what the writer set, so only what was read back can show.
    void ResetEngineValues()
    {
        std::lock_guard lock(Fakes.State->Mutex);
        for (settingsfake::TModeState &m : Fakes.State->Modes) {
            m.Speed = 175;
            m.Pitch = m.MaxPitch ? 50 : 0;
        }
        Fakes.State->Rate = 0;
        Fakes.State->VoicePitch = 0;
    }

    settingsfake::TSettingsFakeEngines Fakes;
    QTemporaryDir Dir;
};

// Every key, enumerations and Booleans by identifier; read back into a fresh object, the engine
// is selected before its speed and pitch are applied (else they would land on no engine or on
// the wrong one), for both kinds of engine.
TEST_F(SpeechSettings, SectionRoundTripKeepsEveryKey)
{
    struct TCase {
        const char *Engine;
        int Speed;
        int Pitch;
    };
    for (const TCase &c : {TCase{"Fake Four", 300, 70}, TCase{"Fake Five", -3, 4}}) {
        SCOPED_TRACE(c.Engine);
        Reg().DeleteKey(kProgramKey);
        const QString folder = Dir.filePath(QStringLiteral("speech"));
        const QString phrase = QStringLiteral("Проверка 1 2 3");
        {
            TSpeechOptions written;
            written.SetEngineName(QString::fromLatin1(c.Engine));
            written.SetSpeed(c.Speed);
            written.SetPitch(c.Pitch);
            written.SetDestSpeech(TMultiSapiEngines::DsMP3);
            written.SetDestPath(folder);
            written.SetTestPhrase(phrase);
            written.SetFromAddr(TSpeechOptions::aoFull);
            written.SetToAddr(TSpeechOptions::aoNone);
            written.SetDate(false);
            written.SetSubj(TSpeechOptions::soChanged);
            written.SetMesgNumber(false);
            written.SetJawsIntegration(true);
            TIniFiler::CreateReg(kProgramKey)->WriteObject(&written);
        }
        const std::map<QString, QString> expected = {
            {"EngineName", QString::fromLatin1(c.Engine)},
            {"Speed", QString::number(c.Speed)},
            {"Pitch", QString::number(c.Pitch)},
            {"DestSpeech", "DsMP3"},
            {"DestPath", folder + "/"},
            {"TestPhrase", phrase},
            {"FromAddr", "aoFull"},
            {"ToAddr", "aoNone"},
            {"Date", "False"},
            {"Subj", "soChanged"},
            {"MesgNumber", "False"},
            {"JawsIntegration", "True"},
        };
        for (const auto &[key, value] : expected)
            EXPECT_EQ(Stored(key), value) << key.toStdString();

        ResetEngineValues();
        TSpeechOptions read;
        TIniFiler::CreateReg(kProgramKey)->ReadObject(&read);
        EXPECT_EQ(read.EngineName(), QString::fromLatin1(c.Engine));
        EXPECT_EQ(read.Speed(), c.Speed);
        EXPECT_EQ(read.Pitch(), c.Pitch);
        EXPECT_EQ(read.DestSpeech(), TMultiSapiEngines::DsMP3);
        EXPECT_EQ(read.DestPath(), folder + "/");
        EXPECT_EQ(read.TestPhrase(), phrase);
        EXPECT_EQ(read.FromAddr(), TSpeechOptions::aoFull);
        EXPECT_EQ(read.ToAddr(), TSpeechOptions::aoNone);
        EXPECT_FALSE(read.Date());
        EXPECT_EQ(read.Subj(), TSpeechOptions::soChanged);
        EXPECT_FALSE(read.MesgNumber());
        EXPECT_TRUE(read.JawsIntegration());
    }
}

TEST_F(SpeechSettings, DefaultsAndFieldSwitches)
{
    TSpeechOptions options;
    EXPECT_EQ(options.FromAddr(), TSpeechOptions::aoRealName);
    EXPECT_EQ(options.ToAddr(), TSpeechOptions::aoRealName);
    EXPECT_TRUE(options.Date());
    EXPECT_EQ(options.Subj(), TSpeechOptions::soAlways);
    EXPECT_TRUE(options.MesgNumber());
    EXPECT_FALSE(options.JawsIntegration());

    // Fields 0..7 with everything on (defaults), then with everything off: the body (6) is
    // always read, numbers outside 1..6 never.
    const bool allOn[] = {false, true, true, true, true, true, true, false};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(options.IsFieldEnabled(k), allOn[k]) << "on, field " << k;
    options.SetMesgNumber(false);
    options.SetFromAddr(TSpeechOptions::aoNone);
    options.SetToAddr(TSpeechOptions::aoNone);
    options.SetDate(false);
    options.SetSubj(TSpeechOptions::soNever);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(options.IsFieldEnabled(k), k == 6) << "off, field " << k;
    // The other non-default choices still read the field.
    options.SetFromAddr(TSpeechOptions::aoFull);
    options.SetSubj(TSpeechOptions::soChanged);
    EXPECT_TRUE(options.IsFieldEnabled(TSpeechOptions::sfFrom));
    EXPECT_TRUE(options.IsFieldEnabled(TSpeechOptions::sfSubject));
}

// The options the program starts with read the speech settings from their own section, save
// them with the rest, and free them at the end.
TEST_F(SpeechSettings, ProgramOptionsOwnTheSpeechSettings)
{
    ASSERT_EQ(Options(), nullptr);
    Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), Dir.filePath(QStringLiteral("options")));
    Reg().WriteString(SectionKey(), QStringLiteral("EngineName"), QStringLiteral("Fake Four"));
    Reg().WriteString(SectionKey(), QStringLiteral("Speed"), QStringLiteral("222"));
    Reg().WriteString(SectionKey(), QStringLiteral("Subj"), QStringLiteral("soNever"));

    auto *options = qobject_cast<TVoxtrailOptions *>(CreateOptions(&TVoxtrailOptions::staticMetaObject));
    ASSERT_NE(options, nullptr);
    TSpeechOptions *speech = SpeechOptions();
    ASSERT_NE(speech, nullptr);
    EXPECT_EQ(options->StoreSpeechOptions(), speech);
    EXPECT_EQ(speech->EngineName(), QStringLiteral("Fake Four"));
    EXPECT_EQ(speech->Speed(), 222);
    EXPECT_EQ(speech->Subj(), TSpeechOptions::soNever);

    speech->SetJawsIntegration(true);
    options->SaveObject(options);
    EXPECT_EQ(Stored(QStringLiteral("JawsIntegration")), QStringLiteral("True"));
    EXPECT_EQ(Stored(QStringLiteral("Subj")), QStringLiteral("soNever"));
    // Not under "Options": a section of its own.
    EXPECT_FALSE(Reg().ReadString(kProgramKey + QStringLiteral("\\Options"), QStringLiteral("JawsIntegration")));

    FreeGlobalObjects();
    EXPECT_EQ(SpeechOptions(), nullptr);
}

} // namespace
