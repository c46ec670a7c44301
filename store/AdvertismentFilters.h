#pragma once
// Filters that cut what a listener does not want to hear from a message body, which is handled
// as a list of lines: decoration ("junk") lines at the top or bottom, leading greetings and
// quote introductions, and trailing advertisements (mailing-list footers), which are recognised
// against sample lines that the user teaches the program.
#include <QString>
#include <QStringList>

#include <mutex>
#include <shared_mutex>

// Trimmed and lower-cased, shorter than 2 characters or one character repeated (a row of
// dashes or stars).
bool IsJunkLine(const QString &Line);
// Deletes junk lines from the start, until the first line is not junk or none is left.
void TrimJunkTop(QStringList &Lines);
// The same from the end.
void TrimJunkBottom(QStringList &Lines);

// Removes the junk lines at the top and then, each test once and in this order, a first line
// (trimmed, compared without case) that begins "Hello"; begins "You wrote  on"; ends "you
// wrote:"; begins "On " and ends "wrote:"; begins "Здравствуйте"; begins "Вы писали ", ends ":"
// and holds a date (a year of four digits or a date such as 12.03.07). After each removal the
// junk lines at the top go again.
void RemoveGreeting(QStringList &Lines);

// The file of the samples in the options folder.
extern const QString kAdSamplesFileName; // "atcdict.txt"

// The advertisement samples: lines of footers, trimmed and lower-cased, kept one a line in
// "atcdict.txt" of the options folder (UTF-8). A line of a body is an advertisement when it
// equals a sample or when enough of a sample's 3-character windows occur in it (the level, a
// percentage). Every member is safe to call from any thread.
class TAdSamples
{
public:
    static constexpr int kDefaultLevel = 90;

    // Replaces the samples by the lines of the file (trimmed, lower-cased, empty lines
    // dropped). A file that does not exist leaves them as they are and gives false. The file is
    // UTF-8 or, with a byte order mark, UTF-16; text that is no UTF-8 is read with the system
    // code page.
    bool LoadFromFile(const QString &FileName);
    // Makes OptionsFolder the folder of the samples and loads its "atcdict.txt". When that does
    // not exist, SeedFile (by default the program's own sample file) is loaded and saved there,
    // creating the folder (an empty file when there is no seed). EFCreateError when it cannot be
    // saved (the samples are loaded all the same). An empty OptionsFolder keeps the samples in
    // memory only.
    void Open(const QString &OptionsFolder);
    void Open(const QString &OptionsFolder, const QString &SeedFile);
    // Forgets the folder and the samples.
    void Close();
    // "atcdict.txt" of the folder given to Open; empty before.
    QString FileName() const;

    // Adds each line of Text that is not empty after trimming and is not yet a sample (trimmed
    // and lower-cased, as samples are kept) and saves the samples to FileName(), creating the
    // folder; returns the number of samples added. When nothing is new the file is not written.
    // Before Open the samples are kept in memory only. EFCreateError when the file cannot be
    // saved (the samples stay added in memory).
    int Add(const QString &Text);
    QStringList Samples() const;
    void Clear();

    // The share of a sample's windows that makes a line an advertisement, 0..100.
    int Level() const;
    void SetLevel(int Level);

    // Some sample's similarity with the line (trimmed, lower-cased) reaches the level; false for
    // an empty line.
    bool IsAdLine(const QString &Line) const;
    // When there are lines and samples: the first line whose trimmed, lower-cased text is longer
    // than 3 characters and equals a sample, else the first such line that IsAdLine, is deleted
    // with every line after it; then the junk lines at the bottom go (also when no line was cut).
    void CutAdvertisement(QStringList &Lines) const;

private:
    bool isAdText(const QString &Text) const; // Text is already trimmed and lower-cased
    void save(const QStringList &Samples) const;

    mutable std::shared_mutex m_lock; // guards the fields below
    QStringList m_samples;
    QString m_folder;
    int m_level = kDefaultLevel;
    std::mutex m_saving; // one change with its save at a time, so the file ends with the last list
};

// The sample file installed with the program (resources/atcdict.txt in the source tree); empty
// when there is none.
QString ProgramAdSamplesFile();

// The program's one sample list.
TAdSamples &AdSamples();

// The same over AdSamples().
bool LoadAdSamples(const QString &FileName);
int AddAdSample(const QString &Line);
bool IsAdLine(const QString &Line);
void CutAdvertisement(QStringList &Lines);
