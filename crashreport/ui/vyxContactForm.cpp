/*
 * Checks a mail address against the contact page's character rules, and builds the sender line
 * from the trimmed name and address; both work on plain strings and share no state.
 */
#include "crashreport/ui/vyxContactForm.h"

#include "crashreport/support/vyxStrings.h"

namespace vyx {

namespace {

bool IsAddressChar(char C)
{
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' ||
           C == '-' || C == '_' || C == '.';
}

} // namespace

bool IsPlausibleMailAddress(std::string_view Address)
{
    const std::size_t at = Address.find('@');
    // Rejects a missing "@", one at position 0 and any second "@", so "a@b@c" fails on the second
    // find.
    if (at == std::string_view::npos || at == 0 || Address.find('@', at + 1) != std::string_view::npos)
        return false;
    for (std::size_t i = 0; i < Address.size(); ++i)
        if (i != at && !IsAddressChar(Address[i]))
            return false;
    return Address.front() != '.' && Address.back() != '.' && at + 1 < Address.size() &&
           Address[at + 1] != '.' && Address.find('.', at + 1) != std::string_view::npos;
}

std::string MailFromText(std::string_view Name, std::string_view Address)
{
    const std::string address = TrimmedStr(Address);
    if (address.empty())
        return {};
    const std::string name = TrimmedStr(Name);
    const std::string bracketed = "<" + address + ">";
    return name.empty() ? bracketed : name + " " + bracketed;
}

} // namespace vyx
