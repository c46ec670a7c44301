// Sending a report through its ways, with stand-ins for xdg-email, xdg-open and sendmail in
// PATH that record their arguments and input, and real mail servers on loopback ports.

#include "PythonPeer.h"
#include "support/PollUntil.h"
#include "support/RunCommand.h"
#include "support/ThreadGate.h"

#include "crashreport/deliver/vyxLookup.h"
#include "crashreport/deliver/vyxReportFile.h"
#include "crashreport/deliver/vyxSend.h"
#include "crashreport/settings/vyxSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <netdb.h>
#include <sys/stat.h>

using namespace vyx;

using namespace peertest;

namespace {

// The exception message line supplies %exceptMsg% in the subject, and its & must come out escaped
// in a mailto URL.
const char kReport[] = "date/time          : 2026-12-13, 02:00:00, 1ms\r\n"
                       "exception message  : Access violation & more\r\n"
                       "callstack crc      : 0123abcd-4567ef01-89ab2345cdef\r\n";

// A program in PATH that records each call: its arguments (NUL-separated) and its input, and
// exits with the code in exit-<name> (0 when there is none).
void WriteFakeProgram(const std::string &Bin, const std::string &Name, const std::string &Extra = {})
{
    // The call is numbered by counting the program's earlier .call files, so the first is call0
    // and numbers follow call order. Each argument ends with a NUL, so empty or spaced arguments
    // survive. Extra, when given, replaces saving standard input.
    const std::string script = "#!/bin/sh\n"
                               "dir=\"" + Bin + "\"\n"
                               "n=$(ls \"$dir\" | grep -c \"^" + Name + "\\.call\")\n"
                               "printf '%s\\0' \"$@\" > \"$dir/" + Name + ".call$n\"\n" +
                               (Extra.empty() ? "cat > \"$dir/" + Name + ".input$n\"\n" : Extra) +
                               "[ -f \"$dir/exit-" + Name + "\" ] && exit $(cat \"$dir/exit-" + Name + "\")\n"
                               "exit 0\n";
    WriteWholeFile(Bin + "/" + Name, script);
    // A script without the execute bit would be passed over by the PATH lookup.
    chmod((Bin + "/" + Name).c_str(), 0755);
}

// Reads call0, call1 and on up to the first missing number, so the list keeps call order.
std::vector<std::string> Calls(const std::string &Bin, const std::string &Name)
{
    std::vector<std::string> calls;
    for (int i = 0; std::filesystem::exists(Bin + "/" + Name + ".call" + std::to_string(i)); ++i)
        calls.push_back(ReadWholeFile(Bin + "/" + Name + ".call" + std::to_string(i)));
    return calls;
}

// Every argument was written with a closing NUL, so each find yields one argument and nothing is
// left over. A call without arguments gives an empty list.
std::vector<std::string> Arguments(const std::string &Call)
{
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end; (end = Call.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(Call.substr(start, end - start));
    return args;
}

// Records what the delivery tells the progress window.
struct TProgressLog
{
    // Steps holds each AddStep text, Moves counts NextStep calls, Shown is the show flag the
    // delivery asked for, and Closed tells whether Close was reached.
    std::vector<std::string> Steps;
    int Moves = 0;
    bool Shown = false, Closed = false;
};

// Writes into a log owned by the fixture, which outlives every window the delivery creates. Step
// sizes and positions are ignored.
class TRecordingProgress : public ISendProgress
{
public:
    explicit TRecordingProgress(TProgressLog &Log) : FLog(Log) {}
    void AddStep(const std::string &Text, int64_t) override { FLog.Steps.push_back(Text); }
    void NextStep() override { ++FLog.Moves; }
    void SetPosition(int) override {}
    void Close() override { FLog.Closed = true; }

private:
    TProgressLog &FLog;
};

class SendReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FOldPath = std::getenv("PATH");
        // With the fakes' folder first, xdg-email, xdg-open and sendmail resolve to the recording
        // scripts.
        setenv("PATH", (FBin.Path() + ":" + FOldPath).c_str(), 1);
        FOldProxy = std::getenv("http_proxy") ? std::getenv("http_proxy") : "";
        // A set http_proxy counts as connected even without a route, as the route test shows, so
        // it is cleared to leave the route table in charge.
        unsetenv("http_proxy");
        for (const char *name : {"xdg-email", "xdg-open", "sendmail"})
            WriteFakeProgram(FBin.Path(), name);
        // The only row is a loopback destination, not a default route, so by default a send sees
        // no way out beyond this machine.
        WriteWholeFile(FDir / "no-route", "Iface\tDestination\tGateway\tFlags\nlo\t0000007F\t00000000\t0001\n");
        ForceFolder(FDir / "temp");
        TSendPorts ports;
        ports.TempFolder = [this] { return FDir / "temp"; };
        ports.ShowFailure = [this](const std::string &Text) { FFailures.push_back(Text); };
        ports.ReleaseTempFolder = [this](const std::string &Folder) { FReleased.push_back(Folder); };
        ports.MarkReportSent = [this](TIMEException *) { ++FMarkedSent; };
        ports.Timeouts = {30000, 30000}; // bounds against a hang; every peer here answers
        ports.Dns.ResolvConf = FDir / "no-resolv.conf";
        ports.Dns.RootServers = {}; // nothing to ask: the MX way fails at once
        ports.RouteTable = FDir / "no-route";
        ports.ProgramWaitMs = 60000;
        // Keeps the show flag and hands the delivery a window that logs into FProgress.
        ports.NewProgress = [this](const std::string &, bool Show) {
            FProgress.Shown = Show;
            return std::make_unique<TRecordingProgress>(FProgress);
        };
        SetSendPorts(ports);
        FReportFile = FDir / "bugreport.txt";
        // The older report stays in the file and the new one is added after it, as the attachment
        // check in the first test finds.
        WriteWholeFile(FReportFile, "an older report\r\n\r\n");
        FSettings.SetBugRepFile(FReportFile);
        FSettings.SetMailAddr("maker@voxtrail.test");
        FSettings.SetMailFrom("crash@voxtrail.test");
        FSettings.SetMailSubj("Crash: %exceptMsg%");
    }
    void TearDown() override
    {
        setenv("PATH", FOldPath.c_str(), 1);
        if (!FOldProxy.empty())
            setenv("http_proxy", FOldProxy.c_str(), 1);
        // Resetting the ports drops the lambdas that point at this fixture, which is destroyed
        // after the test.
        SetSendPorts({});
    }

    // Sends kReport with the fixture's settings. The tests show that an automatic send never opens
    // mailto and never shows the failure.
    TSendOutcome Send(bool Automatic)
    {
        TSendRequest r;
        r.Report = kReport;
        r.Settings = &FSettings;
        r.Automatic = Automatic;
        return SendBugReport(r);
    }

    // FBin holds the fake programs and their records, and FDir holds the report file, route tables
    // and temporary folder. The SMTP peer writes each mail into FMail as mail-N.eml with
    // mail-N.json beside it.
    TTempFolder FBin, FDir, FMail;
    std::string FOldPath, FOldProxy, FReportFile;
    TIMESettings FSettings;
    std::vector<std::string> FFailures;
    int FMarkedSent = 0;
    std::vector<std::string> FReleased;
    TProgressLog FProgress;
};

TEST_F(SendReportTest, OnlyTheFirstSocketWayThenTheMailClientAsAHandOver)
{
    if (!PythonHasModule("aiosmtpd"))
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    TPythonPeer peer("smtp_peer.py", {FMail.Path()});
    ASSERT_NE(peer.Port(), 0);
    // A default route that is up (flags 0003) lets the socket ways run.
    WriteWholeFile(FDir / "route", "Iface\tDestination\tGateway\tFlags\neth0\t00000000\t0101A8C0\t0003\n");
    TSendPorts ports = SendPorts();
    ports.RouteTable = FDir / "route";
    SetSendPorts(ports);
    FSettings.SetMailAsSmtpServer(true); // finds no mail server
    FSettings.SetMailAsSmtpClient(true); // would deliver, but is not tried
    FSettings.SetSmtpServer("127.0.0.1");
    FSettings.SetSmtpPort(peer.Port());
    FSettings.SetMailAddr("a@voxtrail.test;b@voxtrail.test");

    // The MX way fails at once and the SMTP client way is not tried after it, so the report goes
    // to the mail client, which counts as handed over.
    EXPECT_EQ(Send(false), TSendOutcome::HandedOver);
    EXPECT_FALSE(std::filesystem::exists(FMail / "mail-1.eml"));
    const auto email = Calls(FBin.Path(), "xdg-email");
    ASSERT_EQ(email.size(), 1u);
    const auto args = Arguments(email[0]);
    // The recipients, split at the semicolon, are the last arguments.
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
              (std::vector<std::string>{"a@voxtrail.test", "b@voxtrail.test"}));
    const auto subject = std::find(args.begin(), args.end(), "--subject");
    ASSERT_NE(subject, args.end());
    EXPECT_EQ(*(subject + 1), "Crash: Access violation & more");
    const auto attach = std::find(args.begin(), args.end(), "--attach");
    ASSERT_NE(attach, args.end());
    // The attachment holds the older report followed by the new one.
    EXPECT_NE(ReadWholeFile(*(attach + 1)).find("an older report\r\n\r\ndate/time"), std::string::npos);
    // Nothing is known to have arrived: the file stays, no failure is shown, mailto is not tried.
    EXPECT_TRUE(std::filesystem::exists(FReportFile));
    EXPECT_EQ(FMarkedSent, 0);
    EXPECT_TRUE(FFailures.empty());
    EXPECT_TRUE(Calls(FBin.Path(), "xdg-open").empty());
    EXPECT_TRUE(FReleased.empty()) << "the mail client still reads the attachments";
}

TEST_F(SendReportTest, AutomaticSendNeverOpensMailtoNorShowsTheFailure)
{
    // A sendmail exit code of 1 makes the pipe way fail.
    WriteWholeFile(FBin / "exit-sendmail", "1");
    EXPECT_EQ(Send(true), TSendOutcome::Failed);
    ASSERT_EQ(Calls(FBin.Path(), "sendmail").size(), 1u);
    EXPECT_EQ(Arguments(Calls(FBin.Path(), "sendmail")[0]), (std::vector<std::string>{"-t", "-oi"}));
    const std::string mail = ReadWholeFile(FBin / "sendmail.input0");
    // The subject is sent as a UTF-8 Q-encoded word.
    EXPECT_NE(mail.find("\nSubject: =?UTF-8?Q?Crash"), std::string::npos);
    EXPECT_EQ(mail.find('\r'), std::string::npos); // the pipe takes plain line ends
    EXPECT_TRUE(Calls(FBin.Path(), "xdg-email").empty());
    EXPECT_TRUE(Calls(FBin.Path(), "xdg-open").empty());
    EXPECT_TRUE(FFailures.empty());
    EXPECT_TRUE(std::filesystem::exists(FReportFile));
}

TEST_F(SendReportTest, MailtoAfterTheMailClientThenTheFailureMessage)
{
    // xdg-email exiting with 3 moves the delivery on to mailto through xdg-open.
    WriteWholeFile(FBin / "exit-xdg-email", "3");
    // The body's & and = are escaped in the URL, so they cannot start a field of their own.
    FSettings.SetMailBody("a&bcc=x@evil.test");
    EXPECT_EQ(Send(false), TSendOutcome::HandedOver);
    const auto open = Calls(FBin.Path(), "xdg-open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(Arguments(open[0]), (std::vector<std::string>{
                                      "mailto:maker@voxtrail.test?subject=Crash%3A%20Access%20violation%20%26%20more"
                                      "&body=a%26bcc%3Dx%40evil.test"}));
    EXPECT_TRUE(FFailures.empty());

    // With xdg-open failing too, no way is left, and this non-automatic send shows the failure
    // message.
    WriteWholeFile(FBin / "exit-xdg-open", "4");
    EXPECT_EQ(Send(false), TSendOutcome::Failed);
    EXPECT_EQ(FFailures, std::vector<std::string>{"Sorry, sending the bug report didn't work."});
    EXPECT_TRUE(std::filesystem::exists(FReportFile));
}

TEST_F(SendReportTest, DeliveredBySmtpMarksSentAndDeletesTheFile)
{
    if (!PythonHasModule("aiosmtpd"))
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    // The peer accepts only the login maker with a password holding %, so the password must reach
    // it as stored.
    TPythonPeer peer("smtp_peer.py", {FMail.Path(), "--login", "maker:pa%ss"});
    ASSERT_NE(peer.Port(), 0);
    FSettings.SetMailAsSmtpClient(true); // a server on this machine needs no default route
    FSettings.SetSmtpServer("127.0.0.1");
    FSettings.SetSmtpPort(peer.Port());
    // The settings hold the password as read (deciphered once, when the settings were read).
    FSettings.SetSmtpAccount("maker");
    FSettings.SetSmtpPassword("pa%ss");
    // The display name and the semicolon are removed, and the envelope gets bare addresses, as
    // mail-1.json shows.
    FSettings.SetMailAddr("Maker <a@voxtrail.test>; b@voxtrail.test");
    // With a zip name set, the report is attached zipped under that name.
    FSettings.SetBugRepZip("bugreport.zip");

    EXPECT_EQ(Send(false), TSendOutcome::Sent);
    EXPECT_NE(ReadWholeFile(FMail / "mail-1.json").find("[\"a@voxtrail.test\", \"b@voxtrail.test\"]"),
              std::string::npos);
    EXPECT_NE(ReadWholeFile(FMail / "mail-1.eml").find("filename=\"bugreport.zip\""), std::string::npos);
    EXPECT_NE(ReadWholeFile(FMail / "mail-1.json").find("\"login\": \"maker\""), std::string::npos);
    EXPECT_EQ(FMarkedSent, 1);
    EXPECT_FALSE(std::filesystem::exists(FReportFile));
    EXPECT_TRUE(Calls(FBin.Path(), "xdg-email").empty());
    // The temporary folder is given back once the mail is delivered, unlike the hand-over, where
    // the mail client still reads it.
    EXPECT_EQ(FReleased, std::vector<std::string>{FDir / "temp"});
    // The window went through every step it was given, the last one being the end of the data.
    EXPECT_TRUE(FProgress.Shown);
    EXPECT_TRUE(FProgress.Closed);
    ASSERT_FALSE(FProgress.Steps.empty());
    EXPECT_EQ(FProgress.Steps.front(), "Prepare attachments...");
    EXPECT_EQ(FProgress.Steps.back(), "Finalizing...");
    // Each step after the first is reached by one NextStep, so there is one move fewer than there
    // are steps.
    EXPECT_EQ(FProgress.Moves + 1, static_cast<int>(FProgress.Steps.size()));
}

// A server that answers a byte at a time, each byte well within the wait for an answer, is
// given up when the whole send's time is over: the send fails with that reason, shown in the
// failure message, and no other way is tried for it. (The peer gives up by itself only after 90
// s: a send without a bound of its own ends only then.)
TEST_F(SendReportTest, ATricklingServerFailsAtTheWholeSendsBound)
{
    TSendPorts ports = SendPorts();
    // The third value, 2000 ms, bounds the whole send, hence "within 2 seconds" in the reason.
    ports.Timeouts = {30000, 30000, 2000};
    SetSendPorts(ports);
    const struct
    {
        const char *Mode, *Reason;
    } cases[] = {
        {"http-trickle", "The upload to 127.0.0.1:"},
        {"smtp-trickle", "The mail to 127.0.0.1:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Mode);
        TPythonPeer peer("failing_peer.py", {c.Mode});
        ASSERT_NE(peer.Port(), 0);
        TIMESettings settings;
        settings.SetBugRepFile(FReportFile);
        settings.SetMailAddr("maker@voxtrail.test");
        // With MAPI and mailto off, the socket way is the only one tried.
        settings.SetMailViaMapi(false);
        settings.SetMailViaMailto(false);
        if (std::string(c.Mode).starts_with("http")) {
            settings.SetUploadViaHttp(true);
            settings.SetHttpServer("http://127.0.0.1/upload");
            settings.SetHttpPort(peer.Port());
        } else {
            settings.SetMailAsSmtpClient(true);
            settings.SetSmtpServer("127.0.0.1");
            settings.SetSmtpPort(peer.Port());
        }
        FFailures.clear();
        TSendRequest r;
        r.Report = kReport;
        r.Settings = &settings;
        EXPECT_EQ(SendBugReport(r), TSendOutcome::Failed);
        ASSERT_EQ(FFailures.size(), 1u);
        // The message starts with the fixed sentence and a blank line, then the reason.
        EXPECT_EQ(FFailures[0].rfind("Sorry, sending the bug report didn't work.\n\n", 0), 0u) << FFailures[0];
        EXPECT_NE(FFailures[0].find(c.Reason), std::string::npos) << FFailures[0];
        EXPECT_NE(FFailures[0].find("within 2 seconds."), std::string::npos) << FFailures[0];
        // FMarkedSent is not reset between cases, so 0 here means neither case marked anything
        // sent.
        EXPECT_EQ(FMarkedSent, 0);
    }
}

// A name lookup that does not answer (resolv.conf's servers silent) is given up at the whole
// send's bound too, and its late answer is dropped.
testenv::TThreadGate g_SilentResolver;
// Counts lookups that have returned, so the end of the test can wait for every one that was given
// up.
std::atomic<int> g_SilentLookupsEnded{0};

int SilentLookup(const char *Host, const char *Service, const addrinfo *Hints, addrinfo **List)
{
    g_SilentResolver.Arrive(std::chrono::seconds(90));
    const int result = getaddrinfo("127.0.0.1", Service, Hints, List); // the answer that comes too late
    (void)Host;
    ++g_SilentLookupsEnded;
    return result;
}

TEST_F(SendReportTest, ASilentResolverFailsAtTheWholeSendsBound)
{
    TSendPorts ports = SendPorts();
    ports.Timeouts = {30000, 30000, 2000};
    WriteWholeFile(FDir / "route", "Iface\tDestination\tGateway\tFlags\neth0\t00000000\t0101A8C0\t0003\n");
    ports.RouteTable = FDir / "route"; // a name beyond this machine is tried only with a way out
    SetSendPorts(ports);
    // From here on, every name lookup of the send goes through SilentLookup.
    SetLookupFunctionForTest(&SilentLookup);
    // The HTTP way names its host and port in the reason, while the SMTP case reports only the
    // send as a whole.
    const struct
    {
        bool Http;
        const char *Reason;
    } cases[] = {
        {true, "The upload to upload.voxtrail.test:80 did not end within 2 seconds."},
        {false, "The send did not end within 2 seconds."},
    };
    // Each case leaves one lookup waiting at the gate, and lookups counts them so WaitArrived can
    // check the running total.
    int lookups = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Reason);
        TIMESettings settings;
        settings.SetBugRepFile(FReportFile);
        settings.SetMailAddr("maker@voxtrail.test");
        settings.SetMailViaMapi(false);
        settings.SetMailViaMailto(false);
        if (c.Http) {
            settings.SetUploadViaHttp(true);
            settings.SetHttpServer("http://upload.voxtrail.test/upload");
            settings.SetHttpPort(80);
        } else {
            settings.SetMailAsSmtpClient(true);
            settings.SetSmtpServer("mail.voxtrail.test");
            settings.SetSmtpPort(25);
        }
        FFailures.clear();
        TSendRequest r;
        r.Report = kReport;
        r.Settings = &settings;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SendBugReport(r), TSendOutcome::Failed);
        // Far below the 90 s the silent lookup takes, and the 30 s of a connection.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        ASSERT_EQ(FFailures.size(), 1u);
        EXPECT_NE(FFailures[0].find(c.Reason), std::string::npos) << FFailures[0];
        EXPECT_TRUE(g_SilentResolver.WaitArrived(++lookups, std::chrono::seconds(1)));
    }
    SetLookupFunctionForTest(nullptr);
    // The given-up lookups end now; their answers are freed (the leak check sees to that).
    g_SilentResolver.Open();
    // Waits until every lookup released from the gate has returned its answer.
    EXPECT_TRUE(testenv::PollUntil([&] { return g_SilentLookupsEnded.load() == lookups; }, std::chrono::seconds(60)));
}

TEST_F(SendReportTest, SilentWayThroughMsmtpIntoThePeer)
{
    if (!PythonHasModule("aiosmtpd") || !std::filesystem::exists("/usr/bin/msmtp"))
        GTEST_SKIP() << "python3-aiosmtpd or msmtp is not installed";
    TPythonPeer peer("smtp_peer.py", {FMail.Path()});
    ASSERT_NE(peer.Port(), 0);
    // The Extra line replaces saving the input, so msmtp itself reads the mail from standard input
    // and passes it to the peer.
    WriteFakeProgram(FBin.Path(), "sendmail",
                     "exec /usr/bin/msmtp --host=127.0.0.1 --port=" + std::to_string(peer.Port()) +
                         " --auth=off --tls=off --from=crash@voxtrail.test \"$@\"\n");
    // The automatic send goes through sendmail and ends as sent once it exits with 0.
    EXPECT_EQ(Send(true), TSendOutcome::Sent);
    const std::string mail = ReadWholeFile(FMail / "mail-1.eml");
    // Without a zip name, the report is attached under the report file's own name.
    EXPECT_NE(mail.find("filename=\"bugreport.txt\""), std::string::npos);
    EXPECT_NE(ReadWholeFile(FMail / "mail-1.json").find("[\"maker@voxtrail.test\"]"), std::string::npos);
    EXPECT_EQ(FMarkedSent, 1);
    EXPECT_FALSE(std::filesystem::exists(FReportFile));
}

TEST(SendPartsTest, AttachmentsSharingAZipNameGoIntoOneZip)
{
    TTempFolder dir;
    for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        WriteWholeFile(dir / name, std::string("content of ") + name);
    // Entries whose zip names match ignoring case (r.zip and R.ZIP) share one zip, which keeps the
    // first entry's send name and field. An entry without a zip name stays its own file, and the
    // results follow the order of each group's first entry.
    const auto prepared = PrepareSendAttachments({{dir / "a.txt", "a.txt", "r.zip", "A"},
                                                  {dir / "d.txt", "d.txt", "", "D"},
                                                  {dir / "b.txt", "b.txt", "R.ZIP", "B"},
                                                  {dir / "c.txt", "c.txt", "s.zip", "C"}},
                                                 dir.Path());
    ASSERT_EQ(prepared.size(), 3u);
    EXPECT_EQ(prepared[0].SendAs, "r.zip");
    EXPECT_EQ(prepared[0].FieldName, "A");
    EXPECT_EQ(prepared[1].File, dir / "d.txt");
    EXPECT_EQ(prepared[2].SendAs, "s.zip");
    // python3's zipfile module lists the zip's contents, showing which files went in.
    const auto listing = testenv::RunCommand("/usr/bin/python3 -m zipfile -l " + prepared[0].File);
    EXPECT_NE(listing.Output.find("a.txt"), std::string::npos) << listing.Output;
    EXPECT_NE(listing.Output.find("b.txt"), std::string::npos) << listing.Output;
    EXPECT_EQ(listing.Output.find("c.txt"), std::string::npos) << listing.Output;
}

TEST(SendPartsTest, MailtoEncodingAndCut)
{
    const struct
    {
        const char *Subject, *Body, *Url;
    } cases[] = {
        {"a b", "x&bcc=e@v", "mailto:m@v.test?subject=a%20b&body=x%26bcc%3De%40v"},
        {"#?%+<>\"", "l1\r\nl2", "mailto:m@v.test?subject=%23%3F%25%2B%3C%3E%22&body=l1%0D%0Al2"},
        {"Gr\xc3\xbc\xc3\x9f", "-._~", "mailto:m@v.test?subject=Gr%C3%BC%C3%9F&body=-._~"},
    };
    // The display name is dropped, and everything but letters, digits and -._~ is percent-encoded
    // byte by byte of its UTF-8.
    for (const auto &c : cases)
        EXPECT_EQ(MailtoUrl({"Maker <m@v.test>"}, c.Subject, c.Body), c.Url);
    // Several recipients are joined by commas, and empty subject and body fields still appear.
    EXPECT_EQ(MailtoUrl({"a@v.test", "b@v.test"}, "", ""), "mailto:a@v.test,b@v.test?subject=&body=");

    // Cut below 131072 bytes, never inside an escape, whatever the escapes' phase.
    for (size_t prefix = 0; prefix < 3; ++prefix) {
        // 70000 spaces become 210000 bytes of %20, far over the limit. A prefix of 0 to 2 bytes
        // shifts where the escapes fall against the cut.
        const std::string url = MailtoUrl({"m@v.test"}, "", std::string(prefix, 'x') + std::string(70000, ' '));
        EXPECT_LT(url.size(), 131072u);
        // The cut leaves the URL within three bytes of the limit, and the last % must begin a
        // whole three-byte escape.
        EXPECT_GT(url.size(), 131068u);
        const size_t percent = url.rfind('%');
        EXPECT_EQ(url.size() - percent, 3u) << prefix;
    }
    // Nor inside a character of several bytes.
    for (size_t prefix = 0; prefix < 6; ++prefix) {
        // Each two-byte character becomes six URL bytes, so prefixes 0 to 5 try every phase, and
        // the URL must end after a whole character.
        const std::string accents = MailtoUrl({"m@v.test"}, "", std::string(prefix, 'x') + [] {
            std::string e;
            for (int i = 0; i < 30000; ++i)
                e += "\xc3\xa9";
            return e;
        }());
        EXPECT_LT(accents.size(), 131072u);
        EXPECT_EQ(accents.substr(accents.size() - 6), "%C3%A9") << prefix;
    }
}

TEST(SendPartsTest, ConnectedByDefaultRouteOrProxy)
{
    TTempFolder dir;
    const std::string head = "Iface\tDestination\tGateway\tFlags\tRefCnt\n";
    // Only a default destination (00000000) whose flags include the up bit counts. Flags 0002 lack
    // that bit, a route to another destination is no way out, and an empty table has none.
    const struct
    {
        const char *Rows;
        bool Connected;
    } cases[] = {{"eth0\t00000000\t0101A8C0\t0003\t0\n", true},
                 {"eth0\t00000000\t0101A8C0\t0002\t0\n", false}, // not up
                 {"eth0\t0001A8C0\t00000000\t0001\t0\n", false},
                 {"", false}};
    // The proxy is saved and cleared so that only the table decides. It is then set to show that a
    // proxy alone counts as connected, even without a table.
    const char *oldProxy = std::getenv("http_proxy");
    const std::string savedProxy = oldProxy ? oldProxy : "";
    unsetenv("http_proxy");
    for (const auto &c : cases) {
        WriteWholeFile(dir / "route", head + c.Rows);
        EXPECT_EQ(IsInternetConnected(dir / "route"), c.Connected) << c.Rows;
    }
    EXPECT_FALSE(IsInternetConnected(dir / "missing"));
    setenv("http_proxy", "http://proxy.test:3128", 1);
    EXPECT_TRUE(IsInternetConnected(dir / "missing"));
    if (savedProxy.empty())
        unsetenv("http_proxy");
    else
        setenv("http_proxy", savedProxy.c_str(), 1);
}

} // namespace
