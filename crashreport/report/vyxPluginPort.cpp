/*
 * Keeps one TPluginRegistryPort behind a mutex. Each call copies the port under the lock and then
 * calls the chosen member after the lock is released, so a registry routine may itself call
 * SetPluginRegistryPort without blocking on PortLock.
 */
#include "crashreport/report/vyxPluginPort.h"

#include <mutex>

namespace vyx {

namespace {

std::mutex PortLock;
TPluginRegistryPort Port;

TPluginRegistryPort CurrentPort()
{
    std::lock_guard lock(PortLock);
    return Port;
}

} // namespace

void SetPluginRegistryPort(const TPluginRegistryPort &NewPort)
{
    std::lock_guard lock(PortLock);
    Port = NewPort;
}

void RegisterReportPlugin(const TReportPlugin &Plugin)
{
    if (auto registerPlugin = CurrentPort().Register)
        registerPlugin(Plugin);
}

void UnregisterReportPlugin(std::string_view Name)
{
    if (auto unregister = CurrentPort().Unregister)
        unregister(Name);
}

std::vector<TReportPlugin> ReportPlugins()
{
    auto list = CurrentPort().List;
    return list ? list() : std::vector<TReportPlugin>{};
}

std::string CallReportPlugin(const TReportPlugin &Plugin, const TIMEException &Exception)
{
    // When a plug-in has both callbacks, the extended one wins and the plain one is not called.
    if (Plugin.ExtCallback)
        return Plugin.ExtCallback(Exception);
    return Plugin.Callback ? Plugin.Callback() : std::string();
}

} // namespace vyx
