#pragma once
// The reporter's own TCP client for mail and upload: blocking-free sockets waited on with
// poll(), so that no wait lasts longer than its bound (a crashed program must end even when a
// server stops answering). No Qt, no exceptions: failures are false or -1.

#include <cstdint>
#include <string>
#include <string_view>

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
    // Sends all of Data; each wait for room is bounded by the reply timeout.
    bool SendText(std::string_view Data);
    // Appends what arrives within the reply timeout to Out; false on timeout, end of stream or
    // an error.
    bool Receive(std::string &Out, size_t MaxBytes = 4096);
    void Close();

private:
    int FFd = -1;
    TSocketTimeouts FTimeouts;
};

// True for "127.x.x.x", "::1" and "localhost".
bool IsLoopbackHost(std::string_view Host);
