#pragma once
// The MP3 encoder as the speech file writers use it: a push-model layer of ours over LAME.
//
// Each TGogoEncoder holds its own encoder state and output file, so several may work at once on
// different threads (no process-wide "current" encoder). The caller pushes PCM bytes in pieces of
// any size; a sample split between two pieces is kept until its other half comes, and padding is
// added only when the encoder is closed. The input format is checked here, because LAME itself
// accepts rates and sizes it cannot encode: 16-bit PCM, 1 or 2 channels, 8,000 to 48,000 Hz.
//
// The MP3 file carries no VBR/Info tag and no ID3 tag: only audio frames at a constant rate.
#include "applib/Streams.h"
#include "applib/WideFormat.h"
#include "platform/Exceptions.h"
#include "speech/SpeechApi4.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct lame_global_struct;

// An error of the MP3 encoder. Its text comes from the language file, section "GogoDll".
class EGogoException : public EVoxtrailError
{
public:
    enum TKind {
        gkNotFound,      // the encoder library cannot be loaded
        gkNotInit,       // the encoder could not set up its working state
        gkInvalidConfig, // the settings (or the input format) were refused; argument: the MP3 name
        gkNoCurrentFile, // the encoder called back without a file; argument: the thread id
    };
    EGogoException(TKind Kind, const TFormatArgs &Args = {});
    TKind Kind() const { return FKind; }

private:
    TKind FKind;
};

// Whether LAME can take Format as input: 16-bit PCM, 1 or 2 channels, 8,000..48,000 Hz, and a
// block align and byte rate that agree with those.
bool IsEncodablePcmFormat(const sapi4::TWaveFormat &Format);

class TGogoEncoder
{
public:
    static constexpr int DefaultBitRate = 32; // kbit/s

    // Sets up the encoder's working state; EGogoException (gkNotInit) when it cannot.
    TGogoEncoder();
    // An encoder that was not closed drops its output: the unfinished file is removed.
    ~TGogoEncoder();
    TGogoEncoder(const TGogoEncoder &) = delete;
    TGogoEncoder &operator=(const TGogoEncoder &) = delete;

    // Output file Mp3Name (created here), BitRate kbit/s constant, mono; input in Input's format.
    // EGogoException (gkInvalidConfig, Mp3Name) when the format or the settings are refused;
    // EFCreateError when the file cannot be created.
    void Configure(const QString &Mp3Name, const sapi4::TWaveFormat &Input, int BitRate = DefaultBitRate);
    // Encodes Bytes bytes of interleaved little-endian samples and writes the frames that are
    // complete. EWriteError when the file cannot be written.
    void Encode(const void *Pcm, std::int64_t Bytes);
    // Encodes what is left (the only place where padding is added), writes it and closes the
    // file. A trailing half sample is dropped. EWriteError when the file cannot be written.
    void Close();
    // Gives up: the output file is closed and removed. Never throws.
    void Abort() noexcept;

    bool Configured() const { return FFile != nullptr; }
    const QString &FileName() const { return FFileName; }
    // Samples per channel pushed so far (for tests and diagnostics).
    std::int64_t SamplesIn() const { return FSamplesIn; }

private:
    void EncodeSamples(const std::int16_t *Samples, int Frames);
    void WriteOutput(int Bytes);
    EWriteError EncodeError(int Code) const;

    lame_global_struct *FLame = nullptr;
    std::unique_ptr<TFileStream> FFile;
    QString FFileName;
    int FChannels = 1;
    std::vector<unsigned char> FOutput;   // encoded bytes on their way to the file
    std::vector<std::int16_t> FSamples;   // aligned copy of the input
    unsigned char FCarry[4] = {};         // the start of a sample frame split between pieces
    int FCarryCount = 0;
    std::int64_t FSamplesIn = 0;
};
