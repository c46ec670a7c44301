#pragma once
// Runs a shell command line and collects what it printed (stdout and stderr together) and its
// exit code (-1 when it did not exit normally or could not start).
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace testenv {

struct TCommandResult {
    int Exit = -1;
    std::string Output;
};

inline TCommandResult RunCommand(const std::string &Command)
{
    TCommandResult r;
    FILE *p = popen((Command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.Output.append(buf, n);
    const int status = pclose(p);
    r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace testenv
