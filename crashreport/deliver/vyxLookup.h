#pragma once
// The system's name lookup with a bound: getaddrinfo waits as long as resolv.conf's servers
// and retries say (half a minute and more when no server answers), and a crashed program must
// end within its send's bound whatever the network does.

#include <chrono>
#include <memory>
#include <string>

struct addrinfo;

namespace vyx {

struct TAddressListFree
{
    void operator()(addrinfo *List) const;
};
using TAddressList = std::unique_ptr<addrinfo, TAddressListFree>;

// The addresses of Host at Service (getaddrinfo with Hints), or null when the lookup failed or
// was not over at Deadline. A lookup given up goes on alone on a thread of its own and drops its
// answer when it ends.
TAddressList LookUpAddresses(const std::string &Host, const std::string &Service, const addrinfo &Hints,
                             std::chrono::steady_clock::time_point Deadline);

// The lookup LookUpAddresses calls (getaddrinfo's signature); tests put a slow one in, null puts
// getaddrinfo back.
using TLookupFunction = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
void SetLookupFunctionForTest(TLookupFunction Lookup);

} // namespace vyx
