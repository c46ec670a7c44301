#pragma once
// The crash-UI helper's end of the socket, played by a test: it reads the frames the crashed
// process's client sends and answers as the helper would.
#include "crashreport/ui/vyxCrashUiClient.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace vyx;

namespace testenv {

struct TFakeHelper
{
    int Fd = -1;
    TUiFrameReader Reader;
    // Kinds of the frames ReadKind went through, the one it looked for included.
    std::vector<TUiFrameKind> Seen;

    TFakeHelper() = default;
    TFakeHelper(const TFakeHelper &) = delete;
    TFakeHelper &operator=(const TFakeHelper &) = delete;
    ~TFakeHelper() { Close(); }

    // Makes the socket pair: keeps the helper's end and returns the client's.
    int Connect()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Fd = fds[1];
        return fds[0];
    }
    // Connects Client to this helper, which has said it is ready (with a display) beforehand.
    bool AttachReady(TCrashUiClient &Client)
    {
        const int clientFd = Connect();
        Frame(TUiFrameKind::Ready, EncodeI32(1));
        return Client.Attach(clientFd, 5000);
    }
    void Close()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }

    void Write(const std::string &Bytes)
    {
        ASSERT_EQ(::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), ssize_t(Bytes.size()));
    }
    void Frame(TUiFrameKind Kind, const std::string &Payload) { Write(EncodeUiFrame(Kind, Payload)); }

    // The next frame, waiting for it; false once the client is gone.
    bool Read(TUiFrame &Out)
    {
        for (;;) {
            if (Reader.Next(Out) == TUiFrameReader::frFrame)
                return true;
            if (!Receive(0))
                return false;
        }
    }
    // Reads until a frame of Kind.
    bool ReadKind(TUiFrameKind Kind, TUiFrame &Out)
    {
        while (Read(Out)) {
            Seen.push_back(Out.Kind);
            if (Out.Kind == Kind)
                return true;
        }
        return false;
    }
    // Says ready (with a display) and reads up to the box's first Init frame.
    bool ReadyForTheBox(TUiFrame &Init)
    {
        Frame(TUiFrameKind::Ready, EncodeI32(1));
        return ReadKind(TUiFrameKind::Init, Init);
    }
    // Presses Action, one that ends the box: waits for the box's close and answers it closed.
    bool PressClosing(int32_t Action)
    {
        Frame(TUiFrameKind::Action, EncodeI32(Action));
        TUiFrame frame;
        if (!ReadKind(TUiFrameKind::CloseBox, frame))
            return false;
        Frame(TUiFrameKind::Closed, EncodeI32(cwBox));
        return true;
    }

    // Without waiting: the payloads of the frames of Kind the client has sent so far.
    std::vector<std::string> Sent(TUiFrameKind Kind)
    {
        while (Receive(MSG_DONTWAIT)) {
        }
        std::vector<std::string> payloads;
        TUiFrame frame;
        while (Reader.Next(frame) == TUiFrameReader::frFrame)
            if (frame.Kind == Kind)
                payloads.push_back(frame.Payload);
        return payloads;
    }

private:
    bool Receive(int Flags)
    {
        char buffer[65536];
        const ssize_t n = ::recv(Fd, buffer, sizeof(buffer), Flags);
        if (n <= 0)
            return false;
        Reader.Feed(buffer, size_t(n));
        return true;
    }
};

} // namespace testenv
