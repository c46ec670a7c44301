#pragma once
// A private speech-dispatcher for tests: its own configuration, socket and HOME in a temporary
// folder, audio through libao's null driver, and the generic output module configured to append
// each text it is given as one line to a file instead of speaking it (with no synthesizer
// installed nothing else could take the text). Each text keeps the module busy for SpeakSeconds,
// so a test can queue texts behind it. The server is stopped by the destructor.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TSpeechDispatcherServer {
public:
    explicit TSpeechDispatcherServer(double SpeakSeconds = 0.0);
    ~TSpeechDispatcherServer();
    TSpeechDispatcherServer(const TSpeechDispatcherServer &) = delete;
    TSpeechDispatcherServer &operator=(const TSpeechDispatcherServer &) = delete;

    // False when speech-dispatcher is not installed.
    static bool Available();

    // Starts the server and waits until its socket takes connections; an error text on failure.
    QString Start();
    void Stop();

    // "unix_socket:<path>", the value for SPEECHD_ADDRESS.
    QString Address() const;

    // The lines the module has written so far (UTF-8 as received).
    QList<QByteArray> SpokenLines() const;
    // Waits up to TimeoutMs until at least Count lines have arrived.
    QList<QByteArray> WaitForLines(int Count, int TimeoutMs = 30000) const;
    // Waits up to TimeoutMs until Line has arrived; all lines so far.
    QList<QByteArray> WaitForLine(const QByteArray &Line, int TimeoutMs = 30000) const;

private:
    QString Path(const QString &Name) const;
    void WriteConfiguration() const;

    double SpeakSeconds;
    QTemporaryDir Folder;
    QProcess Process;
};

// Points SPEECHD_ADDRESS at Address for its lifetime and puts the previous value back.
class TSpeechdAddressScope {
public:
    explicit TSpeechdAddressScope(const QString &Address);
    ~TSpeechdAddressScope();
    TSpeechdAddressScope(const TSpeechdAddressScope &) = delete;
    TSpeechdAddressScope &operator=(const TSpeechdAddressScope &) = delete;

private:
    bool HadValue;
    QByteArray OldValue;
};
