// The details view's pages from the report's text: tab names, columns, formatters.
#include "crashreport/report/vyxDetailsText.h"

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// Builds a report with Stacks call-stack sections (third member true), then registers, then a
// disassembly whose ">" line is the crash line. Last comes a modules section that holds only its
// ">>" placeholder.
TUiReport SampleReport(int Stacks)
{
    TUiReport report;
    report.Fields = {{"date/time", "2026-12-13"}, {"exception class", "EAccessViolation"}};
    for (int i = 0; i < Stacks; ++i)
        report.Sections.push_back({"thread " + std::to_string(i), "00401000 +10 voxtrail main.cpp 12 +2 main\r\n", true});
    report.Sections.push_back({"cpu registers", "rax = 0000000000000001\r\nrbx = 0000000000000002\r\n", false});
    report.Sections.push_back({"disassembling", "12  00401000  mov eax, 1  ; load\r\n"
                                                "13 >00401005  call foo\r\n"
                                                "14  0040100a  ret\r\n", false});
    report.Sections.push_back({"modules", ">> will be calculated soon", false});
    return report;
}

TEST(DetailsTabs, NamesFollowTheStacksAndSections)
{
    // All call-stack sections share one tab, named in the plural when there is more than one. Each
    // other section gets one short-named tab after "general".
    EXPECT_EQ(DetailsTabNames(SampleReport(1)),
              (std::vector<std::string>{"general", "call stack", "cpu regs", "disasm", "modules"}));
    EXPECT_EQ(DetailsTabNames(SampleReport(3))[1], "call stacks");
}

TEST(DetailsTabs, TabTextCountsSectionsAfterTheStacks)
{
    const TUiReport report = SampleReport(2);
    // Tab 0 lists the fields as name, tab, value, CRLF, and tab 1 joins the stacks, each headed by
    // ">> " and its name. With two stacks, tab 2 is Sections[2], the first other section. An index
    // past the last tab gives an empty text.
    EXPECT_EQ(DetailsTabText(report, 0), "date/time\t2026-12-13\r\nexception class\tEAccessViolation\r\n");
    EXPECT_EQ(DetailsTabText(report, 1).rfind(">> thread 0\r\n00401000", 0), 0u);
    EXPECT_NE(DetailsTabText(report, 1).find(">> thread 1\r\n"), std::string::npos);
    EXPECT_EQ(DetailsTabText(report, 2), report.Sections[2].Text);
    EXPECT_EQ(DetailsTabText(report, 4), ">> will be calculated soon");
    EXPECT_EQ(DetailsTabText(report, 9), "");
}

// The column finder: input lines, strict, the positions found.
TEST(DetailsColumns, FindTextColumnsTable)
{
    struct TCase
    {
        const char *Text;
        bool Strict;
        std::vector<int> Positions;
    } cases[] = {
        {"ab cd\r\nef gh\r\n", true, {2}},
        {"ab   cd\r\nef   gh\r\n", true, {4}},            // a run of blanks counts once, at its end
        {"ab cd\r\nefg h\r\n", true, {}},                 // the other line has no blank there
        {"a=1\r\nb=2\r\n", true, {1}},
        {"key: value\r\nabc: other\r\n", false, {4}},     // the blank after ": " (colon itself needs ": ")
        {"a|b|c\r\nd|e|f", true, {1, 3}},
        {"one line only", false, {3, 8}},
        {"one line only", true, {3, 8}},                  // strict needs two lines only when there are two
        {"ab cd\r\n>> a note that is long\r\nef gh", true, {2}},  // ">>" lines take no part
        {"ab cd\r\nef\r\n", true, {}},                    // strict: only one line goes on after it
        {"ab cd\r\nef\r\n", false, {2}},
    };
    // The text is passed as a copy because FindTextColumns rewrites its argument.
    for (const TCase &c : cases) {
        std::string text = c.Text;
        EXPECT_EQ(FindTextColumns(text, c.Strict), c.Positions) << c.Text;
    }
    // Each separator found is replaced in place by a tab.
    std::string text = "ab cd\r\nef gh";
    FindTextColumns(text, true);
    EXPECT_EQ(text, "ab\tcd\r\nef\tgh");
}

TEST(DetailsColumns, TemplatesAndRows)
{
    // A leading '^' right-aligns and is stripped, which leaves " rel." its blank. A leading blank,
    // as in " line", centres and is stripped. "function" has neither marker.
    const auto columns = SetDetailsColumns("^address|^ rel.| line|function");
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_EQ(columns[0].Title, "address");
    EXPECT_EQ(columns[0].Align, TDetailsAlign::Right);
    EXPECT_EQ(columns[1].Title, " rel.");
    EXPECT_EQ(columns[2].Title, "line");
    EXPECT_EQ(columns[2].Align, TDetailsAlign::Centre);
    // Split at position 3, "ab  cd" gives trimmed cells and the ">>" line becomes a note row. The
    // empty line is dropped, so four lines give three rows.
    const auto rows = SplitSectionRows("ab  cd\r\n>> note\r\n\r\nef  gh", {3});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Cells, (std::vector<std::string>{"ab", "cd"}));
    EXPECT_TRUE(rows[1].IsNote);
    // SplitReportLines gives (start, length) pairs and accepts CRLF, LF and CR endings alike. "b"
    // starts at 3, after the two-byte CRLF; "c" starts at 5 and "d" at 7.
    EXPECT_EQ(SplitReportLines("a\r\nb\nc\rd"), (std::vector<std::pair<size_t, size_t>>{{0, 1}, {3, 1}, {5, 1}, {7, 1}}));
}

TEST(DetailsPages, CallStackColumnsOnlyWhereRowsHaveValues)
{
    TUiReport report;
    report.Sections = {{"main", "00401000 voxtrail main.cpp 12 main\r\n00402000 libc.so ??? 0 start\r\n", true},
                       {"worker", "00403000 voxtrail work.cpp 40 Run\r\n", true}};
    // Tab 1 holds both stacks. Each section gives a thread row followed by its frame rows, so two
    // threads and three frames make five rows.
    TDetailsPage page = BuildDetailsPage(report, 1);
    ASSERT_TRUE(page.IsTable);
    std::vector<std::string> titles;
    for (const auto &c : page.Columns)
        titles.push_back(c.Title);
    // No relative addresses or lines: no "rel." columns.
    EXPECT_EQ(titles, (std::vector<std::string>{"address", "module", "unit", "line", "function"}));
    ASSERT_EQ(page.Rows.size(), 5u);
    EXPECT_TRUE(page.Rows[0].IsThread);
    EXPECT_EQ(page.Rows[1].Cells, (std::vector<std::string>{"00401000", "voxtrail", "main.cpp", "12", "main"}));

    // Once a frame has a relative address and a line offset, both " rel." columns appear, seven
    // columns in all, the first right after the address.
    report.Sections[0].Text = "00401000 +10 voxtrail main.cpp 12 +2 main\r\n";
    page = BuildDetailsPage(report, 1);
    EXPECT_EQ(page.Columns.size(), 7u);
    EXPECT_EQ(page.Columns[1].Title, " rel.");
}

TEST(DetailsPages, PlaceholderIsPlainUntilTheSectionIsThere)
{
    TUiReport report = SampleReport(1);
    // Tab 4 is the modules section; while it holds only the ">>" placeholder, the page is plain
    // text.
    TDetailsPage page = BuildDetailsPage(report, 4);
    EXPECT_FALSE(page.IsTable);
    EXPECT_EQ(page.Text, ">> will be calculated soon");
    report.Sections.back().Text = "00400000  voxtrail  1.0  /usr/bin/voxtrail\r\n"
                                  "7f000000  libc.so   2.36 /lib/libc.so\r\n";
    // With real lines, the same tab becomes a four-column table headed "handle", and the last cell
    // keeps the whole path.
    page = BuildDetailsPage(report, 4);
    ASSERT_TRUE(page.IsTable);
    ASSERT_EQ(page.Columns.size(), 4u);
    EXPECT_EQ(page.Columns[0].Title, "handle");
    EXPECT_EQ(page.Rows[1].Cells.back(), "/lib/libc.so");
}

TEST(DetailsPages, DisassemblyMarksTheCrashLineAndSplitsComments)
{
    // Tab 3 is the disassembly. Only the ">" row takes the crash colour, and a "; " comment
    // becomes the row's last cell.
    const TDetailsPage page = BuildDetailsPage(SampleReport(1), 3);
    ASSERT_TRUE(page.IsTable);
    ASSERT_EQ(page.Rows.size(), 3u);
    EXPECT_EQ(page.Rows[0].Colour, 0u);
    EXPECT_EQ(page.Rows[1].Colour, kDetailsCrashLineColour);
    EXPECT_EQ(page.Rows[0].Cells.back(), "; load");
    EXPECT_EQ(page.Columns.size(), 4u);
}

TEST(DetailsPages, CellColours)
{
    TDetailsRow row;
    // Odd columns stay white and even ones are shaded, with column 2 of 3 shaded differently from
    // column 0. A single column stays white, true as the last argument subtracts 0x101010, and the
    // crash colour covers every cell.
    EXPECT_EQ(DetailsCellColour(row, 0, 3, false), kDetailsEvenColour0);
    EXPECT_EQ(DetailsCellColour(row, 1, 3, false), 0xFFFFFFu);
    EXPECT_EQ(DetailsCellColour(row, 2, 3, false), kDetailsEvenColour2);
    EXPECT_EQ(DetailsCellColour(row, 4, 5, false), kDetailsEvenColour0);
    EXPECT_EQ(DetailsCellColour(row, 0, 1, false), 0xFFFFFFu);
    EXPECT_EQ(DetailsCellColour(row, 0, 3, true), kDetailsEvenColour0 - 0x101010);
    row.Colour = kDetailsCrashLineColour;
    EXPECT_EQ(DetailsCellColour(row, 1, 3, false), kDetailsCrashLineColour);
}

} // namespace
