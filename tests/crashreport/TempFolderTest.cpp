// The reporter's temporary folders in a test's own runtime and cache folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crashreport/deliver/vyxTempFolder.h"

using namespace vyx;

namespace {

unsigned ModeOf(const std::string &Path)
{
    struct stat info{};
    EXPECT_EQ(lstat(Path.c_str(), &info), 0) << Path;
    return info.st_mode & 07777;
}

bool Exists(const std::string &Path)
{
    struct stat info{};
    return lstat(Path.c_str(), &info) == 0;
}

std::string Env(const char *Name)
{
    const char *value = std::getenv(Name);
    return value ? value : "";
}

// Sets an environment variable for the time of a test.
class TEnvOverride
{
public:
    TEnvOverride(const char *Name, const char *Value) : FName(Name), FHad(std::getenv(Name) != nullptr), FOld(Env(Name))
    {
        if (Value)
            setenv(Name, Value, 1);
        else
            unsetenv(Name);
    }
    ~TEnvOverride()
    {
        if (FHad)
            setenv(FName.c_str(), FOld.c_str(), 1);
        else
            unsetenv(FName.c_str());
    }

private:
    std::string FName;
    bool FHad;
    std::string FOld;
};

TEST(TempFolder, PrivateFolderPerProcessUnderTheRuntimeFolder)
{
    const std::string stem = Env("XDG_RUNTIME_DIR") + "/voxtrail.vyxExcept/";
    const std::string folder = GetReporterTempFolder();
    EXPECT_EQ(folder, stem + std::to_string(getpid()) + "/");
    EXPECT_EQ(ModeOf(stem), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST(TempFolder, CacheFolderWithoutARuntimeFolder)
{
    const std::string cache = Env("XDG_CACHE_HOME");
    ASSERT_FALSE(cache.empty());
    TEnvOverride noRuntime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(GetReporterTempFolder(), cache + "/voxtrail.vyxExcept/" + std::to_string(getpid()) + "/");
}

// A later exception gets a folder of its own: the files an earlier send still reads stay.
TEST(TempFolder, EachExceptionHasItsOwnFolder)
{
    const std::string first = NewExceptionTempFolder();
    ASSERT_FALSE(first.empty());
    std::ofstream(first + "bugreport.txt") << "first report";
    const std::string second = NewExceptionTempFolder();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(second.rfind(GetReporterTempFolder(), 0), 0u);
    EXPECT_EQ(ModeOf(second), 0700u);
    EXPECT_TRUE(Exists(first + "bugreport.txt"));

    EXPECT_TRUE(RemoveTempFolder(first));
    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(Exists(second));
    RemoveTempFolder(second);
}

// Which folders of a parent go: only those of processes that ended, with all they hold, and
// nothing a link inside them points to.
TEST(TempFolder, OnlyFoldersOfEndedProcessesGo)
{
    char base[] = "/tmp/vyxTempDeadXXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string parent = std::string(base) + "/voxtrail.vyxExcept";
    const std::string outside = std::string(base) + "/outside";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/keep.txt") << "x";
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    struct TCase
    {
        std::string Name;
        bool Goes;
    };
    const TCase cases[] = {
        {std::to_string(ended), true},
        {std::to_string(getppid()), false}, // a running copy, perhaps sending
        {std::to_string(getpid()), false},  // our own: a send may still read from it
        {"notes", false},
        {"0123", false},
    };
    for (const TCase &c : cases) {
        const std::string folder = parent + "/" + c.Name;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        ASSERT_EQ(mkdir((folder + "/1").c_str(), 0700), 0);
        std::ofstream(folder + "/1/bugreport.txt") << "report";
        ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    }
    EXPECT_EQ(RemoveDeadProcessFolders(parent), 1);
    for (const TCase &c : cases)
        EXPECT_EQ(Exists(parent + "/" + c.Name + "/1/bugreport.txt"), !c.Goes) << c.Name;
    EXPECT_FALSE(Exists(parent + "/" + std::to_string(ended)));
    EXPECT_TRUE(Exists(outside + "/keep.txt"));
    EXPECT_EQ(RemoveDeadProcessFolders(parent + "/missing"), 0);
    // A parent that is itself a link is not followed.
    const std::string linkedParent = std::string(base) + "/linked";
    ASSERT_EQ(symlink(parent.c_str(), linkedParent.c_str()), 0);
    const std::string planted = parent + "/" + std::to_string(ended);
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    EXPECT_EQ(RemoveDeadProcessFolders(linkedParent), 0);
    EXPECT_TRUE(Exists(planted));
    RemoveTempFolder(base);
}

// The start clears the folder this process makes its own in: an ended process's folder goes,
// a running one's and our own (with an exception's files in it) stay.
TEST(TempFolder, StartClearsWhatEndedProcessesLeft)
{
    const std::string stem = Env("XDG_RUNTIME_DIR") + "/voxtrail.vyxExcept/";
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    const std::string ended = stem + std::to_string(child);
    const std::string running = stem + std::to_string(getppid());
    const std::string own = NewExceptionTempFolder();
    ASSERT_FALSE(own.empty());
    std::ofstream(own + "bugreport.txt") << "x";
    for (const std::string &folder : {ended, running}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        std::ofstream(folder + "/file") << "x";
    }
    ClearReporterTempFolder();
    EXPECT_FALSE(Exists(ended));
    EXPECT_TRUE(Exists(own + "bugreport.txt"));
    EXPECT_TRUE(Exists(running + "/file"));
    RemoveTempFolder(running);
    RemoveTempFolder(own);
}

// Clearing looks where the folders are made, also when the runtime folder is named but missing.
TEST(TempFolder, ParentIsWhereTheFoldersAreMade)
{
    const std::string runtime = Env("XDG_RUNTIME_DIR"), cache = Env("XDG_CACHE_HOME");
    ASSERT_FALSE(runtime.empty());
    ASSERT_FALSE(cache.empty());
    const std::string own = "/" + std::to_string(getpid()) + "/";
    const struct
    {
        const char *Runtime;
        std::string Root;
    } cases[] = {
        {runtime.c_str(), runtime},
        {nullptr, cache},
        {"/nonexistent-runtime-folder", cache},
    };
    for (const auto &c : cases) {
        TEnvOverride runtimeDir("XDG_RUNTIME_DIR", c.Runtime);
        EXPECT_EQ(ReporterTempParent(), c.Root + "/voxtrail.vyxExcept") << c.Root;
        EXPECT_EQ(GetReporterTempFolder(), ReporterTempParent() + own) << c.Root;
    }
    TEnvOverride noRuntime("XDG_RUNTIME_DIR", nullptr);
    TEnvOverride noCache("XDG_CACHE_HOME", nullptr);
    TEnvOverride home("HOME", "/home/u");
    EXPECT_EQ(ReporterTempParent(), "/home/u/.cache/voxtrail.vyxExcept");
}

// A link planted where the folder belongs is not followed.
TEST(TempFolder, RefusesALinkInItsPlace)
{
    char base[] = "/tmp/vyxTempLinkXXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string target = std::string(base) + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (std::string(base) + "/voxtrail.vyxExcept").c_str()), 0);
    {
        TEnvOverride runtime("XDG_RUNTIME_DIR", base);
        EXPECT_EQ(GetReporterTempFolder(), "");
        EXPECT_EQ(NewExceptionTempFolder(), "");
    }
    EXPECT_FALSE(Exists(target + "/" + std::to_string(getpid())));
    RemoveTempFolder(base);
}

} // namespace
