/*
 * Tests the crash-report debug-table code: compact integer encoding, building and parsing
 * enciphered table blobs, refusing damaged input, shortening symbol names, and looking up unit,
 * function and line for an address. The fixture tests place a fake module in a temporary folder
 * and write its tables beside it. The map file cache keeps each module's answer, so those tests
 * call ClearMapFileCache before and after they change files. The last group runs a probe program
 * and the marking tool as child processes, inspects the binaries with objcopy, readelf and nm, and
 * reads the probe's key=value output.
 */
#include "TempFolder.h"
#include "support/RunCommand.h"
#include "crashreport/support/vyxMapFile.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace vyx;

namespace {

// Each int is truncated to a char, so 0xFF gives the byte with all bits set and any value fits.
std::string Bytes(std::initializer_list<int> List)
{
    std::string s;
    for (int b : List)
        s.push_back(char(b));
    return s;
}

void WriteFile(const std::string &Path, const std::string &Data)
{
    // Binary mode keeps blob bytes unchanged. The temporary stream is flushed and closed at the
    // end of the statement, before the caller reads the file.
    std::ofstream(Path, std::ios::binary) << Data;
}

using testenv::RunCommand;
using testenv::TTempFolder;
using testenv::TCommandResult;

// Tables with every kind of step: deltas of ±127 fit a byte, 128 and -128 take the escape,
// lines go back as well as forth (code of a function placed before the code of an earlier line).
TDebugTables SampleTables()
{
    TDebugTables t;
    // alpha covers 0x0 to 0x2FF and beta covers 0x300 to 0x902FF. Together they span exactly the
    // 0x90300 bytes later passed as the code size.
    t.Segments = {{0x0, 0x300, "alpha", 0}, {0x300, 0x90000, "beta", 0}};
    // Public starts are 0x10, 0x8F and 0x10F, so the address steps are 0x10, 127 and 128. fourth
    // at 0x80000 needs a large escaped step.
    t.Publics = {{"first", 0x10, 0}, {"second", 0x10 + 127, 0}, {"third", 0x10 + 127 + 128, 0},
                 {"fourth", 0x80000, 0}};
    // Line steps are +127, -127, -28, +27, +4901 and -128. Address steps include 127 and 128, and
    // two entries share address 0x30 before it.
    t.Lines = {{100, 0x10}, {227, 0x20}, {100, 0x30}, {-28 + 100, 0x30 + 127}, {99, 0x30 + 127 + 128},
               {5000, 0x80000}, {4872, 0x80010}};
    // The extra address must come back unchanged; the round-trip test checks that no code start is
    // added to it.
    t.HasExtraAddress = true;
    t.ExtraAddress = 0x1234;
    return t;
}

// The minimal flag reported by ParseDebugInfo is discarded here. Tests that pass no size still
// parse a blob built for 0x90300.
bool Parse(std::string_view Blob, TDebugTables &Tables, uint64_t CodeStart = 0, uint32_t CodeSize = 0)
{
    TDebugParseOptions options;
    options.CodeStart = CodeStart;
    options.CodeSize = CodeSize;
    bool minimal = false;
    return ParseDebugInfo(Blob, options, Tables, minimal);
}

} // namespace

TEST(VyxMapFileTest, CompactIntsFitOneByteUpTo127AndEscapeTheRest)
{
    // 128 and -128 do not fit one byte, so they are written as 0x80 followed by four little-endian
    // bytes. For example, 0x12345678 becomes 78 56 34 12. A lone 0x80 is reserved as the escape,
    // so -128 cannot use it.
    const std::map<int32_t, std::string> cases = {
        {0, Bytes({0x00})},
        {127, Bytes({0x7F})},
        {-127, Bytes({0x81})},
        {-1, Bytes({0xFF})},
        {128, Bytes({0x80, 0x80, 0x00, 0x00, 0x00})},
        {-128, Bytes({0x80, 0x80, 0xFF, 0xFF, 0xFF})}, // the escape byte's own value is escaped
        {-129, Bytes({0x80, 0x7F, 0xFF, 0xFF, 0xFF})},
        {0x12345678, Bytes({0x80, 0x78, 0x56, 0x34, 0x12})},
    };
    for (const auto &[value, bytes] : cases) {
        std::string out;
        // WriteCompactInt appends to out, so a fresh string per case gives only that value's
        // bytes.
        WriteCompactInt(out, value);
        EXPECT_EQ(out, bytes) << value;
    }
}

TEST(VyxMapFileTest, TablesComeBackWithTheCodeStartAdded)
{
    const TDebugTables in = SampleTables();
    // The second argument is the code size of the build; it is checked again at parse time.
    const std::string blob = BuildDebugInfoBlob(in, 0x90300);
    // Only the marker is readable in the blob.
    EXPECT_EQ(blob.substr(0, kDebugInfoMarker.size()), kDebugInfoMarker);
    EXPECT_EQ(blob.find("alpha"), std::string::npos) << "the tables are stored compressed and enciphered";

    TDebugTables out;
    // Each stored offset gets the code start added. For example, public first at 0x10 comes back
    // as 0x7f0000400010, and segment lengths are not shifted.
    ASSERT_TRUE(Parse(blob, out, 0x7f0000400000, 0x90300));
    ASSERT_EQ(out.Segments.size(), in.Segments.size());
    for (size_t i = 0; i < in.Segments.size(); ++i) {
        EXPECT_EQ(out.Segments[i].UnitName, in.Segments[i].UnitName);
        EXPECT_EQ(out.Segments[i].Start, 0x7f0000400000 + in.Segments[i].Start);
        EXPECT_EQ(out.Segments[i].Length, in.Segments[i].Length);
    }
    ASSERT_EQ(out.Publics.size(), in.Publics.size());
    for (size_t i = 0; i < in.Publics.size(); ++i) {
        EXPECT_EQ(out.Publics[i].Name, in.Publics[i].Name);
        EXPECT_EQ(out.Publics[i].Start, 0x7f0000400000 + in.Publics[i].Start);
    }
    ASSERT_EQ(out.Lines.size(), in.Lines.size());
    for (size_t i = 0; i < in.Lines.size(); ++i) {
        EXPECT_EQ(out.Lines[i].Line, in.Lines[i].Line) << i;
        EXPECT_EQ(out.Lines[i].Address, 0x7f0000400000 + in.Lines[i].Address) << i;
    }
    EXPECT_TRUE(out.HasExtraAddress);
    EXPECT_EQ(out.ExtraAddress, 0x1234u);
}

TEST(VyxMapFileTest, DamagedOrForeignDataIsRefused)
{
    const std::string blob = BuildDebugInfoBlob(SampleTables(), 0x90300);
    TDebugTables out;
    // A parse that succeeds fills out; the checks below show that refused parses leave it empty
    // again.
    ASSERT_TRUE(Parse(blob, out));
    // Every proper prefix of the blob, including the empty one, must fail.
    for (size_t n = 0; n < blob.size(); ++n)
        EXPECT_FALSE(Parse(blob.substr(0, n), out)) << "cut to " << n << " bytes";
    // After the last refused parse, all three tables are empty, so a failure does not leave the
    // tables from the earlier success behind.
    EXPECT_TRUE(out.Publics.empty() && out.Segments.empty() && out.Lines.empty());

    std::string wrongMarker = blob;
    // Flips one bit of the fourth marker byte.
    wrongMarker[3] ^= 0x20;
    EXPECT_FALSE(Parse(wrongMarker, out));

    // BuildDebugTablesText gives the plain table bytes; SealDebugInfo wraps them with the given
    // format number. Only format 3 is accepted among 1, 3 and 4.
    const std::string text = BuildDebugTablesText(SampleTables(), false);
    EXPECT_TRUE(Parse(SealDebugInfo(text, 0, 0, 3), out));
    EXPECT_FALSE(Parse(SealDebugInfo(text, 0, 0, 4), out)) << "format 4";
    EXPECT_FALSE(Parse(SealDebugInfo(text, 0, 0, 1), out)) << "format 1";

    // A header that claims format 3 but stops before its values: nothing may be read past it.
    std::string shortHeader = blob.substr(0, 30);
    EXPECT_FALSE(Parse(shortHeader, out));

    std::string flipped = blob;
    flipped[blob.size() / 2] ^= 1;
    EXPECT_FALSE(Parse(flipped, out)) << "a changed payload byte";
    // A size given in the options must equal the size stored at build time (0x90300), so 0x90301
    // is refused.
    EXPECT_FALSE(Parse(blob, out, 0, 0x90301)) << "the table of a build with another code size";
    // Two trailing bytes after the last table make the whole input invalid.
    EXPECT_FALSE(Parse(SealDebugInfo(text + "xy", 0, 0), out)) << "bytes left over";
}

TEST(VyxMapFileTest, AHugeCountIsRefusedAtOnce)
{
    // Each count names more records than the bytes left could hold.
    std::string text;
    // A segment count of 0x7FFFFFFF little-endian, followed by 40 bytes: far too few for that many
    // records.
    text += Bytes({0xFF, 0xFF, 0xFF, 0x7F}); // segments
    text += std::string(40, 'x');
    TDebugTables out;
    EXPECT_FALSE(Parse(SealDebugInfo(text, 0, 0), out));

    TDebugTables few;
    few.Publics = {{"a", 1, 0}};
    std::string pubs = BuildDebugTablesText(few, false);
    // Each table starts with a 4-byte count. With no segments, the zero segment count fills bytes
    // 0 to 3, so the publics' count is at offset 4.
    pubs.replace(4, 4, Bytes({0xFF, 0xFF, 0xFF, 0xFF})); // the publics' count
    EXPECT_FALSE(Parse(SealDebugInfo(pubs, 0, 0), out));

    few.Publics.clear();
    few.Lines = {{1, 1}, {2, 2}};
    std::string lines = BuildDebugTablesText(few, false);
    // Segment and public counts of zero take bytes 0 to 7. The lines' count becomes 0x80000000,
    // with only the high bit set.
    lines.replace(8, 4, Bytes({0x00, 0x00, 0x00, 0x80})); // the lines' count
    EXPECT_FALSE(Parse(SealDebugInfo(lines, 0, 0), out));
}

TEST(VyxMapFileTest, MinimalInformationHasGeneratedNamesAndAnIdentity)
{
    // The third argument builds minimal information: names are replaced, but all 7 lines stay.
    const std::string blob = BuildDebugInfoBlob(SampleTables(), 0x90300, true);
    TDebugTables out;
    TDebugParseOptions options;
    bool minimal = false;
    // ParseDebugInfo sets minimal through its last reference argument.
    ASSERT_TRUE(ParseDebugInfo(blob, options, out, minimal));
    EXPECT_TRUE(minimal);
    ASSERT_EQ(out.Publics.size(), 4u);
    EXPECT_EQ(out.Publics[2].Name, "public%2");
    EXPECT_EQ(out.Segments[1].UnitName, "segment%1");
    EXPECT_EQ(out.Lines.size(), 7u);

    const std::string id = DebugInfoIdentity(blob);
    // 31 characters: "$", eight hex digits of the blob size and ", " (11 characters), then 11
    // more, then "$" and the eight-digit code size.
    EXPECT_EQ(id.size(), 31u);
    char size[16];
    std::snprintf(size, sizeof size, "$%08zx, ", blob.size());
    EXPECT_EQ(id.substr(0, 11), size);
    EXPECT_EQ(id.substr(id.size() - 9), "$00090300");
    options.MinimalIdentity = id;
    EXPECT_TRUE(ParseDebugInfo(blob, options, out, minimal));
    // The identity of a blob built for another code size does not match, so parsing with it is
    // refused.
    options.MinimalIdentity = DebugInfoIdentity(BuildDebugInfoBlob(SampleTables(), 0x90301));
    EXPECT_FALSE(ParseDebugInfo(blob, options, out, minimal));
}

TEST(VyxMapFileTest, ShortNamesLoseTheirParameterLists)
{
    EXPECT_EQ(DemangledSymbolName("_ZN8TMapFile10FindPublicEm"), "TMapFile::FindPublic");
    EXPECT_EQ(DemangledSymbolName("strlen"), "strlen");
    // The parameter list and any trailing qualifiers such as const or && are cut, but "operator()"
    // is kept as part of the name.
    EXPECT_EQ(ShortSymbolName("Foo::operator()(int) const"), "Foo::operator()");
    EXPECT_EQ(ShortSymbolName("std::vector<int>::at(unsigned long) &&"), "std::vector<int>::at");
    // The cut happens at the name's own parameter list, not at the parentheses inside a
    // function-pointer parameter.
    EXPECT_EQ(ShortSymbolName("f(void (*)(int))"), "f");
    // Over-long names are truncated to kMaxSymbolName characters.
    EXPECT_EQ(ShortSymbolName(std::string(300, 'n')).size(), kMaxSymbolName);
    // Copies and parts the compiler made carry the function's own name.
    const std::pair<const char *, const char *> clones[] = {
        {"foo.localalias", "foo"},
        {"foo.cold", "foo"},
        {"foo.part.0", "foo"},
        {"foo.isra.12.cold", "foo"},
        {"foo.constprop.0.isra.0", "foo"},
        {"_ZN2ns7AliasedEi.localalias", "ns::Aliased"},
        {"_ZL3barPKc.constprop.0", "bar"},
        {"_ZN3Foo3getEv.cold", "Foo::get"},
        {".cold", ".cold"},
        {"foo.part", "foo.part"},
        {"version.1", "version.1"},
    };
    for (const auto &[raw, name] : clones) {
        EXPECT_EQ(DemangledSymbolName(raw), name) << raw;
        // IsCompilerMadeName holds exactly for the rows whose suffix is removed. A bare ".cold",
        // ".part" without a number, and "version.1" are kept as names.
        EXPECT_EQ(IsCompilerMadeName(raw), std::string(raw) != name) << raw;
    }
}

// A module known only by its bounds, with its tables in "<module>.vyx" beside it.
class TFakeModuleMap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Answers cached by earlier tests for the same address range would otherwise be reused
        // here.
        ClearMapFileCache();
        ASSERT_FALSE(FFolder.Path().empty());
        FModule.Path = FFolder.Path() + "/libfake.so";
        FModule.Bias = 0x40000000;
        FModule.Segments = {{0x40001000, 0x40092000}};
        // The executable range is 0x90300 bytes long, matching the code size the blobs are built
        // with, so code starts at 0x40001000.
        FModule.ExecRanges = {{0x40001000, 0x40091300}};
        FView.AddModule(FModule);
    }
    void TearDown() override { ClearMapFileCache(); }

    TTempFolder FFolder;
    TModuleInfo FModule;
    // The view knows the module only through AddModule; no real file is mapped at these addresses.
    TFakeMemView FView;
};

TEST_F(TFakeModuleMap, LooksUpUnitsFunctionsAndLines)
{
    WriteFile(FModule.Path + ".vyx", BuildDebugInfoBlob(SampleTables(), 0x90300));
    const uint64_t code = 0x40001000;
    // The address is mapped to FModule, and its tables are read from Path plus ".vyx".
    const auto map = GetMapFileByAddress(FView, code + 0x20);
    ASSERT_TRUE(map->Valid());
    EXPECT_EQ(map->Source(), TDebugSource::VyxFile);
    EXPECT_EQ(map->DebugFile(), FModule.Path + ".vyx");

    struct TCase
    {
        uint64_t Offset;
        const char *Unit;
        const char *Public;
        int32_t Line;
    };
    const TCase cases[] = {
        {0x0, "alpha", "", 0},            // before the first function and the first line
        {0x10, "alpha", "first", 100},
        {0x2F, "alpha", "first", 227},
        {0x8F, "alpha", "second", 100},
        {0x30 + 127, "alpha", "second", 72},
        {0x300, "beta", "third", 0},        // a unit whose lines start later
        {0x30 + 127 + 128, "alpha", "third", 99},
        {0x80008, "beta", "fourth", 5000},
        {0x90000, "beta", "fourth", 4872}, // past the last function, inside the code
        {0x90300, "", "", 0},              // past the code: in the module, but in no unit
    };
    for (const TCase &c : cases) {
        TSymbolInfo info;
        // The lookup succeeds even for 0x90300, where only the module name is known.
        EXPECT_TRUE(GetSymbolInfo(FView, code + c.Offset, info));
        EXPECT_EQ(info.UnitName, c.Unit) << std::hex << c.Offset;
        EXPECT_EQ(info.PublicName, c.Public) << std::hex << c.Offset;
        EXPECT_EQ(info.Line, c.Line) << std::hex << c.Offset;
        EXPECT_EQ(info.ModuleName, "libfake.so");
    }
    // The unit and public names are joined with a dot.
    EXPECT_EQ(SymbolNameOfAddress(FView, code + 0x10), "alpha.first");
}

TEST_F(TFakeModuleMap, GeneratedNamesCarryTheModuleName)
{
    WriteFile(FModule.Path + ".vyx", BuildDebugInfoBlob(SampleTables(), 0x90300, true));
    // Generated names are followed by the module's file name in parentheses, so they can be told
    // apart across modules.
    EXPECT_EQ(SymbolNameOfAddress(FView, 0x40001000 + 0x10), "segment%0.public%0 (libfake.so)");
}

TEST_F(TFakeModuleMap, AModuleWithoutInformationIsReadOnceAndAnAddressInNoneIsEmpty)
{
    const auto first = GetMapFileByAddress(FView, 0x40001000);
    // No debug file exists yet, so the module gets an invalid map, which is then cached.
    EXPECT_FALSE(first->Valid());
    // A file that appears later is not read per frame: the module's answer was kept.
    WriteFile(FModule.Path + ".vyx", BuildDebugInfoBlob(SampleTables(), 0x90300));
    // The same cached object is returned for another address in the module.
    EXPECT_EQ(GetMapFileByAddress(FView, 0x40005000).get(), first.get());
    TSymbolInfo info;
    // A module without tables gives no symbol info.
    EXPECT_FALSE(GetSymbolInfo(FView, 0x40001010, info));

    const auto none = GetMapFileByAddress(FView, 0x1000);
    EXPECT_FALSE(none->Valid());
    EXPECT_EQ(none->FindPublic(0x1000).Name, "");
    EXPECT_EQ(none->FindLineOfAddress(0x1000), 0);
}

TEST_F(TFakeModuleMap, ForeignDebugFilesAreRecognisedAndGiveNothing)
{
    const std::map<std::string, std::string> files = {
        {".jdbg", "JDBG" + std::string(60, '\0')},
        {".tds", "FB0A" + std::string(60, '\0')},
        {".map", "\r\n Start         Length     Name                   Class\r\n 0001:00401000 000F2A1CH .text  CODE\r\n"},
    };
    for (const auto &[ext, content] : files) {
        // Each extension needs a fresh lookup, because the previous module answer is cached.
        ClearMapFileCache();
        WriteFile(FModule.Path + ext, content);
        const auto map = GetMapFileByAddress(FView, 0x40001010);
        EXPECT_FALSE(map->Valid()) << ext;
        // The foreign file's path is reported even though no names are read from it.
        EXPECT_EQ(map->ForeignFile(), FModule.Path + ext);
        // The file is removed, so the next extension is the only debug file beside the module.
        std::remove((FModule.Path + ext).c_str());
    }
}

namespace {
std::string gSettingsIdentity;
// Returns whatever identity the test last stored, whatever the module handle.
std::string IdentityFromSettings(TModuleHandle)
{
    return gSettingsIdentity;
}
} // namespace

// A module that carries only minimal information (no names) is named from the full file beside
// it when the settings hold that file's identity, and by generated names otherwise.
TEST_F(TFakeModuleMap, MinimalInformationGivesWayToTheFullFileTheSettingsName)
{
    // The probe binary stands in for the module so that a real section can be replaced in it.
    ASSERT_EQ(RunCommand("cp '" DEBUGINFO_PROBE "' '" + FModule.Path + "'").Exit, 0);
    WriteFile(FModule.Path + ".min", BuildDebugInfoBlob(SampleTables(), 0x90300, true));
    // The .vyxexcept section is replaced with the minimal blob, so the module carries only
    // generated names.
    ASSERT_EQ(RunCommand("objcopy --remove-section .vyxexcept --add-section .vyxexcept='" + FModule.Path +
                         ".min' '" + FModule.Path + "'")
                  .Exit,
              0);
    const std::string full = BuildDebugInfoBlob(SampleTables(), 0x90300);
    WriteFile(FModule.Path + ".vyx", full);
    // The getter supplies the identity the settings hold for the module.
    SetMinDebugInfoGetter(IdentityFromSettings);

    gSettingsIdentity = DebugInfoIdentity(full);
    // The identity matches the full file beside the module, so that file is used instead of the
    // section.
    auto map = GetMapFileByAddress(FView, 0x40001010);
    EXPECT_EQ(map->Source(), TDebugSource::VyxFile);
    EXPECT_EQ(map->FindPublic(0x40001010).Name, "first");

    // The cached answer from the first lookup would otherwise be returned unchanged.
    ClearMapFileCache();
    // This identity names the minimal blob, which the full file does not match.
    gSettingsIdentity = DebugInfoIdentity(BuildDebugInfoBlob(SampleTables(), 0x90300, true));
    map = GetMapFileByAddress(FView, 0x40001010);
    EXPECT_EQ(map->Source(), TDebugSource::Section) << "the file beside is not the one the settings name";
    EXPECT_EQ(map->FindPublic(0x40001010).Name, "public%0");
    // Reset so later tests do not call a getter that reads this test's global.
    SetMinDebugInfoGetter(nullptr);
}

// A library of ours built without a separate debug file.
TEST(VyxMapFileTest, ALibraryWithoutDebugFilesGetsItsDynamicSymbolAndLineZero)
{
    // TLiveMemView reads the modules loaded in this very process.
    TLiveMemView view;
    void *library = dlopen(PLTCALLER_LAZY, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(dlsym(library, "CallPuts")));
    ASSERT_NE(start, 0u);
    TSymbolInfo info;
    // An address one byte into CallPuts still resolves to the function's start.
    ASSERT_TRUE(GetSymbolInfo(view, start + 1, info));
    // The module name is the file name after the last '/'.
    EXPECT_EQ(info.ModuleName, std::string(PLTCALLER_LAZY).substr(std::string(PLTCALLER_LAZY).rfind('/') + 1));
    EXPECT_EQ(info.Line, 0);
    EXPECT_EQ(info.UnitName, "");
    EXPECT_EQ(info.PublicStart, start);
    EXPECT_EQ(info.PublicName, "CallPuts");
    // With no debug file or section, the dynamic symbol table is the source.
    EXPECT_EQ(GetMapFileByAddress(view, start)->Source(), TDebugSource::DynSym);
    // Both addresses lie in the same module, so they share one cached map.
    EXPECT_EQ(GetMapFileByAddress(view, start).get(), GetMapFileByAddress(view, start + 8).get());
    dlclose(library);
}

// ----- the tool on a real program

namespace {

std::map<std::string, std::string> RunProbe(const std::string &Program)
{
    std::map<std::string, std::string> out;
    // A nonzero exit is reported with the program's output, but the parsed lines are still
    // returned.
    const TCommandResult r = RunCommand("'" + Program + "'");
    EXPECT_EQ(r.Exit, 0) << r.Output;
    std::istringstream lines(r.Output);
    std::string line;
    // Each line is split at its first '=', so values may contain '='. Lines without '=' are
    // skipped, and a repeated key keeps its last value.
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

void ExpectMarkerNamed(const std::map<std::string, std::string> &Probe)
{
    // at() throws for a missing key, which fails the test rather than comparing against an empty
    // value.
    EXPECT_EQ(Probe.at("found"), "1");
    EXPECT_EQ(Probe.at("unit"), "debuginfo_probe");
    EXPECT_EQ(Probe.at("public"), "ProbeMarkedFunction");
    EXPECT_EQ(Probe.at("startok"), "1");
    EXPECT_NE(Probe.at("marker"), "0");
    // The line found for the marker address must equal the line the probe recorded there.
    EXPECT_EQ(Probe.at("line"), Probe.at("marker"));
}

// A copy of the probe without its section, in a folder of the test's own.
std::string UnmarkedProbeCopy(const TTempFolder &Folder)
{
    const std::string copy = Folder.Path() + "/probe";
    EXPECT_EQ(RunCommand("cp '" DEBUGINFO_PROBE "' '" + copy + "'").Exit, 0);
    // Without its section, the copy can only be named from files placed beside it.
    EXPECT_EQ(RunCommand("objcopy --remove-section .vyxexcept '" + copy + "'").Exit, 0);
    return copy;
}

} // namespace

TEST(VyxDbgToolTest, TheMarkedProgramNamesItsOwnLines)
{
    const auto probe = RunProbe(DEBUGINFO_PROBE);
    EXPECT_EQ(probe.at("source"), "section");
    ExpectMarkerNamed(probe);
    // The section is not loaded: the program does not carry it in memory.
    const TCommandResult sections = RunCommand("readelf -SW '" DEBUGINFO_PROBE "'");
    const size_t at = sections.Output.find(".vyxexcept");
    ASSERT_NE(at, std::string::npos);
    // The row runs from the section name to the end of its line in readelf's output.
    const std::string row = sections.Output.substr(at, sections.Output.find('\n', at) - at);
    // readelf shows A among the flags of sections that are allocated in memory, so its absence
    // means the section is not loaded.
    EXPECT_EQ(row.find(" A "), std::string::npos) << row;
}

// A function the symbol table also lists under a local alias the compiler made (first, as a
// local symbol) keeps its own name.
TEST(VyxDbgToolTest, LocalAliasesDoNotReplaceTheFunctionsName)
{
    const auto probe = RunProbe(DEBUGINFO_PROBE);
    EXPECT_EQ(probe.at("aliasc"), "ProbeAliasedC");
    EXPECT_EQ(probe.at("aliascpp"), "probe::AliasedCpp");
    const TCommandResult symbols = RunCommand("nm '" DEBUGINFO_PROBE "'");
    // nm must list the compiler's local alias, otherwise the test above would not exercise it.
    EXPECT_NE(symbols.Output.find("ProbeAliasedC.localalias"), std::string::npos) << "the alias is there";
}

TEST(VyxDbgToolTest, AFileBesideTheProgramServesAsWell)
{
    TTempFolder folder;
    const std::string copy = UnmarkedProbeCopy(folder);
    // LeakSanitizer is turned off for the tool's run so that leak reports cannot change its exit
    // code. --vyx names the file to write beside the copy.
    const TCommandResult tool = RunCommand("ASAN_OPTIONS=detect_leaks=0 '" VYXDBG_PROGRAM "' --vyx '" + copy +
                                           ".vyx' '" + copy + "'");
    ASSERT_EQ(tool.Exit, 0) << tool.Output;
    const auto probe = RunProbe(copy);
    EXPECT_EQ(probe.at("source"), "vyxfile");
    EXPECT_EQ(probe.at("debugfile"), copy + ".vyx");
    ExpectMarkerNamed(probe);
}

TEST(VyxDbgToolTest, MarkingTwiceKeepsOneTableAndAForeignFileGivesNoNames)
{
    TTempFolder folder;
    const std::string copy = UnmarkedProbeCopy(folder);
    WriteFile(copy + ".map", " Start         Length     Name                   Class\r\n");
    auto probe = RunProbe(copy);
    // A foreign .map file is found but gives no names, so the public name is empty and the line is
    // 0.
    EXPECT_EQ(probe.at("foreign"), copy + ".map");
    EXPECT_EQ(probe.at("public"), "");
    EXPECT_EQ(probe.at("line"), "0");

    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(RunCommand("ASAN_OPTIONS=detect_leaks=0 '" VYXDBG_PROGRAM "' '" + copy + "'").Exit, 0);
    // grep -c counts the lines naming the section; exactly one is expected.
    const TCommandResult sections = RunCommand("readelf -SW '" + copy + "' | grep -c vyxexcept");
    EXPECT_EQ(sections.Output, "1\n");
    probe = RunProbe(copy);
    // Once marked, the section is used even though the foreign .map file is still beside the
    // program.
    EXPECT_EQ(probe.at("source"), "section");
    ExpectMarkerNamed(probe);
}

// A module whose debug data went to a separate file named by its debug link: beside it, or in
// ".debug/" there. (No build-id file of the probe is installed under /usr/lib/debug.)
TEST(VyxDbgToolTest, AStrippedProgramIsReadFromTheDebugFileItsLinkNames)
{
    // The loop covers the debug file in the program's folder and in its ".debug/" subfolder.
    for (const std::string sub : {"", ".debug/"}) {
        SCOPED_TRACE("debug file in '" + sub + "'");
        TTempFolder folder;
        const std::string copy = UnmarkedProbeCopy(folder);
        const std::string debug = folder.Path() + "/" + sub + "probe.debug";
        // --add-gnu-debuglink reads the named file to compute its checksum, so the command changes
        // into the folder that holds probe.debug first.
        ASSERT_EQ(RunCommand("mkdir -p '" + folder.Path() + "/" + sub + "' && objcopy --only-keep-debug '" + copy +
                             "' '" + debug + "' && cd '" + folder.Path() + "/" + sub +
                             "' && objcopy --strip-debug --add-gnu-debuglink=probe.debug '" + copy + "'")
                      .Exit,
                  0);
        // The stripped copy must carry the link section, or the lookup below would not be tested
        // through it.
        ASSERT_NE(RunCommand("readelf -SW '" + copy + "'").Output.find(".gnu_debuglink"), std::string::npos);
        const auto probe = RunProbe(copy);
        EXPECT_EQ(probe.at("source"), "debugfile");
        // The reported path is the one the link resolves to, in whichever folder this pass used.
        EXPECT_EQ(probe.at("debugfile"), debug);
        ExpectMarkerNamed(probe);
    }
}
