/*
 * Holds one process-wide player factory behind a mutex. CreatePcmPlayer copies the factory under
 * the lock and calls it outside the lock, and falls back to a PulseAudio player when none is set.
 */
#include "speech/PcmPlayer.h"

#include <mutex>

namespace {

std::mutex &FactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

TPcmPlayerFactory &Factory()
{
    static TPcmPlayerFactory factory;
    return factory;
}

} // namespace

void SetPcmPlayerFactory(TPcmPlayerFactory NewFactory)
{
    std::lock_guard lock(FactoryMutex());
    Factory() = std::move(NewFactory);
}

std::unique_ptr<IPcmPlayer> CreatePcmPlayer()
{
    TPcmPlayerFactory factory;
    {
        std::lock_guard lock(FactoryMutex());
        factory = Factory();
    }
    if (factory)
        return factory();
    return CreatePulsePlayer(QStringLiteral("Voxtrail"));
}
