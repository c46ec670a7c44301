#pragma once
// The stack walker: a thread's call stack as items (module, unit, line, function) and as aligned
// text lines, with checksums that stay the same across runs (module + offset, not absolute
// addresses, so duplicates of one crash fold together under address-space randomisation).
//
// The sure frames come from the modules' frame tables (libunwind, on an address space of our
// own whose memory is read through a TMemView and whose registers come from a saved context),
// so the stack of another thread, or a copy of it taken at a crash, is walked as well as our own.
// Where the tables end (code without them, a broken frame), a scan of the rest of the stack takes
// over: 8-byte slots whose value follows a call instruction, sure when they lie on the
// frame-pointer chain. The guesses are checked through the disassembler: the call must be an
// instruction of the function that holds it, and between two sure frames only the best-scoring
// chain of calls (each leading into the function of the next frame) stays, which drops the
// return addresses of calls that finished earlier. A guess whose call was found in its function
// stays even without a name (a library's local function, an indirect call's caller), and the
// thread-start routines, known by name, stay and end the walk. Every read goes through the view: a bad
// address is a failed read, never a fault.
//
// x86-64 only (the registers are those of this machine).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <ucontext.h>

#include "crashreport/support/MemView.h"
#include "crashreport/support/vyxMapFile.h"
#include "crashreport/support/vyxNVPrgrAlert.h"

namespace vyx {

// A long walk tells its progress (0-1000) through the progress window's IProgressAlert.

// The general registers of a thread, in the DWARF order of x86-64 (rax, rdx, rcx, rbx, rsi, rdi,
// rbp, rsp, r8-r15), then rip.
struct TRegisterContext
{
    enum : unsigned { Rax = 0, Rdx, Rcx, Rbx, Rsi, Rdi, Rbp, Rsp, R8, R9, R10, R11, R12, R13, R14, R15, Rip, Count };
    uint64_t Regs[Count] = {};

    uint64_t Ip() const { return Regs[Rip]; }
    uint64_t Sp() const { return Regs[Rsp]; }
    uint64_t Fp() const { return Regs[Rbp]; }
};

// The registers a signal handler was given for the interrupted code.
TRegisterContext RegistersOfSignal(const ucontext_t &Context);

// The registers of the function that uses it, at this point: what a walk of the calling thread
// starts from while that function's frame is still there. (getcontext would do, but a function
// that returns twice costs its caller every register variable.)
#define VYX_CURRENT_REGISTERS(Context)                                                                    \
    asm volatile("leaq 0(%%rip), %%rax\n\tmovq %%rax, %c[ip](%0)\n\t"                                 \
                 "movq %%rsp, %c[sp](%0)\n\tmovq %%rbp, %c[fp](%0)\n\tmovq %%rbx, %c[bx](%0)\n\t"        \
                 "movq %%r12, %c[r12](%0)\n\tmovq %%r13, %c[r13](%0)\n\t"                               \
                 "movq %%r14, %c[r14](%0)\n\tmovq %%r15, %c[r15](%0)"                                     \
                 :                                                                                        \
                 : "r"((Context).Regs), [ip] "i"(8 * TRegisterContext::Rip),                              \
                   [sp] "i"(8 * TRegisterContext::Rsp), [fp] "i"(8 * TRegisterContext::Rbp),              \
                   [bx] "i"(8 * TRegisterContext::Rbx), [r12] "i"(8 * TRegisterContext::R12),             \
                   [r13] "i"(8 * TRegisterContext::R13), [r14] "i"(8 * TRegisterContext::R14),            \
                   [r15] "i"(8 * TRegisterContext::R15)                                                   \
                 : "rax", "memory")

// One frame of a capture: a code address, sure when the frame tables or the frame-pointer chain
// gave it rather than a guess from the stack's content. The first item of a capture is where
// the thread stood, the others are return addresses.
struct TPreStackItem
{
    bool Sure = false;
    uint64_t Address = 0;
};
using TDAPreStackItem = std::vector<TPreStackItem>;

// A cheap capture of the calling thread's stack (at most Max frames), without its own frame:
// the first item is the caller. Names are looked up later, by StackTrace.
TDAPreStackItem CaptureStack(size_t Max);

// One line of a walk.
struct TStackItem
{
    uint64_t Address = 0;        // return address (or where the thread stood, for the first)
    uint64_t FunctionOffset = 0; // Address minus the function's start; 0 when unknown
    std::string ModuleName;      // file name without folder, "???" in no module
    std::string UnitName;
    int32_t Line = 0;            // the line when line offsets are shown, else 0
    int32_t LineOffset = 0;      // Line minus the function's first line, else the line itself
    std::string FunctionName;
};
using TStackTrace = std::vector<TStackItem>;

// Names for code addresses. The default reads the modules' debug information (our own
// programs: units and lines) or their symbol tables (the C library, Qt), through the view; it
// never calls dladdr, which takes the loader lock a crashed thread may hold.
class ISymbolNames
{
public:
    virtual ~ISymbolNames();
    // False when nothing is known of Addr.
    virtual bool Find(const TMemView &View, uint64_t Addr, TSymbolInfo &Info) const = 0;
};
const ISymbolNames &DefaultSymbolNames();

struct TStackTraceOptions
{
    bool HideUglyItems = false; // leave out guessed items without a line
    bool ShowRelAddrs = false;  // "+offset" column
    bool ShowRelLines = false;  // "+lines" column (lines from the function's first line)
    // Where the thread stands; null = the calling thread, here.
    const TRegisterContext *Registers = nullptr;
    // The walked stack [Start, End); empty = the calling thread's stack (from the stack pointer
    // up). A copy of it belongs in the view (TOverlayMemView) at its own addresses.
    TAddrRange Stack;
    // Frames captured earlier (CaptureStack): used instead of unwinding and scanning.
    const TDAPreStackItem *PreItems = nullptr;
    // The thread's start, entered as the outermost item (0 = none).
    uint64_t FirstAddress = 0;
    // Leave out the frames of the routine that raised the error (a throw, raise, abort, a failed
    // assertion) and everything inside it, so the list starts where the error was raised.
    bool TrimRaiseFrames = false;
    // Skip the ordering of guessed frames between sure ones (a quicker walk).
    bool DumbTrace = false;
    IProgressAlert *Progress = nullptr;    // or null
    const std::atomic<bool> *Cancel = nullptr; // when it turns true the walk ends with nothing
    const ISymbolNames *Names = nullptr;   // null = DefaultSymbolNames()
};

struct TStackTraceResult
{
    std::string Text;  // one line per item, joined by CR LF
    TStackTrace Items; // innermost first
    uint64_t FirstAddress = 0;       // the innermost item's address
    uint64_t FirstFunctionStart = 0; // of the first item with a function start and a line
    uint64_t FirstLineAddress = 0;
    // The call stack's checksums: of the first item, of all items, and whether a line was known.
    uint32_t CrcFirst = 0;
    uint32_t CrcAll = 0;
    bool CrcHasLines = false;
};

// Walks a stack. An unreadable stack, or a cancel, gives an empty result.
TStackTraceResult StackTrace(const TMemView &View, const TStackTraceOptions &Options);

// One address as a line: "<hex> [+off] module unit [line] [+rel] name", or "<hex> [+0] ???".
std::string StackAddrToText(const TMemView &View, uint64_t Address, bool ShowRelAddr, bool ShowRelLine,
                            const ISymbolNames *Names = nullptr);

// True when the bytes before V hold a call that returns to V (a near call rel32, or an
// indirect call FF /2 or /3 of 2 to 7 bytes, with or without a REX prefix).
bool IsPlausibleReturnAddress(const TMemView &View, uint64_t V);
// The same, with the call decoded (its address and, where the bytes tell, its target).
struct TInstructionInfo;
bool DecodeCallBefore(const TMemView &View, uint64_t V, TInstructionInfo &Call);

// The routines that raise an error: __cxa_throw, _Unwind_RaiseException, raise (gsignal),
// abort, __assert_fail.
bool IsRaiseName(std::string_view Name);
// The routines a thread starts in (the C library's start_thread, clone3, clone, and the main
// thread's __libc_start_main, __libc_start_call_main, _start): nothing outside one is a frame.
bool IsThreadStartName(std::string_view Name);

} // namespace vyx
