// The Flite voices speaking on their worker thread: one end per text, purges, word positions,
// rate and pitch, waiting without an event loop, the speakers on the null player's clock. (The
// WAV files' check by an independent reader runs a process, so it lives in FliteVoicesTest.)
#include "speech/FliteVoices.h"
#include "speech/NullPcmPlayer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace sapi5;

namespace {

// Also the budget for the polling loops below, which sleep 5 ms per try, so kWaitMs / 5 tries last
// about as long as one wait.
constexpr int kWaitMs = 120000; // synthesis under the sanitizers is slow; a hang still fails
// Drops every queued and sounding text before queueing the new one, and returns without waiting
// for it.
constexpr std::uint32_t kAsyncPurge = SVSFlagsAsync | SVSFPurgeBeforeSpeak;

// Start and end events carry only Id; Position and Length stay zero for them and are set only for
// words.
struct TEvent {
    char Kind; // 's'tart, 'w'ord, 'e'nd
    std::uint64_t Id;
    int Position;
    int Length;
};

// Records every event in order, from whichever thread delivers it.
class TEventLog
{
public:
    TVoiceEvents Events()
    {
        // Every handler goes through Add, which takes the lock, so the worker thread can fill the
        // log while the test thread reads it.
        return {[this](std::uint64_t Id) { Add({'s', Id, 0, 0}); },
                [this](std::uint64_t Id, int Position, int Length) { Add({'w', Id, Position, Length}); },
                [this](std::uint64_t Id) { Add({'e', Id, 0, 0}); }};
    }
    // A copy taken under the lock, so callers can scan it while further events keep arriving.
    std::vector<TEvent> All() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Events;
    }
    // Counts over one snapshot; an event added after the snapshot is not counted.
    int Count(char Kind, std::uint64_t Id) const
    {
        const std::vector<TEvent> all = All();
        return int(std::count_if(all.begin(), all.end(), [&](const TEvent &e) { return e.Kind == Kind && e.Id == Id; }));
    }
    std::vector<TEvent> Words(std::uint64_t Id) const
    {
        std::vector<TEvent> words;
        for (const TEvent &e : All())
            if (e.Kind == 'w' && e.Id == Id)
                words.push_back(e);
        return words;
    }
    // The predicate is checked before sleeping, so a word already logged returns true at once;
    // false means TimeoutMs passed with no word for Id.
    bool WaitForWord(std::uint64_t Id, int TimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Added.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] {
            return std::any_of(m_Events.begin(), m_Events.end(), [&](const TEvent &e) { return e.Kind == 'w' && e.Id == Id; });
        });
    }

    // Pauses Voice at the first word that follows (from the handler, so the text cannot reach its
    // end however slowly the test thread runs).
    void PauseAtFirstWord(ISpVoice *Voice)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_PauseVoice = Voice;
    }

private:
    // The pause target is swapped out for nullptr under the lock, so only the first word after
    // PauseAtFirstWord pauses the voice; Pause itself runs after the lock is released.
    void Add(const TEvent &Event)
    {
        ISpVoice *pause = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Events.push_back(Event);
            if (Event.Kind == 'w')
                std::swap(pause, m_PauseVoice);
        }
        if (pause)
            pause->Pause();
        // Wakes WaitForWord, which rechecks the whole log under the lock.
        m_Added.notify_all();
    }
    // Mutable so the const readers can lock it.
    mutable std::mutex m_Lock;
    ISpVoice *m_PauseVoice = nullptr;
    std::condition_variable m_Added;
    std::vector<TEvent> m_Events;
};

// The samples of a 16-bit mono WAV file, found by its chunks.
std::vector<std::int16_t> ReadSamples(const QString &FileName, int *SampleRate)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<std::int16_t> samples;
    // Chunks start after the 12-byte RIFF header; each is a 4-byte id, a 4-byte little-endian
    // size, then its body.
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const qsizetype size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        if (id == "fmt ")
            *SampleRate = int(qFromLittleEndian<quint32>(bytes.constData() + at + 12));
        if (id == "data")
            for (qsizetype i = 0; i + 1 < size && at + 8 + i + 1 < bytes.size(); i += 2)
                samples.push_back(qFromLittleEndian<qint16>(bytes.constData() + at + 8 + i));
        // Chunk bodies are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return samples;
}

// The median pitch of the voiced, loud parts (autocorrelation over 40 ms frames, 50..400 Hz).
double MedianPitch(const QString &FileName)
{
    int rate = 0;
    const std::vector<std::int16_t> s = ReadSamples(FileName, &rate);
    // An unreadable file, or one without a fmt chunk, leaves rate at 0 and gives a pitch of 0.
    if (rate <= 0)
        return 0;
    // At 22050 Hz a frame is 22050 * 40 / 1000 = 882 samples.
    const std::size_t frame = std::size_t(rate) * 40 / 1000;
    // The dot product of the frame at At with the frame Lag samples later; Lag 0 gives the frame's
    // energy. Callers keep At + Lag + frame inside s.
    auto energy = [&](std::size_t At, std::size_t Lag) {
        double sum = 0;
        for (std::size_t i = 0; i < frame; ++i)
            sum += double(s[At + i]) * s[At + i + Lag];
        return sum;
    };
    // The loudest non-overlapping frame sets the threshold: frames below a tenth of its energy are
    // skipped as silence or unvoiced sound.
    double loudest = 0;
    for (std::size_t at = 0; at + frame < s.size(); at += frame)
        loudest = std::max(loudest, energy(at, 0));
    std::vector<double> pitches;
    // Frames step by half a frame; stopping at two frames from the end leaves room for the largest
    // lag (20 ms, half a frame) after the frame.
    for (std::size_t at = 0; at + 2 * frame < s.size(); at += frame / 2) {
        const double own = energy(at, 0);
        if (own < loudest * 0.1)
            continue;
        double best = 0;
        std::size_t bestLag = 0;
        // Lags from rate/400 to rate/50 samples cover periods of 400 Hz down to 50 Hz; at 22050 Hz
        // that is 55 to 441.
        for (std::size_t lag = std::size_t(rate) / 400; lag <= std::size_t(rate) / 50; ++lag) {
            double shifted = 0;
            for (std::size_t i = 0; i < frame; ++i)
                shifted += double(s[at + i + lag]) * s[at + i + lag];
            // The correlation is normalised by both frames' energies, so a score near 1 means the
            // frame repeats after lag; the + 1 keeps silent frames from dividing by zero.
            const double score = energy(at, lag) / std::sqrt(own * shifted + 1);
            if (score > best) {
                best = score;
                bestLag = lag;
            }
        }
        // Only clearly periodic frames count, each as rate / lag: a best lag of 147 at 22050 Hz
        // gives 150 Hz.
        if (best > 0.6)
            pitches.push_back(double(rate) / double(bestLag));
    }
    if (pitches.empty())
        return 0;
    // nth_element puts the middle value in place without a full sort; for an even count this is
    // the upper of the two middle values.
    std::nth_element(pitches.begin(), pitches.begin() + std::ptrdiff_t(pitches.size() / 2), pitches.end());
    return pitches[pitches.size() / 2];
}

class FliteVoiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A folder that could not be created stops the test before anything is written.
        ASSERT_TRUE(m_Dir.isValid());
        // Events are wired before any text is spoken, so no start is missed.
        m_Voice.SetEvents(m_Log.Events());
    }

    QString Path(const QString &Name) const { return m_Dir.filePath(Name); }

    // Opens a stream on Name and makes it the voice's output. The fixture keeps it until the
    // voice is gone: a test that stops early (a failed assertion) must not free a stream that the
    // voice may still be writing to.
    ISpFileStream *OpenStream(const QString &Name)
    {
        m_Streams.push_back(CreateSpFileStream());
        ISpFileStream *stream = m_Streams.back().get();
        // The format is set before Open, so the file is 22050 Hz 16-bit mono whatever the voice's
        // own rate. A failed Open is only an EXPECT: the stream is still made the output.
        stream->SetFormat(SAFT22kHz16BitMono);
        QString error;
        EXPECT_TRUE(stream->Open(Path(Name), &error)) << error.toStdString();
        m_Voice.SetOutputStream(stream);
        return stream;
    }

    // Speaks Text into the file Name and closes it; the file's full path.
    QString SpeakToFile(const QString &Text, const QString &Name)
    {
        ISpFileStream *stream = OpenStream(Name);
        // The purge drops anything left from an earlier call; closing only after the wait keeps
        // the whole text in the file, and clearing the output keeps later texts off the closed
        // stream.
        const std::uint64_t id = m_Voice.Speak(Text, kAsyncPurge);
        EXPECT_TRUE(m_Voice.WaitUntilDone(id, kWaitMs));
        QString error;
        EXPECT_TRUE(stream->Close(&error)) << error.toStdString();
        m_Voice.SetOutputStream(nullptr);
        return Path(Name);
    }

    // Every event before a later text's end has been delivered (one worker, in order).
    void Settle()
    {
        // An ASSERT here returns only from Settle, but still marks the test failed.
        const std::uint64_t id = m_Voice.Speak(QStringLiteral("done"), SVSFlagsAsync);
        ASSERT_TRUE(m_Voice.WaitUntilDone(id, kWaitMs));
    }

    QTemporaryDir m_Dir;
    TEventLog m_Log;
    std::vector<std::unique_ptr<ISpFileStream>> m_Streams;
    TFliteVoice m_Voice; // last: destroyed first, while the log, streams and folder still exist
};

TEST_F(FliteVoiceTest, EveryTextToAFileEndsExactlyOnceInOrder)
{
    // Each case writes to its own file; Flags 0 makes every Speak synchronous.
    struct TCase {
        const char *Name;
        std::vector<QString> Texts;
        std::uint32_t Flags;
    };
    const std::vector<TCase> cases = {
        {"one text", {QStringLiteral("Hello there.")}, SVSFlagsAsync},
        {"three queued", {QStringLiteral("One."), QStringLiteral("Two words."), QStringLiteral("Three short words.")}, SVSFlagsAsync},
        {"several sentences", {QStringLiteral("First sentence. Second one!\n\nA new paragraph? Yes")}, SVSFlagsAsync},
        {"nothing to say", {QStringLiteral("  \n\t ")}, SVSFlagsAsync},
        {"synchronous", {QStringLiteral("Wait for me."), QStringLiteral("And me.")}, 0},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        ISpFileStream *stream = OpenStream(QStringLiteral("%1.wav").arg(QLatin1String(c.Name)));
        std::vector<std::uint64_t> ids;
        for (const QString &text : c.Texts) {
            ids.push_back(m_Voice.Speak(text, c.Flags));
            // Without the async flag Speak returns after the text is done, so its end must already
            // be in the log.
            if (!(c.Flags & SVSFlagsAsync)) {
                EXPECT_EQ(m_Log.Count('e', ids.back()), 1) << "a synchronous text has ended when Speak returns";
            }
        }
        EXPECT_TRUE(m_Voice.WaitUntilDone(ids.back(), kWaitMs));
        // Until Settle returns, the last text's events may still be arriving.
        Settle();
        const std::vector<TEvent> all = m_Log.All();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_NE(ids[i], 0u);
            EXPECT_EQ(m_Log.Count('s', ids[i]), 1);
            EXPECT_EQ(m_Log.Count('e', ids[i]), 1);
            // A text's events lie between its start and its end, before the next text's.
            auto first = std::find_if(all.begin(), all.end(), [&](const TEvent &e) { return e.Id == ids[i]; });
            auto last = std::find_if(all.rbegin(), all.rend(), [&](const TEvent &e) { return e.Id == ids[i]; });
            ASSERT_NE(first, all.end());
            EXPECT_EQ(first->Kind, 's');
            EXPECT_EQ(last->Kind, 'e');
            if (i + 1 < ids.size()) {
                const auto next = std::find_if(all.begin(), all.end(), [&](const TEvent &e) { return e.Id == ids[i + 1]; });
                // last.base() points just past the text's final event; it must not lie after the
                // next text's first event, so two texts' events never interleave.
                EXPECT_LE(last.base(), next);
            }
        }
        // Closed before the next case opens a new stream and makes that the output.
        EXPECT_TRUE(stream->Close(nullptr));
    }
}

TEST_F(FliteVoiceTest, AnEmptyTextHasNoIdAndNoEvents)
{
    OpenStream(QStringLiteral("empty.wav"));
    // An empty text gives id 0 with or without the purge flag, and waiting on 0 returns true at
    // once; after Settle no event in the log carries 0.
    EXPECT_EQ(m_Voice.Speak(QString(), SVSFlagsAsync), 0u);
    EXPECT_EQ(m_Voice.Speak(QString(), kAsyncPurge), 0u);
    EXPECT_TRUE(m_Voice.WaitUntilDone(0, 0)) << "the caller must not wait for it";
    Settle();
    for (const TEvent &e : m_Log.All())
        EXPECT_NE(e.Id, 0u);
}

TEST_F(FliteVoiceTest, PurgeWhileSpeakingDropsTheOldTextsAndEndsTheNewOneOnce)
{
    // Forty sentences keep the text running; pausing from the first word's handler makes sure it
    // is still sounding at the purge whatever the test thread's speed.
    QString longText;
    for (int i = 0; i < 40; ++i)
        longText += QStringLiteral("This is sentence number %1 of a long message. ").arg(i);
    ISpFileStream *stream = OpenStream(QStringLiteral("purge.wav"));
    m_Log.PauseAtFirstWord(&m_Voice);
    const std::uint64_t sounding = m_Voice.Speak(longText, SVSFlagsAsync);
    const std::uint64_t queued = m_Voice.Speak(QStringLiteral("Queued behind it."), SVSFlagsAsync);
    // Waiting for the first word also means the pause has been requested.
    ASSERT_TRUE(m_Log.WaitForWord(sounding, kWaitMs));
    // The voice is paused inside the first sentence; the purge also ends the pause.
    const std::uint64_t fresh = m_Voice.Speak(QStringLiteral("The new text."), kAsyncPurge);
    // Events from here on come after the purge and must not belong to either dropped text.
    const std::size_t atPurge = m_Log.All().size();
    // A timeout of 0: both dropped texts already count as done once the purging Speak has
    // returned.
    EXPECT_TRUE(m_Voice.WaitUntilDone(sounding, 0)) << "a dropped text is over";
    EXPECT_TRUE(m_Voice.WaitUntilDone(queued, 0));
    EXPECT_TRUE(m_Voice.WaitUntilDone(fresh, kWaitMs));
    Settle();
    const std::vector<TEvent> all = m_Log.All();
    for (std::size_t i = atPurge; i < all.size(); ++i)
        EXPECT_TRUE(all[i].Id != sounding && all[i].Id != queued) << "event of a dropped text after the purge";
    // The sounding text started but never ends; the queued one never even starts.
    EXPECT_EQ(m_Log.Count('e', sounding), 0);
    EXPECT_EQ(m_Log.Count('s', queued), 0);
    EXPECT_EQ(m_Log.Count('e', queued), 0);
    EXPECT_EQ(m_Log.Count('s', fresh), 1);
    EXPECT_EQ(m_Log.Count('e', fresh), 1);
    EXPECT_TRUE(stream->Close(nullptr));
}

TEST_F(FliteVoiceTest, WordPositionsAreUtf16OffsetsIntoTheGivenText)
{
    struct TCase {
        QString Text;
        QStringList Words; // the text at each reported position, in order
        int LinePosition;           // where "line" must be reported, or -1
    };
    // A text without sentence ends is cut between words, and the offsets run on across the cuts.
    QStringList numbered;
    // 120 words with no sentence end force the text to be cut; "line" follows the joined words and
    // one space.
    for (int i = 0; i < 120; ++i)
        numbered << QStringLiteral("word%1").arg(i);
    // In the third case "line" is at 34: "One. Two three! " is 16 units, the two emoji 4, then "
    // Four, (five) " 14. In the fourth, the ellipsis and accent are one unit each, giving 17;
    // punctuation stays outside words but the apostrophe stays inside "Don’t".
    const std::vector<TCase> cases = {
        {numbered.join(u' ') + QStringLiteral(" line"), numbered + QStringList{QStringLiteral("line")}, int(numbered.join(u' ').size()) + 1},
        {QStringLiteral("a \U0001F600 b\nline"), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("line")}, 7},
        {QStringLiteral("One. Two three! \U0001F600\U0001F600 Four, (five) line"),
         {QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("three"), QStringLiteral("Four"), QStringLiteral("five"), QStringLiteral("line")},
         34},
        {QStringLiteral("Don\u2019t stop\u2026 caf\u00e9 line"), {QStringLiteral("Don\u2019t"), QStringLiteral("stop"), QStringLiteral("caf\u00e9"), QStringLiteral("line")}, 17},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Text.toStdString());
        ISpFileStream *stream = OpenStream(QStringLiteral("words.wav"));
        const std::uint64_t id = m_Voice.Speak(c.Text, kAsyncPurge);
        ASSERT_TRUE(m_Voice.WaitUntilDone(id, kWaitMs));
        QStringList spoken;
        for (const TEvent &w : m_Log.Words(id)) {
            // Cutting the text with the reported position and length recovers the word, so a wrong
            // offset or length shows up as a different word.
            spoken.push_back(c.Text.mid(w.Position, w.Length));
            if (spoken.back() == QStringLiteral("line")) {
                EXPECT_EQ(w.Position, c.LinePosition);
            }
        }
        // Joined with '|' so a mismatch prints both lists readably.
        EXPECT_EQ(spoken.join(u'|').toStdString(), c.Words.join(u'|').toStdString());
        EXPECT_TRUE(stream->Close(nullptr));
    }
}

TEST_F(FliteVoiceTest, PitchIsAppliedToEveryTextAndRateToItsLength)
{
    const QString text = QStringLiteral("The quick brown fox jumps over the lazy dog.");
    // Each SetPitch applies to the texts spoken after it.
    m_Voice.SetPitch(-10);
    const double low = MedianPitch(SpeakToFile(text, QStringLiteral("low.wav")));
    m_Voice.SetPitch(0);
    const double middle = MedianPitch(SpeakToFile(text, QStringLiteral("middle.wav")));
    m_Voice.SetPitch(10);
    const double high = MedianPitch(SpeakToFile(text, QStringLiteral("high.wav")));
    // Each text purges the one before; the pitch stays for the next.
    m_Voice.Speak(QString(), kAsyncPurge);
    const double highAgain = MedianPitch(SpeakToFile(text, QStringLiteral("high-again.wav")));
    EXPECT_EQ(m_Voice.Pitch(), 10);
    EXPECT_GT(low, 0);
    // Each step of 10 must raise the median pitch by more than 30 %.
    EXPECT_GT(middle, low * 1.3) << low << " " << middle;
    EXPECT_GT(high, middle * 1.3) << middle << " " << high;
    EXPECT_GT(highAgain, middle * 1.3) << middle << " " << highAgain;

    m_Voice.SetPitch(0);
    std::vector<qint64> frames;
    // The same text at three rates; the sample counts of the files measure its length.
    for (int rate : {-10, 0, 10}) {
        m_Voice.SetRate(rate);
        int sampleRate = 0;
        frames.push_back(qint64(ReadSamples(SpeakToFile(text, QStringLiteral("rate%1.wav").arg(rate)), &sampleRate).size()));
    }
    // Each step of 10 must more than halve the length.
    EXPECT_GT(frames[0], 2 * frames[1]);
    EXPECT_GT(frames[1], 2 * frames[2]);
    EXPECT_EQ(m_Voice.Rate(), 10);
}

TEST_F(FliteVoiceTest, WaitingRunsNoEventLoopAndAPausedTextWaits)
{
    bool ranEvent = false;
    // The queued call runs only when something processes the event loop, so ranEvent staying false
    // through the waits shows they never do.
    QMetaObject::invokeMethod(qApp, [&] { ranEvent = true; }, Qt::QueuedConnection);
    ISpFileStream *stream = OpenStream(QStringLiteral("paused.wav"));
    // Paused before speaking: the text is held, so a 300 ms wait times out with no end logged.
    m_Voice.Pause();
    const std::uint64_t id = m_Voice.Speak(QStringLiteral("Held until resumed."), SVSFlagsAsync);
    EXPECT_FALSE(m_Voice.WaitUntilDone(id, 300));
    EXPECT_EQ(m_Log.Count('e', id), 0);
    m_Voice.Resume();
    EXPECT_TRUE(m_Voice.WaitUntilDone(id, kWaitMs));
    EXPECT_EQ(m_Log.Count('e', id), 1) << "the end is delivered when the wait returns";
    EXPECT_FALSE(ranEvent) << "the wait ran the event loop";
    // Now the pending call runs, proving it had been queued all along.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ranEvent);
    EXPECT_TRUE(stream->Close(nullptr));
}

TEST(FliteVoiceLife, AVoiceDestroyedWhileSpeakingStopsWithoutEvents)
{
    // The folder, log and stream outlive the voice, which is destroyed in the inner block while
    // paused at its first word.
    QTemporaryDir dir;
    TEventLog log;
    std::unique_ptr<ISpFileStream> stream = CreateSpFileStream();
    ASSERT_TRUE(stream->Open(dir.filePath(QStringLiteral("gone.wav")), nullptr));
    std::uint64_t id;
    {
        TFliteVoice voice;
        voice.SetEvents(log.Events());
        voice.SetOutputStream(stream.get());
        log.PauseAtFirstWord(&voice);
        id = voice.Speak(QStringLiteral("A text that will not get to its end. ").repeated(20), SVSFlagsAsync);
        ASSERT_TRUE(log.WaitForWord(id, kWaitMs));
    }
    // No end arrives when the voice goes, and closing the stream afterwards adds no events.
    const std::size_t atEnd = log.All().size();
    EXPECT_EQ(log.Count('e', id), 0);
    EXPECT_TRUE(stream->Close(nullptr));
    EXPECT_EQ(log.All().size(), atEnd);
}

// ----- the speakers, as the null player on its virtual clock plays them

class FliteSpeakersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The voice is created after the clock is installed; TearDown destroys it before resetting
        // the player factory.
        m_Clock = TNullPcmClock::Install();
        m_Voice = std::make_unique<TFliteVoice>();
        m_Voice->SetEvents(m_Log.Events());
    }
    void TearDown() override
    {
        m_Voice.reset();
        SetPcmPlayerFactory({});
    }

    // Waits until the worker has queued Marks marks (the text is synthesised and written).
    bool WaitForMarks(std::size_t Marks)
    {
        // The clock gives no notification, so this polls every 5 ms for about kWaitMs.
        for (int i = 0; i < kWaitMs / 5; ++i) {
            if (m_Clock->PendingMarks() >= Marks)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Plays whatever is queued until the text has ended.
    bool PlayUntilDone(std::uint64_t Id)
    {
        for (int i = 0; i < kWaitMs / 5; ++i) {
            // RunToEnd plays everything queued; the 5 ms wait gives the worker time to write more
            // or deliver the end.
            m_Clock->RunToEnd();
            if (m_Voice->WaitUntilDone(Id, 5))
                return true;
        }
        return false;
    }

    std::shared_ptr<TNullPcmClock> m_Clock;
    TEventLog m_Log;
    std::unique_ptr<TFliteVoice> m_Voice;
};

TEST_F(FliteSpeakersTest, EventsFollowPlaybackNotSynthesis)
{
    const std::uint64_t id = m_Voice->Speak(QStringLiteral("a \U0001F600 b\nline"), SVSFlagsAsync);
    // The text is synthesised and written, but nothing is logged until the clock plays it.
    ASSERT_TRUE(WaitForMarks(5)) << "start, three words and the end";
    EXPECT_TRUE(m_Log.All().empty()) << "nothing has been heard yet";
    EXPECT_FALSE(m_Voice->WaitUntilDone(id, 50));
    // This voice writes 16000 Hz to the player.
    EXPECT_EQ(m_Clock->LastFormat().SampleRate, 16000);

    // Playing in steps: each word comes when playback reaches it, the end when all has played.
    const std::uint64_t written = m_Clock->WrittenBytes();
    std::vector<std::uint64_t> playedAtWord;
    std::size_t seen = 0;
    // In 20 ms steps, each newly logged word records how many bytes had played when it appeared,
    // so its timing follows playback.
    while (m_Log.Count('e', id) == 0 && m_Clock->QueuedBytes() > 0) {
        m_Clock->Advance(std::chrono::milliseconds(20));
        const std::vector<TEvent> words = m_Log.Words(id);
        for (; seen < words.size(); ++seen)
            playedAtWord.push_back(written - m_Clock->QueuedBytes());
    }
    m_Clock->Advance(std::chrono::milliseconds(0));
    EXPECT_EQ(m_Clock->QueuedBytes(), 0u);
    ASSERT_TRUE(m_Voice->WaitUntilDone(id, 0));
    EXPECT_EQ(m_Log.Count('e', id), 1);
    ASSERT_EQ(playedAtWord.size(), 3u);
    EXPECT_GT(playedAtWord[0], 0u) << "the first word follows the leading silence";
    EXPECT_LT(playedAtWord[0], playedAtWord[1]);
    EXPECT_LT(playedAtWord[1], playedAtWord[2]);
    const std::vector<TEvent> words = m_Log.Words(id);
    // The same offsets as with the real speakers: "line" at 7, four units long.
    EXPECT_EQ(words[2].Position, 7);
    EXPECT_EQ(words[2].Length, 4);
}

TEST_F(FliteSpeakersTest, EveryTextEndsExactlyOnce)
{
    const QStringList voices = m_Voice->VoiceTokens();
    // The index of the first 8 kHz voice; if none matches, it is voices.size().
    const int eightKilohertz = int(std::find_if(voices.begin(), voices.end(), [](const QString &v) {
                                       return v.contains(QLatin1String("8 kHz"));
                                   }) - voices.begin());
    struct TCase {
        const char *Name;
        std::vector<QString> Texts;
        int Voice; // -1: keep
    };
    const std::vector<TCase> cases = {
        {"one text", {QStringLiteral("Hello there.")}, -1},
        {"queued texts", {QStringLiteral("One."), QStringLiteral("Two words."), QStringLiteral("Three.")}, -1},
        {"nothing to say", {QStringLiteral(" \n ")}, -1},
        {"a voice at another rate", {QStringLiteral("Eight kilohertz now.")}, eightKilohertz},
        {"and back", {QStringLiteral("Sixteen again.")}, 0},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // The 8 kHz case makes the player reopen at that rate, and "and back" returns to voice 0.
        if (c.Voice >= 0) {
            ASSERT_TRUE(m_Voice->SetVoice(c.Voice));
        }
        std::vector<std::uint64_t> ids;
        for (const QString &text : c.Texts)
            ids.push_back(m_Voice->Speak(text, SVSFlagsAsync));
        ASSERT_TRUE(PlayUntilDone(ids.back()));
        // A further text played to its end, so every event of the case's texts is logged before
        // counting.
        const std::uint64_t settle = m_Voice->Speak(QStringLiteral("done"), SVSFlagsAsync);
        ASSERT_TRUE(PlayUntilDone(settle));
        for (std::uint64_t id : ids) {
            EXPECT_EQ(m_Log.Count('s', id), 1);
            EXPECT_EQ(m_Log.Count('e', id), 1);
        }
    }
    // After switching back, the player was last opened at 16000 Hz again.
    EXPECT_EQ(m_Clock->LastFormat().SampleRate, 16000);
}

TEST_F(FliteSpeakersTest, PurgeWhileSoundingSilencesTheOldTextAndEndsTheNewOnce)
{
    QString longText;
    for (int i = 0; i < 10; ++i)
        longText += QStringLiteral("Sentence %1 of a text that is still sounding. ").arg(i);
    const std::uint64_t sounding = m_Voice->Speak(longText, SVSFlagsAsync);
    const std::uint64_t queued = m_Voice->Speak(QStringLiteral("Queued."), SVSFlagsAsync);
    // With four marks queued the text is being written; 700 ms of playback makes at least one word
    // heard.
    ASSERT_TRUE(WaitForMarks(4));
    m_Clock->Advance(std::chrono::milliseconds(700));
    ASSERT_GE(m_Log.Count('w', sounding), 1) << "the text is being heard";

    const std::uint64_t fresh = m_Voice->Speak(QStringLiteral("The new text."), SVSFlagsAsync | SVSFPurgeBeforeSpeak);
    // Events from here on must not belong to the dropped texts.
    const std::size_t atPurge = m_Log.All().size();
    ASSERT_TRUE(PlayUntilDone(fresh));
    const std::uint64_t settle = m_Voice->Speak(QStringLiteral("done"), SVSFlagsAsync);
    ASSERT_TRUE(PlayUntilDone(settle));
    const std::vector<TEvent> all = m_Log.All();
    for (std::size_t i = atPurge; i < all.size(); ++i)
        EXPECT_TRUE(all[i].Id != sounding && all[i].Id != queued) << "event of a dropped text after the purge";
    EXPECT_EQ(m_Log.Count('e', sounding), 0);
    EXPECT_EQ(m_Log.Count('s', queued), 0);
    EXPECT_EQ(m_Log.Count('e', fresh), 1);
    EXPECT_EQ(m_Log.Count('e', settle), 1);
}

TEST_F(FliteSpeakersTest, PauseHoldsThePlayerAndAPurgeEndsThePause)
{
    m_Voice->Speak(QStringLiteral("Paused speech."), SVSFlagsAsync);
    // With two marks queued there is audio in the player to pause.
    ASSERT_TRUE(WaitForMarks(2));
    m_Voice->Pause();
    // The voice's pause reaches the player; a purging Speak must lift it without a Resume.
    EXPECT_TRUE(m_Clock->AnyPaused());
    m_Voice->Resume();
    EXPECT_FALSE(m_Clock->AnyPaused());
    m_Voice->Pause();
    const std::uint64_t fresh = m_Voice->Speak(QStringLiteral("After the stop."), SVSFlagsAsync | SVSFPurgeBeforeSpeak);
    EXPECT_FALSE(m_Clock->AnyPaused());
    ASSERT_TRUE(PlayUntilDone(fresh));
    EXPECT_EQ(m_Log.Count('e', fresh), 1);
}

TEST_F(FliteSpeakersTest, NoSoundServerEndsTheTextAtOnceWithAClearError)
{
    const QString reason = QStringLiteral("no sound server here");
    // Every player open fails with this reason.
    m_Clock->SetOpenError(reason);
    const std::uint64_t id = m_Voice->Speak(QStringLiteral("Nobody hears this."), SVSFlagsAsync);
    // The text still gets its start and end, and LastError reports the open failure.
    ASSERT_TRUE(m_Voice->WaitUntilDone(id, kWaitMs)) << "a missing server must not hold the text";
    EXPECT_EQ(m_Log.Count('s', id), 1);
    EXPECT_EQ(m_Log.Count('e', id), 1);
    EXPECT_EQ(m_Voice->LastError(), reason);

    // A file still works meanwhile.
    QTemporaryDir dir;
    std::unique_ptr<ISpFileStream> stream = CreateSpFileStream();
    ASSERT_TRUE(stream->Open(dir.filePath(QStringLiteral("still.wav")), nullptr));
    // With a file as output the player is not used, so the failed open does not matter.
    m_Voice->SetOutputStream(stream.get());
    const std::uint64_t toFile = m_Voice->Speak(QStringLiteral("Saved anyway."), SVSFlagsAsync);
    ASSERT_TRUE(m_Voice->WaitUntilDone(toFile, kWaitMs));
    EXPECT_TRUE(stream->Close(nullptr));
    int sampleRate = 0;
    EXPECT_FALSE(ReadSamples(dir.filePath(QStringLiteral("still.wav")), &sampleRate).empty());
    EXPECT_EQ(sampleRate, 22050); // the file format's rate, whatever the voice's
}

} // namespace
