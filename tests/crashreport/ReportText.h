#pragma once
// Reading a bug report's text in tests: its lines (joined by CR LF) and its sections.
#include <string>
#include <utility>
#include <vector>

namespace testenv {

inline std::vector<std::string> Lines(const std::string &Text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = Text.find("\r\n", start);
        lines.push_back(Text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 2;
    }
}

// The section titles of a report and the lines under each.
inline std::vector<std::pair<std::string, std::vector<std::string>>> SectionsOf(const std::string &Text)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    const std::vector<std::string> lines = Lines(Text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].empty())
            continue;
        sections.push_back({lines.at(i + 1), {}});
        for (i += 2; i < lines.size() && !lines[i].empty(); ++i)
            sections.back().second.push_back(lines[i]);
        --i;
    }
    return sections;
}

} // namespace testenv
