// The settings object's remaining parts: assistant values kept between assistants, the settings
// chosen by the caller's module, and the version text found through VersionVar.
#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>
#include <vector>

#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/settings/vyxSettings.h"

using namespace vyx;

namespace {

// Form items as an assistant page holds them.
struct TFakeItems : IAssistantItems
{
    struct TItem
    {
        std::string Name;
        bool CheckBox = false;
        bool Checked = false;
        std::string Text;
    };
    std::vector<TItem> Items;

    int ItemCount() const override { return int(Items.size()); }
    std::string ItemName(int I) const override { return Items[size_t(I)].Name; }
    bool IsCheckBox(int I) const override { return Items[size_t(I)].CheckBox; }
    bool Checked(int I) const override { return Items[size_t(I)].Checked; }
    void SetChecked(int I, bool C) override { Items[size_t(I)].Checked = C; }
    std::string Text(int I) const override { return Items[size_t(I)].Text; }
    void SetText(int I, std::string_view T) override { Items[size_t(I)].Text = std::string(T); }
};

std::shared_ptr<TIMEException> ExceptionOver(std::shared_ptr<IMENamedSettings> Settings)
{
    TExceptionRequest request;
    request.Settings = std::move(Settings);
    return TIMEException::Create(request);
}

// Values confirmed in one assistant come back in the next one, also when both ran for
// different exceptions (they are kept with the module's settings); "+" ticks a box.
TEST(AssistantValues, KeptBetweenAssistantsOfOneRun)
{
    auto module = std::make_shared<TIMESettings>();
    TFakeItems confirmed;
    confirmed.Items = {{"ContactEMail", false, false, "ann@example.org"},
                       {"SendScreenshot", true, true, ""},
                       {"KeepQuiet", true, false, ""},
                       {"", false, false, "unnamed"}};
    ExceptionOver(module)->StoreAssistantValues(confirmed);

    TFakeItems next;
    next.Items = {{"contactemail", false, false, ""},
                  {"SendScreenshot", true, false, ""},
                  {"KeepQuiet", true, true, ""},
                  {"Other", false, false, "as it was"},
                  {"", false, false, ""}};
    ExceptionOver(module)->RestoreAssistantValues(next);
    EXPECT_EQ(next.Items[0].Text, "ann@example.org"); // names compare ignoring case
    EXPECT_TRUE(next.Items[1].Checked);
    EXPECT_FALSE(next.Items[2].Checked);
    EXPECT_EQ(next.Items[3].Text, "as it was");
    EXPECT_EQ(next.Items[4].Text, "");

    // Another module's settings know nothing of them.
    TFakeItems elsewhere = next;
    elsewhere.Items[0].Text = "";
    TIMESettings().RestoreAssistantValues(elsewhere);
    EXPECT_EQ(elsewhere.Items[0].Text, "");
}

// ----- the caller's module

std::shared_ptr<IMEModuleSettings> gModuleSettings;
std::vector<std::string> gAsked;

std::shared_ptr<IMEModuleSettings> FakeLookup(const std::string &ModulePath)
{
    gAsked.push_back(ModulePath);
    return gModuleSettings;
}

class CallerSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gAsked.clear();
        SetModuleSettingsLookup(FakeLookup);
    }
    void TearDown() override
    {
        SetModuleSettingsLookup(nullptr);
        ProcessSettings()->SetNoSettings(true);
        gModuleSettings.reset();
    }
    // Code in a library of the process (the C library).
    static uint64_t LibraryCode() { return reinterpret_cast<uint64_t>(&getpid); }
};

TEST_F(CallerSettingsTest, ModuleSettingsOrTheProcesses)
{
    auto library = std::make_shared<TIMESettings>("/lib/libfake.so");
    struct TCase
    {
        const char *What;
        bool LibraryHasSettings, LibraryNoSettings, ProcessNoSettings, LibraryWins;
    };
    const TCase cases[] = {
        {"the library's own", true, false, true, true},
        {"the library's with NoSettings, the process's not usable either", true, true, true, true},
        {"the library's with NoSettings, the process's usable", true, true, false, false},
        {"the library has none", false, false, true, false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        library->SetNoSettings(c.LibraryNoSettings);
        ProcessSettings()->SetNoSettings(c.ProcessNoSettings);
        gModuleSettings = c.LibraryHasSettings ? library : nullptr;
        const auto chosen = GetCallerSettings(LibraryCode());
        EXPECT_EQ(chosen, c.LibraryWins ? std::shared_ptr<IMEModuleSettings>(library) : ProcessSettings());
    }
    ASSERT_FALSE(gAsked.empty());
    EXPECT_NE(gAsked.back().find("libc"), std::string::npos) << gAsked.back();
}

// The reporter's own module (here the test program, which links it) is never looked up.
TEST_F(CallerSettingsTest, OwnModuleIsTheProcesses)
{
    gModuleSettings = std::make_shared<TIMESettings>("/lib/libfake.so");
    gModuleSettings->SetNoSettings(false);
    EXPECT_EQ(GetCallerSettings(reinterpret_cast<uint64_t>(&GetCallerSettings)), ProcessSettings());
    EXPECT_EQ(GetCallerSettingsFramesUp(0), ProcessSettings());
    EXPECT_TRUE(gAsked.empty());
}

// ----- the version text

extern "C" {
const char *vyxTestVersionPointer = "4.2.0 (test build)";
}

uint64_t ExecutableBase()
{
    uint64_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *Info, size_t, void *Data) {
            *static_cast<uint64_t *>(Data) = Info->dlpi_addr;
            return 1; // the executable comes first
        },
        &base);
    return base;
}

TEST(VersionText, FromThePointerAtVersionVar)
{
    auto settings = std::make_shared<TIMESettings>();
    EXPECT_EQ(settings->VersionText(), "");
    const auto offset = int32_t(reinterpret_cast<uint64_t>(&vyxTestVersionPointer) - ExecutableBase());
    ASSERT_TRUE(settings->SetVersionVar(offset));
    EXPECT_EQ(settings->VersionText(), "4.2.0 (test build)");
    EXPECT_EQ(ExceptionOver(settings)->VersionText(), "4.2.0 (test build)");
    // An offset that leads nowhere gives no text and no fault.
    ASSERT_TRUE(settings->SetVersionVar(-0x10000000));
    EXPECT_EQ(settings->VersionText(), "");
    // A version given at the start wins.
    EXPECT_EQ(TIMESettings("", "1.0").VersionText(), "1.0");
}

} // namespace
