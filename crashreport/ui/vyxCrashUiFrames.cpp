/*
 * Implements the crash-UI wire format. EncodeUiFrame wraps a payload in a length-and-kind header,
 * and TUiFrameReader splits a byte stream back into frames. Inside a payload, TUiPayloadWriter and
 * TUiPayloadReader handle the values. Each Encode* function writes its struct's fields in a fixed
 * order, and the matching Decode* reads them back in that same order, so any change to one must be
 * made in the other too. A payload that is too short never throws: the reader's Ok goes false,
 * later reads yield zero or '', and Done makes the Decode* return false unless every byte was
 * consumed.
 */
#include "crashreport/ui/vyxCrashUiFrames.h"

namespace vyx {

namespace {

// Writes the lowest byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void PutU32(std::string &Out, uint32_t Value)
{
    for (int i = 0; i < 4; ++i)
        Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
}

// Rebuilds the value from the last byte down, undoing PutU32; Data must point at 4 readable bytes.
uint32_t GetU32(const char *Data)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(Data[i]);
    return value;
}

} // namespace

std::string EncodeUiFrame(TUiFrameKind Kind, std::string_view Payload)
{
    // An empty result tells the caller that nothing may be sent; a real frame is never shorter
    // than its 5-byte header, so it cannot be confused with this.
    if (Payload.size() > kMaxUiFramePayload)
        return {};
    std::string out;
    out.reserve(kUiFrameHeaderSize + Payload.size());
    PutU32(out, static_cast<uint32_t>(Payload.size()));
    out.push_back(static_cast<char>(Kind));
    out.append(Payload);
    return out;
}

TUiFrameReader::TResult TUiFrameReader::Next(TUiFrame &Out)
{
    // The reader stays failed for good: later Feed calls still buffer bytes, but they are never
    // parsed.
    if (FFailed)
        return frError;
    if (FBuffer.size() < kUiFrameHeaderSize)
        return frNeedMore;
    const uint32_t length = GetU32(FBuffer.data());
    // The length is checked before waiting for the body. A corrupt header claiming 0xFFFFFFFF
    // bytes therefore ends the stream at once, instead of buffering up to 4 GiB.
    if (length > kMaxUiFramePayload) {
        FFailed = true;
        FBuffer.clear();
        return frError;
    }
    if (FBuffer.size() < kUiFrameHeaderSize + length)
        return frNeedMore;
    // The kind is byte 4, right after the four length bytes; a value outside the enum is passed on
    // as it came.
    Out.Kind = static_cast<TUiFrameKind>(static_cast<uint8_t>(FBuffer[4]));
    Out.Payload.assign(FBuffer, kUiFrameHeaderSize, length);
    // Only the consumed frame is erased from the front, so the next frame's bytes start the
    // buffer; repeated Next calls drain several frames fed at once.
    FBuffer.erase(0, kUiFrameHeaderSize + length);
    return frFrame;
}

// ----- payload values

TUiPayloadWriter &TUiPayloadWriter::U8(uint8_t Value)
{
    FBytes.push_back(static_cast<char>(Value));
    return *this;
}

TUiPayloadWriter &TUiPayloadWriter::U32(uint32_t Value)
{
    PutU32(FBytes, Value);
    return *this;
}

TUiPayloadWriter &TUiPayloadWriter::Text(std::string_view Value)
{
    // The length counts bytes, not characters.
    U32(static_cast<uint32_t>(Value.size()));
    FBytes.append(Value);
    return *this;
}

TUiPayloadWriter &TUiPayloadWriter::Texts(const std::vector<std::string> &Values)
{
    U32(static_cast<uint32_t>(Values.size()));
    for (const std::string &value : Values)
        Text(value);
    return *this;
}

TUiPayloadWriter &TUiPayloadWriter::Pairs(const std::vector<std::pair<std::string, std::string>> &Values)
{
    U32(static_cast<uint32_t>(Values.size()));
    for (const auto &[first, second] : Values)
        Text(first).Text(second);
    return *this;
}

bool TUiPayloadReader::Take(std::size_t Size)
{
    // Written as size minus position so that a huge Size cannot overflow. Once FOk is false every
    // later Take fails, so a short decode reads zeros to its end.
    if (!FOk || FData.size() - FPos < Size) {
        FOk = false;
        return false;
    }
    return true;
}

uint8_t TUiPayloadReader::U8()
{
    if (!Take(1))
        return 0;
    return static_cast<uint8_t>(FData[FPos++]);
}

uint32_t TUiPayloadReader::U32()
{
    if (!Take(4))
        return 0;
    const uint32_t value = GetU32(FData.data() + FPos);
    FPos += 4;
    return value;
}

std::string TUiPayloadReader::Text()
{
    const uint32_t size = U32();
    // A length claiming more bytes than remain fails here, before anything is copied.
    if (!Take(size))
        return {};
    std::string value(FData.substr(FPos, size));
    FPos += size;
    return value;
}

std::vector<std::string> TUiPayloadReader::Texts()
{
    std::vector<std::string> values;
    const uint32_t count = U32();
    // Every item takes at least its 4-byte length: a count beyond that is garbage, and must
    // not reserve memory for it.
    for (uint32_t i = 0; i < count && Take(4); ++i)
        values.push_back(Text());
    return values;
}

std::vector<std::pair<std::string, std::string>> TUiPayloadReader::Pairs()
{
    std::vector<std::pair<std::string, std::string>> values;
    const uint32_t count = U32();
    // Each pair needs at least two 4-byte lengths, hence 8, which keeps a bogus count from
    // looping.
    for (uint32_t i = 0; i < count && Take(8); ++i) {
        // The key is read into its own variable first because the order in which function
        // arguments are evaluated is unspecified; two Text() calls as arguments could swap key and
        // value.
        std::string first = Text();
        values.emplace_back(std::move(first), Text());
    }
    return values;
}

// ----- frame contents

std::string EncodeInit(const TUiInit &Value)
{
    TUiPayloadWriter w;
    w.U8(Value.Mode).Text(Value.Title).Text(Value.Text);
    // The button array always holds kBoxButtonCount entries, so no count is written; both sides
    // rely on that constant.
    for (const TUiButtonState &button : Value.Buttons)
        w.Bool(button.Visible).Bool(button.Enabled).Text(button.Caption);
    w.I32(Value.FocusedBtn).I32(Value.CountdownBtn).I32(Value.AutoDelay);
    w.Bool(Value.CanContinue).Bool(Value.Expanded).Bool(Value.UglyBtns).Bool(Value.Beep);
    return w.Bytes();
}

bool DecodeInit(std::string_view Payload, TUiInit &Out)
{
    TUiPayloadReader r(Payload);
    Out.Mode = r.U8();
    Out.Title = r.Text();
    Out.Text = r.Text();
    // Reads exactly kBoxButtonCount buttons, matching EncodeInit.
    for (TUiButtonState &button : Out.Buttons) {
        button.Visible = r.Bool();
        button.Enabled = r.Bool();
        button.Caption = r.Text();
    }
    Out.FocusedBtn = r.I32();
    Out.CountdownBtn = r.I32();
    Out.AutoDelay = r.I32();
    Out.CanContinue = r.Bool();
    Out.Expanded = r.Bool();
    Out.UglyBtns = r.Bool();
    Out.Beep = r.Bool();
    return r.Done();
}

std::string EncodeReport(const TUiReport &Value)
{
    TUiPayloadWriter w;
    // The section count is written here by hand because a section is three values, not a text or a
    // pair.
    w.Text(Value.Text).Pairs(Value.Fields).U32(static_cast<uint32_t>(Value.Sections.size()));
    for (const TUiReportSection &section : Value.Sections)
        w.Text(section.Name).Text(section.Text).Bool(section.IsStack);
    return w.Bytes();
}

bool DecodeReport(std::string_view Payload, TUiReport &Out)
{
    TUiPayloadReader r(Payload);
    Out.Text = r.Text();
    Out.Fields = r.Pairs();
    Out.Sections.clear();
    const uint32_t count = r.U32();
    // Stops once a read has failed, so a bogus count cannot spin, and a section that was read
    // short is not appended.
    for (uint32_t i = 0; i < count && r.Ok(); ++i) {
        TUiReportSection section;
        section.Name = r.Text();
        section.Text = r.Text();
        section.IsStack = r.Bool();
        if (r.Ok())
            Out.Sections.push_back(std::move(section));
    }
    return r.Done();
}

std::string EncodeProgress(const TUiProgress &Value)
{
    TUiPayloadWriter w;
    w.U8(Value.Op).Text(Value.Title).Text(Value.Text).I32(Value.Step).I32(Value.Bar).Texts(Value.Texts);
    w.Text(Value.BitmapName).Bool(Value.Centered);
    return w.Bytes();
}

bool DecodeProgress(std::string_view Payload, TUiProgress &Out)
{
    TUiPayloadReader r(Payload);
    Out.Op = r.U8();
    Out.Title = r.Text();
    Out.Text = r.Text();
    Out.Step = r.I32();
    Out.Bar = r.I32();
    Out.Texts = r.Texts();
    Out.BitmapName = r.Text();
    Out.Centered = r.Bool();
    return r.Done();
}

std::string EncodeRunAssistant(const TUiRunAssistant &Value)
{
    TUiPayloadWriter w;
    w.Text(Value.Name).Text(Value.Caption).Texts(Value.Forms).Pairs(Value.Values).Text(Value.Screenshot);
    w.Text(Value.TempFolder);
    return w.Bytes();
}

bool DecodeRunAssistant(std::string_view Payload, TUiRunAssistant &Out)
{
    TUiPayloadReader r(Payload);
    Out.Name = r.Text();
    Out.Caption = r.Text();
    Out.Forms = r.Texts();
    Out.Values = r.Pairs();
    Out.Screenshot = r.Text();
    Out.TempFolder = r.Text();
    return r.Done();
}

std::string EncodeAssistantResult(const TUiAssistantResult &Value)
{
    TUiPayloadWriter w;
    w.I32(Value.Result).Pairs(Value.Values).Pairs(Value.SettingWrites).Text(Value.Screenshot);
    w.Pairs(Value.Fields).Bool(Value.AttachScreenshot);
    return w.Bytes();
}

bool DecodeAssistantResult(std::string_view Payload, TUiAssistantResult &Out)
{
    TUiPayloadReader r(Payload);
    Out.Result = r.I32();
    Out.Values = r.Pairs();
    Out.SettingWrites = r.Pairs();
    Out.Screenshot = r.Text();
    Out.Fields = r.Pairs();
    Out.AttachScreenshot = r.Bool();
    return r.Done();
}

std::string EncodeSaveAs(const TUiSaveAs &Value)
{
    TUiPayloadWriter w;
    w.Text(Value.Title).Text(Value.Folder).Text(Value.FileName).Text(Value.Filter);
    return w.Bytes();
}

bool DecodeSaveAs(std::string_view Payload, TUiSaveAs &Out)
{
    TUiPayloadReader r(Payload);
    Out.Title = r.Text();
    Out.Folder = r.Text();
    Out.FileName = r.Text();
    Out.Filter = r.Text();
    return r.Done();
}

std::string EncodePrint(const TUiPrint &Value)
{
    TUiPayloadWriter w;
    w.Text(Value.DocName).Text(Value.Text).Text(Value.OutputFile);
    return w.Bytes();
}

bool DecodePrint(std::string_view Payload, TUiPrint &Out)
{
    TUiPayloadReader r(Payload);
    Out.DocName = r.Text();
    Out.Text = r.Text();
    Out.OutputFile = r.Text();
    return r.Done();
}

std::string EncodeMessage(const TUiMessage &Value)
{
    TUiPayloadWriter w;
    w.Text(Value.Title).Text(Value.Text);
    return w.Bytes();
}

bool DecodeMessage(std::string_view Payload, TUiMessage &Out)
{
    TUiPayloadReader r(Payload);
    Out.Title = r.Text();
    Out.Text = r.Text();
    return r.Done();
}

std::string EncodeScreenshotRequest(const TUiScreenshotRequest &Value)
{
    TUiPayloadWriter w;
    w.Bool(Value.AppOnly).U32(static_cast<uint32_t>(Value.Rects.size()));
    // Each rect goes out as four i32 values in the order x, y, width, height.
    for (const auto &rect : Value.Rects)
        for (int32_t v : rect)
            w.I32(v);
    return w.Bytes();
}

bool DecodeScreenshotRequest(std::string_view Payload, TUiScreenshotRequest &Out)
{
    TUiPayloadReader r(Payload);
    Out.AppOnly = r.Bool();
    Out.Rects.clear();
    const uint32_t count = r.U32();
    for (uint32_t i = 0; i < count && r.Ok(); ++i) {
        std::array<int32_t, 4> rect{};
        for (int32_t &v : rect)
            v = r.I32();
        // A rect that was read short is left out; Done then reports the failure.
        if (r.Ok())
            Out.Rects.push_back(rect);
    }
    return r.Done();
}

std::string EncodeI32(int32_t Value)
{
    return TUiPayloadWriter().I32(Value).Bytes();
}

bool DecodeI32(std::string_view Payload, int32_t &Out)
{
    TUiPayloadReader r(Payload);
    // Done fails unless the payload is exactly 4 bytes.
    Out = r.I32();
    return r.Done();
}

std::string EncodeText(std::string_view Value)
{
    return TUiPayloadWriter().Text(Value).Bytes();
}

bool DecodeText(std::string_view Payload, std::string &Out)
{
    TUiPayloadReader r(Payload);
    // Done fails if bytes follow the text, for example a payload of length 3 followed by "abcd".
    Out = r.Text();
    return r.Done();
}

} // namespace vyx
