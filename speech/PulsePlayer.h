#pragma once
// The speakers through PulseAudio's simple API. A thread of the player owns the connection and
// does every call on it: it connects (Open waits a bounded time for it, so a missing or stuck
// sound server is a clear error, never a hang), writes the queued samples in small pieces, and
// runs each mark once the server's latency says playback has passed it. Its buffer is kept
// short so that Cancel and pause are heard promptly.
#include "speech/PcmPlayer.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

class TPulsePlayer : public IPcmPlayer
{
public:
    explicit TPulsePlayer(const QString &AppName);
    ~TPulsePlayer() override;

    bool Open(const TPcmFormat &Format, QString *ErrorText) override;
    bool Write(const void *Data, std::size_t Bytes) override;
    void Mark(std::function<void()> Reached) override;
    void Cancel() override;
    void SetPaused(bool Paused) override;
    std::uint64_t PlayedBytes() const override;
    std::uint64_t QueuedBytes() const override;
    void Close() override;

    // How long Open waits for the sound server.
    static constexpr std::chrono::seconds kConnectTimeout{5};

    struct TShared;

private:
    void StopThread(bool PlayOut);
    std::shared_ptr<TShared> Shared() const;

    QString FAppName;
    // Any thread may call Write, Mark, Cancel and SetPaused while another opens or closes.
    mutable std::mutex FMutex;
    std::shared_ptr<TShared> FShared;
    std::thread FThread;
};
