#pragma once
// Printing a bug report, in the crash-UI helper (never in the crashed process): the print
// dialog, then the report in 8 point monospace, 1 cm from the top and the right edge, 2 cm
// from the left and the bottom, long lines wrapped and a new page where the next line would
// pass the bottom margin.

#include <functional>
#include <string>

class QPrinter;

namespace vyx {

// Asks where and how to print; false when the user cancelled.
using TPrintAsk = std::function<bool(QPrinter &Printer)>;

// The print dialog with what a report print needs (no selection, no page range, no file).
bool AskPrintDialog(QPrinter &Printer);

// Prints Report (lines ended by CR LF) on Printer as a job named DocumentName, after Ask
// (AskPrintDialog when empty) agreed. False when cancelled or the printer could not start.
bool PrintBugReport(const std::string &Report, const std::string &DocumentName, QPrinter &Printer,
                    const TPrintAsk &Ask = {});

} // namespace vyx
