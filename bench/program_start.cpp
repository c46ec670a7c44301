// The program's start as a user meets it, from exec, side by side in one run with its peers:
// - exec to the first frame of the program's window, beside a bare QMainWindow program
//   (bench/peers/bare_main_window.cpp) of the same size started the same way;
// - exec to all rows of the folder shown (the program's VOXTRAIL_TEST_LOG line "listed": the
//   load handed over, every row in the list and the view holding the count), on a first open
//   (the store's index removed) and on a later open, beside the mblaze pipeline sorting the
//   same folder by subject (`mlist DIR | mblaze-sort -s | mscan`, which keeps no index).
// The first frame is seen on the X server: from the window's MapNotify, a few rows of the screen
// across the window are read until they differ from what the screen showed before the start
// (Qt's windows have no background of their own, so that is the first thing painted).
//
//   bench_program_start ROOT [--rounds N] [--bus private|refused|autolaunch] [--program PATH]
//                                                            (needs DISPLAY: xvfb-run -a ...)
//
// --program starts another build of the program (an older one, to compare) in place of the one
// built beside the bench.
//
// Both programs meet the same session bus, as programs of a desktop session do (its bus is
// always there). By default the bench starts a private bus (dbus-daemon --session) once for the
// whole run and ends it at its end. Without any address libdbus would launch a bus for the X
// display from the first program's first accessible event (forking dbus-launch, which starts a
// dbus-daemon and leaves it running), and the start that happened to come first would pay for
// it: "--bus autolaunch" measures that; "--bus refused" gives an address that refuses at once.
//
// ROOT is a Maildir whose Inbox the program shows at its start (bench_maildir_corpus makes one).
// Each start runs in a fresh HOME; the program is ended by SIGTERM after each. Prints every
// round, then the medians with their ratios, the CPU time of the program's runs (user and
// system, from exec to its end) and the load average.
#include "bench/LoadAverage.h"
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using TClock = std::chrono::steady_clock;

double msSince(TClock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

double median(std::vector<double> Values)
{
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    const size_t n = Values.size();
    return n % 2 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

bool run(const std::string &Command)
{
    return std::system(Command.c_str()) == 0;
}

// The X server's screen, read row by row.
class TScreen
{
public:
    bool open()
    {
        int number = 0;
        m_c = xcb_connect(nullptr, &number);
        if (xcb_connection_has_error(m_c))
            return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < number; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
        m_width = it.data->width_in_pixels;
        m_height = it.data->height_in_pixels;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_c);
        return true;
    }
    ~TScreen()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }

    // The screen as it is now (the rows compared with later).
    void takeBefore() { m_before = rows(0, m_height, 0, m_width); }
    void dropEvents()
    {
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c))
            std::free(e);
    }
    // A top-level window mapped since the last look (not an override-redirect one, a popup),
    // with its place on the screen; nothing when none was.
    struct TWindow {
        int X = 0, Y = 0, Width = 0, Height = 0;
    };
    std::optional<TWindow> mappedWindow()
    {
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
            std::optional<TWindow> found;
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(e);
                if (!map->override_redirect)
                    found = placeOf(map->window);
            }
            std::free(e);
            if (found && found->Width > 50 && found->Height > 50)
                return found;
        }
        return std::nullopt;
    }
    // Whether any of three rows across W differs from the screen before.
    bool paintedIn(const TWindow &W)
    {
        for (int k = 1; k <= 3; ++k) {
            const int y = std::clamp(W.Y + W.Height * k / 4, 0, m_height - 1);
            const int x = std::clamp(W.X, 0, m_width - 1);
            const int width = std::min(W.Width, m_width - x);
            const std::vector<std::uint8_t> now = rows(y, 1, x, width);
            const size_t bpp = now.size() / size_t(std::max(1, width));
            const size_t stride = m_before.size() / size_t(m_height);
            if (now.size() != size_t(width) * bpp)
                continue;
            if (std::memcmp(now.data(), m_before.data() + size_t(y) * stride + size_t(x) * bpp, now.size()) != 0)
                return true;
        }
        return false;
    }

private:
    std::optional<TWindow> placeOf(xcb_window_t Window)
    {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, Window), nullptr);
        xcb_translate_coordinates_reply_t *t =
            xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, Window, m_root, 0, 0), nullptr);
        std::optional<TWindow> out;
        if (g && t)
            out = TWindow{t->dst_x, t->dst_y, g->width, g->height};
        std::free(g);
        std::free(t);
        return out;
    }
    std::vector<std::uint8_t> rows(int Y, int Count, int X, int Width)
    {
        xcb_get_image_reply_t *r = xcb_get_image_reply(
            m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, std::int16_t(X), std::int16_t(Y),
                               std::uint16_t(Width), std::uint16_t(Count), ~0u),
            nullptr);
        std::vector<std::uint8_t> out;
        if (r) {
            const std::uint8_t *data = xcb_get_image_data(r);
            out.assign(data, data + xcb_get_image_data_length(r));
            std::free(r);
        }
        return out;
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
    int m_width = 0, m_height = 0;
    std::vector<std::uint8_t> m_before;
};

// The CPU time (ms) the process Pid's threads have run so far, from the scheduler's figures
// (nanoseconds, unlike the clock ticks of /proc/PID/stat).
double cpuRunMs(pid_t Pid)
{
    const std::string tasks = "/proc/" + std::to_string(Pid) + "/task";
    double ns = 0;
    if (DIR *dir = ::opendir(tasks.c_str())) {
        while (const dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
            double run = 0;
            if (in >> run)
                ns += run;
        }
        ::closedir(dir);
    }
    return ns / 1e6;
}

struct TStart {
    double FrameMs = 0;  // exec to the first frame (0: none came)
    double FrameCpuMs = 0; // the CPU time its threads had taken by then: a busy machine does not stretch it
    double ListedMs = 0; // exec to the "listed" line (0: none came)
    double CpuMs = 0;    // the process's user and system time over its whole run
    int Rows = 0;
    int Width = 0, Height = 0;
};

// The session bus both programs are started with: its address ("" for none, libdbus then
// launches one for the display itself).
class TSessionBus
{
public:
    // Starts a private bus; false when none could be started.
    bool startPrivate()
    {
        FILE *out = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
        if (!out)
            return false;
        char line[1024];
        if (std::fgets(line, sizeof line, out))
            m_address = trimmed(line);
        if (std::fgets(line, sizeof line, out))
            m_pid = pid_t(std::atoi(line));
        const bool ok = ::pclose(out) == 0 && !m_address.empty() && m_pid > 0;
        if (!ok)
            stop();
        return ok;
    }
    void refuseAt(const std::string &Path) { m_address = "unix:path=" + Path; }
    ~TSessionBus() { stop(); }
    const std::string &address() const { return m_address; }

private:
    static std::string trimmed(std::string Text)
    {
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
            Text.pop_back();
        return Text;
    }
    void stop()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
        m_pid = 0;
    }
    std::string m_address;
    pid_t m_pid = 0;
};

// A fresh HOME with its XDG folders, and the environment of a start in it.
std::vector<std::string> startEnvironment(const std::string &Home, const std::string &Root, const std::string &Log,
                                          const std::string &BusAddress)
{
    run("rm -rf '" + Home + "' && mkdir -p '" + Home + "/.config' '" + Home + "/.cache' '" + Home
        + "/.local/share' '" + Home + "/runtime' && chmod 700 '" + Home + "/runtime'");
    std::vector<std::string> env;
    const auto replaced = [](const std::string &Var) {
        for (const char *name : {"HOME=", "XDG_", "MAILDIR=", "QT_QPA_PLATFORM=", "VOXTRAIL_", "DBUS_SESSION_BUS_ADDRESS=",
                                 "AT_SPI_BUS_ADDRESS=", "WAYLAND_DISPLAY="})
            if (Var.rfind(name, 0) == 0)
                return true;
        return false;
    };
    for (char **e = environ; *e; ++e)
        if (!replaced(*e))
            env.emplace_back(*e);
    env.push_back("HOME=" + Home);
    env.push_back("XDG_CONFIG_HOME=" + Home + "/.config");
    env.push_back("XDG_CACHE_HOME=" + Home + "/.cache");
    env.push_back("XDG_DATA_HOME=" + Home + "/.local/share");
    env.push_back("XDG_RUNTIME_DIR=" + Home + "/runtime");
    env.push_back("MAILDIR=" + Root);
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("VOXTRAIL_TEST_LOG=" + Log);
    if (!BusAddress.empty())
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + BusAddress);
    return env;
}

// The "listed" line's rows, when the log holds one.
std::optional<int> listedRows(const std::string &Log)
{
    std::ifstream in(Log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("listed\t", 0) == 0)
            return std::atoi(line.c_str() + line.rfind('\t') + 1);
    return std::nullopt;
}

// Starts Argv, waits for its first frame (and, with Log, for its rows listed), ends it.
TStart startOnce(TScreen &Screen, std::vector<std::string> Argv, const std::vector<std::string> &Env,
                 const std::string &Log)
{
    TStart s;
    Screen.takeBefore();
    Screen.dropEvents();
    std::vector<char *> argv, envp;
    for (std::string &a : Argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = Env;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const TClock::time_point start = TClock::now();
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return s;
    }
    std::optional<TScreen::TWindow> window;
    bool ended = false;
    int status = 0;
    while (msSince(start) < 120'000) {
        if (!window)
            window = Screen.mappedWindow();
        if (window && !s.FrameMs && Screen.paintedIn(*window)) {
            s.FrameMs = msSince(start);
            s.FrameCpuMs = cpuRunMs(pid);
            s.Width = window->Width;
            s.Height = window->Height;
        }
        if (!Log.empty() && !s.ListedMs)
            if (const std::optional<int> rows = listedRows(Log)) {
                s.ListedMs = msSince(start);
                s.Rows = *rows;
            }
        if (s.FrameMs && (Log.empty() || s.ListedMs))
            break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            std::fprintf(stderr, "%s ended early (status %d)\n", argv[0], status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!ended) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) != pid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    return s;
}

double childrenCpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double mblazeMs(const std::string &Dir)
{
    const TClock::time_point start = TClock::now();
    run("mlist '" + Dir + "' | mblaze-sort -s | mscan > /dev/null 2>&1");
    return msSince(start);
}

void removeIndex(const std::string &Root)
{
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        std::remove((Root + "/voxtrail-index.sqlite3" + suffix).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    std::string root;
    int rounds = 3;
    std::string bus = "private";
    std::string program = VOXTRAIL_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc)
            bus = argv[++i];
        else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = argv[++i];
        else
            root = argv[i];
    }
    if (root.empty() || !std::getenv("DISPLAY") || (bus != "private" && bus != "refused" && bus != "autolaunch")) {
        std::fprintf(stderr, "usage: %s ROOT [--rounds N] [--bus private|refused|autolaunch] [--program PATH]   (with DISPLAY set: xvfb-run -a %s ROOT)\n",
                     argv[0], argv[0]);
        return 2;
    }
    if (root[0] != '/') {
        char cwd[4096];
        root = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + root;
    }
    TScreen screen;
    if (!screen.open()) {
        std::fprintf(stderr, "cannot reach the X server\n");
        return 2;
    }
    char work[] = "/tmp/voxtrail-start-XXXXXX";
    if (!::mkdtemp(work))
        return 2;
    const std::string home = std::string(work) + "/home", log = std::string(work) + "/log";
    TSessionBus sessionBus;
    if (bus == "private" && !sessionBus.startPrivate()) {
        std::fprintf(stderr, "cannot start a session bus (dbus-daemon --session)\n");
        run(std::string("rm -rf '") + work + "'");
        return 2;
    }
    if (bus == "refused")
        sessionBus.refuseAt(std::string(work) + "/no-session-bus");
    std::printf("program: %s\n", program.c_str());
    std::printf("session bus: %s\n", bus == "private"      ? ("a private bus for the run, " + sessionBus.address()).c_str()
                                     : bus == "refused" ? ("an address that refuses at once, " + sessionBus.address()).c_str()
                                                        : "none given (libdbus launches one for the display)");

    std::printf("%-6s %-6s %10s %10s %7s %10s %10s %7s %10s %10s %7s %9s %6s %s\n", "round", "open", "frame ms", "bare ms",
                "ratio", "frame cpu", "bare cpu", "ratio", "rows ms", "mblaze ms", "ratio", "cpu ms", "load",
                "rows, window size");
    std::printf("(frame cpu: the CPU time of the process's threads from exec to its first frame)\n");
    std::vector<double> frames[2], bares, listed[2], peers, frameCpu[2], bareCpu;
    std::vector<double> cpu[2];
    for (int round = 1; round <= rounds; ++round) {
        for (bool first : {true, false}) {
            if (first)
                removeIndex(root);
            const double load = loadAverage();
            std::remove(log.c_str());
            const double cpuBefore = childrenCpuMs();
            const TStart ours = startOnce(screen, {program}, startEnvironment(home, root, log, sessionBus.address()), log);
            const double cpuMs = childrenCpuMs() - cpuBefore;
            const TStart bare =
                startOnce(screen, {BARE_WINDOW_PROGRAM, std::to_string(std::max(ours.Width, 100)), std::to_string(std::max(ours.Height, 100))},
                          startEnvironment(home, root, log, sessionBus.address()), std::string());
            const double peer = mblazeMs(root);
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            std::printf("%-6d %-6s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f %9.1f %6.1f %d, %dx%d\n",
                        round, first ? "first" : "later", ours.FrameMs, bare.FrameMs, ratio(ours.FrameMs, bare.FrameMs),
                        ours.FrameCpuMs, bare.FrameCpuMs, ratio(ours.FrameCpuMs, bare.FrameCpuMs), ours.ListedMs, peer,
                        ratio(ours.ListedMs, peer), cpuMs, load, ours.Rows, ours.Width, ours.Height);
            frameCpu[first].push_back(ours.FrameCpuMs);
            bareCpu.push_back(bare.FrameCpuMs);
            std::fflush(stdout);
            frames[first].push_back(ours.FrameMs);
            listed[first].push_back(ours.ListedMs);
            cpu[first].push_back(cpuMs);
            bares.push_back(bare.FrameMs);
            peers.push_back(peer);
        }
    }
    const double bare = median(bares), peer = median(peers);
    std::printf("\nmedians of %d rounds (load %.1f now)\n", rounds, loadAverage());
    std::printf("exec to first frame: first open %.1f ms, later open %.1f ms; bare QMainWindow %.1f ms; ratios %.2f, %.2f\n",
                median(frames[1]), median(frames[0]), bare, median(frames[1]) / bare, median(frames[0]) / bare);
    const double bareCpuMs = median(bareCpu);
    std::printf("CPU to first frame: first open %.1f ms, later open %.1f ms; bare QMainWindow %.1f ms; ratios %.2f, %.2f\n",
                median(frameCpu[1]), median(frameCpu[0]), bareCpuMs, median(frameCpu[1]) / bareCpuMs,
                median(frameCpu[0]) / bareCpuMs);
    std::printf("exec to all rows: first open %.1f ms, later open %.1f ms; mblaze pipeline (subject) %.1f ms; ratios "
                "%.2f, %.2f\n",
                median(listed[1]), median(listed[0]), peer, median(listed[1]) / peer, median(listed[0]) / peer);
    std::printf("program CPU (user + system, whole run to its end): first open %.1f ms, later open %.1f ms\n",
                median(cpu[1]), median(cpu[0]));
    run(std::string("rm -rf '") + work + "'");
    return 0;
}
