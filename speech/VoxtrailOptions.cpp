/*
 * Keeps the process's speech settings in one guarded pointer that each TVoxtrailOptions creates,
 * replaces and deletes; SpeechOptions and StoreSpeechOptions both read it.
 */
#include "speech/VoxtrailOptions.h"

#include "speech/SpeechOptions.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

QPointer<TSpeechOptions> &TheSpeechOptions()
{
    static QPointer<TSpeechOptions> options;
    return options;
}

} // namespace

TVoxtrailOptions::TVoxtrailOptions(QObject *Parent) : TOptions(Parent)
{
    delete TheSpeechOptions().data();
    TheSpeechOptions() = new TSpeechOptions(QCoreApplication::instance());
}

TVoxtrailOptions::~TVoxtrailOptions()
{
    // QPointer clears itself when its object is deleted, so SpeechOptions returns null from then
    // on.
    delete TheSpeechOptions().data();
}

TSpeechOptions *TVoxtrailOptions::StoreSpeechOptions() const
{
    return TheSpeechOptions();
}

TSpeechOptions *SpeechOptions()
{
    return TheSpeechOptions();
}
