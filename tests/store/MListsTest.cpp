#include "store/MLists.h"

#include "applib/ExtStreams.h"
#include "applib/GlobStrings.h"
#include "applib/VirtualListViewWidgets.h"
#include "store/MesgSummary.h"
#include "store/MesgUtils.h"
#include "store/MimeMessage.h"

#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>

namespace {

void loadLanguage()
{
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
}

QString U(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// A message as a mail file holds it: CR LF line ends.
QByteArray Mail(const char *text)
{
    QByteArray bytes(text);
    bytes.replace("\n", "\r\n");
    return bytes;
}

struct TRowData
{
    const char *Name;
    const char *Subject;
    const char *FromName;
    const char *FromEmail;
    const char *ToName;
    const char *ToEmail;
    std::int64_t Sent;
    std::int64_t Received;
    std::int64_t Size;
};

// Four rows on which every sort key gives its own order. B and C share a sender name and, but
// for case, a recipient name; their order there comes from the sent date or the address.
const TRowData kRows[] = {
    {"A", "apple", "Zed", "b@x", "Mia", "d@x", 4000, 1000, 30},
    {"B", "banana", "Amy", "C@x", "Lee", "c@x", 1000, 4000, 10},
    {"C", "cherry", "Amy", "a@x", "lee", "a@x", 3000, 2000, 40},
    {"D", "Date", "bob", "d@x", "Kim", "B@x", 2000, 3000, 20},
};

TMesgItem *MakeRow(TMesgItems &list, const TRowData &d)
{
    auto *row = static_cast<TMesgItem *>(list.CreateItem());
    row->Subject = QString::fromUtf8(d.Subject);
    row->FromRealName = QString::fromUtf8(d.FromName);
    row->FromEmail = QString::fromUtf8(d.FromEmail);
    row->ToRealName = QString::fromUtf8(d.ToName);
    row->ToEmail = QString::fromUtf8(d.ToEmail);
    row->DateSent = d.Sent;
    row->DateReceived = d.Received;
    row->Size = d.Size;
    row->SetCaption(QString::fromUtf8(d.Name));
    return row;
}

std::string Order(const TMesgItems &list)
{
    std::string s;
    for (int i = 0; i < list.Count(); ++i)
        s += static_cast<TMesgItem *>(list.Items(i))->Caption().toStdString();
    return s;
}

std::string Reversed(std::string s)
{
    return std::string(s.rbegin(), s.rend());
}

// Counts the events of our own that reach an object.
class TEventSpy : public QObject
{
public:
    std::map<int, int> Counts;
    bool event(QEvent *e) override
    {
        if (e->type() >= QEvent::User) {
            ++Counts[e->type()];
            return true;
        }
        return QObject::event(e);
    }
};

// A list view that counts the events a message list posts to it.
class TSpyView : public TVirtualListView
{
public:
    explicit TSpyView(TMesgItems *items) : TVirtualListView(items, nullptr) {}
    TMesgItems *List() const { return static_cast<TMesgItems *>(Items()); }
    std::map<int, int> Counts;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() >= QEvent::User)
            ++Counts[e->type()];
        return TVirtualListView::event(e);
    }
};

// A row whose text lives in a file, read again each time it is wanted, as a store's row.
class TFileRow : public TMesgItem
{
public:
    using TMesgItem::TMesgItem;
    QString Path;
    int Reads = 0;
    void WriteRawMessage(TStream &Stream) override
    {
        ++Reads;
        QFile file(Path);
        if (!file.open(QIODevice::ReadOnly))
            throw EMesgError(QStringLiteral("gone"));
        const QByteArray bytes = file.readAll();
        Stream.WriteBuffer(bytes.constData(), bytes.size());
    }
};

} // namespace

// ------------------------------------------------------------------------------------------
// Sorting

// Every sort key on the four rows, each reached both by inserting rows one by one in sorted
// place and by sorting a list at once; inverted, every order (ties included) is reversed.
TEST(MesgItemsSort, EveryKeyOrdersTheFourRowsAndInvertReversesIt)
{
    const struct {
        TMessageSort Sort;
        const char *Expected;
    } cases[] = {
        {msColumns, "BDAC"},      // by the column list: size
        {msSubject, "ABCD"},
        {msFrom, "CBDA"},         // Amy: a@x before C@x (no case), then bob, Zed
        {msFromEmail, "CABD"},    // a, b, C, d without case
        {msFromRealName, "BCDA"}, // Amy twice: tie broken by sent date
        {msTo, "DCBA"},           // Kim, lee/Lee by address, Mia
        {msToEmail, "CDBA"},      // a, B, c, d without case
        {msToRealName, "DBCA"},   // Lee and lee equal without case: sent date
        {msDateSent, "BDCA"},
        {msDateReceived, "ACDB"},
    };
    static_assert(std::size(cases) == MessageSortCount);
    for (const auto &c : cases) {
        for (bool invert : {false, true}) {
            SCOPED_TRACE(testing::Message() << "sort " << int(c.Sort) << (invert ? " inverted" : ""));
            const std::string expected = invert ? Reversed(c.Expected) : std::string(c.Expected);
            TMesgSortOrder order;
            order.Sort = c.Sort;
            order.Invert = invert;
            order.Columns = {mcSize};

            TMesgItems inserted;
            inserted.SetSortOrder(order);
            for (int i : {3, 0, 2, 1})
                inserted.Resort(inserted.Add(MakeRow(inserted, kRows[i])));
            EXPECT_EQ(Order(inserted), expected);

            TMesgItems sorted;
            for (int i : {2, 3, 1, 0})
                sorted.Add(MakeRow(sorted, kRows[i]));
            sorted.SetSortOrder(order);
            EXPECT_EQ(Order(sorted), expected);
        }
    }
}

// Rows added as one batch end in sorted places, as rows added one by one do.
TEST(MesgItemsSort, BatchInsertPlacesRowsAsOneByOne)
{
    for (TMessageSort sort : {msDateSent, msFromRealName, msSubject}) {
        SCOPED_TRACE(int(sort));
        TMesgSortOrder order;
        order.Sort = sort;
        TMesgItems single, batched;
        single.SetSortOrder(order);
        batched.SetSortOrder(order);
        std::mt19937 random(11);
        std::vector<TSyncItem *> batch;
        for (int i = 0; i < 300; ++i) {
            // Few distinct values, so that many rows tie.
            const TRowData d{nullptr, "", "", "", "", "", std::int64_t(random() % 17), 0, 0};
            for (TMesgItems *list : {&single, &batched}) {
                TMesgItem *row = MakeRow(*list, d);
                row->SetCaption(QString::number(i));
                row->Subject = QStringLiteral("subject %1").arg(random() % 10);
                row->FromRealName = QStringLiteral("name %1").arg(random() % 7);
                if (list == &single || i < 100)
                    list->Resort(list->Add(row));
                else
                    batch.push_back(row);
            }
        }
        batched.AddSorted(batch);
        ASSERT_EQ(batched.Count(), 300);
        for (int i = 1; i < batched.Count(); ++i)
            EXPECT_LE(batched.CompareItems(batched.Items(i - 1), batched.Items(i)), 0) << i;
        // The two lists' rows share their dates (the other fields were drawn for each); among
        // equal rows the binary search decides, in both ways.
        if (sort == msDateSent) {
            std::vector<std::int64_t> a, b;
            for (int i = 0; i < 300; ++i) {
                a.push_back(static_cast<TMesgItem *>(batched.Items(i))->DateSent);
                b.push_back(static_cast<TMesgItem *>(single.Items(i))->DateSent);
            }
            EXPECT_EQ(a, b);
        }
    }
}

// The list's sort hints answer only where the full comparison says the same: batches placed
// with them (kept, made again, or let go of between batches) end in exactly the order a list
// without them gives, row for row, also for subjects
// that are no strict weak order (lengths differing by one are cut) and ties among whole threads;
// so do rows whose subjects were numbered while they were read (NumberSubject), as the parser's
// workers number them, and short subjects whose prefixes count in full against all but the
// subjects one code unit longer or shorter.
TEST(MesgItemsSort, SortHintsPlaceRowsExactlyAsTheFullComparison)
{
    class TUnhintedItems : public TMesgItems
    {
    public:
        bool SortHint(const TSyncItem *, TSortHint &) const override { return false; }
    };
    const QLocale saved;
    QLocale::setDefault(QLocale::c());
    // Subjects sharing their start, differing past a prefix word, by one code unit (the cut),
    // by counters and "re:", empty and short ones; dates with many ties.
    std::vector<QString> subjects;
    for (const char *s : {"", "a", "ab", "abc", "Re: ab", "Re: abc", "[2] abc", "abcdefgh", "abcdefghi", "abcdefghij",
                          "abcdefghijklmnop", "abcdefghijklmnopq", "abcdefghijklmnopqr", "abcdefghijklmnoé",
                          "Re: Budget review", "budget review", "Budget review!", "RE: [3] budget review", "re:",
                          "re: x", "x", "xy", "Ärger", "ärger!", "foo [3]", "foo [3", "zebra", "Zebras",
                          "report", "report team", "report tea", "report teams", "Report team!!", "re: report te",
                          "report", "Grüße", "grüße aus", "Grüßen", "Grüße!", "ab c", "abd", "abcd", "Re:abcd",
                          "[1] report", "report [2]", "report  team", "RE: RE: report team", "é", "éa", "éab"})
        subjects.push_back(QString::fromUtf8(s));
    const struct
    {
        TMessageSort Sort;
        bool Invert;
    } orders[] = {{msSubject, false}, {msSubject, true}, {msDateSent, false}, {msDateReceived, true}};
    std::thread([&] {
        for (const auto &o : orders) {
            SCOPED_TRACE(int(o.Sort) * 2 + int(o.Invert));
            TMesgSortOrder order;
            order.Sort = o.Sort;
            order.Invert = o.Invert;
            TMesgItems hinted, numbered;
            TUnhintedItems plain;
            hinted.SetSortOrder(order);
            numbered.SetSortOrder(order);
            plain.SetSortOrder(order);
            std::mt19937 random(14);
            for (int batch = 0; batch < 40; ++batch) {
                const int size = batch % 5 == 4 ? 1 : int(1 + random() % 60);
                std::vector<TSyncItem *> rows[3];
                for (int i = 0; i < size; ++i) {
                    const QString subject = subjects[random() % subjects.size()];
                    const TRowData d{nullptr, "", "", "", "", "", std::int64_t(random() % 9), std::int64_t(random() % 9), 0};
                    const QString tag = QString::number(batch * 100 + i) + QLatin1Char(',');
                    int k = 0;
                    for (TMesgItems *list : {static_cast<TMesgItems *>(&hinted), static_cast<TMesgItems *>(&plain), &numbered}) {
                        TMesgItem *row = MakeRow(*list, d);
                        if (list == &numbered) {
                            TMesgHeaderFields fields;
                            fields.Subject = subject;
                            fields.SubjectKey = MesgSubjectKey(subject);
                            fields.DateSent = d.Sent;
                            list->NumberSubject(fields);
                            EXPECT_EQ(fields.SubjectGroup != 0, o.Sort == msSubject);
                            std::move(fields).Apply(*row);
                            row->SetCaption(tag);
                        } else {
                            row->Subject = subject;
                            row->SetSubjectKey(MesgSubjectKey(subject));
                            row->SetCaption(tag);
                        }
                        rows[k++].push_back(row);
                    }
                }
                hinted.AddSorted(rows[0]);
                plain.AddSorted(rows[1]);
                numbered.AddSorted(rows[2]);
                // A change of the list between batches: the hints are made again, or left out
                // for a small batch into a large list.
                if (batch % 7 == 6) {
                    hinted.Delete(batch % hinted.Count());
                    plain.Delete(batch % plain.Count());
                    numbered.Delete(batch % numbered.Count());
                }
                // The kept hints let go of, as at a load's end: the next batch goes without
                // them or makes them again.
                if (batch % 5 == 2) {
                    hinted.ReleaseSortHints();
                    numbered.ReleaseSortHints();
                }
                ASSERT_EQ(Order(hinted), Order(plain)) << "batch " << batch;
                ASSERT_EQ(Order(numbered), Order(plain)) << "batch " << batch;
            }
        }
    }).join();
    QLocale::setDefault(saved);
}

// A row's subject key is made with the subject it belongs to: a subject changed afterwards is
// compared by its new text, not by the old key.
TEST(MesgItemsSort, ASubjectKeyServesOnlyTheSubjectItWasMadeFor)
{
    TMesgItems list;
    TMesgItem *apple = MakeRow(list, TRowData{nullptr, "", "", "", "", "", 0, 0, 0});
    TMesgItem *zebra = MakeRow(list, TRowData{nullptr, "", "", "", "", "", 0, 0, 0});
    list.Add(apple);
    list.Add(zebra);
    apple->Subject = QStringLiteral("Re: Apple");
    apple->SetSubjectKey(MesgSubjectKey(apple->Subject));
    zebra->Subject = QStringLiteral("zebra");
    zebra->SetSubjectKey(MesgSubjectKey(zebra->Subject));
    ASSERT_NE(apple->SubjectKey(), nullptr);
    EXPECT_LT(CompareMesgField(*apple, *zebra, mcSubject), 0);
    apple->Subject = QStringLiteral("Zulu");
    EXPECT_EQ(apple->SubjectKey(), nullptr);
    EXPECT_GT(CompareMesgField(*apple, *zebra, mcSubject), 0);
    auto *copy = static_cast<TMesgItem *>(list.CreateItem());
    list.Add(copy);
    copy->Assign(zebra);
    ASSERT_NE(copy->SubjectKey(), nullptr);
    // The copy carries zebra's key: it orders as zebra's own and as a key made afresh.
    const TMesgSubjectKey fresh = MesgSubjectKey(QStringLiteral("zebra"));
    EXPECT_EQ(copy->SubjectKey()->LowerLength, fresh.LowerLength);
    EXPECT_EQ(CompareMesgSubjectKeys(copy->Subject, *copy->SubjectKey(), zebra->Subject, fresh), 0);
    EXPECT_LT(CompareMesgSubjectKeys(copy->Subject, *copy->SubjectKey(), QStringLiteral("zz"), MesgSubjectKey(QStringLiteral("zz"))), 0);
}

// The column list is walked in order until one column differs; rows equal in all of them fall
// back to the sent date.
TEST(MesgItemsSort, ColumnsKeyWalksTheColumnsThenTheSentDate)
{
    TMesgItems list;
    for (const TRowData &d : kRows)
        list.Add(MakeRow(list, d));
    TMesgSortOrder order;
    order.Sort = msColumns;
    order.Columns = {mcFromRealName, mcToEmail};
    list.SetSortOrder(order);
    EXPECT_EQ(Order(list), "CBDA"); // Amy (a@x, c@x), bob, Zed
    order.Columns = {mcAttachment};  // no row has one: all equal, so by sent date
    list.SetSortOrder(order);
    EXPECT_EQ(Order(list), "BDCA");
}

// One field of two rows, per column kind.
TEST(MesgItemsSort, CompareMesgFieldPerColumn)
{
    // Names compare in the user's locale (the "C" locale of a bare test run orders by code).
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    const std::shared_ptr<void> restore(nullptr, [&](void *) { QLocale::setDefault(previous); });
    TMesgItems list;
    TMesgItem &a = *static_cast<TMesgItem *>(list.CreateItem());
    TMesgItem &b = *static_cast<TMesgItem *>(list.CreateItem());
    const std::unique_ptr<TMesgItem> ownA(&a), ownB(&b);

    const struct {
        TMailColumnType Kind;
        std::function<void()> Set;
        int Sign;
    } cases[] = {
        {mcSubject, [&] { a.Subject = U("Re: hello"); b.Subject = U("hello"); }, 1},
        {mcSubject, [&] { a.Subject = U("Hello"); b.Subject = U("hello"); }, 0},
        {mcFromRealName, [&] { a.FromRealName = U("anna"); b.FromRealName = U("Anna"); }, 0},
        // Locale order: É stands with E, before Z (by code unit it would come after).
        {mcFromRealName, [&] { a.FromRealName = U("Émile"); b.FromRealName = U("Zoe"); }, -1},
        {mcToRealName, [&] { a.ToRealName = U("zoe"); b.ToRealName = U("Émile"); }, 1},
        {mcFromEmail, [&] { a.FromEmail = U("Bob@X.org"); b.FromEmail = U("bob@x.org"); }, 0},
        // Without case: "a" before "B" (by code unit "B" would come first).
        {mcFromEmail, [&] { a.FromEmail = U("a@x"); b.FromEmail = U("B@x"); }, -1},
        {mcToEmail, [&] { a.ToEmail = U("c@x"); b.ToEmail = U("B@x"); }, 1},
        {mcToEmail, [&] { a.ToEmail = U("ME@HOST"); b.ToEmail = U("me@host"); }, 0},
        {mcDateSent, [&] { a.DateSent = 1; b.DateSent = 2; }, -1},
        {mcDateReceived, [&] { a.DateReceived = 5; b.DateReceived = 2; }, 1},
        {mcSize, [&] { a.Size = 5'000'000'000LL; b.Size = 1; }, 1}, // 64-bit sizes
        {mcSize, [&] { a.Size = 7; b.Size = 7; }, 0},
        {mcAttachment, [&] { a.Flags = mfAttachment; b.Flags = 0; }, 1},
        {mcAttachment, [&] { a.Flags = mfUnread; b.Flags = mfAttachment; }, -1},
        // B's priority minus A's: the highest priority (0) sorts after the lowest (4).
        {mcPriority, [&] { a.Priority = mpHighest; b.Priority = mpLowest; }, 1},
        {mcPriority, [&] { a.Priority = mpLow; b.Priority = mpHigh; }, -1},
        {mcFlagged, [&] { a.Flags = 0; b.Flags = mfFlagged | mfUnread; }, -1},
    };
    for (const auto &c : cases) {
        a.Clear();
        b.Clear();
        c.Set();
        const int r = CompareMesgField(a, b, c.Kind);
        SCOPED_TRACE(testing::Message() << "kind " << int(c.Kind));
        EXPECT_EQ((r > 0) - (r < 0), c.Sign);
    }
}

TEST(MesgItemsSort, ColumnNamesIdentsAndHeaderClicks)
{
    loadLanguage();
    EXPECT_EQ(GetMailColumnName(mcSubject, false), U("Subject"));
    EXPECT_EQ(GetMailColumnName(mcSize, false), U("Size"));
    // Image columns are named only when asked for.
    EXPECT_EQ(GetMailColumnName(mcPriority, false), QString());
    EXPECT_EQ(GetMailColumnName(mcPriority, true), U("Priority"));
    for (int k = 0; k < MailColumnCount; ++k)
        EXPECT_FALSE(GetMailColumnName(TMailColumnType(k), true).isEmpty()) << k;

    bool ok = false;
    EXPECT_EQ(MailColumnIdent(mcFromEmail), U("mcFromEmail"));
    EXPECT_EQ(MailColumnFromIdent(U("mcFlagged"), &ok), mcFlagged);
    EXPECT_TRUE(ok);
    EXPECT_EQ(MailColumnFromIdent(U("mcNothing"), &ok), mcSubject);
    EXPECT_FALSE(ok);

    const TMessageSort expected[MailColumnCount] = {msSubject,  msFromRealName, msFromEmail, msToRealName,
                                                    msToEmail,  msDateSent,     msDateReceived, msColumns,
                                                    msColumns, msColumns, msColumns};
    for (int k = 0; k < MailColumnCount; ++k)
        EXPECT_EQ(ColumnToMessageSort(TMailColumnType(k)), expected[k]) << k;
}

// ------------------------------------------------------------------------------------------
// Parsing a message into a row

TEST(MesgItem, ParseMesgHeadersFillsFieldsIdsAndKeepsWhatTheSourceGave)
{
    TMesgItems list;
    std::unique_ptr<TMesgItem> row(static_cast<TMesgItem *>(list.CreateItem()));
    row->Flags = mfUnread | mfFlagged; // the store's state
    row->DateReceived = 777;
    row->Size = 1234;
    row->SetCaption(U("old caption"));

    TMimeMessage msg;
    ASSERT_TRUE(msg.Load(Mail("From: =?utf-8?B?0JjQstCw0L0=?= <Ivan@Example.ru>, other@x.org\n"
                              "To: \"Smith, John\" <john@x.org>\n"
                              "Subject: =?koi8-r?B?8NLJ18XU?=\n"
                              "Date: Tue, 02 Jan 2024 10:00:00 +0000\n"
                              "Message-ID:   <ABC.123@Example.COM>  \n"
                              "References: <Root@X>\n <Mid@X>   <LAST@X>\n"
                              "X-Priority: 1 (Highest)\n"
                              "MIME-Version: 1.0\n"
                              "Content-Type: multipart/mixed; boundary=b\n"
                              "\n"
                              "--b\n"
                              "Content-Type: text/plain\n"
                              "Content-Transfer-Encoding: quoted-printable\n"
                              "\n"
                              "Hi\n"
                              "--b\n"
                              "Content-Type: application/pdf; name=a.pdf\n"
                              "\n"
                              "%PDF\n"
                              "--b--\n")));
    ParseMesgHeaders(*row, msg);

    EXPECT_EQ(row->Subject, U("Привет"));
    EXPECT_EQ(row->FromRealName, U("Иван"));
    EXPECT_EQ(row->FromEmail, U("Ivan@Example.ru"));
    EXPECT_EQ(row->ToRealName, U("Smith, John"));
    EXPECT_EQ(row->ToEmail, U("john@x.org"));
    EXPECT_EQ(row->MessageId, QByteArray("<abc.123@example.com>"));
    EXPECT_EQ(row->References, QByteArray("<root@x> <mid@x>   <last@x>"));
    EXPECT_EQ(row->InReplyTo, QByteArray("<last@x>")); // none given: the last of References
    EXPECT_EQ(row->ThreadRoot(), QByteArray("<root@x>"));
    EXPECT_EQ(row->DateSent, QDateTime(QDate(2024, 1, 2), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch());
    EXPECT_EQ(row->Priority, mpHighest);
    EXPECT_FALSE(row->QuotedPrintable); // the message's own encoding, not a part's
    EXPECT_EQ(row->Flags, mfUnread | mfFlagged | mfAttachment);
    EXPECT_EQ(row->DateReceived, 777);
    EXPECT_EQ(row->Size, 1234);
    EXPECT_TRUE(row->Caption().isEmpty()); // a new parse makes a new caption
}

TEST(MesgItem, ParseMesgHeadersIdFallbacks)
{
    const struct {
        const char *Headers;
        const char *MessageId;
        const char *InReplyTo;
        const char *ThreadRoot;
    } cases[] = {
        // No Message-ID: the Thread-Id header.
        {"Thread-Id: <T1@Host>\n", "<t1@host>", "", ""},
        // A Message-ID wins over Thread-Id.
        {"Message-ID: <m@x>\nThread-Id: <t@x>\n", "<m@x>", "", ""},
        // In-Reply-To as given (trimmed, lower-case), not taken from References.
        {"In-Reply-To:  <Parent@X> \nReferences: <a@x> <b@x>\n", "", "<parent@x>", "<a@x>"},
        // References without angle brackets gives no ids.
        {"References: plain words\n", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Headers);
        TMesgItems list;
        std::unique_ptr<TMesgItem> row(static_cast<TMesgItem *>(list.CreateItem()));
        TMimeMessage msg;
        msg.Load(Mail((std::string("Subject: s\n") + c.Headers + "\nbody\n").c_str()));
        ParseMesgHeaders(*row, msg);
        EXPECT_EQ(row->MessageId, QByteArray(c.MessageId));
        EXPECT_EQ(row->InReplyTo, QByteArray(c.InReplyTo));
        EXPECT_EQ(row->ThreadRoot(), QByteArray(c.ThreadRoot));
    }
}

// Only a real attachment marks a row: a message with a plain and an HTML version has none.
TEST(MesgItem, AlternativeBodiesAreNoAttachment)
{
    TMesgItems list;
    std::unique_ptr<TMesgItem> row(static_cast<TMesgItem *>(list.CreateItem()));
    TMimeMessage msg;
    msg.Load(Mail("Subject: s\nContent-Type: multipart/alternative; boundary=b\n\n"
                  "--b\nContent-Type: text/plain\n\nplain\n"
                  "--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n"));
    ParseMesgHeaders(*row, msg);
    EXPECT_EQ(row->Flags & mfAttachment, 0);
}

// The old mail library stopped a quoted-printable body at a line holding a single dot; the
// whole body must come through, in the row's message and in its summary.
TEST(MesgItem, QuotedPrintableBodyWithALoneDotLineIsReadWhole)
{
    loadLanguage();
    const QByteArray text = Mail("From: a@x\nTo: b@x\nSubject: dots\n"
                                 "Content-Type: text/plain; charset=us-ascii\n"
                                 "Content-Transfer-Encoding: quoted-printable\n\n"
                                 "first line\n.\nafter the dot=\n joined\nlast line\n");
    TMesgItems list;
    auto stream = std::make_unique<TFastMemoryStream>();
    stream->WriteBuffer(text.constData(), text.size());
    stream->SetPosition(0);
    TMesgItem *row = list.AddFromStream(*stream);
    EXPECT_TRUE(row->QuotedPrintable);
    EXPECT_EQ(row->Size, text.size());

    TMimeMessage msg;
    row->LoadIntoMessage(msg, false);
    QByteArray body;
    QString charset;
    ASSERT_TRUE(msg.TextPart("plain", body, charset));
    EXPECT_EQ(body, QByteArray("first line\r\n.\r\nafter the dot joined\r\nlast line\r\n"));
    EXPECT_TRUE(row->SummaryCaption().contains(U("after the dot joined"))) << row->Caption().toStdString();
}

// A row whose text lives in its source keeps none of it: each use reads it again.
TEST(MesgItem, RowsKeepNoTextOfTheirSource)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("1.eml"));
    const QByteArray text = Mail("Subject: kept nowhere\n\nbody\n");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    TMesgItems list;
    auto *row = new TFileRow(&list);
    row->Path = path;
    list.Add(row);

    TMimeMessage msg;
    row->LoadIntoMessage(msg, false);
    EXPECT_EQ(msg.RawHeader("Subject"), QByteArray("kept nowhere"));
    const auto first = row->GetStream();
    const auto second = row->GetStream();
    EXPECT_EQ(first->Size(), text.size());
    EXPECT_NE(first, second);
    EXPECT_EQ(row->RawStream(), nullptr);
    EXPECT_EQ(row->Reads, 3);

    // The message gone from the source: the row has no caption rather than an error.
    QFile::remove(path);
    EXPECT_TRUE(row->SummaryCaption().isEmpty());
    EXPECT_THROW(row->GetStream(), EMesgError);
}

TEST(MesgItem, SaveToFileWritesTheTextOrLeavesNoFile)
{
    loadLanguage();
    QTemporaryDir dir;
    TMesgItems list;
    auto *row = static_cast<TMesgItem *>(list.CreateItem());
    list.Add(row);
    const QString target = dir.filePath(QStringLiteral("out.eml"));
    // No text anywhere: the error, and no empty file left behind.
    try {
        row->SaveToFile(target);
        ADD_FAILURE() << "no error";
    } catch (const EMesgError &e) {
        EXPECT_EQ(e.Message(), U("Error saving message: source stream not exists"));
    }
    EXPECT_FALSE(QFile::exists(target));

    const QByteArray text = Mail("Subject: s\n\nbody\n");
    TFastMemoryStream in;
    in.WriteBuffer(text.constData(), text.size());
    in.SetPosition(0);
    TMesgItem *loaded = list.AddFromStream(in);
    loaded->SaveToFile(target);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), text);
}

TEST(MesgItem, AssignCopiesFieldsAndAnIndependentRawStream)
{
    const QByteArray text = Mail("Subject: Copy me\nFrom: A <a@x>\n\nbody\n");
    TFastMemoryStream in;
    in.WriteBuffer(text.constData(), text.size());
    in.SetPosition(0);
    TMesgItems source, target;
    TMesgItem *original = source.AddFromStream(in);
    original->Flags = mfUnread;
    TMesgItem *copy = target.AddFromItem(original);
    EXPECT_EQ(copy->Subject, U("Copy me"));
    EXPECT_EQ(copy->FromEmail, U("a@x"));
    EXPECT_EQ(copy->Flags, mfUnread);
    EXPECT_EQ(copy->Id(), original->Id());
    ASSERT_TRUE(copy->RawStream());
    EXPECT_NE(copy->RawStream(), original->RawStream());
    EXPECT_EQ(copy->ReadRawMessage(), text);
    EXPECT_EQ(target.UnreadCount(), 1);
}

TEST(MesgItem, NameAndFileDescriptor)
{
    TMesgItems list;
    std::unique_ptr<TMesgItem> row(static_cast<TMesgItem *>(list.CreateItem()));
    row->SetId(42);
    row->Subject = U("Re: RE:plans/2024");
    EXPECT_EQ(row->GetName(), U("re  re plans_202442"));

    row->Size = (std::int64_t(1) << 32) + 5;
    row->DateReceived = QDateTime(QDate(2020, 5, 6), QTime(7, 8), Qt::UTC).toMSecsSinceEpoch();
    const QDateTime before = QDateTime::currentDateTime();
    TFileDescriptor fd;
    FillFileDescriptor(*row, fd);
    const QDateTime after = QDateTime::currentDateTime();
    // No sent date: the creation time is now.
    EXPECT_GE(fd.CreationTime, before);
    EXPECT_LE(fd.CreationTime, after);
    EXPECT_EQ(fd.LastWriteTime.toMSecsSinceEpoch(), row->DateReceived);
    EXPECT_EQ(fd.FileSizeLow, 5u);
    EXPECT_EQ(fd.FileSizeHigh, 1u);
    EXPECT_EQ(fd.Flags, 0x68u);
}

// ------------------------------------------------------------------------------------------
// The list

// The view hears of inserted rows once per 129: it takes the count then (at once on the GUI
// thread), and the status bar and, for the first batch of a load, the column widths are
// refreshed by posted events.
TEST(MesgItems, InsertsRefreshTheViewEvery129Rows)
{
    TSpyView view(new TMesgItems);
    TMesgItems &list = *view.List();
    for (int i = 0; i < 300; ++i)
        list.Add(list.CreateItem());
    EXPECT_EQ(view.ItemCount(), 258);
    EXPECT_EQ(list.AddedCount(), 300 - 2 * 129);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(view.Counts[WM_LV_FITCOLUMNS], 1);
    EXPECT_EQ(view.Counts[WM_UPDATE_STATUSBAR], 2);

    list.Clear();
    EXPECT_EQ(list.AddedCount(), 0);
    EXPECT_EQ(view.ItemCount(), 0);
    view.Counts.clear();
    // A cleared list starts a new load: its first batch fits the columns again.
    for (int i = 0; i < 129; ++i)
        list.Add(list.CreateItem());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(view.Counts[WM_LV_FITCOLUMNS], 1);
    EXPECT_EQ(view.Counts[WM_UPDATE_STATUSBAR], 1);
}

TEST(MesgItems, FlagCountersFollowInsertsDeletesAndChanges)
{
    TMesgItems list;
    const std::uint8_t flags[] = {mfUnread, mfUnread | mfAttachment, mfReplied | mfFlagged, mfUnsent, 0};
    for (std::uint8_t f : flags) {
        auto *row = static_cast<TMesgItem *>(list.CreateItem());
        row->Flags = f;
        list.Add(row);
    }
    const auto counts = [&] {
        return std::vector<int>{list.UnreadCount(), list.AttachCount(), list.RepliedCount(), list.FlaggedCount(),
                                list.UnsentCount()};
    };
    EXPECT_EQ(counts(), (std::vector<int>{2, 1, 1, 1, 1}));
    list.Delete(0);
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1}));
    list.SetRowFlags(static_cast<TMesgItem *>(list.Items(0)), 0);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 1, 1, 1}));
    list.RecountFlags();
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 1, 1, 1}));
    list.Clear();
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST(MesgItems, IndexOfMessageIdIsExact)
{
    TMesgItems list;
    for (const char *id : {"<a@x>", "<b@x>"}) {
        auto *row = static_cast<TMesgItem *>(list.CreateItem());
        row->MessageId = id;
        list.Add(row);
    }
    EXPECT_EQ(list.IndexOfMessageId("<b@x>"), 1);
    EXPECT_EQ(list.IndexOfMessageId("<B@x>"), -1);
    EXPECT_EQ(list.IndexOfMessageId("b@x"), -1);
}

// A stop request answers at once; within the interval nothing is pumped; past it, pending
// events are handled.
TEST(MesgItems, CheckCancelPumpsOnlyWhenTheIntervalHasPassed)
{
    TMesgItems list;
    TEventSpy spy;
    const auto post = [&] { QCoreApplication::postEvent(&spy, new QEvent(QEvent::Type(QEvent::User + 1))); };

    TMesgItems::ResetPumpClock();
    post();
    EXPECT_FALSE(list.CheckCancel(1000000));
    EXPECT_EQ(spy.Counts[QEvent::User + 1], 0);
    EXPECT_FALSE(list.CheckCancel(0));
    EXPECT_EQ(spy.Counts[QEvent::User + 1], 1);

    list.Cancel(); // no load runs: no stop request
    EXPECT_FALSE(list.CheckCancel(1000000));
    list.SetLoading(true);
    list.Cancel();
    post();
    EXPECT_TRUE(list.CheckCancel(0)); // at once, without pumping
    EXPECT_EQ(spy.Counts[QEvent::User + 1], 1);
    list.SetLoading(false);
    EXPECT_FALSE(list.CheckCancel(0));
    EXPECT_EQ(spy.Counts[QEvent::User + 1], 2);

    TMesgItems::SetApplicationTerminating(true);
    EXPECT_TRUE(list.CheckCancel(1000000));
    TMesgItems::SetApplicationTerminating(false);
}

// ------------------------------------------------------------------------------------------
// Summary text

TEST(MesgSummary, HeaderThenFiveBodyLinesNeverTheLast)
{
    loadLanguage();
    TMimeMessage msg;
    msg.Load(Mail("From: Ann <ann@x>\nTo: bob@x\nSubject: =?utf-8?Q?caf=C3=A9?=\n"
                  "Date: Tue, 02 Jan 2024 10:00:00 +0000\nContent-Type: text/plain; charset=utf-8\n\n"
                  "-----\n\n  one\ntwo\n\n   \nthree\nfour\nfive\nsix\nseven\n"));
    const QString text = MesgSummaryText(msg);
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 10) << text.toStdString();
    EXPECT_EQ(lines[0], U("From: Ann <ann@x>"));
    EXPECT_EQ(lines[1], U("To: bob@x"));
    EXPECT_EQ(lines[2], U("Subject: café"));
    EXPECT_TRUE(lines[3].startsWith(U("Date: ")));
    EXPECT_GT(lines[3].size(), 6);
    EXPECT_EQ(lines[4], QString());
    EXPECT_EQ(lines.mid(5), (QStringList{U("one"), U("two"), U("three"), U("four"), U("five")}));

    // Three body lines of which two come before the last; a lone line is the last.
    EXPECT_EQ(SummaryText(U("H"), {U("ab"), U("cd"), U("ef")}), U("H\r\n\r\nab\r\ncd"));
    EXPECT_EQ(SummaryText(U("H"), {U("only")}), U("H"));
    // The filter runs first, then leading junk goes.
    const TBodyLinesFilter dropHello = [](QStringList &l) {
        if (!l.isEmpty() && l.first().startsWith(U("Hello")))
            l.removeFirst();
    };
    EXPECT_EQ(SummaryText(U("H"), {U("Hello Bob"), U("***"), U("text"), U("end")}, dropHello), U("H\r\n\r\ntext"));
}

TEST(MesgSummary, HtmlOnlyMessagesGiveTheHeaderAlone)
{
    loadLanguage();
    TMimeMessage msg;
    msg.Load(Mail("From: a@x\nTo: b@x\nSubject: web\nContent-Type: text/html\n\n<p>one</p>\n<p>two</p>\n<p>x</p>\n"));
    EXPECT_EQ(MesgSummaryText(msg), U("From: a@x\r\nTo: b@x\r\nSubject: web\r\nDate: "));
}

// List captions cut long lines (a mail paragraph is one line) at a blank, marked with "…".
TEST(MesgSummary, LongLinesAreCutAtABlank)
{
    const QString words = U("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu");
    EXPECT_EQ(SummaryText(U("H"), {words, U("end")}, {}, 20), U("H\r\n\r\nalpha beta gamma…"));
    // No blank in the second half of the allowance: cut at the length itself.
    EXPECT_EQ(SummaryText(U("H"), {U("abcdefghijklmnopqrstuvwxyz"), U("end")}, {}, 10), U("H\r\n\r\nabcdefghij…"));
    EXPECT_EQ(SummaryText(U("H"), {U("short line"), U("end")}, {}, 20), U("H\r\n\r\nshort line"));
}

// A long body is summed up from its beginning; the text is the same as from the whole body,
// also when the first lines lie beyond the beginning that is read first.
TEST(MesgSummary, LongBodiesGiveTheSameSummaryAsTheWholeText)
{
    loadLanguage();
    const QByteArray paragraph = QByteArray("word ").repeated(400) + "\r\n"; // 2,002 bytes
    const struct {
        const char *Name;
        QByteArray Body;
    } cases[] = {
        {"short lines, then much more", QByteArray("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\n") + paragraph.repeated(20)},
        {"long paragraphs", paragraph.repeated(12)},
        {"few lines in the first 8 KB", QByteArray("x").repeated(9000) + "\r\n" + paragraph.repeated(6)},
        {"five lines then the last", QByteArray("-----\r\n") + paragraph.repeated(5) + "last\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const QByteArray mail = "From: a@x\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\n" + c.Body.toBase64();
        TMimeMessage msg;
        msg.Load(mail);
        auto light = TMimeMessage::ParseForReading(mail);
        const QString header = SummaryHeaderText(U("a@x"), QString(), U("s"), QString());
        const QString whole = SummaryText(header, SplitBodyLines(QString::fromUtf8(c.Body)), {}, 80);
        EXPECT_EQ(MesgSummaryText(msg, {}, 80), whole);
        EXPECT_EQ(MesgSummaryText(*light, {}, 80), whole);
        EXPECT_EQ(MesgSummaryText(msg), SummaryText(header, SplitBodyLines(QString::fromUtf8(c.Body))));
    }
}
