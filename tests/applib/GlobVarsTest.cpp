#include "applib/GlobVars.h"

#include "applib/ExtThreads.h"
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/History.h"
#include "applib/MyBoxes.h"
#include "platform/Registry.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

// A window class that a later copy wakes.
class TTestMainForm : public QWidget {
    Q_OBJECT
public:
    int Woken = 0;

protected:
    bool event(QEvent *Event) override
    {
        if (Event->type() == WM_SECOND_INSTANCE) {
            ++Woken;
            std::puts("activated");
            std::fflush(stdout);
            return true;
        }
        return QWidget::event(Event);
    }
};

// An options class of the application's kind.
class TTestOptions : public TBaseOptions {
    Q_OBJECT
    Q_PROPERTY(int Speed MEMBER Speed)
    Q_PROPERTY(QString Signature MEMBER Signature)
public:
    Q_INVOKABLE explicit TTestOptions(QObject *Parent = nullptr) : TBaseOptions(Parent) {}
    int Speed = 5;
    QString Signature;
};

// A persistent object whose own hook fails with an error that is not a file error.
class TFailingHook : public TIniPersistent {
    Q_OBJECT
public:
    void DefineIniProperties(TIniFiler &) override { throw EVoxtrailError(QStringLiteral("the hook failed")); }
};

namespace {

// Records every box instead of showing it.
class BoxRecorder {
public:
    BoxRecorder()
    {
        FPrevious = SetBoxRunner([this](TTntMessageForm &Box) {
            ++Depth;
            MaxDepth = std::max(MaxDepth, Depth);
            Texts << Box.Text();
            if (OnBox)
                OnBox(Box);
            --Depth;
            return int(mrOk);
        });
    }
    ~BoxRecorder() { SetBoxRunner(FPrevious); }

    QStringList Texts;
    int Depth = 0;
    int MaxDepth = 0;
    std::function<void(TTntMessageForm &)> OnBox;

private:
    TBoxRunner FPrevious;
};

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Options(), nullptr); }
    void TearDown() override
    {
        FreeGlobalObjects();
        EXPECT_EQ(Options(), nullptr);
        EXPECT_EQ(GlobalHistory(), nullptr);
        QString s;
        while (ThreadManager()->PopMessage(s)) {
        }
    }
};

TEST_F(OptionsTest, QueuedWorkerErrorsAreShownInOrderAsUnicode)
{
    CreateOptions();
    BoxRecorder boxes;
    std::thread worker([] {
        ThreadManager()->QueueMessage(QStringLiteral("Ошибка чтения письма"));
        ThreadManager()->QueueMessage(QStringLiteral("second error"));
    });
    worker.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.Texts, (QStringList{QStringLiteral("Ошибка чтения письма"), QStringLiteral("second error")}));
    EXPECT_EQ(ThreadManager()->ErrorCount(), 0);
}

TEST_F(OptionsTest, AnErrorArrivingWhileABoxIsOpenIsShownAfterIt)
{
    CreateOptions();
    BoxRecorder boxes;
    boxes.OnBox = [&](TTntMessageForm &Box) {
        if (Box.Text() != QStringLiteral("first"))
            return;
        // While the first box is open another error arrives and the box's own loop runs.
        ThreadManager()->QueueMessage(QStringLiteral("second"));
        QCoreApplication::processEvents();
        EXPECT_EQ(boxes.Texts.size(), 1);
    };
    ThreadManager()->QueueMessage(QStringLiteral("first"));
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.Texts, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(boxes.MaxDepth, 1);
}

TEST_F(OptionsTest, ErrorsWaitForAnotherModalWindow)
{
    CreateOptions();
    BoxRecorder boxes;
    QDialog dialog;
    dialog.setModal(true);
    dialog.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
    ThreadManager()->QueueMessage(QStringLiteral("later"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.Texts.isEmpty());
    dialog.hide();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("later")});
}

TEST_F(OptionsTest, ErrorsQueuedBeforeTheOptionsExistedAreShown)
{
    BoxRecorder boxes;
    ThreadManager()->QueueMessage(QStringLiteral("early"));
    CreateOptions();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("early")});
}

TEST_F(OptionsTest, TemporaryFilesAreListedOnceAndDeletedAtTheEnd)
{
    TBaseOptions *options = CreateOptions();
    const QString folder = GetTempFolder();
    EXPECT_TRUE(folder.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));
    QStringList files;
    for (const char *name : {"vxtre1.eml", "vxtre2.eml"}) {
        QString path;
        ASSERT_TRUE(UniqueFileName(folder, QString::fromLatin1(name), path));
        files << path;
        options->AddTempFile(path);
        options->AddTempFile(path);
    }
    options->AddTempFile(QString());
    options->AddTempFile(folder + QStringLiteral("never-made.tmp"));
    EXPECT_EQ(options->TempFiles().size(), 3);
    ASSERT_TRUE(QFile::remove(files[1])); // one is gone already: no error

    FreeGlobalObjects();
    for (const QString &f : files)
        EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
}

TEST_F(OptionsTest, OptionsClassAndPropertiesRoundTrip)
{
    auto *options = qobject_cast<TTestOptions *>(CreateOptions(&TTestOptions::staticMetaObject));
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(Options(), options);
    EXPECT_FALSE(options->LanguageFile().isEmpty());
    EXPECT_FALSE(options->QuitRequested());
    ASSERT_NE(GlobalHistory(), nullptr);
    options->Speed = 9;
    options->Signature = QStringLiteral("Привет");
    options->SaveObject(options);
    options->WriteValue(QStringLiteral("OptionsPath"), QStringLiteral("/data/Письма"));
    FreeGlobalObjects();

    options = qobject_cast<TTestOptions *>(CreateOptions(&TTestOptions::staticMetaObject));
    EXPECT_EQ(options->Speed, 9);
    EXPECT_EQ(options->Signature, QStringLiteral("Привет"));
    EXPECT_EQ(options->ReadValue(QStringLiteral("OptionsPath"), QString()), QStringLiteral("/data/Письма"));
    EXPECT_EQ(options->ReadValue(QStringLiteral("Absent"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    EXPECT_TRUE(TRegistryFile::CurrentUser().ValueExists(kProgramKey + QStringLiteral("\\Options"), QStringLiteral("Speed")));
    FreeGlobalObjects();

    // A class that is not an options class gives the base class.
    TBaseOptions *base = CreateOptions(&QObject::staticMetaObject);
    EXPECT_EQ(base->metaObject(), &TBaseOptions::staticMetaObject);
}

TEST_F(OptionsTest, ASettingsFailureGoesToTheFileErrorHookAndStopsThere)
{
    TBaseOptions *options = CreateOptions(&TTestOptions::staticMetaObject);
    QStringList reported;
    auto previous = FileErrorHook;
    FileErrorHook = [&](const QString &FileName) {
        reported << FileName;
        return true;
    };
    // A settings file that cannot be replaced: a folder stands in its place.
    const QString fileName = TRegistryFile::DefaultFileName();
    QFile::remove(fileName);
    ASSERT_TRUE(QDir().mkpath(fileName + QStringLiteral("/in-the-way")));
    EXPECT_NO_THROW(options->SaveObject(options));
    EXPECT_EQ(reported, QStringList{kProgramKey});
    reported.clear();
    EXPECT_NO_THROW(options->LoadObject(options));
    FileErrorHook = previous;
    QDir(fileName).removeRecursively();
}

TEST_F(OptionsTest, ASettingsStoreThatCannotBeUsedDoesNotStopTheStart)
{
    // A folder stands where the settings file should be: it can be neither read nor replaced.
    const QString fileName = TRegistryFile::DefaultFileName();
    QFile::remove(fileName);
    ASSERT_TRUE(QDir().mkpath(fileName + QStringLiteral("/in-the-way")));
    BoxRecorder boxes;
    QStringList reported;
    auto previous = FileErrorHook;
    FileErrorHook = [&](const QString &FileName) {
        reported << FileName;
        return true;
    };
    TBaseOptions *options = nullptr;
    EXPECT_NO_THROW(options = CreateOptions());
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(Options(), options);
    EXPECT_FALSE(options->LanguageFile().isEmpty());
    ASSERT_NE(GlobalHistory(), nullptr);
    // The history lists read as empty and a change that cannot be saved is reported, not thrown
    // at the window that made it.
    EXPECT_NO_THROW(EXPECT_TRUE(GlobalHistory()->Items(QStringLiteral("Find")).isEmpty()));
    reported.clear();
    EXPECT_NO_THROW(GlobalHistory()->AddItem(QStringLiteral("Find"), QStringLiteral("text")));
    EXPECT_EQ(reported, QStringList{fileName});
    reported.clear();
    EXPECT_NO_THROW(GlobalHistory()->Clear());
    FileErrorHook = previous;
    QDir(fileName).removeRecursively();
}

TEST_F(OptionsTest, ASettingsFileFoundCorruptAtTheStartIsReportedInTheLanguageLoaded)
{
    const QString fileName = TRegistryFile::DefaultFileName();
    QDir().mkpath(QFileInfo(fileName).path());
    {
        QFile f(fileName);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("not a settings file\n");
    }
    BoxRecorder boxes;
    QStringList reported;
    QString keptAs;
    bool languageLoaded = false;
    auto previous = FileErrorHook;
    FileErrorHook = [&](const QString &FileName) {
        reported << FileName;
        languageLoaded = !GlobStrings().FileName().isEmpty();
        try {
            throw;
        } catch (const ERegistryCorrupt &e) {
            keptAs = e.KeptAs();
        } catch (...) {
        }
        return true;
    };
    CreateOptions();
    FileErrorHook = previous;
    EXPECT_EQ(reported, QStringList{fileName});
    EXPECT_TRUE(languageLoaded);
    EXPECT_TRUE(QFileInfo::exists(keptAs)) << keptAs.toStdString();
    QFile::remove(keptAs);
}

TEST_F(OptionsTest, AMissingLanguageFileThatIsNotReplacedEndsTheProgram)
{
    WriteRegString(kProgramKey, QStringLiteral("LanguageFile"), QStringLiteral("missing-language.ini"));
    QString asked;
    auto previous = TBaseOptions::LanguageChooser;
    TBaseOptions::LanguageChooser = [&](const QString &Missing) {
        asked = Missing;
        return QString();
    };
    TBaseOptions *options = CreateOptions();
    TBaseOptions::LanguageChooser = previous;
    EXPECT_TRUE(asked.endsWith(QStringLiteral("missing-language.ini")));
    EXPECT_TRUE(options->Terminating());
    EXPECT_TRUE(options->QuitRequested());
    EXPECT_EQ(ReadRegString(kProgramKey, QStringLiteral("LanguageFile")), QStringLiteral("missing-language.ini"));
    // Later tests in this process must not ask for a language file.
    TRegistryFile::CurrentUser().DeleteValue(kProgramKey, QStringLiteral("LanguageFile"));
}

TEST_F(OptionsTest, ErrorsOtherThanFileErrorsAreShownToo)
{
    TBaseOptions *options = CreateOptions();
    BoxRecorder boxes;
    TFailingHook failing;
    EXPECT_NO_THROW(options->LoadObject(&failing));
    EXPECT_NO_THROW(options->SaveObject(&failing));
    ASSERT_EQ(boxes.Texts.size(), 2);
    EXPECT_EQ(boxes.Texts[0], LangFormat(QStringLiteral("Registry"), QStringLiteral("LoadFailed"),
                                         {kProgramKey, QStringLiteral("the hook failed")}));
    EXPECT_EQ(boxes.Texts[1], LangFormat(QStringLiteral("Registry"), QStringLiteral("SaveFailed"),
                                         {kProgramKey, QStringLiteral("the hook failed")}));
    EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("the hook failed")));
}

TEST_F(OptionsTest, AStoredLanguageFileThatFailsToLoadGivesWayToEnglish)
{
    QTemporaryDir dir;
    const QString broken = dir.path() + QStringLiteral("/broken.ini");
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("\xEF\xBB\xBF[Common]\nOk=Broken OK\nnot a key line\n");
    }
    WriteRegString(kProgramKey, QStringLiteral("LanguageFile"), broken);
    GlobStrings().Clear();  // as at the start: no texts yet
    BoxRecorder boxes;
    TBaseOptions *options = CreateOptions();
    EXPECT_FALSE(options->Terminating());
    EXPECT_EQ(options->LanguageFile(), LocalFolder() + QStringLiteral("/english.ini"));
    EXPECT_EQ(LangText(QStringLiteral("Common"), QStringLiteral("Ok")), QStringLiteral("OK"));
    EXPECT_EQ(GlobStrings().GetCancelString(), QStringLiteral("Cancel"));
    // Said once, in English, naming the file and what is wrong with it.
    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_TRUE(boxes.Texts[0].contains(broken));
    EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("not a key line")));
    EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("English")));
    // The user's choice stays for the next start (the file may be mended by then).
    EXPECT_EQ(ReadRegString(kProgramKey, QStringLiteral("LanguageFile")), broken);
    TRegistryFile::CurrentUser().DeleteValue(kProgramKey, QStringLiteral("LanguageFile"));
}

TEST_F(OptionsTest, FreeGlobalObjectsFreesTheSharedMenusItOwns)
{
    CreateOptions();
    QPointer<QMenu> first = new QMenu();
    auto second = std::make_unique<QMenu>();
    QPointer<QMenu> third = new QMenu();
    QPointer<QObject> actions = new QObject();
    SetSharedMenus(first, second.get(), third);
    SetSharedActions(actions);
    FreeGlobalObjects();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(third.isNull());
    EXPECT_TRUE(actions.isNull());
    EXPECT_EQ(SharedMenu(1), second.get());
    SetSharedMenus(nullptr, nullptr, nullptr);
}

TEST(GlobVars, ThrottledPumpRunsAtMostOncePer60Milliseconds)
{
    std::uint32_t now = 0xFFFFFFF0u; // just before the clock wraps
    SetThrottleClock([&] { return now; });
    int delivered = 0;
    QObject receiver;
    auto post = [&] { QMetaObject::invokeMethod(&receiver, [&] { ++delivered; }, Qt::QueuedConnection); };

    post();
    EXPECT_FALSE(ProcessMessagesThrottled()); // the first call only takes the time
    EXPECT_EQ(delivered, 0);
    now += 30;
    EXPECT_FALSE(ProcessMessagesThrottled());
    now += 30; // 60 ms: not more than 60
    EXPECT_FALSE(ProcessMessagesThrottled());
    EXPECT_EQ(delivered, 0);
    now += 1;
    EXPECT_TRUE(ProcessMessagesThrottled());
    EXPECT_EQ(delivered, 1);
    post();
    now += 10;
    EXPECT_FALSE(ProcessMessagesThrottled());
    EXPECT_EQ(delivered, 1);
    SetThrottleClock({});
    QCoreApplication::processEvents();
}

TEST(GlobVars, DataFolderIsMadeInTheUsersDataFolder)
{
    QString path;
    ASSERT_TRUE(GetDataFolder(path));
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_TRUE(path.startsWith(qEnvironmentVariable("XDG_DATA_HOME"))) << path.toStdString();
}

// ----- single instance, with a second process: this test program started again

QString RuntimeDir()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR");
}

// Starts this program as a helper copy in Mode ("second" or "hold") for the lock Name, on Display
// when one is given.
void StartHelper(QProcess &Process, const QString &Mode, const QString &Name, const QString &Display = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!Display.isEmpty()) {
        env.insert(QStringLiteral("DISPLAY"), Display);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }
    env.insert(QStringLiteral("VOXTRAIL_SI_MODE"), Mode);
    env.insert(QStringLiteral("VOXTRAIL_SI_NAME"), Name);
    env.insert(QStringLiteral("VOXTRAIL_SI_RUNTIME"), RuntimeDir());
    Process.setProcessEnvironment(env);
    Process.setProcessChannelMode(QProcess::SeparateChannels);
    Process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_also_run_disabled_tests"),
                   QStringLiteral("--gtest_filter=DISABLED_SingleInstanceHelper.Run")});
    ASSERT_TRUE(Process.waitForStarted());
}

// Runs this process's event loop (serving the socket) until the helper ends or prints Line.
bool WaitForHelper(QProcess &Process, const QByteArray &Line = QByteArray())
{
    QEventLoop loop;
    QByteArray seen;
    bool found = false;
    QObject::connect(&Process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&Process, &QProcess::readyReadStandardOutput, &loop, [&] {
        seen += Process.readAllStandardOutput();
        if (!Line.isEmpty() && seen.contains(Line)) {
            found = true;
            loop.quit();
        }
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // a safety net, not a measured time
    // Output that arrived while nobody listened gives no further signal.
    seen += Process.readAllStandardOutput();
    found = !Line.isEmpty() && seen.contains(Line);
    if (Process.state() != QProcess::NotRunning && !found)
        loop.exec();
    seen += Process.readAllStandardOutput();
    Process.setProperty("seen", Process.property("seen").toByteArray() + seen);
    return Line.isEmpty() ? Process.state() == QProcess::NotRunning : found;
}

TEST(SingleInstance, ALaterCopyHandsOverToTheFirst)
{
    const QString name = QStringLiteral("VoxtrailTestHandOver");
    TTestMainForm form;
    ASSERT_TRUE(CheckSingleInstance(name, QStringLiteral("TTestMainForm")));
    const QString socket = TSingleInstance(name).SocketName();
    EXPECT_TRUE(socket.startsWith(RuntimeDir() + QStringLiteral("/VoxtrailTestHandOver-")));
    EXPECT_TRUE(QFileInfo::exists(socket));

    QProcess later;
    StartHelper(later, QStringLiteral("second"), name);
    ASSERT_TRUE(WaitForHelper(later));
    EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    EXPECT_TRUE(later.property("seen").toByteArray().contains("handed over"));
    QCoreApplication::processEvents();
    EXPECT_EQ(form.Woken, 1);

    ReleaseSingleInstance();
    EXPECT_FALSE(QFileInfo::exists(socket));
}

TEST(SingleInstance, ASocketLeftByAKilledCopyDoesNotBlockAStart)
{
    const QString name = QStringLiteral("VoxtrailTestStale");
    QProcess first;
    StartHelper(first, QStringLiteral("hold"), name);
    ASSERT_TRUE(WaitForHelper(first, "ready"));

    // While it runs, this process is the later copy: it hands over and does not start.
    EXPECT_FALSE(CheckSingleInstance(name, QStringLiteral("TTestMainForm")));
    EXPECT_TRUE(WaitForHelper(first, "activated"));

    first.kill(); // no chance to clean up
    first.waitForFinished();
    ASSERT_TRUE(QFileInfo::exists(TSingleInstance(name).SocketName()));

    TTestMainForm form;
    // At once: nothing can answer on the socket left behind, so there is nothing to wait for.
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(CheckSingleInstance(name, QStringLiteral("TTestMainForm")));
    EXPECT_LT(took.elapsed(), TSingleInstance::kAnswerTimeoutMs / 2);
    QProcess later;
    StartHelper(later, QStringLiteral("second"), name);
    ASSERT_TRUE(WaitForHelper(later));
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    QCoreApplication::processEvents();
    EXPECT_EQ(form.Woken, 1);
    ReleaseSingleInstance();
}

// Two sessions of one user (two displays) each get a copy of their own; a later start in either
// session hands over to that session's copy.
TEST(SingleInstance, EachDisplayHasItsOwnCopy)
{
    const QString name = QStringLiteral("VoxtrailTestSessions");
    QProcess onFirst, onSecond, later;
    StartHelper(onFirst, QStringLiteral("hold"), name, QStringLiteral(":58"));
    ASSERT_TRUE(WaitForHelper(onFirst, "ready"));
    StartHelper(onSecond, QStringLiteral("hold"), name, QStringLiteral(":59.0"));
    EXPECT_TRUE(WaitForHelper(onSecond, "ready")) << "the copy on :59 handed over to the one on :58";

    StartHelper(later, QStringLiteral("second"), name, QStringLiteral(":59"));
    ASSERT_TRUE(WaitForHelper(later));
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    EXPECT_TRUE(later.property("seen").toByteArray().contains("handed over"));
    EXPECT_TRUE(WaitForHelper(onSecond, "activated")) << "the later start on :59 reached another copy";
    for (QProcess *p : {&onFirst, &onSecond}) {
        p->kill();
        p->waitForFinished();
    }
}

TEST(SingleInstance, OneProcessCannotTakeTheLockTwice)
{
    TSingleInstance first(QStringLiteral("VoxtrailTestTwice"));
    ASSERT_EQ(first.Start(), TSingleInstance::siFirst);
    int asked = 0;
    QObject::connect(&first, &TSingleInstance::ActivateRequested, [&] { ++asked; });
    // A second object in another thread (the first one's loop must run to answer).
    TSingleInstance::TResult result = TSingleInstance::siFirst;
    std::thread other([&] {
        TSingleInstance second(QStringLiteral("VoxtrailTestTwice"));
        result = second.Start(20000);
    });
    while (asked == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    other.join();
    EXPECT_EQ(result, TSingleInstance::siHandedOver);
    EXPECT_EQ(asked, 1);
}

TEST(SingleInstance, ACopyThatIsEndingTakesNoRequest)
{
    const QString name = QStringLiteral("VoxtrailTestEnding");
    auto first = std::make_unique<TSingleInstance>(name);
    ASSERT_EQ(first->Start(), TSingleInstance::siFirst);
    int asked = 0;
    QObject::connect(first.get(), &TSingleInstance::ActivateRequested, [&] { ++asked; });
    // The program leaves its event loop and only ends from here on. Events it still handles (a box
    // about a failed save, a pump in a long loop) must not take a request that nothing would
    // carry out: the later copy would end on the answer, and then this one ends too.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    QLocalSocket probe;
    probe.connectToServer(first->SocketName());
    EXPECT_FALSE(probe.waitForConnected(2000));
    // A later copy waits for the lock instead, and starts once this copy has gone.
    TSingleInstance::TResult result = TSingleInstance::siNoAnswer;
    std::thread other([&] {
        TSingleInstance later(name);
        result = later.Start(60000);
    });
    QCoreApplication::processEvents();
    first.reset();
    other.join();
    EXPECT_EQ(result, TSingleInstance::siFirst);
    EXPECT_EQ(asked, 0);
}

// A crashed holder cannot answer; its crash windows answer for it while the box shows, and only
// for the copy that holds the lock: a later copy that crashed must not speak for a healthy one.
TEST(SingleInstance, TheCrashWindowsOfTheHolderAnswerInItsPlace)
{
    const QString name = QStringLiteral("VoxtrailTestStandIn");
    TSingleInstance first(name);
    ASSERT_EQ(first.Start(), TSingleInstance::siFirst);
    EXPECT_EQ(first.HolderPid(), ::getpid());
    int activated = 0, raised = 0;
    QObject::connect(&first, &TSingleInstance::ActivateRequested, [&] { ++activated; });

    TCrashStandIn notTheHolder(name, ::getppid());
    EXPECT_FALSE(notTheHolder.Listen());
    TCrashStandIn standIn(name, ::getpid());
    ASSERT_TRUE(standIn.Listen());
    QObject::connect(&standIn, &TCrashStandIn::RaiseRequested, [&] { ++raised; });

    // A later copy in another thread (this thread's loop serves both sockets).
    const auto laterStart = [&] {
        std::atomic<bool> done{false};
        TSingleInstance::TResult result = TSingleInstance::siFirst;
        std::thread other([&] {
            TSingleInstance later(name);
            result = later.Start(20000);
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        other.join();
        return result;
    };
    EXPECT_EQ(laterStart(), TSingleInstance::siCrashShowing);
    QCoreApplication::processEvents();
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(activated, 0);

    // The box has gone (the program goes on): the copy itself answers again.
    standIn.Stop();
    EXPECT_FALSE(QFileInfo::exists(first.CrashSocketName()));
    EXPECT_EQ(laterStart(), TSingleInstance::siHandedOver);
    QCoreApplication::processEvents();
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(activated, 1);
}

// The helper copy: not a test of its own (disabled), run only by the tests above.
TEST(DISABLED_SingleInstanceHelper, Run)
{
    const QString mode = qEnvironmentVariable("VOXTRAIL_SI_MODE");
    if (mode.isEmpty())
        GTEST_SKIP();
    qputenv("XDG_RUNTIME_DIR", qgetenv("VOXTRAIL_SI_RUNTIME"));
    const QString name = qEnvironmentVariable("VOXTRAIL_SI_NAME");
    TTestMainForm form;
    const bool first = CheckSingleInstance(name, QStringLiteral("TTestMainForm"));
    if (mode == QStringLiteral("second")) {
        std::puts(first ? "started as first" : "handed over");
        std::fflush(stdout);
        ASSERT_FALSE(first);
        return;
    }
    ASSERT_TRUE(first);
    std::puts("ready");
    std::fflush(stdout);
    QEventLoop().exec(); // until killed
}

} // namespace

#include "GlobVarsTest.moc"
