// The crash-UI protocol and the crashed process's client, against a fake helper on its own
// thread at the other end of a socket pair.
#include "crashreport/ui/vyxCrashUiClient.h"

#include "../FakeCrashUiHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vyx;

using testenv::TFakeHelper;

namespace {

// ----- frames

TEST(CrashUiFrames, RoundTripsSplitAnywhere)
{
    TUiInit init;
    init.Mode = bmShortDetails;
    init.Title = "t";
    init.Text = "a\r\nb";
    init.Buttons[3] = {true, false, "&Details"};
    init.FocusedBtn = 4;
    init.CountdownBtn = 6;
    init.AutoDelay = 5;
    init.CanContinue = false;
    TUiReport report{"text", {{"date", "now"}}, {{"main thread", "stack", true}, {"modules", "m", false}}};
    const std::string stream = EncodeUiFrame(TUiFrameKind::Init, EncodeInit(init)) +
                               EncodeUiFrame(TUiFrameKind::Report, EncodeReport(report)) +
                               EncodeUiFrame(TUiFrameKind::CloseBox, {});
    // Fed a byte at a time: frames come out whole, in order.
    TUiFrameReader reader;
    std::vector<TUiFrame> frames;
    for (char c : stream) {
        reader.Feed(&c, 1);
        TUiFrame frame;
        while (reader.Next(frame) == TUiFrameReader::frFrame)
            frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 3u);
    TUiInit initBack;
    ASSERT_TRUE(DecodeInit(frames[0].Payload, initBack));
    EXPECT_EQ(initBack.Mode, bmShortDetails);
    EXPECT_EQ(initBack.Text, "a\r\nb");
    EXPECT_EQ(initBack.Buttons[3].Caption, "&Details");
    EXPECT_FALSE(initBack.Buttons[3].Enabled);
    EXPECT_EQ(initBack.CountdownBtn, 6);
    EXPECT_FALSE(initBack.CanContinue);
    TUiReport reportBack;
    ASSERT_TRUE(DecodeReport(frames[1].Payload, reportBack));
    ASSERT_EQ(reportBack.Sections.size(), 2u);
    EXPECT_TRUE(reportBack.Sections[0].IsStack);
    EXPECT_EQ(reportBack.Fields[0].second, "now");
    EXPECT_EQ(frames[2].Kind, TUiFrameKind::CloseBox);
}

TEST(CrashUiFrames, OversizedAndTruncatedAreRefused)
{
    EXPECT_EQ(EncodeUiFrame(TUiFrameKind::Report, std::string(kMaxUiFramePayload + 1, 'x')), "");
    TUiFrameReader reader;
    const char header[] = {char(0x01), 0, 0, char(0x01), char(TUiFrameKind::Report)};  // 16 MiB + 1
    reader.Feed(header, sizeof(header));
    TUiFrame frame;
    EXPECT_EQ(reader.Next(frame), TUiFrameReader::frError);
    EXPECT_EQ(reader.Next(frame), TUiFrameReader::frError);

    // A payload cut short, or with bytes left over, does not decode.
    TUiInit init;
    std::string payload = EncodeInit(init);
    EXPECT_FALSE(DecodeInit(payload.substr(0, payload.size() - 1), init));
    EXPECT_FALSE(DecodeInit(payload + "x", init));
    // A list count far beyond the bytes neither reads nor reserves past them.
    TUiReport report;
    EXPECT_FALSE(DecodeReport(TUiPayloadWriter().Text("").U32(0xFFFFFFF0u).Bytes(), report));
}

// ----- the client

std::string Find(const std::vector<std::pair<std::string, std::string>> &Pairs, const std::string &Name)
{
    for (const auto &[name, value] : Pairs)
        if (name == Name)
            return value;
    return "(none)";
}

struct TClientFixture : ::testing::Test
{
    TCrashUiClient Client;
    TFakeHelper Helper;
    TIMESettings Settings;
    TExceptionUiFacts Facts;
    int ConsolePipe[2] = {-1, -1};
    TExceptionUiPorts Ports;

    void SetUp() override
    {
        ClientFd = Helper.Connect();
        ASSERT_EQ(::pipe2(ConsolePipe, O_CLOEXEC), 0);
        Ports.ConsoleFd = ConsolePipe[1];
        // Never this test program itself as the helper.
        Ports.HelperProgram = "/nonexistent/voxtrail";
        Facts.Settings = &Settings;
        Facts.Message = "boom";
        Facts.Report.Text = "THE REPORT";
        Settings.SetExceptMsg("Error: %exceptMsg%");
    }
    void TearDown() override
    {
        Helper.Close();
        ::close(ConsolePipe[0]);
        if (ConsolePipe[1] >= 0)
            ::close(ConsolePipe[1]);
    }
    std::string Console()
    {
        ::close(ConsolePipe[1]);
        ConsolePipe[1] = -1;
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(ConsolePipe[0], buffer, sizeof(buffer))) > 0)
            text.append(buffer, size_t(n));
        return text;
    }
    int ClientFd = -1;
};

TEST_F(TClientFixture, EofBeforeReadyGoesToTheConsole)
{
    Helper.Close();
    EXPECT_FALSE(Client.Attach(ClientFd, 30000)); // refused at the end of the stream, not at the time
    // Nor can a helper be started (the fixture names a program that does not exist).
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actNone);
    EXPECT_EQ(Console(), "Error: boom\n\nTHE REPORT\n");
}

TEST_F(TClientFixture, GarbageFromTheHelperWritesTheMessageAndReport)
{
    std::thread helper([&] {
        TUiFrame frame;
        Helper.ReadyForTheBox(frame);
        Helper.Write(std::string("\xff\xff\xff\xff\x01garbage", 12));
    });
    ASSERT_TRUE(Client.Attach(ClientFd, 30000));
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actNone);
    helper.join();
    EXPECT_EQ(Console(), "Error: boom\n\nTHE REPORT\n");
    EXPECT_FALSE(Client.Connected() && Client.Send(TUiFrameKind::Clipboard, EncodeText("x")));
}

TEST_F(TClientFixture, HelperDyingInTheBoxWritesTheConsole)
{
    std::thread helper([&] {
        TUiFrame frame;
        Helper.ReadyForTheBox(frame);
        Helper.Close();
    });
    ASSERT_TRUE(Client.Attach(ClientFd, 30000));
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actNone);
    helper.join();
    EXPECT_EQ(Console(), "Error: boom\n\nTHE REPORT\n");
}

TEST_F(TClientFixture, NoReadyInTimeOrNoDisplayIsRefused)
{
    EXPECT_FALSE(Client.Attach(ClientFd, 100));  // nothing said within the time

    TFakeHelper noDisplay;
    const int otherFd = noDisplay.Connect();
    noDisplay.Frame(TUiFrameKind::Ready, EncodeI32(0));
    TCrashUiClient other;
    EXPECT_FALSE(other.Attach(otherFd, 30000)); // refused at its answer, not at the time
}

// Every press runs the handlers first; send and print keep the box; a save to an absolute file
// takes the save button away; show re-opens the box expanded without countdown; close closes.
TEST_F(TClientFixture, ActionsRunInProcessUntilOneEndsTheBox)
{
    Settings.SetSaveBtnVis(true);
    Settings.SetPrintBtnVis(true);
    Settings.SetBugRepFile("/tmp/bugreport.txt");
    Settings.SetAutoClose(1);
    Settings.SetAutoDelay(5);
    std::vector<std::string> calls;
    Ports.CallHandlers = [&](int32_t a) {
        calls.push_back("handlers " + std::to_string(a));
        return a == actPrint;  // a handler claims print
    };
    Ports.RunAction = [&](int32_t a) {
        calls.push_back("run " + std::to_string(a));
        return true;
    };
    std::vector<TUiInit> boxes;
    std::thread helper([&] {
        Helper.Frame(TUiFrameKind::Ready, EncodeI32(1));
        TUiFrame frame;
        auto nextInit = [&] {
            TUiInit init;
            if (Helper.ReadKind(TUiFrameKind::Init, frame) && DecodeInit(frame.Payload, init))
                boxes.push_back(init);
        };
        nextInit();
        for (int a : {actSend, actPrint, actSave})
            Helper.Frame(TUiFrameKind::Action, EncodeI32(a));
        nextInit();  // the box without its save button
        Helper.PressClosing(actShowDetails);
        nextInit();  // expanded
        Helper.PressClosing(actClose);
    });
    ASSERT_TRUE(Client.Attach(ClientFd, 30000));
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actClose);
    helper.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"handlers 0", "run 0", "handlers 2", "handlers 1", "run 1",
                                               "handlers 3", "handlers 6", "run 6"}));
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].CountdownBtn, actClose);
    EXPECT_TRUE(boxes[0].Buttons[actSave].Visible);
    EXPECT_FALSE(boxes[1].Buttons[actSave].Visible);
    EXPECT_TRUE(boxes[2].Expanded);
    EXPECT_EQ(boxes[2].CountdownBtn, actNone);
    EXPECT_FALSE(boxes[2].Buttons[actShowDetails].Visible);
    EXPECT_TRUE(Settings.AutoShowBugRep());
    EXPECT_EQ(Console(), "");
    // The report went before each box.
    EXPECT_EQ(Helper.Seen.front(), TUiFrameKind::Report);
}

// Send, save and print run the assistant their settings name first: a cancelled one leaves the
// box open with nothing done, a confirmed one gives its result and then the action runs. The
// box is not top-most while the pages show.
TEST_F(TClientFixture, ActionAssistantMustBeConfirmedBeforeTheAction)
{
    std::vector<std::string> calls;
    Ports.GetActionAssistant = [&](int32_t a) -> std::optional<TUiRunAssistant> {
        calls.push_back("assistant " + std::to_string(a));
        if (a != actSend)
            return std::nullopt;
        return TUiRunAssistant{"SendAssistant", "Send Assistant", {"ContactForm"}, {}, {}, {}};
    };
    Ports.AssistantDone = [&](const TUiAssistantResult &r) { calls.push_back("done " + Find(r.Fields, "contact email")); };
    Ports.RunAction = [&](int32_t a) {
        calls.push_back("run " + std::to_string(a));
        return true;
    };
    std::vector<TUiFrameKind> kinds;
    std::thread helper([&] {
        TUiFrame frame;
        Helper.ReadyForTheBox(frame);
        for (int32_t answer : {3, 1}) {
            Helper.Frame(TUiFrameKind::Action, EncodeI32(actSend));
            Helper.Seen.clear();
            Helper.ReadKind(TUiFrameKind::RunAssistant, frame);
            TUiAssistantResult result;
            result.Result = answer;
            result.Fields = {{"contact email", "a@b.c"}};
            Helper.Frame(TUiFrameKind::AssistantResult, EncodeAssistantResult(result));
            Helper.ReadKind(TUiFrameKind::TopMost, frame);
            kinds.insert(kinds.end(), Helper.Seen.begin(), Helper.Seen.end());
        }
        Helper.Frame(TUiFrameKind::Action, EncodeI32(actPrint));
        Helper.PressClosing(actClose);
    });
    ASSERT_TRUE(Client.Attach(ClientFd, 30000));
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actClose);
    helper.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"assistant 0", "assistant 0", "done a@b.c", "run 0", "assistant 2",
                                               "run 2", "run 6"}));
    const std::vector<TUiFrameKind> aroundEach = {TUiFrameKind::TopMost, TUiFrameKind::RunAssistant, TUiFrameKind::TopMost};
    std::vector<TUiFrameKind> expected = aroundEach;
    expected.insert(expected.end(), aroundEach.begin(), aroundEach.end());
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(Console(), "");
}

// The helper goes while an action's assistant runs: the console takes over, nothing is done.
TEST_F(TClientFixture, HelperLostInAnActionAssistantWritesTheConsole)
{
    bool ran = false;
    Ports.GetActionAssistant = [](int32_t) {
        return std::optional<TUiRunAssistant>(TUiRunAssistant{"SendAssistant", "Send", {"ContactForm"}, {}, {}, {}});
    };
    Ports.RunAction = [&](int32_t) { return ran = true; };
    std::thread helper([&] {
        TUiFrame frame;
        Helper.ReadyForTheBox(frame);
        Helper.Frame(TUiFrameKind::Action, EncodeI32(actSend));
        Helper.ReadKind(TUiFrameKind::RunAssistant, frame);
        Helper.Close();
    });
    ASSERT_TRUE(Client.Attach(ClientFd, 30000));
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actNone);
    helper.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(Console(), "Error: boom\n\nTHE REPORT\n");
}

TEST_F(TClientFixture, AssistantModeWritesItsSettingsOnOk)
{
    Facts.Mode = bmAssistant;
    Ports.GetAssistant = [] { return std::optional<TUiRunAssistant>(TUiRunAssistant{"send", "Send", {"form"}, {}, {}, {}}); };
    TUiAssistantResult got;
    Ports.AssistantDone = [&](const TUiAssistantResult &r) { got = r; };
    std::thread helper([&] {
        Helper.Frame(TUiFrameKind::Ready, EncodeI32(1));
        TUiFrame frame;
        Helper.ReadKind(TUiFrameKind::RunAssistant, frame);
        TUiAssistantResult result;
        result.Result = 1;
        result.Values = {{"MailFrom", "<a@b.c>"}};
        result.SettingWrites = {{"MailFrom", "<a@b.c>"}, {"AutoDelay", "7"}};
        Helper.Frame(TUiFrameKind::AssistantResult, EncodeAssistantResult(result));
    });
    ASSERT_TRUE(Client.Attach(ClientFd, 30000));
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actNone);
    helper.join();
    EXPECT_EQ(got.Values.size(), 1u);
    EXPECT_EQ(Settings.MailFrom(), "<a@b.c>");
    EXPECT_EQ(Settings.AutoDelay(), 7);
    EXPECT_EQ(Console(), "");
}

// The report builder's thread sends report frames while the box's thread reads the helper's
// answers: every frame arrives whole.
TEST_F(TClientFixture, ReportsFromAnotherThreadArriveWhole)
{
    int reports = 0;
    std::thread helper([&] {
        TUiFrame frame;
        Helper.ReadyForTheBox(frame);
        // The builder may be quicker than the box: reports sent before its first frame were read
        // on the way to it, and count.
        reports = int(std::count(Helper.Seen.begin(), Helper.Seen.end(), TUiFrameKind::Report));
        while (reports < 40 && Helper.Read(frame)) {
            if (frame.Kind != TUiFrameKind::Report)
                continue;
            TUiReport report;
            EXPECT_TRUE(DecodeReport(frame.Payload, report));
            ++reports;
        }
        Helper.PressClosing(actContinue);
        while (Helper.Read(frame)) {
        }
    });
    ASSERT_TRUE(Client.Attach(ClientFd, 30000));
    std::thread builder([&] {
        TUiReport report;
        report.Text = std::string(100000, 'x');
        for (int i = 0; i < 50; ++i)
            Client.Send(TUiFrameKind::Report, EncodeReport(report));
    });
    EXPECT_EQ(ShowExceptionUiOn(Client, Facts, Ports), actContinue);
    builder.join();
    Client.Close();
    helper.join();
    EXPECT_GE(reports, 40);
}

} // namespace
