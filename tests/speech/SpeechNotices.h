#pragma once
// A done target that records the engines' notices, as the reading window receives them.
#include "speech/MultiSapiEngines.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <functional>
#include <vector>

struct TRecordedNotice {
    int Type;
    std::int64_t LParam;
    std::uint64_t Utterance;
};

class TNoticeRecorder : public QObject {
public:
    std::vector<TRecordedNotice> Notices;
    // The reasons of WM_SPEECH_OUTPUT_FAILED, in order.
    QStringList Failures;
    // Runs as each notice arrives (to look at the files at that very moment).
    std::function<void(int Type)> OnNotice;

    int Count(int Type) const
    {
        int N = 0;
        for (const auto &Notice : Notices)
            N += Notice.Type == Type;
        return N;
    }
    std::vector<std::int64_t> Positions() const
    {
        std::vector<std::int64_t> P;
        for (const auto &Notice : Notices)
            if (Notice.Type == WM_SPEECH_POSITION)
                P.push_back(Notice.LParam);
        return P;
    }
    // Runs the posted events until Done has Count notices of Type, or TimeoutMs has passed.
    bool WaitFor(int Type, int WantCount, int TimeoutMs = 60000)
    {
        QDeadlineTimer Deadline(TimeoutMs);
        while (Count(Type) < WantCount && !Deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
        return Count(Type) >= WantCount;
    }
    // Lets the posted events of the engines (and of this target) arrive.
    static void Flush()
    {
        for (int I = 0; I < 3; ++I)
            QCoreApplication::sendPostedEvents();
    }

protected:
    bool event(QEvent *Event) override
    {
        const int Type = Event->type();
        if (Type == WM_SPEECH_DONE || Type == WM_SPEECH_POSITION || Type == WM_SPEECH_OUTPUT_DONE ||
            Type == WM_SPEECH_OUTPUT_FAILED) {
            const auto *Notice = static_cast<TSpeechEvent *>(Event);
            if (Type == WM_SPEECH_OUTPUT_FAILED)
                Failures << static_cast<const TSpeechErrorEvent *>(Notice)->Text();
            Notices.push_back({Type, Notice->LParam(), Notice->Utterance()});
            if (OnNotice)
                OnNotice(Type);
            return true;
        }
        return QObject::event(Event);
    }
};
