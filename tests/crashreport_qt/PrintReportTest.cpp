// Printing a report into a PDF and counting its pages with pdfinfo.

#include "crashreport/qt/vyxPrintReport.h"
#include "support/RunCommand.h"

#include <gtest/gtest.h>

#include <QPageSize>
#include <QPrinter>
#include <QTemporaryDir>

#include <filesystem>

using namespace vyx;

namespace {

// Runs pdfinfo on the file and reads the integer after "Pages:"; the offset 6 skips exactly that
// label, and atoi skips the spaces before the number. It returns -1 when the label is absent, for
// example when no file was written, so page comparisons fail instead of matching.
int PdfPages(const QString &File)
{
    const auto info = testenv::RunCommand("pdfinfo '" + File.toStdString() + "'");
    const size_t at = info.Output.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.Output.c_str() + at + 6);
}

// Joins Count numbered lines with CRLF between them and none at the end, so Lines(2, "a") gives
// "a0\r\na1".
std::string Lines(int Count, const std::string &Text)
{
    std::string report;
    for (int i = 0; i < Count; ++i)
        report += (i ? "\r\n" : "") + Text + std::to_string(i);
    return report;
}

class PrintReportTest : public ::testing::Test
{
protected:
    // The fixture looks for pdfinfo at this one path only, because without it PdfPages could only
    // return -1.
    void SetUp() override
    {
        if (!std::filesystem::exists("/usr/bin/pdfinfo"))
            GTEST_SKIP() << "poppler-utils (pdfinfo) is not installed";
    }

    // Prints the report as a high-resolution A4 PDF into the test's own directory, with a dialog
    // callback that always accepts, and returns its page count.
    int Print(const std::string &Report, const QString &Name)
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setPageSize(QPageSize(QPageSize::A4));
        const QString file = FDir.filePath(Name);
        printer.setOutputFileName(file);
        // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(PrintBugReport(Report, "print bug report", printer, [](QPrinter &) { return true; }));
        return PdfPages(file);
    }

    // Each test gets a fresh temporary directory, so file names can repeat across tests.
    QTemporaryDir FDir;
};

TEST_F(PrintReportTest, PagesFollowTheLinesAndTheirWrapping)
{
    // 8 points a line on 26.7 cm of A4: about 80 lines a page.
    EXPECT_EQ(Print(Lines(200, "line "), "short.pdf"), 3);
    // Lines three times the page's width wrap onto three printed lines each.
    EXPECT_GE(Print(Lines(200, std::string(330, 'x')), "long.pdf"), 7);
    // Empty lines print as blank lines.
    std::string blanks;
    // 199 separators make 200 empty lines, the same count as the first case, so the same 3 pages.
    for (int i = 0; i < 199; ++i)
        blanks += "\r\n";
    EXPECT_EQ(Print(blanks, "blank.pdf"), 3);
}

TEST_F(PrintReportTest, CancelledDialogPrintsNothing)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(FDir.filePath(QStringLiteral("none.pdf")));
    // The callback declines, as a cancelled dialog would, so PrintBugReport must return false and
    // leave no file behind.
    EXPECT_FALSE(PrintBugReport("text", "print bug report", printer, [](QPrinter &) { return false; }));
    EXPECT_FALSE(QFile::exists(FDir.filePath(QStringLiteral("none.pdf"))));
}

} // namespace
