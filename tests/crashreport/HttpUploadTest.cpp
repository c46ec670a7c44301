// The HTTP upload against a receiver built on Python's http.server on a loopback port.

#include "PythonPeer.h"

#include "crashreport/deliver/vyxHttp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace vyx;

using namespace peertest;

namespace {

// Looks for "\n" + Name + ": ", so the request line never matches and only a header at the start
// of a line does; start skips those three extra characters (for "Host", 7 past at) and the value
// runs to the next '\n', or to the end if there is none. An absent header gives "", which the
// tests use to assert that no Authorization was sent.
std::string HeaderLine(const std::string &Head, const std::string &Name)
{
    const size_t at = Head.find("\n" + Name + ": ");
    if (at == std::string::npos)
        return {};
    const size_t start = at + Name.size() + 3;
    return Head.substr(start, Head.find('\n', start) - start);
}

// FOut is where the peer writes each request it receives, FFiles holds the files to upload, and
// FOpened collects every address the upload asks OpenPage to show.
class HttpUploadTest : public ::testing::Test
{
protected:
    // Baseline parameters: the address names no port, so Port sets where the connection goes, and
    // an empty Proxy means a direct connection.
    THttpParams Params(uint16_t Port)
    {
        THttpParams p;
        p.Server = "http://127.0.0.1/upload/report.php";
        p.Port = Port;
        p.Proxy = "";
        p.Timeouts = {30000, 30000};
        // Records the page instead of opening it and reports success; it captures this, so it must
        // not be used after the fixture is gone.
        p.OpenPage = [this](const std::string &Url) {
            FOpened.push_back(Url);
            return true;
        };
        return p;
    }

    TTempFolder FOut, FFiles;
    std::vector<std::string> FOpened;
};

// A throw-away certificate for 127.0.0.1, made for this test run; '' when openssl failed.
std::string MakeCertificate(const TTempFolder &Folder)
{
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout '" + Folder / "key.pem" +
                                "' -out '" + Folder / "cert.pem" + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? Folder / "cert.pem" : std::string();
}

// An https address is posted over TLS to a server whose certificate checks out, and is never
// sent in clear: not to a server that does not speak TLS, not to one whose certificate comes
// from an authority the client does not trust.
TEST_F(HttpUploadTest, AnHttpsAddressGoesOverTlsOrFailsWithItsReason)
{
    TTempFolder keys;
    const std::string cert = MakeCertificate(keys);
    ASSERT_FALSE(cert.empty()) << "openssl could not make a certificate";
    WriteWholeFile(FFiles / "bugreport.txt", "the report");
    // CaFile is the authority the client trusts (empty trusts none of the test's), and ReasonPart
    // is text the failure reason must contain; an empty ReasonPart means the upload must succeed.
    struct TCase
    {
        const char *Name;
        bool PeerTls;
        std::string CaFile, ReasonPart;
    } cases[] = {
        {"trusted", true, cert, ""},
        {"plain peer", false, cert, "TLS"},
        {"untrusted certificate", true, "", "certificate"},
    };
    for (const TCase &c : cases) {
        // A fresh folder and peer per case, so request-1 always belongs to this case.
        TTempFolder out;
        std::vector<std::string> args{out.Path()};
        if (c.PeerTls)
            args.insert(args.end(), {"--tls", cert, keys / "key.pem"});
        TPythonPeer peer("http_peer.py", args);
        ASSERT_NE(peer.Port(), 0) << c.Name;
        THttpParams p = Params(peer.Port());
        p.Server = "https://127.0.0.1/upload/report.php";
        p.CaFile = c.CaFile;
        p.Account = "maker";
        p.Password = "secret";
        p.Files = {{FFiles / "bugreport.txt", "bugreport.txt", "BugReport"}};
        std::string reason;
        const bool sent = HttpUploadBugReport(p, &reason);
        EXPECT_EQ(sent, c.ReasonPart.empty()) << c.Name << ": " << reason;
        // The peer must have recorded a request exactly when the upload succeeded, so a failed
        // case cannot have passed the report to the peer in clear.
        const bool received = std::filesystem::exists(out / "request-1.head");
        EXPECT_EQ(received, sent) << c.Name;
        if (sent) {
            const std::string head = ReadWholeFile(out / "request-1.head");
            EXPECT_EQ(HeaderLine(head, "Authorization"), "Basic bWFrZXI6c2VjcmV0") << "over TLS";
            EXPECT_NE(ReadWholeFile(out / "request-1.body").find("the report"), std::string::npos);
        } else {
            EXPECT_NE(reason.find(c.ReasonPart), std::string::npos) << c.Name << ": " << reason;
        }
    }
}

TEST(HttpTarget, SchemesAndTheirPorts)
{
    // The default port given (80) applies only to http or scheme-less addresses: https takes 443
    // unless the address names a port, and the scheme is matched regardless of case.
    EXPECT_TRUE(SplitHttpServer("https://h/p", 80).Tls);
    EXPECT_EQ(SplitHttpServer("https://h/p", 80).Port, 443);
    EXPECT_EQ(SplitHttpServer("HTTPS://h:8443/p", 80).Port, 8443);
    EXPECT_FALSE(SplitHttpServer("http://h/p", 80).Tls);
    EXPECT_FALSE(SplitHttpServer("h/p", 80).Tls);
    // Any other scheme is marked unknown, and the upload refuses it with a reason rather than
    // sending it as plain http.
    EXPECT_FALSE(SplitHttpServer("ftp://h/p", 80).Known);
    THttpParams ftp;
    ftp.Server = "ftp://127.0.0.1/upload";
    std::string reason;
    EXPECT_FALSE(HttpUploadBugReport(ftp, &reason));
    EXPECT_NE(reason.find("not an http or https address"), std::string::npos) << reason;
}

TEST_F(HttpUploadTest, FieldsThenFilesWithTheAnnouncedLength)
{
    TPythonPeer peer("http_peer.py", {FOut.Path()});
    ASSERT_NE(peer.Port(), 0);
    // The report has a NUL at index 100, so it only appears whole in the body if it is copied by
    // length, not as a C string.
    std::string report(70000, 'r');
    report[100] = '\0';
    WriteWholeFile(FFiles / "bugreport.txt", report);
    WriteWholeFile(FFiles / "empty.txt", "");
    THttpParams p = Params(peer.Port());
    p.Account = "maker";
    p.Sender = "Reporter <crash@voxtrail.test>";
    p.Fields = {{"MailFrom", "crash@voxtrail.test"}, {"Version", "1.2"}};
    // The missing screenshot gets no part at all, while the empty file still gets a part with no
    // content.
    p.Files = {{FFiles / "bugreport.txt", "bugreport.txt", "BugReport"},
               {FFiles / "missing.png", "screenshot.png", "ScreenShot"},
               {FFiles / "empty.txt", "empty.txt", "Extra"}};
    ASSERT_TRUE(HttpUploadBugReport(p));

    const std::string head = ReadWholeFile(FOut / "request-1.head");
    const std::string body = ReadWholeFile(FOut / "request-1.body");
    EXPECT_EQ(head.substr(0, head.find('\n')), "POST /upload/report.php HTTP/1.1");
    EXPECT_EQ(HeaderLine(head, "Host"), "127.0.0.1:" + std::to_string(peer.Port()));
    // The announced length must equal the body bytes the peer actually stored.
    EXPECT_EQ(HeaderLine(head, "Content-Length"), std::to_string(body.size()));
    // Only the bracketed address of Sender goes into From; the display name is dropped.
    EXPECT_EQ(HeaderLine(head, "From"), "<crash@voxtrail.test>");
    EXPECT_EQ(HeaderLine(head, "Authorization"), "Basic bWFrZXI6"); // "maker:" to a loopback server

    // Each match ends in "\r\n--", so the value must be the whole content of its part and be
    // followed by a boundary.
    const size_t field = body.find("name=\"MailFrom\"\r\n\r\ncrash@voxtrail.test\r\n--");
    const size_t version = body.find("name=\"Version\"\r\n\r\n1.2\r\n--");
    const size_t file = body.find("name=\"BugReport\"; filename=\"bugreport.txt\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n");
    ASSERT_NE(field, std::string::npos);
    ASSERT_NE(file, std::string::npos);
    // Fields come first, in the order given, then the files.
    EXPECT_LT(field, version);
    EXPECT_LT(version, file);
    EXPECT_NE(body.find(report), std::string::npos);
    EXPECT_EQ(body.find("ScreenShot"), std::string::npos);
    // The empty file's part is followed directly by the closing boundary, so it is the last part
    // and has no content.
    EXPECT_NE(body.find("name=\"Extra\"; filename=\"empty.txt\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                        "\r\n--bugreport_multipart_boundary--\r\n"),
              std::string::npos);
    // A plain success answer opens no page.
    EXPECT_TRUE(FOpened.empty());
}

TEST_F(HttpUploadTest, InterimAnswerThenSuccess)
{
    // The peer sends an interim answer before its final one; the upload must wait past it and
    // still report success.
    TPythonPeer peer("http_peer.py", {FOut.Path(), "--answer", "continue"});
    ASSERT_NE(peer.Port(), 0);
    EXPECT_TRUE(HttpUploadBugReport(Params(peer.Port())));
}

// A redirect still counts as a delivered report; its Location is passed to OpenPage only for http
// or https addresses, in any letter case, and file or javascript addresses are never opened.
TEST_F(HttpUploadTest, RedirectOpensOnlyWebPages)
{
    const struct
    {
        const char *Location;
        bool Opened;
    } cases[] = {{"http://voxtrail.test/thanks?id=7", true},
                 {"HTTPS://voxtrail.test/t", true},
                 {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false}};
    for (const auto &c : cases) {
        TPythonPeer peer("http_peer.py", {FOut.Path(), "--answer", "302", "--location", c.Location});
        ASSERT_NE(peer.Port(), 0);
        FOpened.clear();
        EXPECT_TRUE(HttpUploadBugReport(Params(peer.Port()))) << c.Location;
        EXPECT_EQ(FOpened, c.Opened ? std::vector<std::string>{c.Location} : std::vector<std::string>{})
            << c.Location;
    }
}

TEST_F(HttpUploadTest, ProxyPortIsUsedAndGetsTheWholeAddress)
{
    TPythonPeer proxy("http_peer.py", {FOut.Path()});
    ASSERT_NE(proxy.Port(), 0);
    // Nothing needs to listen on 8080: the connection goes to the proxy peer, which receives the
    // full server address with that port in the request line and in Host.
    THttpParams p = Params(8080);
    p.Server = "http://upload.voxtrail.test/bugs";
    p.Account = "maker";
    p.Proxy = "http://127.0.0.1:" + std::to_string(proxy.Port()) + "/";
    ASSERT_TRUE(HttpUploadBugReport(p));
    const std::string head = ReadWholeFile(FOut / "request-1.head");
    EXPECT_EQ(head.substr(0, head.find('\n')), "POST http://upload.voxtrail.test:8080/bugs HTTP/1.1");
    EXPECT_EQ(HeaderLine(head, "Host"), "upload.voxtrail.test:8080");
    // An Account is set, yet no login header goes to the proxy.
    EXPECT_EQ(HeaderLine(head, "Authorization"), ""); // not in clear through a proxy
}

TEST_F(HttpUploadTest, NoBasicLoginToAServerBeyondLoopback)
{
    const std::string address = NonLoopbackAddress();
    // Skipped when the machine has no address beyond loopback, because the peer must be bound to
    // such an address.
    if (address.empty())
        GTEST_SKIP() << "this machine has no address beyond loopback";
    TPythonPeer peer("http_peer.py", {FOut.Path(), "--bind", address});
    ASSERT_NE(peer.Port(), 0);
    THttpParams p = Params(peer.Port());
    p.Server = "http://" + address + "/upload";
    p.Account = "maker";
    p.Password = "s3cret";
    ASSERT_TRUE(HttpUploadBugReport(p));
    // Over plain http to a non-loopback server, no Authorization is sent even though both an
    // account and a password are set.
    EXPECT_EQ(HeaderLine(ReadWholeFile(FOut / "request-1.head"), "Authorization"), "");
}

TEST(HttpTargetTest, ServerAndProxyTexts)
{
    const struct
    {
        const char *Server;
        const char *Host;
        uint16_t Port;
        const char *Path;
    } servers[] = {{"http://h.test/a/b?c=1", "h.test", 80, "/a/b?c=1"},
                   {"h.test", "h.test", 80, "/"},
                   {"https://h.test:8443/x", "h.test", 8443, "/x"}};
    for (const auto &c : servers) {
        const THttpTarget t = SplitHttpServer(c.Server, 80);
        EXPECT_EQ(t.Host, c.Host) << c.Server;
        EXPECT_EQ(t.Port, c.Port) << c.Server;
        EXPECT_EQ(t.Path, c.Path) << c.Server;
    }
    // The user:pw part and the trailing path are dropped from the proxy address, a proxy without a
    // port uses 80, and an empty proxy yields an empty host.
    EXPECT_EQ(SplitProxy("http://user:pw@proxy.test:3128/").Host, "proxy.test");
    EXPECT_EQ(SplitProxy("http://user:pw@proxy.test:3128/").Port, 3128);
    EXPECT_EQ(SplitProxy("proxy.test").Port, 80);
    EXPECT_EQ(SplitProxy("").Host, "");
}

TEST(HttpTargetTest, NothingListeningFails)
{
    THttpParams p;
    // With no scheme this is treated as plain http; the test expects no listener on loopback port
    // 1, so the connection fails and the upload returns false.
    p.Server = "127.0.0.1/x";
    p.Port = 1;
    p.Proxy = "";
    EXPECT_FALSE(HttpUploadBugReport(p));
}

} // namespace
