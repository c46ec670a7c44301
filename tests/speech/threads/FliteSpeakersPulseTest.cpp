// A Flite voice speaking through the real speakers' player to a private sound server.
#include "PrivatePulseServer.h"

#include "applib/GlobStrings.h"
#include "speech/FliteVoices.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

using namespace sapi5;

namespace {

// Collects word positions and end ids from the voice's callbacks, which may run on a thread other
// than the test's, so each handler takes Lock before touching the vectors.
struct TEndLog {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::uint64_t> Ends;
    std::vector<std::pair<std::uint64_t, int>> Words; // id, position

    TVoiceEvents Events()
    {
        // The start handler is left empty and the word length is ignored: only (id, position) per
        // word and each ended id are kept.
        return {{},
                [this](std::uint64_t Id, int Position, int) {
                    std::lock_guard<std::mutex> lock(Lock);
                    Words.emplace_back(Id, Position);
                },
                [this](std::uint64_t Id) {
                    std::lock_guard<std::mutex> lock(Lock);
                    Ends.push_back(Id);
                    Changed.notify_all();
                }};
    }
};

TEST(FliteSpeakersPulse, RealTextsPlayToTheirEndOnceEachAlsoAcrossSampleRates)
{
    // An empty program path means there is no sound server to start, so the test is skipped rather
    // than failed.
    if (TPrivatePulseServer::Program().isEmpty())
        GTEST_SKIP() << "pulseaudio is not installed";
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    TPrivatePulseServer server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    TEndLog log;
    std::vector<std::uint64_t> ids;
    {
        // The voice lives only in this block, so it is destroyed before the log is read below and
        // no callback can still be running then.
        TFliteVoice voice;
        voice.SetEvents(log.Events());
        const QStringList voices = voice.VoiceTokens();
        ids.push_back(voice.Speak(QStringLiteral("a \U0001F600 b\nline"), SVSFlagsAsync));
        // The 8 kHz voice makes the player play out and reopen at its rate, then back.
        for (int i = 0; i < voices.size(); ++i) {
            if (voices[i].contains(QLatin1String("8 kHz"))) {
                ASSERT_TRUE(voice.SetVoice(i));
            }
        }
        ids.push_back(voice.Speak(QStringLiteral("Lower rate."), SVSFlagsAsync));
        ASSERT_TRUE(voice.SetVoice(0));
        ids.push_back(voice.Speak(QStringLiteral("Back again."), SVSFlagsAsync));
        // Each wait allows up to 60000 ms; on failure the private server's log is printed to show
        // what the player saw.
        for (std::uint64_t id : ids)
            ASSERT_TRUE(voice.WaitUntilDone(id, 60000)) << server.Log().toStdString();
        EXPECT_TRUE(voice.LastError().isEmpty()) << voice.LastError().toStdString();
    }
    std::lock_guard<std::mutex> lock(log.Lock);
    // Ends must equal ids exactly: every text ended once, in the order it was spoken, including
    // across the two rate changes.
    EXPECT_EQ(log.Ends, ids);
    std::vector<int> first;
    for (const auto &[id, position] : log.Words)
        if (id == ids[0])
            first.push_back(position);
    // The emoji is two UTF-16 units and yields no word: "a" is at 0, then space, emoji (2 and 3),
    // space, so "b" is at 5, and after the newline "line" is at 7.
    EXPECT_EQ(first, (std::vector<int>{0, 5, 7}));
}

} // namespace
