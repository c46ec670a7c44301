// The resource compiler (crashreport/tools) and the linked resources the reporter reads back.
#include "ResourceCompiler.h"
#include "crashreport/support/vyxTools.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// Each int is narrowed to char, so values from 0x80 to 0xFF land as the matching raw byte and
// expected streams can be spelled as plain numbers.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}

// Prefixes the text with its length in a single byte, which is right only below 256 bytes; every
// name used here is shorter.
std::string ShortString(const std::string &text)
{
    return std::string(1, char(text.size())) + text;
}

// The stream of one object "A: TB" holding the single property P.
std::string OneProperty(const std::string &valueBytes)
{
    // The two closing zeros end the property list and then the empty child list, the same pair the
    // nested-object test shows after a child's properties.
    return "TPF0" + ShortString("TB") + ShortString("A") + ShortString("P") + valueBytes + std::string(2, '\0');
}

// Every compile is named "test.object", the name the syntax-error test expects in each error.
std::string Compile(const std::string &text)
{
    return ObjectTextToBinary(text, "test.object");
}

void WriteFile(const QString &path, const std::string &data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data.data(), qint64(data.size()));
}

// A null Text means the value is too long to spell out; the loop builds it from the 255- or
// 256-character string.
struct TValueCase
{
    const char *Text;
    std::string Bytes;
};

} // namespace

TEST(ResourceCompilerTest, EachValueTypeAtItsBoundaries)
{
    // 255 is the longest string the one-byte length holds (0xFF); 256 moves to the form with a
    // four-byte little-endian length, 0x00,0x01,0x00,0x00.
    const std::string x255(255, 'x'), x256(256, 'x');
    // Integers come in pairs at each width's edge: 127 and -128 take one byte after the tag, 128
    // and -129 two, 32768 and -32769 four, and 150000 is 0x000249F0 stored little-endian. In the
    // w'' cases the count is in UTF-16 units, so a four-byte UTF-8 character becomes a surrogate
    // pair with a count of 2.
    const TValueCase cases[] = {
        {"0", Bytes({2, 0})},
        {"127", Bytes({2, 0x7F})},
        {"-128", Bytes({2, 0x80})},
        {"128", Bytes({3, 0x80, 0x00})},
        {"-129", Bytes({3, 0x7F, 0xFF})},
        {"32767", Bytes({3, 0xFF, 0x7F})},
        {"-32768", Bytes({3, 0x00, 0x80})},
        {"32768", Bytes({4, 0x00, 0x80, 0x00, 0x00})},
        {"-32769", Bytes({4, 0xFF, 0x7F, 0xFF, 0xFF})},
        {"150000", Bytes({4, 0xF0, 0x49, 0x02, 0x00})},
        {"2147483647", Bytes({4, 0xFF, 0xFF, 0xFF, 0x7F})},
        {"-2147483648", Bytes({4, 0x00, 0x00, 0x00, 0x80})},
        {"True", Bytes({9})},
        {"False", Bytes({8})},
        {"nvoHeader", Bytes({7, 9}) + "nvoHeader"},
        {"'it''s'", Bytes({6, 4}) + "it's"},
        {"''", Bytes({6, 0})},
        {"'a'#13#10'b'", Bytes({6, 4}) + "a\r\nb"},
        {"'ab' +\n    'cd'", Bytes({6, 4}) + "abcd"},
        {"'Gr\xC3\xBC\xC3\x9F" "e'", Bytes({6, 7}) + "Gr\xC3\xBC\xC3\x9F" "e"},
        {"#228", Bytes({6, 2}) + "\xC3\xA4"},
        {nullptr, Bytes({6, 0xFF}) + x255},
        {nullptr, Bytes({12, 0x00, 0x01, 0x00, 0x00}) + x256},
        {"w'A\xC3\xA4'", Bytes({18, 2, 0, 0, 0, 'A', 0, 0xE4, 0})},
        {"w'\xF0\x9F\x98\x80'", Bytes({18, 2, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE})},
        {"w''", Bytes({18, 0, 0, 0, 0})},
    };
    // The first null-Text case gets x255 and the second x256, matching their order in the table.
    int longCase = 0;
    for (const TValueCase &c : cases) {
        const std::string value = c.Text ? c.Text : "'" + (longCase++ == 0 ? x255 : x256) + "'";
        SCOPED_TRACE(value.substr(0, 40));
        EXPECT_EQ(Compile("object A: TB\n  P = " + value + "\nend\n"), OneProperty(c.Bytes));
    }
}

TEST(ResourceCompilerTest, NestedObjectsEndTheirListsWithZero)
{
    const std::string text =
        "// a page\n"
        "object ContactForm: TMEContactForm\n"
        "  Message = 'Contact Information'\n"
        "  Timer = 0\n"
        "\n"
        "  object ContinueBtn: INVButton\n"
        "    Caption = 'Continue'\n"
        "  end\n"
        "  object SkipBtn: INVButton\n"
        "    Enabled = False\n"
        "  end\n"
        "end\n";
    // After an object's properties one zero byte follows, then its children, then a second zero.
    // Here the 0 after Timer's value closes ContactForm's properties, each button ends with 0,0
    // (properties, then no children), and the last 0 closes ContactForm's children.
    const std::string expected = "TPF0" + ShortString("TMEContactForm") + ShortString("ContactForm")
        + ShortString("Message") + Bytes({6, 19}) + "Contact Information"
        + ShortString("Timer") + Bytes({2, 0}) + Bytes({0})
        + ShortString("INVButton") + ShortString("ContinueBtn") + ShortString("Caption") + Bytes({6, 8})
        + "Continue" + Bytes({0, 0})
        + ShortString("INVButton") + ShortString("SkipBtn") + ShortString("Enabled") + Bytes({8}) + Bytes({0, 0})
        + Bytes({0});
    // The comment line and the blank line leave nothing in the stream. Below, 25 is 4 for TPF0,
    // 1+10 for the class name and 1+9 for the object name.
    EXPECT_EQ(Compile(text), expected);
    // The settings stream begins with exactly these 25 bytes, which its reader checks.
    EXPECT_EQ(Compile("object vyxExcept: TVyxExcept\nend\n").substr(0, 25),
              std::string("TPF0\x0ATVyxExcept\x09vyxExcept"));
}

TEST(ResourceCompilerTest, SyntaxErrorsNameTheirLine)
{
    // A missing end is reported on the line after the last one, and blank lines still count.
    // 2147483648 is one past the largest integer accepted.
    const struct
    {
        const char *Text;
        int Line;
    } cases[] = {
        {"object A: TB\n  P = 'open\nend\n", 2},
        {"object A: TB\n  P = 1\n", 3},
        {"object A: TB\n\n  P =\nend\n", 3},
        {"object A: TB\n  P = 2147483648\nend\n", 2},
        {"object A: TB\n  P = 1 2\nend\n", 2},
        {"object A TB\nend\n", 1},
        {"object A: TB\n  object C: TD\n  end\n  P = 1\nend\n", 4},
        {"object A: TB\nend\nend\n", 3},
        {"object A: TB\n  P = '\xC3('\nend\n", 2},
        {"object A: TB\n  P = [a, b]\nend\n", 2},
        {"object A: TB\n  P = 'a' +\nend\n", 3},
        {"P = 1\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        // A case that compiles without throwing fails on its own, and any exception other than
        // TResourceError escapes and fails the test.
        try {
            Compile(c.Text);
            ADD_FAILURE() << "no error";
        } catch (const TResourceError &e) {
            EXPECT_EQ(e.File(), "test.object");
            EXPECT_EQ(e.Line(), c.Line) << e.what();
            // rfind at position 0 checks that the message begins with "file:line: ".
            EXPECT_EQ(std::string(e.what()).rfind("test.object:" + std::to_string(c.Line) + ": ", 0), 0u);
        }
    }
}

TEST(ResourceCompilerTest, PngBecomesBottomUpStraightAlphaBitmap)
{
    QTemporaryDir dir;
    // ARGB32 holds straight alpha, so the half-transparent pixel's colours must come out unscaled.
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(qRgba(10, 20, 30, 255));
    image.setPixel(0, 0, qRgba(200, 100, 50, 128));  // top left, half transparent
    image.setPixel(15, 15, qRgba(1, 2, 3, 4));       // bottom right
    const QString path = dir.filePath(QStringLiteral("icon.png"));
    ASSERT_TRUE(image.save(path));

    const std::string data = ConvertResource(path.toStdString());
    // 1064 is the 40-byte header plus 16 rows of 16 pixels at 4 bytes each, 1024.
    ASSERT_EQ(data.size(), 1064u);
    // Header size 40, width 16, height 16, one plane and 32 bits per pixel, all little-endian.
    EXPECT_EQ(data.substr(0, 16), Bytes({40, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 32, 0}));
    EXPECT_EQ(data.substr(16, 8), Bytes({0, 0, 0, 0, 0, 4, 0, 0}));  // no compression, 1,024 bytes
    EXPECT_EQ(data.substr(24, 16), std::string(16, '\0'));
    // The bottom row comes first; a row is 64 bytes.
    EXPECT_EQ(data.substr(40 + 15 * 4, 4), Bytes({3, 2, 1, 4}));
    // The last stored row, at 40 + 15*64, is the image's top row. Its first pixel keeps 200,100,50
    // at alpha 128 in B,G,R,A order.
    EXPECT_EQ(data.substr(40 + 15 * 64, 4), Bytes({50, 100, 200, 128}));
    EXPECT_EQ(data.substr(40 + 15 * 64 + 4, 4), Bytes({30, 20, 10, 255}));
}

TEST(ResourceCompilerTest, OtherFilesStayAsTheyAre)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.bin"));
    // The length argument keeps the embedded NUL and the 0xFF byte. The data begins like an object
    // text, yet must come back byte for byte.
    const std::string data("object \0\xFF raw", 12);
    WriteFile(path, data);
    EXPECT_EQ(ConvertResource(path.toStdString()), data);
}

TEST(ResourceCompilerTest, ToolFailsTheBuildAtTheFaultyLine)
{
    QTemporaryDir dir;
    const QString list = dir.filePath(QStringLiteral("resources.list"));
    const QString output = dir.filePath(QStringLiteral("out.cpp"));
    WriteFile(dir.filePath(QStringLiteral("bad.object")), "object A: TB\n  P = 1\n  Q = 'x\nend\n");
    WriteFile(dir.filePath(QStringLiteral("good.object")), "object A: TB\n  P = 1\nend\n");
    // Runs the built tool on the list, writing the output and its .d file, and stores its stderr
    // in errors. It yields the exit code, or -1 when the tool did not exit normally.
    const auto run = [&](const std::string &listText, QString *errors) {
        WriteFile(list, listText);
        QProcess tool;
        tool.start(QStringLiteral(VYXRC_PROGRAM), {list, output, output + QStringLiteral(".d")});
        EXPECT_TRUE(tool.waitForFinished(30000));
        *errors = QString::fromUtf8(tool.readAllStandardError());
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    };

    QString errors;
    EXPECT_NE(run("RCDATA GOOD good.object\nRCDATA BAD bad.object\n", &errors), 0);
    EXPECT_TRUE(errors.contains(dir.filePath(QStringLiteral("bad.object:3: error:")))) << errors.toStdString();
    EXPECT_FALSE(QFile::exists(output));

    EXPECT_NE(run("# comment\n\nRCDATA GOOD good.object\nrcdata good missing.object\n", &errors), 0);
    EXPECT_TRUE(errors.contains(list + QStringLiteral(":4: error:"))) << errors.toStdString();
    EXPECT_NE(run("RCDATA GOOD\n", &errors), 0);
    EXPECT_TRUE(errors.contains(list + QStringLiteral(":1: error:"))) << errors.toStdString();
    EXPECT_FALSE(QFile::exists(output));

    ASSERT_EQ(run("RCDATA GOOD good.object\n", &errors), 0) << errors.toStdString();
    QFile generated(output);
    ASSERT_TRUE(generated.open(QIODevice::ReadOnly));
    const QByteArray source = generated.readAll();
    // 15 is good.object compiled: 4 for TPF0, 3 for TB, 2 for A, 2 for P, 2 for the one-byte
    // integer 1 and 2 closing zeros.
    EXPECT_TRUE(source.contains("{\"RCDATA\", \"GOOD\", R0, 15}"));
    QFile depfile(output + QStringLiteral(".d"));
    ASSERT_TRUE(depfile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(depfile.readAll().contains(dir.filePath(QStringLiteral("good.object")).toUtf8()));
}

TEST(ResourceCompilerTest, LinkedResourcesAreFoundIgnoringCase)
{
    // Type and name are matched ignoring case against the resources linked into this binary.
    const std::string form = LoadResourceData(MainModule(), "rcdata", "VyxPlaceholder");
    EXPECT_EQ(form.substr(0, 4), "TPF0");
    // Module 0 finds the main module's resources, giving the same bytes.
    EXPECT_EQ(LoadResourceData(0, "RCDATA", "VYXPLACEHOLDER"), form);
    // 1064 bytes is the size of a converted 16x16 image, as in the bitmap test.
    EXPECT_EQ(LoadResourceData(MainModule(), RT_BITMAP_NAME, "meiplaceholder").size(), 1064u);
    // Lookups are per type, so the RCDATA name is not found as a bitmap. A shortened name matches
    // nothing either.
    EXPECT_EQ(LoadResourceData(MainModule(), RT_BITMAP_NAME, "VYXPLACEHOLDER"), "");
    EXPECT_EQ(LoadResourceData(MainModule(), "RCDATA", "VYXPLACEHOLDE"), "");
    // An address 4096 past the main module is not taken as a module, so nothing is found.
    EXPECT_EQ(LoadResourceData(MainModule() + 4096, "RCDATA", "VYXPLACEHOLDER"), "");
}
