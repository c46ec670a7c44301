/*
 * Prints a bug report through Qt. It asks first with the print dialog or a given TPrintAsk. It
 * then draws the report's CR LF lines in 8 point monospace on the full page, measured in device
 * pixels, wraps long lines at any character, and starts a new page when the next line would pass
 * the bottom margin.
 */
#include "vyxPrintReport.h"

#include <QFont>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QStringList>

namespace vyx {

namespace {

QFont ReportFont()
{
    QFont font(QStringLiteral("Monospace"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPointSizeF(8);
    return font;
}

} // namespace

bool AskPrintDialog(QPrinter &Printer)
{
    QPrintDialog dialog(&Printer);
    // Turns off selection, page range, current page and printing to a file; PrintBugReport prints
    // the whole report each time.
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
    return dialog.exec() == QDialog::Accepted;
}

bool PrintBugReport(const std::string &Report, const std::string &DocumentName, QPrinter &Printer,
                    const TPrintAsk &Ask)
{
    if (!(Ask ? Ask(Printer) : AskPrintDialog(Printer)))
        return false;
    Printer.setDocName(QString::fromStdString(DocumentName));
    Printer.setFullPage(true); // the margins count from the paper's edges
    QPainter painter;
    if (!painter.begin(&Printer))
        return false;
    painter.setFont(ReportFont());
    const QRectF paper = Printer.paperRect(QPrinter::DevicePixel);
    // Device pixels per centimetre. At 600 dpi that is about 236.2, so the left margin is about
    // 472 pixels and the top margin about 236.
    const qreal cm = Printer.resolution() / 2.54;
    const qreal top = cm, left = 2 * cm, bottom = paper.height() - 2 * cm;
    const qreal width = paper.width() - left - cm;
    constexpr int kFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere;
    qreal y = top;
    const QStringList lines = QString::fromUtf8(Report.data(), static_cast<qsizetype>(Report.size()))
                                  .split(QStringLiteral("\r\n"));
    for (QString line : lines) {
        if (line.isEmpty())
            line = QStringLiteral(" ");
        const QRectF bounds = painter.boundingRect(QRectF(left, 0, width, bottom), kFlags, line);
        // The y > top check draws a line taller than the page on the page where it starts, instead
        // of starting new pages for it again and again.
        if (y + bounds.height() > bottom && y > top) {
            Printer.newPage();
            y = top;
        }
        painter.drawText(QRectF(left, y, width, bounds.height()), kFlags, line);
        y += bounds.height();
    }
    // end() reports whether the printing finished without error, and that is the result.
    return painter.end();
}

} // namespace vyx
