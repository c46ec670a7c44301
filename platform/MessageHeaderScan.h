#pragma once
// What the mail store caches of a message without parsing it: the sent date and the priority
// from the header block, the size and the received time (the file's modification time, as
// Maildir tools keep it) from the file. Reads only the header block of a file.
#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Store priorities: high, normal, low.
enum : int { prHigh = 1, prNormal = 3, prLow = 5 };

struct TMessageHeaderInfo {
    qint64 Sent = 0;       // milliseconds since 1970 UTC; 0 when there is no readable Date
    int Priority = prNormal;
    // The five ranks the message list sorts by: 1 highest .. 5 lowest. The first X-Priority's
    // digit 1..5; without one the first Importance, Priority or X-MSMail-Priority (in that order)
    // that says high or urgent (2) or low or non-urgent (4); else 3. Priority is this in three
    // steps (1-2 high, 3 normal, 4-5 low).
    int Level = 3;
    // The first Content-Type is multipart/alternative: whether any of its parts is an attachment
    // is mostly told only by its closing boundary, at the end of the file.
    bool Alternative = false;
};

struct TMessageFileInfo {
    bool Ok = false;       // false when the file could not be opened or read
    int Error = 0;         // then why: ENOENT gone, ELOOP a symbolic link, EINVAL not a regular
                           // file (a FIFO, a device), else the error of the moment
    quint32 Size = 0;      // bytes (files above 4 GB report 0xffffffff)
    qint64 Received = 0;   // modification time, milliseconds since 1970 UTC
    TMessageHeaderInfo Header;
    QByteArray Record;     // with a record maker: its record of the whole file (empty: none)
};

// Makes the store's row cache record of a message (IMessageRecorder::Record).
using TMessageRecordMaker =
    std::function<QByteArray(const QByteArray &Bytes, bool Whole, bool &NeedMore, std::uint64_t &Progress)>;

// An RFC 5322 date ("Tue, 1 Jul 2003 10:52:37 +0200", obsolete zone names and two-digit years
// included) in milliseconds since 1970 UTC; 0 when the text is not such a date (a day the
// month lacks, a time that is not one). A date without a time is the start of its day in UTC.
// The one reading of a Date: the store's index, the light row reader and the full parse of a
// message all take it.
qint64 ParseMailDate(std::string_view Text);

// Data without a first line that is an mbox separator ("From " or ">From "), as many tools
// save a single message; Data itself when it has none.
std::string_view SkipMboxFromLine(std::string_view Data);

// The header block at the start of Data (it ends at the first empty line or at the end), after
// an mbox separator line if there is one.
TMessageHeaderInfo ScanMessageHeader(std::string_view Data);

// Opens Path and reads what the index caches. With a Maker its record is made as well, from the
// header block when the maker can, else from the whole file (each byte read once).
TMessageFileInfo ReadMessageFileInfo(const std::string &Path, const TMessageRecordMaker &Maker = {});

// ReadMessageFileInfo for many files, spread over the machine's processors when there are many.
// Each file's info goes to Take on the calling thread, in the order of Paths, as soon as it and
// every one before it are read, so the caller works while later files are read. Take returns
// false to stop: the files after it are not handed over.
void ReadMessageFileInfos(const std::vector<std::string> &Paths, const TMessageRecordMaker &Maker,
                          const std::function<bool(size_t Index, TMessageFileInfo &Info)> &Take);
// The same, all at once.
std::vector<TMessageFileInfo> ReadMessageFileInfos(const std::vector<std::string> &Paths,
                                                   const TMessageRecordMaker &Maker = {});
// How many files the readers of Files files read at most beyond the one Take is being given
// (so a caller that takes them slowly does not find a large folder's infos all waiting in
// memory).
size_t MessageFilesReadAhead(size_t Files);
// Tests: how many chunks each reader may read ahead; 0 gives back the program's own.
void SetMessageFilesReadAheadForTest(size_t ChunksPerReader);
