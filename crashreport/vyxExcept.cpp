#include "crashreport/vyxExcept.h"

#include "crashreport/vyxStartup.h"

void StartCrashReporter(int /*argc*/, char ** /*argv*/)
{
    RunReporterStart();
}
