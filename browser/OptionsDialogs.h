#pragma once
// The language chooser of the options dialog: the language files (*.ini) of the program's
// "local" folder in a drop-down, each shown as its display name (key = the file name without
// ".ini", in section "Languages" of the language in force) and its file name in parentheses.
// Accepting the dialog with another file switches the language at once, and every window is
// translated again (menus, popups, tabs, status bars: see TBaseOptions::SetLanguageFile).
//
// The options dialog adds the chooser as one row of its "Lang" page:
//     dlg.AddTabSheet("Lang");
//     ...
//     AddLanguageRow(dlg);            // labelled "OptionsDialogs"/"LangFile"; stored on OK
#include "applib/Dialogs.h"

#include <QComboBox>
#include <QObject>
#include <QString>

#include <vector>

// One language file of a folder.
struct TLanguageFileEntry {
    QString FileName;     // as spelled on disk ("english.ini")
    QString DisplayName;  // "Languages"/<file name without ".ini">; empty when the file has none
    QString Caption() const { return DisplayName + QStringLiteral(" (") + FileName + u')'; }
};

// The regular files of Folder whose names end in ".ini" (any case), by name without regard to
// case, each under its name as spelled on disk; folders are skipped. The display names come from the language in force.
std::vector<TLanguageFileEntry> ListLanguageFiles(const QString &Folder);

// The chooser's data: the files of its folder and the file in use.
class TLanguageDlg : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString LangFile READ LangFile WRITE SetLangFile)
public:
    // Folder: where the language files are looked for (the program's LocalFolder() when empty).
    explicit TLanguageDlg(const QString &Folder = QString(), QObject *Parent = nullptr);

    const QString &Folder() const { return FFolder; }
    const std::vector<TLanguageFileEntry> &Files() const { return FFiles; }
    // The index in Files() of the file in use; -1 when it is not in the folder.
    int CurrentIndex() const;

    // The file name of the language in use (without its folder).
    QString LangFile() const;
    // A file name of Folder (or a path): when it is another file than the one in use, the
    // language is switched to it. Choosing the file in use does nothing. A file that has gone
    // meanwhile gives an error box and leaves the language as it is.
    void SetLangFile(const QString &Name);

private:
    QString FFolder;
    std::vector<TLanguageFileEntry> FFiles;
};

// The drop-down of the chooser: writes its choice to its TLanguageDlg when the dialog is
// accepted.
class TLanguageCombo : public QComboBox, public IStoreValue {
    Q_OBJECT
public:
    TLanguageCombo(TLanguageDlg *Chooser, QWidget *Parent);
    TLanguageDlg *Chooser() const { return FChooser; }
    void StoreValue() override;

private:
    TLanguageDlg *FChooser;
};

// Adds the chooser as a row of Dialog (on its current page), labelled from "OptionsDialogs"/
// "LangFile", with the file in use selected. Folder as for TLanguageDlg. The chooser object
// belongs to the combo box.
TLanguageCombo *AddLanguageRow(TDialog &Dialog, const QString &Folder = QString());
