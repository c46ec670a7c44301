// vyxdbg: gives a linked program its own debug information for the crash reporter.
//
//   vyxdbg <program>                  writes the tables into the program's ".vyxexcept" section
//   vyxdbg --vyx <file> <program>     writes them into a file instead ("<program>.vyx" is found
//                                     beside the program)
//
// Functions come from .symtab, units and lines from the DWARF data (support/vyxDwarfTables). Addresses are stored relative to the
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

#include "crashreport/support/vyxDwarfTables.h"
#include "crashreport/support/vyxMapFile.h"

using namespace vyx;

namespace {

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
        Dwarf *dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
        ReadDwarfTables(elf, dwarf, code, tables);
        if (dwarf)
            dwarf_end(dwarf);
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
