/*
 * Tests the name/value list TIMEFields, the attachment list TIMEAttachments and the address
 * helpers NormaliseRecipients and BracketAddress through their public calls only. Each test builds
 * fresh lists. Fields persist as "name=value" pairs joined by "|", and attachments as
 * ">"-separated parts. A callback given to a constructor receives the persisted text after each
 * change, so tests trace changes by recording it.
 */
#include "crashreport/report/vyxFields.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vyx;

namespace {

// Collects the item names in index order, so a test can compare the whole order in one check.
std::vector<std::string> Names(const TIMEFields &F)
{
    std::vector<std::string> names;
    for (int i = 0; i < F.Count(); ++i)
        names.push_back(F.ItemName(i));
    return names;
}

TEST(ReportFields, EmptyValueDeletesAndRewriteOnlyOnChange)
{
    std::vector<std::string> told;
    // Each change hands the callback the new persisted text: " a " is stored trimmed as "a=1",
    // then "a=1|b=2", then "A=1|b=2" for the case change, while the identical second call adds
    // nothing.
    TIMEFields fields(true, [&](const std::string &P) { told.push_back(P); });
    fields.SetContents(" a ", "1");
    fields.SetContents("b", "2");
    EXPECT_EQ(fields.Persisted(), "a=1|b=2");
    fields.SetContents("A", "1"); // same value, name differs in case: rewritten
    fields.SetContents("A", "1"); // nothing differs: no change told
    EXPECT_EQ(told, (std::vector<std::string>{"a=1", "a=1|b=2", "A=1|b=2"}));
    // An empty value removes the pair instead of storing an empty one, so the name can no longer
    // be found.
    fields.SetContents("a", "");
    EXPECT_EQ(fields.Persisted(), "b=2");
    EXPECT_EQ(fields.FindItem("a"), -1);
}

TEST(ReportFields, FindItemAndContentsIgnoreCase)
{
    TIMEFields fields;
    fields.Add("Subject", "x");
    fields.Add("Version", "1.2");
    EXPECT_EQ(fields.FindItem("VERSION"), 1);
    EXPECT_EQ(fields.Contents("subject"), "x");
    EXPECT_EQ(fields.FindItem("none"), -1);
    EXPECT_EQ(fields.ItemName(2), "");
    EXPECT_EQ(fields.ItemName(-1), "");
}

TEST(ReportFields, InsertPositionMovesOn)
{
    TIMEFields fields;
    for (const char *name : {"a", "b", "c", "d", "e"})
        fields.Add(name, "v");
    // The insert position advances past each added pair: x lands at 3 and the position becomes 4,
    // so y follows x rather than going before it.
    fields.SetInsertPosition(3);
    fields.Add("x", "1");
    EXPECT_EQ(fields.FindItem("x"), 3);
    EXPECT_EQ(fields.InsertPosition(), 4);
    fields.Add("y", "1");
    EXPECT_EQ(Names(fields), (std::vector<std::string>{"a", "b", "c", "x", "y", "d", "e"}));
    // A removal in front of the position moves it back with the pairs behind it.
    fields.Delete(0);
    // The position was 5 after x and y; deleting index 0 takes it to 4, so z lands right after y.
    EXPECT_EQ(fields.InsertPosition(), 4);
    fields.Add("z", "1");
    EXPECT_EQ(Names(fields), (std::vector<std::string>{"b", "c", "x", "y", "z", "d", "e"}));
}

TEST(ReportFields, InsertMovesAnExistingName)
{
    struct TCase
    {
        int Position;
        const char *Name;
        std::vector<std::string> Expected;
    };
    // An existing name is removed before the insert, so a position behind it counts one less: "a"
    // at 3 ends at index 2. Out-of-range positions clamp: 99 appends and -5 goes to the front.
    const TCase cases[] = {
        {0, "c", {"c", "a", "b", "d"}},
        {3, "a", {"b", "c", "a", "d"}},
        {99, "new", {"a", "b", "c", "d", "new"}},
        {-5, "new", {"new", "a", "b", "c", "d"}},
        {2, "c", {"a", "b", "c", "d"}},
    };
    for (const TCase &c : cases) {
        TIMEFields fields;
        for (const char *name : {"a", "b", "c", "d"})
            fields.Add(name, "v");
        fields.Insert(c.Position, c.Name, "v");
        EXPECT_EQ(Names(fields), c.Expected) << c.Position << " " << c.Name;
    }
}

TEST(ReportFields, ListWithoutAcceptChangesTakesNoNewNames)
{
    // With false the list takes no new names, so Add leaves it empty.
    TIMEFields fields(false);
    fields.Add("a", "1");
    EXPECT_EQ(fields.Count(), 0);
}

TEST(ReportLists, EscapedPartsRoundTrip)
{
    // Names and values hold the separators "|", "=", ">" and backslashes, so the round trip
    // through Persisted and LoadPersisted only holds if each of them is escaped.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"plain", "text"},
        {"pipe", "a|b"},
        {"eq=name", "x=y"},
        {"arrow", "a>b"},
        {"backslash", "C:\\dir\\"},
        {"all", "\\|=>\\\\"},
    };
    TIMEFields fields;
    for (const auto &[name, value] : pairs)
        fields.Add(name, value);
    TIMEFields read;
    read.LoadPersisted(fields.Persisted());
    ASSERT_EQ(read.Count(), static_cast<int>(pairs.size())) << fields.Persisted();
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(read.ItemName(static_cast<int>(i)), pairs[i].first);
        EXPECT_EQ(read.ItemValue(static_cast<int>(i)), pairs[i].second);
    }

    TIMEAttachments attachments;
    // The four arguments are File, SendAs, ZipName and FieldName, in the order the checks below
    // read them back.
    attachments.Add("/tmp/a|b>c.txt", "send=as", "z\\ip", "f|d");
    attachments.Add("/x/rep.txt");
    TIMEAttachments back;
    back.LoadPersisted(attachments.Persisted());
    ASSERT_EQ(back.Count(), 2);
    TAttachment first;
    ASSERT_TRUE(back.GetAttachment(0, first));
    EXPECT_EQ(first.File, "/tmp/a|b>c.txt");
    EXPECT_EQ(first.SendAs, "send=as");
    EXPECT_EQ(first.ZipName, "z\\ip");
    EXPECT_EQ(first.FieldName, "f|d");
}

TEST(ReportAttachments, DefaultsDeleteAndRange)
{
    std::string persisted;
    // A path alone gets SendAs set to the file name and FieldName to the name without its
    // extension. The zip name stays empty, which shows as ">>" in the persisted text.
    TIMEAttachments list([&](const std::string &P) { persisted = P; });
    list.Add("/x/rep.txt");
    TAttachment item;
    ASSERT_TRUE(list.GetAttachment(0, item));
    EXPECT_EQ(item.SendAs, "rep.txt");
    EXPECT_EQ(item.FieldName, "rep");
    EXPECT_EQ(persisted, "/x/rep.txt>rep.txt>>rep");
    EXPECT_FALSE(list.GetAttachment(1, item));
    EXPECT_FALSE(list.Delete("/x/other.txt"));
    // Delete matches the path without regard to case and reports whether it removed anything.
    EXPECT_TRUE(list.Delete("/X/REP.TXT"));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(persisted, "");
}

TEST(ReportAddresses, RecipientsAndBrackets)
{
    struct TCase
    {
        std::string In, Out;
        int Count;
    };
    // ";", "," and whitespace, CR LF included, all separate entries. Empty entries are dropped,
    // the rest are joined by ",", and the call returns how many remain.
    const TCase recipients[] = {
        {"a@x; ;b@y,,", "a@x,b@y", 2},
        {"", "", 0},
        {" ;, \t", "", 0},
        {"a@x", "a@x", 1},
        {"a@x;\r\nb@y;c@z", "a@x,b@y,c@z", 3},
    };
    for (TCase c : recipients) {
        std::string list = c.In;
        EXPECT_EQ(NormaliseRecipients(list), c.Count) << c.In;
        EXPECT_EQ(list, c.Out) << c.In;
    }
    // Only the bracketed part is kept unless the second argument is true, and a bare address gets
    // brackets added.
    EXPECT_EQ(BracketAddress("N <a@x>"), "<a@x>");
    EXPECT_EQ(BracketAddress("N <a@x>", true), "N <a@x>");
    EXPECT_EQ(BracketAddress("a@x"), "<a@x>");
}

} // namespace
