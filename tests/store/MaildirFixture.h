#pragma once
// A fresh, empty Maildir in a temporary folder for each test, made the store root through
// MAILDIR (and MAILDIR put back afterwards), with the default language file loaded so that
// error texts read as users see them.
#include "applib/GlobStrings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

    QString root;

private:
    QTemporaryDir m_tmp;
    QByteArray m_oldRoot;
};
