#pragma once
// The program's own rules for four MIME details that it does not leave to the MIME library:
// strict base64 of encoded words, quoted-printable of "Q" words, the file name of an
// attachment, and the Content-Type line it writes.
#include <QByteArray>
#include <QString>

// Base64 that accepts only input whose length is a multiple of 4, that holds no byte above 127
// and only base64 characters ("=" only as the last one or two). Anything else gives false and
// an empty result: it decides whether a header word is encoded at all. Message bodies are
// decoded leniently by the MIME library instead, so a damaged body still shows what is valid.
bool DecodeBase64Strict(const QByteArray &input, QByteArray &output);

// The text of a "Q" encoded word: "=XX" is the byte XX, "_" is a blank; an "=" not followed by
// two hexadecimal digits is kept as it is.
QByteArray DecodeQuotedPrintableWord(const QByteArray &input);

// The file name of an attachment from its raw Content-Type and Content-Disposition values: the
// "filename=" parameter of the disposition, else the "name=" parameter of the type; a quoted
// value up to its closing quote, an unquoted one up to ";". Encoded words are decoded, a path
// is reduced to its last part, and characters that cannot stand in a file name are replaced
// (a name of only dots becomes "_"). Empty when neither parameter is there.
QString AttachmentFileName(const QByteArray &contentType, const QByteArray &contentDisposition);

// "Content-Type: " + the type without its charset parameter, then, when the charset is not
// empty, " ; charset=\"" + charset + "\"".
QString ContentTypeLine(const QString &type, const QString &charset);
