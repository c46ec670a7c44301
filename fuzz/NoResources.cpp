// The fuzz targets link the parsers without the reporter's resources (which the build makes for
// the library): a program of them holds none.
#include "crashreport/support/vyxTools.h"

namespace vyx {

const TLinkedResource VyxLinkedResources[1] = {};
const std::size_t VyxLinkedResourceCount = 0;

} // namespace vyx
