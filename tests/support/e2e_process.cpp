#include "support/e2e_process.h"
#include "support/test_paths.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace pellix::test {

TChildProcess::TChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
    // Everything the child needs is made before the fork: the child of a
    // process with threads may only make calls that take no lock (a lock held
    // by another thread at the fork stays held for ever in the child).
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The environment with env's NAME=VALUE entries in place of those of the same names.
    std::vector<char*> cenv;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
            const auto eq = x.find('=');
            return eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
        });
        if (!replaced)
            cenv.push_back(*e);
    }
    for (std::string& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    ChildPid = fork();
    if (ChildPid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    InFd = inPipe[1];
    const int outFd = outPipe[0];
    Reader = std::thread([this, outFd] { ReadLoop(outFd); });
}

TChildProcess::~TChildProcess() {
    if (ChildPid > 0 && !ExitCode) {
        kill(ChildPid, SIGKILL);
        WaitExit(std::chrono::seconds(10));
    }
    CloseInput();
    if (Reader.joinable())
        Reader.join();
}

void TChildProcess::ReadLoop(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> g(M);
        Partial.append(buf, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = Partial.find('\n')) != std::string::npos) {
            std::string line = Partial.substr(0, pos);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            OutLines.push_back(line);
            Partial.erase(0, pos + 1);
        }
    }
    std::lock_guard<std::mutex> g(M);
    if (!Partial.empty())
        OutLines.push_back(Partial);
    Partial.clear();
    Eof = true;
    close(fd);
}

bool TChildProcess::WriteLine(const std::string& line) {
    if (InFd < 0)
        return false;
    const std::string data = line + "\n";
    return write(InFd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void TChildProcess::CloseInput() {
    if (InFd >= 0)
        close(InFd);
    InFd = -1;
}

std::optional<std::string> TChildProcess::WaitForLine(const std::function<bool(const std::string&)>& pred,
                                                      std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    WaitUntil(
        [&] {
            std::lock_guard<std::mutex> g(M);
            for (const std::string& l : OutLines)
                if (pred(l)) {
                    found = l;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<std::string> TChildProcess::WaitForLineContaining(const std::string& text,
                                                                std::chrono::milliseconds timeout) {
    return WaitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> TChildProcess::Lines() const {
    std::lock_guard<std::mutex> g(M);
    return OutLines;
}

std::string TChildProcess::Output() const {
    std::string all;
    for (const std::string& l : Lines())
        all += l + "\n";
    return all;
}

void TChildProcess::Signal(int sig) {
    if (ChildPid > 0 && !ExitCode)
        kill(ChildPid, sig);
}

std::optional<int> TChildProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (ExitCode)
        return ExitCode;
    WaitUntil(
        [&] {
            int status = 0;
            const pid_t r = waitpid(ChildPid, &status, WNOHANG);
            if (r == ChildPid) {
                ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            return false;
        },
        timeout);
    if (ExitCode)
        WaitUntil(
            [&] {
                std::lock_guard<std::mutex> g(M);
                return Eof;
            },
            std::chrono::seconds(5));
    return ExitCode;
}

bool TChildProcess::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

std::string ProgramPath(const std::string& name) {
    const std::string bin = BinDir();
    if (name == "pellix")
        return bin + "/src/pellix";
    return bin + "/tools/" + name;
}

std::string MakeTempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return "";
    return tmpl;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::size_t CountIn(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ConnectTcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

namespace {

// The kernel's range for the local ports of outgoing connections.
std::pair<int, int> EphemeralPorts() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return {low, high};
}

// Whether a server could listen on port of every IPv4 address now.
bool CanListenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

} // namespace

// Chosen at random below the ephemeral range: a port the kernel hands out
// for bind(0) is also the local port of other tests' outgoing connections,
// so a server stopped and started again on it could find it taken by a
// client of a test running beside it.
int FreeTcpPort() {
    static std::mutex mutex;
    static std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static std::set<int> given;
    const std::lock_guard<std::mutex> lock(mutex);
    const int low = 20000, high = std::min(EphemeralPorts().first, 65536) - 1;
    if (high - low >= 1000) {
        std::uniform_int_distribution<int> pick(low, high);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = pick(random);
            if (!given.count(port) && CanListenOn(port)) {
                given.insert(port);
                return port;
            }
        }
    }
    // A machine whose ephemeral range leaves no room below it: the kernel's choice.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

} // namespace pellix::test
