/*
 * Turns form-resource property texts into values and works out an assistant page's layout from the
 * sizes INVFormMetrics reports. LayoutPage takes the width from PageWidth first, because ItemSize,
 * IsPromptLabel and GapBelow all need the final width. It then stacks the controls after the three
 * navigation buttons below the header band, and sizes the page to fit a centred row of the shown
 * buttons at the bottom.
 */
#include "vyxNVLayout.h"

#include "vyxStrings.h"

#include <algorithm>
#include <cctype>

namespace vyx {

bool NVBoolText(std::string_view Text)
{
    return Text == "1" || SameTextFold(Text, "yes") || SameTextFold(Text, "true");
}

int NVIntText(std::string_view Text)
{
    std::size_t i = 0;
    const bool negative = !Text.empty() && Text[0] == '-';
    if (negative)
        ++i;
    long long value = 0;
    // Digits are read up to the first non-digit, and the value stops growing at 2147483647, so
    // "12ab" gives 12, "-" alone gives 0 and "99999999999" gives 2147483647.
    for (; i < Text.size() && std::isdigit(static_cast<unsigned char>(Text[i])); ++i)
        value = std::min(value * 10 + (Text[i] - '0'), 0x7FFFFFFFLL);
    return int(negative ? -value : value);
}

bool NVOutputTypeText(std::string_view Text)
{
    static constexpr std::string_view key = "ownsection";
    // The key is searched for anywhere in the text with case folded, so "nvoOwnSection" matches.
    for (std::size_t i = 0; i + key.size() <= Text.size(); ++i)
        if (SameTextFold(Text.substr(i, key.size()), key))
            return true;
    return false;
}

std::string NVEditText(std::string_view Text)
{
    std::string out;
    for (std::size_t i = 0; i < Text.size();) {
        // A "%lf%" cut off at the end is copied as it stands; "a%lf%b" gives "a\nb".
        if (Text.substr(i, 4) == "%lf%") {
            out += '\n';
            i += 4;
        } else {
            out += Text[i++];
        }
    }
    return out;
}

namespace {

constexpr int kNavGapSum = 32;   // margins and gaps of the button row
constexpr int kNavRowGap = 6;    // between two navigation buttons
constexpr int kBottomMargin = 9; // below the button row
constexpr int kImageMaxMargin = 42;

int ControlsWidth(int PageWidth)
{
    return PageWidth - 2 * kNVPageMargin;
}

int ImageMargin(const TNVLayoutItem &Item)
{
    return (Item.Clickable ? 6 : 0) + (Item.Border ? 2 : 0);
}

TNVSize ImageSize(const TNVLayoutItem &Item, int PageWidth)
{
    // The Width and Height settings win; without both, the picture's own size is used; without
    // that, 32 x 32.
    TNVSize size = Item.ImageSize;
    if (size.Width <= 0 || size.Height <= 0)
        size = Item.PictureSize;
    if (size.Width <= 0 || size.Height <= 0)
        size = {32, 32};
    // A picture wider than the room shrinks and keeps its ratio, then the margin is added back on
    // every side. Example: page 315, clickable with border (margin 8): room 257; a 514 x 100
    // picture becomes 257 x 50, returned as 273 x 66.
    const int room = PageWidth - kImageMaxMargin - 2 * ImageMargin(Item);
    if (size.Width > room && room > 0) {
        size.Height = std::max(1, int((long long)size.Height * room / size.Width));
        size.Width = room;
    }
    return {size.Width + 2 * ImageMargin(Item), size.Height + 2 * ImageMargin(Item)};
}

// The item's size at the page width; a label's top moves 2 up (returned in Lift).
TNVSize ItemSize(const TNVLayoutItem &Item, int PageWidth, const INVFormMetrics &Metrics, int &Lift)
{
    Lift = 0;
    switch (Item.Kind) {
    case TNVKind::Button:
        return ContentButtonSize(Item, Metrics);
    case TNVKind::Label:
        Lift = 2;
        return Metrics.WrappedExtent(Item.Caption, ControlsWidth(PageWidth), TNVFont::Page);
    case TNVKind::Edit: {
        const int lineHeight = Metrics.TextExtent("Gg", TNVFont::Page).Height;
        // A Lines of 0 or less still counts as one line of the height measured on "Gg".
        const int textHeight = lineHeight * std::max(Item.Lines, 1) + 2;
        return {ControlsWidth(PageWidth), textHeight + 4};  // the window + its painted frame
    }
    case TNVKind::CheckBox: {
        const TNVSize caption = Metrics.TextExtent(Item.Caption, TNVFont::Page);
        const TNVSize mark = Metrics.CheckMark();
        return {caption.Width + mark.Width + 8, std::max(caption.Height, mark.Height)};
    }
    case TNVKind::Image:
        return ImageSize(Item, PageWidth);
    }
    return {};
}

} // namespace

TNVSize NavButtonSize(const TNVLayoutItem &Button, const INVFormMetrics &Metrics)
{
    const TNVFont font = Button.NoOwnerDraw ? TNVFont::NavPlainButton : TNVFont::NavButton;
    const int least = Button.NoOwnerDraw ? 75 : 85;
    const int width = Metrics.TextExtent(Button.Caption, font).Width + 20;
    return {std::max({width, least, Button.MinWidth}), Button.NoOwnerDraw ? 23 : 32};
}

TNVSize ContentButtonSize(const TNVLayoutItem &Button, const INVFormMetrics &Metrics)
{
    const TNVSize caption = Metrics.TextExtent(Button.Caption, TNVFont::Page);
    return {std::max({caption.Width + 32, 70, Button.MinWidth}), caption.Height + 10};
}

bool IsPromptLabel(const TNVLayoutItem &Item, int PageWidth, const INVFormMetrics &Metrics)
{
    if (Item.Kind != TNVKind::Label || Item.Caption.empty())
        return false;
    const char last = Item.Caption.back();
    return (last == ':' || last == '?') &&
           Metrics.TextExtent(Item.Caption, TNVFont::Page).Width <= ControlsWidth(PageWidth);
}

int GapBelow(const std::vector<TNVLayoutItem> &Items, std::size_t Index, int PageWidth,
             const INVFormMetrics &Metrics)
{
    if (Index + 1 >= Items.size())
        return 0;
    const TNVLayoutItem &item = Items[Index];
    // A Spacing set on the item wins over every rule below; after it comes the 4 below a prompt
    // label.
    if (item.Spacing != 0)
        return item.Spacing;
    if (IsPromptLabel(item, PageWidth, Metrics))
        return 4;
    const TNVLayoutItem &next = Items[Index + 1];
    if (next.Kind != item.Kind) {
        // A repeated prompt-and-field pattern sits closer: prompt, field, prompt, field.
        const bool repeated = Index > 0 && IsPromptLabel(next, PageWidth, Metrics) &&
                              IsPromptLabel(Items[Index - 1], PageWidth, Metrics) &&
                              Index + 2 < Items.size() && Items[Index + 2].Kind == item.Kind;
        // Example: "Name:", edit, "Mail:", edit: below the first edit the gap is 8, not 12,
        // because the labels on both sides of it are prompts and an edit follows the second one.
        return repeated ? 8 : 12;
    }
    switch (item.Kind) {
    case TNVKind::Button:
        return 4;
    case TNVKind::Edit:
        return 6;
    default:
        return 8;
    }
}

int PageWidth(const std::vector<TNVLayoutItem> &Items, int MinWidth, std::string_view Message,
              int PageCount, const INVFormMetrics &Metrics)
{
    int buttons = kNavGapSum;
    // Only the first three items, the navigation buttons, add to this width, whether hidden or
    // not.
    for (std::size_t i = 0; i < 3 && i < Items.size(); ++i)
        buttons += NavButtonSize(Items[i], Metrics).Width;
    const int header = Metrics.TextExtent(Message, TNVFont::Header).Width + 19 * std::max(PageCount, 1) + 36;
    return std::max({buttons, kNVMinPageWidth, MinWidth, header});
}

TNVPageLayout LayoutPage(const std::vector<TNVLayoutItem> &Items, const std::vector<bool> &Hidden,
                         int MinWidth, std::string_view Message, int PageCount,
                         const INVFormMetrics &Metrics)
{
    TNVPageLayout layout;
    layout.Width = PageWidth(Items, MinWidth, Message, PageCount, Metrics);
    layout.HeaderHeight = kNVHeaderHeight;
    layout.Items.resize(Items.size());

    // The controls, one below the other: only those after the navigation buttons count here.
    const std::vector<TNVLayoutItem> controls(Items.begin() + std::min<std::size_t>(3, Items.size()), Items.end());
    // Controls start 12 below the header band (y 60). Control i of the copy is item i + 3 of the
    // layout, so GapBelow sees only controls as neighbours and gives 0 after the last one.
    int y = kNVHeaderHeight + 12;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        int lift = 0;
        const TNVSize size = ItemSize(controls[i], layout.Width, Metrics, lift);
        y -= lift;
        layout.Items[i + 3] = {kNVPageMargin, y, kNVPageMargin + size.Width, y + size.Height};
        y += size.Height + GapBelow(controls, i, layout.Width, Metrics);
    }

    // The row is as high as its tallest button, hidden ones included; only shown buttons add
    // width.
    int buttonHeight = 0, rowWidth = 0, shown = 0;
    for (std::size_t i = 0; i < 3 && i < Items.size(); ++i) {
        const TNVSize size = NavButtonSize(Items[i], Metrics);
        buttonHeight = std::max(buttonHeight, size.Height);
        if (i < Hidden.size() && Hidden[i])
            continue;
        rowWidth += size.Width;
        ++shown;
    }
    rowWidth += kNavRowGap * std::max(shown - 1, 0);
    // The tallest button's top sits 24 below y: 33 less the 9 of the bottom margin.
    layout.Height = y + buttonHeight + 33;
    int x = (layout.Width - rowWidth) / 2;
    for (std::size_t i = 0; i < 3 && i < Items.size(); ++i) {
        const TNVSize size = NavButtonSize(Items[i], Metrics);
        const int top = layout.Height - kBottomMargin - size.Height;
        layout.Items[i] = {x, top, x + size.Width, top + size.Height};
        // A hidden button gets the rectangle at the current x but does not move it on, so it
        // shares its place with the next shown button.
        if (i < Hidden.size() && Hidden[i])
            continue;
        x += size.Width + kNavRowGap;
    }
    return layout;
}

} // namespace vyx
