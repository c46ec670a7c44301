// Replacing a message by a new version (a saved edit) is one store operation: the message keeps
// its id and state, and a process killed at any step leaves exactly one version, old or new.
#include "MaildirTestUtil.h"

#include "platform/mailstore.h"
#include "platform/maildir/MaildirEngine.h"

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

using namespace testenv;

namespace {

class MaildirReplace : public MaildirFixture
{
protected:
    static TStoreResult replace(IStoreFolder &F, TMessageId Id, const QByteArray &Data)
    {
        QBuffer b;
        b.setData(Data);
        b.open(QIODevice::ReadOnly);
        return F.ReplaceMessage(Id, b);
    }
};

const QByteArray kNewText = "From: Sender <sender@example.org>\r\nMessage-ID: <edited@test>\r\n"
                            "Date: Wed, 2 Jul 2003 11:00:00 +0200\r\nSubject: edited\r\n\r\nThe edited body.\r\n";

TEST_F(MaildirReplace, TheNewTextTakesTheMessagesPlaceWithItsIdAndState)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    const TMessageId id = save(*in, testMessage("edited"), stFlagged | stReplied | 0x0040);
    const TMessageId other = save(*in, testMessage("other"));
    TNoticeLog log;
    ASSERT_EQ(in->RegisterNotification(0, &log), srOk);
    ASSERT_EQ(replace(*in, id, kNewText), srOk);

    EXPECT_EQ(ids(*in), (std::vector<TMessageId>{id, other}));
    EXPECT_EQ(read(*in, id), kNewText);
    MESSAGEPROPS p;
    ASSERT_EQ(in->GetMessageProperties(id, 0, p), srOk);
    EXPECT_EQ(p.dwState, std::uint32_t(stFlagged | stReplied | 0x0040));
    EXPECT_EQ(p.cbMessage, std::uint32_t(kNewText.size()));
    EXPECT_EQ(files("cur").size(), 2);
    EXPECT_TRUE(files("tmp").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !log.ids(WM_NEWMSGS).empty(); }, 30000));
    EXPECT_EQ(log.ids(WM_NEWMSGS), std::vector<TMessageId>{id});
    EXPECT_TRUE(log.ids(WM_DELETEMSGS).empty());

    EXPECT_EQ(replace(*in, 999999, kNewText), srNotFound);
}

// A process killed after the new text is on disk in tmp/, after the index noted the replace,
// and after the text took the old file's name: the next open finds the message once, under its
// id, old or new as far as the replace had come, and the index describes the file in place.
TEST_F(MaildirReplace, AKillAtAnyStepLeavesExactlyOneVersion)
{
    using maildir::TReplaceStep;
    struct CrashPoint {
        TReplaceStep Step;
        bool NewText; // what the folder holds afterwards
    };
    const CrashPoint points[] = {{maildir::rsWritten, false}, {maildir::rsIndexed, false}, {maildir::rsRenamed, true}};
    for (const CrashPoint point : points) {
        SCOPED_TRACE(int(point.Step));
        TMessageId id = MESSAGEID_NONE;
        {
            auto ns = connect();
            auto in = open(*ns, special(*ns, sfInbox));
            for (TMessageId old : ids(*in))
                ASSERT_EQ(in->DeleteMessages(std::vector<TMessageId>{old}, dmRemove, nullptr), srOk);
            id = save(*in, testMessage("edited"), stFlagged);
        } // no connection of this process may live on in the child
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            maildir::setReplaceStepHookForTest([point](TReplaceStep Step) {
                if (Step == point.Step)
                    ::kill(::getpid(), SIGKILL);
            });
            auto ns = CreateMaildirNamespace(root);
            std::unique_ptr<IStoreFolder> in;
            if (ns->Initialize(0) != srOk || ns->OpenFolder(special(*ns, sfInbox), 0, in) != srOk)
                ::_exit(2);
            replace(*in, id, kNewText);
            ::_exit(0); // the crash never came
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        EXPECT_EQ(ids(*in), std::vector<TMessageId>{id});
        const QByteArray text = point.NewText ? kNewText : testMessage("edited");
        EXPECT_EQ(read(*in, id), text);
        // The index says what the file in place is.
        MESSAGEPROPS p;
        ASSERT_EQ(in->GetMessageProperties(id, 0, p), srOk);
        EXPECT_TRUE(p.dwState & stFlagged);
        EXPECT_EQ(p.cbMessage, std::uint32_t(text.size()));
        EXPECT_EQ(files("cur").size(), 1);
    }
}

} // namespace
