// What the crash reporter's hooks cost the program, in one run: a throw caught 20 frames up,
// and a thread started and joined, each first with the hooks passing calls straight on (the
// reporter not started) and then with the reporter running (a throw keeps its site and stack,
// a thread gets its signal stack and its guard). Prints the times and the ratios.
//   bench_throw [throws] [threads]
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/capture/vyxHooks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <stdexcept>

using namespace vyx;

namespace {

using TClock = std::chrono::steady_clock;

volatile int gSink = 0;

__attribute__((noinline)) int Descend(int Depth)
{
    if (Depth == 0)
        throw std::runtime_error("deep");
    const int result = Descend(Depth - 1) + 1;
    gSink = result;
    return result;
}

double ThrowsMicroseconds(int Count)
{
    const auto start = TClock::now();
    for (int i = 0; i < Count; ++i) {
        try {
            Descend(20);
        } catch (const std::exception &) {
            gSink = gSink + 1;
        }
    }
    return std::chrono::duration<double, std::micro>(TClock::now() - start).count() / Count;
}

void *Nothing(void *)
{
    return nullptr;
}

double ThreadsMicroseconds(int Count)
{
    const auto start = TClock::now();
    for (int i = 0; i < Count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, Nothing, nullptr) != 0)
            abort();
        pthread_join(thread, nullptr);
    }
    return std::chrono::duration<double, std::micro>(TClock::now() - start).count() / Count;
}

} // namespace

int main(int argc, char **argv)
{
    const int throws = argc > 1 ? atoi(argv[1]) : 300;
    const int threads = argc > 2 ? atoi(argv[2]) : 200;
    // Rounds alternate between the two, and each keeps its best: the machine is shared.
    double throwPlain = 1e300, threadPlain = 1e300, throwHooked = 1e300, threadHooked = 1e300;
    for (int round = 0; round < 25; ++round) {
        throwPlain = std::min(throwPlain, ThrowsMicroseconds(throws));
        threadPlain = std::min(threadPlain, ThreadsMicroseconds(threads));
        if (!InstallCrashHooks()) {
            fprintf(stderr, "the reporter did not start\n");
            return 1;
        }
        throwHooked = std::min(throwHooked, ThrowsMicroseconds(throws));
        threadHooked = std::min(threadHooked, ThreadsMicroseconds(threads));
        RemoveCrashHooks();
    }
    printf("throw/catch 20 frames deep: %.2f us without the reporter, %.2f us with it, ratio %.2f\n",
           throwPlain, throwHooked, throwHooked / throwPlain);
    printf("pthread_create + join:      %.2f us without the reporter, %.2f us with it, ratio %.2f\n",
           threadPlain, threadHooked, threadHooked / threadPlain);
    return 0;
}
