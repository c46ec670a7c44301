#include "speech/MultiSapiEngines.h"

#include "applib/FileUtils.h"
#include "applib/MillisecondClock.h"
#include "platform/Exceptions.h"
#include "speech/AudioSapi4.h"
#include "speech/PcmBacklog.h"
#include "speech/WavToMp3.h"
#include "speech/WaveFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Texts older than this many utterances have long left the engine: their sinks may go.
constexpr std::uint64_t KeptTextSinks = 256;

enum TNoticeKind { nkStarted, nkWord, nkDone, nkFileClosed };

// A notice of an engine thread on its way to the engines object on the GUI thread (for a
// closed file: Utterance the run, Value whether it was the run's last, Text the failure).
struct TEngineNotice {
    TNoticeKind Kind;
    std::uint64_t Utterance;
    int Value;
    QString Text;
    QString FileName; // the closed file
};

class ESpeechError : public EVoxtrailError {
public:
    using EVoxtrailError::EVoxtrailError;
};

void CheckResult(HRESULT Result, const char *Call)
{
    if (sapi4::Failed(Result))
        throw ESpeechError(QStringLiteral("%1 failed (0x%2)")
                               .arg(QLatin1String(Call))
                               .arg(static_cast<std::uint32_t>(Result), 8, 16, QLatin1Char('0')));
}

} // namespace

// Queues notices of any thread for the engines object while it lives, and asks its GUI thread
// once to take what is queued; the object detaches it first thing in its destructor, so a late
// engine call posts nothing. The queue has a lock of its own, held only to add and to take: the
// request to the GUI thread (Qt's event queue) is made outside it, so the GUI thread taking
// notices never waits for an engine thread inside Qt (each word of a text is a notice).
class TMultiSapiEngines::TNoticeRelay {
public:
    explicit TNoticeRelay(QObject *Target) : FTarget(Target) {}
    void PostEngineNotice(TNoticeKind Kind, std::uint64_t Utterance, int Value = 0,
                          const QString &Text = {}, const QString &FileName = {})
    {
        bool Ask = false;
        {
            std::lock_guard<std::mutex> Guard(FLock);
            if (FDetached)
                return;
            FQueue.push_back({Kind, Utterance, Value, Text, FileName});
            Ask = !std::exchange(FPosted, true);
        }
        if (Ask) {
            std::lock_guard<std::mutex> Guard(FTargetLock);
            if (FTarget)
                QMetaObject::invokeMethod(FTarget, "drainNotices", Qt::QueuedConnection);
        }
    }
    std::deque<TEngineNotice> Take()
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FPosted = false;
        return std::exchange(FQueue, {});
    }
    void Detach()
    {
        std::lock_guard<std::mutex> Target(FTargetLock);
        std::lock_guard<std::mutex> Guard(FLock);
        FTarget = nullptr;
        FDetached = true;
        FQueue.clear();
    }

private:
    std::mutex FTargetLock; // FTarget: taken before FLock, never inside it
    QObject *FTarget;
    std::mutex FLock;       // the queue and its flags
    std::deque<TEngineNotice> FQueue;
    bool FPosted = false;   // the GUI thread has been asked and has not taken the queue since
    bool FDetached = false;
};

// The buffer sink of one text: every notice it hears is tagged with that text's utterance.
class TMultiSapiEngines::TTextSink : public sapi4::ITtsBufNotifySink {
public:
    TTextSink(std::shared_ptr<TNoticeRelay> Relay, std::uint64_t Utterance)
        : FRelay(std::move(Relay)), FUtterance(Utterance) {}
    std::uint64_t Utterance() const { return FUtterance; }
    void TextDataStarted(std::uint64_t) override { FRelay->PostEngineNotice(nkStarted, FUtterance); }
    void TextDataDone(std::uint64_t, std::uint32_t) override { FRelay->PostEngineNotice(nkDone, FUtterance); }
    void WordPosition(std::uint64_t, std::uint32_t Position) override
    {
        FRelay->PostEngineNotice(nkWord, FUtterance, static_cast<int>(Position));
    }
    HRESULT BookMark(std::uint64_t, std::uint32_t) override { return sapi4::S_OK; }

private:
    std::shared_ptr<TNoticeRelay> FRelay;
    std::uint64_t FUtterance;
};

struct TMultiSapiEngines::TFileOutput {
    std::unique_ptr<TAudioSapi4> AudioDest;         // kind 1: the engine speaks into it
    std::unique_ptr<TWaveFile> Sapi4File;           // kind 1: a TWaveFile or a TMp3File
    std::unique_ptr<sapi5::ISpFileStream> Stream;   // kind 2: the voice writes a WAV file
    std::unique_ptr<TWavToMp3Converter> Converter;  // kind 2, MP3: WAV files become MP3
    QString TempWavName;                            // kind 2, MP3: the WAV being written
    std::shared_ptr<TPcmBacklog> Backlog;           // kind 1: what the run's writers hold
};

// Finishes the kind-1 files one after another on its own thread, in the order they were handed
// over: Close waits for the writer (an MP3 encoder may be behind the engine; the writers of
// several files encode side by side meanwhile, as many as the run's backlog lets the engine
// begin), then the file object and its writer thread go. Each result goes to the relay.
//
// Abandon gives up the files of a run still queued or being finished (a run that failed: they
// are not wanted any more); their writers stop and remove what they wrote. The destructor
// abandons every file left, so the program's end waits for no encoder.
class TMultiSapiEngines::TFileCloser {
public:
    struct TJob {
        std::unique_ptr<TWaveFile> File;
        std::uint64_t Run;
        bool Last;
    };

    explicit TFileCloser(std::shared_ptr<TNoticeRelay> Relay)
        : FRelay(std::move(Relay)), FThread([this] { Execute(); }) {}
    ~TFileCloser()
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FQuit = true;
            AbandonLocked([](std::uint64_t) { return true; });
        }
        FWake.notify_all();
        FThread.join();
    }
    TFileCloser(const TFileCloser &) = delete;
    TFileCloser &operator=(const TFileCloser &) = delete;

    void Add(TJob Job)
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FJobs.push_back(std::move(Job));
        }
        FWake.notify_all();
    }
    void Abandon(std::uint64_t Run)
    {
        std::lock_guard<std::mutex> Guard(FLock);
        AbandonLocked([Run](std::uint64_t JobRun) { return JobRun == Run; });
    }
    void WaitIdle()
    {
        std::unique_lock<std::mutex> Guard(FLock);
        FIdle.wait(Guard, [this] { return FJobs.empty() && !FBusy; });
    }

private:
    // Under FLock, which keeps the file being finished from going meanwhile.
    template <class TWhich>
    void AbandonLocked(TWhich Which)
    {
        for (TJob &Job : FJobs)
            if (Which(Job.Run))
                Job.File->Abandon();
        if (FCurrent && Which(FCurrentRun))
            FCurrent->Abandon();
    }
    void Execute()
    {
        std::unique_lock<std::mutex> Guard(FLock);
        for (;;) {
            FWake.wait(Guard, [this] { return FQuit || !FJobs.empty(); });
            if (FJobs.empty())
                return; // asked to quit with nothing left to finish
            TJob Job = std::move(FJobs.front());
            FJobs.pop_front();
            FBusy = true;
            FCurrent = Job.File.get();
            FCurrentRun = Job.Run;
            Guard.unlock();
            const QString Name = Job.File->FileName();
            const QString Error = Finish(*Job.File);
            Guard.lock();
            FCurrent = nullptr;
            Guard.unlock();
            Job.File.reset(); // its writer thread has ended: the file is as it stays
            FRelay->PostEngineNotice(nkFileClosed, Job.Run, Job.Last ? 1 : 0, Error, Name);
            Guard.lock();
            FBusy = false;
            if (FJobs.empty())
                FIdle.notify_all();
        }
    }
    static QString Finish(TWaveFile &File)
    {
        QString Error;
        try {
            File.Close();
        } catch (...) {
            Error = ExceptionText(std::current_exception());
            if (Error.isEmpty())
                Error = File.FileName();
        }
        return Error;
    }

    std::shared_ptr<TNoticeRelay> FRelay;
    std::mutex FLock;
    std::condition_variable FWake;
    std::condition_variable FIdle;
    std::deque<TJob> FJobs;
    TWaveFile *FCurrent = nullptr; // the file being finished (the closer thread owns it)
    std::uint64_t FCurrentRun = 0;
    bool FBusy = false;
    bool FQuit = false;
    std::thread FThread; // last: it starts once the rest is ready
};

TMultiSapiEngines::TMultiSapiEngines(QObject *Owner)
    : TIniComponent(Owner), FTestPhrase(QStringLiteral("1 2 3 sound check")),
      FRelay(std::make_shared<TNoticeRelay>(this)), FFile(std::make_unique<TFileOutput>())
{
}

TMultiSapiEngines::~TMultiSapiEngines()
{
    FRelay->Detach();
    // The program ends: the files still being written are given up rather than waited for
    // (their writers remove what they wrote), so no encoder holds up the end.
    if (FFile->AudioDest)
        FFile->AudioDest->SetOutputFile(nullptr);
    if (FFile->Sapi4File)
        FFile->Sapi4File->Abandon();
    FCloser.reset();
    FreeOutputObjects();
    // The engines go before the sinks and destinations they call.
    FCentral.reset();
    FVoice.reset();
    FFile.reset();
    FSpeakersDest.reset();
    FSapi4Enum.reset();
}

// ----- enumeration and selection -----

void TMultiSapiEngines::FindEngines()
{
    if (!FSapi4Found)
        EnumSapi4Engines();
    if (!FSapi5Found)
        EnumSapi5Engines();
}

bool TMultiSapiEngines::Sapi4Available() const
{
    findEngines();
    return FSapi4Enum != nullptr;
}

bool TMultiSapiEngines::Sapi5Available() const
{
    findEngines();
    return FVoice != nullptr;
}

void TMultiSapiEngines::EnumSapi4Engines()
{
    FSapi4Found = true;
    FSapi4Modes.clear();
    FSapi4Enum = sapi4::CreateTtsEnum();
    if (!FSapi4Enum)
        return;
    if (sapi4::Failed(FSapi4Enum->Reset())) {
        FSapi4Enum.reset();
        return;
    }
    sapi4::TTtsModeInfo Mode;
    while (FSapi4Enum->Next(&Mode))
        FSapi4Modes.push_back(Mode);
    FSpeakersDest = sapi4::CreateSpeakersDest();
}

void TMultiSapiEngines::EnumSapi5Engines()
{
    FSapi5Found = true;
    FVoiceTokens.clear();
    FVoice = sapi5::CreateSpVoice();
    if (!FVoice)
        return;
    std::weak_ptr<TNoticeRelay> Relay = FRelay;
    auto Post = [Relay](TNoticeKind Kind, std::uint64_t Utterance, int Value) {
        if (auto R = Relay.lock())
            R->PostEngineNotice(Kind, Utterance, Value);
    };
    sapi5::TVoiceEvents Events;
    Events.OnStartStream = [Post](std::uint64_t U) { Post(nkStarted, U, 0); };
    Events.OnWord = [Post](std::uint64_t U, int Position, int) { Post(nkWord, U, Position); };
    Events.OnEndStream = [Post](std::uint64_t U) { Post(nkDone, U, 0); };
    FVoice->SetEvents(std::move(Events));
    FVoiceTokens = FVoice->VoiceTokens();
}

QStringList TMultiSapiEngines::GetEngineNames() const
{
    findEngines();
    QStringList Names = FVoiceTokens;
    for (const auto &Mode : FSapi4Modes)
        Names << Mode.ModeName;
    return Names;
}

int TMultiSapiEngines::EngineKindOf(const QString &Name) const
{
    if (Name.isEmpty())
        return ekNone;
    findEngines();
    if (FVoiceTokens.contains(Name))
        return ekSapi5;
    for (const auto &Mode : FSapi4Modes)
        if (Mode.ModeName == Name)
            return ekSapi4;
    return ekNone;
}

void TMultiSapiEngines::SetEngineName(const QString &Name)
{
    if (FTalking)
        StopSpeech();
    if (Name.isEmpty() || Name == FEngineName)
        return;
    FEngineName = Name;
    FEngineKind = EngineKindOf(Name);
    FSapi4Mode = -1;
    if (FEngineKind == ekSapi4) {
        for (std::size_t I = 0; I < FSapi4Modes.size(); ++I)
            if (FSapi4Modes[I].ModeName == Name)
                FSapi4Mode = static_cast<int>(I);
        sapi4::IAudioDest *Dest = FSpeakersDest.get();
        if (FDestSpeech != dsDefault && FFile->AudioDest && !FOutputFileName.isEmpty())
            Dest = FFile->AudioDest.get();
        selectSapi4Mode(Dest, false);
    } else if (FEngineKind == ekSapi5) {
        FVoice->SetVoice(static_cast<int>(FVoiceTokens.indexOf(Name)));
    }
}

void TMultiSapiEngines::ClearEngineSelection()
{
    if (FTalking)
        StopSpeech();
    FEngineName.clear();
    FEngineKind = ekNone;
    FSapi4Mode = -1;
    FCentral.reset();
    FCentralDest = nullptr;
}

// Selects the current mode speaking into Dest. A new instance of the same engine (another
// destination) starts with the engine's defaults, so KeepSettings carries over the speed and
// pitch of the one it replaces.
void TMultiSapiEngines::selectSapi4Mode(sapi4::IAudioDest *Dest, bool KeepSettings)
{
    if (FSapi4Mode < 0 || !FSapi4Enum)
        return;
    std::uint32_t OldSpeed = 0;
    std::uint16_t OldPitch = 0;
    bool HasOld = false;
    if (KeepSettings && FCentral && FCentral->Attributes()) {
        auto *A = FCentral->Attributes();
        HasOld = !sapi4::Failed(A->SpeedGet(&OldSpeed)) && !sapi4::Failed(A->PitchGet(&OldPitch));
    }
    FCentral.reset();
    FCentralDest = nullptr;
    HRESULT Result = sapi4::S_OK;
    FCentral = FSapi4Enum->Select(FSapi4Modes[FSapi4Mode].ModeId, Dest, &Result);
    if (!FCentral)
        CheckResult(sapi4::Failed(Result) ? Result : sapi4::E_FAIL, "Select");
    FCentralDest = Dest;
    if (HasOld && FCentral->Attributes()) {
        FCentral->Attributes()->SpeedSet(OldSpeed);
        FCentral->Attributes()->PitchSet(OldPitch);
    }
}

void TMultiSapiEngines::releaseSapi4()
{
    FCentral.reset();
    FCentralDest = nullptr;
    FSpeakersDest.reset();
    FSapi4Enum.reset();
    FSapi4Modes.clear();
    FSapi4Mode = -1;
}

void TMultiSapiEngines::ResetEngines()
{
    const int OldSpeed = Speed();
    const QString OldName = FEngineName;
    if (FTalking)
        StopSpeech();
    releaseSapi4();
    EnumSapi4Engines();
    QCoreApplication::processEvents();
    FEngineName.clear();
    FEngineKind = ekNone;
    SetEngineName(OldName);
    SetSpeed(OldSpeed);
}

// ----- speed and pitch -----

bool TMultiSapiEngines::CanSpeed() const
{
    if (FEngineKind == ekSapi5)
        return true;
    return FEngineKind == ekSapi4 && FSapi4Mode >= 0
           && (FSapi4Modes[FSapi4Mode].Features & sapi4::TTSFEATURE_SPEED);
}

bool TMultiSapiEngines::CanPitch() const
{
    if (FEngineKind == ekSapi5)
        return true;
    return FEngineKind == ekSapi4 && FSapi4Mode >= 0
           && (FSapi4Modes[FSapi4Mode].Features & sapi4::TTSFEATURE_PITCH);
}

int TMultiSapiEngines::Speed() const
{
    if (FEngineKind == ekSapi5)
        return FVoice->Rate();
    if (FEngineKind == ekSapi4 && CanSpeed() && FCentral && FCentral->Attributes()) {
        std::uint32_t Value = 0;
        if (!sapi4::Failed(FCentral->Attributes()->SpeedGet(&Value)))
            return static_cast<int>(Value);
    }
    return 0;
}

void TMultiSapiEngines::SetSpeed(int Value)
{
    if (FEngineKind == ekSapi5) {
        if (Value >= -10 && Value <= 10)
            FVoice->SetRate(Value);
    } else if (FEngineKind == ekSapi4 && CanSpeed() && FCentral && FCentral->Attributes()) {
        if (Value >= MinSpeed() && Value <= MaxSpeed())
            FCentral->Attributes()->SpeedSet(static_cast<std::uint32_t>(Value));
    }
}

int TMultiSapiEngines::Pitch() const
{
    if (FEngineKind == ekSapi5)
        return FVoice->Pitch();
    if (FEngineKind == ekSapi4 && CanPitch() && FCentral && FCentral->Attributes()) {
        std::uint16_t Value = 0;
        if (!sapi4::Failed(FCentral->Attributes()->PitchGet(&Value)))
            return Value;
    }
    return 0;
}

// A kind-2 voice keeps its pitch and applies it to every text it speaks: nothing is spoken
// here, so a text in progress goes on.
void TMultiSapiEngines::SetPitch(int Value)
{
    if (FEngineKind == ekSapi5) {
        if (Value >= -10 && Value <= 10)
            FVoice->SetPitch(Value);
    } else if (FEngineKind == ekSapi4 && CanPitch() && FCentral && FCentral->Attributes()) {
        if (Value >= MinPitch() && Value <= MaxPitch())
            FCentral->Attributes()->PitchSet(static_cast<std::uint16_t>(Value));
    }
}

// The limits are found by setting the extremes and reading back what the engine kept; every
// failure leaves what was found so far. They are found once per engine.
void TMultiSapiEngines::probeSpeedLimits()
{
    TLimits &L = limits();
    if (L.SpeedKnown)
        return;
    if (FEngineKind == ekSapi5) {
        const int Old = FVoice->Rate();
        FVoice->SetRate(-10000);
        L.MinSpeed = FVoice->Rate();
        FVoice->SetRate(10000);
        L.MaxSpeed = FVoice->Rate();
        FVoice->SetRate(Old);
        L.SpeedKnown = true;
        return;
    }
    if (FEngineKind != ekSapi4 || !FCentral || !FCentral->Attributes())
        return;
    auto *A = FCentral->Attributes();
    std::uint32_t Old = 0;
    L.SpeedKnown = true;
    if (A->SpeedGet(&Old) == sapi4::E_NOTIMPL)
        return;
    std::uint32_t Value = 0;
    if (!sapi4::Failed(A->SpeedSet(0)) && !sapi4::Failed(A->SpeedGet(&Value)))
        L.MinSpeed = static_cast<int>(Value);
    if (!sapi4::Failed(A->SpeedSet(0xFFFFFFFFu)) && !sapi4::Failed(A->SpeedGet(&Value)))
        L.MaxSpeed = static_cast<int>(Value);
    A->SpeedSet(Old);
}

void TMultiSapiEngines::probePitchLimits()
{
    TLimits &L = limits();
    if (L.PitchKnown)
        return;
    if (FEngineKind == ekSapi5) {
        // The voice's pitch is a fixed scale, as its rate.
        L.MinPitch = -10;
        L.MaxPitch = 10;
        L.PitchKnown = true;
        return;
    }
    if (FEngineKind != ekSapi4 || !FCentral || !FCentral->Attributes())
        return;
    auto *A = FCentral->Attributes();
    std::uint16_t Old = 0;
    L.PitchKnown = true;
    if (A->PitchGet(&Old) == sapi4::E_NOTIMPL)
        return;
    std::uint16_t Value = 0;
    if (!sapi4::Failed(A->PitchSet(0)) && !sapi4::Failed(A->PitchGet(&Value)))
        L.MinPitch = Value;
    if (!sapi4::Failed(A->PitchSet(0xFFFF)) && !sapi4::Failed(A->PitchGet(&Value)))
        L.MaxPitch = Value;
    A->PitchSet(Old);
}

int TMultiSapiEngines::MinSpeed()
{
    probeSpeedLimits();
    return FEngineKind == ekNone ? 0 : limits().MinSpeed;
}

int TMultiSapiEngines::MaxSpeed()
{
    probeSpeedLimits();
    return FEngineKind == ekNone ? 0 : limits().MaxSpeed;
}

int TMultiSapiEngines::MinPitch()
{
    probePitchLimits();
    return FEngineKind == ekNone ? 0 : limits().MinPitch;
}

int TMultiSapiEngines::MaxPitch()
{
    probePitchLimits();
    return FEngineKind == ekNone ? 0 : limits().MaxPitch;
}

// ----- speaking -----

void TMultiSapiEngines::Speak(const QString &Text)
{
    if (FDestSpeech != dsDefault)
        SpeakText(Text);
    else
        SpeakTextAsync(Text);
}

void TMultiSapiEngines::SpeakText(const QString &Text) { speakText(Text, true); }

void TMultiSapiEngines::SpeakTextAsync(const QString &Text) { speakText(Text, false); }

// The text goes to the engine as Unicode and is never waited for: its end comes back as a
// notice of its own utterance, for the speakers and for files alike.
void TMultiSapiEngines::speakText(const QString &Text, bool)
{
    if (FTalking)
        StopSpeech();
    if (Text.isEmpty())
        return;
    if (FEngineKind == ekSapi4 && FCentral) {
        const std::uint64_t Utterance = FNextUtterance++;
        FTextSinks.push_back(std::make_unique<TTextSink>(FRelay, Utterance));
        FCurrentUtterance = Utterance;
        FTalking = true;
        const HRESULT Result = FCentral->TextData(Text, 0, FTextSinks.back().get());
        if (sapi4::Failed(Result)) {
            FCurrentUtterance = 0;
            FTalking = false;
            CheckResult(Result, "TextData");
        }
    } else if (FEngineKind == ekSapi5) {
        FTalking = true;
        FCurrentUtterance = FVoice->Speak(Text, sapi5::SVSFlagsAsync | sapi5::SVSFPurgeBeforeSpeak);
        if (FCurrentUtterance == 0)
            FTalking = false;
    }
}

void TMultiSapiEngines::StopSpeech()
{
    FCurrentUtterance = 0; // whatever the stopped text still reports is dropped
    FTalking = false;
    FPaused = false;
    if (FEngineKind == ekSapi4 && FCentral) {
        CheckResult(FCentral->AudioReset(), "AudioReset");
        CheckResult(FCentral->AudioReset(), "AudioReset");
    } else if (FEngineKind == ekSapi5) {
        FVoice->Speak(QString(), sapi5::SVSFlagsAsync | sapi5::SVSFPurgeBeforeSpeak);
    }
}

void TMultiSapiEngines::PauseSpeech()
{
    if (!FTalking || FPaused)
        return;
    if (FEngineKind == ekSapi4 && FCentral)
        CheckResult(FCentral->AudioPause(), "AudioPause");
    else if (FEngineKind == ekSapi5)
        FVoice->Pause();
    FPaused = true;
}

void TMultiSapiEngines::ResumeSpeech()
{
    if (!FTalking || !FPaused)
        return;
    if (FEngineKind == ekSapi4 && FCentral)
        CheckResult(FCentral->AudioResume(), "AudioResume");
    else if (FEngineKind == ekSapi5)
        FVoice->Resume();
    FPaused = false;
}

// ----- notices -----

// The destination's claim and release: the text's own sink reports its start, words and end
// with its utterance, so these need no notice of their own.
void TMultiSapiEngines::TextDataStarted(std::uint64_t) {}
void TMultiSapiEngines::TextDataDone(std::uint64_t, std::uint32_t) {}
void TMultiSapiEngines::WordPosition(std::uint64_t, std::uint32_t) {}
HRESULT TMultiSapiEngines::BookMark(std::uint64_t, std::uint32_t) { return sapi4::S_OK; }

void TMultiSapiEngines::drainNotices()
{
    for (const TEngineNotice &Notice : FRelay->Take()) {
        switch (Notice.Kind) {
        case nkStarted: onUtteranceStarted(Notice.Utterance); break;
        case nkWord: onUtterancePosition(Notice.Utterance, Notice.Value); break;
        case nkDone: onUtteranceDone(Notice.Utterance); break;
        case nkFileClosed: onFileClosed(Notice.Utterance, Notice.Value != 0, Notice.Text, Notice.FileName); break;
        }
    }
}

void TMultiSapiEngines::onUtteranceStarted(std::uint64_t Utterance)
{
    if (Utterance == 0 || Utterance != FCurrentUtterance)
        return;
    FTalking = true;
    // Sinks of texts long gone are freed; the engine has moved far beyond them.
    if (Utterance > KeptTextSinks) {
        const std::uint64_t Oldest = Utterance - KeptTextSinks;
        std::erase_if(FTextSinks, [Oldest](const auto &S) { return S->Utterance() < Oldest; });
    }
    doSpeakPosition(Utterance, 0);
}

void TMultiSapiEngines::onUtterancePosition(std::uint64_t Utterance, int Position)
{
    if (Utterance != 0 && Utterance == FCurrentUtterance)
        doSpeakPosition(Utterance, Position);
}

void TMultiSapiEngines::onUtteranceDone(std::uint64_t Utterance)
{
    if (Utterance == 0 || Utterance != FCurrentUtterance)
        return;
    FCurrentUtterance = 0;
    doSpeakDone(Utterance);
}

void TMultiSapiEngines::doSpeakDone(std::uint64_t Utterance)
{
    FTalking = false;
    FPaused = false;
    if (FDoneTarget)
        QCoreApplication::postEvent(FDoneTarget, new TSpeechEvent(WM_SPEECH_DONE, 0, 0, Utterance));
    else
        emit OnDone(this);
}

void TMultiSapiEngines::doSpeakPosition(std::uint64_t Utterance, int Position)
{
    if (FDoneTarget)
        QCoreApplication::postEvent(FDoneTarget,
                                    new TSpeechEvent(WM_SPEECH_POSITION, 0, Position, Utterance));
    else
        emit OnPosition(this, Position);
}

void TMultiSapiEngines::postOutputDone()
{
    if (FDoneTarget)
        QCoreApplication::postEvent(FDoneTarget, new TSpeechEvent(WM_SPEECH_OUTPUT_DONE, 0, 0, 0));
}

// A file of an earlier run is no longer told: that run has ended or failed already. In a run,
// only its first failure is told, and a failed run's end is never told as done.
//
// The files are finished in the order they were begun, while the reader has gone on: after a
// failure the files begun later (finished or not by then) are removed, and so is whatever the
// failing file holds, so the files that stay are exactly the complete ones the failure's
// count names, numbered without a gap.
void TMultiSapiEngines::onFileClosed(std::uint64_t Run, bool Last, const QString &Error, const QString &FileName)
{
    if (Run == FFailedRun && Run != 0) {
        if (!FileName.isEmpty() && QFileInfo(FileName).isFile())
            QFile::remove(FileName);
        return;
    }
    if (Run != FOutputRun || FOutputFailed)
        return;
    if (Error.isEmpty()) {
        ++FFilesClosed;
        if (Last)
            postOutputDone();
        return;
    }
    FOutputFailed = true;
    FFailedRun = Run;
    if (!FileName.isEmpty() && QFileInfo(FileName).isFile())
        QFile::remove(FileName);
    // The run's later files are not wanted: their encoders stop rather than finish them.
    if (FCloser)
        FCloser->Abandon(Run);
    if (FDoneTarget)
        QCoreApplication::postEvent(FDoneTarget, new TSpeechErrorEvent(WM_SPEECH_OUTPUT_FAILED, FFilesClosed, Error));
}

// ----- destination and files -----

void TMultiSapiEngines::SetDestPath(const QString &Path)
{
    if (Path.isEmpty())
        return;
    FDestPath = Path.endsWith(QLatin1Char('/')) ? Path : Path + QLatin1Char('/');
}

void TMultiSapiEngines::SetDestSpeech(TDestSpeech Value)
{
    FDestSpeech = Value;
    if (Value != dsDefault)
        return;
    if (FSapi4Enum && FSapi4Mode >= 0 && FEngineKind == ekSapi4 && FCentralDest != FSpeakersDest.get())
        selectSapi4Mode(FSpeakersDest.get(), true);
    if (FVoice)
        FVoice->SetOutputStream(nullptr);
}

QString TMultiSapiEngines::OutputExtension() const
{
    return FDestSpeech == DsMP3 ? QStringLiteral("mp3") : QStringLiteral("wav");
}

int TMultiSapiEngines::EngineGain() const
{
    if (FEngineName == QLatin1String("Digalo Russian Nicolai"))
        return 16;
    if (FEngineName == QLatin1String("next enigne"))
        return 18;
    return 0;
}

void TMultiSapiEngines::SetOutputFile(const QString &FileName)
{
    if (FileName.isEmpty() || FileName == FOutputFileName)
        return;
    FOutputFileName = FileName;
    if (FEngineKind == ekSapi4)
        prepareSapi4File(FileName);
    else if (FEngineKind == ekSapi5)
        prepareSapi5File(FileName);
}

bool TMultiSapiEngines::CloseOutputFile(QString *ErrorText)
{
    if (FOutputFileName.isEmpty())
        return true;
    bool Ok = true;
    QString Error;
    if (FEngineKind == ekSapi4 && FFile->Sapi4File) {
        // The engine has finished the message's texts: it writes no more into this file.
        FFile->AudioDest->SetOutputFile(nullptr);
        if (!FCloser)
            FCloser = std::make_unique<TFileCloser>(FRelay);
        FCloser->Add({std::move(FFile->Sapi4File), FOutputRun, FLastMessage});
    } else if (FEngineKind == ekSapi5 && FFile->Stream) {
        FVoice->SetOutputStream(nullptr);
        Ok = FFile->Stream->Close(&Error);
        if (FDestSpeech == DsMP3 && FFile->Converter) {
            // The flag goes with the job: the run's end is told only after its last MP3. The
            // run goes with it too: after a failed one the converter drops the run's later files.
            FFile->Converter->AddJob(FFile->TempWavName, FOutputFileName, FLastMessage, FOutputRun);
        } else if (FLastMessage) {
            postOutputDone();
        }
    }
    FOutputFileName.clear();
    if (!Ok && ErrorText)
        *ErrorText = Error;
    return Ok;
}

void TMultiSapiEngines::WriteSilence(int Millis)
{
    if (FOutputFileName.isEmpty() || Millis <= 0)
        return;
    constexpr int Rate = 22050;
    const std::vector<std::int16_t> Zeros(static_cast<std::size_t>(Rate) * Millis / 1000, 0);
    try {
        if (FEngineKind == ekSapi4 && FFile->Sapi4File && !FFile->Sapi4File->IsOpen()) {
            sapi4::TWaveFormat Format;
            Format.SamplesPerSec = Rate;
            Format.AvgBytesPerSec = Rate * 2;
            FFile->Sapi4File->SetFormat(Format);
            FFile->Sapi4File->Write(Zeros.data(), static_cast<std::int64_t>(Zeros.size() * 2));
        } else if (FEngineKind == ekSapi5 && FFile->Stream) {
            FFile->Stream->WriteSamples(Zeros.data(), Zeros.size(), Rate);
        }
    } catch (...) {
        // The writer has failed: closing the file tells why.
    }
}

void TMultiSapiEngines::SetOutputBacklog(std::shared_ptr<TPcmBacklog> Backlog)
{
    FFile->Backlog = std::move(Backlog);
}

std::shared_ptr<TPcmBacklog> TMultiSapiEngines::OutputBacklog() const
{
    return FFile->Backlog;
}

void TMultiSapiEngines::BeginOutputRun()
{
    ++FOutputRun;
    FFilesClosed = 0;
    FOutputFailed = false;
}

void TMultiSapiEngines::WaitOutputFilesClosed()
{
    if (FCloser)
        FCloser->WaitIdle();
}

void TMultiSapiEngines::FreeOutputObjects()
{
    if (FFile->AudioDest)
        FFile->AudioDest->SetOutputFile(nullptr);
    if (FVoice)
        FVoice->SetOutputStream(nullptr);
    WaitOutputFilesClosed();
    FFile->Sapi4File.reset();
    FFile->Converter.reset();
    // The kind-2 stream stays (closed) until the voice goes: a stopped text's worker may still
    // be inside its last sentence, writing into it.
    FLastMessage = false;
}

// The file object follows the destination: a TWaveFile for WAV, a TMp3File for MP3; a closed
// one has gone to the closer, so each message gets a fresh one.
std::unique_ptr<TWaveFile> TMultiSapiEngines::newSapi4File()
{
    if (FDestSpeech == dsDefault)
        return nullptr;
    std::unique_ptr<TWaveFile> File;
    if (FFileFactory)
        File = FFileFactory(FDestSpeech);
    else if (FDestSpeech == dsWav)
        File = std::make_unique<TWaveFile>();
    else
        File = std::make_unique<TMp3File>();
    if (File) {
        if (!FFile->Backlog)
            FFile->Backlog = std::make_shared<TPcmBacklog>();
        File->SetBacklog(FFile->Backlog);
    }
    return File;
}

void TMultiSapiEngines::prepareSapi4File(const QString &FileName)
{
    if (!FFile->AudioDest)
        FFile->AudioDest = std::make_unique<TAudioSapi4>(static_cast<sapi4::ITtsBufNotifySink *>(this));
    FFile->AudioDest->SetOutputFile(nullptr);
    // A file set up for an earlier name (not closed) stays when it is of the kind the
    // destination asks for: its data still on their way refuse a new name.
    const bool Mp3 = dynamic_cast<TMp3File *>(FFile->Sapi4File.get()) != nullptr;
    const bool Fits = FFile->Sapi4File && ((FDestSpeech == dsWav && !Mp3) || (FDestSpeech == DsMP3 && Mp3));
    if (!Fits)
        FFile->Sapi4File = newSapi4File();
    if (!FFile->Sapi4File)
        return; // the speakers: nothing to write
    FFile->Sapi4File->SetGain(EngineGain());
    FFile->Sapi4File->SetFileName(FileName);
    FFile->AudioDest->SetOutputFile(FFile->Sapi4File.get());
    if (FCentralDest != FFile->AudioDest.get())
        selectSapi4Mode(FFile->AudioDest.get(), true);
}

void TMultiSapiEngines::prepareSapi5File(const QString &FileName)
{
    if (!FFile->Stream) {
        FFile->Stream = sapi5::CreateSpFileStream();
        if (!FFile->Stream)
            throw ESpeechError(QStringLiteral("No file stream for the voice"));
    }
    FFile->Stream->SetFormat(sapi5::SAFT22kHz16BitMono);
    QString StreamName = FileName;
    if (FDestSpeech == DsMP3) {
        if (!FFile->Converter) {
            FFile->Converter = std::make_unique<TWavToMp3Converter>();
            std::weak_ptr<TNoticeRelay> Relay = FRelay;
            // Told as a kind-1 file's end is: counted, or the run's failure, its later files gone.
            FFile->Converter->SetOnDone([Relay](TWavToMp3Converter *, const TMp3JobDone &Done) {
                QString Error;
                if (!Done.Succeeded)
                    Error = Done.ErrorText.isEmpty() ? Done.Job.Mp3Name : Done.ErrorText;
                if (auto R = Relay.lock())
                    R->PostEngineNotice(nkFileClosed, Done.Job.Run, Done.Job.LastMessage ? 1 : 0, Error, Done.Job.Mp3Name);
            });
        }
        FFile->Converter->SetGain(EngineGain());
        // A name of our own in the private temporary folder, reserved so no other run takes it.
        if (!UniqueFileName(GetTempFolder(), QStringLiteral("qbymesg%1.wav").arg(MillisecondClock()),
                            FFile->TempWavName))
            throw ESpeechError(QStringLiteral("Cannot create %1").arg(FFile->TempWavName));
        StreamName = FFile->TempWavName;
    }
    QString Error;
    if (!FFile->Stream->Open(StreamName, &Error))
        throw ESpeechError(Error);
    FVoice->SetOutputStream(FFile->Stream.get());
}
