#pragma once
// The speech engines of both interfaces behind one object: the older interface's engines
// (SpeechApi4.h, kind 1) and the newer interface's voices (SpeechApi5.h, kind 2) are listed
// under one name space, one is selected by name, speed and pitch are applied to it, and it
// speaks one text at a time to the speakers or into a WAV or MP3 file per message.
//
// The end of each text and the positions reached go to one done target as posted events
// (WM_SPEECH_*), or, without a target, to the OnDone/OnPosition signals. Every notice reaches
// the target from the GUI thread: the engines' threads only queue notices for this object (which
// lives on the GUI thread), and it drops those of texts that were stopped or replaced (each
// text has its own utterance id), so a window gets exactly one WM_SPEECH_DONE per text it gave
// to Speak, and none for an empty one.
//
// Positions are UTF-16 offsets into the text given to Speak, for both kinds.
#include "applib/IniProps.h"
#include "speech/SpeechApi4.h"
#include "speech/SpeechApi5.h"

#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TPcmBacklog;
class TWaveFile;


// The notices of the engines object, as the reading window receives them.
constexpr int WM_SPEECH_DONE = QEvent::User + 145;        // a text has been spoken
constexpr int WM_SPEECH_POSITION = QEvent::User + 147;    // LParam: the position reached
constexpr int WM_SPEECH_OUTPUT_DONE = QEvent::User + 148; // the run's last file is complete
// A file of the run could not be completed (a TSpeechErrorEvent): LParam the number of the
// run's files completed before it, Text the reason. No WM_SPEECH_OUTPUT_DONE follows in that run.
constexpr int WM_SPEECH_OUTPUT_FAILED = QEvent::User + 149;

// One posted notice: WParam and LParam as the notice describes them, and the utterance it
// belongs to (for the reader's own checks; stale ones never get this far).
class TSpeechEvent : public QEvent {
public:
    TSpeechEvent(int Type, std::int64_t WParam, std::int64_t LParam, std::uint64_t Utterance)
        : QEvent(static_cast<QEvent::Type>(Type)), FWParam(WParam), FLParam(LParam),
          FUtterance(Utterance) {}
    std::int64_t WParam() const { return FWParam; }
    std::int64_t LParam() const { return FLParam; }
    std::uint64_t Utterance() const { return FUtterance; }

private:
    std::int64_t FWParam;
    std::int64_t FLParam;
    std::uint64_t FUtterance;
};

class TSpeechErrorEvent : public TSpeechEvent {
public:
    TSpeechErrorEvent(int Type, std::int64_t LParam, const QString &Text)
        : TSpeechEvent(Type, 0, LParam, 0), FText(Text) {}
    QString Text() const { return FText; }

private:
    QString FText;
};

class TMultiSapiEngines : public TIniComponent, private sapi4::ITtsBufNotifySink {
    Q_OBJECT
    // Kept in the settings in this order: the engine is selected before its speed and pitch.
    Q_PROPERTY(QString EngineName READ EngineName WRITE SetEngineName)
    Q_PROPERTY(int Speed READ Speed WRITE SetSpeed)
    Q_PROPERTY(int Pitch READ Pitch WRITE SetPitch)
    Q_PROPERTY(TDestSpeech DestSpeech READ DestSpeech WRITE SetDestSpeech)
    // A folder: the setter adds the trailing "/" when it is missing and ignores an empty value.
    Q_PROPERTY(QString DestPath READ DestPath WRITE SetDestPath)
    Q_PROPERTY(QString TestPhrase READ TestPhrase WRITE SetTestPhrase)

public:
    enum TDestSpeech { dsDefault, dsWav, DsMP3 };
    Q_ENUM(TDestSpeech)

    enum TEngineKind { ekNone = 0, ekSapi4 = 1, ekSapi5 = 2 };

    explicit TMultiSapiEngines(QObject *Owner = nullptr);
    ~TMultiSapiEngines() override;

    // The engines of each kind, enumerated again (kind 1 also by ResetEngines). Each kind is
    // otherwise enumerated at its first need, not when the options are made: enumerating starts
    // the engines, which a start does not need before its first window shows.
    void EnumSapi4Engines();
    void EnumSapi5Engines();
    // Enumerates the kinds not enumerated yet (the program does so once its window shows, so
    // that the first text is not held up by it).
    void FindEngines();
    // Enumerates the kind-1 engines afresh and selects the current engine and speed again.
    void ResetEngines();

    // Kind-2 names first, then kind-1 names.
    QStringList GetEngineNames() const;
    void GetEngineNames(QStringList &Strings) const { Strings = GetEngineNames(); }
    // ekNone for an empty or unknown name; a name in both lists is kind 2.
    int EngineKindOf(const QString &Name) const;
    int EngineKind() const { return FEngineKind; }
    bool Sapi4Available() const;
    bool Sapi5Available() const;

    QString EngineName() const { return FEngineName; }
    // An empty name is ignored (a setting without an engine keeps the one chosen).
    void SetEngineName(const QString &Name);
    // No engine selected any more (a dialog's Cancel where none had been chosen).
    void ClearEngineSelection();
    int Speed() const;
    void SetSpeed(int Value);
    int Pitch() const;
    void SetPitch(int Value);
    TDestSpeech DestSpeech() const { return FDestSpeech; }
    void SetDestSpeech(TDestSpeech Value);
    QString DestPath() const { return FDestPath; }
    void SetDestPath(const QString &Path);
    QString TestPhrase() const { return FTestPhrase; }
    void SetTestPhrase(const QString &Phrase) { FTestPhrase = Phrase; }

    bool CanSpeed() const;
    bool CanPitch() const;
    // The selected engine's limits, probed once per engine and kept.
    int MinSpeed();
    int MaxSpeed();
    int MinPitch();
    int MaxPitch();

    // SpeakText for file output, SpeakTextAsync for the speakers.
    void Speak(const QString &Text);
    // Both return at once; the end comes as WM_SPEECH_DONE (or OnDone). A text given while
    // another is spoken replaces it: only the new one's done follows.
    void SpeakText(const QString &Text);
    void SpeakTextAsync(const QString &Text);
    void StopSpeech();
    void PauseSpeech();
    void ResumeSpeech();
    bool Talking() const { return FTalking; }
    bool Paused() const { return FPaused; }

    // Null: the notices go to OnDone/OnPosition. The target may be destroyed at any time.
    void SetDoneTarget(QObject *Target) { FDoneTarget = Target; }
    QObject *DoneTarget() const { return FDoneTarget; }

    // File output, one file per message: the next texts go into FileName until CloseOutputFile.
    // SetOutputFile raises EVoxtrailError when the file cannot be set up; CloseOutputFile
    // returns false with ErrorText when the file could not be completed.
    //
    // A kind-1 file (WAV, or MP3 encoded as the data come) is finished on a closer thread:
    // CloseOutputFile hands it over and returns at once, the next message gets a file object
    // of its own, and a failure comes later as WM_SPEECH_OUTPUT_FAILED. The files of several
    // messages are encoded side by side (as many as the backlog lets the engine begin) and
    // told in the order they were closed. A kind-2 MP3 is converted from its WAV the same way,
    // one after another. After a failure the run's later files are given up and removed.
    void SetOutputFile(const QString &FileName);
    // Puts Millis of silence into the output file when nothing has been written to it yet (a
    // message with nothing to say still gets its file, in the file format 22: 22 kHz mono
    // 16-bit). A write error is told by CloseOutputFile.
    void WriteSilence(int Millis);
    bool CloseOutputFile(QString *ErrorText = nullptr);
    QString OutputFileName() const { return FOutputFileName; }
    QString OutputExtension() const;
    // Called at the start of a run to files: the results of files of earlier runs still being
    // finished are no longer told (those runs have ended or failed already).
    void BeginOutputRun();
    // Waits until every file handed to the closer is complete (their notices are then on their
    // way as posted events).
    void WaitOutputFilesClosed();
    // Waits as WaitOutputFilesClosed, then frees the writers.
    void FreeOutputObjects();
    // Set by the reader before the run's last CloseOutputFile: WM_SPEECH_OUTPUT_DONE follows
    // once that file (after its MP3 conversion) and every file before it are complete.
    void SetLastMessage(bool Last) { FLastMessage = Last; }
    bool LastMessage() const { return FLastMessage; }
    // Sample gain in tenths for the file writers (0 = unchanged).
    int EngineGain() const;
    // Makes the kind-1 file objects (null: a TWaveFile for WAV, a TMp3File for MP3); for tests
    // that need a writer of their own pace.
    using TFileFactory = std::function<std::unique_ptr<TWaveFile>(TDestSpeech)>;
    void SetFileFactory(TFileFactory Factory) { FFileFactory = std::move(Factory); }
    // The backlog the kind-1 writers share (speech/PcmBacklog.h): the engine waits while it has
    // no room, so memory stays bounded however far the encoders are behind. Made with the
    // default limits at the first file; a test or a bench may give one of its own.
    void SetOutputBacklog(std::shared_ptr<TPcmBacklog> Backlog);
    std::shared_ptr<TPcmBacklog> OutputBacklog() const;

signals:
    void OnDone(QObject *Sender);
    void OnPosition(QObject *Sender, int Position);

private slots:
    // Takes the notices the engines' threads queued.
    void drainNotices();

private:
    struct TSapi4Mode {
        sapi4::TTtsModeInfo Info;
    };
    struct TLimits {
        bool SpeedKnown = false;
        bool PitchKnown = false;
        int MinSpeed = 0;
        int MaxSpeed = 0;
        int MinPitch = 0;
        int MaxPitch = 0;
    };
    class TTextSink;
    class TNoticeRelay;
    struct TFileOutput; // the file writers, the destination and the converter
    class TFileCloser;  // finishes the kind-1 files on a thread of its own

    // The engines' buffer sink as the file destination calls it (claim and release).
    void TextDataStarted(std::uint64_t TimeStamp) override;
    void TextDataDone(std::uint64_t TimeStamp, std::uint32_t Flags) override;
    void WordPosition(std::uint64_t TimeStamp, std::uint32_t Position) override;
    HRESULT BookMark(std::uint64_t TimeStamp, std::uint32_t MarkNum) override;

    void selectSapi4Mode(sapi4::IAudioDest *Dest, bool KeepSettings);
    void releaseSapi4();
    void speakText(const QString &Text, bool ToFile);
    void resetAudio();
    void probeSpeedLimits();
    void probePitchLimits();
    TLimits &limits() { return FLimits[FEngineName]; }
    void prepareSapi4File(const QString &FileName);
    void prepareSapi5File(const QString &FileName);
    void onUtteranceStarted(std::uint64_t Utterance);
    void onUtterancePosition(std::uint64_t Utterance, int Position);
    void onUtteranceDone(std::uint64_t Utterance);
    void onFileClosed(std::uint64_t Run, bool Last, const QString &Error, const QString &FileName);
    std::unique_ptr<TWaveFile> newSapi4File();
    void doSpeakDone(std::uint64_t Utterance);
    void doSpeakPosition(std::uint64_t Utterance, int Position);
    void postOutputDone();

    // For the queries: they find the engines at their first need as the rest does.
    void findEngines() const { const_cast<TMultiSapiEngines *>(this)->FindEngines(); }

    bool FSapi4Found = false; // enumerated at least once
    bool FSapi5Found = false;
    QString FEngineName;
    int FEngineKind = ekNone;
    TDestSpeech FDestSpeech = dsDefault;
    QString FDestPath;
    QString FTestPhrase;
    bool FTalking = false;
    bool FPaused = false;
    bool FLastMessage = false;
    QPointer<QObject> FDoneTarget;

    // Notices from the engines' threads come here through the relay, tagged with their text.
    std::shared_ptr<TNoticeRelay> FRelay;
    std::uint64_t FNextUtterance = 1;
    std::uint64_t FCurrentUtterance = 0; // 0: no text whose notices are awaited
    std::vector<std::unique_ptr<TTextSink>> FTextSinks;

    // Kind 1.
    std::unique_ptr<sapi4::ITtsEnum> FSapi4Enum;
    std::vector<sapi4::TTtsModeInfo> FSapi4Modes;
    std::unique_ptr<sapi4::IAudioDest> FSpeakersDest;
    sapi4::IAudioDest *FCentralDest = nullptr; // what the central speaks into
    std::unique_ptr<sapi4::ITtsCentral> FCentral;
    int FSapi4Mode = -1;

    // Kind 2.
    std::unique_ptr<sapi5::ISpVoice> FVoice;
    QStringList FVoiceTokens;

    std::unique_ptr<TFileOutput> FFile;
    QString FOutputFileName;
    TFileFactory FFileFactory;
    std::unique_ptr<TFileCloser> FCloser;
    std::uint64_t FOutputRun = 1; // never 0: the converter takes jobs of run 0 for jobs of no run
    int FFilesClosed = 0;       // files of this run completed
    bool FOutputFailed = false; // a file of this run failed: its end is not told as a success
    std::uint64_t FFailedRun = 0; // the last run a file failed in: its later files are removed
    QHash<QString, TLimits> FLimits;
};
