#include "browser/MEditors.h"

#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "store/MesgUtils.h"
#include "store/MimeMessage.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>

namespace {

QString FieldLine(const char *Key, const QString &Value)
{
    return LangText(QStringLiteral("MesgFields"), QString::fromLatin1(Key)) + QStringLiteral(": ") + Value + u'\n';
}

} // namespace

QString MessageToTextString(const TMimeMessage &Msg)
{
    const TIdCharSet charset = CharsetFromName(Msg.Charset());
    auto header = [&](const char *Name) { return DecodeHeaderValue(Msg.RawHeader(Name), charset).trimmed(); };
    QString text = FieldLine("From", header("From")) + FieldLine("To", header("To"));
    const QString cc = header("Cc");
    if (!cc.isEmpty())
        text += FieldLine("CC", cc);
    const QString bc = header("Bcc");
    if (!bc.isEmpty())
        text += FieldLine("BC", bc);
    const qint64 date = Msg.DateMSecs();
    text += FieldLine("Subject", header("Subject")) +
            FieldLine("Date", date ? FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromMSecsSinceEpoch(date)) : QString());
    text += u'\n';
    QByteArray body;
    QString bodyCharset;
    Msg.BodyText(body, bodyCharset);
    text += CharsetToWideAutoRus(body, CharsetFromName(bodyCharset.isEmpty() ? Msg.Charset() : bodyCharset));
    return text;
}

void MessageToText(const TMimeMessage &Msg, const QString &FileName)
{
    SaveBytesToFile(FileName, MessageToTextString(Msg).toUtf8());
}

void SaveThroughTempFile(const QString &FileName, const std::function<void(const QString &TempName)> &Writer)
{
    const QFileInfo info(FileName);
    QTemporaryFile temp(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    if (!temp.open())
        throw EFCreateError(QStringLiteral("Cannot create ") + FileName + QStringLiteral(": ") + temp.errorString(), FileName, errno);
    const QString tempName = temp.fileName();
    temp.close();
    Writer(tempName);
    if (info.exists())
        QFile::setPermissions(tempName, QFile::permissions(FileName));
    if (std::rename(QFile::encodeName(tempName).constData(), QFile::encodeName(FileName).constData()) != 0)
        throw EWriteError(QStringLiteral("Cannot replace ") + FileName);
    temp.setAutoRemove(false);  // it is FileName now
}

void SaveBytesToFile(const QString &FileName, const QByteArray &Bytes)
{
    SaveThroughTempFile(FileName, [&](const QString &TempName) {
        QFile file(TempName);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw EFCreateError(QStringLiteral("Cannot create ") + TempName, FileName, errno);
        if (file.write(Bytes) != Bytes.size() || !file.flush())
            throw EWriteError(QStringLiteral("Cannot write ") + FileName);
        file.close();
        if (file.error() != QFileDevice::NoError)
            throw EWriteError(QStringLiteral("Cannot write ") + FileName);
    });
}
