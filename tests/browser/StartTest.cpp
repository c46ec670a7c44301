// The program's start, run as a real process (the built program) with its own HOME, XDG folders
// and MAILDIR on the offscreen platform. Boxes and the language-file chooser are answered by the
// program's test log (VOXTRAIL_TEST_LOG), which also says when the message loop started.
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "crashreport_qt/PrivateXServer.h"
#include "platform/Registry.h"
#include "platform/SingleInstance.h"
#include "support/ChildLockHolder.h"
#include "support/PollUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One run of the program in a world of its own.
class TProgramRun {
public:
    TProgramRun()
    {
        for (const char *sub : {"home", "config", "cache", "data", "runtime"})
            QDir(FDir.path()).mkpath(QString::fromLatin1(sub));
        ::chmod(QFile::encodeName(Path("runtime")).constData(), 0700);
        Root = Path("home/Maildir");
    }
    ~TProgramRun()
    {
        for (QProcess *p : FProcesses)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        qDeleteAll(FProcesses);
    }

    QString Path(const QString &Relative) const { return FDir.path() + u'/' + Relative; }
    QString LogFile() const { return Path("log.txt"); }
    QString RegistryFile() const { return Path("config/voxtrail/registry.reg"); }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", Path("home"));
        env.insert("XDG_CONFIG_HOME", Path("config"));
        env.insert("XDG_CACHE_HOME", Path("cache"));
        env.insert("XDG_DATA_HOME", Path("data"));
        env.insert("XDG_RUNTIME_DIR", Path("runtime"));
        env.insert("MAILDIR", Root);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VOXTRAIL_TEST_LOG", LogFile());
        // A bus address that refuses at once: without any, libdbus starts a bus per X display
        // (dbus-launch), which can hang a start on a loaded machine.
        env.insert("DBUS_SESSION_BUS_ADDRESS", QStringLiteral("unix:path=") + Path("runtime/no-session-bus"));
        for (const auto &[name, value] : ExtraEnv)
            value.isNull() ? env.remove(name) : env.insert(name, value);
        return env;
    }

    QProcess &Start()
    {
        auto *p = new QProcess;
        FProcesses << p;
        p->setProcessEnvironment(Environment());
        p->start(QStringLiteral(VOXTRAIL_PROGRAM), {});
        EXPECT_TRUE(p->waitForStarted(30000));
        return *p;
    }

    // The exit code, or -1 for a crash or a process that did not end in time (whose threads'
    // stacks then go to the test's output: a rare hang is otherwise lost).
    static int WaitExit(QProcess &P, int Ms = 60000)
    {
        // waitForFinished says false for a process that has already ended.
        if (P.state() != QProcess::NotRunning && !P.waitForFinished(Ms)) {
            for (const qint64 pid : ProcessTree(P.processId()))
                PrintStacks(pid);
            return -1;
        }
        return P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
    }

    // The process and its children (the crash box runs in a child of the crashed copy).
    static QList<qint64> ProcessTree(qint64 Pid)
    {
        QList<qint64> tree{Pid};
        for (qsizetype i = 0; i < tree.size(); ++i)
            for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
                if (!stat.open(QIODevice::ReadOnly))
                    continue;
                // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
                const QByteArray line = stat.readAll();
                const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
                if (fields.size() > 1 && fields[1].toLongLong() == tree[i])
                    tree << entry.toLongLong();
            }
        return tree;
    }

    static void PrintStacks(qint64 Pid)
    {
        const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        if (gdb.isEmpty() || Pid <= 0)
            return;
        QProcess dump;
        dump.setProcessChannelMode(QProcess::MergedChannels);
        // The main thread first and whole: a long output is cut in the middle when it is shown.
        dump.start(gdb, {QStringLiteral("-p"), QString::number(Pid), QStringLiteral("-batch"), QStringLiteral("-ex"),
                         QStringLiteral("thread apply 1 bt 60"), QStringLiteral("-ex"), QStringLiteral("info threads"),
                         QStringLiteral("-ex"), QStringLiteral("thread apply all bt 12")});
        if (!dump.waitForFinished(120000))
            dump.kill();
        std::fprintf(stderr, "Threads of process %lld, which did not end:\n%s\n", static_cast<long long>(Pid),
                     dump.readAll().constData());
    }

    QStringList LogLines() const
    {
        QFile f(LogFile());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    QStringList LogLines(const QString &Kind) const
    {
        QStringList lines;
        for (const QString &line : LogLines())
            if (line.startsWith(Kind + u'\t'))
                lines << line;
        return lines;
    }
    // Waits until the program says its loop runs (or it ended); the "windows" line.
    QString WaitUntilUp(QProcess &P, int Ms = 60000) const
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < Ms) {
            const QStringList lines = LogLines(QStringLiteral("windows"));
            if (!lines.isEmpty())
                return lines.last();
            if (P.waitForFinished(50) || P.state() == QProcess::NotRunning)
                return QString();
        }
        return QString();
    }

    bool WindowSetSaved()
    {
        TRegistryFile registry(RegistryFile());
        return registry.ValueExists(kProgramKey + QStringLiteral("\\TaskForm\\ManagerForm"), QStringLiteral("FormsCount"));
    }
    QString SavedValue(const QString &Section, const QString &Name)
    {
        TRegistryFile registry(RegistryFile());
        return registry.ReadString(kProgramKey + u'\\' + Section, Name).value_or(QString());
    }
    int SavedFormsCount()
    {
        const QString count = SavedValue(QStringLiteral("TaskForm\\ManagerForm"), QStringLiteral("FormsCount"));
        return count.isEmpty() ? -1 : count.toInt();
    }

    QString Root;
    QList<std::pair<QString, QString>> ExtraEnv;  // a null value removes the variable

private:
    QTemporaryDir FDir;
    QList<QProcess *> FProcesses;
};

bool IsMaildir(const QString &Path)
{
    for (const char *sub : {"cur", "new", "tmp"})
        if (!QFileInfo(Path + u'/' + QLatin1String(sub)).isDir())
            return false;
    return true;
}

void MakeMaildir(const QString &Path)
{
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(Path + u'/' + QLatin1String(sub));
}

QString Lang(const char *Section, const char *Key)
{
    return LangText(QString::fromLatin1(Section), QString::fromLatin1(Key));
}

// A refused start: what is set up, what the program must say, and what must stay as it was.
struct TRefusedStart {
    const char *Name;
    std::function<void(TProgramRun &)> Prepare;
    const char *LogKind;                                  // the one line the user got
    std::function<QStringList(const TProgramRun &)> Says; // texts that line holds
    std::function<void(const TProgramRun &)> Check;       // afterwards
};

class RefusedStartTest : public ::testing::TestWithParam<TRefusedStart> {
protected:
    static void SetUpTestSuite()
    {
        if (GlobStrings().SectionCount() == 0)
            GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    }
};

// A start that opened no window ends non-zero, after one box (or the chooser) said why, and
// leaves no window set behind.
TEST_P(RefusedStartTest, ExitsNonZeroAfterSayingWhy)
{
    const TRefusedStart &c = GetParam();
    TProgramRun run;
    c.Prepare(run);
    QProcess &p = run.Start();
    // Not 1: that is the end of a crash the reporter closed.
    EXPECT_EQ(TProgramRun::WaitExit(p), 4) << p.readAllStandardError().toStdString();
    const QStringList lines = run.LogLines();
    ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QString::fromLatin1(c.LogKind) + u'\t')) << lines[0].toStdString();
    for (const QString &text : c.Says(run)) {
        ASSERT_FALSE(text.isEmpty());
        EXPECT_TRUE(lines[0].contains(text)) << lines[0].toStdString() << "\n  lacks: " << text.toStdString();
    }
    EXPECT_FALSE(run.WindowSetSaved());
    if (c.Check)
        c.Check(run);
}

void PrintTo(const TRefusedStart &Case, std::ostream *Out)
{
    *Out << Case.Name;
}

const TRefusedStart kRefusedStarts[] = {
    {"RootIsAFile",
     [](TProgramRun &r) {
         QFile f(r.Root);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write("not a maildir");
     },
     "box", [](const TProgramRun &r) { return QStringList{r.Root, Lang("Start", "RootNotFolder")}; },
     [](const TProgramRun &r) {
         QFile f(r.Root);
         ASSERT_TRUE(f.open(QIODevice::ReadOnly));
         EXPECT_EQ(f.readAll(), QByteArray("not a maildir"));
     }},
    {"RootHoldsOtherThings",
     [](TProgramRun &r) {
         QDir().mkpath(r.Root + QStringLiteral("/projects"));
         QFile f(r.Root + QStringLiteral("/notes.txt"));
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
     },
     "box", [](const TProgramRun &r) { return QStringList{r.Root, Lang("Start", "RootNotMaildir")}; },
     [](const TProgramRun &r) {
         EXPECT_FALSE(QFileInfo::exists(r.Root + QStringLiteral("/cur")));
         EXPECT_TRUE(QFileInfo::exists(r.Root + QStringLiteral("/notes.txt")));
     }},
    {"RootCannotBeMade",
     [](TProgramRun &r) {
         if (::geteuid() == 0) {
             r.Root = QStringLiteral("/sys/voxtrail-test-maildir");  // refused even to root
         } else {
             QDir().mkpath(r.Path("locked"));
             ::chmod(QFile::encodeName(r.Path("locked")).constData(), 0500);
             r.Root = r.Path("locked/Maildir");
         }
     },
     "box", [](const TProgramRun &r) { return QStringList{r.Root, Lang("Start", "RootNoPermission")}; }, nullptr},
    {"StoreHeldByAnotherProcess",
     [](TProgramRun &r) {
         MakeMaildir(r.Root);
         // Held for longer than the program waits for the store (10 s).
         static std::unique_ptr<testenv::TChildLockHolder> holder;
         holder = std::make_unique<testenv::TChildLockHolder>(QFile::encodeName(r.Root + QStringLiteral("/voxtrail-lock")), 40000);
         ASSERT_GT(holder->pid(), 0);
         r.ExtraEnv << std::pair{QStringLiteral("VOXTRAIL_HOLDER_PID"), QString::number(holder->pid())};
     },
     "box",
     [](const TProgramRun &r) {
         const QString pid = r.Environment().value(QStringLiteral("VOXTRAIL_HOLDER_PID"));
         return QStringList{Lang("OutlookError", "Init").section(QStringLiteral("/n"), 0, 0), pid};
     },
     nullptr},
    {"LanguageChoiceCancelled",
     [](TProgramRun &r) {
         MakeMaildir(r.Root);
         TRegistryFile registry(r.RegistryFile());
         registry.WriteString(kProgramKey, QStringLiteral("LanguageFile"), r.Path("gone/klingon.ini"));
     },
     "language", [](const TProgramRun &r) { return QStringList{r.Path("gone/klingon.ini")}; }, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Start, RefusedStartTest, ::testing::ValuesIn(kRefusedStarts),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A start without a mail folder makes one (with the store's special folders), opens the Inbox
// and, ended by the session, saves its window.
TEST(StartTest, MakesAMissingStoreAndOpensTheInbox)
{
    TProgramRun run;
    run.Root = run.Path("home/mail/box");  // its parent is missing too
    QProcess &p = run.Start();
    const QString up = run.WaitUntilUp(p);
    ASSERT_FALSE(up.isEmpty()) << "the program did not start: " << run.LogLines().join(u'\n').toStdString()
                               << p.readAllStandardError().toStdString();
    EXPECT_TRUE(up.startsWith(QStringLiteral("windows\t1\t"))) << up.toStdString();
    EXPECT_TRUE(IsMaildir(run.Root));
    for (const char *special : {".Sent", ".Drafts", ".Trash"})
        EXPECT_TRUE(IsMaildir(run.Root + u'/' + QLatin1String(special))) << special;
    EXPECT_EQ(QFileInfo(run.Root).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
    // The settings a first start writes (saved together once the window has shown) are on disk
    // while the program runs, not only after its end.
    const auto saved = [&run](const QString &Name) {
        TRegistryFile registry(run.RegistryFile());
        return !registry.ReadString(kProgramKey, Name).value_or(QString()).isEmpty();
    };
    EXPECT_TRUE(testenv::PollUntil([&] { return saved(QStringLiteral("OptionsPath")) && saved(QStringLiteral("LanguageFile")); }))
        << "the start's settings were not saved while the program ran";
    EXPECT_EQ(p.state(), QProcess::Running);
    ::kill(pid_t(p.processId()), SIGTERM);
    EXPECT_EQ(TProgramRun::WaitExit(p), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(run.SavedFormsCount(), 1);
    // The program's browser window is the read-aloud window.
    EXPECT_EQ(run.SavedValue(QStringLiteral("TaskForm\\ 0"), QStringLiteral("ClassName")), QStringLiteral("TSpeakForm"));
    EXPECT_TRUE(run.LogLines(QStringLiteral("box")).isEmpty()) << run.LogLines().join(u'\n').toStdString();
}

// A second copy hands over to the running one and ends with 0, without a box or a window of its
// own; the first copy keeps its one window.
TEST(StartTest, SecondCopyHandsOver)
{
    TProgramRun run;
    MakeMaildir(run.Root);
    QProcess &first = run.Start();
    ASSERT_FALSE(run.WaitUntilUp(first).isEmpty()) << first.readAllStandardError().toStdString();
    QProcess &second = run.Start();
    EXPECT_EQ(TProgramRun::WaitExit(second, 30000), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(run.LogLines(QStringLiteral("windows")).size(), 1) << "the second copy opened windows";
    EXPECT_TRUE(run.LogLines(QStringLiteral("box")).isEmpty()) << run.LogLines().join(u'\n').toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    ::kill(pid_t(first.processId()), SIGTERM);
    EXPECT_EQ(TProgramRun::WaitExit(first), 0);
    EXPECT_EQ(run.SavedFormsCount(), 1);
}

// Without a display the program says so on one line and ends with its own code, where Qt alone
// would abort (134) with several lines.
TEST(StartTest, NoDisplayEndsWithOneLine)
{
    TProgramRun run;
    run.ExtraEnv << std::pair{QStringLiteral("QT_QPA_PLATFORM"), QString()}
                 << std::pair{QStringLiteral("DISPLAY"), QStringLiteral(":7391")};
    QProcess &p = run.Start();
    // Not 2: that is a crashed copy ending for its restart.
    EXPECT_EQ(TProgramRun::WaitExit(p), 3);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral(":7391"))) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(run.Root)) << "nothing is made before the display is known";
}

// A display platform whose plugin is not installed is a refusal of the start, said in one line,
// not a crash (Qt alone would abort, and the crash reporter would report it).
TEST(StartTest, AMissingDisplayPlatformEndsWithOneLine)
{
    TProgramRun run;
    run.ExtraEnv << std::pair{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("nosuchplatform")};
    QProcess &p = run.Start();
    EXPECT_EQ(TProgramRun::WaitExit(p), 3);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("nosuchplatform"))) << err.toStdString();
}


// ----- a later start while a copy runs, on a real X display

// The copy already running is healthy, stopped, killed or crashed: a later start either hands
// over (0, only to a copy that brings its window up), takes the place of a copy that is gone, or
// says in a box and on stderr why it did not start (5), never silently.
class RunningCopyTest : public ::testing::Test {
protected:
    // One X server for the suite; each test has its own runtime folder, so its copies meet only
    // each other.
    static void SetUpTestSuite()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        FServer = new TPrivateXServer;
        if (!FServer->Start(xvfb)) {
            delete FServer;
            FServer = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete FServer;
        FServer = nullptr;
    }

    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(FServer) << "Xvfb did not start";
        MakeMaildir(Run.Root);
        Run.ExtraEnv << std::pair{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}
                     << std::pair{QStringLiteral("DISPLAY"), FServer->Display()}
                     << std::pair{QStringLiteral("WAYLAND_DISPLAY"), QString()}
                     << std::pair{QStringLiteral("AT_SPI_BUS_ADDRESS"), QString()};
        if (GlobStrings().SectionCount() == 0)
            GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    }

    // The first copy, with its window up.
    QProcess &StartFirstCopy()
    {
        QProcess &first = Run.Start();
        EXPECT_FALSE(Run.WaitUntilUp(first).isEmpty()) << first.readAllStandardError().toStdString();
        return first;
    }

    // The single-instance socket of this run's session ("<runtime>/...socket").
    QString SocketFile() const
    {
        const QString key = QStringLiteral("uid%1-x11-").arg(::getuid()) +
                            FServer->Display().replace(u':', u'_');
        return Run.Path("runtime/") + kOneExeMutexName + u'-' + key + QStringLiteral(".socket");
    }

    // Reads P's stderr until a line holds Text (within 60 s); whether one did.
    static bool WaitForStderrLine(QProcess &P, const QByteArray &Text, QByteArray &Seen)
    {
        QElapsedTimer clock;
        clock.start();
        while (!Seen.contains(Text) && clock.elapsed() < 60000 && P.state() == QProcess::Running) {
            P.waitForReadyRead(200);
            Seen += P.readAllStandardError();
        }
        Seen += P.readAllStandardError();  // what came just before the end
        return Seen.contains(Text);
    }

    // The one box and the one stderr line a refused later start gave; both must name the
    // running copy's process and hold Texts.
    void ExpectToldWhy(QProcess &Later, qint64 RunningPid, const QStringList &Texts, const QByteArray &ReadBefore = {})
    {
        const QStringList boxes = Run.LogLines(QStringLiteral("box"));
        ASSERT_EQ(boxes.size(), 1) << Run.LogLines().join(u'\n').toStdString();
        const QString err = QString::fromLocal8Bit(ReadBefore + Later.readAllStandardError());
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
        const QString pid = QString::number(RunningPid);
        for (const QString &said : {boxes[0], err}) {
            EXPECT_TRUE(said.contains(pid)) << said.toStdString() << "\n  lacks the process id " << pid.toStdString();
            for (const QString &text : Texts) {
                ASSERT_FALSE(text.isEmpty());
                EXPECT_TRUE(said.contains(text)) << said.toStdString() << "\n  lacks: " << text.toStdString();
            }
        }
    }

    static inline TPrivateXServer *FServer = nullptr;
    TProgramRun Run;
};

TEST_F(RunningCopyTest, AHealthyCopyTakesTheStartOver)
{
    QProcess &first = StartFirstCopy();
    QProcess &second = Run.Start();
    EXPECT_EQ(TProgramRun::WaitExit(second, 30000), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(Run.LogLines(QStringLiteral("windows")).size(), 1) << "the second copy opened windows";
    EXPECT_TRUE(Run.LogLines(QStringLiteral("box")).isEmpty()) << Run.LogLines().join(u'\n').toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
}

// A stopped copy holds the single-instance lock and never answers: the later start gives up
// within its wait, says so and ends with its own code, and leaves the stopped copy as it was.
TEST_F(RunningCopyTest, ACopyThatDoesNotAnswerIsNamedAndLeftAlone)
{
    QElapsedTimer clock;
    clock.start();
    QProcess &first = StartFirstCopy();
    // What a whole start costs on this machine now (a sanitizer, load): the later start may take
    // that and its wait for an answer, never much more.
    const qint64 firstStart = clock.elapsed();
    const qint64 pid = first.processId();
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    ASSERT_TRUE(testenv::PollUntil([&] { return testenv::ProcessState(pid_t(pid)) == 'T'; }));

    const QString notResponding = Lang("Start", "NotResponding").section(QStringLiteral("%s"), 0, 0);
    clock.restart();
    QProcess &second = Run.Start();
    // Timed to what it says, not to its exit (a sanitizer's leak check at the end takes long).
    QByteArray said;
    EXPECT_TRUE(WaitForStderrLine(second, notResponding.toLocal8Bit(), said)) << said.toStdString();
    const qint64 took = clock.elapsed();
    EXPECT_EQ(TProgramRun::WaitExit(second, 60000), 5);
    EXPECT_LT(took, firstStart + TSingleInstance::kAnswerTimeoutMs + 2000)
        << "the later start waited too long (a whole start took " << firstStart << " ms)";
    ExpectToldWhy(second, pid, {notResponding}, said);

    // Untouched: still stopped, and once it goes on it is the running copy it was.
    EXPECT_EQ(testenv::ProcessState(pid_t(pid)), 'T');
    ASSERT_EQ(::kill(pid_t(pid), SIGCONT), 0);
    QProcess &third = Run.Start();
    EXPECT_EQ(TProgramRun::WaitExit(third, 30000), 0) << third.readAllStandardError().toStdString();
    ::kill(pid_t(pid), SIGTERM);
    EXPECT_EQ(TProgramRun::WaitExit(first), 0);
    EXPECT_EQ(Run.LogLines(QStringLiteral("windows")).size(), 1);
}

// A copy killed outright leaves its socket behind: the later start takes its place at once,
// without waiting for an answer that cannot come.
TEST_F(RunningCopyTest, AKilledCopysPlaceIsTakenAtOnce)
{
    QElapsedTimer clock;
    clock.start();
    QProcess &first = StartFirstCopy();
    const qint64 firstStart = clock.elapsed();
    ASSERT_TRUE(QFileInfo::exists(SocketFile())) << SocketFile().toStdString();
    first.kill();
    ASSERT_TRUE(first.waitForFinished(30000));
    ASSERT_TRUE(QFileInfo::exists(SocketFile())) << "a killed copy leaves its socket";

    clock.restart();
    QProcess &second = Run.Start();
    ASSERT_TRUE(testenv::PollUntil([&] { return Run.LogLines(QStringLiteral("windows")).size() == 2; },
                                   std::chrono::milliseconds(60000)))
        << Run.LogLines().join(u'\n').toStdString() << second.readAllStandardError().toStdString();
    // Not stuck behind the dead copy (the lock itself is timed in the single-instance tests: a
    // whole start varies too much on a loaded machine to see the answer wait in it).
    EXPECT_LT(clock.elapsed(), firstStart + TSingleInstance::kAnswerTimeoutMs + 2000);
    EXPECT_TRUE(Run.LogLines(QStringLiteral("box")).isEmpty()) << Run.LogLines().join(u'\n').toStdString();
    ::kill(pid_t(second.processId()), SIGTERM);
    EXPECT_EQ(TProgramRun::WaitExit(second), 0);
}

// While the crashed copy's crash box shows, its crash-UI process answers for it: the later start
// says that a crash report is showing and brings that box to the front, without waiting.
TEST_F(RunningCopyTest, ACrashBoxShowingIsNamedAndRaised)
{
    // The sanitizers leave the fatal signals to the program's reporter.
    const QString toReporter = QStringLiteral("handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:"
                                           "handle_sigill=0:allow_user_segv_handler=1");
    Run.ExtraEnv << std::pair{QStringLiteral("VOXTRAIL_CRASH_TEST"), QStringLiteral("1")}
                 << std::pair{QStringLiteral("VOXTRAIL_CRASH_UI_SCRIPT"), QString()}
                 // The report may take long between its steps on a loaded machine.
                 << std::pair{QStringLiteral("VOXTRAIL_CRASH_STALL_MS"), QStringLiteral("120000")}
                 << std::pair{QStringLiteral("ASAN_OPTIONS"), qEnvironmentVariable("ASAN_OPTIONS") + u':' + toReporter}
                 << std::pair{QStringLiteral("TSAN_OPTIONS"), qEnvironmentVariable("TSAN_OPTIONS") + u':' + toReporter};
    QProcess &first = StartFirstCopy();
    const qint64 pid = first.processId();
    ASSERT_EQ(::kill(pid_t(pid), SIGSEGV), 0);
    QByteArray crashUi;
    const bool boxShown = WaitForStderrLine(first, "crash-ui\twindow\t", crashUi);
    if (!boxShown)
        for (const qint64 shown : TProgramRun::ProcessTree(pid))
            TProgramRun::PrintStacks(shown);
    ASSERT_TRUE(boxShown) << crashUi.toStdString() << "\n  the crashed copy "
                          << (first.state() == QProcess::Running ? "runs" : "ended") << ", exit status "
                          << first.exitStatus() << ", code " << first.exitCode();

    const QString crashShowing = Lang("Start", "CrashShowing").section(QStringLiteral("%s"), 0, 0);
    QElapsedTimer clock;
    clock.start();
    QProcess &second = Run.Start();
    QByteArray said;
    EXPECT_TRUE(WaitForStderrLine(second, crashShowing.toLocal8Bit(), said)) << said.toStdString();
    EXPECT_LT(clock.elapsed(), 6000) << "the later start waited for the crashed copy";
    EXPECT_EQ(TProgramRun::WaitExit(second, 60000), 5);
    ExpectToldWhy(second, pid, {crashShowing}, said);
    EXPECT_TRUE(Lang("Start", "CrashShowing").startsWith(QStringLiteral("Voxtrail is showing a crash report")));
    EXPECT_TRUE(WaitForStderrLine(first, "crash-ui\traised", crashUi)) << crashUi.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running) << "the crashed copy waits for its box";
}

} // namespace
