#pragma once
// The reporter's own TCP client for mail and upload: blocking-free sockets waited on with
// poll(), so that no wait lasts longer than its bound (a crashed program must end even when a
// server stops answering). No Qt, no exceptions: failures are false or -1.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace vyx {

struct TTlsLibrary;

// How long a transfer waits: for the connection, for each answer of the peer, and for the whole
// send. Tests make them short.
struct TSocketTimeouts
{
    TSocketTimeouts(int Connect = 15000, int Reply = 7000, int Send = 60000)
        : ConnectMs(Connect), ReplyMs(Reply), SendMs(Send)
    {
    }
    int ConnectMs;
    int ReplyMs;
    // The whole send (its lookups, connections and answers together): a server that answers a
    // byte at a time, each within ReplyMs, must still not keep a crashed program from ending.
    int SendMs;
    // When the send began. Unset, each connection is a send of its own and begins when it is
    // made; a send that makes several connections sets it once.
    std::optional<std::chrono::steady_clock::time_point> SendStart;
};

// The moment the send of Timeouts must be over (SendMs after its start, or after now when it
// names no start).
std::chrono::steady_clock::time_point SendDeadline(const TSocketTimeouts &Timeouts);
// "60 seconds": the whole send's bound, as a failure's reason names it.
std::string SendBoundText(const TSocketTimeouts &Timeouts);

// An open connection; closed by its destructor.
class TSocketConnection
{
public:
    TSocketConnection() = default;
    ~TSocketConnection();
    TSocketConnection(const TSocketConnection &) = delete;
    TSocketConnection &operator=(const TSocketConnection &) = delete;

    // Connects to Host (a numeric address or a name) at Port within Timeouts.ConnectMs. The
    // addresses of a name are tried in order.
    bool Connect(const std::string &Host, uint16_t Port, const TSocketTimeouts &Timeouts);
    bool IsOpen() const { return FFd >= 0; }
    // True once the whole send's time is up: every wait ends there, and nothing more goes.
    bool OutOfTime() const;
    // True when the peer is this machine (127.0.0.0/8 or ::1): only there may credentials
    // travel without encryption.
    bool PeerIsLoopback() const;
    // Turns the open connection into TLS (1.2 or later) with ServerName: the peer's certificate
    // must be valid for that name (or address) and signed by an authority of CaFile or, when
    // CaFile is '', of the system's store (SSL_CERT_FILE and SSL_CERT_DIR may name others).
    // OpenSSL is loaded by the first call (see vyxTlsLibrary.h), within the connect timeout like
    // the handshake, which waits the connect timeout at most. False with Error saying why; the
    // connection is then closed (nothing goes on in clear).
    bool StartTls(const std::string &ServerName, const std::string &CaFile, std::string &Error);
    bool IsTls() const { return FSsl != nullptr; }
    // Sends all of Data; each wait for room is bounded by the reply timeout (and nothing is sent
    // once the send's time is up).
    bool SendText(std::string_view Data);
    // Appends what arrives within the reply timeout (and before the send's end) to Out; false
    // on timeout, end of stream or an error.
    bool Receive(std::string &Out, size_t MaxBytes = 4096);
    void Close();

private:
    bool WaitForTls(int Result, std::chrono::steady_clock::time_point Deadline);
    // Ms from now, but never past the end of the whole send.
    std::chrono::steady_clock::time_point StepDeadline(int Ms) const;

    int FFd = -1;
    const TTlsLibrary *FTls = nullptr; // set with FCtx
    ssl_ctx_st *FCtx = nullptr;
    ssl_st *FSsl = nullptr;
    TSocketTimeouts FTimeouts;
    std::chrono::steady_clock::time_point FSendDeadline = std::chrono::steady_clock::time_point::max();
};

// True for "127.x.x.x", "::1" and "localhost".
bool IsLoopbackHost(std::string_view Host);

} // namespace vyx
