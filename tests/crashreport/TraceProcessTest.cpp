// The outside tool's report request: what goes into its shared memory object, the clipboard
// otherwise, and the calling thread's name during and after.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crashreport/capture/vyxThreads.h"
#include "crashreport/capture/vyxTraceProcess.h"

using namespace vyx;

namespace {

// What the report builder saw when it was called.
struct TSeen
{
    int Calls = 0;
    std::string ReportName = "unset";
    bool Freeze = false, WaitBox = true, ListThreads = false;
};
TSeen gSeen;
std::string gReport;
std::string gClipboard;
int gClipboardCalls = 0;

std::string FakeBuilder(TIMEException &Exception)
{
    ++gSeen.Calls;
    gSeen.ReportName = GetThreadName(0, true);
    gSeen.Freeze = Exception.IsFreeze();
    gSeen.WaitBox = Exception.PlWaitBox();
    gSeen.ListThreads = Exception.ListThreads();
    return gReport;
}

void FakeClipboard(const std::string &Text)
{
    ++gClipboardCalls;
    gClipboard = Text;
}

// A shared memory object of Size bytes, filled with '#', as the outside tool makes it.
class TTraceMapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FName = "/vyxTraceTest." + std::to_string(getpid());
        SetTraceProcessMapName(FName);
        SetTraceReportBuilder(FakeBuilder);
        SetClipboardWriter(FakeClipboard);
        gSeen = {};
        gClipboard.clear();
        gClipboardCalls = 0;
    }
    void TearDown() override
    {
        if (FFd >= 0)
            close(FFd);
        shm_unlink(FName.c_str());
        SetTraceProcessMapName(TraceProcessMapName);
        SetTraceReportBuilder(nullptr);
        SetClipboardWriter(nullptr);
    }
    void MakeMap(size_t Size)
    {
        FFd = shm_open(FName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(FFd, 0);
        ASSERT_EQ(ftruncate(FFd, off_t(Size)), 0);
        const std::string fill(Size, '#');
        ASSERT_EQ(pwrite(FFd, fill.data(), Size, 0), ssize_t(Size));
    }
    std::string MapContents()
    {
        struct stat info{};
        fstat(FFd, &info);
        std::string bytes(size_t(info.st_size), '\0');
        EXPECT_EQ(pread(FFd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        return bytes;
    }

    std::string FName;
    int FFd = -1;
};

TEST_F(TTraceMapTest, ALengthOfTenWritesNineCharactersAndANul)
{
    MakeMap(4096);
    gReport = "0123456789abcdef";
    SetThreadName(0, "caller");
    EXPECT_EQ(vyxTraceProcess(10), 0);
    const std::string bytes = MapContents();
    EXPECT_EQ(bytes.substr(0, 11), std::string("012345678\0#", 11));
    EXPECT_EQ(gClipboardCalls, 0);

    // A freeze report of all threads without a "please wait" box, made on a thread named "-"
    // (left out of the report), which has its own name back afterwards.
    EXPECT_EQ(gSeen.Calls, 1);
    EXPECT_EQ(gSeen.ReportName, "");
    EXPECT_TRUE(gSeen.Freeze);
    EXPECT_FALSE(gSeen.WaitBox);
    EXPECT_TRUE(gSeen.ListThreads);
    EXPECT_EQ(GetThreadName(0, true).substr(0, 8), "caller (");
    SetThreadName(0, "");
}

// The tool may ask for more than its object holds: the copy ends with the object.
TEST_F(TTraceMapTest, CopyEndsWithTheObject)
{
    MakeMap(16);
    gReport = std::string(100, 'r');
    EXPECT_EQ(vyxTraceProcess(1000), 0);
    EXPECT_EQ(MapContents(), std::string(15, 'r') + '\0');
    struct stat info{};
    fstat(FFd, &info);
    EXPECT_EQ(info.st_size, 16);
}

TEST_F(TTraceMapTest, ShortReportAndNoObject)
{
    MakeMap(64);
    gReport = "short";
    EXPECT_EQ(vyxTraceProcess(1000), 0);
    EXPECT_EQ(MapContents().substr(0, 7), std::string("short\0#", 7));
    // Without the tool's object nothing is written and nothing fails.
    shm_unlink(FName.c_str());
    EXPECT_EQ(vyxTraceProcess(1000), 0);
    EXPECT_EQ(gSeen.Calls, 2);
}

TEST_F(TTraceMapTest, ZeroOrLessGoesToTheClipboard)
{
    MakeMap(64);
    gReport = "clipboard report";
    for (int length : {0, -5}) {
        EXPECT_EQ(vyxTraceProcess(length), 0);
        EXPECT_EQ(gClipboard, "clipboard report");
    }
    EXPECT_EQ(gClipboardCalls, 2);
    EXPECT_EQ(MapContents(), std::string(64, '#'));
}

TEST(TraceProcess, ExportedForTheOutsideTool)
{
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "vyxTraceProcess"), reinterpret_cast<void *>(&vyxTraceProcess));
}

} // namespace
