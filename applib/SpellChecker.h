#pragma once
// The word-list spell checker: words are checked against the program's word list
// ("spellcheck/english.txt" beside the language files), the user's own list ("custom.dic" in
// the data folder, saved after every added word) and an ignore list. What is no word (numbers,
// ordinals, Roman numerals, capitals, Internet addresses, file paths, bracketed text) is skipped.
// Suggestions are words of the same first letter and the same Soundex code.
//
// TRichSpellChecker walks a rich edit word by word and hands unknown words, repeated words and
// doubled spaces to hooks whose answers decide what happens.
#include <QChar>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

class TWideRichEdit;

// The Soundex code the suggestions compare: the first letter in upper case, then digits for the
// consonants that follow (B F P V 1; C G J K Q S X Z 2; D T 3; L 4; M N 5; R 6), padded with
// "0" or cut to Length characters. Vowels and Y separate two equal digits (both count); H and W
// do not ("Ashcraft" is A261). Characters outside A-Z (accented letters, digits, apostrophes)
// are passed over as if absent; a word without a letter A-Z gives an empty code, which no other
// code equals.
QString Soundex(const QString &Word, int Length = 4);

// A sorted word list with the index of each first letter's range.
class TDictStrings
{
public:
    int Count() const { return int(FWords.size()); }
    const QString &operator[](int Index) const { return FWords[size_t(Index)]; }
    const std::vector<QString> &Words() const { return FWords; }

    void Clear();
    // Replaces the words (sorted here when they are not in order yet).
    void Assign(std::vector<QString> Words);
    // Inserts Word at its place; false when it is there already.
    bool Insert(const QString &Word);
    // The list exactly as Word is spelled.
    bool Contains(const QString &Word) const;
    // Reads a list of one word a line (UTF-8); raises EFOpenError when the file cannot be read.
    void LoadFromFile(const QString &FileName);

    // Each first letter (DictWordLetter) with the index of its first word, in list order. Built
    // from the sorted list, so each range holds exactly the words of its letter.
    const std::vector<std::pair<QChar, int>> &LetterIndex() const { return FLetterIndex; }
    // The words filed under Letter are First .. Last; false when there are none.
    bool LetterRange(QChar Letter, int &First, int &Last) const;

private:
    void BuildLetterIndex();

    std::vector<QString> FWords;
    std::vector<std::pair<QChar, int>> FLetterIndex;
};

class TSpellChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool IgnoreAllUpperCase MEMBER IgnoreAllUpperCase)
    Q_PROPERTY(bool IgnoreNumbers MEMBER IgnoreNumbers)
    Q_PROPERTY(bool IgnoreInternet MEMBER IgnoreInternet)
    Q_PROPERTY(bool IgnoreFiles MEMBER IgnoreFiles)
    Q_PROPERTY(bool IgnoreBrackets MEMBER IgnoreBrackets)
    Q_PROPERTY(bool DuplicateSpaces MEMBER DuplicateSpaces)
    Q_PROPERTY(bool DuplicateWords MEMBER DuplicateWords)
    Q_PROPERTY(bool MainDicOnly MEMBER MainDicOnly)
    Q_PROPERTY(bool AlwaysSuggest MEMBER AlwaysSuggest)
public:
    explicit TSpellChecker(QObject *Parent = nullptr);

    // The options (all on but MainDicOnly at the start).
    bool IgnoreAllUpperCase = true;
    bool IgnoreNumbers = true;
    bool IgnoreInternet = true;
    bool IgnoreFiles = true;
    bool IgnoreBrackets = true;
    bool DuplicateSpaces = true;
    bool DuplicateWords = true;
    bool MainDicOnly = false; // suggestions from the main word list only
    bool AlwaysSuggest = true;
    int SoundexLength = 4;

    TDictStrings &Dictionary() { return FDictionary; }
    const TDictStrings &UserWords() const { return FUserWords; }

    // The part of Word that is checked; empty when Word is no word to check.
    QString FilterSpellWord(const QString &Word) const;
    // True when Word is correct (or no word); Filtered gets the part that was checked.
    bool CheckWord(const QString &Word, QString &Filtered) const;
    // Words like Word, written in Word's case (MatchWordCase): the closest first.
    QStringList GetSpellSuggestions(const QString &Word) const;

    // Ignored until the program ends, in any case.
    void IgnoreAll(const QString &Word);
    bool IsIgnored(const QString &Word) const;

    // Adds Word to the user's list and saves the list when it has a file. A list that cannot
    // be saved gives an error box; the word stays known until the program ends.
    void AddUserWord(const QString &Word);

    QString DictionaryFile() const { return FDictionaryFile; }
    // Loads the main word list from Name when it is another file that exists; EFOpenError when
    // it cannot be read (the list in use stays).
    void SetDictionaryFile(const QString &Name);
    QString UserDictionaryFile() const { return FUserDictionaryFile; }
    // The user's list is kept in Name from now on; loaded from it when it exists.
    void SetUserDictionaryFile(const QString &Name);

    // Suggestion in the case of Word: all lower, all upper, or each word's first letter like
    // the letter at its place in Word.
    static QString MatchWordCase(const QString &Word, const QString &Suggestion);

private:
    bool InWordLists(const QString &Word) const;
    bool InWordListsAnyCase(const QString &Word) const;

    TDictStrings FDictionary;
    TDictStrings FUserWords;
    QSet<QString> FIgnoreList; // upper case
    QString FDictionaryFile;
    QString FUserDictionaryFile;
};

// Answers of the hooks.
enum : int {
    scStop = 2,          // stop; the caret stands at what was found
    scCorrect = 6,       // repeated word, doubled spaces: remove the repetition
    scSkip = 101,        // unknown word: leave it this once
    scIgnoreAll = 102,   // leave it wherever it stands, until the program ends
    scReplace = 103,     // replace this occurrence
    scReplaceAll = 104,  // replace every occurrence from here on
    scAddWord = 105,     // add it to the user's list
};

class TRichSpellChecker : public TSpellChecker
{
    Q_OBJECT
public:
    using TSpellChecker::TSpellChecker;

    // Events behind the hooks. Word is the part of the text that was checked; Replacement
    // starts as Word. Without an event the hooks answer scStop.
    std::function<int(const QString &Word, QString &Replacement)> OnUnknownWord;
    std::function<int(const QString &Word)> OnDuplicateWord;
    std::function<int(const QString &Text)> OnDuplicateSpaces;

    // Walks Edit's text from the word at the caret on. True when the end of the text was
    // reached; false when a hook stopped the walk (the caret then marks what was found).
    bool CheckRichEdit(TWideRichEdit *Edit);

    // The line around the word now asked about (WordContext), while DoUnknownWord runs.
    QString FoundContext() const { return FFoundContext; }

protected:
    virtual int DoUnknownWord(const QString &Word, QString &Replacement);
    virtual int DoDuplicateWord(const QString &Word);
    virtual int DoDuplicateSpaces(const QString &Text);

private:
    // The unknown-word step over Word, the text at Start .. End: the word's end after the answer was
    // carried out, -1 when the answer was to stop.
    int CheckUnknownWord(TWideRichEdit *Edit, const QString &Word, int Start, int End);
    QString FFoundContext;
};

// What surrounds the word at Start (Length characters) of Line, as a user is told it: the line
// itself, cut to whole words within kWordContextChars characters either side of the word and
// with its runs of white space made single spaces.
inline constexpr int kWordContextChars = 40;
QString WordContext(const QString &Line, int Start, int Length);

// The program's word list: "spellcheck/english.txt" beside the language files of an installed
// program, else the one made in the build tree. Empty when there is none.
QString DefaultDictionaryFile();
// "custom.dic" in the program's data folder.
QString DefaultUserDictionaryFile();
