#pragma once
// The crash reporter's one way to look at memory: the code analysis, the debug information
// reader and the stack walker read code and stacks only through a TMemView, so a bad pointer
// never faults, and the same algorithms run on the live process, on made-up memory in tests
// (32- or 64-bit) and on stacks copied at the moment of a crash.
//
//   TLiveMemView     this process: reads that report failure instead of faulting
//   TFakeMemView     byte blocks and modules given by the caller
//   TOverlayMemView  copied ranges (stack copies) read before the view below them

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vyx {

// A range of addresses, End excluded.
struct TAddrRange
{
    uint64_t Start = 0;
    uint64_t End = 0;

    bool Contains(uint64_t Addr) const { return Addr >= Start && Addr < End; }
    bool operator==(const TAddrRange &) const = default;
};

// A readable range of memory.
struct TMemRegion
{
    TAddrRange Range;
    bool Exec = false;  // holds code
    bool Write = false; // writable
};

// A loaded module (the executable or a shared object).
struct TModuleInfo
{
    uint64_t Bias = 0;                 // load bias: run-time address minus link-time address
    std::string Path;                  // file of the module (the executable by its full path)
    std::vector<TAddrRange> Segments;  // every loaded segment
    std::vector<TAddrRange> ExecRanges;  // segments with PF_X (code)
    std::vector<TAddrRange> WriteRanges; // segments with PF_W (data)

    bool Contains(uint64_t Addr) const;
    bool InCode(uint64_t Addr) const;
    bool InData(uint64_t Addr) const;
};

class TMemView
{
public:
    virtual ~TMemView();

    // Copies all N bytes at Addr to Dst, or returns false (and Dst holds anything). Never faults
    // and never allocates, so it may run in a signal handler. N = 0 reads nothing and succeeds.
    virtual bool Read(uint64_t Addr, void *Dst, size_t N) const = 0;
    // The readable ranges, ordered by address.
    virtual std::vector<TMemRegion> Regions() const = 0;
    // The module that holds Addr (in one of its segments), or false.
    virtual bool ModuleOf(uint64_t Addr, TModuleInfo &Module) const = 0;
    // 32 or 64: the size of a code address, and so of a stack word and of its hexadecimal text
    // (8 or 16 digits, AddrToHex).
    virtual unsigned AddressBits() const = 0;

    // A little-endian value of 1, 2, 4 or 8 bytes.
    bool ReadU8(uint64_t Addr, uint8_t &Value) const { return Read(Addr, &Value, 1); }
    bool ReadU16(uint64_t Addr, uint16_t &Value) const;
    bool ReadU32(uint64_t Addr, uint32_t &Value) const;
    bool ReadU64(uint64_t Addr, uint64_t &Value) const;
    // One address-sized word (4 or 8 bytes as AddressBits says).
    bool ReadWord(uint64_t Addr, uint64_t &Value) const;
    unsigned WordSize() const { return AddressBits() / 8; }
};

// This process. Reads go through process_vm_readv on our own pid; where that is refused (a
// seccomp filter, a kernel without it) they go through a private pipe instead: write() from the
// address reports EFAULT rather than faulting, and the bytes are read back. Either way a short
// count is a failure.
class TLiveMemView : public TMemView
{
public:
    enum class TWay { Auto, VmReadv, Pipe };

    // Way forces one road (tests); Auto starts with process_vm_readv and keeps to the pipe once
    // the system refused it.
    explicit TLiveMemView(TWay Way = TWay::Auto);
    ~TLiveMemView() override;
    TLiveMemView(const TLiveMemView &) = delete;
    TLiveMemView &operator=(const TLiveMemView &) = delete;

    bool Read(uint64_t Addr, void *Dst, size_t N) const override;
    // From /proc/self/maps.
    std::vector<TMemRegion> Regions() const override;
    // From dl_iterate_phdr; read again when an address is in no known module (a library loaded
    // since) or when the loader has unloaded something.
    bool ModuleOf(uint64_t Addr, TModuleInfo &Module) const override;
    unsigned AddressBits() const override { return sizeof(void *) * 8; }

    // The road the reads take now (VmReadv or Pipe).
    TWay CurrentWay() const;

private:
    bool ReadByVm(uint64_t Addr, void *Dst, size_t N, bool &Refused) const;
    bool ReadByPipe(uint64_t Addr, void *Dst, size_t N) const;
    void LoadModules() const;
    bool FindModule(uint64_t Addr, TModuleInfo &Module) const;

    const bool FForced;
    mutable std::atomic<int> FWay;
    // The private pipe, used by one read at a time; a read that finds it busy (another thread,
    // or a signal handler that interrupted a read) makes a pipe of its own.
    mutable std::atomic_flag FPipeBusy = ATOMIC_FLAG_INIT;
    mutable int FPipe[2] = {-1, -1};
    mutable int FPipePid = 0; // the process that made FPipe (a forked child makes its own)

    mutable std::mutex FModulesLock;
    mutable std::vector<TModuleInfo> FModules;
    mutable uint64_t FLoaderSubs = 0;
};

// Made-up memory: byte blocks at chosen addresses and modules, with a chosen address size. The
// code analysis of 32-bit code runs on it as on a real process.
class TFakeMemView : public TMemView
{
public:
    explicit TFakeMemView(unsigned AddressBits = 64);

    // Maps Bytes at Addr; they replace whatever an earlier block held there. Adjacent blocks
    // read as one.
    void AddBlock(uint64_t Addr, std::vector<uint8_t> Bytes, bool Exec = false, bool Write = false);
    void AddModule(TModuleInfo Module);

    bool Read(uint64_t Addr, void *Dst, size_t N) const override;
    std::vector<TMemRegion> Regions() const override;
    bool ModuleOf(uint64_t Addr, TModuleInfo &Module) const override;
    unsigned AddressBits() const override { return FAddressBits; }

private:
    struct TBlock
    {
        std::vector<uint8_t> Bytes;
        bool Exec = false;
        bool Write = false;
    };
    unsigned FAddressBits;
    std::map<uint64_t, TBlock> FBlocks; // by start address, never overlapping
    std::vector<TModuleInfo> FModules;
};

// Ranges copied earlier (a thread's stack at the moment of a crash) over another view: a read
// takes the copied bytes where there are some and the view below elsewhere. The view below must
// outlive this one.
class TOverlayMemView : public TMemView
{
public:
    explicit TOverlayMemView(const TMemView &Below);

    // Adds a copy of Bytes as the content of Addr..; it replaces what an earlier copy held there.
    void AddCopy(uint64_t Addr, std::vector<uint8_t> Bytes);

    bool Read(uint64_t Addr, void *Dst, size_t N) const override;
    // The view below's regions and the copied ranges.
    std::vector<TMemRegion> Regions() const override;
    bool ModuleOf(uint64_t Addr, TModuleInfo &Module) const override { return FBelow.ModuleOf(Addr, Module); }
    unsigned AddressBits() const override { return FBelow.AddressBits(); }

private:
    struct TCopy
    {
        std::vector<uint8_t> Bytes;
    };
    const TMemView &FBelow;
    std::map<uint64_t, TCopy> FCopies; // by start address, never overlapping
};

} // namespace vyx
