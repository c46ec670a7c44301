#include "crashreport/deliver/vyxSmtp.h"

#include "crashreport/support/vyxCrypt.h"

#include <cctype>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx {

namespace {

// A line's text after its code, upper-cased, "=" read as a blank (an offer may be written
// "AUTH=LOGIN"), with a blank appended so that the last mechanism also ends in one.
bool OffersAuthLogin(std::string_view Line)
{
    if (Line.size() < 4)
        return false;
    std::string text(Line.substr(4));
    for (char &c : text)
        c = c == '=' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text += ' ';
    return text.rfind("AUTH ", 0) == 0 && text.find(" LOGIN ") != std::string::npos;
}

int ReplyCode(std::string_view Line)
{
    if (Line.size() < 3 || !std::isdigit(static_cast<unsigned char>(Line[0])) ||
        !std::isdigit(static_cast<unsigned char>(Line[1])) || !std::isdigit(static_cast<unsigned char>(Line[2])))
        return 0;
    return (Line[0] - '0') * 100 + (Line[1] - '0') * 10 + (Line[2] - '0');
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

// Doubles a "." at the start of every line (RFC 5321 4.5.2), across the pieces of the writer.
class TDotStuffer
{
public:
    explicit TDotStuffer(TSocketConnection &Socket) : FSocket(Socket) {}
    bool operator()(std::string_view Piece)
    {
        std::string out;
        out.reserve(Piece.size() + 16);
        for (char c : Piece) {
            if (FLineStart && c == '.')
                out += '.';
            out += c;
            FLineStart = c == '\n';
        }
        return FSocket.SendText(out);
    }

private:
    TSocketConnection &FSocket;
    bool FLineStart = true;
};

class TSmtpSession
{
public:
    TSmtpSession(const TSmtpParams &Params) : FParams(Params) {}
    bool Run();
    // Why the mail did not go, once Run said so ('' when the server refused it in its own
    // words, which are not kept).
    const std::string &Failure() const { return FFailure; }

private:
    TSmtpReply Command(std::string_view Line);
    bool Expect(std::string_view Line, int Code) { return Command(Line).Code == Code; }
    bool Greet();
    bool Authenticate();
    int AddRecipients();
    bool SendData();
    bool Quit(bool Result);

    const TSmtpParams &FParams;
    TSocketConnection FSocket;
    std::string FExtra;
    bool FAuthLogin = false;
    bool FSilent = false; // the last reply did not come
    std::string FFailure;
};

TSmtpReply TSmtpSession::Command(std::string_view Line)
{
    if (!Line.empty() && !FSocket.SendText(std::string(Line) + "\r\n"))
        return {};
    TSmtpReply reply = SmtpReadReply(FSocket, FExtra);
    FSilent = reply.Code == 0;
    return reply;
}

bool TSmtpSession::Greet()
{
    const std::string name = FParams.HeloName.empty() ? HostName() : FParams.HeloName;
    const TSmtpReply ehlo = Command("EHLO " + name);
    if (ehlo.Code == 250) {
        FAuthLogin = ehlo.AuthLogin;
        return true;
    }
    if (ehlo.Code == 0)
        return false; // no answer at all: HELO would wait in vain again
    return Expect("HELO " + name, 250);
}

bool TSmtpSession::Authenticate()
{
    ProgressNextStep(FParams.Progress);
    // A login needs both: an account without a password (as the shipped settings have it)
    // would begin an AUTH LOGIN that cannot be finished, and the server would wait it out.
    if (FParams.Account.empty() || FParams.Password.empty())
        return true;
    // Without TLS a login crosses the network in clear: only a server on this machine gets it.
    if (!FAuthLogin || !FSocket.PeerIsLoopback())
        return true;
    return Expect("AUTH LOGIN", 334) && Expect(Base64Encode(FParams.Account), 334) &&
           Expect(Base64Encode(FParams.Password), 235);
}

int TSmtpSession::AddRecipients()
{
    int accepted = 0;
    for (const std::string &r : FParams.Mail.Recipients)
        if (Expect("RCPT TO:<" + BareAddress(r) + ">", 250))
            ++accepted;
    return accepted;
}

bool TSmtpSession::SendData()
{
    if (!Expect("DATA", 354))
        return false;
    TDotStuffer stuffer(FSocket);
    if (!WriteMimeMessage(FParams.Mail, "\r\n", std::ref(stuffer), FParams.Progress))
        return false;
    ProgressNextStep(FParams.Progress);
    return Expect(".", 250);
}

bool TSmtpSession::Quit(bool Result)
{
    const std::string server = FParams.Server + ":" + std::to_string(FParams.Port);
    if (!Result && FSocket.OutOfTime())
        FFailure = "the mail to " + server + " did not go within " + SendBoundText(FParams.Timeouts);
    else if (!Result && FSilent)
        FFailure = server + " gave no usable answer";
    // Its answer does not change what happened to the mail; a server that fell silent (or the
    // send's time that ran out) is not waited for a second time.
    if (FSocket.IsOpen() && !FSilent && !FSocket.OutOfTime())
        Command("QUIT");
    FSocket.Close();
    return Result;
}

bool TSmtpSession::Run()
{
    if (!FSocket.Connect(FParams.Server, FParams.Port, FParams.Timeouts)) {
        FFailure = FSocket.OutOfTime() ? "the send did not end within " + SendBoundText(FParams.Timeouts)
                                       : FParams.Server + ":" + std::to_string(FParams.Port) + " could not be reached";
        return false;
    }
    ProgressNextStep(FParams.Progress);
    if (Command("").Code != 220 || !Greet() || !Authenticate())
        return Quit(false);
    ProgressNextStep(FParams.Progress);
    if (!Expect("MAIL FROM:<" + BareAddress(FParams.Mail.Sender) + ">", 250) || AddRecipients() == 0)
        return Quit(false);
    if (FParams.Mail.Subject.empty() && FParams.Mail.Body.empty() && FParams.Mail.Attachments.empty()) {
        Expect("RSET", 250);
        return Quit(false);
    }
    return Quit(SendData());
}

} // namespace

TSmtpReply SmtpReadReply(TSocketConnection &Socket, std::string &Extra)
{
    TSmtpReply reply;
    std::string buffer = std::move(Extra);
    Extra.clear();
    size_t lineStart = 0;
    for (;;) {
        const size_t end = buffer.find('\n', lineStart);
        if (end == std::string::npos) {
            if (buffer.size() > 65536 || !Socket.Receive(buffer))
                return {};
            continue;
        }
        std::string_view line(buffer.data() + lineStart, end - lineStart);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const int code = ReplyCode(line);
        if (code == 0 || (reply.Code && code != reply.Code))
            return {};
        reply.Code = code;
        reply.AuthLogin = reply.AuthLogin || OffersAuthLogin(line);
        reply.Text += std::string(line) + "\n";
        lineStart = end + 1;
        if (line.size() < 4 || line[3] != '-') {
            Extra = buffer.substr(lineStart);
            return reply;
        }
    }
}

bool SmtpSendMail(const TSmtpParams &Params, std::string *Reason)
{
    if (Params.Mail.Recipients.empty())
        return false;
    TSmtpSession session(Params);
    const bool sent = session.Run();
    if (!sent && Reason && !session.Failure().empty())
        *Reason = session.Failure();
    return sent;
}

bool SmtpSendToMailServers(const TSmtpParams &Params, std::string *Reason)
{
    // One bound for every lookup and connection of the send.
    TSmtpParams all = Params;
    if (!all.Timeouts.SendStart)
        all.Timeouts.SendStart = std::chrono::steady_clock::now();
    const auto deadline = SendDeadline(all.Timeouts);
    if (!all.Dns.Deadline || *all.Dns.Deadline > deadline)
        all.Dns.Deadline = deadline;
    const auto outOfTime = [&] { return std::chrono::steady_clock::now() >= deadline; };
    bool any = false;
    for (const std::string &recipient : all.Mail.Recipients) {
        if (outOfTime())
            break;
        TSmtpParams one = all;
        one.Mail.Recipients = {recipient};
        one.Account.clear(); // a recipient's server is not ours to log in to
        one.Password.clear();
        AddSmtpTransferSteps(one, true);
        ProgressNextStep(Params.Progress);
        const std::vector<std::string> servers = LookupMailServers(recipient, all.Dns);
        if (servers.empty() && Reason)
            *Reason = "no mail server of " + RecipientDomain(recipient) + " was found";
        for (const std::string &server : servers) {
            one.Server = server;
            if (SmtpSendMail(one, Reason)) {
                any = true;
                break;
            }
            if (outOfTime())
                break;
        }
    }
    if (!any && Reason && outOfTime())
        *Reason = "the send did not end within " + SendBoundText(all.Timeouts);
    return any;
}

void AddSmtpTransferSteps(const TSmtpParams &Params, bool MxLookup)
{
    ISendProgress *progress = Params.Progress;
    const TProgressTexts &t = Params.Texts;
    if (!progress)
        return;
    if (MxLookup)
        progress->AddStep(t.MxLook, 500);
    progress->AddStep(t.Conn, 100);
    progress->AddStep(t.Conn, 200);
    progress->AddStep(t.Auth, 200);
    progress->AddStep(t.SendMail, 100);
    for (const TMailAttachment &a : Params.Mail.Attachments) {
        struct stat st{};
        if (stat(a.File.c_str(), &st) == 0)
            progress->AddStep(t.SendAtt, (st.st_size + 56) / 57 * 3);
    }
    progress->AddStep(t.SendFinal, 500);
}

} // namespace vyx
