/*
 * Builds an assistant's item list from its form resources, fills it with the values the settings
 * kept, sends the run request over the client and waits for the result, then stores confirmed
 * values back in the settings. The list is built from the same forms before and after the run, so
 * only names found in the forms travel either way.
 */
#include "crashreport/ui/vyxCrashUiAssistant.h"

#include "crashreport/support/vyxNVFormStream.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/ui/vyxCrashUiClient.h"

#include <cctype>

namespace vyx {

namespace {

// Form "page1" becomes "TMEPAGE1"; each character goes to toupper through unsigned char, so bytes
// above 127 are never passed as negative values.
std::string FormResourceName(const std::string &Form)
{
    std::string name("TME");
    for (const char c : Form)
        name.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    return name;
}

} // namespace

TAssistantItemList TAssistantItemList::OfForms(const std::vector<std::string> &Forms, TModuleHandle Module)
{
    TAssistantItemList list;
    for (const std::string &form : Forms) {
        const TFormStream stream = ReadFormStream(LoadResourceData(Module, RT_RCDATA_NAME, FormResourceName(form)));
        for (const TFormChild &child : stream.Children) {
            const bool checkBox = SameTextFold(child.Class, "INVCheckBox");
            // Only named children of class INVEdit or INVCheckBox (any case) become items; a name
            // that appears on two forms is kept twice.
            if (child.Name.empty() || (!checkBox && !SameTextFold(child.Class, "INVEdit")))
                continue;
            list.FItems.push_back({child.Name, checkBox, {}});
        }
    }
    return list;
}

std::vector<std::pair<std::string, std::string>> TAssistantItemList::Values() const
{
    std::vector<std::pair<std::string, std::string>> values;
    for (const TItem &item : FItems)
        if (!item.Value.empty())
            values.emplace_back(item.Name, item.Value);
    return values;
}

void TAssistantItemList::TakeValues(const std::vector<std::pair<std::string, std::string>> &Values)
{
    // Every matching pair is applied in turn, so when a name is given twice the last value wins.
    for (TItem &item : FItems)
        for (const auto &[name, value] : Values)
            if (SameTextFold(name, item.Name))
                item.Value = value;
}

std::optional<TUiRunAssistant> MakeRunAssistant(const IMESettings &Settings, std::string_view Name,
                                                std::string Screenshot, std::string TempFolder)
{
    const std::optional<TAssistantSpec> spec = Settings.GetAssistant(Name);
    if (!spec)
        return std::nullopt;
    TAssistantItemList items = TAssistantItemList::OfForms(spec->Forms);
    Settings.RestoreAssistantValues(items);
    TUiRunAssistant request;
    request.Name = spec->Name;
    request.Caption = spec->Caption;
    request.Forms = spec->Forms;
    request.Values = items.Values();
    request.Screenshot = std::move(Screenshot);
    request.TempFolder = std::move(TempFolder);
    return request;
}

bool ExchangeAssistant(TCrashUiClient &Client, const TUiRunAssistant &Request, TUiAssistantResult &Result)
{
    // A picture left from a capture that was given up is no edit of this assistant's.
    Client.DropKept(TUiFrameKind::ScreenshotData);
    if (!Client.Send(TUiFrameKind::RunAssistant, EncodeRunAssistant(Request)))
        return false;
    std::string edited;
    TUiFrame frame;
    // The user takes as long as the pages need: no time limit, only a lost helper ends this.
    // Other frames (a box press) wait for their own turn.
    while (Client.ReceiveOneOf({TUiFrameKind::ScreenshotData, TUiFrameKind::AssistantResult}, frame, -1) ==
           TCrashUiClient::rcFrame) {
        // A screenshot frame during the run is the picture the user edited; only the latest is
        // kept, and the wait goes on.
        if (frame.Kind == TUiFrameKind::ScreenshotData) {
            DecodeText(frame.Payload, edited);
            continue;
        }
        if (!DecodeAssistantResult(frame.Payload, Result))
            return false;
        // The edited picture is used only for a confirmed run (Result 1) whose result brings no
        // screenshot of its own.
        if (Result.Screenshot.empty() && Result.Result == 1)
            Result.Screenshot = std::move(edited);
        return true;
    }
    return false;
}

void KeepAssistantValues(IMESettings &Settings, const TUiRunAssistant &Request, const TUiAssistantResult &Result)
{
    // A cancelled run leaves the kept values as they were.
    if (Result.Result != 1)
        return;
    TAssistantItemList items = TAssistantItemList::OfForms(Request.Forms);
    items.TakeValues(Result.Values);
    Settings.StoreAssistantValues(items);
}

} // namespace vyx
