#pragma once
// The exception box's actions: its button indices, the action numbers its handlers are told,
// and what the crash windows' helper sends back.

#include <cstdint>

namespace vyx {

enum TBoxAction : int32_t
{
    actNone = -1,
    actSend = 0,
    actSave = 1,
    actPrint = 2,
    actShowDetails = 3,
    actContinue = 4,
    actRestart = 5,
    actClose = 6
};

} // namespace vyx
