/*
 * Builds the details view's pages from a crash report without any window code. DetailsTabText
 * gathers a tab's text: the header fields, every stack section joined under ">>" thread lines, or
 * one further section. BuildDetailsPage then runs a formatter for that tab to turn the text into
 * columns and rows. For column layouts, FindTextColumns finds character positions that line up
 * across the lines, and SplitSectionRows cuts each line at those positions. FoldCells and the
 * final resize then make every ordinary row match the column count. When no positions are found,
 * Columns stays empty and the page shows as plain text.
 */
#include "crashreport/report/vyxDetailsText.h"

#include <algorithm>
#include <cctype>

namespace vyx {

namespace {

// Background for odd columns, and for every column of a one-column page.
constexpr uint32_t kWhite = 0xFFFFFF;

bool StartsWith(std::string_view Text, std::string_view Prefix)
{
    // substr clamps to the text's length, so text shorter than Prefix compares unequal instead of
    // throwing.
    return Text.substr(0, Prefix.size()) == Prefix;
}

// Strips only blanks and tabs; CR and LF are already removed by the line splitter.
std::string Trim(std::string_view Text)
{
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
        Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t'))
        Text.remove_suffix(1);
    return std::string(Text);
}

// The views point into Text, so Text must outlive the returned vector; line terminators are not
// included.
std::vector<std::string_view> Lines(std::string_view Text)
{
    std::vector<std::string_view> lines;
    for (const auto &[start, length] : SplitReportLines(Text))
        lines.push_back(Text.substr(start, length));
    return lines;
}

bool IsNoteLine(std::string_view Line)
{
    return StartsWith(Line, ">>");
}

// A line with n tabs gives n + 1 trimmed cells; adjacent tabs give an empty cell, and a line
// without tabs gives one cell.
std::vector<std::string> SplitAtTabs(std::string_view Line)
{
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        const size_t tab = Line.find('\t', start);
        cells.push_back(Trim(Line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
        if (tab == std::string_view::npos)
            return cells;
        start = tab + 1;
    }
}

// Rows cut into exactly Count cells: the last cell takes what is left over.
void FoldCells(std::vector<TDetailsRow> &Rows, size_t Count)
{
    // Note and thread rows keep their single cell. Example with Count 3: {"a","b","c","d"} becomes
    // {"a","b","c d"}; a row with too few cells is padded with empty cells by the resize.
    for (TDetailsRow &row : Rows) {
        if (row.IsNote || row.IsThread)
            continue;
        while (row.Cells.size() > Count) {
            std::string last = row.Cells.back();
            row.Cells.pop_back();
            // An empty surplus cell is dropped, and no blank is inserted when the cell it joins is
            // empty.
            if (!last.empty())
                row.Cells.back() += (row.Cells.back().empty() ? "" : " ") + last;
        }
        row.Cells.resize(Count);
    }
}

bool IsDecimal(std::string_view Token)
{
    // The empty token is not a number, so an empty token never fills the line column.
    return !Token.empty() && std::all_of(Token.begin(), Token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<hex> [+off] module unit [line] [+rel] name" into its seven cells.
std::vector<std::string> SplitStackLine(std::string_view Line)
{
    // Tokens are split at blanks; runs of blanks produce no empty tokens.
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < Line.size()) {
        while (pos < Line.size() && Line[pos] == ' ')
            ++pos;
        const size_t end = Line.find(' ', pos);
        if (pos < Line.size())
            tokens.emplace_back(Line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        pos = end == std::string_view::npos ? Line.size() : end;
    }
    // Cells: 0 address, 1 +offset, 2 module, 3 unit, 4 line, 5 +rel, 6 function.
    std::vector<std::string> cells(7);
    size_t t = 0;
    auto take = [&](int Cell) {
        if (t < tokens.size())
            cells[Cell] = tokens[t++];
    };
    take(0);
    if (t < tokens.size() && StartsWith(tokens[t], "+"))
        take(1);
    // What is left: module unit [line] [+rel] function...; an unresolved address keeps one name.
    const size_t left = tokens.size() - t;
    // Example: "00401000 +12 app main 42 +3 Run" fills all seven cells. "00401000 kernel32" has
    // only one token left, so "kernel32" goes into the function cell.
    if (left >= 3) {
        take(2);
        take(3);
        if (t < tokens.size() && IsDecimal(tokens[t]))
            take(4);
        if (t < tokens.size() && StartsWith(tokens[t], "+"))
            take(5);
    }
    // Everything not taken, including blanks inside a name, is joined into the function cell.
    for (; t < tokens.size(); ++t)
        cells[6] += (cells[6].empty() ? "" : " ") + tokens[t];
    return cells;
}

void FormatHeader(const TUiReport &Report, TDetailsPage &Page)
{
    // A two-column table of name and value, with one row per header field in report order.
    Page.Columns = SetDetailsColumns("description|value");
    for (const auto &[name, value] : Report.Fields)
        Page.Rows.push_back({{name, value}, 0, false, false});
}

void FormatStacks(TDetailsPage &Page)
{
    Page.FixedFont = true;
    // Built once and indexed by the seven cell numbers of SplitStackLine.
    static const std::vector<TDetailsColumn> all = SetDetailsColumns("^address|^ rel.|module|unit| line| rel.|function");
    std::vector<TDetailsRow> rows;
    for (std::string_view line : Lines(Page.Text)) {
        if (line.empty())
            continue;
        if (IsNoteLine(line))
            rows.push_back({{std::string(line)}, 0, true, false});
        else
            rows.push_back({SplitStackLine(line), 0, false, false});
    }
    // A column only where a row has a value for it.
    std::vector<int> used;
    // Example: if no frame has a line number, the " line" column is left out, and each row keeps
    // only the cells of the used columns, in order.
    for (int c = 0; c < 7; ++c)
        if (std::any_of(rows.begin(), rows.end(),
                        [&](const TDetailsRow &r) { return !r.IsThread && !r.Cells[c].empty(); }))
            used.push_back(c);
    for (int c : used)
        Page.Columns.push_back(all[c]);
    for (TDetailsRow &row : rows) {
        if (!row.IsThread) {
            std::vector<std::string> cells;
            for (int c : used)
                cells.push_back(row.Cells[c]);
            row.Cells = std::move(cells);
        }
        Page.Rows.push_back(std::move(row));
    }
}

// Columns found in the text, under the template's titles (or none).
void FormatColumns(TDetailsPage &Page, std::string_view Template, bool Strict)
{
    // Works on a copy because FindTextColumns rewrites boundary characters into tabs;
    // SplitSectionRows reapplies the positions to the unchanged Page.Text.
    std::string text = Page.Text;
    const std::vector<int> positions = FindTextColumns(text, Strict);
    if (positions.empty())
        return;
    Page.Rows = SplitSectionRows(Page.Text, positions);
    // Without a template, n boundaries give n + 1 untitled columns. With one, the template fixes
    // the count and FoldCells merges extra cells into the last column.
    if (Template.empty()) {
        Page.Columns.assign(positions.size() + 1, TDetailsColumn{});
    } else {
        Page.Columns = SetDetailsColumns(Template);
        FoldCells(Page.Rows, Page.Columns.size());
    }
}

void FormatDisassembly(TDetailsPage &Page)
{
    Page.FixedFont = true;
    Page.Columns = SetDetailsColumns("line|address|asm code|comments");
    std::string code;
    std::vector<std::string> comments;
    // Comments are split off at the first ';' before column finding so their free text cannot
    // break the column layout. The code part of each line goes into one text, and the comment
    // parts are kept by line index.
    for (std::string_view line : Lines(Page.Text)) {
        std::string l(line);
        // A "; --" separator line is no comment.
        if (StartsWith(Trim(l), "; --"))
            l.replace(l.find("; --"), 4, "# --");
        const size_t semi = l.find(';');
        comments.push_back(semi == std::string::npos ? std::string() : l.substr(semi));
        code += (semi == std::string::npos ? l : l.substr(0, semi)) + "\n";
    }
    std::string found = code;
    const std::vector<int> positions = FindTextColumns(found, false);
    Page.Rows = SplitSectionRows(code, positions);
    FoldCells(Page.Rows, 3);
    for (size_t i = 0; i < Page.Rows.size(); ++i) {
        TDetailsRow &row = Page.Rows[i];
        if (row.IsNote)
            continue;
        for (std::string &cell : row.Cells)
            if (StartsWith(cell, "# --"))
                cell.replace(0, 4, "; --");
        // The comment cell becomes the fourth column, after FoldCells has cut the code to three.
        row.Cells.push_back(i < comments.size() ? comments[i] : std::string());
        // A '>' in any cell colours the whole row with the crash line colour.
        if (std::any_of(row.Cells.begin(), row.Cells.end(), [](const std::string &c) { return c.find('>') != std::string::npos; }))
            row.Colour = kDetailsCrashLineColour;
    }
}

// Sections not listed here get an empty template. BuildDetailsPage uses that for untitled columns
// and strict column finding.
std::string_view TemplateOf(std::string_view Section)
{
    if (Section == "cpu registers")
        return "reg.|content";
    if (Section == "stack dump")
        return "address|data - hexadecimal|data - chars";
    if (Section == "modules")
        return "^handle|file name| version|path";
    if (Section == "processes")
        return "^id|file name|priority|path";
    return {};
}

int StackCount(const TUiReport &Report)
{
    return static_cast<int>(std::count_if(Report.Sections.begin(), Report.Sections.end(),
                                          [](const TUiReportSection &s) { return s.IsStack; }));
}

// Index counts only non-stack sections, so Index 1 is the second non-stack section however the
// stacks are interleaved; a negative or too large Index gives null.
const TUiReportSection *FurtherSection(const TUiReport &Report, int Index)
{
    for (const TUiReportSection &section : Report.Sections)
        if (!section.IsStack && Index-- == 0)
            return &section;
    return nullptr;
}

} // namespace

// Example: column 4 of a five-column row without a row colour gives kDetailsEvenColour0, column 2
// gives kDetailsEvenColour2, and column 3 gives white. Selection subtracts 0x10 from each channel,
// so white becomes 0xEFEFEF.
uint32_t DetailsCellColour(const TDetailsRow &Row, int Column, int ColumnCount, bool Selected)
{
    uint32_t colour = kWhite;
    if (Row.Colour)
        colour = Row.Colour;
    else if (ColumnCount > 1 && Column % 2 == 0)
        colour = Column % 4 == 0 ? kDetailsEvenColour0 : kDetailsEvenColour2;
    return Selected ? colour - kDetailsSelectedShift : colour;
}

std::vector<std::string> DetailsTabNames(const TUiReport &Report)
{
    // The first two tabs are always present, even without stack sections. Tab 2 + i shows the i-th
    // non-stack section, matching FurtherSection.
    std::vector<std::string> names = {"general", StackCount(Report) > 1 ? "call stacks" : "call stack"};
    for (const TUiReportSection &section : Report.Sections) {
        if (section.IsStack)
            continue;
        if (section.Name == "cpu registers")
            names.push_back("cpu regs");
        else if (section.Name == "disassembling")
            names.push_back("disasm");
        else
            names.push_back(section.Name);
    }
    return names;
}

std::string DetailsTabText(const TUiReport &Report, int Tab)
{
    std::string text;
    // Tabs beyond the sections give empty text.
    if (Tab == 0) {
        for (const auto &[name, value] : Report.Fields)
            text += name + "\t" + value + "\r\n";
    } else if (Tab == 1) {
        for (const TUiReportSection &section : Report.Sections)
            if (section.IsStack)
                text += ">> " + section.Name + "\r\n" + section.Text + (section.Text.empty() || section.Text.back() == '\n' ? "" : "\r\n");
    } else if (const TUiReportSection *section = FurtherSection(Report, Tab - 2)) {
        text = section->Text;
    }
    return text;
}

// CR LF counts as one line end, and a final line end adds no empty line. Example: "a\r\nb\n\nc"
// gives (0,1), (3,1), (5,0), (6,1).
std::vector<std::pair<size_t, size_t>> SplitReportLines(std::string_view Text)
{
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n')
            continue;
        lines.emplace_back(start, i - start);
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < Text.size())
        lines.emplace_back(start, Text.size() - start);
    return lines;
}

std::vector<int> FindTextColumns(std::string &Text, bool Strict)
{
    std::vector<std::pair<size_t, size_t>> lines;
    for (const auto &line : SplitReportLines(Text))
        if (!IsNoteLine(std::string_view(Text).substr(line.first, line.second)))
            lines.push_back(line);
    std::vector<int> positions;
    if (lines.empty())
        return positions;
    // Candidates come only from the longest line; lines too short to reach a position are not
    // checked there.
    const auto longest = *std::max_element(lines.begin(), lines.end(),
                                           [](const auto &a, const auto &b) { return a.second < b.second; });
    auto at = [&](const std::pair<size_t, size_t> &Line, size_t Pos) { return Text[Line.first + Pos]; };
    // The first and last characters of the longest line are never boundaries.
    for (size_t pos = 1; pos + 1 < longest.second; ++pos) {
        const char c = at(longest, pos);
        // A ':' counts only when a blank follows it, in the longest line and in every other line.
        bool boundary = c == ' ' || c == '=' || c == '|' || (c == ':' && at(longest, pos + 1) == ' ');
        int goOn = 0;
        for (const auto &line : lines) {
            if (!boundary || line.second <= pos)
                continue;
            if (at(line, pos) != c || (c == ':' && (line.second <= pos + 1 || at(line, pos + 1) != ' ')))
                boundary = false;
            else if (line.second > pos + 1 && at(line, pos + 1) != ' ')
                ++goOn;
        }
        // The last blank of a run is the boundary; in strict mode two lines must go on.
        if (boundary && goOn >= ((Strict && lines.size() > 1) ? 2 : 1))
            positions.push_back(static_cast<int>(pos));
    }
    // Each boundary character becomes a tab in every line long enough to reach it; the caller's
    // Text is changed.
    for (const auto &line : lines)
        for (int pos : positions)
            if (static_cast<size_t>(pos) < line.second)
                Text[line.first + pos] = '\t';
    return positions;
}

// Example: "^address| line|function" gives Right "address", Centre "line" and Left "function".
// Only one leading mark is removed, and an empty template gives one untitled column.
std::vector<TDetailsColumn> SetDetailsColumns(std::string_view Template)
{
    std::vector<TDetailsColumn> columns;
    size_t start = 0;
    for (;;) {
        const size_t bar = Template.find('|', start);
        std::string_view title = Template.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        TDetailsColumn column;
        if (StartsWith(title, "^")) {
            column.Align = TDetailsAlign::Right;
            title.remove_prefix(1);
        } else if (StartsWith(title, " ")) {
            column.Align = TDetailsAlign::Centre;
            title.remove_prefix(1);
        }
        column.Title = std::string(title);
        columns.push_back(column);
        if (bar == std::string_view::npos)
            return columns;
        start = bar + 1;
    }
}

// Empty lines produce no row. Positions beyond a line's end are skipped, and the boundary
// characters vanish when the cells are trimmed.
std::vector<TDetailsRow> SplitSectionRows(std::string_view Text, const std::vector<int> &Positions)
{
    std::vector<TDetailsRow> rows;
    for (std::string_view line : Lines(Text)) {
        if (line.empty())
            continue;
        TDetailsRow row;
        if (IsNoteLine(line)) {
            row.IsNote = true;
            row.Cells = {std::string(line)};
        } else {
            std::string cut(line);
            for (int pos : Positions)
                if (static_cast<size_t>(pos) < cut.size())
                    cut[pos] = '\t';
            row.Cells = SplitAtTabs(cut);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Entry point of the details view: it builds a whole page for one tab from the report.
TDetailsPage BuildDetailsPage(const TUiReport &Report, int Tab)
{
    TDetailsPage page;
    page.Tab = Tab;
    page.Text = DetailsTabText(Report, Tab);
    if (Tab == 0) {
        FormatHeader(Report, page);
    } else if (Tab == 1) {
        FormatStacks(page);
    } else if (const TUiReportSection *section = FurtherSection(Report, Tab - 2)) {
        // Not yet calculated, or failed: a note, not the section's own layout.
        const bool pending = StartsWith(page.Text, ">> will be") || StartsWith(page.Text, ">> internal");
        // A pending or failed section is laid out with strict, untitled columns, whatever its
        // section name.
        if (pending)
            FormatColumns(page, {}, true);
        else if (section->Name == "disassembling")
            FormatDisassembly(page);
        else
            FormatColumns(page, TemplateOf(section->Name), TemplateOf(section->Name).empty());
        // All further sections except "modules" use the fixed font.
        page.FixedFont = page.FixedFont || section->Name != "modules";
    }
    // A page with no columns or no rows is shown as text.
    page.IsTable = !page.Columns.empty() && !page.Rows.empty();
    // Pads or cuts each ordinary row to the column count, so a cell index below Columns.size() is
    // valid for every such row.
    for (TDetailsRow &row : page.Rows)
        if (!row.IsNote && !row.IsThread)
            row.Cells.resize(page.Columns.size());
    return page;
}

} // namespace vyx
