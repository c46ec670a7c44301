/*
 * Compiles the crash reporter's resources at build time. It reads a list of "type name source"
 * lines and converts each source: pictures become a 40-byte bitmap header followed by 32-bit
 * pixels, ".object" text becomes a binary object stream, and any other file is copied verbatim.
 * The results go into a generated C++ file that holds each one as a byte array plus a table of
 * type, name, data and size, and optionally into a make-style dependency file. Object text is
 * fully tokenized by TObjectLexer before TObjectParser walks the tokens recursively and writes the
 * "TPF0" stream. Every problem is thrown as an exception with a file and line, and nothing is
 * written until all resources have converted.
 */
#include "ResourceCompiler.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

namespace vyx {

// The message takes the form "file:line: error: message", and the file and line are also kept in
// separate fields.
TResourceError::TResourceError(const std::string &file, int line, const std::string &message)
    : std::runtime_error(file + ":" + std::to_string(line) + ": error: " + message),
      FFile(file), FLine(line)
{
}

namespace {

// Value types of the object stream.
enum : unsigned char {
    // Tag bytes that precede each value in the stream. True and False have no payload; every other
    // tag is followed by its data.
    vaInt8 = 2,
    vaInt16 = 3,
    vaInt32 = 4,
    vaString = 6,
    vaIdent = 7,
    vaFalse = 8,
    vaTrue = 9,
    vaLString = 12,
    vaWString = 18,
};

// Appends the low `bytes` bytes of value, least significant first. PutLE(out, 0x1234, 2) appends
// 34 12. A negative number cast to uint32 keeps its two's-complement low bytes, so -2 with bytes 1
// appends FE.
void PutLE(std::string &out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// Encodes one code point in 1 to 4 bytes; 0xE9 gives C3 A9. Callers pass only valid scalar values:
// decoded UTF-8, or char codes already range-checked in AppendCharCode.
void AppendUtf8(std::string &out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[pos]; returns its length, 0 when it is not valid UTF-8.
std::size_t DecodeUtf8(const std::string &text, std::size_t pos, std::uint32_t &cp)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t len;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so no byte past the end is
    // read.
    if (pos + len > text.size())
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // The smallest value each length may carry. C0 80 decodes to 0, which is below kSmallest[2] =
    // 0x80, so this overlong form is rejected.
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;  // overlong forms and surrogates are not UTF-8
    return len;
}

// Converts UTF-8 to UTF-16LE bytes and sets units to the number of 16-bit units written, which is
// what the wide string header records. Every input comes from lexer-checked quoted pieces or from
// AppendUtf8, so each decode advances pos.
std::string Utf8ToUtf16LE(const std::string &text, std::uint32_t &units)
{
    std::string out;
    units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::uint32_t cp = 0;
        pos += DecodeUtf8(text, pos, cp);  // already checked by the lexer
        // Code points above the BMP become a surrogate pair. For U+1F600, 0x1F600 - 0x10000 =
        // 0xF600, giving a high unit of 0xD800 + 0x3D = D83D and a low unit of 0xDC00 + 0x200 =
        // DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            PutLE(out, 0xD800 + (cp >> 10), 2);
            PutLE(out, 0xDC00 + (cp & 0x3FF), 2);
            units += 2;
        } else {
            PutLE(out, cp, 2);
            ++units;
        }
    }
    return out;
}

enum class TTok { Ident, Number, Quoted, CharCode, WideMark, Colon, Equals, Plus, Minus, Newline, End };

struct TToken
{
    TTok Kind;
    std::string Text;  // identifier, digits, or the decoded text of a piece
    int Line;
};

// Tokenizes the whole text when constructed. It keeps references to text and file, so both must
// outlive the lexer. Line numbers start at 1 and go up at each newline token.
class TObjectLexer
{
public:
    TObjectLexer(const std::string &text, const std::string &file) : FText(text), FFile(file)
    {
        Tokenize();
    }
    std::vector<TToken> Tokens;

private:
    [[noreturn]] void Fail(const std::string &message) { throw TResourceError(FFile, FLine, message); }
    char At(std::size_t i) const { return i < FText.size() ? FText[i] : '\0'; }
    void Add(TTok kind, std::string text = {}) { Tokens.push_back({kind, std::move(text), FLine}); }

    void Tokenize()
    {
        while (FPos < FText.size()) {
            const char c = FText[FPos];
            // Newlines are tokens, not whitespace, because the grammar has one property or header
            // per line.
            if (c == '\n') {
                Add(TTok::Newline);
                ++FLine;
                ++FPos;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++FPos;
            } else if (c == '/' && At(FPos + 1) == '/') {
                while (FPos < FText.size() && FText[FPos] != '\n')
                    ++FPos;
            } else if ((c == 'w' || c == 'W') && At(FPos + 1) == '\'') {
                Add(TTok::WideMark);
                ++FPos;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                ReadIdent();
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                ReadNumber(TTok::Number);
            } else if (c == '\'') {
                ReadQuoted();
            } else if (c == '#') {
                ++FPos;
                if (!std::isdigit(static_cast<unsigned char>(At(FPos))))
                    Fail("a character code is expected after '#'");
                ReadNumber(TTok::CharCode);
            } else if (c == ':' || c == '=' || c == '+' || c == '-') {
                Add(c == ':' ? TTok::Colon : c == '=' ? TTok::Equals : c == '+' ? TTok::Plus : TTok::Minus);
                ++FPos;
            } else {
                Fail(std::string("unexpected character '") + c + "'");
            }
        }
        // A closing Newline and End are always added. A last line without '\n' still satisfies the
        // parser's end-of-line checks, and the parser can always stop at End.
        Add(TTok::Newline);
        Add(TTok::End);
    }

    void ReadIdent()
    {
        const std::size_t start = FPos;
        // Dots are part of identifiers, so a dotted name such as A.B is one token.
        while (std::isalnum(static_cast<unsigned char>(At(FPos))) || At(FPos) == '_' || At(FPos) == '.')
            ++FPos;
        Add(TTok::Ident, FText.substr(start, FPos - start));
    }

    void ReadNumber(TTok kind)
    {
        const std::size_t start = FPos;
        while (std::isdigit(static_cast<unsigned char>(At(FPos))))
            ++FPos;
        // Only decimal digits are read, and "12ab" is rejected rather than split into a number and
        // an identifier.
        if (std::isalpha(static_cast<unsigned char>(At(FPos))) || At(FPos) == '_')
            Fail("a number runs into letters");
        Add(kind, FText.substr(start, FPos - start));
    }

    // Reads one 'quoted' piece and stores its text without the quotes. A piece may not span lines,
    // and its bytes must be valid UTF-8.
    void ReadQuoted()
    {
        std::string piece;
        ++FPos;
        for (;;) {
            if (FPos >= FText.size() || FText[FPos] == '\n')
                Fail("the text has no closing quote");
            // Inside quotes, a doubled quote stands for one quote and a single quote closes the
            // piece: 'it''s' gives it's.
            if (FText[FPos] == '\'') {
                if (At(FPos + 1) != '\'')
                    break;
                piece.push_back('\'');
                FPos += 2;
                continue;
            }
            std::uint32_t cp = 0;
            const std::size_t len = DecodeUtf8(FText, FPos, cp);
            if (len == 0)
                Fail("the text is not valid UTF-8");
            piece.append(FText, FPos, len);
            FPos += len;
        }
        ++FPos;
        Add(TTok::Quoted, piece);
    }

    const std::string &FText;
    const std::string &FFile;
    std::size_t FPos = 0;
    int FLine = 1;
};

// Case-insensitive ASCII comparison of the whole word: "TRUE" matches "True", but "Truex" does
// not.
bool SameWord(const std::string &a, const char *b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// A recursive-descent parser over the lexer's tokens that writes the binary stream as it goes.
// FPos never passes the final End token.
class TObjectParser
{
public:
    TObjectParser(const std::vector<TToken> &tokens, const std::string &file) : FTokens(tokens), FFile(file) {}

    std::string Parse()
    {
        // The stream starts with the four signature bytes, followed by exactly one top-level
        // object.
        std::string out = "TPF0";
        SkipNewlines();
        if (!IsWord("object"))
            Fail("the text must begin with 'object Name: TClass'");
        ParseObject(out);
        SkipNewlines();
        if (Peek().Kind != TTok::End)
            Fail("text after the last 'end'");
        return out;
    }

private:
    [[noreturn]] void Fail(const std::string &message) const { throw TResourceError(FFile, Peek().Line, message); }
    const TToken &Peek() const { return FTokens[FPos]; }
    // Returns the current token and advances, except at the last token (End), which it returns
    // again so the position stays inside the vector.
    const TToken &Next() { return FTokens[FPos < FTokens.size() - 1 ? FPos++ : FPos]; }
    bool IsWord(const char *word) const { return Peek().Kind == TTok::Ident && SameWord(Peek().Text, word); }
    void SkipNewlines()
    {
        while (Peek().Kind == TTok::Newline)
            ++FPos;
    }

    std::string ExpectIdent(const char *what)
    {
        if (Peek().Kind != TTok::Ident)
            Fail(std::string(what) + " is expected");
        return Next().Text;
    }

    void Expect(TTok kind, const char *what)
    {
        if (Peek().Kind != kind)
            Fail(std::string(what) + " is expected");
        ++FPos;
    }

    // Writes a length byte followed by the bytes, so the text is limited to 255 bytes.
    void PutShortString(std::string &out, const std::string &text)
    {
        if (text.size() > 255)
            Fail("a name longer than 255 bytes");
        out.push_back(char(text.size()));
        out += text;
    }

    // Writes the class name, the object name, each property, a 0 byte, the child objects, and
    // another 0 byte. "object A: TB" with only "end" gives 02 'T' 'B' 01 'A' 00 00.
    void ParseObject(std::string &out)
    {
        ++FPos;  // "object"
        const std::string name = ExpectIdent("an object name");
        Expect(TTok::Colon, "':' after the object name");
        const std::string cls = ExpectIdent("a class name");
        Expect(TTok::Newline, "the end of the line");
        PutShortString(out, cls);
        PutShortString(out, name);
        // Children are collected in a separate buffer so they can follow the 0 byte that ends the
        // property list. A property placed after a child is rejected.
        std::string children;
        for (;;) {
            SkipNewlines();
            if (Peek().Kind == TTok::End)
                Fail("'end' is missing for object " + name);
            // A line starting with "end" or "object" is taken as a keyword, so neither word can be
            // used as a property name.
            if (IsWord("end")) {
                ++FPos;
                Expect(TTok::Newline, "the end of the line after 'end'");
                break;
            }
            if (IsWord("object")) {
                ParseObject(children);
                continue;
            }
            if (!children.empty())
                Fail("properties come before the child objects");
            ParseProperty(out);
        }
        out.push_back('\0');
        out += children;
        out.push_back('\0');
    }

    void ParseProperty(std::string &out)
    {
        const std::string name = ExpectIdent("a property name");
        Expect(TTok::Equals, "'=' after the property name");
        PutShortString(out, name);
        ParseValue(out);
        Expect(TTok::Newline, "the end of the line after the value");
    }

    void ParseValue(std::string &out)
    {
        const TToken &t = Peek();
        switch (t.Kind) {
        case TTok::Minus:
        case TTok::Plus:
        case TTok::Number:
            PutInteger(out);
            return;
        case TTok::Quoted:
        case TTok::CharCode:
            PutText(out, ParseText());
            return;
        case TTok::WideMark:
            ++FPos;
            PutWideText(out, ParseText());
            return;
        case TTok::Ident:
            ++FPos;
            // True and False are recognized in any letter case and become bare tags. Any other
            // identifier is written as a vaIdent short string.
            if (SameWord(t.Text, "True")) {
                out.push_back(char(vaTrue));
            } else if (SameWord(t.Text, "False")) {
                out.push_back(char(vaFalse));
            } else {
                out.push_back(char(vaIdent));
                PutShortString(out, t.Text);
            }
            return;
        default:
            Fail("a value is expected");
        }
    }

    void PutInteger(std::string &out)
    {
        bool negative = false;
        if (Peek().Kind == TTok::Minus || Peek().Kind == TTok::Plus)
            negative = Next().Kind == TTok::Minus;
        if (Peek().Kind != TTok::Number)
            Fail("a number is expected");
        const std::string &digits = Next().Text;
        // Accumulation stops once the value passes 0x80000000, so a long run of digits cannot
        // overflow long long and is still caught by the range check below.
        long long value = 0;
        for (char d : digits) {
            value = value * 10 + (d - '0');
            if (value > 0x80000000LL)
                break;
        }
        if (negative)
            value = -value;
        // The allowed range is -2147483648 to 2147483647, so a magnitude of 0x80000000 is accepted
        // only when negative.
        if (value < -0x80000000LL || value > 0x7FFFFFFFLL) {
            // Steps back onto the number token so that the error reports its line.
            --FPos;
            Fail("the number does not fit in 32 bits");
        }
        // The smallest tag that holds the value is chosen: -1 gives vaInt8 FF, 200 gives vaInt16
        // C8 00, and 40000 gives vaInt32 40 9C 00 00.
        if (value >= -128 && value <= 127) {
            out.push_back(char(vaInt8));
            PutLE(out, std::uint32_t(value), 1);
        } else if (value >= -32768 && value <= 32767) {
            out.push_back(char(vaInt16));
            PutLE(out, std::uint32_t(value), 2);
        } else {
            out.push_back(char(vaInt32));
            PutLE(out, std::uint32_t(value), 4);
        }
    }

    // Pieces: 'quoted' or #code, written side by side; a '+' joins pieces across lines.
    std::string ParseText()
    {
        // Adjacent pieces are concatenated, and '+' continues the text past newlines. 'ab'#13#10 +
        // (newline) 'cd' gives "ab\r\ncd". A '+' that is not followed by a piece is an error.
        std::string text;
        for (;;) {
            const TToken &t = Peek();
            if (t.Kind == TTok::Quoted) {
                text += Next().Text;
            } else if (t.Kind == TTok::CharCode) {
                AppendCharCode(text);
            } else {
                Fail("a text in quotes is expected");
            }
            if (Peek().Kind == TTok::Quoted || Peek().Kind == TTok::CharCode)
                continue;
            if (Peek().Kind != TTok::Plus)
                return text;
            ++FPos;
            SkipNewlines();
        }
    }

    void AppendCharCode(std::string &text)
    {
        const std::string &digits = Peek().Text;
        // Capping the code at 7 digits keeps the value well within range for stoul, and larger
        // values are out of range anyway.
        if (digits.size() > 7)
            Fail("character code out of range");
        const std::uint32_t cp = std::uint32_t(std::stoul(digits));
        // 1114112 (0x110000) and the surrogate range are refused, so the result is always valid
        // UTF-8.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            Fail("character code out of range");
        ++FPos;
        AppendUtf8(text, cp);
    }

    // Text of up to 255 bytes gets vaString with a 1-byte length. Longer text gets vaLString with
    // a 4-byte length. Both lengths are counted in UTF-8 bytes.
    void PutText(std::string &out, const std::string &text)
    {
        if (text.size() <= 255) {
            out.push_back(char(vaString));
            PutLE(out, std::uint32_t(text.size()), 1);
        } else {
            out.push_back(char(vaLString));
            PutLE(out, std::uint32_t(text.size()), 4);
        }
        out += text;
    }

    // The length counts UTF-16 units, not bytes: w'é' writes vaWString, 01 00 00 00, then E9 00.
    void PutWideText(std::string &out, const std::string &text)
    {
        std::uint32_t units = 0;
        const std::string utf16 = Utf8ToUtf16LE(text, units);
        out.push_back(char(vaWString));
        PutLE(out, units, 4);
        out += utf16;
    }

    const std::vector<TToken> &FTokens;
    const std::string &FFile;
    std::size_t FPos = 0;
};

// Reads the file's bytes unchanged. A read failure is reported at listFile:listLine rather than
// inside the unreadable file.
std::string ReadWholeFile(const std::string &path, const std::string &listFile, int listLine)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw TResourceError(listFile, listLine, "cannot read " + path);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Only text is lowercased before comparing, so tail must be written in lowercase. With tail
// ".png", "A.PNG" matches.
bool EndsWith(const std::string &text, const char *tail)
{
    const std::size_t n = std::char_traits<char>::length(tail);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i])
            return false;
    return true;
}

// Allows 1 to 255 letters, digits and '_'. Because of this, the generated source can put types and
// names between quotes without escaping.
bool IsResourceWord(const std::string &word)
{
    if (word.empty() || word.size() > 255)
        return false;
    for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// Duplicate detection uses upper-cased copies, so names that differ only in case count as the
// same.
std::string UpperAscii(std::string text)
{
    for (char &c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Escapes a path for make-style dependency rules: a space, '#' or '\' gets a preceding backslash,
// and '$' is doubled.
std::string DepfileEscape(const std::string &path)
{
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\')
            out.push_back('\\');
        else if (c == '$')
            out.push_back('$');
        out.push_back(c);
    }
    return out;
}

// QSaveFile writes to a temporary file and replaces path only on commit, so a failed write leaves
// any previous file untouched.
void WriteWholeFile(const std::string &path, const std::string &data)
{
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(data.data(), qint64(data.size())) != qint64(data.size())
        || !file.commit())
        throw std::runtime_error("cannot write " + path);
}

} // namespace

// The lexer finishes tokenizing before the parser starts, and the parser reads the lexer's tokens
// by reference.
std::string ObjectTextToBinary(const std::string &text, const std::string &file)
{
    const TObjectLexer lexer(text, file);
    return TObjectParser(lexer.Tokens, file).Parse();
}

std::string ImageFileToBitmap(const std::string &path)
{
    QImage image;
    if (!image.load(QString::fromStdString(path)) || image.isNull())
        throw TResourceError(path, 1, "not a picture that can be read");
    // Converts to non-premultiplied ARGB32, so the stored colour channels are not multiplied by
    // alpha.
    image = image.convertToFormat(QImage::Format_ARGB32);  // straight alpha
    const int width = image.width(), height = image.height();
    std::string out;
    out.reserve(40 + std::size_t(width) * height * 4);
    PutLE(out, 40, 4);                                // header size
    PutLE(out, std::uint32_t(width), 4);
    // A positive height means rows are stored from the bottom up, which is why the loop below
    // starts at the last scan line.
    PutLE(out, std::uint32_t(height), 4);             // positive: the bottom row first
    PutLE(out, 1, 2);                                 // planes
    PutLE(out, 32, 2);                                // bits a pixel
    PutLE(out, 0, 4);                                 // no compression
    PutLE(out, std::uint32_t(width) * height * 4, 4); // image size
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    // Each pixel becomes the bytes B, G, R, A. At 4 bytes per pixel every row is already a
    // multiple of 4 bytes, so no padding is added.
    for (int y = height - 1; y >= 0; --y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            out.push_back(char(qBlue(row[x])));
            out.push_back(char(qGreen(row[x])));
            out.push_back(char(qRed(row[x])));
            out.push_back(char(qAlpha(row[x])));
        }
    }
    return out;
}

// Lines are "type name source". Blank lines and lines whose first field starts with '#' are
// skipped. Entries are returned in file order, each carrying its line number for later errors.
std::vector<TResourceEntry> ReadResourceList(const std::string &listPath)
{
    std::ifstream in(listPath, std::ios::binary);
    if (!in)
        throw TResourceError(listPath, 0, "cannot read the resource list");
    std::vector<TResourceEntry> entries;
    std::set<std::pair<std::string, std::string>> seen;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Removing the '\r' lets lists with CRLF line endings parse the same as LF ones.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        TResourceEntry entry;
        entry.Line = number;
        if (!(fields >> entry.Type) || entry.Type[0] == '#')
            continue;
        if (!(fields >> entry.Name))
            throw TResourceError(listPath, number, "a line needs a type, a name and a source file");
        // The source is the rest of the line, so it may contain spaces: "X Y some dir/a.png" gives
        // the source "some dir/a.png". Trailing blanks are trimmed below.
        std::getline(fields >> std::ws, entry.Source);
        while (!entry.Source.empty() && (entry.Source.back() == ' ' || entry.Source.back() == '\t'))
            entry.Source.pop_back();
        if (entry.Source.empty())
            throw TResourceError(listPath, number, "a line needs a type, a name and a source file");
        if (!IsResourceWord(entry.Type) || !IsResourceWord(entry.Name))
            throw TResourceError(listPath, number, "types and names are letters, digits and '_'");
        // "X y" and "x Y" count as the same resource, and the second one listed is the error.
        if (!seen.insert({UpperAscii(entry.Type), UpperAscii(entry.Name)}).second)
            throw TResourceError(listPath, number, "resource " + entry.Type + " " + entry.Name + " is listed twice");
        entries.push_back(entry);
    }
    return entries;
}

// Chooses the conversion by extension, in any letter case. A .png file is decoded with Qt and
// never read raw; other files are read and then compiled if they end in ".object", or returned
// unchanged otherwise.
std::string ConvertResource(const std::string &sourcePath)
{
    if (EndsWith(sourcePath, ".png"))
        return ImageFileToBitmap(sourcePath);
    const std::string data = ReadWholeFile(sourcePath, sourcePath, 0);
    if (EndsWith(sourcePath, ".object"))
        return ObjectTextToBinary(data, sourcePath);
    return data;
}

// Produces one alignas(8) array R<i> per resource with 16 bytes to a line, followed by a table of
// type, name, array and size in the same order, and the count of resources.
std::string GenerateResourceSource(const std::vector<TCompiledResource> &resources)
{
    std::string out =
        "// Made by the resource compiler (vyxrc) from resources/crashreport/resources.list.\n"
        "#include \"crashreport/support/vyxTools.h\"\n\n"
        "namespace vyx {\n\n"
        "namespace {\n";
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const std::string &data = resources[i].Data;
        out += "alignas(8) const unsigned char R" + std::to_string(i) + "[] = {";
        for (std::size_t k = 0; k < data.size(); ++k) {
            const unsigned char b = static_cast<unsigned char>(data[k]);
            out += (k % 16 == 0) ? "\n    " : " ";
            out += "0x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
            out += ",";
        }
        if (data.empty())
            out += "0";  // an array cannot be empty; the size below stays 0
        out += "\n};\n";
    }
    out += "} // namespace\n\nconst TLinkedResource VyxLinkedResources[] = {\n";
    for (std::size_t i = 0; i < resources.size(); ++i)
        out += "    {\"" + resources[i].Type + "\", \"" + resources[i].Name + "\", R" + std::to_string(i) + ", "
               + std::to_string(resources[i].Data.size()) + "},\n";
    // An empty table is not valid C++, so an all-empty row is emitted while the count stays 0.
    if (resources.empty())
        out += "    {\"\", \"\", nullptr, 0},\n";
    out += "};\nconst std::size_t VyxLinkedResourceCount = " + std::to_string(resources.size()) + ";\n\n"
           "} // namespace vyx\n";
    return out;
}

void CompileResourceList(const std::string &listPath, const std::string &outputPath,
                         const std::string &depfilePath)
{
    const std::vector<TResourceEntry> entries = ReadResourceList(listPath);
    // Sources are resolved against the list file's own directory, not the working directory.
    const QDir base = QFileInfo(QString::fromStdString(listPath)).absoluteDir();
    std::vector<TCompiledResource> compiled;
    // The dependency rule names the output and its prerequisites, the list and each source, one
    // per continued line, so a change to any of them rebuilds the output.
    std::string depends = DepfileEscape(outputPath) + ": " + DepfileEscape(listPath);
    for (const TResourceEntry &entry : entries) {
        const std::string source = base.absoluteFilePath(QString::fromStdString(entry.Source)).toStdString();
        // The existence check comes first so that a missing source is reported at its line in the
        // list.
        if (!QFileInfo::exists(QString::fromStdString(source)))
            throw TResourceError(listPath, entry.Line, "the source " + entry.Source + " does not exist");
        compiled.push_back({entry.Type, entry.Name, ConvertResource(source)});
        depends += " \\\n  " + DepfileEscape(source);
    }
    // Nothing is written until every resource has converted, so an error leaves the previous
    // output and depfile in place.
    WriteWholeFile(outputPath, GenerateResourceSource(compiled));
    if (!depfilePath.empty())
        WriteWholeFile(depfilePath, depends + "\n");
}

} // namespace vyx
