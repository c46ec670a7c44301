#pragma once
// The reporter's SMTP client: hands the bug-report mail to one server, or to each recipient's
// own mail servers found by the MX lookup. Every wait is bounded (TSocketTimeouts). There is no
// TLS here, so the account and password go only to a server on this machine.

#include "crashreport/deliver/vyxDns.h"
#include "crashreport/deliver/vyxMime.h"
#include "crashreport/deliver/vyxSendProgress.h"
#include "crashreport/deliver/vyxSockets.h"

#include <cstdint>
#include <string>

namespace vyx {

struct TSmtpParams
{
    TMailMessage Mail;
    std::string Server; // empty: each recipient's mail servers (MX lookup)
    uint16_t Port = 25;
    std::string Account, Password; // the password in clear (deciphered when read)
    std::string HeloName;          // '' -> this machine's host name
    TSocketTimeouts Timeouts;
    TDnsConfig Dns;                // for the MX way
    ISendProgress *Progress = nullptr;
    TProgressTexts Texts;
};

// One reply of the server: its code (0 when none came in time or it was malformed), and
// whether an EHLO reply offered AUTH LOGIN.
struct TSmtpReply
{
    int Code = 0;
    bool AuthLogin = false;
    std::string Text;
};

// Reads one whole reply (all its continuation lines, however the server splits them into
// packets). Extra holds bytes that arrived beyond it, for the next reply.
TSmtpReply SmtpReadReply(TSocketConnection &Socket, std::string &Extra);

// Sends Params.Mail through Params.Server at Params.Port. True when the server took the message
// (250 after the end of the data) for at least one recipient. The whole conversation ends
// within Params.Timeouts.SendMs, however slowly the server answers. Reason (when given) says why
// the mail did not go where that is known: no connection, a server that fell silent, the
// send's time that ran out.
bool SmtpSendMail(const TSmtpParams &Params, std::string *Reason = nullptr);

// The MX way: each recipient on its own, to the first of its mail servers that can be reached.
// True when any recipient's mail was taken. All lookups and conversations together end within
// Params.Timeouts.SendMs.
bool SmtpSendToMailServers(const TSmtpParams &Params, std::string *Reason = nullptr);

// The progress steps of one transfer (MxLookup: the MX way's lookup step first), in the order
// the client moves through them: lookup, connect, greeting, authentication, sending, one step
// per attachment, the end of the data.
void AddSmtpTransferSteps(const TSmtpParams &Params, bool MxLookup);

} // namespace vyx
