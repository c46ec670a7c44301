// Runs a fuzz target on every file of the folders (or files) given, without libFuzzer: the
// corpus of a target, kept as regression inputs, is replayed by the normal test suite. A
// failure is whatever the target does on a bad input (a sanitizer's report in the asan build).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace {

std::vector<std::filesystem::path> InputsOf(const char *Arg)
{
    std::vector<std::filesystem::path> out;
    if (std::filesystem::is_directory(Arg)) {
        for (const auto &entry : std::filesystem::directory_iterator(Arg))
            if (entry.is_regular_file())
                out.push_back(entry.path());
    } else {
        out.emplace_back(Arg);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::filesystem::path &path : InputsOf(argv[i])) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("%zu inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
