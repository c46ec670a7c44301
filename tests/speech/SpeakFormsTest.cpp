// The read-aloud window on a real Maildir in a temporary folder, over an engine that speaks only
// when the test steps it (a virtual clock for its watchdog), with real WAV files written by the
// program's own writers. Boxes and dialogs are answered by runners of the test.
#include <gmime/gmime.h>
#include "speech/DeleteBrowserForms.h"

#include "speech/SpeakForms.h"

#include "SpeechDispatcherServer.h"
#include "WavCheck.h"
#include "applib/Dialogs.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "applib/WRichEdit.h"
#include "browser/BrowserCommands.h"
#include "browser/MEditors.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MailViewsFixture.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "speech/AudioSapi4.h"
#include "speech/JfwApi.h"
#include "speech/NullPcmPlayer.h"
#include "speech/SpeechOptions.h"
#include "speech/VoxtrailOptions.h"
#include "speech/WaveFiles.h"
#include "applib/Streams.h"
#include "store/MesgUtils.h"
#include "store/OEItems.h"
#include "support/ShortcutCheck.h"
#include "support/EventWaits.h"

#include <future>

#include <QAccessible>
#include <QTest>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QToolBar>

#include <gtest/gtest.h>

#include <deque>
#include <optional>

using testenv::waitUntil;

namespace {

void DeleteForms() { testenv::DeleteBrowserForms(); }

// ----- an engine that speaks when the test says so

struct TReaderText {
    QString Text;
    sapi4::ITtsBufNotifySink *Sink;
    sapi4::IAudioDest *Dest;
};

struct TReaderWorld {
    QStringList Modes{QStringLiteral("Fake Reader")};
    std::deque<TReaderText> Queue;
    std::optional<TReaderText> Current;  // started, not finished
    QStringList Spoken;                   // every text given to the engine, in order
    bool Silent = false;                  // takes texts and never answers

    static bool ToFile(const TReaderText &T) { return dynamic_cast<TAudioSapi4 *>(T.Dest) != nullptr; }

    // The next text starts: its start, then each word with 0.05 s of audio.
    bool StartNext()
    {
        if (Current || Queue.empty())
            return false;
        Current = Queue.front();
        Queue.pop_front();
        Current->Sink->TextDataStarted(0);
        if (ToFile(*Current)) {
            Current->Dest->Claim();
            sapi4::TWaveFormat format;
            format.SamplesPerSec = 22050;
            format.AvgBytesPerSec = 44100;
            Current->Dest->WaveFormatSet(&format);
        }
        std::vector<std::int16_t> pcm(1102, 500);
        bool inWord = false;
        for (int i = 0; i < Current->Text.size(); ++i) {
            const bool space = Current->Text[i].isSpace();
            if (!space && !inWord) {
                Current->Sink->WordPosition(0, std::uint32_t(i));
                if (ToFile(*Current))
                    Current->Dest->DataSet(pcm.data(), std::uint32_t(pcm.size() * 2));
            }
            inWord = !space;
        }
        return true;
    }
    void FinishCurrent()
    {
        if (!Current)
            return;
        if (ToFile(*Current))
            Current->Dest->UnClaim();
        Current->Sink->TextDataDone(0, 0);
        Current.reset();
    }
    void Reset()
    {
        Queue.clear();
        if (Current && ToFile(*Current))
            Current->Dest->UnClaim();
        Current.reset();
    }
};

class TReaderAttributes : public sapi4::ITtsAttributes {
public:
    HRESULT SpeedGet(std::uint32_t *Speed) override { *Speed = FSpeed; return sapi4::S_OK; }
    HRESULT SpeedSet(std::uint32_t Speed) override { FSpeed = std::clamp<std::uint32_t>(Speed, 80, 450); return sapi4::S_OK; }
    HRESULT PitchGet(std::uint16_t *Pitch) override { *Pitch = FPitch; return sapi4::S_OK; }
    HRESULT PitchSet(std::uint16_t Pitch) override { FPitch = std::min<std::uint16_t>(Pitch, 100); return sapi4::S_OK; }

private:
    std::uint32_t FSpeed = 175;
    std::uint16_t FPitch = 50;
};

class TReaderCentral : public sapi4::ITtsCentral {
public:
    TReaderCentral(TReaderWorld &World, sapi4::IAudioDest *Dest) : FWorld(World), FDest(Dest) {}
    HRESULT TextData(const QString &Text, std::uint32_t, sapi4::ITtsBufNotifySink *Sink) override
    {
        FWorld.Spoken << Text;
        if (!FWorld.Silent)
            FWorld.Queue.push_back({Text, Sink, FDest});
        return sapi4::S_OK;
    }
    HRESULT AudioReset() override
    {
        FWorld.Reset();
        return sapi4::S_OK;
    }
    HRESULT AudioPause() override { return sapi4::S_OK; }
    HRESULT AudioResume() override { return sapi4::S_OK; }
    sapi4::ITtsAttributes *Attributes() override { return &FAttributes; }

private:
    TReaderWorld &FWorld;
    sapi4::IAudioDest *FDest;
    TReaderAttributes FAttributes;
};

class TReaderEnum : public sapi4::ITtsEnum {
public:
    explicit TReaderEnum(TReaderWorld &World) : FWorld(World) {}
    HRESULT Reset() override { FNext = 0; return sapi4::S_OK; }
    bool Next(sapi4::TTtsModeInfo *Mode) override
    {
        if (FNext >= FWorld.Modes.size())
            return false;
        Mode->ModeId = FWorld.Modes[FNext].toUtf8();
        Mode->ModeName = FWorld.Modes[FNext];
        Mode->Features = sapi4::TTSFEATURE_SPEED | sapi4::TTSFEATURE_PITCH;
        Mode->Interfaces = sapi4::TTSI_ATTRIBUTES;
        ++FNext;
        return true;
    }
    std::unique_ptr<sapi4::ITtsCentral> Select(const QByteArray &, sapi4::IAudioDest *Dest, HRESULT *Result) override
    {
        *Result = sapi4::S_OK;
        return std::make_unique<TReaderCentral>(FWorld, Dest);
    }

private:
    TReaderWorld &FWorld;
    qsizetype FNext = 0;
};

// ----- boxes

// Answers every box by Answer (given the box's text) and keeps the texts.
class TBoxes {
public:
    explicit TBoxes(std::function<int(const QString &)> Answer = {}) : FAnswer(std::move(Answer))
    {
        FOld = SetBoxRunner([this](TTntMessageForm &Box) {
            Texts << Box.Text();
            return FAnswer ? FAnswer(Box.Text()) : int(mrOk);
        });
    }
    ~TBoxes() { SetBoxRunner(FOld); }
    QStringList Texts;

private:
    std::function<int(const QString &)> FAnswer;
    TBoxRunner FOld;
};

QString Lang(const char *Section, const char *Key)
{
    return LangText(QString::fromLatin1(Section), QString::fromLatin1(Key));
}

QString FinishedText(int Count)
{
    return LangFormat(QStringLiteral("DestSpeechDlg"), QStringLiteral("Mp3Finished"), {Count});
}

// ----- the fixture

class SpeakForm : public TMailViewsTest {
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        ASSERT_TRUE(OptionsDir.isValid());
        TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"), OptionsDir.path() + u'/');
        Pcm = TNullPcmClock::Install();
        sapi4::SetTtsEnumFactory([this] { return std::make_unique<TReaderEnum>(World); });
        sapi5::SetSpVoiceFactory([]() -> std::unique_ptr<sapi5::ISpVoice> { return nullptr; });
        ASSERT_NE(CreateOptions(&TVoxtrailOptions::staticMetaObject), nullptr);
        Engines = SpeechOptions();
        ASSERT_NE(Engines, nullptr);
        Engines->SetEngineName(QStringLiteral("Fake Reader"));
        OldClock = SetSpeakFormClock([this] { return ClockMs; });
    }
    void TearDown() override
    {
        DeleteForms();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetSpeakFormClock(OldClock);
        FreeGlobalObjects();
        sapi4::SetTtsEnumFactory(nullptr);
        sapi5::SetSpVoiceFactory(nullptr);
        SetPcmPlayerFactory({});
        TMailViewsTest::TearDown();
    }

    static QByteArray Mail(int I, const QString &Subject, const QString &Body)
    {
        return QStringLiteral("From: Alice Example <alice@example.org>\nTo: Bob Builder <bob@example.org>\n"
                              "Subject: %1\nDate: Mon, 1 Jan 2024 10:%2:00 +0000\nMessage-ID: <m%3@example.org>\n\n%4\n")
            .arg(Subject)
            .arg(59 - I, 2, 10, QLatin1Char('0'))  // the list shows the newest first: message 1 on top
            .arg(I)
            .arg(Body)
            .toUtf8();
    }
    // The Inbox with one message per subject (bodies "Body of message N" unless given).
    void FillInbox(const QStringList &Subjects, const QStringList &Bodies = {})
    {
        TOEFolders F;
        Inbox = F.OEFindSpecialFolder(sfInbox);
        for (int i = 0; i < Subjects.size(); ++i)
            Save(F, Inbox, Mail(i + 1, Subjects[i], i < Bodies.size() ? Bodies[i] : QStringLiteral("Body of message %1").arg(i + 1)));
    }
    void FillInbox(int Count)
    {
        QStringList subjects;
        for (int i = 1; i <= Count; ++i)
            subjects << QStringLiteral("Topic %1").arg(i, 2, 10, QLatin1Char('0'));  // the list sorts by subject
        FillInbox(subjects);
    }
    TSpeakForm *OpenForm()
    {
        auto *form = new TSpeakForm;
        form->SetShowTree(true);
        form->SetShowEditor(true);
        form->OeItems()->GoToInbox();
        form->show();
        const int count = static_cast<int>(Messages(Inbox).size());
        EXPECT_TRUE(waitUntil([&] {
            return !form->OeItems()->Loading() && form->ListView()->ItemCount() == count;
        }));
        return form;
    }
    // The subjects of the list, in list order.
    static QStringList ListSubjects(TSpeakForm *Form)
    {
        QStringList s;
        for (int i = 0; i < Form->OeItems()->Count(); ++i) {
            TSyncItemRef ref(Form->OeItems()->LockItem(i));
            s << static_cast<TMesgItem *>(ref.get())->Subject;
        }
        return s;
    }
    // Lets the posted events arrive, the notices of the files being finished in the background
    // among them.
    void Pump()
    {
        for (int i = 0; i < 6; ++i) {
            Engines->WaitOutputFilesClosed();
            QCoreApplication::sendPostedEvents();
        }
    }
    // Speaks everything the window gives the engine until the run waits for nothing more.
    void RunToEnd(int Limit = 2000)
    {
        Pump();
        for (int i = 0; i < Limit && World.StartNext(); ++i) {
            World.FinishCurrent();
            Pump();
        }
        Pump();
    }
    void UseFiles(TMultiSapiEngines::TDestSpeech Dest, const QString &Folder)
    {
        Engines->SetDestSpeech(Dest);
        Engines->SetDestPath(Folder);
    }
    static QStringList Files(const QString &Folder)
    {
        return QDir(Folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
    // The bodies the engine was given.
    QStringList SpokenBodies() const
    {
        QStringList bodies;
        for (const QString &t : World.Spoken)
            if (t.startsWith(QLatin1String("Body of")))
                bodies << t;
        return bodies;
    }

    QTemporaryDir OptionsDir;
    TReaderWorld World;
    std::shared_ptr<TNullPcmClock> Pcm;
    TSpeechOptions *Engines = nullptr;
    TFolderId Inbox = 0;
    std::int64_t ClockMs = 1000;
    TSpeakClock OldClock;
};

void SetAllFields(TSpeechOptions &O, TSpeechOptions::TAddrOption Addr, bool On)
{
    O.SetFromAddr(Addr);
    O.SetToAddr(Addr);
    O.SetDate(On);
    O.SetSubj(On ? TSpeechOptions::soAlways : TSpeechOptions::soNever);
    O.SetMesgNumber(On);
}

} // namespace

// The fields of each message in order, one engine call each, labelled from the language file
// with one space: everything on (names only, then names and addresses), and everything off
// (the bodies alone).
TEST_F(SpeakForm, FieldsAreSpokenInOrderAsTheOptionsSay)
{
    FillInbox(QStringList{QStringLiteral("Apples"), QStringLiteral("Bananas")});
    TSpeakForm *form = OpenForm();
    ASSERT_EQ(ListSubjects(form), (QStringList{QStringLiteral("Apples"), QStringLiteral("Bananas")}));
    struct TCase {
        const char *Name;
        TSpeechOptions::TAddrOption Addr;
        bool On;
    };
    for (const TCase &c : {TCase{"names", TSpeechOptions::aoRealName, true}, TCase{"full", TSpeechOptions::aoFull, true},
                           TCase{"off", TSpeechOptions::aoNone, false}}) {
        SCOPED_TRACE(c.Name);
        SetAllFields(*Engines, c.Addr, c.On);
        World.Spoken.clear();
        form->ListView()->SetItemIndex(0);
        form->AStartSpeakExecute();
        RunToEnd();
        EXPECT_FALSE(SpeakReading());
        QStringList expected;
        const QStringList subjects{QStringLiteral("Apples"), QStringLiteral("Bananas")};
        for (int n = 1; n <= 2; ++n) {
            if (c.On) {
                expected << QStringLiteral("Message %1").arg(n);
                if (c.Addr == TSpeechOptions::aoFull) {
                    expected << QStringLiteral("From Alice Example alice@example.org")
                             << QStringLiteral("To Bob Builder bob@example.org");
                } else {
                    expected << QStringLiteral("From Alice Example") << QStringLiteral("To Bob Builder");
                }
                const QDateTime date = QDateTime::fromString(QStringLiteral("2024-01-01T10:%1:00Z").arg(59 - n, 2, 10, QLatin1Char('0')), Qt::ISODate);
                expected << QStringLiteral("Date ") + FormatMesgDate(TDateDetails::ddDateAndTime, date.toLocalTime());
                expected << QStringLiteral("Subject ") + subjects[n - 1];
            }
            expected << QStringLiteral("Body of message %1").arg(n);
        }
        EXPECT_EQ(World.Spoken, expected);
    }
}

// "Only when it changes": the reply to the first message keeps the subject unsaid.
TEST_F(SpeakForm, SubjectWhenChangedIsSpokenForTheFirstAndThirdOnly)
{
    FillInbox(QStringList{QStringLiteral("Plans"), QStringLiteral("Re: Plans"), QStringLiteral("Travel")});
    TSpeakForm *form = OpenForm();
    ASSERT_EQ(ListSubjects(form).size(), 3);
    ASSERT_EQ(ListSubjects(form).first(), QStringLiteral("Plans"));
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    Engines->SetSubj(TSpeechOptions::soChanged);
    form->AStartSpeakExecute();
    RunToEnd();
    QStringList subjects;
    for (const QString &t : World.Spoken)
        if (t.startsWith(QLatin1String("Subject ")))
            subjects << t;
    EXPECT_EQ(subjects, (QStringList{QStringLiteral("Subject Plans"), QStringLiteral("Subject Travel")}));
}

// Twelve messages give twelve numbered, valid WAV files; a run from the fifth row numbers its
// files (and its spoken numbers) from 1 again.
// A message with nothing to say (an empty body, the other fields off) still gets its file, a
// short silence: the numbering has no gap and the finished box counts the files there are.
TEST_F(SpeakForm, AMessageWithNothingToSayGetsASilentFile)
{
    FillInbox(QStringList{QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")},
              QStringList{QStringLiteral("Body of message 1"), QString(), QStringLiteral("Body of message 3")});
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    for (const auto dest : {TMultiSapiEngines::dsWav, TMultiSapiEngines::DsMP3}) {
        SCOPED_TRACE(dest == TMultiSapiEngines::dsWav ? "WAV" : "MP3");
        TBoxes boxes;
        QTemporaryDir dir;
        UseFiles(dest, dir.path());
        World.Spoken.clear();
        form->ListView()->SetItemIndex(0);
        form->AStartSpeakExecute();
        RunToEnd();
        EXPECT_EQ(SpokenBodies().size(), 2);
        const QString ext = Engines->OutputExtension();
        QStringList expected;
        for (int i = 1; i <= 3; ++i)
            expected << QStringLiteral("qbymesg%1.%2").arg(i, 4, 10, QLatin1Char('0')).arg(ext);
        EXPECT_EQ(Files(dir.path()), expected);
        if (dest == TMultiSapiEngines::dsWav) {
            const TWavInfo silent = ReadWithPythonWave(dir.filePath(expected[1]));
            ASSERT_TRUE(silent.Read) << silent.Output.toStdString();
            EXPECT_EQ(silent.FrameRate, 22050);
            EXPECT_GT(silent.Frames, 22050 / 10);
        } else {
            EXPECT_GT(QFileInfo(dir.filePath(expected[1])).size(), 400);
        }
        EXPECT_EQ(boxes.Texts, QStringList{FinishedText(3)});
    }
    Engines->SetDestSpeech(TMultiSapiEngines::dsDefault);
}

TEST_F(SpeakForm, FilesAreNumberedFromOneForEveryRun)
{
    FillInbox(12);
    TSpeakForm *form = OpenForm();
    TBoxes boxes;
    QTemporaryDir all, fromFifth;
    UseFiles(TMultiSapiEngines::dsWav, all.path());
    Engines->SetMesgNumber(true);
    form->AStartSpeakExecute();
    RunToEnd();
    QStringList expected;
    for (int i = 1; i <= 12; ++i)
        expected << QStringLiteral("qbymesg%1.wav").arg(i, 4, 10, QLatin1Char('0'));
    EXPECT_EQ(Files(all.path()), expected);
    for (const QString &name : expected) {
        const TWavInfo info = ReadWithPythonWave(all.filePath(name));
        EXPECT_TRUE(info.Read && info.Frames > 0) << name.toStdString() << ": " << info.Output.toStdString();
    }
    EXPECT_EQ(boxes.Texts, QStringList{FinishedText(12)});

    UseFiles(TMultiSapiEngines::dsWav, fromFifth.path());
    World.Spoken.clear();
    form->ListView()->SetItemIndex(4);
    form->AStartSpeakExecute();
    RunToEnd();
    EXPECT_EQ(Files(fromFifth.path()), expected.mid(0, 8));
    ASSERT_FALSE(World.Spoken.isEmpty());
    EXPECT_EQ(World.Spoken.first(), QStringLiteral("Message 1"));
    EXPECT_TRUE(SpokenBodies().startsWith(QStringLiteral("Body of message 5")));
    EXPECT_EQ(boxes.Texts.last(), FinishedText(8));
}

// The overwrite question: Cancel ends the run and leaves the file; No skips the message and
// keeps its number; Yes replaces and asks again for the next file; Yes to all asks no more.
TEST_F(SpeakForm, OverwriteAnswersAsATable)
{
    FillInbox(3);
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    struct TCase {
        const char *Name;
        int Answer;
        int Questions;
        bool SecondKept;     // qbymesg0002.wav still the old file
        bool ThirdWritten;   // qbymesg0003.wav a new WAV
        QStringList Bodies;  // what was read
        bool Finished;       // the finished box came
    };
    const QStringList all{QStringLiteral("Body of message 1"), QStringLiteral("Body of message 2"),
                          QStringLiteral("Body of message 3")};
    const TCase cases[] = {
        {"cancel", mrCancel, 1, true, false, all.mid(0, 1), false},
        {"no", mrIgnore, 2, true, false, {all[0]}, false},
        {"yes", mrYes, 2, false, true, all, true},
        {"yes to all", mrYesToAll, 1, false, true, all, true},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        for (const char *name : {"qbymesg0002.wav", "qbymesg0003.wav"}) {
            QFile old(dir.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old");
        }
        UseFiles(TMultiSapiEngines::dsWav, dir.path());
        World.Spoken.clear();
        int questions = 0;
        TBoxes boxes([&](const QString &Text) {
            if (Text.contains(QLatin1String("qbymesg"))) {
                ++questions;
                return c.Answer;
            }
            return int(mrOk);
        });
        form->ListView()->SetItemIndex(0);
        form->AStartSpeakExecute();
        RunToEnd();
        EXPECT_FALSE(SpeakReading());
        EXPECT_EQ(questions, c.Questions);
        auto contents = [&](const char *Name) {
            QFile f(dir.filePath(QString::fromLatin1(Name)));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        EXPECT_EQ(contents("qbymesg0002.wav") == "old", c.SecondKept);
        EXPECT_EQ(ReadWithPythonWave(dir.filePath(QStringLiteral("qbymesg0003.wav"))).Read, c.ThirdWritten);
        EXPECT_TRUE(ReadWithPythonWave(dir.filePath(QStringLiteral("qbymesg0001.wav"))).Read);
        EXPECT_EQ(World.Spoken, c.Bodies);
        EXPECT_EQ(boxes.Texts.contains(FinishedText(3)), c.Finished);
    }
}

// Stop pressed in another window during the third message's body stops the run of the window
// that owns it: the third file is a complete WAV of what was said, the finished box says 3.
// Closing a third window on the way leaves the run alone.
TEST_F(SpeakForm, StopFromAnyWindowEndsTheOwnersRunWithTheFileClosed)
{
    FillInbox(5);
    TSpeakForm *owner = OpenForm();
    TSpeakForm *other = OpenForm();
    QPointer<TSpeakForm> closing = OpenForm();
    QTemporaryDir dir;
    UseFiles(TMultiSapiEngines::dsWav, dir.path());
    TBoxes boxes;
    owner->AStartSpeakExecute();
    Pump();
    // Up to the start of message 3's body.
    while (!(owner->MesgCounter() == 3 && owner->FieldIndex() == TSpeechOptions::sfBody)) {
        ASSERT_TRUE(World.StartNext());
        World.FinishCurrent();
        Pump();
    }
    ASSERT_TRUE(World.StartNext());
    Pump();
    closing->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closing.isNull());
    EXPECT_EQ(TSpeakForm::ReadingForm(), owner);
    ASSERT_NE(other->SpeakAction(QStringLiteral("AStopSpeak")), nullptr);
    other->SpeakAction(QStringLiteral("AStopSpeak"))->trigger();
    Pump();
    EXPECT_FALSE(SpeakReading());
    EXPECT_FALSE(owner->HoldPreview());
    EXPECT_TRUE(owner->Tree()->isEnabled());
    const QStringList expected{QStringLiteral("qbymesg0001.wav"), QStringLiteral("qbymesg0002.wav"),
                               QStringLiteral("qbymesg0003.wav")};
    EXPECT_EQ(Files(dir.path()), expected);
    const TWavInfo third = ReadWithPythonWave(dir.filePath(expected[2]));
    EXPECT_TRUE(third.Read && third.Frames > 0) << third.Output.toStdString();
    EXPECT_EQ(boxes.Texts, QStringList{FinishedText(3)});
    EXPECT_TRUE(owner->CanStart());
}

// A row selected while reading is neither shown nor read; a message delivered mid-run is not
// read, and no message of the run is skipped or read twice.
TEST_F(SpeakForm, SelectionsAndNewMailDuringARunChangeNothingItReads)
{
    FillInbox(4);
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    form->AStartSpeakExecute();
    Pump();
    const std::uint32_t first = form->ReadingId();
    form->ListView()->SetItemIndex(3);
    Pump();
    EXPECT_EQ(form->ReadingId(), first);
    ASSERT_NE(form->EditorRow(), nullptr);
    EXPECT_EQ(form->EditorRow()->Id(), first);
    EXPECT_EQ(form->QuickEditor()->Subject(), QStringLiteral("Topic 01"));
    // Message 2 is being read when another arrives.
    ASSERT_TRUE(World.StartNext());
    World.FinishCurrent();
    Pump();
    {
        TOEFolders F;
        Save(F, Inbox, Mail(0, QStringLiteral("Arrived"), QStringLiteral("Body of the new one")));
    }
    ASSERT_TRUE(waitUntil([&] { return form->OeItems()->Count() == 5; }));
    RunToEnd();
    EXPECT_FALSE(SpeakReading());
    EXPECT_EQ(World.Spoken, (QStringList{QStringLiteral("Body of message 1"), QStringLiteral("Body of message 2"),
                                         QStringLiteral("Body of message 3"), QStringLiteral("Body of message 4")}));
}

// A start that cannot read says why in the language file's words, and nothing is spoken or
// written: no engine (none chosen, or one not installed), no folder, a folder of blanks, a
// folder that cannot be made.
TEST_F(SpeakForm, StartErrorsSayWhyAndWriteNothing)
{
    FillInbox(2);
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct TCase {
        const char *Name;
        bool Installed;  // an engine is installed at all
        QString Engine;
        TMultiSapiEngines::TDestSpeech Dest;
        QString Path;
        QString Box;
        QString SpeakersError = {};  // the sound server cannot be reached
    };
    const QString uncreatable = dir.filePath(QStringLiteral("file/sub"));
    const TCase cases[] = {
        {"no engine", false, QString(), TMultiSapiEngines::dsDefault, QString(), Lang("SynthDlg", "NoSynth")},
        {"engine not installed", true, QStringLiteral("Gone"), TMultiSapiEngines::dsDefault, QString(), Lang("SynthDlg", "NoSynth")},
        {"no folder", true, QStringLiteral("Fake Reader"), TMultiSapiEngines::dsWav, QString(), Lang("SynthDlg", "DestPathEmpty")},
        {"blank folder", true, QStringLiteral("Fake Reader"), TMultiSapiEngines::DsMP3, QStringLiteral(" \t "),
         Lang("SynthDlg", "DestPathEmpty")},
        {"uncreatable", true, QStringLiteral("Fake Reader"), TMultiSapiEngines::dsWav, uncreatable,
         Lang("SynthDlg", "ErrorDestPath") + uncreatable + u'/'},
        {"no speakers", true, QStringLiteral("Fake Reader"), TMultiSapiEngines::dsDefault, QString(),
         QStringLiteral("No sound server answers."), QStringLiteral("No sound server answers.")},
    };
    int dialogs = 0;
    const TDialogRunner oldRunner = SetDialogRunner([&](TDialog &) {
        ++dialogs;
        return int(QDialog::Rejected);
    });
    const QStringList modes = World.Modes;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Fresh settings for each start (the folder setter keeps an old folder).
        DeleteForms();
        FreeGlobalObjects();
        World.Modes = c.Installed ? modes : QStringList();
        ASSERT_NE(CreateOptions(&TVoxtrailOptions::staticMetaObject), nullptr);
        Engines = SpeechOptions();
        TSpeakForm *form = OpenForm();
        if (!c.Engine.isEmpty())
            Engines->SetEngineName(c.Engine);
        Engines->SetDestSpeech(c.Dest);
        Engines->SetDestPath(c.Path);
        World.Spoken.clear();
        dialogs = 0;
        TBoxes boxes;
        Pcm->SetOpenError(c.SpeakersError);
        form->AStartSpeakExecute();
        Pcm->SetOpenError(QString());
        RunToEnd();
        EXPECT_EQ(boxes.Texts, QStringList{c.Box});
        EXPECT_EQ(dialogs, c.Engine == QLatin1String("Fake Reader") ? 0 : 1);
        EXPECT_FALSE(SpeakReading());
        EXPECT_TRUE(World.Spoken.isEmpty());
        EXPECT_EQ(Files(dir.path()), QStringList{QStringLiteral("file")});
    }
    World.Modes = modes;
    SetDialogRunner(oldRunner);
}

// A field that the pronunciation dictionary empties speaks nothing, and the run goes on with
// the next message (an empty text would never be answered).
TEST_F(SpeakForm, AFieldTheDictionaryEmptiesIsPassedOver)
{
    QTemporaryDir langDir;
    QFile source(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QString withDict = langDir.filePath(QStringLiteral("english.ini"));
    QFile target(withDict);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write(source.readAll() + "\n[Dict]\nplaceholder text=\n");
    target.close();
    GlobStrings().LoadFile(withDict);

    FillInbox(QStringList{QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")},
              QStringList{QStringLiteral("Body of message 1"), QStringLiteral("Placeholder text"), QStringLiteral("Body of message 3")});
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    form->AStartSpeakExecute();
    RunToEnd();
    EXPECT_FALSE(SpeakReading());
    EXPECT_EQ(World.Spoken, (QStringList{QStringLiteral("Body of message 1"), QStringLiteral("Body of message 3")}));
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
}

// The preview's caret follows the spoken word, through a dictionary replacement that made the
// spoken text longer than the text shown.
TEST_F(SpeakForm, TheCaretFollowsTheSpokenWordInThePreviewText)
{
    QTemporaryDir langDir;
    QFile source(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QString withDict = langDir.filePath(QStringLiteral("english.ini"));
    QFile target(withDict);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write(source.readAll() + "\n[Dict]\nDr=Doctor\n");
    target.close();
    GlobStrings().LoadFile(withDict);

    FillInbox(QStringList{QStringLiteral("One")}, QStringList{QStringLiteral("Dr Smith went home")});
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    form->AStartSpeakExecute();
    Pump();
    ASSERT_EQ(World.Spoken, QStringList{QStringLiteral("Doctor Smith went home")});
    ASSERT_TRUE(World.StartNext());  // every word reported; the last one counts
    Pump();
    TWideRichEdit *edit = form->QuickEditor()->BodyEdit();
    EXPECT_EQ(edit->toPlainText().mid(edit->textCursor().position(), 4), QStringLiteral("home"));
    // Each spoken word start, back in the text shown.
    const std::pair<int, const char *> words[] = {{0, "Dr S"}, {7, "Smit"}, {13, "went"}, {18, "home"}};
    for (const auto &[spoken, shown] : words) {
        form->ShowSpeakPosition(spoken);
        EXPECT_EQ(edit->toPlainText().mid(edit->textCursor().position(), 4), QString::fromLatin1(shown)) << spoken;
    }
    World.FinishCurrent();
    Pump();
    EXPECT_FALSE(SpeakReading());
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
}

// In a body of one long paragraph (5 MB) the caret follows the words at the cost of the lines on
// screen: each move with its repaint takes a few milliseconds, not a new layout of the whole
// paragraph (most of a second each).
TEST_F(SpeakForm, TheCaretFollowsWordsInAHugeParagraphCheaply)
{
    QString body;
    while (body.size() < 5000000)
        body += QStringLiteral("word another thing here and more ");
    FillInbox(QStringList{QStringLiteral("Huge")}, QStringList{body});
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    form->AStartSpeakExecute();
    Pump();
    ASSERT_EQ(form->FieldIndex(), TSpeechOptions::sfBody);
    TWideRichEdit *edit = form->QuickEditor()->BodyEdit();
    ASSERT_GT(edit->document()->characterCount(), 5000000);
    form->ShowSpeakPosition(1000000);
    edit->viewport()->repaint();
    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= 20; ++i) {
        form->ShowSpeakPosition(1000000 + 5 * i);
        edit->viewport()->repaint();
    }
    // Before, twenty moves took twenty layouts of 5 MB: a quarter of a minute and more.
    EXPECT_LT(timer.elapsed(), 8000);
    EXPECT_EQ(edit->textCursor().position(), 1000100);
    form->AStopSpeakExecute();
    Pump();
    EXPECT_FALSE(SpeakReading());
}

// Errors while reading end the run with their text and the number of messages done: a file
// that cannot be made, an engine that never answers (the watchdog).
TEST_F(SpeakForm, ErrorsWhileReadingSayWhatAndHowManyWereDone)
{
    FillInbox(3);
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    for (const auto dest : {TMultiSapiEngines::dsWav, TMultiSapiEngines::DsMP3}) {
        SCOPED_TRACE(dest == TMultiSapiEngines::dsWav ? "a WAV file that cannot be made" : "an MP3 file that cannot be made");
        QTemporaryDir dir;
        UseFiles(dest, dir.path());
        const QString ext = Engines->OutputExtension();
        const QString second = QStringLiteral("qbymesg0002.") + ext;
        ASSERT_TRUE(QDir(dir.path()).mkdir(second));  // the destination fails at the second file
        World.Spoken.clear();
        form->ListView()->SetItemIndex(0);
        TBoxes boxes([](const QString &Text) { return Text.contains(QLatin1String("qbymesg")) ? int(mrYes) : int(mrOk); });
        form->AStartSpeakExecute();
        RunToEnd();
        Pump();
        EXPECT_FALSE(SpeakReading());
        ASSERT_EQ(boxes.Texts.size(), 2);
        // The reason as a sentence, then the count in the singular.
        EXPECT_TRUE(boxes.Texts[1].contains(QLatin1String(".\r\n1 message was read completely."))) << boxes.Texts[1].toStdString();
        // The second file fails while it is finished in the background: the third message has
        // been begun by then, and the run stops there (nothing after it is read). Its file is
        // removed, so the files that stay are the one complete file the box counts.
        EXPECT_EQ(World.Spoken.size(), 3);
        EXPECT_EQ(Files(dir.path()), (QStringList{QStringLiteral("qbymesg0001.") + ext, second}));
        EXPECT_TRUE(QFileInfo(QDir(dir.path()).filePath(second)).isDir());
    }
    Engines->SetDestSpeech(TMultiSapiEngines::dsDefault);
    {
        SCOPED_TRACE("an engine that never answers");
        Engines->SetDestSpeech(TMultiSapiEngines::dsDefault);
        World.Spoken.clear();
        World.Silent = true;
        TBoxes boxes;
        form->ListView()->SetItemIndex(0);
        form->AStartSpeakExecute();
        Pump();
        form->WatchdogTick();
        EXPECT_TRUE(SpeakReading());  // not yet
        ClockMs += 61000;
        form->WatchdogTick();
        EXPECT_FALSE(SpeakReading());
        ASSERT_EQ(boxes.Texts.size(), 1);
        EXPECT_TRUE(boxes.Texts[0].contains(QLatin1String("Fake Reader"))) << boxes.Texts[0].toStdString();
        EXPECT_TRUE(boxes.Texts[0].contains(QLatin1String("seconds.\r\n0 messages were read completely."))) << boxes.Texts[0].toStdString();
        World.Silent = false;
    }
}

// A WAV writer whose file fails as it is finished, once the test lets it: a disk that fills up
// while the run has read on.
class TFailingAtClose : public TWaveFile
{
public:
    explicit TFailingAtClose(std::shared_future<void> Gate) : FGate(std::move(Gate)) {}
    ~TFailingAtClose() override { Shutdown(); }

protected:
    void CloseFile() override
    {
        FGate.wait();
        throw EWriteError(QStringLiteral("No space left on device"));
    }

private:
    std::shared_future<void> FGate;
};

// The files are finished in the background while the run reads on. When the second file fails
// after the third has been written and the fourth begun, the files begun after the failing one
// are removed, and the failing one too: what stays is exactly the one complete file the box
// counts.
TEST_F(SpeakForm, AFileThatFailsLateLeavesOnlyTheCompleteFilesItCounts)
{
    FillInbox(4);
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    for (const auto dest : {TMultiSapiEngines::dsWav, TMultiSapiEngines::DsMP3}) {
        SCOPED_TRACE(dest == TMultiSapiEngines::dsWav ? "WAV" : "MP3");
        QTemporaryDir dir;
        UseFiles(dest, dir.path());
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        int made = 0;
        Engines->SetFileFactory([&](TMultiSapiEngines::TDestSpeech Dest) -> std::unique_ptr<TWaveFile> {
            if (++made == 2)
                return std::make_unique<TFailingAtClose>(gate);
            if (Dest == TMultiSapiEngines::DsMP3)
                return std::make_unique<TMp3File>();
            return std::make_unique<TWaveFile>();
        });
        World.Spoken.clear();
        form->ListView()->SetItemIndex(0);
        TBoxes boxes;
        // The posted notices, without waiting for the files being finished.
        const auto deliver = [] {
            for (int i = 0; i < 6; ++i)
                QCoreApplication::sendPostedEvents();
        };
        form->AStartSpeakExecute();
        for (int i = 0; i < 3; ++i) {
            deliver();
            ASSERT_TRUE(World.StartNext()) << i;
            World.FinishCurrent();
        }
        deliver();
        ASSERT_TRUE(World.StartNext());  // the fourth message's audio is on its way
        EXPECT_TRUE(SpeakReading());
        release.set_value();
        Pump();
        EXPECT_FALSE(SpeakReading());
        World.FinishCurrent();
        Pump();
        ASSERT_EQ(boxes.Texts.size(), 1);
        EXPECT_TRUE(boxes.Texts[0].contains(QLatin1String("No space left on device.\r\n1 message was read completely.")))
            << boxes.Texts[0].toStdString();
        EXPECT_EQ(Files(dir.path()), QStringList{QStringLiteral("qbymesg0001.") + Engines->OutputExtension()});
        Engines->SetFileFactory({});
    }
    Engines->SetDestSpeech(TMultiSapiEngines::dsDefault);
}

// The Speak! menu: every item named for a screen reader, no key given twice over the whole
// window (with the browser's own commands), and the engine reset only on Russian systems.
TEST_F(SpeakForm, SpeakMenuIsNamedAndItsKeysClashWithNothing)
{
    const TBrowserCommandsFactory oldFactory = SetBrowserCommandsFactory({});
    InstallBrowserCommands();
    FillInbox(1);
    for (const QLocale::Language language : {QLocale::English, QLocale::Russian}) {
        const TSystemLanguage old = SetSystemLanguageHook([language] { return language; });
        TSpeakForm *form = OpenForm();
        SetSystemLanguageHook(old);
        auto *menu = form->findChild<QMenu *>(QStringLiteral("SpeakMenu"));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->title(), QStringLiteral("&Speak!"));
        QStringList names;
        for (QAction *a : menu->actions()) {
            EXPECT_FALSE(a->text().isEmpty()) << a->objectName().toStdString();
            names << a->objectName();
        }
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(menu);
        ASSERT_NE(iface, nullptr);
        for (int i = 0; i < iface->childCount(); ++i)
            EXPECT_FALSE(iface->child(i)->text(QAccessible::Name).isEmpty()) << i;
        EXPECT_EQ(names.contains(QStringLiteral("mDigaloReset")), language == QLocale::Russian);
        EXPECT_EQ(form->SpeakAction(QStringLiteral("AStartSpeak"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+S")));
        EXPECT_TRUE(form->TextToolbar()->actions().contains(form->SpeakAction(QStringLiteral("AStartSpeak"))));
        EXPECT_NE(form->Commands(), nullptr);
        EXPECT_NO_SHORTCUT_CLASHES(form);
        delete form;
    }
    SetBrowserCommandsFactory(oldFactory);
}

// The program's browser class is the read-aloud window.
TEST_F(SpeakForm, RegisteredAsTheBrowserClass)
{
    RegisterSpeakForm();
    EXPECT_EQ(BrowserClassName(), QStringLiteral("TSpeakForm"));
    TTriForm *form = NewBrowserWindow();
    EXPECT_NE(qobject_cast<TSpeakForm *>(form), nullptr);
    delete form;
}

// Alt+1/2/3/6 say From, Date, To and Subject of the selected message through the screen
// reader (here a private speech service that writes what it is given), also while another
// window reads; without a selected message they say so; with the option off they are off.
// With the screen-reader integration on, a message loaded into the focused preview makes the
// focused control be announced again (the focus did not move, so nothing else tells the screen
// reader that its text changed); with it off, or with the focus elsewhere, nothing is announced.
TEST_F(SpeakForm, TheFocusedPreviewIsAnnouncedAgainWhenItGetsAnotherMessage)
{
    FillInbox(QStringList{QStringLiteral("Apples"), QStringLiteral("Bananas"), QStringLiteral("Cherries")});
    TSpeakForm *form = OpenForm();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form, testenv::kWaitMs));
    QList<QWidget *> announced;
    const TFocusAnnouncer old = SetFocusAnnouncer([&](QWidget *Control) { announced << Control; });
    QWidget *body = form->QuickEditor()->BodyEdit();
    const struct {
        bool Integration;
        bool BodyFocused;
        int Row;
        bool Announced;
    } cases[] = {{true, true, 1, true}, {false, true, 2, false}, {true, false, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Row);
        Engines->SetJawsIntegration(c.Integration);
        (c.BodyFocused ? body : static_cast<QWidget *>(form->ListView()))->setFocus(Qt::OtherFocusReason);
        Pump();
        announced.clear();
        form->ListView()->SetItemIndex(c.Row);
        ASSERT_TRUE(waitUntil([&] { return form->EditorRow() && form->EditorRow() == form->CurrentRow(); }));
        Pump();
        EXPECT_EQ(announced.contains(body), c.Announced);
    }
    SetFocusAnnouncer(old);
}

TEST_F(SpeakForm, ScreenReaderKeysSayTheSelectedMessagesFields)
{
    if (!TSpeechDispatcherServer::Available())
        GTEST_SKIP() << "speech-dispatcher is not installed";
    TSpeechDispatcherServer server;
    ASSERT_EQ(server.Start(), QString());
    TSpeechdAddressScope address(server.Address());
    FreeJfwApi();
    FillInbox(QStringList{QStringLiteral("Apples"), QStringLiteral("Bananas")});
    TSpeakForm *reader = OpenForm();
    TSpeakForm *form = OpenForm();
    SetAllFields(*Engines, TSpeechOptions::aoNone, false);
    Engines->SetJawsIntegration(false);
    EXPECT_FALSE(form->CanSayFields());
    Engines->SetJawsIntegration(true);
    ASSERT_TRUE(form->CanSayFields());
    reader->AStartSpeakExecute();
    ASSERT_TRUE(SpeakReading());

    form->ListView()->SetItemIndex(0);
    const QDateTime date = QDateTime::fromString(QStringLiteral("2024-01-01T10:58:00Z"), Qt::ISODate);
    const std::pair<void (TSpeakForm::*)(), QString> keys[] = {
        {&TSpeakForm::AJawsFromExecute, QStringLiteral("From Alice Example alice@example.org")},
        {&TSpeakForm::AJawsDateExecute, FormatMesgDate(TDateDetails::ddDateAndTime, date.toLocalTime())},
        {&TSpeakForm::AJawsToExecute, QStringLiteral("To Bob Builder bob@example.org")},
        {&TSpeakForm::AJawsSubjectExecute, QStringLiteral("Subject Apples")},
    };
    QList<QByteArray> lines;
    for (const auto &[key, text] : keys) {
        (form->*key)();
        lines = server.WaitForLines(lines.size() + 1);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(QString::fromUtf8(lines.last()), text);
    }
    form->ListView()->SetItemIndex(-1);
    if (form->CurrentRow() == nullptr) {
        form->AJawsFromExecute();
        lines = server.WaitForLines(lines.size() + 1);
        EXPECT_EQ(QString::fromUtf8(lines.last()), Lang("SynthDlg", "NoMesgItem"));
    }
    reader->AStopSpeakExecute();
    FreeJfwApi();
}
