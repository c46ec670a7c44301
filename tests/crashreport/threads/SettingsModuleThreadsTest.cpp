// The settings find the module that carries the reporter while another thread is inside a
// library's constructor, in dlopen, with the loader's lock held (as a thread that crashed there
// holds it for good).
#include "crashreport/settings/vyxSettings.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vyx;

namespace {

std::string RealPath(const std::string &Path)
{
    char real[PATH_MAX];
    return realpath(Path.c_str(), real) ? std::string(real) : Path;
}

} // namespace

// A lookup that took the loader's lock (dladdr does) would wait here until the constructor is
// let go, and the constructor is let go only after the lookup, so such a wait fails the test
// (after a generous bound) rather than hanging it.
TEST(SettingsModule, FoundWhileAThreadIsInsideADlopenConstructor)
{
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    setenv("VYX_CTOR_READY_FD", std::to_string(ready[1]).c_str(), 1);
    setenv("VYX_CTOR_GO_FD", std::to_string(go[0]).c_str(), 1);
    void *handle = nullptr;
    std::thread loader([&] { handle = dlopen(BLOCKING_CTOR_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    char byte = 0;
    const bool inConstructor = read(ready[0], &byte, 1) == 1;

    auto lookup = std::async(std::launch::async, [] { return TIMESettings().ModulePath(); });
    const bool finished = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    byte = 1;
    EXPECT_EQ(write(go[1], &byte, 1), 1);
    loader.join();
    const std::string path = lookup.get();
    unsetenv("VYX_CTOR_READY_FD");
    unsetenv("VYX_CTOR_GO_FD");
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
    if (handle)
        dlclose(handle);

    ASSERT_TRUE(inConstructor);
    EXPECT_TRUE(finished) << "the module lookup waited while the loader's lock was held";
    // The reporter is linked into this test program: its module is the executable, by its path.
    EXPECT_EQ(RealPath(path), RealPath("/proc/self/exe"));
}
