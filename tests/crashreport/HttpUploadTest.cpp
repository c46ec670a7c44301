// The HTTP upload against a receiver built on Python's http.server on a loopback port.

#include "PythonPeer.h"

#include "crashreport/vyxHttp.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace peertest;

namespace {

std::string HeaderLine(const std::string &Head, const std::string &Name)
{
    const size_t at = Head.find("\n" + Name + ": ");
    if (at == std::string::npos)
        return {};
    const size_t start = at + Name.size() + 3;
    return Head.substr(start, Head.find('\n', start) - start);
}

class HttpUploadTest : public ::testing::Test
{
protected:
    THttpParams Params(uint16_t Port)
    {
        THttpParams p;
        p.Server = "http://127.0.0.1/upload/report.php";
        p.Port = Port;
        p.Proxy = "";
        p.Timeouts = {30000, 30000};
        p.OpenPage = [this](const std::string &Url) {
            FOpened.push_back(Url);
            return true;
        };
        return p;
    }

    TTempFolder FOut, FFiles;
    std::vector<std::string> FOpened;
};

TEST_F(HttpUploadTest, FieldsThenFilesWithTheAnnouncedLength)
{
    TPythonPeer peer("http_peer.py", {FOut.Path()});
    ASSERT_NE(peer.Port(), 0);
    std::string report(70000, 'r');
    report[100] = '\0';
    WriteWholeFile(FFiles / "bugreport.txt", report);
    WriteWholeFile(FFiles / "empty.txt", "");
    THttpParams p = Params(peer.Port());
    p.Account = "maker";
    p.Sender = "Reporter <crash@voxtrail.test>";
    p.Fields = {{"MailFrom", "crash@voxtrail.test"}, {"Version", "1.2"}};
    p.Files = {{FFiles / "bugreport.txt", "bugreport.txt", "BugReport"},
               {FFiles / "missing.png", "screenshot.png", "ScreenShot"},
               {FFiles / "empty.txt", "empty.txt", "Extra"}};
    ASSERT_TRUE(HttpUploadBugReport(p));

    const std::string head = ReadWholeFile(FOut / "request-1.head");
    const std::string body = ReadWholeFile(FOut / "request-1.body");
    EXPECT_EQ(head.substr(0, head.find('\n')), "POST /upload/report.php HTTP/1.1");
    EXPECT_EQ(HeaderLine(head, "Host"), "127.0.0.1:" + std::to_string(peer.Port()));
    EXPECT_EQ(HeaderLine(head, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(HeaderLine(head, "From"), "<crash@voxtrail.test>");
    EXPECT_EQ(HeaderLine(head, "Authorization"), "Basic bWFrZXI6"); // "maker:" to a loopback server

    const size_t field = body.find("name=\"MailFrom\"\r\n\r\ncrash@voxtrail.test\r\n--");
    const size_t version = body.find("name=\"Version\"\r\n\r\n1.2\r\n--");
    const size_t file = body.find("name=\"BugReport\"; filename=\"bugreport.txt\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n");
    ASSERT_NE(field, std::string::npos);
    ASSERT_NE(file, std::string::npos);
    EXPECT_LT(field, version);
    EXPECT_LT(version, file);
    EXPECT_NE(body.find(report), std::string::npos);
    EXPECT_EQ(body.find("ScreenShot"), std::string::npos);
    EXPECT_NE(body.find("name=\"Extra\"; filename=\"empty.txt\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                        "\r\n--bugreport_multipart_boundary--\r\n"),
              std::string::npos);
    EXPECT_TRUE(FOpened.empty());
}

TEST_F(HttpUploadTest, InterimAnswerThenSuccess)
{
    TPythonPeer peer("http_peer.py", {FOut.Path(), "--answer", "continue"});
    ASSERT_NE(peer.Port(), 0);
    EXPECT_TRUE(HttpUploadBugReport(Params(peer.Port())));
}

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
    THttpParams p = Params(8080);
    p.Server = "http://upload.voxtrail.test/bugs";
    p.Account = "maker";
    p.Proxy = "http://127.0.0.1:" + std::to_string(proxy.Port()) + "/";
    ASSERT_TRUE(HttpUploadBugReport(p));
    const std::string head = ReadWholeFile(FOut / "request-1.head");
    EXPECT_EQ(head.substr(0, head.find('\n')), "POST http://upload.voxtrail.test:8080/bugs HTTP/1.1");
    EXPECT_EQ(HeaderLine(head, "Host"), "upload.voxtrail.test:8080");
    EXPECT_EQ(HeaderLine(head, "Authorization"), ""); // not in clear through a proxy
}

TEST_F(HttpUploadTest, NoBasicLoginToAServerBeyondLoopback)
{
    const std::string address = NonLoopbackAddress();
    if (address.empty())
        GTEST_SKIP() << "this machine has no address beyond loopback";
    TPythonPeer peer("http_peer.py", {FOut.Path(), "--bind", address});
    ASSERT_NE(peer.Port(), 0);
    THttpParams p = Params(peer.Port());
    p.Server = "http://" + address + "/upload";
    p.Account = "maker";
    p.Password = "s3cret";
    ASSERT_TRUE(HttpUploadBugReport(p));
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
    EXPECT_EQ(SplitProxy("http://user:pw@proxy.test:3128/").Host, "proxy.test");
    EXPECT_EQ(SplitProxy("http://user:pw@proxy.test:3128/").Port, 3128);
    EXPECT_EQ(SplitProxy("proxy.test").Port, 80);
    EXPECT_EQ(SplitProxy("").Host, "");
}

TEST(HttpTargetTest, NothingListeningFails)
{
    THttpParams p;
    p.Server = "127.0.0.1/x";
    p.Port = 1;
    p.Proxy = "";
    EXPECT_FALSE(HttpUploadBugReport(p));
}

} // namespace
