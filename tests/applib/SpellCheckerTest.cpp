/*
 * Tests the spell checker by writing small word lists into temporary folders, then checking how
 * tokens are filtered, looked up, matched for case, suggested and saved. TSmallChecker is the
 * shared fixture. It owns both the temporary folder and a rich checker, so a list file lives as
 * long as the checker that loaded it. The rich-edit walk tests script each of the three hooks with
 * a queue of answers and record every call, so the order in which findings are met can be compared
 * as well as the edited text. The last tests load the generated English list and the default place
 * of the user list.
 */
#include "applib/SpellChecker.h"

#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "applib/WRichEdit.h"
#include "applib/WordList.h"
#include "support/BoxAnswers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <algorithm>

using testenv::TBoxAnswers;

namespace {

// Replaces the file's whole content. An ASSERT inside a void helper only returns from the helper,
// so a failed open is reported and the calling test then goes on with whatever it checks next.
void writeFile(const QString &Path, const QByteArray &Bytes)
{
    QFile f(Path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(Bytes);
}

// Yields an empty string when the file cannot be opened, so a missing file and an empty file read
// the same. Tests that must tell them apart check QFile::exists separately.
QString readFile(const QString &Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A checker over a word list written to a temporary file.
struct TSmallChecker {
    // Declared before checker, so it is built first and destroyed last. The checker never outlives
    // the folder that holds its list.
    QTemporaryDir dir;
    // A rich checker, so the same fixture serves the word tests, which bind it as a TSpellChecker
    // reference, and the rich-edit walk tests.
    TRichSpellChecker checker;

    explicit TSmallChecker(const QByteArray &Words)
    {
        // The file is written completely before SetDictionaryFile, so the checker loads the
        // finished list.
        writeFile(dir.filePath(QStringLiteral("words.txt")), Words);
        checker.SetDictionaryFile(dir.filePath(QStringLiteral("words.txt")));
    }
};

// Codes of length 4 are traced letter by letter. In Robert, R is kept, o is passed over, b gives
// 1, e separates, r gives 6 and t gives 3, so the code is R163, the same as Rupert. In Tymczak, c
// and z both give 2 and are merged into one digit, so the code is T522. In Ashcraft, the h between
// s and c does not separate their equal digits, giving A261.
TEST(SpellChecker, SoundexCodes)
{
    const struct {
        const char16_t *word, *code;
    } cases[] = {
        {u"Robert", u"R163"},   {u"Rupert", u"R163"},   {u"Rubin", u"R150"},
        // H and W do not separate equal digits; vowels and Y do.
        {u"Ashcraft", u"A261"}, {u"Ashcroft", u"A261"}, {u"Tymczak", u"T522"},
        {u"Pfister", u"P236"},  {u"Honeyman", u"H555"}, {u"Bowman", u"B550"},
        {u"Lloyd", u"L300"},    {u"teh", u"T000"},      {u"the", u"T000"},
        {u"helo", u"H400"},     {u"HELLO", u"H400"},    {u"x", u"X000"},
        // Characters outside A-Z are passed over as if absent.
        {u"O'Hara", u"O600"},   {u"Ångström", u"N236"}, {u"r2d2", u"R300"},
        {u"123", u""},          {u"", u""},
    };
    // Words with no letter A-Z at all, such as 123 or the empty word, give an empty code rather
    // than a zero-padded one. In Ångström, the Å is passed over, so N becomes the first letter.
    for (const auto &c : cases)
        EXPECT_EQ(Soundex(QString::fromUtf16(c.word), 4), QString::fromUtf16(c.code)) << QString::fromUtf16(c.word).toStdString();
    // The length argument cuts the code short (R1) or pads it with zeros (L then five zeros) to
    // exactly that many characters.
    EXPECT_EQ(Soundex(QStringLiteral("Robert"), 2), QStringLiteral("R1"));
    EXPECT_EQ(Soundex(QStringLiteral("Lee"), 6), QStringLiteral("L00000"));
}

// FilterSpellWord returns the part of a token that should be looked up, or an empty string when
// the token is to be skipped. Skipped tokens include numbers, ordinals, Roman numerals, all-caps
// words, addresses and paths. Surrounding punctuation and brackets are stripped, and bracket
// characters inside a word are removed too, so wo(r)d becomes word. Hyphens and slashes inside a
// word stay.
TEST(SpellChecker, FilterSpellWordSkipsWhatIsNoWord)
{
    TSpellChecker checker;
    const struct {
        const char16_t *word, *filtered;
    } cases[] = {
        {u"21st", u""},
        {u"22nd", u""},
        {u"1999", u""},
        {u"3.14", u""},
        {u"-5", u""},
        {u"IX", u""},
        {u"ix", u""},
        {u"NASA", u""},
        {u"a@b.c", u""},
        {u"http://x.org", u""},
        {u"<http://x.org>", u""},
        {u"https://x.org/a", u""},
        {u"mailto:ann", u""},
        {u"www.x.org", u""},
        {u"\\\\server\\share", u""},
        {u"\\\\server\\share,", u""},
        {u"C:\\x", u""},
        {u"/usr/bin", u""},
        {u"/home/ann/notes.txt", u""},
        {u"\"/etc/fstab\"", u""},
        {u"~/notes", u""},
        {u"(word)", u"word"},
        {u"word,", u"word"},
        {u"\"word!\"", u"word"},
        {u"wo(r)d", u"word"},
        {u"{[(word)]}", u"word"},
        {u"...?", u""},
        {u"&", u""},
        {u"st", u"st"},
        {u"mid-term", u"mid-term"},
        {u"and/or", u"and/or"},
        {u"Hello", u"Hello"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checker.FilterSpellWord(QString::fromUtf16(c.word)), QString::fromUtf16(c.filtered))
            << QString::fromUtf16(c.word).toStdString();

    // Each option off lets its kind of word through.
    checker.IgnoreAllUpperCase = false;
    // Options are only turned off here, never back on, so each later expectation also runs with
    // every earlier ignore option off.
    EXPECT_EQ(checker.FilterSpellWord(QStringLiteral("NASA")), QStringLiteral("NASA"));
    checker.IgnoreFiles = false;
    // With IgnoreFiles off the path is no longer skipped, but its leading slash is still stripped
    // like punctuation, giving usr/bin.
    EXPECT_EQ(checker.FilterSpellWord(QStringLiteral("/usr/bin")), QStringLiteral("usr/bin"));
    checker.IgnoreInternet = false;
    EXPECT_EQ(checker.FilterSpellWord(QStringLiteral("www.x.org")), QStringLiteral("www.x.org"));
    checker.IgnoreBrackets = false;
    // With IgnoreBrackets off, brackets inside the word are kept instead of removed.
    EXPECT_EQ(checker.FilterSpellWord(QStringLiteral("wo(r)d")), QStringLiteral("wo(r)d"));
    checker.IgnoreNumbers = false;
    EXPECT_EQ(checker.FilterSpellWord(QStringLiteral("21st")), QStringLiteral("21st"));
}

// LetterRange is expected to give an inclusive first..last index run holding exactly one letter's
// words. The expected order shows a case-folding sort in which Ant comes before ant and zebra
// before Zoo, even though the file gives them in another order.
TEST(SpellChecker, LetterRangesFollowTheSortedList)
{
    // A list out of order: each letter's range must hold exactly that letter's words.
    TSmallChecker small("zebra\nBanana\napple\nant\nbat\nZoo\nAnt\n");
    const TDictStrings &dict = small.checker.Dictionary();
    // All seven entries stay, because Ant and ant differ only by case and both are kept.
    ASSERT_EQ(dict.Count(), 7);
    const struct {
        QChar letter;
        QStringList words;
    } cases[] = {
        {u'a', {QStringLiteral("Ant"), QStringLiteral("ant"), QStringLiteral("apple")}},
        {u'B', {QStringLiteral("Banana"), QStringLiteral("bat")}},
        {u'z', {QStringLiteral("zebra"), QStringLiteral("Zoo")}},
    };
    for (const auto &c : cases) {
        int first = -1, last = -1;
        // The letter is matched in either case: a and B each find the words starting with upper
        // and lower forms of their letter.
        ASSERT_TRUE(dict.LetterRange(c.letter, first, last)) << QString(c.letter).toStdString();
        QStringList got;
        for (int i = first; i <= last; ++i)
            got.append(dict[i]);
        EXPECT_EQ(got, c.words) << QString(c.letter).toStdString();
    }
    int first = -1, last = -1;
    // No word starts with q, so LetterRange reports false. The letter index holds one entry per
    // letter present, here a, b and z.
    EXPECT_FALSE(dict.LetterRange(u'q', first, last));
    EXPECT_EQ(dict.LetterIndex().size(), 3u);
    // Suggestions still find the right words after the list has been reordered.
    EXPECT_TRUE(small.checker.GetSpellSuggestions(QStringLiteral("aple")).contains(QStringLiteral("apple")));
    EXPECT_TRUE(small.checker.GetSpellSuggestions(QStringLiteral("zeebra")).contains(QStringLiteral("zebra")));
}

// A lowercase list word matches in lowercase, capitalized and all-caps form, but not in mixed case
// such as hEllo. A capitalized entry like Paris does not accept paris. Contractions and
// possessives pass when their stem is listed (isn't from is, Paris's from Paris), but students'
// fails because students is absent. A hyphenated word passes only when each part is listed. Tokens
// that filter to nothing, such as ..., count as correct.
TEST(SpellChecker, CheckWordFollowsTheListsSpellingAndCase)
{
    TSmallChecker small("hello\nParis\nis\ndo\nwe\nwell\nknown\ncan\nstudent\n");
    TSpellChecker &checker = small.checker;
    const struct {
        const char16_t *word;
        bool correct;
    } cases[] = {
        {u"hello", true},   {u"Hello", true},       {u"HELLO", true},     {u"hEllo", false},
        {u"Paris", true},   {u"paris", false},      {u"isn't", true},     {u"don't", true},
        {u"we'll", true},   {u"can't", true},       {u"Paris's", true},   {u"students'", false},
        {u"student's", true}, {u"well-known", true}, {u"well-knwn", false}, {u"helo", false},
        {u"...", true},     {u"hello,", true},      {u"(hello)", true},   {u"  hello ", true},
    };
    for (const auto &c : cases) {
        QString filtered;
        EXPECT_EQ(checker.CheckWord(QString::fromUtf16(c.word), filtered), c.correct)
            << QString::fromUtf16(c.word).toStdString();
    }
    // In the table, HELLO may pass only because all-caps words are skipped. With
    // IgnoreAllUpperCase off they are really looked up: HELLO and PARIS match their entries, and
    // HELO fails.
    checker.IgnoreAllUpperCase = false;
    QString filtered;
    EXPECT_TRUE(checker.CheckWord(QStringLiteral("HELLO"), filtered));
    EXPECT_TRUE(checker.CheckWord(QStringLiteral("PARIS"), filtered));
    EXPECT_FALSE(checker.CheckWord(QStringLiteral("HELO"), filtered));
    // After a failed check, filtered holds the token exactly as it was looked up.
    EXPECT_EQ(filtered, QStringLiteral("HELO"));
}

// IgnoreAll accepts the word in any case and after filtering, so (tEh), passes. It only accepts
// the whole word, so tehs is still unknown. IgnoreAllUpperCase is off so that TEH is really
// checked rather than skipped.
TEST(SpellChecker, IgnoredWordsMatchInAnyCase)
{
    TSmallChecker small("hello\n");
    TSpellChecker &checker = small.checker;
    checker.IgnoreAllUpperCase = false;
    checker.IgnoreAll(QStringLiteral("teh"));
    for (const char16_t *w : {u"teh", u"Teh", u"TEH", u"(tEh),"}) {
        QString filtered;
        EXPECT_TRUE(checker.CheckWord(QString::fromUtf16(w), filtered)) << QString::fromUtf16(w).toStdString();
    }
    QString filtered;
    EXPECT_FALSE(checker.CheckWord(QStringLiteral("tehs"), filtered));
}

// The suggestion takes on the word's case pattern. All lowercase keeps the suggestion as it is, a
// capital first letter capitalizes it, and all caps uppercases it. Mixed case such as tEH leaves
// the suggestion unchanged. Capitals already in the suggestion (Paris) are kept. With several
// words, each suggestion word is capitalized where the matching word starts with a capital: Nw
// york gives New york, and Neu York gives New York.
TEST(SpellChecker, MatchWordCase)
{
    const struct {
        const char16_t *word, *suggestion, *result;
    } cases[] = {
        {u"teh", u"the", u"the"},           {u"Teh", u"the", u"The"},     {u"TEH", u"the", u"THE"},
        {u"tEH", u"the", u"the"},           {u"pari", u"Paris", u"Paris"}, {u"Nw york", u"new york", u"New york"},
        {u"Neu York", u"new york", u"New York"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TSpellChecker::MatchWordCase(QString::fromUtf16(c.word), QString::fromUtf16(c.suggestion)),
                  QString::fromUtf16(c.result))
            << QString::fromUtf16(c.word).toStdString();
}

// The list has several t-words. tree, whose code is T600 against teh's T000, is expected never to
// be offered, whatever the case of the word.
TEST(SpellChecker, SuggestionsKeepTheCaseOfTheWord)
{
    TSmallChecker small("tea\nthe\ntoe\ntree\ntheory\nthis\nzoo\n");
    TSpellChecker &checker = small.checker;
    const struct {
        const char16_t *word, *wanted;
    } cases[] = {{u"teh", u"the"}, {u"Teh", u"The"}, {u"TEH", u"THE"}};
    for (const auto &c : cases) {
        const QStringList s = checker.GetSpellSuggestions(QString::fromUtf16(c.word));
        EXPECT_TRUE(s.contains(QString::fromUtf16(c.wanted))) << s.join(u' ').toStdString();
        EXPECT_FALSE(s.contains(QStringLiteral("tree"), Qt::CaseInsensitive)) << s.join(u' ').toStdString();
    }
    // The closest first, each once.
    QStringList s = checker.GetSpellSuggestions(QStringLiteral("teh"));
    ASSERT_FALSE(s.isEmpty());
    EXPECT_EQ(s.first(), QStringLiteral("the"));
    // removeDuplicates returns how many entries it dropped, so 0 proves that each suggestion
    // appears only once.
    EXPECT_EQ(s.removeDuplicates(), 0);
    // A longer word that begins with a known word offers it first.
    EXPECT_EQ(checker.GetSpellSuggestions(QStringLiteral("theoryx")).value(0), QStringLiteral("theory"));
    EXPECT_TRUE(checker.GetSpellSuggestions(QStringLiteral("qqq")).isEmpty());

    // User words of the same letter and code follow the main list's, unless MainDicOnly.
    checker.AddUserWord(QStringLiteral("tuh"));
    // tuh goes into the user list and has teh's letter and code (T, u, h gives T000). It is
    // expected last, after every main-list suggestion.
    EXPECT_EQ(checker.GetSpellSuggestions(QStringLiteral("teh")).last(), QStringLiteral("tuh"));
    checker.MainDicOnly = true;
    EXPECT_FALSE(checker.GetSpellSuggestions(QStringLiteral("teh")).contains(QStringLiteral("tuh")));
}

// Each new user word rewrites the file with all user words in sorted order. A word already known
// writes nothing.
TEST(SpellChecker, AddingAWordTwiceSavesItOnce)
{
    TSmallChecker small("hello\n");
    const QString file = small.dir.filePath(QStringLiteral("custom.dic"));
    small.checker.SetUserDictionaryFile(file);
    small.checker.AddUserWord(QStringLiteral("voxtrail"));
    EXPECT_EQ(readFile(file), QStringLiteral("voxtrail\n"));

    // A second add of a known word writes nothing: the removed file stays away.
    ASSERT_TRUE(QFile::remove(file));
    small.checker.AddUserWord(QStringLiteral("voxtrail"));
    EXPECT_FALSE(QFile::exists(file));

    small.checker.AddUserWord(QStringLiteral("Quenby"));
    // The new word triggers a full rewrite, so voxtrail comes back too, with Q sorting before v.
    EXPECT_EQ(readFile(file), QStringLiteral("Quenby\nvoxtrail\n"));

    // Another checker reads the list back.
    TSpellChecker other;
    other.SetUserDictionaryFile(file);
    QString filtered;
    EXPECT_TRUE(other.CheckWord(QStringLiteral("voxtrail"), filtered));
    EXPECT_TRUE(other.CheckWord(QStringLiteral("Quenby"), filtered));
}

TEST(SpellChecker, AUserListThatCannotBeSavedSaysSoAndKeepsTheWord)
{
    // Loads the English texts that the error box's message is built from.
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    TSmallChecker small("hello\n");
    // A file stands where the list's folder should be, so the list cannot be written (even by
    // root).
    writeFile(small.dir.filePath(QStringLiteral("blocked")), "x");
    const QString file = small.dir.filePath(QStringLiteral("blocked/custom.dic"));
    small.checker.SetUserDictionaryFile(file);
    {
        TBoxAnswers boxes;
        small.checker.AddUserWord(QStringLiteral("voxtrail"));
        ASSERT_EQ(boxes.Texts.size(), 1);
        EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("\"voxtrail\""))) << boxes.Texts[0].toStdString();
        // The message quotes the word and names the full path of the list that failed.
        EXPECT_TRUE(boxes.Texts[0].contains(file));
    }
    QString filtered;
    // Even though saving failed, the word is kept in memory and is accepted.
    EXPECT_TRUE(small.checker.CheckWord(QStringLiteral("voxtrail"), filtered));

    // Once the list can be written, a later word saves the earlier one too.
    const QString good = small.dir.filePath(QStringLiteral("custom.dic"));
    small.checker.SetUserDictionaryFile(good);
    small.checker.AddUserWord(QStringLiteral("quenby"));
    // The word whose save failed was kept, so the first good write saves both, in sorted order.
    EXPECT_EQ(readFile(good), QStringLiteral("quenby\nvoxtrail\n"));
}

// One scripted run of the walk over a rich edit.
struct TWalkCase {
    const char *name;
    QString text;
    // Answers handed out in order to the duplicate, spaces and unknown hooks. When a queue runs
    // dry, the hook answers scStop.
    QList<int> duplicateAnswers, spacesAnswers, unknownAnswers;
    // Given to the unknown hook as its replacement when not empty.
    QString replacement;
    // The expected return value of CheckRichEdit.
    bool reachedEnd;
    // The expected plain text of the edit after the walk.
    QString result;
    QString selected;      // the selection after the walk
    QStringList calls;     // the hooks called, in order
};

// The text "the the  teh" holds one finding of each kind, met in this order: the repeated the, the
// double space, then the unknown teh. In the first case, correcting the repeat gives "the  teh",
// correcting the spaces gives "the teh", and replacing teh with tea gives "the tea". The spaces
// hook receives the word before the run together with its spaces.
TEST(RichSpellChecker, CheckRichEditFollowsTheAnswers)
{
    const QString text = QStringLiteral("the the  teh");
    const QString dup = QStringLiteral("dup the"), spaces = QStringLiteral("spaces the  "),
                  unknown = QStringLiteral("unknown teh");
    // In the replace-all case, the later teh and teh, are replaced without asking. tehx and the
    // capitalized Teh are still asked about, and both are skipped.
    const TWalkCase cases[] = {
        {"correct all, replace", text, {scCorrect}, {scCorrect}, {scReplace}, QStringLiteral("tea"), true,
         QStringLiteral("the tea"), QString(), {dup, spaces, unknown}},
        {"skip all", text, {scSkip}, {scSkip}, {scSkip}, QString(), true, text, QString(),
         {dup, QStringLiteral("spaces the  "), unknown}},
        {"ignore all", text, {scCorrect}, {scCorrect}, {scIgnoreAll}, QString(), true, QStringLiteral("the teh"),
         QString(), {dup, spaces, unknown}},
        {"add", text, {scCorrect}, {scCorrect}, {scAddWord}, QString(), true, QStringLiteral("the teh"), QString(),
         {dup, spaces, unknown}},
        {"stop at the repeated word", text, {scStop}, {}, {}, QString(), false, text, QStringLiteral("the"), {dup}},
        {"stop at the spaces", text, {scCorrect}, {scStop}, {}, QString(), false, QStringLiteral("the  teh"),
         QStringLiteral("  "), {dup, spaces}},
        {"stop at the unknown word", text, {scCorrect}, {scCorrect}, {scStop}, QString(), false,
         QStringLiteral("the teh"), QStringLiteral("teh"), {dup, spaces, unknown}},
        {"replace keeps the punctuation", QStringLiteral("(teh), ok"), {}, {}, {scReplace}, QStringLiteral("the"), true,
         QStringLiteral("(the), ok"), QString(), {unknown}},
        {"replace all from here on", QStringLiteral("teh cat teh, tehx Teh teh"), {}, {},
         {scReplaceAll, scSkip, scSkip}, QStringLiteral("the"), true, QStringLiteral("the cat the, tehx Teh the"),
         QString(), {unknown, QStringLiteral("unknown tehx"), QStringLiteral("unknown Teh")}},
    };
    for (const TWalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, so words ignored or added in one case cannot affect the
        // next.
        TSmallChecker small("the\ncat\nok\ntea\n");
        TRichSpellChecker &checker = small.checker;
        // Points the user list into the temporary folder, so the add case writes there.
        checker.SetUserDictionaryFile(small.dir.filePath(QStringLiteral("custom.dic")));
        QList<int> dupAnswers = c.duplicateAnswers, spaceAnswers = c.spacesAnswers, unknownAnswers = c.unknownAnswers;
        QStringList calls;
        checker.OnDuplicateWord = [&](const QString &Word) {
            calls.append(QStringLiteral("dup ") + Word);
            return dupAnswers.isEmpty() ? scStop : dupAnswers.takeFirst();
        };
        checker.OnDuplicateSpaces = [&](const QString &Text) {
            calls.append(QStringLiteral("spaces ") + Text);
            return spaceAnswers.isEmpty() ? scStop : spaceAnswers.takeFirst();
        };
        checker.OnUnknownWord = [&](const QString &Word, QString &Replacement) {
            calls.append(QStringLiteral("unknown ") + Word);
            // The hook receives the found word as the starting value of its replacement.
            EXPECT_EQ(Replacement, Word);
            if (!c.replacement.isEmpty())
                Replacement = c.replacement;
            return unknownAnswers.isEmpty() ? scStop : unknownAnswers.takeFirst();
        };
        TWideRichEdit edit;
        edit.setPlainText(c.text);
        // The walk starts at the caret, so placing it at 0 makes the walk cover the whole text.
        edit.SetSelection(0, 0, false);
        EXPECT_EQ(checker.CheckRichEdit(&edit), c.reachedEnd);
        EXPECT_EQ(edit.toPlainText(), c.result);
        EXPECT_EQ(calls, c.calls);
        // A stopped walk leaves its finding selected. A finished walk has no selection to check.
        if (!c.reachedEnd) {
            EXPECT_EQ(edit.textCursor().selectedText(), c.selected);
        }
        if (QString(c.name) == u"ignore all") {
            QString filtered;
            // Ignore all also covers later occurrences of the word in other cases.
            EXPECT_TRUE(checker.CheckWord(QStringLiteral("Teh"), filtered));
        }
        if (QString(c.name) == u"add") {
            // Adding the word writes it to the user list file.
            EXPECT_EQ(readFile(checker.UserDictionaryFile()), QStringLiteral("teh\n"));
        }
    }
}

// With no hooks set, the walk stops at the first finding, which is the repeated the starting at
// offset 4, just after the newline, and returns false.
TEST(RichSpellChecker, WithoutHooksTheWalkStopsAtTheFirstFinding)
{
    TSmallChecker small("the\n");
    TWideRichEdit edit;
    edit.setPlainText(QStringLiteral("the\nthe"));
    EXPECT_FALSE(small.checker.CheckRichEdit(&edit));
    EXPECT_EQ(edit.textCursor().selectionStart(), 4);

    // From the caret on: a walk that starts in the last word sees no repetition.
    edit.SetSelection(5, 5, false);
    EXPECT_TRUE(small.checker.CheckRichEdit(&edit));
}

// WordContext gives the word's line with runs of spaces collapsed to one. A long line is cut at
// spaces so that no word is split. The expected results keep seven words before twelve and four
// after it, and eight words when the word is at the start. A range running past the line's end
// yields the whole line.
TEST(RichSpellChecker, TheContextOfAWordIsItsLineCutToWholeWords)
{
    const QString far = QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen "
                                       "fourteen fifteen sixteen seventeen eighteen nineteen twenty");
    const int at = int(far.indexOf(QStringLiteral("twelve")));
    const struct {
        const char *name;
        QString line;
        int start, length;
        QString context;
    } cases[] = {
        {"a short line whole", QStringLiteral("Dear  Galina,"), 6, 6, QStringLiteral("Dear Galina,")},
        {"a long line cut at spaces", far, at, 6,
         QStringLiteral("five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen")},
        {"the word at the start", far, 0, 3, QStringLiteral("one two three four five six seven eight")},
        {"a range beyond the line", QStringLiteral("abc"), 2, 10, QStringLiteral("abc")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WordContext(c.line, c.start, c.length), c.context) << c.name;
}

// PrepareWordList splits the text into lines and trims each one. It drops empty lines, entries
// with straight or curly apostrophes, and exact repeats (the trimmed " a " repeats a), then sorts
// in dictionary order. Case variants such as B and b both stay.
TEST(WordList, PrepareWordListDropsApostrophesAndDuplicates)
{
    const QStringList words = PrepareWordList(QStringLiteral("b\na's\na\nB\n\n a \nb\nzoo\nAnt\nit\u2019s\n"));
    EXPECT_EQ(words, (QStringList{QStringLiteral("a"), QStringLiteral("Ant"), QStringLiteral("B"), QStringLiteral("b"),
                                  QStringLiteral("zoo")}));
}

TEST(WordList, TheGeneratedListLoadsAndChecks)
{
    const QString file = DefaultDictionaryFile();
    ASSERT_FALSE(file.isEmpty());
    // Only the tail of the path is checked, because the folder in front of it depends on where the
    // program runs.
    EXPECT_TRUE(file.endsWith(QStringLiteral("/spellcheck/english.txt")));

    TSpellChecker checker;
    checker.SetDictionaryFile(file);
    const TDictStrings &dict = checker.Dictionary();
    EXPECT_GT(dict.Count(), 70000);
    // Made in the checker's own order, without apostrophes or repetitions.
    EXPECT_TRUE(std::is_sorted(dict.Words().begin(), dict.Words().end(),
                               [](const QString &A, const QString &B) { return CompareDictWords(A, B) <= 0; }));
    EXPECT_TRUE(std::none_of(dict.Words().begin(), dict.Words().end(),
                             [](const QString &W) { return W.contains(u'\''); }));

    QString filtered;
    EXPECT_TRUE(checker.CheckWord(QStringLiteral("hello"), filtered));
    EXPECT_TRUE(checker.CheckWord(QStringLiteral("Hello,"), filtered));
    // The list has no apostrophes, so doesn't has to pass through its stem.
    EXPECT_TRUE(checker.CheckWord(QStringLiteral("doesn't"), filtered));
    EXPECT_FALSE(checker.CheckWord(QStringLiteral("helo"), filtered));
    // Both spellings are right, the program's own texts among them.
    for (const char *word : {"Favourites", "Organise", "colour", "color", "organize"})
        EXPECT_TRUE(checker.CheckWord(QString::fromLatin1(word), filtered)) << word;
    const QStringList helo = checker.GetSpellSuggestions(QStringLiteral("helo"));
    // hello is expected among the first five suggestions, not necessarily first.
    EXPECT_TRUE(helo.mid(0, 5).contains(QStringLiteral("hello"))) << helo.join(u' ').toStdString();
    EXPECT_TRUE(checker.GetSpellSuggestions(QStringLiteral("Teh")).mid(0, 5).contains(QStringLiteral("The")));
}

TEST(WordList, TheUserListLivesInTheDataFolder)
{
    const QString file = DefaultUserDictionaryFile();
    EXPECT_TRUE(file.endsWith(QStringLiteral("/custom.dic")));
    // The folder is expected to exist already, even before any word has been saved.
    EXPECT_TRUE(QDir(QFileInfo(file).path()).exists());
}

} // namespace
