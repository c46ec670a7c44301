#pragma once
// The report's plug-ins (extra sections such as "hardware" or "modules") are kept in the
// interception layer's registry. The builder and the plug-in units reach that registry only
// through this port, so either side links and tests without the other; until the registry is
// set, registering does nothing and the list is empty.

#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class TIMEException;

// A plug-in: its name (compared without regard to case), a description, a callback giving its
// text (or an extended one that gets the exception), and whether it may run on the report's
// calculation thread (its text then becomes a section of its own, else a header field).
struct TReportPlugin
{
    std::string Name, Description;
    std::string (*Callback)() = nullptr;
    std::string (*ExtCallback)(const TIMEException &Exception) = nullptr;
    bool ThreadSafe = false;
};

struct TPluginRegistryPort
{
    void (*Register)(const TReportPlugin &Plugin) = nullptr;
    // Removes the first plug-in of that name.
    void (*Unregister)(std::string_view Name) = nullptr;
    // The registered plug-ins, in registration order.
    std::vector<TReportPlugin> (*List)() = nullptr;
};

// Replaces the port; a member left null does nothing (List: none).
void SetPluginRegistryPort(const TPluginRegistryPort &Port);

void RegisterReportPlugin(const TReportPlugin &Plugin);
void UnregisterReportPlugin(std::string_view Name);
std::vector<TReportPlugin> ReportPlugins();

// The text of a plug-in: its extended callback with the exception when it has one, else its
// callback; '' with neither.
std::string CallReportPlugin(const TReportPlugin &Plugin, const TIMEException &Exception);

} // namespace vyx
