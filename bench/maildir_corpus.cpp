// Writes a reproducible Maildir++ tree of N realistic messages for the store benchmarks:
// plain text, multipart/alternative, attachments, encoded-word subjects in several charsets,
// quoted-printable and base64 bodies, 1 to 40 KB each (1 to MAXKB KB when given: a corpus of a
// million messages for the sort benchmarks need not take 20 GB). The same arguments give the same
// bytes.
//
//   bench_maildir_corpus ROOT N [FOLDER] [SEED] [MAXKB]
//
// ROOT is made a Maildir when it is not one; the messages go to the folder FOLDER (a Maildir++
// sub-folder ".FOLDER"), or to the Inbox (the root) when FOLDER is "-" or absent. About one in
// five is unread (in new/ or without the S flag).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iconv.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Filler vocabulary for subjects and body text; words() draws from it uniformly, so adding or
// removing an entry changes every generated byte for a given seed.
const char *const kWords[] = {
    "report", "meeting", "tomorrow", "budget",  "draft",   "please", "review", "attached", "update",  "project",
    "schedule", "minutes", "release", "question", "thanks", "regards", "agenda", "invoice", "summary", "notes",
    "the", "and", "for", "with", "from", "this", "that", "will", "about", "next", "week", "team", "plan"};
const char *const kNames[] = {"Anna Berg", "Boris Petrov", "Chen Wei", "Dana Levi", "Emil Novak", "Fatima Zahra",
                              "Georg Huber", "Hana Sato", "Ivan Orlov", "Julia Costa"};
// Subjects that are not ASCII, with the charset each is written in.
struct Foreign {
    const char *utf8;
    const char *charset;
};
// Entries marked UTF-8 still go through iconv, which leaves them as they are, so each subject is
// labelled with a charset its bytes are actually in.
const Foreign kForeign[] = {{"Отчёт за квартал", "KOI8-R"},        {"Привет из Москвы", "windows-1251"},
                            {"Grüße aus München", "ISO-8859-1"},    {"Café crème à l'été", "ISO-8859-15"},
                            {"会議の議事録", "ISO-2022-JP"},          {"Ζητήματα προϋπολογισμού", "UTF-8"},
                            {"Żółta łódź na jeziorze", "ISO-8859-2"}, {"Smörgåsbord för alla", "UTF-8"}};

// The one generator behind every random choice; each message draws from it in a fixed order, so
// inserting, removing or reordering a pick() anywhere shifts every later message and breaks
// byte-for-byte reproducibility.
std::mt19937 g_rng;
// Upper bound in KB for the text size of a message; main raises any MAXKB below 2 to 2.
int g_maxKb = 40;

int pick(int n)
{
    // Returns 0..n-1; n must be positive, which every call here passes as a constant or a count of
    // at least 1.
    return int(g_rng() % unsigned(n));
}

std::string words(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += kWords[pick(int(std::size(kWords)))];
    }
    return s;
}

// Falls back to the UTF-8 bytes unchanged when iconv cannot open the charset pair, so the label
// and the bytes then disagree.
QByteArray convert(const char *charset, const std::string &utf8)
{
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == iconv_t(-1))
        return QByteArray::fromStdString(utf8);
    std::string in = utf8;
    // Four output bytes per input byte plus slack leaves room for stateful charsets such as
    // ISO-2022-JP, whose escape sequences add bytes beyond the characters themselves.
    std::vector<char> out(in.size() * 4 + 16);
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    // The call with no input flushes the shift state, writing the closing escape sequence that
    // ISO-2022-JP text needs to return to ASCII.
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    // Only what iconv wrote is returned: op has advanced past the last converted byte.
    return QByteArray(out.data(), int(op - out.data()));
}

QByteArray qpEncode(const QByteArray &text, bool header)
{
    QByteArray out;
    int line = 0;
    for (unsigned char c : text) {
        // In header (encoded-word) mode space is not plain, so it becomes '_' below; in body mode
        // a space passes through unchanged.
        const bool plain = (c >= 33 && c <= 126 && c != '=' && c != '?' && c != '_') || (!header && c == ' ');
        // Body newlines become CRLF and restart the line count; in header mode a newline falls
        // through and is escaped as =0A.
        if (c == '\n' && !header) {
            out += "\r\n";
            line = 0;
            continue;
        }
        if (header && c == ' ') {
            out += '_';
        } else if (plain) {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "=%02X", c);
            out += buf;
        }
        // The count is of input bytes since the last break, and a soft break "=\r\n" follows every
        // 72nd; header mode never breaks, since an encoded-word must stay on one line.
        if (!header && ++line >= 72) {
            out += "=\r\n";
            line = 0;
        }
    }
    return out;
}

QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray b = data.toBase64();
    QByteArray out;
    // Splits the encoded text into lines of 76 characters, each ending in CRLF; empty input yields
    // an empty result.
    for (qsizetype i = 0; i < b.size(); i += 76)
        out += b.mid(i, 76) + "\r\n";
    return out;
}

QByteArray encodedSubject()
{
    const Foreign &f = kForeign[pick(int(std::size(kForeign)))];
    const QByteArray bytes = convert(f.charset, f.utf8);
    // Half the encoded subjects use B (base64) encoding and half use Q encoding.
    if (pick(2))
        return "=?" + QByteArray(f.charset) + "?B?" + bytes.toBase64() + "?=";
    return "=?" + QByteArray(f.charset) + "?Q?" + qpEncode(bytes, true) + "?=";
}

QByteArray paragraphText(int bytes)
{
    std::string s;
    // Stops only after the sentence that reaches the target, so the result can exceed bytes by up
    // to one sentence of 8 to 19 words.
    while (int(s.size()) < bytes) {
        s += words(8 + pick(12));
        // One sentence in four ends a paragraph with a blank line.
        s += pick(4) ? ". " : ".\n\n";
    }
    return QByteArray::fromStdString(s);
}

QByteArray dateText(long long t)
{
    // Starts at Thursday because day 0 after the epoch, 1 January 1970, was a Thursday; days1970 %
    // 7 indexes this with t = 0 giving "Thu".
    static const char *const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long long days1970 = t / 86400;
    // Civil date from days (proleptic Gregorian).
    long long z = days1970 + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // The year is counted from March, so mp 0..9 are March to December and mp 10 and 11 are
    // January and February, which belong to the following calendar year; hence the increment
    // below.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    // t is never negative here, since main starts at 1600000000, so secs and the weekday index
    // stay in range.
    const long long secs = t % 86400;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %u %s %lld %02lld:%02lld:%02lld +0000", days[days1970 % 7], d, months[m - 1], y,
                  secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
}

QByteArray message(int index, long long sent)
{
    // The target text size: with the default 40 this is 1024 plus 0..39935 bytes, so 1 KB to just
    // under 40 KB; with MAXKB 2 it is 1024 plus 0..1023.
    const int size = 1024 + pick(std::max(1, g_maxKb - 1) * 1024); // 1 to 40 KB (MAXKB)
    const char *from = kNames[pick(int(std::size(kNames)))];
    const char *to = kNames[pick(int(std::size(kNames)))];
    QByteArray h;
    h += "Return-Path: <list-bounces@example.org>\r\n";
    // The Received date is five seconds after the Date header, matching the delivery time main
    // uses for the file name and mtime.
    h += "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n\tby mail.example.net with ESMTPS id "
         + QByteArray::number(index) + "\r\n\tfor <reader@example.net>; " + dateText(sent + 5) + "\r\n";
    h += "From: " + QByteArray(from) + " <" + QByteArray(from).toLower().replace(' ', '.') + "@example.org>\r\n";
    h += "To: " + QByteArray(to) + " <" + QByteArray(to).toLower().replace(' ', '.') + "@example.net>\r\n";
    // One subject in three is an encoded-word in a foreign charset, the rest are 3 to 8 plain
    // words.
    h += "Subject: " + (pick(3) == 0 ? encodedSubject() : QByteArray::fromStdString(words(3 + pick(6)))) + "\r\n";
    h += "Date: " + dateText(sent) + "\r\n";
    h += "Message-ID: <corpus." + QByteArray::number(index) + "@example.org>\r\n";
    if (pick(10) == 0)
        h += "X-Priority: " + QByteArray::number(pick(2) ? 1 : 5) + "\r\n";
    h += "MIME-Version: 1.0\r\n";

    // So about half the messages are single-part, three in ten multipart/alternative and two in
    // ten multipart/mixed with an attachment, whose text is cut to a third of the size to leave
    // room for it.
    const int kind = pick(10); // 0-4 plain, 5-7 alternative, 8-9 attachment
    const QByteArray text = paragraphText(kind >= 8 ? size / 3 : size * 2 / 3);
    const bool qp = pick(2);
    const QByteArray textCte = qp ? "quoted-printable" : "base64";
    const QByteArray textBody = qp ? qpEncode(text, false) : base64Lines(text);
    // A boundary line must start a line of its own, or the next part is read as this one's text.
    const QByteArray partBody = textBody.endsWith("\r\n") ? textBody : textBody + "\r\n";
    // The boundary starts with "=_", which cannot occur in either encoded text: quoted-printable
    // always escapes '=' and base64 has no '_'. Index 255 gives "=_corpus_ff".
    const QByteArray boundary = "=_corpus_" + QByteArray::number(index, 16);
    QByteArray body;
    if (kind <= 4) {
        h += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: " + textCte + "\r\n";
        body = textBody;
    } else if (kind <= 7) {
        h += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
        body += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                + textCte + "\r\n\r\n" + partBody;
        body += "--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
                "quoted-printable\r\n\r\n"
                + qpEncode("<html><body><p>" + text.left(text.size() / 2) + "</p></body></html>", false) + "\r\n";
        body += "--" + boundary + "--\r\n";
    } else {
        h += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
        body += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                + textCte + "\r\n\r\n" + partBody;
        // Random bytes half the target size, base64 encoded below, which grows them by about a
        // third.
        QByteArray blob(size / 2, '\0');
        for (char &c : blob)
            c = char(g_rng() & 0xff);
        body += "--" + boundary + "\r\nContent-Type: application/pdf; name=\"report-" + QByteArray::number(index)
                + ".pdf\"\r\nContent-Disposition: attachment; filename=\"report-" + QByteArray::number(index)
                + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(blob);
        body += "--" + boundary + "--\r\n";
    }
    // The empty line separates the headers from the body.
    return h + "\r\n" + body;
}

bool makeMaildir(const QString &path)
{
    // mkpath also succeeds when the directory already exists, so rerunning on an existing Maildir
    // is fine; the chain stops at the first failure.
    return QDir().mkpath(path + "/cur") && QDir().mkpath(path + "/new") && QDir().mkpath(path + "/tmp");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROOT N [FOLDER] [SEED] [MAXKB]\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    // A non-numeric N parses as 0 and writes no messages.
    const long n = std::strtol(argv[2], nullptr, 10);
    const QString folder = argc > 3 && std::string(argv[3]) != "-" ? QString::fromLocal8Bit(argv[3]) : QString();
    g_rng.seed(argc > 4 ? unsigned(std::strtoul(argv[4], nullptr, 10)) : 20261212u);
    if (argc > 5)
        g_maxKb = std::max(2, int(std::strtol(argv[5], nullptr, 10)));
    const QString dir = folder.isEmpty() ? root : root + "/." + folder;
    // The root is made as well, since a Maildir++ sub-folder lives inside a root Maildir.
    if (!makeMaildir(root) || !makeMaildir(dir)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(dir));
        return 1;
    }
    long long bytes = 0;
    const long long start = 1600000000LL;
    for (long i = 0; i < n; ++i) {
        // Messages are 97 seconds apart plus 0..59 seconds of jitter, so send times strictly
        // increase with i; for i = 2 the time is 1600000194 plus the jitter.
        const long long sent = start + i * 97 + pick(60);
        const QByteArray data = message(int(i), sent);
        const bool unread = pick(5) == 0;
        const bool inNew = unread && pick(2);
        // The name carries the delivery time, the index and the message size as ",S=", which
        // Maildir++ readers can use instead of a stat.
        QByteArray name = QByteArray::number(sent + 5) + ".M" + QByteArray::number(qlonglong(i)) + "P1.corpus,S="
                          + QByteArray::number(data.size());
        // Files in new/ carry no info suffix; unread ones in cur/ have an empty flag list, and one
        // read message in eight is also marked replied.
        if (!inNew)
            name += unread ? ":2," : (pick(8) == 0 ? ":2,RS" : ":2,S");
        const QByteArray path = QFile::encodeName(dir) + (inNew ? "/new/" : "/cur/") + name;
        // O_TRUNC lets a rerun with the same arguments overwrite the same names instead of adding
        // copies.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A short write counts as failure, so no truncated message stays unreported.
        if (fd < 0 || ::write(fd, data.constData(), size_t(data.size())) != data.size()) {
            std::perror(path.constData());
            return 1;
        }
        // Sets both access and modification time to the delivery time, so stores that sort by
        // mtime see the same order as the names.
        const timespec times[2] = {{time_t(sent + 5), 0}, {time_t(sent + 5), 0}};
        ::futimens(fd, times);
        ::close(fd);
        bytes += data.size();
    }
    // MB here is 10^6 bytes of message data, the sum of the file sizes written.
    std::printf("wrote %ld messages, %.1f MB, into %s\n", n, double(bytes) / 1e6, qPrintable(dir));
    return 0;
}
