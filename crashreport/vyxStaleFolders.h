#pragma once
// Each running copy of the program keeps its reporter's temporary files in a folder of its own,
// named by its process id: <root>/voxtrail.vyxExcept/<pid>/, the root being $XDG_RUNTIME_DIR,
// else the cache folder. A copy that crashed or was killed leaves its folder behind; the start
// removes those, and only those: a folder of a copy that still runs (perhaps in the middle of
// sending a report) stays.

#include <string>

// "<root>/voxtrail.vyxExcept" ('' when neither folder is known).
std::string ReporterTempParent();
// Removes every "<pid>" folder below Parent whose process no longer runs, with its contents
// (links are removed, never followed). Names that are no process id stay. Returns how many
// folders went.
int RemoveDeadProcessFolders(const std::string &Parent);
