#pragma once
// Where the reporter's settings come from: the settings resource "TVYXEXCEPT" linked into the
// module that carries the reporter (object text compiled into the "TPF0" stream), parsed once per
// module into a table that lies over the built-in defaults. One registry per process hands out
// the settings of each module; the executable's are the process's settings, and any other
// module reads what its own table lacks from them.
//
// Stored passwords (SmtpPassword, HttpPassword) are Base64 of the enciphered password, keyed
// from the matching server and account; the table holds them deciphered, from the parse on.
//
// Test mode (VOXTRAIL_CRASH_TEST=1): the "Key=value" lines of the file named by
// VOXTRAIL_CRASH_SETTINGS go through the setters of the process's settings after the parse.

#include "crashreport/support/vyxTools.h"
#include "crashreport/settings/vyxSettings.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

inline constexpr std::string_view kSettingsResourceName = "TVYXEXCEPT";
// The first 25 bytes of every settings resource: "TPF0", then class and object name as short
// strings. A resource that does not begin with exactly these gives an empty table.
inline constexpr std::string_view kSettingsResourceHeader{"TPF0\x0aTVyxExcept\x09vyxExcept", 25};

struct TSettingsEntry
{
    std::string Name;
    TSettingValue Value;
};

// The entries of a settings resource, in order. Value types 2, 3, 4 (integers), 6, 12, 18
// (texts; 18 is UTF-16, given as UTF-8), 8, 9 (false, true). Any other type, or data that ends
// inside an entry or before the closing zero, stops the parse with an internal error
// (vyxInternalError.h); the entries read until then stay. Passwords are still enciphered here.
std::vector<TSettingsEntry> ParseSettingsResource(std::string_view Data);

// The stored form of a password for Server and Account, and back. Decoding gives '' for a text
// that is no password stored for that server and account.
std::string EncodeStoredPassword(std::string_view Clear, std::string_view Server,
                                 std::string_view Account);
std::string DecodeStoredPassword(std::string_view Stored, std::string_view Server,
                                 std::string_view Account);
// Replaces the stored SmtpPassword and HttpPassword of Entries by their clear text.
void DecipherStoredPasswords(std::vector<TSettingsEntry> &Entries);

// Applies "Key=value" lines through the setters (blank lines and lines starting with ';' or '#'
// are skipped). The value is read by the key's kind: booleans "1"/"0"/"true"/"false", integers
// in decimal, texts as they stand (a key no one holds becomes a text). A line that does not fit
// is an internal error and is skipped. Returns the number of settings taken.
int ApplySettingsLines(IMESettings &Settings, std::string_view Text);
// In test mode only: the lines of the file VOXTRAIL_CRASH_SETTINGS names.
void ApplyTestModeSettings(IMESettings &Settings);

class TSettingsRegistry
{
public:
    // The bytes of the settings resource of a module ('' when it has none).
    using TResourceLoader = std::function<std::string(TModuleHandle Module)>;
    // Runs on the process's settings once, right after their parse.
    using TAfterParse = std::function<void(IMESettings &Settings)>;

    TSettingsRegistry(TResourceLoader Loader, TModuleHandle ProcessModule,
                      TAfterParse AfterProcessParse = {});
    ~TSettingsRegistry();

    // The settings of the process's module: parsed at the first call and kept.
    std::shared_ptr<IMEModuleSettings> ProcessSettings();
    // The settings of Module (the process's own for ProcessModule or 0): parsed at the first
    // call and shared while anyone holds them; a key its table lacks reads the process's.
    std::shared_ptr<IMEModuleSettings> ModuleSettings(TModuleHandle Module);

    // The program's version text, which every settings object of this registry reports.
    void SetVersionText(std::string Text);

private:
    class TModuleSettings;
    struct TVersionCell;
    std::shared_ptr<IMEModuleSettings> ProcessSettingsLocked();
    std::vector<TSettingsEntry> LoadTable(TModuleHandle Module);

    std::mutex FLock;
    TResourceLoader FLoader;
    TModuleHandle FProcessModule;
    TAfterParse FAfterParse;
    std::shared_ptr<TVersionCell> FVersion;
    std::shared_ptr<IMEModuleSettings> FProcess;
    std::map<TModuleHandle, std::weak_ptr<IMEModuleSettings>> FModules;
};

// The registry of this process: resources linked into the executable, test-mode settings
// applied after the parse.
TSettingsRegistry &ReporterSettingsRegistry();
// The program's version text for the reports (the process registry's).
void SetProgramVersionText(std::string Text);

} // namespace vyx
