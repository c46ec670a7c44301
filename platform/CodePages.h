#pragma once
// Windows code page numbers, as text files written for the program name them (";CodePage=1251"),
// decoded through iconv.
#include <QByteArray>
#include <QString>

// The iconv name of a code page number ("CP1251", "UTF-8", "KOI8-R"); empty when iconv does not
// know the code page.
QString CodePageName(int codePage);

// Decodes bytes written in a code page. A byte sequence the code page does not define becomes
// U+FFFD and decoding goes on. False (and Out empty) when the code page is unknown.
bool CodePageToWide(const QByteArray &bytes, int codePage, QString &Out);

// The code page that text without any mark of its own is taken to be in (the "system code page"
// of 8-bit text). Its default follows the language of the locale: 1251 for Russian, else 1252.
int AnsiCodePage();
void SetAnsiCodePage(int codePage);
