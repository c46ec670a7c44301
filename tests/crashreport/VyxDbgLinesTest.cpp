// The units and lines vyxdbg stores for the program, compared with an independent reader of the
// same DWARF data (elfutils' eu-addr2line, with inlined frames): the unit and line of an
// address must be those of its outermost frame, the place in the function that holds it.
#include "support/RunCommand.h"
#include "TempFolder.h"
#include "crashreport/support/vyxMapFile.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

using namespace vyx;

namespace {

using testenv::RunCommand;
using testenv::TCommandResult;

// The first code segment of an ELF file at its link-time addresses (from readelf).
TAddrRange FirstCodeSegment(const std::string &Path)
{
    const TCommandResult r = RunCommand("readelf -lW '" + Path + "'");
    std::istringstream lines(r.Output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string type, offset, vaddr, paddr, fileSize, memSize;
        if (!(words >> type >> offset >> vaddr >> paddr >> fileSize >> memSize) || type != "LOAD")
            continue;
        std::string flags, word;
        while (words >> word && word.rfind("0x", 0) != 0)
            flags += word;
        if (flags.find('E') != std::string::npos) {
            const uint64_t start = std::stoull(vaddr, nullptr, 16);
            return {start, start + std::stoull(memSize, nullptr, 16)};
        }
    }
    return {};
}

// The ".text" section of an ELF file: the code of its functions, without the PLT's stubs (for
// which elfutils names a line of whatever unit's table ends below them).
TAddrRange TextSection(const std::string &Path)
{
    const TCommandResult r = RunCommand("readelf -SW '" + Path + "'");
    std::istringstream lines(r.Output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(" .text ");
        if (at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at));
        std::string name, type, addr, offset, size;
        if (words >> name >> type >> addr >> offset >> size) {
            const uint64_t start = std::stoull(addr, nullptr, 16);
            return {start, start + std::stoull(size, nullptr, 16)};
        }
    }
    return {};
}

// The functions of an ELF file by their symbols (start and size): the padding between them is
// no function's, and elfutils answers for it with stale frames.
// Dynamic: from the dynamic symbols (a library whose symbol table went to its debug file).
std::vector<TAddrRange> FunctionRanges(const std::string &Path, bool Dynamic = false)
{
    const TCommandResult r = RunCommand(std::string("nm -S --defined-only ") + (Dynamic ? "-D '" : "'") + Path + "'");
    std::vector<TAddrRange> out;
    std::istringstream lines(r.Output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string value, size, type;
        if (!(words >> value >> size >> type) || (type != "t" && type != "T" && type != "W" && type != "w" && type != "i"))
            continue;
        const uint64_t start = std::stoull(value, nullptr, 16);
        out.push_back({start, start + std::stoull(size, nullptr, 16)});
    }
    std::sort(out.begin(), out.end(), [](const TAddrRange &a, const TAddrRange &b) { return a.Start < b.Start; });
    return out;
}

bool InAFunction(const std::vector<TAddrRange> &Functions, uint64_t Addr)
{
    auto next = std::upper_bound(Functions.begin(), Functions.end(), Addr,
                                 [](uint64_t a, const TAddrRange &f) { return a < f.Start; });
    for (auto f = next; f != Functions.begin();)
        if ((--f)->Contains(Addr))
            return true;
        else if (Addr - f->Start > (uint64_t(1) << 20))
            break; // no function is that long
    return false;
}

// The marked program's own tables, looked up at link-time addresses.
TMapFile TablesOfFile(const std::string &Path, const TAddrRange &Code)
{
    TModuleInfo module;
    module.Path = Path;
    module.ExecRanges = {Code};
    module.Segments = {Code};
    return TMapFile(module);
}

std::string Stem(std::string Path)
{
    const size_t slash = Path.rfind('/');
    if (slash != std::string::npos)
        Path.erase(0, slash + 1);
    const size_t dot = Path.find('.');
    if (dot != std::string::npos && dot > 0)
        Path.erase(dot);
    return Path;
}

struct TPlace
{
    std::string Unit; // file stem, '' when the reader knows no line
    int Line = 0;
};

// "file:line[:column]" as eu-addr2line prints a frame; "??:0" gives no place.
TPlace PlaceOfFrame(const std::string &Frame)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(Frame);
    while (std::getline(in, part, ':'))
        parts.push_back(part);
    const auto numeric = [](const std::string &s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    size_t lineAt = parts.size() - 1;
    if (parts.size() >= 3 && numeric(parts[parts.size() - 1]) && numeric(parts[parts.size() - 2]))
        lineAt = parts.size() - 2;
    if (parts.size() < 2 || !numeric(parts[lineAt]) || parts[0] == "??")
        return {};
    std::string file = parts[0];
    for (size_t i = 1; i < lineAt; ++i)
        file += ":" + parts[i];
    return {Stem(file), std::stoi(parts[lineAt])};
}

// What elfutils tells of an address: whether it names a function there, and its outermost frame.
struct TReference
{
    bool Named = false;
    TPlace Outermost;
};

// "eu-addr2line -a -f -i" prints for each address the address, then for each frame (the innermost
// first, then each caller it was inlined into) a function line and a place line.
std::vector<TReference> ElfutilsReferences(const std::string &File, const std::vector<uint64_t> &Addresses,
                                           const std::string &Folder)
{
    const std::string input = Folder + "/addresses";
    {
        std::ofstream out(input);
        for (uint64_t a : Addresses)
            out << "0x" << std::hex << a << "\n";
    }
    const TCommandResult r = RunCommand("eu-addr2line -a -f -i -e '" + File + "' < '" + input + "'");
    EXPECT_EQ(r.Exit, 0) << r.Output.substr(0, 2000);
    std::vector<TReference> out;
    std::istringstream lines(r.Output);
    std::string line;
    size_t lineOfAddress = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("0x", 0) == 0 && line.size() == 18) {
            out.emplace_back();
            lineOfAddress = 0;
        } else if (!out.empty() && ++lineOfAddress % 2 == 1) {
            if (lineOfAddress == 1)
                out.back().Named = line != "??";
        } else if (!out.empty()) {
            out.back().Outermost = PlaceOfFrame(line);
        }
    }
    return out;
}

bool HaveEuAddr2line()
{
    return RunCommand("command -v eu-addr2line").Exit == 0;
}

} // namespace

TEST(VyxDbgLinesTest, TheOutermostFrameOfEachAddressAgreesWithElfutils)
{
    if (!HaveEuAddr2line())
        GTEST_SKIP() << "eu-addr2line (elfutils) is not installed: scripts/install-deps.sh installs it";
    const std::string program = VOXTRAIL_PROGRAM;
    const TAddrRange code = FirstCodeSegment(program);
    ASSERT_LT(code.Start, code.End) << "no code segment in " << program;
    const TMapFile map = TablesOfFile(program, code);
    ASSERT_EQ(map.Source(), TDebugSource::Section) << "the program is marked after its link";

    // Addresses spread over the code of the program's functions, the same ones every run.
    const TAddrRange text = TextSection(program);
    const std::vector<TAddrRange> functions = FunctionRanges(program);
    ASSERT_LT(text.Start, text.End);
    ASSERT_FALSE(functions.empty());
    std::mt19937_64 random(20261213);
    std::vector<uint64_t> addresses;
    while (addresses.size() < 4500) {
        const uint64_t at = text.Start + random() % (text.End - text.Start);
        if (InAFunction(functions, at))
            addresses.push_back(at);
    }
    testenv::TTempFolder folder;
    const std::vector<TReference> reference = ElfutilsReferences(program, addresses, folder.Path());
    ASSERT_EQ(reference.size(), addresses.size());

    size_t compared = 0, agreed = 0;
    std::string disagreements;
    for (size_t i = 0; i < addresses.size() && compared < 3000; ++i) {
        const TPlace &outermost = reference[i].Outermost;
        if (outermost.Unit.empty())
            continue; // no line there for elfutils either (start-up code, padding)
        ++compared;
        const std::string unit = map.FindMapSegment(addresses[i]).UnitName;
        const int line = map.FindLineOfAddress(addresses[i]);
        if (unit == outermost.Unit && line == outermost.Line) {
            ++agreed;
        } else if (disagreements.size() < 3000) {
            std::ostringstream text;
            text << std::hex << "0x" << addresses[i] << std::dec << ": " << unit << " " << line << ", elfutils "
                 << outermost.Unit << " " << outermost.Line << "\n";
            disagreements += text.str();
        }
    }
    ASSERT_GE(compared, 2000u) << "too few addresses with lines: is the program built with -g?";
    std::printf("%zu of %zu addresses agree with eu-addr2line -i (%.2f%%)\n", agreed, compared,
                100.0 * double(agreed) / double(compared));
    EXPECT_GE(agreed * 100, compared * 99) << agreed << " of " << compared << " agree; first differences:\n"
                                           << disagreements;
}

namespace {

// The path of the separate debug file the distribution installs for File under its build-id
// ('' when File has none).
std::string BuildIdDebugFile(const std::string &File)
{
    const TCommandResult r = RunCommand("readelf -n '" + File + "'");
    const size_t at = r.Output.find("Build ID: ");
    if (at == std::string::npos)
        return {};
    std::istringstream words(r.Output.substr(at + 10));
    std::string id;
    words >> id;
    return id.size() > 2 ? "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug" : "";
}

} // namespace

// With the C library's debug file installed (libc6-dbg), its frames get names, units and lines
// from there: every address elfutils names is named, and the outermost frames agree.
TEST(SeparateDebugFileTest, CLibraryFramesAreNamedWithFileAndLineFromItsDebugFile)
{
    if (!HaveEuAddr2line())
        GTEST_SKIP() << "eu-addr2line (elfutils) is not installed: scripts/install-deps.sh installs it";
    TLiveMemView view;
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    const uint64_t strtolAt = uint64_t(reinterpret_cast<uintptr_t>(dlsym(libc, "strtol")));
    dlclose(libc);
    TModuleInfo module;
    ASSERT_TRUE(view.ModuleOf(strtolAt, module));
    const std::string debugFile = BuildIdDebugFile(module.Path);
    if (debugFile.empty() || !std::filesystem::exists(debugFile))
        GTEST_SKIP() << "the C library's debug file is not installed (libc6-dbg, see scripts/install-deps.sh)";
    const auto map = GetMapFileByAddress(view, strtolAt);
    ASSERT_EQ(map->Source(), TDebugSource::DebugFile);
    EXPECT_EQ(std::filesystem::canonical(map->DebugFile()), std::filesystem::canonical(debugFile));

    // Addresses inside the library's exported functions, at link-time addresses for elfutils.
    const std::vector<TAddrRange> functions = FunctionRanges(module.Path, true);
    ASSERT_FALSE(functions.empty());
    std::mt19937_64 random(20261213);
    std::vector<uint64_t> addresses;
    for (int i = 0; i < 2000; ++i) {
        const TAddrRange &f = functions[random() % functions.size()];
        addresses.push_back(f.Start + (f.End > f.Start ? random() % (f.End - f.Start) : 0));
    }
    testenv::TTempFolder folder;
    const std::vector<TReference> reference = ElfutilsReferences(module.Path, addresses, folder.Path());
    ASSERT_EQ(reference.size(), addresses.size());

    size_t named = 0, namedByUs = 0, compared = 0, agreed = 0;
    std::string differences;
    for (size_t i = 0; i < addresses.size(); ++i) {
        TSymbolInfo info;
        GetSymbolInfo(view, addresses[i] + module.Bias, info);
        if (reference[i].Named) {
            ++named;
            namedByUs += info.PublicName.empty() ? 0 : 1;
        }
        const TPlace &outermost = reference[i].Outermost;
        if (outermost.Unit.empty())
            continue;
        ++compared;
        if (info.UnitName == outermost.Unit && info.Line == outermost.Line)
            ++agreed;
        else if (differences.size() < 2000)
            differences += info.PublicName + ": " + info.UnitName + " " + std::to_string(info.Line) + ", elfutils " +
                           outermost.Unit + " " + std::to_string(outermost.Line) + "\n";
    }
    std::printf("named %zu of %zu; %zu of %zu lines agree with eu-addr2line -i\n", namedByUs, named, agreed, compared);
    EXPECT_EQ(namedByUs, named);
    ASSERT_GE(compared, 1000u) << "the debug file gives elfutils too few lines";
    EXPECT_GE(agreed * 100, compared * 99) << agreed << " of " << compared << " agree:\n" << differences;
}
