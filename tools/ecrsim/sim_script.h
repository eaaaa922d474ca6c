// The command language of pellix-ecrsim: one command per line, read from
// standard input or a script file, acting on a TEcrSim.
#pragma once

#include "ecrsim/ecr_sim.h"

#include <cstddef>
#include <functional>
#include <string>

namespace pellix {

class TSimScript {
public:
    // print: writes one line of output. pause: waits up to ms milliseconds,
    // false when the program is to end (a signal came).
    TSimScript(TEcrSim& sim, std::function<void(const std::string&)> print, std::function<bool(int ms)> pause);

    // Runs one line (blank lines and "#" comments do nothing). false for
    // "quit" or when a wait was interrupted. Throws std::runtime_error with
    // a message for a line it cannot run.
    bool Execute(const std::string& line);

    // "\xHH" is the byte HH, "\\" a backslash; everything else as it is.
    static std::string Unescape(const std::string& text);
    // The reference of the commands (part of --help).
    static const char* Reference();

private:
    // The steps of Execute: "wait-event", the commands about one ECR, and
    // the sub-commands of "fp" and "fault".
    bool WaitEvent(const std::string& line);
    bool ExecuteEcrCommand(const std::string& cmd, const std::string& line);
    void PrinterCommand(int n, const std::string& rest);
    void FaultCommand(int n, const std::string& rest);
    void TwinCommand(int n, const std::string& rest);

    TEcrSim& Sim;
    std::function<void(const std::string&)> Print;
    std::function<bool(int)> Pause;
    std::size_t Cursor = 0; // wait-event matches only events from here on
};

} // namespace pellix
