/*
 * Answers an outside tool's request for a report of the running process. vyxTraceProcess builds a
 * freeze report through the builder port, then either copies it into a shared memory object the
 * tool already made or hands it to the clipboard port. The two ports are atomic function pointers
 * and the object's name is guarded by a mutex, so the setters may run on other threads while a
 * request is served.
 */
#include "crashreport/capture/vyxTraceProcess.h"

#include "crashreport/capture/vyxThreads.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx {

namespace {

std::atomic<TTraceReportBuilder> gReportBuilder{nullptr};
std::atomic<TClipboardWriter> gClipboardWriter{nullptr};

std::mutex gMapNameLock;
std::string gMapName = TraceProcessMapName;

std::string MapName()
{
    std::lock_guard lock(gMapNameLock);
    return gMapName;
}

void WriteToTraceMap(const std::string &Report, int MaxLength)
{
    // There is no O_CREAT here, so the tool must have made the object; when it is absent the
    // report is dropped without a trace.
    const int fd = shm_open(MapName().c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    CopyTextToMapping(fd, Report, MaxLength);
    close(fd);
}

} // namespace

void SetTraceReportBuilder(TTraceReportBuilder Builder)
{
    gReportBuilder = Builder;
}

void SetClipboardWriter(TClipboardWriter Writer)
{
    gClipboardWriter = Writer;
}

void SetTraceProcessMapName(std::string Name)
{
    std::lock_guard lock(gMapNameLock);
    gMapName = std::move(Name);
}

bool CopyTextToMapping(int Fd, std::string_view Text, int MaxLength)
{
    struct stat info{};
    if (MaxLength < 1 || fstat(Fd, &info) != 0 || info.st_size < 1)
        return false;
    // The tool says how much it wants, but the object is only as large as it is: a copy cut to
    // the caller's maximum alone would write past its end.
    const size_t room = size_t(std::min<off_t>(info.st_size, MaxLength));
    void *view = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    if (view == MAP_FAILED)
        return false;
    // One byte is kept for the NUL. For example, a 4096-byte object with MaxLength 100 gives room
    // 100, so at most 99 text bytes are copied and the NUL lands at offset 99; MaxLength 1 writes
    // only the NUL.
    const size_t n = std::min(Text.size(), room - 1);
    auto *bytes = static_cast<char *>(view);
    std::copy_n(Text.data(), n, bytes);
    bytes[n] = '\0';
    munmap(view, room);
    return true;
}

__attribute__((noinline)) int vyxTraceProcess(int MaxLength)
{
    // noinline keeps this frame real, so the return address belongs to the external caller, and
    // the settings are chosen from it.
    const uint64_t caller = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    TThreadEntryInfo before;
    const std::string oldName = GetThreadEntry(0, before) ? before.Name : std::string();
    SetThreadName(0, "-");

    TExceptionRequest request;
    request.Kind = TRequestKind::Freeze;
    request.CanContinue = true;
    request.Settings = GetCallerSettings(caller);
    const std::shared_ptr<TIMEException> exception = TIMEException::Create(request);
    exception->SetPlWaitBox(false);
    exception->SetListThreads(true);
    // The builder is loaded once, so a concurrent SetTraceReportBuilder cannot change it between
    // the test and the call; with no builder, an empty report is still delivered.
    const TTraceReportBuilder build = gReportBuilder;
    const std::string report = build ? build(*exception) : std::string();

    if (MaxLength >= 1)
        WriteToTraceMap(report, MaxLength);
    else if (const TClipboardWriter writer = gClipboardWriter)
        writer(report);

    // The thread keeps the name it had (and its creation data).
    SetThreadName(0, oldName);
    return 0;
}

} // namespace vyx
