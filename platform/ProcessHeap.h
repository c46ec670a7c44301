#pragma once
// The allocator's settings for a process that holds very large lists for a while and then lets
// them go (a folder of a million messages and its list's sort arrays).
//
// Left to itself, glibc's allocator raises its thresholds as large blocks come and go: blocks
// up to 32 MB are then carved from the threads' heaps instead of mapped on their own, and each
// heap keeps up to 64 MB of free room resident. With a heap per worker thread, a closed large
// folder left hundreds of megabytes resident, and the next folder's load started from them.
// Fixed thresholds keep large blocks mapped on their own (given back when freed) and every
// heap's free top small.
//
// Called once, at the start of main(), before any thread is made. Nothing where the C library
// has no such settings.
void TuneProcessHeap();
