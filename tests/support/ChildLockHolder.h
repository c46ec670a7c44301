#pragma once
// A second process that holds an flock on a file: for tests of what a program does when another
// process holds its store or settings. The child is killed when the object goes.
#include <QByteArray>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testenv {

class TChildLockHolder
{
public:
    // Forks a child that takes the lock on Path and holds it for HoldMs (or until killed);
    // returns once the child holds it. pid() is -1 when that failed.
    TChildLockHolder(const QByteArray &Path, int HoldMs)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0) { // only calls that are safe after a fork from here on
            ::close(ready[0]);
            const int fd = ::open(Path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            const char c = 'x';
            (void)!::write(ready[1], &c, 1);
            const timespec hold{HoldMs / 1000, long(HoldMs % 1000) * 1'000'000L};
            ::nanosleep(&hold, nullptr);
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        const bool locked = pid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        m_pid = pid;
        if (!locked)
            stop();
    }
    ~TChildLockHolder() { stop(); }
    TChildLockHolder(const TChildLockHolder &) = delete;
    TChildLockHolder &operator=(const TChildLockHolder &) = delete;

    pid_t pid() const { return m_pid; }
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace testenv
