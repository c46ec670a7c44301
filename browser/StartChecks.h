#pragma once
// What the start makes sure of before it opens any window: that the display can be reached
// (Qt aborts the process when it cannot, which a user hears as nothing at all), and that the
// mail store's root folder is a Maildir, making one where there is none yet.
#include <QString>
#include <QStringList>

// ----- the display

// True when the Qt platform the program will use is X11: QT_QPA_PLATFORM empty or naming xcb
// first, unless a "-platform" argument names another.
bool UsesX11Platform(const QStringList &Arguments);
// Connects to the X server of $DISPLAY and disconnects at once; false when it cannot.
bool CanReachDisplay();
// The one line a start without a display writes to stderr, in the language of the language
// file (loaded here: the start has not loaded any yet).
QString NoDisplayText();

// ----- another copy that runs and did not take the start over

// What a later start says (in its box, and as one line on stderr) when the running copy, process
// Pid, does not answer, or is showing its crash box; from the language file (loaded here, as for
// NoDisplayText). Lines are separated by "\n".
QString RunningCopyText(bool CrashShowing, qint64 Pid);

// ----- the mail store's root

enum TStoreRootState {
    srsReady,         // a Maildir already
    srsCreated,       // made now (the whole root, or the cur/new/tmp it lacked)
    srsNotFolder,     // a file (or a link to no folder) stands there
    srsNotMaildir,    // a folder with other things in it, and no cur, new or tmp
    srsNoPermission,  // it cannot be read, written or made for lack of rights
    srsFailed,        // the system refused to make it for another reason (Error says which)
};

struct TStoreRootCheck {
    TStoreRootState State = srsFailed;
    QString Path;
    int Error = 0;  // errno of a refused creation
    bool Usable() const { return State == srsReady || State == srsCreated; }
};

// Makes Root a Maildir when it is missing (with its parents) or an empty folder, and adds what
// a partial one lacks: cur, new and tmp, each 0700. Anything else is left alone and refused.
// The store adds its special folders itself when it opens.
TStoreRootCheck PrepareStoreRoot(const QString &Root);
// The box text of a refused root: the path and the reason, from the language file.
QString StoreRootErrorText(const TStoreRootCheck &Check);
