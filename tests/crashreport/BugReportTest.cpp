/*
 * Tests the crash reporter's bug report text: the header fields BuildBugReportHeader fills on a
 * TIMEException, the layout Compose gives them, the rule for the shown exception message, duration
 * and language names, register and stack dump text, and how stored report text holds up against an
 * older build. It also tests raising the calling thread's priority and putting it back. Those
 * tests run in a child made by testenv::InChild, because a lowered RLIMIT_NICE or a dropped root
 * identity cannot be taken back in the test process. Each exception is made by ThrownException
 * from an exception_ptr alone.
 */
#include "ChildProcess.h"
#include "ReportText.h"
#include "crashreport/report/vyxBugReport.h"
#include "crashreport/report/vyxPluginText.h"
#include "crashreport/report/vyxReportPorts.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

using namespace vyx;

namespace {

using testenv::Lines;

// Only Object is set; every other request field keeps its default.
std::shared_ptr<TIMEException> ThrownException(std::exception_ptr Object)
{
    TExceptionRequest request;
    request.Object = Object;
    return TIMEException::Create(request);
}

// Names come back in the order the report's field list holds them, so a test can check that order.
std::vector<std::string> FieldNames(TIMEException &Exception)
{
    std::vector<std::string> names;
    TIMEFields &fields = Exception.BugReport().Fields();
    for (int i = 0; i < fields.Count(); ++i)
        names.push_back(fields.ItemName(i));
    return names;
}

// The kernel ends each argument in /proc/self/cmdline with a NUL, so a program name alone gives
// one NUL; "prog\0--flag\0" gives two and counts as started with arguments.
bool StartedWithArguments()
{
    const std::string line = ReadSmallFile("/proc/self/cmdline");
    return std::count(line.begin(), line.end(), '\0') > 1;
}

TEST(BugReportHeader, FieldsInOrderWithTheirValues)
{
    SetDisplayInfo(TDisplayInfo{1920, 1080, 24, {}});
    auto exception = ThrownException(std::make_exception_ptr(std::runtime_error("Boom!!")));
    BuildBugReportHeader(*exception);

    // The processor field's name follows the count of online CPUs: "processor" for one,
    // "processors" for more.
    std::vector<std::string> expected = {
        "date/time", "computer name", "user name", "operating system", "system language", "system up time",
        "program up time", sysconf(_SC_NPROCESSORS_ONLN) > 1 ? "processors" : "processor", "physical memory",
        "free disk space", "display mode", "process id", "allocated memory", "command line", "executable",
        "exec. date/time", "version", "vyxExcept version", "callstack crc", "exception number", "exception class",
        "exception message"};
    // The command line field is left out when the program got no arguments.
    if (!StartedWithArguments())
        expected.erase(std::find(expected.begin(), expected.end(), "command line"));
    EXPECT_EQ(FieldNames(*exception), expected);

    TIMEFields &fields = exception->BugReport().Fields();
    const auto matches = [&](const char *Name, const char *Pattern) {
        EXPECT_TRUE(std::regex_match(fields.Contents(Name), std::regex(Pattern)))
            << Name << ": " << fields.Contents(Name);
    };
    matches("date/time", R"(\d{4}-\d\d-\d\d, \d\d:\d\d:\d\d, \d+ms)");
    matches("exec. date/time", R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    matches("physical memory", R"(\d+/\d+ MB \(free/total\))");
    // Free space of the root file system, optionally followed by a second mount in parentheses.
    matches("free disk space", R"(\(/\) [0-9.,]+ (Bytes|KB|MB|GB)( \(/.*\) .*)?)");
    matches("system up time", R"(\d+ (day|hour|minute|second)s?( \d+ (hour|minute|second)s?)?)");
    EXPECT_EQ(fields.Contents("display mode"), "1920x1080, 24 bit");
    // The pid is written in hex after a dollar sign, e.g. pid 4660 gives "$1234".
    EXPECT_EQ(fields.Contents("process id"), "$" + [] {
        char buf[32];
        snprintf(buf, sizeof buf, "%x", unsigned(getpid()));
        return std::string(buf);
    }());
    EXPECT_EQ(fields.Contents("vyxExcept version"), "3.0b");
    EXPECT_EQ(fields.Contents("callstack crc"), "will be calculated soon");
    EXPECT_EQ(fields.Contents("exception class"), "std::runtime_error");
    // "Boom!!" is shown as "Boom." by the message rule checked in MessageRuleAndFreeze.
    EXPECT_EQ(fields.Contents("exception message"), "Boom.");
    const std::string user = fields.Contents("user name");
    // The " <admin>" suffix appears exactly when the effective uid is 0.
    EXPECT_EQ(user.ends_with("  <admin>"), geteuid() == 0) << user;

    // The exception number counts reports process-wide.
    auto second = ThrownException(std::make_exception_ptr(std::runtime_error("again")));
    BuildBugReportHeader(*second);
    EXPECT_EQ(std::stoull(second->BugReport().Fields().Contents("exception number")),
              std::stoull(fields.Contents("exception number")) + 1);
}

TEST(BugReportHeader, LayoutPadsToTheLongestNameAndKeepsValuesOnOneLine)
{
    auto exception = ThrownException(nullptr);
    TIMEFields &fields = exception->BugReport().Fields();
    fields.SetContents("a", "one\r\ntwo\rthree\nfour  five");
    fields.SetContents("exception message", "x");
    uint64_t generation = 0;
    // Names are padded to one column past the longest name, so "exception message" (17 characters)
    // puts every colon at column 19. CR, LF and CR LF each become one space, and the double space
    // before "five" becomes one.
    EXPECT_EQ(Lines(exception->BugReport().Compose(generation)),
              (std::vector<std::string>{"a" + std::string(17, ' ') + ": one two three four five",
                                        "exception message : x"}));
}

TEST(BugReportHeader, MessageRuleAndFreeze)
{
    struct TCase
    {
        const char *Message, *Shown;
    };
    // The rule traced: trailing "!!" becomes one ".", empty or all-punctuation text gives
    // "Unknown", outer spaces are trimmed, control characters and tabs are dropped ("a\x01\tb"
    // gives "ab."), and an inner CR LF is kept.
    const TCase cases[] = {
        {"Boom!!", "Boom."}, {"", "Unknown"}, {"  ends here. ", "ends here."}, {"a\x01\tb", "ab."},
        {"...!", "Unknown"}, {"two\r\nlines", "two\r\nlines."},
    };
    for (const TCase &c : cases) {
        auto exception = ThrownException(std::make_exception_ptr(std::runtime_error(c.Message)));
        EXPECT_EQ(ReportMessageText(*exception), c.Shown) << c.Message;
    }
    // Not a std::exception: the class name, and no message line.
    auto plain = ThrownException(std::make_exception_ptr(42));
    BuildBugReportHeader(*plain);
    EXPECT_EQ(plain->BugReport().Fields().Contents("exception class"), "int");
    // FindItem gives -1 for a field that is absent.
    EXPECT_EQ(plain->BugReport().Fields().FindItem("exception message"), -1);

    TExceptionRequest request;
    // A freeze request carries no thrown object, so there is no class field and the message is
    // FrozenMsg.
    request.Kind = TRequestKind::Freeze;
    auto freeze = TIMEException::Create(request);
    BuildBugReportHeader(*freeze);
    EXPECT_EQ(freeze->BugReport().Fields().FindItem("exception class"), -1);
    EXPECT_EQ(freeze->BugReport().Fields().Contents("exception message"), freeze->FrozenMsg());
}

TEST(BugReportHeader, DurationsAndLanguages)
{
    // Under a second the time is shown in milliseconds; 61000 ms gives "1 minute 1 second".
    EXPECT_EQ(UpTimeText(500), "500 milliseconds");
    EXPECT_EQ(UpTimeText(61000), "1 minute 1 second");
    EXPECT_EQ(DurationText(7200), "2 hours");
    // At most two units are shown: 1 day, 3 hours and 59 seconds give "1 day 3 hours".
    EXPECT_EQ(DurationText(86400 + 3 * 3600 + 59), "1 day 3 hours");
    EXPECT_EQ(DurationText(45), "45 seconds");
    EXPECT_EQ(DurationText(3 * 86400), "3 days");
    EXPECT_EQ(LanguageName("de_DE.UTF-8"), "German");
    EXPECT_EQ(LanguageName("pt_BR"), "Portuguese");
    EXPECT_EQ(LanguageName("C.UTF-8"), "English");
    EXPECT_EQ(LanguageName(""), "English");
    // An unknown language code is shown as it stands.
    EXPECT_EQ(LanguageName("xx_YY"), "xx");
}

TEST(BugReportRegisters, SixtyFourAndThirtyTwoBitViews)
{
    TCpuContext context;
    const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RIP, REG_RSP, REG_RBP,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    // Register i gets 0x11111111 times (i % 15 + 1) in its upper half and i + 1 in its lower half.
    // For r15 (i = 16) that is 0x22222222 and 0x11; for r8 (i = 9) it is 0xaaaaaaaa and 0xa.
    for (int i = 0; i < 17; ++i)
        context.Regs[order[i]] = greg_t(0x1111111100000000ull * uint64_t(i % 15 + 1) + uint64_t(i + 1));
    const std::vector<std::string> wide = Lines(RegistersText(context, 64));
    ASSERT_EQ(wide.size(), 17u);
    EXPECT_EQ(wide[0], "rax = 1111111100000001");
    EXPECT_EQ(wide[6], "rip = 7777777700000007");
    EXPECT_EQ(wide[8], "rbp = 9999999900000009");
    EXPECT_EQ(wide[9], "r8  = aaaaaaaa0000000a");
    EXPECT_EQ(wide[16], "r15 = 2222222200000011");
    // The 32-bit view lists only the first nine registers, by their e-names, with the lower 32
    // bits of each.
    const std::vector<std::string> narrow = Lines(RegistersText(context, 32));
    EXPECT_EQ(narrow, (std::vector<std::string>{"eax = 00000001", "ebx = 00000002", "ecx = 00000003",
                                                "edx = 00000004", "esi = 00000005", "edi = 00000006",
                                                "eip = 00000007", "esp = 00000008", "ebp = 00000009"}));
}

TEST(BugReportStackDump, StopsAtTheEndOfTheReadableMemory)
{
    TFakeMemView view;
    view.AddBlock(0x1000, {'A', 'B', 'C', 0x00, 0x7f});
    // A 5-byte block gives one short line, padded so the character column lines up; non-printing
    // bytes show as '.'.
    EXPECT_EQ(StackDumpText(view, 0x1000),
              "0000000000001000  41 42 43 00 7f" + std::string(1 + 9 + 2 + 24 + 1, ' ') + "ABC..");

    // Two touching blocks read as one region; the last line ends with the region.
    TFakeMemView joined(32);
    std::vector<uint8_t> bytes(16);
    for (int i = 0; i < 16; ++i)
        bytes[i] = uint8_t('a' + i);
    joined.AddBlock(0x2000, bytes);
    joined.AddBlock(0x2010, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, false, true);
    // The dump runs on across the block boundary at 0x2010 and stops after the ninth byte of the
    // second block.
    EXPECT_EQ(Lines(StackDumpText(joined, 0x2000)),
              (std::vector<std::string>{
                  "00002000  61 62 63 64 65 66 67 68 - 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop",
                  "00002010  31 32 33 34 35 36 37 38 - 39" + std::string(7 * 3 + 2, ' ') + "123456789"}));

    // At most 20 lines.
    TFakeMemView large;
    large.AddBlock(0x3000, std::vector<uint8_t>(4096, 0x20));
    // 4096 bytes would fill 256 lines of 16 bytes, but the dump is cut at 20.
    EXPECT_EQ(Lines(StackDumpText(large, 0x3000)).size(), 20u);
    // An address with no readable memory gives empty text.
    EXPECT_EQ(StackDumpText(large, 0x9000), "");
}

TEST(BugReportText, ANewerBuildIsNotReplacedByAnOlderOne)
{
    auto exception = ThrownException(std::make_exception_ptr(std::runtime_error("x")));
    TBugReport &report = exception->BugReport();
    report.Fields().SetContents("name", "old");
    uint64_t oldGeneration = 0;
    // Compose reports the generation of the text it built in oldGeneration.
    const std::string old = report.Compose(oldGeneration);
    report.Fields().SetContents("name", "new");
    const std::string current = GetBugReport(*exception, false);
    EXPECT_NE(current.find("new"), std::string::npos);
    // GetBugReport has stored a newer build, so Store refuses the text built with the older
    // generation.
    EXPECT_FALSE(report.Store(old, oldGeneration));
    EXPECT_EQ(GetBugReport(*exception, false), current);
    EXPECT_EQ(report.StoredText(), current);
    // A change drops the stored text; the next read builds it again.
    report.SetSection("more", "line");
    EXPECT_EQ(report.StoredText(), "");
    EXPECT_NE(GetBugReport(*exception, false).find("more:"), std::string::npos);
}

} // namespace

namespace {

// Raises the calling thread and puts it back; '' when it went to Expected (or stayed, when
// Expected is where it stood) and came back.
std::string RaiseTo(int Expected)
{
    const pid_t self = gettid();
    // Kept so the restore can be checked against the starting nice value.
    const int before = getpriority(PRIO_PROCESS, id_t(self));
    int saved = 0;
    const bool raised = RaiseThreadPriority(self, saved);
    const int during = getpriority(PRIO_PROCESS, id_t(self));
    std::string problem;
    if (during != Expected)
        problem += "nice " + std::to_string(during) + " not " + std::to_string(Expected) + " ";
    // The reported result must match what happened: true exactly when the nice value changed.
    if (raised != (during != before))
        problem += "told raised=" + std::to_string(raised) + " ";
    if (raised) {
        RestoreThreadPriority(self, saved);
        if (getpriority(PRIO_PROCESS, id_t(self)) != before)
            problem += "not put back ";
    }
    return problem;
}

// RLIMIT_NICE at Limit and, for root, the right to any priority given up for good (so in a
// child of its own).
bool OnlyWhatTheLimitAllows(rlim_t Limit)
{
    // Both the soft and the hard limit are set, so the process cannot raise the limit again
    // itself.
    const rlimit limit{Limit, Limit};
    if (setrlimit(RLIMIT_NICE, &limit) != 0)
        return false;
    // Root gives up its right to any priority by becoming uid and gid 65534. The group is changed
    // first, because once the uid is dropped the group can no longer be changed.
    return geteuid() != 0 || (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0);
}

} // namespace

TEST(BugReportPriority, WithoutTheRightNothingChangesAndNothingFails)
{
    // With RLIMIT_NICE at 0 no raise is allowed, so the nice value must stay where it stood and
    // the call must report false.
    EXPECT_EQ(testenv::InChild([] {
                  if (!OnlyWhatTheLimitAllows(0))
                      return std::string("could not give up the right");
                  return RaiseTo(getpriority(PRIO_PROCESS, 0));
              }),
              "");
}

TEST(BugReportPriority, RaisedAsFarAsAllowedAndPutBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the right to a higher priority (CI runs as root)";
    // Runs in a child because it changes priority; root can reach nice -20, the lowest value.
    EXPECT_EQ(testenv::InChild([] { return RaiseTo(-20); }), "");
    EXPECT_FALSE([] {
        int saved = 0;
        // Thread id 0 names no thread, so the call must fail.
        return RaiseThreadPriority(0, saved);
    }()) << "no thread";
}

// RLIMIT_NICE 25 lets a user go down to nice 20 - 25 = -5, no further.
TEST(BugReportPriority, AUserGoesAsFarAsRlimitNiceAllows)
{
    const std::string result = testenv::InChild([] {
        if (!OnlyWhatTheLimitAllows(25))
            return std::string("no limit");
        // A child that already stands at -5 or lower has nothing to raise, so it reports no
        // problem.
        return getpriority(PRIO_PROCESS, 0) > -5 ? RaiseTo(-5) : std::string();
    });
    // Some systems do not allow RLIMIT_NICE to be set to 25, and the test is skipped there.
    if (result == "no limit")
        GTEST_SKIP() << "RLIMIT_NICE cannot be raised to 25 here";
    EXPECT_EQ(result, "");
}
