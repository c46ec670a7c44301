// A library that starts a raw thread whose routine lets an exception escape, and threads that
// leave by pthread_exit and by a cancel: what a plug-in or a C library's callback could do.
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace {

__attribute__((noinline)) void ThrowInsideLibrary()
{
    throw std::runtime_error("thrown in the library");
}

void *ThrowingRoutine(void *)
{
    ThrowInsideLibrary();
    return nullptr;
}

void *ExitingRoutine(void *)
{
    pthread_exit(nullptr);
}

void *WaitingRoutine(void *)
{
    for (;;)
        pause(); // a cancellation point
    return nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void LibRunThrowingThread()
{
    pthread_t thread;
    pthread_create(&thread, nullptr, ThrowingRoutine, nullptr);
    pthread_join(thread, nullptr);
}

extern "C" __attribute__((visibility("default"))) void LibRunQuietThreads()
{
    pthread_t exiting, cancelled;
    pthread_create(&exiting, nullptr, ExitingRoutine, nullptr);
    pthread_join(exiting, nullptr);
    pthread_create(&cancelled, nullptr, WaitingRoutine, nullptr);
    pthread_cancel(cancelled);
    pthread_join(cancelled, nullptr);
}
