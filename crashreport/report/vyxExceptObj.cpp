/*
 * Turns a caught C++ exception or a signal into class information (demangled class name, ancestors
 * and message) and keeps the facts of one exception in TIMEException. Create takes the request's
 * facts first and then picks class group F1, F2 or Gn from the class lists, since matching needs
 * the class information. The chosen group decides, through settings named by the group prefix,
 * whether a report, a screenshot, thread pausing and handlers apply. Signals sent by another
 * process are told apart from faults, and fault messages use siginfo and the x86-64 register
 * context. A background calculation runs at most once and is joined by the destructor; the
 * screenshot and the report store each have their own mutex.
 */
#include "crashreport/report/vyxExceptObj.h"

#include "crashreport/support/vyxStrings.h"
#include "crashreport/settings/vyxSettingsRes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <deque>
#include <pwd.h>
#include <unistd.h>

namespace vyx {

namespace {

std::string Demangled(const std::type_info &T)
{
    int status = 0;
    char *name = abi::__cxa_demangle(T.name(), nullptr, nullptr, &status);
    // On failure the mangled name is kept; freeing a null pointer does nothing.
    std::string result = status == 0 && name ? name : T.name();
    std::free(name);
    return result;
}

// The direct bases of T as its type information lists them.
std::vector<const std::type_info *> DirectBases(const std::type_info &T)
{
    std::vector<const std::type_info *> bases;
    // Single non-virtual public inheritance uses the __si_ type info, and other inheritance uses
    // the __vmi_ form. A class without bases, or a non-class type, fails both casts and has no
    // bases.
    if (auto single = dynamic_cast<const abi::__si_class_type_info *>(&T)) {
        bases.push_back(single->__base_type);
    } else if (auto multi = dynamic_cast<const abi::__vmi_class_type_info *>(&T)) {
        for (unsigned i = 0; i < multi->__base_count; ++i)
            bases.push_back(multi->__base_info[i].__base_type);
    }
    return bases;
}

std::string Hex(uint64_t Address)
{
    return "$" + AddrToHex(Address, 64);
}

// Sent by another process. One the program sends itself (abort(), raise()) is its own doing
// and is reported as what it means.
bool SentByProcess(const siginfo_t &Info)
{
    // SI_USER, SI_QUEUE and SI_TKILL mark kill(), sigqueue() and tgkill(); the check on si_pid
    // keeps the program's own raise() and abort() as faults.
    const bool sent = Info.si_code == SI_USER || Info.si_code == SI_QUEUE || Info.si_code == SI_TKILL;
    return sent && Info.si_pid != getpid();
}

// The class a fault of that signal has, so that a class group treats both alike.
const char *SentSignalClass(int Signal)
{
    switch (Signal) {
    case SIGSEGV: return "EAccessViolation";
    case SIGBUS: return "EBusError";
    case SIGFPE: return "EArithmeticError";
    case SIGILL: return "EIllegalInstruction";
    case SIGABRT: return "EAbnormalTermination";
    default: return "ESignal";
    }
}

std::string SignalName(int Signal)
{
    // sigabbrev_np gives the name without "SIG", or null for an unknown number, which shows as
    // "?".
    const char *abbrev = sigabbrev_np(Signal);
    return (abbrev ? "SIG" + std::string(abbrev) : std::string("?")) + " (" + IntToDecStr(Signal) + ")";
}

std::string UserName(uid_t Uid)
{
    passwd entry{}, *found = nullptr;
    char buffer[1024];
    // Reentrant lookup. When there is no entry or the buffer is too small, only the uid is shown.
    if (getpwuid_r(Uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + ", uid " + std::to_string(Uid);
    return "uid " + std::to_string(Uid);
}

// Prefers RIP from the register context on x86-64; without a context, si_addr is used.
uint64_t InstructionPointer(const siginfo_t &Info, const ucontext_t *Context)
{
#if defined(__x86_64__)
    if (Context)
        return static_cast<uint64_t>(Context->uc_mcontext.gregs[REG_RIP]);
#endif
    return reinterpret_cast<uint64_t>(Info.si_addr);
}

// The access a page fault made: the CPU's error code has bit 1 for a write and bit 4 for an
// instruction fetch.
const char *AccessKind(const ucontext_t *Context)
{
#if defined(__x86_64__)
    if (Context) {
        const auto error = static_cast<uint64_t>(Context->uc_mcontext.gregs[REG_ERR]);
        if (error & 0x10)
            return "Execution";
        return error & 0x2 ? "Write" : "Read";
    }
#endif
    (void)Context;
    return "Access";
}

std::string ArithmeticText(int Code)
{
    switch (Code) {
    case FPE_INTDIV: return "integer division by zero";
    case FPE_INTOVF: return "integer overflow";
    case FPE_FLTDIV: return "floating point division by zero";
    case FPE_FLTOVF: return "floating point overflow";
    case FPE_FLTUND: return "floating point underflow";
    case FPE_FLTRES: return "floating point inexact result";
    case FPE_FLTINV: return "invalid floating point operation";
    case FPE_FLTSUB: return "subscript out of range";
    default: return "arithmetic error";
    }
}

// Every signal class has the single ancestor "ESignal", so a class list naming ESignal matches any
// signal. The message is always present.
TExceptClassInfo SignalClass(const char *Name, std::string Message)
{
    return TExceptClassInfo{Name, {"ESignal"}, std::move(Message), true};
}

} // namespace

// Example: class C : A, B where A and B both derive from E gives the ancestors A, B, E, with E
// listed once.
TExceptClassInfo ClassInfoOfType(const std::type_info &T)
{
    TExceptClassInfo info;
    info.ClassName = Demangled(T);
    // Breadth first, so the nearest ancestors come first; a base shared by two paths once.
    std::vector<const std::type_info *> seen;
    std::deque<const std::type_info *> pending;
    for (const std::type_info *base : DirectBases(T))
        pending.push_back(base);
    while (!pending.empty()) {
        const std::type_info *base = pending.front();
        pending.pop_front();
        if (std::find(seen.begin(), seen.end(), base) != seen.end())
            continue;
        seen.push_back(base);
        info.Ancestors.push_back(Demangled(*base));
        for (const std::type_info *next : DirectBases(*base))
            pending.push_back(next);
    }
    return info;
}

TExceptClassInfo ClassInfoOfException(std::exception_ptr Object)
{
    // A null pointer gives empty info, with no class name and no message.
    if (!Object)
        return {};
    try {
        std::rethrow_exception(Object);
    } catch (const std::exception &e) {
        // Takes the type of the exception being handled, so the info names the object's thrown
        // type rather than std::exception.
        TExceptClassInfo info = ClassInfoOfType(*abi::__cxa_current_exception_type());
        info.Message = e.what();
        info.HasMessage = true;
        return info;
    } catch (...) {
        // An exception not derived from std::exception gives class info without a message.
        const std::type_info *type = abi::__cxa_current_exception_type();
        return type ? ClassInfoOfType(*type) : TExceptClassInfo{};
    }
}

TExceptClassInfo ClassInfoOfSignal(const siginfo_t &Info, const ucontext_t *Context)
{
    // kill(), sigqueue() and tgkill() from a process: no fault happened, and si_addr holds the
    // sender's process id and user, not an address.
    if (SentByProcess(Info))
        return SignalClass(SentSignalClass(Info.si_signo),
                           "Signal " + SignalName(Info.si_signo) + " sent by process " +
                               IntToDecStr(Info.si_pid) + " (user " + UserName(Info.si_uid) + ").");
    // at is the instruction address; target is the data address the fault touched.
    const std::string at = Hex(InstructionPointer(Info, Context));
    const uint64_t target = reinterpret_cast<uint64_t>(Info.si_addr);
    switch (Info.si_signo) {
    case SIGSEGV:
        return SignalClass("EAccessViolation", "Access violation at address " + at + ". " +
                                                   AccessKind(Context) + " of address " +
                                                   Hex(target) + ".");
    case SIGBUS:
        return SignalClass("EBusError", "Bus error at address " + at + " accessing address " +
                                            Hex(target) + " (code " +
                                            IntToDecStr(Info.si_code) + ").");
    case SIGFPE:
        return SignalClass("EArithmeticError", "Arithmetic error at address " + at + ": " +
                                                   ArithmeticText(Info.si_code) + " (code " +
                                                   IntToDecStr(Info.si_code) + ").");
    case SIGILL:
        return SignalClass("EIllegalInstruction", "Illegal instruction at address " + at + ".");
    case SIGABRT:
        // An abort has no meaningful address, so none is shown.
        return SignalClass("EAbnormalTermination", "Abnormal program termination");
    default:
        return SignalClass("ESignal", "Signal " + IntToDecStr(Info.si_signo) + " at address " +
                                          at + ".");
    }
}

std::shared_ptr<IMEModuleSettings> ProcessSettings()
{
    return ReporterSettingsRegistry().ProcessSettings();
}

// ----- TIMEException

TIMEException::TIMEException(std::shared_ptr<IMENamedSettings> Source, std::string ModulePath,
                             std::string VersionText)
    : TIMESettings(std::move(Source), std::move(ModulePath), std::move(VersionText))
{
}

// Falls back to the process settings. Module path and version are filled only when the settings
// object is module settings.
std::shared_ptr<TIMEException> TIMEException::Create(const TExceptionRequest &Request)
{
    std::shared_ptr<IMENamedSettings> source = Request.Settings;
    if (!source)
        source = ProcessSettings();
    std::string modulePath, versionText;
    if (auto module = std::dynamic_pointer_cast<IMEModuleSettings>(source)) {
        modulePath = module->ModulePath();
        versionText = module->VersionText();
    }
    std::shared_ptr<TIMEException> exception(
        new TIMEException(std::move(source), std::move(modulePath), std::move(versionText)));
    // Facts must come before ChooseClassGroup, which matches the class name and ancestors set by
    // TakeFacts.
    exception->TakeFacts(Request);
    if (Request.SyncingThreads)
        exception->SetPlWaitBox(false);
    exception->ChooseClassGroup();
    return exception;
}

TIMEException::~TIMEException()
{
    // The stop flag is set before joining so a cooperative Work can end. The thread uses this
    // object, so it must finish before the members are destroyed.
    FStopRequested = true;
    if (FCalculation.joinable())
        FCalculation.join();
}

void TIMEException::TakeFacts(const TExceptionRequest &Request)
{
    FKind = Request.Kind;
    // FCanContinueAsReported keeps the request's value as the ceiling for SetCanContinue.
    FCanContinue = FCanContinueAsReported = Request.CanContinue;
    FSource = Request.Source;
    FSender = Request.Sender;
    FExtra[0] = Request.Extra[0];
    FExtra[1] = Request.Extra[1];
    // An exception object takes precedence over a signal; a signal's class message can be replaced
    // by the request's own text.
    if (Request.Object) {
        FHasObject = true;
        FObject = Request.Object;
        FClass = ClassInfoOfException(Request.Object);
    } else if (Request.Signal) {
        FHasObject = true;
        FSignal = Request.Signal->si_signo;
        FClass = ClassInfoOfSignal(*Request.Signal, Request.Context);
        if (Request.SignalMessage)
            FClass.Message = *Request.SignalMessage;
    }
    FAddress = Request.Address;
    FStackPointer = Request.StackPointer;
    FFramePointer = Request.FramePointer;
#if defined(__x86_64__)
    if (const ucontext_t *context = Request.Context) {
        FHasContext = true;
        // Copies the general registers, and the FPU state only when the context has one.
        std::memcpy(FContext.Regs, context->uc_mcontext.gregs, sizeof(FContext.Regs));
        if (context->uc_mcontext.fpregs) {
            FContext.HasFpu = true;
            std::memcpy(&FContext.Fpu, context->uc_mcontext.fpregs, sizeof(FContext.Fpu));
        }
        // Context values fill only address, stack and frame pointers that the request left at 0.
        if (FAddress == 0)
            FAddress = static_cast<uint64_t>(FContext.Regs[REG_RIP]);
        if (FStackPointer == 0)
            FStackPointer = static_cast<uint64_t>(FContext.Regs[REG_RSP]);
        if (FFramePointer == 0)
            FFramePointer = static_cast<uint64_t>(FContext.Regs[REG_RBP]);
    }
#endif
    // Without any source, the frame of this method stands in, which is the reporter's own frame.
    if (FStackPointer == 0)
        FStackPointer = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    if (FFramePointer == 0)
        FFramePointer = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    // Without a thread id in the request, the calling thread's id is used.
    FThreadId = Request.ThreadId != 0 ? Request.ThreadId : gettid();
}

bool TIMEException::ClassInList(const std::string &List) const
{
    // Blanks and control characters around the commas are separators too: "EFoo, EBar"
    // names EBar.
    std::string items = List;
    CollapseCharRuns(items, ',');
    // Without an exception object or signal, no list matches, so the group is Gn.
    if (items.empty() || !FHasObject)
        return false;
    // Items are numbered from 1. A match is the exact demangled class name or any ancestor, so a
    // list naming std::exception matches a std::runtime_error.
    for (int i = 1, count = CountItems(items, ','); i <= count; ++i) {
        const std::string item = GetItem(items, i, ',');
        if (item == FClass.ClassName ||
            std::find(FClass.Ancestors.begin(), FClass.Ancestors.end(), item) !=
                FClass.Ancestors.end())
            return true;
    }
    return false;
}

void TIMEException::ChooseClassGroup()
{
    // F1 is tried first, so a class in both lists gets F1.
    FGroup = ClassInList(F1Classes())   ? TClassGroup::F1
             : ClassInList(F2Classes()) ? TClassGroup::F2
                                        : TClassGroup::Gn;
    const std::string prefix = FGroup == TClassGroup::F1   ? "F1"
                               : FGroup == TClassGroup::F2 ? "F2"
                                                           : "Gn";
    // Settings are read by group prefix, as in "F2NoBugRep".
    FReport = !GetBoolByName(prefix + "NoBugRep");
    // A screenshot also needs a screenshot depth above zero.
    FScreenshot = !GetBoolByName(prefix + "NoScrShot") && ScrShotDepth() > 0;
    FScreenshotAttached = FScreenshot.load();
    if (GetBoolByName(prefix + "NoSuspend"))
        SetPauseThreads(false);
    FHandlers = !GetBoolByName(prefix + "NoHandlers");
    FShowCfg = GetIntByName(prefix + "ShowCfg");
}

std::string TIMEException::ExceptClass() const
{
    // Reports "Unknown" when there is no object or the name is empty.
    return FHasObject && !FClass.ClassName.empty() ? FClass.ClassName : "Unknown";
}

void TIMEException::SetPhase(TExceptPhase Phase)
{
    FPhase = Phase;
}

bool TIMEException::SetCanContinue(bool Value)
{
    // Continuing cannot be enabled when the exception was reported as not continuable; turning it
    // off always succeeds.
    if (Value && !FCanContinueAsReported)
        return false;
    FCanContinue = Value;
    return true;
}

bool TIMEException::StartCalculation(
    std::function<void(const std::atomic<bool> &StopRequested)> Work)
{
    // The thread stays joinable after it ends, so only the first call can start work, and none can
    // start once stopping has begun.
    if (FCalculation.joinable() || FStopRequested)
        return false;
    FCalculation = std::thread([this, work = std::move(Work)] { work(FStopRequested); });
    return true;
}

INVBitmapRef TIMEException::Screenshot() const
{
    // Returns a copy taken under the lock so readers never see a half-set bitmap.
    std::lock_guard<std::mutex> guard(FScreenshotLock);
    return FScreenshotBitmap;
}

void TIMEException::SetScreenshot(INVBitmapRef Bitmap)
{
    std::lock_guard<std::mutex> guard(FScreenshotLock);
    FScreenshotBitmap = std::move(Bitmap);
}

TIMEException::TReportStore TIMEException::ReportStore() const
{
    // The store is copied out under its own lock, separately from the screenshot lock.
    std::lock_guard<std::mutex> guard(FStoreLock);
    return FStore;
}

void TIMEException::SetReportStore(TReportStore Store)
{
    std::lock_guard<std::mutex> guard(FStoreLock);
    FStore = std::move(Store);
}

} // namespace vyx
