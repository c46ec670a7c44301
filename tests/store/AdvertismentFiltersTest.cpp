/*
 * Checks two mail-body filters and their sample list. RemoveGreeting trims a salutation and a
 * quote introduction from the top of a message, but keeps a greeting that runs on into text.
 * TAdSamples cuts a footer from the first line that equals or closely matches a stored sample,
 * then strips decoration left above the cut. Table tests run each input through a filter and
 * compare lines joined with '|'. The file tests check how samples are saved, how Open seeds a new
 * options folder, and that a failed save throws while the sample stays in use.
 */
#include "store/AdvertismentFilters.h"

#include "applib/Streams.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Builds a QStringList from UTF-8 literals, so the tables can hold Cyrillic text as written.
QStringList lines(std::initializer_list<const char *> Texts)
{
    QStringList result;
    for (const char *text : Texts)
        result.append(QString::fromUtf8(text));
    return result;
}

// Joins with '|' so a mismatch prints as one string that shows every line; an empty line shows as
// two bars side by side.
QString join(const QStringList &Lines)
{
    return Lines.join(u'|');
}

// ASSERT_* in a void helper returns only from this helper, not from the calling test, so the test
// carries on after a failed write.
void writeFile(const QString &FileName, const QByteArray &Bytes)
{
    QFile file(FileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(Bytes), Bytes.size());
}

// Returns an empty array when the file cannot be opened, so a missing file fails the comparison
// instead of stopping the test.
QByteArray readFile(const QString &FileName)
{
    QFile file(FileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts the file's modification time far back, so that any rewrite shows.
QDateTime ageFile(const QString &FileName)
{
    // A fixed UTC time; the returned value is what the later modification-time checks compare
    // against.
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC);
    QFile file(FileName);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void and this one returns the time.
    EXPECT_TRUE(file.open(QIODevice::ReadWrite));
    EXPECT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    return old;
}

QDateTime modified(const QString &FileName)
{
    return QFileInfo(FileName).fileTime(QFileDevice::FileModificationTime);
}

} // namespace

TEST(AdvertismentFilters, RemoveGreeting)
{
    const struct {
        const char *what;
        QStringList in;
        QStringList out;
    } rows[] = {
        {"a row of = then a greeting", lines({"=====", "Hello Bob", "Text"}), lines({"Text"})},
        {"greeting, blank line, then an English quote introduction",
         lines({"  hello all,", "", "On Mon, 1 Jan 2024, Ann <a@b.c> wrote:", "> quoted", "reply"}),
         lines({"> quoted", "reply"})},
        {"quote introduction of the older form", lines({"You wrote  on 12.03.2006 10:15:", "> q"}), lines({"> q"})},
        {"quote introduction ending you wrote:", lines({"Bob, YOU WROTE:", "> q"}), lines({"> q"})},
        {"Russian greeting, other case", lines({"ЗДРАВСТВУЙТЕ, Иван!", "*", "Текст"}), lines({"Текст"})},
        {"Russian quote introduction of 2006", lines({"Вы писали 12 марта 2006 г., 10:15:", "Текст"}), lines({"Текст"})},
        {"Russian quote introduction of another year",
         lines({"Здравствуйте, Иван.", "", "Вы писали 12 марта 2007 г., 10:15:", "> Вопрос", "Ответ"}),
         lines({"> Вопрос", "Ответ"})},
        {"Russian quote introduction with a short date", lines({"  Вы писали 02.11.15 9:05:  ", "Текст"}), lines({"Текст"})},
        {"Russian words without a date are text", lines({"Вы писали мне о встрече:", "Текст"}),
         lines({"Вы писали мне о встрече:", "Текст"})},
        {"each test once, in order: a greeting after the introduction stays",
         lines({"On Monday Ann wrote:", "Hello", "Text"}), lines({"Hello", "Text"})},
        {"a greeting further down is text", lines({"Text", "Hello"}), lines({"Text", "Hello"})},
        {"a title and a name", lines({"Hello, Mr. Smith!", "Text"}), lines({"Text"})},
        {"a name with a hyphen and an initial", lines({"Hello Jean-Luc J.,", "Text"}), lines({"Text"})},
        {"the salutation alone", lines({"HELLO", "Text"}), lines({"Text"})},
        {"a greeting of the whole list", lines({"Hello everyone!", "Text"}), lines({"Text"})},
        {"a greeting line of the Russian form with a name", lines({"Здравствуйте, Ольга Петровна!", "Текст"}), lines({"Текст"})},
        {"the salutation run into another word is text", lines({"Helloworld is built", "x"}), lines({"Helloworld is built", "x"})},
        {"only decoration", lines({"-----", " ", "x"}), QStringList()},
        {"nothing", QStringList(), QStringList()},
    };
    // Each row works on its own copy, because RemoveGreeting edits the list in place.
    for (const auto &r : rows) {
        QStringList text = r.in;
        RemoveGreeting(text);
        // The rows show the filter only works at the top. It drops leading decoration and blanks,
        // then tries a greeting and then a quote introduction once each. So a greeting after the
        // introduction, or one lower down, stays. Decoration alone leaves nothing.
        EXPECT_EQ(join(text), join(r.out)) << r.what;
    }
}

// First lines of real list mail that open with a salutation and go on with the message: the
// line is the message itself and must never be cut away (nor read aloud without it).
TEST(AdvertismentFilters, AGreetingThatGoesOnIsTheMessageAndStays)
{
    const char *firstLines[] = {
        "Hello again. I tried all the suggestions for the PCTel driver, but the modem still does not dial out.",
        "Hello, have you seen and discussed this article and his approach?",
        "Hello Reader. This message has a body that begins with a greeting.",
        "Hello everyone, I have a question about threading.",
        "Hello all, quick one: does anyone run this on arm64?",
        "Hello Bob. Can you check the patch?",
        "Hello? Is this list still alive?",
        "Hello world program fails to build",
        "Здравствуйте, подскажите, пожалуйста, как настроить фильтр?",
    };
    // A line that goes on past the salutation is the message itself, so both lines must come back
    // unchanged.
    for (const char *first : firstLines) {
        QStringList text = lines({first, "Second line."});
        RemoveGreeting(text);
        EXPECT_EQ(join(text), join(lines({first, "Second line."}))) << first;
    }
}

TEST(AdvertismentFilters, CutAdvertisement)
{
    TAdSamples samples;
    // Add splits its text at line breaks, so this call stores four samples, the three-character
    // abc among them.
    samples.Add(QStringLiteral("To unsubscribe send mail to list-off@example.org\n"
                               "Вы получили это письмо, потому что подписаны на рассылку\n"
                               "abc\n"
                               "The Weekly Gardening Digest"));
    const struct {
        const char *what;
        QStringList in;
        QStringList out;
    } rows[] = {
        {"a footer equal to a sample cuts to the end, then the decoration goes",
         lines({"Hi", "body", "", "-----", "  TO UNSUBSCRIBE SEND MAIL TO list-off@example.org ", "http://x", "--"}),
         lines({"Hi", "body"})},
        {"an equal line wins over an earlier similar one",
         lines({"body", "Read the weekly gardening digest today", "more", "____", "the weekly gardening digest", "x"}),
         lines({"body", "Read the weekly gardening digest today", "more"})},
        {"a line holding a sample is cut by similarity",
         lines({"body", "***", "Вы получили это письмо, потому что подписаны на рассылку «Сад»", "x"}), lines({"body"})},
        {"a line sharing little with any sample stays", lines({"body", "please send mail to me", "=="}),
         lines({"body", "please send mail to me"})},
        {"lines of three characters or fewer never cut", lines({"body", "abc", " ABC ", "end", "..."}),
         lines({"body", "abc", " ABC ", "end"})},
        {"a longer line holding a short sample is cut", lines({"body", "xabcx", "end"}), lines({"body"})},
        {"a footer quoted in a bottom-posted reply keeps the reply; the real footer cuts",
         lines({"> question", "> --", "> To unsubscribe send mail to list-off@example.org", ">  The Weekly Gardening Digest",
                "my answer", "-- ", "To unsubscribe send mail to list-off@example.org"}),
         lines({"> question", "> --", "> To unsubscribe send mail to list-off@example.org", ">  The Weekly Gardening Digest",
                "my answer"})},
        {"nothing", QStringList(), QStringList()},
    };
    // The rows show how matching works. Case and outer spaces are ignored. The cut runs from the
    // first line equal to a sample to the end, even when an earlier line holds a whole sample.
    // Lines of three characters or fewer never cut. Quoted lines never cut. Trailing decoration
    // goes even when nothing was cut.
    for (const auto &r : rows) {
        QStringList text = r.in;
        samples.CutAdvertisement(text);
        EXPECT_EQ(join(text), join(r.out)) << r.what;
    }

    // The level decides how much of a sample a line must hold.
    const QString half = QStringLiteral("read the weekly gardening news");
    EXPECT_FALSE(samples.IsAdLine(half));
    // The level is the percentage of a sample's three-character windows a line must hold; at 50
    // this partial line counts as an ad.
    samples.SetLevel(50);
    EXPECT_TRUE(samples.IsAdLine(half));
    // A blank line is never an ad, whatever the level.
    EXPECT_FALSE(samples.IsAdLine(QStringLiteral("   ")));
    // A window a sample holds several times counts each time: "aaaaab" has the windows aaa (3
    // times) and aab, of which a line "xaaax" holds 3 of 4.
    TAdSamples repeated;
    repeated.Add(QStringLiteral("aaaaab"));
    repeated.SetLevel(75);
    // 3 of 4 windows is 75 percent, which meets the level exactly, so equality counts as a match.
    EXPECT_TRUE(repeated.IsAdLine(QStringLiteral("xaaax")));
    repeated.SetLevel(76);
    // One percent more, and the same line falls short.
    EXPECT_FALSE(repeated.IsAdLine(QStringLiteral("xaaax")));
    // xaaaabx holds both aaa and aab, so all four windows, 100 percent. The line is an ad, and it
    // is cut together with the line after it.
    QStringList body = lines({"body", "xaaaabx", "more"});
    repeated.CutAdvertisement(body);
    EXPECT_EQ(join(body), join(lines({"body"})));

    // Without samples the lines stay as they are.
    TAdSamples none;
    QStringList text = lines({"body", "To unsubscribe send mail to list-off@example.org", "---"});
    none.CutAdvertisement(text);
    // With no samples, even the trailing decoration stays, although with samples the same kind of
    // line is removed.
    EXPECT_EQ(text.size(), 3);
}

// Samples are kept trimmed and lower-cased (Cyrillic too), one a line; adding one that is
// already there leaves the file alone.
TEST(AdvertismentFilters, SamplesFile)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The nested folder does not exist yet; the later reads of the saved file show the path gets
    // created.
    const QString folder = tmp.path() + QStringLiteral("/options/nested");
    TAdSamples samples;
    samples.Open(folder);
    const QString fileName = samples.FileName();
    EXPECT_EQ(fileName, folder + QStringLiteral("/atcdict.txt"));
    // Clear drops the samples that Open loaded from the seeded list, so the file read below holds
    // only what Add stored.
    samples.Clear();

    // Add splits at CRLF, CR and LF, drops the empty piece, trims and lower-cases each piece, and
    // returns how many new samples it stored: 3.
    EXPECT_EQ(samples.Add(QStringLiteral("  Отписаться от РАССЫЛКИ «Новости»  \r\n\r\nSecond LINE\rthird")), 3);
    // Saved as UTF-8, one sample a line, each ending in LF.
    EXPECT_EQ(readFile(fileName), QString::fromUtf8("отписаться от рассылки «новости»\nsecond line\nthird\n").toUtf8());

    // Ageing the file means an unchanged time afterwards proves the next adds did not rewrite it.
    const QDateTime old = ageFile(fileName);
    // A duplicate, once trimmed and lower-cased, adds 0, and so does blank text.
    EXPECT_EQ(samples.Add(QStringLiteral("SECOND line ")), 0);
    EXPECT_EQ(samples.Add(QStringLiteral("   ")), 0);
    EXPECT_EQ(modified(fileName), old);
    // A new sample returns 1 and the file is written again.
    EXPECT_EQ(samples.Add(QStringLiteral("fourth")), 1);
    EXPECT_NE(modified(fileName), old);

    // Loading trims, lower-cases and drops empty lines; a list saved as UTF-16 reads too.
    TAdSamples other;
    ASSERT_TRUE(other.LoadFromFile(fileName));
    EXPECT_EQ(other.Samples(), samples.Samples());
    const QString utf16 = tmp.path() + QStringLiteral("/utf16.txt");
    // A little-endian UTF-16 byte order mark, followed by the string's code units copied as raw
    // bytes.
    QByteArray bytes("\xFF\xFE");
    const QString text = QStringLiteral("  ÜBER Alles \r\n\r\n СТОП\r\n");
    bytes.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    writeFile(utf16, bytes);
    ASSERT_TRUE(other.LoadFromFile(utf16));
    // CRLFs split the text, the empty line is dropped, and Latin and Cyrillic capitals are both
    // lower-cased.
    EXPECT_EQ(other.Samples(), QStringList({QStringLiteral("über alles"), QStringLiteral("стоп")}));
    // A missing file returns false and leaves the list loaded before it, still two samples.
    EXPECT_FALSE(other.LoadFromFile(tmp.path() + QStringLiteral("/missing.txt")));
    EXPECT_EQ(other.Samples().size(), 2);
}

// A new options folder starts with the program's samples; an existing list is the user's and
// is loaded as it is.
TEST(AdvertismentFilters, OpenSeedsTheOptionsFolderOnce)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    TAdSamples samples;
    // Open on a folder without a list writes the program's list there and loads it.
    samples.Open(tmp.path());
    const QString fileName = samples.FileName();
    ASSERT_TRUE(QFile::exists(fileName));
    TAdSamples program;
    // VOXTRAIL_SOURCE_DIR is a macro giving the source folder, so the shipped list is read
    // directly for comparison.
    ASSERT_TRUE(program.LoadFromFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/atcdict.txt")));
    EXPECT_FALSE(program.Samples().isEmpty());
    EXPECT_EQ(samples.Samples(), program.Samples());

    // The list is replaced and aged; a second Open must load the user's single line and leave the
    // file's time untouched.
    writeFile(fileName, "my own footer\n");
    const QDateTime old = ageFile(fileName);
    samples.Open(tmp.path());
    EXPECT_EQ(samples.Samples(), QStringList({QStringLiteral("my own footer")}));
    EXPECT_EQ(modified(fileName), old);
}

// A list that cannot be saved says so, and the sample stays in use.
TEST(AdvertismentFilters, SampleThatCannotBeSaved)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A plain file stands where a folder is needed, so nothing can be created beneath it.
    const QString file = tmp.path() + QStringLiteral("/plain-file");
    writeFile(file, "x");
    TAdSamples samples;
    EXPECT_THROW(samples.Open(file + QStringLiteral("/options")), EFCreateError);
    // Add tries to save and throws as well.
    EXPECT_THROW(samples.Add(QStringLiteral("a footer line")), EFCreateError);
    // The sample was kept in memory before the failed save, and matching ignores case.
    EXPECT_TRUE(samples.IsAdLine(QStringLiteral("A FOOTER LINE")));
}
