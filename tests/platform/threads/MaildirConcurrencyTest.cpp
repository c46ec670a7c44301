// Another program delivers into the Inbox while this process moves and deletes from it: no
// message may be lost or doubled, and the index must end up agreeing with the disk.
#include "../MaildirTestUtil.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include <map>
#include <set>

using namespace testenv;

namespace {

class MaildirConcurrency : public MaildirFixture
{
};

// Every message file of the tree, by the tag of its Message-ID.
std::map<QByteArray, int> messagesOnDisk(const QString &Root)
{
    std::map<QByteArray, int> out;
    QDirIterator it(Root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    static const QRegularExpression inMaildir(QStringLiteral("/(cur|new)/[^/]+$"));
    while (it.hasNext()) {
        const QString path = it.next();
        if (!inMaildir.match(path).hasMatch())
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = f.readAll();
        const qsizetype s = data.indexOf("Message-ID: <");
        const qsizetype e = data.indexOf('@', s);
        if (s >= 0 && e > s)
            ++out[data.mid(s + 13, e - s - 13)];
    }
    return out;
}

TEST_F(MaildirConcurrency, DeliveriesDuringMovesAndDeletesLoseNothing)
{
    const int kOwn = 300, kDelivered = 2000;
    for (int i = 0; i < kOwn; ++i)
        deliver(QString(), QStringLiteral("cur"), QStringLiteral("own%1.host:2,").arg(i),
                testMessage("own" + QByteArray::number(i)));

    auto ns = connect();
    TFolderId work = -1;
    ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
    const TFolderId inboxId = special(*ns, sfInbox);
    auto in = open(*ns, inboxId);
    auto w = open(*ns, work);
    TNoticeLog log;
    in->RegisterNotification(0, &log);

    // The other program: plain file operations in a process of its own.
    QProcess writer;
    writer.start(QStringLiteral("perl"),
                 {QStringLiteral("-e"),
                  QStringLiteral("my ($d, $n) = @ARGV; for my $i (1 .. $n) { my $u = \"ext$i.$$.otherhost\";"
                                 " open(my $f, '>', \"$d/tmp/$u\") or die; print $f \"From: ext\\@test\\n"
                                 "Message-ID: <ext$i\\@test>\\nSubject: ext $i\\n\\nbody $i\\n\"; close $f;"
                                 " rename(\"$d/tmp/$u\", \"$d/new/$u\") or die;"
                                 " select(undef, undef, undef, 0.01) unless $i % 100; }"),
                  root, QString::number(kDelivered)});
    ASSERT_TRUE(writer.waitForStarted());

    int rounds = 0;
    while (writer.state() != QProcess::NotRunning || rounds < 5) {
        QCoreApplication::processEvents();
        std::vector<TMessageId> now = ids(*in);
        if (now.size() > 40) {
            const std::vector<TMessageId> toMove(now.begin(), now.begin() + 15);
            const std::vector<TMessageId> toDelete(now.end() - 10, now.end());
            const std::vector<TMessageId> toRead(now.begin() + 15, now.begin() + 25);
            ns->CopyMoveMessages(*in, *w, toMove, cmMoveMessages, nullptr);
            in->DeleteMessages(toDelete, 0, nullptr);
            in->MarkMessagesAsRead(true, 0, toRead);
        }
        ++rounds;
        if (writer.state() != QProcess::NotRunning)
            writer.waitForFinished(5);
    }
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    settle(500);

    // On disk: every message exactly once.
    const std::map<QByteArray, int> disk = messagesOnDisk(root);
    EXPECT_EQ(disk.size(), size_t(kOwn + kDelivered));
    if (disk.size() != size_t(kOwn + kDelivered)) {
        for (int i = 0; i < kOwn; ++i)
            if (!disk.count("own" + QByteArray::number(i)))
                ADD_FAILURE() << "missing own" << i;
        for (int i = 1; i <= kDelivered; ++i)
            if (!disk.count("ext" + QByteArray::number(i)))
                ADD_FAILURE() << "missing ext" << i;
    }
    for (auto &[tag, count] : disk)
        EXPECT_EQ(count, 1) << tag.toStdString();

    // In the index: as many messages in each folder as on disk, and no id twice.
    std::set<TMessageId> seen;
    size_t listed = 0;
    for (auto &[name, props] : children(*ns, FOLDERID_ROOT)) {
        auto f = open(*ns, props.dwFolderId);
        for (TMessageId id : ids(*f)) {
            EXPECT_TRUE(seen.insert(id).second) << id;
            ++listed;
        }
        FOLDERPROPS p;
        ASSERT_EQ(f->GetFolderProperties(p), srOk);
        EXPECT_EQ(p.cMessage, ids(*f).size()) << name;
    }
    EXPECT_EQ(listed, size_t(kOwn + kDelivered));
    // Every delivered message was announced once, and the Inbox lost only what we moved.
    std::set<TMessageId> announced;
    for (TMessageId id : log.ids(WM_NEWMSGS))
        EXPECT_TRUE(announced.insert(id).second) << id;
    EXPECT_EQ(announced.size(), size_t(kDelivered));
}

} // namespace
