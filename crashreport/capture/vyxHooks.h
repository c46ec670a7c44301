#pragma once
// The reporter's hooks: fatal signals, std::terminate, and the C and C++ run-time entry points
// it stands in front of (pthread_create, __cxa_throw, __assert_fail). Each hook hands what it
// caught to the dispatcher (vyxDispatch.h).
//
// The stand-ins are defined in the executable and exported (the link passes a dynamic list,
// cmake/vyxInterposers.list), so libraries' calls reach them too; they find the real routine
// with RTLD_NEXT. Before InstallCrashHooks and after RemoveCrashHooks they only pass the call on.

#include "crashreport/support/vyxTypes.h"

#include <cstdint>
#include <exception>
#include <vector>

// Raised for the reporter when the run-time ends the program with no exception under way.
class BcbTermination : public VyxException
{
public:
    using VyxException::VyxException;
    ~BcbTermination() override;
};

namespace vyx {

// Installs the hooks and starts the handler thread; the calling thread is the main thread.
// False when the handler thread could not start (nothing is then installed).
bool InstallCrashHooks();
// Puts the default handling back; the stand-ins pass calls through from then on.
void RemoveCrashHooks();
bool CrashHooksInstalled();

// Gives the calling thread an alternate signal stack (64 KB), so that a stack overflow can
// still be reported. Threads started through pthread_create get one on their own.
bool SetUpSignalStack();
void ReleaseSignalStack();

// Where an exception object was thrown: the return address into the throwing code, the same
// XOR 0x9BDF9BDF (the pair marks a valid record), and up to 64 frames.
struct TThrowSite
{
    static constexpr uint32_t MarkerKey = 0x9BDF9BDF;
    static constexpr int MaxFrames = 64;
    const void *Object = nullptr;
    uint64_t ThrowAddress = 0;
    uint64_t Check = 0;
    int FrameCount = 0;
    uint64_t Frames[MaxFrames] = {};
    bool Valid() const { return Object && (ThrowAddress ^ MarkerKey) == Check; }
};
// The throw site of the thrown object Object (a rethrow keeps the first throw's site): the
// calling thread's last throw, then a small ring of recent throws of all threads.
bool FindThrowSite(const void *Object, TThrowSite &Site);
// The thrown object inside an exception_ptr.
const void *ThrownObject(const std::exception_ptr &Object);
// The frames of a throw site, for a request.
std::vector<uint64_t> ThrowSiteFrames(const TThrowSite &Site);

} // namespace vyx
