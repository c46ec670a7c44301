#pragma once
// Flite's compiled-in voices behind the newer speech interface (SpeechApi5.h), and the WAV file
// stream they speak into.
//
// A voice speaks on a worker thread of its own: texts are queued, cut into sentences, each
// sentence synthesised by Flite (English; it gets UTF-8) and sent to the speakers (a PCM
// player, whose marks make start, word and end events follow what is heard) or written to the
// file stream (events as the data are written). Rate and pitch are taken when a text is queued
// and applied to every sentence of it.
#include "speech/PcmPlayer.h"
#include "speech/SpeechApi5.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sapi5 {

// A WAV file: a RIFF header with an 18-byte format chunk (16-bit PCM, mono) and one data chunk,
// written at Open with the requested format and completed at Close with the true sizes and
// the sample rate of the samples written (samples at another rate are resampled to it).
class TWavFileStream : public ISpFileStream
{
public:
    TWavFileStream() = default;
    ~TWavFileStream() override;
    TWavFileStream(const TWavFileStream &) = delete;
    TWavFileStream &operator=(const TWavFileStream &) = delete;

    void SetFormat(int FormatType) override;
    bool Open(const QString &FileName, QString *ErrorText) override;
    bool Close(QString *ErrorText) override;
    QString FileName() const override;
    int FormatRate() const override;
    bool WriteSamples(const std::int16_t *Samples, std::size_t Count, int SampleRate) override;

private:
    bool WriteHeader(int SampleRate);

    mutable std::mutex m_Lock; // the voice writes on its thread, the owner opens and closes
    QFile m_File;
    QString m_FileName;
    int m_FormatRate = 22050;
    int m_SampleRate = 0; // of the file: its format's rate once samples are written
    std::uint64_t m_DataBytes = 0;
    QString m_WriteError; // the first failed write, told at Close
};

// Count 16-bit mono samples at From Hz, band-limited to To Hz, as long as they lasted.
std::vector<std::int16_t> ResampleSpeech(const std::int16_t *Samples, std::size_t Count, int From, int To);

// The voices Flite has compiled in, in the order VoiceTokens lists them.
QStringList FliteVoiceDescriptions();

class TFliteVoice : public ISpVoice
{
public:
    TFliteVoice();
    ~TFliteVoice() override;
    TFliteVoice(const TFliteVoice &) = delete;
    TFliteVoice &operator=(const TFliteVoice &) = delete;

    void SetEvents(TVoiceEvents Events) override;
    QStringList VoiceTokens() const override;
    bool SetVoice(int TokenIndex) override;
    int Voice() const override;
    void SetRate(int Rate) override;
    int Rate() const override;
    void SetPitch(int Pitch) override;
    int Pitch() const override;
    void SetOutputStream(ISpFileStream *Stream) override;
    std::uint64_t Speak(const QString &Text, std::uint32_t Flags) override;
    void Pause() override;
    void Resume() override;
    bool WaitUntilDone(std::uint64_t Utterance, int TimeoutMs) override;
    QString LastError() const override;

private:
    struct TJob {
        std::uint64_t Id = 0;
        QString Text;
        ISpFileStream *Stream = nullptr; // null: the speakers
        int Voice = 0;
        int Rate = 0;
        int Pitch = 0;
    };
    struct TSpeakersJob;

    void Run();
    bool NextJob(TJob *Job);
    void SpeakJob(const TJob &Job);
    void SpeakToFile(const TJob &Job);
    void SpeakToSpeakers(const TJob &Job);
    bool WaitWhilePaused(std::uint64_t Id);
    bool Dropped(std::uint64_t Id) const;
    void Purge();
    void UpdatePlayer(bool Cancel);
    void SetLastError(const QString &Text);

    // Speakers: the player is opened at the rate of the voice in use (on the worker thread).
    IPcmPlayer *OpenPlayer(int SampleRate);
    void Emit(TSpeakersJob &Out, std::function<void()> Event);

    void DeliverStart(std::uint64_t Id);
    void DeliverWord(std::uint64_t Id, int Position, int Length);
    void DeliverEnd(std::uint64_t Id);

    std::atomic<int> m_Voice{0};
    std::atomic<int> m_Rate{0};
    std::atomic<int> m_Pitch{0};

    // Locks are taken in this order: m_EventLock, m_OutputLock, m_Lock; the player's own lock
    // only ever under m_OutputLock or none.

    // Queue and progress.
    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<TJob> m_Queue;
    ISpFileStream *m_Stream = nullptr;
    std::uint64_t m_LastId = 0;       // the last utterance handed out
    std::uint64_t m_LastEnded = 0;    // its end event has been delivered
    std::atomic<std::uint64_t> m_PurgedThrough{0}; // utterances up to this one get no more events
    bool m_Paused = false;
    bool m_Stopping = false;
    QString m_LastError;

    // Events: delivered under this lock, so a purge never lets a dropped text's event through
    // after it returned. Recursive: a handler may speak again.
    std::recursive_mutex m_EventLock;
    TVoiceEvents m_Events;

    // The speakers: writes, marks and cancels are one step against a purge.
    std::mutex m_OutputLock;
    std::unique_ptr<IPcmPlayer> m_Player;
    int m_PlayerRate = 0;

    std::thread m_Worker; // last: started when everything above exists
};

std::unique_ptr<ISpVoice> CreateFliteVoice();

} // namespace sapi5
