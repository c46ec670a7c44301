/*
 * Lists the reporter's settings as X-macros, one list per kind: bool, int and text. Each list
 * takes a macro X(Name, Default) and expands it once per key in the order written. The same list
 * can therefore yield declarations, accessors or a default table, depending on the X passed in.
 * Adding a key means one entry in the list of its kind. Each list is one macro continued with
 * backslashes, so a // comment placed inside it would swallow the lines that follow.
 */
#pragma once

namespace vyx {

// The reporter's settings, one table: each key with its kind and built-in default. The typed
// accessors of the settings object and the default table are both made from it, so a key, its
// kind and its default are written once.
//
// X(Name, Default) for each kind.

#define VYX_BOOL_SETTINGS(X)                                                                      \
    X(Enabled, false) X(NoSettings, true) X(CheckFreeze, false) X(AutoSave, true)                 \
    X(AutoSaveIfNotSent, true) X(AutoSend, false) X(AutoSendBox, false) X(AutoClip, true)         \
    X(PauseThreads, false) X(PlWaitBox, true) X(AutoContinue, false) X(SendBtnVis, true)          \
    X(SaveBtnVis, false) X(PrintBtnVis, false) X(ShowBtnVis, true) X(ContinueBtnVis, true)        \
    X(RestartBtnVis, true) X(CloseBtnVis, true) X(AutoShowBugRep, false) X(UglyBtns, false)       \
    X(SendInBackgr, true) X(MailAsSmtpServer, false) X(MailAsSmtpClient, false)                   \
    X(UploadViaHttp, false) X(MailViaMapi, true) X(MailViaMailto, true) X(AttachBugRep, true)     \
    X(AttachBugRepFile, true) X(DelBugRepFile, true) X(ScrShotAppOnly, true)                      \
    X(AppendBugReps, true) X(NoDupExcepts, true) X(NoDupFreezes, true) X(ListThreads, true)       \
    X(CpuRegs, true) X(StackDump, true) X(ShowDisAsm, true) X(HideUglyItems, false)               \
    X(ShowRelAddrs, true) X(ShowRelLines, true) X(FormatDisAsm, false) X(F1NoBugRep, false)       \
    X(F1NoScrShot, false) X(F1NoHandlers, false) X(F1NoSuspend, false) X(F2NoBugRep, false)       \
    X(F2NoScrShot, false) X(F2NoHandlers, false) X(F2NoSuspend, false) X(GnNoBugRep, false)       \
    X(GnNoScrShot, false) X(GnNoHandlers, false) X(GnNoSuspend, false)

// Integer keys, whose defaults are plain int literals; any X used with this list must accept an
// int, e.g. FreezeTimeout with 60 or BugRepFileSize with 100000.
#define VYX_INT_SETTINGS(X)                                                                       \
    X(FocusedBtn, 0) X(DupExceptDef, 1) X(DupFreezeDef, 2) X(F1ShowCfg, 0) X(F2ShowCfg, 0)        \
    X(GnShowCfg, 0) X(FreezeTimeout, 60) X(AutoRestart, 0) X(AutoClose, 0) X(AutoDelay, 60)       \
    X(SmtpPort, 25) X(HttpPort, 80) X(ScrShotDepth, 0) X(BugRepFileSize, 100000)                  \
    X(LimitDisAsm, 5) X(VersionVar, 0)

// Text keys, whose defaults are string literals, many of them empty; the Plugins default joins
// with "|" the three names the list units register: "modules", "processes" and "hardware".
#define VYX_TEXT_SETTINGS(X)                                                                      \
    X(SendAssis, "") X(SaveAssis, "") X(PrintAssis, "") X(MailAddr, "") X(SmtpServer, "")         \
    X(SmtpAccount, "") X(SmtpPassword, "") X(HttpServer, "") X(HttpAccount, "")                   \
    X(HttpPassword, "") X(BugRepZip, "") X(ScrShotZip, "") X(AddAttachs, "") X(MailFrom, "")      \
    X(AddFields, "") X(F1Classes, "") X(F1Assis, "") X(F2Classes, "") X(F2Assis, "")              \
    X(GnAssis, "") X(BugRepSendAs, "bugreport.txt") X(ScrShotSendAs, "screenshot.png")            \
    X(BugRepFile, "bugreport.txt") X(Plugins, "modules|processes|hardware")                       \
    X(TitleBar, "%appname%") X(ExceptMsg, "An error occurred in the application.")                \
    X(FrozenMsg, "The application seems to be frozen.") X(SendBtnTxt, "send bug report")          \
    X(SaveBtnTxt, "save bug report") X(PrintBtnTxt, "print bug report")                           \
    X(ShowBtnTxt, "show bug report") X(ContinueBtnTxt, "continue bug report")                     \
    X(RestartBtnTxt, "restart bug report") X(CloseBtnTxt, "close bug report")                     \
    X(OkBtnTxt, "&OK") X(DetailsBtnTxt, "&Details") X(PlWaitTitle, "Information")                 \
    X(PlWaitText, "Please wait a moment...") X(MailSubj, "bug report")                            \
    X(MailBody, "please find the bug report attached") X(SendBoxTitle, "Sending bug report...")   \
    X(PrepAttMsg, "Prepare attachments...") X(MxLookMsg, "Searching for mail server...")          \
    X(ConnMsg, "Connecting to server...") X(AuthMsg, "Authentication...")                         \
    X(SendMailMsg, "Sending mail...") X(FieldMsg, "Setting fields...")                            \
    X(SendAttMsg, "Sending attachments...") X(SendFinalMsg, "Finalizing...")                      \
    X(SendFailMsg, "Sorry, sending the bug report didn't work.")

} // namespace vyx
