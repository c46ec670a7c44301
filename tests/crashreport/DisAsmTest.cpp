/*
 * Tests the x86 decoder, the function parser and the listing writer. Most cases use hand-assembled
 * bytes placed at chosen addresses in a TFakeMemView; compiled code in this program, helper
 * libraries and libc is read through TLiveMemView. DecodeInstruction decodes one instruction and
 * returns the next address, and given a TRegisters it carries known register values across calls,
 * which is how a call or jump through a register gets its target. ParseFunction walks a function
 * from its entry into areas, case tables and far calls, or else reports an error code, address and
 * text. DisAsmFunction writes the listing with labels, a '>' mark, a cut around the mark and
 * comments; the hooks set by SetDisAsmHooks are global and are cleared after use.
 */
#include "crashreport/support/vyxDisAsm.h"

#include "crashreport/support/vyxTools.h"
#include "crashreport/report/vyxDisAsmHook.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace vyx;

namespace {

using TBytes = std::vector<uint8_t>;

// Converts a pointer to the integer address that the views and the decoder take.
uint64_t AddrOf(const void *P)
{
    return uint64_t(reinterpret_cast<uintptr_t>(P));
}

// libc's own function (a sanitizer puts its interceptors in front of RTLD_DEFAULT).
uint64_t LibcFunction(const char *Name)
{
    // RTLD_NOLOAD only hands back a libc that is already mapped. When none is found the result is
    // 0, which the ModuleOf assertion later rejects.
    void *lib = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return lib ? AddrOf(dlsym(lib, Name)) : 0;
}

// Gives Value's low Size bytes, least significant first, so Le(0x405000, 4) gives 00 50 40 00.
TBytes Le(uint64_t Value, int Size)
{
    TBytes out;
    for (int i = 0; i < Size; ++i)
        out.push_back(uint8_t(Value >> (8 * i)));
    return out;
}

TBytes Cat(std::initializer_list<TBytes> Parts)
{
    TBytes out;
    for (const TBytes &p : Parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Decodes the instructions from Code with register tracking; the last one's result.
TInstructionInfo DecodeRun(const TMemView &View, uint64_t Code, int Count)
{
    // One zeroed register file is shared by all Count decodes. A value loaded by an earlier
    // instruction, such as B8 imm32, is therefore known when the last one is decoded.
    TRegisters regs{};
    TInstructionInfo info;
    for (int i = 0; i < Count; ++i)
        Code = DecodeInstruction(View, Code, info, &regs);
    return info;
}

// One decoding expectation. A zero offset stands for an expected 0, and when Valid is false only
// Valid is checked.
struct TDecodeCase
{
    const char *Name;
    TBytes Bytes;
    int Count; // instructions decoded (the last one is checked)
    bool Valid;
    bool IsCall, IsJump;
    // The absolute target expected, or 0 when it cannot be known, as for a register whose value
    // was lost.
    uint64_t Target;
    uint64_t TargetPtr;    // offset from the code's start, or 0
    uint64_t TargetPtrPtr; // offset from the code's start, or 0
    // Width in bytes of the value the target comes from: 1 for a short jump's displacement, 4 for
    // rel32 or a 32-bit cell, and 8 for a 64-bit cell or an imm64.
    uint32_t TargetSize;
    bool Enlargeable;
    uint64_t Length; // of the last instruction
};

void RunDecodeTable(unsigned Bits, uint64_t Code, const std::vector<TDecodeCase> &Cases, TFakeMemView &View)
{
    for (const TDecodeCase &c : Cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from a copy of the shared view, so its code block never reaches the
        // next case.
        TFakeMemView view = View;
        TBytes bytes = c.Bytes;
        // Sixteen 0xCC bytes after the case keep the decoder's reads past the instruction inside
        // readable memory.
        bytes.resize(bytes.size() + 16, 0xCC);
        view.AddBlock(Code, bytes, true);
        const TInstructionInfo info = DecodeRun(view, Code, c.Count);
        EXPECT_EQ(info.Valid, c.Valid);
        if (!c.Valid)
            continue;
        EXPECT_EQ(info.IsCall, c.IsCall);
        EXPECT_EQ(info.IsJump, c.IsJump);
        EXPECT_EQ(info.Target, c.Target);
        // Pointer fields are compared as absolute addresses, so an offset of 1 at code 0x401000
        // expects 0x401001.
        EXPECT_EQ(info.TargetPtr, c.TargetPtr ? Code + c.TargetPtr : 0);
        EXPECT_EQ(info.TargetPtrPtr, c.TargetPtrPtr ? Code + c.TargetPtrPtr : 0);
        EXPECT_EQ(info.TargetSize, c.TargetSize);
        EXPECT_EQ(info.Enlargeable, c.Enlargeable);
        // The length is taken as Next minus Address, the size of the last decoded instruction.
        EXPECT_EQ(info.Next - info.Address, c.Length);
        (void)Bits;
    }
}

TEST(DisAsmDecode, Table32)
{
    const uint64_t code = 0x401000;
    TFakeMemView view(32);
    // A readable but not executable cell at 0x402000 holds 0x405000 for the FF 15 and FF 25 cases.
    // 0x403000 has no block, so reading it fails.
    view.AddBlock(0x402000, Le(0x405000, 4)); // a cell holding a target
    // Targets count from the instruction's end. call rel32 0x10 ends at code + 5, giving code +
    // 0x15, and jz rel32 ends at code + 6, giving code + 0x16. A call with displacement 0 is
    // expected as no call at all. mul and div lose the value in edx, while mov edx, eax carries
    // eax's known value over.
    const std::vector<TDecodeCase> cases = {
        {"call to the next instruction", {0xE8, 0, 0, 0, 0}, 1, true, false, false, 0, 0, 0, 0, false, 5},
        {"call rel32", {0xE8, 0x10, 0, 0, 0}, 1, true, true, false, code + 0x15, 1, 0, 4, false, 5},
        {"66 B8 imm16", {0x66, 0xB8, 0x34, 0x12}, 1, true, false, false, 0, 0, 0, 0, false, 4},
        {"lea with a register operand", {0x8D, 0xC0}, 1, false, false, false, 0, 0, 0, 0, false, 0},
        {"FF 15 through a cell", Cat({{0xFF, 0x15}, Le(0x402000, 4)}), 1, true, true, false, 0x405000, 0, 2, 4,
         false, 6},
        {"FF 15 to an unreadable cell", Cat({{0xFF, 0x15}, Le(0x403000, 4)}), 1, true, true, false, 0, 0, 2, 4,
         false, 6},
        {"B8 imm32 then call eax", Cat({{0xB8}, Le(0x404321, 4), {0xFF, 0xD0}}), 2, true, true, false, 0x404321, 1,
         0, 4, false, 2},
        {"BA imm32, mul ecx, call edx", Cat({{0xBA}, Le(0x404321, 4), {0xF7, 0xE1, 0xFF, 0xD2}}), 3, true, true,
         false, 0, 0, 0, 0, false, 2},
        {"BA imm32, div ecx, call edx", Cat({{0xBA}, Le(0x404321, 4), {0xF7, 0xF1, 0xFF, 0xD2}}), 3, true, true,
         false, 0, 0, 0, 0, false, 2},
        {"B8 imm32, mov edx eax, call edx", Cat({{0xB8}, Le(0x404321, 4), {0x8B, 0xD0, 0xFF, 0xD2}}), 3, true, true,
         false, 0x404321, 1, 0, 4, false, 2},
        {"EB short jmp", {0xEB, 0x05}, 1, true, false, true, code + 7, 1, 0, 1, true, 2},
        {"E3 jecxz", {0xE3, 0x05}, 1, true, false, true, code + 7, 1, 0, 1, false, 2},
        {"E2 loop", {0xE2, 0x05}, 1, true, false, true, code + 7, 1, 0, 1, false, 2},
        {"0F 84 jz rel32", {0x0F, 0x84, 0x10, 0, 0, 0}, 1, true, false, true, code + 0x16, 2, 0, 4, true, 6},
        {"F6 /1", {0xF6, 0xC8, 0x01}, 1, false, false, false, 0, 0, 0, 0, false, 0},
        {"FE /2", {0xFE, 0xD0}, 1, false, false, false, 0, 0, 0, 0, false, 0},
        {"0F 1F 40 00 nop", {0x0F, 0x1F, 0x40, 0x00}, 1, true, false, false, 0, 0, 0, 0, false, 4},
        {"0F 19 reserved nop", {0x0F, 0x19, 0xC0}, 1, true, false, false, 0, 0, 0, 0, false, 3},
        {"0F 0B ud2", {0x0F, 0x0B}, 1, true, false, false, 0, 0, 0, 0, false, 2},
        {"FF 25 jmp through a cell", Cat({{0xFF, 0x25}, Le(0x402000, 4)}), 1, true, false, true, 0x405000, 0, 2, 4,
         false, 6},
    };
    RunDecodeTable(32, code, cases, view);
}

TEST(DisAsmDecode, Table32Details)
{
    TFakeMemView view(32);
    // The bytes are a nop dword at 0x1000 (4 bytes), ud2 at 0x1004, jmp [eax*4+0x2000] at 0x1006
    // (7 bytes) and ret at 0x100D. The block ends at 0x100E.
    view.AddBlock(0x1000, {0x0F, 0x1F, 0x40, 0x00, 0x0F, 0x0B, 0xFF, 0x24, 0x85, 0x00, 0x20, 0x00, 0x00, 0xC3}, true);
    TInstructionInfo info;
    DecodeInstruction(view, 0x1000, info);
    // Two-byte opcodes are reported with the 0x0F byte in the high byte.
    EXPECT_EQ(info.Opcode, 0x0F1F);
    EXPECT_EQ(info.ModRm, 0x40);
    DecodeInstruction(view, 0x1004, info);
    EXPECT_TRUE(info.EndsFlow) << "ud2 ends an area";
    DecodeInstruction(view, 0x1006, info);
    EXPECT_TRUE(info.IsCaseJump);
    EXPECT_EQ(info.CaseTable, 0x2000u);
    EXPECT_FALSE(info.CaseRelative);
    DecodeInstruction(view, 0x100D, info);
    EXPECT_EQ(info.Opcode, 0xC3);
    EXPECT_TRUE(info.EndsFlow);
    // Bytes beyond readable memory: invalid, and no fault.
    DecodeInstruction(view, 0x100E, info);
    EXPECT_FALSE(info.Valid);
}

TEST(DisAsmDecode, Table64)
{
    const uint64_t code = 0x7f0000001000;
    TFakeMemView view(64);
    const uint64_t cell = code + 0x1000;
    view.AddBlock(cell, Le(0x7f1122334455, 8));
    // RIP-relative displacements count from the end of the instruction. FF 15 disp32 is 6 bytes
    // long, so disp = cell - (code + 6).
    const uint64_t disp = cell - (code + 6);
    // In 64-bit code a 32-bit mov into eax still gives rax a known value, and call r11 is a call
    // with no known target. The lea is 7 bytes, so lea rip then call rax targets code + 7 + 0x200.
    const std::vector<TDecodeCase> cases = {
        {"REX mov rbp, rsp", {0x48, 0x89, 0xE5}, 1, true, false, false, 0, 0, 0, 0, false, 3},
        {"REX.B push r12", {0x41, 0x54}, 1, true, false, false, 0, 0, 0, 0, false, 2},
        {"FF 15 rip-relative", Cat({{0xFF, 0x15}, Le(disp, 4)}), 1, true, true, false, 0x7f1122334455, 0, 2, 8,
         false, 6},
        {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 1, true, false, false, 0, 0, 0, 0, false, 4},
        {"VEX vpxor", {0xC5, 0xF9, 0xEF, 0xC0}, 1, true, false, false, 0, 0, 0, 0, false, 4},
        {"VEX vzeroupper", {0xC5, 0xF8, 0x77}, 1, true, false, false, 0, 0, 0, 0, false, 3},
        {"imm64 then call rax", Cat({{0x48, 0xB8}, Le(0x7f0011223344, 8), {0xFF, 0xD0}}), 2, true, true, false,
         0x7f0011223344, 2, 0, 8, false, 2},
        {"lea rip then call rax", Cat({{0x48, 0x8D, 0x05}, Le(0x200, 4), {0xFF, 0xD0}}), 2, true, true, false,
         code + 7 + 0x200, 3, 0, 4, false, 2},
        {"mov rax, [rip] then call rax", Cat({{0x48, 0x8B, 0x05}, Le(cell - (code + 7), 4), {0xFF, 0xD0}}), 2, true,
         true, false, 0x7f1122334455, 0, 3, 8, false, 2},
        {"call r11 unknown", {0x41, 0xFF, 0xD3}, 1, true, true, false, 0, 0, 0, 0, false, 3},
        {"mov eax imm then call rax", Cat({{0xB8}, Le(0x401000, 4), {0xFF, 0xD0}}), 2, true, true, false, 0x401000,
         1, 0, 4, false, 2},
        {"ud2", {0x0F, 0x0B}, 1, true, false, false, 0, 0, 0, 0, false, 2},
        {"multi-byte nop", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, 1, true, false, false, 0, 0, 0, 0, false, 6},
    };
    RunDecodeTable(64, code, cases, view);
}

TEST(DisAsmDecode, RelativeCaseTable64)
{
    // lea rdx, [rip+table]; movsxd rax, [rdx+rax*4]; add rax, rdx; jmp rax
    TFakeMemView view(64);
    const uint64_t code = 0x10000;
    // The lea is 7 bytes, so rip + 0xF9 is code + 0x100. The table's entries are added to that
    // base, which is what makes the table relative.
    view.AddBlock(code, Cat({{0x48, 0x8D, 0x15}, Le(0x100 - 7, 4), {0x48, 0x63, 0x04, 0x82, 0x48, 0x01, 0xD0,
                                                                      0xFF, 0xE0}}), true);
    const TInstructionInfo info = DecodeRun(view, code, 4);
    EXPECT_TRUE(info.IsCaseJump);
    EXPECT_TRUE(info.CaseRelative);
    EXPECT_EQ(info.CaseTable, code + 0x100);
}

// A known value moved into a register that is not a general one (debug, control) is not
// tracked: the register file has no place for it, and the code around a crash may be anything.
TEST(DisAsmDecode, KnownValuesIntoSpecialRegistersAreNotTracked)
{
    const std::pair<const char *, TBytes> cases[] = {
        {"mov rdx,5; mov dr6,rdx", {0x48, 0xC7, 0xC2, 0x05, 0x00, 0x00, 0x00, 0x0F, 0x23, 0xF2}},
        {"mov rax,5; mov cr0,rax", {0x48, 0xC7, 0xC0, 0x05, 0x00, 0x00, 0x00, 0x0F, 0x22, 0xC0}},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        TFakeMemView view(64);
        TBytes code = bytes;
        code.resize(code.size() + 16, 0xCC);
        view.AddBlock(0x10000, code, true);
        // Guards on both sides of the register file show a write outside it without a sanitizer.
        struct {
            uint64_t Before[16] = {};
            TRegisters Regs{};
            uint64_t After[16] = {};
        } frame;
        TInstructionInfo info;
        // The first call records 5 for the general register, and the second moves it into dr6 or
        // cr0, the write the guards are there to catch.
        uint64_t next = DecodeInstruction(view, 0x10000, info, &frame.Regs);
        next = DecodeInstruction(view, next, info, &frame.Regs);
        EXPECT_TRUE(info.Valid);
        for (uint64_t guard : frame.Before)
            EXPECT_EQ(guard, 0u);
        for (uint64_t guard : frame.After)
            EXPECT_EQ(guard, 0u);
    }
}

// ----- Parsing

TFakeMemView View32(uint64_t Addr, TBytes Code)
{
    // Builds a 32-bit view with Code as one executable block at Addr.
    TFakeMemView view(32);
    view.AddBlock(Addr, std::move(Code), true);
    return view;
}

TEST(DisAsmParse, ConditionalJumpSplitsAreas)
{
    // xor eax,eax; test ecx,ecx; jz L1; inc eax; jmp L2; L1: dec eax; L2: ret
    const TFakeMemView view = View32(0x1000, {0x31, 0xC0, 0x85, 0xC9, 0x74, 0x03, 0x40, 0xEB, 0x01, 0x48, 0xC3});
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(view, 0x1000, info)) << info.ErrorText;
    EXPECT_TRUE(info.Valid);
    EXPECT_EQ(info.CodeStart, 0x1000u);
    EXPECT_EQ(info.CodeSize, 11u);
    std::vector<std::pair<uint64_t, uint64_t>> areas;
    for (const TCodeArea &a : info.Areas)
        areas.push_back({a.Start, a.End});
    // Area ends are inclusive. The first area runs to the jmp's last byte at 0x1008, and the
    // one-byte dec and ret each make a single-byte area.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0x1000, 0x1008}, {0x1009, 0x1009}, {0x100A, 0x100A}};
    EXPECT_EQ(areas, expected);
    EXPECT_FALSE(info.Hookable) << "a short jump lies in the first 6 bytes";
    EXPECT_EQ(info.CopyInfo.ByteCount, 11u + 4u);
}

TEST(DisAsmParse, CaseTableOfAbsoluteEntries)
{
    // cmp eax,2; ja L_ret; jmp [eax*4+table]; table: 3 entries; L0: ret; L1: inc eax; L2: ret
    // An unreachable nop before the table is walked as a gap, and the walk stops at the table.
    TBytes code = {0x83, 0xF8, 0x02, 0x77, 0x14, 0xFF, 0x24, 0x85};
    // Layout: cmp at 0x1000, then ja to 0x1005 + 0x14 = 0x1019, then the 7-byte jmp through the
    // table with the nop at 0x100C. The three 4-byte entries follow at 0x100D..0x1018, then ret,
    // inc and ret at 0x1019..0x101B.
    code = Cat({code, Le(0x100D, 4), {0x90}, Le(0x1019, 4), Le(0x101A, 4), Le(0x101B, 4), {0xC3, 0x40, 0xC3}});
    const TFakeMemView view = View32(0x1000, code);
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(view, 0x1000, info)) << info.ErrorText << " at " << std::hex << info.ErrorAddress;
    bool table = false;
    for (const TCodeArea &a : info.Areas)
        if (a.IsCaseTable) {
            table = true;
            // The bound 2 from cmp gives three entries of 4 bytes, so the table area ends at
            // 0x1018 inclusive.
            EXPECT_EQ(a.Start, 0x100Du);
            EXPECT_EQ(a.End, 0x1018u);
        }
    EXPECT_TRUE(table);
}

// With the bound known from cmp/ja, an entry that leads out of the function (into its ".cold"
// part, placed elsewhere) is passed over and the entries after it are still followed.
TEST(DisAsmParse, ABoundedCaseTableGoesOnPastAnEntryOutOfTheFunction)
{
    TBytes code = {0x83, 0xF8, 0x02, 0x77, 0x14, 0xFF, 0x24, 0x85};
    // Same layout, but the second entry is 0x9000, outside the code.
    code = Cat({code, Le(0x100D, 4), {0x90}, Le(0x1019, 4), Le(0x9000, 4), Le(0x101A, 4), {0xC3, 0x40, 0xC3}});
    const TFakeMemView view = View32(0x1000, code);
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(view, 0x1000, info)) << info.ErrorText << " at " << std::hex << info.ErrorAddress;
    bool table = false, third = false;
    for (const TCodeArea &a : info.Areas) {
        if (a.IsCaseTable) {
            table = true;
            EXPECT_EQ(a.End, 0x1018u) << "the table holds all three entries";
        } else {
            third |= a.Start <= 0x101A && a.End >= 0x101B;
        }
    }
    EXPECT_TRUE(table);
    EXPECT_TRUE(third) << "the entry after the one leading out was not followed";
}

TEST(DisAsmParse, LoopWithMultiByteNopIsHookable)
{
    // xor eax,eax; nop dword [eax+0]; L: inc eax; cmp eax,ecx; jne L; ret
    const TFakeMemView view =
        View32(0x1000, {0x31, 0xC0, 0x0F, 0x1F, 0x40, 0x00, 0x40, 0x39, 0xC8, 0x75, 0xFB, 0xC3});
    // The nop dword is 4 bytes, so the loop head at 0x1006 lies just past the first 6 bytes. jne
    // FB at 0x1009 ends at 0x100B and jumps back 5 bytes to it.
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(view, 0x1000, info)) << info.ErrorText;
    ASSERT_EQ(info.Areas.size(), 2u);
    EXPECT_EQ(info.Areas[1].Start, 0x1006u);
    // Unlike the jz at 0x1004 in ConditionalJumpSplitsAreas, no jump lies in the first 6 bytes
    // here.
    EXPECT_TRUE(info.Hookable);
}

TEST(DisAsmParse, GapBeforeTheHighestAddressIsWalked)
{
    // jnz L; ret; nop; nop; L: ret
    const TFakeMemView view = View32(0x1000, {0x75, 0x03, 0xC3, 0x90, 0x90, 0xC3});
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(view, 0x1000, info)) << info.ErrorText;
    // The size runs to the highest address reached, 0x1005, so the unreached nops lie inside it
    // and must be walked too.
    EXPECT_EQ(info.CodeSize, 6u);
    bool gapWalked = false;
    for (const TCodeArea &a : info.Areas)
        gapWalked |= a.Start <= 0x1003 && a.End >= 0x1004;
    EXPECT_TRUE(gapWalked);
}

TEST(DisAsmParse, FailuresAreReported)
{
    // 0F 04 at 0x1002, after the 2-byte xor, does not decode, so parsing stops with that address.
    const TFakeMemView view = View32(0x1000, {0x31, 0xC0, 0x0F, 0x04, 0xC3});
    TFunctionInfo info;
    EXPECT_FALSE(ParseFunction(view, 0x1000, info));
    EXPECT_FALSE(info.Valid);
    EXPECT_EQ(info.ErrorCode, 0x770001u);
    EXPECT_EQ(info.ErrorAddress, 0x1002u);
    EXPECT_EQ(info.ErrorText, "Invalid code!");

    // An entry with no block behind it fails with a different code and a non-empty text.
    EXPECT_FALSE(ParseFunction(view, 0x9000, info));
    EXPECT_EQ(info.ErrorCode, 87u);
    EXPECT_FALSE(info.ErrorText.empty());
}

// Each case works on a volatile, so the compiler keeps a jump table (no table of values).
volatile int GSwitchState = 1;

// Eight dense cases, each doing a different operation, so the compiled code dispatches through a
// jump table.
__attribute__((noinline)) int CompiledSwitch(int N)
{
    switch (N) {
    case 0: GSwitchState = GSwitchState + 11; break;
    case 1: GSwitchState = GSwitchState * 27; break;
    case 2: GSwitchState = GSwitchState ^ (N * 3 + 1); break;
    case 3: GSwitchState = GSwitchState - 95; break;
    case 4: GSwitchState = GSwitchState << 3; break;
    case 5: GSwitchState = GSwitchState | 70; break;
    case 6: GSwitchState = GSwitchState & 13; break;
    case 7: GSwitchState = GSwitchState / 7; break;
    default: return -1;
    }
    return GSwitchState;
}

TEST(DisAsmParse, CompiledSwitchFollowsItsTable)
{
    // The volatile argument keeps the call from being folded, and 100 - 95 = 5 shows that case 3
    // ran.
    volatile int n = 3;
    GSwitchState = 100;
    ASSERT_EQ(CompiledSwitch(n), 5);
    TLiveMemView view;
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(view, AddrOf(reinterpret_cast<void *>(&CompiledSwitch)), info))
        << info.ErrorText << " at " << std::hex << info.ErrorAddress;
    // No jump is left open once the table is followed, and at least as many areas as cases are
    // found.
    EXPECT_TRUE(info.OpenJumps.empty()) << "the jump through the table is resolved";
    EXPECT_GE(info.Areas.size(), 8u);
}

// Parses every function that Module's unwind table lists; gives the failures.
std::string ParseAll(const TMemView &Live, const TModuleInfo &Module, size_t &Count)
{
    // Thousands of functions are parsed: their module is read once into a copy, so that each of
    // the many small reads is not a system call (the sanitizer builds would take minutes).
    TOverlayMemView View(Live);
    // A segment that cannot be read gets no copy.
    for (const TAddrRange &segment : Module.Segments) {
        std::vector<uint8_t> bytes(segment.End - segment.Start);
        if (Live.Read(segment.Start, bytes.data(), bytes.size()))
            View.AddCopy(segment.Start, std::move(bytes));
    }
    std::ostringstream failures;
    const std::vector<TAddrRange> ranges = ModuleFunctionRanges(View, Module);
    Count = ranges.size();
    int shown = 0;
    for (const TAddrRange &r : ranges) {
        TFunctionInfo info;
        // shown only advances on a failure, so at most ten failures are listed, each as its hex
        // start and the error's offset within it. An empty result means every function parsed.
        if (!ParseFunction(View, r.Start, info) && shown++ < 10)
            failures << std::hex << r.Start << " (+" << (info.ErrorAddress - r.Start) << "): " << info.ErrorText
                     << "\n";
    }
    return failures.str();
}

TEST(DisAsmParse, EveryFunctionOfThisProgram)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // An instrumented test program takes minutes to sweep; the sanitizer builds sweep libc's
    // functions below, and the plain build sweeps this program.
    GTEST_SKIP() << "swept in the plain build";
#endif
    TLiveMemView view;
    TModuleInfo module;
    // The module is found through CompiledSwitch, a function of this test program.
    ASSERT_TRUE(view.ModuleOf(AddrOf(reinterpret_cast<void *>(&CompiledSwitch)), module));
    size_t count = 0;
    EXPECT_EQ(ParseAll(view, module, count), "");
    // More than 100 ranges shows that the unwind table was read at all.
    EXPECT_GT(count, 100u);
}

TEST(DisAsmParse, EveryFunctionOfLibc)
{
    // Its memcpy and strlen variants (hand-written, chosen at load time) among them.
    TLiveMemView view;
    TModuleInfo module;
    for (const char *name : {"memcpy", "strlen"}) {
        // Both functions are parsed on their own first, and the module of the last one is then
        // swept whole.
        const uint64_t at = LibcFunction(name);
        ASSERT_TRUE(view.ModuleOf(at, module));
        TFunctionInfo info;
        EXPECT_TRUE(ParseFunction(view, at, info)) << name << ": " << info.ErrorText;
    }
    size_t count = 0;
    EXPECT_EQ(ParseAll(view, module, count), "");
    EXPECT_GT(count, 1000u);
}

// ----- Listings

std::string Pad19(const std::string &M)
{
    // Mnemonics are padded to 19 characters before the operands; resize would cut a longer one.
    std::string s = M;
    s.resize(19, ' ');
    return s;
}

TEST(DisAsmListing, Golden32)
{
    const TFakeMemView view = View32(0x1000, {0x31, 0xC0, 0x85, 0xC9, 0x74, 0x03, 0x40, 0xEB, 0x01, 0x48, 0xC3});
    const std::string sep = "; ---------------------------------------------------------\n";
    const std::string expected = "sub_00001000\n"
                                 "loc_00001000:  ; function entry point\n"
                                 "00001000   " + Pad19("xor") + "eax, eax\n"
                                 "00001002   " + Pad19("test") + "ecx, ecx\n"
                                 "00001004   " + Pad19("jz") + "loc_00001009\n"

                                 "00001006 > " + Pad19("inc") + "eax\n"
                                 "00001007   " + Pad19("jmp") + "loc_0000100a\n" + sep +
                                 "loc_00001009:\n"
                                 "00001009   " + Pad19("dec") + "eax\n" + sep +
                                 "loc_0000100a:\n"
                                 "0000100a   ret\n";
    EXPECT_EQ(DisAsmFunction(view, 0x1000, 0x1006, 0), expected);
    // The mark on the entry: ">" on the first instruction line, column 10.
    const std::string atEntry = DisAsmFunction(view, 0x1000, 0x1000, 0);
    EXPECT_NE(atEntry.find("\n00001000 > xor"), std::string::npos) << atEntry;
}

TEST(DisAsmListing, Golden64WithDataByte)
{
    TFakeMemView view(64);
    // push rbp; mov rbp,rsp; then a byte that is no instruction
    view.AddBlock(0x7f0000001000, {0x55, 0x48, 0x89, 0xE5, 0x06}, true);
    // 64-bit addresses take 16 digits. The byte 06 does not decode in 64-bit code and is listed as
    // a data byte, and this listing has no label line.
    const std::string expected = "sub_00007f0000001000\n"
                                 "00007f0000001000   " + Pad19("push") + "rbp\n"
                                 "00007f0000001001   " + Pad19("mov") + "rbp, rsp\n"
                                 "00007f0000001004 > db $06\n";
    EXPECT_EQ(DisAsmFunction(view, 0x7f0000001000, 0x7f0000001004, 0), expected);
}

TEST(DisAsmListing, LinesAroundTheMarkAreLimited)
{
    struct TCase
    {
        int Before; // nops before the mark (after the entry's label line)
        int After;
        int N;
        bool CutBefore;
        bool CutAfter;
    };
    const TCase cases[] = {
        {30, 30, 5, true, true}, {5, 4, 5, false, false}, {6, 6, 5, true, true}, {4, 2, 0, false, false}};
    for (const TCase &c : cases) {
        // Before + 1 + After nops and a ret, so the mark lands on the nop at index Before.
        TBytes code(size_t(c.Before + 1 + c.After), 0x90);
        code.push_back(0xC3);
        const TFakeMemView view = View32(0x1000, code);
        const std::string text = DisAsmFunction(view, 0x1000, 0x1000 + uint64_t(c.Before), c.N);
        SCOPED_TRACE(text);
        // Header, entry label, then the lines.
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        // A cut before the mark replaces the entry's label line with "[...]", which therefore
        // shows at index 1.
        const bool cutBefore = lines.size() > 1 && lines[1] == "[...]";
        const bool cutAfter = lines.back() == "[...]";
        EXPECT_EQ(cutBefore, c.CutBefore);
        EXPECT_EQ(cutAfter, c.CutAfter);
        size_t mark = 0;
        while (mark < lines.size() && lines[mark].find(" > ") == std::string::npos)
            ++mark;
        ASSERT_LT(mark, lines.size());
        if (c.CutBefore) {
            EXPECT_EQ(mark, 2u + size_t(c.N)) << "the last N lines before the mark stay";
        }
        if (c.CutAfter) {
            // The lines after the mark, not counting the closing "[...]", must number exactly N.
            EXPECT_EQ(lines.size() - 1 - mark - 1, size_t(c.N));
        }
    }
}

// Operands that point to a text show it after "  ; '" (cut after 60 characters); addresses
// in the function's own code, bytes that are no text and texts of one character do not.
TEST(DisAsmListing, GoldenTextComments32)
{
    TFakeMemView view = View32(0x1000, Cat({{0x68}, Le(0x2000, 4),         // push 0x2000
                                            {0xB8}, Le(0x2008, 4),         // mov eax, 0x2008
                                            {0xBA}, Le(0x2010, 4),         // mov edx, 0x2010
                                            {0x8D, 0x0D}, Le(0x1000, 4),   // lea ecx, [0x1000]
                                            {0xC3}}));
    // 0x2000 holds "Hello", 0x2008 holds bytes that are no text, and 0x2010 holds the
    // one-character "A". Only the first gets a comment, and lea ecx, [0x1000] points into the
    // function itself.
    view.AddBlock(0x2000, Cat({{'H', 'e', 'l', 'l', 'o', 0, 0, 0}, {1, 2, 'x', 0, 0, 0, 0, 0}, {'A', 0}}));
    const std::string expected = "sub_00001000\n"
                                 "loc_00001000:  ; function entry point\n"
                                 "00001000 > " + Pad19("push") + "0x2000  ; 'Hello\n"
                                 "00001005   " + Pad19("mov") + "eax, 0x2008\n"
                                 "0000100a   " + Pad19("mov") + "edx, 0x2010\n"
                                 "0000100f   " + Pad19("lea") + "ecx, [0x00001000]\n"
                                 "00001015   ret\n";
    EXPECT_EQ(DisAsmFunction(view, 0x1000, 0x1000, 0), expected);
}

TEST(DisAsmListing, GoldenTextComments64)
{
    TFakeMemView view(64);
    // rip + 0xFF9 from 0x...1007 is 0x...2000. rip + 0x1003 from 0x...100E is 0x...2011, the byte
    // right after the first text's terminator.
    view.AddBlock(0x7f0000001000, {0x48, 0x8D, 0x3D, 0xF9, 0x0F, 0x00, 0x00, // lea rdi, [rip+0xff9]
                                   0x48, 0x8D, 0x35, 0x03, 0x10, 0x00, 0x00, // lea rsi, [rip+0x1003]
                                   0xC3},
                  true);
    std::string texts = "Line one\nand\ttwo";
    texts.push_back('\0');
    const std::string longText(70, 'x');
    texts += longText;
    texts.push_back('\0');
    view.AddBlock(0x7f0000002000, TBytes(texts.begin(), texts.end()));
    // Control characters are written as \n and \t, and the 70-character text is cut to 60 with
    // "...". Memory operands print in upper-case hex.
    const std::string expected = "sub_00007f0000001000\n"
                                 "loc_00007f0000001000:  ; function entry point\n"
                                 "00007f0000001000   " + Pad19("lea") + "rdi, [0x00007F0000002000]  ; 'Line one\\nand\\ttwo\n"
                                 "00007f0000001007   " + Pad19("lea") + "rsi, [0x00007F0000002011]  ; '" +
                                 std::string(60, 'x') + "...\n"
                                 "00007f000000100e > ret\n";
    EXPECT_EQ(DisAsmFunction(view, 0x7f0000001000, 0x7f000000100e, 0), expected);
}

// A target outside the function is named, with its module's file name when that is another
// module than the function's.
TEST(DisAsmListing, GoldenTargetComments)
{
    // Displacements count from each call's end: the first call ends at 0x1005 and the second at
    // 0x100A.
    TFakeMemView view = View32(0x1000, Cat({{0xE8}, Le(0x3000 - 0x1005, 4),   // call 0x3000 (b.so)
                                            {0xE8}, Le(0x1800 - 0x100a, 4),   // call 0x1800 (a.so)
                                            {0xC3}}));
    view.AddBlock(0x1800, {0xC3}, true);
    view.AddBlock(0x3000, {0xC3}, true);
    TModuleInfo a, b;
    a.Path = "/lib/a.so";
    a.Segments = a.ExecRanges = {{0x1000, 0x2000}};
    b.Path = "/usr/lib/b.so";
    b.Segments = b.ExecRanges = {{0x3000, 0x4000}};
    view.AddModule(a);
    view.AddModule(b);
    // The first hook names 0x3000 and 0x1800; every other address gets an empty name.
    SetDisAsmHooks([](uint64_t Addr) { return std::string(Addr == 0x3000 ? "Helper" : Addr == 0x1800 ? "Local" : ""); },
                   nullptr);
    const std::string text = DisAsmFunction(view, 0x1000, 0x1000, 0);
    // The hooks are global, so they are cleared straight after the listing and no later test sees
    // them.
    SetDisAsmHooks(nullptr, nullptr);
    // 0x3000 lies in b.so, another module than the function's, which is named by its file name
    // alone. 0x1800 lies in a.so, the function's own module, so no module name follows.
    const std::string expected = "sub_00001000\n"
                                 "loc_00001000:  ; function entry point\n"
                                 "00001000 > " + Pad19("call") + "00003000  ; Helper (b.so)\n"
                                 "00001005   " + Pad19("call") + "00001800  ; Local\n"
                                 "0000100a   ret\n";
    EXPECT_EQ(text, expected);
}

// The report reaches the listing through its hook: linking the crash reporter installs it,
// though nothing here names the unit that does.
TEST(DisAsmListing, ReportHookHoldsTheListing)
{
    // GetDisAsmRoutine hands back DisAsmFunction itself, and calling it gives the same text.
    ASSERT_EQ(GetDisAsmRoutine(), &DisAsmFunction);
    const TFakeMemView view = View32(0x1000, {0x90, 0xC3});
    EXPECT_EQ(GetDisAsmRoutine()(view, 0x1000, 0x1001, 0), DisAsmFunction(view, 0x1000, 0x1001, 0));
}

// ----- Imports through the PLT and the GOT

struct TPltCase
{
    // Test-name suffix; Path is the helper library handed to dlopen.
    const char *Name;
    const char *Path;
};

class DisAsmPlt : public testing::TestWithParam<TPltCase>
{
};

// Finds the far call whose thunk is named puts, or returns null. The pointer points into Info and
// is valid only while Info lives.
const TFarCall *PutsCall(const TFunctionInfo &Info)
{
    for (const TFarCall &c : Info.FarCalls)
        if (c.ThunkName == "puts")
            return &c;
    return nullptr;
}

TEST_P(DisAsmPlt, PutsIsNamedBeforeAndAfterBinding)
{
    void *lib = dlopen(GetParam().Path, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto *callPuts = reinterpret_cast<int (*)(const char *)>(dlsym(lib, "CallPuts"));
    ASSERT_NE(callPuts, nullptr);
    TLiveMemView view;
    const uint64_t entry = AddrOf(reinterpret_cast<void *>(callPuts));
    // What the loader binds puts to (a sanitizer's interceptor, when there is one).
    const uint64_t boundPuts = AddrOf(dlsym(RTLD_DEFAULT, "puts"));
    // Round 0 parses before CallPuts has ever run. Calling it with an empty text then binds puts,
    // and round 1 must find the bound target.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after the call" : "before the call");
        TFunctionInfo info;
        ASSERT_TRUE(ParseFunction(view, entry, info)) << info.ErrorText;
        const TFarCall *call = PutsCall(info);
        ASSERT_NE(call, nullptr);
        if (round) {
            EXPECT_EQ(call->Target, boundPuts);
        }
        // Both rounds must name puts in the listing's comment.
        EXPECT_NE(DisAsmFunction(view, entry, entry, 0).find("; puts"), std::string::npos);
        if (!round)
            callPuts("");
    }
    dlclose(lib);
}

// One instance per helper library, "lazy", "now" and "noplt", whose paths come from the PLTCALLER_
// macros; each case's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Binding, DisAsmPlt,
                         testing::Values(TPltCase{"lazy", PLTCALLER_LAZY}, TPltCase{"now", PLTCALLER_NOW},
                                         TPltCase{"noplt", PLTCALLER_NOPLT}),
                         [](const testing::TestParamInfo<TPltCase> &I) { return std::string(I.param.Name); });

} // namespace
