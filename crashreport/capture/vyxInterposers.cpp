// The run-time entry points the reporter stands in front of. They live in the executable and
// are exported (crashreport/capture/vyxInterposers.list), so calls from every library reach them; each
// passes the call on to the next definition (the C or C++ run-time, or a sanitizer's stand-in).
// <cxxabi.h> stays out of this file: its declaration of __cxa_throw would clash with ours.
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include "crashreport/capture/vyxHookPorts.h"

namespace vyx {

bool HooksActiveForInterposers();
void RecordThrowSite(const void *Object, uint64_t ThrowAddress);
void *RunThreadStart(void *(*Routine)(void *), void *Arg);
void NoteAbortText(const char *Text);
std::vector<TPreStackItem> *NewCreationStack();
void FreeCreationStack(std::vector<TPreStackItem> *Stack);

namespace {

template <typename T> T NextDefinition(const char *Name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, Name));
}

struct TThreadStart
{
    void *(*Routine)(void *);
    void *Arg;
    pid_t Creator;
    // Taken in the creating thread: the new thread cannot see where it was made.
    std::vector<TPreStackItem> *CreationStack;
};

void *ThreadTrampoline(void *Start)
{
    const TThreadStart start = *static_cast<TThreadStart *>(Start);
    delete static_cast<TThreadStart *>(Start);
    CrashPorts().ThreadStarted(start.Creator, start.Routine, start.Arg, *start.CreationStack);
    FreeCreationStack(start.CreationStack);
    return RunThreadStart(start.Routine, start.Arg);
}

} // namespace

} // namespace vyx

// The stand-ins themselves keep the run-time's C names, outside the namespace.
using namespace vyx;

extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t *Thread, const pthread_attr_t *Attr,
                                                          void *(*Routine)(void *), void *Arg)
{
    using TCreate = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const TCreate next = NextDefinition<TCreate>("pthread_create");
    if (!HooksActiveForInterposers())
        return next(Thread, Attr, Routine, Arg);
    auto *start = new TThreadStart{Routine, Arg, static_cast<pid_t>(syscall(SYS_gettid)),
                                   NewCreationStack()};
    const int result = next(Thread, Attr, ThreadTrampoline, start);
    if (result != 0) {
        FreeCreationStack(start->CreationStack);
        delete start;
    }
    return result;
}

__attribute__((visibility("default"), noreturn)) void __cxa_throw(void *Object, std::type_info *Type,
                                                                  void (*Destroy)(void *))
{
    using TThrow = void (*)(void *, std::type_info *, void (*)(void *));
    static const TThrow next = NextDefinition<TThrow>("__cxa_throw");
    if (HooksActiveForInterposers())
        RecordThrowSite(Object, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    next(Object, Type, Destroy);
    __builtin_unreachable();
}

__attribute__((visibility("default"), noreturn)) void __assert_fail(const char *Assertion, const char *File,
                                                                    unsigned int Line,
                                                                    const char *Function) noexcept
{
    using TAssertFail = void (*)(const char *, const char *, unsigned int, const char *);
    static const TAssertFail next = NextDefinition<TAssertFail>("__assert_fail");
    if (HooksActiveForInterposers()) {
        char text[1024];
        snprintf(text, sizeof(text), "%s:%u: %s: Assertion `%s' failed.", File, Line,
                 Function ? Function : "?", Assertion);
        NoteAbortText(text);
    }
    next(Assertion, File, Line, Function);
    __builtin_unreachable();
}

} // extern "C"
