#pragma once
// A test peer written in Python (tests/crashreport/peers/), run with the system's python3.
// The peer binds a free loopback port and prints "PORT n"; the object reads it and stops the
// peer when it goes, also when the test failed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <ifaddrs.h>
#include <net/if.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace peertest {

inline std::string PeerScript(const std::string &Name)
{
    return std::string(VOXTRAIL_SOURCE_DIR) + "/tests/crashreport/peers/" + Name;
}

// True when the system's python3 can import Module (the peer's package is installed).
inline bool PythonHasModule(const std::string &Module)
{
    const std::string command = "/usr/bin/python3 -c 'import " + Module + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class TPythonPeer
{
public:
    TPythonPeer(const std::string &Script, const std::vector<std::string> &Args)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> argv{"/usr/bin/python3", PeerScript(Script)};
        argv.insert(argv.end(), Args.begin(), Args.end());
        std::vector<char *> raw;
        for (std::string &a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawn(&FPid, raw[0], &actions, nullptr, raw.data(), environ) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        ReadPort(out[0]);
        close(out[0]);
    }
    ~TPythonPeer()
    {
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            waitpid(FPid, nullptr, 0);
        }
    }
    TPythonPeer(const TPythonPeer &) = delete;
    TPythonPeer &operator=(const TPythonPeer &) = delete;

    // 0 when the peer did not start.
    uint16_t Port() const { return FPort; }

private:
    void ReadPort(int Fd)
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{Fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(Fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        if (text.rfind("PORT ", 0) == 0)
            FPort = static_cast<uint16_t>(std::atoi(text.c_str() + 5));
    }

    pid_t FPid = -1;
    uint16_t FPort = 0;
};

// A fresh folder under the test run's temporary folder, removed by the destructor.
class TTempFolder
{
public:
    TTempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyxpeer-XXXXXX").string();
        FPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TTempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    const std::string &Path() const { return FPath; }
    std::string operator/(const std::string &Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

// An IPv4 address of this machine that is not a loopback one ('' when it has none): a peer
// there is near but, to the client, not on this machine's loopback.
inline std::string NonLoopbackAddress()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string found;
    for (ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

inline std::string ReadWholeFile(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteWholeFile(const std::string &Path, const std::string &Data)
{
    std::ofstream f(Path, std::ios::binary);
    f << Data;
}

} // namespace peertest
