#pragma once
// Watches the global operator new on the calling thread: while a probe lives it records the
// largest single request, and refuses (std::bad_alloc) any request above its cap instead of
// allocating it. This test program replaces operator new for that (AllocationProbe.cpp), so a
// test can show that code asks for no huge block, without the machine having to provide it.

#include <cstddef>

class TAllocationProbe {
public:
    explicit TAllocationProbe(size_t cap);
    ~TAllocationProbe();
    TAllocationProbe(const TAllocationProbe &) = delete;
    TAllocationProbe &operator=(const TAllocationProbe &) = delete;

    size_t Largest() const;
};
