// Restarts itself the way the crash reporter restarts the program, holding a socket and a
// locked file that must not reach the new instance. The new instance (it finds the hand-over in
// its environment) writes what it got to the file named by its first argument.
//   restart_probe OUT [ARGS...]

#include "crashreport/vyxReportFile.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int WriteWhatArrived(int argc, char **argv, const char *HandOver)
{
    std::string text = "handover=" + std::string(HandOver) + "\nargs=";
    for (int i = 0; i < argc; ++i)
        text += std::string(i ? "|" : "") + argv[i];
    text += "\nfds=";
    DIR *dir = opendir("/proc/self/fd");
    const int own = dir ? dirfd(dir) : -1;
    while (dirent *e = dir ? readdir(dir) : nullptr)
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
            text += std::string(e->d_name) + ",";
    if (dir)
        closedir(dir);
    const std::string part = std::string(argv[1]) + ".part";
    FILE *f = std::fopen(part.c_str(), "w");
    if (!f)
        return 1;
    std::fputs((text + "\n").c_str(), f);
    std::fclose(f);
    return std::rename(part.c_str(), argv[1]) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 3;
    if (const char *handOver = std::getenv("VOXTRAIL_CRASH_RESTART"))
        return WriteWhatArrived(argc, argv, handOver);
    KeepRestartArguments(argc, argv);
    // Neither is close-on-exec: the restart itself must keep them from the new instance.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    const int lock = open((std::string(argv[1]) + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    if (sock < 0 || lock < 0 || flock(lock, LOCK_EX) != 0)
        return 4;
    SetRestartEnvironmentPort(
        [](std::vector<std::string> &Environment) { Environment.push_back("VOXTRAIL_CRASH_RESTART=history"); });
    RestartApplication();
}
