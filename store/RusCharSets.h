#pragma once
// Repair of Russian text sent in the wrong Cyrillic code page: text in windows-1251 that was
// really KOI8-R (or the other way round) is recognised by the frequencies of its letters and
// mapped to the code page that reads best.
#include <QByteArray>

// Score of windows-1251 text: the distance of its letter frequencies from those of Russian
// text (0 for text without bytes above 127). Lower is more Russian.
double RussianTextScore(const QByteArray &text);

// 0.5 when the upper-cased windows-1251 text holds one of the marker words, else 0.
double RussianMarkerBonus(const QByteArray &text);

// Which reading of windows-1251 text is Russian: the text itself, the text taken as KOI8-R
// (rrFromKoi8R: KOI8-R bytes that were read as windows-1251), or the text taken back to
// KOI8-R (rrToKoi8R: windows-1251 bytes that were read as KOI8-R).
enum class TRussianRepair { rrKeep, rrFromKoi8R, rrToKoi8R };
TRussianRepair ChooseRussianRepair(const QByteArray &text);
QByteArray ApplyRussianRepair(const QByteArray &text, TRussianRepair how);

// windows-1251 text, mapped to whichever of itself, its KOI8-R reading and its windows-1251
// reading as KOI8-R scores best. Text without bytes above 127 is returned unchanged.
QByteArray RepairRussianText(const QByteArray &text);

// The two byte mappings, each for one byte (bytes below 128 are kept).
unsigned char Koi8RToCp1251(unsigned char c);
unsigned char Cp1251ToKoi8R(unsigned char c);
