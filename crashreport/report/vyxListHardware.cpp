#include "crashreport/report/vyxListHardware.h"

#include "crashreport/report/vyxPluginPort.h"
#include "crashreport/report/vyxPluginText.h"
#include "crashreport/support/vyxStrings.h"

#include <algorithm>
#include <dirent.h>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <vector>

extern "C" {
#include <pci/pci.h>
}

namespace vyx {

namespace {

struct TDevice
{
    std::string Description, Driver;
};

struct THardwareClass
{
    std::string Name;
    std::vector<TDevice> Devices;
};

// libpci prints its warnings and ends the process on an error (a damaged id list); the process
// writing its crash report must go on, so an error jumps back to the lookup, which then gives
// up on names. Only C frames of libpci lie between the two.
thread_local std::jmp_buf *PciErrorJump = nullptr;

void QuietPciMessage(char *, ...) {}

// The GNU spelling makes "does not return" part of the type, as libpci's handler type wants.
__attribute__((noreturn)) void PciErrorJumpBack(char *, ...)
{
    std::longjmp(*PciErrorJump, 1);
}

// The id list is read on the first lookup and kept with the access object: one object serves
// one section, on one thread.
std::string Hex4(unsigned Value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%04x", Value & 0xFFFF);
    return buf;
}

class TPciNames
{
public:
    explicit TPciNames(const std::string &IdsFile) : FIdsFile(IdsFile)
    {
        FAccess = pci_alloc();
        if (!FAccess)
            return;
        FAccess->error = PciErrorJumpBack;
        FAccess->warning = QuietPciMessage;
        FAccess->debug = QuietPciMessage;
        if (!FIdsFile.empty())
            pci_set_name_list_path(FAccess, FIdsFile.data(), 0);
    }
    ~TPciNames()
    {
        if (FAccess)
            pci_cleanup(FAccess);
    }
    TPciNames(const TPciNames &) = delete;
    TPciNames &operator=(const TPciNames &) = delete;

    // Without a usable id list, the numbers as libpci writes them for an unknown id.
    std::string ClassName(unsigned ClassId)
    {
        const std::string name = Lookup(PCI_LOOKUP_CLASS, ClassId, 0);
        return !name.empty() ? name : "Class " + Hex4(ClassId);
    }
    std::string DeviceName(unsigned Vendor, unsigned Device)
    {
        const std::string name = Lookup(PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, Vendor, Device);
        return !name.empty() ? name : "Device " + Hex4(Vendor) + ":" + Hex4(Device);
    }

private:
    std::string Lookup(int What, unsigned A, unsigned B)
    {
        char buf[256] = {};
        if (!FAccess || FBroken)
            return {};
        std::jmp_buf jump;
        PciErrorJump = &jump;
        const char *volatile name = nullptr;
        if (setjmp(jump) == 0)
            name = pci_lookup_name(FAccess, buf, sizeof buf, What | PCI_LOOKUP_NO_HWDB, A, B);
        else
            FBroken = true;
        PciErrorJump = nullptr;
        return name ? name : "";
    }

    std::string FIdsFile;
    pci_access *FAccess = nullptr;
    bool FBroken = false;
};

std::vector<std::string> DirectoryNames(const std::string &Folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(Folder.c_str());
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// "0x8086" -> 0x8086; false for anything else.
bool ReadHexFile(const std::string &Path, unsigned &Value)
{
    const std::string text = TrimmedStr(ReadSmallFile(Path));
    if (!TextStartsWith(text, "0x") || text.size() < 3)
        return false;
    Value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = FoldChar(text[i]);
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0 || Value > 0xFFFFFFu >> 4)
            return false;
        Value = Value << 4 | unsigned(digit);
    }
    return true;
}

// " (driver e1000e 3.2.6-k)", " (driver i915)", or '' without a driver.
std::string DriverText(const std::string &SysRoot, const std::string &DeviceFolder)
{
    const std::string driver = FileNameOfPath(ReadLinkText(DeviceFolder + "/driver"));
    if (driver.empty())
        return {};
    const std::string version = TrimmedStr(ReadSmallFile(SysRoot + "/module/" + driver + "/version"));
    return " (driver " + driver + (version.empty() ? "" : " " + version) + ")";
}

void AddDevice(std::vector<THardwareClass> &Classes, const std::string &ClassName, TDevice Device)
{
    auto cls = std::find_if(Classes.begin(), Classes.end(),
                            [&](const THardwareClass &c) { return c.Name == ClassName; });
    if (cls == Classes.end())
        cls = Classes.insert(Classes.end(), THardwareClass{ClassName, {}});
    cls->Devices.push_back(std::move(Device));
}

std::vector<THardwareClass> ListPciDevices(const std::string &SysRoot, const std::string &IdsFile)
{
    std::vector<THardwareClass> classes;
    const std::string devices = SysRoot + "/bus/pci/devices";
    TPciNames names(IdsFile);
    for (const std::string &slot : DirectoryNames(devices)) {
        const std::string folder = devices + "/" + slot;
        unsigned vendor = 0, device = 0, classCode = 0;
        if (!ReadHexFile(folder + "/vendor", vendor) || !ReadHexFile(folder + "/device", device) ||
            !ReadHexFile(folder + "/class", classCode))
            continue;
        // The class file holds class, subclass and programming interface; the name goes by
        // the first two.
        AddDevice(classes, names.ClassName(classCode >> 8),
                  TDevice{names.DeviceName(vendor, device), DriverText(SysRoot, folder)});
    }
    return classes;
}

std::mutex RegistrationLock;
int Users = 0;

} // namespace

std::string HardwareSectionAt(const std::string &SysRoot, const std::string &IdsFile)
{
    std::vector<THardwareClass> classes = ListPciDevices(SysRoot, IdsFile);
    std::stable_sort(classes.begin(), classes.end(), [](const THardwareClass &a, const THardwareClass &b) {
        return CompareTextFold(a.Name, b.Name) < 0;
    });
    std::vector<std::string> lines;
    for (THardwareClass &cls : classes) {
        std::stable_sort(cls.Devices.begin(), cls.Devices.end(), [](const TDevice &a, const TDevice &b) {
            return CompareTextFold(a.Description, b.Description) < 0;
        });
        lines.push_back("+ " + cls.Name);
        for (const TDevice &device : cls.Devices)
            lines.push_back("  - " + device.Description + device.Driver);
    }
    return JoinLines(lines);
}

std::string HardwareSection()
{
    return HardwareSectionAt("/sys");
}

void InitListHardware()
{
    std::lock_guard lock(RegistrationLock);
    if (Users++ == 0)
        RegisterReportPlugin(TReportPlugin{"hardware", "list of installed hardware", HardwareSection, nullptr, true});
}

void DoneListHardware()
{
    std::lock_guard lock(RegistrationLock);
    if (Users > 0 && --Users == 0)
        UnregisterReportPlugin("hardware");
}

} // namespace vyx
