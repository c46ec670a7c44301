/*
 * Tests the crash reporter's memory views. The live view reads the running process either with
 * process_vm_readv or through a pipe, the fake view is built from byte blocks and module records,
 * and the overlay lays saved copies over another view. TGuardedPages provides a readable page, an
 * unmapped hole and a PROT_NONE page, which give the read tests known good and bad addresses. The
 * live read tests run once for each way through a parameterised suite. A forked child installs a
 * seccomp filter to show the fallback to the pipe, and the region and module tests compare the
 * views' answers with the loader's own data from dladdr and dlinfo.
 */
#include "crashreport/support/MemView.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vyx;

namespace {

// Turns a pointer into the 64-bit address form that every view takes.
uint64_t AddrOf(const void *P)
{
    return uint64_t(reinterpret_cast<uintptr_t>(P));
}

// Byte i is Seed + 7*i modulo 256; with seed 3, byte 40 is 283 mod 256 = 27. Because 7 is odd, the
// bytes repeat only every 256 positions, so a read from a wrong offset shows up as a mismatch.
std::vector<uint8_t> Pattern(size_t N, uint8_t Seed)
{
    std::vector<uint8_t> bytes(N);
    for (size_t i = 0; i < N; ++i)
        bytes[i] = uint8_t(Seed + i * 7);
    return bytes;
}

// Three pages: the first readable and filled, the second unmapped, the third PROT_NONE.
class TGuardedPages
{
public:
    // Maps all three pages in one call so that they are adjacent, fills the first with 0x5a, then
    // unmaps the middle one and takes all access away from the last.
    TGuardedPages()
    {
        FPage = size_t(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 3 * FPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        FBase = static_cast<uint8_t *>(p);
        std::memset(FBase, 0x5a, FPage);
        EXPECT_EQ(munmap(FBase + FPage, FPage), 0);
        EXPECT_EQ(mprotect(FBase + 2 * FPage, FPage, PROT_NONE), 0);
    }
    // The middle page was unmapped in the constructor, so only the first and third pages are
    // released here.
    ~TGuardedPages()
    {
        munmap(FBase, FPage);
        munmap(FBase + 2 * FPage, FPage);
    }
    uint64_t Readable() const { return AddrOf(FBase); }
    uint64_t Unmapped() const { return AddrOf(FBase + FPage); }
    uint64_t NoAccess() const { return AddrOf(FBase + 2 * FPage); }
    size_t Page() const { return FPage; }

private:
    uint8_t *FBase = nullptr;
    size_t FPage = 0;
};

// Parameterised by the read way, so each live test runs for both VmReadv and Pipe.
class LiveMemViewTest : public ::testing::TestWithParam<TLiveMemView::TWay>
{
};

TEST_P(LiveMemViewTest, ReadsWhatIsThereAndRefusesWhatIsNot)
{
    const TLiveMemView view(GetParam());
    const TGuardedPages pages;
    const std::vector<uint8_t> data = Pattern(100000, 3); // many pipe chunks
    std::vector<uint8_t> got(data.size());
    // The test's own heap buffer, read through the view, must come back byte for byte.
    ASSERT_TRUE(view.Read(AddrOf(data.data()), got.data(), got.size()));
    EXPECT_EQ(got, data);

    uint8_t buf[64];
    EXPECT_TRUE(view.Read(0, buf, 0)); // nothing asked, nothing refused
    struct Case
    {
        const char *What;
        uint64_t Addr;
        size_t N;
    };
    // Each case lies wholly or partly outside readable memory, and a read that is only partly
    // readable must fail as a whole. In the wrap case, UINT64_MAX - 7 plus 16 bytes would pass
    // zero, and the non-canonical case has only the top bit set.
    for (const Case &c : std::vector<Case>{
             {"null", 0, 8},
             {"unmapped", pages.Unmapped(), 8},
             {"PROT_NONE", pages.NoAccess() + 16, 8},
             {"straddling into unmapped", pages.Unmapped() - 8, 16},
             {"straddling from unmapped into PROT_NONE", pages.NoAccess() - 8, 16},
             {"past the top of the address space", UINT64_MAX - 7, 16},
             {"non-canonical", uint64_t(1) << 63, 8},
         }) {
        EXPECT_FALSE(view.Read(c.Addr, buf, c.N)) << c.What;
        // The failure leaves nothing behind: the next read still gets the right bytes.
        std::fill(got.begin(), got.begin() + 64, 0);
        // got is cleared first, so stale bytes cannot pass. Starting at offset 5 means a read that
        // ignored the address would return different pattern bytes.
        ASSERT_TRUE(view.Read(AddrOf(data.data()) + 5, got.data(), 64)) << "after " << c.What;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 64, data.begin() + 5)) << "after " << c.What;
    }
    // The last bytes before the hole are still there.
    ASSERT_TRUE(view.Read(pages.Unmapped() - 8, buf, 8));
    // Byte 7 is the last byte of the readable page, which still holds the 0x5a fill.
    EXPECT_EQ(buf[7], 0x5a);
    // Refused reads must not switch the way: none of these failures counts as a reason to fall
    // back.
    EXPECT_EQ(view.CurrentWay(), GetParam());
}

// A read may run in a signal handler (the crash itself arrives as one).
volatile sig_atomic_t gHandlerGood = 0;
// A handler receives only the signal number, so the view, the hole address and the results pass
// through globals. The results are volatile sig_atomic_t because the handler writes them.
volatile sig_atomic_t gHandlerBad = 0;
const TLiveMemView *gHandlerView = nullptr;
uint64_t gHandlerHole = 0;
const uint32_t gHandlerWord = 0xfeedf00d;

// Makes one read that must succeed and one into the hole that must fail, both from inside a signal
// handler.
void ReadInHandler(int)
{
    uint32_t word = 0;
    gHandlerGood = gHandlerView->Read(AddrOf(&gHandlerWord), &word, 4) && word == 0xfeedf00d;
    gHandlerBad = gHandlerView->Read(gHandlerHole, &word, 4);
}

TEST_P(LiveMemViewTest, ReadsInASignalHandlerAndKeepsErrno)
{
    const TLiveMemView view(GetParam());
    const TGuardedPages pages;
    gHandlerView = &view;
    gHandlerHole = pages.Unmapped();
    struct sigaction act = {}, old = {};
    act.sa_handler = ReadInHandler;
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    // An arbitrary errno is set before the signal; if the handler's reads changed errno and left
    // it changed, errnoAfter would differ.
    errno = 1234;
    // POSIX makes raise return only after the handler has run, so the globals are already set when
    // the checks below run.
    raise(SIGUSR1);
    const int errnoAfter = errno;
    // Puts back the earlier SIGUSR1 disposition so that later tests are not affected.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(gHandlerGood);
    EXPECT_FALSE(gHandlerBad);
    EXPECT_EQ(errnoAfter, 1234);
}

// The lambda names each instance "Pipe" or "VmReadv", so a failing test shows its way instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Ways, LiveMemViewTest,
                         ::testing::Values(TLiveMemView::TWay::VmReadv, TLiveMemView::TWay::Pipe),
                         [](const auto &Info) {
                             return Info.param == TLiveMemView::TWay::Pipe ? std::string("Pipe")
                                                                           : std::string("VmReadv");
                         });

// Refuses process_vm_readv with EPERM from now on, as a container's seccomp profile may.
bool RefuseVmReadv()
{
    // Loads the syscall number and compares it with process_vm_readv. On a match the jump offset 0
    // falls through to the return of EPERM; any other number skips one instruction and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // The kernel lets a process without privilege install a filter only after no_new_privs is set.
    // Returns false if either step fails.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(LiveMemViewWayTest, FallsBackToThePipeWhenSeccompRefusesVmReadv)
{
    const TGuardedPages pages;
    // Static, so it keeps a fixed address that is still valid in the forked child.
    static const uint64_t known = 0x0123456789abcdefULL;
    // The filter stays with a process for good: a child of its own takes it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports only through distinct _exit codes, which the parent maps to reasons in its
    // failure message; it runs no gtest assertions.
    if (child == 0) {
        if (!RefuseVmReadv())
            _exit(10);
        // The forced way has no fallback, so this read must fail under the filter.
        TLiveMemView forced(TLiveMemView::TWay::VmReadv);
        uint64_t value = 0;
        if (forced.Read(AddrOf(&known), &value, 8))
            _exit(11); // the filter did not bite
        // A default view must meet the refusal, switch to the pipe and still read the value, and
        // CurrentWay must then say Pipe.
        TLiveMemView view;
        if (!view.Read(AddrOf(&known), &value, 8) || value != known)
            _exit(12);
        if (view.CurrentWay() != TLiveMemView::TWay::Pipe)
            _exit(13);
        // The pipe way must still refuse the hole, and also a read of the hole's last 4 bytes plus
        // 4 bytes of the PROT_NONE page.
        if (view.Read(pages.Unmapped(), &value, 8) || view.Read(pages.NoAccess() - 4, &value, 8))
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 10)
        GTEST_SKIP() << "this kernel installs no seccomp filter";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no filter, 11 filter ignored, 12 no fallback, 13 wrong way, "
                                         "14 bad memory read";
}

TEST(LiveMemViewRegionsTest, RegionsListReadableRangesWithTheirFlags)
{
    const TLiveMemView view;
    const TGuardedPages pages;
    const std::vector<TMemRegion> regions = view.Regions();
    ASSERT_FALSE(regions.empty());
    EXPECT_TRUE(std::is_sorted(regions.begin(), regions.end(), [](const TMemRegion &a, const TMemRegion &b) {
        return a.Range.Start < b.Range.Start;
    }));
    // A linear search that returns the first region containing addr, or nullptr.
    auto regionOf = [&](uint64_t addr) -> const TMemRegion * {
        for (const TMemRegion &r : regions)
            if (r.Range.Contains(addr))
                return &r;
        return nullptr;
    };
    const int local = 0;
    // A function of this test must lie in an executable region, and a local variable in a writable
    // region that is not executable.
    const TMemRegion *code = regionOf(AddrOf(reinterpret_cast<const void *>(&RefuseVmReadv)));
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->Exec);
    const TMemRegion *stack = regionOf(AddrOf(&local));
    ASSERT_NE(stack, nullptr);
    EXPECT_FALSE(stack->Exec);
    EXPECT_TRUE(stack->Write);
    // Only the readable guarded page is listed; the hole and the PROT_NONE page must not be, so
    // Regions gives readable ranges only.
    EXPECT_NE(regionOf(pages.Readable()), nullptr);
    EXPECT_EQ(regionOf(pages.Unmapped()), nullptr);
    EXPECT_EQ(regionOf(pages.NoAccess()), nullptr);
}

// An initialised global, so it sits in the test executable's writable data.
int gModuleData = 7;

TEST(LiveMemViewModulesTest, ModulesOfOurCodeOfLibcAndNoneForTheHeap)
{
    const TLiveMemView view;
    TModuleInfo module;

    const uint64_t ownCode = AddrOf(reinterpret_cast<const void *>(&RefuseVmReadv));
    ASSERT_TRUE(view.ModuleOf(ownCode, module));
    char exe[4096] = {};
    // readlink does not add a terminating zero. The zero-filled buffer and the size minus 1 keep
    // the path terminated.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(module.Path, exe);
    EXPECT_TRUE(module.InCode(ownCode));
    // InCode and InData must split the module: a function lies only in code, and a global only in
    // data.
    EXPECT_FALSE(module.InData(ownCode));
    EXPECT_TRUE(module.InData(AddrOf(&gModuleData)));
    EXPECT_FALSE(module.InCode(AddrOf(&gModuleData)));
    Dl_info info = {};
    ASSERT_NE(dladdr(reinterpret_cast<const void *>(&RefuseVmReadv), &info), 0);
    EXPECT_EQ(module.Bias, AddrOf(info.dli_fbase)); // a PIE links at 0: its bias is its base

    // libc's own getpid (looked up in libc itself, not through our PLT).
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    void *getpidInLibc = dlsym(libc, "getpid");
    ASSERT_NE(getpidInLibc, nullptr);
    link_map *libcMap = nullptr;
    // The link map's l_addr is the loader's load bias for libc, which module.Bias must match.
    ASSERT_EQ(dlinfo(libc, RTLD_DI_LINKMAP, &libcMap), 0);
    ASSERT_TRUE(view.ModuleOf(AddrOf(getpidInLibc), module));
    EXPECT_NE(module.Path.find("libc.so.6"), std::string::npos) << module.Path;
    EXPECT_EQ(module.Bias, uint64_t(libcMap->l_addr));
    EXPECT_TRUE(module.InCode(AddrOf(getpidInLibc)));
    EXPECT_FALSE(module.WriteRanges.empty());
    // Drops the reference that the RTLD_NOLOAD dlopen added.
    dlclose(libc);

    // Memory from the heap or from mmap belongs to no module.
    const std::vector<uint8_t> heap(4096);
    // Heap memory, an anonymous mapping and address 0 all belong to no module, so ModuleOf returns
    // false for each.
    EXPECT_FALSE(view.ModuleOf(AddrOf(heap.data()), module));
    const TGuardedPages pages;
    EXPECT_FALSE(view.ModuleOf(pages.Readable(), module));
    EXPECT_FALSE(view.ModuleOf(0, module));
    // The live view's address width equals the pointer width of this build.
    EXPECT_EQ(view.AddressBits(), sizeof(void *) * 8);
}

TEST(LiveMemViewModulesTest, ALibraryLoadedLaterIsFoundAndOneUnloadedIsGone)
{
    const TLiveMemView view;
    TModuleInfo module;
    // The view already answers lookups before the library is loaded, so the lookups that follow
    // show it notices modules loaded after that.
    ASSERT_TRUE(view.ModuleOf(AddrOf(reinterpret_cast<const void *>(&RefuseVmReadv)), module)); // listed now
    // A library of the C library's package that this program does not load by itself.
    void *lib = nullptr;
    // A name is loaded only if the RTLD_NOLOAD probe finds it absent, so the later dlclose can
    // really unload it. The loop stops at the first library that loads.
    for (const char *name : {"libthread_db.so.1", "libanl.so.1", "libBrokenLocale.so.1", "libutil.so.1"})
        if (!dlopen(name, RTLD_NOW | RTLD_NOLOAD) && (lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)))
            break;
    ASSERT_NE(lib, nullptr) << "every candidate library was loaded already";
    link_map *map = nullptr;
    ASSERT_EQ(dlinfo(lib, RTLD_DI_LINKMAP, &map), 0);
    const uint64_t dynamic = AddrOf(map->l_ld); // the dynamic section lies in a loaded segment
    ASSERT_TRUE(view.ModuleOf(dynamic, module));
    EXPECT_EQ(module.Path, map->l_name);
    EXPECT_EQ(module.Bias, uint64_t(map->l_addr));
    // The dynamic section counts as the module's data.
    EXPECT_TRUE(module.InData(dynamic));

    // Unloaded again: its range is no module's any more (the list is read again).
    const std::string name = map->l_name;
    dlclose(lib);
    // If the library is still loaded after dlclose, the check cannot be made; the probe's own
    // reference is dropped before skipping.
    if (void *still = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        GTEST_SKIP() << name << " stays loaded after dlclose";
    }
    EXPECT_FALSE(view.ModuleOf(dynamic, module)) << module.Path;
}

TEST(FakeMemViewTest, BlocksOfA32BitProcess)
{
    TFakeMemView view(32);
    EXPECT_EQ(view.AddressBits(), 32u);
    EXPECT_EQ(view.WordSize(), 4u);
    // The third argument marks a block executable, as regions[0].Exec shows below.
    view.AddBlock(0x401000, {0x55, 0x8b, 0xec, 0xe8, 0x10, 0x20, 0x30, 0x40}, true);
    view.AddBlock(0x401008, {0xc3, 0x90}, true); // adjacent: reads as one
    view.AddBlock(0x402000, {1, 2, 3, 4});
    // The fourth argument marks the block writable, as regions[4].Write shows; the block ends
    // exactly at 2^32.
    view.AddBlock(0xfffffff8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, false, true);

    uint8_t b[16] = {};
    // 0x401006 spans both blocks: 0x30 and 0x40 come from the first, 0xc3 and 0x90 from the
    // adjacent second.
    ASSERT_TRUE(view.Read(0x401006, b, 4));
    EXPECT_EQ(b[0], 0x30);
    EXPECT_EQ(b[3], 0x90);
    // 0x401008 + 3 = 0x40100b, past the second block's end at 0x40100a.
    EXPECT_FALSE(view.Read(0x401008, b, 3));       // runs past the end
    EXPECT_FALSE(view.Read(0x400fff, b, 2));       // starts before
    EXPECT_FALSE(view.Read(0x401100, b, 1));       // in no block
    uint64_t word = 0;
    // Bytes e8 10 20 30 at 0x401003, read little-endian, give 0x302010e8.
    ASSERT_TRUE(view.ReadWord(0x401003, word));    // a 32-bit word: 4 bytes, little-endian
    EXPECT_EQ(word, 0x302010e8u);
    ASSERT_TRUE(view.ReadWord(0xfffffffc, word));
    EXPECT_EQ(word, 0x88776655u);
    // 0xfffffffc + 8 passes 2^32, which a 32-bit process cannot address.
    EXPECT_FALSE(view.Read(0xfffffffc, b, 8));     // past 4 GB
    EXPECT_FALSE(view.Read(0x100000000, b, 1));    // no such address in 32 bits

    // A later block replaces what it covers, leaving the rest of the older one.
    view.AddBlock(0x401002, {0xAA, 0xBB});
    ASSERT_TRUE(view.Read(0x401000, b, 10));
    const uint8_t expected[] = {0x55, 0x8b, 0xAA, 0xBB, 0x10, 0x20, 0x30, 0x40, 0xc3, 0x90};
    EXPECT_EQ(0, std::memcmp(b, expected, sizeof expected));

    // Regions are split where the flags change: 0x401000-0x401002 is executable, the newer plain
    // block covers 0x401002-0x401004, and 0x401004-0x40100a is executable again, with the two
    // adjacent code blocks merged.
    const std::vector<TMemRegion> regions = view.Regions();
    ASSERT_EQ(regions.size(), 5u);
    EXPECT_EQ(regions[0].Range, (TAddrRange{0x401000, 0x401002}));
    EXPECT_TRUE(regions[0].Exec);
    EXPECT_EQ(regions[1].Range, (TAddrRange{0x401002, 0x401004})); // not code
    EXPECT_EQ(regions[2].Range, (TAddrRange{0x401004, 0x40100a}));
    EXPECT_EQ(regions[3].Range, (TAddrRange{0x402000, 0x402004}));
    EXPECT_EQ(regions[4].Range, (TAddrRange{0xfffffff8, 0x100000000}));
    EXPECT_TRUE(regions[4].Write);

    TModuleInfo module;
    module.Bias = 0;
    module.Path = "C:\\Program\\voxtrail.exe";
    module.Segments = {{0x400000, 0x410000}};
    module.ExecRanges = {{0x401000, 0x402000}};
    module.WriteRanges = {{0x402000, 0x403000}};
    view.AddModule(module);
    TModuleInfo found;
    ASSERT_TRUE(view.ModuleOf(0x401005, found));
    EXPECT_EQ(found.Path, module.Path);
    EXPECT_TRUE(found.InCode(0x401005));
    EXPECT_TRUE(found.InData(0x402000));
    // 0x410000 is the segment's exclusive end, so it is outside the module.
    EXPECT_FALSE(view.ModuleOf(0x410000, found));
}

TEST(FakeMemViewTest, A64BitViewReadsWholeWords)
{
    TFakeMemView view(64);
    view.AddBlock(0x7fff0000, {1, 2, 3, 4, 5, 6, 7, 8});
    uint64_t word = 0;
    ASSERT_TRUE(view.ReadWord(0x7fff0000, word));
    // A 64-bit view reads 8-byte words, little-endian.
    EXPECT_EQ(word, 0x0807060504030201u);
    // 0x7fff0001 + 8 runs one byte past the block.
    EXPECT_FALSE(view.ReadWord(0x7fff0001, word));
    view.AddBlock(UINT64_MAX - 3, {1, 2, 3, 4, 5, 6}); // cut at the top of the address space
    uint8_t b[4];
    // Only three bytes are readable from UINT64_MAX - 3, because a read of four would end at 2^64,
    // which a 64-bit end cannot hold.
    EXPECT_TRUE(view.Read(UINT64_MAX - 3, b, 3));
    EXPECT_FALSE(view.Read(UINT64_MAX - 3, b, 4));
}

TEST(OverlayMemViewTest, CopiesAreReadBeforeTheViewBelow)
{
    TFakeMemView below(32);
    below.AddBlock(0x1000, std::vector<uint8_t>(32, 0xEE));
    TOverlayMemView view(below);
    view.AddCopy(0x1008, {1, 2, 3, 4});       // over memory below
    view.AddCopy(0x2000, {9, 8, 7, 6});       // where nothing is below (a stack since gone)
    view.AddCopy(0x201c, {5, 5, 5, 5});       // just below a hole: ends the copy there
    EXPECT_EQ(view.AddressBits(), 32u);

    uint8_t b[32] = {};
    // 0x1006-0x1007 come from below, 0x1008-0x100b from the copy, and 0x100c-0x100d from below
    // again.
    ASSERT_TRUE(view.Read(0x1006, b, 8)); // below, copy, below
    const uint8_t mixed[] = {0xEE, 0xEE, 1, 2, 3, 4, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(b, mixed, sizeof mixed));
    ASSERT_TRUE(view.Read(0x2001, b, 3));
    EXPECT_EQ(b[0], 8);
    // The copy at 0x2000 ends at 0x2004, and nothing lies below it.
    EXPECT_FALSE(view.Read(0x2002, b, 4));  // runs off the copy into nothing
    // The block below spans 0x1000-0x1020, and 0x101e + 4 passes its end.
    EXPECT_FALSE(view.Read(0x101e, b, 4));  // runs off the memory below
    // The copy spans 0x201c-0x2020, and there is nothing beyond it.
    EXPECT_FALSE(view.Read(0x201e, b, 4));
    uint64_t word = 0;
    ASSERT_TRUE(view.ReadWord(0x1006, word));
    // A 32-bit word built from EE EE 01 02, read little-endian, is 0x0201eeee.
    EXPECT_EQ(word, 0x0201eeeeu);

    // A later copy replaces what it covers.
    view.AddCopy(0x100a, {0xAB});
    ASSERT_TRUE(view.Read(0x1008, b, 4));
    const uint8_t replaced[] = {1, 2, 0xAB, 4};
    EXPECT_EQ(0, std::memcmp(b, replaced, sizeof replaced));

    const std::vector<TMemRegion> regions = view.Regions();
    auto covered = [&](uint64_t addr) {
        return std::any_of(regions.begin(), regions.end(), [&](const TMemRegion &r) { return r.Range.Contains(addr); });
    };
    // Regions cover both the memory below and the copies; 0x2004 lies just past the copy at
    // 0x2000.
    EXPECT_TRUE(covered(0x1000));
    EXPECT_TRUE(covered(0x2003));
    EXPECT_FALSE(covered(0x2004));

    TModuleInfo module;
    module.Path = "m";
    module.Segments = {{0x1000, 0x1020}};
    // The module is added below after the overlay was made, and the overlay still finds it, so
    // module lookups go to the view below.
    below.AddModule(module);
    EXPECT_TRUE(view.ModuleOf(0x1010, module));
}

TEST(OverlayMemViewTest, AStackCopyOverTheLiveProcessKeepsTheBytesOfItsMoment)
{
    const TLiveMemView live;
    std::vector<uint8_t> stack = Pattern(256, 1);
    TOverlayMemView view(live);
    // Only the middle 64 bytes are copied before the buffer is zeroed. Reads of those bytes get
    // the copy, and reads of the rest get the live zeros.
    view.AddCopy(AddrOf(stack.data()) + 64, std::vector<uint8_t>(stack.begin() + 64, stack.begin() + 128));
    std::fill(stack.begin(), stack.end(), 0); // the thread ran on

    std::vector<uint8_t> got(256);
    ASSERT_TRUE(view.Read(AddrOf(stack.data()), got.data(), got.size()));
    const std::vector<uint8_t> original = Pattern(256, 1);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 64, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(got.begin() + 64, got.begin() + 128, original.begin() + 64));
    EXPECT_TRUE(std::all_of(got.begin() + 128, got.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(view.AddressBits(), live.AddressBits());
}

} // namespace
