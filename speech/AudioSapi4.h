#pragma once
// The audio destination through which a kind-1 engine speaks into a file: its audio goes into
// the output file object's FIFO (a TWaveFile or TMp3File, written on their own thread), and its
// claim and release are told to the engines' buffer sink.
//
// The engine calls it from its own thread; every method answers a result code and never
// throws (a writer refusing a format or data gives a failing result).
#include "speech/SpeechApi4.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class TWaveFile;

class TAudioSapi4 : public sapi4::IAudioDest {
public:
    explicit TAudioSapi4(sapi4::ITtsBufNotifySink *BufSink);
    ~TAudioSapi4() override;

    // The file the audio goes to (not owned; null: no file).
    void SetOutputFile(TWaveFile *File);
    TWaveFile *OutputFile() const;
    bool Claimed() const { return FClaimed; }

    HRESULT Flush() override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT LevelGet(std::uint32_t *Level) override;
    HRESULT LevelSet(std::uint32_t Level) override;
    HRESULT PosnGet(std::uint64_t *Position) override;
    HRESULT PassNotify(sapi4::IAudioDestNotifySink *Sink) override;
    HRESULT Claim() override;
    HRESULT UnClaim() override;
    HRESULT TotalGet(std::uint64_t *Total) override;
    HRESULT ToFileTime(std::uint64_t Position, std::int64_t *FileTime) override;
    HRESULT WaveFormatGet(sapi4::TWaveFormat *Format) override;
    HRESULT WaveFormatSet(const sapi4::TWaveFormat *Format) override;
    HRESULT FreeSpace(std::uint32_t *Bytes, bool *Eof) override;
    HRESULT DataSet(const void *Data, std::uint32_t Size) override;
    HRESULT BookMark(std::uint32_t MarkId) override;

private:
    bool noFile() const;

    sapi4::ITtsBufNotifySink *FBufSink;
    sapi4::IAudioDestNotifySink *FEngineSink = nullptr;
    // The file may be changed by the GUI thread between texts while the engine's thread
    // looks at it.
    mutable std::mutex FLock;
    TWaveFile *FFile = nullptr;
    std::atomic<bool> FClaimed{false};
    std::atomic<std::uint64_t> FBytes{0};
};
