#pragma once
// The bug-report mail as MIME text: one writer for the SMTP client and for the pipe into a
// local sendmail, so both deliver the same message. The body is UTF-8 text; attachments are
// streamed from their files as base64 lines, never read whole into memory.

#include "crashreport/deliver/vyxSendProgress.h"

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

struct TMailAttachment
{
    std::string File;   // path on disk
    std::string SendAs; // file name the recipient sees
};

struct TMailMessage
{
    std::string Sender;                  // "a@x" or "Name <a@x>"
    std::vector<std::string> Recipients; // each "a@x" or "Name <a@x>"
    std::string Subject, Body;
    std::vector<TMailAttachment> Attachments;
};

// The delimiter of the parts; the underscore cannot occur in base64 text.
inline constexpr std::string_view kMimeBoundary = "bugreport_multipart_boundary";

// Takes the next piece of the message; false stops the writer.
using TMimeSink = std::function<bool(std::string_view)>;

// Writes the whole message, every line ended by LineEnd ("\r\n" on the wire, "\n" into a
// sendmail pipe). Attachments whose file cannot be opened are left out. Progress (may be null)
// steps once per attachment and is told the thousandths sent. False when the sink refused or a
// file could not be read to its end.
bool WriteMimeMessage(const TMailMessage &Mail, std::string_view LineEnd, const TMimeSink &Sink,
                      ISendProgress *Progress = nullptr);

// "=?UTF-8?Q?...?=" words of at most 75 characters, every byte other than a letter or a digit
// written as "=XX", a character's bytes never split between words; words are joined by LineEnd
// and a blank (a folded header line).
std::string EncodeHeaderWords(std::string_view Text, std::string_view LineEnd = "\r\n");
// RFC 5322 date of Time in UTC: "Sun, 13 Dec 2026 02:08:53 +0000".
std::string MailDateText(std::time_t Time);
// "<...@vyxExcept>", different on every call.
std::string MailMessageId();
// Body text with every line end (CR LF, LF or a lone CR) made LineEnd.
std::string NormaliseLineEnds(std::string_view Text, std::string_view LineEnd);
// The address part of "Name <a@x>" (or the whole text without "<"), trimmed.
std::string BareAddress(std::string_view Address);

} // namespace vyx
