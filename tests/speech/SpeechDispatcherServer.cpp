/*
 * Runs a speech-dispatcher process for tests, confined to a temporary folder. WriteConfiguration
 * lays out the configuration, module, HOME, log and output files. Start launches the executable
 * against them and polls its Unix socket until it connects. Stop ends the process, first with
 * terminate, then with kill. The generic module appends each text to said.txt, which SpokenLines
 * reads back; WaitForLines and WaitForLine poll it until a count or a given line appears.
 * TSpeechdAddressScope sets SPEECHD_ADDRESS for its lifetime, then restores or unsets the earlier
 * value.
 */
#include "SpeechDispatcherServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>

namespace {

// Empty when the executable is not on the search path; Available tests exactly that.
QString Executable() { return QStandardPaths::findExecutable("speech-dispatcher"); }

void WriteFile(const QString &Name, const QByteArray &Text)
{
    QFile file(Name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(Text);
}

} // namespace

TSpeechDispatcherServer::TSpeechDispatcherServer(double SpeakSeconds) : SpeakSeconds(SpeakSeconds) {}

TSpeechDispatcherServer::~TSpeechDispatcherServer() { Stop(); }

bool TSpeechDispatcherServer::Available() { return !Executable().isEmpty(); }

QString TSpeechDispatcherServer::Path(const QString &Name) const { return Folder.filePath(Name); }

QString TSpeechDispatcherServer::Address() const { return "unix_socket:" + Path("speechd.sock"); }

void TSpeechDispatcherServer::WriteConfiguration() const
{
    QDir(Folder.path()).mkpath("conf/modules");
    QDir(Folder.path()).mkpath("home");
    QDir(Folder.path()).mkpath("log");
    // The server's default language follows its locale ("c" here, "en" elsewhere): the module
    // knows both, with UTF-8, so that it passes every text on unchanged.
    WriteFile(Path("conf/speechd.conf"), "AudioOutputMethod \"libao\"\n"
                                         "AddModule \"generic\" \"sd_generic\" \"generic.conf\"\n"
                                         "DefaultModule generic\n"
                                         "DefaultLanguage \"en\"\n"
                                         "LogLevel 3\n"
                                         "LogDir \"" + Path("log").toUtf8() + "\"\n");
    // With SpeakSeconds 1.5 the command gains "; sleep 1.5", keeping the module busy after each
    // line. Zero or less adds nothing.
    const QByteArray sleep = SpeakSeconds > 0 ? "; sleep " + QByteArray::number(SpeakSeconds) : QByteArray();
    WriteFile(Path("conf/modules/generic.conf"),
              "GenericExecuteSynth \"printf '%s\\\\n' \\'$DATA\\' >> " + Path("said.txt").toUtf8() + sleep + "\"\n"
              "AddVoice \"en\" \"male1\" \"test\"\n"
              "AddVoice \"c\" \"male1\" \"test\"\n"
              "DefaultVoice \"test\"\n"
              "GenericLanguage \"en\" \"english\" \"utf-8\"\n"
              "GenericLanguage \"c\" \"english\" \"utf-8\"\n");
    // The null driver discards all audio; HOME points at this folder, so this is the libao file
    // read.
    WriteFile(Path("home/.libao"), "default_driver=null\n");
    // Emptied on every Start, so each run begins with no spoken lines.
    WriteFile(Path("said.txt"), QByteArray());
}

QString TSpeechDispatcherServer::Start()
{
    if (!Folder.isValid())
        return "no temporary folder";
    WriteConfiguration();
    // HOME, cache, config and runtime directories all lie in the folder. An inherited
    // SPEECHD_ADDRESS is dropped so the child cannot follow an address set by a
    // TSpeechdAddressScope or by the user.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", Path("home"));
    env.insert("XDG_CACHE_HOME", Path("home/.cache"));
    env.insert("XDG_CONFIG_HOME", Path("home/.config"));
    env.insert("XDG_RUNTIME_DIR", Path("home"));
    env.remove("SPEECHD_ADDRESS");
    Process.setProcessEnvironment(env);
    Process.setProcessChannelMode(QProcess::MergedChannels);
    Process.setStandardOutputFile(Path("server.out"));
    Process.start(Executable(), {"-s", "-t", "0", "-C", Path("conf"), "-c", "unix_socket", "-S",
                                 Path("speechd.sock"), "-P", Path("speechd.pid"), "-L", Path("log")});
    if (!Process.waitForStarted(30000))
        return "speech-dispatcher did not start: " + Process.errorString();
    // Each round allows 200 ms to connect, then sleeps 50 ms, for up to 60 s. A process that exits
    // meanwhile fails at once instead of waiting out the deadline.
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (Process.state() != QProcess::Running)
            return "speech-dispatcher ended at its start";
        QLocalSocket probe;
        probe.connectToServer(Path("speechd.sock"));
        if (probe.waitForConnected(200)) {
            probe.disconnectFromServer();
            return QString();
        }
        QThread::msleep(50);
    }
    return "speech-dispatcher did not open its socket";
}

void TSpeechDispatcherServer::Stop()
{
    // Returns at once when nothing runs, so the destructor may follow an explicit Stop or a failed
    // Start.
    if (Process.state() == QProcess::NotRunning)
        return;
    Process.terminate();
    if (!Process.waitForFinished(5000)) {
        Process.kill();
        Process.waitForFinished(5000);
    }
}

QList<QByteArray> TSpeechDispatcherServer::SpokenLines() const
{
    QFile file(Path("said.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    // The module ends each line with a newline, so "a\nb\n" splits into "a", "b" and "". Dropping
    // the empty tail gives 2.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QList<QByteArray> TSpeechDispatcherServer::WaitForLines(int Count, int TimeoutMs) const
{
    QDeadlineTimer deadline(TimeoutMs);
    QList<QByteArray> lines = SpokenLines();
    // Rereads every 20 ms; at the deadline it returns whatever has arrived, so callers must check
    // the count.
    while (lines.size() < Count && !deadline.hasExpired()) {
        QThread::msleep(20);
        lines = SpokenLines();
    }
    return lines;
}

QList<QByteArray> TSpeechDispatcherServer::WaitForLine(const QByteArray &Line, int TimeoutMs) const
{
    QDeadlineTimer deadline(TimeoutMs);
    QList<QByteArray> lines = SpokenLines();
    // Matches whole lines exactly.
    while (!lines.contains(Line) && !deadline.hasExpired()) {
        QThread::msleep(20);
        lines = SpokenLines();
    }
    return lines;
}

TSpeechdAddressScope::TSpeechdAddressScope(const QString &Address)
    : HadValue(qEnvironmentVariableIsSet("SPEECHD_ADDRESS")), OldValue(qgetenv("SPEECHD_ADDRESS"))
{
    qputenv("SPEECHD_ADDRESS", Address.toUtf8());
}

TSpeechdAddressScope::~TSpeechdAddressScope()
{
    if (HadValue)
        qputenv("SPEECHD_ADDRESS", OldValue);
    else
        qunsetenv("SPEECHD_ADDRESS");
}
