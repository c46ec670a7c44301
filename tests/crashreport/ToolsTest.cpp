/*
 * Tests the crash reporter's helper routines. They check 32-bit millisecond tick differences
 * across the wrap and against steady_clock, and version numbers read from shared-object file
 * names, also through symlinks. They also check OS descriptions built from kernel fields and
 * os-release text, and export names for addresses in loaded modules. The live export tests take
 * real function addresses from libc and libstdc++ already loaded in the test process. A fake
 * memory view covers a module that has no symbols.
 */
#include "crashreport/support/vyxTools.h"

#include <chrono>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace vyx;

namespace {

uint64_t AddrOf(const void *P)
{
    return uint64_t(reinterpret_cast<uintptr_t>(P));
}

// The library's own function (a sanitizer puts its interceptors in front of RTLD_DEFAULT).
uint64_t LibraryFunction(const char *Library, const char *Name)
{
    // RTLD_NOLOAD returns a handle only for a library that is already loaded and loads nothing.
    // The result is 0 if the library is absent or the name is not found.
    void *lib = dlopen(Library, RTLD_NOW | RTLD_NOLOAD);
    return lib ? AddrOf(dlsym(lib, Name)) : 0;
}

TEST(ToolsTicks, DifferenceIsRightAcrossTheWrap)
{
    struct TCase
    {
        uint32_t Start, Now, Expected;
    };
    // The difference is Now - Start modulo 2^32. So {1, 0} gives 0xFFFFFFFF rather than a negative
    // value.
    const TCase cases[] = {
        {100, 350, 250},
        {0, 0, 0},
        {0xFFFFFFF0u, 5, 21}, // 16 steps to the wrap, 5 after it
        {0xFFFFFFFFu, 0, 1},
        {1, 0, 0xFFFFFFFFu},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(TicksBetween(c.Start, c.Now), c.Expected) << c.Start << " -> " << c.Now;
    // The ticks are the monotonic clock's milliseconds: read between two readings of that clock,
    // they lie within what it says, however long the thread was held up in between.
    const auto msNow = [] {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    };
    // The tick reads are bracketed by clock reads. The elapsed ticks must then be at least
    // beforeEnd - afterStart and at most afterEnd - beforeStart.
    const uint64_t beforeStart = msNow();
    const uint32_t start = TickCount32();
    const uint64_t afterStart = msNow();
    usleep(20000); // some time to measure
    const uint64_t beforeEnd = msNow();
    const uint32_t ticks = TicksSince(start);
    const uint64_t afterEnd = msNow();
    EXPECT_GE(ticks, beforeEnd - afterStart);
    EXPECT_LE(ticks, afterEnd - beforeStart);
    // At least the 20 ms slept must have passed.
    EXPECT_GE(ticks, 20u);
}

TEST(ToolsVersion, SharedObjectVersionComesFromItsRealName)
{
    struct TCase
    {
        const char *Name;
        const char *Text;
    };
    // The numbers after ".so." fill four fields, with missing ones set to 0 and any beyond four
    // dropped. A non-numeric part gives 0.0.0.0.
    const TCase cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libQt6Core.so.6.4.2", "6.4.2.0"},
        {"libz.so.1.2.13", "1.2.13.0"},
        {"libfoo.so.1.2.3.4.5", "1.2.3.4"},
        {"libc.so.6", "6.0.0.0"},
        {"libplain.so", "0.0.0.0"},
        {"libodd.so.x", "0.0.0.0"},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(FileVersionToText(SoNameVersion(c.Name)), c.Text) << c.Name;
}

TEST(ToolsVersion, OurExecutableHasTheProgramsVersionAndLinksAreFollowed)
{
    // /proc/self/exe is a link to the test binary, whose version must read 0.1.0.0.
    EXPECT_EQ(FileVersionToText(GetFileVersion("/proc/self/exe")), "0.1.0.0");

    char dir[] = "/tmp/vyxtoolsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string real = std::string(dir) + "/libdemo.so.3.1.4";
    const std::string link = std::string(dir) + "/libdemo.so.3";
    std::ofstream(real) << "x";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The link's name says 3, but the version 3.1.4 comes from the real file's name.
    EXPECT_EQ(FileVersionToText(GetFileVersion(link)), "3.1.4.0");
    EXPECT_EQ(GetFileVersion(""), 0u);
    unlink(link.c_str());
    unlink(real.c_str());
    rmdir(dir);
}

TEST(ToolsOs, DescriptionJoinsPrettyNameAndKernel)
{
    // PRETTY_NAME is used, not NAME. The description is the pretty name followed by "(sysname
    // release machine)". Without os-release text it is just the three fields.
    const TOsVersion v = MakeOsVersion("Linux", "6.1.0-18-amd64", "x86_64",
                                       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_EQ(v.PrettyName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(v.Description, "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64 x86_64)");
    EXPECT_EQ(MakeOsVersion("Linux", "6.1", "x86_64", "").Description, "Linux 6.1 x86_64");
}

TEST(ToolsOs, ThisSystemsTextNamesTheDistribution)
{
    const TOsVersion v = GetOsVersionInfo();
    EXPECT_FALSE(v.SysName.empty());
    EXPECT_FALSE(v.Description.empty());
    std::ifstream in("/etc/os-release");
    // The fields that do not depend on os-release were checked before this skip.
    if (!in)
        GTEST_SKIP() << "no /etc/os-release here";
    EXPECT_FALSE(v.PrettyName.empty());
    EXPECT_NE(v.Description.find(v.PrettyName), std::string::npos);
}

TEST(ToolsExports, LibcAndLibstdcxxFunctionsAreNamedFromDynsym)
{
    TLiveMemView view;
    const uint64_t fopenAt = LibraryFunction("libc.so.6", "fopen");
    ASSERT_NE(fopenAt, 0u);
    TModuleInfo module;
    std::string file;
    ASSERT_TRUE(FindModuleByAddress(view, fopenAt, module, file));
    EXPECT_NE(file.find("libc.so"), std::string::npos) << file;
    // At the exact start of fopen its export name is found.
    EXPECT_EQ(GetExportName(view, module, fopenAt, false), "fopen");
    // Inside the function: no export starts there, but the symbol holds it.
    EXPECT_EQ(GetExportName(view, module, fopenAt + 1, false), "");
    TExportSymbol symbol;
    // FindExportSymbol covers the whole body of a symbol, so fopenAt + 1 still resolves to fopen,
    // with its start and size.
    ASSERT_TRUE(FindExportSymbol(view, module, fopenAt + 1, symbol));
    EXPECT_EQ(symbol.Name, "fopen");
    EXPECT_EQ(symbol.Address, fopenAt);
    EXPECT_GT(symbol.Size, 1u);

    const char *mangled = "_ZNSt6chrono3_V212system_clock3nowEv";
    const uint64_t nowAt = LibraryFunction("libstdc++.so.6", mangled);
    ASSERT_NE(nowAt, 0u);
    ASSERT_TRUE(FindModuleByAddress(view, nowAt, module, file));
    EXPECT_EQ(GetExportName(view, module, nowAt, false), mangled);
    // The last argument selects demangling. The mangled name is returned unchanged when it is
    // false.
    EXPECT_EQ(GetExportName(view, module, nowAt, true), "std::chrono::_V2::system_clock::now()");
}

TEST(ToolsExports, ModuleWithoutDynamicSymbolsGivesNoName)
{
    TFakeMemView view(64);
    // A module that is only 0x100 bytes of 0xCC has no ELF headers and so no dynamic symbols.
    view.AddBlock(0x10000, std::vector<uint8_t>(0x100, 0xCC), true);
    TModuleInfo module;
    module.Path = "/fake";
    module.Segments = {{0x10000, 0x10100}};
    module.ExecRanges = module.Segments;
    view.AddModule(module);
    EXPECT_EQ(GetExportName(view, module, 0x10010, true), "");
    // DemangleName returns plain names and invalid mangled names unchanged.
    EXPECT_EQ(DemangleName("plain_c_name"), "plain_c_name");
    EXPECT_EQ(DemangleName("_Zbroken"), "_Zbroken");
}

} // namespace
