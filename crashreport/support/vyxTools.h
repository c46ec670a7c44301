#pragma once
// What the crash reporter needs of the system without a class library: the OS version, file
// versions, the module that holds an address and its exported names, per-thread message
// handlers, a wrap-safe tick difference, and the resources linked into the executable.
// No Qt here: this runs in the process that crashed.

#include "crashreport/support/MemView.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vyx {

// ----- Resources
// A module is known by its load address (the bias of its program headers). The reporter's
// resources live in the executable; 0 names the executable as well.
using TModuleHandle = std::uintptr_t;

// The executable's module handle.
TModuleHandle MainModule();

// Resource types the reporter uses.
inline constexpr std::string_view RT_RCDATA_NAME = "RCDATA";
inline constexpr std::string_view RT_BITMAP_NAME = "BITMAP";

// The bytes of resource (type, name) of the module; '' when the module has no such resource.
// Types and names compare without regard to ASCII case. Safe to call from any thread.
std::string LoadResourceData(TModuleHandle module, std::string_view type, std::string_view name);

// The table the resource compiler (crashreport/tools/vyxrc) generates and links in.
struct TLinkedResource
{
    const char *Type;
    const char *Name;
    const unsigned char *Data;
    std::size_t Size;
};
extern const TLinkedResource VyxLinkedResources[];
extern const std::size_t VyxLinkedResourceCount;

// ----- OS version

struct TOsVersion
{
    std::string SysName;    // uname: "Linux"
    std::string Release;    // uname: kernel release
    std::string Machine;    // uname: "x86_64"
    std::string PrettyName; // PRETTY_NAME of /etc/os-release ('' when there is none)
    std::string Description; // PRETTY_NAME, then the kernel in brackets
};

// Read once per process and cached; callers get a copy.
TOsVersion GetOsVersionInfo();
// Builds the record from uname's fields and the text of an os-release file.
TOsVersion MakeOsVersion(const std::string &SysName, const std::string &Release,
                         const std::string &Machine, const std::string &OsRelease);

// ----- File versions

// Four 16-bit parts, the most significant in the high bits. Our own executable gives the
// program's version; a shared object the numbers after ".so." of its real name (symbolic links
// followed: libQt6Core.so.6 -> libQt6Core.so.6.4.2 gives 6.4.2.0); 0 when neither.
uint64_t GetFileVersion(const std::string &FileName);
// The version of a shared object's real file name (no links followed), 0 without numbers.
uint64_t SoNameVersion(const std::string &RealName);
// "6.4.2.0".
std::string FileVersionToText(uint64_t Version);

// ----- Modules and their exports

// The module that holds Address and its file name.
bool FindModuleByAddress(const TMemView &View, uint64_t Address, TModuleInfo &Module, std::string &FileName);

// An entry of a module's .dynsym, with its run-time address.
struct TExportSymbol
{
    std::string Name; // as stored (mangled)
    uint64_t Address = 0;
    uint64_t Size = 0;
};

// The defined function or object symbol of Module's .dynsym that holds Address (Address within
// its size, or equal to it when it has none), read through View. False when the module has no
// dynamic symbols or none holds Address.
bool FindExportSymbol(const TMemView &View, const TModuleInfo &Module, uint64_t Address, TExportSymbol &Symbol);
// The name of the export that starts exactly at Address, '' when none; with Demangle a C++ name
// is given in its source form ("ns::f(int)").
std::string GetExportName(const TMemView &View, const TModuleInfo &Module, uint64_t Address, bool Demangle);
// The demangled form of a C++ symbol name, or Name itself when it is no such name.
std::string DemangleName(const std::string &Name);

// ----- Per-thread message handlers
//
// A thread takes part by installing a poster: a routine that puts a message into the thread's
// own loop, which then hands it to RunMsgHandlers on that thread. Handlers of a thread run only
// there, one after the other in the order they were added, outside the table's lock (so a
// handler may add or remove handlers).

struct TMsgReply;

struct TPostedMsg
{
    uint32_t Msg = 0;
    uint64_t W = 0;
    uint64_t L = 0;
    std::shared_ptr<TMsgReply> Reply; // set by SendMsgTimeout: the sender waits for it
};

struct TMsgCall
{
    uint32_t Msg = 0;
    uint64_t W = 0;
    uint64_t L = 0;
    int64_t Result = 0; // starts at 0; each handler may change it
};

// A handler is a routine and its data; the pair is its identity.
using TMsgRoutine = void (*)(void *Data, TMsgCall &Call);
using TMsgPoster = std::function<void(TPostedMsg)>;

// The first message number that AddMsgHandler hands out.
constexpr uint32_t FirstFreeMsg = 1024;

// The calling thread's id, as the handler table knows threads.
pid_t CurrentThreadId();

// Installs (or replaces) the calling thread's poster.
void InstallMsgPoster(TMsgPoster Poster);
// Removes the calling thread's poster and all its handlers.
void RemoveMsgPoster();
bool HasMsgPoster(pid_t ThreadId = 0);

// Adds a handler for Msg on the thread (0 = the calling thread). Msg 0 takes the lowest number
// from FirstFreeMsg that no handler of the thread uses. Returns the message number; 0 when the
// same routine and data already handle that message, or when the thread has no poster (its
// handlers would never run).
uint32_t AddMsgHandler(TMsgRoutine Routine, void *Data, uint32_t Msg, pid_t ThreadId = 0);
// Removes the thread's handlers with this routine and data for Msg (0 = any message).
void DelMsgHandler(TMsgRoutine Routine, void *Data, uint32_t Msg, pid_t ThreadId = 0);

// Puts the message into the thread's loop; false when the thread has no poster.
bool PostMsg(pid_t ThreadId, uint32_t Msg, uint64_t W, uint64_t L);
// Posts the message and waits at most TimeoutMs for the thread's handlers to have run; their
// result goes to Result. False on a time-out or when the thread has no poster. On the calling
// thread itself the handlers run at once.
bool SendMsgTimeout(pid_t ThreadId, uint32_t Msg, uint64_t W, uint64_t L, unsigned TimeoutMs, int64_t *Result);
// Runs the calling thread's handlers of Msg and answers a waiting sender; called by the loop
// the poster feeds. Returns the result.
int64_t RunMsgHandlers(const TPostedMsg &Msg);

// ----- Ticks

// Milliseconds of CLOCK_MONOTONIC, as 32 bits (they wrap after 49.7 days).
uint32_t TickCount32();
// Milliseconds from Start to Now, across a wrap of the counter.
uint32_t TicksBetween(uint32_t Start, uint32_t Now);
// Milliseconds since Start (a TickCount32 value).
uint32_t TicksSince(uint32_t Start);

} // namespace vyx
