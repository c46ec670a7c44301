#include "crashreport/vyxExcept.h"

#include "crashreport/vyxHooks.h"

void StartCrashReporter(int /*argc*/, char ** /*argv*/)
{
    InstallCrashHooks();
}
