#include "crashreport/support/vyxStackTrace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <map>
#include <pthread.h>

#define UNW_REMOTE_ONLY
#include <libunwind.h>

#include "crashreport/support/vyxDisAsm.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxZip.h"

namespace vyx {

// Exported by libunwind but not declared in its headers: the search of a module's
// .eh_frame_hdr table, which its own accessors use.
extern "C" int _Ux86_64_dwarf_search_unwind_table(unw_addr_space_t, unw_word_t, unw_dyn_info_t *,
                                                  unw_proc_info_t *, int, void *);

ISymbolNames::~ISymbolNames() = default;

namespace {

constexpr size_t kMaxFrames = 1024;
constexpr uint64_t kPageSize = 4096;

// ----- names

class TDebugInfoNames : public ISymbolNames
{
public:
    bool Find(const TMemView &View, uint64_t Addr, TSymbolInfo &Info) const override
    {
        return GetSymbolInfo(View, Addr, Info) && !Info.PublicName.empty();
    }
};

std::string FileNameOf(const std::string &Path)
{
    const size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string LowerCase(std::string S)
{
    for (char &c : S)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return S;
}

// Lower-case hexadecimal digits without prefix, zero-padded to Width.
std::string LowerHex(uint64_t Value, int Width)
{
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", Width, static_cast<unsigned long long>(Value));
    return text;
}

// ----- reads with a small page cache: libunwind reads word by word, and a walk reads the same
// stack and frame-table pages again and again.

class TCachedReader
{
public:
    explicit TCachedReader(const TMemView &View) : FView(View) {}

    bool ReadWord(uint64_t Addr, uint64_t &Value)
    {
        const uint64_t page = Addr & ~(kPageSize - 1);
        if (Addr - page <= kPageSize - 8) {
            if (const uint8_t *bytes = Page(page)) {
                std::memcpy(&Value, bytes + (Addr - page), 8);
                return true;
            }
        }
        // A page only partly readable (a copied range over memory that is gone) or a word across
        // two pages: read it alone.
        return FView.ReadU64(Addr, Value);
    }

    const TMemView &View() const { return FView; }

private:
    struct TPage
    {
        uint64_t Addr = 1; // never a page address: empty
        bool Readable = false;
        uint8_t Bytes[kPageSize];
    };

    const uint8_t *Page(uint64_t Addr)
    {
        for (TPage &p : FPages)
            if (p.Addr == Addr)
                return p.Readable ? p.Bytes : nullptr;
        if (FPages.size() < 64)
            FPages.emplace_back();
        TPage &p = FPages[FNext++ % FPages.size()];
        p.Addr = Addr;
        p.Readable = FView.Read(Addr, p.Bytes, kPageSize);
        return p.Readable ? p.Bytes : nullptr;
    }

    const TMemView &FView;
    std::vector<TPage> FPages;
    size_t FNext = 0;
};

// ----- libunwind on our own address space

struct TUnwindArg
{
    TCachedReader *Reader;
    const TRegisterContext *Registers;
};

// The module's .eh_frame_hdr, found through its program headers as the view reads them.
bool FindFrameTable(const TMemView &View, uint64_t Ip, unw_dyn_info_t &Info)
{
    TModuleInfo module;
    if (!View.ModuleOf(Ip, module) || module.Segments.empty())
        return false;
    const uint64_t base = module.Segments.front().Start;
    Elf64_Ehdr ehdr;
    if (!View.Read(base, &ehdr, sizeof ehdr) || std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
        ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum > 256)
        return false;
    std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
    if (!View.Read(base + ehdr.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr)))
        return false;
    const Elf64_Phdr *hdr = nullptr, *text = nullptr;
    for (const Elf64_Phdr &ph : phdrs) {
        if (ph.p_type == PT_GNU_EH_FRAME)
            hdr = &ph;
        else if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && module.Bias + ph.p_vaddr <= Ip &&
                 Ip - (module.Bias + ph.p_vaddr) < ph.p_memsz)
            text = &ph;
    }
    if (!hdr || !text)
        return false;
    // Version 1, then the encodings of the frame pointer, the count and the table; compilers
    // write pcrel|sdata4, udata4 and datarel|sdata4, the only form read here.
    const uint64_t hdrAddr = module.Bias + hdr->p_vaddr;
    uint8_t head[12];
    if (!View.Read(hdrAddr, head, sizeof head) || head[0] != 1 || head[2] != 0x03 || head[3] != 0x3b)
        return false;
    uint32_t count;
    std::memcpy(&count, head + 8, 4);
    if (count == 0 || uint64_t(count) * 8 > hdr->p_memsz)
        return false;
    std::memset(&Info, 0, sizeof Info);
    Info.format = UNW_INFO_FORMAT_REMOTE_TABLE;
    Info.start_ip = module.Bias + text->p_vaddr;
    Info.end_ip = Info.start_ip + text->p_memsz;
    Info.u.rti.segbase = hdrAddr;
    Info.u.rti.table_data = hdrAddr + 12;
    Info.u.rti.table_len = uint64_t(count) * 8 / sizeof(unw_word_t);
    return true;
}

int FindProcInfo(unw_addr_space_t As, unw_word_t Ip, unw_proc_info_t *Pi, int NeedUnwindInfo, void *Arg)
{
    auto *arg = static_cast<TUnwindArg *>(Arg);
    unw_dyn_info_t info;
    if (!FindFrameTable(arg->Reader->View(), Ip, info))
        return -UNW_ENOINFO;
    return _Ux86_64_dwarf_search_unwind_table(As, Ip, &info, Pi, NeedUnwindInfo, Arg);
}

// The tables' search hands out only memory of libunwind's own pool, which it frees itself.
void PutUnwindInfo(unw_addr_space_t, unw_proc_info_t *, void *) {}

int GetDynInfoListAddr(unw_addr_space_t, unw_word_t *, void *)
{
    return -UNW_ENOINFO;
}

int AccessMem(unw_addr_space_t, unw_word_t Addr, unw_word_t *Value, int Write, void *Arg)
{
    if (Write)
        return -UNW_EINVAL;
    uint64_t word;
    if (!static_cast<TUnwindArg *>(Arg)->Reader->ReadWord(Addr, word))
        return -UNW_EINVAL;
    *Value = word;
    return 0;
}

int AccessReg(unw_addr_space_t, unw_regnum_t Reg, unw_word_t *Value, int Write, void *Arg)
{
    if (Write)
        return -UNW_EREADONLYREG;
    if (Reg < 0 || unsigned(Reg) >= TRegisterContext::Count)
        return -UNW_EBADREG;
    *Value = static_cast<TUnwindArg *>(Arg)->Registers->Regs[Reg];
    return 0;
}

int AccessFpReg(unw_addr_space_t, unw_regnum_t, unw_fpreg_t *, int, void *)
{
    return -UNW_EBADREG;
}

int Resume(unw_addr_space_t, unw_cursor_t *, void *)
{
    return -UNW_EINVAL;
}

int GetProcName(unw_addr_space_t, unw_word_t, char *, size_t, unw_word_t *, void *)
{
    return -UNW_ENOINFO;
}

struct TFrame
{
    uint64_t Ip = 0;
    uint64_t Sp = 0; // the stack pointer in that frame
    uint64_t Fp = 0;
};

// The frames the tables give, innermost first. Complete is set when the unwind reached the
// outermost frame (rather than a frame it could not step over).
std::vector<TFrame> UnwindFrames(TCachedReader &Reader, const TRegisterContext &Registers, bool &Complete)
{
    Complete = false;
    std::vector<TFrame> frames;
    unw_accessors_t accessors = {FindProcInfo, PutUnwindInfo, GetDynInfoListAddr, AccessMem,
                                 AccessReg,    AccessFpReg,   Resume,             GetProcName};
    unw_addr_space_t as = unw_create_addr_space(&accessors, 0);
    if (!as)
        return frames;
    unw_set_caching_policy(as, UNW_CACHE_NONE);
    TUnwindArg arg{&Reader, &Registers};
    unw_cursor_t cursor;
    if (unw_init_remote(&cursor, as, &arg) == 0) {
        while (frames.size() < kMaxFrames) {
            unw_word_t ip = 0, sp = 0, fp = 0;
            if (unw_get_reg(&cursor, UNW_REG_IP, &ip) < 0 || ip == 0) {
                Complete = true;
                break;
            }
            unw_get_reg(&cursor, UNW_REG_SP, &sp);
            unw_get_reg(&cursor, UNW_X86_64_RBP, &fp);
            frames.push_back({ip, sp, fp});
            // Without a table for this frame libunwind would guess its caller from rbp, which
            // code built without frame pointers uses for anything: the scan does better. (Its
            // own unw_get_proc_info makes up an entry then, so the tables are asked here.) A
            // return address is looked up by its call, the byte before it.
            unw_proc_info_t info;
            const unw_word_t lookup = frames.size() > 1 && !unw_is_signal_frame(&cursor) ? ip - 1 : ip;
            if (FindProcInfo(as, lookup, &info, 0, &arg) < 0)
                break;
            const int step = unw_step(&cursor);
            if (step <= 0) {
                Complete = step == 0;
                break;
            }
        }
    }
    unw_destroy_addr_space(as);
    return frames;
}

// ----- the walk

struct TCandidate
{
    uint64_t Slot = 0;  // where on the stack the value was found (0: registers or capture)
    uint64_t Value = 0; // code address
    bool Sure = false;
    bool Current = false; // where the thread stood (not a return address)
    bool Removed = false;
    bool Named = false;
    bool ThreadStart = false; // named as a routine a thread starts in
    uint64_t FunctionStart = 0;
    int32_t SourceLine = 0;
    TStackItem Item;
    // The scan's check, through the function that holds the candidate:
    bool Checked = false;     // the deep check ran
    uint64_t Entry = 0;       // the start of that function (0: unknown)
    bool CallFound = false;   // the call before the return address is one of its instructions
    bool IndirectCall = false; // no function to check it in: the bytes before it are a call through
                               // a register or memory (whose target only the running code knew)
    uint64_t CallTarget = 0;  // where that call leads (0: unknown)
};

// A link score: the upper word tells how the chain reaches its goal, the lower word how well the
// links on it are known.
constexpr uint64_t kGoalKnown = 0x70000000ull << 32;
constexpr uint64_t kGoalUnknown = 0x50000000ull << 32;
// Set while every link down to the goal had a known function.
constexpr uint64_t kAllKnownBit = 0x20000000ull << 32;

// A function parsed for the scan's checks, with the functions it jumps to at its end (its tail
// calls): a frame of one of those may stand right inside a call of it.
struct TParsedFunction
{
    TFunctionInfo Info;
    std::vector<uint64_t> TailTargets;
    bool OpenJumps = false; // it jumps somewhere the code does not tell: it may lead anywhere
};

class TWalk
{
public:
    TWalk(const TMemView &View, const TStackTraceOptions &Options)
        : FView(View), FOptions(Options), FNames(Options.Names ? *Options.Names : DefaultSymbolNames()),
          FReader(View)
    {
    }

    // SkipInnermost leaves out the frame the registers were taken in (the walk's own).
    bool Run(const TRegisterContext *Registers, TAddrRange Stack, bool SkipInnermost, TStackTraceResult &Result)
    {
        if (Cancelled() || !StackReadable(Stack))
            return false;
        Progress(0);
        Collect(Registers, Stack);
        if (SkipInnermost && !FCandidates.empty())
            FCandidates.front().Removed = true;
        if (Cancelled())
            return false;
        Progress(25);
        RemoveRecursion();
        if (!CheckAndName())
            return false;
        Progress(650);
        if (!FOptions.DumbTrace) {
            RealizeLinkChains();
            RemoveRecursion();
        }
        Progress(1000);
        Fill();
        if (Cancelled())
            return false;
        Compose(Result);
        return true;
    }

private:
    bool Cancelled() const { return FOptions.Cancel && FOptions.Cancel->load(); }
    void Progress(int Position) const
    {
        if (FOptions.Progress)
            FOptions.Progress->SetPosition(Position);
    }

    // The whole range must be there: a stack that cannot be read gives nothing rather than
    // a guess from part of it.
    bool StackReadable(const TAddrRange &Stack) const
    {
        if (Stack.End <= Stack.Start)
            return false;
        std::vector<uint8_t> chunk(64 * 1024);
        for (uint64_t at = Stack.Start; at < Stack.End; at += chunk.size()) {
            const size_t n = size_t(std::min<uint64_t>(chunk.size(), Stack.End - at));
            if (!FView.Read(at, chunk.data(), n))
                return false;
        }
        return true;
    }

    void Add(uint64_t Slot, uint64_t Value, bool Sure, bool Current)
    {
        TCandidate c;
        c.Slot = Slot;
        c.Value = Value;
        c.Sure = Sure;
        c.Current = Current;
        FCandidates.push_back(std::move(c));
    }

    void Collect(const TRegisterContext *Registers, const TAddrRange &Stack)
    {
        if (FOptions.PreItems) {
            for (const TPreStackItem &item : *FOptions.PreItems) {
                Add(0, item.Address, item.Sure, false); // every captured item is a return address
            }
        } else {
            uint64_t scanFrom = Stack.Start, fp = 0;
            bool complete = false;
            if (Registers) {
                const std::vector<TFrame> frames = UnwindFrames(FReader, *Registers, complete);
                for (size_t i = 0; i < frames.size(); ++i)
                    Add(0, frames[i].Ip, true, i == 0);
                if (!frames.empty()) {
                    scanFrom = std::max(scanFrom, frames.back().Sp);
                    fp = frames.back().Fp;
                } else {
                    scanFrom = std::max(scanFrom, Registers->Sp());
                    fp = Registers->Fp();
                }
            }
            if (!complete)
                Scan({scanFrom, Stack.End}, fp);
        }
        if (FOptions.FirstAddress)
            Add(0, FOptions.FirstAddress, true, false);
    }

    // The slots above the last sure frame: values that follow a call into a module's code, sure
    // when they are on the frame-pointer chain.
    void Scan(const TAddrRange &Range, uint64_t Fp)
    {
        std::vector<uint64_t> chain; // slots of return addresses on the frame-pointer chain
        for (uint64_t f = Fp; f >= Range.Start && f + 16 <= Range.End && f % 8 == 0 && chain.size() < kMaxFrames;) {
            chain.push_back(f + 8);
            uint64_t next;
            if (!FReader.ReadWord(f, next) || next <= f)
                break;
            f = next;
        }
        const uint64_t first = (Range.Start + 7) & ~uint64_t(7);
        const uint64_t count = Range.End > first ? (Range.End - first) / 8 : 0;
        for (uint64_t i = 0; i < count && FCandidates.size() < kMaxFrames; ++i) {
            if (i % 4096 == 0) {
                if (Cancelled())
                    return;
                Progress(int(25 * i / count));
            }
            const uint64_t slot = first + i * 8;
            uint64_t value;
            if (!FReader.ReadWord(slot, value) || !InModuleCode(value) || !IsPlausibleReturnAddress(FView, value))
                continue;
            const bool onChain = std::binary_search(chain.begin(), chain.end(), slot);
            Add(slot, value, onChain, false);
        }
    }

    bool InModuleCode(uint64_t Addr)
    {
        if (Addr < 8)
            return false;
        for (const TModuleInfo &m : FModules)
            if (m.Contains(Addr))
                return m.InCode(Addr);
        TModuleInfo module;
        if (!FView.ModuleOf(Addr, module))
            return false;
        FModules.push_back(module);
        return module.InCode(Addr);
    }

    // A run of candidates repeated just outside itself is a recursion: the inner copy goes, and
    // the pass repeats until nothing changes, so a run repeated many times is left once.
    void RemoveRecursion()
    {
        bool changed = true;
        while (changed) {
            changed = false;
            std::vector<size_t> live;
            for (size_t i = 0; i < FCandidates.size(); ++i)
                if (!FCandidates[i].Removed)
                    live.push_back(i);
            for (size_t a = 0; a < live.size() && !changed; ++a) {
                for (size_t b = a + 1; b < live.size(); ++b) {
                    if (FCandidates[live[b]].Value != FCandidates[live[a]].Value)
                        continue;
                    const size_t length = b - a;
                    bool repeated = b + length <= live.size();
                    for (size_t k = 0; repeated && k < length; ++k)
                        repeated = FCandidates[live[a + k]].Value == FCandidates[live[b + k]].Value;
                    if (repeated) {
                        for (size_t k = a; k < b; ++k)
                            FCandidates[live[k]].Removed = true;
                        changed = true;
                    }
                    break; // only the nearest outer match counts
                }
            }
        }
    }

    // Names every candidate; a return address is named by its call instruction (the byte
    // before it), which is inside the calling function even when the call is its last one.
    bool CheckAndName()
    {
        const std::vector<bool> checks = CandidatesToCheck();
        const size_t count = FCandidates.size();
        for (size_t i = 0; i < count; ++i) {
            if (Cancelled())
                return false;
            Progress(int(25 + 625 * i / std::max<size_t>(count, 1)));
            TCandidate &c = FCandidates[i];
            if (c.Removed)
                continue;
            const uint64_t at = c.Current ? c.Value : c.Value - 1;
            TSymbolInfo info;
            if (FNames.Find(FView, at, info)) {
                c.Named = true;
                c.Item.FunctionName = info.PublicName;
                c.Item.UnitName = info.UnitName;
                c.Item.ModuleName = info.ModuleName;
                c.FunctionStart = info.PublicStart;
                c.SourceLine = info.Line;
                c.ThreadStart = IsThreadStartName(info.PublicName);
            }
            if (c.Item.ModuleName.empty()) {
                TModuleInfo module;
                c.Item.ModuleName = FView.ModuleOf(c.Value, module) ? FileNameOf(module.Path) : "???";
            }
            if (checks[i] && !DeepCheck(c) && !c.Sure)
                c.Removed = true; // what looked like a call is no instruction of its function
        }
        RemoveBeyondThreadStart();
        return true;
    }

    // Outside the outermost routine a thread starts in, the stack holds no frames: what reads
    // as a return address there is left over from before the thread (or the program) began.
    // Inside, only the outermost candidate of each such routine is surely its frame (one further
    // in is a call it made and finished before it called the thread's routine).
    void RemoveBeyondThreadStart()
    {
        for (size_t i = 0; i < FCandidates.size(); ++i)
            for (size_t j = i + 1; FCandidates[i].ThreadStart && j < FCandidates.size(); ++j)
                if (FCandidates[j].ThreadStart && FCandidates[j].Item.FunctionName == FCandidates[i].Item.FunctionName)
                    FCandidates[i].ThreadStart = false;
        size_t last = FCandidates.size();
        for (size_t i = FCandidates.size(); i-- > 0;)
            if (!FCandidates[i].Removed && FCandidates[i].ThreadStart) {
                last = i;
                break;
            }
        for (size_t i = last + 1; i < FCandidates.size(); ++i)
            if (!FCandidates[i].Sure && FCandidates[i].Value != FOptions.FirstAddress)
                FCandidates[i].Removed = true;
    }

    // Only the guessed candidates and the sure ones on either side of them are checked: the frame
    // tables' own frames need no check.
    std::vector<bool> CandidatesToCheck() const
    {
        std::vector<bool> checks(FCandidates.size(), false);
        for (size_t i = 0; i < FCandidates.size(); ++i) {
            if (FCandidates[i].Sure || FCandidates[i].Removed)
                continue;
            checks[i] = true;
            for (size_t j = i; j-- > 0;)
                if (FCandidates[j].Sure) {
                    checks[j] = true;
                    break;
                }
            for (size_t j = i + 1; j < FCandidates.size(); ++j)
                if (FCandidates[j].Sure) {
                    checks[j] = true;
                    break;
                }
        }
        return checks;
    }

    // The start of the function that holds Addr: its frame-table entry, else its symbol.
    uint64_t FunctionEntry(uint64_t Addr)
    {
        if (auto it = FEntries.find(Addr); it != FEntries.end())
            return it->second;
        uint64_t entry = 0;
        TModuleInfo module;
        if (FView.ModuleOf(Addr, module)) {
            const TAddrRange range = FunctionRange(FView, Addr);
            // The whole code segment is what the range falls back on without tables: no function.
            const bool wholeSegment =
                std::find(module.ExecRanges.begin(), module.ExecRanges.end(), range) != module.ExecRanges.end();
            TSymbolInfo info;
            if (range.Contains(Addr) && !wholeSegment)
                entry = range.Start;
            else if (FNames.Find(FView, Addr, info) && info.PublicStart && info.PublicStart <= Addr)
                entry = info.PublicStart;
        }
        FEntries.emplace(Addr, entry);
        return entry;
    }

    // Parses are kept for the walk: many candidates fall into one function.
    const TParsedFunction *Parsed(uint64_t Entry)
    {
        auto it = FFunctions.find(Entry);
        if (it == FFunctions.end()) {
            TParsedFunction f;
            if (ParseFunction(FView, Entry, f.Info)) {
                for (const TFarCall &call : f.Info.FarCalls)
                    if (!call.IsCall && call.Target)
                        f.TailTargets.push_back(call.Target);
                for (const TOpenJump &jump : f.Info.OpenJumps)
                    f.OpenJumps |= !jump.IsCall;
            }
            it = FFunctions.emplace(Entry, std::move(f)).first;
        }
        return it->second.Info.Valid ? &it->second : nullptr;
    }

    // The deep check of a return address: the call before it must be an instruction of the
    // function that holds it (decoded from the start of the parsed area, with the registers
    // tracked, so that a call through a register loaded just before gets its target). False when
    // the parse covers the place and finds no call ending there. Where the function cannot be
    // parsed, the call's own bytes give the target.
    bool DeepCheck(TCandidate &C)
    {
        C.Checked = true;
        if (C.Current) {
            C.Entry = FunctionEntry(C.Value);
            return true;
        }
        C.Entry = FunctionEntry(C.Value - 1);
        const TParsedFunction *f = C.Entry ? Parsed(C.Entry) : nullptr;
        const TCodeArea *area = nullptr;
        if (f)
            for (const TCodeArea &a : f->Info.Areas)
                if (!a.IsCaseTable && !a.IsExceptTable && a.Start < C.Value && C.Value - 1 <= a.End)
                    area = &a;
        if (!area) {
            TInstructionInfo call;
            if (DecodeCallBefore(FView, C.Value, call)) {
                C.CallTarget = call.Target;
                C.IndirectCall = !call.IsRelative;
            }
            return true;
        }
        TRegisters regs = area->Regs;
        TInstructionInfo info;
        for (uint64_t at = area->Start; at < C.Value;) {
            at = DecodeInstruction(FView, at, info, &regs);
            if (!info.Valid)
                return true; // the parse got past here, this read did not: no verdict
        }
        if (info.Next != C.Value || !info.IsCall)
            return false;
        C.CallFound = true;
        C.CallTarget = info.Target;
        // The parse's entry has the thunk followed: a PLT stub's call leads to the library.
        for (const TFarCall &call : f->Info.FarCalls)
            if (call.IsCall && call.Next == C.Value && call.Target)
                C.CallTarget = call.Target;
        return true;
    }

    // Whether the call of Outer leads to the function of Inner: straight, or through functions
    // that end by jumping on (a wrapper's tail call leaves no frame of its own).
    bool CallLeadsTo(const TCandidate &Outer, const TCandidate &Inner)
    {
        return Outer.CallTarget && Inner.Entry && Reaches(Outer.CallTarget, Inner.Entry, 3);
    }

    bool Reaches(uint64_t Function, uint64_t Entry, int TailCalls)
    {
        if (Function == Entry)
            return true;
        if (TailCalls == 0)
            return false;
        const TParsedFunction *f = Parsed(Function);
        if (!f)
            return false;
        for (uint64_t target : f->TailTargets)
            if (target != Function && Reaches(target, Entry, TailCalls - 1))
                return true;
        return false;
    }

    // Whether the code tells all the places the call of C can lead to without a frame of its own:
    // its target is known and parsed, and jumps only where the parse knows.
    bool CallCheckable(const TCandidate &C)
    {
        const TParsedFunction *callee = C.CallTarget ? Parsed(C.CallTarget) : nullptr;
        return callee && !callee->OpenJumps;
    }

    static bool HasDebugInfo(const TCandidate &C) { return C.Named && !C.Item.UnitName.empty(); }

    // The score of the link from Outer to Inner: Below is the best score of Inner towards the goal
    // (unused when Inner is the goal). A link whose call is not known to lead there adds nothing,
    // so a chain of guesses never outscores a known call that passes over them.
    static uint64_t LinkScore(const TCandidate &Outer, const TCandidate &Inner, bool Known, bool ToGoal,
                              uint64_t Below)
    {
        uint64_t score = ToGoal ? (Known ? kGoalKnown : kGoalUnknown) : Below;
        if (!Known)
            return score & ~kAllKnownBit;
        score += ((score & kAllKnownBit) ? 28 : 14) + (Outer.CallFound ? 14 : 0);
        score += HasDebugInfo(Outer) ? 3 : 0;
        score += Outer.SourceLine > 0 ? 3 : 0;
        score += HasDebugInfo(Inner) && Inner.SourceLine > 0 ? 3 : 0;
        return score;
    }

    // Between two sure candidates (or beyond the outermost one) the stack also holds return
    // addresses of calls made and finished earlier. The frames are the chain of calls that leads
    // from the outer candidate to the inner one: each link a call whose target holds the next
    // candidate, which may pass over others (known), or a call the code cannot check against the
    // next candidate (unknown: through a register, into code without a function, or into code
    // that jumps on through one). The best-scoring chain stays, the guessed candidates it passes
    // over go; where no chain reaches the inner candidate, nothing goes.
    void RealizeLinkChains()
    {
        std::vector<size_t> live;
        for (size_t i = 0; i < FCandidates.size(); ++i)
            if (!FCandidates[i].Removed)
                live.push_back(i);
        size_t inner = 0;
        while (inner < live.size()) {
            size_t outer = inner + 1;
            while (outer < live.size() && !FCandidates[live[outer]].Sure)
                ++outer;
            const size_t last = outer < live.size() ? outer : live.size() - 1;
            if (last > inner + 1 || (last == inner + 1 && !FCandidates[live[last]].Sure))
                RealizeChain(live, inner, last);
            inner = outer;
        }
    }

    // Live[Goal] is the goal, Live[Last] the outermost candidate of the stretch.
    void RealizeChain(const std::vector<size_t> &Live, size_t Goal, size_t Last)
    {
        const size_t n = Last - Goal + 1;
        std::vector<uint64_t> best(n, 0);
        std::vector<size_t> next(n, SIZE_MAX);
        for (size_t j = 1; j < n; ++j) {
            TCandidate &from = FCandidates[Live[Goal + j]];
            if (!from.Checked)
                continue;
            // A link whose call is not known to lead there passes over no candidate that could
            // be a frame: only over those whose own known call leads nowhere further in.
            bool passable = true;
            const bool checkable = CallCheckable(from);
            for (size_t i = j; i-- > 0;) { // the nearest inner candidate first: it keeps a tie
                TCandidate &to = FCandidates[Live[Goal + i]];
                if (i == 0 || next[i] != SIZE_MAX) { // a chain goes on from there to the goal
                    const bool known = CallLeadsTo(from, to);
                    if (known || (passable && (!checkable || !to.Entry))) {
                        const uint64_t score = LinkScore(from, to, known, i == 0, best[i]);
                        if (score > best[j]) {
                            best[j] = score;
                            next[j] = i;
                        }
                    }
                }
                passable = passable && next[i] == SIZE_MAX && CallCheckable(to);
            }
        }
        // The outermost candidate that reaches the goal; guessed ones beyond it stay as they are.
        size_t start = n - 1;
        while (start > 0 && next[start] == SIZE_MAX)
            --start;
        if (start == 0)
            return;
        std::vector<bool> onChain(n, false);
        for (size_t k = start; k != SIZE_MAX && k > 0; k = next[k])
            onChain[k] = true;
        for (size_t k = 1; k < start; ++k) {
            TCandidate &c = FCandidates[Live[Goal + k]];
            if (!onChain[k] && !c.Sure && !c.ThreadStart)
                c.Removed = true;
        }
    }

    void Fill()
    {
        for (TCandidate &c : FCandidates) {
            if (c.Removed)
                continue;
            TStackItem &item = c.Item;
            item.Address = c.Value;
            item.FunctionOffset = c.FunctionStart && c.Value > c.FunctionStart ? c.Value - c.FunctionStart : 0;
            item.LineOffset = c.SourceLine;
            if (c.SourceLine > 0 && FOptions.ShowRelLines && c.FunctionStart) {
                TSymbolInfo first;
                if (FNames.Find(FView, c.FunctionStart, first) && first.Line > 0) {
                    item.Line = c.SourceLine;
                    item.LineOffset = c.SourceLine - first.Line;
                }
            }
        }
        if (FOptions.TrimRaiseFrames)
            TrimRaise();
    }

    // Everything up to and including the innermost raising routine goes, and the raising
    // routines right outside it (a wrapper of the same name, raise called by abort).
    void TrimRaise()
    {
        const auto isRaise = [](const TCandidate &c) { return c.Named && IsRaiseName(c.Item.FunctionName); };
        size_t i = 0;
        while (i < FCandidates.size() && (FCandidates[i].Removed || !isRaise(FCandidates[i])))
            ++i;
        if (i == FCandidates.size())
            return;
        size_t last = i;
        for (size_t k = i + 1; k < FCandidates.size(); ++k) {
            if (FCandidates[k].Removed)
                continue;
            if (!isRaise(FCandidates[k]))
                break;
            last = k;
        }
        for (size_t k = 0; k <= last; ++k)
            FCandidates[k].Removed = true;
    }

    bool Shown(const TCandidate &C, uint64_t PreviousAddress, bool HasPrevious) const
    {
        if (C.Removed)
            return false;
        if (C.Sure || C.Current)
            return true;
        // Without a name a guess is shown only when its call is an instruction of its function, or,
        // in code of no known function, a well-formed call through a register or memory.
        if (!C.Named && !C.CallFound && !C.IndirectCall)
            return false;
        if (FOptions.HideUglyItems && C.SourceLine <= 0)
            return false;
        return !(HasPrevious && C.Value == PreviousAddress);
    }

    void Compose(TStackTraceResult &Result)
    {
        std::vector<const TCandidate *> shown;
        uint64_t previous = 0;
        for (const TCandidate &c : FCandidates) {
            if (Shown(c, previous, !shown.empty())) {
                shown.push_back(&c);
                previous = c.Value;
            }
        }
        size_t offsetWidth = 0, moduleWidth = 0, unitWidth = 0, lineWidth = 0, relWidth = 0;
        for (const TCandidate *c : shown) {
            if (c->Item.FunctionOffset)
                offsetWidth = std::max(offsetWidth, LowerHex(c->Item.FunctionOffset, 0).size());
            moduleWidth = std::max(moduleWidth, c->Item.ModuleName.size());
            unitWidth = std::max(unitWidth, c->Item.UnitName.size());
            if (c->SourceLine > 0)
                lineWidth = std::max(lineWidth, std::to_string(c->SourceLine).size());
            if (c->Item.Line > 0)
                relWidth = std::max(relWidth, std::to_string(c->Item.LineOffset).size() + 1);
        }
        const unsigned bits = FView.AddressBits();
        for (const TCandidate *c : shown) {
            const TStackItem &item = c->Item;
            std::string line = AddrToHex(item.Address, bits) + " ";
            if (FOptions.ShowRelAddrs && offsetWidth)
                line += "+" + LowerHex(item.FunctionOffset, int(offsetWidth)) + " ";
            line += item.ModuleName + std::string(moduleWidth - item.ModuleName.size() + 1, ' ');
            if (unitWidth)
                line += item.UnitName + std::string(unitWidth - item.UnitName.size() + 1, ' ');
            if (lineWidth) {
                const std::string number = c->SourceLine > 0 ? std::to_string(c->SourceLine) : "";
                line += std::string(lineWidth - number.size(), ' ') + number + " ";
            }
            if (FOptions.ShowRelLines && relWidth) {
                const std::string rel = item.Line > 0 ? "+" + std::to_string(item.LineOffset) : "";
                line += std::string(relWidth - rel.size(), ' ') + rel + " ";
            }
            line += item.FunctionName;
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            if (!Result.Text.empty())
                Result.Text += "\r\n";
            Result.Text += line;
            Result.Items.push_back(item);
            if (!Result.FirstFunctionStart && c->FunctionStart && c->SourceLine > 0) {
                Result.FirstFunctionStart = c->FunctionStart;
                Result.FirstLineAddress = item.Address;
            }
        }
        if (!shown.empty())
            Result.FirstAddress = shown.front()->Item.Address;
        ComposeCrcs(shown, Result);
    }

    // Each item's value does not depend on where the modules were loaded: the offset in its
    // function and the names, else the offset in its module and the module's name.
    uint32_t ItemCrc(const TCandidate &C)
    {
        const TStackItem &item = C.Item;
        std::string text;
        uint32_t crc;
        if (C.FunctionStart && C.Named && item.ModuleName != "???") {
            crc = uint32_t(item.Address - C.FunctionStart);
            text = LowerCase(item.ModuleName) + LowerCase(item.UnitName) + LowerCase(item.FunctionName);
        } else {
            TModuleInfo module;
            if (!FView.ModuleOf(item.Address, module))
                return uint32_t(item.Address);
            crc = uint32_t(item.Address - module.Bias);
            text = LowerCase(FileNameOf(module.Path));
        }
        return UpdateCrc32(crc, text.data(), text.size());
    }

    void ComposeCrcs(const std::vector<const TCandidate *> &Shown, TStackTraceResult &Result)
    {
        for (size_t i = 0; i < Shown.size(); ++i) {
            const uint32_t value = ItemCrc(*Shown[i]);
            if (i == 0) {
                Result.CrcFirst = Result.CrcAll = value;
            } else {
                unsigned char bytes[4];
                std::memcpy(bytes, &value, 4);
                Result.CrcAll = UpdateCrc32(Result.CrcAll, bytes, 4);
            }
            if (Shown[i]->SourceLine > 0)
                Result.CrcHasLines = true;
        }
    }

    const TMemView &FView;
    const TStackTraceOptions &FOptions;
    const ISymbolNames &FNames;
    TCachedReader FReader;
    std::vector<TCandidate> FCandidates; // innermost first
    std::vector<TModuleInfo> FModules;
    std::map<uint64_t, uint64_t> FEntries;          // address -> start of its function
    std::map<uint64_t, TParsedFunction> FFunctions; // by entry point
};

// The calling thread's stack: from Sp to the top of its stack.
TAddrRange OwnStack(uint64_t Sp)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return {};
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    const uint64_t top = uint64_t(base) + size;
    return {Sp & ~uint64_t(7), top};
}

} // namespace

TRegisterContext RegistersOfSignal(const ucontext_t &Context)
{
    const greg_t *g = Context.uc_mcontext.gregs;
    TRegisterContext r;
    r.Regs[TRegisterContext::Rax] = uint64_t(g[REG_RAX]);
    r.Regs[TRegisterContext::Rdx] = uint64_t(g[REG_RDX]);
    r.Regs[TRegisterContext::Rcx] = uint64_t(g[REG_RCX]);
    r.Regs[TRegisterContext::Rbx] = uint64_t(g[REG_RBX]);
    r.Regs[TRegisterContext::Rsi] = uint64_t(g[REG_RSI]);
    r.Regs[TRegisterContext::Rdi] = uint64_t(g[REG_RDI]);
    r.Regs[TRegisterContext::Rbp] = uint64_t(g[REG_RBP]);
    r.Regs[TRegisterContext::Rsp] = uint64_t(g[REG_RSP]);
    r.Regs[TRegisterContext::R8] = uint64_t(g[REG_R8]);
    r.Regs[TRegisterContext::R9] = uint64_t(g[REG_R9]);
    r.Regs[TRegisterContext::R10] = uint64_t(g[REG_R10]);
    r.Regs[TRegisterContext::R11] = uint64_t(g[REG_R11]);
    r.Regs[TRegisterContext::R12] = uint64_t(g[REG_R12]);
    r.Regs[TRegisterContext::R13] = uint64_t(g[REG_R13]);
    r.Regs[TRegisterContext::R14] = uint64_t(g[REG_R14]);
    r.Regs[TRegisterContext::R15] = uint64_t(g[REG_R15]);
    r.Regs[TRegisterContext::Rip] = uint64_t(g[REG_RIP]);
    return r;
}

const ISymbolNames &DefaultSymbolNames()
{
    static const TDebugInfoNames names;
    return names;
}

bool DecodeCallBefore(const TMemView &View, uint64_t V, TInstructionInfo &Call)
{
    uint8_t b[8]; // b[8 - k] is the byte k before V
    if (V < 8 || !View.Read(V - 8, b, sizeof b))
        return false;
    const auto endsAtV = [&](uint64_t At) {
        return DecodeInstruction(View, At, Call) == V && Call.Valid && Call.IsCall;
    };
    if (b[8 - 5] == 0xE8 && endsAtV(V - 5))
        return true;
    // FF /2 (near) or /3 (far), with a REX prefix in front when there is one. No 9A: far calls
    // with a pointer do not exist in 64-bit code.
    for (unsigned k : {2u, 3u, 4u, 6u, 7u}) {
        const unsigned reg = (b[9 - k] >> 3) & 7;
        if (b[8 - k] != 0xFF || (reg != 2 && reg != 3))
            continue;
        if ((b[7 - k] & 0xF0) == 0x40 && endsAtV(V - k - 1))
            return true;
        if (endsAtV(V - k))
            return true;
    }
    return false;
}

bool IsPlausibleReturnAddress(const TMemView &View, uint64_t V)
{
    TInstructionInfo call;
    return DecodeCallBefore(View, V, call);
}

bool IsThreadStartName(std::string_view Name)
{
    for (std::string_view start : {"start_thread", "__clone3", "clone3", "__clone", "clone", "__libc_start_main",
                                   "__libc_start_call_main", "_start"})
        if (Name == start)
            return true;
    return false;
}

bool IsRaiseName(std::string_view Name)
{
    // gsignal is raise under its other name (one address, so either may name it).
    for (std::string_view raise :
         {"__cxa_throw", "_Unwind_RaiseException", "raise", "gsignal", "abort", "__assert_fail"})
        if (Name == raise)
            return true;
    return false;
}

// Not inlined: the context taken here is this frame's, which stays alive while the walk runs
// below it.
__attribute__((noinline)) TStackTraceResult StackTrace(const TMemView &View, const TStackTraceOptions &Options)
{
    TStackTraceResult result;
    TRegisterContext own;
    const TRegisterContext *registers = Options.Registers;
    TAddrRange stack = Options.Stack;
    bool skipOwnFrame = false;
    if (!registers && !Options.PreItems) {
        VYX_CURRENT_REGISTERS(own);
        registers = &own;
        skipOwnFrame = true;
    }
    if (stack.End <= stack.Start && !Options.Stack.Start)
        stack = OwnStack(registers ? registers->Sp() : uint64_t(__builtin_frame_address(0)));
    TWalk walk(View, Options);
    // Walking here, the innermost frame is this function's; the caller is where the walk starts.
    if (!walk.Run(registers, stack, skipOwnFrame, result))
        return {};
    return result;
}

__attribute__((noinline)) TDAPreStackItem CaptureStack(size_t Max)
{
    TDAPreStackItem items;
    if (Max == 0)
        return items;
    TRegisterContext registers;
    VYX_CURRENT_REGISTERS(registers);
    static const TLiveMemView view;
    TCachedReader reader(view);
    bool complete = false;
    const std::vector<TFrame> frames = UnwindFrames(reader, registers, complete);
    // frames[0] is here.
    for (size_t i = 1; i < frames.size() && items.size() < Max; ++i)
        items.push_back({true, frames[i].Ip});
    return items;
}

std::string StackAddrToText(const TMemView &View, uint64_t Address, bool ShowRelAddr, bool ShowRelLine,
                            const ISymbolNames *Names)
{
    const ISymbolNames &names = Names ? *Names : DefaultSymbolNames();
    std::string text = AddrToHex(Address, View.AddressBits());
    TSymbolInfo info;
    if (!names.Find(View, Address, info))
        return text + (ShowRelAddr ? " +0 ???" : " ???");
    if (ShowRelAddr)
        text += " +" + LowerHex(Address - info.PublicStart, 0);
    text += " " + info.ModuleName + " " + info.UnitName + " ";
    if (info.Line > 0)
        text += std::to_string(info.Line) + " ";
    if (ShowRelLine) {
        TSymbolInfo first;
        if (info.Line > 0 && names.Find(View, info.PublicStart, first) && first.Line > 0)
            text += "+" + std::to_string(info.Line - first.Line) + " ";
        else
            text += "+0 ";
    }
    return text + info.PublicName;
}

} // namespace vyx
