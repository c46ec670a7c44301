#pragma once
// Runs a piece of a test in a forked child of its own, for what must not stay in the test
// program (the reporter's hooks, once installed, stay for good; a dropped privilege cannot be
// taken back). The child reports through a pipe: '' when all was well, else what went wrong.
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {

inline std::string InChild(const std::function<std::string()> &Body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        close(fds[0]);
        const std::string left = Body();
        const ssize_t written = write(fds[1], left.data(), left.size());
        _exit(written == static_cast<ssize_t>(left.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string left;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        left.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return left;
}

} // namespace testenv
