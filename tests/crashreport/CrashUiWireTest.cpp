// The crashed process's side of the crash UI's progress window and assistants: the alert's
// states go out as progress frames, and an assistant's values are kept for the next one.
#include "crashreport/report/vyxBugReport.h"
#include "crashreport/ui/vyxCrashUiAssistant.h"
#include "crashreport/ui/vyxCrashUiClient.h"
#include "crashreport/ui/vyxCrashUiProgress.h"
#include "crashreport/report/vyxDetailsText.h"
#include "crashreport/deliver/vyxReportFile.h"
#include "crashreport/vyxWiring.h"
#include "crashreport/settings/vyxSettingsRes.h"
#include "crashreport/report/vyxExceptObj.h"

#include "FakeCrashUiHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vyx;

namespace {

std::vector<TUiProgress> Decoded(const std::vector<std::string> &Payloads)
{
    std::vector<TUiProgress> frames;
    for (const std::string &payload : Payloads) {
        TUiProgress frame;
        EXPECT_TRUE(DecodeProgress(payload, frame));
        frames.push_back(frame);
    }
    return frames;
}

std::shared_ptr<IMEModuleSettings> ProgramSettings(std::unique_ptr<TSettingsRegistry> &Registry)
{
    const std::string resource = LoadResourceData(MainModule(), RT_RCDATA_NAME, kSettingsResourceName);
    Registry = std::make_unique<TSettingsRegistry>(
        [resource](TModuleHandle Module) { return Module == 1 ? resource : std::string(); }, 1);
    return Registry->ProcessSettings();
}

std::string ValueOf(const std::vector<std::pair<std::string, std::string>> &Values, const std::string &Name)
{
    for (const auto &[name, value] : Values)
        if (name == Name)
            return value;
    return "(none)";
}

// A client attached to a helper the test plays: the frames the helper would get.
class TPeerOf
{
public:
    explicit TPeerOf(TCrashUiClient &Client) : FClient(Client) { EXPECT_TRUE(Helper.AttachReady(Client)); }
    ~TPeerOf() { FClient.Close(); }
    TPeerOf(const TPeerOf &) = delete;
    TPeerOf &operator=(const TPeerOf &) = delete;

    testenv::TFakeHelper Helper;
    // Plays the helper's answer ahead: the client reads it once it has sent its request.
    void Answer(TUiFrameKind Kind, const std::string &Payload) { Helper.Frame(Kind, Payload); }
    // Every frame of Kind sent so far, as payloads.
    std::vector<std::string> Sent(TUiFrameKind Kind) { return Helper.Sent(Kind); }
    // Every progress frame sent so far.
    std::vector<TUiProgress> Progress() { return Decoded(Sent(TUiFrameKind::Progress)); }

private:
    TCrashUiClient &FClient;
};

// A client of the test's own (made before the peer that attaches it).
struct TOwnClient
{
    TCrashUiClient Client;
};
struct TPeerClient : TOwnClient, TPeerOf
{
    TPeerClient() : TPeerOf(Client) {}
};

// The process's own client, attached to a helper the test plays.
struct TGlobalPeer : TPeerOf
{
    TGlobalPeer() : TPeerOf(CrashUiClient()) {}
};

std::shared_ptr<TIMEException> ThrownException(const char *Message)
{
    TExceptionRequest request;
    try {
        throw std::runtime_error(Message);
    } catch (...) {
        request.Object = std::current_exception();
    }
    return TIMEException::Create(request);
}

std::string FileText(const std::string &Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The report's please-wait window and the send's progress go to the helper through a client.
TEST(CrashUiProgressView, PleaseWaitAndSendProgressGoToTheHelper)
{
    TPeerClient peer;
    ASSERT_TRUE(peer.Client.Connected());
    TIMESettings settings;
    int polls = 0;
    ShowCrashUiPleaseWait(settings, [&] { return ++polls > 2; }, &peer.Client);
    std::vector<TUiProgress> frames = peer.Progress();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Op, poOpen);
    EXPECT_EQ(frames[0].Title, "Information");
    EXPECT_EQ(frames[0].Text, "Please wait a moment...");
    EXPECT_EQ(frames[1].Op, poClose);

    {
        std::unique_ptr<ISendProgress> progress = NewCrashUiSendProgress("Sending", true, &peer.Client);
        ProgressAddStep(progress.get(), "Connecting", 1000);
        ProgressAddStep(progress.get(), "Sending", 3000);
        ProgressNextStep(progress.get());
        ProgressSetPosition(progress.get(), 500);
    }
    frames = peer.Progress();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front().Op, poOpen);
    EXPECT_EQ(frames[frames.size() - 2].Text, "Sending");
    EXPECT_EQ(frames[frames.size() - 2].Bar, 625);
    EXPECT_EQ(frames.back().Op, poClose);  // the window goes with the send

    // A send without a window sends nothing.
    NewCrashUiSendProgress("Sending", false, &peer.Client)->AddStep("Connecting", 1);
    EXPECT_TRUE(peer.Progress().empty());
}

// The helper mirrors the alert from these frames alone: each carries the whole state.
TEST(CrashUiProgressView, EachStateGoesOutAsOneFrame)
{
    std::vector<std::string> sent;
    auto view = std::make_shared<TCrashUiProgressView>([&](TUiFrameKind Kind, std::string_view Payload) {
        EXPECT_EQ(Kind, TUiFrameKind::Progress);
        sent.emplace_back(Payload);
        return true;
    });
    TIProgressAlert alert("Sending", "", view);
    alert.AddStep("Collecting", 1000);
    alert.AddStep("Sending", 3000);
    EXPECT_TRUE(sent.empty());  // nothing goes before the alert is shown
    alert.Show(false);
    alert.SetStep(1);
    alert.SetPosition(500);
    alert.SetStep(2);
    alert.Close();

    const std::vector<TUiProgress> frames = Decoded(sent);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames.front().Op, poOpen);
    EXPECT_FALSE(frames.front().Centered);
    EXPECT_EQ(frames.front().Title, "Sending");
    EXPECT_EQ(frames.front().Text, "Collecting");
    EXPECT_EQ(frames.front().Texts, (std::vector<std::string>{"Collecting", "Sending"}));
    EXPECT_EQ(frames.front().Bar, 0);
    // 1000 of 4000 done, then half of the 3000: 2500 / 4000.
    const TUiProgress &half = frames[frames.size() - 3];
    EXPECT_EQ(half.Op, poRefresh);
    EXPECT_EQ(half.Text, "Sending");
    EXPECT_EQ(half.Texts, std::vector<std::string>{"Sending"});
    EXPECT_EQ(half.Bar, 625);
    const TUiProgress &done = frames[frames.size() - 2];
    EXPECT_EQ(done.Bar, 1000);
    EXPECT_EQ(done.Text, "Sending");
    EXPECT_EQ(frames.back().Op, poClose);
}

TEST(CrashUiProgressView, ANotConnectedClientSendsNothing)
{
    TCrashUiClient client;
    IProgressAlertRef alert = NewCrashUiProgressAlert("Sending", "", &client);
    EXPECT_TRUE(alert->Show(true));
    alert->SetPosition(300);
    alert->Close();
    EXPECT_FALSE(client.Connected());
}

// What the settings say of an assistant goes out with the values the user confirmed in the
// assistant before; a cancelled one keeps nothing.
TEST(CrashUiAssistant, ConfirmedValuesStartTheNextAssistant)
{
    std::unique_ptr<TSettingsRegistry> registry;
    auto settings = ProgramSettings(registry);
    std::optional<TUiRunAssistant> send = MakeRunAssistant(*settings, "SendAssistant", "bmp", "/tmp/x");
    ASSERT_TRUE(send);
    EXPECT_EQ(send->Caption, "Send Assistant");
    ASSERT_FALSE(send->Forms.empty());
    EXPECT_EQ(send->Forms.front(), "ContactForm");
    EXPECT_TRUE(send->Values.empty());
    EXPECT_EQ(send->Screenshot, "bmp");
    EXPECT_EQ(send->TempFolder, "/tmp/x");
    EXPECT_FALSE(MakeRunAssistant(*settings, "NoSuchAssistant"));

    // The items come from the form resources the helper builds its pages from.
    const TAssistantItemList items = TAssistantItemList::OfForms({"ContactForm"});
    std::vector<std::string> names;
    for (const auto &item : items.Items())
        names.push_back(item.Name + (item.IsCheckBox ? "[x]" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"NameEdit", "EmailEdit", "MemCheck[x]"}));

    TUiAssistantResult cancelled;
    cancelled.Result = 3;
    cancelled.Values = {{"EmailEdit", "never@b.c"}};
    KeepAssistantValues(*settings, *send, cancelled);
    EXPECT_TRUE(MakeRunAssistant(*settings, "PrintAssistant")->Values.empty());

    TUiAssistantResult confirmed;
    confirmed.Result = 1;
    confirmed.Values = {{"NameEdit", "Ann"}, {"emailedit", "a@b.c"}, {"MemCheck", "+"}, {"Unknown", "x"}};
    KeepAssistantValues(*settings, *send, confirmed);
    std::optional<TUiRunAssistant> print = MakeRunAssistant(*settings, "PrintAssistant");
    ASSERT_TRUE(print);
    EXPECT_EQ(ValueOf(print->Values, "NameEdit"), "Ann");
    EXPECT_EQ(ValueOf(print->Values, "EmailEdit"), "a@b.c");
    EXPECT_EQ(ValueOf(print->Values, "MemCheck"), "+");
    EXPECT_EQ(ValueOf(print->Values, "Unknown"), "(none)");
}

// The codec carries the fields the wiring added, both ways.
TEST(CrashUiAssistant, FramesCarryTheWholeRequestAndResult)
{
    TUiRunAssistant request{"SendAssistant", "Send Assistant", {"ContactForm"}, {{"EmailEdit", "a@b.c"}}, "bmp", "/tmp/e"};
    TUiRunAssistant gotRequest;
    ASSERT_TRUE(DecodeRunAssistant(EncodeRunAssistant(request), gotRequest));
    EXPECT_EQ(gotRequest.TempFolder, "/tmp/e");
    EXPECT_EQ(gotRequest.Values, request.Values);

    TUiAssistantResult result;
    result.Result = 1;
    result.SettingWrites = {{"MailFrom", "<a@b.c>"}};
    result.Fields = {{"contact email", "a@b.c"}};
    result.AttachScreenshot = true;
    TUiAssistantResult got;
    ASSERT_TRUE(DecodeAssistantResult(EncodeAssistantResult(result), got));
    EXPECT_EQ(got.Fields, result.Fields);
    EXPECT_EQ(got.SettingWrites, result.SettingWrites);
    EXPECT_TRUE(got.AttachScreenshot);
}

// The wired box of an exception in assistant mode runs the settings' send assistant in the
// helper before anything else.
TEST(CrashReporterWiring, AssistantModeRunsTheSendAssistantInTheHelper)
{
    const std::shared_ptr<TIMEException> exception = ThrownException("reported through the assistant");
    exception->SetShowSetting(bmAssistant);
    ASSERT_TRUE(exception->SetSendAssis("SendAssistant"));

    testenv::TFakeHelper helper;
    ASSERT_TRUE(helper.AttachReady(CrashUiClient()));

    // The helper's side: the frames up to the assistant or the box, then it goes away (which
    // ends either at once). The report's text may come first.
    TUiFrame first;
    std::thread helperThread([&] {
        while (helper.Read(first) && first.Kind != TUiFrameKind::RunAssistant && first.Kind != TUiFrameKind::Init) {
        }
        helper.Close();
    });
    WiredShowBox(*exception, "the report", {});
    helperThread.join();
    CrashUiClient().Close();

    ASSERT_EQ(int(first.Kind), int(TUiFrameKind::RunAssistant));
    TUiRunAssistant run;
    ASSERT_TRUE(DecodeRunAssistant(first.Payload, run));
    EXPECT_EQ(run.Name, "SendAssistant");
    EXPECT_FALSE(run.Forms.empty());
}

// The box's report carries the threads' call stacks as stacks, so the details' second tab holds
// them and the further tabs the other sections.
TEST(CrashReporterWiring, TheBoxsReportMarksTheThreadStacks)
{
    const std::shared_ptr<TIMEException> exception = ThrownException("reported with its stacks");
    exception->SetPlWaitBox(false);
    BuildBugReportHeader(*exception);
    ASSERT_TRUE(StartCalculation(*exception));
    const std::string text = GetBugReport(*exception, true);

    testenv::TFakeHelper helper;
    ASSERT_TRUE(helper.AttachReady(CrashUiClient()));
    TUiReport report;
    bool gotReport = false;
    std::thread helperThread([&] {
        TUiFrame frame;
        while (helper.Read(frame) && frame.Kind != TUiFrameKind::Init)
            if (frame.Kind == TUiFrameKind::Report)
                gotReport = DecodeReport(frame.Payload, report);
        helper.Close();
    });
    WiredShowBox(*exception, text, {});
    helperThread.join();
    CrashUiClient().Close();

    ASSERT_TRUE(gotReport);
    std::vector<std::string> stacks, others;
    for (const TUiReportSection &section : report.Sections)
        (section.IsStack ? stacks : others).push_back(section.Name);
    ASSERT_FALSE(stacks.empty());
    EXPECT_NE(stacks.front().find("exception location"), std::string::npos) << stacks.front();
    EXPECT_NE(DetailsTabText(report, 1).find(">> " + stacks.front() + "\r\n"), std::string::npos);
    const std::vector<std::string> tabs = DetailsTabNames(report);
    ASSERT_EQ(tabs.size(), 2 + others.size());
    EXPECT_EQ(tabs[1], stacks.size() > 1 ? "call stacks" : "call stack");
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(DetailsTabText(report, int(i) + 2), report.Sections[stacks.size() + i].Text) << others[i];
}

// The box's print goes to the helper and waits for the helper's end of it; a message's end that
// arrives first is not taken for it.
TEST(CrashUiBoxActions, PrintWaitsForThePrintsEnd)
{
    TPeerClient peer;
    peer.Answer(TUiFrameKind::Closed, EncodeI32(cwMessage));
    peer.Answer(TUiFrameKind::Closed, EncodeI32(cwPrint));
    EXPECT_TRUE(PrintOnHelper(peer.Client, {"print bug report", "line one\r\nline two", ""}));
    const auto sent = peer.Sent(TUiFrameKind::Print);
    ASSERT_EQ(sent.size(), 1u);
    TUiPrint request;
    ASSERT_TRUE(DecodePrint(sent[0], request));
    EXPECT_EQ(request.DocName, "print bug report");
    EXPECT_EQ(request.Text, "line one\r\nline two");
    EXPECT_EQ(request.OutputFile, "") << "the helper's print dialog decides where it goes";

    // Only a message's end, then the helper goes: no print is reported done.
    peer.Answer(TUiFrameKind::Closed, EncodeI32(cwMessage));
    ::shutdown(peer.Helper.Fd, SHUT_WR);
    EXPECT_FALSE(PrintOnHelper(peer.Client, {"print bug report", "text", ""}));
}

// Frames of another kind that come while the client waits for an answer wait for their own
// turn, in order; an answer to a request that was given up is no answer to the next one.
TEST(CrashUiBoxActions, OtherFramesWaitTheirTurnAndStaleAnswersGo)
{
    TPeerClient peer;
    peer.Answer(TUiFrameKind::Action, EncodeI32(actSave));
    peer.Answer(TUiFrameKind::ScreenshotData, EncodeText("old picture"));
    peer.Answer(TUiFrameKind::Action, EncodeI32(actClose));
    peer.Answer(TUiFrameKind::Closed, EncodeI32(cwPrint));
    EXPECT_TRUE(PrintOnHelper(peer.Client, {"print bug report", "text", ""}));
    // The picture came after its capture was given up: the next capture waits for its own.
    peer.Answer(TUiFrameKind::ScreenshotData, EncodeText("new picture"));
    EXPECT_EQ(CaptureOnHelper(peer.Client, {}, 5000), "new picture");
    TUiFrame frame;
    int32_t action = actNone;
    ASSERT_EQ(peer.Client.ReceiveKind(TUiFrameKind::Action, frame, 5000), TCrashUiClient::rcFrame);
    EXPECT_TRUE(DecodeI32(frame.Payload, action) && action == actSave);
    ASSERT_EQ(peer.Client.ReceiveKind(TUiFrameKind::Action, frame, 5000), TCrashUiClient::rcFrame);
    EXPECT_TRUE(DecodeI32(frame.Payload, action) && action == actClose);
    EXPECT_EQ(peer.Client.ReceiveKind(TUiFrameKind::Action, frame, 50), TCrashUiClient::rcTimeout);
}

// The helper's save dialog: the chosen name comes back; an empty answer is a cancel.
TEST(CrashUiBoxActions, SaveAsAnswersTheChosenNameOrNone)
{
    TPeerClient peer;
    peer.Answer(TUiFrameKind::FileName, EncodeText("/home/u/chosen.txt"));
    peer.Answer(TUiFrameKind::FileName, EncodeText(""));
    const TUiSaveAs request{"save bug report", "/data", "bugreport.txt", "*.txt (*.txt)"};
    EXPECT_EQ(AskFileNameOnHelper(peer.Client, request), std::optional<std::string>("/home/u/chosen.txt"));
    EXPECT_EQ(AskFileNameOnHelper(peer.Client, request), std::nullopt);
    const auto sent = peer.Sent(TUiFrameKind::SaveAs);
    ASSERT_EQ(sent.size(), 2u);
    TUiSaveAs got;
    ASSERT_TRUE(DecodeSaveAs(sent[0], got));
    EXPECT_EQ(got.Title, "save bug report");
    EXPECT_EQ(got.Folder, "/data");
    EXPECT_EQ(got.FileName, "bugreport.txt");
}

// A save that asks (a relative report file, not automatic) goes through the open box's helper
// and writes where the user chose; with no helper running nothing is written and nothing waits.
TEST(CrashUiBoxActions, SaveFromTheBoxAsksTheHelperWhereTo)
{
    char folder[] = "/tmp/vyxSaveAsXXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string chosen = std::string(folder) + "/chosen.txt";
    const TReportFilePorts before = ReportFilePorts();
    TReportFilePorts ports = before;
    ports.AskFileName = WiredAskFileName;
    SetReportFilePorts(ports);
    const std::string dataFolder = BugReportFolder();
    SetBugReportFolder(std::string(folder) + "/data");
    TIMESettings settings;
    settings.SetBugRepFile("bugreport.txt");
    {
        TGlobalPeer peer;
        peer.Answer(TUiFrameKind::FileName, EncodeText(chosen));
        EXPECT_TRUE(SaveBugReport("", "the report\r\n", nullptr, false, &settings));
        std::vector<TUiSaveAs> asked;
        for (const std::string &payload : peer.Sent(TUiFrameKind::SaveAs))
            EXPECT_TRUE(DecodeSaveAs(payload, asked.emplace_back()));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Title, settings.SaveBtnTxt());
        EXPECT_EQ(asked[0].Folder, std::string(folder) + "/data");
        EXPECT_EQ(asked[0].FileName, "bugreport.txt");
        EXPECT_NE(FileText(chosen).find("the report"), std::string::npos);
        EXPECT_EQ(::access((std::string(folder) + "/data/bugreport.txt").c_str(), F_OK), -1)
            << "the data folder was written without asking";
    }
    EXPECT_FALSE(SaveBugReport("", "second\r\n", nullptr, false, &settings)) << "no helper, no dialog";
    SetReportFilePorts(before);
    SetBugReportFolder(dataFolder);
    std::filesystem::remove_all(folder);
}

// The box's print reaches the running helper with the whole report; without one it fails.
TEST(CrashUiBoxActions, PrintFromTheBoxGoesToTheRunningHelper)
{
    EXPECT_FALSE(WiredPrint("report", "print bug report"));
    TGlobalPeer peer;
    peer.Answer(TUiFrameKind::Closed, EncodeI32(cwPrint));
    EXPECT_TRUE(WiredPrint("the report\r\n", "print bug report"));
    std::vector<TUiPrint> printed;
    for (const std::string &payload : peer.Sent(TUiFrameKind::Print))
        ASSERT_TRUE(DecodePrint(payload, printed.emplace_back()));
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].Text, "the report\r\n");
    EXPECT_EQ(printed[0].DocName, "print bug report");
}

namespace {

INVBitmapRef Filled(int Width, int Height, uint8_t Blue, uint8_t Green, uint8_t Red)
{
    INVBitmapRef bitmap = NewINVBitmap(Width, Height);
    for (int i = 0; i < Width * Height; ++i) {
        uint8_t *p = bitmap->Bits() + i * 4;
        p[0] = Blue, p[1] = Green, p[2] = Red, p[3] = 255;
    }
    return bitmap;
}

} // namespace

// The screenshot port asks the running helper for the picture and keeps it on the exception;
// a capture of the program's windows only names none it could trust, and an empty answer leaves
// the exception without a picture. The picture goes to the report's attachments as
// "screenShot.png" only while the user wants it attached.
TEST(CrashUiScreenshot, TheHelperTakesThePictureAndTheSendAttachesIt)
{
    const std::shared_ptr<TIMEException> exception = ThrownException("pictured");
    ASSERT_TRUE(exception->SetScrShotAppOnly(false));
    {
        TGlobalPeer peer;
        peer.Answer(TUiFrameKind::ScreenshotData, EncodeText(Filled(4, 3, 10, 20, 200)->BmpData()));
        EXPECT_TRUE(WiredTakeScreenshot(*exception));
        std::vector<TUiScreenshotRequest> asked;
        for (const std::string &payload : peer.Sent(TUiFrameKind::Screenshot))
            ASSERT_TRUE(DecodeScreenshotRequest(payload, asked.emplace_back()));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_FALSE(asked[0].AppOnly);
    }
    const INVBitmapRef shot = exception->Screenshot();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->Width(), 4);
    EXPECT_EQ(shot->Height(), 3);
    EXPECT_EQ(shot->Bits()[2], 200);
    EXPECT_EQ(shot->Bits()[(2 * 4 + 3) * 4], 10);

    const std::shared_ptr<TIMEException> other = ThrownException("not pictured");
    ASSERT_TRUE(other->SetScrShotAppOnly(true));
    {
        TGlobalPeer peer;
        peer.Answer(TUiFrameKind::ScreenshotData, EncodeText(""));
        EXPECT_FALSE(WiredTakeScreenshot(*other));
        for (const std::string &payload : peer.Sent(TUiFrameKind::Screenshot)) {
            TUiScreenshotRequest request;
            ASSERT_TRUE(DecodeScreenshotRequest(payload, request));
            EXPECT_TRUE(request.AppOnly);
            EXPECT_TRUE(request.Rects.empty());
        }
    }
    EXPECT_FALSE(other->Screenshot());

    char folder[] = "/tmp/vyxShotXXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    EXPECT_EQ(WiredScreenshotPng(*other, folder), "") << "no picture, no attachment";
    exception->SetAppendScreenShot(false);
    EXPECT_EQ(WiredScreenshotPng(*exception, folder), "") << "the user chose not to attach it";
    exception->SetAppendScreenShot(true);
    const std::string png = WiredScreenshotPng(*exception, folder);
    EXPECT_EQ(png, std::string(folder) + "/screenShot.png");
    EXPECT_EQ(FileText(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::filesystem::remove_all(folder);
}

// The box's send with a send assistant: the pages get the picture and the attach choice; the
// send runs only after the assistant's OK, with the edited picture, the choice and the page's
// fields on the exception.
TEST(CrashUiScreenshot, TheSendAssistantSeesAndEditsThePictureBeforeTheSend)
{
    const std::shared_ptr<TIMEException> exception = ThrownException("sent with a picture");
    TIMEException &e = *exception;
    ASSERT_TRUE(e.SetSendAssis("SendAssistant"));
    e.SetCreateScreenShot(true);
    e.SetAppendScreenShot(true);
    e.SetScreenshot(Filled(5, 4, 0, 0, 255));

    testenv::TFakeHelper helper;
    ASSERT_TRUE(helper.AttachReady(CrashUiClient()));

    TUiRunAssistant asked;
    std::thread helperThread([&] {
        TUiFrame frame;
        if (!helper.ReadKind(TUiFrameKind::Init, frame))
            return;
        helper.Frame(TUiFrameKind::Action, EncodeI32(actSend));
        if (!helper.ReadKind(TUiFrameKind::RunAssistant, frame) || !DecodeRunAssistant(frame.Payload, asked))
            return;
        TUiAssistantResult result;
        result.Result = 1;
        result.Screenshot = Filled(2, 2, 255, 0, 0)->BmpData();
        result.AttachScreenshot = false;
        result.Fields = {{"contact email", "a@b.c"}};
        helper.Frame(TUiFrameKind::AssistantResult, EncodeAssistantResult(result));
        helper.PressClosing(actContinue);
        helper.Close();
    });
    std::vector<std::string> sent;
    TWiredBoxPorts ports;
    ports.TempFolder = [] { return std::string("/tmp/the-report-folder"); };
    ports.RunAction = [&](int32_t Action) {
        const INVBitmapRef shot = e.Screenshot();
        sent.push_back(std::to_string(Action) + " " + std::to_string(shot ? shot->Width() : 0) + " " +
                       (e.AppendScreenShot() ? "attached" : "not attached") + " " +
                       e.BugReport().Fields().Contents("contact email"));
        return true;
    };
    EXPECT_EQ(WiredShowBox(e, "the report", ports), actContinue);
    helperThread.join();
    CrashUiClient().Close();

    EXPECT_EQ(asked.Name, "SendAssistant");
    EXPECT_NE(std::find(asked.Forms.begin(), asked.Forms.end(), "ScrShotForm"), asked.Forms.end());
    const INVBitmapRef shown = BitmapFromBmpData(asked.Screenshot);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Width(), 5);
    EXPECT_EQ(asked.TempFolder, "/tmp/the-report-folder");
    EXPECT_EQ(ValueOf(asked.Values, "AttachCheck"), "+");
    EXPECT_EQ(sent, (std::vector<std::string>{"0 2 not attached a@b.c"}));
}
