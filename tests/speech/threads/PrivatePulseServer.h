#pragma once
// A sound server of the test's own: PulseAudio with only a null sink and a native-protocol
// socket in a temporary folder, so tests play real streams without a sound card and never
// touch the user's server. While it runs, PULSE_SERVER points this process at it. It is started
// with posix_spawn rather than a fork of this (threaded, possibly sanitized) test process.
#include <QByteArray>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

class TPrivatePulseServer
{
public:
    // The program, empty when PulseAudio is not installed.
    static QString Program() { return QStandardPaths::findExecutable(QStringLiteral("pulseaudio")); }

    // Starts the server and waits for its socket; false with Error when it did not come up.
    bool Start(QString *Error);
    ~TPrivatePulseServer();

    QString SocketPath() const { return FDir.path() + QStringLiteral("/native"); }
    QString Log() const;

private:
    QTemporaryDir FDir;
    pid_t FPid = -1;
    QByteArray FOldServer;
    bool FHadOldServer = false;
    bool FEnvSet = false;
};

// Points PULSE_SERVER at a socket nobody listens on for its lifetime (a missing sound server).
class TNoPulseServer
{
public:
    TNoPulseServer();
    ~TNoPulseServer();

private:
    QTemporaryDir FDir;
    QByteArray FOldServer;
    bool FHadOldServer = false;
};
