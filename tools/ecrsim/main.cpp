// pellix-ecrsim: plays ECRs on a pseudo-terminal for the server to poll.
#include "ecrsim/ecr_sim.h"
#include "ecrsim/sim_script.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 's';
    [[maybe_unused]] auto n = ::write(SignalPipe[1], &c, 1);
}

const char* Usage() {
    return R"(Usage: pellix-ecrsim [options]

Opens a pseudo-terminal and plays electronic cash registers on it, as they
answer the server's polls on the serial line. The first line of standard
output is the device path alone (for the server's port name); after it come
the events, one per line:
  +SECONDS KIND N [TEXT]
KIND is one of: online, answer, no-answer, command, reply, nak-received,
no-ack, bad-crc, unexpected, fault, missed, vanished, returned (and status
with --verbose); N the ECR;
TEXT with \xHH for bytes outside 20..7E and \\ for a backslash.
"missed": the simulator was held up (a busy machine) and took a select,
block or NAK of the PC only after the PC had given up on it and sent more;
it is not answered, or the answer would be taken as another ECR's.
Faults of the PC (the server's side of the line) are events too:
  bad-frame    a select, release, ACK/NAK or block with another number of
               FF pads than the wire format (block: the pads of --baud), or
               bytes that make no frame; TEXT says what was wrong
  late-ack     the PC acknowledged an ECR's block more than 200 ms after
               its last byte (TEXT: the block; still taken)
  late-answer  the answer to an online message began more than 6000 ms
               (+250 ms for the PC's turnaround) after the PC acknowledged
               it (TEXT: the answer; still taken)

Options:
  --ecr N:SERIAL   simulate ECR N (1..99) with serial number SERIAL
                   (repeatable)
  --baud B         line speed in baud (default 4800); used with --pace
  --pace           send at the line speed (ten bit times per byte) and take
                   the PC's bytes no faster than the wire carries them
  --match-speed    take the PC's bytes only while its port is set to the
                   --baud speed (as a real receiver would)
  --link PATH      keep a symbolic link PATH pointing at the device (also
                   after "return"), for the server's port name
  --script FILE    read commands from FILE instead of standard input
  --trace FILE     write every frame to FILE as it happens, e.g.
                     +12.345678 PC>  FF FF 11 11 30 37   select 07
  --quiet          print an event like one printed before (same kind, ECR
                   and text) at most once a minute, with the count of those
                   left out (for long runs: an ECR that asks on every poll)
  --verbose        also print status events and every frame on stdout
  --help           this text
  --version        show the version

Commands come line by line from standard input (or the script). When they
end, the simulator goes on answering until "quit", SIGINT or SIGTERM.

)";
}

// What the command line asks for.
struct TSimArgs {
    pellix::TSimOptions Options;
    std::vector<std::pair<int, std::string>> Ecrs;
    std::string ScriptFile, TraceFile;
    bool Verbose = false;
    bool Quiet = false;
};

// Reads the options into args; -1 to go on, otherwise the exit code.
int ParseArgs(int argc, char** argv, TSimArgs& args) {
    using namespace pellix;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pellix-ecrsim: %s needs a value\n%s", arg.c_str(), Usage());
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (arg == "--version") {
                std::printf("pellix-ecrsim %s\n", PELLIX_VERSION);
                return 0;
            } else if (arg == "--help" || arg == "-h") {
                std::fputs(Usage(), stdout);
                std::fputs(TSimScript::Reference(), stdout);
                return 0;
            } else if (arg == "--ecr") {
                const std::string v = value();
                const auto colon = v.find(':');
                if (colon == std::string::npos || colon + 1 >= v.size())
                    throw std::runtime_error("--ecr wants N:SERIAL");
                args.Ecrs.emplace_back(std::stoi(v.substr(0, colon)), v.substr(colon + 1));
            } else if (arg == "--baud") {
                const long baud = std::stol(value());
                if (baud <= 0)
                    throw std::runtime_error("--baud wants a positive speed");
                args.Options.Baud = static_cast<std::uint32_t>(baud);
            } else if (arg == "--pace") {
                args.Options.Pace = true;
            } else if (arg == "--match-speed") {
                args.Options.MatchSpeed = true;
            } else if (arg == "--link") {
                args.Options.Link = value();
            } else if (arg == "--script") {
                args.ScriptFile = value();
            } else if (arg == "--trace") {
                args.TraceFile = value();
            } else if (arg == "--quiet") {
                args.Quiet = true;
            } else if (arg == "--verbose" || arg == "-v") {
                args.Verbose = true;
            } else {
                throw std::runtime_error("unknown option " + arg + " (see --help)");
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pellix-ecrsim: %s\n%s", e.what(), Usage());
            return 2;
        }
    }
    return -1;
}

// SIGINT and SIGTERM write to SignalPipe; SIGPIPE is ignored.
bool InstallSignalHandlers() {
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pellix-ecrsim: pipe");
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Started in the background by a script, SIGINT comes ignored: it stays
    // so, and a Ctrl-C meant for the script leaves the line to the script's
    // own order of stopping (the server first, so its last frames still go out).
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    if (before.sa_handler != SIG_IGN)
        ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Standard output (one line at a time from any thread) and the trace file.
class TSimOutput {
public:
    void Print(const std::string& line) {
        std::lock_guard<std::mutex> lk(Lock);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    bool OpenTrace(const std::string& fileName) {
        Trace.open(fileName, std::ios::out | std::ios::trunc);
        if (!Trace)
            std::fprintf(stderr, "pellix-ecrsim: cannot write %s\n", fileName.c_str());
        return static_cast<bool>(Trace);
    }
    void TraceLine(const std::string& line) {
        if (Trace.is_open())
            Trace << line << '\n' << std::flush;
    }

private:
    std::mutex Lock;
    std::ofstream Trace;
};

// Events go to standard output (status events only when verbose), frames to
// the trace file (and standard output when verbose).
void ConnectSinks(pellix::TEcrSim& sim, bool verbose, bool quiet, TSimOutput& out) {
    using namespace pellix;
    auto throttle = std::make_shared<TEventThrottle>();
    sim.SetEventSink([verbose, quiet, throttle, &out](const TSimEvent& e) {
        if (!verbose && e.Kind == "status")
            return;
        const std::string line = quiet ? throttle->Pass(e) : TEcrSim::FormatEvent(e);
        if (!line.empty())
            out.Print(line);
    });
    sim.SetFrameSink([verbose, &out](const TSimFrame& f) {
        const std::string line = TEcrSim::FormatFrame(f);
        out.TraceLine(line);
        if (verbose)
            out.Print(line);
    });
}

// Runs the script file line by line; false when it cannot be read.
bool RunScriptFile(const std::string& fileName, const bool& running,
                   const std::function<void(const std::string&)>& run) {
    std::ifstream in(fileName);
    if (!in) {
        std::fprintf(stderr, "pellix-ecrsim: cannot read %s\n", fileName.c_str());
        return false;
    }
    std::string line;
    while (running && std::getline(in, line))
        run(line);
    return true;
}

// Runs the lines of standard input as they come, until it ends, a command
// ends the program or a signal comes (which clears running).
void RunStandardInput(bool& running, const std::function<void(const std::string&)>& run) {
    std::string pending;
    bool eof = false;
    while (running && !eof) {
        pollfd p[2] = {{SignalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        if (p[0].revents & POLLIN) {
            running = false;
            break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                eof = n == 0 || errno != EINTR;
                if (!pending.empty())
                    run(pending);
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while (running && (nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                run(line);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace pellix;
    TSimArgs args;
    if (const int code = ParseArgs(argc, argv, args); code >= 0)
        return code;
    if (!InstallSignalHandlers())
        return 1;

    TEcrSim sim(args.Options);
    try {
        for (const auto& [n, serial] : args.Ecrs)
            sim.AddEcr(n, serial);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellix-ecrsim: %s\n", e.what());
        return 2;
    }

    TSimOutput out;
    if (!args.TraceFile.empty() && !out.OpenTrace(args.TraceFile))
        return 1;
    ConnectSinks(sim, args.Verbose, args.Quiet, out);
    auto print = [&](const std::string& line) { out.Print(line); };

    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "pellix-ecrsim: cannot open a pseudo-terminal: %s\n", error.c_str());
        return 1;
    }
    print(sim.SlavePath());

    // Waits up to ms (forever when ms < 0); false once a signal came.
    auto pause = [&](int ms) {
        pollfd p{SignalPipe[0], POLLIN, 0};
        return ::poll(&p, 1, ms) <= 0;
    };
    TSimScript script(sim, print, pause);
    bool running = true;
    int lineNo = 0;
    auto run = [&](const std::string& line) {
        ++lineNo;
        try {
            running = script.Execute(line);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pellix-ecrsim: line %d: %s\n", lineNo, e.what());
        }
    };

    if (!args.ScriptFile.empty()) {
        if (!RunScriptFile(args.ScriptFile, running, run)) {
            sim.Stop();
            return 1;
        }
    } else {
        RunStandardInput(running, run);
    }
    // The commands have ended: go on answering until quit or a signal.
    if (running)
        pause(-1);
    sim.Stop();
    return 0;
}
