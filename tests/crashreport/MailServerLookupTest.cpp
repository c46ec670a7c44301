// The MX lookup against DNS responders (dnslib) on loopback ports: names through compression,
// the shorter domain, answers that must be ignored, a malicious pointer loop and the walk from
// root servers when the system names no DNS server.

#include "PythonPeer.h"

#include "crashreport/deliver/vyxDns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vyx;

using namespace peertest;

namespace {

class MailServerLookupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!PythonHasModule("dnslib"))
            GTEST_SKIP() << "python3-dnslib is not installed";
    }

    TDnsConfig Config(uint16_t Port, const std::string &ResolvConf)
    {
        WriteWholeFile(FDir / "resolv.conf", ResolvConf);
        TDnsConfig c;
        c.ResolvConf = FDir / "resolv.conf";
        c.RootServers = {"127.0.0.1"};
        c.Port = Port;
        c.TimeoutMs = 30000; // every query is answered: a bound against a hang
        return c;
    }

    TTempFolder FDir;
};

using TNames = std::vector<std::string>;

TEST_F(MailServerLookupTest, NamesThroughCompressionAndTheShorterDomain)
{
    TPythonPeer peer("dns_peer.py", {"zone"});
    ASSERT_NE(peer.Port(), 0);
    const TDnsConfig c = Config(peer.Port(), "# local\nnameserver 127.0.0.1\n");
    EXPECT_EQ(LookupMailServers("Maker <maker@example.test>", c), (TNames{"mx1.example.test", "mx2.example.test"}));
    // Four labels without MX records: their last three are asked next.
    EXPECT_EQ(LookupMailServers("maker@w.x.example.test", c), TNames{"mx.x.example.test"});
    EXPECT_EQ(LookupMailServers("maker@nothing.test", c), TNames{});
}

TEST_F(MailServerLookupTest, AnswersFromAnotherPortOrWithAnotherIdAreIgnored)
{
    TPythonPeer peer("dns_peer.py", {"spoof"});
    ASSERT_NE(peer.Port(), 0);
    EXPECT_EQ(LookupMailServers("maker@example.test", Config(peer.Port(), "nameserver 127.0.0.1\n")),
              (TNames{"mx1.example.test", "mx2.example.test"}));
}

TEST_F(MailServerLookupTest, PointerLoopFindsNothing)
{
    TPythonPeer peer("dns_peer.py", {"loop"});
    ASSERT_NE(peer.Port(), 0);
    EXPECT_EQ(LookupMailServers("maker@example.test", Config(peer.Port(), "nameserver 127.0.0.1\n")), TNames{});
}

TEST_F(MailServerLookupTest, WalksFromRootServersWithoutSystemServers)
{
    TPythonPeer peer("dns_peer.py", {"walk"});
    ASSERT_NE(peer.Port(), 0);
    // No "nameserver" line: the root server at 127.0.0.1 refers to 127.0.0.2.
    EXPECT_EQ(LookupMailServers("maker@example.test", Config(peer.Port(), "search example.test\n")),
              TNames{"mail.example.test"});
}

// A name server that never answers: the lookups of one send end at the send's deadline, not
// after each query's own wait (here 30 s for each of two queries, and for each step of a walk
// from the root servers).
TEST(MailServerDeadlineTest, ASilentServerIsGivenUpAtTheSendsDeadline)
{
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
    TTempFolder dir;
    for (const char *resolvConf : {"nameserver 127.0.0.1\n", "search example.test\n"}) {
        SCOPED_TRACE(resolvConf);
        WriteWholeFile(dir / "resolv.conf", resolvConf);
        TDnsConfig c;
        c.ResolvConf = dir / "resolv.conf";
        c.RootServers = {"127.0.0.1"};
        c.Port = ntohs(address.sin_port);
        c.TimeoutMs = 30000;
        const auto start = std::chrono::steady_clock::now();
        c.Deadline = start + std::chrono::seconds(2);
        EXPECT_TRUE(LookupMailServers("maker@w.x.example.test", c).empty());
        // The resolver counts whole seconds: a little past the deadline, never a query's wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    ::close(silent);
}

TEST(MailServerNamesTest, ResolvConfAndDomains)
{
    TTempFolder dir;
    WriteWholeFile(dir / "resolv.conf",
                   "# comment\nnameserver 10.0.0.1\nnameserver ::1\n  nameserver\t10.0.0.2\nsearch x\n"
                   "nameserver not-an-address\n");
    EXPECT_EQ(GetNameServers(dir / "resolv.conf"), (TNames{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(GetNameServers(dir / "missing"), TNames{});

    const struct
    {
        const char *Recipient, *Domain, *Shorter;
    } cases[] = {
        {"a@b.example.com", "b.example.com", ""},
        {"Ann <a@w.b.example.com>", "w.b.example.com", "b.example.com"},
        {"<a@v.w.b.example.com.>", "v.w.b.example.com", "b.example.com"},
        {"no-domain", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RecipientDomain(c.Recipient), c.Domain) << c.Recipient;
        EXPECT_EQ(ShorterDomain(RecipientDomain(c.Recipient)), c.Shorter) << c.Recipient;
    }
}

} // namespace
