/*
 * Keeps the progress of a task as weighted steps and turns it into a state for a view to draw.
 * Each setter changes the fields and then calls Refresh, which reaches the view only between Show
 * and Close; Show adds a default step when none was added. The bar runs from 0 to 1000: FPosition
 * is the thousandths done of the current step, scaled by that step's weight within FTotalWeight.
 * BlendAlertPicture separately mixes a 32 x 32 picture with alpha onto a background colour.
 */
#include "vyxNVPrgrAlert.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vyx {

TIProgressAlert::TIProgressAlert(std::string Caption, std::string BitmapName,
                                 std::shared_ptr<IProgressAlertView> View)
    : FCaption(std::move(Caption)), FBitmapName(std::move(BitmapName)), FView(std::move(View))
{
}

TIProgressAlert::~TIProgressAlert()
{
    // An alert destroyed while still shown tells its view to close.
    Close();
}

void TIProgressAlert::SetTitle(const std::string &Text)
{
    if (Text == FCaption)
        return;
    FCaption = Text;
    Refresh();
}

void TIProgressAlert::SetPosition(int Value)
{
    FPosition = std::clamp(Value, 0, 1000);
    Refresh();
}

void TIProgressAlert::AddStep(const std::string &Text, int64_t Weight)
{
    TStep step;
    step.Start = FTotalWeight;
    step.Weight = std::max<int64_t>(Weight, 0);
    // An empty text repeats the previous step's text; a first step keeps it empty.
    step.Text = Text.empty() && !FSteps.empty() ? FSteps.back().Text : Text;
    FSteps.push_back(std::move(step));
    FTotalWeight += FSteps.back().Weight;
    Refresh();
}

void TIProgressAlert::ClearSteps()
{
    FSteps.clear();
    FTotalWeight = 0;
    FCurrent = 0;
    Refresh();
}

void TIProgressAlert::NextStep()
{
    SetStep(FCurrent + 1);
}

void TIProgressAlert::SetStep(int Index)
{
    const int count = StepCount();
    // An Index equal to the step count means finished: the last step stays current at position
    // 1000, so the bar shows full.
    if (Index == FCurrent || Index < 0 || Index > count || count == 0)
        return;
    if (Index == count) {
        FCurrent = count - 1;
        FPosition = 1000;
    } else {
        FCurrent = Index;
        FPosition = 0;
    }
    Refresh();
}

std::string TIProgressAlert::CurrentText() const
{
    if (FCurrent < 0 || FCurrent >= StepCount())
        return DefaultStepText;
    return FSteps[std::size_t(FCurrent)].Text;
}

std::vector<std::string> TIProgressAlert::TextsFromCurrent() const
{
    std::vector<std::string> texts;
    for (int i = std::max(FCurrent, 0); i < StepCount(); ++i)
        texts.push_back(FSteps[std::size_t(i)].Text);
    if (texts.empty())
        texts.push_back(CurrentText());
    return texts;
}

int TIProgressAlert::BarValue() const
{
    const int count = StepCount();
    if (count == 0 || FCurrent >= count)
        return 0;
    // Weightless steps still move the bar: each counts as much as the others.
    if (FTotalWeight <= 0)
        return int((int64_t(FCurrent) * 1000 + FPosition) / count);
    const TStep &step = FSteps[std::size_t(FCurrent)];
    // Example: weights 100 and 300, step 1 at position 500: done is 100 + 150 = 250, and the bar
    // is 250 * 1000 / 400 = 625.
    const int64_t done = step.Start + step.Weight * FPosition / 1000;
    return int(std::clamp<int64_t>(done * 1000 / FTotalWeight, 0, 1000));
}

TProgressAlertState TIProgressAlert::State() const
{
    return {FCaption, CurrentText(), TextsFromCurrent(), FBitmapName, BarValue()};
}

bool TIProgressAlert::Show(bool Centered)
{
    if (FShown)
        return false;
    if (FSteps.empty())
        AddStep(DefaultStepText, DefaultStepWeight);
    FShown = true;
    if (FView)
        FView->OpenAlert(*this, Centered);
    return true;
}

void TIProgressAlert::Close()
{
    if (!FShown)
        return;
    FShown = false;
    if (FView)
        FView->CloseAlert();
}

void TIProgressAlert::Refresh()
{
    if (FShown && FView)
        FView->RefreshAlert(*this);
}

IProgressAlertRef NewProgressAlert(const std::string &Caption, const std::string &BitmapName,
                                   std::shared_ptr<IProgressAlertView> View)
{
    return std::make_shared<TIProgressAlert>(Caption, BitmapName, std::move(View));
}

std::vector<uint8_t> BlendAlertPicture(const std::string &Resource, uint32_t Background)
{
    constexpr int side = 32;
    constexpr std::size_t header = 40;
    // Anything but a 40-byte header followed by 32 x 32 four-byte pixels gives an empty result.
    if (Resource.size() != header + side * side * 4)
        return {};
    const uint32_t bg[3] = {Background & 0xFF, (Background >> 8) & 0xFF, (Background >> 16) & 0xFF};
    std::vector<uint8_t> out(side * side * 4);
    for (int y = 0; y < side; ++y) {
        // Source rows are bottom-up, so output row y reads source row 31 - y.
        const auto *src = reinterpret_cast<const uint8_t *>(Resource.data()) + header +
                          std::size_t(side - 1 - y) * side * 4;
        uint8_t *dst = out.data() + std::size_t(y) * side * 4;
        for (int x = 0; x < side; ++x, src += 4, dst += 4) {
            // Adding 1 to alpha lets alpha 255 give the picture's byte exactly, while alpha 0
            // still keeps 1/256 of it.
            const uint32_t a = uint32_t(src[3]) + 1;
            for (int c = 0; c < 3; ++c)
                dst[c] = uint8_t(((256 - a) * bg[c] + a * src[c]) / 256);
            dst[3] = 255;
        }
    }
    return out;
}

} // namespace vyx
