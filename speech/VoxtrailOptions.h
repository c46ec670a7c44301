#pragma once
// The options class the program starts with: the mail windows' options plus the speech
// settings. It makes the process's one TSpeechOptions (owned by the application, so that the
// engines outlive no Qt object they use) and frees it again; the settings walker reaches it
// through StoreSpeechOptions and keeps it in its own section "SpeechOptions".
#include "browser/GOptions.h"
#include "speech/SpeechOptions.h"

class TVoxtrailOptions : public TOptions {
    Q_OBJECT
    Q_PROPERTY(TSpeechOptions *StoreSpeechOptions READ StoreSpeechOptions)

public:
    Q_INVOKABLE explicit TVoxtrailOptions(QObject *Parent = nullptr);
    ~TVoxtrailOptions() override;

    TSpeechOptions *StoreSpeechOptions() const;
};

// The process's speech settings; null outside the life of the program's options.
TSpeechOptions *SpeechOptions();
