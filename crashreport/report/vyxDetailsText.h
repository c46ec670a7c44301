#pragma once
// The details view's pages, made from the report's text without a window: the tab names, the
// column finder and the formatters that turn a section into rows and columns. A section
// without a column layout stays plain text.

#include "crashreport/ui/vyxCrashUiFrames.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx {

enum class TDetailsAlign : uint8_t { Left, Right, Centre };

struct TDetailsColumn
{
    std::string Title;
    TDetailsAlign Align = TDetailsAlign::Left;
};

struct TDetailsRow
{
    std::vector<std::string> Cells;
    uint32_t Colour = 0;   // a COLORREF (0x00BBGGRR); 0 for the column colours
    bool IsThread = false; // a thread's header line in the call stacks
    bool IsNote = false;   // a ">>" line: drawn across the row, in grey
};

struct TDetailsPage
{
    int Tab = -1;
    std::string Text;  // what the page was built from
    bool IsTable = false;
    bool FixedFont = false;
    std::vector<TDetailsColumn> Columns;
    std::vector<TDetailsRow> Rows;
};

// The colours (COLORREF) the table draws in.
inline constexpr uint32_t kDetailsEvenColour0 = 0xFFF8F0;  // columns 0, 4, 8, ...
inline constexpr uint32_t kDetailsEvenColour2 = 0xF4F4FF;  // columns 2, 6, 10, ...
inline constexpr uint32_t kDetailsNoteColour = 0x606060;   // a note row's text
inline constexpr uint32_t kDetailsCrashLineColour = 0xD0D0FF;
inline constexpr uint32_t kDetailsGridColour = 0xE0E0E0;
inline constexpr uint32_t kDetailsSelectedFrame = 0xB0B0B0;
inline constexpr uint32_t kDetailsThreadFrame = 0xC0C0C0;
inline constexpr uint32_t kDetailsThreadFrameSelected = 0xA0A0A0;
inline constexpr uint32_t kDetailsSelectedShift = 0x101010;

// A cell's background: the row's colour when set, else by column (white for odd columns and
// for a single column).
uint32_t DetailsCellColour(const TDetailsRow &Row, int Column, int ColumnCount, bool Selected);

// "general", "call stack" (or "call stacks" with more than one thread), then one per further
// section ("cpu registers" as "cpu regs", "disassembling" as "disasm").
std::vector<std::string> DetailsTabNames(const TUiReport &Report);

// The text tab Tab shows: the header fields, the stacks with a ">> " line per thread, or the
// (Tab - 2)-th section after the stacks.
std::string DetailsTabText(const TUiReport &Report, int Tab);

// Start and length of each line (CR LF, LF or CR end a line).
std::vector<std::pair<size_t, size_t>> SplitReportLines(std::string_view Text);

// The column boundaries of a text laid out in columns: positions of the longest line where
// every other line reaching them has the same blank, "=", "|" or ": " there (a run of blanks
// counts once, at its end). Strict, with several lines: at least two lines go on after it.
// ">>" lines take no part. The boundary characters of Text become tabs.
std::vector<int> FindTextColumns(std::string &Text, bool Strict);

// The columns of a template: "|" separates titles, a leading "^" means right-aligned and a
// leading blank centred (the mark is removed).
std::vector<TDetailsColumn> SetDetailsColumns(std::string_view Template);

// The rows of Text cut at Positions (cells trimmed); ">>" lines become note rows.
std::vector<TDetailsRow> SplitSectionRows(std::string_view Text, const std::vector<int> &Positions);

// The page of a tab: a table where the text has columns, else plain text.
TDetailsPage BuildDetailsPage(const TUiReport &Report, int Tab);

} // namespace vyx
