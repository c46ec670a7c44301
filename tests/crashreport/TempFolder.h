#pragma once
// A fresh folder of a test's own under TMPDIR (else /tmp), removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testenv {

class TTempFolder
{
public:
    TTempFolder()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vyxtestXXXXXX";
        FPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TTempFolder()
    {
        std::error_code ignored;
        if (!FPath.empty())
            std::filesystem::remove_all(FPath, ignored);
    }
    TTempFolder(const TTempFolder &) = delete;
    TTempFolder &operator=(const TTempFolder &) = delete;
    const std::string &Path() const { return FPath; }

private:
    std::string FPath;
};

} // namespace testenv
