#pragma once
// The program's options object: the reading, search, filter and display options of the mail
// windows on top of TBaseOptions, plus the options folder (the folder of the program's data
// files), the advertisement samples kept there, the favourite folders and the mailer text.
//
// There is one options object in the process; ProgramOptions() gives it to the windows. The
// start makes it with CreateOptions(&TOptions::staticMetaObject) (or a class derived from it),
// which reads the settings section "Options" right after construction. Saving is the caller's:
// SaveObject(this) writes the options and the favourites in one pass.
#include "applib/GlobVars.h"
#include "store/OEItems.h"

#include <QEvent>
#include <QPointer>
#include <QString>

#include <atomic>

// Posted to every top-level window when ShowHeader changes; browser windows show or hide the
// "Header" tab of their quick editor on it.
constexpr QEvent::Type WM_SHOWHEADER_CHANGED = static_cast<QEvent::Type>(QEvent::User + 192);

// How a loader uses the advertisement cut for one message. A digest is made of what the cut
// takes for footers, so its loader asks for afuUnfiltered; the option itself is never touched
// (parser threads read it while the message loads).
enum TAdFilterUse { afuOption, afuUnfiltered };

// The body filters of one load, a copy taken when the load begins: a loader passes this on and
// never changes the options.
struct TBodyFilterOptions {
    bool DeleteDoubleReturn = true;
    bool MarkQuote = true;
    bool AdvertismentFilter = true;
    int AdvertismentLevel = 90;
    bool GreetingFilter = true;
};

class TOptions : public TBaseOptions {
    Q_OBJECT
    Q_PROPERTY(bool WholeWord READ WholeWord WRITE SetWholeWord RESET ResetWholeWord)
    Q_PROPERTY(bool MatchCase READ MatchCase WRITE SetMatchCase RESET ResetMatchCase)
    Q_PROPERTY(bool FindDown READ FindDown WRITE SetFindDown RESET ResetFindDown)
    Q_PROPERTY(bool ShowHeader READ ShowHeader WRITE SetShowHeader RESET ResetShowHeader)
    Q_PROPERTY(bool AutoRus READ AutoRus WRITE SetAutoRus RESET ResetAutoRus)
    Q_PROPERTY(bool AutoRusHeader READ AutoRusHeader WRITE SetAutoRusHeader RESET ResetAutoRusHeader)
    Q_PROPERTY(QString MessageExt READ MessageExt WRITE SetMessageExt RESET ResetMessageExt)
    Q_PROPERTY(bool DeleteDoubleReturn READ DeleteDoubleReturn WRITE SetDeleteDoubleReturn RESET ResetDeleteDoubleReturn)
    Q_PROPERTY(bool MarkQuote READ MarkQuote WRITE SetMarkQuote RESET ResetMarkQuote)
    Q_PROPERTY(bool AdvertismentFilter READ AdvertismentFilter WRITE SetAdvertismentFilter RESET ResetAdvertismentFilter)
    Q_PROPERTY(int AdvertismentLevel READ AdvertismentLevel WRITE SetAdvertismentLevel RESET ResetAdvertismentLevel)
    Q_PROPERTY(bool GreetingFilter READ GreetingFilter WRITE SetGreetingFilter RESET ResetGreetingFilter)
    Q_PROPERTY(bool ShowPreview READ ShowPreview WRITE SetShowPreview RESET ResetShowPreview)
    Q_PROPERTY(int MarkPreviewAsRead READ MarkPreviewAsRead WRITE SetMarkPreviewAsRead RESET ResetMarkPreviewAsRead)
    Q_PROPERTY(QString SystemCodePage READ SystemCodePage WRITE SetSystemCodePage RESET ResetSystemCodePage)
    Q_PROPERTY(bool OpenWithAssociatedProgram READ OpenWithAssociatedProgram WRITE SetOpenWithAssociatedProgram
                   RESET ResetOpenWithAssociatedProgram)
    // Not values of "Options": the favourites keep their own section, OptionsPath is a value of
    // the program's key.
    Q_PROPERTY(TOEFavorites *Favorites READ Favorites STORED false)
    Q_PROPERTY(QString OptionsPath READ OptionsPath STORED false)

public:
    static constexpr int kDefaultAdvertismentLevel = 90;
    static constexpr int kMinAdvertismentLevel = 11;
    static constexpr int kMaxAdvertismentLevel = 100;
    static constexpr int kDefaultMarkPreviewAsRead = 10; // seconds
    static constexpr int kMaxMarkPreviewAsRead = 3600;

    // Finds (or makes) the options folder, opens the advertisement samples there and gives every
    // option its default; the settings are read afterwards (CreateOptions). Without any usable
    // folder the samples stay in memory and one error box says so; the start goes on.
    Q_INVOKABLE explicit TOptions(QObject *Parent = nullptr);
    ~TOptions() override;

    bool WholeWord() const { return FWholeWord; }
    void SetWholeWord(bool Value) { FWholeWord = Value; }
    bool MatchCase() const { return FMatchCase; }
    void SetMatchCase(bool Value) { FMatchCase = Value; }
    bool FindDown() const { return FFindDown; }
    void SetFindDown(bool Value) { FFindDown = Value; }

    // A change is posted as WM_SHOWHEADER_CHANGED to every top-level window, hidden ones too.
    bool ShowHeader() const { return FShowHeader; }
    void SetShowHeader(bool Value);

    // The Russian repair of bodies and of header values: the charset layer's switches.
    bool AutoRus() const;
    void SetAutoRus(bool Value);
    bool AutoRusHeader() const;
    void SetAutoRusHeader(bool Value);

    // Extensions of message files, ";"-separated; an empty value stores "eml;msg".
    QString MessageExt() const { return FMessageExt; }
    void SetMessageExt(const QString &Value);

    // The body filters. Parser threads read them while the GUI thread may change them.
    bool DeleteDoubleReturn() const { return FDeleteDoubleReturn.load(); }
    void SetDeleteDoubleReturn(bool Value) { FDeleteDoubleReturn = Value; }
    bool MarkQuote() const { return FMarkQuote.load(); }
    void SetMarkQuote(bool Value) { FMarkQuote = Value; }
    bool AdvertismentFilter() const { return FAdvertismentFilter.load(); }
    // The threshold of the advertisement cut, taken only within 11..100; it is the sample
    // list's level.
    int AdvertismentLevel() const { return FAdvertismentLevel.load(); }
    void SetAdvertismentLevel(int Value);
    bool GreetingFilter() const { return FGreetingFilter.load(); }
    void SetGreetingFilter(bool Value) { FGreetingFilter = Value; }
    // The filters of one load; afuUnfiltered leaves the advertisement cut out.
    TBodyFilterOptions BodyFilters(TAdFilterUse Use = afuOption) const;

    // Whether the shared hidden preview panel for summary texts exists.
    bool ShowPreview() const { return FShowPreview; }
    void SetShowPreview(bool Value) { FShowPreview = Value; }

    // Seconds a selected unread message stays selected before a browser window marks it read,
    // 0..3600 (0: at once); other values are refused.
    int MarkPreviewAsRead() const { return FMarkPreviewAsRead; }
    void SetMarkPreviewAsRead(int Value);

    // The charset unlabelled 8-bit text is read with (a name, e.g. "windows-1251"); the default
    // follows the language of the locale. A name the charset layer does not know is refused.
    QString SystemCodePage() const { return FSystemCodePage; }
    void SetSystemCodePage(const QString &Value);

    // Opening a message: True hands a temporary ".eml" file to its associated program, False
    // (the default: many desktops have no program for it) opens the message window.
    bool OpenWithAssociatedProgram() const { return FOpenWithAssociatedProgram; }
    void SetOpenWithAssociatedProgram(bool Value) { FOpenWithAssociatedProgram = Value; }

    // The folder of the program's data files, with a trailing "/"; empty when neither the one
    // in the settings ("OptionsPath" of the program's key) nor the data folder could be made.
    QString OptionsPath() const { return FOptionsPath; }
    // "atcdict.txt" in OptionsPath; empty without an options folder.
    QString GetAtcDictFileName() const;

    // The "X-Mailer" text: "Quenby Mailer (v <version>)".
    QString MailerText() const;

    // The favourite folders, null until the start hands them over. SetFavorites reads them from
    // the settings and from then on saves them at every change of the list (and with the
    // options); the options do not own them.
    TOEFavorites *Favorites() const { return FFavorites.data(); }
    void SetFavorites(TOEFavorites *List);
    void SaveFavorites();

    // True only when the manager window exists and the message clipboard has its store open.
    bool IsReady() const override;

    // Reading also reads the favourites; writing also writes them.
    void DefineIniProperties(TIniFiler &Filer) override;

    // The program's own sample file that seeds a new options folder; empty: the one installed
    // with the program. Tests point it elsewhere.
    static QString SeedAtcDict;

private:
    // Only the settings and the options dialog change this (through the property): a loader
    // that must not cut advertisements asks for BodyFilters(afuUnfiltered) instead.
    void SetAdvertismentFilter(bool Value) { FAdvertismentFilter = Value; }

    void ResetWholeWord() { SetWholeWord(false); }
    void ResetMatchCase() { SetMatchCase(false); }
    void ResetFindDown() { SetFindDown(true); }
    void ResetShowHeader() { SetShowHeader(false); }
    void ResetAutoRus() { SetAutoRus(false); }
    void ResetAutoRusHeader() { SetAutoRusHeader(false); }
    void ResetMessageExt() { SetMessageExt(QString()); }
    void ResetDeleteDoubleReturn() { SetDeleteDoubleReturn(true); }
    void ResetMarkQuote() { SetMarkQuote(true); }
    void ResetAdvertismentFilter() { SetAdvertismentFilter(true); }
    void ResetAdvertismentLevel() { SetAdvertismentLevel(kDefaultAdvertismentLevel); }
    void ResetGreetingFilter() { SetGreetingFilter(true); }
    void ResetShowPreview() { SetShowPreview(true); }
    void ResetMarkPreviewAsRead() { SetMarkPreviewAsRead(kDefaultMarkPreviewAsRead); }
    void ResetSystemCodePage();
    void ResetOpenWithAssociatedProgram() { SetOpenWithAssociatedProgram(false); }

    void OpenOptionsFolder();
    void OpenAdvertismentDictionary();
    void FavoritesChanged();

    bool FWholeWord = false;
    bool FMatchCase = false;
    bool FFindDown = true;
    bool FShowHeader = false;
    QString FMessageExt;
    std::atomic<bool> FDeleteDoubleReturn{true};
    std::atomic<bool> FMarkQuote{true};
    std::atomic<bool> FAdvertismentFilter{true};
    std::atomic<int> FAdvertismentLevel{kDefaultAdvertismentLevel};
    std::atomic<bool> FGreetingFilter{true};
    bool FShowPreview = true;
    int FMarkPreviewAsRead = kDefaultMarkPreviewAsRead;
    QString FSystemCodePage;
    bool FOpenWithAssociatedProgram = false;
    QString FOptionsPath;
    QPointer<TOEFavorites> FFavorites;
    bool FReadingFavorites = false;
};

// The options object as the mail windows know it; null outside its life (or when the options
// object is of another class).
TOptions *ProgramOptions();
