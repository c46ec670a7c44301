#pragma once
// The reporter's temporary folder: $XDG_RUNTIME_DIR (else the user's cache folder)
// /voxtrail.vyxExcept/<process id>/, every level private to the user (mode 0700).
//
// Each exception gets a subfolder of its own (<n>/, counted from 1) for the files its report
// sends (the report, the screenshot, zip files). A folder is never emptied for a later
// exception: a send in the background may still be reading from it. The send removes its
// folder when it is done; the start removes what earlier processes left.

#include <string>

// The process's folder, ending in "/", made when missing; '' when it cannot be made or a level
// of it is not a private folder of this user (a link, someone else's).
std::string GetReporterTempFolder();
// A new, empty subfolder for one exception, ending in "/"; '' on failure.
std::string NewExceptionTempFolder();
// Removes a folder with everything in it (an exception's, once its send is done).
bool RemoveTempFolder(const std::string &Folder);
// At the start: removes this process's folder (left by an earlier process of the same id) and
// those of processes that no longer run.
void ClearReporterTempFolder();
