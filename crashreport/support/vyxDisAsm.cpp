#include "crashreport/support/vyxDisAsm.h"

#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxTools.h"

#include <Zydis/Zydis.h>
#include <algorithm>
#include <cstring>
#include <elf.h>
#include <map>
#include <set>

namespace vyx {

namespace {

// ----- The decoder library's side

struct TDecoded
{
    ZydisDecodedInstruction Instr;
    ZydisDecodedOperand Ops[ZYDIS_MAX_OPERAND_COUNT];
};

// Reads up to 15 bytes; fewer at the end of readable memory.
size_t ReadCode(const TMemView &View, uint64_t Code, uint8_t (&Buf)[ZYDIS_MAX_INSTRUCTION_LENGTH])
{
    size_t n = sizeof Buf;
    if (View.Read(Code, Buf, n))
        return n;
    for (n = 0; n < sizeof Buf && View.Read(Code + n, Buf + n, 1); ++n) {
    }
    return n;
}

bool DecodeRaw(const TMemView &View, uint64_t Code, TDecoded &D)
{
    uint8_t buf[ZYDIS_MAX_INSTRUCTION_LENGTH];
    const size_t n = ReadCode(View, Code, buf);
    if (!n)
        return false;
    ZydisDecoder decoder;
    if (View.AddressBits() == 64)
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    else
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, buf, n, &D.Instr, D.Ops));
}

// The register number 0-15 of a general-purpose register (any width), or -1.
int RegNumber(ZydisRegister Reg)
{
    if (Reg == ZYDIS_REGISTER_NONE)
        return -1;
    const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, Reg);
    if (full >= ZYDIS_REGISTER_RAX && full <= ZYDIS_REGISTER_R15)
        return int(full - ZYDIS_REGISTER_RAX);
    // ah, ch, dh, bh
    if (Reg >= ZYDIS_REGISTER_AH && Reg <= ZYDIS_REGISTER_BH)
        return int(Reg - ZYDIS_REGISTER_AH);
    return -1;
}

bool IsWrite(const ZydisDecodedOperand &Op)
{
    return Op.actions & (ZYDIS_OPERAND_ACTION_WRITE | ZYDIS_OPERAND_ACTION_CONDWRITE);
}

uint16_t OpcodeOf(const ZydisDecodedInstruction &I)
{
    switch (I.opcode_map) {
    case ZYDIS_OPCODE_MAP_DEFAULT: return I.opcode;
    case ZYDIS_OPCODE_MAP_0F: return uint16_t(0x0F00 + I.opcode);
    case ZYDIS_OPCODE_MAP_0F38: return uint16_t(0x3800 + I.opcode);
    case ZYDIS_OPCODE_MAP_0F3A: return uint16_t(0x3A00 + I.opcode);
    default: return I.opcode;
    }
}

// Forms the processor takes but that never stand in compiled code: F6 /1 and F7 /1 (an
// undocumented alias of test).
bool RejectedForm(const ZydisDecodedInstruction &I)
{
    return I.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && (I.opcode == 0xF6 || I.opcode == 0xF7) &&
           (I.attributes & ZYDIS_ATTRIB_HAS_MODRM) && I.raw.modrm.reg == 1;
}

bool IsLoopOrJcxz(ZydisMnemonic M)
{
    return M == ZYDIS_MNEMONIC_LOOP || M == ZYDIS_MNEMONIC_LOOPE || M == ZYDIS_MNEMONIC_LOOPNE ||
           M == ZYDIS_MNEMONIC_JCXZ || M == ZYDIS_MNEMONIC_JECXZ || M == ZYDIS_MNEMONIC_JRCXZ;
}

// The address of an absolute or rip-relative memory operand without index, or 0.
uint64_t DirectCell(const TDecoded &D, const ZydisDecodedOperand &Op, uint64_t Next)
{
    if (Op.type != ZYDIS_OPERAND_TYPE_MEMORY || Op.mem.index != ZYDIS_REGISTER_NONE)
        return 0;
    if (Op.mem.base == ZYDIS_REGISTER_RIP)
        return Next + uint64_t(Op.mem.disp.value);
    if (Op.mem.base == ZYDIS_REGISTER_NONE && D.Instr.raw.disp.size == 32)
        return uint64_t(Op.mem.disp.value) & (D.Instr.machine_mode == ZYDIS_MACHINE_MODE_LONG_64 ? ~0ull : 0xFFFFFFFFull);
    return 0;
}

// ----- Targets

void FindTarget(const TMemView &View, const TDecoded &D, TInstructionInfo &Info, const TRegisters *Regs)
{
    const ZydisDecodedInstruction &I = D.Instr;
    const ZydisDecodedOperand &op = D.Ops[0];
    const uint32_t word = View.WordSize();
    if (I.attributes & ZYDIS_ATTRIB_IS_RELATIVE && op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative) {
        Info.IsRelative = true;
        Info.TargetPtr = Info.Address + I.raw.imm[0].offset;
        Info.TargetSize = I.raw.imm[0].size / 8;
        Info.Target = Info.Next + uint64_t(op.imm.value.s);
        if (word == 4)
            Info.Target &= 0xFFFFFFFFull;
        Info.Enlargeable = Info.IsJump && !IsLoopOrJcxz(I.mnemonic);
        return;
    }
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
        if (const uint64_t cell = DirectCell(D, op, Info.Next)) {
            Info.TargetPtrPtr = Info.Address + I.raw.disp.offset;
            Info.TargetCell = cell;
            Info.TargetSize = word;
            if (!View.ReadWord(cell, Info.Target))
                Info.Target = 0;
            return;
        }
        // jmp [table + index*scale]: a case table of absolute words.
        if (Info.IsJump && op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index != ZYDIS_REGISTER_NONE &&
            op.mem.scale == word) {
            Info.IsCaseJump = true;
            Info.CaseTable = uint64_t(op.mem.disp.value) & (word == 4 ? 0xFFFFFFFFull : ~0ull);
            return;
        }
        const int base = RegNumber(op.mem.base);
        if (Regs && base >= 0 && op.mem.index == ZYDIS_REGISTER_NONE && !op.mem.disp.has_displacement &&
            (*Regs)[base].Known()) {
            Info.TargetPtrPtr = (*Regs)[base].Ptr;
            Info.TargetCell = (*Regs)[base].Value;
            Info.TargetSize = word;
            if (!View.ReadWord((*Regs)[base].Value, Info.Target))
                Info.Target = 0;
        }
        return;
    }
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && Regs) {
        const int reg = RegNumber(op.reg.value);
        if (reg < 0)
            return;
        const TCodeRegValue &v = (*Regs)[reg];
        if (v.Known()) {
            Info.Target = v.Value;
            Info.TargetPtr = v.Ptr;
            Info.TargetPtrPtr = v.PtrPtr;
            Info.TargetCell = v.Cell;
            Info.TargetSize = v.Ptr ? v.PtrSize : word;
        } else if (v.Kind == TCodeRegValue::CaseJump && Info.IsJump) {
            Info.IsCaseJump = true;
            Info.CaseRelative = true;
            Info.CaseTable = v.Table;
        }
    }
}

// ----- Register tracking

// A 4-byte load from [table + index*4] or [index*4 + table] (the index scaled before), the
// table's address in a register: an entry of a relative case table. The table, or 0.
uint64_t CaseTableBase(const ZydisDecodedOperand &Src, const TRegisters &Regs)
{
    if (Src.type != ZYDIS_OPERAND_TYPE_MEMORY || Src.size != 32 || Src.mem.disp.value ||
        Src.mem.index == ZYDIS_REGISTER_NONE)
        return 0;
    const int base = RegNumber(Src.mem.base), index = RegNumber(Src.mem.index);
    if (base >= 0 && Regs[base].Known() && (Src.mem.scale == 4 || Src.mem.scale == 1))
        return Regs[base].Value;
    if (index >= 0 && Regs[index].Known() && Src.mem.scale == 1 && base >= 0)
        return Regs[index].Value;
    return 0;
}

// What the instruction leaves in its first operand when the code tells: a loaded constant, an
// address, a case-table entry or a case target. Unknown otherwise.
TCodeRegValue NewValue(const TMemView &View, const TDecoded &D, const TInstructionInfo &Info, const TRegisters &Regs)
{
    const ZydisDecodedInstruction &I = D.Instr;
    const ZydisDecodedOperand &dst = D.Ops[0], &src = D.Ops[1];
    TCodeRegValue v;
    const bool fullWidth = dst.size == View.AddressBits() || (View.AddressBits() == 64 && dst.size == 32);
    // Only general registers are tracked: a known value moved into a debug, control or segment
    // register ("mov dr6, rdx" in guessed code or garbage) has nowhere to go.
    if (dst.type != ZYDIS_OPERAND_TYPE_REGISTER || RegNumber(dst.reg.value) < 0 || !fullWidth ||
        I.operand_count_visible < 2)
        return v;
    const uint64_t mask = dst.size == 32 ? 0xFFFFFFFFull : ~0ull;
    switch (I.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
        if (const uint64_t table = dst.size == 32 ? CaseTableBase(src, Regs) : 0) {
            v.Kind = TCodeRegValue::CaseEntry; // sign-extended next (cdqe)
            v.Table = table;
        } else if (src.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            v.Kind = TCodeRegValue::Constant;
            v.Value = src.imm.value.u & mask;
            v.Ptr = Info.Address + I.raw.imm[0].offset;
            v.PtrSize = uint8_t(I.raw.imm[0].size / 8);
        } else if (src.type == ZYDIS_OPERAND_TYPE_REGISTER && RegNumber(src.reg.value) >= 0 && src.size == dst.size) {
            v = Regs[RegNumber(src.reg.value)];
        } else if (const uint64_t cell = DirectCell(D, src, Info.Next); cell && dst.size == View.AddressBits()) {
            if (View.ReadWord(cell, v.Value)) {
                v.Kind = TCodeRegValue::Constant;
                v.PtrPtr = Info.Address + I.raw.disp.offset;
                v.Cell = cell;
            }
        }
        break;
    case ZYDIS_MNEMONIC_LEA:
        if (const uint64_t cell = DirectCell(D, src, Info.Next)) {
            v.Kind = TCodeRegValue::Constant;
            v.Value = cell & mask;
            v.Ptr = Info.Address + I.raw.disp.offset;
            v.PtrSize = uint8_t(I.raw.disp.size / 8);
        }
        break;
    case ZYDIS_MNEMONIC_MOVSXD:
        if (const uint64_t table = CaseTableBase(src, Regs)) {
            v.Kind = TCodeRegValue::CaseEntry;
            v.Table = table;
        }
        break;
    case ZYDIS_MNEMONIC_ADD:
        // add rax, rdx (entry + table) or add rdx, rax (table + entry): a case target.
        if (src.type == ZYDIS_OPERAND_TYPE_REGISTER && RegNumber(src.reg.value) >= 0) {
            const TCodeRegValue &a = Regs[RegNumber(dst.reg.value)], &b = Regs[RegNumber(src.reg.value)];
            const TCodeRegValue *entry = a.Kind == TCodeRegValue::CaseEntry ? &a : b.Kind == TCodeRegValue::CaseEntry ? &b : nullptr;
            const TCodeRegValue *table = entry == &a ? &b : &a;
            if (entry && table->Known() && table->Value == entry->Table) {
                v.Kind = TCodeRegValue::CaseJump;
                v.Table = entry->Table;
            }
        }
        break;
    default:
        break;
    }
    return v;
}

void TrackRegisters(const TMemView &View, const TDecoded &D, const TInstructionInfo &Info, TRegisters &Regs)
{
    const ZydisDecodedInstruction &I = D.Instr;
    const TCodeRegValue value = NewValue(View, D, Info, Regs);
    // cdqe sign-extends a case-table entry in eax: still the entry.
    const TCodeRegValue keptEntry = I.mnemonic == ZYDIS_MNEMONIC_CDQE && Regs[0].Kind == TCodeRegValue::CaseEntry ? Regs[0] : TCodeRegValue();
    for (unsigned i = 0; i < I.operand_count; ++i) {
        const ZydisDecodedOperand &op = D.Ops[i];
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && IsWrite(op) && RegNumber(op.reg.value) >= 0)
            Regs[RegNumber(op.reg.value)] = {};
    }
    // mul, imul, div and idiv of F7 write edx as well, whatever the decoder's operand list says.
    if (I.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && I.opcode == 0xF7 && I.raw.modrm.reg >= 4)
        Regs[2] = {};
    // A rep or repne prefix counts ecx down.
    if (I.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE) &&
        I.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT)
        Regs[1] = {};
    if (value.Kind != TCodeRegValue::Unknown)
        Regs[RegNumber(D.Ops[0].reg.value)] = value;
    if (keptEntry.Kind != TCodeRegValue::Unknown)
        Regs[0] = keptEntry;
}

} // namespace

uint64_t DecodeInstruction(const TMemView &View, uint64_t Code, TInstructionInfo &Info, TRegisters *Regs)
{
    Info = TInstructionInfo();
    Info.Address = Code;
    Info.Next = Code + 1;
    TDecoded d;
    if (!DecodeRaw(View, Code, d) || RejectedForm(d.Instr))
        return Info.Next;
    const ZydisDecodedInstruction &I = d.Instr;
    Info.Valid = true;
    Info.Next = Code + I.length;
    Info.Opcode = OpcodeOf(I);
    Info.Mnemonic = I.mnemonic;
    if (I.attributes & ZYDIS_ATTRIB_HAS_MODRM)
        Info.ModRm = uint8_t(I.raw.modrm.mod << 6 | I.raw.modrm.reg << 3 | I.raw.modrm.rm);
    if (I.raw.imm[0].size) {
        Info.HasImm = true;
        Info.Imm = I.raw.imm[0].value.s;
    }
    for (unsigned i = 0; i < I.operand_count_visible; ++i)
        if (d.Ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && d.Ops[i].mem.base == ZYDIS_REGISTER_RIP)
            Info.RipRelative = true;

    switch (I.meta.category) {
    case ZYDIS_CATEGORY_CALL: Info.IsCall = true; break;
    case ZYDIS_CATEGORY_COND_BR: Info.IsJump = Info.IsConditional = true; break;
    case ZYDIS_CATEGORY_UNCOND_BR: Info.IsJump = Info.EndsFlow = true; break;
    case ZYDIS_CATEGORY_RET: Info.EndsFlow = true; break;
    default: break;
    }
    if (I.mnemonic == ZYDIS_MNEMONIC_UD2 || I.mnemonic == ZYDIS_MNEMONIC_IRET || I.mnemonic == ZYDIS_MNEMONIC_IRETD ||
        I.mnemonic == ZYDIS_MNEMONIC_IRETQ)
        Info.EndsFlow = true;
    if (Info.IsCall || Info.IsJump)
        FindTarget(View, d, Info, Regs);
    // A call to the next instruction fetches the instruction pointer; it leads nowhere.
    if ((Info.IsCall || Info.IsJump) && Info.Target == Info.Next && Info.IsRelative) {
        Info.IsCall = Info.IsJump = Info.IsRelative = Info.Enlargeable = Info.IsConditional = false;
        Info.EndsFlow = false;
        Info.Target = Info.TargetPtr = Info.TargetPtrPtr = 0;
        Info.TargetSize = 0;
    }
    if (Regs)
        TrackRegisters(View, d, Info, *Regs);
    return Info.Next;
}

namespace {

// The mnemonic with its prefixes, padded to 19 characters, then the operands.
std::string PadMnemonic(const std::string &Text)
{
    static const char *const prefixes[] = {"lock ", "rep ", "repe ", "repne ", "bnd ", "notrack ", "xacquire ",
                                           "xrelease ", "data16 "};
    size_t at = 0;
    for (bool more = true; more;) {
        more = false;
        for (const char *p : prefixes)
            if (Text.compare(at, std::strlen(p), p) == 0) {
                at += std::strlen(p);
                more = true;
            }
    }
    const size_t space = Text.find(' ', at);
    if (space == std::string::npos)
        return Text;
    std::string head = Text.substr(0, space);
    head.resize(std::max<size_t>(head.size(), 19), ' ');
    return head + Text.substr(space + 1);
}

std::string FormatDecoded(const TDecoded &D, uint64_t Address)
{
    ZydisFormatter f;
    ZydisFormatterInit(&f, ZYDIS_FORMATTER_STYLE_INTEL);
    char buf[256];
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&f, &D.Instr, D.Ops, D.Instr.operand_count_visible, buf,
                                                      sizeof buf, Address, nullptr)))
        return "?";
    return PadMnemonic(buf);
}

} // namespace

std::string InstructionText(const TMemView &View, uint64_t Code)
{
    TDecoded d;
    return DecodeRaw(View, Code, d) ? FormatDecoded(d, Code) : std::string();
}

// ----- Ranges and thunks

namespace {

uint64_t ElfHeaderOf(const TModuleInfo &Module)
{
    uint64_t lowest = UINT64_MAX;
    for (const TAddrRange &r : Module.Segments)
        lowest = std::min(lowest, r.Start);
    return lowest & ~uint64_t(0xFFF);
}

bool ReadHeader(const TMemView &View, const TModuleInfo &Module, Elf64_Ehdr &Eh)
{
    return View.AddressBits() == 64 && View.Read(ElfHeaderOf(Module), &Eh, sizeof Eh) &&
           std::memcmp(Eh.e_ident, ELFMAG, SELFMAG) == 0 && Eh.e_ident[EI_CLASS] == ELFCLASS64 &&
           Eh.e_phentsize == sizeof(Elf64_Phdr);
}

// The run-time address of the module's segment of Type, or 0.
uint64_t SegmentOf(const TMemView &View, const TModuleInfo &Module, uint32_t Type)
{
    Elf64_Ehdr eh;
    if (!ReadHeader(View, Module, eh))
        return 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!View.Read(ElfHeaderOf(Module) + eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph))
            return 0;
        if (ph.p_type == Type)
            return Module.Bias + ph.p_vaddr;
    }
    return 0;
}

// The unwind entry table of .eh_frame_hdr as (function start, entry) pairs, when it is in the
// form compilers write (sorted, 4-byte entries relative to the header).
bool ReadFdeTable(const TMemView &View, const TModuleInfo &Module, uint64_t &Table, uint32_t &Count)
{
    const uint64_t hdr = SegmentOf(View, Module, PT_GNU_EH_FRAME);
    uint8_t head[4];
    if (!hdr || !View.Read(hdr, head, 4) || head[0] != 1 || head[2] != 0x03 || head[3] != 0x3B)
        return false;
    // eh_frame_ptr (encoded by head[1], 4 bytes in every form compilers use), then the count.
    if (!View.ReadU32(hdr + 8, Count) || Count > (1u << 22))
        return false;
    Table = hdr + 12;
    return true;
}

bool FdeRange(const TMemView &View, uint64_t Hdr, uint64_t Table, uint32_t Index, TAddrRange &Range)
{
    int32_t pair[2];
    if (!View.Read(Table + uint64_t(Index) * 8, pair, 8))
        return false;
    const uint64_t fde = Hdr + uint64_t(int64_t(pair[1]));
    int32_t begin;
    uint32_t size;
    // An entry with a 4-byte pc-relative start and a 4-byte size; checked against the table.
    if (!View.Read(fde + 8, &begin, 4) || !View.ReadU32(fde + 12, size) ||
        fde + 8 + uint64_t(int64_t(begin)) != Hdr + uint64_t(int64_t(pair[0])))
        return false;
    Range = {Hdr + uint64_t(int64_t(pair[0])), Hdr + uint64_t(int64_t(pair[0])) + size};
    return true;
}

bool FdeRangeOf(const TMemView &View, const TModuleInfo &Module, uint64_t Addr, TAddrRange &Range)
{
    uint64_t table;
    uint32_t count;
    if (!ReadFdeTable(View, Module, table, count))
        return false;
    const uint64_t hdr = table - 12;
    uint32_t lo = 0, hi = count;
    while (lo < hi) { // the last entry that starts at or before Addr
        const uint32_t mid = lo + (hi - lo) / 2;
        int32_t start;
        if (!View.Read(table + uint64_t(mid) * 8, &start, 4))
            return false;
        if (hdr + uint64_t(int64_t(start)) <= Addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 && FdeRange(View, hdr, table, lo - 1, Range) && Range.Contains(Addr);
}

// The relocation that fills the GOT cell at Cell (a jump slot or a GOT entry), by name.
std::string RelocatedName(const TMemView &View, const TModuleInfo &Module, uint64_t Cell)
{
    const uint64_t dynamic = SegmentOf(View, Module, PT_DYNAMIC);
    if (!dynamic)
        return {};
    uint64_t symtab = 0, strtab = 0, jmprel = 0, jmpsz = 0, rela = 0, relasz = 0;
    auto ptr = [&](uint64_t v) { return Module.Contains(v) ? v : v + Module.Bias; };
    for (unsigned i = 0; i < 4096; ++i) {
        Elf64_Dyn d;
        if (!View.Read(dynamic + uint64_t(i) * sizeof d, &d, sizeof d) || d.d_tag == DT_NULL)
            break;
        switch (d.d_tag) {
        case DT_SYMTAB: symtab = ptr(d.d_un.d_ptr); break;
        case DT_STRTAB: strtab = ptr(d.d_un.d_ptr); break;
        case DT_JMPREL: jmprel = ptr(d.d_un.d_ptr); break;
        case DT_PLTRELSZ: jmpsz = d.d_un.d_val; break;
        case DT_RELA: rela = ptr(d.d_un.d_ptr); break;
        case DT_RELASZ: relasz = d.d_un.d_val; break;
        default: break;
        }
    }
    if (!symtab || !strtab)
        return {};
    for (auto [table, size] : {std::pair{jmprel, jmpsz}, std::pair{rela, relasz}}) {
        // One read for the whole table: a read is a system call.
        std::vector<Elf64_Rela> relocs(std::min<uint64_t>(size, 64u << 20) / sizeof(Elf64_Rela));
        if (!table || relocs.empty() || !View.Read(table, relocs.data(), relocs.size() * sizeof(Elf64_Rela)))
            continue;
        for (const Elf64_Rela &r : relocs) {
            const uint32_t type = ELF64_R_TYPE(r.r_info);
            if (Module.Bias + r.r_offset != Cell || (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT))
                continue;
            Elf64_Sym s;
            if (!View.Read(symtab + ELF64_R_SYM(r.r_info) * sizeof s, &s, sizeof s))
                return {};
            std::string name;
            char c;
            for (uint64_t p = strtab + s.st_name; name.size() < 1024 && View.Read(p, &c, 1) && c; ++p)
                name += c;
            return name;
        }
    }
    return {};
}

// The GOT cell a PLT stub (or any thunk) jumps through: jmp [rip+x], after an endbr64.
uint64_t ThunkCell(const TMemView &View, uint64_t Addr)
{
    TInstructionInfo info;
    DecodeInstruction(View, Addr, info);
    if (info.Valid && info.Mnemonic == ZYDIS_MNEMONIC_ENDBR64)
        DecodeInstruction(View, info.Next, info);
    if (!info.Valid || !info.IsJump || info.IsConditional || info.IsRelative)
        return 0;
    return info.TargetCell;
}

} // namespace

std::vector<TAddrRange> ModuleFunctionRanges(const TMemView &View, const TModuleInfo &Module)
{
    std::vector<TAddrRange> out;
    uint64_t table;
    uint32_t count;
    if (!ReadFdeTable(View, Module, table, count))
        return out;
    for (uint32_t i = 0; i < count; ++i) {
        TAddrRange r;
        if (FdeRange(View, table - 12, table, i, r))
            out.push_back(r);
    }
    return out;
}

TAddrRange FunctionRange(const TMemView &View, uint64_t Entry)
{
    TModuleInfo module;
    if (View.ModuleOf(Entry, module)) {
        // The unwind table is searched by bisection; the symbol table only without it.
        TAddrRange range;
        if (FdeRangeOf(View, module, Entry, range))
            return range;
        TExportSymbol symbol;
        if (FindExportSymbol(View, module, Entry, symbol) && symbol.Size)
            return {symbol.Address, symbol.Address + symbol.Size};
        for (const TAddrRange &r : module.ExecRanges)
            if (r.Contains(Entry))
                return r;
    }
    for (const TMemRegion &r : View.Regions())
        if (r.Range.Contains(Entry))
            return r.Range;
    return {};
}

std::string ThunkName(const TMemView &View, uint64_t Addr)
{
    TModuleInfo module;
    if (!View.ModuleOf(Addr, module))
        return {};
    if (std::string name = RelocatedName(View, module, Addr); !name.empty())
        return name; // Addr is a GOT cell
    const uint64_t cell = ThunkCell(View, Addr);
    return cell ? RelocatedName(View, module, cell) : std::string();
}

// ----- Parsing a function

namespace {

TRegisters MergeRegisters(const TRegisters &A, const TRegisters &B)
{
    TRegisters out;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = A[i] == B[i] ? A[i] : TCodeRegValue();
    return out;
}

class TParser
{
public:
    TParser(const TMemView &View, TFunctionInfo &Info) : FView(View), FInfo(Info) {}

    bool Run(uint64_t Entry);

    const TMemView &FView;
    TFunctionInfo &FInfo;
    TAddrRange FRange;
    std::map<uint64_t, TInstructionInfo> FCode;
    std::map<uint64_t, TRegisters> FLabels;       // jump targets, with the registers all paths agree on
    std::map<uint64_t, TAddrRange> FTables;       // case tables in the function's range
    std::vector<std::pair<uint64_t, TRegisters>> FWork;
    std::set<uint64_t> FFarNexts;
    uint64_t FHighest = 0;

private:
    void AddLabel(uint64_t Addr, const TRegisters &Regs);
    void WalkArea(uint64_t Start, TRegisters Regs);
    void AddFarCall(const TInstructionInfo &I);
    void AddCaseTable(const TInstructionInfo &I, int64_t Bound, const TRegisters &Regs, uint64_t StopAt);
    bool TakePendingTables();
    bool MidInstruction(uint64_t Addr) const
    {
        auto after = FCode.upper_bound(Addr);
        return after != FCode.begin() && std::prev(after)->first != Addr && std::prev(after)->second.Next > Addr;
    }
    bool LooksLikeCode(uint64_t Addr) const;

    // Case jumps whose table size no compare told: read once the walk is done, each table
    // ending where the next known one begins.
    struct TPendingTable
    {
        TInstructionInfo Jump;
        TRegisters Regs;
    };
    std::vector<TPendingTable> FPending;
    bool FillGap();
    bool InTable(uint64_t Addr) const
    {
        auto it = FTables.upper_bound(Addr);
        return it != FTables.begin() && std::prev(it)->second.Contains(Addr);
    }
    void Fail(uint64_t Addr);
    void MakeAreas();
    void CheckHookable(uint64_t Entry);
};

void TParser::Fail(uint64_t Addr)
{
    if (FInfo.ErrorCode)
        return;
    FInfo.ErrorAddress = Addr;
    FInfo.ErrorCode = ErrorInvalidCode;
    FInfo.ErrorText = "Invalid code!";
}

void TParser::AddLabel(uint64_t Addr, const TRegisters &Regs)
{
    auto it = FLabels.find(Addr);
    if (it != FLabels.end()) {
        it->second = MergeRegisters(it->second, Regs);
        return;
    }
    FLabels.emplace(Addr, Regs);
    FWork.push_back({Addr, Regs});
}

void TParser::AddFarCall(const TInstructionInfo &I)
{
    if (!FFarNexts.insert(I.Next).second)
        return;
    TFarCall call{I.IsCall, I.Address, I.Next, I.Target, I.IsRelative, I.TargetPtr, I.TargetPtrPtr, {}};
    // A call through a GOT cell (-fno-plt) or to a PLT stub: the import's name from the relocations.
    if (I.TargetCell)
        call.ThunkName = ThunkName(FView, I.TargetCell);
    // A call to a thunk takes the thunk's target as its own, unless the thunk is a named export.
    const uint64_t cell = call.ThunkName.empty() && I.Target ? ThunkCell(FView, I.Target) : 0;
    // A stub named by a relocation is a PLT stub, never an export: the symbol table is read only
    // for other thunks.
    const std::string stubName = cell ? ThunkName(FView, I.Target) : std::string();
    TModuleInfo module;
    if (cell && (!stubName.empty() ||
                 !(FView.ModuleOf(I.Target, module) && !GetExportName(FView, module, I.Target, false).empty()))) {
        call.ThunkName = stubName;
        uint64_t resolved = 0;
        if (FView.ReadWord(cell, resolved) && resolved)
            call.Target = resolved; // after lazy binding, the library's function
    }
    if (call.TargetPtrPtr)
        FInfo.CopyInfo.ByteCount += 4;
    FInfo.FarCalls.push_back(std::move(call));
}

void TParser::AddCaseTable(const TInstructionInfo &I, int64_t Bound, const TRegisters &Regs, uint64_t StopAt)
{
    const uint64_t table = I.CaseTable;
    const uint32_t entrySize = I.CaseRelative ? 4 : FView.WordSize();
    const int64_t limit = Bound > 0 ? std::min<int64_t>(Bound, 4096) : 1024;
    int64_t n = 0;
    for (; n < limit && table + uint64_t(n) * entrySize < StopAt; ++n) {
        uint64_t target = 0;
        if (I.CaseRelative) {
            uint32_t raw;
            if (!FView.ReadU32(table + uint64_t(n) * 4, raw))
                break;
            target = table + uint64_t(int64_t(int32_t(raw)));
        } else if (!FView.ReadWord(table + uint64_t(n) * entrySize, target)) {
            break;
        }
        if (!FRange.Contains(target)) {
            // With a known bound an entry may lead into the function's cold part, placed apart:
            // pass it over. Without one, the first entry outside the function ends the table.
            if (Bound > 0)
                continue;
            break;
        }
        if (Bound <= 0 && !LooksLikeCode(target))
            break; // a guessed entry beyond the table's end (often the next table's)
        AddLabel(target, Regs);
    }
    if (n && FRange.Contains(table))
        FTables[table] = {table, table + uint64_t(n) * entrySize};
}

void TParser::WalkArea(uint64_t Start, TRegisters Regs)
{
    int64_t cmpImm = -1, bound = -1;
    for (uint64_t addr = Start; FRange.Contains(addr) && !FInfo.ErrorCode;) {
        if (InTable(addr))
            return;
        if (FCode.count(addr)) {
            if (addr != Start) // runs into code walked before
                AddLabel(addr, Regs);
            return;
        }
        TInstructionInfo info;
        const TRegisters before = Regs;
        DecodeInstruction(FView, addr, info, &Regs);
        if (!info.Valid)
            return Fail(addr);
        FCode[addr] = info;
        FHighest = std::max(FHighest, info.Next - 1);
        if (info.Mnemonic == ZYDIS_MNEMONIC_CMP && info.HasImm)
            cmpImm = info.Imm;
        else if (info.IsConditional && cmpImm >= 0)
            bound = info.Mnemonic == ZYDIS_MNEMONIC_JNBE ? cmpImm + 1 : info.Mnemonic == ZYDIS_MNEMONIC_JNB ? cmpImm : bound;
        if (info.IsCaseJump && bound > 0) {
            AddCaseTable(info, bound, Regs, UINT64_MAX);
        } else if (info.IsCaseJump) {
            FPending.push_back({info, Regs});
        } else if (info.IsCall || info.IsJump) {
            const bool known = info.IsRelative || info.TargetPtr || info.TargetPtrPtr;
            if (!known)
                FInfo.OpenJumps.push_back({info.IsCall, info.Address, info.Next});
            else if (info.IsJump && FRange.Contains(info.Target))
                AddLabel(info.Target, info.IsConditional ? Regs : before);
            else
                AddFarCall(info);
        }
        if (info.EndsFlow)
            return;
        addr = info.Next;
    }
}

// The areas from the lowest address on, as long as each ends where the next begins; a gap of
// less than 1024 bytes before the highest address seen is walked as code.
bool TParser::FillGap()
{
    uint64_t end = 0;
    bool first = true;
    for (const auto &[addr, info] : FCode) {
        if (!first && addr > end) {
            auto table = FTables.find(end);
            if (table == FTables.end() || table->second.End != addr)
                break;
        }
        first = false;
        end = std::max(end, info.Next);
    }
    if (first || end > FHighest || FHighest - end >= 1024 || !FRange.Contains(end))
        return false;
    if (InTable(end))
        return false;
    FWork.push_back({end, TRegisters{}});
    return true;
}

void TParser::MakeAreas()
{
    const TInstructionInfo *prev = nullptr;
    for (const auto &[addr, info] : FCode) {
        const bool newArea = !prev || addr != prev->Next || prev->EndsFlow || FLabels.count(addr);
        if (newArea) {
            TCodeArea area;
            area.Start = addr;
            area.Limit = FRange.End;
            if (auto it = FLabels.find(addr); it != FLabels.end())
                area.Regs = it->second;
            FInfo.Areas.push_back(area);
        }
        FInfo.Areas.back().End = std::max(FInfo.Areas.back().End, info.Next - 1);
        prev = &info;
    }
    for (const auto &[start, range] : FTables) {
        TCodeArea area;
        area.Start = range.Start;
        area.End = range.End - 1;
        area.IsCaseTable = true;
        area.Limit = FRange.End;
        FInfo.Areas.push_back(area);
    }
    std::sort(FInfo.Areas.begin(), FInfo.Areas.end(),
              [](const TCodeArea &a, const TCodeArea &b) { return a.Start < b.Start; });
}

// The first 6 bytes may be copied elsewhere and replaced by a jump: nothing in them may hold a
// target (a relative jump with a 4-byte displacement can be moved) or an address relative to
// the instruction pointer.
void TParser::CheckHookable(uint64_t Entry)
{
    FInfo.Hookable = false;
    uint64_t addr = Entry;
    while (addr - Entry < 6) {
        auto it = FCode.find(addr);
        if (it == FCode.end())
            return;
        const TInstructionInfo &i = it->second;
        if (i.RipRelative)
            return;
        if ((i.IsCall || i.IsJump || i.TargetPtr || i.TargetPtrPtr) && !(i.IsRelative && i.TargetSize == 4))
            return;
        addr = i.Next;
    }
    for (const TCodeArea &a : FInfo.Areas)
        if (a.Start == Entry)
            FInfo.Hookable = a.End + 1 - a.Start >= 6;
}

// Code at Addr decodes until it ends or joins known code at an instruction's start.
bool TParser::LooksLikeCode(uint64_t Addr) const
{
    for (int i = 0; i < 64 && FRange.Contains(Addr); ++i) {
        if (FCode.count(Addr))
            return true;
        if (MidInstruction(Addr) || InTable(Addr))
            return false;
        TInstructionInfo info;
        DecodeInstruction(FView, Addr, info);
        if (!info.Valid)
            return false;
        if (info.EndsFlow)
            return true;
        Addr = info.Next;
    }
    return true;
}

bool TParser::TakePendingTables()
{
    if (FPending.empty())
        return false;
    std::vector<TPendingTable> pending;
    pending.swap(FPending);
    std::set<uint64_t> starts;
    for (const TPendingTable &p : pending)
        starts.insert(p.Jump.CaseTable);
    for (const auto &[start, range] : FTables)
        starts.insert(start);
    for (const TPendingTable &p : pending) {
        auto next = starts.upper_bound(p.Jump.CaseTable);
        AddCaseTable(p.Jump, -1, p.Regs, next == starts.end() ? UINT64_MAX : *next);
    }
    return true;
}

bool TParser::Run(uint64_t Entry)
{
    FInfo = TFunctionInfo();
    FInfo.EntryPoint = Entry;
    uint8_t probe;
    if (!FView.Read(Entry, &probe, 1)) {
        FInfo.ErrorAddress = Entry;
        FInfo.ErrorCode = ErrorEntryNotCommitted;
        FInfo.ErrorText = ErrorCodeToStr(ErrorEntryNotCommitted);
        return false;
    }
    FRange = FunctionRange(FView, Entry);
    FLabels.emplace(Entry, TRegisters{});
    FWork.push_back({Entry, TRegisters{}});
    do {
        while (!FWork.empty() && !FInfo.ErrorCode) {
            auto [start, regs] = FWork.back();
            FWork.pop_back();
            WalkArea(start, regs);
        }
    } while (!FInfo.ErrorCode && (TakePendingTables() || FillGap()));
    if (FInfo.ErrorCode)
        return false;
    MakeAreas();
    FInfo.CodeStart = FInfo.Areas.front().Start;
    uint64_t highest = 0;
    for (const TCodeArea &a : FInfo.Areas)
        highest = std::max(highest, a.End);
    FInfo.CodeSize = highest - FInfo.CodeStart + 1;
    FInfo.CopyInfo.ByteCount += uint32_t(FInfo.CodeSize + 4);
    CheckHookable(Entry);
    FInfo.Valid = true;
    return true;
}

} // namespace

bool ParseFunction(const TMemView &View, uint64_t EntryPoint, TFunctionInfo &Info)
{
    TParser parser(View, Info);
    return parser.Run(EntryPoint);
}

// ----- Listing

namespace {

TSymbolNameHook GNameHook = nullptr;
TSourceLineHook GLineHook = nullptr;

std::string SymbolName(const TMemView &View, uint64_t Addr)
{
    if (GNameHook)
        if (std::string name = GNameHook(Addr); !name.empty())
            return name;
    TModuleInfo module;
    if (View.ModuleOf(Addr, module))
        if (std::string name = GetExportName(View, module, Addr, true); !name.empty())
            return name;
    return ThunkName(View, Addr);
}

std::string Hex2(uint8_t B)
{
    static const char digits[] = "0123456789abcdef";
    return {digits[B >> 4], digits[B & 15]};
}

// The addresses an instruction's operands name: an absolute or rip-relative memory operand, and
// an immediate as wide as an address (push offset, mov reg, imm).
std::vector<uint64_t> OperandAddresses(const TMemView &View, uint64_t Code)
{
    std::vector<uint64_t> out;
    TDecoded d;
    if (!DecodeRaw(View, Code, d))
        return out;
    const uint64_t next = Code + d.Instr.length;
    const uint64_t mask = View.AddressBits() == 64 ? ~0ull : 0xFFFFFFFFull;
    for (unsigned i = 0; i < d.Instr.operand_count_visible; ++i) {
        const ZydisDecodedOperand &op = d.Ops[i];
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            if (const uint64_t cell = DirectCell(d, op, next))
                out.push_back(cell);
        } else if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && !op.imm.is_relative && op.size >= 32) {
            out.push_back(op.imm.value.u & mask);
        }
    }
    return out;
}

// A text in memory at Addr: at least two characters (printable ASCII, UTF-8 bytes, tab and line
// breaks written as \t, \n and \r) up to a NUL within 4 KB. Long texts are cut after 60
// characters with "...". '' when the bytes there are no such text.
std::string TextAt(const TMemView &View, uint64_t Addr)
{
    constexpr size_t kShown = 60, kLongest = 4096, kChunk = 64;
    std::string text;
    size_t count = 0;
    uint8_t chunk[kChunk];
    size_t inChunk = 0, used = 0;
    for (uint64_t at = Addr; count < kLongest; ++at, ++count) {
        if (used == inChunk) { // a read is a system call: 64 bytes at once, one by one near the end
            used = 0;
            inChunk = View.Read(at, chunk, kChunk) ? kChunk : View.ReadU8(at, chunk[0]) ? 1 : 0;
            if (!inChunk)
                return {};
        }
        const uint8_t c = chunk[used++];
        if (c == 0)
            break;
        const bool printable = (c >= 0x20 && c < 0x7F) || c >= 0x80;
        const char *escape = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (!printable && !escape)
            return {};
        if (count < kShown)
            text += escape ? std::string(escape) : std::string(1, char(c));
    }
    if (count < 2 || count == kLongest)
        return {};
    return count > kShown ? text + "..." : text;
}

class TLister
{
public:
    TLister(const TMemView &View, const TParser &Parser) : FView(View), FParser(Parser) {}

    std::vector<std::string> Body(uint64_t Mark, size_t &MarkLine) const;

private:
    std::string Label(uint64_t Addr) const { return "loc_" + AddrToHex(Addr, 32 < FView.AddressBits() ? 64 : 32); }
    std::string Hex(uint64_t Addr) const { return AddrToHex(Addr, FView.AddressBits()); }
    std::string Text(const TInstructionInfo &I) const;
    std::string TargetComment(uint64_t Target, const std::string &Thunk) const;
    std::string OperandComment(const TInstructionInfo &I) const;

    const TMemView &FView;
    const TParser &FParser;
};

std::string TLister::TargetComment(uint64_t Target, const std::string &Thunk) const
{
    // An import is named as the caller asked for it (puts, not its alias _IO_puts).
    std::string name = Thunk.empty() ? SymbolName(FView, Target) : Thunk;
    if (name.empty())
        return {};
    std::string comment = "  ; " + name;
    TModuleInfo here, there;
    if (FView.ModuleOf(Target, there) && FView.ModuleOf(FParser.FInfo.EntryPoint, here) && here.Path != there.Path)
        comment += " (" + there.Path.substr(there.Path.rfind('/') + 1) + ")";
    return comment;
}

// An operand that points to a text: the text, after "'". Addresses in the function's own code
// are never texts.
std::string TLister::OperandComment(const TInstructionInfo &I) const
{
    const uint64_t codeStart = FParser.FInfo.CodeStart, codeEnd = codeStart + FParser.FInfo.CodeSize;
    for (uint64_t addr : OperandAddresses(FView, I.Address)) {
        if (addr >= codeStart && addr < codeEnd)
            continue;
        if (std::string text = TextAt(FView, addr); !text.empty())
            return "  ; '" + text;
    }
    return {};
}

std::string TLister::Text(const TInstructionInfo &I) const
{
    std::string text = InstructionText(FView, I.Address);
    if (!(I.IsCall || I.IsJump) || I.IsCaseJump)
        return text + OperandComment(I);
    std::string thunk;
    for (const TFarCall &c : FParser.FInfo.FarCalls)
        if (c.Address == I.Address)
            thunk = c.ThunkName;
    if (I.IsRelative) {
        const bool inside = FParser.FCode.count(I.Target) != 0;
        const size_t cut = text.size() > 19 ? 19 : text.size();
        std::string head = text.substr(0, cut);
        head.resize(19, ' ');
        if (inside)
            return head + Label(I.Target);
        return head + Hex(I.Target) + TargetComment(I.Target, thunk);
    }
    return I.Target || !thunk.empty() ? text + TargetComment(I.Target, thunk) : text;
}

std::vector<std::string> TLister::Body(uint64_t Mark, size_t &MarkLine) const
{
    std::vector<std::string> lines;
    MarkLine = SIZE_MAX;
    const TFunctionInfo &info = FParser.FInfo;
    auto line = [&](uint64_t Addr, uint64_t Next, const std::string &Text) {
        const bool marked = Mark >= Addr && Mark < Next && MarkLine == SIZE_MAX;
        if (marked)
            MarkLine = lines.size();
        lines.push_back(Hex(Addr) + (marked ? " > " : "   ") + Text);
    };
    for (size_t a = 0; a < info.Areas.size(); ++a) {
        const TCodeArea &area = info.Areas[a];
        if (a)
            lines.push_back("; ---------------------------------------------------------");
        if (area.Start == info.EntryPoint)
            lines.push_back(Label(area.Start) + ":  ; function entry point");
        else if (FParser.FLabels.count(area.Start))
            lines.push_back(Label(area.Start) + ":");
        if (area.IsCaseTable) {
            const bool relative = FView.WordSize() == 8;
            const uint32_t size = relative ? 4 : FView.WordSize();
            for (uint64_t at = area.Start; at <= area.End; at += size) {
                uint64_t target = 0;
                uint32_t raw = 0;
                if (relative && FView.ReadU32(at, raw))
                    target = area.Start + uint64_t(int64_t(int32_t(raw)));
                else if (!relative)
                    FView.ReadWord(at, target);
                line(at, at + size, "dd " + Label(target) + (at == area.Start ? "  ; case jump table" : ""));
            }
            continue;
        }
        for (auto it = FParser.FCode.lower_bound(area.Start); it != FParser.FCode.end() && it->first <= area.End; ++it)
            line(it->first, it->second.Next, Text(it->second));
    }
    return lines;
}

} // namespace

void SetDisAsmHooks(TSymbolNameHook Name, TSourceLineHook Line)
{
    GNameHook = Name;
    GLineHook = Line;
}

std::string DisAsmFunction(const TMemView &View, uint64_t EntryPoint, uint64_t MarkAddress, int LinesAround)
{
    TFunctionInfo info;
    TParser parser(View, info);
    if (!parser.Run(EntryPoint) && info.ErrorCode == ErrorEntryNotCommitted)
        return info.ErrorText + "\n";
    std::string name = SymbolName(View, EntryPoint);
    std::string text = name.empty() ? "sub_" + AddrToHex(EntryPoint, View.AddressBits()) : "public " + name;
    std::string unit;
    int lineNo = 0;
    if (GLineHook && GLineHook(EntryPoint, unit, lineNo))
        text += "  ; " + unit + " line " + std::to_string(lineNo);
    text += "\n";

    size_t markLine = SIZE_MAX;
    std::vector<std::string> lines;
    if (info.Valid) {
        lines = TLister(View, parser).Body(MarkAddress, markLine);
    } else {
        // What was walked before the bad byte still shows, in address order, the byte as data.
        for (const auto &[addr, i] : parser.FCode) {
            const bool marked = MarkAddress >= addr && MarkAddress < i.Next && markLine == SIZE_MAX;
            if (marked)
                markLine = lines.size();
            lines.push_back(AddrToHex(addr, View.AddressBits()) + (marked ? " > " : "   ") + InstructionText(View, addr));
        }
        uint8_t b = 0;
        if (View.ReadU8(info.ErrorAddress, b)) {
            const bool marked = MarkAddress == info.ErrorAddress && markLine == SIZE_MAX;
            if (marked)
                markLine = lines.size();
            lines.push_back(AddrToHex(info.ErrorAddress, View.AddressBits()) + (marked ? " > " : "   ") + "db $" + Hex2(b));
        }
    }

    size_t first = 0, last = lines.size();
    if (LinesAround > 0 && markLine != SIZE_MAX) {
        const size_t n = size_t(LinesAround);
        // More than 1.2 times the allowed lines before the mark: the last N of them stay.
        if (markLine * 5 > n * 6)
            first = markLine - n;
        last = std::min(lines.size(), markLine + 1 + n);
    }
    if (first > 0)
        text += "[...]\n";
    for (size_t i = first; i < last; ++i)
        text += lines[i] + "\n";
    if (last < lines.size())
        text += "[...]\n";
    return text;
}

} // namespace vyx
