/*
 * A small TCP client whose waits all go through poll() with a deadline, so no call blocks past its
 * bound. Connect resolves the host and tries each address with a non-blocking socket under one
 * shared deadline, keeping the first that connects in FFd and the timeouts in FTimeouts. SendText
 * and Receive then use that descriptor, each wait bounded by the reply timeout. FFd is -1 whenever
 * no connection is open, and every method checks it first.
 */
#include "vyxSockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds left before Deadline (0 when it has passed).
int MsLeft(TClock::time_point Deadline)
{
    // The cast truncates, so 0.9 ms left gives 0, and poll() then returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for Events on Fd until Deadline; false on timeout or error. A signal does not shorten
// the wait.
bool WaitFor(int Fd, short Events, TClock::time_point Deadline)
{
    // After EINTR the remaining time is worked out again from the same deadline, so repeated
    // signals never stretch the wait past it.
    for (;;) {
        pollfd p{Fd, Events, 0};
        const int n = poll(&p, 1, MsLeft(Deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// Returns a connected descriptor or -1. A non-blocking connect usually fails with EINPROGRESS;
// once the socket becomes writable, SO_ERROR holds the real outcome.
int ConnectOne(const addrinfo &Address, TClock::time_point Deadline)
{
    const int fd = socket(Address.ai_family, Address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          Address.ai_protocol);
    if (fd < 0)
        return -1;
    if (connect(fd, Address.ai_addr, Address.ai_addrlen) == 0)
        return fd;
    if (errno == EINPROGRESS && WaitFor(fd, POLLOUT, Deadline)) {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            return fd;
    }
    close(fd);
    return -1;
}

} // namespace

TSocketConnection::~TSocketConnection()
{
    Close();
}

bool TSocketConnection::Connect(const std::string &Host, uint16_t Port, const TSocketTimeouts &Timeouts)
{
    // Closing first keeps a reused object from leaking its old descriptor; the timeouts are kept
    // for the later sends and receives.
    Close();
    FTimeouts = Timeouts;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(Port);
    // On failure getaddrinfo leaves list empty, so nothing needs freeing on this path.
    if (Host.empty() || getaddrinfo(Host.c_str(), service.c_str(), &hints, &list) != 0)
        return false;
    // One deadline covers every address: with ConnectMs 15000, if the first address uses 12 s the
    // next gets only the remaining 3 s.
    const auto deadline = TClock::now() + std::chrono::milliseconds(Timeouts.ConnectMs);
    for (addrinfo *a = list; a && FFd < 0 && MsLeft(deadline) > 0; a = a->ai_next)
        FFd = ConnectOne(*a, deadline);
    freeaddrinfo(list);
    return FFd >= 0;
}

bool TSocketConnection::PeerIsLoopback() const
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (FFd < 0 || getpeername(FFd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return false;
    if (peer.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(peer);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(peer);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr))
            return true;
        // An IPv4-mapped address (::ffff:a.b.c.d) holds the IPv4 address in bytes 12 to 15, so
        // byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool TSocketConnection::SendText(std::string_view Data)
{
    while (!Data.empty()) {
        if (FFd < 0)
            return false;
        // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE, which would
        // end the process.
        const ssize_t n = send(FFd, Data.data(), Data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            Data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A new deadline is set for each stall, so ReplyMs bounds each wait for room, not the
        // whole send.
        const auto deadline = TClock::now() + std::chrono::milliseconds(FTimeouts.ReplyMs);
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(FFd, POLLOUT, deadline))
            return false;
    }
    return true;
}

bool TSocketConnection::Receive(std::string &Out, size_t MaxBytes)
{
    if (FFd < 0)
        return false;
    // A single deadline covers the whole call. It returns after the first chunk arrives, at most
    // min(4096, MaxBytes) bytes, so callers loop for more.
    const auto deadline = TClock::now() + std::chrono::milliseconds(FTimeouts.ReplyMs);
    for (;;) {
        if (!WaitFor(FFd, POLLIN, deadline))
            return false;
        char buffer[4096];
        const ssize_t n = recv(FFd, buffer, std::min(sizeof buffer, MaxBytes), 0);
        if (n > 0) {
            Out.append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
    }
}

void TSocketConnection::Close()
{
    if (FFd >= 0)
        close(FFd);
    // Resetting to -1 lets Close run again, for example from the destructor after an explicit
    // Close.
    FFd = -1;
}

bool IsLoopbackHost(std::string_view Host)
{
    // Only these literal spellings count; other names or IPv6 forms are not resolved here.
    if (Host == "localhost" || Host == "::1")
        return true;
    in_addr a{};
    const std::string text(Host);
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}
