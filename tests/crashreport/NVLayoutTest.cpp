// Assistant pages: property texts, the layout worked out over known text sizes, and the
// colour arithmetic of their painting.
#include "crashreport/support/vyxNVColors.h"
#include "crashreport/support/vyxNVLayout.h"

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// Every character 7 wide and 13 high on one line; wrapped text breaks at the width.
class TFixedMetrics final : public INVFormMetrics
{
public:
    // Header text is 10 per character and every other font 7, so a page header's width can be told
    // apart from a control caption's.
    TNVSize TextExtent(std::string_view Text, TNVFont Font) const override
    {
        const int w = Font == TNVFont::Header ? 10 : 7;
        return {int(Text.size()) * w, 13};
    }
    TNVSize WrappedExtent(std::string_view Text, int Width, TNVFont Font) const override
    {
        const TNVSize line = TextExtent(Text, Font);
        // The lines are the text's one-line width divided by the given width and rounded up, with
        // at least one line for empty text: 427 wide at 200 gives 3 lines, 39 high.
        const int lines = line.Width == 0 ? 1 : (line.Width + Width - 1) / Width;
        return {std::min(line.Width, Width), 13 * lines};
    }
    TNVSize CheckMark() const override { return {13, 13}; }
};

// Built with Button kind, as the three navigation buttons of every page are.
TNVLayoutItem Nav(const std::string &Caption)
{
    TNVLayoutItem item;
    item.Kind = TNVKind::Button;
    item.Caption = Caption;
    return item;
}

TNVLayoutItem Of(TNVKind Kind, const std::string &Caption = {}, int Lines = 1)
{
    TNVLayoutItem item;
    item.Kind = Kind;
    item.Caption = Caption;
    item.Lines = Lines;
    return item;
}

// The three navigation buttons come first, so a page's own controls start at index 3 in both the
// items and the laid-out rectangles.
std::vector<TNVLayoutItem> WithNav(std::vector<TNVLayoutItem> Controls)
{
    std::vector<TNVLayoutItem> items = {Nav("Continue"), Nav("Skip"), Nav("Cancel")};
    items.insert(items.end(), Controls.begin(), Controls.end());
    return items;
}

} // namespace

TEST(NVLayoutTest, PropertyTexts)
{
    // Yes and true match in any case, but 1 must stand alone: "11" and " 1" are refused.
    for (const char *yes : {"yes", "YES", "True", "tRuE", "1"})
        EXPECT_TRUE(NVBoolText(yes)) << yes;
    for (const char *no : {"0", "no", "", "false", "11", " 1", "yes "})
        EXPECT_FALSE(NVBoolText(no)) << no;
    EXPECT_EQ(NVIntText("250"), 250);
    // The leading number is read and the rest ignored; text with no number gives 0.
    EXPECT_EQ(NVIntText("-12px"), -12);
    EXPECT_EQ(NVIntText("abc"), 0);
    EXPECT_TRUE(NVOutputTypeText("nvoOwnSection"));
    EXPECT_TRUE(NVOutputTypeText("OWNSECTION"));
    EXPECT_FALSE(NVOutputTypeText("nvoHeader"));
    // Each %lf% marker becomes a line break.
    EXPECT_EQ(NVEditText("first%lf%second%lf%"), "first\nsecond\n");
}

TEST(NVLayoutTest, ButtonsKeepTheirLeastWidths)
{
    const TFixedMetrics m;
    // "OK" is only 14 wide, so each size here is the button's least one, not one grown from its
    // caption.
    EXPECT_EQ(ContentButtonSize(Nav("OK"), m), (TNVSize{70, 23}));
    EXPECT_EQ(NavButtonSize(Nav("OK"), m), (TNVSize{85, 32}));
    TNVLayoutItem plain = Nav("OK");
    plain.NoOwnerDraw = true;
    // Without its own painting the navigation button takes the smaller 75 by 23.
    EXPECT_EQ(NavButtonSize(plain, m), (TNVSize{75, 23}));
    TNVLayoutItem wide = Nav("OK");
    wide.MinWidth = 120;
    EXPECT_EQ(ContentButtonSize(wide, m).Width, 120);
    // "Continue": 8 x 7 + 20.
    EXPECT_EQ(NavButtonSize(Nav("Continue"), m).Width, 85);
    // 17 characters give 139, over the least width of 85, so a long caption widens the button.
    EXPECT_EQ(NavButtonSize(Nav("Continue and more"), m).Width, 17 * 7 + 20);
}

TEST(NVLayoutTest, PageWidthTakesTheLargestOfItsBounds)
{
    const TFixedMetrics m;
    const auto items = WithNav({});
    // Three buttons of 85 + 32 = 287: the least page width wins.
    EXPECT_EQ(PageWidth(items, 0, "", 1, m), 315);
    // A given width above the 315 least one is taken as it is.
    EXPECT_EQ(PageWidth(items, 400, "", 1, m), 400);
    // Header: 30 characters of 10 + 19 x 3 + 36.
    EXPECT_EQ(PageWidth(items, 0, std::string(30, 'x'), 3, m), 393);
}

TEST(NVLayoutTest, GapsFollowTheKindsAround)
{
    const TFixedMetrics m;
    const int w = 315;
    struct TCase
    {
        std::vector<TNVLayoutItem> Items;
        std::size_t Index;
        int Gap;
    };
    // An item's own spacing overrides the gap its kind would give: 20 instead of the 6 between two
    // edits.
    TNVLayoutItem spaced = Of(TNVKind::Edit);
    spaced.Spacing = 20;
    const std::vector<TCase> cases = {
        // A prompt label before its field.
        {{Of(TNVKind::Label, "your name:"), Of(TNVKind::Edit)}, 0, 4},
        {{Of(TNVKind::Label, "which one?"), Of(TNVKind::Edit)}, 0, 4},
        // Not a prompt: no ":" at the end, or more than one line.
        {{Of(TNVKind::Label, "your name"), Of(TNVKind::Edit)}, 0, 12},
        {{Of(TNVKind::Label, std::string(60, 'x') + ":"), Of(TNVKind::Edit)}, 0, 12},
        // prompt, field, prompt, field: the field before the second prompt.
        {{Of(TNVKind::Label, "a:"), Of(TNVKind::Edit), Of(TNVKind::Label, "b:"), Of(TNVKind::Edit)}, 1, 8},
        {{Of(TNVKind::Label, "a:"), Of(TNVKind::Edit), Of(TNVKind::Label, "b:"), Of(TNVKind::CheckBox)}, 1, 12},
        {{Of(TNVKind::Edit), Of(TNVKind::CheckBox)}, 0, 12},
        {{Of(TNVKind::Edit), Of(TNVKind::Edit)}, 0, 6},
        {{Of(TNVKind::Button, "x"), Of(TNVKind::Button, "y")}, 0, 4},
        {{Of(TNVKind::CheckBox, "x"), Of(TNVKind::CheckBox, "y")}, 0, 8},
        {{Of(TNVKind::Image), Of(TNVKind::Image)}, 0, 8},
        {{spaced, Of(TNVKind::Edit)}, 0, 20},
        // None below the last item.
        {{Of(TNVKind::Edit), Of(TNVKind::Edit)}, 1, 0},
    };
    // The index names the item whose gap below is measured; the width is that of the page.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(GapBelow(cases[i].Items, cases[i].Index, w, m), cases[i].Gap) << "case " << i;
}

TEST(NVLayoutTest, ContactPageLaysOutTopDownWithButtonsAtTheBottom)
{
    const TFixedMetrics m;
    const auto items = WithNav({Of(TNVKind::Label, "your name:"), Of(TNVKind::Edit), Of(TNVKind::Label, "your email:"),
                                Of(TNVKind::Edit), Of(TNVKind::CheckBox, "remember me"), Of(TNVKind::Edit, {}, 9)});
    // The header "Contact Information" needs 19 x 10 + 19 x 3 + 36 = 283, under 315, so the least
    // page width holds.
    const TNVPageLayout layout = LayoutPage(items, {false, false, false}, 0, "Contact Information", 3, m);
    ASSERT_EQ(layout.Items.size(), items.size());
    EXPECT_EQ(layout.Width, 315);
    // The controls leave 23 on each side of the 315.
    const int w = 315 - 46;
    int y = kNVHeaderHeight + 12;
    // Label: 2 up, 13 high, then 4.
    EXPECT_EQ(layout.Items[3], (TNVRect{23, y - 2, 23 + 10 * 7, y - 2 + 13}));
    y = y - 2 + 13 + 4;
    // Edit: one line of "Gg" + 2, and its frame of 2 around.
    EXPECT_EQ(layout.Items[4], (TNVRect{23, y, 23 + w, y + 13 + 2 + 4}));
    // The edit is 19 high, then 8 below it, as a field before the next prompt gets.
    y += 19 + 8;
    EXPECT_EQ(layout.Items[5].Top, y - 2);
    y = y - 2 + 13 + 4;
    EXPECT_EQ(layout.Items[6].Top, y);
    y += 19 + 12;
    // Check box: caption + mark + 8.
    EXPECT_EQ(layout.Items[7], (TNVRect{23, y, 23 + 11 * 7 + 13 + 8, y + 13}));
    y += 13 + 12;
    // Nine lines.
    EXPECT_EQ(layout.Items[8].Height(), 13 * 9 + 2 + 4);
    // The last control has no gap below it; 13 x 9 + 6 is the nine-line edit itself.
    y += 13 * 9 + 6;
    // Below the last control come the 32-high navigation buttons and 33 more.
    EXPECT_EQ(layout.Height, y + 32 + 33);
    for (int i = 0; i < 3; ++i) {
        // All three navigation buttons stand on one line, 9 above the page's bottom, and within
        // its width.
        EXPECT_EQ(layout.Items[std::size_t(i)].Bottom, layout.Height - 9);
        EXPECT_GE(layout.Items[std::size_t(i)].Left, 0);
        EXPECT_LE(layout.Items[std::size_t(i)].Right, layout.Width);
    }
    EXPECT_LT(layout.Items[0].Right, layout.Items[1].Left);
    EXPECT_LT(layout.Items[1].Right, layout.Items[2].Left);
}

TEST(NVLayoutTest, ImagesTakeTheirSizeAndShrinkToThePage)
{
    const TFixedMetrics m;
    TNVLayoutItem none = Of(TNVKind::Image);
    TNVLayoutItem picture = Of(TNVKind::Image);
    picture.PictureSize = {100, 50};
    picture.Clickable = true;
    TNVLayoutItem sized = picture;
    sized.ImageSize = {40, 20};
    TNVLayoutItem wide = picture;
    wide.Border = true;
    wide.PictureSize = {1000, 500};
    const auto layout = LayoutPage(WithNav({none, picture, sized, wide}), {}, 0, "", 1, m);
    // An image with no picture takes 32 by 32.
    EXPECT_EQ(layout.Items[3].Width(), 32);
    EXPECT_EQ(layout.Items[3].Height(), 32);
    // The picture's own width plus 12; an ImageSize, as in the next one, takes the place of the
    // picture's size.
    EXPECT_EQ(layout.Items[4].Width(), 100 + 12);
    EXPECT_EQ(layout.Items[5].Width(), 40 + 12);
    // Room: 315 - 42 - 2 x 8 = 257 wide, the height kept in proportion.
    EXPECT_EQ(layout.Items[6].Width(), 257 + 16);
    // 500 x 257 / 1000 is 128.5, truncated to 128; with a border 16 is added, not 12.
    EXPECT_EQ(layout.Items[6].Height(), 128 + 16);
}

TEST(NVLayoutTest, ColorRefsAreBlueGreenRed)
{
    // The Continue button's tint is green, Skip's blue, the others' red.
    EXPECT_EQ(RgbOfColorRef(0x80A080), 0x80A080u);
    // Red sits in the low byte of a colour ref and blue in the high one, so converting swaps those
    // two bytes.
    EXPECT_EQ(RgbOfColorRef(0xA08080), 0x8080A0u);
    EXPECT_EQ(RgbOfColorRef(0x8080A0), 0xA08080u);
    EXPECT_EQ(RedOf(0x8080A0), 0xA0);
    EXPECT_EQ(BlueOf(0xA08080), 0xA0);
    EXPECT_EQ(ColorRefOf(1, 2, 3), 0x030201u);
    EXPECT_EQ(ColorRefOfRgb(0x010203), 0x030201u);
    // Channels are added one by one and capped at 0xFF: 0xF0 + 0x10 stops at 0xFF, 0x08 + 0x10
    // gives 0x18.
    EXPECT_EQ(LighterColorRef(0xF00810, 0x101010), 0xFF1820u);
    // Channels are subtracted one by one and stop at 0: 0x0A - 0x14 gives 0, 0x20 - 0x14 gives
    // 0x0C.
    EXPECT_EQ(DarkerColorRef(0x0A1420, 0x141414), 0x00000Cu);
    // Each channel is the truncated mean: (0xC0 + 0xFF) / 2 = 0xDF.
    EXPECT_EQ(HalfwayColorRef(0xC0C0C0, 0xFFFFFF), 0xDFDFDFu);
    // (0x020202 - 0x020102) x 3 = 0x000300: only the green channel grows.
    EXPECT_EQ(ScaledColorRef(DarkerColorRef(0x020202, 0x020102), 3), 0x000300u);
    // Each channel is capped on its own: 0x80 x 3 goes over 0xFF and stays at 0xFF.
    EXPECT_EQ(ScaledColorRef(0x808080, 3), 0xFFFFFFu);
}
