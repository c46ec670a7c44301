#pragma once
// IMAP's modified UTF-7 (the folder-name encoding that IMAP servers and Maildir++ tools write
// into directory names): printable ASCII stands for itself, "&" is written "&-", and every run
// of other characters is written as "&" + base64 of its UTF-16 code units (with "," in place of
// "/", no padding) + "-".
#include <QByteArray>
#include <QString>

// The canonical encoding of Name. Never fails: unpaired surrogates are encoded as they are.
QByteArray ImapUtf7Encode(const QString &Name);

// Decodes Text into *Name and returns true when Text is canonical modified UTF-7. Returns false
// (leaving *Name untouched) for bytes outside printable ASCII, an unterminated or empty shift,
// a shift that encodes printable ASCII, two shifts in a row, non-zero padding bits, a partial
// code unit, or a broken surrogate pair.
bool ImapUtf7Decode(const QByteArray &Text, QString *Name);
