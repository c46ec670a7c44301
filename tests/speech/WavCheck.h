#pragma once
// WAV files as an independent reader sees them: Python's wave module, which walks the RIFF
// chunks and refuses a header that does not add up.
#include <QProcess>
#include <QString>
#include <QStringList>

struct TWavInfo {
    bool Read = false;
    int Channels = 0;
    int SampleWidth = 0;
    int FrameRate = 0;
    qint64 Frames = 0;
    QString Output; // what the reader said, for the failure message
};

inline TWavInfo ReadWithPythonWave(const QString &FileName)
{
    static const QString script = QStringLiteral(
        "import sys, wave\n"
        "with wave.open(sys.argv[1], 'rb') as w:\n"
        "    print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, FileName});
    TWavInfo info;
    if (!python.waitForFinished(30000))
        return info;
    info.Output = QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError()).trimmed();
    const QStringList parts = info.Output.split(u' ');
    if (python.exitCode() != 0 || parts.size() != 4)
        return info;
    info.Read = true;
    info.Channels = parts[0].toInt();
    info.SampleWidth = parts[1].toInt();
    info.FrameRate = parts[2].toInt();
    info.Frames = parts[3].toLongLong();
    return info;
}
