// The automatic send and the close of the wired reporter, in a process of their own (the close
// ends it):
//   send_probe NOTE MAILDIR SMTPPORT BACKGROUND [save]
// Reports an exception whose settings send it automatically through the SMTP server on
// 127.0.0.1:SMTPPORT (SendInBackgr as BACKGROUND says), runs the automatic actions, writes to
// NOTE whether the mail was in MAILDIR when they returned, then closes the way the handler
// thread does (the automatic actions with wait, then the close port). With "save" the automatic
// save is on too, for reports that were not sent.

#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/capture/vyxHookPorts.h"
#include "crashreport/capture/vyxHooks.h"
#include "crashreport/deliver/vyxSend.h"
#include "crashreport/capture/vyxThreads.h"
#include "crashreport/vyxWiring.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vyx;

namespace {

std::atomic<bool> gGateOpen{false};
std::atomic<bool> gCloseWaits{false};
void (*gWaitForSend)(TIMEException &E) = nullptr;
std::string gThreadNote;

bool WriteNote(const std::string &Path, const std::string &Text)
{
    FILE *f = std::fopen(Path.c_str(), "w");
    if (!f)
        return false;
    std::fputs(Text.c_str(), f);
    return std::fclose(f) == 0;
}

void NoteThreadEntry()
{
    if (gettid() == getpid())
        return; // the send runs on the main thread
    TThreadEntryInfo entry;
    const bool listed = GetThreadEntry(0, entry);
    WriteNote(gThreadNote, "listed=" + std::to_string(listed) +
                               "\nmade by main=" + std::to_string(listed && entry.CreatorId == getpid()) + "\n");
}

// The close's wait for sends under way, marked as begun.
void MarkedWaitForSend(TIMEException &E)
{
    gCloseWaits = true;
    gWaitForSend(E);
}

// The send's progress window stands in as a gate: a background send waits there until the
// caller has looked and then until the close waits for it, so that a close that did not wait
// for it would end the process before the mail went. (The limit only keeps a broken close from
// leaving the probe behind.)
std::unique_ptr<ISendProgress> GatedProgress(const std::string &, bool)
{
    NoteThreadEntry();
    if (gettid() == getpid())
        return nullptr; // a send on the caller's thread would wait at the gate for the caller itself
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(gGateOpen && gCloseWaits) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6)
        return 3;
    const bool save = argc == 6 && std::string(argv[5]) == "save";
    const std::string note = argv[1], mailDir = argv[2];
    const bool background = std::string(argv[4]) == "1";
    gThreadNote = note + ".thread";
    WireCrashReporter(argc, argv);
    if (!InstallCrashHooks())
        return 5;
    TSendPorts send = SendPorts();
    send.NewProgress = GatedProgress;
    SetSendPorts(send);
    TCrashPorts crash = CrashPorts();
    gWaitForSend = crash.WaitForSend;
    crash.WaitForSend = MarkedWaitForSend;
    SetCrashPorts(crash);

    TExceptionRequest request;
    request.CanContinue = false;
    request.ThreadId = gettid();
    const std::shared_ptr<TIMEException> e = TIMEException::Create(request);
    e->SetAutoSend(true);
    e->SetAutoSave(save);
    e->SetAutoSaveIfNotSent(true);
    e->SetAutoClip(false);    // the clipboard would start the crash windows' helper
    e->SetPlWaitBox(false);   // so would the please-wait window
    e->SetPlugins("");
    e->SetSendInBackgr(background);
    e->SetMailAsSmtpClient(true);
    e->SetSmtpServer("127.0.0.1");
    e->SetSmtpPort(std::atoi(argv[3]));
    e->SetMailAddr("maker@voxtrail.test");
    e->SetMailViaMapi(false);
    e->SetMailViaMailto(false);
    e->SetBugRepFile(mailDir + "/bugreport.txt");

    RunAutoActions(*e, false);
    const bool there = access((mailDir + "/mail-1.eml").c_str(), F_OK) == 0;
    if (!WriteNote(note, std::string("mail when the actions returned=") + (there ? "1" : "0") + "\n"))
        return 4;
    gGateOpen = true;
    RunAutoActions(*e, true);
    CrashPorts().Close(e.get());
}
