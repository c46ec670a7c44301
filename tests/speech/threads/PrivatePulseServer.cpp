/*
 * Runs a private PulseAudio server for tests and points PULSE_SERVER at it for the server's
 * lifetime. Start gives the server its own home and runtime folders under the temporary folder,
 * spawns it with its output in server.log, and polls for the socket. Only once the socket exists
 * does Start save PULSE_SERVER and replace it. The destructor first restores the variable, then
 * stops the process with SIGTERM, falling back to SIGKILL after five seconds. TNoPulseServer only
 * saves and replaces the variable, pointing it at a path in its own empty folder.
 */
#include "PrivatePulseServer.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

namespace {

// Whether Pid is still running (reaps it when it has ended).
bool Running(pid_t Pid)
{
    // With WNOHANG, waitpid returns 0 while the child still runs; any other result (the reaped
    // pid, or -1 once it is already reaped) counts as ended.
    int status = 0;
    return waitpid(Pid, &status, WNOHANG) == 0;
}

} // namespace

bool TPrivatePulseServer::Start(QString *Error)
{
    if (!FDir.isValid()) {
        *Error = QStringLiteral("no temporary folder");
        return false;
    }
    QDir(FDir.path()).mkpath(QStringLiteral("home"));
    QDir(FDir.path()).mkpath(QStringLiteral("runtime"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), FDir.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), FDir.path() + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), FDir.path() + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), FDir.path() + QStringLiteral("/home"));
    // The child gets no PULSE_SERVER, whatever this process has set.
    env.remove(QStringLiteral("PULSE_SERVER"));
    // No session bus, and none started for it (an address that refuses at once).
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + FDir.path() + QStringLiteral("/runtime/no-session-bus"));
    // The server is no test program: keep the sanitizers' preloads and options away from it.
    env.remove(QStringLiteral("LD_PRELOAD"));

    const QStringList args = {Program(), QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                              QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                              QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-target=stderr"),
                              QStringLiteral("-L"), QStringLiteral("module-null-sink"), QStringLiteral("-L"),
                              QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(SocketPath())};
    // argv and envp hold pointers into argBytes and envBytes, so those vectors must stay alive
    // until posix_spawn has run. They are filled completely before any pointer is taken, so no
    // reallocation moves the data afterwards.
    std::vector<QByteArray> argBytes, envBytes;
    for (const QString &a : args)
        argBytes.push_back(a.toLocal8Bit());
    for (const QString &e : env.toStringList())
        envBytes.push_back(e.toLocal8Bit());
    std::vector<char *> argv, envp;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const QByteArray logName = (FDir.path() + QStringLiteral("/server.log")).toLocal8Bit();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 goes to the log and descriptor 2 is duplicated from it, so the stderr logging
    // lands in server.log. Standard input reads /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, logName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        FPid = -1;
        *Error = QStringLiteral("pulseaudio did not start: ") + QString::fromLocal8Bit(strerror(spawned));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms for up to 60 s; a server that has already exited is caught by Running and
    // reported with its log.
    while (!QFileInfo::exists(SocketPath())) {
        if (!Running(FPid) || std::chrono::steady_clock::now() > deadline) {
            *Error = QStringLiteral("pulseaudio made no socket: ") + Log();
            return false;
        }
        QThread::msleep(20);
    }
    // PULSE_SERVER changes only after the socket exists, so a failed Start leaves it untouched and
    // FEnvSet stays false.
    FHadOldServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    FOldServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + SocketPath()).toUtf8());
    FEnvSet = true;
    return true;
}

TPrivatePulseServer::~TPrivatePulseServer()
{
    if (FEnvSet) {
        if (FHadOldServer)
            qputenv("PULSE_SERVER", FOldServer);
        else
            qunsetenv("PULSE_SERVER");
    }
    // FPid is -1 when the spawn never happened or failed.
    if (FPid <= 0 || !Running(FPid))
        return;
    kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // After SIGTERM this polls every 10 ms; past five seconds it sends SIGKILL and reaps with a
    // blocking waitpid.
    while (Running(FPid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
            return;
        }
        QThread::msleep(10);
    }
}

QString TPrivatePulseServer::Log() const
{
    QFile file(FDir.path() + QStringLiteral("/server.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

TNoPulseServer::TNoPulseServer()
{
    // Saves the previous state so the destructor can restore the old value or unset it.
    FHadOldServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    FOldServer = qgetenv("PULSE_SERVER");
    // An explicit server also keeps the library from starting one of its own.
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + FDir.path() + QStringLiteral("/none")).toUtf8());
}

TNoPulseServer::~TNoPulseServer()
{
    if (FHadOldServer)
        qputenv("PULSE_SERVER", FOldServer);
    else
        qunsetenv("PULSE_SERVER");
}
