#include "store/MonitorFolders.h"

#include "applib/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// What tells the watcher that the directory it watches went away.
constexpr std::uint32_t GoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// What a parent watched in the directory's place listens to: the directory coming (made or
// moved in) and the parent itself going.
constexpr std::uint32_t ParentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

QString NearestExistingFolder(const QString &Path)
{
    QString folder = ExcludeTrailingDelimiter(Path);
    while (!folder.isEmpty()) {
        if (QFileInfo(folder).isDir())
            return folder;
        const QString parent = ExcludeTrailingDelimiter(ExtractParentFolder(folder));
        if (parent == folder)
            break;
        folder = parent;
    }
    return QString();
}

std::uint32_t FolderChangeMask(std::uint32_t Filter)
{
    std::uint32_t mask = 0;
    if (Filter & (fcFileName | fcDirName))
        mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (Filter & (fcAttributes | fcSecurity))
        mask |= IN_ATTRIB;
    if (Filter & fcSize)
        mask |= IN_MODIFY;
    if (Filter & fcLastWrite)
        mask |= IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
    if (Filter & fcLastAccess)
        mask |= IN_ACCESS;
    if (Filter & fcCreation)
        mask |= IN_CREATE;
    return mask;
}

TMonitorFolder::TMonitorFolder(TThreadRefBase *Ref, int QuietMs, std::uint32_t Filter)
    : TExtThread(Ref, true), m_QuietMs(std::max(QuietMs, 1)), m_Filter(Filter)
{
    SetFreeOnTerminate(false);
    if (!m_Watch.open())
        m_LastError = errno;
    m_WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_WakeFd < 0)
        throw EVoxtrailError(QStringLiteral("Cannot make the folder watcher's wake-up event: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
}

TMonitorFolder::~TMonitorFolder()
{
    // Deleted directly while it may still run: stop it before its descriptors go.
    if (ThreadId() != std::this_thread::get_id()) {
        SetFreeOnTerminate(false);
        Terminate();
        WaitFor();
    }
    if (m_WakeFd >= 0)
        ::close(m_WakeFd);
}

void TMonitorFolder::SetWatchPath(const QString &Path)
{
    std::lock_guard lock(m_Mutex);
    m_Path = Path.isEmpty() ? QString() : ExcludeTrailingDelimiter(QDir::cleanPath(QFileInfo(Path).absoluteFilePath()));
    m_LastError = 0;
    ArmLocked();
}

bool TMonitorFolder::ArmLocked()
{
    const QString before = m_Watched;
    const int oldWd = m_Wd;
    m_Wd = -1;
    m_Watched.clear();
    if (!m_Path.isEmpty()) {
        // Walk up until a directory can be watched: one that is removed between the look and
        // the watch only sends us one level further up.
        QString folder = m_Path;
        while (!folder.isEmpty()) {
            const bool target = folder == m_Path;
            const std::uint32_t mask = target ? FolderChangeMask(m_Filter) | GoneMask | IN_ONLYDIR : ParentMask;
            const int wd = m_Watch.add(QFile::encodeName(folder), mask);
            if (wd >= 0) {
                m_Wd = wd;
                m_Watched = folder;
                break;
            }
            m_LastError = errno;
            if (errno != ENOENT && errno != ENOTDIR)
                break; // no permission, no watches left: nothing to wait from
            const QString parent = NearestExistingFolder(ExcludeTrailingDelimiter(ExtractParentFolder(folder)));
            if (parent == folder)
                break;
            folder = parent;
        }
    }
    // The same directory watched again keeps its descriptor, which must stay.
    if (oldWd >= 0 && oldWd != m_Wd)
        m_Watch.remove(oldWd);
    return m_Watched != before || m_Wd != oldWd;
}

QString TMonitorFolder::WatchPath() const
{
    std::lock_guard lock(m_Mutex);
    return m_Path;
}

QString TMonitorFolder::WatchedPath() const
{
    std::lock_guard lock(m_Mutex);
    return m_Watched;
}

bool TMonitorFolder::WatchingPath() const
{
    std::lock_guard lock(m_Mutex);
    return !m_Path.isEmpty() && m_Watched == m_Path;
}

int TMonitorFolder::LastError() const
{
    std::lock_guard lock(m_Mutex);
    return m_LastError;
}

void TMonitorFolder::RequestWatchAction(TWatchAction Action)
{
    if (Finished() || Terminated())
        return;
    {
        std::lock_guard lock(m_Mutex);
        m_Action = std::max(m_Action, int(Action));
    }
    Wake();
}

void TMonitorFolder::Terminate()
{
    TExtThread::Terminate();
    Wake();
}

void TMonitorFolder::Wake()
{
    const std::uint64_t one = 1;
    // A full counter already wakes the watcher: nothing is lost when the write fails.
    [[maybe_unused]] const ssize_t written = ::write(m_WakeFd, &one, sizeof one);
}

void TMonitorFolder::Report(int Action)
{
    try {
        if (Action >= waPathChange) {
            if (OnPathChange)
                OnPathChange(this);
        } else if (Action == waFolderChange) {
            if (OnFolderChange)
                OnFolderChange(this);
        }
    } catch (const EBreakThread &) {
        throw;
    } catch (...) {
        QueueException(std::current_exception());
    }
}

void TMonitorFolder::ReadWatchEvents(bool &Changed, bool &Moved)
{
    const std::vector<TWatchEvent> events = m_Watch.read();
    std::lock_guard lock(m_Mutex);
    const bool target = !m_Path.isEmpty() && m_Watched == m_Path;
    bool rearm = false;
    for (const TWatchEvent &event : events) {
        if (event.Mask & IN_Q_OVERFLOW) {
            Changed = true; // events were lost: look again
            continue;
        }
        if (event.Wd != m_Wd || m_Wd < 0)
            continue; // a watch given up before
        if (event.Mask & GoneMask) {
            rearm = true;
            Moved = true; // the watch is gone: whatever comes now is another directory
        } else if (target) {
            Changed = true;
        } else {
            rearm = true; // something came in the parent: maybe the directory waited for
        }
    }
    if (rearm && ArmLocked())
        Moved = true;
}

void TMonitorFolder::DoExecute()
{
    const auto quiet = std::chrono::milliseconds(m_QuietMs);
    bool pending = false;
    TClock::time_point firstChange;
    TClock::time_point lastChange;
    while (!Terminated()) {
        int timeoutMs = -1;
        if (pending) {
            const TClock::time_point now = TClock::now();
            const auto due = std::min(lastChange + quiet, firstChange + quiet * MaxQuietPeriods);
            timeoutMs = int(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
        }
        pollfd fds[2] = {{m_WakeFd, POLLIN, 0}, {m_Watch.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, m_Watch.fd() >= 0 ? 2 : 1, timeoutMs);
        if (Terminated())
            break;
        if (ready < 0) {
            if (errno != EINTR) {
                std::lock_guard lock(m_Mutex);
                m_LastError = errno;
            }
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_WakeFd, &count, sizeof count);
            int action;
            {
                std::lock_guard lock(m_Mutex);
                action = m_Action;
                m_Action = waNone;
            }
            if (action != waNone) {
                // Whatever was pending is seen by the look the action takes.
                pending = false;
                Report(action);
            }
        }
        if (fds[1].revents & POLLIN) {
            bool changed = false;
            bool moved = false;
            ReadWatchEvents(changed, moved);
            if (moved) {
                // The contents of a directory that went tell nothing any more; the owner looks
                // at the directory watched now.
                pending = false;
                Report(waPathChange);
            } else if (changed) {
                const TClock::time_point now = TClock::now();
                if (!pending)
                    firstChange = now;
                lastChange = now;
                pending = true;
            }
        }
        if (pending) {
            const TClock::time_point now = TClock::now();
            if (now >= lastChange + quiet || now >= firstChange + quiet * MaxQuietPeriods) {
                pending = false;
                Report(waFolderChange);
            }
        }
    }
}
