/*
 * Picks where engine enumerators and the speakers destination come from: a replaceable factory, or
 * espeak-ng's voices when none is set.
 */
#include "speech/SpeechApi4.h"

#include "speech/EspeakTts.h"
#include "speech/SpeakersDest.h"

#include <mutex>

namespace sapi4 {

namespace {

std::mutex &FactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

TTtsEnumFactory &Factory()
{
    static TTtsEnumFactory factory;
    return factory;
}

} // namespace

void SetTtsEnumFactory(TTtsEnumFactory NewFactory)
{
    std::lock_guard lock(FactoryMutex());
    Factory() = std::move(NewFactory);
}

std::unique_ptr<ITtsEnum> CreateTtsEnum()
{
    TTtsEnumFactory factory;
    {
        std::lock_guard lock(FactoryMutex());
        // The factory is copied under the lock and called outside it. An empty factory falls back
        // to espeak-ng.
        factory = Factory();
    }
    return factory ? factory() : espeak::CreateEspeakEnum();
}

std::unique_ptr<IAudioDest> CreateSpeakersDest()
{
    return std::make_unique<TSpeakersDest>();
}

} // namespace sapi4
