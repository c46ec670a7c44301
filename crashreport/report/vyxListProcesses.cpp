/*
 * Builds the "processes" section by scanning a proc tree. ProcessIds collects the numeric entry
 * names in ascending order. ReadProcess fills a TProcess from each pid's stat line and exe link,
 * and ProcessesSectionAt turns these into table rows, hiding the session column when every session
 * is 0. PriorityText turns a scheduling policy and nice value into a word, and Init/Done register
 * the section under a lock-guarded use count.
 */
#include "crashreport/report/vyxListProcesses.h"

#include "crashreport/report/vyxPluginPort.h"
#include "crashreport/report/vyxPluginText.h"
#include "crashreport/support/vyxStrings.h"

#include <algorithm>
#include <dirent.h>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <vector>

namespace vyx {

namespace {

// One process row; Session stays 0 and Priority stays empty when the stat line lacks the fields
// they need.
struct TProcess
{
    long Id = 0;
    long Session = 0;
    std::string Name, Folder, Priority;
};

// The fields of a stat line after the command name, which is in brackets and may itself hold
// blanks and brackets (so the last ")" ends it).
bool ParseStat(const std::string &Stat, std::string &Command, std::vector<std::string> &Fields)
{
    // '(' is searched from the front and ')' from the back, so "12 (a) b) S 1" gives the command
    // "a) b" and the fields "S" and "1".
    const size_t open = Stat.find('(');
    const size_t close = Stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    Command = Stat.substr(open + 1, close - open - 1);
    // Fields thus begin at stat field 3 (the state), which is the offset StatField relies on.
    std::istringstream rest(Stat.substr(close + 1));
    for (std::string field; rest >> field;)
        Fields.push_back(field);
    return true;
}

// Field numbers of proc(5), counted from 1 with pid and comm as 1 and 2.
constexpr size_t StatField(size_t Number)
{
    // Maps a proc(5) field number to an index in Fields: session 6 is index 3, nice 19 is index 16
    // and policy 41 is index 38.
    return Number - 3;
}

bool ToLong(const std::string &Text, long &Value)
{
    char *end = nullptr;
    Value = std::strtol(Text.c_str(), &end, 10);
    // Fails on empty text or on any character after the digits, so /proc entries such as "self"
    // are rejected.
    return !Text.empty() && end && *end == '\0';
}

bool ReadProcess(const std::string &ProcRoot, long Pid, TProcess &Process)
{
    const std::string folder = ProcRoot + "/" + std::to_string(Pid);
    Process.Id = Pid;
    std::string command;
    std::vector<std::string> fields;
    const bool haveStat = ParseStat(ReadSmallFile(folder + "/stat"), command, fields);
    long session = 0, nice = 0, policy = 0;
    // The session needs at least 4 fields after the command.
    if (haveStat && fields.size() > StatField(6) && ToLong(fields[StatField(6)], session))
        Process.Session = session;
    // Nice and policy are read only when fields run up to number 41 (at least 39 entries); a
    // shorter stat line leaves Priority empty.
    if (haveStat && fields.size() > StatField(41) && ToLong(fields[StatField(19)], nice) &&
        ToLong(fields[StatField(41)], policy))
        Process.Priority = PriorityText(int(policy), int(nice));
    // A readable exe link gives both name and folder; otherwise the stat command is used, or the
    // comm file when stat could not be parsed.
    const std::string exe = ReadLinkText(folder + "/exe");
    if (!exe.empty()) {
        Process.Name = FileNameOfPath(exe);
        Process.Folder = FolderOfPath(exe);
    } else {
        Process.Name = haveStat ? command : TrimmedStr(ReadSmallFile(folder + "/comm"));
    }
    // A process that left between the listing and the reads has nothing left to show.
    return haveStat || !Process.Name.empty();
}

std::vector<long> ProcessIds(const std::string &ProcRoot)
{
    std::vector<long> ids;
    if (DIR *dir = opendir(ProcRoot.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            long id = 0;
            if (ToLong(entry->d_name, id) && id > 0)
                ids.push_back(id);
        }
        closedir(dir);
    }
    // readdir gives no set order; the sort makes the rows come by ascending id.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::mutex RegistrationLock;
int Users = 0;

} // namespace

std::string PriorityText(int Policy, int Nice)
{
    // The realtime policies are tested first, so their nice value plays no part.
    if (Policy == SCHED_FIFO || Policy == SCHED_RR)
        return "realtime";
    if (Policy == SCHED_IDLE || Nice >= 15)
        return "idle";
    if (Nice <= -11)
        return "high";
    if (Nice < 0)
        return "above normal";
    // Nice values 1 to 14 end up as "below normal".
    return Nice == 0 ? "normal" : "below normal";
}

std::string ProcessesSectionAt(const std::string &ProcRoot)
{
    std::vector<std::vector<std::string>> rows;
    bool anySession = false;
    for (long id : ProcessIds(ProcRoot)) {
        TProcess process;
        if (!ReadProcess(ProcRoot, id, process))
            continue;
        anySession = anySession || process.Session != 0;
        rows.push_back({std::to_string(process.Id), std::to_string(process.Session), process.Name,
                        process.Priority, process.Folder});
    }
    // Only the session column can be hidden; it stays shown once any process had a session other
    // than 0.
    return TableText(rows, {true, anySession, true, true, true});
}

std::string ProcessesSection()
{
    return ProcessesSectionAt("/proc");
}

void InitListProcesses()
{
    std::lock_guard lock(RegistrationLock);
    // Nested like the other list units: the first Init registers, the last matching Done
    // unregisters.
    if (Users++ == 0)
        RegisterReportPlugin(TReportPlugin{"processes", "list of running processes", ProcessesSection, nullptr, true});
}

void DoneListProcesses()
{
    std::lock_guard lock(RegistrationLock);
    if (Users > 0 && --Users == 0)
        UnregisterReportPlugin("processes");
}

} // namespace vyx
