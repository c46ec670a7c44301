/*
 * Replaces every unaligned global operator new and delete with functions built on malloc and free.
 * Each new goes through Allocate, which, while a TAllocationProbe is armed on the calling thread,
 * records the largest request and throws std::bad_alloc for any request above the cap before
 * malloc is reached. The probe's constructor arms the thread-local state and resets the largest
 * size, its destructor disarms it, and Largest reads it. Because the state is thread_local,
 * requests made on other threads are never counted or refused.
 */
#include "AllocationProbe.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool tArmed = false;
thread_local size_t tCap = 0;
thread_local size_t tLargest = 0;

void *Allocate(size_t n)
{
    if (tArmed) {
        if (n > tLargest)
            tLargest = n;
        // A request of exactly the cap is still allowed.
        if (n > tCap)
            throw std::bad_alloc();
    }
    // Asking malloc for at least one byte means a null return always signals failure.
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void *AllocateNoThrow(size_t n) noexcept
{
    try {
        return Allocate(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
} // namespace

TAllocationProbe::TAllocationProbe(size_t cap)
{
    tArmed = true;
    tCap = cap;
    tLargest = 0;
}

TAllocationProbe::~TAllocationProbe()
{
    tArmed = false;
}

size_t TAllocationProbe::Largest() const
{
    return tLargest;
}

// The replaceable allocation functions (all of the unaligned ones, so that new and delete
// always pair malloc with free).
void *operator new(size_t n) { return Allocate(n); }
void *operator new[](size_t n) { return Allocate(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return AllocateNoThrow(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return AllocateNoThrow(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
