/*
 * Implements the backlog with atomic counters and no lock. Add raises the byte count and the peak,
 * and Release lowers the byte count. Room turns the file and byte counts into the bytes the engine
 * may still write.
 */
#include "speech/PcmBacklog.h"

#include <algorithm>
#include <thread>

int TPcmBacklog::DefaultMaxFiles()
{
    const int Processors = static_cast<int>(std::thread::hardware_concurrency());
    // Eight processors give 6. With two processors, or when hardware_concurrency reports 0, the
    // result is the floor of 2.
    return std::clamp(Processors - 2, 2, 6);
}

TPcmBacklog::TPcmBacklog(int MaxFiles, std::int64_t MaxBytes)
    : FMaxFiles(std::max(1, MaxFiles)), FMaxBytes(std::max<std::int64_t>(1, MaxBytes))
{
}

void TPcmBacklog::FileBegun() { ++FFiles; }

void TPcmBacklog::FileEnded() { --FFiles; }

void TPcmBacklog::Add(std::int64_t Bytes)
{
    const std::int64_t Now = FBytes += Bytes;
    std::int64_t Peak = FPeakBytes.load();
    // A failed exchange reloads Peak, so the loop ends as soon as the stored peak is at least Now,
    // even when another thread raised it meanwhile.
    while (Now > Peak && !FPeakBytes.compare_exchange_weak(Peak, Now)) {
    }
}

void TPcmBacklog::Release(std::int64_t Bytes) { FBytes -= Bytes; }

std::int64_t TPcmBacklog::Room() const
{
    if (FFiles.load() > FMaxFiles)
        return 0;
    return std::max<std::int64_t>(0, FMaxBytes - FBytes.load());
}

int TPcmBacklog::Files() const { return FFiles.load(); }

std::int64_t TPcmBacklog::Bytes() const { return FBytes.load(); }

std::int64_t TPcmBacklog::PeakBytes() const { return FPeakBytes.load(); }
