// The crash-UI helper driven by frames over a socket pair (offscreen), and once the real
// program started as the helper by the client.
#include "crashreport/qt/vyxCrashUiHelper.h"
#include "crashreport/qt/vyxCrashUiScript.h"
#include "crashreport/qt/vyxExceptDetails.h"
#include "crashreport/vyxCrashUiClient.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The crashed process's end, played by the test.
struct THelperFixture : ::testing::Test
{
    int Peer = -1;
    std::unique_ptr<TCrashUiHelper> Helper;
    TUiFrameReader Reader;
    int64_t Now = 0;
    TBoxBeep PreviousBeep;

    void SetUp() override
    {
        PreviousBeep = SetBoxBeep([] {});
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Peer = fds[0];
        Helper = std::make_unique<TCrashUiHelper>(fds[1], [this] { return Now; });
        Helper->SendReady(true);
    }
    void TearDown() override
    {
        Helper.reset();
        if (Peer >= 0)
            ::close(Peer);
        SetBoxBeep(PreviousBeep);
    }
    void Send(TUiFrameKind Kind, const std::string &Payload)
    {
        const std::string bytes = EncodeUiFrame(Kind, Payload);
        ASSERT_EQ(::send(Peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // The next frame from the helper, running its loop meanwhile.
    bool Next(TUiFrame &Out, int TimeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < TimeoutMs) {
            if (Reader.Next(Out) == TUiFrameReader::frFrame)
                return true;
            char buffer[4096];
            const ssize_t n = ::recv(Peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
                Reader.Feed(buffer, size_t(n));
            else
                QTest::qWait(5);
        }
        return false;
    }
    bool NextKind(TUiFrameKind Kind, TUiFrame &Out)
    {
        while (Next(Out))
            if (Out.Kind == Kind)
                return true;
        return false;
    }
    void WaitFor(const std::function<bool()> &Condition)
    {
        for (int i = 0; i < 500 && !Condition(); ++i)
            QTest::qWait(5);
    }
    TUiInit FullBox()
    {
        TIMESettings settings;
        TExceptionUiFacts facts;
        facts.Settings = &settings;
        facts.Message = "boom";
        return BuildBoxInit(facts, bmFull, {});
    }
    int VisibleWindows()
    {
        int count = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            count += w->isVisible() ? 1 : 0;
        return count;
    }
};

TEST_F(THelperFixture, BoxFromFramesReportsPressesAndClosesWhenTold)
{
    TUiFrame frame;
    ASSERT_TRUE(Next(frame));
    EXPECT_EQ(frame.Kind, TUiFrameKind::Ready);
    TUiReport report{"r", {{"date", "today"}}, {{"main", "00401000 voxtrail main.cpp 12 main\r\n", true}}};
    Send(TUiFrameKind::Report, EncodeReport(report));
    Send(TUiFrameKind::Init, EncodeInit(FullBox()));
    WaitFor([&] { return Helper->Box() && Helper->Box()->isVisible(); });
    ASSERT_TRUE(Helper->Box());
    EXPECT_FALSE(Helper->Box()->windowTitle().isEmpty());
    Helper->Box()->Button(actSend)->click();
    ASSERT_TRUE(NextKind(TUiFrameKind::Action, frame));
    int32_t action = -1;
    ASSERT_TRUE(DecodeI32(frame.Payload, action));
    EXPECT_EQ(action, actSend);

    // A new init replaces the box: the expanded one shows the report it had.
    TUiInit expanded = FullBox();
    expanded.Expanded = true;
    Send(TUiFrameKind::Init, EncodeInit(expanded));
    WaitFor([&] { return Helper->Box() && Helper->Box()->Details(); });
    ASSERT_TRUE(Helper->Box() && Helper->Box()->Details());
    EXPECT_EQ(Helper->Box()->Details()->TabNames(), (QStringList{"general", "call stack"}));
    // Slow items filled in: the open box follows.
    report.Sections.push_back({"modules", "x", false});
    Send(TUiFrameKind::Report, EncodeReport(report));
    WaitFor([&] { return Helper->Box()->Details()->count() == 3; });
    EXPECT_EQ(Helper->Box()->Details()->TabNames().last(), "modules");

    Send(TUiFrameKind::CloseBox, {});
    ASSERT_TRUE(NextKind(TUiFrameKind::Closed, frame));
    EXPECT_FALSE(Helper->Box());
    EXPECT_EQ(VisibleWindows(), 0);
}

TEST_F(THelperFixture, EofEndsTheHelperWithNoWindowLeft)
{
    QSignalSpy finished(Helper.get(), &TCrashUiHelper::Finished);
    Send(TUiFrameKind::Init, EncodeInit(FullBox()));
    WaitFor([&] { return Helper->Box() != nullptr; });
    ASSERT_TRUE(Helper->Box());
    ::close(Peer);
    Peer = -1;
    WaitFor([&] { return finished.count() > 0; });
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 0);
    EXPECT_FALSE(Helper->Box());
    EXPECT_EQ(VisibleWindows(), 0);
}

TEST_F(THelperFixture, OversizedFrameEndsTheHelper)
{
    QSignalSpy finished(Helper.get(), &TCrashUiHelper::Finished);
    Send(TUiFrameKind::Init, EncodeInit(FullBox()));
    WaitFor([&] { return Helper->Box() != nullptr; });
    const char header[] = {0, 0, 0, char(0x02), char(TUiFrameKind::Report)};  // 32 MiB
    ASSERT_EQ(::send(Peer, header, sizeof(header), MSG_NOSIGNAL), 5);
    WaitFor([&] { return finished.count() > 0; });
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 1);
    EXPECT_EQ(VisibleWindows(), 0);
}

TEST_F(THelperFixture, AssistantAndFormsGoThroughTheirPorts)
{
    // Without forms: progress is ignored and an assistant is cancelled.
    TUiFrame frame;
    Send(TUiFrameKind::Progress, EncodeProgress({}));
    Send(TUiFrameKind::RunAssistant, EncodeRunAssistant({"send", "Send", {}, {}, {}}));
    ASSERT_TRUE(NextKind(TUiFrameKind::AssistantResult, frame));
    TUiAssistantResult result;
    ASSERT_TRUE(DecodeAssistantResult(frame.Payload, result));
    EXPECT_EQ(result.Result, 3);

    std::vector<int> steps;
    std::string ran;
    TCrashUiForms previous = SetCrashUiForms({[&](const TUiProgress &p) { steps.push_back(p.Step); },
                                               [&](const TUiRunAssistant &a, QWidget *) {
                                                   ran = a.Name;
                                                   TUiAssistantResult r;
                                                   r.Result = 1;
                                                   r.Values = {{"MailFrom", "<a@b.c>"}};
                                                   return r;
                                               }});
    TUiProgress progress;
    progress.Step = 2;
    Send(TUiFrameKind::Progress, EncodeProgress(progress));
    Send(TUiFrameKind::RunAssistant, EncodeRunAssistant({"contact", "Contact", {}, {}, {}}));
    ASSERT_TRUE(NextKind(TUiFrameKind::AssistantResult, frame));
    SetCrashUiForms(previous);
    ASSERT_TRUE(DecodeAssistantResult(frame.Payload, result));
    EXPECT_EQ(result.Result, 1);
    EXPECT_EQ(ran, "contact");
    EXPECT_EQ(steps, std::vector<int>{2});
}

TEST_F(THelperFixture, PrintToFileAndClipboard)
{
    QTemporaryDir dir;
    const QString pdf = dir.filePath("report.pdf");
    Send(TUiFrameKind::Print, EncodePrint({"bug report", "line one\r\nline two", pdf.toStdString()}));
    TUiFrame frame;
    ASSERT_TRUE(NextKind(TUiFrameKind::Closed, frame));
    int32_t what = -1;
    ASSERT_TRUE(DecodeI32(frame.Payload, what));
    EXPECT_EQ(what, cwPrint);
    EXPECT_GT(QFileInfo(pdf).size(), 0);
    Send(TUiFrameKind::Clipboard, EncodeText("copied report"));
    WaitFor([] { return QGuiApplication::clipboard()->text() == "copied report"; });
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "copied report");
}

// The test script presses buttons by number through the widgets and logs what it saw.
TEST_F(THelperFixture, ScriptPressesEnabledButtonsAndLogsControls)
{
    QStringList log;
    TCrashUiScript script(QStringLiteral("9;0;6"), [&](const QString &line) { log << line; });
    TExceptionBox box(FullBox(), [] { return int64_t(0); });
    QSignalSpy chosen(&box, &TExceptionBox::ActionChosen);
    box.show();
    script.BoxShown(&box);
    WaitFor([&] { return chosen.count() == 2; });
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen[0][0].toInt(), actSend);
    EXPECT_EQ(chosen[1][0].toInt(), actClose);
    EXPECT_TRUE(script.Done());
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), "window\t" + box.windowTitle());
    EXPECT_TRUE(log.contains("control\tsend bug report\tButton")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("skip\t9"));
    EXPECT_TRUE(log.contains("press\t6\tclose bug report"));
}

// ----- the real program as the helper

#ifdef VOXTRAIL_PROGRAM
TEST(CrashUiProgram, RealHelperShowsTheBoxAndRunsTheScript)
{
    QTemporaryDir dir;
    const QString errors = dir.filePath("helper-stderr.txt");
    // The helper inherits our stderr: point it at a file while it runs.
    const int saved = ::dup(2);
    const int file = ::open(errors.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::setenv("VOXTRAIL_CRASH_TEST", "1", 1);
    ::setenv("VOXTRAIL_CRASH_UI_SCRIPT", "0;6", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    TIMESettings settings;
    TExceptionUiFacts facts;
    facts.Settings = &settings;
    facts.Message = "boom";
    facts.Report.Text = "THE REPORT";
    TExceptionUiPorts ports;
    ports.HelperProgram = VOXTRAIL_PROGRAM;
    std::vector<int32_t> ran;
    ports.RunAction = [&](int32_t a) {
        ran.push_back(a);
        return true;
    };
    // A descriptor of ours without close-on-exec: the helper must not hold it.
    const QString secret = dir.filePath("secret.txt");
    const int inherited = ::open(secret.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inherited, 0);
    TCrashUiClient client;
    ::dup2(file, 2);
    const int32_t result = ShowExceptionUiOn(client, facts, ports);
    const pid_t pid = client.HelperPid();
    QStringList helperFiles;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryInfoList(QDir::Files | QDir::System))
        helperFiles << fd.symLinkTarget();
    client.Close();
    ::close(inherited);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    ::unsetenv("VOXTRAIL_CRASH_TEST");
    ::unsetenv("VOXTRAIL_CRASH_UI_SCRIPT");

    EXPECT_GT(pid, 0);
    EXPECT_FALSE(helperFiles.isEmpty());
    EXPECT_FALSE(helperFiles.contains(QFileInfo(secret).canonicalFilePath())) << helperFiles.join(' ').toStdString();
    EXPECT_EQ(result, actClose);
    EXPECT_EQ(ran, (std::vector<int32_t>{actSend, actClose}));
    QFile log(errors);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains("crash-ui\twindow\t")) << text.toStdString();
    EXPECT_TRUE(text.contains("crash-ui\tcontrol\tsend bug report\tButton")) << text.toStdString();
    EXPECT_TRUE(text.contains("crash-ui\tpress\t6")) << text.toStdString();
    // The helper ended with its socket: no process left.
    EXPECT_NE(::kill(pid, 0), 0);
}
#endif

} // namespace
