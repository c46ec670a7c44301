#pragma once
// A private X server (Xvfb) for one test: it picks a free display itself and is always stopped.
#include <QProcess>
#include <QString>

class TPrivateXServer
{
public:
    bool Start(const QString &program)
    {
        FServer.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                QStringLiteral("0"), QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                                QStringLiteral("tcp"),
                                // A server that resets when its last client leaves refuses the
                                // next connection meanwhile (a program that probes the display
                                // first, and then connects, meets that).
                                QStringLiteral("-noreset")});
        if (!FServer.waitForStarted(30000))
            return false;
        QByteArray out;
        while (!out.contains('\n') && FServer.waitForReadyRead(30000))
            out += FServer.readAllStandardOutput();
        bool ok = false;
        const int number = out.trimmed().toInt(&ok);
        if (ok)
            FDisplay = QStringLiteral(":%1").arg(number);
        return ok;
    }
    QString Display() const { return FDisplay; }
    ~TPrivateXServer()
    {
        if (FServer.state() == QProcess::NotRunning)
            return;
        FServer.terminate();
        if (!FServer.waitForFinished(5000)) {
            FServer.kill();
            FServer.waitForFinished(5000);
        }
    }

private:
    QProcess FServer;
    QString FDisplay;
};
