/* A library whose constructor blocks while the loader still holds its lock: it writes one byte
   to the descriptor named by VYX_CTOR_READY_FD, then waits for one on VYX_CTOR_GO_FD. A thread
   that loads it stays inside dlopen until the test lets it go. */
#include <stdlib.h>
#include <unistd.h>

static int DescriptorOf(const char *Name)
{
    const char *value = getenv(Name);
    return value ? atoi(value) : -1;
}

__attribute__((noinline)) void VyxBlockInConstructor(void)
{
    char byte = 1;
    const int ready = DescriptorOf("VYX_CTOR_READY_FD"), go = DescriptorOf("VYX_CTOR_GO_FD");
    if (ready < 0 || go < 0)
        return;
    if (write(ready, &byte, 1) != 1)
        return;
    while (read(go, &byte, 1) < 0) {
    }
    __asm__ volatile("" ::: "memory"); /* not a tail call: this frame stays */
}

__attribute__((constructor)) static void VyxBlockingConstructor(void)
{
    VyxBlockInConstructor();
    __asm__ volatile("" ::: "memory");
}
