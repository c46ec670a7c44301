#include "platform/SingleInstance.h"

#include "platform/LocalRequestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QByteArray kRequest = QByteArrayLiteral("activate\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");
const QByteArray kCrashAnswer = QByteArrayLiteral("crash\n");

// The crash windows' process answers at once or not at all; this only bounds a hung one.
constexpr int kStandInTimeoutMs = 1000;

} // namespace

TSingleInstance::TSingleInstance(const QString &Name, QObject *Parent) : QObject(Parent), FName(Name)
{
}

TSingleInstance::~TSingleInstance()
{
    if (FServer)
        FServer->Close();  // removes the socket file while the lock is still ours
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

QString TSingleInstance::CrashSocketName() const
{
    return RuntimeFolder() + QLatin1Char('/') + FName + u'-' + SessionKey() + QStringLiteral("-crash.socket");
}

pid_t TSingleInstance::HolderPid() const
{
    QFile file(LockFileName());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const long pid = file.read(32).trimmed().toLong(&ok);
    return ok && pid > 0 ? pid_t(pid) : 0;
}

void TSingleInstance::WriteHolderPid()
{
    // Read by a later copy that gets no answer, to name this one; the lock, not this number,
    // says who holds the name.
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(FLockFd, 0) != 0 || ::pwrite(FLockFd, text.constData(), size_t(text.size()), 0) != text.size())
        qWarning("Cannot write the process id into %s", qPrintable(LockFileName()));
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
    FServer = new TLocalRequestServer(kRequest, kAnswer, [this] { emit ActivateRequested(); }, this);
    // Only the lock holder gets here, so a file in the way is one a dead copy left.
    TLocalRequestServer::RemoveSocketFile(SocketName());
    // A copy that has left its event loop only ends. Events it still handles on the way (a box
    // about a failed save, a pump in a long loop) must not answer a later copy, which would then
    // end as well, while nothing brings a window up. With the socket gone (the lock stays until
    // the end) the later copy waits for the lock and starts when this copy has gone.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, FServer, [this] { FServer->Close(); });
    return FServer->Listen(SocketName());
}

bool TSingleInstance::AskHolder(qint64 TimeoutMs)
{
    // One connection for the whole wait: a holder that is stopped and goes on later finds one
    // request, not one for each second waited.
    return AskLocalServer(SocketName(), kRequest, int(std::min<qint64>(TimeoutMs, INT_MAX))) == kAnswer;
}

bool TSingleInstance::AskCrashStandIn()
{
    // No file, or nobody listening on it (a crash box that has closed): refused at once.
    if (!QFile::exists(CrashSocketName()))
        return false;
    return AskLocalServer(CrashSocketName(), kRequest, kStandInTimeoutMs) == kCrashAnswer;
}

TSingleInstance::TResult TSingleInstance::Start(int TimeoutMs)
{
    if (FFirst)
        return siFirst;
    QDeadlineTimer deadline(TimeoutMs);
    for (;;) {
        if (TryLock()) {
            FFirst = true;
            WriteHolderPid();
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
        // Another copy holds the lock. When it has crashed, its crash windows answer for it.
        if (AskCrashStandIn())
            return siCrashShowing;
        // Otherwise ask the copy itself; it may still be starting (not listening yet), or have
        // just ended (the lock is free on the next round), or not answer at all.
        if (AskHolder(std::max<qint64>(deadline.remainingTime(), 1)))
            return siHandedOver;
        if (deadline.hasExpired())
            return siNoAnswer;
        QThread::msleep(50);
    }
}

// ----- TCrashStandIn

TCrashStandIn::TCrashStandIn(const QString &Name, pid_t CrashedPid, QObject *Parent)
    : QObject(Parent), FNames(Name), FCrashedPid(CrashedPid)
{
}

TCrashStandIn::~TCrashStandIn()
{
    Stop();
}

bool TCrashStandIn::Listen()
{
    if (IsListening())
        return true;
    if (FCrashedPid <= 0 || FNames.HolderPid() != FCrashedPid)
        return false;
    if (!FServer)
        FServer = new TLocalRequestServer(kRequest, kCrashAnswer, [this] { emit RaiseRequested(); }, this);
    // Only the crash windows of the holder get here, so a file in the way is one that earlier
    // crash windows left.
    TLocalRequestServer::RemoveSocketFile(FNames.CrashSocketName());
    return FServer->Listen(FNames.CrashSocketName());
}

void TCrashStandIn::Stop()
{
    if (FServer)
        FServer->Close();  // removes the socket file: a later start asks the copy itself again
}

bool TCrashStandIn::IsListening() const
{
    return FServer && FServer->IsListening();
}
