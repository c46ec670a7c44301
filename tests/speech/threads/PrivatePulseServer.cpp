#include "PrivatePulseServer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>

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
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    FProcess = std::make_unique<QProcess>();
    FProcess->setProcessEnvironment(env);
    FProcess->setProcessChannelMode(QProcess::MergedChannels);
    FProcess->setStandardOutputFile(FDir.path() + QStringLiteral("/server.log"));
    FProcess->start(Program(), {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                                QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                                QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-target=stderr"),
                                QStringLiteral("-L"), QStringLiteral("module-null-sink"), QStringLiteral("-L"),
                                QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1")
                                    .arg(SocketPath())});
    if (!FProcess->waitForStarted(10000)) {
        *Error = QStringLiteral("pulseaudio did not start: ") + FProcess->errorString();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!QFileInfo::exists(SocketPath())) {
        if (FProcess->state() == QProcess::NotRunning || std::chrono::steady_clock::now() > deadline) {
            *Error = QStringLiteral("pulseaudio made no socket: ") + Log();
            return false;
        }
        QThread::msleep(20);
    }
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
    if (FProcess && FProcess->state() != QProcess::NotRunning) {
        FProcess->terminate();
        if (!FProcess->waitForFinished(5000)) {
            FProcess->kill();
            FProcess->waitForFinished(5000);
        }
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
