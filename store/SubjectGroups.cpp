#include "store/SubjectGroups.h"

#include <atomic>

namespace {

std::atomic<std::uint64_t> g_LastNumber{0};

} // namespace

std::uint64_t TSubjectGroups::Of(const QString &Text)
{
    const TKey key{Text, qHash(Text)};
    // The stripe by other bits of the hash than the table's own buckets use.
    TStripe &stripe = m_Stripes[(key.Hash >> 20) % Stripes];
    std::lock_guard lock(stripe.Lock);
    auto found = stripe.Numbers.constFind(key);
    if (found == stripe.Numbers.cend())
        found = stripe.Numbers.insert(key, g_LastNumber.fetch_add(1, std::memory_order_relaxed) + 1);
    return found.value();
}

void TSubjectGroups::Clear()
{
    for (TStripe &stripe : m_Stripes) {
        std::lock_guard lock(stripe.Lock);
        stripe.Numbers = {};
    }
}
