#pragma once
// The program's own rules for four MIME details that it does not leave to the MIME library:
// strict base64 of encoded words, quoted-printable of "Q" words, the file name of an
// attachment, and the Content-Type line it writes.
#include <QByteArray>
#include <QString>

#include "store/Utf16Funcs.h"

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
                           TIdCharSet Fallback = TIdCharSet::csNone);

// "Content-Type: " + the type without its charset parameter, then, when the charset is not
// empty, " ; charset=\"" + charset + "\"".
QString ContentTypeLine(const QString &type, const QString &charset);
