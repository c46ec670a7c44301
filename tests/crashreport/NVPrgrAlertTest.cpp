// The "please wait" alert's weighted steps, and what its window is told.
#include "crashreport/support/vyxNVPrgrAlert.h"

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// Records what the alert tells its window.
class TRecordingView final : public IProgressAlertView
{
public:
    void OpenAlert(const TIProgressAlert &Alert, bool Centered) override
    {
        ++Opened;
        LastCentered = Centered;
        Take(Alert);
    }
    void RefreshAlert(const TIProgressAlert &Alert) override { Take(Alert); }
    void CloseAlert() override { ++Closed; }

    int Opened = 0, Closed = 0;
    bool LastCentered = false;
    std::string Text, Title;
    int Bar = -1;

private:
    void Take(const TIProgressAlert &Alert)
    {
        Text = Alert.CurrentText();
        Title = Alert.GetTitle();
        Bar = Alert.BarValue();
    }
};

struct TWeightCase
{
    int64_t First, Second;
    int Expected;
};

} // namespace

TEST(NVPrgrAlertTest, BarCountsTheWeightDoneWithIntegerDivision)
{
    // 1 and 3: 3 x 500 / 1000 truncates to 1, so (1 + 1) x 1000 / 4.
    for (const TWeightCase c : {TWeightCase{1000, 3000, 625}, TWeightCase{1, 3, 500}}) {
        TIProgressAlert alert("Sending", "", nullptr);
        alert.AddStep("first", c.First);
        alert.AddStep("second", c.Second);
        alert.SetStep(1);
        alert.SetPosition(500);
        EXPECT_EQ(alert.BarValue(), c.Expected) << c.First << "/" << c.Second;
    }
}

TEST(NVPrgrAlertTest, StepCountMeansDoneKeepingTheLastText)
{
    auto view = std::make_shared<TRecordingView>();
    TIProgressAlert alert("Sending", "", view);
    alert.AddStep("connecting", 10);
    alert.AddStep("", 30);  // takes the text before
    alert.AddStep("sending", 60);
    ASSERT_TRUE(alert.Show(false));
    EXPECT_FALSE(alert.Show(false)) << "shown once";
    EXPECT_EQ(view->Opened, 1);
    alert.NextStep();
    EXPECT_EQ(view->Text, "connecting");
    EXPECT_EQ(view->Bar, 100);
    alert.SetStep(3);
    EXPECT_EQ(alert.GetStep(), 2);
    EXPECT_EQ(alert.GetPosition(), 1000);
    EXPECT_EQ(view->Bar, 1000);
    EXPECT_EQ(view->Text, "sending");
    // Out of range and the current index change nothing.
    alert.SetStep(4);
    alert.SetStep(-1);
    EXPECT_EQ(alert.GetStep(), 2);
    alert.Close();
    EXPECT_EQ(view->Closed, 1);
}

TEST(NVPrgrAlertTest, ShowWithoutStepsAddsTheWaitingStep)
{
    auto view = std::make_shared<TRecordingView>();
    TIProgressAlert alert("Information", "", view);
    alert.Show(true);
    EXPECT_TRUE(view->LastCentered);
    EXPECT_EQ(alert.StepCount(), 1);
    EXPECT_EQ(view->Text, "Please wait...");
    alert.SetPosition(250);
    EXPECT_EQ(view->Bar, 250);
}

TEST(NVPrgrAlertTest, NoWeightIsNeverDividedBy)
{
    auto view = std::make_shared<TRecordingView>();
    TIProgressAlert alert("Sending", "", view);
    alert.AddStep("a", 1000);
    alert.Show(false);
    alert.SetPosition(400);
    // Cleared while shown: no step to read, nothing to divide by.
    alert.ClearSteps();
    EXPECT_EQ(view->Bar, 0);
    EXPECT_EQ(view->Text, "Please wait...");
    alert.SetStep(0);
    alert.NextStep();
    alert.SetStep(1);
    EXPECT_EQ(alert.GetStep(), 0);
    EXPECT_EQ(view->Bar, 0);

    // Weightless steps move the bar by their count.
    alert.SetPosition(0);
    alert.AddStep("one", 0);
    alert.AddStep("two", 0);
    EXPECT_EQ(alert.TotalWeight(), 0);
    EXPECT_EQ(view->Bar, 0);
    alert.SetStep(1);
    alert.SetPosition(500);
    EXPECT_EQ(view->Bar, 750);
    alert.SetStep(2);
    EXPECT_EQ(view->Bar, 1000);
}

TEST(NVPrgrAlertTest, PictureIsBlendedOnlyFromAResourceOfTheExactSize)
{
    std::string resource(40 + 32 * 32 * 4, '\0');
    // The bottom row comes first: its first pixel is the picture's bottom-left one.
    auto *px = reinterpret_cast<unsigned char *>(resource.data()) + 40;
    px[0] = 0xFF; px[1] = 0x00; px[2] = 0x00; px[3] = 0xFF;  // opaque blue
    const std::vector<uint8_t> out = BlendAlertPicture(resource, 0x808080);
    ASSERT_EQ(out.size(), 32u * 32 * 4);
    const uint8_t *bottomLeft = out.data() + 31 * 32 * 4;
    EXPECT_EQ(bottomLeft[0], 0xFF);
    EXPECT_EQ(bottomLeft[2], 0x00);
    // Alpha 0: a = 1, so 255/256 of the background.
    EXPECT_EQ(out[0], (255 * 0x80) / 256);
    EXPECT_TRUE(BlendAlertPicture(resource.substr(1), 0).empty());
    EXPECT_TRUE(BlendAlertPicture(resource + "x", 0).empty());
}
