#include "browser/OptionsDialogs.h"

#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kSection = QStringLiteral("OptionsDialogs");

// Two names of one file (a link, "a/../b"): the same file. A name that leads nowhere is only
// itself.
QString SameFileKey(const QString &Path)
{
    const QString canonical = QFileInfo(Path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(Path) : canonical;
}

} // namespace

std::vector<TLanguageFileEntry> ListLanguageFiles(const QString &Folder)
{
    std::vector<TLanguageFileEntry> files;
    if (Folder.isEmpty())
        return files;
    const QDir dir(Folder);
    const QFileInfoList infos =
        dir.entryInfoList({QStringLiteral("*.ini")}, QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &info : infos) {
        if (!info.isFile())
            continue;
        const QString name = info.fileName();
        const QString key = name.left(name.size() - 4);
        files.push_back({name, LangText(QStringLiteral("Languages"), key)});
    }
    return files;
}

// ----- TLanguageDlg

TLanguageDlg::TLanguageDlg(const QString &Folder, QObject *Parent)
    : QObject(Parent), FFolder(Folder.isEmpty() ? LocalFolder() : Folder), FFiles(ListLanguageFiles(FFolder))
{
}

int TLanguageDlg::CurrentIndex() const
{
    if (!Options() || Options()->LanguageFile().isEmpty())
        return -1;
    const QString current = SameFileKey(Options()->LanguageFile());
    for (size_t i = 0; i < FFiles.size(); ++i)
        if (SameFileKey(QDir(FFolder).filePath(FFiles[i].FileName)) == current)
            return int(i);
    return -1;
}

QString TLanguageDlg::LangFile() const
{
    return Options() ? QFileInfo(Options()->LanguageFile()).fileName() : QString();
}

void TLanguageDlg::SetLangFile(const QString &Name)
{
    TBaseOptions *options = Options();
    const QString name = Name.trimmed();
    if (!options || name.isEmpty())
        return;
    const QString full = QDir::cleanPath(name.contains(u'/') ? name : QDir(FFolder).filePath(name));
    // Compared as files, not as names: on this system "English.ini" and "english.ini" are two
    // files, and a folder may hold both.
    if (!options->LanguageFile().isEmpty() && SameFileKey(full) == SameFileKey(options->LanguageFile()))
        return;
    if (!QFileInfo(full).isFile()) {
        // At the start a missing file asks for another or ends the program; here the user only
        // chose from a list that is out of date.
        ShowErrorBox(LangFormat(kSection, QStringLiteral("Missing"), {full}));
        return;
    }
    options->SetLanguageFile(full);
}

// ----- TLanguageCombo

TLanguageCombo::TLanguageCombo(TLanguageDlg *Chooser, QWidget *Parent) : QComboBox(Parent), FChooser(Chooser)
{
    setObjectName(QStringLiteral("LangFile"));
    Chooser->setParent(this);
    for (const TLanguageFileEntry &file : Chooser->Files())
        addItem(file.Caption(), file.FileName);
    setCurrentIndex(Chooser->CurrentIndex());
}

void TLanguageCombo::StoreValue()
{
    if (currentIndex() >= 0)
        FChooser->SetLangFile(currentData().toString());
}

TLanguageCombo *AddLanguageRow(TDialog &Dialog, const QString &Folder)
{
    auto *combo = new TLanguageCombo(new TLanguageDlg(Folder), Dialog.Container());
    Dialog.PlaceRow(combo, LangText(kSection, QStringLiteral("LangFile")));
    return combo;
}
