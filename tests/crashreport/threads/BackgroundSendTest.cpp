// The background send: the call returns at once, the delivery runs on its own thread (started
// through the thread port), and that thread is joined before the report's data goes.

#include "crashreport/PythonPeer.h"

#include "crashreport/vyxSend.h"
#include "crashreport/vyxSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>

using namespace peertest;

namespace {

TEST(BackgroundSendTest, RunsOnItsOwnThreadAndHandsOver)
{
    TTempFolder bin, dir;
    // A stand-in for the desktop's composer that notes it was asked.
    WriteWholeFile(bin / "xdg-email", "#!/bin/sh\necho \"$@\" > \"" + (bin / "asked") + "\"\n");
    chmod((bin / "xdg-email").c_str(), 0755);
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (bin.Path() + ":" + oldPath).c_str(), 1);

    std::atomic<int> started{0};
    TSendPorts ports;
    ports.TempFolder = [&dir] { return dir.Path(); };
    ports.RouteTable = dir / "no-route";
    ports.StartThread = [&started](std::function<void()> Work) {
        ++started;
        return std::thread(std::move(Work));
    };
    SetSendPorts(ports);
    TIMESettings settings;
    settings.SetMailAddr("maker@voxtrail.test");
    settings.SetBugRepFile(dir / "bugreport.txt");
    settings.SetMailViaMailto(false);

    TSendRequest request;
    request.Report = "date/time : now\r\n";
    request.Settings = &settings;
    request.Background = true;
    std::thread thread;
    EXPECT_EQ(SendBugReport(request, &thread), TSendOutcome::Failed); // not sent yet
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_NE(ReadWholeFile(bin / "asked").find("maker@voxtrail.test"), std::string::npos);

    setenv("PATH", oldPath.c_str(), 1);
    SetSendPorts({});
}

} // namespace
