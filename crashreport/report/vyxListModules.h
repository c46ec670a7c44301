#pragma once
// The report's "modules" section: one line per loaded module, by address:
//   <base, 16 hex digits> <file name> <version> <folder>
// the name and version columns padded to their widest cell plus one. The base is where the
// module's lowest loaded segment starts; the version comes from the file ("libQt6Core.so.6.4.2"
// gives "6.4.2", our executable the program's version).

#include "crashreport/support/MemView.h"

#include <string>
#include <vector>

namespace vyx {

// The modules of this process from the loader's list.
std::vector<TModuleInfo> LoadedModules();
// "6.4.2.0" -> "6.4.2", "6.4.2.1" as it is; '' for 0.
std::string ModuleVersionText(uint64_t Version);

std::string ModulesSection();
std::string ModulesSectionOf(const std::vector<TModuleInfo> &Modules);

// Registers the section as the plug-in "modules" (calls nest, as for the hardware list).
void InitListModules();
void DoneListModules();

} // namespace vyx
