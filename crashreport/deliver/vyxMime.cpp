/*
 * Builds the bug-report mail as MIME text and hands it to a sink piece by piece, stopping as soon
 * as the sink refuses one. WriteMimeMessage writes the headers with EncodeHeaderWords,
 * MailDateText and MailMessageId. It then opens every attachment before choosing between a plain
 * and a multipart message, writes the text part, and streams each opened file through
 * WriteAttachment. Progress advances one step per attachment and is given thousandths of that
 * file's bytes. TFileCloser objects own the opened descriptors and close them when
 * WriteMimeMessage returns.
 */
#include "crashreport/deliver/vyxMime.h"

#include "crashreport/support/vyxCrypt.h"
#include "crashreport/report/vyxFields.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx {

namespace {

bool IsPlainHeaderByte(unsigned char C)
{
    // std::isalnum may accept bytes above 0x7F in some locales; the range check keeps every such
    // byte escaped.
    return std::isalnum(C) && C < 0x80;
}

// Bytes of the UTF-8 character starting with Lead (1 for a stray continuation byte).
size_t Utf8Length(unsigned char Lead)
{
    // For example, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4, while 0xF8 and above give 1, as
    // ASCII and continuation bytes do.
    if (Lead >= 0xF0 && Lead < 0xF8)
        return 4;
    if (Lead >= 0xE0)
        return Lead < 0xF0 ? 3 : 1;
    if (Lead >= 0xC0)
        return 2;
    return 1;
}

std::string HexByte(unsigned char C)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // For C = 0xE9 the high nibble 14 picks 'E' and the low nibble 9 picks '9', giving "=E9".
    return {'=', kDigits[C >> 4], kDigits[C & 15]};
}

std::string JoinAddresses(const std::vector<std::string> &List)
{
    std::string out;
    // The separator goes only between entries, so an empty list gives an empty string.
    for (const std::string &a : List)
        out += (out.empty() ? "" : ", ") + BracketAddress(a, true);
    return out;
}

class TFileCloser
{
public:
    explicit TFileCloser(int Fd) : FFd(Fd) {}
    ~TFileCloser()
    {
        if (FFd >= 0)
            close(FFd);
    }
    int Fd() const { return FFd; }

private:
    int FFd;
};

// One base64 part; 57 bytes make one 76-character line.
bool WriteAttachment(const TMailAttachment &Att, int Fd, std::string_view LineEnd, const TMimeSink &Sink,
                     ISendProgress *Progress)
{
    struct stat st{};
    // A size of 0 after a failed fstat turns off progress below, which also keeps it from dividing
    // by zero.
    const uint64_t size = fstat(Fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Each name byte is lower-cased before the comparison, so "Shot.PNG" is also sent as
    // image/png.
    const bool png = Att.SendAs.size() >= 4 &&
                     std::equal(Att.SendAs.end() - 4, Att.SendAs.end(), ".png",
                                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    std::string head;
    head += "--" + std::string(kMimeBoundary) + std::string(LineEnd);
    head += "Content-Type: " + std::string(png ? "image/png" : "application/octet-stream") + "; name=\"" +
            Att.SendAs + "\"" + std::string(LineEnd);
    head += "Content-Transfer-Encoding: base64" + std::string(LineEnd);
    head += "Content-Disposition: attachment; filename=\"" + Att.SendAs + "\"" + std::string(LineEnd);
    head += LineEnd;
    if (!Sink(head))
        return false;
    // 256 lines of 57 bytes fill 14592 bytes, a multiple of 3, so only the last chunk can end in a
    // short or padded line.
    constexpr size_t kLine = 57, kLinesPerRead = 256;
    char buffer[kLine * kLinesPerRead];
    uint64_t sent = 0;
    for (;;) {
        size_t filled = 0;
        // read may return fewer bytes than asked, so reading repeats until the buffer is full or
        // end of file.
        while (filled < sizeof buffer) {
            const ssize_t n = read(Fd, buffer + filled, sizeof buffer - filled);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            filled += static_cast<size_t>(n);
        }
        if (filled == 0)
            break;
        std::string lines;
        for (size_t at = 0; at < filled; at += kLine)
            lines += Base64EncodeBuf(buffer + at, std::min(kLine, filled - at)) + std::string(LineEnd);
        if (!Sink(lines))
            return false;
        sent += filled;
        if (size)
            ProgressSetPosition(Progress, static_cast<int>(std::min<uint64_t>(1000, sent * 1000 / size)));
        // A partly filled buffer means end of file was reached, so no further read is needed.
        if (filled < sizeof buffer)
            break;
    }
    // The empty line ends the part before the next delimiter.
    return Sink(LineEnd);
}

} // namespace

std::string EncodeHeaderWords(std::string_view Text, std::string_view LineEnd)
{
    constexpr std::string_view kOpen = "=?UTF-8?Q?", kClose = "?=";
    // 75 - 10 - 2 leaves 63 encoded characters for each word.
    constexpr size_t kRoom = 75 - kOpen.size() - kClose.size();
    std::string out, word;
    auto flush = [&] {
        if (!out.empty())
            out += std::string(LineEnd) + " ";
        out += std::string(kOpen) + word + std::string(kClose);
        word.clear();
    };
    for (size_t i = 0; i < Text.size();) {
        // The min keeps a character cut off at the end of Text from reading past it.
        const size_t len = std::min(Utf8Length(static_cast<unsigned char>(Text[i])), Text.size() - i);
        std::string piece;
        for (size_t k = 0; k < len; ++k) {
            const auto c = static_cast<unsigned char>(Text[i + k]);
            piece += IsPlainHeaderByte(c) ? std::string(1, static_cast<char>(c)) : HexByte(c);
        }
        // A whole character's escapes (at most 12 characters) move to a new word, so no character
        // is split.
        if (word.size() + piece.size() > kRoom)
            flush();
        word += piece;
        i += len;
    }
    // An empty Text still yields one empty word, so the header keeps a value.
    if (!word.empty() || out.empty())
        flush();
    return out;
}

std::string MailDateText(std::time_t Time)
{
    std::tm t{};
    gmtime_r(&Time, &t);
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The modulo keeps both table indexes in range whatever gmtime_r left in t.
    snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d +0000", kDays[t.tm_wday % 7], t.tm_mday,
             kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string MailMessageId()
{
    // The counter tells apart ids made at the same clock reading in one process, and the pid tells
    // processes apart.
    static std::atomic<unsigned> counter{0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char text[96];
    snprintf(text, sizeof text, "<%llx.%x.%x@vyxExcept>", static_cast<unsigned long long>(ns),
             static_cast<unsigned>(getpid()), counter.fetch_add(1));
    return text;
}

std::string NormaliseLineEnds(std::string_view Text, std::string_view LineEnd)
{
    std::string out;
    // The extra thirty-second leaves room for lone LFs growing into CR LF.
    out.reserve(Text.size() + Text.size() / 32);
    for (size_t i = 0; i < Text.size(); ++i) {
        // For example, "a\r\nb\rc\n" with "\r\n" becomes "a\r\nb\r\nc\r\n": each pair counts as
        // one line end.
        if (Text[i] == '\r') {
            if (i + 1 < Text.size() && Text[i + 1] == '\n')
                ++i;
            out += LineEnd;
        } else if (Text[i] == '\n') {
            out += LineEnd;
        } else {
            out += Text[i];
        }
    }
    return out;
}

std::string BareAddress(std::string_view Address)
{
    // "Name <a@x>" gives "a@x"; with no '>', everything after '<' is kept.
    const size_t open = Address.find('<');
    if (open != std::string_view::npos) {
        Address.remove_prefix(open + 1);
        Address = Address.substr(0, Address.find('>'));
    }
    while (!Address.empty() && std::isspace(static_cast<unsigned char>(Address.front())))
        Address.remove_prefix(1);
    while (!Address.empty() && std::isspace(static_cast<unsigned char>(Address.back())))
        Address.remove_suffix(1);
    return std::string(Address);
}

bool WriteMimeMessage(const TMailMessage &Mail, std::string_view LineEnd, const TMimeSink &Sink,
                      ISendProgress *Progress)
{
    const std::string eol(LineEnd);
    std::string head;
    // The To line is written even when Recipients is empty.
    head += "To: " + JoinAddresses(Mail.Recipients) + eol;
    if (!Mail.Sender.empty())
        head += "From: " + BracketAddress(Mail.Sender, true) + eol;
    head += "Subject: " + EncodeHeaderWords(Mail.Subject, LineEnd) + eol;
    head += "Date: " + MailDateText(std::time(nullptr)) + eol;
    head += "Message-ID: " + MailMessageId() + eol;
    head += "MIME-Version: 1.0" + eol;

    // Files that cannot be opened are left out before the header says "multipart".
    std::vector<std::pair<const TMailAttachment *, int>> files;
    for (const TMailAttachment &a : Mail.Attachments) {
        const int fd = open(a.File.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            files.emplace_back(&a, fd);
    }
    // The reserve stops reallocation; TFileCloser has no move constructor, so a copied closer
    // would close the same descriptor twice.
    std::vector<TFileCloser> closers;
    closers.reserve(files.size());
    for (const auto &f : files)
        closers.emplace_back(f.second);

    const std::string textHead = "Content-Type: text/plain; charset=\"utf-8\"" + eol +
                                 "Content-Transfer-Encoding: 8bit" + eol;
    const std::string body = NormaliseLineEnds(Mail.Body, LineEnd) + eol;
    // With no openable attachment, the mail is a single text part with no boundary.
    if (files.empty())
        return Sink(head + textHead + eol + body);

    const std::string delimiter = "--" + std::string(kMimeBoundary);
    head += "Content-Type: multipart/mixed; boundary=\"" + std::string(kMimeBoundary) + "\"" + eol + eol;
    head += "This is a multi-part message in MIME format." + eol + eol;
    // The first delimiter opens the text part, which follows the preamble.
    head += delimiter + eol + textHead + eol + body;
    if (!Sink(head))
        return false;
    // An attachment that fails stops the writing and returns false, so no closing delimiter is
    // sent.
    for (const auto &[att, fd] : files) {
        ProgressNextStep(Progress);
        if (!WriteAttachment(*att, fd, LineEnd, Sink, Progress))
            return false;
    }
    // The delimiter with a trailing "--" closes the multipart body.
    return Sink(delimiter + "--" + eol);
}

} // namespace vyx
