// pellix-ecrsim: plays ECRs on a pseudo-terminal for the server to poll.
#include "ecrsim/ecr_sim.h"
#include "ecrsim/sim_script.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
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
no-ack, bad-crc, unexpected, fault, vanished, returned (and status with
--verbose); N the ECR;
TEXT with \xHH for bytes outside 20..7E and \\ for a backslash.

Options:
  --ecr N:SERIAL   simulate ECR N (1..99) with serial number SERIAL
                   (repeatable)
  --baud B         line speed in baud (default 4800); used with --pace
  --pace           send at the line speed (ten bit times per byte) and take
                   the PC's bytes no faster than the wire carries them
  --link PATH      keep a symbolic link PATH pointing at the device (also
                   after "return"), for the server's port name
  --script FILE    read commands from FILE instead of standard input
  --trace FILE     write every frame to FILE as it happens, e.g.
                     +12.345678 PC>  FF FF 11 11 30 37   select 07
  --verbose        also print status events and every frame on stdout
  --help           this text
  --version        show the version

Commands come line by line from standard input (or the script). When they
end, the simulator goes on answering until "quit", SIGINT or SIGTERM.

)";
}

} // namespace

int main(int argc, char** argv) {
    using namespace pellix;
    TSimOptions options;
    std::vector<std::pair<int, std::string>> ecrs;
    std::string scriptFile, traceFile;
    bool verbose = false;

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
                ecrs.emplace_back(std::stoi(v.substr(0, colon)), v.substr(colon + 1));
            } else if (arg == "--baud") {
                const long baud = std::stol(value());
                if (baud <= 0)
                    throw std::runtime_error("--baud wants a positive speed");
                options.Baud = static_cast<std::uint32_t>(baud);
            } else if (arg == "--pace") {
                options.Pace = true;
            } else if (arg == "--link") {
                options.Link = value();
            } else if (arg == "--script") {
                scriptFile = value();
            } else if (arg == "--trace") {
                traceFile = value();
            } else if (arg == "--verbose" || arg == "-v") {
                verbose = true;
            } else {
                throw std::runtime_error("unknown option " + arg + " (see --help)");
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pellix-ecrsim: %s\n%s", e.what(), Usage());
            return 2;
        }
    }

    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pellix-ecrsim: pipe");
        return 1;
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

    TEcrSim sim(options);
    try {
        for (const auto& [n, serial] : ecrs)
            sim.AddEcr(n, serial);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellix-ecrsim: %s\n", e.what());
        return 2;
    }

    std::mutex outLock;
    auto print = [&](const std::string& line) {
        std::lock_guard<std::mutex> lk(outLock);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    std::ofstream trace;
    if (!traceFile.empty()) {
        trace.open(traceFile, std::ios::out | std::ios::trunc);
        if (!trace) {
            std::fprintf(stderr, "pellix-ecrsim: cannot write %s\n", traceFile.c_str());
            return 1;
        }
    }
    sim.SetEventSink([&](const TSimEvent& e) {
        if (verbose || e.Kind != "status")
            print(TEcrSim::FormatEvent(e));
    });
    sim.SetFrameSink([&](const TSimFrame& f) {
        const std::string line = TEcrSim::FormatFrame(f);
        if (trace.is_open())
            trace << line << '\n' << std::flush;
        if (verbose)
            print(line);
    });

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

    if (!scriptFile.empty()) {
        std::ifstream in(scriptFile);
        if (!in) {
            std::fprintf(stderr, "pellix-ecrsim: cannot read %s\n", scriptFile.c_str());
            sim.Stop();
            return 1;
        }
        std::string line;
        while (running && std::getline(in, line))
            run(line);
    } else {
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
    // The commands have ended: go on answering until quit or a signal.
    if (running)
        pause(-1);
    sim.Stop();
    return 0;
}
