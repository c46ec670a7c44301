// The reporter's temporary folders in a test's own runtime and cache folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crashreport/vyxTempFolder.h"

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

// The start removes its own id's leftovers and those of ended processes, never a running one's.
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
    for (const std::string &folder : {ended, running}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        std::ofstream(folder + "/file") << "x";
    }
    ClearReporterTempFolder();
    EXPECT_FALSE(Exists(ended));
    EXPECT_FALSE(Exists(own));
    EXPECT_TRUE(Exists(running + "/file"));
    RemoveTempFolder(running);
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
