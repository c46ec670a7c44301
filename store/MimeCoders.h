#pragma once
// The program's own rules for the MIME details that it does not leave to the MIME library:
// header values with encoded words (strict base64 of "B" words, quoted-printable of "Q" words),
// the file name of an attachment, and the Content-Type line it writes. Charsets are converted
// by store/Utf16Funcs.h.
#include <QByteArray>
#include <QString>

// The charset identifier of store/Utf16Funcs.h, declared here so that this header does not
// need that one; its value-initialized identifier, TIdCharSet{}, is csNone.
enum class TIdCharSet : int;

// Base64 that accepts only input whose length is a multiple of 4, that holds no byte above 127
// and only base64 characters ("=" only as the last one or two). Anything else gives false and
// an empty result: it decides whether a header word is encoded at all. Message bodies are
// decoded leniently by the MIME library instead, so a damaged body still shows what is valid.
bool DecodeBase64Strict(const QByteArray &input, QByteArray &output);

// The value of a hexadecimal digit (either case); -1 for any other character.
int HexDigitValue(char c);

// The text of a "Q" encoded word: "=XX" is the byte XX, "_" is a blank; an "=" not followed by
// two hexadecimal digits is kept as it is.
QByteArray DecodeQuotedPrintableWord(const QByteArray &input);

// A raw header value with its encoded words ("=?charset?B|Q?text?=") decoded. Words that are
// not well formed stay as written; blanks between two decoded words are dropped; other text is
// read by UnlabelledTextToWide with the system code page.
QString DecodeHeaderWide(const QByteArray &raw);
// DecodeHeaderWide; a value without encoded words is read by UnlabelledTextToWide with the
// fallback charset and then, unless it was UTF-8, repaired as Russian when AutoRusHeader is on.
QString DecodeHeaderValue(const QByteArray &raw, TIdCharSet fallback);

// The file-name parameter of an attachment, as the raw header values write it: the text after
// "filename=" in the disposition's parameters (its type may come first), else after "name=" in
// the content type; both are found without regard to case and taken as written. A quoted value
// runs to its closing quote (";" inside it kept), an unquoted one to the first ";". Empty when
// neither parameter is there.
QByteArray ExtractFileNameParam(const QByteArray &ContentType, const QByteArray &DispositionParams);

// A decoded attachment name made the name of a file in the folder it is saved to: the last
// element of a path ("/" and "\" both separate folders), trimmed, then MakeValidFileName
// (characters a file name cannot hold replaced, a name of only dots "_", too long a name cut).
QString SafeAttachmentFileName(const QString &Name);

// The file name of an attachment from its raw Content-Type and Content-Disposition values
// (ExtractFileNameParam): a name with encoded words is decoded by DecodeHeaderValue, raw 8-bit
// text is UTF-8 when it is valid UTF-8, else in the fallback charset (csNone: the system code
// page); then SafeAttachmentFileName. Empty when neither parameter is there.
QString AttachmentFileName(const QByteArray &contentType, const QByteArray &contentDisposition,
                           TIdCharSet Fallback = TIdCharSet{});

// "Content-Type: " + the type without its charset parameter, then, when the charset is not
// empty, " ; charset=\"" + charset + "\"".
QString ContentTypeLine(const QString &type, const QString &charset);
