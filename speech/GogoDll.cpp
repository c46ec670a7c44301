/*
 * Encodes 16-bit PCM to an MP3 file with LAME, loaded at run time. The constructor gets a LAME
 * handle, and Configure checks the input format, sets a constant bit rate and creates the file.
 * Encode then takes PCM in pieces of any size, and Close flushes LAME and keeps the file. Abort,
 * which the destructor also calls, deletes a file that was never closed. Failures become
 * EGogoException or EWriteError, with their text taken from the GogoDll language section.
 */
#include "speech/GogoDll.h"

#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "platform/SharedLibrary.h"

#include <QFile>

#include <lame/lame.h>

#include <cstring>

namespace {

// LAME is opened when the first MP3 file is made.
#define VYX_LAME_NAMES(X)                                                                                    \
    X(lame_close) X(lame_encode_buffer) X(lame_encode_buffer_interleaved) X(lame_encode_flush) X(lame_init)  \
        X(lame_init_params) X(lame_set_VBR) X(lame_set_bWriteVbrTag) X(lame_set_brate)                       \
            X(lame_set_in_samplerate) X(lame_set_mode) X(lame_set_num_channels)                              \
                X(lame_set_write_id3tag_automatic)
// Lame() gives null when the library can't be loaded, and the constructor turns that into
// gkNotInit.
VYX_SHARED_LIBRARY(TLameLib, Lame, "libmp3lame.so.0", VYX_LAME_NAMES)

const QString Section = QStringLiteral("GogoDll");

// Turns an exception kind into its key in the GogoDll section. A kind not listed gives an empty
// key.
QString KindKey(EGogoException::TKind Kind)
{
    switch (Kind) {
    case EGogoException::gkNotFound:
        return QStringLiteral("NotFound");
    case EGogoException::gkNotInit:
        return QStringLiteral("NotInit");
    case EGogoException::gkInvalidConfig:
        return QStringLiteral("InvalidConfig");
    case EGogoException::gkNoCurrentFile:
        return QStringLiteral("NoCurrentFile");
    }
    return QString();
}

// Input rates outside this range fail IsEncodablePcmFormat, so Configure refuses them.
constexpr int MinSampleRate = 8000;
constexpr int MaxSampleRate = 48000;
// LAME's own bound for the output of one call: 1.25 times the samples plus 7,200 bytes.
int OutputBound(int Frames) { return Frames + Frames / 4 + 7200; }
// Samples per channel encoded per call, so the buffers stay small whatever the piece size.
constexpr int FramesPerCall = 8192;

} // namespace

EGogoException::EGogoException(TKind Kind, const TFormatArgs &Args)
    : EVoxtrailError(LangFormat(Section, KindKey(Kind), Args)), FKind(Kind)
{
}

// Header fields must agree with each other. For example, 22050 Hz stereo needs BlockAlign 4 and
// AvgBytesPerSec 88200.
bool IsEncodablePcmFormat(const sapi4::TWaveFormat &Format)
{
    if (Format.FormatTag != 1 || Format.BitsPerSample != 16)
        return false;
    if (Format.Channels < 1 || Format.Channels > 2)
        return false;
    if (Format.SamplesPerSec < MinSampleRate || Format.SamplesPerSec > MaxSampleRate)
        return false;
    return Format.BlockAlign == Format.Channels * 2 && Format.AvgBytesPerSec == Format.SamplesPerSec * Format.BlockAlign;
}

// The message holds LAME's negative return code and the MP3 file name.
EWriteError TGogoEncoder::EncodeError(int Code) const
{
    return EWriteError(LangFormat(Section, QStringLiteral("EncodeError"), {Code, FFileName}));
}

TGogoEncoder::TGogoEncoder() : FLame(Lame() ? Lame()->lame_init() : nullptr)
{
    if (!FLame)
        throw EGogoException(EGogoException::gkNotInit);
}

// Abort runs first, so a file left unfinished is deleted before the handle is released.
TGogoEncoder::~TGogoEncoder()
{
    Abort();
    Lame()->lame_close(FLame);
}

// Refused while a file is open. LAME is set up before the file is created, so a refused
// configuration leaves no file behind.
void TGogoEncoder::Configure(const QString &Mp3Name, const sapi4::TWaveFormat &Input, int BitRate)
{
    const auto Refuse = [&] { return EGogoException(EGogoException::gkInvalidConfig, {Mp3Name}); };
    if (FFile || Mp3Name.isEmpty() || !IsEncodablePcmFormat(Input))
        throw Refuse();
    // Counts setters that return nonzero, so every setter is still called before the single
    // refusal.
    int Failures = 0;
    Failures += Lame()->lame_set_in_samplerate(FLame, static_cast<int>(Input.SamplesPerSec)) != 0;
    Failures += Lame()->lame_set_num_channels(FLame, Input.Channels) != 0;
    Failures += Lame()->lame_set_mode(FLame, MONO) != 0;
    Failures += Lame()->lame_set_VBR(FLame, vbr_off) != 0;
    Failures += Lame()->lame_set_brate(FLame, BitRate) != 0;
    // No Info tag: it would need the file rewritten at the end, and players read the constant
    // rate stream without it. No ID3 tag either: the file holds speech frames only.
    Failures += Lame()->lame_set_bWriteVbrTag(FLame, 0) != 0;
    Lame()->lame_set_write_id3tag_automatic(FLame, 0);
    if (Failures != 0 || Lame()->lame_init_params(FLame) < 0)
        throw Refuse();
    FChannels = Input.Channels;
    FFile = std::make_unique<TFileStream>(Mp3Name, TFileStream::fmCreate);
    FFileName = Mp3Name;
}

// A piece may end in the middle of a sample frame, and up to FrameBytes-1 bytes wait in FCarry.
// For example, in stereo (4-byte frames) a 10-byte piece encodes 2 frames and carries 2 bytes. A
// following 3-byte piece uses 2 of its bytes to finish that frame and carries the last 1.
void TGogoEncoder::Encode(const void *Pcm, std::int64_t Bytes)
{
    if (!FFile || Bytes <= 0)
        return;
    const int FrameBytes = 2 * FChannels;
    const auto *Source = static_cast<const unsigned char *>(Pcm);
    // Complete the sample frame a previous piece began.
    if (FCarryCount > 0) {
        const int Take = static_cast<int>(std::min<std::int64_t>(FrameBytes - FCarryCount, Bytes));
        std::memcpy(FCarry + FCarryCount, Source, static_cast<std::size_t>(Take));
        FCarryCount += Take;
        Source += Take;
        Bytes -= Take;
        if (FCarryCount < FrameBytes)
            return;
        // The carried bytes are copied into an int16 array, so LAME gets aligned samples.
        std::int16_t Frame[2];
        std::memcpy(Frame, FCarry, static_cast<std::size_t>(FrameBytes));
        FCarryCount = 0;
        EncodeSamples(Frame, 1);
    }
    // Works in chunks of at most FramesPerCall. Each chunk is copied into FSamples, so LAME reads
    // aligned int16 data whatever the source's alignment.
    while (Bytes >= FrameBytes) {
        const int Frames = static_cast<int>(std::min<std::int64_t>(Bytes / FrameBytes, FramesPerCall));
        const std::size_t Size = static_cast<std::size_t>(Frames) * static_cast<std::size_t>(FrameBytes);
        FSamples.resize(Size / 2);
        std::memcpy(FSamples.data(), Source, Size);
        EncodeSamples(FSamples.data(), Frames);
        Source += Size;
        Bytes -= static_cast<std::int64_t>(Size);
    }
    std::memcpy(FCarry, Source, static_cast<std::size_t>(Bytes));
    FCarryCount = static_cast<int>(Bytes);
}

void TGogoEncoder::EncodeSamples(const std::int16_t *Samples, int Frames)
{
    // For 8192 frames the bound is 8192 + 2048 + 7200 = 17440 bytes.
    FOutput.resize(static_cast<std::size_t>(OutputBound(Frames)));
    const int Size = static_cast<int>(FOutput.size());
    int Written;
    if (FChannels == 2)
        Written = Lame()->lame_encode_buffer_interleaved(FLame, const_cast<short *>(Samples), Frames, FOutput.data(), Size);
    else
        Written = Lame()->lame_encode_buffer(FLame, Samples, nullptr, Frames, FOutput.data(), Size);
    if (Written < 0)
        throw EncodeError(Written);
    // FSamplesIn counts frames per channel, not bytes.
    FSamplesIn += Frames;
    WriteOutput(Written);
}

void TGogoEncoder::WriteOutput(int Bytes)
{
    if (Bytes > 0)
        FFile->WriteBuffer(FOutput.data(), Bytes);
}

// A partial frame still waiting in the carry is dropped. After the file is released, Encode and
// Close do nothing until Configure opens a new one.
void TGogoEncoder::Close()
{
    if (!FFile)
        return;
    FCarryCount = 0;
    FOutput.resize(static_cast<std::size_t>(OutputBound(FramesPerCall)));
    const int Written = Lame()->lame_encode_flush(FLame, FOutput.data(), static_cast<int>(FOutput.size()));
    if (Written < 0)
        throw EncodeError(Written);
    WriteOutput(Written);
    FFile.reset();
}

// Deletes the file by its name, after the stream has been released.
void TGogoEncoder::Abort() noexcept
{
    if (!FFile)
        return;
    FFile.reset();
    QFile::remove(FFileName);
}
