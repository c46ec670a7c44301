#pragma once
// Finding a recipient's mail servers for the SMTP client: MX queries through libresolv (which
// matches a reply's id, its sender's address and port and its question to the query, and
// refuses compression pointers that loop), at the name servers of resolv.conf or, when it
// names none, by walking down from root servers given as IPv4 addresses (a walk that starts
// where no name can be resolved cannot look up root servers by name).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyx {

struct TDnsConfig
{
    std::string ResolvConf = "/etc/resolv.conf";
    // a.root-servers.net and c.root-servers.net.
    std::vector<std::string> RootServers = {"198.41.0.4", "192.33.4.12"};
    uint16_t Port = 53;
    int TimeoutMs = 5000; // per server and query; whole seconds, at least one
    // No query is asked after it, and none waits past it by more than a second (the resolver
    // counts whole seconds). None: only TimeoutMs bounds each query.
    std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// The IPv4 name servers of a resolv.conf ("nameserver" lines), in order.
std::vector<std::string> GetNameServers(const std::string &ResolvConf);

struct TDnsAnswer
{
    std::vector<std::string> Names;       // MX: exchanges in reply order; NS: the answer's servers
    std::vector<std::string> NameServers; // NS query: the authority part's servers (a referral)
    std::vector<std::pair<std::string, std::string>> Addresses; // additional A records: name, IPv4
};

// Queries Name (type ns_t_mx or ns_t_ns) at Servers (IPv4 addresses) at Port. False when no
// server gave a usable reply.
bool DnsQuery(const std::string &Name, int Type, const std::vector<std::string> &Servers, uint16_t Port,
              int TimeoutMs, TDnsAnswer &Answer);

// The domain of a recipient ("Ann <a@b.example.com>" -> "b.example.com"), and its last three
// labels ('' when it has three or fewer).
std::string RecipientDomain(const std::string &Recipient);
std::string ShorterDomain(const std::string &Domain);

// The mail servers of Recipient's domain, in reply order; none when the lookup failed.
std::vector<std::string> LookupMailServers(const std::string &Recipient, const TDnsConfig &Config);

} // namespace vyx
