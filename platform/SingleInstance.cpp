#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QByteArray kRequest = QByteArrayLiteral("activate\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

} // namespace

TSingleInstance::TSingleInstance(const QString &Name, QObject *Parent) : QObject(Parent), FName(Name)
{
}

TSingleInstance::~TSingleInstance()
{
    if (FServer)
        FServer->close();  // removes the socket file while the lock is still ours
    // The lock file stays: removing it could let two copies lock two different files.
    if (FLockFd >= 0)
        ::close(FLockFd);
}

QString TSingleInstance::RuntimeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString TSingleInstance::SessionKey()
{
    // The display the program shows on: a Wayland socket when Qt will use Wayland, else the X
    // display. Two sessions of one user (two displays, or a nested one) each run their own copy.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    QByteArray display;
    if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && (platform.isEmpty() || platform.startsWith("wayland")))
        display = "wayland-" + qgetenv("WAYLAND_DISPLAY");
    else if (qEnvironmentVariableIsSet("DISPLAY"))
        display = "x11-" + qgetenv("DISPLAY");
    else
        display = "nodisplay";
    // ":0" and ":0.0" are one display; the screen is not part of the session.
    if (display.startsWith("x11-")) {
        const int colon = display.lastIndexOf(':');
        const int dot = display.indexOf('.', colon);
        if (colon >= 0 && dot > colon)
            display.truncate(dot);
    }
    QString key = QStringLiteral("uid%1-").arg(::getuid());
    for (const char c : display)
        key += (QChar::fromLatin1(c).isLetterOrNumber() || c == '-') ? QChar::fromLatin1(c) : QLatin1Char('_');
    return key;
}

QString TSingleInstance::LockFileName() const
{
    return RuntimeFolder() + QLatin1Char('/') + FName + u'-' + SessionKey() + QStringLiteral(".lock");
}

QString TSingleInstance::SocketName() const
{
    return RuntimeFolder() + QLatin1Char('/') + FName + u'-' + SessionKey() + QStringLiteral(".socket");
}

bool TSingleInstance::TryLock()
{
    if (FLockFd < 0) {
        const QByteArray path = QFile::encodeName(LockFileName());
        FLockFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FLockFd < 0)
            return false;
    }
    int rc;
    do {
        rc = ::flock(FLockFd, LOCK_EX | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

bool TSingleInstance::Listen()
{
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the lock holder gets here, so a file in the way is one a dead copy left.
    QLocalServer::removeServer(SocketName());
    connect(FServer, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = FServer->nextPendingConnection())
            Serve(socket);
    });
    // A copy that has left its event loop only ends. Events it still handles on the way (a box
    // about a failed save, a pump in a long loop) must not answer a later copy, which would then
    // end as well, while nothing brings a window up. With the socket gone (the lock stays until
    // the end) the later copy waits for the lock and starts when this copy has gone.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, FServer, [this] { FServer->close(); });
    return FServer->listen(SocketName());
}

void TSingleInstance::Serve(QLocalSocket *Socket)
{
    connect(Socket, &QLocalSocket::disconnected, Socket, &QObject::deleteLater);
    connect(Socket, &QLocalSocket::readyRead, this, [this, Socket] {
        if (!Socket->canReadLine()) {
            if (Socket->bytesAvailable() > 256)  // no request is that long
                Socket->abort();
            return;
        }
        const QByteArray line = Socket->readLine(256);
        if (line == kRequest) {
            Socket->write(kAnswer);
            Socket->flush();
            emit ActivateRequested();
        }
        Socket->disconnectFromServer();
    });
}

bool TSingleInstance::AskHolder(int TimeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(SocketName());
    if (!socket.waitForConnected(TimeoutMs))
        return false;
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(TimeoutMs))
        return false;
    QByteArray answer;
    QDeadlineTimer deadline(TimeoutMs);
    while (!answer.endsWith('\n') && answer.size() < 16) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        answer += socket.readAll();
    }
    return answer == kAnswer;
}

TSingleInstance::TResult TSingleInstance::Start(int TimeoutMs)
{
    if (FFirst)
        return siFirst;
    QDeadlineTimer deadline(TimeoutMs);
    for (;;) {
        if (TryLock()) {
            FFirst = true;
            if (!Listen())
                qWarning("Cannot listen on %s: later copies of the program will not find this one",
                         qPrintable(SocketName()));
            return siFirst;
        }
        if (FLockFd < 0) {
            // No lock file can be made (no runtime folder): do not keep the program from starting.
            qWarning("Cannot create %s: the program cannot check for another running copy", qPrintable(LockFileName()));
            FFirst = true;
            return siFirst;
        }
        // Another copy holds the lock. It may still be starting, or have just ended: ask it, and
        // try the lock again until the time is up.
        const int wait = int(std::min<qint64>(deadline.remainingTime(), 1000));
        if (AskHolder(std::max(wait, 1)))
            return siHandedOver;
        if (deadline.hasExpired())
            return siNoAnswer;
        QThread::msleep(50);
    }
}
