// The background send: the call returns at once and the delivery runs on a thread of its own
// that holds the exception until it ended; sends of one exception take turns; the close waits
// for them (a bounded wait that passes over the thread whose crash is being handled).

#include "crashreport/PythonPeer.h"

#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/deliver/vyxReportFile.h"
#include "crashreport/deliver/vyxSend.h"
#include "support/PollUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vyx;

using namespace peertest;

namespace {

const char kReport[] = "date/time          : 2026-12-13, 02:00:00, 1ms\r\n"
                       "exception message  : Access violation\r\n";

// The send's progress window stands in as a gate the test opens: each send waits there (on
// the thread it runs on) until the test has looked.
class TGate
{
public:
    void Enter()
    {
        std::unique_lock lock(FLock);
        FThreads.push_back(gettid());
        FMostInside = std::max(FMostInside, ++FInside);
        FChanged.notify_all();
        // Held longer than anything below waits: only a test that failed leaves it to the time.
        FChanged.wait_for(lock, std::chrono::seconds(120), [this] { return FOpen; });
    }
    void Leave()
    {
        std::lock_guard lock(FLock);
        --FInside;
    }
    void Open()
    {
        std::lock_guard lock(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    // Waits until Count sends came to the gate (within 60 s); whether they did.
    bool AwaitEntered(size_t Count)
    {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FThreads.size() >= Count; });
    }
    int MostInside()
    {
        std::lock_guard lock(FLock);
        return FMostInside;
    }
    std::vector<pid_t> Threads()
    {
        std::lock_guard lock(FLock);
        return FThreads;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
    int FInside = 0, FMostInside = 0;
    std::vector<pid_t> FThreads;
};

class TGateProgress : public ISendProgress
{
public:
    explicit TGateProgress(TGate &Gate) : FGate(Gate) {}
    ~TGateProgress() override { FGate.Leave(); }
    void AddStep(const std::string &, int64_t) override {}
    void NextStep() override {}
    void SetPosition(int) override {}
    void Close() override {}

private:
    TGate &FGate;
};

class BackgroundSendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TSendPorts ports;
        ports.TempFolder = [this] {
            std::lock_guard lock(FLock);
            FFolderAskedOn.push_back(gettid());
            return FDir / "temp";
        };
        ports.NewProgress = [this](const std::string &, bool) {
            FGate.Enter();
            return std::make_unique<TGateProgress>(FGate);
        };
        ports.StartThread = [this](std::function<void()> Work) {
            ++FStarted;
            return std::thread([this, Work = std::move(Work)] {
                {
                    std::lock_guard lock(FLock);
                    FSendThreads.push_back(gettid());
                }
                Work();
            });
        };
        ports.MarkReportSent = [this](TIMEException *) { ++FMarkedSent; };
        ports.Timeouts = {30000, 30000};
        ports.RouteTable = FDir / "no-route";
        SetSendPorts(ports);
    }
    void TearDown() override
    {
        FGate.Open();
        WaitForBackgroundSends(30000);
        SetSendPorts({});
    }

    // An exception whose settings send through an SMTP server on this machine (none when Port
    // is 0: then every way is off and the send fails at once after the gate).
    std::shared_ptr<TIMEException> NewException(uint16_t Port)
    {
        std::shared_ptr<TIMEException> e = TIMEException::Create(TExceptionRequest{});
        e->SetBugRepFile(FDir / "bugreport.txt");
        e->SetMailAddr("maker@voxtrail.test");
        e->SetMailViaMapi(false);
        e->SetMailViaMailto(false);
        if (Port != 0) {
            e->SetMailAsSmtpClient(true);
            e->SetSmtpServer("127.0.0.1");
            e->SetSmtpPort(Port);
        }
        return e;
    }

    static TSendOutcome StartSend(TIMEException &E)
    {
        TSendRequest request;
        request.Report = kReport;
        request.Exception = &E;
        request.Background = true;
        return SendBugReport(request);
    }

    TTempFolder FDir, FMail;
    TGate FGate;
    std::mutex FLock;
    std::vector<pid_t> FFolderAskedOn;
    std::vector<pid_t> FSendThreads; // every thread a send started on
    std::atomic<int> FStarted{0}, FMarkedSent{0};
};

uint16_t ClosedPort();

// The handling ends (the program goes on) while an automatic send of its report waits to start:
// the entry stored before the box is taken out of the report file before the send copies that
// file. The copy it sends still holds the report, beside the older one the file keeps.
TEST_F(BackgroundSendTest, AReportTakenOutOfItsFileBeforeTheSendCopiesItStillGoesWithIt)
{
    const std::string older = "date/time          : 2026-12-12, 01:00:00, 1ms\r\n"
                              "exception message  : An older crash\r\n";
    const auto e = NewException(ClosedPort());
    TReportFilePorts file;
    TStoredReport entry;
    bool saved = false;
    file.MarkReportSaved = [&](TIMEException *) { saved = true; };
    file.IsReportSaved = [&](TIMEException *) { return saved; };
    file.StoredReport = [&](TIMEException *) { return entry; };
    const TReportFilePorts before = ReportFilePorts();
    SetReportFilePorts(file);
    const std::string reportFile = FDir / "bugreport.txt";
    ASSERT_TRUE(SaveBugReportWith(reportFile, older, *e));
    // The store before the box.
    ASSERT_TRUE(SaveBugReportWith(reportFile, kReport, *e, nullptr, &entry));
    saved = true;

    EXPECT_EQ(StartSend(*e), TSendOutcome::Started);
    ASSERT_TRUE(FGate.AwaitEntered(1));
    // The settling of the handling, while the send waits.
    ASSERT_TRUE(RemoveStoredReport(entry));
    FGate.Open();
    EXPECT_TRUE(WaitForBackgroundSends(30000));
    SetReportFilePorts(before);

    const std::string sent = ReadWholeFile(FDir / "temp/bugreport.txt");
    EXPECT_NE(sent.find("Access violation"), std::string::npos) << sent;
    EXPECT_NE(sent.find("An older crash"), std::string::npos) << sent;
    EXPECT_EQ(ReadWholeFile(reportFile).find("Access violation"), std::string::npos);
}

TEST_F(BackgroundSendTest, ReturnsAtOnceWhileItsThreadDeliversOneMail)
{
    if (!PythonHasModule("aiosmtpd"))
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    TPythonPeer peer("smtp_peer.py", {FMail.Path()});
    ASSERT_NE(peer.Port(), 0);
    std::shared_ptr<TIMEException> e = NewException(peer.Port());
    const std::weak_ptr<TIMEException> held = e;

    EXPECT_EQ(StartSend(*e), TSendOutcome::Started);
    // Returned while the send waits at the gate: nothing has gone yet.
    EXPECT_FALSE(std::filesystem::exists(FMail / "mail-1.eml"));
    // The handling lets its exception go; the send still holds it.
    e.reset();
    EXPECT_FALSE(held.expired());

    FGate.Open();
    EXPECT_TRUE(WaitForBackgroundSends(30000));
    EXPECT_TRUE(held.expired());
    EXPECT_TRUE(std::filesystem::exists(FMail / "mail-1.eml"));
    EXPECT_FALSE(std::filesystem::exists(FMail / "mail-2.eml"));
    EXPECT_EQ(FMarkedSent.load(), 1);
    EXPECT_EQ(FStarted.load(), 1);
    const std::vector<pid_t> senders = FGate.Threads();
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_NE(senders[0], gettid());
    // The folder was named when the send was asked for, on the caller's thread.
    std::lock_guard lock(FLock);
    EXPECT_EQ(FFolderAskedOn, std::vector<pid_t>{gettid()});
}

TEST_F(BackgroundSendTest, SendsOfOneExceptionTakeTurnsOthersRunAlongside)
{
    const auto a = NewException(0), b = NewException(0);
    StartSend(*a);
    StartSend(*a);
    StartSend(*b);
    // a's first and b's come to the gate; a's second, should it have a thread yet, waits asleep
    // for its turn instead.
    ASSERT_TRUE(FGate.AwaitEntered(2));
    std::vector<pid_t> others;
    {
        std::lock_guard lock(FLock);
        others = FSendThreads;
    }
    for (pid_t atGate : FGate.Threads())
        std::erase(others, atGate);
    for (pid_t waiting : others)
        EXPECT_TRUE(testenv::WaitUntilAsleep(waiting)) << waiting;
    EXPECT_EQ(FGate.Threads().size(), 2u);
    EXPECT_EQ(FGate.MostInside(), 2); // a's first and b's
    FGate.Open();
    EXPECT_TRUE(WaitForBackgroundSends(30000));
    EXPECT_EQ(FGate.Threads().size(), 3u);
    EXPECT_EQ(FGate.MostInside(), 2);
}

TEST_F(BackgroundSendTest, WaitIsBoundedAndPassesOverTheHandledThread)
{
    const auto e = NewException(0);
    StartSend(*e);
    ASSERT_TRUE(FGate.AwaitEntered(1));
    ASSERT_EQ(FGate.Threads().size(), 1u);
    int beats = 0;
    EXPECT_FALSE(WaitForBackgroundSends(300, 0, [&beats] { ++beats; }));
    EXPECT_GE(beats, 1); // the handling shows it is alive meanwhile
    // A crash on the send's own thread waits for the handler: the handler does not wait for it.
    EXPECT_TRUE(WaitForBackgroundSends(300, FGate.Threads()[0]));
    FGate.Open();
    EXPECT_TRUE(WaitForBackgroundSends(30000));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizersOwnTheEntryPoints = true;
#else
constexpr bool kSanitizersOwnTheEntryPoints = false;
#endif

std::vector<char *> PointersTo(std::vector<std::string> &Texts)
{
    std::vector<char *> out;
    for (std::string &t : Texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Runs the send probe; its exit status. The close ends the probe with _exit while threads of
// the report are still there, as it ends the program: the thread sanitizer is told that this
// is no leak (races still count).
int RunSendProbe(const std::string &Note, const std::string &MailDir, uint16_t Port, bool Background,
                 bool AutoSave = false)
{
    std::vector<std::string> args{SEND_PROBE, Note, MailDir, std::to_string(Port), Background ? "1" : "0"};
    if (AutoSave)
        args.emplace_back("save");
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TSAN_OPTIONS=", 0) != 0)
            env.emplace_back(*e);
    const char *tsan = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":report_thread_leaks=0");
    std::vector<char *> argv = PointersTo(args), envp = PointersTo(env);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -2;
    return WEXITSTATUS(status);
}

// The wired reporter's automatic send and close, as the handler thread runs them: with
// SendInBackgr the automatic actions return before the mail went and the close waits for it;
// without, the mail went before they returned. Either way one mail arrives and the close
// exits with 1.
TEST(BackgroundSendWiring, AutomaticSendThenCloseDeliversOneMail)
{
    if (!PythonHasModule("aiosmtpd"))
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    for (const bool background : {true, false}) {
        SCOPED_TRACE(background ? "SendInBackgr on" : "SendInBackgr off");
        TTempFolder mail, dir;
        TPythonPeer peer("smtp_peer.py", {mail.Path()});
        ASSERT_NE(peer.Port(), 0);
        const std::string note = dir / "note";
        EXPECT_EQ(RunSendProbe(note, mail.Path(), peer.Port(), background), 1);
        EXPECT_EQ(ReadWholeFile(note),
                  std::string("mail when the actions returned=") + (background ? "0" : "1") + "\n");
        EXPECT_TRUE(std::filesystem::exists(mail / "mail-1.eml"));
        EXPECT_FALSE(std::filesystem::exists(mail / "mail-2.eml"));
        if (background && !kSanitizersOwnTheEntryPoints) {
            EXPECT_EQ(ReadWholeFile(note + ".thread"), "listed=1\nmade by main=1\n");
        }
    }
}

// A loopback port nobody listens on: a connection there is refused at once.
uint16_t ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// With the automatic save kept for reports that were not sent, a send that fails (in the
// background or not) leaves the report in the report file; one that went leaves none there.
TEST(BackgroundSendWiring, AReportTheAutomaticSendCouldNotDeliverIsSaved)
{
    if (!PythonHasModule("aiosmtpd"))
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    for (const bool delivered : {false, true})
        for (const bool background : {true, false}) {
            SCOPED_TRACE(std::string(delivered ? "delivered" : "refused") +
                         (background ? ", SendInBackgr on" : ", SendInBackgr off"));
            TTempFolder mail, dir;
            std::unique_ptr<TPythonPeer> peer;
            uint16_t port = ClosedPort();
            if (delivered) {
                peer = std::make_unique<TPythonPeer>("smtp_peer.py", std::vector<std::string>{mail.Path()});
                port = peer->Port();
            }
            ASSERT_NE(port, 0);
            EXPECT_EQ(RunSendProbe(dir / "note", mail.Path(), port, background, true), 1);
            EXPECT_EQ(std::filesystem::exists(mail / "mail-1.eml"), delivered);
            EXPECT_EQ(std::filesystem::exists(mail / "bugreport.txt"), !delivered);
        }
}

} // namespace
