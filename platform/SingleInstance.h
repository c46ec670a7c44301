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
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    enum TResult {
        siFirst,       // this copy holds the lock and listens
        siHandedOver,  // another copy runs and has taken the request
        siNoAnswer,    // another copy holds the lock but did not answer in time
    };

    explicit TSingleInstance(const QString &Name, QObject *Parent = nullptr);
    ~TSingleInstance() override;  // gives the lock and the socket up

    // Takes the lock or hands over to its holder. TimeoutMs bounds the wait for a copy that holds
    // the lock but is still starting (not listening yet).
    TResult Start(int TimeoutMs = 5000);
    bool IsFirst() const { return FFirst; }

    QString LockFileName() const;
    QString SocketName() const;
    // The user's runtime folder (created 0700 by Qt when the variable is not set).
    static QString RuntimeFolder();
    // The user and the display of this process, as a file-name part ("uid1000-x11-_0").
    static QString SessionKey();

signals:
    // A later copy asked this one to come to the front.
    void ActivateRequested();

private:
    bool TryLock();
    bool Listen();
    bool AskHolder(int TimeoutMs);
    void Serve(QLocalSocket *Socket);

    QString FName;
    int FLockFd = -1;
    bool FFirst = false;
    QLocalServer *FServer = nullptr;
};
