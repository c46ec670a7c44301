#include "platform/ProcessHeap.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

void TuneProcessHeap()
{
#if defined(M_MMAP_THRESHOLD)
    // Setting the threshold fixes it, and the trim threshold at its default (128 KB) with it.
    constexpr int OwnMappingBytes = 256 * 1024;
    mallopt(M_MMAP_THRESHOLD, OwnMappingBytes);
#endif
}
