#pragma once
// The layout of an assistant page, worked out from the controls' settings and text sizes alone:
// the window code hands in the measurements of its fonts, so the figures can be checked without
// a display. Also the texts of the form resources' property values.
//
// A page: a header band at the top, the controls one below the other with gaps chosen by their
// kinds, and the three navigation buttons (Continue, Skip, Cancel; items 0, 1 and 2) in a row at
// the bottom.
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// ----- Property texts
// True for "yes" or "true" (any case) or exactly "1".
bool NVBoolText(std::string_view Text);
// The leading decimal number of the text (a "-" may come first), 0 without one.
int NVIntText(std::string_view Text);
// True when the text holds "ownSection" (any case): nvoOwnSection, not nvoHeader.
bool NVOutputTypeText(std::string_view Text);
// An edit's text: every "%lf%" is a line break ("\n").
std::string NVEditText(std::string_view Text);

// ----- Layout
enum class TNVKind : unsigned char { Button, Label, Edit, CheckBox, Image };
enum class TNVFont : unsigned char {
    Page,           // the controls' texts
    NavButton,      // owner-drawn navigation buttons
    NavPlainButton, // navigation buttons drawn by the style
    Header,         // the page's message in the header band
};

struct TNVSize
{
    int Width = 0;
    int Height = 0;
    bool operator==(const TNVSize &) const = default;
};

struct TNVRect
{
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool operator==(const TNVRect &) const = default;
};

class INVFormMetrics
{
public:
    virtual ~INVFormMetrics() = default;
    // Text on one line.
    virtual TNVSize TextExtent(std::string_view Text, TNVFont Font) const = 0;
    // Text broken into lines of at most Width.
    virtual TNVSize WrappedExtent(std::string_view Text, int Width, TNVFont Font) const = 0;
    // The check box's mark.
    virtual TNVSize CheckMark() const = 0;
};

struct TNVLayoutItem
{
    TNVKind Kind = TNVKind::Label;
    std::string Caption;          // button, label, check box
    int Spacing = 0;              // gap below it; 0: chosen by the kinds around it
    int MinWidth = 0;             // button
    bool NoOwnerDraw = false;     // button
    int Lines = 1;                // edit
    bool Clickable = false;       // image
    bool Border = false;          // image
    TNVSize ImageSize;            // image: its Width and Height settings (0: from the picture)
    TNVSize PictureSize;          // image: the picture's own size (0 x 0: none)
};

struct TNVPageLayout
{
    int Width = 0;
    int Height = 0;
    // One per item, in the page's coordinates. An edit's rectangle holds its painted frame:
    // the edit's window sits 2 pixels inside it.
    std::vector<TNVRect> Items;
    int HeaderHeight = 0;
};

inline constexpr int kNVMinPageWidth = 315;
inline constexpr int kNVHeaderHeight = 48;
inline constexpr int kNVPageMargin = 23;  // left and right of the controls (width W - 46)

// Navigation buttons: owner-drawn 32 high, at least 85 wide; drawn by the style 23 high, at
// least 75 wide; both the caption's width + 20 (and at least MinWidth).
TNVSize NavButtonSize(const TNVLayoutItem &Button, const INVFormMetrics &Metrics);
// Other buttons: the caption's width + 32 (at least 70 and MinWidth), its height + 10.
TNVSize ContentButtonSize(const TNVLayoutItem &Button, const INVFormMetrics &Metrics);
// A label that asks for the next control: its caption ends with ":" or "?" and fits on one
// line of the controls' width.
bool IsPromptLabel(const TNVLayoutItem &Item, int PageWidth, const INVFormMetrics &Metrics);
// The gap below Items[Index] (none below the last).
int GapBelow(const std::vector<TNVLayoutItem> &Items, std::size_t Index, int PageWidth,
             const INVFormMetrics &Metrics);
// The page width: the three navigation buttons + 32, at least 315, MinWidth and the header
// (message width + 19 a page number + 36).
int PageWidth(const std::vector<TNVLayoutItem> &Items, int MinWidth, std::string_view Message,
              int PageCount, const INVFormMetrics &Metrics);
// Items 0-2 are the navigation buttons; hidden ones (Visible false) keep their place in the
// width but are not placed in the row.
TNVPageLayout LayoutPage(const std::vector<TNVLayoutItem> &Items, const std::vector<bool> &Hidden,
                         int MinWidth, std::string_view Message, int PageCount,
                         const INVFormMetrics &Metrics);

} // namespace vyx
