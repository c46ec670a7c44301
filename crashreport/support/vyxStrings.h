#pragma once
// String, number and item-list helpers of the crash reporter, which uses no Qt.
//
// Strings are UTF-8 std::string. Case-insensitive comparison folds the ASCII letters A-Z only:
// a byte of 0x80 or above never changes, so a UTF-8 sequence is compared as it stands ('Ä' and
// 'ä' differ, and no multi-byte character is ever cut or altered).
//
// Positions are 1-based, as in the reporter's texts and lists, unless a routine says otherwise
// (SearchBuf works on 0-based indices). A position or count outside the string is clipped to it,
// never read beyond it.

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

// A set of byte values (bit N = byte N).
using TCharSet = std::bitset<256>;

// The set of the bytes in Chars.
TCharSet CharSetOf(std::string_view Chars);
// The set of the bytes From..To, both included.
TCharSet CharRangeSet(unsigned char From, unsigned char To);
// Bytes 33-255: everything but the blank and the control characters.
const TCharSet &NonBlankChars();

// ----- Trimming and deleting

// Cuts S to the range from its first to its last non-blank byte ('' when there is none).
void TrimStr(std::string &S);
std::string TrimmedStr(std::string_view S);
// Removes every C; true when anything was removed.
bool DeleteCharAll(std::string &S, char C);
// Removes every byte in Set; true when anything was removed.
bool DeleteCharSet(std::string &S, const TCharSet &Set);
// S without Count bytes from Index.
std::string StrWithoutRange(std::string_view S, int Index, int Count);
// S := Count bytes of S from Index.
void KeepStrRange(std::string &S, int Index, int Count);
// The last N bytes of S.
std::string StrRight(std::string_view S, int N);
// Trims S of C, blanks and control characters, and deletes the runs of those around every C,
// so that ' a ,  b,,c ' with ',' becomes 'a,b,c'. Blanks that touch no C stay ('a b').
void CollapseCharRuns(std::string &S, char C);

// ----- Case (ASCII letters only)

char UpCaseChar(char C);
std::string UpCaseStr(std::string_view S);
std::string LowCaseStr(std::string_view S);
// The folded (lower-case) form of C, through which every case-insensitive comparison goes.
char FoldChar(char C);
bool SameTextFold(std::string_view A, std::string_view B);
// <0, 0 or >0 as A sorts before, with or after B, ignoring case.
int CompareTextFold(std::string_view A, std::string_view B);
// '+' for true, '-' for false.
char SignOfBool(bool B);

// ----- Searching

// Length of a null-terminated text (0 for null).
int StrLenZ(const char *P);
// Searches Sub in Str and returns the 0-based index of the match, or -1. A length of 0 measures
// the null-terminated text. Searches forward from FromIndex to ToIndex when FromIndex <= ToIndex,
// else backward from FromIndex down to ToIndex; the first match in that order wins.
int SearchBuf(const char *Sub, const char *Str, int SubLen, int ToIndex, int FromIndex,
              bool IgnoreCase, int StrLen);
// 1-based position of SubStr in S between FromPos and ToPos (backward when FromPos > ToPos),
// 0 when not found or when FromPos or ToPos is 0. (1, INT_MAX) searches all of S.
int StrPosRange(std::string_view SubStr, std::string_view S, int FromPos, int ToPos);
int TextPosRange(std::string_view SubStr, std::string_view S, int FromPos, int ToPos);
bool StrStartsWith(std::string_view S, std::string_view Prefix);
bool TextStartsWith(std::string_view S, std::string_view Prefix);
// 1-based position of the first byte of S in Set, from FromPos towards ToPos (backward when
// FromPos > ToPos); 0 when there is none.
int PosOfCharSet(const TCharSet &Set, std::string_view S, int FromPos, int ToPos);

// ----- Replacing

// Replaces every Old in S by New; true when anything was replaced. With Rescan, text formed by
// an inserted New and what follows it is searched again. A Rescan call whose New itself holds
// Old would never end: it is refused (false, S unchanged).
bool ReplaceStr(std::string &S, std::string_view Old, std::string_view New, bool Rescan);
// The same ignoring case (placeholders such as "%appname%" in the report's texts).
bool ReplaceText(std::string &S, std::string_view Old, std::string_view New, bool Rescan);

// ----- Numbers to text (hexadecimal digits in lower case)

std::string IntToDecStr(int32_t Value);
std::string Int64ToDecStr(int64_t Value);
// Hexadecimal digits without leading zeros ("0" for zero).
std::string CardToHexStr(uint32_t Value);
std::string Int64ToHexStr(int64_t Value);
// Puts Count copies of Fill on the left or the right of S. A "-" in front stays in front when
// the left fill is a digit ('-5' -> '-005').
void PadStrCore(std::string &S, int Count, bool Left, char Fill);
// Pads S to abs(Width): on the left (right-aligned) when Width > 0, on the right when Width < 0.
// Right padding never uses a digit (it would change the number): it pads with blanks then.
std::string PadStr(std::string_view S, int Width, char Fill);
std::string IntToStrPad(int32_t Value, int Width, char Fill);
std::string CardToStrPad(uint32_t Value, int Width, char Fill);
std::string Int64ToStrPad(int64_t Value, int Width, char Fill);
// "$" + hexadecimal digits, Width counting the characters after the "$". A fill that is no
// hexadecimal digit goes before the "$" ('      $1f'); a digit fill pads the digits
// ('$0000001f'). Right padding (Width < 0) pads with blanks ('$1f  '). Negative values show
// their two's complement.
std::string IntToHexPad(int32_t Value, int Width, char Fill);
std::string CardToHexPad(uint32_t Value, int Width, char Fill);
std::string Int64ToHexPad(int64_t Value, int Width, char Fill);
// Hexadecimal digits of an address, zero-padded to the width of its address size: 8 digits for
// 32-bit code, 16 for 64-bit (AddressBits of the memory view).
std::string AddrToHex(uint64_t Address, unsigned AddressBits);
// Converts Len bytes at P as hexadecimal (Hex) or decimal digits; a leading "-" negates. Bytes
// that are no digit of the base count as 0 (no validation); null P gives 0. Wraps modulo 2^32.
int32_t DigitsToInt(bool Hex, const char *P, int Len);
// '1023 Bytes', '1,50 KB', '1,00 MB', '2,00 GB' (truncated to two decimals, the locale's
// decimal separator); a negative size shows its absolute value.
std::string SizeToText(int64_t Bytes);
// The locale's decimal separator (LC_NUMERIC), read once, whole (it may be more than one byte).
std::string GetDecimalSeparator();
// For tests: use Separator from now on; an empty one goes back to the locale's.
void SetDecimalSeparatorForTest(std::string Separator);

// ----- Item lists (one separator byte, items compared whole)

// 0 for '', else the number of separators + 1.
int CountItems(std::string_view S, char Sep);
// The Index-th item (1-based); '' when there is none.
std::string GetItem(std::string_view S, int Index, char Sep);
// True when Item is a whole item of List.
bool IsItemInList(std::string_view List, std::string_view Item, char Sep);
bool IsItemInListText(std::string_view List, std::string_view Item, char Sep);

// ----- Other

// The text of a system error number (errno). 87 is the code analysis's "no such code address"
// (it reads "The parameter is incorrect."); unknown numbers give "Unknown error $<hex>".
std::string ErrorCodeToStr(uint32_t Code);

} // namespace vyx
