// The crash-UI frame codec on any bytes: the frames come over a socket from the other process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crashreport/ui/vyxCrashUiFrames.h"

using namespace vyx;

namespace {

void DecodeEveryKind(std::string_view Payload)
{
    TUiInit init;
    DecodeInit(Payload, init);
    TUiReport report;
    DecodeReport(Payload, report);
    TUiProgress progress;
    DecodeProgress(Payload, progress);
    TUiRunAssistant run;
    DecodeRunAssistant(Payload, run);
    TUiAssistantResult result;
    DecodeAssistantResult(Payload, result);
    TUiSaveAs saveAs;
    DecodeSaveAs(Payload, saveAs);
    TUiPrint print;
    DecodePrint(Payload, print);
    TUiMessage message;
    DecodeMessage(Payload, message);
    TUiScreenshotRequest screenshot;
    DecodeScreenshotRequest(Payload, screenshot);
    int32_t number;
    DecodeI32(Payload, number);
    std::string text;
    DecodeText(Payload, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(Data), Size);
    // As one payload, and as a stream of frames fed in two pieces.
    DecodeEveryKind(bytes);
    TUiFrameReader reader;
    reader.Feed(bytes.data(), bytes.size() / 2);
    reader.Feed(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
    TUiFrame frame;
    while (reader.Next(frame) == TUiFrameReader::frFrame)
        DecodeEveryKind(frame.Payload);
    return 0;
}
