// The store message list and mailbox files over a real Maildir in a temporary folder.
#include "store/OEItems.h"

#include "applib/ExtStreams.h"
#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "store/MboxFiles.h"
#include "store/ParserThread.h"
#include "store/Utf16Funcs.h"
#include "platform/maildir/MaildirEngine.h"
#include "support/FailingStream.h"
#include "support/InlineIndexLimit.h"
#include "support/StoreListRest.h"
#include "support/StoreNotices.h"
#include "support/TestEnv.h"

#include "../MaildirFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <cstdio>

using namespace testenv;

namespace {

class StoreListMaildir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        ASSERT_TRUE(m_tmp.isValid());
        m_oldRoot = qgetenv("MAILDIR");
        const QString Root = m_tmp.path() + QStringLiteral("/Maildir");
        for (const char *Sub : {"/cur", "/new", "/tmp"})
            ASSERT_TRUE(QDir().mkpath(Root + QLatin1String(Sub)));
        qputenv("MAILDIR", QFile::encodeName(Root));
        QString Ignored;
        while (ThreadManager()->PopMessage(Ignored)) {
        }
    }
    void TearDown() override { qputenv("MAILDIR", m_oldRoot); }

    QString TempPath(const QString &Name) const { return m_tmp.filePath(Name); }

    static void Open(TOeMesgItems &List, TFolderId Folder)
    {
        List.SetFolderId(Folder);
        ASSERT_TRUE(waitUntil([&] { return List.FolderId() == Folder && !List.Loading(); }));
        ASSERT_TRUE(List.Parser()->WaitFinished(30000));
    }

    static void Store(TOEFolders &F, TFolderId Folder, const QList<QByteArray> &Messages)
    {
        F.OEOpenFolder(Folder);
        for (const QByteArray &M : Messages) {
            TFastMemoryStream S;
            S.WriteBuffer(M.constData(), M.size());
            S.SetPosition(0);
            F.SaveStream(S);
        }
    }

    // The messages of a folder as the store holds them, sorted.
    static QList<QByteArray> Contents(TFolderId Folder)
    {
        TOEFolders F;
        F.OEOpenFolder(Folder);
        QList<QByteArray> Result;
        MESSAGEPROPS P;
        HENUMSTORE E = 0;
        IStoreFolder *Open = F.StoreFolder();
        for (TStoreResult R = Open->GetFirstMessage(0, 0, MESSAGEID_NONE, P, E); R == srOk;
             R = Open->GetNextMessage(E, 0, P)) {
            TFastMemoryStream S;
            EXPECT_TRUE(F.OpenMessageStream(P.dwMessageId, S));
            QByteArray B(static_cast<qsizetype>(S.Size()), '\0');
            S.ReadBuffer(B.data(), B.size());
            Result.append(B);
        }
        Open->GetMessageClose(E);
        std::sort(Result.begin(), Result.end());
        return Result;
    }

    static QList<QByteArray> Sources(const QStringList &Names)
    {
        QList<QByteArray> Result;
        for (const QString &N : Names)
            Result.append(FileBytes(dataPath(QStringLiteral("mbox/src/") + N)));
        return Result;
    }
    static QList<QByteArray> Sorted(QList<QByteArray> L)
    {
        std::sort(L.begin(), L.end());
        return L;
    }

    static QString PopError()
    {
        QString Text;
        ThreadManager()->PopMessage(Text);
        return Text;
    }

    const QStringList PythonSources = {QStringLiteral("1-plain.eml"), QStringLiteral("2-utf8.eml"),
                                       QStringLiteral("3-crlf.eml"), QStringLiteral("4-multipart.eml")};

private:
    QTemporaryDir m_tmp;
    QByteArray m_oldRoot;
};

} // namespace

TEST_F(StoreListMaildir, RowsCarryTheStoresReceivedTime)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Letters"));
    Store(F, Folder, Sources(PythonSources));
    TOeMesgItems List;
    Open(List, Folder);
    ASSERT_EQ(List.Count(), 4);
    TReadLock L(List);
    for (int I = 0; I < List.Count(); ++I) {
        auto *Row = static_cast<TOeMesgItem *>(List.Items(I));
        MESSAGEPROPS P;
        ASSERT_EQ(F.StoreFolder()->GetMessageProperties(static_cast<TMessageId>(Row->Id()), 1, P), srOk);
        EXPECT_NE(Row->DateReceived, 0);
        EXPECT_EQ(Row->DateReceived, P.ftReceived);
    }
}

// A row's folder and id are recorded when it is made, so a worker reads its message while
// another thread holds the list's write lock (the parser's workers never wait for the list).
// Size, sent date and priority are the store's (its index has them already): a message marked
// "X-Priority: 1" shows the store's rank, "highest".
TEST_F(StoreListMaildir, RowsReadTheirMessageWithoutTheListLockAndKeepTheStoresProperties)
{
    const QByteArray Text = "From: a@example.org\nSubject: urgent\nX-Priority: 1\n"
                            "Date: Tue, 1 Jul 2003 10:52:37 +0200\n\nbody\n";
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Locks"));
    Store(F, Folder, {Text});
    TOeMesgItems List;
    Open(List, Folder);
    ASSERT_EQ(List.Count(), 1);
    auto *Row = static_cast<TOeMesgItem *>(List.Items(0));
    MESSAGEPROPS P;
    ASSERT_EQ(F.StoreFolder()->GetMessageProperties(static_cast<TMessageId>(Row->Id()), 1, P), srOk);
    EXPECT_EQ(Row->Size, std::int64_t(P.cbMessage));
    EXPECT_EQ(Row->DateSent, P.ftSent);
    EXPECT_EQ(Row->DateSent, Q_INT64_C(1057049557000));
    EXPECT_EQ(Row->Priority, mpHighest);
    EXPECT_EQ(Row->Subject, QStringLiteral("urgent"));

    std::mutex Mutex;
    std::condition_variable Changed;
    bool Held = false, Done = false, Release = false;
    QByteArray Read;
    std::thread Holder([&] {
        TWriteLock L(List);
        std::unique_lock Lock(Mutex);
        Held = true;
        Changed.notify_all();
        // Longer than the read below is waited for.
        Changed.wait_for(Lock, std::chrono::seconds(90), [&] { return Release; });
    });
    {
        std::unique_lock Lock(Mutex);
        Changed.wait(Lock, [&] { return Held; });
    }
    std::thread Reader([&] {
        const QByteArray Bytes = Row->ReadRawMessage();
        std::lock_guard Lock(Mutex);
        Read = Bytes;
        Done = true;
        Changed.notify_all();
    });
    bool ReadWhileHeld;
    {
        std::unique_lock Lock(Mutex);
        ReadWhileHeld = Changed.wait_for(Lock, std::chrono::seconds(30), [&] { return Done; });
        Release = true;
        Changed.notify_all();
    }
    Holder.join();
    Reader.join();
    EXPECT_TRUE(ReadWhileHeld);
    EXPECT_EQ(Read, Text);
}

// A saved edit that makes a message shorter: the editor rewinds the row's stream and writes the
// new, shorter text over the old one. Only what was written is stored (no old tail), the old
// version is removed for good and nothing lands in Deleted; the list keeps one row.
TEST_F(StoreListMaildir, AShorterEditStoresOnlyWhatWasWrittenAndNothingGoesToDeleted)
{
    const QByteArray Old = "From: a@example.org\nSubject: the first version\n\n"
                           "This body is long enough to leave its old tail behind it.\n\n\n";
    const QByteArray Edit = "From: a@example.org\nSubject: edit\n\nok\n";
    ASSERT_EQ(Old.size(), 108);
    ASSERT_EQ(Edit.size(), 38);
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Edited"));
    Store(F, Folder, {Old});
    const TFolderId Deleted = F.OEFindSpecialFolder(sfDeleted);
    ASSERT_GT(Deleted, 0);
    TOeMesgItems List;
    Open(List, Folder);
    ASSERT_EQ(List.Count(), 1);
    TOeMesgItem *Row = nullptr;
    {
        TReadLock L(List);
        Row = static_cast<TOeMesgItem *>(List.Items(0));
    }
    const std::uint32_t OldId = Row->Id();

    std::shared_ptr<TFastMemoryStream> Text = Row->GetStream();
    ASSERT_EQ(Text->Size(), 108);
    Text->SetPosition(0);
    Text->WriteBuffer(Edit.constData(), Edit.size());
    Row->ReplaceMessage(*Text);

    EXPECT_EQ(Contents(Folder), QList<QByteArray>{Edit});
    EXPECT_EQ(Row->Id(), OldId);
    ASSERT_TRUE(waitUntil([&] {
        TReadLock L(List);
        return Row->Subject == QStringLiteral("edit");
    }));
    ASSERT_TRUE(listAtRest(List)); // the store's notices about the new and the old message
    EXPECT_EQ(List.Count(), 1);
    EXPECT_EQ(Row->Size, 38);
    EXPECT_TRUE(Contents(Deleted).isEmpty());
    const QString Trash = QFile::decodeName(qgetenv("MAILDIR")) + QStringLiteral("/.Trash");
    for (const char *Sub : {"/cur", "/new"})
        EXPECT_TRUE(QDir(Trash + QLatin1String(Sub)).entryList(QDir::Files).isEmpty()) << Sub;

    // Nothing written is no new text: refused, and the message stays as it was.
    TFastMemoryStream Rewound;
    Rewound.WriteBuffer(Old.constData(), Old.size());
    Rewound.SetPosition(0);
    EXPECT_THROW(Row->ReplaceMessage(Rewound), EOutlookError);
    EXPECT_EQ(Contents(Folder), QList<QByteArray>{Edit});
    EXPECT_FALSE(Row->ReplacePending);
}

TEST_F(StoreListMaildir, ExportThenImportGivesTheSameMessagesByteForByte)
{
    TOEFolders F;
    const TFolderId Source = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Source"));
    const TFolderId Target = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Target"));
    QList<QByteArray> Messages = Sources(PythonSources + QStringList{QStringLiteral("5-quoted.eml")});
    Messages.append("From: x@example.org\nSubject: From lines\n\nFrom me\n\nFrom me again\n>From you\n\n");
    Store(F, Source, Messages);

    TOeMesgItems List;
    Open(List, Source);
    ASSERT_EQ(List.Count(), Messages.size());
    const QString Mbox = TempPath(QStringLiteral("export.mbox"));
    ASSERT_TRUE(ExportMboxFile(List, Mbox));
    const QByteArray Written = FileBytes(Mbox);
    EXPECT_TRUE(Written.startsWith("From "));
    EXPECT_TRUE(Written.contains("\n>From me\n")); // quoted in the file

    TOeMesgItems Into;
    Open(Into, Target);
    int Imported = 0;
    ASSERT_TRUE(ImportMboxFile(Into, Mbox, false, &Imported));
    EXPECT_EQ(Imported, Messages.size());
    EXPECT_EQ(Contents(Target), Sorted(Messages));
    EXPECT_EQ(FileBytes(Mbox), Written);
    // The rows come with the store's notices, one each.
    EXPECT_TRUE(waitUntil([&] { return Into.Count() == Messages.size(); }));
    ASSERT_TRUE(listAtRest(Into));
    EXPECT_EQ(Into.Count(), Messages.size());
}

TEST_F(StoreListMaildir, ImportsMailboxesOtherToolsWrote)
{
    TOEFolders F;
    const TFolderId FromPython = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Python"));
    const TFolderId FromMexport = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Mexport"));

    // Imported from a copy, whose bytes, time and mode are looked at afterwards.
    const QString Copy = TempPath(QStringLiteral("python.mbox"));
    ASSERT_TRUE(QFile::copy(dataPath(QStringLiteral("mbox/python.mbox")), Copy));
    ASSERT_TRUE(QFile::setPermissions(Copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QFileInfo Before(Copy);
    const QByteArray Bytes = FileBytes(Copy);

    TOeMesgItems List;
    Open(List, FromPython);
    ASSERT_TRUE(ImportMboxFile(List, Copy, false));
    EXPECT_EQ(Contents(FromPython), Sorted(Sources(PythonSources)));
    const QFileInfo After(Copy);
    EXPECT_EQ(FileBytes(Copy), Bytes);
    EXPECT_EQ(After.lastModified(), Before.lastModified());
    EXPECT_EQ(After.permissions(), Before.permissions());

    Open(List, FromMexport);
    ASSERT_TRUE(ImportMboxFile(List, dataPath(QStringLiteral("mbox/mexport.mbox")), false));
    QList<QByteArray> Expected = Sources(PythonSources + QStringList{QStringLiteral("5-quoted.eml")});
    Expected[1].chop(1); // mexport writes no empty line after a message, so its own last one is lost
    EXPECT_EQ(Contents(FromMexport), Sorted(Expected));

    const TFolderId Unquoted = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Unquoted"));
    Open(List, Unquoted);
    int Imported = 0;
    ASSERT_TRUE(ImportMboxFile(List, dataPath(QStringLiteral("mbox/unquoted.mbox")), false, &Imported));
    EXPECT_EQ(Imported, 2);
    EXPECT_EQ(Contents(Unquoted), Sorted({FileBytes(dataPath(QStringLiteral("mbox/unquoted/1.eml"))),
                                          FileBytes(dataPath(QStringLiteral("mbox/unquoted/2.eml")))}));
    EXPECT_TRUE(PopError().isEmpty());
}

TEST_F(StoreListMaildir, AFileThatIsNoMailboxIsRefusedAndTheStoreStaysAsItWas)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Kept"));
    Store(F, Folder, Sources({QStringLiteral("1-plain.eml")}));
    TOeMesgItems List;
    Open(List, Folder);
    ASSERT_EQ(List.Count(), 1);

    const QString Eml = dataPath(QStringLiteral("mbox/src/4-multipart.eml"));
    const QByteArray Bytes = FileBytes(Eml);
    const QDateTime Time = QFileInfo(Eml).lastModified();
    EXPECT_FALSE(ImportMboxFile(List, Eml, true));
    EXPECT_EQ(PopError(), LangText(QStringLiteral("Error"), QStringLiteral("NotMbox")) + u' ' + Eml);
    EXPECT_EQ(List.Count(), 1); // not even cleared
    EXPECT_EQ(Contents(Folder), Sources({QStringLiteral("1-plain.eml")}));
    EXPECT_EQ(FileBytes(Eml), Bytes);
    EXPECT_EQ(QFileInfo(Eml).lastModified(), Time);

    // A file that is not there: the open error's text and the name.
    const QString Missing = TempPath(QStringLiteral("missing.mbox"));
    EXPECT_FALSE(ImportMboxFile(List, Missing, false));
    EXPECT_EQ(PopError(), LangText(QStringLiteral("Error"), 1) + u' ' + Missing);
    // An export that cannot create its file leaves none behind.
    const QString NoFolder = TempPath(QStringLiteral("no/such/folder.mbox"));
    EXPECT_FALSE(ExportMboxFile(List, NoFolder));
    EXPECT_EQ(PopError(), LangText(QStringLiteral("Error"), 2) + u' ' + NoFolder);
}

namespace {

QStringList StagingDirs(const QString &Root)
{
    return QDir(Root).entryList({QStringLiteral("voxtrail-import-*")}, QDir::AllEntries | QDir::Hidden);
}

} // namespace

TEST_F(StoreListMaildir, AnImportThatFailsPartWayStoresNothingAndAFullOneStoresEachMessageOnce)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Target"));
    Store(F, Folder, Sources({QStringLiteral("1-plain.eml")}));
    const QList<QByteArray> Before = Contents(Folder);
    TOeMesgItems List;
    Open(List, Folder);
    ASSERT_EQ(List.Count(), 1);
    const QString Root = QString::fromLocal8Bit(qgetenv("MAILDIR"));

    // The file breaks after the second of its four messages.
    const QByteArray Bytes = FileBytes(dataPath(QStringLiteral("mbox/python.mbox")));
    const qsizetype Third = Bytes.indexOf("\nFrom MAILER-DAEMON", Bytes.indexOf("\nFrom MAILER-DAEMON") + 1);
    ASSERT_GT(Third, 0);
    TFastMemoryStream Source;
    Source.WriteBuffer(Bytes.constData(), Bytes.size());
    Source.SetPosition(0);
    TFailingStream Broken(Source, Third + 100);
    const QString Name = QStringLiteral("broken.mbox");
    int Imported = -1;
    EXPECT_FALSE(ImportMbox(List, Broken, Name, false, &Imported));
    EXPECT_EQ(Imported, 0);
    EXPECT_EQ(PopError(), LangText(QStringLiteral("Error"), 3) + u' ' + Name + QStringLiteral("\r\n")
                              + LangFormat(QStringLiteral("MboxFiles"), QStringLiteral("NoneImported"), {2}));
    EXPECT_EQ(Contents(Folder), Before);
    EXPECT_TRUE(StagingDirs(Root).isEmpty());
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(List.Count(), 1);

    // The whole file: every message once, and the count of them.
    ASSERT_TRUE(ImportMboxFile(List, dataPath(QStringLiteral("mbox/python.mbox")), false, &Imported));
    EXPECT_EQ(Imported, 4);
    EXPECT_EQ(Contents(Folder), Sorted(Before + Sources(PythonSources)));
    EXPECT_TRUE(StagingDirs(Root).isEmpty());
    EXPECT_TRUE(waitUntil([&] { return List.Count() == 5; }));
    EXPECT_EQ(MboxImportedText(4, Name), QStringLiteral("4 messages were imported from broken.mbox."));
    EXPECT_TRUE(PopError().isEmpty());
}

// The row cache: a folder's rows (and the captions built) are kept in the store's index, so a
// later open reads no message file; a file changed by another program is read again, and so is
// every row when the charset settings change.
class StoreListRowCache : public StoreListMaildir
{
protected:
    static QByteArray Message(int I, const char *Subject)
    {
        return QByteArray("From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: ") + Subject
               + QByteArray("\nDate: Tue, 1 Jul 2003 10:52:37 +0200\n\nHello number ") + QByteArray::number(I)
               + "\nsecond line\n";
    }
    // Opens Folder in a list of its own and builds the caption of every row, then lets the list
    // write its cache (at its end).
    static void OpenAndBuildCaptions(TFolderId Folder, QStringList *Captions = nullptr)
    {
        TOeMesgItems List;
        Open(List, Folder);
        for (int I = 0; I < List.Count(); ++I) {
            const QString C = RowAt(List, I)->SummaryCaption();
            if (Captions)
                Captions->append(C);
        }
    }
    static TMesgItem *RowAt(TOeMesgItems &List, int I) { return static_cast<TMesgItem *>(List.Items(I)); }
    static int FileOpens() { return maildir::g_messageFileOpens.load(); }
};

TEST_F(StoreListRowCache, ASecondOpenReadsNoMessageFileAndShowsTheSameRowsAndCaptions)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Cached"));
    Store(F, Folder, {Message(1, "first"), Message(2, "=?utf-8?q?gr=C3=BC=C3=9Fe?="), Message(3, "third")});
    QStringList Built;
    OpenAndBuildCaptions(Folder, &Built);
    ASSERT_EQ(Built.size(), 3);

    TOeMesgItems List;
    const int Before = FileOpens();
    Open(List, Folder);
    EXPECT_EQ(FileOpens(), Before);
    ASSERT_EQ(List.Count(), 3);
    QStringList Subjects, Captions;
    for (int I = 0; I < List.Count(); ++I) {
        TMesgItem *Row = RowAt(List, I);
        Subjects.append(Row->Subject);
        // The load keeps no caption (that would be most of a row's memory): the row builds it
        // when it is first shown, the same text as the first open's.
        EXPECT_TRUE(Row->Caption().isEmpty()) << "row " << I << " kept its caption from the load";
        EXPECT_EQ(Row->FromRealName, QStringLiteral("Ann"));
        EXPECT_EQ(Row->ToEmail, QStringLiteral("bob@example.org"));
    }
    for (int I = 0; I < List.Count(); ++I)
        Captions.append(RowAt(List, I)->SummaryCaption());
    std::sort(Subjects.begin(), Subjects.end());
    EXPECT_EQ(Subjects, QStringList({QStringLiteral("first"), QString::fromUtf8("grüße"), QStringLiteral("third")}));
    EXPECT_EQ(Captions, Built);
    EXPECT_TRUE(Captions.first().contains(QStringLiteral("Hello number")));
    // Marking a message read renames its file: the cache still holds.
    {
        TOeMesgItems Again;
        F.OEOpenFolder(Folder);
        const TMessageId Id = static_cast<TMessageId>(RowAt(List, 0)->Id());
        ASSERT_EQ(F.StoreFolder()->MarkMessagesAsRead(true, 0, MESSAGEIDLIST(&Id, 1)), srOk);
        const int Marked = FileOpens();
        Open(Again, Folder);
        EXPECT_EQ(FileOpens(), Marked);
        EXPECT_EQ(Again.Count(), 3);
    }
}

// A folder the store has never seen: its first look at each new file (the store's start) makes
// the file's row as well, so the list opens no message file, and the rows are those a parse
// gives (a multipart one's attachment bit included, which needs more than the header block).
TEST_F(StoreListRowCache, AFirstOpenTakesTheRowsTheStoreMadeWhenItFirstReadTheFiles)
{
    TFolderId Folder;
    {
        TOEFolders F;
        Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Unseen"));
    } // the store stops here: it meets the files below when it starts again
    const QString Cur = QString::fromLocal8Bit(qgetenv("MAILDIR")) + QStringLiteral("/.Unseen/cur/");
    const QByteArray WithFile = "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: with a file\n"
                                "Date: Tue, 1 Jul 2003 10:52:37 +0200\nMIME-Version: 1.0\n"
                                "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                                "Content-Type: text/plain\n\nsee the file\n--b1\n"
                                "Content-Type: application/pdf; name=\"a.pdf\"\n"
                                "Content-Disposition: attachment; filename=\"a.pdf\"\n"
                                "Content-Transfer-Encoding: base64\n\nJVBERi0=\n--b1--\n";
    QList<QByteArray> Files = {Message(1, "plain"), Message(2, "=?utf-8?q?gr=C3=BC=C3=9Fe?="), WithFile};
    // Enough for the store to read them on several threads.
    const int Fillers = 400;
    for (int I = 0; I < Fillers; ++I)
        Files.append(Message(I, "filler"));
    for (int I = 0; I < Files.size(); ++I) {
        QFile Out(Cur + QStringLiteral("%1.host:2,S").arg(I));
        ASSERT_TRUE(Out.open(QIODevice::WriteOnly));
        Out.write(Files[I]);
    }
    TOeMesgItems List;
    const int Before = FileOpens();
    Open(List, Folder);
    EXPECT_EQ(FileOpens(), Before);
    ASSERT_EQ(List.Count(), Files.size());
    std::map<QString, std::pair<int, bool>> Rows; // subject: rows, attachment bit
    for (int I = 0; I < List.Count(); ++I) {
        EXPECT_EQ(RowAt(List, I)->FromRealName, QStringLiteral("Ann"));
        auto &Row = Rows[RowAt(List, I)->Subject];
        ++Row.first;
        Row.second = (RowAt(List, I)->Flags & mfAttachment) != 0;
    }
    const std::map<QString, std::pair<int, bool>> Expected = {{QStringLiteral("filler"), {Fillers, false}},
                                                              {QStringLiteral("plain"), {1, false}},
                                                              {QString::fromUtf8("grüße"), {1, false}},
                                                              {QStringLiteral("with a file"), {1, true}}};
    EXPECT_EQ(Rows, Expected);
    EXPECT_EQ(List.AttachCount(), 1);
}

// A read or unread mark told after the store listed a message but before the list made its row
// reaches that row: it is placed with the state of now, and counted so.
TEST_F(StoreListRowCache, AMarkBetweenTheListingAndTheRowsReachesTheRow)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Marked"));
    Store(F, Folder, {Message(1, "first"), Message(2, "second"), Message(3, "third")});
    TOEFolders Other;
    Other.OEOpenFolder(Folder);
    TOeMesgItems List;
    int Chunks = 0;
    List.OnListingChunk = [&](const std::vector<TMessageRow> &Chunk) {
        if (Chunks++ || Chunk.size() < 2)
            return;
        // Another window turns the first two messages' state over; its notices are handled
        // before the list has made these rows.
        for (size_t I = 0; I < 2; ++I) {
            const TMessageId Id = Chunk[I].Props.dwMessageId;
            ASSERT_EQ(Other.MarkMessagesRead({Id}, Chunk[I].Props.dwState & stUnread), srOk);
        }
        QCoreApplication::processEvents();
    };
    Open(List, Folder);
    ASSERT_EQ(Chunks, 1);
    ASSERT_TRUE(waitUntil([&] { return List.Count() == 3; }));
    int Unread = 0;
    TReadLock L(List);
    for (int I = 0; I < List.Count(); ++I) {
        const auto *Row = static_cast<TOeMesgItem *>(List.Items(I));
        MESSAGEPROPS Props;
        ASSERT_EQ(Other.StoreFolder()->GetMessageProperties(static_cast<TMessageId>(Row->Id()), 1, Props), srOk);
        const bool StoreUnread = Props.dwState & stUnread;
        EXPECT_EQ(bool(Row->Flags & mfUnread), StoreUnread) << Row->Subject.toStdString();
        Unread += StoreUnread;
    }
    EXPECT_EQ(List.UnreadCount(), Unread);
}

// A folder of more rows than one batch of records: the parse workers write full batches
// through their own connections while the load runs, the GUI thread the rest; every row is
// cached, so the next open reads no file and shows the same rows. So does an open whose listing
// runs ahead of the parse and waits for it (held back here after every few rows).
TEST_F(StoreListRowCache, AFolderOfManyBatchesIsCachedWhole)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Large"));
    const QString Cur = QString::fromLocal8Bit(qgetenv("MAILDIR")) + QStringLiteral("/.Large/cur/");
    const int N = int(TOeMesgItems::RowCacheFlushRows) * 2 + 100;
    for (int I = 0; I < N; ++I) {
        QFile Out(Cur + QStringLiteral("%1.host:2,S").arg(I));
        ASSERT_TRUE(Out.open(QIODevice::WriteOnly));
        Out.write(Message(I, QByteArray("subject " + QByteArray::number(I)).constData()));
    }
    QStringList First;
    {
        TOeMesgItems List;
        Open(List, Folder);
        ASSERT_TRUE(waitUntil([&] { return List.Count() == N; }));
        for (int I = 0; I < N; ++I)
            First.append(RowAt(List, I)->Subject);
    }
    // Subjects are no strict order (the cut): rows may be placed otherwise, never differ.
    std::sort(First.begin(), First.end());
    const size_t Unheld = TOeMesgItems::MaxUnreadListedRows.load();
    struct TRestore
    {
        size_t Bound;
        ~TRestore() { TOeMesgItems::MaxUnreadListedRows = Bound; }
    } Restore{Unheld};
    for (const size_t Bound : {Unheld, size_t(16)}) {
        SCOPED_TRACE(Bound == Unheld ? "listing unheld" : "listing held back by the parse");
        TOeMesgItems::MaxUnreadListedRows = Bound;
        TOeMesgItems List;
        const int Before = FileOpens();
        Open(List, Folder);
        ASSERT_TRUE(waitUntil([&] { return List.Count() == N; }));
        EXPECT_EQ(FileOpens(), Before);
        QStringList Again;
        for (int I = 0; I < N; ++I)
            Again.append(RowAt(List, I)->Subject);
        std::sort(Again.begin(), Again.end());
        EXPECT_TRUE(Again == First);
        EXPECT_EQ(RowAt(List, 0)->FromRealName, QStringLiteral("Ann"));
    }
}

// A folder the store has never seen, large enough for its first reading to run in batches on
// the store's indexer thread, and that reading held after its first batch until the test lets it
// go (or 20 s passed).
class StoreListFirstReading : public StoreListRowCache
{
protected:
    static constexpr int kMessages = int(2 * maildir::kIndexBatchRows) + 300;

    void SetUp() override
    {
        StoreListRowCache::SetUp();
        {
            TOEFolders F;
            m_large = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Unseen"));
            m_small = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Small"));
            Store(F, m_small, {Message(0, "small")});
        } // the store stops here: it meets the files below when it starts again
        const QString Cur = QString::fromLocal8Bit(qgetenv("MAILDIR")) + QStringLiteral("/.Unseen/cur/");
        for (int I = 0; I < kMessages; ++I) {
            QFile Out(Cur + QStringLiteral("%1.host:2,S").arg(I));
            ASSERT_TRUE(Out.open(QIODevice::WriteOnly));
            Out.write(Message(I, QByteArray("subject " + QByteArray::number(I)).constData()));
        }
        maildir::setIndexBatchHookForTest([this](TFolderId Folder, size_t Stored) {
            std::unique_lock Lock(m_mutex);
            if (Folder != m_large || m_heldAt)
                return;
            m_heldAt = Stored;
            m_changed.notify_all();
            const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!(m_released = m_release()) && std::chrono::steady_clock::now() < Deadline) {
                Lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                Lock.lock();
            }
        });
    }
    void TearDown() override
    {
        maildir::setIndexBatchHookForTest({});
        StoreListRowCache::TearDown();
    }
    // What lets the held reading go on (asked on the reading thread).
    void ReleaseWhen(std::function<bool()> Release)
    {
        std::lock_guard Lock(m_mutex);
        m_release = std::move(Release);
    }
    // The rows stored when the reading was held (0: not within 30 s).
    size_t WaitHeld()
    {
        std::unique_lock Lock(m_mutex);
        m_changed.wait_for(Lock, std::chrono::seconds(30), [this] { return m_heldAt != 0; });
        return m_heldAt;
    }
    // The reading went on because the test let it, not because the wait ran out.
    bool Released()
    {
        std::lock_guard Lock(m_mutex);
        return m_released;
    }
    static int RowsOf(TOeMesgItems &List)
    {
        TReadLock Lock(List);
        return List.Count();
    }
    static std::set<std::uint32_t> IdsOf(TOeMesgItems &List)
    {
        std::set<std::uint32_t> Ids;
        TReadLock Lock(List);
        for (int I = 0; I < List.Count(); ++I)
            EXPECT_TRUE(Ids.insert(List.Items(I)->Id()).second) << "two rows of message " << List.Items(I)->Id();
        return Ids;
    }

    TFolderId m_large = FOLDERID_NONE, m_small = FOLDERID_NONE;

private:
    testenv::TInlineIndexLimit m_inlineLimit{100};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_heldAt = 0;
    bool m_released = false;
    std::function<bool()> m_release = [] { return false; };
};

// The list places the rows of each batch the store has stored while the store reads on: the
// reading is held after its first batch until the list shows that batch's rows. A message
// another program delivers meanwhile comes both with its notice and in the listing's last page,
// and makes one row.
TEST_F(StoreListFirstReading, AFirstOpenPlacesEachStoredBatchWhileTheStoreStillReads)
{
    std::atomic<TOeMesgItems *> Shown{nullptr};
    std::atomic<size_t> Held{0};
    ReleaseWhen([&] {
        TOeMesgItems *List = Shown.load();
        return List && Held && size_t(RowsOf(*List)) >= Held;
    });
    TOeMesgItems List; // its connection starts the store, whose indexer thread reads the folder
    Held = WaitHeld();
    ASSERT_GT(Held.load(), 0u);
    ASSERT_LT(Held.load(), size_t(kMessages));
    {
        QFile Late(QString::fromLocal8Bit(qgetenv("MAILDIR")) + QStringLiteral("/.Unseen/new/late.host"));
        ASSERT_TRUE(Late.open(QIODevice::WriteOnly));
        Late.write(Message(0, "late"));
    }
    Shown = &List;
    Open(List, m_large);
    EXPECT_TRUE(Released()) << "the list had no rows while the store's reading was held after its first batch";
    ASSERT_TRUE(waitUntil([&] { return RowsOf(List) >= kMessages + 1; }));
    // The delivery's notice was posted before the listing's last page was read: once it is
    // delivered and the parser has placed what it queued, a second row would be there.
    ASSERT_TRUE(listAtRest(List));
    EXPECT_EQ(RowsOf(List), kMessages + 1);
    EXPECT_EQ(IdsOf(List).size(), size_t(kMessages + 1));
    EXPECT_EQ(RowAt(List, 0)->FromRealName, QStringLiteral("Ann"));
}

// A switch to another folder while a first open's rows come in: the load unwinds at once (the
// store's reading still held), the other folder is announced with its own rows only, and the
// large folder opens whole afterwards, each message once.
TEST_F(StoreListFirstReading, ASwitchDuringAFirstOpenLeavesWhileTheStoreStillReads)
{
    std::atomic<bool> Left{false};
    ReleaseWhen([&] { return Left.load(); });
    TOeMesgItems List;
    ASSERT_GT(WaitHeld(), 0u);
    std::vector<TFolderId> Announced;
    List.OnFolderChanged = [&](TOeMesgItems *Sender) { Announced.push_back(Sender->FolderId()); };
    bool Switched = false;
    QTimer Switcher; // runs inside the load's event pump, as a key press would
    Switcher.setInterval(2);
    QObject::connect(&Switcher, &QTimer::timeout, [&] {
        if (!Switched && List.Loading() && RowsOf(List) > 0) {
            Switched = true;
            List.SetFolderId(m_small);
        }
    });
    Switcher.start();
    List.SetFolderId(m_large);
    const bool LeftInTime = waitUntil(
        [&] { return Switched && List.FolderId() == m_small && !List.Loading() && !Announced.empty(); });
    Left = true;
    Switcher.stop();
    EXPECT_TRUE(LeftInTime) << "the load did not leave the folder while the store still read it";
    ASSERT_TRUE(List.Parser()->WaitFinished(30000));
    EXPECT_EQ(Announced, std::vector<TFolderId>{m_small});
    EXPECT_EQ(RowsOf(List), 1);
    EXPECT_EQ(RowAt(List, 0)->Subject, QStringLiteral("small"));

    Open(List, m_large);
    ASSERT_TRUE(waitUntil([&] { return RowsOf(List) == kMessages; }));
    EXPECT_EQ(IdsOf(List).size(), size_t(kMessages));
}

TEST_F(StoreListRowCache, AMessageChangedOnDiskByAnotherProgramShowsItsNewSubject)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Changed"));
    Store(F, Folder, {Message(1, "old subject"), Message(2, "other")});
    OpenAndBuildCaptions(Folder);

    // Another program writes a new version of the file under the same name.
    const QString Cur = QString::fromLocal8Bit(qgetenv("MAILDIR")) + QStringLiteral("/.Changed/cur");
    QString Path;
    for (const QString &Name : QDir(Cur).entryList(QDir::Files))
        if (FileBytes(Cur + QLatin1Char('/') + Name).contains("old subject"))
            Path = Cur + QLatin1Char('/') + Name;
    ASSERT_FALSE(Path.isEmpty());
    {
        const QString Tmp = Cur + QStringLiteral("/../tmp/rewrite");
        QFile Out(Tmp);
        ASSERT_TRUE(Out.open(QIODevice::WriteOnly));
        Out.write(Message(1, "a much newer subject line"));
        Out.close();
        ASSERT_EQ(::rename(QFile::encodeName(Tmp).constData(), QFile::encodeName(Path).constData()), 0);
    }

    TOeMesgItems List;
    const int Before = FileOpens();
    Open(List, Folder);
    EXPECT_EQ(FileOpens(), Before + 1); // only the changed file
    QStringList Subjects;
    for (int I = 0; I < List.Count(); ++I)
        Subjects.append(RowAt(List, I)->Subject);
    std::sort(Subjects.begin(), Subjects.end());
    EXPECT_EQ(Subjects, QStringList({QStringLiteral("a much newer subject line"), QStringLiteral("other")}));
}

TEST_F(StoreListRowCache, ChangingTheCharsetSettingsRebuildsRowsAndCaptions)
{
    TOEFolders F;
    const TFolderId Folder = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Charsets"));
    Store(F, Folder, {Message(1, "one"), Message(2, "two")});
    OpenAndBuildCaptions(Folder);

    const bool Old = AutoRusHeader();
    SetAutoRusHeader(!Old);
    TOeMesgItems List;
    const int Before = FileOpens();
    Open(List, Folder);
    EXPECT_EQ(FileOpens(), Before + 2);
    for (int I = 0; I < List.Count(); ++I)
        EXPECT_TRUE(RowAt(List, I)->Caption().isEmpty()) << "a caption of the old settings was used";
    EXPECT_TRUE(RowAt(List, 0)->SummaryCaption().contains(QStringLiteral("Hello number")));
    SetAutoRusHeader(Old);
}

// A folder asked for while an earlier request is still on its way: only the last folder is
// announced as opened. Views follow that announcement and ask for the folder they hear of, so an
// announced stale folder would undo the newer request.
TEST_F(StoreListMaildir, OnlyTheLastFolderAskedForIsAnnouncedAndItLoadsWhole)
{
    TOEFolders F;
    const TFolderId Inbox = F.OEFindSpecialFolder(sfInbox);
    const TFolderId Work = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
    Store(F, Inbox, Sources(PythonSources));
    Store(F, Work, Sources({QStringLiteral("1-plain.eml"), QStringLiteral("2-utf8.eml")}));
    TOeMesgItems List;
    std::vector<TFolderId> Announced;
    List.OnFolderChanged = [&](TOeMesgItems *Sender) { Announced.push_back(Sender->FolderId()); };
    List.SetFolderId(Inbox);
    List.SetFolderId(Work);
    // Generous limits: under the thread sanitizer on a loaded machine the first folder's
    // abandoned load alone can take seconds.
    ASSERT_TRUE(waitUntil([&] { return !Announced.empty() && !List.Loading(); }, 60000));
    ASSERT_TRUE(List.Parser()->WaitFinished(60000));
    EXPECT_EQ(Announced, std::vector<TFolderId>{Work});
    EXPECT_EQ(List.FolderId(), Work);
    EXPECT_EQ(List.Count(), 2);
}
