#pragma once
// The crash reporter's resource compiler, run at build time. It turns the resource list (one
// resource a line: type, name, source file) into a C++ source of byte arrays that is linked into
// the crash reporter, so that the crashed process finds its settings, forms and pictures without
// reading any file. Each source is converted by its kind:
//   *.object  object text ("object Name: TClass", "Prop = value" lines, nested objects, "end")
//             into the binary object stream that begins with "TPF0";
//   *.png     a 40-byte bitmap information header, then 32-bit B, G, R, A pixels (straight
//             alpha), the bottom row first;
//   others    their bytes as they are.
// Every fault is a TResourceError naming the file and line, so a bad resource fails the build.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyx {

class TResourceError : public std::runtime_error
{
public:
    TResourceError(const std::string &file, int line, const std::string &message);
    const std::string &File() const { return FFile; }
    int Line() const { return FLine; }

private:
    std::string FFile;
    int FLine;
};

// Object text (UTF-8) to the binary object stream. file names the source in errors.
std::string ObjectTextToBinary(const std::string &text, const std::string &file);

// A PNG (or any picture Qt reads) to the header and bottom-up B, G, R, A pixels.
std::string ImageFileToBitmap(const std::string &path);

struct TResourceEntry
{
    std::string Type;
    std::string Name;
    std::string Source;  // absolute, or relative to the list's folder as written
    int Line = 0;        // line of the list
};

// Reads the list; blank lines and lines starting with '#' are skipped.
std::vector<TResourceEntry> ReadResourceList(const std::string &listPath);

// The bytes a source becomes, chosen by its extension.
std::string ConvertResource(const std::string &sourcePath);

struct TCompiledResource
{
    std::string Type;
    std::string Name;
    std::string Data;
};

// The C++ source that defines the linked resource table (see crashreport/support/vyxTools.h).
std::string GenerateResourceSource(const std::vector<TCompiledResource> &resources);

// Compiles listPath into outputPath (written whole or not at all) and, when depfilePath is not
// empty, writes the build dependencies (the list and every source) there.
void CompileResourceList(const std::string &listPath, const std::string &outputPath,
                         const std::string &depfilePath);

} // namespace vyx
