#include "TestEnv.h"

#include <QDir>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testenv {
namespace {

std::string g_root;

void makeDir(const std::string &path)
{
    ::mkdir(path.c_str(), 0700);
}

} // namespace

QString homeDir()
{
    return QString::fromStdString(g_root + "/home");
}

QString dataPath(const QString &relative)
{
#ifdef VOXTRAIL_TEST_DATA
    return QStringLiteral(VOXTRAIL_TEST_DATA "/") + relative;
#else
    return relative;
#endif
}

void prepare()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/voxtrail-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    g_root = pattern;
    const std::string home = g_root + "/home";
    makeDir(home);
    makeDir(home + "/.config");
    makeDir(home + "/.cache");
    makeDir(home + "/.local");
    makeDir(home + "/.local/share");
    makeDir(g_root + "/runtime");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (g_root + "/runtime").c_str(), 1);
    ::setenv("MAILDIR", (home + "/Maildir").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Keep test runs quiet and independent of the developer's desktop: no session bus, and no
    // sound server (a beep that is not caught by a hook finds none and plays nothing). The bus
    // address refuses at once; without any, libdbus would start a bus for each X display
    // (dbus-launch), which can hang a program on a loaded machine.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + g_root + "/runtime/no-session-bus").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + g_root + "/runtime/no-sound-server").c_str(), 1);
    ::setenv("CANBERRA_DRIVER", "pulse", 1);
}

namespace {

std::vector<std::function<void()>> &startSteps()
{
    static std::vector<std::function<void()>> steps;
    return steps;
}

} // namespace

bool atStart(std::function<void()> Step)
{
    startSteps().push_back(std::move(Step));
    return true;
}

void runStartSteps()
{
    for (const auto &step : startSteps())
        step();
}

void cleanup()
{
    if (!g_root.empty() && !std::getenv("VOXTRAIL_KEEP_TEST_DIRS"))
        QDir(QString::fromStdString(g_root)).removeRecursively();
}

} // namespace testenv
