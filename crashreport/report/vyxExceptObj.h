#pragma once
// One reported exception or freeze: its facts, its own copy-on-write settings (the box, the
// assistants and handlers change a setting for this report only), and the flags its class
// group chooses.

#include "crashreport/settings/vyxSettings.h"
#include "crashreport/support/vyxNVBitmap.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <typeinfo>
#include <ucontext.h>
#include <vector>

namespace vyx {

// The class of what was thrown or raised: its name, then the names of its ancestors (nearest
// first, each once), and its message when it has one.
struct TExceptClassInfo
{
    std::string ClassName;
    std::vector<std::string> Ancestors;
    std::string Message;
    bool HasMessage = false;
};

// Demangled names of T and of all its bases (C++ type information); a non-class type has no
// ancestors.
TExceptClassInfo ClassInfoOfType(const std::type_info &T);
// The same for a thrown object, with the message of a std::exception; other throws (an int)
// keep their type name and have no message.
TExceptClassInfo ClassInfoOfException(std::exception_ptr Object);
// A fatal signal as a class below "ESignal": SIGSEGV EAccessViolation, SIGBUS EBusError, SIGFPE
// EArithmeticError, SIGILL EIllegalInstruction, SIGABRT EAbnormalTermination. Context (may be
// null) tells a read from a write.
TExceptClassInfo ClassInfoOfSignal(const siginfo_t &Info, const ucontext_t *Context);

enum class TRequestKind : uint8_t { Exception = 0, Freeze = 1, HandlerOnly = 2 };

// What the dispatcher asks to report.
struct TExceptionRequest
{
    TRequestKind Kind = TRequestKind::Exception;
    uint8_t Source = 0;
    bool CanContinue = false;
    // The threads are being synchronised: no "please wait" box then.
    bool SyncingThreads = false;
    std::exception_ptr Object;
    std::optional<siginfo_t> Signal;
    // A raised signal's own text (a failed assertion's) in place of the class's.
    std::optional<std::string> SignalMessage;
    const ucontext_t *Context = nullptr;
    uint64_t Address = 0;
    pid_t ThreadId = 0;
    uint64_t StackPointer = 0, FramePointer = 0;
    const void *Sender = nullptr;
    uint64_t Extra[2] = {0, 0};
    // The settings the exception is reported under (the process's when null).
    std::shared_ptr<IMENamedSettings> Settings;
};

// The x86-64 registers at the fault: the general registers and, when the kernel gave them,
// the FPU/SSE state in its fxsave form.
struct TCpuContext
{
    gregset_t Regs{};
    bool HasFpu = false;
    struct _libc_fpstate Fpu{};
};

enum class TClassGroup : uint8_t { F1, F2, Gn };

class TBugReport;

// Phases of a report's life.
enum class TExceptPhase : uint8_t { Created = 1, Reporting = 2, HandledCalculating = 3, Done = 4 };

// The settings of the process: its settings resource over the built-in defaults.
std::shared_ptr<IMEModuleSettings> ProcessSettings();

// Made only by Create, always held by a shared_ptr: a thread that outlives the handling (a
// background send) keeps the object alive through shared_from_this.
class TIMEException : public TIMESettings, public std::enable_shared_from_this<TIMEException>
{
public:
    static std::shared_ptr<TIMEException> Create(const TExceptionRequest &Request);
    ~TIMEException() override;

    TExceptPhase Phase() const { return FPhase.load(); }
    void SetPhase(TExceptPhase Phase);
    bool CanContinue() const { return FCanContinue.load(); }
    // Switching on succeeds only for an exception reported as continuable.
    bool SetCanContinue(bool Value);
    bool CanContinueAsReported() const { return FCanContinueAsReported; }
    // Whether this exception's report was saved to the report file or delivered; kept on the
    // object so that a later exception never inherits them.
    bool ReportSaved() const { return FReportSaved.load(); }
    void MarkReportSaved() { FReportSaved = true; }
    bool ReportSent() const { return FReportSent.load(); }
    void MarkReportSent() { FReportSent = true; }
    // Where the report file's save put this report (the file and its entry there as written),
    // what the save said, and whether the report is to stay there when the handling ends (a
    // save the settings or the user asked for); the store before the box is not.
    struct TReportStore
    {
        std::string File, Entry, Folded, Note;
        bool Keep = false;
    };
    TReportStore ReportStore() const;
    void SetReportStore(TReportStore Store);
    TRequestKind Kind() const { return FKind; }
    bool IsFreeze() const { return FKind == TRequestKind::Freeze; }
    bool HasObject() const { return FHasObject; }
    const std::exception_ptr &ExceptObject() const { return FObject; }
    // "Unknown" when nothing was thrown or raised (a freeze).
    std::string ExceptClass() const;
    const std::vector<std::string> &ExceptAncestors() const { return FClass.Ancestors; }
    const std::string &ExceptMessage() const { return FClass.Message; }
    bool HasMessage() const { return FClass.HasMessage; }
    std::optional<int> SignalNumber() const { return FSignal; }
    uint64_t ExceptAddress() const { return FAddress; }
    pid_t ExceptThread() const { return FThreadId; }
    uint64_t StackPointer() const { return FStackPointer; }
    uint64_t FramePointer() const { return FFramePointer; }
    // Null when the request carried no context.
    const TCpuContext *Context() const { return FHasContext ? &FContext : nullptr; }
    uint8_t Source() const { return FSource; }
    const void *Sender() const { return FSender; }
    uint64_t Extra(int Index) const { return Index == 0 || Index == 1 ? FExtra[Index] : 0; }

    // Flags chosen by the class group (each may be changed for this report).
    TClassGroup ClassGroup() const { return FGroup; }
    bool CreateBugReport() const { return FReport; }
    void SetCreateBugReport(bool Value) { FReport = Value; }
    bool CreateScreenShot() const { return FScreenshot; }
    void SetCreateScreenShot(bool Value) { FScreenshot = Value; }
    bool HandlersEnabled() const { return FHandlers; }
    void SetHandlersEnabled(bool Value) { FHandlers = Value; }
    bool AppendScreenShot() const { return FScreenshotAttached; }
    void SetAppendScreenShot(bool Value) { FScreenshotAttached = Value; }
    int32_t ShowSetting() const { return FShowCfg; }
    void SetShowSetting(int32_t Value) { FShowCfg = Value; }
    // The screenshot taken for this report, null when none was; the user's edit replaces it.
    INVBitmapRef Screenshot() const;
    void SetScreenshot(INVBitmapRef Bitmap);

    // Runs Work on the calculation thread. Work must return soon once its argument is set:
    // ending the exception asks it to stop and waits for it, it never kills a thread (one
    // killed in the middle may hold the allocator's lock, and nothing could run after it).
    bool StartCalculation(std::function<void(const std::atomic<bool> &StopRequested)> Work);
    bool StopRequested() const { return FStopRequested.load(); }
    // The report under construction (vyxBugReport.h), made on first use.
    TBugReport &BugReport();

protected:
    // The screenshot page only for a report that takes a screenshot and has one.
    bool OffersScreenshotForm() const override { return FScreenshot && Screenshot(); }

private:
    TIMEException(std::shared_ptr<IMENamedSettings> Source, std::string ModulePath,
                  std::string VersionText);
    void TakeFacts(const TExceptionRequest &Request);
    void ChooseClassGroup();
    bool ClassInList(const std::string &List) const;

    std::atomic<TExceptPhase> FPhase{TExceptPhase::Created};
    std::atomic<bool> FCanContinue{false};
    bool FCanContinueAsReported = false;
    std::atomic<bool> FReportSaved{false}, FReportSent{false};
    TRequestKind FKind = TRequestKind::Exception;
    bool FHasObject = false;
    std::exception_ptr FObject;
    TExceptClassInfo FClass;
    std::optional<int> FSignal;
    uint64_t FAddress = 0;
    pid_t FThreadId = 0;
    uint64_t FStackPointer = 0, FFramePointer = 0;
    bool FHasContext = false;
    TCpuContext FContext;
    uint8_t FSource = 0;
    const void *FSender = nullptr;
    uint64_t FExtra[2] = {0, 0};
    TClassGroup FGroup = TClassGroup::Gn;
    std::atomic<bool> FReport{true}, FScreenshot{false}, FHandlers{true},
        FScreenshotAttached{false};
    std::atomic<int32_t> FShowCfg{0};
    mutable std::mutex FStoreLock;
    TReportStore FStore;
    mutable std::mutex FScreenshotLock;
    INVBitmapRef FScreenshotBitmap;
    std::atomic<bool> FStopRequested{false};
    std::thread FCalculation;
    std::mutex FBugReportLock;
    std::shared_ptr<TBugReport> FBugReport;
};

} // namespace vyx
