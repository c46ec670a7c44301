/*
 * Implements the reporter's byte-string helpers: trimming and deleting, ASCII case folding,
 * searching, replacing, number formatting, item lists and error texts. SearchCore, on explicit
 * 0-based lengths, does every substring search: SearchBuf, the Pos*Range routines, ReplaceCore and
 * ItemInList all end in it. 1-based positions are turned into 0-based indices before it, and a
 * result of -1 comes back as 0. FoldChar is the one case mapping behind every ignore-case path.
 * The decimal separator is the only shared state: a mutex-guarded function-local static that is
 * filled from the locale on first use.
 */
#include "crashreport/support/vyxStrings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <mutex>
#include <optional>

namespace vyx {

namespace {

// UnsignedToHex indexes this by a nibble (0-15), which gives lower-case digits.
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsDecDigit(char C)
{
    return C >= '0' && C <= '9';
}

bool IsHexDigit(char C)
{
    return IsDecDigit(C) || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
}

// A byte that is no hexadecimal digit yields 0, so DigitsToInt counts it as the digit 0 rather
// than stopping.
unsigned HexValue(char C)
{
    if (IsDecDigit(C))
        return unsigned(C - '0');
    if (C >= 'a' && C <= 'f')
        return unsigned(C - 'a' + 10);
    if (C >= 'A' && C <= 'F')
        return unsigned(C - 'A' + 10);
    return 0;
}

bool InSet(const TCharSet &Set, char C)
{
    // The cast maps bytes 0x80-0xFF to bits 128-255; a negative char would otherwise turn into a
    // huge bit index.
    return Set.test(static_cast<unsigned char>(C));
}

// A 1-based range (Index, Count) clipped to a string of Length bytes, as 0-based [Begin, End).
// A start before the string is taken as its first byte, the count kept.
struct TClippedRange
{
    size_t Begin = 0;
    size_t End = 0;
};

// The arithmetic is done in int64 so that Index - 1 + Count cannot overflow int, and a negative
// Count counts as 0. Example with Length 5: (2, 10) gives [1, 5); (0, 2) gives [0, 2); (9, 1)
// gives [5, 5), which is empty.
TClippedRange ClipRange(size_t Length, int Index, int Count)
{
    TClippedRange r;
    r.Begin = Index < 1 ? 0 : size_t(std::min<int64_t>(int64_t(Index) - 1, int64_t(Length)));
    r.End = size_t(std::min<int64_t>(int64_t(r.Begin) + std::max(Count, 0), int64_t(Length)));
    return r;
}

bool SameBytes(const char *A, const char *B, size_t N, bool IgnoreCase)
{
    // With IgnoreCase each byte goes through FoldChar, so only A-Z and a-z pair up and every other
    // byte must match exactly.
    if (!IgnoreCase)
        return std::memcmp(A, B, N) == 0;
    for (size_t i = 0; i < N; ++i)
        if (FoldChar(A[i]) != FoldChar(B[i]))
            return false;
    return true;
}

// The search of SearchBuf on explicit lengths (string views need not end in a null byte).
int64_t SearchCore(const char *Sub, int64_t SubLen, const char *Str, int64_t StrLen, int64_t ToIndex,
                   int64_t FromIndex, bool IgnoreCase)
{
    // A null or empty text, or a Sub longer than Str, can match nowhere.
    if (!Sub || !Str || SubLen <= 0 || StrLen <= 0 || SubLen > StrLen)
        return -1;
    // This is the last index at which all of Sub still fits: with StrLen 10 and SubLen 3 it is 7.
    const int64_t maxStart = StrLen - SubLen;
    const char first = IgnoreCase ? FoldChar(Sub[0]) : Sub[0];
    // The first byte is checked alone first, so SameBytes on the remaining SubLen - 1 bytes runs
    // only at candidate starts.
    auto matchesAt = [&](int64_t i) {
        const char c = IgnoreCase ? FoldChar(Str[i]) : Str[i];
        return c == first && SameBytes(Sub + 1, Str + i + 1, size_t(SubLen - 1), IgnoreCase);
    };
    if (FromIndex <= ToIndex) {
        // A start before the text is clipped to it, never read before it.
        FromIndex = std::max<int64_t>(FromIndex, 0);
        if (maxStart < FromIndex)
            return -1;
        // ToIndex is clipped to maxStart. FromIndex 2 and ToIndex 100 on StrLen 10, SubLen 3 try i
        // = 2..7.
        for (int64_t i = FromIndex, last = std::min(ToIndex, maxStart); i <= last; ++i)
            if (matchesAt(i))
                return i;
    } else {
        // Going backward, ToIndex is the lower bound and FromIndex is clipped down to maxStart. A
        // negative FromIndex leaves the loop empty.
        ToIndex = std::max<int64_t>(ToIndex, 0);
        if (maxStart < ToIndex)
            return -1;
        for (int64_t i = std::min(maxStart, FromIndex); i >= ToIndex; --i)
            if (matchesAt(i))
                return i;
    }
    return -1;
}

// Converts to 0-based and back again: -1 + 1 gives 0 for "not found". Example: "c" in "abcabc"
// from 6 to 1 searches backward from index 5, finds index 5 and returns 6.
int PosRange(std::string_view SubStr, std::string_view S, int FromPos, int ToPos, bool IgnoreCase)
{
    if (FromPos == 0 || ToPos == 0)
        return 0;
    return int(SearchCore(SubStr.data(), int64_t(SubStr.size()), S.data(), int64_t(S.size()),
                          int64_t(ToPos) - 1, int64_t(FromPos) - 1, IgnoreCase) +
               1);
}

// A prefix longer than S cannot match, and the check also keeps SameBytes from reading past S.
bool StartsWith(std::string_view S, std::string_view Prefix, bool IgnoreCase)
{
    if (Prefix.size() > S.size())
        return false;
    return SameBytes(S.data(), Prefix.data(), Prefix.size(), IgnoreCase);
}

std::string FoldedStr(std::string_view S)
{
    std::string folded(S);
    for (char &c : folded)
        c = FoldChar(c);
    return folded;
}

// Where an inserted New may start to match again: with a New not longer than Old at the New
// itself (text formed by New and what follows is found again), else one byte after its start.
size_t RescanOffset(std::string_view Old, std::string_view New)
{
    // Example: with Old "ba" and New "b" the offset is 0, so the inserted "b" with a following "a"
    // is found again. When New is longer than Old, start 0 is skipped in SpanningMatch anyway,
    // because all of Old would fit inside New.
    return New.size() <= Old.size() ? 0 : 1;
}

// The offset in Pending (an inserted New) at which Old begins and runs on into Rest, or npos.
// Old lies inside New nowhere (such calls are refused), so a match here always reaches Rest.
size_t SpanningMatch(std::string_view Pending, std::string_view Rest, std::string_view Old,
                     size_t FromOffset, bool IgnoreCase)
{
    // Only starts k whose tail of Pending is shorter than Old are tried, so the remainder of Old
    // has to come from Rest.
    for (size_t k = FromOffset; k < Pending.size(); ++k) {
        const size_t inPending = Pending.size() - k;
        if (inPending >= Old.size())
            continue;
        const size_t inRest = Old.size() - inPending;
        // As k grows, inRest grows too. Once it is larger than Rest, no later k can fit either.
        if (inRest > Rest.size())
            break;
        // Example: Pending "xa", Rest "b...", Old "ab" gives k = 1, one byte in Pending and one in
        // Rest.
        if (SameBytes(Pending.data() + k, Old.data(), inPending, IgnoreCase) &&
            SameBytes(Rest.data(), Old.data() + inPending, inRest, IgnoreCase))
            return k;
    }
    return std::string_view::npos;
}

bool ReplaceCore(std::string &S, std::string_view Old, std::string_view New, bool IgnoreCase,
                 bool Rescan)
{
    // An empty Old would match at every position, so it is refused.
    if (Old.empty())
        return false;
    if (Rescan && SearchCore(Old.data(), int64_t(Old.size()), New.data(), int64_t(New.size()), INT64_MAX,
                             0, IgnoreCase) >= 0)
        return false; // every rescan would find Old again in what it just inserted
    // out is reserved and filled only once a first hit exists; without a hit S is left untouched
    // and false is returned.
    std::string out;
    size_t readPos = 0;
    bool replaced = false;
    for (;;) {
        // Every search runs forward from readPos to the end of S, so replaced text already copied
        // to out is never searched again.
        const int64_t hit = SearchCore(Old.data(), int64_t(Old.size()), S.data(), int64_t(S.size()),
                                       INT64_MAX, int64_t(readPos), IgnoreCase);
        if (hit < 0)
            break;
        if (!replaced)
            out.reserve(S.size());
        replaced = true;
        // This copies the unchanged bytes between the previous match and this one.
        out.append(S, readPos, size_t(hit) - readPos);
        readPos = size_t(hit) + Old.size();
        if (Rescan) {
            // Matches that begin inside the inserted New and run on into the rest come first.
            size_t k;
            // Each spanning match consumes the part of Old that lies in Rest and keeps only New's
            // head before k. The loop then treats New as inserted again at that place. Example: S
            // "bbaa", Old "ba", New "b" gives "bb" with Rescan and "bba" without.
            while ((k = SpanningMatch(New, std::string_view(S).substr(readPos), Old, RescanOffset(Old, New),
                                      IgnoreCase)) != std::string_view::npos) {
                out.append(New.substr(0, k));
                // readPos skips the bytes of Old that were taken from Rest (Old.size() minus the
                // New.size() - k bytes that were in New).
                readPos += Old.size() - (New.size() - k);
            }
        }
        out.append(New);
    }
    if (!replaced)
        return false;
    out.append(S, readPos, std::string::npos);
    S = std::move(out);
    return true;
}

std::string UnsignedToDec(uint64_t Value)
{
    // 24 bytes hold the 20 digits of UINT64_MAX. The buffer is filled from its end, and the
    // do-while writes "0" for zero.
    char buf[24];
    char *p = buf + sizeof buf;
    do {
        *--p = char('0' + Value % 10);
        Value /= 10;
    } while (Value);
    return std::string(p, size_t(buf + sizeof buf - p));
}

std::string UnsignedToHex(uint64_t Value)
{
    // 17 bytes hold the 16 hexadecimal digits of UINT64_MAX.
    char buf[17];
    char *p = buf + sizeof buf;
    do {
        *--p = kHexDigits[Value & 15];
        Value >>= 4;
    } while (Value);
    return std::string(p, size_t(buf + sizeof buf - p));
}

std::string SignedToDec(int64_t Value)
{
    // The magnitude in unsigned arithmetic, so that the smallest value has one too.
    if (Value < 0)
        return '-' + UnsignedToDec(0 - uint64_t(Value));
    return UnsignedToDec(uint64_t(Value));
}

// Traces for 31 ("1f"): Width 8 with ' ' gives "      $1f"; Width 8 with '0' gives "$0000001f";
// Width -4 with '0' gives "$1f  ".
std::string HexPad(uint64_t Value, int Width, char Fill)
{
    const std::string digits = UnsignedToHex(Value);
    if (Width >= 0 && !IsHexDigit(Fill)) {
        std::string s = "$" + digits;
        // Fill is no digit here, so PadStrCore inserts it at index 0, before the '$'.
        PadStrCore(s, Width - int(digits.size()), true, Fill);
        return s;
    }
    // The check uses IsHexDigit because PadStr itself replaces only the decimal fills 0-9, not
    // a-f.
    if (Width < 0 && IsHexDigit(Fill))
        Fill = ' '; // digits on the right would make another number ('$1f00' for 31)
    return "$" + PadStr(digits, Width, Fill);
}

// The decimal separator: an override set by tests, else the locale's, read on first use.
struct TDecimalSeparator
{
    // Lock guards both Override and FromLocale.
    std::mutex Lock;
    // Empty means no override is set.
    std::string Override;
    // Stays empty until the first GetDecimalSeparator call without an override.
    std::optional<std::string> FromLocale;
};

TDecimalSeparator &DecimalSeparatorState()
{
    // A function-local static is built on the first call, and only once even when the first calls
    // come from several threads at the same time.
    static TDecimalSeparator state;
    return state;
}

} // namespace

TCharSet CharSetOf(std::string_view Chars)
{
    TCharSet set;
    // Duplicate bytes in Chars just set the same bit again.
    for (char c : Chars)
        set.set(static_cast<unsigned char>(c));
    return set;
}

TCharSet CharRangeSet(unsigned char From, unsigned char To)
{
    TCharSet set;
    // c is unsigned rather than unsigned char, so a To of 255 still ends the loop. From > To gives
    // an empty set.
    for (unsigned c = From; c <= To; ++c)
        set.set(c);
    return set;
}

const TCharSet &NonBlankChars()
{
    static const TCharSet set = CharRangeSet(33, 255);
    return set;
}

// ----- Trimming and deleting

void TrimStr(std::string &S)
{
    const auto inSet = [](char c) { return InSet(NonBlankChars(), c); };
    // first is the first non-blank byte; when there is none, S is all blank and is cleared.
    const auto first = std::find_if(S.begin(), S.end(), inSet);
    if (first == S.end()) {
        S.clear();
        return;
    }
    // base() of the reverse iterator points one past the last non-blank byte.
    const auto last = std::find_if(S.rbegin(), S.rend(), inSet).base();
    // The tail is erased first: erasing after first leaves first valid for the next erase.
    S.erase(last, S.end());
    S.erase(S.begin(), first);
}

std::string TrimmedStr(std::string_view S)
{
    std::string copy(S);
    TrimStr(copy);
    return copy;
}

bool DeleteCharAll(std::string &S, char C)
{
    // A one-byte set lets DeleteCharSet do the work.
    return DeleteCharSet(S, CharSetOf(std::string_view(&C, 1)));
}

bool DeleteCharSet(std::string &S, const TCharSet &Set)
{
    // remove_if moves the kept bytes to the front and returns their new end, which equals end()
    // when nothing matched.
    const auto kept = std::remove_if(S.begin(), S.end(), [&](char c) { return InSet(Set, c); });
    if (kept == S.end())
        return false;
    S.erase(kept, S.end());
    return true;
}

std::string StrWithoutRange(std::string_view S, int Index, int Count)
{
    // Deleting from a position outside the string deletes nothing.
    if (Index < 1 || size_t(Index) > S.size())
        return std::string(S);
    // Example: "abcdef" with (2, 3) gives [1, 4), so the result is "a" + "ef" = "aef".
    const TClippedRange r = ClipRange(S.size(), Index, Count);
    std::string out(S.substr(0, r.Begin));
    out.append(S.substr(r.End));
    return out;
}

void KeepStrRange(std::string &S, int Index, int Count)
{
    // Unlike StrWithoutRange, an Index below 1 keeps Count bytes from the start ("abcdef", 0, 2
    // gives "ab"), and an Index past the end gives "".
    const TClippedRange r = ClipRange(S.size(), Index, Count);
    S = S.substr(r.Begin, r.End - r.Begin);
}

std::string StrRight(std::string_view S, int N)
{
    if (N <= 0)
        return std::string();
    // An N larger than S yields the whole of S.
    return std::string(S.substr(S.size() - std::min(S.size(), size_t(N))));
}

void CollapseCharRuns(std::string &S, char C)
{
    // The separators are the control bytes 0-31, the blank and C itself.
    TCharSet separators = CharRangeSet(0, 31);
    separators.set(' ');
    separators.set(static_cast<unsigned char>(C));
    std::string out;
    out.reserve(S.size());
    size_t i = 0;
    while (i < S.size() && InSet(separators, S[i]))
        ++i;
    size_t end = S.size();
    while (end > i && InSet(separators, S[end - 1]))
        --end;
    // Trace of " a ,  b,,c " with ',': the edges are trimmed to "a ,  b,,c". At each ',' the
    // blanks already in out are popped, and the separators that follow are skipped, which gives
    // "a,b,c".
    for (; i < end; ++i) {
        if (S[i] != C) {
            out += S[i];
            continue;
        }
        while (!out.empty() && InSet(separators, out.back()))
            out.pop_back();
        out += C;
        // The skipped separators include C itself, so ",," collapses to a single C.
        while (i + 1 < end && InSet(separators, S[i + 1]))
            ++i;
    }
    S = std::move(out);
}

// ----- Case

char UpCaseChar(char C)
{
    // 32 is the distance between the ASCII lower- and upper-case letters.
    return C >= 'a' && C <= 'z' ? char(C - 32) : C;
}

std::string UpCaseStr(std::string_view S)
{
    std::string out(S);
    for (char &c : out)
        c = UpCaseChar(c);
    return out;
}

std::string LowCaseStr(std::string_view S)
{
    return FoldedStr(S);
}

char FoldChar(char C)
{
    return C >= 'A' && C <= 'Z' ? char(C + 32) : C;
}

bool SameTextFold(std::string_view A, std::string_view B)
{
    // The lengths are compared first, so SameBytes never reads past the shorter text.
    return A.size() == B.size() && SameBytes(A.data(), B.data(), A.size(), true);
}

int CompareTextFold(std::string_view A, std::string_view B)
{
    const size_t n = std::min(A.size(), B.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared as unsigned, so bytes 0x80 and above sort after ASCII. "abc" against
        // "ABD" gives 'c' - 'd' = -1, and "ab" against "ABC" gives -1 because it is shorter.
        const int a = static_cast<unsigned char>(FoldChar(A[i]));
        const int b = static_cast<unsigned char>(FoldChar(B[i]));
        if (a != b)
            return a - b;
    }
    return A.size() < B.size() ? -1 : A.size() > B.size() ? 1 : 0;
}

char SignOfBool(bool B)
{
    return B ? '+' : '-';
}

// ----- Searching

int StrLenZ(const char *P)
{
    return P ? int(std::strlen(P)) : 0;
}

int SearchBuf(const char *Sub, const char *Str, int SubLen, int ToIndex, int FromIndex, bool IgnoreCase,
              int StrLen)
{
    // A length of 0 means "measure": a null pointer measures 0, which then makes SearchCore return
    // -1.
    if (SubLen == 0)
        SubLen = StrLenZ(Sub);
    if (StrLen == 0)
        StrLen = StrLenZ(Str);
    return int(SearchCore(Sub, SubLen, Str, StrLen, ToIndex, FromIndex, IgnoreCase));
}

int StrPosRange(std::string_view SubStr, std::string_view S, int FromPos, int ToPos)
{
    return PosRange(SubStr, S, FromPos, ToPos, false);
}

int TextPosRange(std::string_view SubStr, std::string_view S, int FromPos, int ToPos)
{
    return PosRange(SubStr, S, FromPos, ToPos, true);
}

bool StrStartsWith(std::string_view S, std::string_view Prefix)
{
    return StartsWith(S, Prefix, false);
}

bool TextStartsWith(std::string_view S, std::string_view Prefix)
{
    return StartsWith(S, Prefix, true);
}

int PosOfCharSet(const TCharSet &Set, std::string_view S, int FromPos, int ToPos)
{
    const int64_t length = int64_t(S.size());
    if (length == 0)
        return 0;
    // The bounds are clipped to 1..length in the direction of travel. Example: S "a,b", Set {','},
    // from 3 to 1 checks 'b' and then finds ',' at 2.
    const int step = FromPos <= ToPos ? 1 : -1;
    int64_t from = FromPos;
    int64_t to = ToPos;
    if (step > 0) {
        from = std::max<int64_t>(from, 1);
        to = std::min(to, length);
    } else {
        from = std::min(from, length);
        to = std::max<int64_t>(to, 1);
    }
    if ((step > 0 && from > to) || (step < 0 && from < to))
        return 0; // the range lies outside S
    // The test comes before the end check, so to itself is examined. It is always reached, because
    // the order of from and to was checked above.
    for (int64_t pos = from;; pos += step) {
        if (InSet(Set, S[size_t(pos - 1)]))
            return int(pos);
        if (pos == to)
            return 0;
    }
}

// ----- Replacing

bool ReplaceStr(std::string &S, std::string_view Old, std::string_view New, bool Rescan)
{
    return ReplaceCore(S, Old, New, false, Rescan);
}

bool ReplaceText(std::string &S, std::string_view Old, std::string_view New, bool Rescan)
{
    return ReplaceCore(S, Old, New, true, Rescan);
}

// ----- Numbers to text

std::string IntToDecStr(int32_t Value)
{
    return SignedToDec(Value);
}

std::string Int64ToDecStr(int64_t Value)
{
    return SignedToDec(Value);
}

std::string CardToHexStr(uint32_t Value)
{
    return UnsignedToHex(Value);
}

std::string Int64ToHexStr(int64_t Value)
{
    // A negative value shows its two's complement: -1 gives "ffffffffffffffff".
    return UnsignedToHex(uint64_t(Value));
}

void PadStrCore(std::string &S, int Count, bool Left, char Fill)
{
    if (Count <= 0)
        return;
    if (!Left) {
        S.append(size_t(Count), Fill);
        return;
    }
    // Only a digit fill goes after the minus: "-5" with 2 zeros gives "-005", while blanks give "
    // -5".
    const size_t at = IsDecDigit(Fill) && !S.empty() && S[0] == '-' ? 1 : 0;
    S.insert(at, size_t(Count), Fill);
}

std::string PadStr(std::string_view S, int Width, char Fill)
{
    std::string out(S);
    // Width goes to int64 before llabs, so INT_MIN has a magnitude too. Example: "5" with Width 3
    // and '0' gives "005"; Width -3 gives "5  ".
    const int64_t count = std::llabs(int64_t(Width)) - int64_t(S.size());
    if (count <= 0)
        return out;
    const bool left = Width > 0;
    if (!left && IsDecDigit(Fill))
        Fill = ' '; // '5' padded with zeros on the right would read as 5000
    PadStrCore(out, int(std::min<int64_t>(count, INT32_MAX)), left, Fill);
    return out;
}

std::string IntToStrPad(int32_t Value, int Width, char Fill)
{
    return PadStr(SignedToDec(Value), Width, Fill);
}

std::string CardToStrPad(uint32_t Value, int Width, char Fill)
{
    return PadStr(UnsignedToDec(Value), Width, Fill);
}

std::string Int64ToStrPad(int64_t Value, int Width, char Fill)
{
    return PadStr(SignedToDec(Value), Width, Fill);
}

std::string IntToHexPad(int32_t Value, int Width, char Fill)
{
    // The uint32 conversion keeps negative values at 8 digits: -1 gives "$ffffffff".
    return HexPad(uint32_t(Value), Width, Fill);
}

std::string CardToHexPad(uint32_t Value, int Width, char Fill)
{
    return HexPad(Value, Width, Fill);
}

std::string Int64ToHexPad(int64_t Value, int Width, char Fill)
{
    return HexPad(uint64_t(Value), Width, Fill);
}

std::string AddrToHex(uint64_t Address, unsigned AddressBits)
{
    // 0x1000 with 64 address bits gives "0000000000001000". A value longer than the width is not
    // cut.
    return PadStr(UnsignedToHex(Address), AddressBits <= 32 ? 8 : 16, '0');
}

int32_t DigitsToInt(bool Hex, const char *P, int Len)
{
    if (!P || Len <= 0)
        return 0;
    // Example: "-1f" as hexadecimal gives -31, and "12x4" as decimal counts 'x' as 0, giving 1204.
    // A lone "-" gives 0.
    const bool negative = P[0] == '-';
    uint32_t value = 0; // unsigned: an over-long text wraps instead of overflowing
    for (int i = negative ? 1 : 0; i < Len; ++i) {
        const unsigned digit = Hex ? HexValue(P[i]) : IsDecDigit(P[i]) ? unsigned(P[i] - '0') : 0;
        value = value * (Hex ? 16u : 10u) + digit;
    }
    // 0u - value negates modulo 2^32 before the conversion to int32.
    return int32_t(negative ? 0u - value : value);
}

std::string SizeToText(int64_t Bytes)
{
    // The magnitude is taken in unsigned arithmetic, so INT64_MIN has one as well.
    const uint64_t size = Bytes < 0 ? 0 - uint64_t(Bytes) : uint64_t(Bytes);
    constexpr uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
    if (size < kKB)
        return UnsignedToDec(size) + " Bytes";
    uint64_t scaled;
    const char *unit;
    if (size < kMB) {
        scaled = size * 100 / kKB;
        unit = " KB";
    } else if (size < kGB) {
        // Dividing before multiplying by 100 keeps the product within 64 bits. 1536 Bytes gives
        // 150, shown as "1,50 KB" with ','. 1572864 gives 1536 * 100 / 1024 = 150, shown as "1,50
        // MB".
        scaled = size / kKB * 100 / kKB;
        unit = " MB";
    } else {
        scaled = size / kKB / kKB * 100 / kKB;
        unit = " GB";
    }
    std::string digits = UnsignedToDec(scaled); // at least 100, so three digits or more
    // The separator goes two digits from the right: "150" becomes "1" + separator + "50".
    digits.insert(digits.size() - 2, GetDecimalSeparator());
    return digits + unit;
}

std::string GetDecimalSeparator()
{
    TDecimalSeparator &state = DecimalSeparatorState();
    std::lock_guard<std::mutex> guard(state.Lock);
    if (!state.Override.empty())
        return state.Override;
    if (!state.FromLocale) {
        // The locale's separator is read once, under the lock, and copied into a string. A later
        // locale change is not seen, and an empty or null answer falls back to ",".
        const char *radix = nl_langinfo(RADIXCHAR);
        state.FromLocale = radix && *radix ? std::string(radix) : std::string(",");
    }
    return *state.FromLocale;
}

void SetDecimalSeparatorForTest(std::string Separator)
{
    TDecimalSeparator &state = DecimalSeparatorState();
    std::lock_guard<std::mutex> guard(state.Lock);
    // An empty Separator clears the override, so the cached locale value applies again.
    state.Override = std::move(Separator);
}

// ----- Item lists

int CountItems(std::string_view S, char Sep)
{
    if (S.empty())
        return 0;
    // Every separator starts one more item: "a,,b" counts 3 and "," counts 2.
    return int(std::count(S.begin(), S.end(), Sep)) + 1;
}

std::string GetItem(std::string_view S, int Index, char Sep)
{
    if (Index <= 0)
        return std::string();
    size_t start = 0;
    // Skips Index - 1 separators. "a,b,c" with Index 2 starts at 2, ends at 3 and gives "b"; Index
    // 4 gives "".
    for (int i = 1; i < Index; ++i) {
        const size_t sep = S.find(Sep, start);
        if (sep == std::string_view::npos)
            return std::string();
        start = sep + 1;
    }
    const size_t end = S.find(Sep, start); // the last item runs to the end of S
    return std::string(S.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

namespace {

bool ItemInList(std::string_view List, std::string_view Item, char Sep, bool IgnoreCase)
{
    if (Item.empty())
        return false;
    int64_t from = 0;
    for (;;) {
        const int64_t at = SearchCore(Item.data(), int64_t(Item.size()), List.data(), int64_t(List.size()),
                                      INT64_MAX, from, IgnoreCase);
        if (at < 0)
            return false;
        const size_t end = size_t(at) + Item.size();
        // A hit counts only when Sep or the edge of List bounds it on both sides. Example: "b" in
        // "ab,b" is rejected at 1 (after 'a'), then the search restarts at 3 and accepts that hit.
        const bool startsItem = at == 0 || List[size_t(at) - 1] == Sep;
        const bool endsItem = end == List.size() || List[end] == Sep;
        if (startsItem && endsItem)
            return true;
        // The next search starts past this occurrence and the byte after it.
        from = at + int64_t(Item.size()) + 1;
    }
}

} // namespace

bool IsItemInList(std::string_view List, std::string_view Item, char Sep)
{
    return ItemInList(List, Item, Sep, false);
}

bool IsItemInListText(std::string_view List, std::string_view Item, char Sep)
{
    return ItemInList(List, Item, Sep, true);
}

// ----- Other

std::string ErrorCodeToStr(uint32_t Code)
{
    // 87 is what the code analysis reports for an address outside committed memory; as an errno
    // it would read as an unrelated text.
    if (Code == 87)
        return "The parameter is incorrect.";
    const int number = int(Code);
    // Numbers above INT32_MAX would turn negative as int. strerrorname_np returns null for numbers
    // that glibc does not know, which gives for example "Unknown error $c8" for 200.
    if (Code > uint32_t(INT32_MAX) || !strerrorname_np(number))
        return "Unknown error " + CardToHexPad(Code, 1, '0');
    char buf[256];
    // This is the GNU strerror_r, which returns the text pointer, possibly into buf or not. The
    // text is copied into a string at once.
    std::string text = strerror_r(number, buf, sizeof buf);
    // CR becomes a blank and LF is dropped, so the text stays on one line.
    std::replace(text.begin(), text.end(), '\r', ' ');
    DeleteCharAll(text, '\n');
    return text;
}

} // namespace vyx
