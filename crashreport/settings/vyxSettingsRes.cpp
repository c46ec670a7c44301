/*
 * Turns a module's settings resource, a header followed by an object stream of name and value
 * pairs, into a table of typed entries, then replaces the enciphered login passwords in it with
 * their clear text. TSettingsRegistry loads such tables through its loader. The process module's
 * table lies over the built-in defaults and then passes through an optional hook, which here is
 * the test-mode settings file. Any other module's table lies over the process's settings. Module
 * settings are cached through weak pointers, and all of them report one shared version text.
 */
#include "crashreport/settings/vyxSettingsRes.h"

#include "crashreport/support/vyxCrypt.h"
#include "crashreport/support/vyxInternalError.h"
#include "crashreport/support/vyxObjectStream.h"
#include "crashreport/support/vyxStrings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace vyx {

namespace {

// The table of a module starts with room for this many entries.
constexpr size_t kInitialTableSize = 131;
// A test-mode settings file larger than this is not read.
constexpr size_t kMaxTestSettingsFile = 1 << 20;

// Accepted tags are the three integer widths, the two Boolean tags and the three string kinds; any
// other tag ends parsing as a bad resource.
bool SettingsAcceptType(uint8_t Type)
{
    switch (Type) {
    case vtInt8: case vtInt16: case vtInt32: case vtString: case vtFalse: case vtTrue:
    case vtLString: case vtWString:
        return true;
    default:
        return false;
    }
}

// Every value that is neither integer nor Boolean becomes text, which covers all three accepted
// string kinds.
TSettingValue SettingOfStreamValue(const TStreamValue &Value)
{
    switch (Value.Kind) {
    case TStreamValueKind::Integer: return TSettingValue{TSettingKind::Integer, false, Value.Int, {}};
    case TStreamValueKind::Boolean: return TSettingValue{TSettingKind::Boolean, Value.Bool, 0, {}};
    default: return TSettingValue{TSettingKind::Text, false, 0, Value.Text};
    }
}

void ReportBadType(uint8_t Type)
{
    ShowInternalError("Internal error: Invalid settings resource ($" + CardToHexStr(Type) + ").");
}

void ReportCutShort(size_t Position)
{
    ShowInternalError("Internal error: Invalid settings resource (cut short at byte " +
                      Int64ToDecStr(static_cast<int64_t>(Position)) + ").");
}

// The key every stored password of one server and account is enciphered with.
std::string StoredPasswordKey(std::string_view Server, std::string_view Account)
{
    // Server and account follow a fixed prefix with a separator byte between them, so server "ab"
    // with account "c" and server "a" with account "bc" give different keys.
    std::string key = "vyxExcept password\x1f";
    key.append(Server).append("\x1f").append(Account);
    return key;
}

const TSettingsEntry *FindEntry(const std::vector<TSettingsEntry> &Entries, std::string_view Name)
{
    for (const TSettingsEntry &entry : Entries)
        if (entry.Name == Name)
            return &entry;
    return nullptr;
}

// An entry of another kind reads as '' and does not fall through; only a missing entry takes the
// built-in default, and a default that is not text gives ''.
std::string TextOfEntry(const std::vector<TSettingsEntry> &Entries, std::string_view Name)
{
    const TSettingsEntry *entry = FindEntry(Entries, Name);
    if (entry)
        return entry->Value.Kind == TSettingKind::Text ? entry->Value.Text : std::string();
    const TDefaultSetting *fallback = FindDefaultSetting(Name);
    return fallback && fallback->Kind == TSettingKind::Text ? fallback->Text : "";
}

bool ParseBool(std::string_view Text, bool &Value)
{
    // Accepts "1" or "0" and "true" or "false" in any case; anything else, even " true" with a
    // leading space, is refused.
    if (Text == "1" || SameTextFold(Text, "true")) {
        Value = true;
        return true;
    }
    if (Text == "0" || SameTextFold(Text, "false")) {
        Value = false;
        return true;
    }
    return false;
}

bool ParseInt(std::string_view Text, int32_t &Value)
{
    const std::string digits(Text);
    // The 12-character cap still admits "-2147483648" (11 characters) and keeps long digit runs
    // away from strtoll.
    if (digits.empty() || digits.size() > 12)
        return false;
    char *end = nullptr;
    errno = 0;
    const long long number = std::strtoll(digits.c_str(), &end, 10);
    // strtoll skips leading whitespace, so " 42" gives 42, but a trailing character, ERANGE or an
    // out-of-range value refuses the text: "42 " and "3000000000" both fail.
    if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX)
        return false;
    Value = static_cast<int32_t>(number);
    return true;
}

bool ApplySettingsLine(IMESettings &Settings, std::string_view Key, std::string_view Value)
{
    TSettingValue existing;
    // A key held nowhere is created as text; a known key is parsed by the kind it already has,
    // because Store refuses a change of kind.
    if (!Settings.FindSetting(Key, existing))
        return Settings.SetTextByName(Key, Value);
    switch (existing.Kind) {
    case TSettingKind::Boolean: {
        bool flag = false;
        return ParseBool(Value, flag) && Settings.SetBoolByName(Key, flag);
    }
    case TSettingKind::Integer: {
        int32_t number = 0;
        return ParseInt(Value, number) && Settings.SetIntByName(Key, number);
    }
    default:
        return Settings.SetTextByName(Key, Value);
    }
}

bool ReadSmallFile(const char *Path, std::string &Text)
{
    const int fd = ::open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got == 0)
            break;
        // An interrupted read is retried; a read error or growth past the 1 MiB cap fails the
        // file, and the descriptor is closed either way.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || Text.size() + static_cast<size_t>(got) > kMaxTestSettingsFile) {
            ok = false;
            break;
        }
        Text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return ok;
}

struct TModuleNameQuery
{
    TModuleHandle Handle;
    std::string Name;
};

int TakeModuleName(dl_phdr_info *Info, size_t, void *Data)
{
    auto *query = static_cast<TModuleNameQuery *>(Data);
    // A module is identified by its load address equal to the handle; returning 1 ends the walk,
    // and with no match the name stays ''.
    if (static_cast<TModuleHandle>(Info->dlpi_addr) != query->Handle)
        return 0;
    query->Name = Info->dlpi_name ? Info->dlpi_name : "";
    return 1;
}

std::string ModuleFileName(TModuleHandle Module)
{
    TModuleNameQuery query{Module, {}};
    dl_iterate_phdr(TakeModuleName, &query);
    return query.Name;
}

} // namespace

std::vector<TSettingsEntry> ParseSettingsResource(std::string_view Data)
{
    std::vector<TSettingsEntry> entries;
    // Data without the header gives an empty table and no message; an error after the header is
    // shown, and the entries read before it are kept.
    if (Data.substr(0, kSettingsResourceHeader.size()) != kSettingsResourceHeader)
        return entries;
    entries.reserve(kInitialTableSize);
    TObjectStreamReader reader(Data.substr(kSettingsResourceHeader.size()));
    // Positions in messages count from the start of the resource, header included.
    const auto position = [&] { return kSettingsResourceHeader.size() + reader.Position(); };
    for (;;) {
        std::string name;
        const TStreamResult named = reader.ReadName(name);
        if (named == TStreamResult::ListEnd)
            return entries;
        if (named != TStreamResult::Ok) {
            ReportCutShort(position());
            return entries;
        }
        TStreamValue value;
        const TStreamResult read = reader.ReadValue(value);
        if (read == TStreamResult::CutShort) {
            ReportCutShort(position());
            return entries;
        }
        if (read == TStreamResult::BadType || !SettingsAcceptType(value.Type)) {
            ReportBadType(value.Type);
            return entries;
        }
        entries.push_back(TSettingsEntry{std::move(name), SettingOfStreamValue(value)});
    }
}

std::string EncodeStoredPassword(std::string_view Clear, std::string_view Server,
                                 std::string_view Account)
{
    if (Clear.empty())
        return {};
    std::string data(Clear);
    EncryptStr(data, StoredPasswordKey(Server, Account), 0);
    return Base64Encode(data);
}

std::string DecodeStoredPassword(std::string_view Stored, std::string_view Server,
                                 std::string_view Account)
{
    const std::string sealed = Base64Decode(Stored);
    // Text that decodes to nothing, or to a length that is not a multiple of 8, is not a stored
    // password and gives ''.
    if (sealed.empty() || sealed.size() % 8 != 0)
        return {};
    const std::string key = StoredPasswordKey(Server, Account);
    std::string clear = sealed;
    DecryptStr(clear, key, 0);
    // Only a text that enciphers back to what was stored is a password of this server and
    // account (a wrong key or no padding gives something else).
    std::string again = clear;
    EncryptStr(again, key, 0);
    return again == sealed ? clear : std::string();
}

void DecipherStoredPasswords(std::vector<TSettingsEntry> &Entries)
{
    // For each login, server and account come from the table or the defaults, and the first
    // non-empty text entry of the password becomes its clear text, or '' when it does not decode
    // for them.
    static const char *const kLogins[][3] = {{"SmtpPassword", "SmtpServer", "SmtpAccount"},
                                              {"HttpPassword", "HttpServer", "HttpAccount"}};
    for (const auto &login : kLogins) {
        const std::string server = TextOfEntry(Entries, login[1]);
        const std::string account = TextOfEntry(Entries, login[2]);
        for (TSettingsEntry &entry : Entries)
            if (entry.Name == login[0] && entry.Value.Kind == TSettingKind::Text &&
                !entry.Value.Text.empty()) {
                entry.Value.Text = DecodeStoredPassword(entry.Value.Text, server, account);
                break;
            }
    }
}

int ApplySettingsLines(IMESettings &Settings, std::string_view Text)
{
    int taken = 0, lineNumber = 0;
    // Blank lines and lines starting with ';' or '#' are skipped but still counted, so a message
    // names the file's own line.
    while (!Text.empty()) {
        const size_t end = Text.find('\n');
        std::string_view line = Text.substr(0, end);
        Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (TrimmedStr(line).empty() || line.front() == ';' || line.front() == '#')
            continue;
        // A line without '=' gets an empty key and is reported; the value is everything after the
        // first '=', untrimmed, so "Name= x" stores " x" for a text key.
        const size_t equals = line.find('=');
        const std::string key =
            equals == std::string_view::npos ? std::string() : TrimmedStr(line.substr(0, equals));
        if (!key.empty() && ApplySettingsLine(Settings, key, line.substr(equals + 1))) {
            ++taken;
            continue;
        }
        ShowInternalError("Test settings: line " + IntToDecStr(lineNumber) +
                          " was not taken: " + std::string(line));
    }
    return taken;
}

void ApplyTestModeSettings(IMESettings &Settings)
{
    const char *testMode = std::getenv("VOXTRAIL_CRASH_TEST");
    const char *path = std::getenv("VOXTRAIL_CRASH_SETTINGS");
    // Both variables must be set, the first exactly to "1" and the second to a non-empty path;
    // otherwise nothing is read and nothing is shown.
    if (!testMode || std::string_view(testMode) != "1" || !path || !*path)
        return;
    std::string text;
    if (!ReadSmallFile(path, text)) {
        ShowInternalError(std::string("Test settings: cannot read ") + path);
        return;
    }
    ApplySettingsLines(Settings, text);
}

// ----- TSettingsRegistry

struct TSettingsRegistry::TVersionCell
{
    // Shared by the registry and every settings object it makes, so a later SetVersionText reaches
    // settings that already exist.
    mutable std::mutex Lock;
    std::string Text;
};

// A module's settings: its table over the built-in defaults (the process's module) or over
// the process's settings (any other module).
class TSettingsRegistry::TModuleSettings : public TIMESettings
{
public:
    TModuleSettings(std::shared_ptr<TVersionCell> Version, std::vector<TSettingsEntry> Table)
        : TIMESettings(), FVersion(std::move(Version))
    {
        Fill(std::move(Table));
    }
    TModuleSettings(std::shared_ptr<TVersionCell> Version, std::vector<TSettingsEntry> Table,
                    std::shared_ptr<IMENamedSettings> Process, std::string ModulePath)
        : TIMESettings(std::move(Process), std::move(ModulePath), {}), FVersion(std::move(Version))
    {
        Fill(std::move(Table));
    }

    // Every settings object of the registry reports the program's version text, read under the
    // cell's lock, in place of the version-variable lookup.
    std::string VersionText() const override
    {
        std::lock_guard lock(FVersion->Lock);
        return FVersion->Text;
    }

private:
    void Fill(std::vector<TSettingsEntry> Table)
    {
        for (TSettingsEntry &entry : Table)
            AddOwnEntry(std::move(entry.Name), std::move(entry.Value));
    }

    std::shared_ptr<TVersionCell> FVersion;
};

TSettingsRegistry::TSettingsRegistry(TResourceLoader Loader, TModuleHandle ProcessModule,
                                     TAfterParse AfterProcessParse)
    : FLoader(std::move(Loader)), FProcessModule(ProcessModule),
      FAfterParse(std::move(AfterProcessParse)), FVersion(std::make_shared<TVersionCell>())
{
}

TSettingsRegistry::~TSettingsRegistry() = default;

std::vector<TSettingsEntry> TSettingsRegistry::LoadTable(TModuleHandle Module)
{
    // Without a loader an empty text is parsed; passwords are deciphered here, before the table
    // reaches any settings object.
    std::vector<TSettingsEntry> table = ParseSettingsResource(FLoader ? FLoader(Module) : "");
    DecipherStoredPasswords(table);
    return table;
}

// Caller holds FLock. The hook runs on the new object before it is stored, so no caller receives
// the process settings without the test-mode values.
std::shared_ptr<IMEModuleSettings> TSettingsRegistry::ProcessSettingsLocked()
{
    if (!FProcess) {
        auto settings = std::make_shared<TModuleSettings>(FVersion, LoadTable(FProcessModule));
        if (FAfterParse)
            FAfterParse(*settings);
        FProcess = std::move(settings);
    }
    return FProcess;
}

std::shared_ptr<IMEModuleSettings> TSettingsRegistry::ProcessSettings()
{
    std::lock_guard lock(FLock);
    return ProcessSettingsLocked();
}

std::shared_ptr<IMEModuleSettings> TSettingsRegistry::ModuleSettings(TModuleHandle Module)
{
    std::lock_guard lock(FLock);
    if (Module == 0 || Module == FProcessModule)
        return ProcessSettingsLocked();
    // FModules holds weak pointers: a module's settings are shared while any caller keeps them,
    // and once the last is dropped the next request loads and parses the table again.
    if (auto held = FModules[Module].lock())
        return held;
    // The process settings are made first if needed, because a module's table lies over them.
    std::shared_ptr<IMEModuleSettings> settings = std::make_shared<TModuleSettings>(
        FVersion, LoadTable(Module), ProcessSettingsLocked(), ModuleFileName(Module));
    FModules[Module] = settings;
    return settings;
}

void TSettingsRegistry::SetVersionText(std::string Text)
{
    std::lock_guard lock(FVersion->Lock);
    FVersion->Text = std::move(Text);
}

TSettingsRegistry &ReporterSettingsRegistry()
{
    // Built on first use: the loader reads the named settings resource of a module, the main
    // module counts as the process's, and the test-mode file is applied over the process table.
    static TSettingsRegistry registry(
        [](TModuleHandle Module) {
            return LoadResourceData(Module, RT_RCDATA_NAME, kSettingsResourceName);
        },
        MainModule(), &ApplyTestModeSettings);
    return registry;
}

void SetProgramVersionText(std::string Text)
{
    ReporterSettingsRegistry().SetVersionText(std::move(Text));
}

} // namespace vyx
