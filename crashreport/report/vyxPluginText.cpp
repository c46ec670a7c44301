/*
 * Helpers for reading small proc and sys files and for laying out section text. The readers return
 * an empty string on any failure, the path splitters cut at the last slash, and TableText measures
 * each column over all rows before padding and joining the lines with JoinLines.
 */
#include "crashreport/report/vyxPluginText.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace vyx {

std::string ReadSmallFile(const std::string &Path)
{
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    // The size is tested before each read of up to 4096 bytes, so reading stops after the read
    // that brings the text to 65536 bytes or more, or at end of file or an error.
    while (text.size() < 65536) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    ::close(fd);
    return text;
}

std::string ReadLinkText(const std::string &Path)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(Path.c_str(), buf, sizeof buf);
    // readlink adds no terminating NUL; a result that fills the whole buffer may be cut short, so
    // it is returned as empty.
    return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : std::string();
}

std::string FileNameOfPath(std::string_view Path)
{
    const size_t slash = Path.rfind('/');
    return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

std::string FolderOfPath(std::string_view Path)
{
    const size_t slash = Path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(Path.substr(0, slash));
}

std::string JoinLines(const std::vector<std::string> &Lines)
{
    std::string text;
    for (const std::string &line : Lines) {
        // Comparing addresses with the first element finds the first line without an index, so no
        // separator comes before it.
        if (&line != &Lines.front())
            text += "\r\n";
        text += line;
    }
    return text;
}

std::string TableText(const std::vector<std::vector<std::string>> &Rows, const std::vector<bool> &Shown)
{
    std::vector<size_t> widths;
    for (const auto &row : Rows) {
        // Rows may differ in length; widths grows to the longest row seen.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::vector<std::string> lines;
    for (const auto &row : Rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i < Shown.size() && !Shown[i])
                continue;
            line += row[i];
            // The last cell of a row gets no padding; e.g. width 3 and cell "ab" add 2 blanks.
            if (i + 1 < row.size())
                line.append(widths[i] + 1 - row[i].size(), ' ');
        }
        // An empty last cell leaves no blanks behind.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(std::move(line));
    }
    return JoinLines(lines);
}

} // namespace vyx
