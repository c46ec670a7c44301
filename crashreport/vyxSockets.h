#pragma once
// The reporter's own TCP client for mail and upload: blocking-free sockets waited on with
// poll(), so that no wait lasts longer than its bound (a crashed program must end even when a
// server stops answering). No Qt, no exceptions: failures are false or -1.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

// How long a transfer waits: for the connection, and for each answer of the peer. Tests make
// them short.
struct TSocketTimeouts
{
    int ConnectMs = 15000;
    int ReplyMs = 7000;
};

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
    // True when the peer is this machine (127.0.0.0/8 or ::1): only there may credentials
    // travel without encryption.
    bool PeerIsLoopback() const;
    // Turns the open connection into TLS (1.2 or later) with ServerName: the peer's certificate
    // must be valid for that name (or address) and signed by an authority of CaFile or, when
    // CaFile is '', of the system's store (SSL_CERT_FILE and SSL_CERT_DIR may name others).
    // The handshake waits the connect timeout at most. False with Error saying why; the
    // connection is then closed (nothing goes on in clear).
    bool StartTls(const std::string &ServerName, const std::string &CaFile, std::string &Error);
    bool IsTls() const { return FSsl != nullptr; }
    // Sends all of Data; each wait for room is bounded by the reply timeout.
    bool SendText(std::string_view Data);
    // Appends what arrives within the reply timeout to Out; false on timeout, end of stream or
    // an error.
    bool Receive(std::string &Out, size_t MaxBytes = 4096);
    void Close();

private:
    bool WaitForTls(int Result, std::chrono::steady_clock::time_point Deadline);

    int FFd = -1;
    ssl_ctx_st *FCtx = nullptr;
    ssl_st *FSsl = nullptr;
    TSocketTimeouts FTimeouts;
};

// True for "127.x.x.x", "::1" and "localhost".
bool IsLoopbackHost(std::string_view Host);
