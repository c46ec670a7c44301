#include "crashreport/vyxExcept.h"

void StartCrashReporter(int /*argc*/, char ** /*argv*/)
{
    // Nothing is intercepted yet: the hooks come with the reporter's interception.
}
