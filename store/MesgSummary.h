#pragma once
// The summary text of a message: a header block (From, To, Subject and Date, one labelled line
// each) and, after an empty line, the first body lines. The message list shows it as a row's
// caption and the preview panel builds the same text. It is built from a parsed message
// alone, with no widget, so any thread may build it.
#include <QString>
#include <QStringList>

#include <functional>

class TMimeMessage;

// Applied to a body's lines before they are summed up: the greeting filter and the
// advertisement cut, as the options say. An empty filter leaves the lines alone.
using TBodyLinesFilter = std::function<void(QStringList &Lines)>;

// "From: ..", "To: ..", "Subject: .." and "Date: .." joined by CR LF; the labels come from
// language section "MesgFields".
QString SummaryHeaderText(const QString &From, const QString &To, const QString &Subject, const QString &Date);

// The header block, then, when the body gives any: an empty line and the first five lines that
// are not blank, leading blanks removed, taken from the body lines after Filter and without
// leading junk lines. The body's last line is never taken. MaxLineChars above 0 cuts a longer
// line at a blank before that length (or at the length) and marks the cut with "…".
QString SummaryText(const QString &Header, QStringList BodyLines, const TBodyLinesFilter &Filter = {},
                    int MaxLineChars = 0);

// The summary of a parsed message. The body is its plain-text part, converted from the part's
// charset (the system's default charset when it names none); a message with HTML alone gives
// the header block alone. From, To and Subject are the raw headers decoded with the part's
// charset as fallback; Date is the message's date as date and time.
QString MesgSummaryText(const TMimeMessage &Msg, const TBodyLinesFilter &Filter = {}, int MaxLineChars = 0);

// The body lines of a message list row's caption are cut at this length: a paragraph is one
// line of a mail body, and a caption of five whole paragraphs per row would make a large
// folder's list hold a good part of its text.
constexpr int MesgListSummaryLineChars = 64;

// Splits text into lines at LF, dropping the CR of CR LF; a line break at the end of the text
// ends the last line and adds no empty one.
QStringList SplitBodyLines(const QString &Text);
