/*
 * Finds a recipient's mail servers. The domain is cut from the address, then MX queries go to the
 * resolv.conf name servers, or, when that file lists none, to servers found by walking NS
 * referrals down from configured root addresses. Every query passes through QueryInTime, which
 * shrinks each server's wait to fit the optional overall deadline. It then goes to DnsQuery, which
 * builds a private libresolv state, sends once and parses the reply into a TDnsAnswer. A failed or
 * empty lookup gives an empty list, not an error.
 */
#include "crashreport/deliver/vyxDns.h"

#include "crashreport/deliver/vyxLookup.h"
#include "crashreport/deliver/vyxMime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sstream>

namespace vyx {

namespace {

bool ParseIpv4(const std::string &Text, in_addr &Out)
{
    return inet_pton(AF_INET, Text.c_str(), &Out) == 1;
}

// A resolver state that asks exactly Servers, at Port, with a bounded wait. The caller closes
// it with res_nclose.
bool PrepareResolver(res_state State, const std::vector<std::string> &Servers, uint16_t Port, int TimeoutMs)
{
    // res_ninit fills the state from the system configuration; its server list is then overwritten
    // with at most MAXNS entries, and entries that are not IPv4 text are skipped.
    std::memset(State, 0, sizeof *State);
    if (res_ninit(State) != 0)
        return false;
    int count = 0;
    for (const std::string &s : Servers) {
        in_addr a{};
        if (count == MAXNS || !ParseIpv4(s, a))
            continue;
        sockaddr_in &ns = State->nsaddr_list[count++];
        ns = {};
        ns.sin_family = AF_INET;
        ns.sin_port = htons(Port);
        ns.sin_addr = a;
    }
    State->nscount = count;
    // The resolver waits in whole seconds, rounded up: 5000 ms gives 5, 1500 gives 2, and 0 still
    // gives 1. retry 1 keeps it to a single round over the servers.
    State->retrans = std::max(1, (TimeoutMs + 999) / 1000);
    State->retry = 1;
    return count > 0;
}

std::string ExpandName(const ns_msg &Msg, const unsigned char *At)
{
    char name[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(Msg), ns_msg_end(Msg), At, name, sizeof name) < 0)
        return {};
    return name;
}

// Reads the records of one section; false when a record or a name in it is malformed.
bool ReadSection(const ns_msg &Msg, ns_sect Section, int Type, TDnsAnswer &Answer)
{
    for (int i = 0; i < ns_msg_count(Msg, Section); ++i) {
        ns_rr rr;
        if (ns_parserr(const_cast<ns_msg *>(&Msg), Section, i, &rr) != 0)
            return false;
        const int type = ns_rr_type(rr);
        const unsigned char *data = ns_rr_rdata(rr);
        // MX rdata is a two-byte preference followed by the exchange name, so fewer than three
        // bytes cannot hold a name. MX records count only in the answer section.
        if (type == ns_t_mx && Type == ns_t_mx && Section == ns_s_an) {
            if (ns_rr_rdlen(rr) < 3)
                return false;
            const std::string name = ExpandName(Msg, data + 2); // after the preference
            if (name.empty())
                return false;
            Answer.Names.push_back(name);
        } else if (type == ns_t_ns && Type == ns_t_ns && Section != ns_s_ar) {
            const std::string name = ExpandName(Msg, data);
            if (name.empty())
                return false;
            (Section == ns_s_an ? Answer.Names : Answer.NameServers).push_back(name);
        } else if (type == ns_t_a && Section == ns_s_ar && ns_rr_rdlen(rr) == 4) {
            // Only additional-section A records with a four-byte address are kept, as glue for the
            // referral's servers; other records are passed over.
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, data, text, sizeof text);
            Answer.Addresses.emplace_back(ns_rr_name(rr), text);
        }
    }
    return true;
}

// The IPv4 addresses of Names: from the glue of the last reply, else from the system (each
// lookup bounded as a query is, and never past the send's end).
std::vector<std::string> AddressesOf(const std::vector<std::string> &Names, const TDnsAnswer &Glue,
                                     const TDnsConfig &Config)
{
    std::vector<std::string> out;
    for (const std::string &n : Names) {
        bool found = false;
        // Every glue entry whose name matches without regard to case is kept, so one server can
        // yield several addresses. The system is asked only when no entry matched, and each such
        // lookup ends by TimeoutMs or the Deadline, whichever comes first.
        for (const auto &[name, address] : Glue.Addresses)
            if (strcasecmp(name.c_str(), n.c_str()) == 0) {
                out.push_back(address);
                found = true;
            }
        if (found)
            continue;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Config.TimeoutMs);
        if (Config.Deadline)
            deadline = std::min(deadline, *Config.Deadline);
        const TAddressList list = LookUpAddresses(n, {}, hints, deadline);
        for (addrinfo *a = list.get(); a; a = a->ai_next) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof text);
            out.push_back(text);
        }
    }
    return out;
}

// A query of Config's servers within what is left of the send's time: none once it is over, a
// shorter wait for each server when less is left than TimeoutMs for all of them.
bool QueryInTime(const std::string &Name, int Type, const std::vector<std::string> &Servers,
                 const TDnsConfig &Config, TDnsAnswer &Answer)
{
    int timeoutMs = Config.TimeoutMs;
    if (Config.Deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              *Config.Deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        // For example, 3000 ms left for two servers gives 1500 ms each, which PrepareResolver
        // rounds up to 2 seconds; TimeoutMs caps the wait when more time is left.
        const long long each = left / static_cast<long long>(std::max<size_t>(1, Servers.size()));
        timeoutMs = static_cast<int>(std::min<long long>(timeoutMs, each));
    }
    return DnsQuery(Name, Type, Servers, Config.Port, timeoutMs, Answer);
}

std::vector<std::string> QueryMx(const std::string &Domain, const std::string &Shorter,
                                 const std::vector<std::string> &Servers, const TDnsConfig &Config)
{
    TDnsAnswer answer;
    QueryInTime(Domain, ns_t_mx, Servers, Config, answer);
    // The shorter domain is tried only when the full one gave no exchanges. The answer is reset
    // first, so a failed second query leaves nothing of the first behind.
    if (answer.Names.empty() && !Shorter.empty()) {
        answer = {};
        QueryInTime(Shorter, ns_t_mx, Servers, Config, answer);
    }
    return answer.Names;
}

// From the root servers down to the servers of Domain, following referrals (at most 10).
std::vector<std::string> WalkFromRoots(const std::string &Domain, const TDnsConfig &Config)
{
    TDnsAnswer answer;
    QueryInTime(Domain, ns_t_ns, Config.RootServers, Config, answer);
    // A reply with no answer names but with authority names is a referral. Its servers are
    // resolved from the glue or by the system and asked next, for at most ten steps.
    for (int step = 0; step < 10 && answer.Names.empty() && !answer.NameServers.empty(); ++step) {
        const std::vector<std::string> next = AddressesOf(answer.NameServers, answer, Config);
        answer = {};
        // answer is already cleared at this point, so a referral whose servers have no address, or
        // a failed query, ends the walk with no servers.
        if (next.empty() || !QueryInTime(Domain, ns_t_ns, next, Config, answer))
            break;
    }
    // The final servers are the answer's NS names or, when the walk stopped on a referral, that
    // referral's servers.
    return AddressesOf(answer.Names.empty() ? answer.NameServers : answer.Names, answer, Config);
}

} // namespace

std::vector<std::string> GetNameServers(const std::string &ResolvConf)
{
    std::vector<std::string> out;
    std::ifstream file(ResolvConf);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string key, value;
        in_addr a{};
        // Lines whose second word is not IPv4 text, such as IPv6 name servers, are skipped; an
        // unreadable file gives an empty list.
        if (words >> key >> value && key == "nameserver" && ParseIpv4(value, a))
            out.push_back(value);
    }
    return out;
}

bool DnsQuery(const std::string &Name, int Type, const std::vector<std::string> &Servers, uint16_t Port,
              int TimeoutMs, TDnsAnswer &Answer)
{
    struct __res_state state;
    if (!PrepareResolver(&state, Servers, Port, TimeoutMs)) {
        // The state is closed on this path too, because res_ninit may have succeeded before it
        // turned out that no server could be used.
        res_nclose(&state);
        return false;
    }
    unsigned char query[NS_PACKETSZ], reply[NS_PACKETSZ];
    const int queryLen = res_nmkquery(&state, ns_o_query, Name.c_str(), ns_c_in, Type, nullptr, 0, nullptr,
                                      query, sizeof query);
    const int replyLen = queryLen > 0 ? res_nsend(&state, query, queryLen, reply, sizeof reply) : -1;
    res_nclose(&state);
    if (replyLen <= 0)
        return false;
    ns_msg msg;
    // The length is clamped so that parsing stays inside reply. Any rcode other than NOERROR, such
    // as NXDOMAIN, counts as failure.
    if (ns_initparse(reply, std::min<int>(replyLen, sizeof reply), &msg) != 0 ||
        ns_msg_getflag(msg, ns_f_rcode) != ns_r_noerror)
        return false;
    TDnsAnswer found;
    if (!ReadSection(msg, ns_s_an, Type, found) ||
        (Type == ns_t_ns && (!ReadSection(msg, ns_s_ns, Type, found) || !ReadSection(msg, ns_s_ar, Type, found))))
        return false;
    Answer = std::move(found);
    return true;
}

std::string RecipientDomain(const std::string &Recipient)
{
    const std::string address = BareAddress(Recipient);
    const size_t at = address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    while (!domain.empty() && (domain.back() == '>' || domain.back() == '.'))
        domain.pop_back();
    return domain;
}

std::string ShorterDomain(const std::string &Domain)
{
    size_t dots = 0;
    // Scans from the end for the third dot: "mail.b.example.com" gives "b.example.com", while
    // "b.example.com" has only two dots and gives empty.
    for (size_t i = Domain.size(); i-- > 0;)
        if (Domain[i] == '.' && ++dots == 3)
            return Domain.substr(i + 1);
    return {};
}

std::vector<std::string> LookupMailServers(const std::string &Recipient, const TDnsConfig &Config)
{
    const std::string domain = RecipientDomain(Recipient);
    if (domain.empty())
        return {};
    const std::string shorter = ShorterDomain(domain);
    const std::vector<std::string> servers = GetNameServers(Config.ResolvConf);
    // With configured servers, the shorter domain is tried at those same servers; otherwise each
    // domain gets its own walk from the roots.
    if (!servers.empty())
        return QueryMx(domain, shorter, servers, Config);
    std::vector<std::string> found = QueryMx(domain, "", WalkFromRoots(domain, Config), Config);
    if (found.empty() && !shorter.empty())
        found = QueryMx(shorter, "", WalkFromRoots(shorter, Config), Config);
    return found;
}

} // namespace vyx
