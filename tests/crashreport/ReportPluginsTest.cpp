/*
 * Tests the hardware, process and module report sections against made-up /proc and /sys trees
 * written into a temporary folder, and against the live process. Hardware input is a small PCI id
 * list plus per-device vendor, device and class files. Process input is synthetic stat lines and
 * exe links, and module input is TModuleInfo records. Output is split on CR LF by Lines and
 * compared line by line. The last test swaps in a vector-backed plugin registry through
 * SetPluginRegistryPort and checks that starts and ends of each list are counted.
 */
#include "crashreport/report/vyxListHardware.h"
#include "crashreport/report/vyxListModules.h"
#include "crashreport/report/vyxListProcesses.h"
#include "crashreport/report/vyxPluginPort.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <unistd.h>

using namespace vyx;

namespace fs = std::filesystem;

namespace {

// A folder of made-up /proc or /sys files, removed at the end.
class TFixtureTree
{
public:
    // mkdtemp fills in the XXXXXX in place. On failure FRoot stays empty, and each test asserts
    // against that before writing anything.
    TFixtureTree()
    {
        std::string pattern = (fs::temp_directory_path() / "vyxpluginsXXXXXX").string();
        if (mkdtemp(pattern.data()))
            FRoot = pattern;
    }
    ~TFixtureTree()
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing if removal fails.
        fs::remove_all(FRoot, ignored);
    }
    const std::string &Root() const { return FRoot; }
    void Write(const std::string &Relative, const std::string &Text) const
    {
        const fs::path path = fs::path(FRoot) / Relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the code under test reads it.
        std::ofstream(path) << Text;
    }
    void Link(const std::string &Relative, const std::string &Target) const
    {
        const fs::path path = fs::path(FRoot) / Relative;
        fs::create_directories(path.parent_path());
        // The target is not created; the expected lines name the driver by the link's last path
        // component.
        fs::create_symlink(Target, path);
    }

private:
    std::string FRoot;
};

// Empty text gives no lines, and a trailing CR LF gives a final empty line; "a\r\nb" gives {"a",
// "b"}.
std::vector<std::string> Lines(const std::string &Text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (!Text.empty()) {
        const size_t end = Text.find("\r\n", start);
        lines.push_back(Text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return lines;
}

// Follows the pci.ids layout: vendor lines, tab-indented device lines, and "C" class lines with
// tab-indented subclasses, which supply names such as "Ethernet controller" for class 02, subclass
// 00.
const char *const IdList = "# test list\n"
                           "8086  Intel Corporation\n"
                           "\t10d3  82574L Gigabit Network Connection\n"
                           "\t1234  Fancy Graphics\n"
                           "10ec  Realtek Semiconductor Co., Ltd.\n"
                           "\t8168  RTL8111 Ethernet\n"
                           "C 02  Network controller\n"
                           "\t00  Ethernet controller\n"
                           "C 03  Display controller\n"
                           "\t00  VGA compatible controller\n";

// Writes the vendor, device and class files of one device slot, each ending in a newline as in
// sysfs. The driver link is made only when a driver is named.
void AddPciDevice(const TFixtureTree &Sys, const std::string &Slot, const std::string &Vendor,
                  const std::string &Device, const std::string &Class, const std::string &Driver)
{
    const std::string folder = "bus/pci/devices/" + Slot + "/";
    Sys.Write(folder + "vendor", Vendor + "\n");
    Sys.Write(folder + "device", Device + "\n");
    Sys.Write(folder + "class", Class + "\n");
    if (!Driver.empty())
        Sys.Link(folder + "driver", "../../../../bus/pci/drivers/" + Driver);
}

TEST(ReportPlugins, HardwareListsOneLinePerClassWithSortedDevicesAndDrivers)
{
    TFixtureTree sys;
    ASSERT_FALSE(sys.Root().empty());
    sys.Write("pci.ids", IdList);
    // Slots in the opposite order of the expected lines, so the sort is what orders them.
    AddPciDevice(sys, "0000:00:01.0", "0x10ec", "0x8168", "0x020000", "r8169");
    AddPciDevice(sys, "0000:00:02.0", "0x8086", "0x1234", "0x030000", "i915");
    AddPciDevice(sys, "0000:00:03.0", "0x8086", "0x10d3", "0x020000", "e1000e");
    // Neither class 0c03 nor device 9999 is in the list, so both are shown by their numbers.
    AddPciDevice(sys, "0000:00:04.0", "0x8086", "0x9999", "0x0c0330", "");
    AddPciDevice(sys, "0000:00:05.0", "garbage", "0x1", "0x1", ""); // unreadable: left out
    sys.Write("module/e1000e/version", "3.2.6-k\n");
    sys.Write("module/r8169/refcnt", "1\n"); // a module without a version

    // The second argument points the section at the test id list instead of the system one.
    const std::string text = HardwareSectionAt(sys.Root(), sys.Root() + "/pci.ids");
    // Classes and devices appear in text order ("Class 0c03" before "Ethernet" before "VGA"; Intel
    // before Realtek), not in slot order.
    const std::vector<std::string> expected = {
        "+ Class 0c03", // an id the list does not know is shown by its numbers
        "  - Intel Corporation Device 9999",
        "+ Ethernet controller",
        "  - Intel Corporation 82574L Gigabit Network Connection (driver e1000e 3.2.6-k)",
        "  - Realtek Semiconductor Co., Ltd. RTL8111 Ethernet (driver r8169)",
        "+ VGA compatible controller",
        "  - Intel Corporation Fancy Graphics (driver i915)",
    };
    EXPECT_EQ(Lines(text), expected) << text;
    // The section starts with its first line, with no leading line break.
    EXPECT_FALSE(text.starts_with("\r\n"));
}

TEST(ReportPlugins, HardwareSurvivesMissingTreesAndDamagedIdLists)
{
    TFixtureTree sys;
    ASSERT_FALSE(sys.Root().empty());
    // A tree with no devices folder yields an empty section rather than an error.
    EXPECT_EQ(HardwareSectionAt(sys.Root() + "/none"), "");
    // libpci ends the process on a damaged list unless we keep it from doing so.
    sys.Write("pci.ids", "8086  Intel Corporation\n\t\t\tbroken line without an id\n");
    AddPciDevice(sys, "0000:00:02.0", "0x8086", "0x1234", "0x030000", "");
    // With the list unusable, names fall back to numbers: class 0x030000 becomes "Class 0300" (its
    // first four hex digits), and the device becomes "Device 8086:1234".
    EXPECT_EQ(HardwareSectionAt(sys.Root(), sys.Root() + "/pci.ids"), "+ Class 0300\r\n  - Device 8086:1234");
}

TEST(ReportPlugins, HardwareNamesComeFromTheSystemIdList)
{
    TFixtureTree sys;
    ASSERT_FALSE(sys.Root().empty());
    AddPciDevice(sys, "0000:00:02.0", "0x8086", "0x1237", "0x060000", "");
    // No list path is given, so this depends on the host's own id list holding this vendor and
    // device.
    EXPECT_EQ(Lines(HardwareSectionAt(sys.Root())),
              (std::vector<std::string>{"+ Host bridge", "  - Intel Corporation 440FX - 82441FX PMC [Natoma]"}));
}

// A stat line of proc(5) with the fields the list reads set and every other one 0.
std::string StatLine(int Pid, const std::string &Command, int Session, int Nice, int Policy)
{
    // Fields are numbered as in proc(5): pid, the command in parentheses, state at 3, session at
    // 6, nice at 19 and policy at 41, through field 52. The command is written as given, so it may
    // itself contain ") ".
    std::ostringstream line;
    line << Pid << " (" << Command << ")";
    for (int field = 3; field <= 52; ++field) {
        line << ' ';
        if (field == 3)
            line << 'S';
        else if (field == 6)
            line << Session;
        else if (field == 19)
            line << Nice;
        else if (field == 41)
            line << Policy;
        else
            line << 0;
    }
    return line.str() + "\n";
}

TEST(ReportPlugins, PriorityFollowsPolicyAndNiceValue)
{
    struct TCase
    {
        int Policy, Nice;
        const char *Text;
    };
    // FIFO and RR are "realtime" whatever the nice value, and IDLE is "idle". Under OTHER or BATCH
    // the nice value decides: -20..-11 high, -10..-1 above normal, 0 normal, 1..14 below normal,
    // 15..19 idle.
    const TCase cases[] = {
        {SCHED_FIFO, 0, "realtime"},   {SCHED_RR, 10, "realtime"},   {SCHED_IDLE, 0, "idle"},
        {SCHED_OTHER, -20, "high"},    {SCHED_OTHER, -11, "high"},   {SCHED_OTHER, -10, "above normal"},
        {SCHED_OTHER, -1, "above normal"}, {SCHED_OTHER, 0, "normal"}, {SCHED_BATCH, 0, "normal"},
        {SCHED_OTHER, 1, "below normal"},  {SCHED_OTHER, 14, "below normal"}, {SCHED_OTHER, 15, "idle"},
        {SCHED_OTHER, 19, "idle"},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(PriorityText(c.Policy, c.Nice), c.Text) << c.Policy << "/" << c.Nice;
}

TEST(ReportPlugins, ProcessesInIdOrderWithPaddedColumnsAndEmptyCellsWhenUnreadable)
{
    TFixtureTree proc;
    ASSERT_FALSE(proc.Root().empty());
    // A command containing ") " must still parse. Nice 5 gives "below normal", and the exe link
    // supplies the name "my prog" and the folder /opt/tools.
    proc.Write("1234/stat", StatLine(1234, "my prog) x", 1200, 5, SCHED_OTHER));
    proc.Link("1234/exe", "/opt/tools/my prog");
    // Without an exe link the name comes from the stat command and the folder cell stays empty.
    proc.Write("2/stat", StatLine(2, "kthreadd", 0, 0, SCHED_OTHER)); // exe not readable
    proc.Write("77/stat", StatLine(77, "rt", 77, 0, SCHED_FIFO));
    proc.Link("77/exe", "/usr/sbin/rtkit-daemon");
    // Only comm exists, so the name comes from it, the session shows 0 and there is no priority.
    proc.Write("300/comm", "zombie\n"); // no stat: no priority
    proc.Write("0/stat", StatLine(0, "swapper", 0, 0, SCHED_OTHER));
    proc.Write("self/stat", StatLine(5, "self", 0, 0, SCHED_OTHER));

    // Entries 0 and "self" are absent. Rows are in numeric pid order (2, 77, 300, 1234), and each
    // column is padded to its widest cell plus one blank: pid 4, session 4, name 12, priority 12.
    // Trailing empty cells add no spaces.
    const std::vector<std::string> expected = {
        "2    0    kthreadd     normal",
        "77   77   rtkit-daemon realtime     /usr/sbin",
        "300  0    zombie",
        "1234 1200 my prog      below normal /opt/tools",
    };
    EXPECT_EQ(Lines(ProcessesSectionAt(proc.Root())), expected);
}

TEST(ReportPlugins, SessionColumnOnlyWhenSomeSessionIsKnown)
{
    TFixtureTree proc;
    ASSERT_FALSE(proc.Root().empty());
    proc.Write("10/stat", StatLine(10, "a", 0, -5, SCHED_OTHER));
    proc.Write("9/stat", StatLine(9, "bb", 0, 0, SCHED_IDLE));
    // Every session is 0, so the session column is left out and the pid column is only 2 wide.
    EXPECT_EQ(Lines(ProcessesSectionAt(proc.Root())),
              (std::vector<std::string>{"9  bb idle", "10 a  above normal"}));
}

TEST(ReportPlugins, LiveProcessListHoldsThisProcess)
{
    // The trailing space keeps pid 12 from matching a line for pid 123.
    const std::string self = std::to_string(getpid()) + " ";
    const std::string text = ProcessesSection();
    bool found = false;
    for (const std::string &line : Lines(text))
        found = found || line.starts_with(self);
    EXPECT_TRUE(found) << text;
}

TModuleInfo FakeModule(uint64_t Bias, std::vector<TAddrRange> Segments, std::string Path)
{
    TModuleInfo module;
    module.Bias = Bias;
    module.Segments = std::move(Segments);
    module.Path = std::move(Path);
    return module;
}

TEST(ReportPlugins, ModulesByLowestSegmentWithPaddedColumns)
{
    // More than the 32 a small list would hold, given out of order.
    std::vector<TModuleInfo> modules;
    // Each module sits at i MiB, pushed in descending order, so the output order comes only from
    // the sort.
    for (int i = 40; i >= 1; --i)
        modules.push_back(FakeModule(0, {{uint64_t(i) << 20, (uint64_t(i) << 20) + 0x1000}},
                                     "/nowhere/libm" + std::to_string(i) + ".so"));
    // A bias of 0 with its lowest segment above it: the segment is the base.
    modules.push_back(FakeModule(0, {{0x7000'2000, 0x7000'3000}, {0x7000'1000, 0x7000'2000}}, "/opt/app"));
    modules.push_back(FakeModule(0, {{0x100, 0x200}}, "linux-vdso.so.1"));

    // No file has a version here: the version column is empty, one blank wide.
    const std::vector<std::string> lines = Lines(ModulesSectionOf(modules));
    // 40 libraries plus /opt/app and the vdso.
    ASSERT_EQ(lines.size(), 42u);
    // Addresses are 16 zero-padded hex digits, and a path with no "/" leaves the folder cell
    // empty.
    EXPECT_EQ(lines[0], "0000000000000100 linux-vdso.so.1");
    // The name column is as wide as "linux-vdso.so.1" (15); with an empty version column,
    // "libm1.so" plus 9 blanks makes 17 characters before the folder.
    EXPECT_EQ(lines[1], "0000000000100000 libm1.so         /nowhere");
    EXPECT_EQ(lines[40], "0000000002800000 libm40.so        /nowhere");
    EXPECT_EQ(lines[41], "0000000070001000 app              /opt");
}

TEST(ReportPlugins, ModuleVersionsDropAZeroBuildNumber)
{
    // Four 16-bit parts, highest first: major, minor, patch, build. A zero build is dropped, and 0
    // overall gives empty text.
    EXPECT_EQ(ModuleVersionText(0x0006'0004'0002'0000), "6.4.2");
    EXPECT_EQ(ModuleVersionText(0x0006'0004'0002'0001), "6.4.2.1");
    EXPECT_EQ(ModuleVersionText(0x0006'0000'0000'0000), "6.0.0");
    EXPECT_EQ(ModuleVersionText(0), "");
}

TEST(ReportPlugins, LiveModulesListTheCLibraryAndQtInAddressOrder)
{
    const std::vector<std::string> lines = Lines(ModulesSection());
    uint64_t previous = 0;
    bool libc = false, qt = false;
    for (const std::string &line : lines) {
        // Each line starts with 16 hex digits and a blank, which the parse below relies on.
        ASSERT_GE(line.size(), 17u) << line;
        EXPECT_EQ(line[16], ' ') << line;
        const uint64_t base = std::stoull(line.substr(0, 16), nullptr, 16);
        // Bases must never decrease from one line to the next.
        EXPECT_GE(base, previous) << line;
        previous = base;
        std::istringstream columns(line.substr(17));
        std::string name, version;
        columns >> name >> version;
        libc = libc || name == "libc.so.6";
        if (name == "libQt6Core.so.6") {
            qt = true;
            // This expects the Qt build loaded into the test process to be 6.4.2.
            EXPECT_EQ(version, "6.4.2") << line;
        }
    }
    EXPECT_TRUE(libc);
    EXPECT_TRUE(qt);
}

// A registry standing in for the interception layer's.
std::vector<TReportPlugin> FakeRegistry;

TEST(ReportPlugins, TheThreeRegisterForTheCalculationThreadAndNest)
{
    FakeRegistry.clear();
    // The three callbacks register a plugin, remove the first one with a given name, and return a
    // copy of the list.
    SetPluginRegistryPort(TPluginRegistryPort{
        [](const TReportPlugin &Plugin) { FakeRegistry.push_back(Plugin); },
        [](std::string_view Name) {
            for (auto it = FakeRegistry.begin(); it != FakeRegistry.end(); ++it)
                if (it->Name == Name) {
                    FakeRegistry.erase(it);
                    return;
                }
        },
        [] { return FakeRegistry; }});
    InitListHardware();
    InitListProcesses();
    InitListModules();
    InitListModules(); // a second user of the unit registers nothing more
    ASSERT_EQ(FakeRegistry.size(), 3u);
    EXPECT_EQ(FakeRegistry[0].Name, "hardware");
    EXPECT_EQ(FakeRegistry[0].Description, "list of installed hardware");
    EXPECT_EQ(FakeRegistry[1].Name, "processes");
    EXPECT_EQ(FakeRegistry[1].Description, "list of running processes");
    EXPECT_EQ(FakeRegistry[2].Name, "modules");
    EXPECT_EQ(FakeRegistry[2].Description, "list of loaded modules");
    for (const TReportPlugin &plugin : FakeRegistry) {
        EXPECT_TRUE(plugin.ThreadSafe) << plugin.Name;
        EXPECT_NE(plugin.Callback, nullptr) << plugin.Name;
    }
    // Registration is counted per list, so this end only undoes the second InitListModules and all
    // three plugins remain.
    DoneListModules();
    EXPECT_EQ(ReportPlugins().size(), 3u);
    DoneListModules();
    DoneListProcesses();
    DoneListHardware();
    EXPECT_TRUE(ReportPlugins().empty());
    DoneListHardware(); // more ends than starts change nothing
    // With an empty port the registry reports no plugins.
    SetPluginRegistryPort({});
    EXPECT_TRUE(ReportPlugins().empty());
}

} // namespace
