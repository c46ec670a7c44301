#pragma once
// The reporter's settings object. Every key has a kind and a built-in default (vyxSettingKeys.h);
// an object holds its own entries over those: a module's settings over the defaults, an
// exception's settings over its module's (copy-on-write: a change for one report stays there).
//
// Text settings are expanded on every read: "%appname%" (the executable's file name),
// "%modname%" (the file name of the settings' module), "%LF%" (CR LF), "%date%"
// (yyyy-mm-dd), "%time%" (hh:mm:ss, Nms), "%datetime%" (date, time); "%exceptMsg%" and
// "%bugReport%" stay for the exception box. Placeholders are found ignoring case.

#include "crashreport/report/vyxFields.h"
#include "crashreport/settings/vyxSettingKeys.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

enum class TSettingKind : uint8_t { Text = 0, Integer = 1, Boolean = 2 };

struct TSettingValue
{
    TSettingKind Kind = TSettingKind::Text;
    bool Bool = false;
    int32_t Int = 0;
    std::string Text;
};

struct TDefaultSetting
{
    const char *Name;
    TSettingKind Kind;
    bool Bool;
    int32_t Int;
    const char *Text;
};

// The built-in defaults, in table order.
std::span<const TDefaultSetting> DefaultSettings();
// The default of Name (exact, case-sensitive), or null.
const TDefaultSetting *FindDefaultSetting(std::string_view Name);

// Replaces the placeholders of Text; ModulePath names the module for "%modname%".
std::string ExpandSettingPlaceholders(std::string Text, std::string_view ModulePath);
// The local time "%date%" and "%time%" read (null: the system clock again); for tests.
using TPlaceholderClock = void (*)(std::tm &Parts, long &Milliseconds);
void SetPlaceholderClock(TPlaceholderClock Clock);

// An assistant as a setting "Assistant<n>" describes it: "name|caption|form|form...".
struct TAssistantSpec
{
    std::string Name, Caption;
    std::vector<std::string> Forms;
};

// The named items of an assistant's forms (edits and check boxes), as the assistant shows them.
class IAssistantItems
{
public:
    virtual ~IAssistantItems() = default;
    virtual int ItemCount() const = 0;
    // '' for an item without a name (it is neither stored nor restored).
    virtual std::string ItemName(int Index) const = 0;
    virtual bool IsCheckBox(int Index) const = 0;
    virtual bool Checked(int Index) const = 0;
    virtual void SetChecked(int Index, bool Checked) = 0;
    virtual std::string Text(int Index) const = 0;
    virtual void SetText(int Index, std::string_view Text) = 0;
};

// Access by key name, also between settings objects (an exception asks its module's).
class IMENamedSettings
{
public:
    virtual ~IMENamedSettings() = default;
    // The unexpanded entry of Name: this object's own, else what it falls back to. False when
    // no one holds the key.
    virtual bool FindSetting(std::string_view Name, TSettingValue &Out) const = 0;
    // False, 0 or '' for a missing key or one of another kind; texts are expanded.
    virtual bool GetBoolByName(std::string_view Name) const = 0;
    virtual int32_t GetIntByName(std::string_view Name) const = 0;
    virtual std::string GetTextByName(std::string_view Name) const = 0;
    // Write into this object's own entries. False (and nothing changed) when the object has no
    // settings or the key holds another kind.
    virtual bool SetBoolByName(std::string_view Name, bool Value) = 0;
    virtual bool SetIntByName(std::string_view Name, int32_t Value) = 0;
    virtual bool SetTextByName(std::string_view Name, std::string_view Value) = 0;

    // After a confirmed assistant: keeps the values of its named items (a check box as "+" or
    // "-"), so that the next assistant of this run shows them again (RestoreAssistantValues,
    // before it is shown: an item takes the value kept under its name, "+" ticks a check box).
    virtual void StoreAssistantValues(const IAssistantItems &Items) { (void)Items; }
    virtual void RestoreAssistantValues(IAssistantItems &Items) const { (void)Items; }
};

// The typed accessors: one getter and one setter per key of the table.
class IMESettings : public virtual IMENamedSettings
{
public:
#define VYX_BOOL_ACCESSOR(Name, Default)                                                          \
    bool Name() const { return GetBoolByName(#Name); }                                            \
    bool Set##Name(bool Value) { return SetBoolByName(#Name, Value); }
#define VYX_INT_ACCESSOR(Name, Default)                                                           \
    int32_t Name() const { return GetIntByName(#Name); }                                          \
    bool Set##Name(int32_t Value) { return SetIntByName(#Name, Value); }
#define VYX_TEXT_ACCESSOR(Name, Default)                                                          \
    std::string Name() const { return GetTextByName(#Name); }                                     \
    bool Set##Name(std::string_view Value) { return SetTextByName(#Name, Value); }
    VYX_BOOL_SETTINGS(VYX_BOOL_ACCESSOR)
    VYX_INT_SETTINGS(VYX_INT_ACCESSOR)
    VYX_TEXT_SETTINGS(VYX_TEXT_ACCESSOR)
#undef VYX_BOOL_ACCESSOR
#undef VYX_INT_ACCESSOR
#undef VYX_TEXT_ACCESSOR

    // True when Name is one of the "|"-separated items of Plugins. Switching off removes the
    // item with its separator; switching on appends it.
    virtual bool PluginEnabled(std::string_view Name) const = 0;
    virtual bool SetPluginEnabled(std::string_view Name, bool Enabled) = 0;
    virtual std::string VersionText() const = 0;
    // The first of "Assistant1", "Assistant2", ... whose first item is Name.
    virtual std::optional<TAssistantSpec> GetAssistant(std::string_view Name) const = 0;
    // The lists kept in AddFields and AddAttachs, made on first use; a change is written back.
    virtual TIMEFields &FieldList() = 0;
    virtual TIMEAttachments &AttachmentList() = 0;
};

// The module-level part: what the start-up and the dispatcher ask.
class IMEModuleSettings : public IMESettings
{
public:
    virtual bool IsValid() const = 0;
    virtual std::string ModulePath() const = 0;
};

class TIMESettings : public IMEModuleSettings
{
public:
    // A module's settings over the built-in defaults. ModulePath '' names the module that
    // holds the reporter.
    explicit TIMESettings(std::string ModulePath = {}, std::string VersionText = {});
    ~TIMESettings() override;

    bool FindSetting(std::string_view Name, TSettingValue &Out) const override;
    bool GetBoolByName(std::string_view Name) const override;
    int32_t GetIntByName(std::string_view Name) const override;
    std::string GetTextByName(std::string_view Name) const override;
    bool SetBoolByName(std::string_view Name, bool Value) override;
    bool SetIntByName(std::string_view Name, int32_t Value) override;
    bool SetTextByName(std::string_view Name, std::string_view Value) override;

    // An exception's settings keep them with the settings it was made from, so that they
    // outlive the report.
    void StoreAssistantValues(const IAssistantItems &Items) override;
    void RestoreAssistantValues(IAssistantItems &Items) const override;

    bool PluginEnabled(std::string_view Name) const override;
    bool SetPluginEnabled(std::string_view Name, bool Enabled) override;
    // The version given at the start, else, when VersionVar is not 0, the text that the pointer
    // at that offset from the settings' module's load address points to ('' when unreadable).
    std::string VersionText() const override;
    std::optional<TAssistantSpec> GetAssistant(std::string_view Name) const override;
    TIMEFields &FieldList() override;
    TIMEAttachments &AttachmentList() override;

    bool IsValid() const override { return FValid; }
    std::string ModulePath() const override { return FModulePath; }

protected:
    // Settings over Source (an exception's copy-on-write settings): a key this object lacks
    // reads Source's entry.
    TIMESettings(std::shared_ptr<IMENamedSettings> Source, std::string ModulePath,
                 std::string VersionText);
    // An assistant's forms may drop the screenshot form (an exception without a screenshot).
    virtual bool OffersScreenshotForm() const { return true; }
    // A module's table as its settings resource gives it: appended in order (of two equal
    // names the first is read), kinds taken as they come.
    void AddOwnEntry(std::string Name, TSettingValue Value);

private:
    struct TEntry
    {
        std::string Name;
        TSettingValue Value;
    };
    bool FindOwn(std::string_view Name, TSettingValue &Out) const;
    bool Store(std::string_view Name, TSettingValue Value);

    bool FValid = true;
    std::string FModulePath;
    std::string FVersionText;
    std::shared_ptr<IMENamedSettings> FSource;
    mutable std::mutex FLock;
    std::vector<TEntry> FEntries;
    std::mutex FListLock;
    std::unique_ptr<TIMEFields> FFields;
    std::unique_ptr<TIMEAttachments> FAttachments;
    TIMEFields FAssistantValues{true};
};

// The settings a module's own settings resource gives, or null when it has none; the settings
// resource reader fills this in (until then no module but the reporter's own has settings).
using TModuleSettingsLookup = std::shared_ptr<IMEModuleSettings> (*)(const std::string &ModulePath);
void SetModuleSettingsLookup(TModuleSettingsLookup Lookup);

// The settings for code at CodeAddress: its module's own (when that module is not the
// reporter's own and has settings); else, or when those have NoSettings on, the process's
// settings, taken when they are valid with NoSettings off or when the module had none.
std::shared_ptr<IMEModuleSettings> GetCallerSettings(uint64_t CodeAddress);
// The same by the stack: Frames 0 is the code that calls this (its return address), 1 the
// code that called that one, and so on.
std::shared_ptr<IMEModuleSettings> GetCallerSettingsFramesUp(int Frames);

} // namespace vyx
