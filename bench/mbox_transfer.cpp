// Exports one folder of a mail store to an mbox file and imports that file into a new, empty
// folder, printing MB/s each way (MB = 10^6 bytes of the mbox file).
//
//   bench_mbox_transfer ROOT FOLDER OUT.mbox
//
// Side by side (make the folder with bench_maildir_corpus ROOT 100000 Bench):
//   bench_mbox_transfer ROOT Bench /tmp/bench.mbox
//   python3 bench/mbox_python.py ROOT/.Bench /tmp/python.mbox /tmp/python-import
//   time (find ROOT/.Bench/cur ROOT/.Bench/new -type f -exec cat {} + > /tmp/cat.out)
//   time cat /tmp/bench.mbox > /tmp/cat-copy.mbox
// Run each twice and take the second run, so that every program reads from the page cache.
#include "applib/ExtStreams.h"
#include "store/MboxFiles.h"
#include "store/OEItems.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

TFolderId FindFolder(TOEFolders &F, TFolderId Parent, const std::string &Name)
{
    IStoreNamespace *Ns = F.StoreNamespace();
    FOLDERPROPS P;
    HENUMSTORE E = 0;
    std::vector<TFolderId> Children;
    TFolderId Found = FOLDERID_NONE;
    for (TStoreResult R = Ns->GetFirstSubFolder(Parent, P, E); R == srOk; R = Ns->GetNextSubFolder(E, P)) {
        if (P.szName == Name)
            Found = P.dwFolderId;
        Children.push_back(P.dwFolderId);
    }
    Ns->GetSubFolderClose(E);
    for (std::size_t I = 0; I < Children.size() && Found == FOLDERID_NONE; ++I)
        Found = FindFolder(F, Children[I], Name);
    return Found;
}

// Every message of the open folder, in the store's order, into the mailbox.
int Export(TOEFolders &F, const QString &FileName)
{
    TFileStream Out(FileName, TFileStream::fmCreate);
    TMboxWriter W(Out);
    IStoreFolder *Folder = F.StoreFolder();
    MESSAGEPROPS P;
    HENUMSTORE E = 0;
    int Count = 0;
    for (TStoreResult R = Folder->GetFirstMessage(0, 0, MESSAGEID_NONE, P, E); R == srOk;
         R = Folder->GetNextMessage(E, 0, P)) {
        W.BeginMessage(QString(), QDateTime::fromMSecsSinceEpoch(P.ftSent, Qt::UTC));
        if (!F.OpenMessageStream(P.dwMessageId, W.Body()))
            std::fprintf(stderr, "message %d cannot be read\n", P.dwMessageId);
        W.EndMessage();
        ++Count;
    }
    Folder->GetMessageClose(E);
    W.Flush();
    return Count;
}

// Only reads the mailbox and splits it into messages: the mbox layer's own share of an import.
int ReadOnly(const QString &FileName)
{
    TFileStream In(FileName, TFileStream::fmOpenRead);
    TMboxReader R(In);
    QByteArray Message;
    int Count = 0;
    while (R.Next(Message)) {
        TFastMemoryStream S(TFastMemoryStream::CalcBlockSize(Message.size()));
        S.WriteBuffer(Message.constData(), Message.size());
        ++Count;
    }
    return Count;
}

int Import(TOEFolders &F, const QString &FileName)
{
    TFileStream In(FileName, TFileStream::fmOpenRead);
    TMboxReader R(In);
    QByteArray Message;
    int Count = 0;
    while (R.Next(Message)) {
        TFastMemoryStream S(TFastMemoryStream::CalcBlockSize(Message.size()));
        S.WriteBuffer(Message.constData(), Message.size());
        S.SetPosition(0);
        F.SaveStream(S);
        ++Count;
    }
    return Count;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ROOT FOLDER OUT.mbox\n", argv[0]);
        return 2;
    }
    ::setenv("MAILDIR", argv[1], 1);
    QCoreApplication App(argc, argv);
    const QString MboxName = QString::fromLocal8Bit(argv[3]);
    try {
        TOEFolders F;
        const TFolderId Source = FindFolder(F, FOLDERID_ROOT, argv[2]);
        if (Source == FOLDERID_NONE) {
            std::fprintf(stderr, "no folder %s\n", argv[2]);
            return 1;
        }
        F.OEOpenFolder(Source);

        QElapsedTimer T;
        T.start();
        const int Exported = Export(F, MboxName);
        const double ExportSeconds = T.nsecsElapsed() / 1e9;
        const double Bytes = double(QFile(MboxName).size());

        T.restart();
        const int Read = ReadOnly(MboxName);
        const double ReadSeconds = T.nsecsElapsed() / 1e9;

        const QString TargetName = QStringLiteral("MboxImport-%1").arg(::getpid());
        const TFolderId Target = F.CreateFolder(FOLDERID_ROOT, TargetName);
        if (Target == FOLDERID_NONE) {
            std::fprintf(stderr, "cannot create folder %s\n", qPrintable(TargetName));
            return 1;
        }
        F.OEOpenFolder(Target);
        T.restart();
        const int Imported = Import(F, MboxName);
        const double ImportSeconds = T.nsecsElapsed() / 1e9;

        std::printf("mbox file: %.1f MB, %d messages\n", Bytes / 1e6, Exported);
        std::printf("export: %.2f s, %.1f MB/s, %.0f messages/s\n", ExportSeconds, Bytes / 1e6 / ExportSeconds,
                    Exported / ExportSeconds);
        std::printf("reading the mbox alone: %.2f s, %.1f MB/s, %.0f messages/s\n", ReadSeconds,
                    Bytes / 1e6 / ReadSeconds, Read / ReadSeconds);
        std::printf("import: %.2f s, %.1f MB/s, %.0f messages/s (into folder %s, %d messages)\n", ImportSeconds,
                    Bytes / 1e6 / ImportSeconds, Imported / ImportSeconds, qPrintable(TargetName), Imported);
        return Imported == Exported ? 0 : 1;
    } catch (const std::exception &E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
}
