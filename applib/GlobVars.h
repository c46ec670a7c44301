#pragma once
// The process-wide objects every window uses: the options object (TBaseOptions, extended by the
// application's options class), the product's fixed names, the single-instance check, the data
// folder, the temporary files deleted at the end, and a throttled message pump for long loops.
//
// The options object is also where worker errors reach the user: the thread manager posts
// WM_THREAD_ERRORS to it, and it shows each queued text in an error box, in queue order.
//
// Start and end, in order:
//   if (!CheckSingleInstance(kOneExeMutexName, "TMainForm")) return;   // handed over
//   CreateOptions(&TMyOptions::staticMetaObject);                      // loads language, options
//   ... windows, the message loop ...
//   Options()->SaveObject(Options());
//   FreeGlobalObjects();                                               // temporary files go too
#include "applib/IniProps.h"
#include "platform/SingleInstance.h"

#include <QEvent>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class QMenu;
class THistory;

// Posted to the windows of the first copy when a later copy was started.
constexpr QEvent::Type WM_SECOND_INSTANCE = static_cast<QEvent::Type>(QEvent::User + 150);

// ----- product constants
extern const QString kProgramKey;        // settings key of the program: "software\QuenbySoft\VoxtrailOE"
extern const QString kOptionsMutexName;  // "VoxtrailOEMutex"
extern const QString kOneExeMutexName;   // "VoxtrailOEOneExeMutex": the single-instance lock
extern const QString kShortName;         // "voxtrailoe"
extern const QString kSupportMailLink;   // a "mailto:" link with the subject line of support mail
// The program's title is ProgramTitle() (GlobStrings.h).

class TBaseOptions : public TIniPersistent {
    Q_OBJECT
public:
    // Becomes the options object; reads the language file named by the settings value
    // "LanguageFile" (a missing one that the user does not replace ends the program through
    // TerminateApp), takes the program's version, receives worker errors and opens the history
    // lists. Descendants give their constructor Q_INVOKABLE so CreateOptions can make them.
    Q_INVOKABLE explicit TBaseOptions(QObject *Parent = nullptr);
    ~TBaseOptions() override;

    QString GetSectionName() const override { return QStringLiteral("Options"); }

    // Reads the options' own properties (section "Options"); CreateOptions calls it.
    void Load();

    // Every persistent object is read and written through these two. A failure ends the pass
    // (properties not reached keep their values) and goes to the file-error hook with the
    // settings key; one that the hook does not take (not a file error) is shown in an error box.
    // It never leaves the call. Null does nothing.
    void LoadObject(QObject *Obj);
    void SaveObject(QObject *Obj);

    // One string value directly under the program's settings key, outside the properties.
    QString ReadValue(const QString &Key, const QString &Default) const;
    void WriteValue(const QString &Key, const QString &Value);

    // Switches the language (see SetLanguageFile in GlobStrings.h); the new file is kept in
    // LanguageFile and in the settings only when it loaded. A switch (not the first load) then
    // runs RetranslateApplication.
    void SetLanguageFile(const QString &FileName);
    const QString &LanguageFile() const { return FLanguageFile; }
    const QString &ProgramKey() const { return FProgramKey; }
    const QString &ProgramVersion() const { return FProgramVersion; }

    // The program must end: no language file could be loaded.
    void TerminateApp();
    bool Terminating() const { return FTerminating; }
    bool QuitRequested() const { return FTerminating; }
    // Set by the manager window while it exists.
    bool HasManagerForm() const { return FHasManagerForm; }
    void SetHasManagerForm(bool Has) { FHasManagerForm = Has; }
    // Whether the program is ready for work; the application's options class refines it.
    virtual bool IsReady() const { return true; }

    // Files deleted when the options object goes: each is remembered once, empty names are
    // ignored. Deleting goes from the last to the first; a file already gone is no error.
    void AddTempFile(const QString &FileName);
    void DeleteTempFiles();
    const QStringList &TempFiles() const { return FTempFiles; }

    // Asked for a language file when the one in the settings does not exist; returns the chosen
    // file, empty when the user cancelled. The default shows a file dialog.
    static std::function<QString(const QString &Missing)> LanguageChooser;

protected:
    bool event(QEvent *Event) override;

private:
    void ShowThreadErrors();
    void ReportSettingsError(const QString &Key) const;  // inside a catch block
    void ShowAfterModal();

    QString FLanguageFile;
    QString FProgramKey;
    QString FProgramVersion;
    QStringList FTempFiles;
    bool FTerminating = false;
    bool FHasManagerForm = false;
    bool FShowingErrors = false;
    QPointer<QWidget> FWaitingFor;
};

// The options object; null outside its life.
TBaseOptions *Options();
// Makes the options object of OptionsClass (its Q_INVOKABLE constructor) when that class
// descends from TBaseOptions, else a TBaseOptions, and loads its properties.
TBaseOptions *CreateOptions(const QMetaObject *OptionsClass = nullptr);

// The shared popup menus and action list that the manager window registers; freed at the end.
void SetSharedMenus(QMenu *First, QMenu *Second, QMenu *Third);
void SetSharedActions(QObject *ActionList);
QMenu *SharedMenu(int Index);  // 0..2
QObject *SharedActions();

// After a language switch: the shared menus and actions get their captions again, and every
// window (with its children: menus, popups, pages, status bars) is sent QEvent::LanguageChange,
// on which a widget whose texts come from the language file sets them again (changeEvent).
void RetranslateApplication();

// Frees the first and third shared menus and the shared action list, the history lists and the
// options object (and so the temporary files), then gives the single-instance lock up.
void FreeGlobalObjects();

// True for the first copy of the program (it now holds the lock named Name and listens for later
// copies; WindowClass names the class of its windows that a later copy wakes). False when another
// copy runs and this copy should end: Running (when given) then says whether that copy took the
// start over, did not answer, or is showing its crash box, and which process it is.
struct TRunningCopy {
    TSingleInstance::TResult Result = TSingleInstance::siFirst;
    qint64 Pid = 0;  // 0 when unknown
};
bool CheckSingleInstance(const QString &Name, const QString &WindowClass, TRunningCopy *Running = nullptr);
// Posts WM_SECOND_INSTANCE to every top-level window of this process whose class is or derives
// from ClassName; returns the last one, null when none.
QWidget *FindInstanceWindow(const QString &ClassName);
// Gives the single-instance lock and socket up (FreeGlobalObjects does it at the end).
void ReleaseSingleInstance();

// The program's data folder (the desktop's application-data folder; "Voxtrail" in the
// documents folder when there is none), created when missing. False when it cannot be made;
// never the current folder.
bool GetDataFolder(QString &Path);

// For long loops on the main thread: the first call only takes the time; later calls let Qt
// handle pending events when more than 60 ms have passed since the last time they did, and
// then return true.
bool ProcessMessagesThrottled();
// The clock the pump reads (MillisecondClock by default; an empty function restores it).
void SetThrottleClock(std::function<std::uint32_t()> Clock);
