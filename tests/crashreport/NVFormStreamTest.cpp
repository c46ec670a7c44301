// Reading an assistant page's form resource, also when it is damaged.
#include "crashreport/support/vyxNVFormStream.h"
#include "ResourceCompiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace vyx;

namespace {

std::string Compile(const std::string &Text)
{
    return ObjectTextToBinary(Text, "test.object");
}

const char *const kPage = R"(object Page: TMEPage
  Message = 'Hello'
  Timer = 250
  MinWidth = 40000
  Big = -70000
  Small = -3
  Flag = True
  Off = False
  Kind = nvoOwnSection
  Long = 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'
  object Label1: INVLabel
    Caption = 'your name:'
    object Inner: INVLabel
      Caption = 'nested'
    end
  end
  object NameEdit: INVEdit
    Lines = 1
  end
end
)";

} // namespace

TEST(NVFormStreamTest, ValuesBecomeTextAndNestedChildrenAreSkipped)
{
    const TFormStream form = ReadFormStream(Compile(kPage));
    ASSERT_TRUE(form.HasSignature);
    EXPECT_FALSE(form.Failed()) << form.ErrorText();
    EXPECT_EQ(form.Class, "TMEPage");
    EXPECT_EQ(form.Name, "Page");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Message", "Hello"}, {"Timer", "250"}, {"MinWidth", "40000"}, {"Big", "-70000"},
        {"Small", "-3"}, {"Flag", "1"}, {"Off", "0"}, {"Kind", "nvoOwnSection"},
        {"Long", std::string(300, 'x')}};
    ASSERT_EQ(form.Properties.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(form.Properties[i].Name, expected[i].first);
        EXPECT_EQ(form.Properties[i].Text, expected[i].second);
    }
    ASSERT_EQ(form.Children.size(), 2u);
    EXPECT_EQ(form.Children[0].Class, "INVLabel");
    EXPECT_EQ(form.Children[0].Properties.at(0).Text, "your name:");
    EXPECT_EQ(form.Children[1].Name, "NameEdit");
}

TEST(NVFormStreamTest, AnUnknownValueTypeStopsKeepingWhatWasRead)
{
    std::string data = Compile(R"(object Page: TMEPage
  Message = 'Hello'
  object NameEdit: INVEdit
    Lines = 1
    Text = 'x'
  end
end
)");
    // The type byte of Text's value ('x' is a short string, type 6) becomes 0x13.
    const std::size_t text = data.find("Text");
    ASSERT_NE(text, std::string::npos);
    data[text + 4] = char(0x13);
    const TFormStream form = ReadFormStream(data);
    ASSERT_TRUE(form.BadValueType.has_value());
    EXPECT_EQ(form.ErrorText(), "Internal error: Invalid assistant resource ($13).");
    ASSERT_EQ(form.Children.size(), 1u);
    ASSERT_EQ(form.Children[0].Properties.size(), 1u);
    EXPECT_EQ(form.Children[0].Properties[0].Name, "Lines");
}

// A wide text is no value of a page, wherever it stands (a nested child is read to be skipped),
// and it is refused by its type byte, before its length is believed.
TEST(NVFormStreamTest, AWideTextIsRefusedWhereverItStands)
{
    const std::string pageText = "object Page: TMEPage\n  Message = w'Hello'\nend\n";
    const std::string nestedText = "object Page: TMEPage\n  object Label1: INVLabel\n"
                                   "    Caption = 'x'\n    object Inner: INVLabel\n"
                                   "      Caption = w'nested'\n    end\n  end\nend\n";
    for (const std::string &text : {pageText, nestedText}) {
        std::string data = Compile(text);
        const std::size_t wide = data.find('\x12');
        ASSERT_NE(wide, std::string::npos) << text;
        const TFormStream form = ReadFormStream(data);
        EXPECT_EQ(form.ErrorText(), "Internal error: Invalid assistant resource ($12).") << text;
        // Cut right after the type byte: still the type, not the end of the data.
        const TFormStream cut = ReadFormStream(std::string_view(data).substr(0, wide + 1));
        EXPECT_EQ(cut.BadValueType, std::optional<uint8_t>(0x12)) << text;
        EXPECT_FALSE(cut.Truncated);
    }
    const TFormStream nested = ReadFormStream(Compile(nestedText));
    ASSERT_EQ(nested.Children.size(), 1u);
    EXPECT_EQ(nested.Children[0].Properties.at(0).Text, "x");
}

TEST(NVFormStreamTest, DataCutAnywhereNeverReadsBeyondIt)
{
    const std::string data = Compile(kPage);
    for (std::size_t length = 4; length < data.size(); ++length) {
        // Each cut copy in a block of exactly its size, so that a read beyond it is caught.
        std::unique_ptr<char[]> cut(new char[length]);
        std::memcpy(cut.get(), data.data(), length);
        const TFormStream form = ReadFormStream(std::string_view(cut.get(), length));
        EXPECT_TRUE(form.Truncated) << length;
        EXPECT_FALSE(form.ErrorText().empty());
    }
    // A long string that claims more than there is.
    std::string longText = "TPF0\x01" "C\x01" "N\x01" "T\x0c\xff\xff\xff\x7f" "abc";
    EXPECT_TRUE(ReadFormStream(longText).Truncated);
}

TEST(NVFormStreamTest, WithoutTheSignatureThereIsNothing)
{
    const TFormStream form = ReadFormStream("TPF1junk");
    EXPECT_FALSE(form.HasSignature);
    EXPECT_FALSE(form.Failed());
    EXPECT_TRUE(form.Children.empty());
    EXPECT_FALSE(ReadFormStream("").HasSignature);
}
