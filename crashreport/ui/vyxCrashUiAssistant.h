#pragma once
// The crashed process's side of an assistant run in the crash-UI helper: what the settings say
// of the assistant (its caption and forms), the values its named items start from (kept from
// the assistant before), the exchange over the client, and keeping the values the user gave.
#include "crashreport/support/vyxTools.h"
#include "crashreport/ui/vyxCrashUiFrames.h"
#include "crashreport/settings/vyxSettings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class TCrashUiClient;

// The named edits and check boxes of an assistant's forms, read from the form resources (the
// helper builds its pages from the same resources), each with a value.
class TAssistantItemList final : public IAssistantItems
{
public:
    struct TItem
    {
        std::string Name;
        bool IsCheckBox = false;
        std::string Value;  // an edit's text; a check box "+" or "-"
    };
    // The items of the forms "TME<FORM>" in Module, in page order.
    static TAssistantItemList OfForms(const std::vector<std::string> &Forms, TModuleHandle Module = MainModule());

    int ItemCount() const override { return int(FItems.size()); }
    std::string ItemName(int Index) const override { return FItems[std::size_t(Index)].Name; }
    bool IsCheckBox(int Index) const override { return FItems[std::size_t(Index)].IsCheckBox; }
    bool Checked(int Index) const override { return FItems[std::size_t(Index)].Value == "+"; }
    void SetChecked(int Index, bool Checked) override { FItems[std::size_t(Index)].Value.assign(1, Checked ? '+' : '-'); }
    std::string Text(int Index) const override { return FItems[std::size_t(Index)].Value; }
    void SetText(int Index, std::string_view Text) override { FItems[std::size_t(Index)].Value = Text; }

    // The items that have a value, as the frames carry them.
    std::vector<std::pair<std::string, std::string>> Values() const;
    // Takes the values of the names it has (any case); other names are ignored.
    void TakeValues(const std::vector<std::pair<std::string, std::string>> &Values);
    const std::vector<TItem> &Items() const { return FItems; }

private:
    std::vector<TItem> FItems;
};

// The assistant Name of Settings ("Assistant<n>"), its items starting from the values kept from
// the last confirmed assistant; none when the settings have no such assistant.
std::optional<TUiRunAssistant> MakeRunAssistant(const IMESettings &Settings, std::string_view Name,
                                                std::string Screenshot = {}, std::string TempFolder = {});

// Runs Request in the helper and waits for its end. A changed screenshot the helper sends
// meanwhile becomes the result's screenshot when the result carries none. False when the
// helper is lost.
bool ExchangeAssistant(TCrashUiClient &Client, const TUiRunAssistant &Request, TUiAssistantResult &Result);

// After a confirmed assistant: its item values are kept in Settings for the next assistant.
void KeepAssistantValues(IMESettings &Settings, const TUiRunAssistant &Request, const TUiAssistantResult &Result);

} // namespace vyx
