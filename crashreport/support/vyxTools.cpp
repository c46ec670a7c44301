/*
 * Collects system facts for the crash report: the OS description from uname and os-release, module
 * file versions packed as four 16-bit parts, and symbols from the dynamic symbol tables of modules
 * read through a TMemView. A table of per-thread message loops, keyed by kernel thread id and
 * guarded by one mutex, lets any thread post or send numbered messages to handlers that run on the
 * owning thread. A thread must install its poster before handlers can be added for it;
 * SendMsgTimeout waits on a shared reply that RunMsgHandlers fills in. A monotonic 32-bit
 * millisecond tick and a lookup of resources linked into the executable complete it.
 */
#include "crashreport/support/vyxTools.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <fstream>
#include <limits.h>
#include <link.h>
#include <mutex>
#include <sstream>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifndef VOXTRAIL_VERSION
// With no version given at build time, the executable's version packs to 0.
#define VOXTRAIL_VERSION "0"
#endif

namespace vyx {

// ----- OS version

namespace {

// Reads KEY=value lines; the first match wins. Surrounding quotes are removed when both ends carry
// the same quote mark: PRETTY_NAME="Foo 1" gives Foo 1. Escapes inside are kept as they are.
std::string OsReleaseValue(const std::string &Text, const std::string &Key)
{
    std::istringstream in(Text);
    std::string line;
    while (std::getline(in, line)) {
        // Key plus "=" is compared, so "NAME" does not match a line "NAME_X=...".
        if (line.compare(0, Key.size() + 1, Key + "=") != 0)
            continue;
        std::string value = line.substr(Key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string ReadTextFile(const char *Path)
{
    // A file that cannot be opened yields an empty string, which makes ReadOsVersion try the
    // fallback path.
    std::ifstream in(Path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TOsVersion ReadOsVersion()
{
    utsname names{};
    // After a failed uname the zeroed fields give empty strings.
    if (uname(&names) != 0)
        std::memset(&names, 0, sizeof names);
    // os-release lives in /etc, with /usr/lib as its fallback.
    std::string release = ReadTextFile("/etc/os-release");
    if (release.empty())
        release = ReadTextFile("/usr/lib/os-release");
    return MakeOsVersion(names.sysname, names.release, names.machine, release);
}

} // namespace

TOsVersion MakeOsVersion(const std::string &SysName, const std::string &Release, const std::string &Machine,
                         const std::string &OsRelease)
{
    TOsVersion v;
    v.SysName = SysName;
    v.Release = Release;
    v.Machine = Machine;
    v.PrettyName = OsReleaseValue(OsRelease, "PRETTY_NAME");
    // Empty parts are skipped so no double blanks appear. Example: "Linux", "6.1", "x86_64" with
    // PRETTY_NAME "Foo" gives "Foo (Linux 6.1 x86_64)", and without PRETTY_NAME "Linux 6.1
    // x86_64".
    std::string kernel = SysName;
    for (const std::string *part : {&Release, &Machine})
        if (!part->empty())
            kernel += (kernel.empty() ? "" : " ") + *part;
    if (v.PrettyName.empty())
        v.Description = kernel;
    else
        v.Description = kernel.empty() ? v.PrettyName : v.PrettyName + " (" + kernel + ")";
    return v;
}

TOsVersion GetOsVersionInfo()
{
    // The files are read once, on the first call; each call returns a copy of the cached value.
    static const TOsVersion cached = ReadOsVersion();
    return cached;
}

// ----- File versions

namespace {

// Up to four dotted numbers from the start of Text; 0 when Text starts with no digit.
uint64_t PackDottedNumbers(const std::string &Text)
{
    uint64_t version = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4 && i < Text.size() && Text[i] >= '0' && Text[i] <= '9') {
        uint64_t n = 0;
        while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9') {
            // Each part is capped at 0xFFFF, so a long run of digits cannot spill into the next
            // part.
            n = std::min<uint64_t>(n * 10 + uint64_t(Text[i] - '0'), 0xFFFF);
            ++i;
        }
        // Part 0 goes into the top 16 bits: "2.31" gives 2 << 48 | 31 << 32.
        version |= n << (16 * (3 - parts));
        ++parts;
        if (i >= Text.size() || Text[i] != '.')
            break;
        ++i;
    }
    return parts ? version : 0;
}

std::string RealPath(const std::string &Path)
{
    char buf[PATH_MAX];
    // A path that cannot be resolved is returned unchanged. realpath needs a buffer of PATH_MAX
    // bytes.
    return realpath(Path.c_str(), buf) ? std::string(buf) : Path;
}

} // namespace

uint64_t SoNameVersion(const std::string &RealName)
{
    // rfind returns npos when there is no '/', and npos + 1 wraps to 0, so the whole name is kept.
    // Example: "/lib/libfoo.so.1.2.3" gives "1.2.3", packed as 0x0001000200030000.
    const std::string base = RealName.substr(RealName.rfind('/') + 1);
    const size_t so = base.rfind(".so.");
    return so == std::string::npos ? 0 : PackDottedNumbers(base.substr(so + 4));
}

uint64_t GetFileVersion(const std::string &FileName)
{
    if (FileName.empty())
        return 0;
    // Both sides are resolved, so a symlink to the running executable still gets the build-time
    // version.
    const std::string real = RealPath(FileName);
    if (real == RealPath("/proc/self/exe"))
        return PackDottedNumbers(VOXTRAIL_VERSION);
    return SoNameVersion(real);
}

std::string FileVersionToText(uint64_t Version)
{
    std::string text;
    for (int part = 3; part >= 0; --part) {
        text += std::to_string((Version >> (16 * part)) & 0xFFFF);
        if (part)
            text += '.';
    }
    return text;
}

// ----- Modules and exports

bool FindModuleByAddress(const TMemView &View, uint64_t Address, TModuleInfo &Module, std::string &FileName)
{
    if (!View.ModuleOf(Address, Module))
        return false;
    // FileName is set only when a module holds the address.
    FileName = Module.Path;
    return true;
}

namespace {

// Where a module's dynamic symbols lie in memory.
struct TDynSymbols
{
    // The addresses are run-time addresses in the viewed process.
    uint64_t SymTab = 0;
    uint64_t StrTab = 0;
    // The size of the string table in bytes; it bounds the name reads.
    uint64_t StrSize = 0;
    // The number of symbol entries, entry 0 included.
    uint64_t Count = 0;
};

// The module's ELF header: its first segment starts on the page that holds it.
uint64_t ElfHeaderAddress(const TModuleInfo &Module)
{
    uint64_t lowest = UINT64_MAX;
    for (const TAddrRange &r : Module.Segments)
        lowest = std::min(lowest, r.Start);
    // The lowest segment start, rounded down to a 4096-byte boundary.
    return lowest & ~uint64_t(0xFFF);
}

// The loader rewrites most pointers of the dynamic section to run-time addresses; the vDSO's
// (and some loaders') stay link-time values.
uint64_t DynPointer(const TModuleInfo &Module, uint64_t Value)
{
    // A value already inside the module is taken as a run-time address; anything else gets the
    // load bias added.
    return Module.Contains(Value) ? Value : Value + Module.Bias;
}

// The number of symbols from a GNU hash table: the highest chain's end.
bool CountByGnuHash(const TMemView &View, uint64_t Table, uint64_t &Count)
{
    uint32_t head[4];
    if (!View.Read(Table, head, sizeof head))
        return false;
    // The GNU hash header holds the bucket count, the index of the first hashed symbol and the
    // number of bloom words. The bloom words have the target's word size; buckets and chain
    // entries are 32-bit.
    const uint32_t buckets = head[0], symOffset = head[1], bloomWords = head[2];
    const uint64_t bucketsAt = Table + 16 + uint64_t(bloomWords) * View.WordSize();
    const uint64_t chainsAt = bucketsAt + uint64_t(buckets) * 4;
    uint32_t last = 0;
    for (uint32_t b = 0; b < buckets; ++b) {
        uint32_t first;
        if (!View.ReadU32(bucketsAt + uint64_t(b) * 4, first))
            return false;
        // The highest bucket start is the start of the chain that holds the highest-indexed
        // symbols.
        last = std::max(last, first);
    }
    if (last < symOffset) {
        // When every bucket is below symOffset, only the unhashed symbols exist.
        Count = symOffset;
        return true;
    }
    // Follow the last chain to its end (bit 0 of the hash marks it); bounded by a sane count.
    for (uint32_t i = last; i - symOffset < (1u << 24); ++i) {
        uint32_t hash;
        if (!View.ReadU32(chainsAt + uint64_t(i - symOffset) * 4, hash))
            return false;
        if (hash & 1) {
            Count = uint64_t(i) + 1;
            return true;
        }
    }
    return false;
}

bool FindDynSymbols(const TMemView &View, const TModuleInfo &Module, TDynSymbols &Out)
{
    const uint64_t header = ElfHeaderAddress(Module);
    Elf64_Ehdr eh;
    // Only 64-bit ELF images are read, after checking the magic, the class and the program header
    // entry size.
    if (View.AddressBits() != 64 || !View.Read(header, &eh, sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    uint64_t dynamic = 0;
    // The first PT_DYNAMIC header ends the loop. Its p_vaddr is link-time, so the bias is added.
    for (unsigned i = 0; i < eh.e_phnum && !dynamic; ++i) {
        Elf64_Phdr ph;
        if (!View.Read(header + eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph))
            return false;
        if (ph.p_type == PT_DYNAMIC)
            dynamic = Module.Bias + ph.p_vaddr;
    }
    if (!dynamic)
        return false;
    uint64_t hash = 0, gnuHash = 0;
    // Entries are read up to DT_NULL, a failed read or 4096 entries.
    for (unsigned i = 0; i < 4096; ++i) {
        Elf64_Dyn d;
        if (!View.Read(dynamic + uint64_t(i) * sizeof d, &d, sizeof d) || d.d_tag == DT_NULL)
            break;
        switch (d.d_tag) {
        case DT_SYMTAB: Out.SymTab = DynPointer(Module, d.d_un.d_ptr); break;
        case DT_STRTAB: Out.StrTab = DynPointer(Module, d.d_un.d_ptr); break;
        case DT_STRSZ: Out.StrSize = d.d_un.d_val; break;
        case DT_HASH: hash = DynPointer(Module, d.d_un.d_ptr); break;
        case DT_GNU_HASH: gnuHash = DynPointer(Module, d.d_un.d_ptr); break;
        default: break;
        }
    }
    if (!Out.SymTab || !Out.StrTab)
        return false;
    if (hash) {
        uint32_t chains;
        // Word 1 of a DT_HASH table is nchain, which equals the number of symbols. The GNU hash
        // table is used only when that is missing or unreadable.
        if (View.ReadU32(hash + 4, chains)) {
            Out.Count = chains;
            return true;
        }
    }
    return gnuHash && CountByGnuHash(View, gnuHash, Out.Count);
}

std::string ReadSymbolName(const TMemView &View, const TDynSymbols &Syms, uint32_t Offset)
{
    std::string name;
    char c;
    // Bytes are read one at a time until NUL, the end of the string table or 4096 bytes. A failed
    // read returns the name read so far.
    for (uint64_t at = Syms.StrTab + Offset; Offset + name.size() < Syms.StrSize && name.size() < 4096; ++at) {
        if (!View.Read(at, &c, 1) || c == 0)
            break;
        name += c;
    }
    return name;
}

bool IsNamedCodeOrData(const Elf64_Sym &S)
{
    const unsigned type = ELF64_ST_TYPE(S.st_info);
    // Keeps defined, named symbols with a nonzero address that are functions, data objects or
    // indirect functions.
    return S.st_shndx != SHN_UNDEF && S.st_value != 0 && S.st_name != 0 &&
           (type == STT_FUNC || type == STT_OBJECT || type == STT_GNU_IFUNC);
}

// Visits the module's defined symbols until Visit returns true.
template <class F>
bool ForEachExport(const TMemView &View, const TModuleInfo &Module, F Visit)
{
    TDynSymbols syms;
    if (!FindDynSymbols(View, Module, syms))
        return false;
    // Read in blocks: every read is a system call on the live process.
    constexpr uint64_t block = 512;
    std::vector<Elf64_Sym> buf(block);
    // Starts at 1 because symbol 0 is the reserved null entry. Each block is up to 512 symbols.
    for (uint64_t first = 1; first < syms.Count; first += block) {
        const uint64_t n = std::min(block, syms.Count - first);
        if (!View.Read(syms.SymTab + first * sizeof(Elf64_Sym), buf.data(), n * sizeof(Elf64_Sym)))
            return false;
        for (uint64_t i = 0; i < n; ++i)
            if (IsNamedCodeOrData(buf[i]) && Visit(syms, buf[i]))
                return true;
    }
    return false;
}

} // namespace

bool FindExportSymbol(const TMemView &View, const TModuleInfo &Module, uint64_t Address, TExportSymbol &Symbol)
{
    // Aliases share an address: a global name is preferred to a weak or local one.
    bool found = false;
    bool foundGlobal = false;
    ForEachExport(View, Module, [&](const TDynSymbols &Syms, const Elf64_Sym &S) {
        const uint64_t start = Module.Bias + S.st_value;
        // A sized symbol holds the addresses [start, start + size), and a size-0 symbol only its
        // start. Writing the test as Address - start avoids overflow in start + size.
        const bool holds = S.st_size ? Address >= start && Address - start < S.st_size : Address == start;
        if (!holds)
            return false;
        const bool global = ELF64_ST_BIND(S.st_info) == STB_GLOBAL;
        // A global symbol replaces a non-global one, and between equal bindings the higher start
        // (the closer one) wins. The visitor always returns false, so every symbol is seen.
        if (!found || (global && !foundGlobal) || (global == foundGlobal && start > Symbol.Address)) {
            Symbol = {ReadSymbolName(View, Syms, S.st_name), start, S.st_size};
            found = true;
            foundGlobal = global;
        }
        return false;
    });
    return found;
}

std::string GetExportName(const TMemView &View, const TModuleInfo &Module, uint64_t Address, bool Demangle)
{
    TExportSymbol symbol;
    // Only an exact start address is named; an address inside a function gives "".
    if (!FindExportSymbol(View, Module, Address, symbol) || symbol.Address != Address)
        return {};
    return Demangle ? DemangleName(symbol.Name) : symbol.Name;
}

std::string DemangleName(const std::string &Name)
{
    // Only names starting with "_Z" are handed to the demangler.
    if (Name.compare(0, 2, "_Z") != 0)
        return Name;
    int status = 0;
    // The demangler allocates the result with malloc, so it is freed. On failure the mangled name
    // is kept.
    char *plain = abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && plain ? std::string(plain) : Name;
    std::free(plain);
    return result;
}

// ----- Per-thread message handlers

struct TMsgReply
{
    std::mutex Lock;
    std::condition_variable Done;
    // This flag, not the wake-up alone, tells the waiter that an answer exists. It covers spurious
    // wake-ups and an answer written before the wait began.
    bool Answered = false;
    int64_t Result = 0;
};

namespace {

struct THandler
{
    uint32_t Msg;
    TMsgRoutine Routine;
    void *Data;
};

struct TThreadEntry
{
    // The kernel thread id from CurrentThreadId.
    pid_t ThreadId;
    TMsgPoster Poster;
    // Kept in the order they were added; RunMsgHandlers calls them in this order.
    std::vector<THandler> Handlers;
};

std::mutex &TableLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<TThreadEntry> &Table()
{
    // Read and changed only while TableLock is held.
    static std::vector<TThreadEntry> table;
    return table;
}

pid_t Resolve(pid_t ThreadId)
{
    // 0 stands for the calling thread.
    return ThreadId ? ThreadId : CurrentThreadId();
}

TThreadEntry *FindEntry(pid_t ThreadId)
{
    // Callers hold TableLock; the returned pointer is valid only while they hold it.
    for (TThreadEntry &e : Table())
        if (e.ThreadId == ThreadId)
            return &e;
    return nullptr;
}

uint32_t LowestFreeMsg(const std::vector<THandler> &Handlers)
{
    // The lowest number from FirstFreeMsg up that this thread does not use yet: with FirstFreeMsg
    // and FirstFreeMsg + 1 taken, it returns FirstFreeMsg + 2.
    for (uint32_t msg = FirstFreeMsg;; ++msg)
        if (std::none_of(Handlers.begin(), Handlers.end(), [&](const THandler &h) { return h.Msg == msg; }))
            return msg;
}

// The thread's poster, copied so that it is called outside the lock.
TMsgPoster PosterOf(pid_t ThreadId)
{
    std::lock_guard<std::mutex> guard(TableLock());
    const TThreadEntry *e = FindEntry(Resolve(ThreadId));
    return e ? e->Poster : TMsgPoster();
}

} // namespace

pid_t CurrentThreadId()
{
    // This is the kernel thread id, the same kind of id the table is keyed by.
    return pid_t(syscall(SYS_gettid));
}

void InstallMsgPoster(TMsgPoster Poster)
{
    const pid_t self = CurrentThreadId();
    std::lock_guard<std::mutex> guard(TableLock());
    // A second install replaces only the poster; the thread's handlers stay.
    if (TThreadEntry *e = FindEntry(self))
        e->Poster = std::move(Poster);
    else
        Table().push_back({self, std::move(Poster), {}});
}

void RemoveMsgPoster()
{
    const pid_t self = CurrentThreadId();
    TMsgPoster old; // destroyed outside the lock: it may own the loop's objects
    std::lock_guard<std::mutex> guard(TableLock());
    auto &table = Table();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].ThreadId == self) {
            old = std::move(table[i].Poster);
            // Removing the entry also drops all of this thread's handlers.
            table.erase(table.begin() + ptrdiff_t(i));
            break;
        }
}

bool HasMsgPoster(pid_t ThreadId)
{
    return bool(PosterOf(ThreadId));
}

uint32_t AddMsgHandler(TMsgRoutine Routine, void *Data, uint32_t Msg, pid_t ThreadId)
{
    if (!Routine)
        return 0;
    std::lock_guard<std::mutex> guard(TableLock());
    TThreadEntry *e = FindEntry(Resolve(ThreadId));
    // A handler needs a thread with a poster, or nothing could deliver its messages.
    if (!e || !e->Poster)
        return 0;
    if (Msg == 0)
        Msg = LowestFreeMsg(e->Handlers);
    // An identical (Msg, Routine, Data) triple is refused with 0. The same routine may still be
    // registered for other messages or data.
    for (const THandler &h : e->Handlers)
        if (h.Msg == Msg && h.Routine == Routine && h.Data == Data)
            return 0;
    e->Handlers.push_back({Msg, Routine, Data});
    return Msg;
}

void DelMsgHandler(TMsgRoutine Routine, void *Data, uint32_t Msg, pid_t ThreadId)
{
    std::lock_guard<std::mutex> guard(TableLock());
    TThreadEntry *e = FindEntry(Resolve(ThreadId));
    if (!e)
        return;
    // erase keeps the order of the others: handlers run in the order they were added.
    std::erase_if(e->Handlers, [&](const THandler &h) {
        // A Msg of 0 removes the pair's handlers for every message.
        return h.Routine == Routine && h.Data == Data && (Msg == 0 || h.Msg == Msg);
    });
}

bool PostMsg(pid_t ThreadId, uint32_t Msg, uint64_t W, uint64_t L)
{
    const TMsgPoster poster = PosterOf(ThreadId);
    if (!poster)
        return false;
    // Returns after posting, not after the handlers ran; no reply is attached.
    poster(TPostedMsg{Msg, W, L, nullptr});
    return true;
}

bool SendMsgTimeout(pid_t ThreadId, uint32_t Msg, uint64_t W, uint64_t L, unsigned TimeoutMs, int64_t *Result)
{
    const pid_t target = Resolve(ThreadId);
    const TMsgPoster poster = PosterOf(target);
    if (!poster)
        return false;
    // Waiting for our own loop would wait for ever: run the handlers here.
    if (target == CurrentThreadId()) {
        const int64_t r = RunMsgHandlers(TPostedMsg{Msg, W, L, nullptr});
        // On the own thread the handlers run at once and the call does not wait.
        if (Result)
            *Result = r;
        return true;
    }
    // The reply is shared: a loop that answers after the time-out writes into a live object.
    auto reply = std::make_shared<TMsgReply>();
    poster(TPostedMsg{Msg, W, L, reply});
    std::unique_lock<std::mutex> lock(reply->Lock);
    // On a time-out Result is left untouched; the handlers may still run later.
    if (!reply->Done.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return reply->Answered; }))
        return false;
    if (Result)
        *Result = reply->Result;
    return true;
}

int64_t RunMsgHandlers(const TPostedMsg &Msg)
{
    // The handlers are copied under the lock and run without it, so a routine may add or delete
    // handlers without blocking on TableLock.
    std::vector<THandler> handlers;
    {
        std::lock_guard<std::mutex> guard(TableLock());
        if (const TThreadEntry *e = FindEntry(CurrentThreadId()))
            handlers = e->Handlers;
    }
    TMsgCall call{Msg.Msg, Msg.W, Msg.L, 0};
    // Every handler for this message runs, sharing call, so each can read or overwrite Result. The
    // last value written is returned, or 0 when none ran.
    for (const THandler &h : handlers)
        if (h.Msg == Msg.Msg)
            h.Routine(h.Data, call);
    if (Msg.Reply) {
        // The answer is written under the reply's lock before the waiter is woken.
        std::lock_guard<std::mutex> guard(Msg.Reply->Lock);
        Msg.Reply->Result = call.Result;
        Msg.Reply->Answered = true;
        Msg.Reply->Done.notify_all();
    }
    return call.Result;
}

// ----- Ticks

uint32_t TickCount32()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds of the monotonic clock, truncated to 32 bits, so the count wraps about every
    // 49.7 days.
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

uint32_t TicksBetween(uint32_t Start, uint32_t Now)
{
    // Unsigned subtraction is right across a wrap as well.
    return Now - Start;
}

uint32_t TicksSince(uint32_t Start)
{
    return TicksBetween(Start, TickCount32());
}

// ----- Resources linked into the executable

namespace {

int TakeFirstModule(dl_phdr_info *info, std::size_t, void *result)
{
    *static_cast<TModuleHandle *>(result) = TModuleHandle(info->dlpi_addr);
    return 1;  // the first entry is the executable
}

bool SameAsciiText(std::string_view a, const char *b)
{
    // An ASCII case-insensitive comparison against a null-terminated b. The lengths must match
    // too: "rcdata" matches "RCDATA", but "RC" does not.
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 32);
        if (y >= 'a' && y <= 'z')
            y = char(y - 32);
        if (x != y)
            return false;
    }
    return i == a.size() && !b[i];
}

} // namespace

TModuleHandle MainModule()
{
    // The first object's bias is taken once, on the first call.
    static const TModuleHandle handle = [] {
        TModuleHandle first = 0;
        dl_iterate_phdr(TakeFirstModule, &first);
        return first;
    }();
    return handle;
}

std::string LoadResourceData(TModuleHandle module, std::string_view type, std::string_view name)
{
    // Only the main executable (or 0 for it) has linked resources; any other module gives "".
    if (module != 0 && module != MainModule())
        return {};
    for (std::size_t i = 0; i < VyxLinkedResourceCount; ++i) {
        const TLinkedResource &r = VyxLinkedResources[i];
        // The first entry whose type and name match, ignoring case, is copied out. An unknown
        // resource and an empty one both give "".
        if (SameAsciiText(type, r.Type) && SameAsciiText(name, r.Name))
            return std::string(reinterpret_cast<const char *>(r.Data), r.Size);
    }
    return {};
}

} // namespace vyx
