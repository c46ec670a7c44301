#include "crashreport/deliver/vyxLookup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <system_error>
#include <thread>
#include <utility>

namespace vyx {

namespace {

std::atomic<TLookupFunction> g_lookup{nullptr};

// Shared by the waiting caller and the lookup's thread: whichever leaves last frees it, and an
// answer that came too late is freed by the thread.
struct TLookupState
{
    std::mutex Mutex;
    std::condition_variable Done;
    bool Over = false;
    bool Abandoned = false;
    addrinfo *List = nullptr;
};

} // namespace

void TAddressListFree::operator()(addrinfo *List) const
{
    if (List)
        freeaddrinfo(List);
}

void SetLookupFunctionForTest(TLookupFunction Lookup)
{
    g_lookup.store(Lookup);
}

TAddressList LookUpAddresses(const std::string &Host, const std::string &Service, const addrinfo &Hints,
                             std::chrono::steady_clock::time_point Deadline)
{
    if (Host.empty() || std::chrono::steady_clock::now() >= Deadline)
        return nullptr;
    TLookupFunction lookup = g_lookup.load();
    if (!lookup)
        lookup = &getaddrinfo;
    auto state = std::make_shared<TLookupState>();
    try {
        std::thread([state, lookup, Host, Service, Hints] {
            addrinfo *list = nullptr;
            if (lookup(Host.c_str(), Service.empty() ? nullptr : Service.c_str(), &Hints, &list) != 0)
                list = nullptr;
            std::lock_guard lock(state->Mutex);
            if (state->Abandoned)
                TAddressListFree()(list);
            else
                state->List = list;
            state->Over = true;
            state->Done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return nullptr; // no thread to be had: no lookup either, rather than one without a bound
    }
    std::unique_lock lock(state->Mutex);
    if (!state->Done.wait_until(lock, Deadline, [&] { return state->Over; })) {
        state->Abandoned = true;
        return nullptr;
    }
    return TAddressList(std::exchange(state->List, nullptr));
}

} // namespace vyx
