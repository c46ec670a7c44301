// vyxdbg: gives a linked program its own debug information for the crash reporter.
//
//   vyxdbg <program>                  writes the tables into the program's ".vyxexcept" section
//   vyxdbg --vyx <file> <program>     writes them into a file instead ("<program>.vyx" is found
//                                     beside the program)
//
// Functions come from .symtab (demangled, without parameter lists), units and lines from the
// DWARF line tables (a unit is its source file's stem). Addresses are stored relative to the
// first code segment, where the reader finds them again at any load address. The section is
// not loaded: it costs the running program nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crashreport/support/vyxMapFile.h"

namespace {

struct TCodeSegment
{
    uint64_t Start = 0; // link-time address of the first PF_X segment
    uint64_t Size = 0;
};

bool FindCodeSegment(Elf *elf, TCodeSegment &Code)
{
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0)
        return false;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, int(i), &ph) && ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            Code = {ph.p_vaddr, ph.p_memsz};
            return true;
        }
    }
    return false;
}

bool InCode(const TCodeSegment &Code, uint64_t Addr)
{
    return Addr >= Code.Start && Addr - Code.Start < Code.Size;
}

// Which of several names at one address the table keeps: the function's own name before one the
// compiler made (".localalias" is a local alias the symbol table lists first), a global or weak
// name before a local one.
int NameRank(const char *Name, const GElf_Sym &Sym)
{
    return (IsCompilerMadeName(Name) ? 2 : 0) + (GELF_ST_BIND(Sym.st_info) == STB_LOCAL ? 1 : 0);
}

std::vector<TMfPublic> ReadFunctions(Elf *elf, const TCodeSegment &Code)
{
    struct TFound
    {
        TMfPublic Public;
        int Rank = 0;
    };
    std::vector<TFound> found;
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        const size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; data && i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC ||
                sym.st_shndx == SHN_UNDEF || !InCode(Code, sym.st_value))
                continue;
            const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name && *name)
                found.push_back({{DemangledSymbolName(name), sym.st_value - Code.Start, 0}, NameRank(name, sym)});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const TFound &a, const TFound &b) {
        return a.Public.Start != b.Public.Start ? a.Public.Start < b.Public.Start : a.Rank < b.Rank;
    });
    // Several names at one address (aliases, folded copies): the best-ranked stays, the first of
    // equal rank.
    std::vector<TMfPublic> out;
    for (const TFound &f : found)
        if (out.empty() || out.back().Start != f.Public.Start)
            out.push_back(f.Public);
    return out;
}

std::string StemOf(const char *Path)
{
    std::string name = Path ? Path : "";
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name.substr(0, kMaxSymbolName);
}

void ReadUnits(Dwarf *dwarf, const TCodeSegment &Code, TDebugTables &Tables)
{
    Dwarf_Off offset = 0, next;
    size_t headerSize;
    while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dwarf, offset + headerSize, &cu)) {
            const std::string unit = StemOf(dwarf_diename(&cu));
            Dwarf_Addr base, start, end;
            ptrdiff_t it = 0;
            while ((it = dwarf_ranges(&cu, it, &base, &start, &end)) > 0) {
                if (end > start && InCode(Code, start) && InCode(Code, end - 1))
                    Tables.Segments.push_back({start - Code.Start, uint32_t(end - start), unit, 0});
            }
            Dwarf_Lines *lines;
            size_t count;
            if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
                for (size_t i = 0; i < count; ++i) {
                    Dwarf_Line *line = dwarf_onesrcline(lines, i);
                    Dwarf_Addr addr;
                    int lineNo;
                    bool endSequence = false;
                    if (!line || dwarf_lineaddr(line, &addr) != 0 || dwarf_lineno(line, &lineNo) != 0 ||
                        dwarf_lineendsequence(line, &endSequence) != 0 || endSequence || !InCode(Code, addr))
                        continue;
                    Tables.Lines.push_back({lineNo, addr - Code.Start});
                }
            }
        }
        offset = next;
    }
    auto byStart = [](const TMfSegment &a, const TMfSegment &b) { return a.Start < b.Start; };
    std::stable_sort(Tables.Segments.begin(), Tables.Segments.end(), byStart);
    std::stable_sort(Tables.Lines.begin(), Tables.Lines.end(),
                     [](const TMfLine &a, const TMfLine &b) { return a.Address < b.Address; });
    // Several rows at one address: the last one is in effect there.
    std::vector<TMfLine> unique;
    for (const TMfLine &l : Tables.Lines) {
        if (!unique.empty() && unique.back().Address == l.Address)
            unique.back() = l;
        else
            unique.push_back(l);
    }
    Tables.Lines = std::move(unique);
}

bool BuildBlob(const char *Program, std::string &Blob)
{
    const int fd = open(Program, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(Program);
        return false;
    }
    elf_version(EV_CURRENT);
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    TCodeSegment code;
    bool ok = elf && FindCodeSegment(elf, code);
    if (!ok) {
        std::fprintf(stderr, "%s: no ELF program with code\n", Program);
    } else {
        TDebugTables tables;
        tables.Publics = ReadFunctions(elf, code);
        if (Dwarf *dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr)) {
            ReadUnits(dwarf, code, tables);
            dwarf_end(dwarf);
        }
        Blob = BuildDebugInfoBlob(tables, uint32_t(code.Size));
        std::printf("%s: %zu units, %zu functions, %zu lines\n", Program, tables.Segments.size(),
                    tables.Publics.size(), tables.Lines.size());
    }
    if (elf)
        elf_end(elf);
    close(fd);
    return ok;
}

bool WriteFile(const std::string &Path, const std::string &Data)
{
    FILE *f = std::fopen(Path.c_str(), "wb");
    if (!f) {
        std::perror(Path.c_str());
        return false;
    }
    const bool ok = std::fwrite(Data.data(), 1, Data.size(), f) == Data.size();
    return std::fclose(f) == 0 && ok;
}

int RunObjcopy(const std::vector<std::string> &Args)
{
    std::vector<char *> argv;
    for (const std::string &a : Args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The section replaces an earlier one (a program marked twice carries one table).
bool EmbedBlob(const std::string &Program, const std::string &Blob)
{
    const std::string temp = Program + ".vyxdbg-section";
    if (!WriteFile(temp, Blob))
        return false;
    const std::string section(kDebugInfoSection);
    const int rc = RunObjcopy({"objcopy", "--remove-section", section, "--add-section", section + "=" + temp,
                               "--set-section-flags", section + "=readonly,contents", Program});
    unlink(temp.c_str());
    if (rc != 0)
        std::fprintf(stderr, "objcopy failed (%d) on %s\n", rc, Program.c_str());
    return rc == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string vyxFile;
    int i = 1;
    if (argc == 4 && std::strcmp(argv[1], "--vyx") == 0) {
        vyxFile = argv[2];
        i = 3;
    }
    if (i != argc - 1) {
        std::fprintf(stderr, "usage: vyxdbg [--vyx <file>] <program>\n");
        return 2;
    }
    const std::string program = argv[i];
    std::string blob;
    if (!BuildBlob(program.c_str(), blob))
        return 1;
    const bool ok = vyxFile.empty() ? EmbedBlob(program, blob) : WriteFile(vyxFile, blob);
    return ok ? 0 : 1;
}
