/*
 * Holds the built-in setting defaults and TIMESettings, which layers its own entries over a source
 * settings object or, when it has none, over those defaults. Reads look in the object's own
 * entries, then the source, then the defaults. Writes land only in the object's own entries, after
 * a kind check against whatever the chain already holds. Text reads expand placeholders, and they
 * read a replaceable clock only when a date or time placeholder is present. Module lookups use a
 * shared memory view and the loader's module list, and GetCallerSettings chooses between a caller
 * module's settings and the process's settings.
 */
#include "crashreport/settings/vyxSettings.h"

#include "crashreport/support/vyxStackTrace.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxTools.h"
#include "crashreport/report/vyxExceptObj.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <link.h>
#include <unistd.h>

namespace vyx {

namespace {

// Built by the same key-list macros as the header's accessors, so each key appears once with its
// kind: Boolean keys first, then Integer, then Text. Each entry fills only the field of its kind
// and leaves the others at false, 0 or "".
constexpr TDefaultSetting kDefaults[] = {
#define VYX_BOOL_DEFAULT(Name, Default) {#Name, TSettingKind::Boolean, Default, 0, ""},
#define VYX_INT_DEFAULT(Name, Default) {#Name, TSettingKind::Integer, false, Default, ""},
#define VYX_TEXT_DEFAULT(Name, Default) {#Name, TSettingKind::Text, false, 0, Default},
    VYX_BOOL_SETTINGS(VYX_BOOL_DEFAULT) VYX_INT_SETTINGS(VYX_INT_DEFAULT)
        VYX_TEXT_SETTINGS(VYX_TEXT_DEFAULT)
#undef VYX_BOOL_DEFAULT
#undef VYX_INT_DEFAULT
#undef VYX_TEXT_DEFAULT
};

std::string FileNameOf(std::string_view Path)
{
    const size_t slash = Path.rfind('/');
    return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

std::string ExecutablePath()
{
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so the returned length builds the string, and one byte of
    // the buffer is held back; a failed read (-1) gives ''.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}


std::string TwoDigits(int Value)
{
    return IntToStrPad(Value, 2, '0');
}

// The default clock converts wall-clock seconds to local fields with the reentrant localtime_r and
// cuts nanoseconds to whole milliseconds (0 to 999).
void SystemLocalNow(std::tm &Parts, long &Milliseconds)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &Parts);
    Milliseconds = now.tv_nsec / 1000000;
}

// Atomic so that a test can swap the clock while other threads expand texts; SetPlaceholderClock
// never stores null, so LocalNow calls the loaded pointer unchecked.
std::atomic<TPlaceholderClock> gPlaceholderClock{&SystemLocalNow};

void LocalNow(std::tm &Parts, long &Milliseconds)
{
    gPlaceholderClock.load()(Parts, Milliseconds);
}

std::string DateText(const std::tm &T)
{
    return IntToStrPad(T.tm_year + 1900, 4, '0') + "-" + TwoDigits(T.tm_mon + 1) + "-" +
           TwoDigits(T.tm_mday);
}

std::string TimeText(const std::tm &T, long Milliseconds)
{
    return TwoDigits(T.tm_hour) + ":" + TwoDigits(T.tm_min) + ":" + TwoDigits(T.tm_sec) + ", " +
           IntToDecStr(static_cast<int32_t>(Milliseconds)) + "ms";
}

TSettingValue ValueOfDefault(const TDefaultSetting &D)
{
    return TSettingValue{D.Kind, D.Bool, D.Int, D.Text};
}

const TLiveMemView &LiveView()
{
    static const TLiveMemView view;
    return view;
}

// realpath with a null buffer allocates its result, which is freed after copying; when it fails,
// the path comes back unchanged so that comparisons still have something to match.
std::string RealPath(const std::string &Path)
{
    char *real = realpath(Path.c_str(), nullptr);
    std::string result = real ? real : Path;
    std::free(real);
    return result;
}

// The file of the module that holds this code (the executable, or a library carrying us). Found
// in the module table, never through dladdr: that takes the loader's lock, which a thread that
// crashed inside a library's constructor (within dlopen) still holds.
std::string ReporterModulePath()
{
    // The address of this very function lies in the reporter's code, so the module containing it
    // is the reporter's; the executable is assumed when the view finds none or gives no path.
    TModuleInfo module;
    if (LiveView().ModuleOf(reinterpret_cast<uint64_t>(&ReporterModulePath), module) && !module.Path.empty())
        return module.Path;
    return ExecutablePath();
}

// The load address of the module whose file is Path (the executable's file, or a library's).
bool ModuleBaseOf(const std::string &Path, uint64_t &Base)
{
    struct TSearch
    {
        std::string Wanted, Executable;
        uint64_t Base = 0;
        bool Found = false;
    } search{RealPath(Path), RealPath(ExecutablePath())};
    dl_iterate_phdr(
        [](dl_phdr_info *Info, size_t, void *Data) {
            auto *s = static_cast<TSearch *>(Data);
            // The loader lists the main executable with a null or empty name, so that entry
            // matches only when the wanted file resolves to the executable's own file; returning 1
            // stops the walk at the first match.
            const bool isExecutable = !Info->dlpi_name || !*Info->dlpi_name;
            if (isExecutable ? s->Wanted == s->Executable : RealPath(Info->dlpi_name) == s->Wanted) {
                s->Base = Info->dlpi_addr;
                s->Found = true;
                return 1;
            }
            return 0;
        },
        &search);
    Base = search.Base;
    return search.Found;
}

// The text a version pointer points to: at most 255 bytes, read through the view so that a
// wrong offset gives '' and no fault.
std::string ReadVersionVar(const std::string &ModulePath, int32_t Offset)
{
    uint64_t base = 0, pointer = 0;
    // Offset is signed, so a negative value reaches below the load address; the 64-bit value found
    // there is taken as the text's address, and a failed read gives ''.
    if (!ModuleBaseOf(ModulePath, base) || !LiveView().ReadU64(base + uint64_t(int64_t(Offset)), pointer))
        return {};
    std::string text;
    for (uint8_t c = 0; text.size() < 255 && LiveView().ReadU8(pointer + text.size(), c) && c != 0;)
        text += char(c);
    return text;
}

std::atomic<TModuleSettingsLookup> gModuleSettingsLookup{nullptr};

// Both bias and path must match the module holding this function, so the same file loaded at
// another bias counts as another module.
bool IsReporterModule(const TModuleInfo &Module)
{
    TModuleInfo own;
    return LiveView().ModuleOf(reinterpret_cast<uint64_t>(&IsReporterModule), own) &&
           own.Bias == Module.Bias && own.Path == Module.Path;
}

} // namespace

std::span<const TDefaultSetting> DefaultSettings()
{
    return kDefaults;
}

const TDefaultSetting *FindDefaultSetting(std::string_view Name)
{
    for (const TDefaultSetting &entry : kDefaults)
        if (Name == entry.Name)
            return &entry;
    return nullptr;
}

void SetPlaceholderClock(TPlaceholderClock Clock)
{
    gPlaceholderClock = Clock ? Clock : &SystemLocalNow;
}

std::string ExpandSettingPlaceholders(std::string Text, std::string_view ModulePath)
{
    if (Text.find('%') == std::string::npos)
        return Text;
    ReplaceText(Text, "%appname%", FileNameOf(ExecutablePath()), false);
    ReplaceText(Text, "%modname%", FileNameOf(ModulePath), false);
    ReplaceText(Text, "%LF%", "\r\n", false);
    // The prefix "%date" also covers "%datetime%", so the clock is read only when needed, and read
    // once so that all three placeholders show the same instant.
    if (TextPosRange("%date", Text, 1, INT_MAX) > 0 || TextPosRange("%time%", Text, 1, INT_MAX) > 0) {
        std::tm parts{};
        long milliseconds = 0;
        LocalNow(parts, milliseconds);
        const std::string date = DateText(parts), time = TimeText(parts, milliseconds);
        ReplaceText(Text, "%datetime%", date + ", " + time, false);
        ReplaceText(Text, "%date%", date, false);
        ReplaceText(Text, "%time%", time, false);
    }
    return Text;
}

// ----- TIMESettings

TIMESettings::TIMESettings(std::string ModulePath, std::string VersionText)
    : FModulePath(ModulePath.empty() ? ReporterModulePath() : std::move(ModulePath)),
      FVersionText(std::move(VersionText))
{
}

// Validity follows Source: settings over a null source are invalid and refuse every write;
// ModulePath is kept as given, with no fallback to the reporter's module.
TIMESettings::TIMESettings(std::shared_ptr<IMENamedSettings> Source, std::string ModulePath,
                           std::string VersionText)
    : FValid(Source != nullptr), FModulePath(std::move(ModulePath)),
      FVersionText(std::move(VersionText)), FSource(std::move(Source))
{
}

TIMESettings::~TIMESettings() = default;

bool TIMESettings::FindOwn(std::string_view Name, TSettingValue &Out) const
{
    std::lock_guard lock(FLock);
    for (const TEntry &entry : FEntries)
        if (entry.Name == Name) {
            Out = entry.Value;
            return true;
        }
    return false;
}

// With a source, the source answers whatever this object lacks, and its own chain reaches the
// defaults; only an object without a source consults the built-in table here.
bool TIMESettings::FindSetting(std::string_view Name, TSettingValue &Out) const
{
    if (FindOwn(Name, Out))
        return true;
    if (FSource)
        return FSource->FindSetting(Name, Out);
    if (const TDefaultSetting *entry = FindDefaultSetting(Name)) {
        Out = ValueOfDefault(*entry);
        return true;
    }
    return false;
}

bool TIMESettings::GetBoolByName(std::string_view Name) const
{
    TSettingValue value;
    return FindSetting(Name, value) && value.Kind == TSettingKind::Boolean && value.Bool;
}

int32_t TIMESettings::GetIntByName(std::string_view Name) const
{
    TSettingValue value;
    return FindSetting(Name, value) && value.Kind == TSettingKind::Integer ? value.Int : 0;
}

std::string TIMESettings::GetTextByName(std::string_view Name) const
{
    TSettingValue value;
    if (!FindSetting(Name, value) || value.Kind != TSettingKind::Text)
        return {};
    // Expanded with this object's module path, so a text inherited from the source reads
    // "%modname%" as this object's module.
    return ExpandSettingPlaceholders(std::move(value.Text), FModulePath);
}

bool TIMESettings::Store(std::string_view Name, TSettingValue Value)
{
    if (!FValid || Name.empty())
        return false;
    // A key keeps its kind wherever it is held (here, in the source, in the defaults).
    TSettingValue existing;
    // Looked up before FLock is taken, because FindSetting locks FLock through FindOwn and
    // std::mutex is not recursive. A key held nowhere may be created with any kind; SetIntByName
    // on a Boolean key returns false and changes nothing.
    if (FindSetting(Name, existing) && existing.Kind != Value.Kind)
        return false;
    std::lock_guard lock(FLock);
    for (TEntry &entry : FEntries)
        if (entry.Name == Name) {
            entry.Value = std::move(Value);
            return true;
        }
    FEntries.push_back(TEntry{std::string(Name), std::move(Value)});
    return true;
}

void TIMESettings::AddOwnEntry(std::string Name, TSettingValue Value)
{
    std::lock_guard lock(FLock);
    FEntries.push_back(TEntry{std::move(Name), std::move(Value)});
}

bool TIMESettings::SetBoolByName(std::string_view Name, bool Value)
{
    return Store(Name, TSettingValue{TSettingKind::Boolean, Value, 0, {}});
}

bool TIMESettings::SetIntByName(std::string_view Name, int32_t Value)
{
    return Store(Name, TSettingValue{TSettingKind::Integer, false, Value, {}});
}

bool TIMESettings::SetTextByName(std::string_view Name, std::string_view Value)
{
    return Store(Name, TSettingValue{TSettingKind::Text, false, 0, std::string(Value)});
}

bool TIMESettings::PluginEnabled(std::string_view Name) const
{
    return !Name.empty() && IsItemInList(Plugins(), Name, '|');
}

bool TIMESettings::SetPluginEnabled(std::string_view Name, bool Enabled)
{
    if (Name.empty() || Name.find('|') != std::string_view::npos)
        return false;
    TSettingValue value;
    // The raw, unexpanded list is edited so that placeholders in it survive the rewrite; a missing
    // key gives an empty list.
    FindSetting("Plugins", value);
    const std::string &list = value.Text;
    // Enabling an item already present writes nothing and succeeds; otherwise "a|b" plus "c" gives
    // "a|b|c", and an empty list gives "c".
    if (Enabled)
        return IsItemInList(list, Name, '|') ||
               SetPlugins(list.empty() ? std::string(Name) : list + "|" + std::string(Name));
    // Disabling drops every item equal to Name, so "a|b|a|c" without "a" gives "b|c"; when nothing
    // was dropped, nothing is written.
    std::string kept;
    for (int i = 1, count = CountItems(list, '|'); i <= count; ++i) {
        std::string item = GetItem(list, i, '|');
        if (item == Name)
            continue;
        if (!kept.empty())
            kept += '|';
        kept += item;
    }
    return kept == list || SetPlugins(kept);
}

std::string TIMESettings::VersionText() const
{
    if (!FVersionText.empty())
        return FVersionText;
    const int32_t offset = VersionVar();
    return offset != 0 ? ReadVersionVar(FModulePath, offset) : std::string();
}

void TIMESettings::StoreAssistantValues(const IAssistantItems &Items)
{
    // Copy-on-write settings hand the values to the TIMESettings they were made from, following
    // the chain down to the first object without such a source, so the values outlive the report.
    if (auto source = std::dynamic_pointer_cast<TIMESettings>(FSource)) {
        source->StoreAssistantValues(Items);
        return;
    }
    for (int i = 0, count = Items.ItemCount(); i < count; ++i) {
        const std::string name = Items.ItemName(i);
        if (!name.empty())
            FAssistantValues.SetContents(name, Items.IsCheckBox(i) ? (Items.Checked(i) ? "+" : "-") : Items.Text(i));
    }
}

void TIMESettings::RestoreAssistantValues(IAssistantItems &Items) const
{
    if (auto source = std::dynamic_pointer_cast<TIMESettings>(FSource)) {
        source->RestoreAssistantValues(Items);
        return;
    }
    for (int i = 0, count = Items.ItemCount(); i < count; ++i) {
        const std::string name = Items.ItemName(i);
        if (name.empty() || FAssistantValues.FindItem(name) < 0)
            continue;
        const std::string value = FAssistantValues.Contents(name);
        if (Items.IsCheckBox(i))
            Items.SetChecked(i, value == "+");
        else
            Items.SetText(i, value);
    }
}

std::optional<TAssistantSpec> TIMESettings::GetAssistant(std::string_view Name) const
{
    // Keys are tried as "Assistant1", "Assistant2" and so on until one is missing or is not text,
    // so with only Assistant1 and Assistant3 set, Assistant3 is never read; the text is used
    // unexpanded.
    for (int n = 1;; ++n) {
        TSettingValue value;
        if (!FindSetting("Assistant" + IntToDecStr(n), value) || value.Kind != TSettingKind::Text)
            return std::nullopt;
        if (GetItem(value.Text, 1, '|') != Name)
            continue;
        TAssistantSpec spec{std::string(Name), GetItem(value.Text, 2, '|'), {}};
        for (int i = 3, count = CountItems(value.Text, '|'); i <= count; ++i) {
            std::string form = GetItem(value.Text, i, '|');
            if (form == "ScrShotForm" && !OffersScreenshotForm())
                continue;
            spec.Forms.push_back(std::move(form));
        }
        return spec;
    }
}

TIMEFields &TIMESettings::FieldList()
{
    // FListLock, not FLock, guards the lazy creation, because FindSetting and the write-back
    // through Store both take FLock.
    std::lock_guard lock(FListLock);
    if (!FFields) {
        TSettingValue value;
        FindSetting("AddFields", value);
        FFields = std::make_unique<TIMEFields>(
            true, [this](const std::string &Persisted) { SetAddFields(Persisted); });
        FFields->LoadPersisted(value.Text);
    }
    return *FFields;
}

TIMEAttachments &TIMESettings::AttachmentList()
{
    std::lock_guard lock(FListLock);
    if (!FAttachments) {
        TSettingValue value;
        FindSetting("AddAttachs", value);
        FAttachments = std::make_unique<TIMEAttachments>(
            [this](const std::string &Persisted) { SetAddAttachs(Persisted); });
        FAttachments->LoadPersisted(value.Text);
    }
    return *FAttachments;
}

// ----- Settings by the caller's module

void SetModuleSettingsLookup(TModuleSettingsLookup Lookup)
{
    gModuleSettingsLookup = Lookup;
}

// With valid settings and NoSettings off, the caller module gets its own settings. With NoSettings
// on, the process settings replace them only when those are valid with NoSettings off. With no
// module settings (no lookup installed, an unknown address, the reporter's own module, or a null
// result), the process settings are returned, even when they are null.
std::shared_ptr<IMEModuleSettings> GetCallerSettings(uint64_t CodeAddress)
{
    std::shared_ptr<IMEModuleSettings> settings;
    TModuleInfo module;
    const TModuleSettingsLookup lookup = gModuleSettingsLookup;
    if (lookup && LiveView().ModuleOf(CodeAddress, module) && !IsReporterModule(module))
        settings = lookup(module.Path);
    if (!settings || (settings->IsValid() && settings->NoSettings())) {
        std::shared_ptr<IMEModuleSettings> process = ProcessSettings();
        if (!settings || (process && process->IsValid() && !process->NoSettings()))
            settings = process;
    }
    return settings;
}

__attribute__((noinline)) std::shared_ptr<IMEModuleSettings> GetCallerSettingsFramesUp(int Frames)
{
    if (Frames < 0)
        Frames = 0;
    // The capture's first item lies in this function, the second in its caller.
    const TDAPreStackItem frames = CaptureStack(size_t(Frames) + 2);
    // Frames 0 selects index 1, the return address into the direct caller; a negative count acts
    // as 0, and a stack shorter than requested passes address 0.
    const size_t index = size_t(Frames) + 1;
    return GetCallerSettings(index < frames.size() ? frames[index].Address : 0);
}

} // namespace vyx
