#pragma once
// One-line requests between copies of the program over a local (Unix domain) socket: a server
// answers each request line it knows with a fixed answer, and a client asks with a bound on the
// whole exchange. Plain sockets under the event loop's notifiers, so that every start does not
// load a network library for the one exchange a later copy makes.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

class TLocalRequestServer : public QObject {
    Q_OBJECT
public:
    // Request (one line, its '\n' included) gets Answer on every connection that sends it, and
    // Asked runs after the answer went out; any other line only closes the connection.
    TLocalRequestServer(QByteArray Request, QByteArray Answer, std::function<void()> Asked, QObject *Parent = nullptr);
    ~TLocalRequestServer() override;  // closes as Close does

    // Listens on Path, a socket file readable and writable by the user alone. A file in the way
    // is the caller's to remove first (RemoveSocketFile).
    bool Listen(const QString &Path);
    bool IsListening() const { return FFd >= 0; }
    // Stops listening and removes the socket file; connections being served are dropped.
    void Close();

    static void RemoveSocketFile(const QString &Path);

private:
    void AcceptAll();

    QByteArray FRequest, FAnswer;
    std::function<void()> FAsked;
    int FFd = -1;
    QString FPath;
    QSocketNotifier *FNotifier = nullptr;
};

// Connects to the server at Path, sends Request and returns the answer line ('\n' included;
// what came when the time ran out, or '' when nothing could be asked). TimeoutMs bounds the whole
// exchange; a path nobody listens on fails at once.
QByteArray AskLocalServer(const QString &Path, const QByteArray &Request, int TimeoutMs);
