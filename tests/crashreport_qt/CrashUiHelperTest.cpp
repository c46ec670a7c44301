// The crash-UI helper driven by frames over a socket pair (offscreen), and once the real
// program started as the helper by the client.
#include "crashreport/qt/vyxCrashUiHelper.h"
#include "crashreport/qt/vyxCrashUiForms.h"
#include "crashreport/qt/vyxFormHandlers.h"
#include "crashreport/qt/vyxNVAssistant.h"
#include "crashreport/qt/vyxNVCapture.h"
#include "crashreport/qt/vyxNVPrgrAlertView.h"
#include "crashreport/ui/vyxCrashUiAssistant.h"
#include "crashreport/ui/vyxCrashUiProgress.h"
#include "crashreport/settings/vyxSettingsRes.h"
#include "platform/Registry.h"
#include "WindowChecks.h"
#include "support/EventWaits.h"
#include "support/ShortcutCheck.h"
#include "crashreport/qt/vyxCrashUiScript.h"
#include "crashreport/qt/vyxExceptDetails.h"
#include "crashreport/ui/vyxCrashUiClient.h"

#include <QAccessible>
#include <QApplication>
#include <QProgressBar>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vyx;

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
    bool Next(TUiFrame &Out, int TimeoutMs = testenv::kWaitMs)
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
    bool WaitFor(const std::function<bool()> &Condition)
    {
        return QTest::qWaitFor(Condition, testenv::kWaitMs);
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
    Send(TUiFrameKind::RunAssistant, EncodeRunAssistant({"send", "Send", {}, {}, {}, {}}));
    ASSERT_TRUE(NextKind(TUiFrameKind::AssistantResult, frame));
    TUiAssistantResult result;
    ASSERT_TRUE(DecodeAssistantResult(frame.Payload, result));
    EXPECT_EQ(result.Result, 3);

    std::vector<int> steps;
    std::string ran;
    TCrashUiForms previous = SetCrashUiForms({[&](const TUiProgress &p) { steps.push_back(p.Step); },
                                               [&](const TUiRunAssistant &a, QWidget *, const TScreenshotOut &) {
                                                   ran = a.Name;
                                                   TUiAssistantResult r;
                                                   r.Result = 1;
                                                   r.Values = {{"MailFrom", "<a@b.c>"}};
                                                   return r;
                                               }});
    TUiProgress progress;
    progress.Step = 2;
    Send(TUiFrameKind::Progress, EncodeProgress(progress));
    Send(TUiFrameKind::RunAssistant, EncodeRunAssistant({"contact", "Contact", {}, {}, {}, {}}));
    ASSERT_TRUE(NextKind(TUiFrameKind::AssistantResult, frame));
    SetCrashUiForms(previous);
    ASSERT_TRUE(DecodeAssistantResult(frame.Payload, result));
    EXPECT_EQ(result.Result, 1);
    EXPECT_EQ(ran, "contact");
    EXPECT_EQ(steps, std::vector<int>{2});
}

// While the progress window shows the crashed process's work, the box takes no press: not a
// click, not a key, not a press that comes another way (the countdown's); a box that opens
// meanwhile starts disabled. When the progress closes, presses go out again.
TEST_F(THelperFixture, ProgressWindowDisablesTheBoxMeanwhile)
{
    TUiFrame frame;
    Send(TUiFrameKind::Init, EncodeInit(FullBox()));
    WaitFor([&] { return Helper->Box() && Helper->Box()->isVisible(); });
    ASSERT_TRUE(Helper->Box());
    ASSERT_TRUE(Helper->Box()->isEnabled());

    TUiProgress open;
    open.Title = "Sending";
    Send(TUiFrameKind::Progress, EncodeProgress(open));
    WaitFor([&] { return !Helper->Box()->isEnabled(); });
    ASSERT_FALSE(Helper->Box()->isEnabled());
    Helper->Box()->Button(actSend)->click();
    QTest::keyClick(Helper->Box(), Qt::Key_Escape);
    emit Helper->Box()->ActionChosen(actSend);

    // A new box while the work goes on starts disabled too; a refresh keeps it so. The helper
    // reads both frames at once: once the new box is there, the refresh has been handled too.
    const QPointer<TExceptionBox> before = Helper->Box();
    Send(TUiFrameKind::Init, EncodeInit(FullBox()));
    TUiProgress refresh = open;
    refresh.Op = poRefresh;
    Send(TUiFrameKind::Progress, EncodeProgress(refresh));
    WaitFor([&] { return Helper->Box() && Helper->Box() != before.data(); });
    ASSERT_TRUE(Helper->Box());
    EXPECT_FALSE(Helper->Box()->isEnabled());
    emit Helper->Box()->ActionChosen(actContinue);

    TUiProgress close;
    close.Op = poClose;
    Send(TUiFrameKind::Progress, EncodeProgress(close));
    WaitFor([&] { return Helper->Box()->isEnabled(); });
    ASSERT_TRUE(Helper->Box()->isEnabled());
    ASSERT_TRUE(Helper->Box()->Button(actClose));
    Helper->Box()->Button(actClose)->click();
    ASSERT_TRUE(NextKind(TUiFrameKind::Action, frame));
    int32_t action = -1;
    ASSERT_TRUE(DecodeI32(frame.Payload, action));
    EXPECT_EQ(action, actClose) << "a press made while the progress showed went out";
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

// In test mode a print opens no dialog: the helper logs that nothing was printed and still
// tells the crashed process the print is over.
TEST_F(THelperFixture, ScriptedPrintLogsAndEndsWithoutADialog)
{
    QStringList log;
    Helper->UseScript(std::make_unique<TCrashUiScript>(QString(), [&](const QString &line) { log << line; }));
    Send(TUiFrameKind::Print, EncodePrint({"print bug report", "line one\r\nline two", ""}));
    TUiFrame frame;
    ASSERT_TRUE(NextKind(TUiFrameKind::Closed, frame));
    int32_t what = -1;
    ASSERT_TRUE(DecodeI32(frame.Payload, what));
    EXPECT_EQ(what, cwPrint);
    EXPECT_TRUE(log.contains("print\t0")) << log.join('\n').toStdString();
    EXPECT_EQ(VisibleWindows(), 0);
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

// ----- the real forms behind the frames

// The helper with its real forms; the test plays the crashed process's side.
struct TRealFormsFixture : THelperFixture
{
    TCrashUiForms Previous;
    TCrashUiFormsOptions Options;

    void SetUp() override
    {
        THelperFixture::SetUp();
        PublishFormHandlers();
        TRegistryFile::CurrentUser().DeleteKey(QString::fromLatin1(kContactFormKey));
    }
    void TearDown() override
    {
        SetCrashUiForms(Previous);
        RegisterFormActions({}, {});
        TRegistryFile::CurrentUser().DeleteKey(QString::fromLatin1(kContactFormKey));
        THelperFixture::TearDown();
    }
    void UseRealForms() { Previous = SetCrashUiForms(RealCrashUiForms(Options)); }

    template <typename T> T *Shown()
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *t = qobject_cast<T *>(w); t && t->isVisible())
                return t;
        return nullptr;
    }
    // Runs Request in the helper. The helper runs the assistant modally, inside its own
    // loop: Drive works the page named Page from there once it shows, and must end it (a
    // page left open is cancelled after a while, so a failing check cannot hang the test).
    TUiAssistantResult Run(const TUiRunAssistant &Request, const std::string &Page,
                           const std::function<void(TNVForm *Page)> &Drive)
    {
        bool driven = false;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            TNVForm *page = Shown<TNVForm>();
            if (driven || !page || page->Name() != Page)
                return;
            driven = true;
            QTimer::singleShot(10000, page, [page] {
                if (page->isVisible())
                    page->CancelBtn()->click();
            });
            Drive(page);
        });
        poll.start();
        Send(TUiFrameKind::RunAssistant, EncodeRunAssistant(Request));
        TUiFrame frame;
        TUiAssistantResult result;
        EXPECT_TRUE(NextKind(TUiFrameKind::AssistantResult, frame));
        EXPECT_TRUE(DecodeAssistantResult(frame.Payload, result));
        EXPECT_TRUE(driven) << "page " << Page << " never showed";
        return result;
    }
};

QString AccessibleName(QWidget *W)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(W);
    return a ? a->text(QAccessible::Name) : QString();
}

QAccessible::Role AccessibleRole(QWidget *W)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(W);
    return a ? a->role() : QAccessible::NoRole;
}

std::string Find(const std::vector<std::pair<std::string, std::string>> &Pairs, const std::string &Name)
{
    for (const auto &[name, value] : Pairs)
        if (name == Name)
            return value;
    return "(none)";
}

// The crashed process's alert, sent frame by frame through the progress proxy: the helper's
// window shows the step's text as its bar's name, the bar's value, ignores its close box and
// goes when the alert closes.
TEST_F(TRealFormsFixture, ProgressFramesDriveTheAlertWindow)
{
    UseRealForms();
    auto view = std::make_shared<TCrashUiProgressView>([this](TUiFrameKind Kind, std::string_view Payload) {
        Send(Kind, std::string(Payload));
        return true;
    });
    TIProgressAlert alert("Sending the bug report", "", view);
    alert.AddStep("Collecting the report", 1000);
    alert.AddStep("Sending the report", 3000);
    alert.Show(true);
    TProgressAlertDialog *dialog = nullptr;
    WaitFor([&] { return (dialog = Shown<TProgressAlertDialog>()) != nullptr; });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Sending the bug report");
    EXPECT_EQ(AccessibleName(dialog->Bar()), "Collecting the report");
    EXPECT_EQ(AccessibleRole(dialog->Bar()), QAccessible::ProgressBar);
    EXPECT_EQ(dialog->Bar()->value(), 0);
    crashui_test::ExpectFocusableControlsNamed(dialog);

    alert.SetStep(1);
    alert.SetPosition(500);
    WaitFor([&] { return dialog->Bar()->value() == 625; });
    EXPECT_EQ(dialog->Bar()->value(), 625);
    EXPECT_EQ(AccessibleName(dialog->Bar()), "Sending the report");
    EXPECT_EQ(dialog->TextLabel()->text(), "Sending the report");

    dialog->close();  // the close box does nothing while the work runs
    testenv::ProcessPostedUntilMarker();
    EXPECT_TRUE(dialog->isVisible());

    QPointer<TProgressAlertDialog> gone(dialog);
    alert.Close();
    WaitFor([&] { return !gone || !gone->isVisible(); });
    EXPECT_TRUE(!gone || !gone->isVisible());
    EXPECT_FALSE(Shown<TProgressAlertDialog>());
}

// The script works assistant pages too: after the box's send, Continue on the contact page,
// Cancel on the details page (so the assistant ends cancelled), then the box's close, which
// waits for the assistant's end. The steps name their buttons in any case.
TEST_F(TRealFormsFixture, ScriptDrivesAssistantPagesBetweenBoxPresses)
{
    UseRealForms();
    QStringList log;
    Helper->UseScript(std::make_unique<TCrashUiScript>(QStringLiteral("0; Page:Continue;page:cancel;6"),
                                                       [&](const QString &line) { log << line; }));
    Send(TUiFrameKind::Init, EncodeInit(FullBox()));
    TUiFrame frame;
    int32_t action = -1;
    ASSERT_TRUE(NextKind(TUiFrameKind::Action, frame));
    ASSERT_TRUE(DecodeI32(frame.Payload, action));
    EXPECT_EQ(action, actSend);

    // The crashed process answers the send with its assistant; the box's next step waits.
    Send(TUiFrameKind::RunAssistant,
         EncodeRunAssistant({"SendAssistant", "Send Assistant", {"ContactForm", "DetailsForm"},
                             {{"EmailEdit", "a@b.c"}}, {}, {}}));
    std::vector<TUiFrame> frames;
    while (Next(frame) && frame.Kind != TUiFrameKind::Action)
        frames.push_back(frame);
    ASSERT_EQ(frame.Kind, TUiFrameKind::Action) << log.join('\n').toStdString();
    ASSERT_TRUE(DecodeI32(frame.Payload, action));
    EXPECT_EQ(action, actClose);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Kind, TUiFrameKind::AssistantResult) << "the box pressed close before the assistant ended";
    TUiAssistantResult result;
    ASSERT_TRUE(DecodeAssistantResult(frames.back().Payload, result));
    EXPECT_EQ(result.Result, 3);
    const QString all = log.join('\n');
    EXPECT_TRUE(log.contains("window\tSend Assistant - page 1 of 2")) << all.toStdString();
    EXPECT_TRUE(log.contains("window\tSend Assistant - page 2 of 2")) << all.toStdString();
    EXPECT_TRUE(log.contains("press\tpage:continue\tContinue")) << all.toStdString();
    EXPECT_TRUE(log.contains("press\tpage:cancel\tCancel")) << all.toStdString();
    EXPECT_TRUE(log.contains("press\t6\tclose bug report")) << all.toStdString();
}

// A page step whose button is disabled is skipped, and the next step works the same page.
TEST_F(TRealFormsFixture, ScriptSkipsADisabledPageButton)
{
    UseRealForms();
    QStringList log;
    Helper->UseScript(std::make_unique<TCrashUiScript>(QStringLiteral("page:skip;page:continue"),
                                                       [&](const QString &line) { log << line; }));
    Send(TUiFrameKind::RunAssistant,
         EncodeRunAssistant({"SendAssistant", "Send Assistant", {"ContactForm"}, {{"EmailEdit", "a@b.c"}}, {}, {}}));
    TUiFrame frame;
    ASSERT_TRUE(NextKind(TUiFrameKind::AssistantResult, frame)) << log.join('\n').toStdString();
    TUiAssistantResult result;
    ASSERT_TRUE(DecodeAssistantResult(frame.Payload, result));
    EXPECT_EQ(result.Result, 1);
    EXPECT_EQ(Find(result.Values, "EmailEdit"), "a@b.c");
    EXPECT_TRUE(log.contains("skip\tpage:skip")) << log.join('\n').toStdString();
}

// The crashed process goes while its alert is up: the helper leaves no window behind.
TEST_F(TRealFormsFixture, TheAlertGoesWithTheConnection)
{
    UseRealForms();
    TUiProgress open;
    open.Title = "Sending";
    open.Text = "Sending the report";
    Send(TUiFrameKind::Progress, EncodeProgress(open));
    WaitFor([&] { return Shown<TProgressAlertDialog>() != nullptr; });
    ASSERT_TRUE(Shown<TProgressAlertDialog>());
    ::shutdown(Peer, SHUT_WR);
    WaitFor([&] { return Helper->IsFinished(); });
    ASSERT_TRUE(Helper->IsFinished());
    WaitFor([&] { return Shown<TProgressAlertDialog>() == nullptr; });
    EXPECT_FALSE(Shown<TProgressAlertDialog>());
}

// A run-assistant frame shows the contact page from the program's form resources; the
// address typed into it comes back as the sender, and the page's values with the result.
TEST_F(TRealFormsFixture, ContactPageNamesEveryControlAndSendsTheAddress)
{
    UseRealForms();
    TUiAssistantResult result = Run({"SendAssistant", "Send Assistant", {"ContactForm"}, {}, {}, {}}, "ContactForm", [&](TNVForm *page) {
        EXPECT_TRUE(page->windowTitle().contains("Send Assistant")) << page->windowTitle().toStdString();
        crashui_test::ExpectFocusableControlsNamed(page);
        crashui_test::ExpectTabReachesEveryButton(page);
        // Every control, labels included, says what it is and what it is called.
        ASSERT_GE(page->ItemCount(), 8);
        for (int i = 0; i < page->ItemCount(); ++i) {
            QWidget *w = page->Item(i)->Widget();
            EXPECT_FALSE(AccessibleName(w).isEmpty()) << page->Item(i)->Name();
            EXPECT_NE(AccessibleRole(w), QAccessible::NoRole) << page->Item(i)->Name();
        }
        EXPECT_NO_SHORTCUT_CLASHES(page);
        TNVEdit *email = page->FindEdit("EmailEdit");
        ASSERT_TRUE(email);
        EXPECT_EQ(AccessibleRole(email), QAccessible::EditableText);
        EXPECT_EQ(AccessibleName(email), AccessibleName(page->FindLabel("Label2"))) ;
        EXPECT_EQ(AccessibleRole(page->FindCheckBox("MemCheck")), QAccessible::CheckBox);
        EXPECT_EQ(AccessibleRole(page->ContinueBtn()), QAccessible::Button);
        EXPECT_FALSE(page->ContinueBtn()->isEnabled());  // no address yet
        email->setFocus();
        QTest::keyClicks(email, "a@b.c");
        EXPECT_TRUE(page->ContinueBtn()->isEnabled());
        page->ContinueBtn()->click();
    });
    EXPECT_EQ(result.Result, 1);
    EXPECT_EQ(Find(result.SettingWrites, "MailFrom"), "<a@b.c>");
    EXPECT_EQ(Find(result.Values, "EmailEdit"), "a@b.c");
    EXPECT_EQ(Find(result.Values, "MemCheck"), "-");
    EXPECT_EQ(Find(result.Fields, "contact email"), "a@b.c");
    EXPECT_FALSE(Shown<TNVForm>());
}

TEST_F(TRealFormsFixture, ACancelledAssistantSendsNothingBack)
{
    UseRealForms();
    TUiAssistantResult result = Run({"SendAssistant", "Send Assistant", {"ContactForm"}, {}, {}, {}}, "ContactForm", [&](TNVForm *page) {
        QTest::keyClicks(page->FindEdit("EmailEdit"), "a@b.c");
        QTest::keyClick(page, Qt::Key_Escape);
    });
    EXPECT_EQ(result.Result, 3);
    EXPECT_TRUE(result.Values.empty());
    EXPECT_TRUE(result.SettingWrites.empty());
}

// The screenshot page edits the picture the frame brought in the exception's temporary
// folder; the changed picture goes out at once and with the result.
TEST_F(TRealFormsFixture, ScreenshotPageSendsTheChangedPicture)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QImage small(3, 2, QImage::Format_RGB32);
    small.fill(qRgb(0, 0, 255));
    const QString edited = temp.filePath("edited.bmp");
    ASSERT_TRUE(BitmapFromImage(small)->SaveBmp(QFile::encodeName(edited).toStdString()));
    const QString editor = temp.filePath("editor.sh");
    QFile script(editor);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("sleep 0.1\ncat \"%1\" > \"$1\"\n").arg(edited).toUtf8());
    script.close();
    Options.EditorCommand = QStringLiteral("/bin/sh \"%1\" %f").arg(editor);
    UseRealForms();

    QImage shot(8, 6, QImage::Format_RGB32);
    shot.fill(qRgb(255, 0, 0));
    TUiRunAssistant request{"SendAssistant", "Send Assistant", {"ScrShotForm"}, {}, BitmapFromImage(shot)->BmpData(),
                            temp.path().toStdString()};
    std::string sent;
    TUiAssistantResult result = Run(request, "ScrShotForm", [&](TNVForm *page) {
        crashui_test::ExpectFocusableControlsNamed(page);
        TNVImage *image = page->FindImage("ScrShotImg");
        ASSERT_TRUE(image && image->Bitmap());
        EXPECT_EQ(image->Bitmap()->Width(), 8);
        QTest::keyClick(image, Qt::Key_Space);
        TUiFrame frame;
        ASSERT_TRUE(NextKind(TUiFrameKind::ScreenshotData, frame));
        ASSERT_TRUE(DecodeText(frame.Payload, sent));
        page->ContinueBtn()->click();
    });
    const QImage out = QImage::fromData(QByteArray::fromStdString(sent), "BMP");
    EXPECT_EQ(out.width(), 3);
    EXPECT_EQ(out.pixel(0, 0) | 0xFF000000u, qRgb(0, 0, 255));
    EXPECT_EQ(result.Result, 1);
    EXPECT_EQ(result.Screenshot, sent);
    EXPECT_TRUE(result.AttachScreenshot);
}

// The values confirmed in one assistant fill the next one's page, through the crashed
// process's settings.
TEST_F(TRealFormsFixture, ValuesSurviveToTheNextAssistant)
{
    UseRealForms();
    const std::string resource = LoadResourceData(MainModule(), RT_RCDATA_NAME, kSettingsResourceName);
    TSettingsRegistry registry([resource](TModuleHandle M) { return M == 1 ? resource : std::string(); }, 1);
    auto settings = registry.ProcessSettings();

    std::optional<TUiRunAssistant> first = MakeRunAssistant(*settings, "SendAssistant");
    ASSERT_TRUE(first);
    first->Forms = {"ContactForm"};
    TUiAssistantResult result = Run(*first, "ContactForm", [&](TNVForm *page) {
        QTest::keyClicks(page->FindEdit("NameEdit"), "Ann");
        QTest::keyClicks(page->FindEdit("EmailEdit"), "ann@b.c");
        page->ContinueBtn()->click();
    });
    ASSERT_EQ(result.Result, 1);
    KeepAssistantValues(*settings, *first, result);

    std::optional<TUiRunAssistant> second = MakeRunAssistant(*settings, "PrintAssistant");
    ASSERT_TRUE(second);
    second->Forms = {"ContactForm"};
    std::string shownEmail, shownName;
    bool continueEnabled = false;
    Run(*second, "ContactForm", [&](TNVForm *page) {
        shownName = page->FindEdit("NameEdit")->Text();
        shownEmail = page->FindEdit("EmailEdit")->Text();
        continueEnabled = page->ContinueBtn()->isEnabled();
        page->CancelBtn()->click();
    });
    EXPECT_EQ(shownName, "Ann");
    EXPECT_EQ(shownEmail, "ann@b.c");
    EXPECT_TRUE(continueEnabled);
}

// ----- the real program as the helper

#ifdef VOXTRAIL_PROGRAM
// The real program as the helper, in test mode with a script, drawn offscreen; what the helper
// writes to its stderr (which it inherits from us) goes to a file for the test to read.
class THelperRun
{
public:
    explicit THelperRun(const char *Script)
    {
        FLog = FDir.filePath("helper-stderr.txt");
        FFile = ::open(FLog.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::setenv("VOXTRAIL_CRASH_TEST", "1", 1);
        ::setenv("VOXTRAIL_CRASH_UI_SCRIPT", Script, 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ~THelperRun()
    {
        RestoreStderr();
        if (FFile >= 0)
            ::close(FFile);
        ::unsetenv("VOXTRAIL_CRASH_TEST");
        ::unsetenv("VOXTRAIL_CRASH_UI_SCRIPT");
    }
    bool Ready() const { return FFile >= 0; }
    QString Path(const char *Name) const { return FDir.filePath(QString::fromUtf8(Name)); }
    // Our stderr goes to the log from here (the helper is started with it) until RestoreStderr.
    void CaptureStderr()
    {
        FSaved = ::dup(2);
        ::dup2(FFile, 2);
    }
    void RestoreStderr()
    {
        if (FSaved < 0)
            return;
        ::dup2(FSaved, 2);
        ::close(FSaved);
        FSaved = -1;
    }
    QString Log()
    {
        RestoreStderr();
        QFile log(FLog);
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

private:
    QTemporaryDir FDir;
    QString FLog;
    int FFile = -1, FSaved = -1;
};

TEST(CrashUiProgram, RealHelperShowsTheBoxAndRunsTheScript)
{
    THelperRun run("0;6");
    ASSERT_TRUE(run.Ready());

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
    const QString secret = run.Path("secret.txt");
    const int inherited = ::open(secret.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inherited, 0);
    TCrashUiClient client;
    run.CaptureStderr();
    const int32_t result = ShowExceptionUiOn(client, facts, ports);
    const pid_t pid = client.HelperPid();
    QStringList helperFiles;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryInfoList(QDir::Files | QDir::System))
        helperFiles << fd.symLinkTarget();
    client.Close();
    ::close(inherited);
    const QString text = run.Log();

    EXPECT_GT(pid, 0);
    EXPECT_FALSE(helperFiles.isEmpty());
    EXPECT_FALSE(helperFiles.contains(QFileInfo(secret).canonicalFilePath())) << helperFiles.join(' ').toStdString();
    EXPECT_EQ(result, actClose);
    EXPECT_EQ(ran, (std::vector<int32_t>{actSend, actClose}));
    EXPECT_TRUE(text.contains("crash-ui\twindow\t")) << text.toStdString();
    EXPECT_TRUE(text.contains("crash-ui\tcontrol\tsend bug report\tButton")) << text.toStdString();
    EXPECT_TRUE(text.contains("crash-ui\tpress\t6")) << text.toStdString();
    // The helper ended with its socket: no process left.
    EXPECT_NE(::kill(pid, 0), 0);
}

// A press made while the crashed process waits for the helper's end of a print or a save
// dialog is carried out after it, in its turn: the box's print or save, then close, ends the
// box with close (the script presses both at once, before the helper sees the request).
TEST(CrashUiProgram, RealHelperKeepsAPressMadeWhileAPrintOrSaveIsUnderWay)
{
    struct TCase
    {
        const char *Script;
        int32_t First;
    } cases[] = {{"2;6", actPrint}, {"1;6", actSave}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Script);
        THelperRun run(c.Script);
        ASSERT_TRUE(run.Ready());
        TIMESettings settings;
        settings.SetPrintBtnVis(true);
        settings.SetSaveBtnVis(true);
        TExceptionUiFacts facts;
        facts.Settings = &settings;
        facts.Message = "boom";
        facts.Report.Text = "THE REPORT";
        TExceptionUiPorts ports;
        ports.HelperProgram = VOXTRAIL_PROGRAM;
        TCrashUiClient client;
        std::vector<int32_t> ran;
        ports.RunAction = [&](int32_t a) {
            ran.push_back(a);
            if (a == actPrint)
                return PrintOnHelper(client, {"print bug report", "THE REPORT", {}});
            if (a == actSave)
                return AskFileNameOnHelper(client, {"save bug report", "/tmp", "bugreport.txt", "*.txt"}).has_value();
            return true;
        };
        run.CaptureStderr();
        std::atomic<bool> ended{false};
        int32_t result = actNone;
        std::thread box([&] {
            result = ShowExceptionUiOn(client, facts, ports);
            ended = true;
        });
        // A press that was dropped leaves the box waiting for ever: the helper is stopped
        // after a generous while, which ends the wait without the close.
        QElapsedTimer waited;
        waited.start();
        while (!ended && waited.elapsed() < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ended && client.HelperPid() > 0)
            ::kill(client.HelperPid(), SIGKILL);
        box.join();
        client.Close();
        const QString text = run.Log();
        EXPECT_TRUE(text.contains(QStringLiteral("crash-ui\tpress\t6"))) << text.toStdString();
        EXPECT_EQ(result, actClose) << text.toStdString();
        EXPECT_EQ(ran, (std::vector<int32_t>{c.First, actClose})) << text.toStdString();
    }
}

// The box's send with a send assistant, through the real helper's widgets: the assistant's page
// shows first; Cancel there sends nothing and leaves the box; Continue sends.
TEST(CrashUiProgram, RealHelperRunsTheSendAssistantBeforeTheSend)
{
    THelperRun run("0;page:cancel;0;page:continue;6");
    ASSERT_TRUE(run.Ready());

    TIMESettings settings;
    TExceptionUiFacts facts;
    facts.Settings = &settings;
    facts.Message = "boom";
    facts.Report.Text = "THE REPORT";
    TExceptionUiPorts ports;
    ports.HelperProgram = VOXTRAIL_PROGRAM;
    std::vector<std::string> calls;
    ports.GetActionAssistant = [&](int32_t a) -> std::optional<TUiRunAssistant> {
        calls.push_back("assistant " + std::to_string(a));
        return TUiRunAssistant{"SendAssistant", "Send Assistant", {"ContactForm"}, {{"EmailEdit", "a@b.c"}}, {}, {}};
    };
    ports.AssistantDone = [&](const TUiAssistantResult &r) { calls.push_back("done " + Find(r.Fields, "contact email")); };
    ports.RunAction = [&](int32_t a) {
        calls.push_back("run " + std::to_string(a));
        return true;
    };
    TCrashUiClient client;
    run.CaptureStderr();
    const int32_t result = ShowExceptionUiOn(client, facts, ports);
    client.Close();
    const QString text = run.Log();
    EXPECT_EQ(result, actClose) << text.toStdString();
    EXPECT_EQ(calls, (std::vector<std::string>{"assistant 0", "assistant 0", "done a@b.c", "run 0", "run 6"}))
        << text.toStdString();
    // Both sends showed the page; the first ended cancelled, the second confirmed.
    EXPECT_EQ(text.count("crash-ui\twindow\tSend Assistant - page 1 of 1"), 2) << text.toStdString();
    const qsizetype cancelled = text.indexOf("crash-ui\tpress\tpage:cancel\tCancel");
    const qsizetype endedCancelled = text.indexOf("crash-ui\tassistant\tSendAssistant\t3");
    const qsizetype confirmed = text.indexOf("crash-ui\tassistant\tSendAssistant\t1");
    EXPECT_GE(cancelled, 0) << text.toStdString();
    EXPECT_GT(endedCancelled, cancelled) << text.toStdString();
    EXPECT_GT(confirmed, endedCancelled) << text.toStdString();
}
#endif

} // namespace
