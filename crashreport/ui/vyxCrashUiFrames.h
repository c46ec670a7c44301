#pragma once
// The crash-UI protocol: the crashed process (no Qt) drives the crash windows in a helper
// process over a socket. A frame is a little-endian u32 payload length, a u8 kind and the
// payload (at most 16 MiB). Pure code: the in-process client and the helper share it.
//
// Payload values: u8, u32 and i32 little-endian; a text is a u32 length and its UTF-8 bytes; a
// list is a u32 count and its items.

#include "crashreport/ui/vyxBoxActions.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx {

enum class TUiFrameKind : uint8_t {
    // To the helper.
    Init = 1,
    Report = 2,
    Progress = 3,
    RunAssistant = 4,
    SaveAs = 5,
    Print = 6,
    Message = 7,
    Screenshot = 8,
    TopMost = 9,
    Clipboard = 10,
    CloseBox = 11,
    // From the helper.
    Ready = 101,
    Action = 102,
    AssistantResult = 103,
    FileName = 104,
    ScreenshotData = 105,
    Closed = 106,
};

// The crash windows' process as screen readers and process lists name it (its application name
// and argv[0]): not the program's own name, and not "exe" of /proc/self/exe.
inline constexpr const char *kCrashUiAppName = "Voxtrail crash report";

inline constexpr uint32_t kMaxUiFramePayload = 16u << 20;
inline constexpr std::size_t kUiFrameHeaderSize = 5;

struct TUiFrame
{
    TUiFrameKind Kind = TUiFrameKind::Init;
    std::string Payload;
};

// Header and payload; an over-long payload gives '' (nothing may be sent).
std::string EncodeUiFrame(TUiFrameKind Kind, std::string_view Payload);

// Splits a byte stream into frames. A length over the limit is an error for good: the stream
// cannot be resynchronised.
class TUiFrameReader
{
public:
    enum TResult { frFrame, frNeedMore, frError };
    void Feed(const char *Data, std::size_t Size) { FBuffer.append(Data, Size); }
    TResult Next(TUiFrame &Out);
    bool Failed() const { return FFailed; }

private:
    std::string FBuffer;
    bool FFailed = false;
};

class TUiPayloadWriter
{
public:
    TUiPayloadWriter &U8(uint8_t Value);
    TUiPayloadWriter &U32(uint32_t Value);
    TUiPayloadWriter &I32(int32_t Value) { return U32(static_cast<uint32_t>(Value)); }
    TUiPayloadWriter &Bool(bool Value) { return U8(Value ? 1 : 0); }
    TUiPayloadWriter &Text(std::string_view Value);
    TUiPayloadWriter &Texts(const std::vector<std::string> &Values);
    TUiPayloadWriter &Pairs(const std::vector<std::pair<std::string, std::string>> &Values);
    const std::string &Bytes() const { return FBytes; }

private:
    std::string FBytes;
};

// Reads what the writer wrote; any read past the end clears Ok() and yields zero or ''.
class TUiPayloadReader
{
public:
    explicit TUiPayloadReader(std::string_view Payload) : FData(Payload) {}
    uint8_t U8();
    uint32_t U32();
    int32_t I32() { return static_cast<int32_t>(U32()); }
    bool Bool() { return U8() != 0; }
    std::string Text();
    std::vector<std::string> Texts();
    std::vector<std::pair<std::string, std::string>> Pairs();
    bool Ok() const { return FOk; }
    // True when everything was read and nothing is left over.
    bool Done() const { return FOk && FPos == FData.size(); }

private:
    bool Take(std::size_t Size);
    std::string_view FData;
    std::size_t FPos = 0;
    bool FOk = true;
};

// ----- The frames' contents

inline constexpr int kBoxButtonCount = 7;

// Box modes: 0 full, 2 short with details, 3 short with OK only (1 runs an assistant instead).
enum TBoxMode : uint8_t { bmFull = 0, bmAssistant = 1, bmShortDetails = 2, bmShortOk = 3 };

struct TUiButtonState
{
    bool Visible = false;
    bool Enabled = true;
    std::string Caption;
};

// Opens (or replaces) the exception box.
struct TUiInit
{
    uint8_t Mode = bmFull;
    std::string Title;
    std::string Text;
    std::array<TUiButtonState, kBoxButtonCount> Buttons{};
    // The default button (gets the focus); actNone for none.
    int32_t FocusedBtn = actNone;
    // The button that counts down, actNone for none; the delay in seconds (0: no countdown).
    int32_t CountdownBtn = actNone;
    int32_t AutoDelay = 0;
    bool CanContinue = true;
    bool Expanded = false;
    bool UglyBtns = false;
    bool Beep = true;
};

struct TUiReportSection
{
    std::string Name;
    std::string Text;
    bool IsStack = false;  // one thread's call stack
};

// The bug report as far as it is built: the whole text, the header fields, the sections.
struct TUiReport
{
    std::string Text;
    std::vector<std::pair<std::string, std::string>> Fields;
    std::vector<TUiReportSection> Sections;
};

// The progress window as the crashed process's alert model has it at one moment. Op: 0 open
// it, 1 close it, 2 show a new state. Texts are the step texts from the current one on (the
// window sizes its text by them), Bar the bar in thousandths.
enum TUiProgressOp : uint8_t { poOpen = 0, poClose = 1, poRefresh = 2 };
struct TUiProgress
{
    uint8_t Op = poOpen;
    std::string Title;
    std::string Text;
    int32_t Step = 0;
    int32_t Bar = 0;
    std::vector<std::string> Texts;
    std::string BitmapName;
    bool Centered = true;
};

// An assistant to run modally: its name and caption, the names of its forms (the helper reads
// their resources from the program, as the crashed process would), the values of the forms'
// named items to start from (an edit's text; a check box "+" or "-"), the screenshot (BMP
// bytes, may be empty) and the exception's temporary folder (where the screenshot is edited).
struct TUiRunAssistant
{
    std::string Name;
    std::string Caption;
    std::vector<std::string> Forms;
    std::vector<std::pair<std::string, std::string>> Values;
    std::string Screenshot;
    std::string TempFolder;
};

// Result 1 is OK, 3 cancelled. Values as in TUiRunAssistant, by item name; Fields the same
// texts by the items' output names (the report's header fields); SettingWrites the settings the
// pages set (the sender as "MailFrom"); Screenshot the picture as the user left it ('' when
// unchanged); AttachScreenshot whether it goes with the report.
struct TUiAssistantResult
{
    int32_t Result = 3;
    std::vector<std::pair<std::string, std::string>> Values;
    std::vector<std::pair<std::string, std::string>> SettingWrites;
    std::string Screenshot;
    std::vector<std::pair<std::string, std::string>> Fields;
    bool AttachScreenshot = false;
};

struct TUiSaveAs
{
    std::string Title;
    std::string Folder;
    std::string FileName;
    std::string Filter;
};

// With OutputFile set, printed to that PDF file without a dialog (for tests and scripts).
struct TUiPrint
{
    std::string DocName;
    std::string Text;
    std::string OutputFile;
};

struct TUiMessage
{
    std::string Title;
    std::string Text;
};

struct TUiScreenshotRequest
{
    bool AppOnly = false;
    std::vector<std::array<int32_t, 4>> Rects;  // x, y, width, height
};

// What the "closed" frame reports.
enum TUiClosedWhat : uint8_t { cwBox = 0, cwMessage = 1, cwPrint = 2 };

std::string EncodeInit(const TUiInit &Value);
bool DecodeInit(std::string_view Payload, TUiInit &Out);
std::string EncodeReport(const TUiReport &Value);
bool DecodeReport(std::string_view Payload, TUiReport &Out);
std::string EncodeProgress(const TUiProgress &Value);
bool DecodeProgress(std::string_view Payload, TUiProgress &Out);
std::string EncodeRunAssistant(const TUiRunAssistant &Value);
bool DecodeRunAssistant(std::string_view Payload, TUiRunAssistant &Out);
std::string EncodeAssistantResult(const TUiAssistantResult &Value);
bool DecodeAssistantResult(std::string_view Payload, TUiAssistantResult &Out);
std::string EncodeSaveAs(const TUiSaveAs &Value);
bool DecodeSaveAs(std::string_view Payload, TUiSaveAs &Out);
std::string EncodePrint(const TUiPrint &Value);
bool DecodePrint(std::string_view Payload, TUiPrint &Out);
std::string EncodeMessage(const TUiMessage &Value);
bool DecodeMessage(std::string_view Payload, TUiMessage &Out);
std::string EncodeScreenshotRequest(const TUiScreenshotRequest &Value);
bool DecodeScreenshotRequest(std::string_view Payload, TUiScreenshotRequest &Out);
// One value frames: ready (display), action, top-most, closed (what); texts: clipboard, file
// name; bytes: screenshot data.
std::string EncodeI32(int32_t Value);
bool DecodeI32(std::string_view Payload, int32_t &Out);
std::string EncodeText(std::string_view Value);
bool DecodeText(std::string_view Payload, std::string &Out);

} // namespace vyx
