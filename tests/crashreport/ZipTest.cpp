// CRC-32, deflate drivers, compressed strings and the zip writer, checked against the standard
// values and against two independent zip readers (Python's zipfile and unzip).
#include "support/RunCommand.h"
#include "crashreport/support/vyxZip.h"

#include "AllocationProbe.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <signal.h>
#include <sys/resource.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vyx;

namespace {

// UpdateCrc32 neither starts from all ones nor inverts at the end, so this helper does both to get
// the standard CRC-32 and prints it as 8 uppercase hex digits plus the null byte.
std::string Crc32Of(std::string_view s)
{
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", ~UpdateCrc32(0xFFFFFFFFu, s.data(), s.size()));
    return hex;
}

// Incompressible bytes first, then text: the compressed form spans several 1 MB windows on both
// sides of the drivers.
std::string MixedData(size_t size)
{
    // The fixed seed gives the same bytes on every run. The first half is random bytes that
    // deflate can barely shrink, and the rest repeats one line; for size 100 that is 50 bytes of
    // each.
    std::string s(size, '\0');
    std::mt19937 random(20261212);
    size_t noise = size / 2;
    for (size_t i = 0; i < noise; ++i)
        s[i] = char(random());
    static const std::string line = "Thread 3: access violation at 0x0040F1C2, module voxtrail\n";
    for (size_t i = noise; i < size; ++i)
        s[i] = line[i % line.size()];
    return s;
}

using testenv::RunCommand;
using testenv::TCommandResult;

std::string Quote(const std::string &s)
{
    // Single quotes keep the shell from reading anything inside. Each embedded quote closes the
    // quotes, adds an escaped quote and reopens them, so it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &data)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete once the call returns.
    std::ofstream(path, std::ios::binary) << data;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// What Python's zipfile reads from an archive: per entry its name, date and time, external
// attributes, creator version and system, one line each.
std::string PythonListing(const std::string &zip)
{
    // The script is passed to the shell quoted and the archive path as sys.argv[1]; only the
    // printed output is kept, not the exit status.
    return RunCommand("/usr/bin/python3 -c " +
               Quote("import sys, zipfile\n"
                     "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                     "    print(i.filename, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,\n"
                     "          hex(i.external_attr), i.create_version, i.create_system)\n") +
               " " + Quote(zip))
        .Output;
}

// Each test gets its own fresh temporary folder, which is removed with its contents when the
// fixture is destroyed.
class ZipFileTest : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const
    {
        return Dir.filePath(QString::fromStdString(name)).toStdString();
    }
    // Files left in the folder besides those the test made.
    int FileCount() const { return int(QDir(Dir.path()).entryList(QDir::Files).size()); }

    QTemporaryDir Dir;
};

} // namespace

TEST(Crc32Test, StandardCheckValues)
{
    struct {
        std::string Text, Crc;
    } cases[] = {
        {"", "00000000"},
        {"abc", "352441C2"},
        {"123456789", "CBF43926"},
        {"The quick brown fox jumps over the lazy dog", "414FA339"},
    };
    // The empty string gives 0 and "123456789" gives the well-known check value CBF43926.
    for (const auto &c : cases)
        EXPECT_EQ(Crc32Of(c.Text), c.Crc) << c.Text;
}

TEST(Crc32Test, TheRegisterChainsWithoutInversions)
{
    // Call-stack checksums start from arbitrary values and feed pieces one after another.
    const std::string text = "123456789";
    // Without inversions the register carries straight from one piece to the next, so two pieces
    // of 4 and 5 bytes must give the same value as all 9 at once.
    uint32_t whole = UpdateCrc32(0x1234u, text.data(), text.size());
    uint32_t parts = UpdateCrc32(UpdateCrc32(0x1234u, text.data(), 4), text.data() + 4, 5);
    EXPECT_EQ(whole, parts);
    // Zero bytes leave the register as it was, even with a null pointer.
    EXPECT_EQ(UpdateCrc32(0x1234u, nullptr, 0), 0x1234u);
    // One step of the bare register: table[0x61] for 'a' from 0.
    EXPECT_EQ(UpdateCrc32(0, "a", 1), 0x3AB551CEu);
}

TEST(Adler32Test, StandardValue)
{
    // Adler-32 starts at 1, not 0.
    EXPECT_EQ(UpdateAdler32(1, "Wikipedia", 9), 0x11E60398u);
}

TEST(CompressTest, StringsComeBackWhole)
{
    // The sizes cover empty, one byte, a short string and 3 MB, which spans several windows.
    for (size_t size : {size_t(0), size_t(1), size_t(100), size_t(3) << 20}) {
        std::string data = MixedData(size);
        std::string packed = CompressStr(data);
        // The header is at least 14 bytes long and starts with the original size as four
        // little-endian bytes, so 100 gives 64 00 00 00.
        ASSERT_GE(packed.size(), 14u) << size;
        std::string sizeField{char(size), char(size >> 8), char(size >> 16), char(size >> 24)};
        EXPECT_EQ(packed.substr(0, 4), sizeField) << size;
        EXPECT_EQ(UncompressStr(packed), data) << size;
    }
}

TEST(CompressTest, BadCompressedStringsGiveNothing)
{
    // Each damaged copy changes one thing: the CRC field, a deflate byte, the stored size by one
    // either way, a cut-off end or an extra byte. Each must give an empty string, never wrong
    // data.
    std::string good = CompressStr("the stack of thread 1, repeated, repeated, repeated");
    std::string badCrc = good;
    badCrc[8] ^= 1;
    std::string badData = good;
    badData[13] ^= 0x55;
    std::string shortSize = good;
    shortSize[0] -= 1;
    std::string longSize = good;
    longSize[0] += 1;
    std::string trailing = good + "x";
    struct {
        const char *Name;
        std::string Data;
    } cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, 12)},
        {"bad CRC", badCrc},
        {"corrupt deflate data", badData},
        {"size one short", shortSize},
        {"size one long", longSize},
        {"cut off", good.substr(0, good.size() - 3)},
        {"bytes after the stream", trailing},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UncompressStr(c.Data), "") << c.Name;
}

TEST(CompressTest, AHugeClaimedSizeAllocatesNothing)
{
    // A corrupt header claiming almost 4 GB, with 20 bytes of data behind it.
    std::string data = "\xF0\xFF\xFF\xFF" + std::string(8, '\0') + std::string(20, '\x03');
    // The probe records the largest single allocation, so the claimed size must not be allocated
    // before the data proves it.
    TAllocationProbe probe(1 << 20);
    EXPECT_EQ(UncompressStr(data), "");
    EXPECT_LT(probe.Largest(), size_t(1) << 20);
}

TEST(CompressTest, BufferSizesMustFit)
{
    std::string data = MixedData(5000);
    // CompressBound's size is always enough. A buffer one byte below the actual output must make
    // CompressBuf return 0 instead of writing a partial stream.
    std::string packed(CompressBound(data.size()), '\0');
    size_t n = CompressBuf(data.data(), packed.data(), data.size(), packed.size());
    ASSERT_GT(n, 0u);
    packed.resize(n);
    std::string small(n - 1, '\0');
    EXPECT_EQ(CompressBuf(data.data(), small.data(), data.size(), small.size()), 0u);

    // The output buffer has one spare byte, so the failure with size+1 comes from the size not
    // matching the stream, not from a lack of room.
    std::string out(data.size() + 1, '\0');
    EXPECT_EQ(UncompressBuf(packed.data(), out.data(), n, data.size()), data.size());
    EXPECT_EQ(out.substr(0, data.size()), data);
    // The expected size must be exact: one byte less or one byte more both give 0.
    EXPECT_EQ(UncompressBuf(packed.data(), out.data(), n, data.size() - 1), 0u);
    EXPECT_EQ(UncompressBuf(packed.data(), out.data(), n, data.size() + 1), 0u);
}

TEST(CompressTest, FileDriversRoundTripAndReportWriteFailures)
{
    QTemporaryDir dir;
    std::string src = dir.filePath("src").toStdString();
    std::string packed = dir.filePath("packed").toStdString();
    // 5<<19 is 2,621,440 bytes, two full 1 MB windows and a half one, so the last window of each
    // side is partial.
    std::string data = MixedData(size_t(5) << 19); // 2.5 MB: partial last windows
    WriteFile(src, data);

    int in = open(src.c_str(), O_RDONLY);
    int out = open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // UINT64_MAX as the limit reads the input to its end. The result's Crc is the finished CRC-32,
    // inversions included, so it matches Crc32Of's value.
    TCoreResult d = DeflateCore(TCoreSide::FileIn(in, UINT64_MAX), TCoreSide::FileOut(out), true);
    close(in);
    close(out);
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(d.InBytes, data.size());
    EXPECT_EQ(d.Crc, ~UpdateCrc32(0xFFFFFFFFu, data.data(), data.size()));
    EXPECT_EQ(d.OutBytes, uint64_t(ReadFile(packed).size()));

    std::string back(data.size(), '\0');
    in = open(packed.c_str(), O_RDONLY);
    // The buffer is exactly the original size, and the inflater's CRC must equal the one deflate
    // computed.
    TCoreResult i = InflateCore(TCoreSide::FileIn(in, UINT64_MAX),
                                TCoreSide::Buffer(back.data(), back.size()), true);
    close(in);
    EXPECT_TRUE(i.Ok());
    EXPECT_EQ(i.Crc, d.Crc);
    EXPECT_EQ(back, data);

    // Every write to /dev/full fails with ENOSPC, so the deflater must report WriteFailed instead
    // of success.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    TCoreResult f = DeflateCore(TCoreSide::Memory(data.data(), data.size()),
                                TCoreSide::FileOut(full), false);
    close(full);
    EXPECT_EQ(f.Status, TCoreStatus::WriteFailed);
}

TEST(DosDateTimeTest, ClampedToTheFormatsYears)
{
    // The time fields have 2-second steps, so 57 seconds becomes 28. The year counts from 1980, so
    // 2020 is 40, and the month is 1-based, so tm_mon 5 is 6.
    struct tm tm {};
    tm.tm_year = 2020 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_min = 34;
    tm.tm_sec = 57;
    tm.tm_isdst = -1;
    uint32_t inRange = DosDateTime(mktime(&tm));
    EXPECT_EQ(inRange >> 16, (40u << 9) | (6u << 5) | 15u);
    EXPECT_EQ(inRange & 0xFFFF, (12u << 11) | (34u << 5) | 28u);
    // A time before the format's range is clamped to its first day: month 1 at bit 21 and day 1 at
    // bit 16, with the year and time fields 0.
    EXPECT_EQ(DosDateTime(0), (1u << 21) | (1u << 16)) << "1970 becomes 1980-01-01 00:00:00";
    EXPECT_EQ(DosDateTime(int64_t(7500000000)), 0xFF9FBF7Du) << "2207 becomes 2107-12-31 23:59:58";
}

TEST_F(ZipFileTest, IndependentReadersAcceptTheArchiveAndGetTheBytesBack)
{
    std::string empty = Path("empty.txt"), big = Path("big.bin"), report = Path("bugreport.txt");
    std::string bigData = MixedData(size_t(3) << 20);
    std::string reportData = "exception message: access violation\n";
    WriteFile(empty, "");
    WriteFile(big, bigData);
    WriteFile(report, reportData);
    // Without the owner's write bit, this entry must carry the read-only flag.
    chmod(report.c_str(), 0444);
    std::string zip = Path("attachments.zip");
    std::vector<std::string> skipped;

    // An empty entry name keeps the file's own name, and the backslash in the third name is stored
    // as '/'.
    ASSERT_TRUE(
        CreateZipFile(zip, {empty, big, report}, {"", "", "logs\\bugreport.txt"}, &skipped));
    EXPECT_TRUE(skipped.empty());

    // Both readers test every entry's CRC, so a wrong checksum anywhere fails the test.
    TCommandResult py = RunCommand("/usr/bin/python3 -m zipfile -t " + Quote(zip));
    EXPECT_EQ(py.Exit, 0) << py.Output;
    EXPECT_NE(py.Output.find("Done testing"), std::string::npos) << py.Output;
    EXPECT_EQ(py.Output.find("corrupted"), std::string::npos) << py.Output;
    TCommandResult uz = RunCommand("unzip -t " + Quote(zip));
    EXPECT_EQ(uz.Exit, 0) << uz.Output;
    EXPECT_NE(uz.Output.find("No errors detected"), std::string::npos) << uz.Output;

    EXPECT_EQ(RunCommand("unzip -p " + Quote(zip) + " empty.txt").Output, "");
    EXPECT_TRUE(RunCommand("unzip -p " + Quote(zip) + " big.bin").Output == bigData)
        << "3 MB entry differs";
    EXPECT_EQ(RunCommand("unzip -p " + Quote(zip) + " logs/bugreport.txt").Output, reportData);

    // Names with "/" between folders; the file's mode and the read-only flag; made by version 2.0
    // on Unix.
    std::string listing = PythonListing(zip);
    // Each line is split on whitespace into the six fields printed by the script, and the creator
    // fields must read version 20 and system 3.
    std::istringstream lines(listing);
    std::string line;
    std::vector<std::string> names, attrs;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, date, time, attr, version, system;
        words >> name >> date >> time >> attr >> version >> system;
        names.push_back(name);
        attrs.push_back(attr);
        EXPECT_EQ(version + " " + system, "20 3") << line;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "big.bin", "logs/bugreport.txt"}))
        << listing;
    const auto attributes = [&](const std::string &File) {
        struct stat st {};
        stat(File.c_str(), &st);
        std::ostringstream hex;
        // The high 16 bits hold S_IFREG plus the permissions. The low byte is 0x20, plus 1 when
        // the owner cannot write, so the 0444 file gives 0x81240021.
        hex << "0x" << std::hex << (((S_IFREG | (st.st_mode & 0777)) << 16) | 0x20 | ((st.st_mode & S_IWUSR) ? 0 : 1));
        return hex.str();
    };
    EXPECT_EQ(attrs, (std::vector<std::string>{attributes(empty), attributes(big), attributes(report)})) << listing;
    EXPECT_EQ(attrs[2].substr(attrs[2].size() - 2), "21") << "the read-only flag";
    // The three inputs and the archive are the only files, so any temporary file left by the
    // writer would raise the count.
    EXPECT_EQ(FileCount(), 4) << "no temporary file is left beside the archive";
}

// Info-ZIP's unzip reads names of an archive made on MS-DOS in a DOS code page, even with the
// UTF-8 flag: made on Unix, a name beyond ASCII lists as it was written.
TEST_F(ZipFileTest, NamesBeyondAsciiListAsWrittenInUnzip)
{
    const std::string file = Path("source.txt");
    WriteFile(file, "Inhalt\n");
    const std::string zip = Path("names.zip");
    // A null skipped list is allowed when the caller does not need the names.
    ASSERT_TRUE(CreateZipFile(zip, {file}, {"Bericht_äöü.txt"}, nullptr));
    const TCommandResult listing = RunCommand("LANG=C.UTF-8 LC_ALL=C.UTF-8 unzip -Z1 " + Quote(zip));
    EXPECT_EQ(listing.Exit, 0) << listing.Output;
    EXPECT_EQ(listing.Output, "Bericht_äöü.txt\n");
    EXPECT_EQ(RunCommand("LANG=C.UTF-8 LC_ALL=C.UTF-8 unzip -p " + Quote(zip) + " " + Quote("Bericht_äöü.txt")).Output,
              "Inhalt\n");
}

TEST_F(ZipFileTest, EntryDatesAreLocalTimeClampedToTheZipRange)
{
    std::string old = Path("old.txt"), future = Path("future.txt"), now = Path("now.txt");
    for (const auto &f : {old, future, now})
        WriteFile(f, "x");
    struct tm tm {};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 8;
    tm.tm_min = 9;
    tm.tm_sec = 11;
    tm.tm_isdst = -1;
    // The first timespec of each pair is the access time and is left at 0; only the second, the
    // modification time, goes into the entry.
    struct timespec times[3][2] = {{{0, 0}, {315532800 - 86400 * 400, 0}}, // 1978
                                   {{0, 0}, {7500000000, 0}},              // 2207
                                   {{0, 0}, {mktime(&tm), 0}}};
    const std::string *files[] = {&old, &future, &now};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(utimensat(AT_FDCWD, files[i]->c_str(), times[i], 0), 0);
    std::string zip = Path("dates.zip");
    ASSERT_TRUE(CreateZipFile(zip, {old, future, now}));
    std::string listing = PythonListing(zip);
    EXPECT_NE(listing.find("old.txt 1980-01-01 00:00:00"), std::string::npos) << listing;
    EXPECT_NE(listing.find("future.txt 2107-12-31 23:59:58"), std::string::npos) << listing;
    // Seconds are stored in 2-second steps, so 08:09:11 lists as 08:09:10; the time is local,
    // matching the mktime above.
    EXPECT_NE(listing.find("now.txt 2021-03-07 08:09:10"), std::string::npos) << listing;
}

TEST_F(ZipFileTest, UnreadableFilesAreLeftOutAndNamed)
{
    std::string good = Path("good.txt"), missing = Path("missing.txt"), folder = Path("folder");
    std::string huge = Path("huge.bin"), fifo = Path("fifo");
    WriteFile(good, "kept");
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file of exactly 4 GB: its sizes would not fit the entry's 32-bit fields.
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The size is 1<<32, one byte more than a 32-bit field can hold. ftruncate makes the file
    // sparse, so no disk space is used.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(1) << 32), 0);
    close(fd);
    std::string zip = Path("some.zip");
    std::vector<std::string> skipped;

    // The archive is still made while any file is readable. The skipped names come back in their
    // input order, and the readable file goes in by its own name.
    ASSERT_TRUE(CreateZipFile(zip, {missing, good, folder, huge, fifo}, {}, &skipped));
    EXPECT_EQ(skipped, (std::vector<std::string>{missing, folder, huge, fifo}));
    EXPECT_EQ(RunCommand("unzip -Z1 " + Quote(zip)).Output, "good.txt\n");
    EXPECT_EQ(RunCommand("unzip -t " + Quote(zip)).Exit, 0);
}

TEST_F(ZipFileTest, RefusedArchivesLeaveNoFile)
{
    std::string zip = Path("none.zip");
    std::vector<std::string> skipped;
    // When every file is skipped the call fails, and both names are still reported.
    EXPECT_FALSE(CreateZipFile(zip, {Path("a"), Path("b")}, {}, &skipped));
    EXPECT_EQ(skipped.size(), 2u);
    EXPECT_FALSE(CreateZipFile(zip, {}));

    // More entries than the end record can count.
    std::string one = Path("one.txt");
    WriteFile(one, "1");
    // The end record counts entries in 16 bits, up to 65535, so 65536 copies of one file must be
    // refused.
    EXPECT_FALSE(CreateZipFile(zip, std::vector<std::string>(65536, one)));
    EXPECT_FALSE(Exists(zip));
    EXPECT_EQ(FileCount(), 1) << "no temporary file is left behind";

    // A folder that does not exist makes the call fail instead of creating it.
    EXPECT_FALSE(CreateZipFile(Path("no/such/folder.zip"), {one}));
}

TEST_F(ZipFileTest, AFailedWriteFailsTheWholeArchive)
{
    std::string big = Path("big.bin"), zip = Path("full.zip");
    WriteFile(big, MixedData(size_t(3) << 20)); // its compressed form passes 1 MB
    // Files may not grow past 1 MB for the call: the archive's writes fail part way.
    struct rlimit old {};
    // Without ignoring SIGXFSZ, a write past the limit would kill the test process; ignored, the
    // write fails instead.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    setrlimit(RLIMIT_FSIZE, &small);
    bool written = CreateZipFile(zip, {big});
    // The limit is restored before the handler, so no write can raise SIGXFSZ while its handler is
    // back in place.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    EXPECT_FALSE(Exists(zip));
    // Only the input file remains, so the partial archive and any temporary file were removed.
    EXPECT_EQ(FileCount(), 1) << "the partial archive is removed";
}

TEST_F(ZipFileTest, AnExistingArchiveIsReplacedOnlyBySuccess)
{
    std::string zip = Path("old.zip");
    WriteFile(zip, "previous archive");
    // A failed call must leave the earlier file byte for byte; only a successful call replaces it.
    EXPECT_FALSE(CreateZipFile(zip, {Path("missing")}));
    EXPECT_EQ(ReadFile(zip), "previous archive");
    std::string one = Path("one.txt");
    WriteFile(one, "1");
    EXPECT_TRUE(CreateZipFile(zip, {one}));
    EXPECT_EQ(RunCommand("unzip -p " + Quote(zip) + " one.txt").Output, "1");
}
