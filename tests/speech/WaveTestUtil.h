#pragma once
// Helpers of the speech file tests: PCM test signals, WAV files built by hand, an MP3 decoded
// back with LAME's own decoder, and a WAV file read by Python's wave module (an independent
// reader).
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "speech/GogoDll.h"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

namespace wavetest {

// Frames of a 440 Hz tone, 16-bit little-endian, the same sample in every channel.
inline QByteArray Tone(int Frames, int SampleRate = 16000, int Channels = 1, double Amplitude = 8000)
{
    QByteArray Result;
    Result.reserve(Frames * 2 * Channels);
    for (int I = 0; I < Frames; ++I) {
        const auto Sample = static_cast<std::int16_t>(Amplitude * std::sin(2 * M_PI * 440.0 * I / SampleRate));
        for (int C = 0; C < Channels; ++C) {
            Result.append(static_cast<char>(Sample & 0xFF));
            Result.append(static_cast<char>((Sample >> 8) & 0xFF));
        }
    }
    return Result;
}

inline QByteArray Le32(std::uint32_t V)
{
    QByteArray R(4, '\0');
    for (int I = 0; I < 4; ++I)
        R[I] = static_cast<char>((V >> (8 * I)) & 0xFF);
    return R;
}

inline QByteArray Le16(std::uint16_t V)
{
    return Le32(V).left(2);
}

inline QByteArray Chunk(const char *Id, const QByteArray &Body)
{
    QByteArray R = QByteArray(Id, 4) + Le32(static_cast<std::uint32_t>(Body.size())) + Body;
    if (Body.size() % 2)
        R.append('\0');
    return R;
}

// A "fmt " body of 16 bytes (the common 44-byte header) for 16-bit PCM.
inline QByteArray FormatBody(int SampleRate, int Channels)
{
    return Le16(1) + Le16(static_cast<std::uint16_t>(Channels)) + Le32(static_cast<std::uint32_t>(SampleRate)) +
           Le32(static_cast<std::uint32_t>(SampleRate * Channels * 2)) + Le16(static_cast<std::uint16_t>(Channels * 2)) +
           Le16(16);
}

inline QByteArray RiffFile(const QByteArray &Chunks)
{
    return "RIFF" + Le32(static_cast<std::uint32_t>(Chunks.size() + 4)) + "WAVE" + Chunks;
}

inline bool WriteFile(const QString &Name, const QByteArray &Data)
{
    QFile F(Name);
    return F.open(QIODevice::WriteOnly) && F.write(Data) == Data.size();
}

inline QByteArray ReadFile(const QString &Name)
{
    QFile F(Name);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
}

struct TDecodedMp3 {
    bool Ok = false;
    int SampleRate = 0;
    int Channels = 0;
    int FrameSize = 0;
    std::set<int> BitRates;
    std::int64_t Samples = 0; // per channel
    QByteArray Head;          // the first bytes of the file (tags would show here)
    std::int64_t FileSize = 0;
};

// Decodes the whole file with LAME's decoder, fed in pieces as a player reads it; the decoder
// keeps back what it has not confirmed yet until it is asked again without new data.
inline TDecodedMp3 DecodeMp3(const QString &Name)
{
    TDecodedMp3 Result;
    QByteArray Data = ReadFile(Name);
    Result.FileSize = Data.size();
    Result.Head = Data.left(64);
    hip_t Hip = hip_decode_init();
    std::vector<short> Left(1 << 20), Right(1 << 20);
    mp3data_struct Info{};
    const auto Decode = [&](unsigned char *Bytes, std::size_t Len) {
        const int N = hip_decode_headers(Hip, Bytes, Len, Left.data(), Right.data(), &Info);
        if (Info.header_parsed) {
            Result.SampleRate = Info.samplerate;
            Result.Channels = Info.stereo;
            Result.FrameSize = Info.framesize;
            Result.BitRates.insert(Info.bitrate);
        }
        if (N > 0)
            Result.Samples += N;
        return N;
    };
    bool Failed = false;
    for (qsizetype Pos = 0; Pos < Data.size(); Pos += 1000)
        Failed |= Decode(reinterpret_cast<unsigned char *>(Data.data() + Pos),
                         static_cast<std::size_t>(std::min<qsizetype>(1000, Data.size() - Pos))) < 0;
    unsigned char None = 0;
    while (Decode(&None, 0) > 0) {
    }
    hip_decode_exit(Hip);
    Result.Ok = !Failed && Result.Samples > 0;
    return Result;
}

// The decoded length holds the input's samples (at the MP3's rate) and no more than the delays
// (LAME's encoder delay of 576 samples, the decoder's 529) and the padding of the flush: the last
// frame completed, plus one frame for the overlap of the last granule.
inline void ExpectMp3Length(const TDecodedMp3 &Mp3, std::int64_t InputFrames, int InputRate)
{
    ASSERT_TRUE(Mp3.Ok);
    const double Expected = static_cast<double>(InputFrames) * Mp3.SampleRate / InputRate;
    EXPECT_GE(Mp3.Samples, Expected);
    EXPECT_LE(Mp3.Samples, Expected + 576 + 529 + 2 * Mp3.FrameSize);
}

inline sapi4::TWaveFormat Pcm16(int Rate, int Channels = 1)
{
    sapi4::TWaveFormat F;
    F.Channels = static_cast<std::uint16_t>(Channels);
    F.SamplesPerSec = static_cast<std::uint32_t>(Rate);
    F.BlockAlign = static_cast<std::uint16_t>(2 * Channels);
    F.AvgBytesPerSec = F.SamplesPerSec * F.BlockAlign;
    return F;
}

// The MP3 bytes of Pcm encoded in one piece (LAME is deterministic): what any piecewise feeding
// must give, byte for byte, when nothing was inserted or lost on the way.
inline QByteArray EncodeInOnePiece(const QByteArray &Pcm, const sapi4::TWaveFormat &Format, const QString &Name)
{
    TGogoEncoder Encoder;
    Encoder.Configure(Name, Format);
    Encoder.Encode(Pcm.constData(), Pcm.size());
    Encoder.Close();
    return ReadFile(Name);
}

// What Python's wave module reads from a WAV file: "channels sampwidth rate frames sha1-of-frames".
inline QString PythonWaveInfo(const QString &Name)
{
    const QString Script = QStringLiteral(
        "import wave, hashlib, sys\n"
        "w = wave.open(sys.argv[1], 'rb')\n"
        "d = w.readframes(w.getnframes())\n"
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), hashlib.sha1(d).hexdigest())\n");
    QProcess P;
    P.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), Script, Name});
    if (!P.waitForFinished(30000) || P.exitCode() != 0)
        return QStringLiteral("python failed: ") + QString::fromUtf8(P.readAllStandardError());
    return QString::fromUtf8(P.readAllStandardOutput()).trimmed();
}

inline QString Sha1(const QByteArray &Data)
{
    return QString::fromLatin1(QCryptographicHash::hash(Data, QCryptographicHash::Sha1).toHex());
}

} // namespace wavetest
