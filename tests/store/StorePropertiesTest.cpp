// What the store keeps of a message (sent date, priority rank) is what the message list takes
// from the parsed message, so that a list can take it from the store's properties.
#include "store/MimeMessage.h"

#include "platform/MaildirStore.h"
#include "platform/MessageHeaderScan.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Dates covering an optional weekday, a double space, no seconds, a two-digit year, a date before
// 1970, a named zone and a trailing comment.
const char *const kDates[] = {
    "Tue, 1 Jul 2003 10:52:37 +0200",
    "1 Jul 2003 10:52:37 -0730",
    "Tue,  1 Jul 2003 10:52 +0000",
    "Tue, 1 Jul 03 10:52:37 GMT",
    "Thu, 13 Feb 1969 23:32:54 -0330",
    "Mon, 31 Dec 2029 23:59:59 EST",
    "Wed, 5 Mar 2008 01:02:03 +0000 (UTC)",
};

// X-Priority from 1 to 5 and out of range, Importance, Priority and X-MSMail-Priority, conflicting
// and repeated headers, a folded value, and no priority header at all.
const char *const kPriorities[] = {
    "X-Priority: 1 (Highest)\n",
    "X-Priority: 2\n",
    "X-Priority: 3\n",
    "X-Priority:\t4\n",
    "X-Priority: 5 (Lowest)\n",
    "X-Priority: 9\nImportance: high\n",
    "Importance: High\n",
    "Importance: low\n",
    "Importance: normal\nPriority: urgent\n",
    "Priority: non-urgent\n",
    "X-MSMail-Priority: High\n",
    "X-Priority: 3\nImportance: high\n",
    "Importance: high\nImportance: low\n",
    "X-Priority:\n 2\n",
    "",
};

// Extra goes in before Date and must end with its own newline. The priority rows end in a bare LF
// inside a CRLF message, so mixed line ends are covered too.
QByteArray message(const QByteArray &Extra, const QByteArray &Date)
{
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\n" + Extra + "Date: " + Date
           + "\r\n\r\nbody\r\n";
}

// The fast header scan must agree with the full parser: Sent equals DateMSecs, and Level is
// Priority() + 1.
TEST(StoreProperties, TheHeaderScanGivesTheDateAndRankOfTheParsedMessage)
{
    InitMimeLibrary();
    std::vector<QByteArray> messages;
    for (const char *date : kDates)
        messages.push_back(message("", date));
    for (const char *priority : kPriorities)
        messages.push_back(message(priority, kDates[0]));
    for (const QString &name : QDir(QStringLiteral(VOXTRAIL_TEST_DATA "/messages")).entryList({QStringLiteral("*.eml")})) {
        QFile f(QStringLiteral(VOXTRAIL_TEST_DATA "/messages/") + name);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        messages.push_back(f.readAll());
    }
    for (const QByteArray &m : messages) {
        if (m.isEmpty())
            continue; // an empty file is no message to either reader
        const std::unique_ptr<TMimeMessage> parsed = TMimeMessage::ParseForReading(m);
        ASSERT_TRUE(parsed) << m.left(200).toStdString();
        const TMessageHeaderInfo scanned = ScanMessageHeader(std::string_view(m.constData(), size_t(m.size())));
        EXPECT_EQ(scanned.Sent, parsed->DateMSecs()) << m.left(200).toStdString();
        EXPECT_EQ(scanned.Level, parsed->Priority() + 1) << m.left(200).toStdString();
    }
}

TEST(StoreProperties, AStoredMessageCarriesTheRankTheListSortsBy)
{
    InitMimeLibrary();
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/Maildir");
    for (const char *sub : {"/cur", "/new", "/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + QLatin1String(sub)));
    auto ns = CreateMaildirNamespace(root);
    ASSERT_EQ(ns->Initialize(0), srOk);
    std::unique_ptr<IStoreFolder> inbox;
    FOLDERPROPS p;
    HENUMSTORE e = 0;
    TFolderId inboxId = FOLDERID_NONE;
    // The inbox id is found by walking root's subfolders for sfInbox; the enumeration handle is
    // closed afterwards.
    for (TStoreResult r = ns->GetFirstSubFolder(FOLDERID_ROOT, p, e); r == srOk; r = ns->GetNextSubFolder(e, p))
        if (p.sfType == sfInbox)
            inboxId = p.dwFolderId;
    ns->GetSubFolderClose(e);
    ASSERT_EQ(ns->OpenFolder(inboxId, 0, inbox), srOk);
    for (const char *priority : kPriorities) {
        const QByteArray m = message(priority, kDates[0]);
        QBuffer b;
        b.setData(m);
        b.open(QIODevice::ReadOnly);
        TMessageId id = MESSAGEID_NONE;
        ASSERT_EQ(inbox->SaveMessage(b, 0, id), srOk);
        MESSAGEPROPS props;
        ASSERT_EQ(inbox->GetMessageProperties(id, 0, props), srOk);
        const int rank = TMimeMessage::ParseForReading(m)->Priority() + 1;
        EXPECT_EQ(props.priorityLevel, rank) << priority;
        // The coarse priority folds rank 1 or 2 to 1, keeps 3, and folds every other rank to 5;
        // for example, rank 4 gives 5.
        EXPECT_EQ(props.priority, rank <= 2 ? 1 : rank == 3 ? 3 : 5) << priority;
        EXPECT_EQ(props.cbMessage, std::uint32_t(m.size()));
    }
}

} // namespace
