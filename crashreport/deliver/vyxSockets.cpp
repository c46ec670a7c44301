/*
 * A TCP client whose every wait is bounded, used by the mail and upload code. Sockets are
 * non-blocking and waited on with poll() until a deadline, and each step's deadline is capped by
 * the whole send's deadline, which Connect fixes. Connect resolves the host with its own bound,
 * then tries each address in turn. StartTls wraps the open descriptor in OpenSSL, loaded at run
 * time. From then on SendText and Receive go through the TLS session instead of send/recv. Close
 * frees the session, then the context, then the descriptor, and Connect calls it first, so one
 * object can be connected again.
 */
#include "crashreport/deliver/vyxSockets.h"

#include "crashreport/deliver/vyxLookup.h"
#include "crashreport/deliver/vyxTlsLibrary.h"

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

namespace vyx {

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds left before Deadline, rounded up (0 when it has passed): a wait for them ends
// at the deadline, not a moment before it.
int MsLeft(TClock::time_point Deadline)
{
    // Rounding up keeps a wait from ending early: with 1.2 ms left this gives 2. With the deadline
    // already passed it gives 0, so poll only checks and returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for Events on Fd until Deadline; false on timeout or error. A signal does not shorten
// the wait.
bool WaitFor(int Fd, short Events, TClock::time_point Deadline)
{
    for (;;) {
        pollfd p{Fd, Events, 0};
        // The time left is computed again on each pass, so retrying after EINTR never waits past
        // Deadline. Any returned event counts, including an error or hang-up, and the caller's
        // next call finds the error.
        const int n = poll(&p, 1, MsLeft(Deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

int ConnectOne(const addrinfo &Address, TClock::time_point Deadline)
{
    // With SOCK_NONBLOCK, connect returns EINPROGRESS instead of blocking. SOCK_CLOEXEC keeps the
    // socket out of programs started later.
    const int fd = socket(Address.ai_family, Address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          Address.ai_protocol);
    if (fd < 0)
        return -1;
    if (connect(fd, Address.ai_addr, Address.ai_addrlen) == 0)
        return fd;
    // A non-blocking connect is over when the socket becomes writable; SO_ERROR then tells whether
    // it succeeded.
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

TClock::time_point SendDeadline(const TSocketTimeouts &Timeouts)
{
    // For example, SendMs 60000 with no SendStart gives now plus 60 s, so every connection without
    // a start is a send of its own.
    return Timeouts.SendStart.value_or(TClock::now()) + std::chrono::milliseconds(Timeouts.SendMs);
}

std::string SendBoundText(const TSocketTimeouts &Timeouts)
{
    // Rounds up: 1500 ms gives "2 seconds", 1000 gives "1 second".
    const int seconds = (Timeouts.SendMs + 999) / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

TSocketConnection::~TSocketConnection()
{
    Close();
}

bool TSocketConnection::Connect(const std::string &Host, uint16_t Port, const TSocketTimeouts &Timeouts)
{
    // Any earlier connection and its TLS state go first, so the object can be reused.
    Close();
    FTimeouts = Timeouts;
    FSendDeadline = SendDeadline(Timeouts);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The lookup has the connection's bound of its own: a resolver that does not answer costs
    // no more than a server that does not.
    const TAddressList list = LookUpAddresses(Host, std::to_string(Port), hints, StepDeadline(Timeouts.ConnectMs));
    if (!list)
        return false;
    // A fresh bound after the lookup: with ConnectMs 15000 and a lookup that took 4 s, connecting
    // still gets 15 s, unless the send's deadline comes sooner.
    const auto deadline = StepDeadline(Timeouts.ConnectMs);
    // Every address shares that one deadline, so a first address that hangs can use it all. The
    // loop stops at the first descriptor that connects.
    for (addrinfo *a = list.get(); a && FFd < 0 && MsLeft(deadline) > 0; a = a->ai_next)
        FFd = ConnectOne(*a, deadline);
    return FFd >= 0;
}

bool TSocketConnection::OutOfTime() const
{
    return TClock::now() >= FSendDeadline;
}

TClock::time_point TSocketConnection::StepDeadline(int Ms) const
{
    // For example, ReplyMs 7000 with 3 s of the send left gives a deadline 3 s away.
    return std::min(TClock::now() + std::chrono::milliseconds(Ms), FSendDeadline);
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
        // An IPv4-mapped address (::ffff:a.b.c.d) keeps its IPv4 part in bytes 12 to 15, so byte
        // 12 is that address's first byte.
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

namespace {

bool IsNumericAddress(const std::string &Host)
{
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, Host.c_str(), &a4) == 1 || inet_pton(AF_INET6, Host.c_str(), &a6) == 1;
}

std::string TlsFailure(const TTlsLibrary &Tls, ssl_st *Ssl, int Error, bool TimedOut)
{
    // The checks go from the most specific reason to the least: a timeout, then a refused
    // certificate, then OpenSSL's queued error, then the peer closing.
    if (TimedOut)
        return "the TLS handshake timed out";
    const long verify = Tls.SSL_get_verify_result(Ssl);
    if (verify != X509_V_OK)
        return std::string("the server's certificate was refused: ") + Tls.X509_verify_cert_error_string(verify);
    const unsigned long queued = Tls.ERR_get_error();
    if (queued != 0) {
        char text[256];
        Tls.ERR_error_string_n(queued, text, sizeof text);
        return std::string("the TLS handshake failed: ") + text;
    }
    if (Error == SSL_ERROR_SYSCALL || Error == SSL_ERROR_ZERO_RETURN)
        return "the server closed the connection during the TLS handshake (does it speak TLS?)";
    return "the TLS handshake failed (error " + std::to_string(Error) + ")";
}

} // namespace

// An operation that wants to read or write waits for the socket; false when it failed for good
// or the wait ran out.
bool TSocketConnection::WaitForTls(int Result, TClock::time_point Deadline)
{
    // Only a session that wants to read or write is waited for; every other SSL error ends the
    // operation.
    switch (FTls->SSL_get_error(FSsl, Result)) {
    case SSL_ERROR_WANT_READ: return WaitFor(FFd, POLLIN, Deadline);
    case SSL_ERROR_WANT_WRITE: return WaitFor(FFd, POLLOUT, Deadline);
    default: return false;
    }
}

bool TSocketConnection::StartTls(const std::string &ServerName, const std::string &CaFile, std::string &Error)
{
    if (FFd < 0) {
        Error = "not connected";
        return false;
    }
    // Loading the library counts against the connect bound, like the handshake.
    const TTlsLibrary *tls = TlsLibrary(StepDeadline(FTimeouts.ConnectMs), Error);
    if (!tls) {
        Close();
        return false;
    }
    FTls = tls;
    FCtx = tls->SSL_CTX_new(tls->TLS_client_method());
    if (!FCtx) {
        Error = "TLS is not available";
        Close();
        return false;
    }
    // Versions below TLS 1.2 are refused.
    tls->SSL_CTX_ctrl(FCtx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    tls->SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, nullptr);
    // An empty CaFile means the system's default store.
    const bool trusted = CaFile.empty() ? tls->SSL_CTX_set_default_verify_paths(FCtx) == 1
                                        : tls->SSL_CTX_load_verify_locations(FCtx, CaFile.c_str(), nullptr) == 1;
    FSsl = trusted ? tls->SSL_new(FCtx) : nullptr;
    if (!FSsl) {
        Error = trusted ? "TLS is not available" : "the certificate authorities could not be read from " + CaFile;
        Close();
        return false;
    }
    X509_VERIFY_PARAM *check = tls->SSL_get0_param(FSsl);
    // A numeric address is checked as an IP with no server name sent, since SNI carries only host
    // names. A name is sent as SNI and must match the certificate.
    if (IsNumericAddress(ServerName)) {
        tls->X509_VERIFY_PARAM_set1_ip_asc(check, ServerName.c_str());
    } else {
        tls->SSL_ctrl(FSsl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char *>(ServerName.c_str()));
        tls->X509_VERIFY_PARAM_set1_host(check, ServerName.c_str(), 0);
    }
    tls->SSL_set_fd(FSsl, FFd);
    // Clearing the error queue makes sure TlsFailure reads only errors of this handshake.
    tls->ERR_clear_error();
    // One deadline covers every round of the handshake.
    const auto deadline = StepDeadline(FTimeouts.ConnectMs);
    for (;;) {
        const int result = tls->SSL_connect(FSsl);
        if (result == 1)
            return true;
        const int error = tls->SSL_get_error(FSsl, result);
        if (!WaitForTls(result, deadline)) {
            // A wait that ran out after WANT_READ or WANT_WRITE counts as a timeout; any other
            // error is a failure with its own reason.
            const bool timedOut = (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE);
            Error = TlsFailure(*tls, FSsl, error, timedOut);
            Close();
            return false;
        }
    }
}

bool TSocketConnection::SendText(std::string_view Data)
{
    // Once the send's time is up, nothing more goes out, even when room is free.
    if (OutOfTime())
        return false;
    // Over TLS this loop sends everything, so the plain loop below is skipped. Each wait gets a
    // fresh ReplyMs bound.
    while (!Data.empty() && FSsl) {
        size_t written = 0;
        const int result = FTls->SSL_write_ex(FSsl, Data.data(), Data.size(), &written);
        if (result == 1) {
            Data.remove_prefix(written);
            continue;
        }
        if (!WaitForTls(result, StepDeadline(FTimeouts.ReplyMs)))
            return false;
    }
    while (!Data.empty()) {
        if (FFd < 0)
            return false;
        // MSG_NOSIGNAL makes a peer that has closed return an error (EPIPE) instead of raising
        // SIGPIPE on the process.
        const ssize_t n = send(FFd, Data.data(), Data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            Data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const auto deadline = StepDeadline(FTimeouts.ReplyMs);
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(FFd, POLLOUT, deadline))
            return false;
    }
    return true;
}

bool TSocketConnection::Receive(std::string &Out, size_t MaxBytes)
{
    if (FFd < 0 || OutOfTime())
        return false;
    // Unlike SendText, one deadline covers the whole call, however many retries it takes.
    const auto deadline = StepDeadline(FTimeouts.ReplyMs);
    while (FSsl) {
        char buffer[4096];
        size_t got = 0;
        // At most 4096 bytes per call, even when MaxBytes is larger.
        const int result = FTls->SSL_read_ex(FSsl, buffer, std::min(sizeof buffer, MaxBytes), &got);
        if (result == 1) {
            Out.append(buffer, got);
            return true;
        }
        if (!WaitForTls(result, deadline))
            return false;
    }
    for (;;) {
        if (!WaitFor(FFd, POLLIN, deadline))
            return false;
        char buffer[4096];
        const ssize_t n = recv(FFd, buffer, std::min(sizeof buffer, MaxBytes), 0);
        if (n > 0) {
            Out.append(buffer, static_cast<size_t>(n));
            return true;
        }
        // A return of 0 means the peer ended the stream; EINTR and EAGAIN just wait again.
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
    }
}

void TSocketConnection::Close()
{
    if (FSsl) {
        FTls->SSL_shutdown(FSsl); // one try: the peer's answer is not waited for
        FTls->SSL_free(FSsl);
        FSsl = nullptr;
    }
    if (FCtx) {
        FTls->SSL_CTX_free(FCtx);
        FCtx = nullptr;
    }
    if (FFd >= 0)
        close(FFd);
    FFd = -1;
}

bool IsLoopbackHost(std::string_view Host)
{
    if (Host == "localhost" || Host == "::1")
        return true;
    in_addr a{};
    const std::string text(Host);
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

} // namespace vyx
