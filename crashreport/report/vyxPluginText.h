#pragma once
// Small helpers the report's plug-in sections share: reading /proc and /sys files, and the
// section layout (CR LF between lines, none before the first).

#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// The file's bytes (at most 64 KB), '' when it cannot be read.
std::string ReadSmallFile(const std::string &Path);
// The target of a symbolic link, '' when Path is none.
std::string ReadLinkText(const std::string &Path);
// "/usr/lib/libz.so.1" -> "libz.so.1"; FolderOfPath gives "/usr/lib" ('' without a "/").
std::string FileNameOfPath(std::string_view Path);
std::string FolderOfPath(std::string_view Path);
// Lines joined by CR LF.
std::string JoinLines(const std::vector<std::string> &Lines);
// Rows of columns: every column but the last padded with blanks to its widest cell plus one;
// a column whose Shown flag is false is left out, and no line ends in a blank.
std::string TableText(const std::vector<std::vector<std::string>> &Rows, const std::vector<bool> &Shown = {});

} // namespace vyx
