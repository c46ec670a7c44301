#pragma once
// One running copy of the program per user and display. The first copy holds an exclusive lock
// (flock) on "<runtime>/<Name>-<session>.lock" for its whole life and listens on the local socket
// "<runtime>/<Name>-<session>.socket", where <runtime> is the user's private runtime folder
// ($XDG_RUNTIME_DIR, or the folder Qt makes when it is unset) and <session> names the user and
// the display (SessionKey), so a copy in another session of the same user starts on its own. A later copy finds the lock taken, connects to the socket, sends
// "activate", waits for "ok" and ends; the first copy then brings its window to the front.
//
// The lock, not the socket, says who is first: the kernel drops the lock when its process ends,
// however it ends, so a socket file left behind by a killed copy never blocks a start. The copy
// that takes the lock removes such a file and listens anew. A copy that is ending (its
// application is about to quit) stops listening, so that a later copy waits for the lock
// rather than handing over to a copy that is going away.
//
// The holder writes its process id into the lock file, so a later copy can name it when it does
// not answer (it is stopped, or hung). A crashed holder cannot answer either: while its crash box
// shows, the crash windows' process answers in its place on CrashSocketName() (TCrashStandIn),
// and a later copy asks there first, so it need not wait for an answer that cannot come.
#include <QObject>
#include <QString>

#include <sys/types.h>

class TLocalRequestServer;

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    enum TResult {
        siFirst,       // this copy holds the lock and listens
        siHandedOver,  // another copy runs and has taken the request
        siNoAnswer,    // another copy holds the lock but did not answer in time
        siCrashShowing,  // another copy holds the lock, and its crash box shows (now in front)
    };

    explicit TSingleInstance(const QString &Name, QObject *Parent = nullptr);
    ~TSingleInstance() override;  // gives the lock and the socket up

    // Takes the lock or hands over to its holder. TimeoutMs bounds the wait for the holder's
    // answer (a healthy copy answers from its event loop at once; one still starting listens
    // within moments), so a start never waits long for a copy that is stopped or hung.
    TResult Start(int TimeoutMs = kAnswerTimeoutMs);
    bool IsFirst() const { return FFirst; }
    // The process id the lock's holder wrote into the lock file; 0 when none can be read.
    pid_t HolderPid() const;

    static constexpr int kAnswerTimeoutMs = 4000;

    QString LockFileName() const;
    QString SocketName() const;
    // Where the crash windows of a crashed holder answer in its place.
    QString CrashSocketName() const;
    // The user's runtime folder (created 0700 by Qt when the variable is not set).
    static QString RuntimeFolder();
    // The user and the display of this process, as a file-name part ("uid1000-x11-_0").
    static QString SessionKey();

signals:
    // A later copy asked this one to come to the front.
    void ActivateRequested();

private:
    bool TryLock();
    void WriteHolderPid();
    bool Listen();
    bool AskHolder(qint64 TimeoutMs);
    bool AskCrashStandIn();

    QString FName;
    int FLockFd = -1;
    bool FFirst = false;
    TLocalRequestServer *FServer = nullptr;
};

// The crash windows' process of a crashed copy, standing in for it while its crash box shows:
// a later start asks here first and hears "crash" instead of waiting for the crashed copy, which
// cannot answer, and the box is asked to come to the front.
class TCrashStandIn : public QObject {
    Q_OBJECT
public:
    TCrashStandIn(const QString &Name, pid_t CrashedPid, QObject *Parent = nullptr);
    ~TCrashStandIn() override;

    // Starts answering, only when the crashed process is the copy holding the lock (a crashed
    // later copy, which was ending anyway, must not answer for the healthy first one).
    bool Listen();
    void Stop();
    bool IsListening() const;

signals:
    // A later start asked for the program: the crash windows should come to the front.
    void RaiseRequested();

private:
    TSingleInstance FNames;
    pid_t FCrashedPid;
    TLocalRequestServer *FServer = nullptr;
};
