#include "applib/MessageBeep.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Removes the hook (the test main installs a quiet one) for the life of the object.
class TDefaultBeep {
public:
    TDefaultBeep() : FPrevious(SetBeepHook({})) {}
    ~TDefaultBeep() { SetBeepHook(FPrevious); }

private:
    TBeepHook FPrevious;
};

// Points the sound libraries at a sound server that does not exist (and keeps libcanberra on its
// sound-server driver, so that it does not reach a sound card by itself).
class TNoSoundServer {
public:
    TNoSoundServer() : FServer("PULSE_SERVER", "unix:/nonexistent/voxtrail-no-sound-server"), FDriver("CANBERRA_DRIVER", "pulse") {}

private:
    class TEnv {
    public:
        TEnv(const char *Name, const char *Value) : FName(Name)
        {
            if (const char *old = std::getenv(Name))
                FOld = old, FHadOld = true;
            ::setenv(Name, Value, 1);
        }
        ~TEnv()
        {
            if (FHadOld)
                ::setenv(FName, FOld.c_str(), 1);
            else
                ::unsetenv(FName);
        }

    private:
        const char *FName;
        std::string FOld;
        bool FHadOld = false;
    };
    TEnv FServer, FDriver;
};

} // namespace

TEST(MessageBeep, GoesThroughTheHookUntilItIsRemoved)
{
    std::vector<TBeepKind> heard;
    const TBeepHook outer = SetBeepHook([&heard](TBeepKind kind) { heard.push_back(kind); });
    MessageBeep();
    MessageBeep(bkError);
    const TBeepHook previous = SetBeepHook({});
    MessageBeep(); // the default sound: must not reach the removed hook
    SetBeepHook(outer);
    EXPECT_TRUE(previous);
    EXPECT_EQ(heard, (std::vector<TBeepKind>{bkDefault, bkError}));
    WaitForBeepPlayer(30s);
}

// Each kind is one of the desktop's event sounds that the freedesktop theme really has.
TEST(MessageBeep, EveryKindNamesASoundOfTheTheme)
{
    for (TBeepKind kind : {bkDefault, bkError, bkQuestion, bkWarning, bkInfo}) {
        const QString file = QStringLiteral("/usr/share/sounds/freedesktop/stereo/%1.oga")
                                 .arg(QString::fromLatin1(BeepEventId(kind)));
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
    }
}

// With no sound server the default beep returns at once, the player gives up instead of waiting
// for a server, and the next beep is tried again.
TEST(MessageBeep, WithoutASoundServerTheDefaultBeepNeitherBlocksNorHangs)
{
    TNoSoundServer noServer;
    TDefaultBeep defaultBeep;

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 20; ++i)
        MessageBeep(i % 2 ? bkError : bkDefault);
    // Only handed to the player thread: far below any time a sound takes.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(WaitForBeepPlayer(60s), boSilent);

    MessageBeep(bkWarning);
    EXPECT_EQ(WaitForBeepPlayer(60s), boSilent);

    // The generated tone alone fails as well, and does not wait for a server either.
    auto tone = std::async(std::launch::async, [] { return PlayBeepTone(); });
    ASSERT_EQ(tone.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(tone.get());
}
