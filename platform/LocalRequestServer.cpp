#include "platform/LocalRequestServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// No request line is longer: a peer that sends more without a line end is dropped.
constexpr qsizetype kMaxRequest = 256;
// An answer line is short; more than this is no answer of ours.
constexpr qsizetype kMaxAnswer = 16;

bool SocketAddress(const QString &Path, sockaddr_un &Address)
{
    const QByteArray path = QFile::encodeName(Path);
    std::memset(&Address, 0, sizeof Address);
    Address.sun_family = AF_UNIX;
    if (path.isEmpty() || size_t(path.size()) >= sizeof Address.sun_path)
        return false;
    std::memcpy(Address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

// Waits for Events on Fd until Deadline; false when the time ran out or the wait failed.
bool WaitFor(int Fd, short Events, const QDeadlineTimer &Deadline)
{
    for (;;) {
        pollfd p{Fd, Events, 0};
        const int n = ::poll(&p, 1, int(std::max<qint64>(Deadline.remainingTime(), 0)));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// One accepted connection: reads a request line and answers it, then goes.
class TRequestConnection : public QObject
{
public:
    TRequestConnection(int Fd, const QByteArray &Request, const QByteArray &Answer, std::function<void()> Asked,
                       QObject *Parent)
        : QObject(Parent), FFd(Fd), FRequest(Request), FAnswer(Answer), FAsked(std::move(Asked)),
          FNotifier(new QSocketNotifier(Fd, QSocketNotifier::Read, this))
    {
        connect(FNotifier, &QSocketNotifier::activated, this, [this] { ReadSome(); });
    }
    ~TRequestConnection() override { Finish(); }

    // Closes the connection now; the object goes from the event loop.
    void Done()
    {
        Finish();
        deleteLater();
    }

private:
    void ReadSome()
    {
        char buffer[kMaxRequest];
        const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            Done();
            return;
        }
        FLine.append(buffer, n);
        const qsizetype end = FLine.indexOf('\n');
        if (end < 0) {
            if (FLine.size() > kMaxRequest)
                Done();
            return;
        }
        const bool asked = FLine.left(end + 1) == FRequest;
        if (asked)
            (void)!::send(FFd, FAnswer.constData(), size_t(FAnswer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        Done();
        // Last: what the request sets going may take the server and this connection with it.
        if (asked && FAsked) {
            const std::function<void()> toldAsked = FAsked;
            toldAsked();
        }
    }
    void Finish()
    {
        if (FFd < 0)
            return;
        FNotifier->setEnabled(false);
        ::close(FFd);
        FFd = -1;
    }
    int FFd;
    QByteArray FRequest, FAnswer, FLine;
    std::function<void()> FAsked;
    QSocketNotifier *FNotifier;
};

} // namespace

TLocalRequestServer::TLocalRequestServer(QByteArray Request, QByteArray Answer, std::function<void()> Asked,
                                         QObject *Parent)
    : QObject(Parent), FRequest(std::move(Request)), FAnswer(std::move(Answer)), FAsked(std::move(Asked))
{
}

TLocalRequestServer::~TLocalRequestServer()
{
    Close();
}

void TLocalRequestServer::RemoveSocketFile(const QString &Path)
{
    ::unlink(QFile::encodeName(Path).constData());
}

bool TLocalRequestServer::Listen(const QString &Path)
{
    Close();
    sockaddr_un address;
    if (!SocketAddress(Path, address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Bound under a umask that lets nobody else in, so that the file is never open to others.
    const mode_t mask = ::umask(S_IRWXG | S_IRWXO | S_IXUSR);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::listen(fd, 16) != 0) {
        if (bound)
            RemoveSocketFile(Path);
        ::close(fd);
        return false;
    }
    FFd = fd;
    FPath = Path;
    FNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { AcceptAll(); });
    return true;
}

void TLocalRequestServer::AcceptAll()
{
    for (;;) {
        const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN: none left
        }
        new TRequestConnection(fd, FRequest, FAnswer, FAsked, this);
    }
}

void TLocalRequestServer::Close()
{
    if (FFd < 0)
        return;
    delete FNotifier;
    FNotifier = nullptr;
    ::close(FFd);
    FFd = -1;
    RemoveSocketFile(FPath);
    FPath.clear();
    // Connections being served go with the server.
    const QObjectList connections = children();
    for (QObject *child : connections)
        if (auto *connection = dynamic_cast<TRequestConnection *>(child))
            connection->Done();
}

QByteArray AskLocalServer(const QString &Path, const QByteArray &Request, int TimeoutMs)
{
    const QDeadlineTimer deadline(std::max(TimeoutMs, 1));
    sockaddr_un address;
    if (!SocketAddress(Path, address))
        return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    // A full backlog (a server busy starting) refuses for the moment: try again until the time
    // is up. Nobody listening refuses for good.
    bool connected = false;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            connected = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || deadline.hasExpired())
            break;
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, int(std::min<qint64>(10, std::max<qint64>(deadline.remainingTime(), 0))));
    }
    QByteArray answer;
    if (connected) {
        QByteArray rest = Request;
        while (!rest.isEmpty()) {
            const ssize_t n = ::send(fd, rest.constData(), size_t(rest.size()), MSG_NOSIGNAL);
            if (n > 0) {
                rest.remove(0, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(fd, POLLOUT, deadline))
                break;
        }
        while (rest.isEmpty() && !answer.endsWith('\n') && answer.size() < kMaxAnswer) {
            char buffer[kMaxAnswer];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answer.append(buffer, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(fd, POLLIN, deadline))
                break;
        }
    }
    ::close(fd);
    return answer;
}
