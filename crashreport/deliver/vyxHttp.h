#pragma once
// The HTTP upload of the bug report: one multipart/form-data POST over the reporter's own
// sockets (no HTTP library in a crashed process), through the proxy of http_proxy when one is
// set. An "https://" address goes over TLS, straight to the server, with its certificate
// checked; it is never sent in clear. A redirect answer opens the page the server names, when
// it is a web page.

#include "crashreport/deliver/vyxSendProgress.h"
#include "crashreport/deliver/vyxSockets.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyx {

struct THttpField
{
    std::string Name, Value;
};

struct THttpFile
{
    std::string File, SendAs, FieldName;
};

struct THttpParams
{
    std::string Server; // "http://host/path", "https://host/path", "host/path" or "host"
    uint16_t Port = 80; // an https address takes 443 in place of 80
    // The authorities an https server's certificate must come from: '' for the system's store.
    std::string CaFile;
    std::string Account, Password; // the password in clear
    std::string Sender;            // "From:" when not empty
    std::vector<THttpField> Fields;
    std::vector<THttpFile> Files;
    // "host:port" (or a URL) of the proxy; none: taken from the environment's http_proxy.
    std::optional<std::string> Proxy;
    TSocketTimeouts Timeouts;
    ISendProgress *Progress = nullptr;
    TProgressTexts Texts;
    // Opens the page of a redirect (an http or https address); OpenWebPage when empty.
    std::function<bool(const std::string &)> OpenPage;
};

// Posts the fields and files; true when the server answered 200, or 302 with a Location.
// Reason (when given) says why not: the server could not be reached or refused the upload, a
// secure connection could not be made, or the upload did not end within the whole send's time
// (Params.Timeouts.SendMs), however the server trickled its answer.
bool HttpUploadBugReport(const THttpParams &Params, std::string *Reason = nullptr);

// The parts of a server text: "http://h:8/p/q" -> host "h:8"... see the definition.
struct THttpTarget
{
    std::string Host; // without a port
    uint16_t Port = 80;
    std::string Path; // from the first "/" on; "/" when none
    bool Tls = false;     // "https://"
    bool Known = true;    // false for a scheme other than http and https
};
// Splits Server (scheme optional); Port is the configured port unless the text names one.
THttpTarget SplitHttpServer(const std::string &Server, uint16_t Port);
// host and port of a proxy text ("http://p:3128/", "p:3128", "p" -> port 80); no host when
// the text is empty.
THttpTarget SplitProxy(const std::string &Proxy);

} // namespace vyx
