#include "crashreport/vyxWiring.h"

// The units whose headers name a type the same as another unit's (the snapshot's thread record,
// the hand-over's crash history) are reached from here, apart from the rest of the wiring.
#include "crashreport/vyxExceptObj.h"
#include "crashreport/vyxRestartHandOver.h"
#include "crashreport/vyxSnapshots.h"

std::vector<TWiredSnapshot> WiredSnapshots(pid_t ExceptThread)
{
    const TThreadSnapshots snapshots = SnapshotThreads(ExceptThread);
    std::vector<TWiredSnapshot> out;
    out.reserve(snapshots.Count());
    for (size_t i = 0; i < snapshots.Count(); ++i) {
        const TThreadSnapshot &s = snapshots[i];
        TWiredSnapshot w;
        w.Id = s.ThreadId();
        w.Answered = s.Answered();
        if (w.Answered) {
            w.Registers = s.Registers();
            w.StackStart = s.Stack().Start;
            w.Stack.assign(s.StackBytes(), s.StackBytes() + (s.Stack().End - s.Stack().Start));
        }
        if (s.Faulted()) {
            const TExceptClassInfo fault = ClassInfoOfSignal(s.Fault(), &s.Context());
            w.Fault = fault.ClassName + ": " + fault.Message;
            w.FaultAddress = s.Registers().Ip();
        }
        out.push_back(std::move(w));
    }
    return out;
}

bool WiredSnapshotOf(pid_t ThreadId, TRegisterContext &Registers)
{
    // Every thread but the caller is caught; the one asked for is then picked out.
    const TThreadSnapshots snapshots = SnapshotThreads(0);
    const TThreadSnapshot *s = snapshots.Find(ThreadId);
    if (!s || !s->Answered())
        return false;
    Registers = s->Registers();
    return true;
}

std::string RestartHandOverValue(pid_t OldPid, const uint64_t *Times)
{
    TCrashHistory history{};
    for (size_t i = 0; i < history.size(); ++i)
        history[i] = Times[i];
    return std::string(kRestartVariable) + "=" + EncodeRestartHandOver(OldPid, history);
}

namespace {
void (*gHistoryTarget)(const uint64_t *Times) = nullptr;

void PassHistory(const TCrashHistory &History)
{
    if (gHistoryTarget)
        gHistoryTarget(History.data());
}
} // namespace

void WireHistoryReceiver(void (*Receive)(const uint64_t *Times))
{
    gHistoryTarget = Receive;
    SetCrashHistoryReceiver(PassHistory);
}
