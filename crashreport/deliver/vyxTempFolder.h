#pragma once
// The reporter's temporary folder: $XDG_RUNTIME_DIR (else the user's cache folder)
// /voxtrail.vyxExcept/<process id>/, every level private to the user (mode 0700).
//
// Each exception gets a subfolder of its own (<n>/, counted from 1) for the files its report
// sends (the report, the screenshot, zip files). A folder is never emptied for a later
// exception: a send in the background may still be reading from it. The send removes its
// folder when it is done; the start removes what earlier processes left.

#include <string>

namespace vyx {

// The process's folder, ending in "/", made when missing; '' when it cannot be made or a level
// of it is not a private folder of this user (a link, someone else's).
std::string GetReporterTempFolder();
// "<root>/voxtrail.vyxExcept", the folder that holds every process's folder, without making it:
// root is $XDG_RUNTIME_DIR when that is a folder, else $XDG_CACHE_HOME, else ~/.cache ('' when
// none is known). Making and clearing look in the same place.
std::string ReporterTempParent();
// A new, empty subfolder for one exception, ending in "/"; '' on failure.
std::string NewExceptionTempFolder();
// Removes a folder with everything in it (an exception's, once its send is done).
bool RemoveTempFolder(const std::string &Folder);
// Removes every "<pid>" folder below Parent whose process no longer runs, with its contents.
// Links are removed, never followed. A running process's folder stays (perhaps in the middle of
// a send), and so does our own: a send in the background may still read from it. Names that are
// no process id stay. Returns how many folders went.
int RemoveDeadProcessFolders(const std::string &Parent);
// At the start: removes the folders of processes that no longer run.
void ClearReporterTempFolder();

} // namespace vyx
