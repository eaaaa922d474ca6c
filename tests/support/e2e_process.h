// Child processes for end-to-end tests: the real programs started with their
// standard output (and error) read line by line, stopped by their process id.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace pellix::test {

class TChildProcess {
public:
    // argv[0] is the program path. Standard input is a pipe (WriteLine),
    // standard output and error are read by a thread into lines.
    explicit TChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~TChildProcess(); // SIGKILL if still running, then reaps it
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return ChildPid; }
    bool WriteLine(const std::string& line);
    void CloseInput();
    // Waits until an output line satisfies pred; returns it. Lines are kept.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds timeout);
    std::optional<std::string> WaitForLineContaining(const std::string& text, std::chrono::milliseconds timeout);
    std::vector<std::string> Lines() const;
    std::string Output() const;

    void Signal(int sig);
    // Exit status (as from waitpid's WEXITSTATUS, or 128 + signal), nothing on
    // time-out. After an exit, what the program printed has been read.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    bool Running();

private:
    void ReadLoop(int fd);
    pid_t ChildPid = -1;
    int InFd = -1;
    std::thread Reader;
    mutable std::mutex M;
    std::vector<std::string> OutLines;
    std::string Partial;
    std::optional<int> ExitCode;
    bool Eof = false;
};

// Path of a built program (build dir/src/pellix, build dir/tools/pellix-ecrsim ...).
std::string ProgramPath(const std::string& name);
// A new empty temporary directory, removed by the caller (or left for inspection).
std::string MakeTempDir(const std::string& prefix);
std::string ReadFile(const std::string& path);
// How often what occurs in text, the occurrences not overlapping.
std::size_t CountIn(const std::string& text, const std::string& what);
// Polls cond every 10 ms until true or timeout.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// A TCP port that was free a moment ago on every IPv4 address, outside the
// range of the local ports of outgoing connections, and not given before in
// this process.
int FreeTcpPort();
// A blocking TCP connection to 127.0.0.1:port with a 10 s receive time-out; -1 when refused.
int ConnectTcp(int port);

} // namespace pellix::test
