// A fixture of the type-name check: a typedef named again by an alias.
#pragma once

namespace vyx {
using TCallback = void (*)(int);
}
