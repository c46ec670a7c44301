#include "crashreport/support/MemView.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vyx {

namespace {

// Whether N > 0 bytes from Addr lie in an address space of Bits bits (no wrap past its top).
bool FitsAddressSpace(uint64_t Addr, size_t N, unsigned Bits)
{
    const uint64_t top = Bits >= 64 ? UINT64_MAX : (uint64_t(1) << Bits) - 1; // last address
    return Addr <= top && N - 1 <= top - Addr;
}

// Reads over disjoint blocks kept by start address (Bytes of each block).
template <typename TBlockMap>
typename TBlockMap::const_iterator BlockAt(const TBlockMap &Blocks, uint64_t Addr)
{
    auto it = Blocks.upper_bound(Addr);
    if (it == Blocks.begin())
        return Blocks.end();
    --it;
    if (Addr - it->first >= it->second.Bytes.size())
        return Blocks.end();
    return it;
}

// Puts Block at Addr, cutting away what older blocks held of its range, so that blocks never
// overlap and the newest bytes win.
template <typename TBlockMap, typename TBlock>
void InsertDisjoint(TBlockMap &Blocks, uint64_t Addr, TBlock Block)
{
    // A block that would run past the top of the address space is cut there (its end must
    // stay a number).
    const uint64_t room = UINT64_MAX - Addr;
    if (Block.Bytes.size() > room)
        Block.Bytes.resize(size_t(room));
    if (Block.Bytes.empty())
        return;
    const uint64_t end = Addr + (Block.Bytes.size() - 1); // last byte
    auto it = Blocks.upper_bound(Addr);
    if (it != Blocks.begin())
        --it;
    while (it != Blocks.end() && it->first <= end) {
        const uint64_t start = it->first;
        const uint64_t last = start + (it->second.Bytes.size() - 1);
        if (last < Addr) {
            ++it;
            continue;
        }
        TBlock old = std::move(it->second);
        it = Blocks.erase(it);
        if (start < Addr) {
            TBlock head = old;
            head.Bytes.assign(old.Bytes.begin(), old.Bytes.begin() + std::ptrdiff_t(Addr - start));
            Blocks.emplace(start, std::move(head));
        }
        if (last > end) {
            TBlock tail = old;
            tail.Bytes.assign(old.Bytes.begin() + std::ptrdiff_t(end + 1 - start), old.Bytes.end());
            it = Blocks.emplace(end + 1, std::move(tail)).first;
        }
    }
    Blocks.emplace(Addr, std::move(Block));
}

// Keeps errno as it was: a read may run in a signal handler, whose interrupted code expects it.
class TErrnoKeeper
{
public:
    TErrnoKeeper() : FSaved(errno) {}
    ~TErrnoKeeper() { errno = FSaved; }

private:
    int FSaved;
};

constexpr size_t kPipeChunk = 4096; // PIPE_BUF: one write into an empty pipe always fits

// Raw system calls: the sanitizers' wrappers of write() would check the very bytes that may
// not be there; the kernel checks them and says EFAULT.
ssize_t RawWrite(int Fd, const void *Buf, size_t N)
{
    return syscall(SYS_write, Fd, Buf, N);
}

ssize_t RawRead(int Fd, void *Buf, size_t N)
{
    return syscall(SYS_read, Fd, Buf, N);
}

bool MakePipe(int Fds[2])
{
    return syscall(SYS_pipe2, Fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void ClosePipe(int Fds[2])
{
    for (int i = 0; i < 2; ++i)
        if (Fds[i] >= 0) {
            syscall(SYS_close, Fds[i]);
            Fds[i] = -1;
        }
}

// Takes exactly N bytes out of the pipe.
bool DrainPipe(int Fd, uint8_t *Dst, size_t N)
{
    while (N > 0) {
        const ssize_t got = RawRead(Fd, Dst, N);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        Dst += got;
        N -= size_t(got);
    }
    return true;
}

// Copies N bytes from Addr through the pipe Fds, one chunk at a time. A chunk the kernel could
// read only in part is taken out again all the same, so the pipe is empty for the next read.
// Broken says whether the pipe is left in an unknown state and must not be used again.
bool CopyThroughPipe(int Fds[2], uint64_t Addr, uint8_t *Dst, size_t N, bool &Broken)
{
    Broken = false;
    while (N > 0) {
        const size_t chunk = std::min(N, kPipeChunk);
        ssize_t put;
        do
            put = RawWrite(Fds[1], reinterpret_cast<const void *>(uintptr_t(Addr)), chunk);
        while (put < 0 && errno == EINTR);
        if (put < 0)
            return false; // EFAULT: nothing was written
        if (!DrainPipe(Fds[0], Dst, size_t(put))) {
            Broken = true;
            return false;
        }
        if (size_t(put) != chunk)
            return false; // a short count: the rest is not there
        Addr += chunk;
        Dst += chunk;
        N -= chunk;
    }
    return true;
}

// ----- /proc/self/maps

std::string ReadWholeFile(const char *Path)
{
    std::string text;
    const int fd = ::open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, size_t(got));
    }
    ::close(fd);
    return text;
}

// One line "start-end perms offset dev inode path"; false for a line that is not readable.
bool ParseMapsLine(const std::string &Line, TMemRegion &Region)
{
    const char *p = Line.c_str();
    char *next = nullptr;
    const uint64_t start = std::strtoull(p, &next, 16);
    if (next == p || *next != '-')
        return false;
    p = next + 1;
    const uint64_t end = std::strtoull(p, &next, 16);
    if (next == p || *next != ' ' || std::strlen(next) < 5)
        return false;
    const char *perms = next + 1;
    if (perms[0] != 'r' || end <= start)
        return false;
    Region.Range = {start, end};
    Region.Write = perms[1] == 'w';
    Region.Exec = perms[2] == 'x';
    return true;
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ----- dl_iterate_phdr

struct TLoaderCounters
{
    uint64_t Adds = 0;
    uint64_t Subs = 0;
};

TLoaderCounters LoaderCounters()
{
    TLoaderCounters counters;
    dl_iterate_phdr(
        [](dl_phdr_info *Info, size_t, void *Data) {
            auto *c = static_cast<TLoaderCounters *>(Data);
            c->Adds = Info->dlpi_adds;
            c->Subs = Info->dlpi_subs;
            return 1; // the counters are the same on every entry: one is enough
        },
        &counters);
    return counters;
}

int CollectModule(dl_phdr_info *Info, size_t, void *Data)
{
    auto *modules = static_cast<std::vector<TModuleInfo> *>(Data);
    TModuleInfo module;
    module.Bias = Info->dlpi_addr;
    // The executable has no name here.
    module.Path = Info->dlpi_name && *Info->dlpi_name ? Info->dlpi_name : ExecutablePath();
    for (int i = 0; i < Info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = Info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        const TAddrRange range{Info->dlpi_addr + ph.p_vaddr, Info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
        module.Segments.push_back(range);
        if (ph.p_flags & PF_X)
            module.ExecRanges.push_back(range);
        if (ph.p_flags & PF_W)
            module.WriteRanges.push_back(range);
    }
    if (!module.Segments.empty())
        modules->push_back(std::move(module));
    return 0;
}

bool InRanges(const std::vector<TAddrRange> &Ranges, uint64_t Addr)
{
    return std::any_of(Ranges.begin(), Ranges.end(), [&](const TAddrRange &r) { return r.Contains(Addr); });
}

// Sorts regions by address and joins those that overlap or touch with equal flags.
std::vector<TMemRegion> NormalizeRegions(std::vector<TMemRegion> Regions)
{
    std::sort(Regions.begin(), Regions.end(),
              [](const TMemRegion &a, const TMemRegion &b) { return a.Range.Start < b.Range.Start; });
    std::vector<TMemRegion> out;
    for (const TMemRegion &r : Regions) {
        if (!out.empty() && out.back().Exec == r.Exec && out.back().Write == r.Write &&
            r.Range.Start <= out.back().Range.End) {
            out.back().Range.End = std::max(out.back().Range.End, r.Range.End);
            continue;
        }
        out.push_back(r);
    }
    return out;
}

} // namespace

// ----- TModuleInfo

bool TModuleInfo::Contains(uint64_t Addr) const
{
    return InRanges(Segments, Addr);
}

bool TModuleInfo::InCode(uint64_t Addr) const
{
    return InRanges(ExecRanges, Addr);
}

bool TModuleInfo::InData(uint64_t Addr) const
{
    return InRanges(WriteRanges, Addr);
}

// ----- TMemView

TMemView::~TMemView() = default;

bool TMemView::ReadU16(uint64_t Addr, uint16_t &Value) const
{
    uint8_t b[2];
    if (!Read(Addr, b, sizeof b))
        return false;
    Value = uint16_t(b[0] | b[1] << 8);
    return true;
}

bool TMemView::ReadU32(uint64_t Addr, uint32_t &Value) const
{
    uint8_t b[4];
    if (!Read(Addr, b, sizeof b))
        return false;
    Value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool TMemView::ReadU64(uint64_t Addr, uint64_t &Value) const
{
    uint32_t low, high;
    if (!ReadU32(Addr, low) || !ReadU32(Addr + 4, high))
        return false;
    Value = uint64_t(high) << 32 | low;
    return true;
}

bool TMemView::ReadWord(uint64_t Addr, uint64_t &Value) const
{
    if (AddressBits() == 64)
        return ReadU64(Addr, Value);
    uint32_t word;
    if (!ReadU32(Addr, word))
        return false;
    Value = word;
    return true;
}

// ----- TLiveMemView

TLiveMemView::TLiveMemView(TWay Way)
    : FForced(Way != TWay::Auto), FWay(int(Way == TWay::Auto ? TWay::VmReadv : Way))
{
}

TLiveMemView::~TLiveMemView()
{
    if (FPipePid == getpid())
        ClosePipe(FPipe);
}

TLiveMemView::TWay TLiveMemView::CurrentWay() const
{
    return TWay(FWay.load(std::memory_order_relaxed));
}

bool TLiveMemView::Read(uint64_t Addr, void *Dst, size_t N) const
{
    if (N == 0)
        return true;
    if (!FitsAddressSpace(Addr, N, AddressBits()))
        return false;
    const TErrnoKeeper keepErrno;
    if (CurrentWay() == TWay::VmReadv) {
        bool refused = false;
        const bool ok = ReadByVm(Addr, Dst, N, refused);
        if (!refused || FForced)
            return ok;
        FWay.store(int(TWay::Pipe), std::memory_order_relaxed); // and for every later read
    }
    return ReadByPipe(Addr, Dst, N);
}

bool TLiveMemView::ReadByVm(uint64_t Addr, void *Dst, size_t N, bool &Refused) const
{
    const pid_t self = pid_t(syscall(SYS_getpid));
    auto *out = static_cast<uint8_t *>(Dst);
    while (N > 0) {
        iovec local{out, N};
        iovec remote{reinterpret_cast<void *>(uintptr_t(Addr)), N};
        const long got = syscall(SYS_process_vm_readv, self, &local, 1UL, &remote, 1UL, 0UL);
        if (got < 0) {
            // A seccomp filter or an old kernel: the pipe still works. Anything else is the
            // memory's answer.
            Refused = errno == EPERM || errno == ENOSYS;
            return false;
        }
        if (got == 0)
            return false;
        // A short count stops at memory that is not there; asking again from there fails then.
        Addr += uint64_t(got);
        out += got;
        N -= size_t(got);
    }
    return true;
}

bool TLiveMemView::ReadByPipe(uint64_t Addr, void *Dst, size_t N) const
{
    auto *out = static_cast<uint8_t *>(Dst);
    bool broken = false;
    if (!FPipeBusy.test_and_set(std::memory_order_acquire)) {
        const int self = int(syscall(SYS_getpid));
        if (FPipe[0] >= 0 && FPipePid != self) {
            // Inherited over fork: the parent reads through the same pipe.
            FPipe[0] = FPipe[1] = -1;
        }
        bool ok = false;
        if (FPipe[0] >= 0 || MakePipe(FPipe)) {
            FPipePid = self;
            ok = CopyThroughPipe(FPipe, Addr, out, N, broken);
            if (broken)
                ClosePipe(FPipe);
        }
        FPipeBusy.clear(std::memory_order_release);
        return ok;
    }
    int own[2] = {-1, -1};
    if (!MakePipe(own))
        return false;
    const bool ok = CopyThroughPipe(own, Addr, out, N, broken);
    ClosePipe(own);
    return ok;
}

std::vector<TMemRegion> TLiveMemView::Regions() const
{
    std::vector<TMemRegion> regions;
    const std::string maps = ReadWholeFile("/proc/self/maps");
    size_t pos = 0;
    while (pos < maps.size()) {
        size_t eol = maps.find('\n', pos);
        if (eol == std::string::npos)
            eol = maps.size();
        TMemRegion region;
        if (ParseMapsLine(maps.substr(pos, eol - pos), region))
            regions.push_back(region);
        pos = eol + 1;
    }
    return NormalizeRegions(std::move(regions));
}

void TLiveMemView::LoadModules() const
{
    std::vector<TModuleInfo> modules;
    const TLoaderCounters before = LoaderCounters();
    dl_iterate_phdr(CollectModule, &modules);
    FModules = std::move(modules);
    FLoaderSubs = before.Subs;
}

bool TLiveMemView::FindModule(uint64_t Addr, TModuleInfo &Module) const
{
    for (const TModuleInfo &m : FModules)
        if (m.Contains(Addr)) {
            Module = m;
            return true;
        }
    return false;
}

bool TLiveMemView::ModuleOf(uint64_t Addr, TModuleInfo &Module) const
{
    std::lock_guard<std::mutex> guard(FModulesLock);
    // A module unloaded since the last look may have left its range to another.
    if (FModules.empty() || LoaderCounters().Subs != FLoaderSubs)
        LoadModules();
    if (FindModule(Addr, Module))
        return true;
    LoadModules(); // loaded since?
    return FindModule(Addr, Module);
}

// ----- TFakeMemView

TFakeMemView::TFakeMemView(unsigned AddressBits) : FAddressBits(AddressBits == 32 ? 32 : 64) {}

void TFakeMemView::AddBlock(uint64_t Addr, std::vector<uint8_t> Bytes, bool Exec, bool Write)
{
    InsertDisjoint(FBlocks, Addr, TBlock{std::move(Bytes), Exec, Write});
}

void TFakeMemView::AddModule(TModuleInfo Module)
{
    FModules.push_back(std::move(Module));
}

bool TFakeMemView::Read(uint64_t Addr, void *Dst, size_t N) const
{
    if (N == 0)
        return true;
    if (!FitsAddressSpace(Addr, N, FAddressBits))
        return false;
    auto *out = static_cast<uint8_t *>(Dst);
    while (N > 0) {
        const auto it = BlockAt(FBlocks, Addr);
        if (it == FBlocks.end())
            return false;
        const size_t offset = size_t(Addr - it->first);
        const size_t take = std::min(N, it->second.Bytes.size() - offset);
        std::memcpy(out, it->second.Bytes.data() + offset, take);
        out += take;
        Addr += take;
        N -= take;
    }
    return true;
}

std::vector<TMemRegion> TFakeMemView::Regions() const
{
    std::vector<TMemRegion> regions;
    for (const auto &[start, block] : FBlocks)
        regions.push_back({{start, start + block.Bytes.size()}, block.Exec, block.Write});
    return NormalizeRegions(std::move(regions));
}

bool TFakeMemView::ModuleOf(uint64_t Addr, TModuleInfo &Module) const
{
    for (const TModuleInfo &m : FModules)
        if (m.Contains(Addr)) {
            Module = m;
            return true;
        }
    return false;
}

// ----- TOverlayMemView

TOverlayMemView::TOverlayMemView(const TMemView &Below) : FBelow(Below) {}

void TOverlayMemView::AddCopy(uint64_t Addr, std::vector<uint8_t> Bytes)
{
    InsertDisjoint(FCopies, Addr, TCopy{std::move(Bytes)});
}

bool TOverlayMemView::Read(uint64_t Addr, void *Dst, size_t N) const
{
    if (N == 0)
        return true;
    if (!FitsAddressSpace(Addr, N, AddressBits()))
        return false;
    auto *out = static_cast<uint8_t *>(Dst);
    while (N > 0) {
        size_t take;
        const auto copy = BlockAt(FCopies, Addr);
        if (copy != FCopies.end()) {
            const size_t offset = size_t(Addr - copy->first);
            take = std::min(N, copy->second.Bytes.size() - offset);
            std::memcpy(out, copy->second.Bytes.data() + offset, take);
        } else {
            // Up to the next copy, from the view below.
            const auto next = FCopies.upper_bound(Addr);
            take = next == FCopies.end() ? N : size_t(std::min<uint64_t>(N, next->first - Addr));
            if (!FBelow.Read(Addr, out, take))
                return false;
        }
        out += take;
        Addr += take;
        N -= take;
    }
    return true;
}

std::vector<TMemRegion> TOverlayMemView::Regions() const
{
    std::vector<TMemRegion> regions = FBelow.Regions();
    for (const auto &[start, copy] : FCopies)
        regions.push_back({{start, start + copy.Bytes.size()}, false, true});
    return NormalizeRegions(std::move(regions));
}

} // namespace vyx
