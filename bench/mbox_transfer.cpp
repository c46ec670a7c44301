// Exports one folder of a mail store to an mbox file and imports that file into a new, empty
// folder, printing MB/s each way (MB = 10^6 bytes of the mbox file). Both go the program's way:
// the folder's message list (loaded first, not timed) is exported with ExportMboxFile, and the
// file is imported into the message list of the new folder with ImportMboxFile, which stages
// each message in the store and moves them all into the folder at the end.
//
//   bench_mbox_transfer ROOT FOLDER OUT.mbox [--compare]
//
// --compare also imports the same file with bench/mbox_python.py (Python's mailbox module) into a
// new Maildir beside OUT.mbox, in the same run, and prints both import speeds and their ratio.
//
// Side by side (make the folder with bench_maildir_corpus ROOT 100000 Bench):
//   bench_mbox_transfer ROOT Bench /tmp/bench.mbox
//   python3 bench/mbox_python.py ROOT/.Bench /tmp/python.mbox /tmp/python-import
//   time (find ROOT/.Bench/cur ROOT/.Bench/new -type f -exec cat {} + > /tmp/cat.out)
//   time cat /tmp/bench.mbox > /tmp/cat-copy.mbox
// Run each twice and take the second run, so that every program reads from the page cache.
// The store syncs every message it saves to disk (Python's mailbox module does not); to see the
// share of those syncs, run the import once more under eatmydata (apt-get install eatmydata),
// which makes them do nothing:
//   eatmydata bench_mbox_transfer ROOT Bench /tmp/bench.mbox
#include "applib/ExtStreams.h"
#include "store/MboxFiles.h"
#include "store/OEItems.h"

#include "applib/ExtThreads.h"
#include "store/ParserThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <functional>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Runs the event loop until Done() holds.
void WaitFor(const std::function<bool()> &Done)
{
    while (!Done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
}

// Opens Folder in List through the event loop, as a window does, and waits for every row.
void OpenList(TOeMesgItems &List, TFolderId Folder)
{
    List.SetFolderId(Folder);
    WaitFor([&] { return List.FolderId() == Folder && !List.Loading(); });
    while (!List.Parser()->WaitFinished(100))
        QCoreApplication::processEvents();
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

// Imports MboxName with Python's mailbox module into a new Maildir beside it; its MB/s, or 0.
double PythonImportMBs(const QString &MboxName)
{
    const QString Target = MboxName + QStringLiteral(".python-%1").arg(::getpid());
    ::sync();
    QProcess P;
    P.start(QStringLiteral("python3"), {QStringLiteral(VOXTRAIL_SOURCE_DIR "/bench/mbox_python.py"),
                                         QStringLiteral("--import-only"), MboxName, Target});
    P.waitForFinished(-1);
    const QString Out = QString::fromLocal8Bit(P.readAllStandardOutput());
    QDir(Target).removeRecursively();
    std::printf("python: %s", qPrintable(Out));
    const QRegularExpressionMatch M = QRegularExpression(QStringLiteral("import: [0-9.]+ s, ([0-9.]+) MB/s")).match(Out);
    return M.hasMatch() ? M.captured(1).toDouble() : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool Compare = argc == 5 && std::strcmp(argv[4], "--compare") == 0;
    if (argc != 4 && !Compare) {
        std::fprintf(stderr, "usage: %s ROOT FOLDER OUT.mbox [--compare]\n", argv[0]);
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
        QElapsedTimer T;
        TOeMesgItems List;
        T.start();
        OpenList(List, Source);
        const double LoadSeconds = T.nsecsElapsed() / 1e9;
        const int Exported = List.Count();

        T.restart();
        if (!ExportMboxFile(List, MboxName)) {
            QString Error;
            ThreadManager()->PopMessage(Error);
            std::fprintf(stderr, "export failed: %s\n", qPrintable(Error));
            return 1;
        }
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
        TOeMesgItems Into;
        OpenList(Into, Target);
        // What earlier steps (or an earlier run) left unwritten is written now, so that neither
        // import pays for the other's writeback when it syncs.
        ::sync();
        T.restart();
        int Imported = 0;
        if (!ImportMboxFile(Into, MboxName, false, &Imported)) {
            QString Error;
            ThreadManager()->PopMessage(Error);
            std::fprintf(stderr, "import failed: %s\n", qPrintable(Error));
            return 1;
        }
        const double ImportSeconds = T.nsecsElapsed() / 1e9;

        std::printf("folder load (not counted below): %.2f s, %d rows\n", LoadSeconds, Exported);
        std::printf("mbox file: %.1f MB, %d messages\n", Bytes / 1e6, Exported);
        std::printf("export: %.2f s, %.1f MB/s, %.0f messages/s\n", ExportSeconds, Bytes / 1e6 / ExportSeconds,
                    Exported / ExportSeconds);
        std::printf("reading the mbox alone: %.2f s, %.1f MB/s, %.0f messages/s\n", ReadSeconds,
                    Bytes / 1e6 / ReadSeconds, Read / ReadSeconds);
        std::printf("import: %.2f s, %.1f MB/s, %.0f messages/s (into folder %s, %d messages)\n", ImportSeconds,
                    Bytes / 1e6 / ImportSeconds, Imported / ImportSeconds, qPrintable(TargetName), Imported);
        if (Compare) {
            const double Ours = Bytes / 1e6 / ImportSeconds;
            const double Python = PythonImportMBs(MboxName);
            std::printf("import, same file: ours %.1f MB/s, python %.1f MB/s, ratio %.2f\n", Ours, Python,
                        Python > 0 ? Ours / Python : 0.0);
        }
        return Imported == Exported ? 0 : 1;
    } catch (const std::exception &E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
}
