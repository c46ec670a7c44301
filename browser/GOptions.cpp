#include "browser/GOptions.h"

#include "applib/Dialogs.h"
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "platform/Exceptions.h"
#include "store/AdvertismentFilters.h"
#include "store/MesgUtils.h"
#include "store/OEItems.h"
#include "store/Utf16Funcs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QWidget>

#include <exception>

QString TOptions::SeedAtcDict;

namespace {

const QString kOptionsPathValue = QStringLiteral("OptionsPath");
const QString kDefaultMessageExt = QStringLiteral("eml;msg");

// An absolute folder that exists or could be made. A relative one would land wherever the
// program happened to be started, so it never counts.
bool MakeFolder(const QString &Path)
{
    if (Path.isEmpty() || QDir::isRelativePath(Path))
        return false;
    QDir().mkpath(Path);
    return QFileInfo(Path).isDir();
}

QString LocaleSystemCodePage()
{
    return DefaultSystemCodePageFor(QLocale::system().language());
}

} // namespace

TOptions::TOptions(QObject *Parent) : TBaseOptions(Parent), FMessageExt(kDefaultMessageExt)
{
    ::SetAutoRus(false);
    ::SetAutoRusHeader(false);
    ResetSystemCodePage();
    AdSamples().SetLevel(kDefaultAdvertismentLevel);
    OpenOptionsFolder();
    OpenAdvertismentDictionary();
    SetFindOptionsObject(this);
}

TOptions::~TOptions()
{
    // The samples belong to this options folder; a later options object opens its own.
    AdSamples().Close();
}

// ----- the options folder and the advertisement samples

void TOptions::OpenOptionsFolder()
{
    const QString stored = ReadValue(kOptionsPathValue, QString()).trimmed();
    if (MakeFolder(stored)) {
        FOptionsPath = IncludeTrailingDelimiter(stored);
        return;
    }
    // A folder the user chose but that cannot be had now (an unmounted disk, a file in its way)
    // stays in the settings: only this run uses the data folder instead.
    QString data;
    if (GetDataFolder(data) && MakeFolder(data)) {
        FOptionsPath = IncludeTrailingDelimiter(data);
        if (stored.isEmpty())
            WriteValue(kOptionsPathValue, FOptionsPath);
        return;
    }
    FOptionsPath.clear();
    try {
        ShowErrorBox(LangFormat(QStringLiteral("Options"), QStringLiteral("NoFolder"),
                                {stored.isEmpty() ? data : stored}));
    } catch (...) {
        // The start goes on without a box.
    }
}

QString TOptions::GetAtcDictFileName() const
{
    return FOptionsPath.isEmpty() ? QString() : FOptionsPath + kAdSamplesFileName;
}

void TOptions::OpenAdvertismentDictionary()
{
    const QString seed = SeedAtcDict.isEmpty() ? ProgramAdSamplesFile() : SeedAtcDict;
    try {
        // Without an options folder the samples are only loaded: nothing is written anywhere.
        AdSamples().Open(FOptionsPath, seed);
    } catch (...) {
        try {
            if (!(FileErrorHook && FileErrorHook(GetAtcDictFileName())))
                ShowErrorBox(ExceptionText(std::current_exception()));
        } catch (...) {
        }
    }
}

// ----- options with effects

void TOptions::SetShowHeader(bool Value)
{
    if (FShowHeader == Value)
        return;
    FShowHeader = Value;
    // Hidden windows too: a browser window shown later must already have the tab right.
    for (QWidget *window : QApplication::topLevelWidgets())
        QCoreApplication::postEvent(window, new QEvent(WM_SHOWHEADER_CHANGED));
}

bool TOptions::AutoRus() const
{
    return ::AutoRus();
}

void TOptions::SetAutoRus(bool Value)
{
    ::SetAutoRus(Value);
}

bool TOptions::AutoRusHeader() const
{
    return ::AutoRusHeader();
}

void TOptions::SetAutoRusHeader(bool Value)
{
    ::SetAutoRusHeader(Value);
}

void TOptions::SetMessageExt(const QString &Value)
{
    FMessageExt = Value.isEmpty() ? kDefaultMessageExt : Value;
}

void TOptions::SetAdvertismentLevel(int Value)
{
    if (Value < kMinAdvertismentLevel || Value > kMaxAdvertismentLevel)
        return;
    FAdvertismentLevel = Value;
    AdSamples().SetLevel(Value);
}

TBodyFilterOptions TOptions::BodyFilters(TAdFilterUse Use) const
{
    TBodyFilterOptions filters;
    filters.DeleteDoubleReturn = DeleteDoubleReturn();
    filters.MarkQuote = MarkQuote();
    filters.AdvertismentFilter = Use == afuOption && AdvertismentFilter();
    filters.AdvertismentLevel = AdvertismentLevel();
    filters.GreetingFilter = GreetingFilter();
    return filters;
}

void TOptions::SetMarkPreviewAsRead(int Value)
{
    if (Value < 0 || Value > kMaxMarkPreviewAsRead)
        return;
    FMarkPreviewAsRead = Value;
}

void TOptions::SetSystemCodePage(const QString &Value)
{
    if (::SetSystemCodePage(Value))
        FSystemCodePage = Value.trimmed();
}

void TOptions::ResetSystemCodePage()
{
    SetSystemCodePage(LocaleSystemCodePage());
}

QString TOptions::MailerText() const
{
    return ::MailerText(ProgramVersion());
}

// ----- favourites

void TOptions::SetFavorites(TOEFavorites *List)
{
    if (FFavorites)
        disconnect(FFavorites, nullptr, this, nullptr);
    FFavorites = List;
    if (!List)
        return;
    LoadObject(List);
    connect(List, &TOEFavorites::ListChanged, this, &TOptions::FavoritesChanged);
}

void TOptions::SaveFavorites()
{
    SaveObject(FFavorites.data());
}

void TOptions::FavoritesChanged()
{
    // Reading the list fires a change too; what was just read needs no writing.
    if (!FReadingFavorites)
        SaveFavorites();
}

void TOptions::DefineIniProperties(TIniFiler &Filer)
{
    TBaseOptions::DefineIniProperties(Filer);
    if (!FFavorites)
        return;
    if (!Filer.Reading()) {
        FFavorites->DefineIniProperties(Filer);
        return;
    }
    FReadingFavorites = true;
    try {
        FFavorites->DefineIniProperties(Filer);
    } catch (...) {
        FReadingFavorites = false;
        throw;
    }
    FReadingFavorites = false;
}

// ----- the ready query

bool TOptions::IsReady() const
{
    TOEClipboard *clipboard = MailClipboard();
    return HasManagerForm() && clipboard && clipboard->Folders().StoreNamespace();
}

TOptions *ProgramOptions()
{
    return qobject_cast<TOptions *>(Options());
}
