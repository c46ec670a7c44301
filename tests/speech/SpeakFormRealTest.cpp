// The read-aloud window end to end with the installed espeak-ng engine: a real Maildir, the
// engine's own threads, the program's WAV and MP3 writers; the speakers are a null player, so
// no sound card is needed.
#include <gmime/gmime.h>
#include "speech/DeleteBrowserForms.h"

#include "speech/SpeakForms.h"

#include "WavCheck.h"
#include "applib/FileUtils.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "mailviews/MailViewsFixture.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "speech/NullPcmPlayer.h"
#include "speech/SpeechOptions.h"
#include "speech/VoxtrailOptions.h"
#include "store/OEItems.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using testenv::waitUntil;

namespace {

void DeleteForms() { testenv::DeleteBrowserForms(); }

class SpeakFormReal : public TMailViewsTest {
protected:
    // OptionsPath is pointed at the temporary folder, ending in a slash, and the null player is
    // installed before CreateOptions runs.
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        ASSERT_TRUE(OptionsDir.isValid());
        TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"), OptionsDir.path() + u'/');
        Pcm = TNullPcmClock::Install();
        ASSERT_NE(CreateOptions(&TVoxtrailOptions::staticMetaObject), nullptr);
        Engines = SpeechOptions();
        // An English voice of espeak-ng (the older interface).
        for (const QString &name : Engines->GetEngineNames())
            if (Engines->EngineKindOf(name) == TMultiSapiEngines::ekSapi4 && name.startsWith(QLatin1String("English")))
                if (Engine.isEmpty() || name == QLatin1String("English (Great Britain)"))
                    Engine = name;
        // Engine is the first older-interface voice whose name starts with English, replaced by
        // English (Great Britain) whenever that voice is listed; with none, the test is skipped
        // and TearDown still runs.
        if (Engine.isEmpty())
            GTEST_SKIP() << "no English espeak-ng voice is installed";
        Engines->SetEngineName(Engine);
        TOEFolders F;
        Inbox = F.OEFindSpecialFolder(sfInbox);
        const QString bodies[] = {
            QStringLiteral("Short one."),
            QStringLiteral("A somewhat longer body, with a second clause to read."),
            QStringLiteral("The longest body of the three: it goes on for a while, sentence after sentence, "
                           "so that the file it makes is clearly the largest of them all."),
        };
        // For i = 0 the message is S1, dated 10:09, with the shortest body; S2 and S3 get 10:08
        // and 10:07 and longer bodies.
        for (int i = 0; i < 3; ++i)
            Save(F, Inbox, QStringLiteral("From: Alice <alice@example.org>\nTo: Bob <bob@example.org>\nSubject: S%1\n"
                                          "Date: Mon, 1 Jan 2024 10:0%2:00 +0000\n\n%3\n")
                               .arg(i + 1)
                               .arg(9 - i)  // the list shows the newest first: the first body on top
                               .arg(bodies[i])
                               .toUtf8());
    }
    void TearDown() override
    {
        DeleteForms();
        FreeGlobalObjects();
        SetPcmPlayerFactory({});
        TMailViewsTest::TearDown();
    }
    // Reads the folder to files in Folder until the finished box came.
    QStringList ReadAll(TMultiSapiEngines::TDestSpeech Dest, const QString &Folder)
    {
        // The window is created and deleted here; the wait needs loading to have finished and all
        // three rows to be listed.
        auto *form = new TSpeakForm;
        form->SetShowEditor(true);
        form->OeItems()->GoToInbox();
        EXPECT_TRUE(waitUntil([&] { return !form->OeItems()->Loading() && form->ListView()->ItemCount() == 3; }));
        // With every field off only the bodies are spoken, one file per message.
        SetAllFieldsOff();
        Engines->SetDestSpeech(Dest);
        Engines->SetDestPath(Folder);
        QStringList boxes;
        // Every box is answered OK and its text kept; the runner that was in place before is put
        // back once the wait ends.
        const TBoxRunner old = SetBoxRunner([&](TTntMessageForm &Box) {
            boxes << Box.Text();
            return int(mrOk);
        });
        form->ListView()->SetItemIndex(0);
        form->AStartSpeakExecute();
        // The real engine is given up to two minutes, and the first box to appear ends the wait.
        EXPECT_TRUE(waitUntil([&] { return !boxes.isEmpty(); }, 120000));
        SetBoxRunner(old);
        EXPECT_FALSE(SpeakReading());
        delete form;
        return boxes;
    }
    void SetAllFieldsOff()
    {
        Engines->SetFromAddr(TSpeechOptions::aoNone);
        Engines->SetToAddr(TSpeechOptions::aoNone);
        Engines->SetDate(false);
        Engines->SetSubj(TSpeechOptions::soNever);
        Engines->SetMesgNumber(false);
    }

    // This folder is removed with the fixture, along with whatever options were saved in it.
    QTemporaryDir OptionsDir;
    std::shared_ptr<TNullPcmClock> Pcm;
    TSpeechOptions *Engines = nullptr;
    QString Engine;
    TFolderId Inbox = 0;
};

QStringList Numbered(const char *Ext)
{
    QStringList names;
    for (int i = 1; i <= 3; ++i)
        names << QStringLiteral("qbymesg%1.%2").arg(i, 4, 10, QLatin1Char('0')).arg(QLatin1String(Ext));
    return names;
}

} // namespace

// Three messages to WAV: three valid files, longer for longer texts.
TEST_F(SpeakFormReal, ThreeMessagesToWavFiles)
{
    QTemporaryDir dir;
    const QStringList boxes = ReadAll(TMultiSapiEngines::dsWav, dir.path());
    // Exactly one box is expected: the finished text with a count of 3.
    EXPECT_EQ(boxes, QStringList{LangFormat(QStringLiteral("DestSpeechDlg"), QStringLiteral("Mp3Finished"), {3})});
    ASSERT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), Numbered("wav"));
    qint64 previous = 0;
    for (const QString &name : Numbered("wav")) {
        const TWavInfo info = ReadWithPythonWave(dir.filePath(name));
        ASSERT_TRUE(info.Read) << name.toStdString() << ": " << info.Output.toStdString();
        // Frames must grow from file to file, following the bodies' lengths from S1 to S3.
        EXPECT_GT(info.Frames, previous) << name.toStdString();
        previous = info.Frames;
    }
}

// Three messages to MP3: three files that an MP3 decoder reads.
TEST_F(SpeakFormReal, ThreeMessagesToMp3Files)
{
    // The decoder is used only to check the files; without it the test is skipped.
    const QString lame = QStandardPaths::findExecutable(QStringLiteral("lame"));
    if (lame.isEmpty())
        GTEST_SKIP() << "lame (the decoder used to check the files) is not installed";
    QTemporaryDir dir;
    const QStringList boxes = ReadAll(TMultiSapiEngines::DsMP3, dir.path());
    EXPECT_EQ(boxes.size(), 1);
    ASSERT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), Numbered("mp3"));
    qint64 previous = 0;
    for (const QString &name : Numbered("mp3")) {
        QTemporaryDir out;
        QProcess decode;
        // Each MP3 is decoded to d.wav in its own temporary folder, which is removed at the end of
        // the loop pass, and d.wav is then read as a WAV file.
        decode.start(lame, {QStringLiteral("--quiet"), QStringLiteral("--decode"), dir.filePath(name),
                            out.filePath(QStringLiteral("d.wav"))});
        ASSERT_TRUE(decode.waitForFinished(60000));
        EXPECT_EQ(decode.exitCode(), 0) << name.toStdString();
        const TWavInfo info = ReadWithPythonWave(out.filePath(QStringLiteral("d.wav")));
        ASSERT_TRUE(info.Read) << name.toStdString() << ": " << info.Output.toStdString();
        EXPECT_GT(info.Frames, previous) << name.toStdString();
        previous = info.Frames;
    }
}

// A Flite voice writes WAV files that become MP3 files one after another in the background.
// When the second MP3 cannot be made, the run ends with the reason and the count of complete
// files; the half-made file goes, no later file is written, and none of the voice's temporary
// WAV files stays behind.
TEST_F(SpeakFormReal, AFliteMp3ThatFailsLeavesOnlyTheCompleteFilesItCounts)
{
    // The first newer-interface engine listed is taken, whatever its name.
    QString flite;
    for (const QString &name : Engines->GetEngineNames())
        if (Engines->EngineKindOf(name) == TMultiSapiEngines::ekSapi5 && flite.isEmpty())
            flite = name;
    if (flite.isEmpty())
        GTEST_SKIP() << "no Flite voice";
    Engines->SetEngineName(flite);
    QTemporaryDir dir;
    // A folder that already has the second file's name makes that file impossible to create.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("qbymesg0002.mp3"))); // no file can take its name
    // This lists temporary WAV files named like the outputs, looked for in the program's temporary
    // folder.
    const auto temporaryWavs = [] {
        return QDir(GetTempFolder()).entryList({QStringLiteral("qbymesg*.wav")}, QDir::Files);
    };
    auto *form = new TSpeakForm;
    form->SetShowEditor(true);
    form->OeItems()->GoToInbox();
    ASSERT_TRUE(waitUntil([&] { return !form->OeItems()->Loading() && form->ListView()->ItemCount() == 3; }));
    SetAllFieldsOff();
    Engines->SetDestSpeech(TMultiSapiEngines::DsMP3);
    Engines->SetDestPath(dir.path());
    QStringList boxes;
    const TBoxRunner old = SetBoxRunner([&](TTntMessageForm &Box) {
        boxes << Box.Text();
        // Boxes that name qbymesg0002 get Yes; all others get OK.
        return Box.Text().contains(QLatin1String("qbymesg0002")) ? int(mrYes) : int(mrOk);
    });
    form->ListView()->SetItemIndex(0);
    form->AStartSpeakExecute();
    // The run counts as over once at least two boxes have come and reading has stopped.
    EXPECT_TRUE(waitUntil([&] { return boxes.size() >= 2 && !SpeakReading(); }, 120000));
    // The temporary WAV files may be removed after the run ends, so the test also waits for them
    // to be gone.
    EXPECT_TRUE(waitUntil([&] { return temporaryWavs().isEmpty(); })) << temporaryWavs().join(u' ').toStdString();
    SetBoxRunner(old);
    delete form;
    // Exactly two boxes are expected, the second being the one that ends the run.
    ASSERT_EQ(boxes.size(), 2) << boxes.join(u'|').toStdString();
    EXPECT_TRUE(boxes[1].contains(QLatin1String("qbymesg0002.mp3"))) << boxes[1].toStdString();
    EXPECT_TRUE(boxes[1].contains(QLatin1String("1 message was read completely."))) << boxes[1].toStdString();
    // Only files are listed, so the blocking folder is left out and the first MP3 alone remains.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("qbymesg0001.mp3")});
}
