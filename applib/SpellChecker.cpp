/*
 * Checks words against a sorted main word list, a user list and an in-memory ignore list, and
 * walks a rich-text document word by word, asking hooks what to do. TDictStrings keeps each list
 * sorted by DictWordLess, with an index of first-letter runs: lookups binary-search the list, and
 * suggestions scan only the words of one letter. TSpellChecker first cuts a raw token down to its
 * checkable part with FilterSpellWord. It then looks that part up in several case forms, and
 * through contraction stems and hyphen parts. TRichSpellChecker reads a plain-text copy of the
 * document, takes it again after every edit, and for each token runs the repeated-word,
 * unknown-word and doubled-space steps in that order, changing the document by the answers.
 */
#include "applib/SpellChecker.h"

#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "applib/WRichEdit.h"
#include "applib/WordList.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <array>
#include <string_view>

// ---------------------------------------------------------------------------------------------
// Soundex

QString Soundex(const QString &Word, int Length)
{
    // Digit of each letter A..Z; '0' for the vowels and Y, which separate equal digits, '-' for
    // H and W, which do not.
    static constexpr char kCodes[] = "0123012-02245501262301-202";
    static_assert(sizeof kCodes == 26 + 1);
    // A Length below 1 becomes 1, so the code always holds at least the first letter.
    Length = std::max(Length, 1);
    QString code;
    char last = 0;
    for (QChar ch : Word) {
        // Only ASCII letters count; lower case is raised by subtracting 32, the distance from 'a'
        // to 'A'.
        char16_t u = ch.unicode();
        if (u >= u'a' && u <= u'z')
            u = char16_t(u - 32);
        if (u < u'A' || u > u'Z')
            continue;
        const char digit = kCodes[u - u'A'];
        // The first letter is kept as a letter, not a digit, but its digit still becomes last, so
        // a following consonant with the same digit adds nothing.
        if (code.isEmpty()) {
            code += QChar(u);
            last = digit;
            continue;
        }
        if (digit == '-')
            continue;
        if (digit != '0' && digit != last) {
            code += QLatin1Char(digit);
            // Once Length characters are reached the rest of the word is not read.
            if (code.size() == Length)
                break;
        }
        last = digit;
    }
    // A word with no letter A-Z returns the empty code, not a padded one.
    if (code.isEmpty())
        return code;
    // Lee has only vowels after L and becomes L000 at Length 4. left(Length) matters at Length 1:
    // the size test runs only after a digit is added, so the code can grow past one character.
    while (code.size() < Length)
        code += u'0';
    return code.left(Length);
}

// ---------------------------------------------------------------------------------------------
// TDictStrings

void TDictStrings::Clear()
{
    FWords.clear();
    FLetterIndex.clear();
}

void TDictStrings::Assign(std::vector<QString> Words)
{
    // Words is taken by value and moved in, so a caller passing an rvalue hands over its storage.
    FWords = std::move(Words);
    // A list made by the build step is in order already: checking that costs one pass.
    if (!std::is_sorted(FWords.begin(), FWords.end(), DictWordLess))
        std::sort(FWords.begin(), FWords.end(), DictWordLess);
    // unique drops only neighbouring entries equal by ==, which works because the sort put equal
    // strings together.
    FWords.erase(std::unique(FWords.begin(), FWords.end()), FWords.end());
    // The index holds positions into FWords, so it is rebuilt after every change.
    BuildLetterIndex();
}

bool TDictStrings::Insert(const QString &Word)
{
    // lower_bound on the DictWordLess order gives both the place to insert and, when Word is
    // present, its position.
    const auto at = std::lower_bound(FWords.begin(), FWords.end(), Word, DictWordLess);
    if (at != FWords.end() && *at == Word)
        return false;
    // Inserting there keeps the list sorted, which Contains and the letter index rely on; each
    // insert shifts later words and rebuilds the whole index.
    FWords.insert(at, Word);
    BuildLetterIndex();
    return true;
}

bool TDictStrings::Contains(const QString &Word) const
{
    // Binary search needs the list sorted by DictWordLess, as Assign and Insert keep it.
    return std::binary_search(FWords.begin(), FWords.end(), Word, DictWordLess);
}

void TDictStrings::LoadFromFile(const QString &FileName)
{
    TFileStream file(FileName, TFileStream::fmOpenRead);
    // The whole file is read at once and decoded as UTF-8.
    QByteArray bytes(file.Size(), Qt::Uninitialized);
    file.ReadBuffer(bytes.data(), bytes.size());
    const QString text = QString::fromUtf8(bytes);
    std::vector<QString> words;
    words.reserve(110000);
    for (QStringView line : QStringView(text).split(u'\n')) {
        // Trimming also removes a \r, so lines ending in \r\n give the same words; blank lines are
        // skipped.
        line = line.trimmed();
        if (!line.isEmpty())
            words.push_back(line.toString());
    }
    // Assign sorts and drops duplicates, so the file need not be in order.
    Assign(std::move(words));
}

void TDictStrings::BuildLetterIndex()
{
    FLetterIndex.clear();
    QChar previous;
    // One entry per run of equal DictWordLetter: with words 0 and 1 under one letter and word 2
    // under the next, the entries are (first letter, 0) and (next letter, 2).
    for (int i = 0; i < Count(); ++i) {
        const QChar letter = DictWordLetter(FWords[size_t(i)]);
        if (i == 0 || letter != previous)
            FLetterIndex.emplace_back(letter, i);
        previous = letter;
    }
}

bool TDictStrings::LetterRange(QChar Letter, int &First, int &Last) const
{
    // Letter is raised to upper case before the compare, so it matches only entries whose letter
    // is upper case.
    Letter = Letter.toUpper();
    for (size_t i = 0; i < FLetterIndex.size(); ++i) {
        if (FLetterIndex[i].first != Letter)
            continue;
        First = FLetterIndex[i].second;
        // A range ends one before the next letter's first index, or at the last word: with entries
        // at 0 and 2 in a list of 5, the ranges are 0..1 and 2..4.
        Last = i + 1 < FLetterIndex.size() ? FLetterIndex[i + 1].second - 1 : Count() - 1;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Filtering

namespace {

// While an opening bracket stands before a closing one, both go.
void removeBracketPairs(QString &S, QChar Open, QChar Close)
{
    // Each pass pairs the first opening bracket with the first closing one after it: "word(s)"
    // becomes "words", and in "(a)b)" the last bracket stays.
    for (;;) {
        const qsizetype open = S.indexOf(Open);
        if (open < 0)
            return;
        const qsizetype close = S.indexOf(Close, open + 1);
        if (close < 0)
            return;
        // The closing bracket goes first because it lies after the opening one, so the index open
        // is still right.
        S.remove(close, 1);
        S.remove(open, 1);
    }
}

bool isSeparator(QChar C)
{
    static constexpr std::string_view kSeparators = ":;()-_=+=\\|/.,~`[]{}\"'!?<>";
    const char16_t u = C.unicode();
    // Code points up to 32 (space and control characters) are separators; no character beyond
    // ASCII is.
    return u <= 32 || (u < 128 && kSeparators.find(char(u)) != std::string_view::npos);
}

QString trimSeparators(const QString &S)
{
    qsizetype last = S.size();
    // The end is trimmed first and then bounds the start, so text made only of separators gives an
    // empty string; "(hello)," gives hello.
    while (last > 0 && isSeparator(S[last - 1]))
        --last;
    qsizetype first = 0;
    while (first < last && isSeparator(S[first]))
        ++first;
    return S.mid(first, last - first);
}

bool isInternetAddress(const QString &S)
{
    if (S.contains(u'@') && S.contains(u'.'))
        return true;
    for (const char *marker : {"mailto:", "www.", "http://", "https://", "ftp.", "ftp://", "file://"}) {
        if (S.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// A network path (\\server\share), a drive path (C:\x) or an absolute or home path of this
// system (/usr/bin, ~/notes). Quotes and brackets before it do not count.
bool isFilePath(const QString &Word)
{
    qsizetype i = 0;
    // Leading quotes and brackets are skipped: "(C:\temp" is tested as C:\temp.
    while (i < Word.size() && QStringLiteral("\"'`<([{").contains(Word[i]))
        ++i;
    const QStringView s = QStringView(Word).mid(i);
    if (s.startsWith(u"\\\\"))
        return true;
    // A drive path needs a letter, a colon and a slash of either kind: C:/x and C:\x count, C:
    // alone does not.
    if (s.size() >= 3 && s[0].isLetter() && s[1] == u':' && (s[2] == u'\\' || s[2] == u'/'))
        return true;
    QStringView rest;
    if (s.startsWith(u'/'))
        rest = s.mid(1);
    else if (s.startsWith(u"~/"))
        rest = s.mid(2);
    else
        return false;
    // After / or ~/ a letter or digit must follow somewhere, so a lone / or // is no path; and/or
    // fails because it does not start with /.
    return std::any_of(rest.begin(), rest.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// A number, an ordinal (21st) or a small Roman numeral.
bool isNumber(const QString &S)
{
    // The system locale's decimal point is read once, on the first call.
    static const QChar decimalPoint = QLocale::system().decimalPoint().at(0);
    QString rest;
    bool digits = false;
    // Digits, minus signs, points and the locale's decimal point are dropped; what is left
    // decides.
    for (QChar c : S) {
        if (c >= u'0' && c <= u'9') {
            digits = true;
            continue;
        }
        if (c == u'-' || c == u'.' || c == decimalPoint)
            continue;
        rest += c;
    }
    rest = rest.toLower();
    // Nothing left (3.14, -2) means a number.
    if (rest.isEmpty())
        return true;
    // An ordinal needs at least one digit: 21st passes, st alone does not.
    if (digits && (rest == u"st" || rest == u"nd" || rest == u"rd" || rest == u"th"))
        return true;
    static const QStringList kRoman = {QStringLiteral("II"),  QStringLiteral("III"),  QStringLiteral("IV"),
                                       QStringLiteral("V"),   QStringLiteral("VI"),   QStringLiteral("VII"),
                                       QStringLiteral("VIII"), QStringLiteral("IX"), QStringLiteral("X"),
                                       QStringLiteral("XI")};
    return kRoman.contains(rest.toUpper());
}

// Optimal string alignment distance (a swap of two neighbours counts as one edit).
int editDistance(const QString &A, const QString &B)
{
    const qsizetype n = A.size(), m = B.size();
    // Three rows suffice: the current one, the previous one and the one before it, which the swap
    // case reads.
    std::vector<int> prev2(size_t(m + 1)), prev(size_t(m + 1)), row(size_t(m + 1));
    for (qsizetype j = 0; j <= m; ++j)
        prev[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= n; ++i) {
        row[0] = int(i);
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = A[i - 1] == B[j - 1] ? 0 : 1;
            int d = std::min({prev[size_t(j)] + 1, row[size_t(j - 1)] + 1, prev[size_t(j - 1)] + cost});
            // Two neighbours in swapped order cost one: "teh" against "the" gives 1, not 2.
            if (i > 1 && j > 1 && A[i - 1] == B[j - 2] && A[i - 2] == B[j - 1])
                d = std::min(d, prev2[size_t(j - 2)] + 1);
            row[size_t(j)] = d;
        }
        // The rows rotate so prev holds the row just filled; row then holds old values, which the
        // next pass overwrites from index 0.
        std::swap(prev2, prev);
        std::swap(prev, row);
    }
    // With A empty the loop never runs and the result is the size of B.
    return prev[size_t(m)];
}

// How many letters the two words do not share, counted with their repetitions.
int lettersApart(const QString &A, const QString &B)
{
    QString a = A, b = B;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    QString common;
    // set_intersection on sorted strings keeps each shared letter as often as both have it: "cat"
    // and "cart" share c, a, t, giving 3 + 4 - 6 = 1.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    return int(a.size() + b.size() - 2 * common.size());
}

bool isCapitalised(const QString &S)
{
    // Paris is capitalised; PARIS and McDonald are not, since the rest must equal its own lower
    // case.
    return !S.isEmpty() && S[0].isUpper() && S.mid(1) == S.mid(1).toLower();
}

} // namespace

TSpellChecker::TSpellChecker(QObject *Parent) : QObject(Parent)
{
}

QString TSpellChecker::FilterSpellWord(const QString &Word) const
{
    QString result = Word;
    // Bracket pairs go wherever they stand in the token, inside as well as at the ends.
    if (IgnoreBrackets) {
        removeBracketPairs(result, u'{', u'}');
        removeBracketPairs(result, u'(', u')');
        removeBracketPairs(result, u'[', u']');
    }
    // Addresses and paths are told by their first characters (\\, /, ~/), which trimming takes.
    if (IgnoreInternet && isInternetAddress(result))
        return QString();
    if (IgnoreFiles && isFilePath(result))
        return QString();
    result = trimSeparators(result);
    if (result.isEmpty())
        return result;
    // The number and capitals tests run on the trimmed text, so "(42)," is skipped as a number.
    if (IgnoreNumbers && isNumber(result))
        return QString();
    // "NASA." is skipped here, and "4WD" too, since it is all capitals.
    if (IgnoreAllUpperCase && result == result.toUpper())
        return QString();
    // Nothing to spell without a letter ("&", "+/-").
    if (std::none_of(result.begin(), result.end(), [](QChar c) { return c.isLetter(); }))
        return QString();
    return result;
}

bool TSpellChecker::CheckWord(const QString &Word, QString &Filtered) const
{
    // The word is trimmed before filtering; an empty filtered part counts as correct, as there is
    // nothing to spell.
    Filtered = FilterSpellWord(Word.trimmed());
    return Filtered.isEmpty() || InWordLists(Filtered);
}

bool TSpellChecker::InWordListsAnyCase(const QString &Word) const
{
    const auto known = [this](const QString &W) {
        // Ignored words first, then the user's list, then the main list.
        return IsIgnored(W) || FUserWords.Contains(W) || FDictionary.Contains(W);
    };
    if (known(Word))
        return true;
    // A word at the start of a sentence, or in capitals, is spelled as the list spells it in
    // lower case; one in capitals may also be a name ("PARIS").
    const QString lower = Word.toLower();
    const bool upper = Word == Word.toUpper();
    // lower != Word keeps a word already in lower case from being looked up twice; "The" is looked
    // up again as "the".
    if ((upper || isCapitalised(Word)) && lower != Word && known(lower))
        return true;
    // "PARIS" is looked up as "Paris"; a single letter has no rest to lower.
    return upper && Word.size() > 1 && known(Word.left(1) + lower.mid(1));
}

bool TSpellChecker::InWordLists(const QString &Word) const
{
    if (InWordListsAnyCase(Word))
        return true;
    // The word list holds no contractions: "isn't", "we'll", "John's" are read by their stem.
    const qsizetype apostrophe = std::max(Word.lastIndexOf(u'\''), Word.lastIndexOf(QChar(0x2019)));
    if (apostrophe > 0) {
        const QString stem = Word.left(apostrophe);
        const QString tail = Word.mid(apostrophe + 1).toLower();
        static const QStringList kTails = {QStringLiteral("s"),  QStringLiteral("d"),  QStringLiteral("ll"),
                                           QStringLiteral("re"), QStringLiteral("ve"), QStringLiteral("m")};
        // A known tail is stripped: "we'll" is read as "we", "John's" as "John". With no tail, a
        // stem ending in s stands, as in James’ with U+2019; a plain final apostrophe is already
        // trimmed by FilterSpellWord.
        if (kTails.contains(tail) || (tail.isEmpty() && stem.endsWith(u's')))
            return InWordLists(stem);
        // "isn't" tries "isn" and then "is"; "can't" tries "can" first.
        if (tail == u"t" && stem.endsWith(u'n', Qt::CaseInsensitive))
            return InWordLists(stem) || InWordLists(stem.chopped(1));
        // A word with any other tail is unknown, and its hyphens are not tried.
        return false;
    }
    // Nor compounds of known words ("well-known").
    if (Word.contains(u'-')) {
        // Each part goes through CheckWord and is filtered first, so a number part passes when
        // IgnoreNumbers is on; empty parts from doubled or outer hyphens are dropped.
        const QStringList parts = Word.split(u'-', Qt::SkipEmptyParts);
        return !parts.isEmpty() && std::all_of(parts.begin(), parts.end(), [this](const QString &Part) {
            QString filtered;
            return CheckWord(Part, filtered);
        });
    }
    return false;
}

QString TSpellChecker::MatchWordCase(const QString &Word, const QString &Suggestion)
{
    // Case is only ever raised: a suggestion keeps the capitals of its own spelling (a name
    // offered for a word typed in lower case stays a name).
    if (Word == Word.toLower())
        return Suggestion;
    // All-capital words take the suggestion in capitals: "TEH" gives "THE".
    if (Word == Word.toUpper())
        return Suggestion.toUpper();
    QString result = Suggestion;
    for (qsizetype i = 0; i < result.size() && i < Word.size(); ++i) {
        // Only the suggestion's first letter and letters after a space are raised, each copying
        // Word at the same index: "Teh" with "the" gives "The".
        if ((i == 0 || result[i - 1] == u' ') && Word[i].isUpper())
            result[i] = result[i].toUpper();
    }
    return result;
}

QStringList TSpellChecker::GetSpellSuggestions(const QString &Word) const
{
    const QString word = Word.trimmed();
    int first = 0, last = -1;
    // The word's first letter picks the range to scan; a word whose letter has no range gets no
    // suggestions, not even from the user's list.
    if (word.isEmpty() || !FDictionary.LetterRange(DictWordLetter(word), first, last))
        return {};
    const QString code = Soundex(word, SoundexLength);
    const QString lower = word.toLower();
    QStringList front;
    std::vector<std::pair<std::pair<int, int>, QString>> sounding;
    // A word with the same code is ranked by edit distance, then by letters apart. Otherwise it
    // goes to front when the typed word starts with it and it has four letters or more ("thisweek"
    // offers "this"), or when the typed word minus its first letter equals it ("ffrom" offers
    // "from"); prepending reverses their list order.
    for (int i = first; i <= last; ++i) {
        const QString &d = FDictionary[i];
        // Each word of the range is coded again on every call.
        if (Soundex(d, SoundexLength) == code)
            sounding.push_back({{editDistance(lower, d.toLower()), lettersApart(lower, d.toLower())}, d});
        else if ((d.size() >= 4 && word.startsWith(d, Qt::CaseInsensitive))
                 || QStringView(word).mid(1).compare(d, Qt::CaseInsensitive) == 0)
            front.prepend(d);
    }
    // The closest spelling first, so the first suggestion is the likeliest replacement; among
    // equally close ones, those with the word's own letters (typed in another order).
    std::stable_sort(sounding.begin(), sounding.end(),
                     [](const auto &A, const auto &B) { return A.first < B.first; });
    // front words lead the list, ahead of every sounding word whatever its distance.
    QStringList found = front;
    for (const auto &s : sounding)
        found.append(s.second);
    // User words come last, in the user list's order and unranked.
    if (!MainDicOnly) {
        const QChar letter = DictWordLetter(word);
        for (const QString &u : FUserWords.Words()) {
            if (DictWordLetter(u) == letter && Soundex(u, SoundexLength) == code)
                found.append(u);
        }
    }
    QStringList result;
    // Case matching can make two entries equal (paris and Paris both give PARIS for a word in
    // capitals), so only the first is kept.
    for (const QString &f : found) {
        const QString s = MatchWordCase(word, f);
        if (!result.contains(s))
            result.append(s);
    }
    return result;
}

void TSpellChecker::IgnoreAll(const QString &Word)
{
    // Stored in upper case, so IsIgnored finds the word in any case; the set lives only in memory.
    FIgnoreList.insert(Word.toUpper());
}

bool TSpellChecker::IsIgnored(const QString &Word) const
{
    // The empty test spares the upper-casing on every lookup while nothing is ignored.
    return !FIgnoreList.isEmpty() && FIgnoreList.contains(Word.toUpper());
}

void TSpellChecker::AddUserWord(const QString &Word)
{
    const QString word = Word.trimmed();
    // Nothing is written for an empty word, a word already in the list, or a list without a file.
    if (word.isEmpty() || !FUserWords.Insert(word) || FUserDictionaryFile.isEmpty())
        return;
    // The whole list is written, sorted, one word a line with a final newline, the form
    // LoadFromFile reads.
    QStringList lines;
    for (const QString &w : FUserWords.Words())
        lines.append(w);
    // Through a temporary file: a failed save leaves the list on disk as it was.
    QSaveFile file(FUserDictionaryFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write((lines.join(u'\n') + u'\n').toUtf8());
        if (file.commit())
            return;
    }
    // Reached when opening or committing failed, and errorString tells which; the word stays in
    // FUserWords in memory.
    ShowErrorBox(LangFormat(QStringLiteral("SpellChecker"), QStringLiteral("UserListNotSaved"),
                            {word, FUserDictionaryFile, file.errorString()}));
}

void TSpellChecker::SetDictionaryFile(const QString &Name)
{
    // A name equal to the current one, or a file that does not exist, changes nothing.
    if (Name == FDictionaryFile || !QFileInfo::exists(Name))
        return;
    // The list is loaded into a local first, so a load that throws leaves FDictionary and
    // FDictionaryFile as they were.
    TDictStrings list;
    list.LoadFromFile(Name);
    FDictionary = std::move(list);
    FDictionaryFile = Name;
}

void TSpellChecker::SetUserDictionaryFile(const QString &Name)
{
    if (Name == FUserDictionaryFile)
        return;
    // The name is kept even when the file does not exist yet, so the next AddUserWord creates it.
    FUserDictionaryFile = Name;
    if (QFileInfo::exists(Name)) {
        TDictStrings list;
        list.LoadFromFile(Name);
        // Words added before (and perhaps not saved) stay known.
        for (const QString &w : FUserWords.Words())
            list.Insert(w);
        FUserWords = std::move(list);
    }
}

// ---------------------------------------------------------------------------------------------
// TRichSpellChecker

namespace {

// Words run between these: spaces, control characters and line breaks.
bool isBlank(QChar C)
{
    // Code points up to 32 cover space, tab and line feed; the two Unicode separators also end a
    // word.
    return C.unicode() <= 32 || C == QChar::ParagraphSeparator || C == QChar::LineSeparator;
}

void replaceRange(QTextDocument *Doc, int Start, int End, const QString &Text)
{
    // Setting Start, then moving to End with KeepAnchor, selects Start..End; insertText replaces
    // the selection, so an empty Text deletes it.
    QTextCursor c(Doc);
    c.setPosition(Start);
    c.setPosition(End, QTextCursor::KeepAnchor);
    c.insertText(Text);
}

} // namespace

int TRichSpellChecker::DoUnknownWord(const QString &Word, QString &Replacement)
{
    // Each hook answers scStop when no handler is set, so a walk without handlers stops at its
    // first finding.
    return OnUnknownWord ? OnUnknownWord(Word, Replacement) : scStop;
}

int TRichSpellChecker::DoDuplicateWord(const QString &Word)
{
    return OnDuplicateWord ? OnDuplicateWord(Word) : scStop;
}

int TRichSpellChecker::DoDuplicateSpaces(const QString &Text)
{
    return OnDuplicateSpaces ? OnDuplicateSpaces(Text) : scStop;
}

QString WordContext(const QString &Line, int Start, int Length)
{
    // Start and the end are clamped into Line, so a position past the line or a negative Length
    // gives an empty word instead of an error.
    Start = std::clamp(Start, 0, int(Line.size()));
    const int end = std::clamp(Start + std::max(Length, 0), Start, int(Line.size()));
    int from = std::max(0, Start - kWordContextChars);
    // In a 100-character line with the word at 50..55, the cut runs 10..95 before it moves to
    // spaces.
    int to = std::min(int(Line.size()), end + kWordContextChars);
    // A cut inside a word moves to the space next to it, towards the word found.
    if (from > 0 && !Line[from - 1].isSpace())
        while (from < Start && !Line[from].isSpace())
            ++from;
    // These loops stop at Start and end, so the word itself is never cut, even with no space
    // beside it.
    if (to < Line.size() && !Line[to].isSpace())
        while (to > end && !Line[to - 1].isSpace())
            --to;
    // simplified trims the spaces at the cut and joins runs of white space.
    return Line.mid(from, to - from).simplified();
}

int TRichSpellChecker::CheckUnknownWord(TWideRichEdit *Edit, const QString &Word, int Start, int End)
{
    QTextDocument *doc = Edit->document();
    const QString &word = Word;
    QString filtered;
    // A correct word, or one with nothing to check, lets the walk go on after End.
    if (CheckWord(word, filtered))
        return End;
    // The checked part is found inside the raw token: in "(teh)," it is teh at offset 1. When
    // filtering removed characters from inside it, it is not found and the whole token is used.
    const qsizetype offset = word.indexOf(filtered);
    const int first = offset >= 0 ? Start + int(offset) : Start;
    const int last = offset >= 0 ? first + int(filtered.size()) : End;
    QString replacement = filtered;
    const QTextBlock line = doc->findBlock(first);
    // The context comes from the block holding the word, with positions made relative to the
    // block's start.
    FFoundContext = WordContext(line.text(), first - line.position(), last - first);
    const int answer = DoUnknownWord(filtered, replacement);
    // Cleared as soon as the hook returns, so FoundContext is empty outside the question.
    FFoundContext.clear();
    switch (answer) {
    case scStop:
        Edit->SetSelection(first, last, true);
        return -1;
    case scIgnoreAll:
        // The word found, not the replacement offered with it.
        IgnoreAll(filtered);
        break;
    case scReplace:
        replaceRange(doc, first, last, replacement);
        // End moves by the change in length so the walk resumes after the replacement: "teh"
        // replaced by "then" moves End by 1.
        End += int(replacement.size()) - (last - first);
        break;
    case scReplaceAll: {
        replaceRange(doc, first, last, replacement);
        End += int(replacement.size()) - (last - first);
        const auto flags = QTextDocument::FindWholeWords | QTextDocument::FindCaseSensitively;
        // Only occurrences after this one are replaced, as whole words matching case exactly; each
        // find starts after the last insert and text before End is untouched, so End stays right.
        for (QTextCursor c = doc->find(filtered, End, flags); !c.isNull(); c = doc->find(filtered, c, flags))
            c.insertText(replacement);
        break;
    }
    case scAddWord:
        AddUserWord(filtered);
        break;
    // scSkip and any other answer leave the word as it is.
    default:
        break;
    }
    return End;
}

bool TRichSpellChecker::CheckRichEdit(TWideRichEdit *Edit)
{
    QTextDocument *doc = Edit->document();
    // The walk reads a copy of the text, taken again whenever the document changed (a
    // correction, or a hook that edited it); a position in it is a position in the document.
    QString text;
    // -1 forces the first read; after that the copy is read again only when the document's
    // revision changed.
    int revision = -1;
    const auto refresh = [&] {
        if (revision != doc->revision() || revision < 0) {
            text = doc->toPlainText();
            revision = doc->revision();
        }
    };
    const auto blankAt = [&text](int P) { return isBlank(text[P]); };

    refresh();
    // The walk begins at the start of the word that the caret or selection starts in.
    int pos = std::min(Edit->textCursor().selectionStart(), int(text.size()));
    while (pos > 0 && !blankAt(pos - 1))
        --pos;
    QString previous;
    int previousStart = -1, previousEnd = -1;
    for (;;) {
        refresh();
        while (pos < text.size() && blankAt(pos))
            ++pos;
        if (pos >= text.size())
            return true;
        int end = pos;
        while (end < text.size() && !blankAt(end))
            ++end;
        const QString word = text.mid(pos, end - pos);

        bool repeated = false;
        // previousEnd >= 0 means a word came before; the compare ignores case, so "The the" is a
        // repetition.
        if (DuplicateWords && previousEnd >= 0 && word.compare(previous, Qt::CaseInsensitive) == 0) {
            const int answer = DoDuplicateWord(word);
            if (answer == scStop) {
                Edit->SetSelection(pos, end, true);
                return false;
            }
            if (answer == scCorrect) {
                // The repetition goes with the space before it; the word before it is then
                // followed by what followed the repetition, spaces included.
                replaceRange(doc, previousEnd, end, QString());
                // pos and end go back to the word kept, so the doubled-space test looks at what
                // now follows it and the unknown-word step is not run on it again; it stays
                // previous, so a third repetition is caught too.
                pos = previousStart;
                end = previousEnd;
                repeated = true;
            }
        }
        if (!repeated)
            end = CheckUnknownWord(Edit, word, pos, end);
        if (end < 0)
            return false;
        // Read again because the unknown-word step may have edited the document.
        refresh();

        // Only two or more plain spaces right after the word count; tabs and other blanks do not.
        if (DuplicateSpaces && end + 1 < text.size() && text[end] == u' ' && text[end + 1] == u' ') {
            int spacesEnd = end;
            while (spacesEnd < text.size() && text[spacesEnd] == u' ')
                ++spacesEnd;
            // The hook gets the word with its spaces, e.g. "word   " for three spaces.
            const int answer = DoDuplicateSpaces(text.mid(pos, spacesEnd - pos));
            if (answer == scStop) {
                Edit->SetSelection(end, spacesEnd, true);
                return false;
            }
            if (answer == scCorrect) {
                // One space stays: with three spaces after the word, end+1..end+3 is removed.
                replaceRange(doc, end + 1, spacesEnd, QString());
                refresh();
            }
        }
        // previous comes from the fresh copy, so after a replacement the next word is compared
        // with the new spelling.
        previous = text.mid(pos, end - pos);
        previousStart = pos;
        previousEnd = end;
        pos = end;
    }
}

// ---------------------------------------------------------------------------------------------
// Where the lists live

QString DefaultDictionaryFile()
{
    const QString share = ProgramShareFolder();
    if (share.isEmpty())
        return QString();
    const QFileInfo info(share + QStringLiteral("/spellcheck/english.txt"));
    // Only a regular file counts; the canonical path gives the same file the same string, which
    // SetDictionaryFile compares by name.
    return info.isFile() ? info.canonicalFilePath() : QString();
}

QString DefaultUserDictionaryFile()
{
    QString folder;
    if (!GetDataFolder(folder))
        return QString();
    // The file need not exist yet; the result is empty only when the data folder cannot be found.
    return folder + QStringLiteral("/custom.dic");
}
