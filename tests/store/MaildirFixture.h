#pragma once
// A fresh, empty Maildir in a temporary folder for each test, made the store root through
// MAILDIR (and MAILDIR put back afterwards), with the default language file loaded so that
// error texts read as users see them.
#include "applib/ExtStreams.h"
#include "applib/GlobStrings.h"
#include "store/OEItems.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

// The whole content of the file at Path (a failure to open it fails the test).
inline QByteArray FileBytes(const QString &Path)
{
    QFile F(Path);
    EXPECT_TRUE(F.open(QIODevice::ReadOnly)) << Path.toStdString();
    return F.readAll();
}

class TTempMaildirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        ASSERT_TRUE(m_tmp.isValid());
        m_oldRoot = qgetenv("MAILDIR");
        root = m_tmp.path() + QStringLiteral("/Maildir");
        for (const char *sub : {"/cur", "/new", "/tmp"})
            ASSERT_TRUE(QDir().mkpath(root + QLatin1String(sub)));
        qputenv("MAILDIR", QFile::encodeName(root));
    }
    void TearDown() override { qputenv("MAILDIR", m_oldRoot); }

    // The messages of Folder, sorted, read through F (which is left in that folder).
    static std::vector<QByteArray> Messages(TOEFolders &F, TFolderId Folder)
    {
        std::vector<QByteArray> Result;
        F.OEOpenFolder(Folder);
        MESSAGEPROPS Props;
        HENUMSTORE Enum = 0;
        IStoreFolder *Open = F.StoreFolder();
        if (Open && Open->GetFirstMessage(0, 0, MESSAGEID_NONE, Props, Enum) == srOk) {
            do {
                TFastMemoryStream S;
                EXPECT_TRUE(F.OpenMessageStream(Props.dwMessageId, S));
                QByteArray B(static_cast<qsizetype>(S.Size()), '\0');
                S.SetPosition(0);
                S.ReadBuffer(B.data(), B.size());
                Result.push_back(B);
            } while (Open->GetNextMessage(Enum, 0, Props) == srOk);
            Open->GetMessageClose(Enum);
        }
        std::sort(Result.begin(), Result.end());
        return Result;
    }

    QString root;

private:
    QTemporaryDir m_tmp;
    QByteArray m_oldRoot;
};
