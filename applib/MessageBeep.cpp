#include "applib/MessageBeep.h"

#include <canberra.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "platform/SharedLibrary.h"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace {

// The event sounds' library and the sound server's client are opened at the first beep.
#define VYX_CANBERRA_NAMES(X)                                                                                \
    X(ca_context_change_props) X(ca_context_create) X(ca_context_destroy) X(ca_context_open) X(ca_context_play)
VYX_SHARED_LIBRARY(TCanberraLib, Canberra, "libcanberra.so.0", VYX_CANBERRA_NAMES)
#define VYX_PULSE_SIMPLE_NAMES(X) X(pa_simple_drain) X(pa_simple_free) X(pa_simple_new) X(pa_simple_write)
VYX_SHARED_LIBRARY(TPulseSimpleLib, PulseSimple, "libpulse-simple.so.0", VYX_PULSE_SIMPLE_NAMES)

std::mutex g_hookMutex;
TBeepHook g_hook;

const char kApplicationName[] = "Voxtrail";

// The desktop's event sounds, played through libcanberra. The context is made on first use and
// kept; one that could not be opened (no sound system yet) is tried again at the next beep.
class TEventSounds {
public:
    ~TEventSounds()
    {
        if (FContext)
            Canberra()->ca_context_destroy(FContext);
    }

    bool Play(TBeepKind Kind)
    {
        if (!Open())
            return false;
        int result = PlayEvent(BeepEventId(Kind));
        // A theme without the kind's own sound still has the bell.
        if (result == CA_ERROR_NOTFOUND && Kind != bkDefault)
            result = PlayEvent(BeepEventId(bkDefault));
        return result == CA_SUCCESS;
    }

private:
    bool Open()
    {
        if (FContext)
            return true;
        ca_context *context = nullptr;
        if (!Canberra() || Canberra()->ca_context_create(&context) != CA_SUCCESS)
            return false;
        Canberra()->ca_context_change_props(context, CA_PROP_APPLICATION_NAME, kApplicationName, nullptr);
        if (Canberra()->ca_context_open(context) != CA_SUCCESS) {
            Canberra()->ca_context_destroy(context);
            return false;
        }
        FContext = context;
        return true;
    }

    int PlayEvent(const char *EventId)
    {
        return Canberra()->ca_context_play(FContext, 0, CA_PROP_EVENT_ID, EventId, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent",
                               nullptr);
    }

    ca_context *FContext = nullptr;
};

// About 100 ms of an 880 Hz sine, faded in and out so that it does not click.
std::vector<int16_t> ToneSamples(int Rate)
{
    constexpr double kFrequency = 880.0, kSeconds = 0.1, kAmplitude = 0.3 * 32767;
    const int count = int(Rate * kSeconds), fade = Rate / 200;
    std::vector<int16_t> samples(size_t(count), 0);
    for (int i = 0; i < count; ++i) {
        const double envelope = std::min({1.0, double(i) / fade, double(count - 1 - i) / fade});
        samples[size_t(i)] =
            int16_t(std::lround(kAmplitude * envelope * std::sin(2 * std::numbers::pi * kFrequency * i / Rate)));
    }
    return samples;
}

// Plays beeps on a thread of its own, so that the caller never waits for the sound system. It
// lives as long as the process (it is never destroyed: a sound server that hangs must not hold up
// the program's exit either).
class TBeepPlayer {
public:
    static TBeepPlayer &Instance()
    {
        static TBeepPlayer *player = new TBeepPlayer();
        return *player;
    }

    void Request(TBeepKind Kind)
    {
        std::lock_guard lock(FMutex);
        if (!FPending) {
            FPending = true;
            FKind = Kind;
        }
        FChanged.notify_all();
    }

    TBeepOutcome WaitIdle(std::chrono::milliseconds Timeout)
    {
        std::unique_lock lock(FMutex);
        FChanged.wait_for(lock, Timeout, [this] { return !FPending && !FPlaying; });
        return FLast;
    }

private:
    TBeepPlayer()
    {
        std::thread([this] { Run(); }).detach();
    }

    void Run()
    {
        TEventSounds sounds;
        for (;;) {
            TBeepKind kind;
            {
                std::unique_lock lock(FMutex);
                FChanged.wait(lock, [this] { return FPending; });
                FPending = false;
                FPlaying = true;
                kind = FKind;
            }
            const TBeepOutcome outcome = sounds.Play(kind) ? boEventSound : PlayBeepTone() ? boTone : boSilent;
            std::lock_guard lock(FMutex);
            FPlaying = false;
            FLast = outcome;
            FChanged.notify_all();
        }
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FPending = false;
    bool FPlaying = false;
    TBeepKind FKind = bkDefault;
    TBeepOutcome FLast = boNone;
};

} // namespace

const char *BeepEventId(TBeepKind kind)
{
    switch (kind) {
    case bkError: return "dialog-error";
    case bkQuestion: return "window-question";
    case bkWarning: return "dialog-warning";
    case bkInfo: return "dialog-information";
    case bkDefault: break;
    }
    return "bell";
}

bool PlayBeepTone()
{
    constexpr int kRate = 44100;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    int error = 0;
    if (!PulseSimple())
        return false;
    // Without a sound server this fails at once (the connection is refused); it never waits for one.
    pa_simple *stream =
        PulseSimple()->pa_simple_new(nullptr, kApplicationName, PA_STREAM_PLAYBACK, nullptr, "beep", &spec, nullptr, nullptr, &error);
    if (!stream)
        return false;
    const std::vector<int16_t> samples = ToneSamples(kRate);
    const bool played = PulseSimple()->pa_simple_write(stream, samples.data(), samples.size() * sizeof(int16_t), &error) == 0
        && PulseSimple()->pa_simple_drain(stream, &error) == 0;
    PulseSimple()->pa_simple_free(stream);
    return played;
}

TBeepOutcome WaitForBeepPlayer(std::chrono::milliseconds Timeout)
{
    return TBeepPlayer::Instance().WaitIdle(Timeout);
}

void MessageBeep(TBeepKind kind)
{
    TBeepHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        hook(kind);
        return;
    }
    TBeepPlayer::Instance().Request(kind);
}

TBeepHook SetBeepHook(TBeepHook hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    TBeepHook previous = std::move(g_hook);
    g_hook = std::move(hook);
    return previous;
}
