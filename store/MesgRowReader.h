#pragma once
// Reading a message list row from a message file's bytes. Loading a large folder reads every
// message once for its row, and a full MIME parse is most of that cost although a row needs
// only a few header values and whether any part is an attachment. The light reader scans the
// header block (and, for a multipart message, the part headers) itself and decodes the values
// by the program's own rules, exactly as TMesgHeaderFields::Read does from a parsed message.
// A message of a shape it does not know for sure (a header block that needs mending, an
// unusual Content-Type, a multipart without its boundaries, ...) is declined, and the full
// parse reads it.
#include "store/MLists.h"

#include <QByteArray>

#include <memory>

class IMessageRecorder;

// The row's fields from Bytes without the MIME library; false (Fields undefined) when the
// message is declined.
bool ReadMesgRowLight(const QByteArray &Bytes, TMesgHeaderFields &Fields);

// The row's fields from the start of a message's file (Head, not the whole file): true when
// they are there, as ReadMesgRowLight gives them from the whole file (the header block is in
// Head, the light reader takes it, and for a multipart message the parts in Head decide the
// attachment mark: an attachment's part headers are there, or the closing boundary); false
// otherwise, when more of the file is to be read.
bool ReadMesgRowFromHead(const QByteArray &Head, TMesgHeaderFields &Fields);

// The row's fields by the full parse (TMimeMessage::ParseForReading); bytes that hold no
// message give an empty row.
void ReadMesgRowFull(const QByteArray &Bytes, TMesgHeaderFields &Fields);

// The light reader, else the full parse. True when the light reader read it.
bool ReadMesgRow(const QByteArray &Bytes, TMesgHeaderFields &Fields);

// The summary caption of a single-part text message whose body needs no decoding (no transfer
// encoding, 7bit or 8bit), as MesgSummaryText gives it without a filter; false when the light
// reader declines (the caller parses the message then).
bool MesgSummaryLight(const QByteArray &Bytes, int MaxLineChars, QString &Caption);

// A row's record in the store's row cache: the fields a parse gave (Subject, names, addresses,
// ids, DateSent, Priority, the attachment and quoted-printable marks) and the caption, when one
// has been built (null otherwise).
QByteArray EncodeMesgRowRecord(const TMesgHeaderFields &Fields, const QString &Caption);
// The fields (with their subject key) and caption of a record; false for a record this build
// cannot read.
bool DecodeMesgRowRecord(const QByteArray &Record, TMesgHeaderFields &Fields, QString &Caption);
// The fields of a record, as DecodeMesgRowRecord gives them, with the caption left undecoded:
// HasCaption tells whether the record holds one. A list loads its rows from this, since a
// caption kept for every row would cost more memory than the rest of the row.
bool DecodeMesgRowFields(const QByteArray &Record, TMesgHeaderFields &Fields, bool &HasCaption);
// What the records depend on besides the message: the record layout, the system code page and
// the Russian repairs of headers and bodies. Records made under another key are not used.
std::uint64_t MesgRowRecordKey();

// The store's maker of row records (IMessageRecorder): the record a list would write after
// reading the message itself (ReadMesgRow, no caption), under MesgRowRecordKey.
std::shared_ptr<const IMessageRecorder> MesgRowRecorder();
// Installs MesgRowRecorder for the stores of the process (once; every TOEFolder does).
void InstallMesgRowRecorder();
