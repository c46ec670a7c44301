#pragma once
// A watcher of one directory on a thread of its own (TMonitorFolder): it tells its owner when
// the directory's contents changed, once things have been quiet for a while (so a program
// writing a file in many steps, or several files at once, gives one notice), and when the
// directory it watches changed: the directory went away (the watch falls back to the nearest
// existing parent, so that it sees the directory come back) or came back.
//
// Threads: the events run on the watcher's thread. SetWatchPath and RequestWatchAction may be
// called on any thread (also from inside the events).
#include "applib/ExtThreads.h"
#include "platform/MaildirWatch.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

// The kinds of change a watch reports, one bit each.
enum TFolderChange : std::uint32_t {
    fcFileName = 0x1,   // a file made, removed or renamed
    fcDirName = 0x2,    // a sub-directory made, removed or renamed
    fcAttributes = 0x4, // permissions, owner, times set
    fcSize = 0x8,       // a file written
    fcLastWrite = 0x10, // a file written or its times set
    fcLastAccess = 0x20,
    fcCreation = 0x40,
    fcSecurity = 0x100,
};
constexpr std::uint32_t DefaultFolderChangeFilter = fcFileName | fcDirName | fcSize | fcLastWrite;

// The nearest existing directory at or above the absolute Path, without a trailing delimiter;
// empty when none.
QString NearestExistingFolder(const QString &Path);

// The inotify events that report the changes of Filter in a watched directory.
std::uint32_t FolderChangeMask(std::uint32_t Filter);

class TMonitorFolder : public TExtThread
{
public:
    // The requested actions; a larger one includes the smaller.
    enum TWatchAction : int { waNone = 0, waFolderChange = 1, waPathChange = 2 };
    static constexpr int DefaultQuietMs = 300;
    // A directory that never stays quiet still gets a notice after this many quiet times.
    static constexpr int MaxQuietPeriods = 10;

    // Made suspended, so that the events can be set before Start; FreeThread(Ref, true) stops
    // and frees it (it never frees itself). QuietMs: the quiet time before a change is told.
    TMonitorFolder(TThreadRefBase *Ref, int QuietMs = DefaultQuietMs,
                   std::uint32_t Filter = DefaultFolderChangeFilter);
    ~TMonitorFolder() override;

    // The contents of the directory changed (after the quiet time). Watcher thread.
    std::function<void(TMonitorFolder *Sender)> OnFolderChange;
    // The directory watched changed (WatchedPath tells which one it is now), or a path change
    // was requested. Watcher thread.
    std::function<void(TMonitorFolder *Sender)> OnPathChange;

    // Watches Path from now on (empty: nothing). A directory that does not exist is waited for
    // from its nearest existing parent. LastError is cleared, or set when no watch could be had.
    void SetWatchPath(const QString &Path);
    // The directory asked for, and the directory watched now (Path itself, a parent of it while
    // it does not exist, empty when nothing could be watched).
    QString WatchPath() const;
    QString WatchedPath() const;
    // Whether the directory asked for is the one watched now.
    bool WatchingPath() const;
    // The system's error number of the last failed watch or wait; 0 when none.
    int LastError() const;
    int QuietMs() const { return m_QuietMs; }

    // Asks the watcher to fire the event of Action (the larger of two requests wins) as soon as
    // it can; nothing once the watcher stops.
    void RequestWatchAction(TWatchAction Action);

    // Also wakes the watcher, so that it notices at once.
    void Terminate() override;

protected:
    void DoExecute() override;

private:
    // Under m_Mutex: watches m_Path, or its nearest existing parent; true when the directory
    // watched is another one than before.
    bool ArmLocked();
    void Wake();
    // Fires the event of Action; an error of the event goes to the main thread's error queue
    // and the watch goes on.
    void Report(int Action);
    // Reads what inotify queued: Changed when the contents changed, Moved when the directory
    // watched changed (it went, or the one waited for came).
    void ReadWatchEvents(bool &Changed, bool &Moved);

    const int m_QuietMs;
    const std::uint32_t m_Filter;
    TMaildirWatch m_Watch;
    int m_WakeFd = -1; // eventfd: the auto-reset wake-up event

    mutable std::mutex m_Mutex; // guards what follows
    QString m_Path;
    QString m_Watched;
    int m_Wd = -1;
    int m_LastError = 0;
    int m_Action = waNone;
};
