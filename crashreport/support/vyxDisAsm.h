#pragma once
// The crash reporter's code analysis of x86 code in 32- and 64-bit mode: one instruction
// (DecodeInstruction), a whole function followed through its jumps (ParseFunction), and the
// listing of a function around a crash address (DisAsmFunction). Code is read only through a
// TMemView, so a bad pointer never faults. A decoder library does the decoding; what the
// reporter needs of it (targets, the places that hold them, register tracking, case tables,
// thunks) is worked out here.

#include "crashreport/support/MemView.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vyx {

// What a register is known to hold, as far as the bytes of the code tell. (Named apart from the
// settings store's TRegValue: two classes of one name break the one-definition rule, and the
// linker then calls one's operator== on the other's values.)
struct TCodeRegValue
{
    enum TKind : uint8_t
    {
        Unknown,
        Constant,  // holds Value
        CaseEntry, // holds an entry of the relative case table at Table
        CaseJump,  // holds a case target worked out from the table at Table
    };
    TKind Kind = Unknown;
    uint64_t Value = 0;
    uint64_t Ptr = 0;    // where in code Value is stored (an immediate or a rip-relative displacement)
    uint64_t PtrPtr = 0; // where in code the address of the cell Value came from is stored
    uint64_t Table = 0;
    uint64_t Cell = 0; // the memory cell Value was loaded from
    uint8_t PtrSize = 0; // bytes stored at Ptr

    bool Known() const { return Kind == Constant; }
    bool operator==(const TCodeRegValue &) const = default;
};
using TRegisters = std::array<TCodeRegValue, 16>; // by register number (ax, cx, dx, bx, sp, bp, si, di, r8-r15)

struct TInstructionInfo
{
    bool Valid = false;
    uint16_t Opcode = 0; // the opcode byte; 0x0F00 + byte for 0F xx (0x3800 / 0x3A00 for 0F 38 / 0F 3A)
    uint8_t ModRm = 0;
    bool IsCall = false;
    bool IsJump = false;
    bool IsRelative = false;
    uint64_t Target = 0;       // where the call or jump leads, when known
    uint64_t TargetPtr = 0;    // the place in code that holds the target or its displacement
    uint64_t TargetPtrPtr = 0; // the place in code that holds the address of the cell with the target
    uint64_t TargetCell = 0;   // the memory cell that holds the target, when it comes from one
    uint32_t TargetSize = 0;   // bytes of the stored target or displacement
    bool Enlargeable = false;  // a relative jump whose displacement could be widened
    uint64_t Address = 0;
    uint64_t Next = 0;
    // Beyond the bare decode:
    bool IsConditional = false; // a conditional jump (the code goes on after it)
    bool EndsFlow = false;      // a return, an unconditional jump or ud2: the code does not go on
    bool IsCaseJump = false;    // a jump through a case table at CaseTable
    bool CaseRelative = false;  // its 4-byte entries are relative to CaseTable (else absolute words)
    uint64_t CaseTable = 0;
    bool HasImm = false; // the first immediate, sign-extended
    int64_t Imm = 0;
    bool RipRelative = false; // a memory operand relative to the instruction pointer
    int Mnemonic = 0;         // the decoder's mnemonic number
};

// Decodes the instruction at Code and returns the address of the next one. With Regs the tracked
// register values are used to find targets and are brought up to date.
uint64_t DecodeInstruction(const TMemView &View, uint64_t Code, TInstructionInfo &Info, TRegisters *Regs = nullptr);
// The instruction's text ("mov                eax, 0x1"), the mnemonic padded to 19 characters.
std::string InstructionText(const TMemView &View, uint64_t Code);

struct TCodeArea
{
    uint64_t Start = 0;
    uint64_t End = 0; // inclusive
    bool IsCaseTable = false;
    bool IsExceptTable = false;
    uint64_t Limit = 0;
    TRegisters Regs{}; // at the area's start
};

struct TFarCall
{
    bool IsCall = false;
    uint64_t Address = 0;
    uint64_t Next = 0;
    uint64_t Target = 0;
    bool IsRelative = false;
    uint64_t TargetPtr = 0;
    uint64_t TargetPtrPtr = 0;
    std::string ThunkName; // the imported name when the target is a PLT stub or a GOT cell
};

struct TOpenJump
{
    bool IsCall = false;
    uint64_t Address = 0;
    uint64_t Next = 0;
};

struct TCopyInfo
{
    bool Flag = false;
    uint32_t ByteCount = 0;
    uint32_t Value1 = 0;
    uint32_t Value2 = 0;
    std::string Text;
};

constexpr uint32_t ErrorEntryNotCommitted = 87;
constexpr uint32_t ErrorInvalidCode = 0x770001;

struct TFunctionInfo
{
    bool Valid = false;
    uint64_t EntryPoint = 0;
    uint64_t CodeStart = 0;
    uint64_t CodeSize = 0;
    uint64_t ErrorAddress = 0;
    uint32_t ErrorCode = 0;
    std::string ErrorText;
    std::vector<TCodeArea> Areas; // by address
    std::vector<TFarCall> FarCalls;
    std::vector<TOpenJump> OpenJumps;
    bool Hookable = false;
    TCopyInfo CopyInfo;
};

// The range a parse of the function at Entry may enter: its symbol's size or its unwind
// entry's range, else the code segment of its module, else the readable region that holds it.
TAddrRange FunctionRange(const TMemView &View, uint64_t Entry);
// The ranges of the unwind entries (.eh_frame_hdr) of a module: its functions.
std::vector<TAddrRange> ModuleFunctionRanges(const TMemView &View, const TModuleInfo &Module);
// The imported name when Addr is a PLT stub or a jump through a GOT cell of its module (named
// from the module's relocations), or when Addr is such a cell itself; '' otherwise.
std::string ThunkName(const TMemView &View, uint64_t Addr);

bool ParseFunction(const TMemView &View, uint64_t EntryPoint, TFunctionInfo &Info);

// Names for the listing: the symbol at an address, and the source unit and line of an address.
// Filled by the debug-information reader; empty slots mean no such information.
using TSymbolNameHook = std::string (*)(uint64_t Addr);
using TSourceLineHook = bool (*)(uint64_t Addr, std::string &Unit, int &Line);
void SetDisAsmHooks(TSymbolNameHook Name, TSourceLineHook Line);

// The listing of the function at EntryPoint, MarkAddress marked with ">"; at most about
// LinesAround lines before and after the mark (0 = the whole function).
std::string DisAsmFunction(const TMemView &View, uint64_t EntryPoint, uint64_t MarkAddress, int LinesAround);

} // namespace vyx
