#pragma once
// The "please wait" alert of the crash reporter's slow work (collecting the report, sending it):
// a caption, a text and a bar over weighted steps. Each step has a text and a weight; the bar
// shows how much of the total weight is done, in thousandths.
//
// This is the model alone (no Qt: it also runs in the process that crashed). A view shows it:
// the crash UI's stay-on-top window, or a stand-in that forwards the state to that window in
// the helper process. The model tells its view after every change; it is not locked, so one
// thread drives it (the view forwards across threads or processes where it must).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyx {

class TIProgressAlert;

// What a window shows of an alert, taken at one moment (a window on another thread gets it as
// a copy).
struct TProgressAlertState
{
    std::string Title;
    std::string Text;                // the current step's
    std::vector<std::string> Texts;  // from the current step on (the window sizes its text by them)
    std::string BitmapName;
    int Bar = 0;                     // 0-1000
};

// What the model tells the window that shows it.
class IProgressAlertView
{
public:
    virtual ~IProgressAlertView() = default;
    // Create and show the window for the alert's state; centred on the screen, or else in the
    // bottom-right corner of the work area without taking the focus.
    virtual void OpenAlert(const TIProgressAlert &Alert, bool Centered) = 0;
    // Title, text or bar changed.
    virtual void RefreshAlert(const TIProgressAlert &Alert) = 0;
    virtual void CloseAlert() = 0;
};

class IProgressAlert
{
public:
    virtual ~IProgressAlert() = default;
    virtual std::string GetTitle() const = 0;
    virtual void SetTitle(const std::string &Text) = 0;
    // Position within the current step, 0-1000.
    virtual int GetPosition() const = 0;
    virtual void SetPosition(int Value) = 0;
    // An empty Text takes the text of the step before.
    virtual void AddStep(const std::string &Text, int64_t Weight) = 0;
    virtual void ClearSteps() = 0;
    virtual void NextStep() = 0;
    virtual int GetStep() const = 0;
    // Index = the step count means all is done: the last step, the bar full. An index outside
    // 0..count, or the current one, is ignored.
    virtual void SetStep(int Index) = 0;
    // False when it is shown already.
    virtual bool Show(bool Centered) = 0;
    virtual void Close() = 0;
};

using IProgressAlertRef = std::shared_ptr<IProgressAlert>;

class TIProgressAlert final : public IProgressAlert
{
public:
    // The text of the step Show adds when there is none.
    static constexpr const char *DefaultStepText = "Please wait...";
    static constexpr int64_t DefaultStepWeight = 1000;

    TIProgressAlert(std::string Caption, std::string BitmapName, std::shared_ptr<IProgressAlertView> View);
    ~TIProgressAlert() override;

    std::string GetTitle() const override { return FCaption; }
    void SetTitle(const std::string &Text) override;
    int GetPosition() const override { return FPosition; }
    void SetPosition(int Value) override;
    void AddStep(const std::string &Text, int64_t Weight) override;
    void ClearSteps() override;
    void NextStep() override;
    int GetStep() const override { return FCurrent; }
    void SetStep(int Index) override;
    bool Show(bool Centered) override;
    void Close() override;

    // What a view shows.
    bool Shown() const { return FShown; }
    const std::string &BitmapName() const { return FBitmapName; }
    // The current step's text; the default text while there is no step.
    std::string CurrentText() const;
    // The texts from the current step on (a view sizes its text to the largest).
    std::vector<std::string> TextsFromCurrent() const;
    // The bar, 0-1000: (start + weight x position / 1000) x 1000 / total weight. Without
    // weight, by the count of steps done; without steps, 0.
    int BarValue() const;
    int StepCount() const { return int(FSteps.size()); }
    int64_t TotalWeight() const { return FTotalWeight; }
    TProgressAlertState State() const;

private:
    struct TStep
    {
        int64_t Start = 0;
        int64_t Weight = 0;
        std::string Text;
    };
    void Refresh();

    std::string FCaption;
    std::string FBitmapName;
    std::shared_ptr<IProgressAlertView> FView;
    std::vector<TStep> FSteps;
    int64_t FTotalWeight = 0;
    int FCurrent = 0;
    int FPosition = 0;
    bool FShown = false;
};

// A new alert shown by View (null: nothing is shown, the model still counts).
IProgressAlertRef NewProgressAlert(const std::string &Caption, const std::string &BitmapName,
                                   std::shared_ptr<IProgressAlertView> View);

// The alert's 32 x 32 picture: a bitmap resource of exactly a 40-byte header and 32 x 32
// pixels (B, G, R, alpha; the bottom row first), blended over Background (0xRRGGBB). The result
// is the top row first, B, G, R, 255 a pixel; empty for a resource of any other size.
std::vector<uint8_t> BlendAlertPicture(const std::string &Resource, uint32_t Background);

} // namespace vyx
