/*
 * Uploads a bug report as one multipart/form-data POST. SplitHttpServer and SplitProxy turn the
 * configured texts into host, port and path. HttpUploadBugReport opens each file and sums the
 * exact Content-Length before connecting, then sends the head and fields, each file part and the
 * closing delimiter; ReadResponse then reads the status. All progress steps are registered first
 * and advanced in the same order as the sends.
 */
#include "crashreport/deliver/vyxHttp.h"

#include "crashreport/support/vyxCrypt.h"
#include "crashreport/deliver/vyxMime.h"
#include "crashreport/deliver/vyxSpawn.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx {

namespace {

constexpr std::string_view kEol = "\r\n";

std::string StripScheme(const std::string &Text)
{
    const size_t scheme = Text.find("://");
    return scheme == std::string::npos ? Text : Text.substr(scheme + 3);
}

// "host:port" -> host and port (the port kept when none is named or it is not a number).
void SplitHostPort(std::string &Host, uint16_t &Port)
{
    const size_t colon = Host.rfind(':');
    // Text that contains ']' is left whole, so a bracketed IPv6 host keeps its colons.
    if (colon == std::string::npos || Host.find(']') != std::string::npos)
        return;
    const std::string digits = Host.substr(colon + 1);
    char *end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 10);
    // "h:8" gives host "h" and port 8. "h:x" and "h:" keep the configured port but still lose the
    // colon and what follows it.
    if (!digits.empty() && *end == 0 && value > 0 && value < 65536)
        Port = static_cast<uint16_t>(value);
    Host.erase(colon);
}

// One file to send. Fd is closed by the upload's guard, Size is the fstat size announced in
// Content-Length, and Head is the part's header.
struct TFilePart
{
    const THttpFile *File;
    int Fd;
    uint64_t Size;
    std::string Head;
};

std::string FieldPart(const THttpField &Field)
{
    // Each part begins with CRLF and the delimiter line; the CRLF belongs to the delimiter, so the
    // closing text only adds "--" after the boundary.
    return std::string(kEol) + "--" + std::string(kMimeBoundary) + std::string(kEol) +
           "Content-Disposition: form-data; name=\"" + Field.Name + "\"" + std::string(kEol) + std::string(kEol) +
           Field.Value;
}

std::string FileHead(const THttpFile &File)
{
    return std::string(kEol) + "--" + std::string(kMimeBoundary) + std::string(kEol) +
           "Content-Disposition: form-data; name=\"" + File.FieldName + "\"; filename=\"" + File.SendAs + "\"" +
           std::string(kEol) + "Content-Type: application/octet-stream" + std::string(kEol) + std::string(kEol);
}

// Sends the file's Size bytes; a file that shrank meanwhile fails (the length is announced).
bool SendFileBytes(TSocketConnection &Socket, const TFilePart &Part, ISendProgress *Progress)
{
    char buffer[65536];
    uint64_t sent = 0;
    while (sent < Part.Size) {
        // Reads never go past the announced Size, so a file that grew after fstat is cut at Size.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, Part.Size - sent));
        const ssize_t n = read(Part.Fd, buffer, want);
        if (n <= 0 || !Socket.SendText({buffer, static_cast<size_t>(n)}))
            return false;
        sent += static_cast<uint64_t>(n);
        // Position is counted in thousandths: 32768 of 65536 bytes gives 500. A zero-size file
        // never enters the loop, so there is no division by zero.
        ProgressSetPosition(Progress, static_cast<int>(sent * 1000 / Part.Size));
    }
    return true;
}

std::string HeaderValue(const std::string &Head, const char *Name)
{
    const size_t nameLen = std::strlen(Name);
    // Starts after the first newline, which skips the status line. A header matches only when its
    // name, compared without case, is followed directly by a colon.
    size_t at = Head.find('\n');
    while (at != std::string::npos) {
        const size_t start = at + 1;
        if (strncasecmp(Head.c_str() + start, Name, nameLen) == 0 && Head.compare(start + nameLen, 1, ":") == 0) {
            size_t end = Head.find('\n', start);
            // The value runs to the line's end; then the CR and any surrounding spaces and tabs
            // are trimmed. An absent header gives empty.
            std::string value = Head.substr(start + nameLen + 1, end == std::string::npos ? end : end - start - nameLen - 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            return value;
        }
        at = Head.find('\n', start);
    }
    return {};
}

// Reads answers until a final one (an interim "100 Continue" is read past). Failure says why
// when the server's answer was not one of ours.
bool ReadResponse(TSocketConnection &Socket, const THttpParams &Params, std::string &Failure)
{
    std::string buffer;
    for (;;) {
        size_t end;
        // A head that passes 64 KiB without its blank line, or a closed connection, fails and
        // leaves Failure empty.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (buffer.size() > 65536 || !Socket.Receive(buffer))
                return false;
        // Bytes after the blank line stay in buffer, so a final answer that arrived in the same
        // read as a 100 Continue is still parsed.
        const std::string head = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);
        const size_t blank = head.find(' ');
        // The status is the number after the first space; a line with no space gives 0, which is
        // reported as a refusal.
        const int status = blank == std::string::npos ? 0 : std::atoi(head.c_str() + blank + 1);
        if (status == 100)
            continue;
        if (status == 200)
            return true;
        if (status != 302) {
            Failure = "the server answered \"" + head.substr(0, std::min(head.find('\r'), size_t(200))) + "\"";
            return false;
        }
        const std::string location = HeaderValue(head, "Location");
        if (location.empty()) {
            Failure = "the server's redirect named no page";
            return false;
        }
        // A 302 counts as success even when its Location is not a web address; such a page is just
        // not opened.
        if (IsWebAddress(location))
            Params.OpenPage ? Params.OpenPage(location) : OpenWebPage(location);
        return true;
    }
}

} // namespace

THttpTarget SplitHttpServer(const std::string &Server, uint16_t Port)
{
    THttpTarget t;
    const size_t scheme = Server.find("://");
    if (scheme != std::string::npos) {
        const std::string name = Server.substr(0, scheme);
        t.Tls = strcasecmp(name.c_str(), "https") == 0;
        t.Known = t.Tls || strcasecmp(name.c_str(), "http") == 0;
    }
    t.Port = t.Tls && Port == 80 ? 443 : Port;
    const std::string rest = StripScheme(Server);
    const size_t slash = rest.find('/');
    t.Host = rest.substr(0, slash);
    t.Path = slash == std::string::npos ? "/" : rest.substr(slash);
    SplitHostPort(t.Host, t.Port);
    return t;
}

THttpTarget SplitProxy(const std::string &Proxy)
{
    THttpTarget t;
    std::string rest = StripScheme(Proxy);
    t.Host = rest.substr(0, rest.find('/'));
    const size_t at = t.Host.rfind('@'); // credentials of the proxy are not used
    if (at != std::string::npos)
        t.Host.erase(0, at + 1);
    SplitHostPort(t.Host, t.Port);
    return t;
}

bool HttpUploadBugReport(const THttpParams &Params, std::string *Reason)
{
    const THttpTarget target = SplitHttpServer(Params.Server, Params.Port);
    if (target.Host.empty() || !target.Known) {
        if (Reason)
            *Reason = "the upload address " + Params.Server + " is not an http or https address";
        return false;
    }
    // An http proxy would see the report in clear: a secure upload goes straight to the server.
    const char *envProxy = std::getenv("http_proxy");
    // A set Proxy overrides http_proxy, even when it is empty; empty text gives no host, so the
    // connection is then direct.
    const THttpTarget proxy =
        target.Tls ? THttpTarget{} : SplitProxy(Params.Proxy ? *Params.Proxy : envProxy ? envProxy : "");

    std::string fields;
    for (const THttpField &f : Params.Fields)
        fields += FieldPart(f);
    std::vector<TFilePart> files;
    uint64_t length = fields.size();
    for (const THttpFile &f : Params.Files) {
        const int fd = open(f.File.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        // Files are left out before the length is summed, so Content-Length still matches what is
        // sent.
        if (fd < 0)
            continue; // a missing file is left out
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        files.push_back({&f, fd, static_cast<uint64_t>(st.st_size), FileHead(f)});
        length += files.back().Head.size() + files.back().Size;
    }
    // Closes every opened descriptor on each return below, including the early failures.
    struct TCloser
    {
        std::vector<TFilePart> &Files;
        ~TCloser()
        {
            for (const TFilePart &f : Files)
                close(f.Fd);
        }
    } closer{files};
    const std::string closing = std::string(kEol) + "--" + std::string(kMimeBoundary) + "--" + std::string(kEol);
    length += closing.size();

    // The +1 weights below keep each step's weight above zero, even for an empty part.
    ProgressAddStep(Params.Progress, Params.Texts.Conn, 100);
    ProgressAddStep(Params.Progress, Params.Texts.Conn, 100);
    ProgressAddStep(Params.Progress, Params.Texts.Field, static_cast<int64_t>(fields.size()) + 1);
    for (const TFilePart &f : files)
        ProgressAddStep(Params.Progress, Params.Texts.SendAtt, static_cast<int64_t>(f.Size) + 1);
    ProgressAddStep(Params.Progress, Params.Texts.SendFinal, 500);
    ProgressNextStep(Params.Progress);
    TSocketConnection socket;
    const bool viaProxy = !proxy.Host.empty();
    const std::string peer = viaProxy ? "the proxy " + proxy.Host + ":" + std::to_string(proxy.Port)
                                      : target.Host + ":" + std::to_string(target.Port);
    // Why the upload failed, in the user's terms: the whole send's time ran out first of all.
    std::string failure;
    // An expired overall send time takes precedence over the specific reason, since a stalled
    // server can show up as any of the failures below.
    auto fail = [&](const std::string &Why) {
        if (Reason)
            *Reason = socket.OutOfTime() ? "the upload to " + peer + " did not end within " + SendBoundText(Params.Timeouts)
                                         : Why;
        return false;
    };
    if (!socket.Connect(viaProxy ? proxy.Host : target.Host, viaProxy ? proxy.Port : target.Port, Params.Timeouts))
        return fail(peer + " could not be reached");
    std::string tlsError;
    // A TLS failure is reported directly with its library error, not through fail.
    if (target.Tls && !socket.StartTls(target.Host, Params.CaFile, tlsError)) {
        if (Reason)
            *Reason = "the secure connection to " + target.Host + ":" + std::to_string(target.Port) +
                      " failed: " + tlsError;
        return false;
    }
    ProgressNextStep(Params.Progress);

    const std::string hostPort = target.Host + ":" + std::to_string(target.Port);
    // Through a proxy the request line carries the absolute URI; a direct connection sends only
    // the path. A proxy is never used with TLS.
    std::string head = "POST " + (viaProxy ? "http://" + hostPort + target.Path : target.Path) + " HTTP/1.1\r\n";
    head += "Host: " + hostPort + "\r\n";
    head += "Connection: close\r\nPragma: no-cache\r\nUser-Agent: vyxExcept/3.0\r\n";
    head += "Content-Type: multipart/form-data; boundary=" + std::string(kMimeBoundary) + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!Params.Sender.empty())
        head += "From: <" + BareAddress(Params.Sender) + ">\r\n";
    // Basic credentials are clear text: only over TLS or to a server on this machine, reached
    // directly.
    if ((!Params.Account.empty() || !Params.Password.empty()) && !viaProxy && (socket.IsTls() || socket.PeerIsLoopback()))
        head += "Authorization: Basic " + Base64Encode(Params.Account + ":" + Params.Password) + "\r\n";
    head += "\r\n";
    const std::string lost = "the connection to " + peer + " was lost";
    ProgressNextStep(Params.Progress);
    if (!socket.SendText(head + fields))
        return fail(lost);
    for (const TFilePart &f : files) {
        ProgressNextStep(Params.Progress);
        if (!socket.SendText(f.Head) || !SendFileBytes(socket, f, Params.Progress))
            return fail(lost);
    }
    ProgressNextStep(Params.Progress);
    if (!socket.SendText(closing))
        return fail(lost);
    if (!ReadResponse(socket, Params, failure))
        return fail(failure.empty() ? peer + " gave no answer" : failure);
    return true;
}

} // namespace vyx
