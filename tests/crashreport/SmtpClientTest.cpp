// The SMTP client against a real mail server (aiosmtpd) and a scripted one, both on loopback
// ports; the mails taken are read back with Python's email module.

#include "PythonPeer.h"
#include "support/RunCommand.h"

#include "crashreport/deliver/vyxSmtp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace vyx;

using namespace peertest;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so "\x89" becomes "89". Reading
// the bytes as unsigned char keeps values above 0x7f from being sign-extended into wrong table
// indexes.
std::string Hex(const std::string &Bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Bytes)
        out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
}

// Reverses Hex, two digits per byte, so "4869" gives "Hi". The loop needs i + 1 < size, so an odd
// trailing digit is dropped; std::stoi throws on text that is not hex.
std::string Unhex(const std::string &Text)
{
    std::string out;
    for (size_t i = 0; i + 1 < Text.size(); i += 2)
        out += static_cast<char>(std::stoi(Text.substr(i, 2), nullptr, 16));
    return out;
}

// "key: value" lines of mail_parts.py; attachments as "attachment <name>" -> "<type> <hex>".
std::multimap<std::string, std::string> MailParts(const std::string &File)
{
    // Runs mail_parts.py on the stored mail and splits each output line at its first ": ". Lines
    // without one are skipped, and the multimap keeps repeated keys.
    const auto result = testenv::RunCommand("/usr/bin/python3 " + PeerScript("mail_parts.py") + " " + File);
    std::multimap<std::string, std::string> parts;
    std::istringstream lines(result.Output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        // An attachment's name moves into the key, so "attachment: r.zip application/octet-stream
        // 00ff" becomes key "attachment r.zip" with value "application/octet-stream 00ff".
        if (key == "attachment") {
            const size_t blank = value.find(' ');
            key += " " + value.substr(0, blank);
            value = value.substr(blank + 1);
        }
        parts.emplace(key, value);
    }
    return parts;
}

std::string One(const std::multimap<std::string, std::string> &Parts, const std::string &Key)
{
    const auto it = Parts.find(Key);
    return it == Parts.end() ? "<none: " + Key + ">" : it->second;
}

// Drops every CR, so the CRLF line ends of the received mail compare with LF-only expected text.
std::string WithoutCr(std::string Text)
{
    std::erase(Text, '\r');
    return Text;
}

class SmtpClientTest : public ::testing::Test
{
protected:
    // Every test of this fixture starts the aiosmtpd-based peer, so each one is skipped when
    // python3 cannot import it.
    void SetUp() override
    {
        if (!PythonHasModule("aiosmtpd"))
            GTEST_SKIP() << "python3-aiosmtpd is not installed";
    }

    // The baseline for a loopback peer on Port, with both timeouts at 30000. Tests overwrite only
    // the fields they check.
    TSmtpParams Params(uint16_t Port) const
    {
        TSmtpParams p;
        p.Server = "127.0.0.1";
        p.Port = Port;
        p.HeloName = "tester";
        p.Timeouts = {30000, 30000};
        p.Mail.Sender = "Reporter <crash@voxtrail.test>";
        p.Mail.Recipients = {"Maker <maker@voxtrail.test>"};
        p.Mail.Subject = "bug report";
        p.Mail.Body = "please find the bug report attached";
        return p;
    }

    // The peer writes each mail it takes here as mail-N.eml plus mail-N.json, counting from 1. The
    // folder goes away with the fixture.
    TTempFolder FOut;
};

TEST_F(SmtpClientTest, LogsInAndDeliversTextAndAttachmentsUnchanged)
{
    // The peer only accepts the login maker:s3cret. Port 0 means it did not start, so nothing
    // after that could work.
    TPythonPeer peer("smtp_peer.py", {FOut.Path(), "--login", "maker:s3cret"});
    ASSERT_NE(peer.Port(), 0);
    TTempFolder files;
    std::string binary;
    // 7919 is odd, so every run of 256 consecutive i gives each byte value 0..255 once. That
    // includes NUL, CR, LF and '.', so any transfer step that changes a byte makes the hex
    // comparison below fail.
    for (int i = 0; i < 10000; ++i)
        binary += static_cast<char>((i * 7919) % 256);
    WriteWholeFile(files / "r.zip", binary);
    WriteWholeFile(files / "s.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");

    TSmtpParams p = Params(peer.Port());
    p.Account = "maker";
    p.Password = "s3cret";
    // A subject with multi-byte UTF-8 characters must come back byte for byte once the mail module
    // has decoded the header.
    p.Mail.Subject = "Absturz in Voxtrail: \xc3\xbc\xc3\x9f \xe2\x82\xac";
    // A line of a single dot ends the data unless doubled; one beginning with a dot loses it.
    p.Mail.Body = "first\n.\n.x\n..two\nGr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac";
    // "gone" is never written, so that attachment's file is missing. The send must still succeed,
    // and the mail must carry no part for it.
    p.Mail.Attachments = {{files / "r.zip", "r.zip"}, {files / "s.png", "s.png"}, {files / "gone", "gone.txt"}};
    // ASSERT rather than EXPECT, because everything below reads mail-1 files that exist only after
    // a successful send.
    ASSERT_TRUE(SmtpSendMail(p));

    const std::string meta = ReadWholeFile(FOut / "mail-1.json");
    // The peer's metadata records the account it accepted, which proves the login took place.
    EXPECT_NE(meta.find("\"login\": \"maker\""), std::string::npos) << meta;
    const auto parts = MailParts(FOut / "mail-1.eml");
    EXPECT_EQ(One(parts, "subject"), p.Mail.Subject);
    // The addresses are expected without the display names that Params gives them.
    EXPECT_EQ(One(parts, "to"), "maker@voxtrail.test");
    EXPECT_EQ(One(parts, "from"), "crash@voxtrail.test");
    EXPECT_EQ(One(parts, "charset"), "utf-8");
    // The line end before a part's delimiter belongs to the delimiter.
    EXPECT_EQ(WithoutCr(Unhex(One(parts, "body"))), p.Mail.Body);
    // The zip must arrive as application/octet-stream with every one of its 10000 bytes equal.
    EXPECT_EQ(One(parts, "attachment r.zip"), "application/octet-stream " + Hex(binary));
    // For the PNG only the content type is checked: the first 10 characters of the value.
    EXPECT_EQ(One(parts, "attachment s.png").substr(0, 10), "image/png ");
    EXPECT_EQ(parts.count("attachment gone.txt"), 0u);
    EXPECT_EQ(One(parts, "defects"), "0");
}

TEST_F(SmtpClientTest, BodyWithoutAttachmentsStaysBody)
{
    TPythonPeer peer("smtp_peer.py", {FOut.Path()});
    ASSERT_NE(peer.Port(), 0);
    TSmtpParams p = Params(peer.Port());
    // The body looks like a header line followed by a blank line. Without attachments it must stay
    // body text, and the real subject must stay "bug report".
    p.Mail.Body = "Subject: not a header\r\n\r\nsecond paragraph";
    ASSERT_TRUE(SmtpSendMail(p));
    const auto parts = MailParts(FOut / "mail-1.eml");
    EXPECT_EQ(One(parts, "subject"), "bug report");
    // Once WithoutCr has run, the sent CRLFs read back as LFs, and the stored body gains a final
    // line end.
    EXPECT_EQ(WithoutCr(Unhex(One(parts, "body"))), "Subject: not a header\n\nsecond paragraph\n");
    EXPECT_EQ(One(parts, "defects"), "0");
}

TEST_F(SmtpClientTest, SendsWhenAnyRecipientIsTakenAndFailsWhenNone)
{
    // The peer refuses these two addresses at RCPT and accepts any other.
    TPythonPeer peer("smtp_peer.py", {FOut.Path(), "--reject", "gone@voxtrail.test", "--reject",
                                      "lost@voxtrail.test"});
    ASSERT_NE(peer.Port(), 0);
    TSmtpParams p = Params(peer.Port());
    p.Mail.Recipients = {"gone@voxtrail.test", "Maker <maker@voxtrail.test>"};
    // One accepted recipient is enough to send. The metadata then lists only the accepted address.
    ASSERT_TRUE(SmtpSendMail(p));
    EXPECT_NE(ReadWholeFile(FOut / "mail-1.json").find("\"to\": [\"maker@voxtrail.test\"]"), std::string::npos);

    p.Mail.Recipients = {"gone@voxtrail.test", "lost@voxtrail.test"};
    // When every recipient is refused the send fails, and the peer stores no second mail.
    EXPECT_FALSE(SmtpSendMail(p));
    EXPECT_FALSE(std::filesystem::exists(FOut / "mail-2.eml"));
}

// The scripted server: what the client sends, as the server logged it.
struct TScriptCase
{
    const char *Name;
    // These arguments are appended after the log path that the test puts first.
    std::vector<std::string> PeerArgs;
    // The cases below pass true here, which converts to 1 (account and password).
    int Login; // 0: no account; 1: account and password; 2: an account without a password
    // The expected result of SmtpSendMail. It also chooses the reply timeout in the test.
    bool Sent;
    std::vector<std::string> Logged;    // lines the server must have received, in order
    std::vector<std::string> NotLogged; // lines it must not have received
};

// gtest prints a failing parameter through this function, so only the case name is shown instead
// of the struct's bytes.
void PrintTo(const TScriptCase &Case, std::ostream *Out)
{
    *Out << Case.Name;
}

class SmtpScriptedTest : public ::testing::TestWithParam<TScriptCase>
{
};

TEST_P(SmtpScriptedTest, Conversation)
{
    const TScriptCase &c = GetParam();
    TTempFolder dir;
    std::vector<std::string> args{dir / "log"};
    args.insert(args.end(), c.PeerArgs.begin(), c.PeerArgs.end());
    TPythonPeer peer("scripted_smtp_peer.py", args);
    ASSERT_NE(peer.Port(), 0);
    TSmtpParams p;
    p.Server = "127.0.0.1";
    p.Port = peer.Port();
    p.HeloName = "tester";
    // A server that stays silent is given up on at the reply timeout: short for that case, and
    // generous where the server answers (split replies arrive in pieces with pauses).
    p.Timeouts = {30000, c.Sent ? 30000 : 700};
    // Aggregate order: sender, recipients, subject, body, and an empty attachment list.
    p.Mail = {"crash@voxtrail.test", {"maker@voxtrail.test"}, "bug report", "body", {}};
    if (c.Login != 0) {
        p.Account = "maker";
        p.Password = c.Login == 1 ? "s3cret" : "";
    }
    EXPECT_EQ(SmtpSendMail(p), c.Sent);
    const std::string log = ReadWholeFile(dir / "log");
    // Each search starts at the previous match, so the Logged lines must appear in order. The "\n"
    // added to each line makes a line match only at the end of a log line. After a miss, at stays
    // where it was, so the later lines are still checked.
    size_t at = 0;
    for (const std::string &line : c.Logged) {
        const size_t found = log.find(line + "\n", at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
        at = found == std::string::npos ? at : found;
    }
    // NotLogged entries fail on any occurrence, even inside a longer line.
    for (const std::string &line : c.NotLogged)
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}

// The cases cover these paths: a 502 to EHLO falls back to HELO and sends no AUTH; "AUTH=LOGIN"
// arriving in split replies leads to AUTH LOGIN and the two lines of its exchange; an offer
// without LOGIN leads to no login; an account without a password leads to no login; a silent peer
// leads to failure with no EHLO.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpScriptedTest,
    ::testing::Values(
        TScriptCase{"EhloRejectedThenHelo", {"--ehlo", "502 not here"}, true, true,
                    {"EHLO tester", "HELO tester", "MAIL FROM:<crash@voxtrail.test>", "RCPT TO:<maker@voxtrail.test>",
                     "DATA", "QUIT"},
                    {"AUTH"}},
        TScriptCase{"AuthOfferWithEqualsSignInSplitReplies",
                    {"--ehlo", "250-peer|250-AUTH=LOGIN PLAIN|250 8BITMIME", "--split"}, true, true,
                    {"EHLO tester", "AUTH LOGIN", "bWFrZXI=", "czNjcmV0", "MAIL FROM:<crash@voxtrail.test>", "QUIT"},
                    {"HELO"}},
        TScriptCase{"NoAuthOfferNoLogin", {"--ehlo", "250-peer|250-AUTH PLAIN CRAM-MD5|250 8BITMIME"}, true, true,
                    {"EHLO tester", "MAIL FROM:<crash@voxtrail.test>"}, {"AUTH", "bWFrZXI="}},
        // The program's own settings name an account but no password: no login is begun that
        // could not be finished.
        TScriptCase{"AccountWithoutPasswordNoLogin", {"--ehlo", "250-peer|250 AUTH LOGIN PLAIN"}, 2, true,
                    {"EHLO tester", "MAIL FROM:<crash@voxtrail.test>", "DATA", "QUIT"}, {"AUTH", "bWFrZXI="}},
        TScriptCase{"SilenceFailsAtTheReplyTimeout", {"--silent"}, true, false, {}, {"EHLO"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(SmtpLoginTest, NoLoginToAServerBeyondLoopback)
{
    // Without TLS the account and password would cross the network in clear.
    const std::string address = NonLoopbackAddress();
    if (address.empty())
        GTEST_SKIP() << "this machine has no address beyond loopback";
    TTempFolder dir;
    TPythonPeer peer("scripted_smtp_peer.py",
                     {dir / "log", "--bind", address, "--ehlo", "250-peer|250 AUTH LOGIN PLAIN"});
    ASSERT_NE(peer.Port(), 0);
    TSmtpParams p;
    p.Server = address;
    p.Port = peer.Port();
    // No HeloName is set here, unlike the loopback tests.
    p.Timeouts = {30000, 30000};
    p.Mail = {"crash@voxtrail.test", {"maker@voxtrail.test"}, "bug report", "body", {}};
    p.Account = "maker";
    p.Password = "s3cret";
    // The mail still goes out; only the login is left out.
    EXPECT_TRUE(SmtpSendMail(p));
    const std::string log = ReadWholeFile(dir / "log");
    EXPECT_NE(log.find("MAIL FROM:"), std::string::npos) << log;
    EXPECT_EQ(log.find("AUTH"), std::string::npos) << log;
    EXPECT_EQ(log.find("czNjcmV0"), std::string::npos) << log;
}

TEST(SmtpReplyTest, UnknownServerFailsAtConnect)
{
    // A port with nothing listening: the connection is refused, no wait.
    TSmtpParams p;
    p.Server = "127.0.0.1";
    // Port 1 is expected to have nothing listening. The refused connection makes the send fail
    // without waiting for the default timeouts.
    p.Port = 1;
    p.Mail = {"a@x.test", {"b@x.test"}, "s", "b", {}};
    EXPECT_FALSE(SmtpSendMail(p));
}

} // namespace
