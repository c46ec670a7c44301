#pragma once
// Charset names and identifiers, conversion of 8-bit text in any charset to UTF-16 and back,
// "the system code page", the reading of 8-bit text that names no charset, and the Russian
// repair of whole texts. Header values with encoded words are decoded in store/MimeCoders.h.
//
// A charset identifier is one member of the program's charset table: every IANA charset name
// and alias is a member, and the members of one charset share a preferred member (its
// preferred MIME name). Conversions always dispatch on the preferred member, so "latin1",
// "ISO_8859-1:1987" and "ISO-8859-1" behave alike. Identifier 0 means no charset.
//
// Every function here is safe to call from any thread.
#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringList>

enum class TIdCharSet : int { csNone = 0 };

// ---- The charset table ----

// The member with this exact name (compared without case); csNone when the table has none.
TIdCharSet CharsetFromName(const QString &name);
// The member's own name; empty for csNone.
QString CharsetName(TIdCharSet id);
// The preferred member of the member's charset; csNone for csNone.
TIdCharSet PreferredCharset(TIdCharSet id);
// Number of members in the table (identifiers run from 1 to this).
int CharsetCount();

// Lower-cases ASCII letters; a name longer than 2 characters that begins "x-" loses those two.
QString NormalizeCharsetName(const QString &name);

// The Windows code page a charset stands for (932, 949, 20932, 50220..50225, 51932, 51949,
// 1250..1258, ...), or 0.
int CharsetCodePage(TIdCharSet id);

// ---- The system code page ----
// The charset that unlabelled 8-bit text is read with. It is a setting; until it is set it
// follows the language of the user's locale.

// windows-1251 for Russian, windows-1252 for any other language.
QString DefaultSystemCodePageFor(QLocale::Language language);
TIdCharSet SystemCodePage();
// False (and no change) when the name is not a member of the table.
bool SetSystemCodePage(const QString &name);
QString SystemCodePageToWide(const QByteArray &text);
QByteArray WideToSystemCodePage(const QString &text);

// The charset of unlabelled messages: ISO-8859-6 for Arabic, ISO-8859-7 for Greek, ISO-8859-8
// for Hebrew, otherwise the system code page.
TIdCharSet DefaultSystemCharsetFor(QLocale::Language language);
TIdCharSet DefaultSystemCharset();

// ---- Switches of the Russian repair (the options object sets them) ----
bool AutoRus();             // repair message bodies
void SetAutoRus(bool on);
bool AutoRusHeader();       // repair header values
void SetAutoRusHeader(bool on);

// ---- Conversions ----

// 8-bit text labelled with a charset name. A name the table does not know is still tried by
// iconv; empty text or name, or a charset nobody knows, use the system code page.
QString CharsetStrToWide(const QByteArray &text, const QString &charset);
// Empty text or csNone use the system code page.
QString CharsetToWide(const QByteArray &text, TIdCharSet id);
// CharsetToWide, then the Russian repair when AutoRus is on (message bodies).
QString CharsetToWideAutoRus(const QByteArray &text, TIdCharSet id);
// The reverse of CharsetToWide; characters the charset cannot represent become "?".
QByteArray WideToCharset(const QString &text, TIdCharSet id);

// Text through windows-1251, repaired (RepairRussianText) and back. Only text that windows-1251
// can represent entirely is touched: anything else (Greek, CJK, emoji) cannot be mis-coded
// Russian and is returned unchanged.
QString RepairRussianWide(const QString &text);

// ---- Lists offered to the user ----

// Clears the list and adds the 37 charsets offered to the user.
void FillCharsetList(QStringList &list);
// Position of the charset in that list (0..36), -1 when it is not there.
int CharsetListIndex(TIdCharSet id);

// ---- Text that names no charset (header values, file names) ----

// 8-bit text that holds at least one byte above 127 and is valid UTF-8 throughout. Text in a
// single-byte code page almost never is, while today's mailers write raw UTF-8 in headers and
// file names without saying so.
bool IsUtf8Text(const QByteArray &text);
// 8-bit text that names no charset of its own (a raw header value, a raw file name): UTF-8 when
// IsUtf8Text, otherwise the fallback charset (csNone: the system code page).
QString UnlabelledTextToWide(const QByteArray &text, TIdCharSet fallback);

