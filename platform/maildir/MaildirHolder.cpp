#include "platform/maildir/MaildirHolder.h"

#include "platform/maildir/MaildirFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace maildir {

namespace {

// The pid of the process holding an flock on the file Fd is open on: from the kernel's list of
// locks, else from what the holder wrote into the file; 0 when unknown.
qint64 lockHolderPid(int Fd)
{
    struct stat st{};
    if (::fstat(Fd, &st) != 0)
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (locks.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters are marked "->".
        const QByteArray device = QByteArray::number(major(st.st_dev), 16).rightJustified(2, '0') + ":"
                                  + QByteArray::number(minor(st.st_dev), 16).rightJustified(2, '0') + ":"
                                  + QByteArray::number(quint64(st.st_ino));
        for (const QByteArray &line : locks.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() >= 6 && f[1] == "FLOCK" && f[5] == device) {
                const qint64 pid = f[4].toLongLong();
                if (pid > 0)
                    return pid;
            }
        }
    }
    char buf[32] = {};
    const ssize_t n = ::pread(Fd, buf, sizeof buf - 1, 0);
    const qint64 pid = n > 0 ? QByteArray(buf, int(n)).trimmed().toLongLong() : 0;
    if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) // a process of that number lives
        return pid;
    return 0;
}

// The program name of process Pid, as far as /proc tells it.
std::string programOf(qint64 Pid)
{
    const QByteArray base = "/proc/" + QByteArray::number(Pid);
    char exe[4096];
    const ssize_t n = ::readlink((base + "/exe").constData(), exe, sizeof exe - 1);
    if (n > 0) {
        QByteArray path(exe, int(n));
        if (path.endsWith(" (deleted)"))
            path.chop(10);
        return path.mid(path.lastIndexOf('/') + 1).toStdString();
    }
    return readSmallFile(base + "/comm").trimmed().toStdString();
}

} // namespace

TStoreHolder storeHolder(const QString &Root)
{
    TStoreHolder h;
    const QByteArray path = QFile::encodeName(QFileInfo(Root).absoluteFilePath()) + "/" + kLockName;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return h;
    h.Pid = lockHolderPid(fd);
    ::close(fd);
    if (h.Pid > 0)
        h.Program = programOf(h.Pid);
    return h;
}

} // namespace maildir
