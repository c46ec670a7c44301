/*
 * Answers whether each message field is read, from the stored switches: an address is read unless
 * set to aoNone, the subject unless soNever.
 */
#include "speech/SpeechOptions.h"

TSpeechOptions::TSpeechOptions(QObject *Owner) : TMultiSapiEngines(Owner)
{
}

bool TSpeechOptions::IsFieldEnabled(int Kind) const
{
    switch (Kind) {
    case sfNumber:
        return FMesgNumber;
    case sfFrom:
        return FFromAddr != aoNone;
    case sfTo:
        return FToAddr != aoNone;
    case sfDate:
        return FDate;
    case sfSubject:
        return FSubj != soNever;
    case sfBody:
        return true;
    default:
        return false;
    }
}
