#pragma once
// Small functions over parsed messages, subjects, dates and message ids, shared by the message
// model, the editors and the read-aloud window.
#include <QByteArray>
#include <QCollator>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

class TMimeMessage;
class TStream;

// ---- Messages ----

// True when the message carries an "Unsent" header; false for no message.
bool IsUnsentMessage(const TMimeMessage *msg);

// The message's body text and its charset (see TMimeMessage::BodyText).
void GetMesgBodyText(const TMimeMessage &msg, QByteArray &text, QString &charset);

// The mailer identification of the program for the given version text.
QString MailerText(const QString &version);

// Sets the "X-Mailer" header to the program's mailer text.
void SetMailerHeader(TMimeMessage &msg, const QString &mailerText);

// Writes the message as a message file (RFC 822 text) at the stream's position; the stream
// stays the caller's. Stream errors pass on.
void SaveMesgToStream(const TMimeMessage &msg, TStream &stream);
// Creates (or replaces) the file and writes the message into it; nothing for no message or an
// empty name. EFCreateError when the file cannot be created, EWriteError when it cannot be
// written.
void SaveMesgToFile(const TMimeMessage *msg, const QString &fileName);

// ---- Subjects ----

// The subject holds "Digest number" and does not begin with "re" (both without case).
bool IsDigestMessage(const QString &subject);

// Removes the first "[N]" whose inside is a positive decimal number and returns N in counter
// (0 when there is none).
QString StripSubjectCounter(const QString &subject, int &counter);

// The lower-cased subject without its counter tag and without any "re:" (their number in
// reCount), trimmed.
QString NormalizeMesgSubject(const QString &subject, int &reCount, int &counter);

// Orders two subjects for the message list: equal subjects (lower-cased; of two subjects of at
// least 2 characters whose lengths differ by 1, the longer cut to the shorter's length) are
// equal; others compare by their normalised text (locale order, without case), then by their
// counters, then by their "re:" counts.
//
// This is NOT a strict weak ordering (the cut makes "abc" equal "abcd" and "abcd" equal "abcde"
// but not "abc" and "abcde"): never hand it to std::sort or any standard algorithm that needs
// one. The message list places rows by its own binary insertion, which any comparison result
// keeps within bounds.
int CompareMesgSubjects(const QString &a, const QString &b);

// What CompareMesgSubjects works out of one subject, made once per row rather than in every
// comparison of a sort (subject comparisons are most of a sort's time). The normalised text is
// kept in a form that compares by itself: the collator's sort key where the collator orders by
// locale, else (the C locale, which compares code units without case) the case-folded text with
// its start packed in Prefix (sixteen ASCII characters), so that most comparisons read no more
// than the key.
// A list keeps one key per row, so the C locale's folded text is not kept where the normalised
// text is a piece of the subject itself (most subjects): the comparison folds that piece as it
// reads it. A key therefore serves only with the subject it was made from.
struct TMesgSubjectKey
{
    // What most comparisons read comes first.
    std::array<std::uint64_t, 2> Prefix{};
    std::int32_t LowerLength = 0;
    // C locale: the normalised text is the subject's code units [FoldStart, FoldStart + FoldLength),
    // folded as they are read; -1: it is Folded.
    std::int32_t FoldStart = -1;
    std::int32_t FoldLength = 0;
    std::int32_t ReCount = 0;
    std::int32_t Counter = 0;
    bool EmptyNormal = true; // the normalised text is empty (it sorts before any other)
    // C locale: the lower-cased subject without its last code unit (the cut of a pair whose
    // lengths differ by one) normalises to this normalised text without its last code unit, with
    // the same counter and "re:" count, so such a pair compares from the keys too.
    bool CutIsChop = false;
    bool CutKeepsPrefix = false; // and that cut text has the same Prefix
    bool CutKeepsFirstWord = false; // or at least the same Prefix[0]
    bool Collated = false; // Sort holds the key (read with the rest of the hot part)
    // C locale: the sixteen bytes of the folded text after Prefix's, for a list's sort hints
    // (MesgSubjectKeyHintWords), which tell most subjects apart without reading them.
    std::array<std::uint64_t, 2> MorePrefix{};
    std::optional<QCollatorSortKey> Sort; // other locales: the collator's key of the normalised text
    QString Folded;                      // C locale, FoldStart < 0: the normalised text, case-folded
};
TMesgSubjectKey MesgSubjectKey(const QString &subject);
// CompareMesgSubjects(a, b), given their keys (each made from its own subject).
int CompareMesgSubjectKeys(const QString &a, const TMesgSubjectKey &keyA, const QString &b,
                           const TMesgSubjectKey &keyB);

// How many words of Key.Prefix (0, 1 or 2) order it as CompareMesgSubjectKeys does against any
// other key's that knows as many, wherever the two differ in those words: the subject's part of
// a list's sort hint.
int MesgSubjectKeyOrderWords(const TMesgSubjectKey &Key);

// The words of a list's sort hint: Prefix, then MorePrefix.
std::array<std::uint64_t, 4> MesgSubjectKeyHintWords(const TMesgSubjectKey &Key);
// How many hint words (0 or 4) order the key against another key, whose subject's lower-cased
// length differs from this one's by other than exactly one (MesgSubjectKeySpan), where no cut
// comes in, as far as both know them: every word of a C locale key with a non-empty normalised
// text. (Against a key one code unit longer or shorter only MesgSubjectKeyOrderWords count.)
int MesgSubjectKeyFarOrderWords(const TMesgSubjectKey &Key);
// The length that decides whether two keys' subjects are compared cut (they are when their spans
// differ by exactly one): the lower-cased length, 0 for a subject too short to be cut.
std::uint32_t MesgSubjectKeySpan(const TMesgSubjectKey &Key);

// Equal without case, or, both non-empty, equal after NormalizeMesgSubject.
bool SameMesgSubject(const QString &a, const QString &b);

// ---- Dates ----

enum class TDateDetails { ddDateAndTime, ddOnlyDate, ddOnlyTime };

// The date in the user's locale (short date format, long time format without the time zone);
// empty for a null date.
QString FormatMesgDate(TDateDetails details, const QDateTime &date);

// The date of a mailbox "From " line, as other mail tools read it: English day and month names,
// in UTC, "Thu Jan  1 00:00:00 2024" (day of the month two wide, year four wide). A null or
// invalid date gives the start of 1970.
QString FormatMboxDate(const QDateTime &date);

// ---- Message ids and URLs ----

// 1-based position of the last c in s; 0 when absent.
qsizetype LastCharPos(const QString &s, QChar c);

// From the last "<" to the last ">", brackets kept; empty when either is missing or the ">"
// comes first.
QString ExtractLastMessageId(const QString &value);

// The first "<" up to the next ">", brackets kept; empty when there is none.
QString ExtractFirstMessageId(const QString &value);

// Trimmed, without one leading "<" and one trailing ">" (a Content-ID as used after "cid:").
QString StripAngleBrackets(const QString &value);

// Blank, "*", "#", "%", "<" and ">" as "%XX" (for file URLs of related parts).
QString EscapeUrlChars(const QString &s);
