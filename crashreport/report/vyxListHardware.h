#pragma once
// The report's "hardware" section: the PCI devices, lspci-like, grouped by class.
//
//   + <class>
//     - <vendor and device> (driver <name>[ <version>])
//
// Classes sorted by name, the devices of a class by description. Devices come from
// <sys>/bus/pci/devices, names from the PCI id list through libpci (unknown ids give their
// numbers); the driver from the device's "driver" link and its version from
// <sys>/module/<driver>/version.

#include <string>

namespace vyx {

// The section of this machine.
std::string HardwareSection();
// The section of a /sys tree at SysRoot, names from IdsFile ('' = libpci's own list).
std::string HardwareSectionAt(const std::string &SysRoot, const std::string &IdsFile = {});

// Registers the section as the plug-in "hardware" (it may run on the calculation thread). Calls
// nest: the first registers, the matching last Done removes it.
void InitListHardware();
void DoneListHardware();

} // namespace vyx
