#pragma once
// The speech settings: the engines object with the switches that choose which header fields the
// read-aloud window reads and whether the screen reader's hot keys are used. There is one in the
// process, owned by the program's options (VoxtrailOptions.h), saved with them in the settings
// section "SpeechOptions" (the engine first, so that speed and pitch reach the engine they were
// set for; enumerations and Booleans by identifier).
#include "speech/MultiSapiEngines.h"

class TSpeechOptions : public TMultiSapiEngines {
    Q_OBJECT
    Q_PROPERTY(TAddrOption FromAddr READ FromAddr WRITE SetFromAddr)
    Q_PROPERTY(TAddrOption ToAddr READ ToAddr WRITE SetToAddr)
    Q_PROPERTY(bool Date READ Date WRITE SetDate)
    Q_PROPERTY(TSubjOption Subj READ Subj WRITE SetSubj)
    Q_PROPERTY(bool MesgNumber READ MesgNumber WRITE SetMesgNumber)
    Q_PROPERTY(bool JawsIntegration READ JawsIntegration WRITE SetJawsIntegration)

public:
    // How an address field is read: not at all, the display name, or the name and the address.
    enum TAddrOption { aoNone, aoRealName, aoFull };
    Q_ENUM(TAddrOption)
    // The subject: never, always, or only when it differs from the previous message's.
    enum TSubjOption { soNever, soAlways, soChanged };
    Q_ENUM(TSubjOption)

    // The fields a message is read in, as IsFieldEnabled numbers them.
    enum TSpeechField { sfNumber = 1, sfFrom, sfTo, sfDate, sfSubject, sfBody };

    explicit TSpeechOptions(QObject *Owner = nullptr);

    TAddrOption FromAddr() const { return FFromAddr; }
    void SetFromAddr(TAddrOption Value) { FFromAddr = Value; }
    TAddrOption ToAddr() const { return FToAddr; }
    void SetToAddr(TAddrOption Value) { FToAddr = Value; }
    bool Date() const { return FDate; }
    void SetDate(bool Value) { FDate = Value; }
    TSubjOption Subj() const { return FSubj; }
    void SetSubj(TSubjOption Value) { FSubj = Value; }
    bool MesgNumber() const { return FMesgNumber; }
    void SetMesgNumber(bool Value) { FMesgNumber = Value; }
    bool JawsIntegration() const { return FJawsIntegration; }
    void SetJawsIntegration(bool Value) { FJawsIntegration = Value; }

    // Whether field Kind (TSpeechField) is read at all; the body always is, unknown kinds never.
    bool IsFieldEnabled(int Kind) const;

private:
    TAddrOption FFromAddr = aoRealName;
    TAddrOption FToAddr = aoRealName;
    bool FDate = true;
    TSubjOption FSubj = soAlways;
    bool FMesgNumber = true;
    bool FJawsIntegration = false;
};
