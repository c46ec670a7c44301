#include "speech/EspeakTts.h"

#include "platform/SharedLibrary.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

using namespace sapi4;

namespace espeak {

namespace {

// espeak-ng is opened by the synthesis thread, when the engines are first enumerated.
#define VYX_ESPEAK_NAMES(X)                                                                                  \
    X(espeak_Initialize) X(espeak_ListVoices) X(espeak_SetParameter) X(espeak_SetSynthCallback)              \
        X(espeak_SetVoiceByName) X(espeak_Synth) X(espeak_Terminate)
VYX_SHARED_LIBRARY(TEspeakLib, Espeak, "libespeak-ng.so.1", VYX_ESPEAK_NAMES)

} // namespace

std::vector<std::uint32_t> CodePointOffsets(const QString &Text)
{
    std::vector<std::uint32_t> offsets;
    offsets.reserve(static_cast<std::size_t>(Text.size()) + 1);
    for (qsizetype i = 0; i < Text.size(); ++i) {
        offsets.push_back(static_cast<std::uint32_t>(i));
        if (Text.at(i).isHighSurrogate() && i + 1 < Text.size() && Text.at(i + 1).isLowSurrogate())
            ++i;
    }
    offsets.push_back(static_cast<std::uint32_t>(Text.size()));
    return offsets;
}

namespace {

struct TVoice {
    QByteArray Id;
    QString Name;
};

// What an engine shares with its texts on the synthesis thread and with the player's marks
// (which may outlive the engine: they keep this alive and find their generation gone).
struct TEngineCore {
    QByteArray VoiceId;
    IAudioDest *Dest = nullptr;
    // Held around every destination write and sink call for a text, and around the
    // generation's change at a reset: after AudioReset returns, a dropped text has no way left
    // to write or to report. Recursive, so that a sink may reset from inside its notice.
    std::recursive_mutex Gate;
    std::atomic<std::uint64_t> Generation{0};
    std::atomic<std::uint32_t> Speed{kDefaultSpeed};
    std::atomic<std::uint16_t> Pitch{kDefaultPitch};
    std::atomic<bool> Paused{false};
    // Wakes a text that waits for room in the destination when its generation ends.
    std::mutex RoomMutex;
    std::condition_variable RoomChanged;

    template <class F>
    bool IfCurrent(std::uint64_t TextGeneration, F &&Call)
    {
        std::lock_guard lock(Gate);
        if (Generation.load() != TextGeneration)
            return false;
        Call();
        return true;
    }
};

struct TTextJob {
    std::shared_ptr<TEngineCore> Core;
    std::uint64_t Generation = 0;
    QString Text;
    ITtsBufNotifySink *Sink = nullptr;
};

// One text being synthesised: what the callback needs.
struct TSynthContext {
    TTextJob *Job = nullptr;
    std::vector<std::uint32_t> Offsets;
    int SampleRate = 22050;
    std::uint64_t BytesSent = 0;
    // Word starts not yet passed in the audio: (byte position, UTF-16 offset).
    std::deque<std::pair<std::uint64_t, std::uint32_t>> Words;
    const std::atomic<bool> *Quit = nullptr;

    bool Aborted() const { return Quit->load() || Job->Core->Generation.load() != Job->Generation; }
};

// How often a text waiting for room looks at the destination's free space again.
constexpr auto kRoomPoll = std::chrono::milliseconds(20);
// A block larger than this waits only for this much room (a destination's room may be smaller
// than one block of the engine).
constexpr std::uint64_t kMostRoomWanted = 16384;

// Back-pressure: a destination that holds audio not yet heard (the speakers) reports the room
// left as its free space, and the text waits here, outside its gate, until the block fits, so
// memory stays bounded however much faster than real time the engine runs. A reset or the
// process's end ends the wait at once.
void WaitForRoom(TSynthContext &Context, std::uint64_t Bytes)
{
    TEngineCore &core = *Context.Job->Core;
    const std::uint64_t wanted = std::min(Bytes, kMostRoomWanted);
    while (!Context.Aborted()) {
        std::uint32_t free = std::numeric_limits<std::uint32_t>::max();
        bool eof = false;
        if (Failed(core.Dest->FreeSpace(&free, &eof)) || eof || free >= wanted)
            return;
        std::unique_lock lock(core.RoomMutex);
        if (Context.Aborted())
            return;
        core.RoomChanged.wait_for(lock, kRoomPoll);
    }
}

// The no-op sink engines give their destination: the engine learns nothing from AudioStart and
// AudioStop, and a sink that lives as long as the process cannot dangle in a destination that
// outlives the engine.
class TQuietDestSink : public IAudioDestNotifySink
{
public:
    void AudioStart() override {}
    void AudioStop(std::uint16_t) override {}
};

TQuietDestSink &QuietDestSink()
{
    static TQuietDestSink sink;
    return sink;
}

// Under the text's gate: the word is reported when playback reaches it, or now when the
// destination has no playback clock.
void ReportWord(const std::shared_ptr<TEngineCore> &Core, std::uint64_t Generation, ITtsBufNotifySink *Sink,
                std::uint32_t Position)
{
    const bool marked = Core->Dest->MarkPlayback([Core, Generation, Sink, Position] {
        Core->IfCurrent(Generation, [&] { Sink->WordPosition(0, Position); });
    });
    if (!marked)
        Sink->WordPosition(0, Position);
}

class TSynthThread
{
public:
    static TSynthThread &Instance()
    {
        static TSynthThread instance;
        return instance;
    }

    // espeak-ng's sample rate, 0 when it could not start.
    int SampleRate() const { return FSampleRate; }
    std::vector<TVoice> Voices() const { return FVoices; }

    void Queue(TTextJob Job)
    {
        std::lock_guard lock(FMutex);
        FJobs.push_back(std::move(Job));
        FChanged.notify_all();
    }

    // Removes the queued texts of Core; with Wait, also waits until none of its texts is being
    // synthesised (which its generation's change ends within one callback).
    void Drop(const TEngineCore *Core, bool Wait)
    {
        std::unique_lock lock(FMutex);
        FJobs.erase(std::remove_if(FJobs.begin(), FJobs.end(), [&](const TTextJob &j) { return j.Core.get() == Core; }),
                    FJobs.end());
        if (Wait && std::this_thread::get_id() != FThread.get_id())
            FChanged.wait(lock, [&] { return FRunning != Core; });
    }

private:
    TSynthThread()
    {
        FThread = std::thread([this] { Run(); });
        std::unique_lock lock(FMutex);
        FChanged.wait(lock, [&] { return FStarted; });
    }

    ~TSynthThread()
    {
        {
            std::lock_guard lock(FMutex);
            FQuit = true;
            FChanged.notify_all();
        }
        FThread.join();
    }

    void Run();
    void Speak(TTextJob &Job);
    void SelectVoice(const QByteArray &VoiceId);
    static int Callback(short *Wav, int Samples, espeak_EVENT *Events);

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<TTextJob> FJobs;
    const TEngineCore *FRunning = nullptr;
    bool FStarted = false;
    std::atomic<bool> FQuit{false};
    int FSampleRate = 0;
    std::vector<TVoice> FVoices;
    QByteArray FCurrentVoice;
    std::thread FThread;

    static thread_local TSynthContext *TCurrent;
};

thread_local TSynthContext *TSynthThread::TCurrent = nullptr;

// A voice name for the user, unique among the modes.
std::vector<TVoice> ListVoices()
{
    std::vector<TVoice> voices;
    std::set<QString> names;
    const espeak_VOICE **list = Espeak()->espeak_ListVoices(nullptr);
    for (int i = 0; list && list[i]; ++i) {
        TVoice voice;
        voice.Id = QByteArray(list[i]->identifier ? list[i]->identifier : list[i]->name);
        voice.Name = QString::fromUtf8(list[i]->name);
        if (voice.Name.isEmpty() || names.count(voice.Name))
            voice.Name += QStringLiteral(" (%1)").arg(QString::fromUtf8(voice.Id));
        names.insert(voice.Name);
        voices.push_back(std::move(voice));
    }
    return voices;
}

void TSynthThread::Run()
{
    // Without its data espeak-ng would end the process unless told not to.
    // Without the library there is no engine, as without its data.
    const int rate = Espeak() ? Espeak()->espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 50, nullptr, espeakINITIALIZE_DONT_EXIT) : 0;
    std::vector<TVoice> voices;
    if (rate > 0) {
        Espeak()->espeak_SetSynthCallback(&TSynthThread::Callback);
        voices = ListVoices();
    }
    std::unique_lock lock(FMutex);
    FSampleRate = std::max(rate, 0);
    FVoices = std::move(voices);
    FStarted = true;
    FChanged.notify_all();
    while (true) {
        FChanged.wait(lock, [&] { return FQuit.load() || !FJobs.empty(); });
        if (FQuit)
            break;
        TTextJob job = std::move(FJobs.front());
        FJobs.pop_front();
        FRunning = job.Core.get();
        lock.unlock();
        if (FSampleRate > 0)
            Speak(job);
        job = {};
        lock.lock();
        FRunning = nullptr;
        FChanged.notify_all();
    }
    lock.unlock();
    if (FSampleRate > 0)
        Espeak()->espeak_Terminate();
}

void TSynthThread::SelectVoice(const QByteArray &VoiceId)
{
    if (VoiceId == FCurrentVoice)
        return;
    if (Espeak()->espeak_SetVoiceByName(VoiceId.constData()) == EE_OK)
        FCurrentVoice = VoiceId;
}

void TSynthThread::Speak(TTextJob &Job)
{
    TEngineCore &core = *Job.Core;
    if (core.Generation.load() != Job.Generation)
        return;
    SelectVoice(core.VoiceId);
    Espeak()->espeak_SetParameter(espeakRATE, static_cast<int>(core.Speed.load()), 0);
    Espeak()->espeak_SetParameter(espeakPITCH, core.Pitch.load(), 0);

    TWaveFormat format;
    format.SamplesPerSec = static_cast<std::uint32_t>(FSampleRate);
    format.AvgBytesPerSec = format.SamplesPerSec * 2;
    // Outside the gate: opening the speakers may wait for a sound server, and a reset must not
    // wait for that.
    const bool claimed = !Failed(core.Dest->Claim());
    const bool ready = claimed && !Failed(core.Dest->WaveFormatSet(&format));
    core.IfCurrent(Job.Generation, [&] {
        if (Job.Sink)
            Job.Sink->TextDataStarted(0);
    });

    bool finished = !ready;
    if (ready) {
        TSynthContext context;
        context.Job = &Job;
        context.Offsets = CodePointOffsets(Job.Text);
        context.SampleRate = FSampleRate;
        context.Quit = &FQuit;
        const QByteArray utf8 = Job.Text.toUtf8();
        TCurrent = &context;
        // Every text (a field of a message) ends with the engine's sentence pause, so that a
        // listener hears where one field ends and the next begins, in files as at the speakers.
        Espeak()->espeak_Synth(utf8.constData(), static_cast<std::size_t>(utf8.size()) + 1, 0, POS_CHARACTER, 0,
                     espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
        TCurrent = nullptr;
        finished = !context.Aborted();
        // Words after the last audio (a text that ends in silence) are reached at its end.
        if (finished && Job.Sink) {
            core.IfCurrent(Job.Generation, [&] {
                for (const auto &word : context.Words)
                    ReportWord(Job.Core, Job.Generation, Job.Sink, word.second);
            });
        }
    }

    // The text's end: once the audio has been heard where the destination can tell (marked
    // before UnClaim, behind the text's last audio), else after UnClaim. A text that could not
    // be spoken at all ends at once, so that nobody waits for it.
    const std::shared_ptr<TEngineCore> shared = Job.Core;
    const std::uint64_t generation = Job.Generation;
    ITtsBufNotifySink *sink = Job.Sink;
    bool marked = false;
    if (finished && sink && ready) {
        core.IfCurrent(generation, [&] {
            marked = core.Dest->MarkPlayback([shared, generation, sink] {
                shared->IfCurrent(generation, [&] { sink->TextDataDone(0, 0); });
            });
        });
    }
    if (claimed)
        core.Dest->UnClaim();
    if (finished && sink && !marked)
        core.IfCurrent(generation, [&] { sink->TextDataDone(0, 0); });
}

int TSynthThread::Callback(short *Wav, int Samples, espeak_EVENT *Events)
{
    TSynthContext *context = TCurrent;
    if (!context)
        return 1;
    if (context->Aborted())
        return 1;
    TTextJob &job = *context->Job;
    for (espeak_EVENT *event = Events; event && event->type != espeakEVENT_LIST_TERMINATED; ++event) {
        // espeak ends a clause with an empty "word" at its punctuation, after the words that
        // follow it: not a word the user hears.
        if (event->type != espeakEVENT_WORD || event->length <= 0 || !job.Sink)
            continue;
        const std::size_t index = static_cast<std::size_t>(std::max(event->text_position, 1) - 1);
        const std::uint32_t position = context->Offsets[std::min(index, context->Offsets.size() - 1)];
        const std::uint64_t byte = static_cast<std::uint64_t>(std::max(event->audio_position, 0)) *
                                   static_cast<std::uint64_t>(context->SampleRate) / 1000 * 2;
        context->Words.emplace_back(byte, position);
    }

    std::uint64_t left = Wav && Samples > 0 ? static_cast<std::uint64_t>(Samples) * 2 : 0;
    if (left > 0) {
        WaitForRoom(*context, left);
        if (context->Aborted())
            return 1;
    }

    TEngineCore &core = *job.Core;
    const std::shared_ptr<TEngineCore> &shared = job.Core;
    const std::uint64_t generation = job.Generation;
    ITtsBufNotifySink *sink = job.Sink;
    const char *data = reinterpret_cast<const char *>(Wav);
    bool failed = false;
    const bool current = core.IfCurrent(generation, [&] {
        auto send = [&](std::uint64_t Bytes) {
            if (Bytes == 0 || failed)
                return;
            failed = Failed(core.Dest->DataSet(data, static_cast<std::uint32_t>(Bytes)));
            data += Bytes;
            left -= Bytes;
            context->BytesSent += Bytes;
        };
        // Each word's position goes between the audio before it and the audio after it; words
        // whose audio comes in a later block wait for it.
        while (!context->Words.empty() && context->Words.front().first < context->BytesSent + left) {
            const auto [byte, position] = context->Words.front();
            context->Words.pop_front();
            if (byte > context->BytesSent)
                send(std::min(byte - context->BytesSent, left) & ~std::uint64_t(1));
            ReportWord(shared, generation, sink, position);
        }
        send(left);
    });
    // A destination that refuses audio ends the text like a reset (the file writer's error is
    // its own to report).
    return current && !failed ? 0 : 1;
}

class TEspeakCentral : public ITtsCentral, public ITtsAttributes
{
public:
    TEspeakCentral(const QByteArray &VoiceId, IAudioDest *Dest) : FCore(std::make_shared<TEngineCore>())
    {
        FCore->VoiceId = VoiceId;
        FCore->Dest = Dest;
        Dest->PassNotify(&QuietDestSink());
    }

    ~TEspeakCentral() override
    {
        NextGeneration();
        TSynthThread::Instance().Drop(FCore.get(), true);
    }

    HRESULT TextData(const QString &Text, std::uint32_t, ITtsBufNotifySink *Sink) override
    {
        TTextJob job;
        job.Core = FCore;
        job.Generation = FCore->Generation.load();
        job.Text = Text;
        job.Sink = Sink;
        TSynthThread::Instance().Queue(std::move(job));
        return S_OK;
    }

    HRESULT AudioReset() override
    {
        NextGeneration();
        TSynthThread::Instance().Drop(FCore.get(), false);
        FCore->Dest->Flush();
        if (FCore->Paused.exchange(false))
            FCore->Dest->Start();
        return S_OK;
    }

    HRESULT AudioPause() override
    {
        FCore->Paused = true;
        FCore->Dest->Stop();
        return S_OK;
    }

    HRESULT AudioResume() override
    {
        FCore->Paused = false;
        FCore->Dest->Start();
        return S_OK;
    }

    ITtsAttributes *Attributes() override { return this; }

    HRESULT SpeedGet(std::uint32_t *Speed) override
    {
        if (!Speed)
            return E_INVALIDARG;
        *Speed = FCore->Speed.load();
        return S_OK;
    }

    HRESULT SpeedSet(std::uint32_t Speed) override
    {
        FCore->Speed = std::clamp(Speed, kMinSpeed, kMaxSpeed);
        return S_OK;
    }

    HRESULT PitchGet(std::uint16_t *Pitch) override
    {
        if (!Pitch)
            return E_INVALIDARG;
        *Pitch = FCore->Pitch.load();
        return S_OK;
    }

    HRESULT PitchSet(std::uint16_t Pitch) override
    {
        FCore->Pitch = std::clamp(Pitch, kMinPitch, kMaxPitch);
        return S_OK;
    }

private:
    void NextGeneration()
    {
        {
            std::lock_guard lock(FCore->Gate);
            ++FCore->Generation;
        }
        std::lock_guard room(FCore->RoomMutex);
        FCore->RoomChanged.notify_all();
    }

    std::shared_ptr<TEngineCore> FCore;
};

class TEspeakEnum : public ITtsEnum
{
public:
    explicit TEspeakEnum(std::vector<TVoice> Voices) : FVoices(std::move(Voices)) {}

    HRESULT Reset() override
    {
        FNext = 0;
        return S_OK;
    }

    bool Next(TTtsModeInfo *Mode) override
    {
        if (!Mode || FNext >= FVoices.size())
            return false;
        const TVoice &voice = FVoices[FNext++];
        Mode->ModeId = voice.Id;
        Mode->ModeName = voice.Name;
        Mode->Features = TTSFEATURE_SPEED | TTSFEATURE_PITCH;
        Mode->Interfaces = TTSI_ATTRIBUTES;
        return true;
    }

    std::unique_ptr<ITtsCentral> Select(const QByteArray &ModeId, IAudioDest *Dest, HRESULT *Result) override
    {
        const bool known = std::any_of(FVoices.begin(), FVoices.end(), [&](const TVoice &v) { return v.Id == ModeId; });
        if (!Dest || !known) {
            if (Result)
                *Result = E_INVALIDARG;
            return nullptr;
        }
        if (Result)
            *Result = S_OK;
        return std::make_unique<TEspeakCentral>(ModeId, Dest);
    }

private:
    std::vector<TVoice> FVoices;
    std::size_t FNext = 0;
};

} // namespace

std::unique_ptr<ITtsEnum> CreateEspeakEnum()
{
    TSynthThread &synth = TSynthThread::Instance();
    if (synth.SampleRate() <= 0 || synth.Voices().empty())
        return nullptr;
    return std::make_unique<TEspeakEnum>(synth.Voices());
}

} // namespace espeak
