#include "app/trace_command.h"

#include "app/exit_status.h"
#include "app/self_messenger.h"
#include "line/line_trace.h"

#include <ostream>
#include <set>
#include <sstream>

namespace pellix {

const char* const TraceHelpText =
    "Usage: pellix [--data-dir DIR] trace on [ECR...]\n"
    "       pellix [--data-dir DIR] trace off\n"
    "\n"
    "Makes the Pellix server that runs on the data directory write every frame\n"
    "of its serial line to pellix-trace.log in the data directory: one frame a\n"
    "line, the seconds since the trace was switched on (to the microsecond), the\n"
    "direction (PC> or ECR>), the bytes in hex and what they are, e.g.\n"
    "  +0.125731 PC>  FF FF 11 11 30 37   select 07\n"
    "With ECR numbers (1..99) only the frames exchanged while one of them is\n"
    "selected are written. The trace is off when the server starts; \"trace off\"\n"
    "ends it. At 4 MiB the file is moved to pellix-trace.LO0 and a new one is\n"
    "begun. Writing the trace never holds up the line: when the writer falls\n"
    "behind, frames are dropped and counted (pellix status shows the count).\n"
    "\n"
    "Exit status: 0 done, 1 refused (the reason is printed), 2 wrong usage,\n"
    "4 the server did not answer, 5 no Pellix runs on the data directory.\n";

namespace {

// "on 7 12" -> the ECR numbers; false when a word is no ECR number.
bool ParseEcrs(std::istringstream& in, std::set<int>& ecrs, std::string& bad) {
    for (std::string w; in >> w;) {
        int n = 0;
        bool digits = !w.empty() && w.size() <= 2;
        for (const char c : w)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            n = std::stoi(w);
        if (!digits || n < 1 || n > 99) {
            bad = w;
            return false;
        }
        ecrs.insert(n);
    }
    return true;
}

} // namespace

std::string HandleTraceRequest(TLineTrace& trace, const std::string& request) {
    std::istringstream in(request);
    std::string word;
    in >> word;
    if (word == "off") {
        trace.Stop();
        return "trace off";
    }
    if (word != "on")
        return "error: unknown trace request \"" + request + "\"";
    std::set<int> ecrs;
    std::string bad, error;
    if (!ParseEcrs(in, ecrs, bad))
        return "error: \"" + bad + "\" is no ECR number (1..99)";
    if (!trace.Start(ecrs, error))
        return "error: cannot write the trace: " + error;
    return "trace " + trace.State();
}

int RunTraceCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                    std::ostream& err) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        out << TraceHelpText;
        return esOk;
    }
    const auto usage = [&](const std::string& complaint) {
        err << "pellix trace: " << complaint << "\n" << TraceHelpText;
        return esUsage;
    };
    if (args.empty())
        return usage("say on or off");
    std::string request = args[0];
    if (request == "off" && args.size() > 1)
        return usage("off takes no ECR numbers");
    if (request != "on" && request != "off")
        return usage("unexpected \"" + request + "\"");
    {
        std::set<int> ecrs;
        std::string bad;
        std::string words;
        for (std::size_t i = 1; i < args.size(); ++i)
            words += args[i] + " ";
        std::istringstream in(words);
        if (!ParseEcrs(in, ecrs, bad))
            return usage("\"" + bad + "\" is no ECR number (1..99)");
        request += " " + words;
    }
    std::string answer, detail;
    switch (Query(paths.With(".sock"), smTrace, request, answer, detail)) {
    case TSendResult::Done:
        break;
    case TSendResult::NoReceiver:
        err << "pellix: no Pellix runs on " << paths.Dir << "\n";
        return esNoServer;
    default:
        err << "pellix: the running Pellix did not answer" << (detail.empty() ? "" : " (" + detail + ")") << "\n";
        return esNotStopped;
    }
    if (answer.rfind("error: ", 0) == 0) {
        err << "pellix: " << answer.substr(7) << "\n";
        return esStartFailed;
    }
    out << answer << "\n";
    return esOk;
}

} // namespace pellix
