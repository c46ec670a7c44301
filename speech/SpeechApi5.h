#pragma once
// The newer speech interface as the engines object uses it: one voice object with a list of
// voice tokens, a rate and a pitch, asynchronous speech with start, word and end events, and
// output either to the speakers or to a WAV file stream. Here the voices are Flite's
// (FliteVoices).
//
// Events are delivered on a thread of the voice (its worker, or for the speakers the player's
// thread, when playback reaches them); each carries the id of the utterance it belongs to
// (Speak answers it), so a listener can drop the events of a text it stopped. Handlers only
// record or post: they must not wait for the voice.
// Word positions are UTF-16 offsets into the text given to Speak.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sapi5 {

// Speak flags.
constexpr std::uint32_t SVSFlagsAsync = 1;
constexpr std::uint32_t SVSFPurgeBeforeSpeak = 2;

// The file stream's formats the program uses: 22 kHz, 16-bit, mono.
constexpr int SAFT22kHz16BitMono = 22;

// A WAV file written by the voice (the header states the true sample rate of the voice).
class ISpFileStream
{
public:
    virtual ~ISpFileStream() = default;
    virtual void SetFormat(int FormatType) = 0;
    // Creates FileName for writing; false with ErrorText when it cannot be created.
    virtual bool Open(const QString &FileName, QString *ErrorText) = 0;
    // Completes the header and closes the file; false with ErrorText when writing failed.
    virtual bool Close(QString *ErrorText) = 0;
    virtual QString FileName() const = 0;
    // The rate of the file's format (22050 for format 22): what the voice writes is at it.
    virtual int FormatRate() const { return 22050; }
    // Appends 16-bit mono samples taken at SampleRate (the voice calls it on its thread); false
    // when the stream is not open or the write failed (Close then tells why).
    virtual bool WriteSamples(const std::int16_t *Samples, std::size_t Count, int SampleRate) = 0;
};

struct TVoiceEvents {
    std::function<void(std::uint64_t Utterance)> OnStartStream;
    std::function<void(std::uint64_t Utterance, int Position, int Length)> OnWord;
    std::function<void(std::uint64_t Utterance)> OnEndStream;
};

class ISpVoice
{
public:
    virtual ~ISpVoice() = default;
    // Set before the first Speak; called on the voice's thread.
    virtual void SetEvents(TVoiceEvents Events) = 0;
    // Descriptions of the voice tokens; SetVoice takes an index into them.
    virtual QStringList VoiceTokens() const = 0;
    virtual bool SetVoice(int TokenIndex) = 0;
    virtual int Voice() const = 0;
    // -10..10; other values are clamped.
    virtual void SetRate(int Rate) = 0;
    virtual int Rate() const = 0;
    // -10..10; kept and applied to every utterance.
    virtual void SetPitch(int Pitch) = 0;
    virtual int Pitch() const = 0;
    // Null = the speakers. The stream must outlive its use by the voice.
    virtual void SetOutputStream(ISpFileStream *Stream) = 0;
    // Queues Text (an empty text purges only) and answers its utterance id (0 for an empty text).
    // With SVSFPurgeBeforeSpeak, queued and sounding text is dropped first: its end event is
    // not delivered, and a pause ends. Without SVSFlagsAsync it returns when the text has ended.
    virtual std::uint64_t Speak(const QString &Text, std::uint32_t Flags) = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // Waits until the utterance has ended (its file complete or its audio played, its end event
    // delivered) or was purged, without running any event loop; false on timeout. A negative
    // TimeoutMs waits without limit.
    virtual bool WaitUntilDone(std::uint64_t Utterance, int TimeoutMs) = 0;
    // The last output failure (speakers that cannot be opened); empty when there was none.
    virtual QString LastError() const { return QString(); }
};

// The voice object; null when no voice can be used.
std::unique_ptr<ISpVoice> CreateSpVoice();
std::unique_ptr<ISpFileStream> CreateSpFileStream();

// Tests put their own voices in place of the installed ones (empty restores them).
using TSpVoiceFactory = std::function<std::unique_ptr<ISpVoice>()>;
void SetSpVoiceFactory(TSpVoiceFactory Factory);

} // namespace sapi5
