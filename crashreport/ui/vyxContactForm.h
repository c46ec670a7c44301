#pragma once
// The contact page's rules, without Qt: which mail addresses it accepts, and the sender line
// made of the name and address the user gave.
#include <string>
#include <string_view>

namespace vyx {

// A plausible address: no blank anywhere; exactly one "@", not first; only letters A-Z a-z,
// digits, "+", "-", "_" and "." besides it; a "." after the "@" but not right after it; and
// neither first nor last a ".".
bool IsPlausibleMailAddress(std::string_view Address);

// "Name <address>", or "<address>" without a name; '' without an address.
std::string MailFromText(std::string_view Name, std::string_view Address);

} // namespace vyx
