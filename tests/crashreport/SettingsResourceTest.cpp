// The settings resource: the object stream reader it shares with the forms, the parse into a
// module's table, the registry of modules, passwords and the test-mode settings file.
#include "ResourceCompiler.h"
#include "crashreport/support/vyxInternalError.h"
#include "crashreport/support/vyxObjectStream.h"
#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/settings/vyxSettingsRes.h"
#include "crashreport/capture/vyxStartup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vyx;

namespace {

using TNames = std::vector<std::string>;

// Takes the internal errors while it lives.
class TCapturedErrors
{
public:
    // The comma runs the two steps in order: the shared list is emptied first, then Take becomes
    // the sink and the previous sink is kept in FOld. Each capture therefore starts empty,
    // including one made fresh in every pass of a loop.
    TCapturedErrors() { Texts().clear(), FOld = SetInternalErrorSink(&Take); }
    // Puts back whatever sink was active before. Internal errors raised after this object dies go
    // to that sink again instead of into the list.
    ~TCapturedErrors() { SetInternalErrorSink(FOld); }
    // Take is a plain function pointer with no object behind it, so the texts live in one
    // function-local static list shared by every TCapturedErrors.
    static std::vector<std::string> &Texts()
    {
        static std::vector<std::string> texts;
        return texts;
    }

private:
    // Every internal error is expected to carry the "vyxExcept" caption. Only its text is kept, in
    // the order the errors were raised.
    static void Take(std::string_view Caption, std::string_view Text)
    {
        EXPECT_EQ(Caption, "vyxExcept");
        Texts().emplace_back(Text);
    }
    TInternalErrorSink FOld = nullptr;
};

// Builds a one-byte length prefix followed by the text, the shape of a property name in the
// stream. For example "Odd" gives the byte 3 then "Odd".
std::string ShortString(const std::string &Text)
{
    return std::string(1, char(Text.size())) + Text;
}

// Each int becomes one byte, so {6, 2} yields two bytes. Values from 128 to 255 keep their low
// eight bits through the char conversion.
std::string Bytes(std::initializer_list<int> Values)
{
    std::string out;
    for (int v : Values)
        out.push_back(char(v));
    return out;
}

// The settings resource compiled into this test program's own main module, the same data the
// process's settings parse.
std::string ProgramResource()
{
    return LoadResourceData(MainModule(), RT_RCDATA_NAME, kSettingsResourceName);
}

// Wraps property lines in a complete object text and converts it to the binary stream form. Each
// property line must end with its own newline, because "end\n" is appended directly after it.
std::string SettingsObject(const std::string &Properties)
{
    return ObjectTextToBinary("object vyxExcept: TVyxExcept\n" + Properties + "end\n", "test");
}

// Keeps the entry names in table order, so two parses can be compared as sequences.
TNames NamesOf(const std::vector<TSettingsEntry> &Entries)
{
    TNames names;
    for (const TSettingsEntry &entry : Entries)
        names.push_back(entry.Name);
    return names;
}

// A registry whose process module (1) holds Process and whose module 2 holds Other.
std::unique_ptr<TSettingsRegistry> RegistryOf(std::string Process, std::string Other = {},
                                              TSettingsRegistry::TAfterParse After = {})
{
    // The loader lambda returns Process for handle 1 and Other for every other handle. It captures
    // both strings by value, so they stay valid for the registry's whole life.
    return std::make_unique<TSettingsRegistry>(
        [Process, Other](TModuleHandle Module) { return Module == 1 ? Process : Other; }, 1,
        std::move(After));
}

// readlink does not terminate the string. The zeroed buffer and the size minus one leave a final
// zero in place. The part after the last '/' is the bare program name that %AppName% is expected
// to expand to.
std::string ExecutableName()
{
    char path[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", path, sizeof(path) - 1), 0);
    return std::strrchr(path, '/') + 1;
}

// Counts calls to the installer hook, so the tests can check whether interception would have been
// installed without installing it.
int gInstalls = 0;
void CountInstall(const std::shared_ptr<IMEModuleSettings> &)
{
    ++gInstalls;
}

// Starting from a zeroed tm leaves every field not set here at zero. The clock reading is fixed,
// so placeholder expansions do not depend on when the test runs.
void FixedMorning(std::tm &Parts, long &Milliseconds)
{
    Parts = std::tm{};
    Parts.tm_year = 2026 - 1900;
    Parts.tm_mon = 0;
    Parts.tm_mday = 5;
    Parts.tm_hour = 9;
    Parts.tm_min = 3;
    Parts.tm_sec = 7;
    Milliseconds = 7;
}

} // namespace

// ----- The object stream reader

TEST(ObjectStream, EachValueTypeAndItsPayload)
{
    // One encoded value and what the reader should report for it. Int, Bool and Text are compared
    // in every case, so fields that do not apply carry their empty defaults.
    struct TCase
    {
        std::string Bytes;
        TStreamValueKind Kind;
        int32_t Int;
        bool Bool;
        std::string Text;
    };
    const TCase cases[] = {
        {Bytes({2, 0x80}), TStreamValueKind::Integer, -128, false, ""},
        {Bytes({3, 0x00, 0x80}), TStreamValueKind::Integer, -32768, false, ""},
        {Bytes({4, 0xF0, 0x49, 0x02, 0x00}), TStreamValueKind::Integer, 150000, false, ""},
        {Bytes({6, 3}) + "abc", TStreamValueKind::Text, 0, false, "abc"},
        {Bytes({7, 9}) + "nvoHeader", TStreamValueKind::Ident, 0, false, "nvoHeader"},
        {Bytes({8}), TStreamValueKind::Boolean, 0, false, ""},
        {Bytes({9}), TStreamValueKind::Boolean, 0, true, ""},
        {Bytes({12, 2, 0, 0, 0}) + "xy", TStreamValueKind::Text, 0, false, "xy"},
        // "Ü€" then U+1F600 as a surrogate pair, then a lone high surrogate.
        {Bytes({18, 5, 0, 0, 0, 0xDC, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8}),
         TStreamValueKind::Text, 0, false, "Ü€\xF0\x9F\x98\x80\xEF\xBF\xBD"},
    };
    // Each case must be read in one call and consume its bytes exactly, leaving nothing remaining.
    // The reported Type is the raw first byte.
    for (const TCase &c : cases) {
        TObjectStreamReader reader(c.Bytes);
        TStreamValue value;
        // The type byte is streamed as a number so a failing case names itself in the output.
        ASSERT_EQ(reader.ReadValue(value), TStreamResult::Ok) << int(c.Bytes[0]);
        EXPECT_EQ(value.Type, uint8_t(c.Bytes[0]));
        EXPECT_EQ(value.Kind, c.Kind);
        EXPECT_EQ(value.Int, c.Int);
        EXPECT_EQ(value.Bool, c.Bool);
        EXPECT_EQ(value.Text, c.Text);
        EXPECT_EQ(reader.Remaining(), 0u);
    }
    // Lengths that promise more than there is end the value without touching memory.
    for (const std::string &huge : {Bytes({12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
                                    Bytes({18, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}),
                                    Bytes({6, 5}) + "abcd"}) {
        // Each of these declares a length larger than the bytes that follow it.
        TObjectStreamReader reader(huge);
        TStreamValue value;
        EXPECT_EQ(reader.ReadValue(value), TStreamResult::CutShort);
        // A value cut short leaves the position at its start, including the type byte, so a caller
        // can tell where the broken value began.
        EXPECT_EQ(reader.Position(), 0u);
    }
    // A type byte the reader does not know gives BadType.
    const std::string unknownBytes = Bytes({19, 1, 2});
    TObjectStreamReader unknown(unknownBytes);
    TStreamValue value;
    EXPECT_EQ(unknown.ReadValue(value), TStreamResult::BadType);
    // The unknown type is still recorded, and only that one byte is consumed (position 1), because
    // its payload size cannot be known.
    EXPECT_EQ(value.Type, 19);
    EXPECT_EQ(unknown.Position(), 1u);
}

TEST(ObjectStream, FormsWithChildrenAreSkippedAndCutFormsStopInside)
{
    const std::string form = ObjectTextToBinary("object ContactForm: TMEContactForm\n"
                                                "  Message = 'Contact Information'\n"
                                                "  object NameEdit: INVEdit\n"
                                                "    Options = nvoHeader\n"
                                                "    Caption = w'your name'\n"
                                                "  end\n"
                                                "  object MemCheck: INVCheckBox\n"
                                                "    Checked = False\n"
                                                "  end\n"
                                                "end\n",
                                                "form");
    // The whole form read as a form reader reads it: the page, then each child skipped.
    TObjectStreamReader reader(form);
    // Reads in the order a form reader uses: signature, class name, object name, then name and
    // value pairs until the list end.
    std::string className, objectName, name;
    TStreamValue value;
    ASSERT_TRUE(reader.ReadSignature());
    ASSERT_TRUE(reader.ReadShortString(className));
    ASSERT_TRUE(reader.ReadShortString(objectName));
    EXPECT_EQ(className, "TMEContactForm");
    ASSERT_EQ(reader.ReadName(name), TStreamResult::Ok);
    ASSERT_EQ(reader.ReadValue(value), TStreamResult::Ok);
    EXPECT_EQ(value.Text, "Contact Information");
    // After the only property, ReadName reports ListEnd instead of a name, which ends the property
    // list. The children follow.
    EXPECT_EQ(reader.ReadName(name), TStreamResult::ListEnd);
    int children = 0;
    // AtListEnd only looks at the next byte. ReadListEnd, below, consumes the terminator of the
    // child list.
    while (!reader.AtListEnd()) {
        ASSERT_EQ(reader.SkipObject(value), TStreamResult::Ok);
        ++children;
    }
    // Both children, with their properties, were passed over whole, so the final terminator is the
    // last byte.
    EXPECT_TRUE(reader.ReadListEnd());
    EXPECT_EQ(children, 2);
    EXPECT_EQ(reader.Remaining(), 0u);

    // Cut at every length, each copy in a block of exactly that size: no read beyond it.
    for (size_t length = 4; length < form.size(); ++length) {
        // A heap block of exactly the cut size, so a memory checker reports any read beyond it.
        std::unique_ptr<char[]> cut(new char[length]);
        std::memcpy(cut.get(), form.data(), length);
        TObjectStreamReader part(std::string_view(cut.get(), length));
        // The results are ignored on purpose: in a cut copy any step may fail, and the only check
        // is that the position never passes the end.
        part.ReadSignature();
        part.ReadShortString(className);
        part.ReadShortString(objectName);
        TStreamResult result = TStreamResult::Ok;
        // Reads name and value pairs until something other than Ok comes back, either the end of
        // the properties or a failure.
        while (result == TStreamResult::Ok) {
            result = part.ReadName(name);
            if (result == TStreamResult::Ok)
                result = part.ReadValue(value);
        }
        // Children are skipped only after a clean end of the properties. The ternary turns a
        // successful skip into ListEnd so the loop goes on, and any failure into CutShort so it
        // stops.
        while (result == TStreamResult::ListEnd && !part.AtListEnd() && part.Remaining() > 0)
            result = part.SkipObject(value) == TStreamResult::Ok ? TStreamResult::ListEnd
                                                                   : TStreamResult::CutShort;
        EXPECT_LE(part.Position(), length);
    }
}

// ----- The settings resource

TEST(SettingsResource, ProgramResourceOverTheDefaults)
{
    auto registry = RegistryOf(ProgramResource());
    auto settings = registry->ProcessSettings();
    EXPECT_TRUE(settings->Enabled());
    EXPECT_FALSE(settings->NoSettings());
    EXPECT_EQ(settings->FreezeTimeout(), 150000);
    EXPECT_EQ(settings->ScrShotDepth(), 8);
    EXPECT_EQ(settings->F1ShowCfg(), 3);
    EXPECT_EQ(settings->F1Classes(), "EDBEditError");
    EXPECT_EQ(settings->ContinueBtnTxt(), "continue application");
    EXPECT_EQ(settings->PrepAttMsg(), "Preparing attachments...");
    EXPECT_EQ(settings->SendBtnTxt(), "send bug report");
    // Absent from the resource: the defaults.
    EXPECT_EQ(settings->AutoDelay(), 60);
    EXPECT_EQ(settings->AddFields(), "");
    // Placeholders only, until a real mailbox exists.
    EXPECT_TRUE(settings->MailAddr().ends_with(".invalid")) << settings->MailAddr();
    EXPECT_TRUE(settings->SmtpServer().ends_with(".invalid")) << settings->SmtpServer();

    // A resource that lacks the key reads the built-in default.
    auto bare = RegistryOf(SettingsObject("  Enabled = True\n"))->ProcessSettings();
    EXPECT_TRUE(bare->Enabled());
    EXPECT_EQ(bare->ContinueBtnTxt(), "continue bug report");

    // The process's own settings are this program's resource.
    EXPECT_EQ(ProcessSettings()->ContinueBtnTxt(), "continue application");
    EXPECT_TRUE(ProcessSettings()->Enabled());
}

TEST(SettingsResource, HeaderWrongInAnyByteGivesNoEntriesAndNoHooks)
{
    TCapturedErrors errors;
    const std::string resource = ProgramResource();
    // The header is the first 25 bytes of the program's resource.
    ASSERT_EQ(resource.substr(0, 25), kSettingsResourceHeader);
    // With this hook set, InstallInterceptionWhenEnabled calls CountInstall instead of installing,
    // so the count shows each install it attempts.
    SetInterceptionInstaller(&CountInstall);
    gInstalls = 0;
    ASSERT_TRUE(InstallInterceptionWhenEnabled(RegistryOf(resource)->ProcessSettings()));
    ASSERT_EQ(gInstalls, 1);
    for (size_t i = 0; i < kSettingsResourceHeader.size(); ++i) {
        std::string broken = resource;
        // Flipping bit 0x20 changes the case of letters and changes other bytes too. Every header
        // byte therefore matters, and letter case is not ignored.
        broken[i] = char(broken[i] ^ 0x20);
        EXPECT_TRUE(ParseSettingsResource(broken).empty()) << i;
        auto settings = RegistryOf(broken)->ProcessSettings();
        TSettingValue value;
        EXPECT_FALSE(settings->FindSetting("Assistant1", value)) << i;
        EXPECT_FALSE(settings->Enabled()) << i;
        EXPECT_EQ(settings->ContinueBtnTxt(), "continue bug report");
        // A broken header leaves the settings disabled, so nothing is installed. The count must
        // stay at the one valid install.
        EXPECT_FALSE(InstallInterceptionWhenEnabled(settings)) << i;
    }
    EXPECT_EQ(gInstalls, 1);
    SetInterceptionInstaller(nullptr);
    // A wrong header rejects the resource silently: no internal error is raised for any of the
    // flipped bytes.
    EXPECT_TRUE(errors.Texts().empty());
}

TEST(SettingsResource, BadTypeStopsWithItsNumberAndKeepsEarlierEntries)
{
    struct TCase
    {
        int Type;
        const char *Message;
    };
    // The message gives the offending type byte in lowercase hex after '$', for example 19 as $13
    // and 10 as $a. Type 7, read as an identifier by the stream reader, is also refused in a
    // settings table.
    const TCase cases[] = {
        {19, "Internal error: Invalid settings resource ($13)."},
        {7, "Internal error: Invalid settings resource ($7)."},
        {10, "Internal error: Invalid settings resource ($a)."},
        {0, "Internal error: Invalid settings resource ($0)."},
    };
    // A valid header and two good entries, a text and an integer, that come before the broken one
    // and must survive it.
    const std::string head = std::string(kSettingsResourceHeader) + ShortString("ContinueBtnTxt") +
                             Bytes({6, 2}) + "go" + ShortString("FreezeTimeout") +
                             Bytes({3, 0xE8, 0x03});
    // Enabled set to True after the bad entry. Reading stops at the bad type, so this is never
    // reached and Enabled keeps its default of false.
    const std::string tail = ShortString("Enabled") + Bytes({9, 0});
    for (const TCase &c : cases) {
        TCapturedErrors errors;
        // The odd entry carries the case's type byte followed by two arbitrary payload bytes.
        const std::string resource = head + ShortString("Odd") + Bytes({c.Type, 1, 1}) + tail;
        auto settings = RegistryOf(resource)->ProcessSettings();
        // Exactly one error per resource: parsing stops at the first bad entry and does not report
        // again.
        EXPECT_EQ(errors.Texts(), TNames{c.Message});
        EXPECT_EQ(settings->ContinueBtnTxt(), "go");
        EXPECT_EQ(settings->FreezeTimeout(), 1000);
        EXPECT_FALSE(settings->Enabled());
    }
}

TEST(SettingsResource, CutAtEveryLengthReadsNothingBeyond)
{
    const std::string resource = ProgramResource();
    const std::vector<TSettingsEntry> whole = ParseSettingsResource(resource);
    // The real resource has enough entries for the cut loop below to stop inside many of them.
    ASSERT_GT(whole.size(), 100u);
    const TNames wholeNames = NamesOf(whole);
    // The table ends at the zero after its last entry (the object's child list follows).
    ASSERT_EQ(resource.substr(resource.size() - 2), std::string(2, '\0'));
    // The table's terminating zero sits at size minus 2, so a cut of length size minus 1 is the
    // first to contain the whole table.
    const size_t tableEnd = resource.size() - 1;
    size_t lastCount = 0;
    // Every length from zero up to and including the whole resource.
    for (size_t length = 0; length <= resource.size(); ++length) {
        TCapturedErrors errors;
        // A block of exactly that size, so AddressSanitizer sees any read past it.
        std::unique_ptr<char[]> cut(new char[length]);
        std::memcpy(cut.get(), resource.data(), length);
        const TNames names = NamesOf(ParseSettingsResource(std::string_view(cut.get(), length)));
        ASSERT_LE(names.size(), wholeNames.size());
        // Whatever a cut copy yields must be a prefix of the full table, in the same order.
        EXPECT_TRUE(std::equal(names.begin(), names.end(), wholeNames.begin())) << length;
        // A longer cut never yields fewer entries than a shorter one.
        EXPECT_GE(names.size(), lastCount);
        lastCount = names.size();
        // Past the header, a cut table says so once (like a bad type), keeping what it read.
        const bool cutTable = length >= kSettingsResourceHeader.size() && length < tableEnd;
        EXPECT_EQ(errors.Texts().size(), cutTable ? 1u : 0u) << length;
        if (!errors.Texts().empty()) {
            EXPECT_TRUE(errors.Texts()[0].starts_with("Internal error: Invalid settings resource"));
        }
        if (length >= tableEnd) {
            EXPECT_EQ(names.size(), wholeNames.size());
        }
    }
}

TEST(SettingsResource, WideTextsBecomeUtf8)
{
    // A wide text value (the w prefix), including a character outside the basic plane, must come
    // back as the same UTF-8 string.
    auto settings =
        RegistryOf(SettingsObject("  MailSubj = w'Fehlerbericht \u2013 \u00dcbersicht \U0001F600'\n"))
            ->ProcessSettings();
    EXPECT_EQ(settings->MailSubj(), "Fehlerbericht \u2013 \u00dcbersicht \U0001F600");
}

TEST(SettingsResource, SecondModuleReadsTheProcessSettingsByName)
{
    auto registry = RegistryOf(ProgramResource(), SettingsObject("  ContinueBtnTxt = 'go on'\n"));
    auto process = registry->ProcessSettings();
    auto library = registry->ModuleSettings(2);
    // Asking twice for one handle returns the same settings object.
    EXPECT_EQ(library, registry->ModuleSettings(2));
    // Handle 0 resolves to the process's settings.
    EXPECT_EQ(registry->ModuleSettings(0), process);
    EXPECT_EQ(library->ContinueBtnTxt(), "go on");
    // What its own table lacks comes from the executable's settings, by name.
    EXPECT_EQ(library->RestartBtnTxt(), "restart application");
    EXPECT_EQ(library->FreezeTimeout(), 150000);
    EXPECT_EQ(library->GetAssistant("SaveAssistant")->Caption, "Save Assistant");
    // That lookup happens when the value is read: a change to the process's settings shows in the
    // library's value.
    process->SetMailSubj("changed");
    EXPECT_EQ(library->MailSubj(), "changed");
    // A setter on the library succeeds but is not passed on to the process's settings.
    EXPECT_TRUE(library->SetRestartBtnTxt("again"));
    EXPECT_EQ(process->RestartBtnTxt(), "restart application");

    // A module without a resource reads everything from the executable's.
    auto bare = RegistryOf(ProgramResource(), "")->ModuleSettings(2);
    EXPECT_EQ(bare->ContinueBtnTxt(), "continue application");
    EXPECT_TRUE(bare->Enabled());
}

TEST(SettingsResource, PluginsPlaceholdersAndKinds)
{
    auto settings = RegistryOf(ProgramResource())->ProcessSettings();
    // Plugins is a '|'-separated list: disabling removes the name, and enabling again appends it
    // at the end.
    EXPECT_TRUE(settings->PluginEnabled("processes"));
    EXPECT_TRUE(settings->SetPluginEnabled("processes", false));
    EXPECT_EQ(settings->Plugins(), "modules|hardware");
    EXPECT_FALSE(settings->PluginEnabled("processes"));
    EXPECT_TRUE(settings->SetPluginEnabled("processes", true));
    EXPECT_EQ(settings->Plugins(), "modules|hardware|processes");
    EXPECT_TRUE(settings->PluginEnabled("processes"));

    // %AppName% expands to the executable's name and %LF% to a carriage return plus line feed,
    // once when the value is set.
    ASSERT_TRUE(settings->SetTitleBar("%AppName% %LF%"));
    EXPECT_EQ(settings->TitleBar(), ExecutableName() + " \r\n");
    // With the fixed clock, %time% gives hours, minutes and seconds plus the milliseconds, for
    // example "09:03:07, 7ms".
    SetPlaceholderClock(&FixedMorning);
    ASSERT_TRUE(settings->SetMailSubj("%time%"));
    EXPECT_EQ(settings->MailSubj(), "09:03:07, 7ms");
    ASSERT_TRUE(settings->SetMailSubj("%DATETIME%"));
    EXPECT_EQ(settings->MailSubj(), "2026-01-05, 09:03:07, 7ms");
    SetPlaceholderClock(nullptr);

    // A setter of another kind than the key's fails and changes nothing; so does one for a key
    // that only the resource holds.
    EXPECT_FALSE(settings->SetTextByName("Enabled", "no"));
    EXPECT_FALSE(settings->SetBoolByName("ContinueBtnTxt", false));
    EXPECT_FALSE(settings->SetIntByName("Assistant1", 1));
    EXPECT_FALSE(settings->SetBoolByName("FreezeTimeout", true));
    // The values are checked after the failed setters to show that none of those calls changed
    // anything.
    EXPECT_TRUE(settings->Enabled());
    EXPECT_EQ(settings->FreezeTimeout(), 150000);
    EXPECT_EQ(settings->ContinueBtnTxt(), "continue application");
}

TEST(SettingsResource, AssistantsWithAndWithoutScreenshot)
{
    auto settings = RegistryOf(ProgramResource())->ProcessSettings();
    auto send = settings->GetAssistant("SendAssistant");
    ASSERT_TRUE(send);
    EXPECT_EQ(send->Caption, "Send Assistant");
    // The assistant's forms come from the resource in their listed order.
    EXPECT_EQ(send->Forms, (TNames{"ContactForm", "DetailsForm", "ScrShotForm"}));
    EXPECT_EQ(settings->GetAssistant("PrintAssistant")->Forms,
              (TNames{"ContactForm", "DetailsForm"}));
    // A name with no assistant in the resource gives an empty result.
    EXPECT_FALSE(settings->GetAssistant("MailAssistant"));

    TExceptionRequest request;
    request.Settings = settings;
    request.Object = std::make_exception_ptr(std::runtime_error("x"));
    // This program takes no screenshot of an ordinary exception: no screenshot form then.
    auto plain = TIMEException::Create(request);
    // The program's settings take no screenshot for an ordinary exception, so the screenshot form
    // is dropped from the send assistant.
    EXPECT_FALSE(plain->CreateScreenShot());
    EXPECT_EQ(plain->GetAssistant("SendAssistant")->Forms, (TNames{"ContactForm", "DetailsForm"}));
    // Clearing GnNoScrShot makes the next exception ask for a screenshot.
    ASSERT_TRUE(settings->SetGnNoScrShot(false));
    auto pictured = TIMEException::Create(request);
    EXPECT_TRUE(pictured->CreateScreenShot());
    // Asked for, but none could be taken (no display): still no screenshot form.
    EXPECT_EQ(pictured->GetAssistant("SendAssistant")->Forms, (TNames{"ContactForm", "DetailsForm"}));
    // Once any bitmap is attached, the screenshot form returns in its place at the end.
    pictured->SetScreenshot(NewINVBitmap(2, 2));
    EXPECT_EQ(pictured->GetAssistant("SendAssistant")->Forms,
              (TNames{"ContactForm", "DetailsForm", "ScrShotForm"}));
}

TEST(SettingsResource, PasswordsRoundTripAndAreDecipheredAtTheParse)
{
    // The stored form is keyed by server and account. Decoding with either one different, or
    // decoding text that is not base64, gives an empty string. An empty password encodes to an
    // empty string.
    const std::string stored = EncodeStoredPassword("s3cret pass", "mx.voxtrail.invalid", "me");
    EXPECT_NE(stored, "s3cret pass");
    EXPECT_EQ(DecodeStoredPassword(stored, "mx.voxtrail.invalid", "me"), "s3cret pass");
    EXPECT_EQ(DecodeStoredPassword(stored, "mx.voxtrail.invalid", "you"), "");
    EXPECT_EQ(DecodeStoredPassword(stored, "other.invalid", "me"), "");
    EXPECT_EQ(DecodeStoredPassword("not base64!", "mx.voxtrail.invalid", "me"), "");
    EXPECT_EQ(EncodeStoredPassword("", "a", "b"), "");

    const std::string http = EncodeStoredPassword("upload key", "", "");
    // The resource holds the encoded forms, and the parse decodes them using the same resource's
    // server and account.
    auto settings = RegistryOf(SettingsObject("  SmtpServer = 'mx.voxtrail.invalid'\n"
                                              "  SmtpAccount = 'me'\n"
                                              "  SmtpPassword = '" + stored + "'\n"
                                              "  HttpPassword = '" + http + "'\n"))
                        ->ProcessSettings();
    EXPECT_EQ(settings->SmtpPassword(), "s3cret pass");
    // A second read gives the same plain text, so reading does not decode the value again.
    EXPECT_EQ(settings->SmtpPassword(), "s3cret pass");
    // Keyed from its own server and account (here the empty defaults).
    EXPECT_EQ(settings->HttpPassword(), "upload key");
}

TEST(SettingsResource, TestModeFileGoesThroughTheSetters)
{
    const std::string path = ::testing::TempDir() + "/crash-settings.txt";
    // Covers a ';' comment, a CRLF line end, a value split only at its first '=', a blank line, a
    // boolean that cannot be read, a line without '=', and an assistant given as
    // name|caption|forms.
    std::ofstream(path) << "; a comment\n"
                           "AutoSend=1\r\n"
                           "FreezeTimeout=500\n"
                           "MailSubj=crash = bad\n"
                           "\n"
                           "Enabled=maybe\n"
                           "NoEquals\n"
                           "Assistant4=Extra|Extra Assistant|ContactForm\n";
    ::setenv("VOXTRAIL_CRASH_SETTINGS", path.c_str(), 1);
    ::unsetenv("VOXTRAIL_CRASH_TEST");
    // Without the test-mode variable, the settings file is ignored even though its path is set.
    auto untouched =
        RegistryOf(ProgramResource(), {}, &ApplyTestModeSettings)->ProcessSettings();
    EXPECT_FALSE(untouched->AutoSend());

    TCapturedErrors errors;
    ::setenv("VOXTRAIL_CRASH_TEST", "1", 1);
    // Test mode applies the file after the resource has been parsed, through the ordinary setters,
    // so the same kind checks apply.
    auto settings = RegistryOf(ProgramResource(), {}, &ApplyTestModeSettings)->ProcessSettings();
    ::unsetenv("VOXTRAIL_CRASH_TEST");
    ::unsetenv("VOXTRAIL_CRASH_SETTINGS");
    EXPECT_TRUE(settings->AutoSend());
    EXPECT_EQ(settings->FreezeTimeout(), 500);
    EXPECT_EQ(settings->MailSubj(), "crash = bad");
    // The rejected "maybe" leaves Enabled at the resource's value.
    EXPECT_TRUE(settings->Enabled());
    EXPECT_EQ(settings->GetAssistant("Extra")->Caption, "Extra Assistant");
    ASSERT_EQ(errors.Texts().size(), 2u);
    // Line numbers count from 1 and include the comment and blank lines. Each rejected line is
    // reported with its text.
    EXPECT_EQ(errors.Texts()[0], "Test settings: line 6 was not taken: Enabled=maybe");
    EXPECT_EQ(errors.Texts()[1], "Test settings: line 7 was not taken: NoEquals");
}

TEST(SettingsResource, ProgramSetsTheVersionText)
{
    auto registry = RegistryOf(ProgramResource(), "");
    auto library = registry->ModuleSettings(2);
    // The registry's version text reaches the process's settings, a module with no resource, and
    // exceptions created over that module's settings.
    registry->SetVersionText("0.1 (build 7)");
    EXPECT_EQ(registry->ProcessSettings()->VersionText(), "0.1 (build 7)");
    EXPECT_EQ(library->VersionText(), "0.1 (build 7)");
    TExceptionRequest request;
    request.Settings = library;
    EXPECT_EQ(TIMEException::Create(request)->VersionText(), "0.1 (build 7)");
}
