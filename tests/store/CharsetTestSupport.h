#pragma once
// Helpers shared by the charset tests.
#include "store/Utf16Funcs.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>
#include <cstdio>
#include <string>

// Sets the system code page for one test and puts the previous one back afterwards.
class TSystemCodePageGuard {
public:
    explicit TSystemCodePageGuard(const char *name) : m_previous(CharsetName(SystemCodePage()))
    {
        EXPECT_TRUE(SetSystemCodePage(QString::fromLatin1(name)));
    }
    ~TSystemCodePageGuard() { SetSystemCodePage(m_previous); }

private:
    QString m_previous;
};

// Sets the Russian repair switches for one test and clears them afterwards.
class TAutoRusGuard {
public:
    TAutoRusGuard(bool bodies, bool headers)
    {
        SetAutoRus(bodies);
        SetAutoRusHeader(headers);
    }
    ~TAutoRusGuard()
    {
        SetAutoRus(false);
        SetAutoRusHeader(false);
    }
};

inline TIdCharSet Cs(const char *name)
{
    const TIdCharSet id = CharsetFromName(QString::fromLatin1(name));
    EXPECT_NE(id, TIdCharSet::csNone) << name;
    return id;
}

// UTF-16 text written as U+XXXX so that failures show exactly which character is wrong.
inline std::string Codes(const QString &s)
{
    std::string out;
    for (QChar c : s) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "U+%04X ", c.unicode());
        out += buf;
    }
    return out;
}

inline std::string Hex(const QByteArray &b)
{
    return b.toHex(' ').toStdString();
}
