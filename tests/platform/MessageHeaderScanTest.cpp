#include "platform/MessageHeaderScan.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

qint64 utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch();
}

TEST(MessageHeaderScan, ParsesMailDates)
{
    struct Case {
        const char *text;
        qint64 expected;
    };
    const Case cases[] = {
        {"Tue, 1 Jul 2003 10:52:37 +0200", utc(2003, 7, 1, 8, 52, 37)},
        {"1 Jul 2003 10:52:37 +0200", utc(2003, 7, 1, 8, 52, 37)},
        {"Mon, 31 Dec 2018 23:59:59 -0130", utc(2019, 1, 1, 1, 29, 59)},
        {" Sat, 12 Dec 2026 13:05 GMT", utc(2026, 12, 12, 13, 5, 0)},
        {"Fri, 21 Nov 97 09:55:06 PST", utc(1997, 11, 21, 17, 55, 6)},
        {"Thu, 13 Feb 69 23:32:54 -0330", utc(1969, 2, 14, 3, 2, 54)},
        {"Wed, 5 Mar 08 01:02:03 +0000 (UTC)", utc(2008, 3, 5, 1, 2, 3)},
        {"Wed (comment), 5 Mar 2008 01:02:03 +0000", utc(2008, 3, 5, 1, 2, 3)}, // comments may stand anywhere
        {"5-Mar-2008 01:02:03 EDT", utc(2008, 3, 5, 5, 2, 3)},
        {"29 Feb 2024 12:00:00 +0000", utc(2024, 2, 29, 12, 0, 0)},
        {"2003-07-01 10:52:37", 0},
        {"", 0},
        {"Tue, 1 Jux 2003 10:52:37 +0200", 0},
        {"Tue, 1 Jul 2003 25:52:37 +0200", 0},
        {"Tue, 1 Jul 2003 10:52:37 +02", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseMailDate(c.text), c.expected) << c.text;
}

TEST(MessageHeaderScan, ReadsDateAndPriorityFromTheHeaderBlockOnly)
{
    const char *msg = "From: a@b\r\n"
                      "Date: Tue, 1 Jul 2003\r\n"
                      "\t10:52:37 +0200\r\n"
                      "X-Priority: 1 (Highest)\r\n"
                      "Subject: hi\r\n"
                      "\r\n"
                      "Date: Wed, 2 Jul 2003 10:52:37 +0200\r\n"
                      "X-Priority: 5\r\n";
    const TMessageHeaderInfo info = ScanMessageHeader(msg);
    EXPECT_EQ(info.Sent, utc(2003, 7, 1, 8, 52, 37)); // folded, and the body is not read
    EXPECT_EQ(info.Priority, prHigh);

    struct Prio {
        const char *header;
        int priority;
    };
    const Prio prios[] = {
        {"X-Priority: 2\n", prHigh},          {"X-Priority: 3 (Normal)\n", prNormal},
        {"X-Priority: 4\n", prLow},           {"Importance: high\n", prHigh},
        {"Importance: Low\n", prLow},         {"X-MSMail-Priority: High\n", prHigh},
        {"Priority: urgent\n", prHigh},       {"Priority: non-urgent\n", prLow},
        {"X-Priority: none\n", prNormal},     {"Subject: X-Priority: 1\n", prNormal},
    };
    for (const Prio &p : prios)
        EXPECT_EQ(ScanMessageHeader(p.header).Priority, p.priority) << p.header;
    EXPECT_EQ(ScanMessageHeader("Subject: no date\n\nbody").Sent, 0);
}

} // namespace
