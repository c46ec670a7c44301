/*
 * Builds the "modules" section from the dynamic loader's list of loaded objects. LoadedModules
 * walks dl_iterate_phdr and keeps each object's load bias, path and loaded address ranges.
 * ModulesSectionOf orders them by their lowest segment start and gives one table row each. The
 * Init/Done pair registers the section through the plug-in port, using a use count guarded by a
 * lock.
 */
#include "crashreport/report/vyxListModules.h"

#include "crashreport/report/vyxPluginPort.h"
#include "crashreport/report/vyxPluginText.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxTools.h"

#include <algorithm>
#include <link.h>
#include <mutex>

namespace vyx {

namespace {

// Called by dl_iterate_phdr once per loaded object, with Data being the vector LoadedModules
// passes in; returning 0 keeps the walk going over every object.
int CollectLoadedModule(dl_phdr_info *Info, size_t, void *Data)
{
    auto *modules = static_cast<std::vector<TModuleInfo> *>(Data);
    TModuleInfo module;
    module.Bias = Info->dlpi_addr;
    // The loader lists the executable without a name.
    module.Path = Info->dlpi_name && *Info->dlpi_name ? Info->dlpi_name : ReadLinkText("/proc/self/exe");
    for (int i = 0; i < Info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = Info->dlpi_phdr[i];
        // Only PT_LOAD segments that take memory are kept, each moved by the bias; e.g. bias
        // 0x7f0000000000, p_vaddr 0x1000 and p_memsz 0x200 give the range 0x7f0000001000 to
        // 0x7f0000001200.
        if (ph.p_type == PT_LOAD && ph.p_memsz > 0)
            module.Segments.push_back({Info->dlpi_addr + ph.p_vaddr, Info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
    }
    // An object with no loaded segment is dropped, so every listed module has at least one range.
    if (!module.Segments.empty())
        modules->push_back(std::move(module));
    return 0;
}

uint64_t ModuleBase(const TModuleInfo &Module)
{
    // Starting at UINT64_MAX lets the first segment start replace it; a module with no segments
    // falls back to its bias.
    uint64_t base = UINT64_MAX;
    for (const TAddrRange &segment : Module.Segments)
        base = std::min(base, segment.Start);
    return base == UINT64_MAX ? Module.Bias : base;
}

// A module without a file (the kernel's vdso) has no version to read.
std::string VersionOfFile(const std::string &Path)
{
    return Path.find('/') == std::string::npos ? std::string() : ModuleVersionText(GetFileVersion(Path));
}

std::mutex RegistrationLock;
int Users = 0;

} // namespace

std::vector<TModuleInfo> LoadedModules()
{
    std::vector<TModuleInfo> modules;
    dl_iterate_phdr(CollectLoadedModule, &modules);
    return modules;
}

std::string ModuleVersionText(uint64_t Version)
{
    if (Version == 0)
        return {};
    std::string text = FileVersionToText(Version);
    // The low 16 bits hold the last version part; when they are zero the text is cut at its last
    // dot.
    if ((Version & 0xFFFF) == 0)
        text.erase(text.rfind('.'));
    return text;
}

std::string ModulesSectionOf(const std::vector<TModuleInfo> &Modules)
{
    // Sorting pointers leaves the caller's vector as it is, and stable_sort keeps loader order for
    // modules with the same base.
    std::vector<const TModuleInfo *> sorted;
    for (const TModuleInfo &module : Modules)
        sorted.push_back(&module);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TModuleInfo *a, const TModuleInfo *b) { return ModuleBase(*a) < ModuleBase(*b); });
    std::vector<std::vector<std::string>> rows;
    for (const TModuleInfo *module : sorted)
        rows.push_back({AddrToHex(ModuleBase(*module), 64), FileNameOfPath(module->Path), VersionOfFile(module->Path),
                        FolderOfPath(module->Path)});
    return TableText(rows);
}

std::string ModulesSection()
{
    return ModulesSectionOf(LoadedModules());
}

void InitListModules()
{
    std::lock_guard lock(RegistrationLock);
    // Only the first of nested Init calls registers; a Done without a matching Init is ignored by
    // the Users > 0 test in DoneListModules.
    if (Users++ == 0)
        RegisterReportPlugin(TReportPlugin{"modules", "list of loaded modules", ModulesSection, nullptr, true});
}

void DoneListModules()
{
    std::lock_guard lock(RegistrationLock);
    if (Users > 0 && --Users == 0)
        UnregisterReportPlugin("modules");
}

} // namespace vyx
