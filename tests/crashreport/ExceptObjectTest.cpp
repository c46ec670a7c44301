/*
 * Tests how a thrown object or a signal becomes an exception object, and how that object's
 * settings are read. Thrown wraps any value in an exception_ptr, and ExceptionOf passes it to
 * TIMEException::Create with continuing allowed. TSyntheticFault builds a signal's siginfo and
 * register context without a real fault. The tests check class names, ancestors and messages, then
 * settings defaults, placeholders, plugin and assistant lists, and the per-exception layer that
 * writes locally but reads through to the module. Class groups choose which flags an exception
 * follows, and dropping the last reference stops a running calculation.
 */
#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/settings/vyxSettings.h"
#include "crashreport/support/vyxTypes.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vyx;

// Class groups name classes by their plain names, so these stay outside any namespace.
struct EDBEditError : VyxException
{
    EDBEditError() : VyxException("field is read-only") {}
};
// Derives from EDBEditError so group lists can match an ancestor rather than the thrown class.
struct EKeyViolation : EDBEditError
{
};

namespace {

// ----- Classes thrown by the tests

struct EBase : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
struct EDerived : EBase
{
    using EBase::EBase;
};
struct EMixin
{
    virtual ~EMixin() = default;
};
struct EMulti : EDerived, EMixin
{
    EMulti() : EDerived("multi") {}
};
struct EPlain
{
};

// Throws by value and captures the result, so the exception_ptr holds an object whose dynamic type
// is exactly T, even one not derived from std::exception.
template <typename T>
std::exception_ptr Thrown(T Value)
{
    try {
        throw Value;
    } catch (...) {
        return std::current_exception();
    }
}

// Without a Settings argument an empty pointer is passed, and CanContinue is set so continuing can
// be toggled later.
std::shared_ptr<TIMEException> ExceptionOf(std::exception_ptr Object,
                                           std::shared_ptr<IMENamedSettings> Settings = {})
{
    TExceptionRequest request;
    request.Object = std::move(Object);
    request.Settings = std::move(Settings);
    request.CanContinue = true;
    return TIMEException::Create(request);
}

using TNames = std::vector<std::string>;

TEST(ExceptClass, CppClassesAndTheirAncestors)
{
    struct TCase
    {
        std::exception_ptr Object;
        std::string Name;
        TNames Ancestors;
        bool HasMessage;
        std::string Message;
    };
    // Names are demangled, and anonymous-namespace types keep that prefix. Ancestors come nearest
    // first: for EMulti both direct bases, then EBase and the standard chain. Only types derived
    // from std::exception carry a message, so EPlain and int have none.
    const TCase cases[] = {
        {Thrown(EDerived("derived")), "(anonymous namespace)::EDerived",
         {"(anonymous namespace)::EBase", "std::runtime_error", "std::exception"}, true,
         "derived"},
        {Thrown(EMulti()), "(anonymous namespace)::EMulti",
         {"(anonymous namespace)::EDerived", "(anonymous namespace)::EMixin",
          "(anonymous namespace)::EBase", "std::runtime_error", "std::exception"},
         true, "multi"},
        {Thrown(EPlain()), "(anonymous namespace)::EPlain", {}, false, ""},
        {Thrown(42), "int", {}, false, ""},
        {Thrown(VyxException("boom")), "VyxException", {"std::exception"}, true, "boom"},
    };
    for (const TCase &c : cases) {
        const TExceptClassInfo info = ClassInfoOfException(c.Object);
        EXPECT_EQ(info.ClassName, c.Name);
        EXPECT_EQ(info.Ancestors, c.Ancestors) << c.Name;
        EXPECT_EQ(info.HasMessage, c.HasMessage) << c.Name;
        EXPECT_EQ(info.Message, c.Message) << c.Name;
    }
}

// A fault as the kernel hands it over: a siginfo and a context with registers.
struct TSyntheticFault
{
    // Context.uc_mcontext.fpregs points at Fpu inside this same object, so a copy or move would
    // leave it pointing into the old one.
    siginfo_t Info{};
    ucontext_t Context{};
    struct _libc_fpstate Fpu{};

    TSyntheticFault(int Signal, int Code, uint64_t Target, uint64_t ErrorBits)
    {
        Info.si_signo = Signal;
        Info.si_code = Code;
        // A fault carries its address; a signal sent by a process (here: the program itself, as
        // abort() does) carries the sender in the same place.
        if (Code > 0)
            Info.si_addr = reinterpret_cast<void *>(Target);
        else
            Info.si_pid = getpid();
        // The registers hold distinct values so each accessor can be matched to one, and the
        // instruction pointer value is the "at address" in the messages.
        Context.uc_mcontext.gregs[REG_RIP] = 0x401000;
        Context.uc_mcontext.gregs[REG_RSP] = 0x7ffd0000;
        Context.uc_mcontext.gregs[REG_RBP] = 0x7ffd0040;
        Context.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(ErrorBits);
        Fpu.mxcsr = 0x1f80;
        Context.uc_mcontext.fpregs = &Fpu;
    }
};

TEST(ExceptClass, SignalsFromSiginfoAndContext)
{
    struct TCase
    {
        int Signal, Code;
        uint64_t ErrorBits;
        std::string Name, MessagePart;
    };
    // Each error-bits value is paired with the access kind the message must name, and the target
    // 0x10 passed below is the address read, written or executed. Bus and arithmetic messages end
    // with the si_code number.
    const TCase cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x4, "EAccessViolation",
         "Access violation at address $0000000000401000. Read of address $0000000000000010."},
        {SIGSEGV, SEGV_ACCERR, 0x6, "EAccessViolation", "Write of address $0000000000000010."},
        {SIGSEGV, SEGV_ACCERR, 0x14, "EAccessViolation", "Execution of address"},
        {SIGBUS, BUS_ADRALN, 0, "EBusError", "(code 1)"},
        {SIGFPE, FPE_INTDIV, 0, "EArithmeticError", "integer division by zero (code 1)"},
        {SIGFPE, FPE_FLTINV, 0, "EArithmeticError", "invalid floating point operation (code 7)"},
        {SIGILL, ILL_ILLOPC, 0, "EIllegalInstruction", "Illegal instruction at address"},
        {SIGABRT, SI_TKILL, 0, "EAbnormalTermination", "Abnormal program termination"},
    };
    for (const TCase &c : cases) {
        TSyntheticFault fault(c.Signal, c.Code, 0x10, c.ErrorBits);
        const TExceptClassInfo info = ClassInfoOfSignal(fault.Info, &fault.Context);
        EXPECT_EQ(info.ClassName, c.Name);
        EXPECT_EQ(info.Ancestors, TNames{"ESignal"});
        EXPECT_NE(info.Message.find(c.MessagePart), std::string::npos) << info.Message;
    }
}

TEST(ExceptClass, ASignalSentByAnotherProcessNamesItsSenderAndNoAddress)
{
    // Each user-sent code is tried with every fault signal. With a foreign pid the message names
    // the sender, with uid 0 as root, and no address.
    for (const int code : {SI_USER, SI_QUEUE, SI_TKILL}) {
        for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
            TSyntheticFault fault(signal, code, 0, 0);
            // The kernel puts the sender where a fault has its address.
            fault.Info.si_pid = 4242;
            fault.Info.si_uid = 0;
            const TExceptClassInfo info = ClassInfoOfSignal(fault.Info, &fault.Context);
            const std::string expected = "Signal SIG" + std::string(sigabbrev_np(signal)) + " (" +
                                         std::to_string(signal) + ") sent by process 4242 (user root, uid 0).";
            EXPECT_EQ(info.Message, expected) << code;
            EXPECT_EQ(info.Message.find("address"), std::string::npos) << info.Message;
            EXPECT_EQ(info.Ancestors, TNames{"ESignal"});
        }
    }
    // The program's own abort() is an abnormal termination, not a signal from outside.
    TSyntheticFault own(SIGABRT, SI_TKILL, 0, 0);
    // TSyntheticFault left si_pid at getpid() here, which makes SIGABRT an abnormal termination.
    EXPECT_EQ(ClassInfoOfSignal(own.Info, &own.Context).Message, "Abnormal program termination");
}

TEST(ExceptObject, TakesTheRequestsFactsAndContext)
{
    TSyntheticFault fault(SIGSEGV, SEGV_MAPERR, 0x10, 0x6);
    TExceptionRequest request;
    // ExceptAddress, StackPointer and FramePointer come from RIP, RSP and RBP of the given
    // context, and the FPU state is kept with it.
    request.Signal = fault.Info;
    request.Context = &fault.Context;
    request.Source = 15;
    request.ThreadId = 1234;
    request.Extra[1] = 77;
    auto exception = TIMEException::Create(request);
    EXPECT_EQ(exception->ExceptClass(), "EAccessViolation");
    EXPECT_EQ(exception->SignalNumber(), SIGSEGV);
    EXPECT_EQ(exception->ExceptAddress(), 0x401000u);
    EXPECT_EQ(exception->StackPointer(), 0x7ffd0000u);
    EXPECT_EQ(exception->FramePointer(), 0x7ffd0040u);
    EXPECT_EQ(exception->ExceptThread(), 1234);
    EXPECT_EQ(exception->Source(), 15);
    EXPECT_EQ(exception->Extra(1), 77u);
    EXPECT_EQ(exception->Extra(2), 0u);
    ASSERT_NE(exception->Context(), nullptr);
    EXPECT_EQ(exception->Context()->Regs[REG_ERR], 0x6);
    EXPECT_TRUE(exception->Context()->HasFpu);
    EXPECT_EQ(exception->Context()->Fpu.mxcsr, 0x1f80u);
    // A signal-based exception cannot continue, and SetCanContinue(true) is refused with false.
    EXPECT_FALSE(exception->CanContinue());
    EXPECT_FALSE(exception->SetCanContinue(true));

    // A freeze request carries no signal or context, so the class is Unknown, there is no context,
    // and the thread is the calling one.
    TExceptionRequest freeze;
    freeze.Kind = TRequestKind::Freeze;
    auto frozen = TIMEException::Create(freeze);
    EXPECT_EQ(frozen->ExceptClass(), "Unknown");
    EXPECT_EQ(frozen->Context(), nullptr);
    EXPECT_EQ(frozen->ExceptThread(), gettid());
    EXPECT_TRUE(frozen->IsFreeze());
}

TEST(ExceptObject, CanContinueOnlyWhenReportedSo)
{
    // A thrown object reported as able to continue accepts changes both ways, each returning true.
    auto exception = ExceptionOf(Thrown(42));
    EXPECT_TRUE(exception->CanContinue());
    EXPECT_TRUE(exception->SetCanContinue(false));
    EXPECT_FALSE(exception->CanContinue());
    EXPECT_TRUE(exception->SetCanContinue(true));
    EXPECT_TRUE(exception->CanContinue());
}

// ----- Settings

TEST(Settings, DefaultsReadThroughTypedAccessors)
{
    // Fresh settings are disabled and marked as having no stored settings.
    TIMESettings settings;
    EXPECT_FALSE(settings.Enabled());
    EXPECT_TRUE(settings.NoSettings());
    EXPECT_EQ(settings.FreezeTimeout(), 60);
    EXPECT_EQ(settings.BugRepFileSize(), 100000);
    EXPECT_EQ(settings.DupFreezeDef(), 2);
    EXPECT_EQ(settings.FocusedBtn(), 0);
    EXPECT_EQ(settings.ContinueBtnTxt(), "continue bug report");
    EXPECT_EQ(settings.SendFailMsg(), "Sorry, sending the bug report didn't work.");
    EXPECT_EQ(settings.MailAddr(), "");
    // The integer keys are integers, whatever else asks for them.
    EXPECT_EQ(settings.GetIntByName("DupExceptDef"), 1);
    EXPECT_FALSE(settings.GetBoolByName("DupExceptDef"));
    EXPECT_FALSE(settings.SetBoolByName("DupExceptDef", true));
    // AutoSend is a bool key, so a text write is refused, and an unknown name reads as empty.
    EXPECT_FALSE(settings.SetTextByName("AutoSend", "yes"));
    EXPECT_EQ(settings.GetTextByName("NoSuchKey"), "");

    EXPECT_TRUE(settings.SetContinueBtnTxt("continue application"));
    EXPECT_EQ(settings.ContinueBtnTxt(), "continue application");
    EXPECT_TRUE(settings.SetFreezeTimeout(150000));
    EXPECT_EQ(settings.FreezeTimeout(), 150000);
    // An assistant entry is pipe-separated: name, caption, then the form names.
    EXPECT_TRUE(settings.SetTextByName("Assistant1", "SendAssistant|Send Assistant|ContactForm"));
    EXPECT_EQ(settings.GetTextByName("Assistant1"), "SendAssistant|Send Assistant|ContactForm");
}

TEST(Settings, PlaceholdersExpandOnRead)
{
    // The module path only feeds %modname%, which becomes its file name. %APPNAME% is the
    // executable's file name, read here through /proc/self/exe for comparison.
    TIMESettings settings("/opt/lib/libmod.so");
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    const std::string app = std::strrchr(exe, '/') + 1;
    // Placeholder names match in any case, and %lf% expands to CR LF, while %exceptMsg% is left in
    // place when read from settings.
    ASSERT_TRUE(settings.SetTitleBar("%APPNAME% %lf%%modname% %exceptMsg%"));
    EXPECT_EQ(settings.TitleBar(), app + " \r\nlibmod.so %exceptMsg%");
    ASSERT_TRUE(settings.SetTitleBar("%datetime%|%date%"));
    EXPECT_TRUE(std::regex_match(
        settings.TitleBar(),
        std::regex(R"(\d{4}-\d\d-\d\d, \d\d:\d\d:\d\d, \d+ms\|\d{4}-\d\d-\d\d)")))
        << settings.TitleBar();
}

TEST(Settings, PluginSwitches)
{
    // Plugin names match whole, so "process" is not "processes". Enabling a name twice adds it
    // once, and new names are appended in order.
    TIMESettings settings;
    EXPECT_TRUE(settings.PluginEnabled("processes"));
    EXPECT_FALSE(settings.PluginEnabled("process"));
    EXPECT_TRUE(settings.SetPluginEnabled("processes", false));
    EXPECT_EQ(settings.Plugins(), "modules|hardware");
    EXPECT_TRUE(settings.SetPluginEnabled("modules", false));
    EXPECT_TRUE(settings.SetPluginEnabled("hardware", false));
    EXPECT_EQ(settings.Plugins(), "");
    EXPECT_TRUE(settings.SetPluginEnabled("network", true));
    EXPECT_TRUE(settings.SetPluginEnabled("network", true));
    EXPECT_TRUE(settings.SetPluginEnabled("disks", true));
    EXPECT_EQ(settings.Plugins(), "network|disks");
}

TEST(Settings, AssistantsByName)
{
    auto settings = std::make_shared<TIMESettings>();
    settings->SetTextByName("Assistant1", "SendAssistant|Send Assistant|ContactForm|ScrShotForm");
    settings->SetTextByName("Assistant2", "SaveAssistant|Save Assistant|ContactForm|DetailsForm");
    // No Assistant3 is set, and the lookup does not reach Assistant4.
    settings->SetTextByName("Assistant4", "Unreached|never|Form");
    auto save = settings->GetAssistant("SaveAssistant");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->Caption, "Save Assistant");
    EXPECT_EQ(save->Forms, (TNames{"ContactForm", "DetailsForm"}));
    EXPECT_FALSE(settings->GetAssistant("Unreached"));
    EXPECT_EQ(settings->GetAssistant("SendAssistant")->Forms,
              (TNames{"ContactForm", "ScrShotForm"}));
    // An exception without a screenshot offers no screenshot form.
    EXPECT_EQ(ExceptionOf(Thrown(1), settings)->GetAssistant("SendAssistant")->Forms,
              TNames{"ContactForm"});
}

TEST(Settings, ListsWriteTheirKeys)
{
    TIMESettings settings;
    // Fields are written as name=value joined by "|", with a "|" in a value escaped as "\|".
    // SetAddFields parses that form back to the raw value.
    settings.FieldList().Add("a", "1");
    settings.FieldList().Add("b", "x|y");
    EXPECT_EQ(settings.AddFields(), "a=1|b=x\\|y");
    // An attachment is written as four ">"-separated parts built from the path alone.
    settings.AttachmentList().Add("/x/rep.txt");
    EXPECT_EQ(settings.AddAttachs(), "/x/rep.txt>rep.txt>>rep");

    TIMESettings other;
    other.SetAddFields(settings.AddFields());
    EXPECT_EQ(other.FieldList().Contents("b"), "x|y");
}

TEST(Settings, ExceptionCopyOnWrite)
{
    // Each exception writes to its own layer: AutoSend, the button text and the field list change
    // for first only, leaving module and second as they were.
    auto module = std::make_shared<TIMESettings>();
    module->SetContinueBtnTxt("continue application");
    auto first = ExceptionOf(Thrown(1), module);
    auto second = ExceptionOf(Thrown(2), module);
    EXPECT_EQ(first->ContinueBtnTxt(), "continue application");
    EXPECT_FALSE(first->AutoSend());
    EXPECT_TRUE(first->SetAutoSend(true));
    EXPECT_TRUE(first->SetContinueBtnTxt("go on"));
    first->FieldList().Add("Ticket", "7");
    EXPECT_TRUE(first->AutoSend());
    EXPECT_EQ(first->ContinueBtnTxt(), "go on");
    EXPECT_EQ(first->AddFields(), "Ticket=7");
    EXPECT_FALSE(module->AutoSend());
    EXPECT_FALSE(second->AutoSend());
    EXPECT_EQ(module->ContinueBtnTxt(), "continue application");
    EXPECT_EQ(module->AddFields(), "");
    // A later change of the module shows through where the exception has no value of its own.
    module->SetMailAddr("bugs@example.org");
    EXPECT_EQ(first->MailAddr(), "bugs@example.org");
    // AutoSend is a bool key, so the integer setter refuses it on the exception too.
    EXPECT_FALSE(first->SetIntByName("AutoSend", 1));
}

TEST(ClassGroups, ListsChooseTheFlags)
{
    struct TCase
    {
        std::string F1Classes, F2Classes;
        std::exception_ptr Object;
        TClassGroup Group;
    };
    // The F1 list is matched against the class name and every ancestor, and entries may be split
    // by commas, spaces or line breaks. Matching is exact and case-sensitive, so a prefix or a
    // lowercased name falls to Gn. F2 applies when only the F2 list matches.
    const TCase cases[] = {
        {"EDBEditError", "", Thrown(EDBEditError()), TClassGroup::F1},
        {"EDBEditError", "", Thrown(EKeyViolation()), TClassGroup::F1},
        {"", "", Thrown(EKeyViolation()), TClassGroup::Gn},
        {"EFoo,,\nVyxException", "", Thrown(EKeyViolation()), TClassGroup::F1},
        {"EFoo, VyxException", "", Thrown(EKeyViolation()), TClassGroup::F1},
        {"EFoo", "std::exception", Thrown(EKeyViolation()), TClassGroup::F2},
        {"VyxExceptio", "", Thrown(EKeyViolation()), TClassGroup::Gn},
        {"vyxexception", "", Thrown(EKeyViolation()), TClassGroup::Gn},
        {"int", "", Thrown(5), TClassGroup::F1},
    };
    for (const TCase &c : cases) {
        auto module = std::make_shared<TIMESettings>();
        module->SetF1Classes(c.F1Classes);
        module->SetF2Classes(c.F2Classes);
        EXPECT_EQ(ExceptionOf(c.Object, module)->ClassGroup(), c.Group)
            << c.F1Classes << " / " << c.F2Classes;
    }

    // This program's configuration: F1 reports nothing; everything else has no screenshot.
    auto module = std::make_shared<TIMESettings>();
    module->SetF1Classes("EDBEditError");
    module->SetF1NoBugRep(true);
    module->SetF1NoScrShot(true);
    module->SetF1NoHandlers(true);
    module->SetF1NoSuspend(true);
    module->SetF1ShowCfg(3);
    module->SetGnNoScrShot(true);
    module->SetScrShotDepth(8);
    module->SetPauseThreads(true);
    // The F1 flags turn off the report, screenshot, handlers and thread pausing for this exception
    // only, while the module's own PauseThreads stays true.
    auto edit = ExceptionOf(Thrown(EKeyViolation()), module);
    EXPECT_FALSE(edit->CreateBugReport());
    EXPECT_FALSE(edit->CreateScreenShot());
    EXPECT_FALSE(edit->HandlersEnabled());
    EXPECT_FALSE(edit->PauseThreads());
    EXPECT_EQ(edit->ShowSetting(), 3);
    EXPECT_TRUE(module->PauseThreads());
    // A class outside F1 follows the general flags, so only the screenshot is off.
    auto other = ExceptionOf(Thrown(std::runtime_error("x")), module);
    EXPECT_TRUE(other->CreateBugReport());
    EXPECT_FALSE(other->CreateScreenShot());
    EXPECT_TRUE(other->HandlersEnabled());
    EXPECT_TRUE(other->PauseThreads());
    // Clearing GnNoScrShot brings the screenshot back, and it is appended as well.
    module->SetGnNoScrShot(false);
    EXPECT_TRUE(ExceptionOf(Thrown(1), module)->CreateScreenShot());
    EXPECT_TRUE(ExceptionOf(Thrown(1), module)->AppendScreenShot());
}

TEST(ExceptObject, EndingAsksTheCalculationToStop)
{
    std::atomic<bool> sawStop{false};
    auto exception = ExceptionOf(Thrown(1));
    // The calculation gets a stop flag and here spins until that flag is set.
    ASSERT_TRUE(exception->StartCalculation([&](const std::atomic<bool> &Stop) {
        while (!Stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawStop = true;
    }));
    // A second start while one is running is refused.
    EXPECT_FALSE(exception->StartCalculation([](const std::atomic<bool> &) {}));
    // Dropping the only reference ends the exception, which sets the stop flag and, as the check
    // right after expects, waits for the calculation.
    exception.reset();
    EXPECT_TRUE(sawStop.load());
}

} // namespace
