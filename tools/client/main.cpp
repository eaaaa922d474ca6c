// pellix-client: a command-line client of the Pellix TCP protocol.
#include "client/client_script.h"
#include "client/msg_decoder.h"
#include "client/pellix_client.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace pellix::client;
using namespace std::chrono_literals;

namespace {

const char* const HelpText = R"(pellix-client: talk to a Pellix server over TCP and print what it answers.

Usage:
  pellix-client [OPTIONS] send SET OP ECR [PAYLOAD]
      Send one request and print the answers (one by default, see --wait).
  pellix-client [OPTIONS] run FILE
      Run a script of requests over one connection (FILE "-" reads standard input).
  pellix-client [OPTIONS] listen [SET:ECR[:PASSWORD]]...
      Take (odd SET) or watch (even SET) each set given, then print every relay
      and answer as it arrives, until Ctrl-C or --timeout.
  pellix-client --help | --version

Options:
  --host HOST     server host name or address (default 127.0.0.1)
  --port PORT     server TCP port (default 4999)
  --timeout T     send: how long to wait for the answers; run: the time-out of a
                  "wait" that names none; listen: how long to listen (default
                  until Ctrl-C). T is e.g. 7s, 1.5s, 500ms or a number of
                  seconds; default 7s
  --wait N        send: number of messages to wait for (default 1; 0: none)
  --spare N       send: the request's spare byte (default 0)
  --raw           print messages as hex bytes (length byte first) instead of
                  decoded lines
  --              end of options (for a payload that begins with "--")
  --help          show this text
  --version       show the version

A request is SET (1..14), OP (1..12) and ECR (1..99); other numbers up to 255
are sent as they are, to see the server refuse them. PAYLOAD is the request's
text; \xNN gives any byte, \\ a backslash. Sets belong to the connection: a set
taken with "send" is released when the program ends, so use "run" for a
sequence of requests that needs a set.

Output: "> " before each request sent and "< " before each message received:
  > set 3, op 1 (take), ecr 7, payload "pw"
  < set 3, op 1 (take), ecr 7, result 0 (done), payload ""
Answers are named after their request (take, release, reset, reply, decline,
query, reply amount, watch, unwatch, store R... for set 5, store fiscal 4...
for sets 3 and 13); "delivered" (op 160) says a stored command was handed to
the ECR and its final result follows; "line failure" (op 0) the same after a
line error. Operations are written in decimal in requests (1..12) and in hex
from 128 on (0x80.., "delivered" is 160 = 0xA0). Relays from an ECR show their
code, "question" when the ECR waits up to 6 s for a reply of the set's holder,
the kind of the ECR's message, and the payload's fields by name:
  < set 1, op 0x81 (relay 0x81 question, kind 1), ecr 7, result 0 (done),
    payload "100003;4;X;2;17;" (serial 100003, seq 4, field 3 "X", line 2, doc 17)
(one line on the screen). The names are those of the protocol reference,
docs/protocol.md (installed in /usr/share/doc/pellix).

Script commands, one per line; a line that begins with "#" is a comment, and
so is the end of a wait, sleep or listen line from a "#" on:
  send [--spare N] SET OP ECR [PAYLOAD]
                       send a request; PAYLOAD is the rest of the line, a "#"
                       in it included (trailing blanks are dropped)
  wait N [TIMEOUT]     take N messages, printing each; fails unless all come in
  expect FIELD VALUE   check the last message taken: set, op, ecr, spare or
                       result (a number), or payload (the rest of the line)
  sleep DURATION       pause (what arrives waits for the next wait)
  listen [DURATION]    print everything that arrives, for DURATION or until Ctrl-C

Example: take set 3 of ECR 7 (set password "pw") and store a fiscal command
for the ECR's next sale question; its answer comes in two steps.
  $ cat sale.txt
  # take set 3
  send 3 1 7 pw
  wait 1
  expect result 0
  # store fiscal command 4
  send 3 4 7 1;Bread;1.00;
  wait 2 30s    # "delivered" (op 160), then the final result
  expect result 0
  # release set 3
  send 3 2 7
  wait 1
  $ pellix-client --port 4999 run sale.txt

More:
  pellix-client send 3 7 7                  ask set 3 of ECR 7 for its state
  pellix-client listen 1:7 2:8              take set 1 of ECR 7, watch set 2 of ECR 8
  pellix-client --raw send 0 1 7            an answer with result 19 (bad set), in hex

Exit status: 0 success; 1 connection failure, time-out, the server closed the
connection, or a failed "expect"; 2 usage error.
)";

std::atomic<bool> Interrupted{false};

void OnSignal(int) { Interrupted = true; }

struct TArgs {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 4999;
    std::optional<std::chrono::milliseconds> Timeout;
    int Wait = 1;
    std::uint8_t Spare = 0;
    bool Raw = false;
    bool Help = false;
    bool Version = false;
    std::vector<std::string> Words;
};

// The usage lines of the help text.
std::string UsageLines() {
    const std::string help = HelpText;
    const auto from = help.find("Usage:");
    const auto to = help.find("pellix-client --help", from);
    return from == std::string::npos || to == std::string::npos ? std::string() : help.substr(from, to - from);
}

int Usage(const std::string& why) {
    std::cerr << "pellix-client: " << why << "\n" << UsageLines() << "Try 'pellix-client --help'." << std::endl;
    return 2;
}

bool ParseArgs(int argc, char** argv, TArgs& a, std::string& error) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            a.Words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        std::string value;
        bool hasValue = false;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        auto needValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--help") {
            a.Help = true;
        } else if (arg == "--version") {
            a.Version = true;
        } else if (arg == "--raw") {
            a.Raw = true;
        } else if (arg == "--host") {
            if (!needValue())
                return false;
            a.Host = value;
        } else if (arg == "--port") {
            if (!needValue())
                return false;
            char* end = nullptr;
            const long p = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || p < 1 || p > 65535) {
                error = "bad port \"" + value + "\"";
                return false;
            }
            a.Port = static_cast<std::uint16_t>(p);
        } else if (arg == "--timeout") {
            std::chrono::milliseconds d{};
            if (!needValue())
                return false;
            if (!ParseDuration(value, d)) {
                error = "bad time-out \"" + value + "\" (e.g. 7s, 500ms)";
                return false;
            }
            a.Timeout = d;
        } else if (arg == "--wait") {
            std::uint8_t n = 0;
            if (!needValue())
                return false;
            if (!ParseByte(value, n)) {
                error = "bad --wait \"" + value + "\" (0..255)";
                return false;
            }
            a.Wait = n;
        } else if (arg == "--spare") {
            if (!needValue())
                return false;
            if (!ParseByte(value, a.Spare)) {
                error = "bad --spare \"" + value + "\" (0..255)";
                return false;
            }
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

// The commands of the program's mode, as a script.
bool BuildCommands(const TArgs& a, std::vector<TScriptCmd>& cmds, std::string& error) {
    const std::string& mode = a.Words[0];
    if (mode == "send") {
        if (a.Words.size() < 4 || a.Words.size() > 5) {
            error = "send needs SET OP ECR [PAYLOAD]";
            return false;
        }
        TScriptCmd c;
        c.Kind = TCmdKind::Send;
        c.Spare = a.Spare;
        if (!ParseByte(a.Words[1], c.SetNo) || !ParseByte(a.Words[2], c.OpCode) || !ParseByte(a.Words[3], c.EcrNo)) {
            error = "SET, OP and ECR are numbers 0..255";
            return false;
        }
        if (a.Words.size() == 5 && !UnescapeText(a.Words[4], c.Payload, error))
            return false;
        cmds.push_back(c);
        if (a.Wait > 0) {
            TScriptCmd w;
            w.Kind = TCmdKind::Wait;
            w.Count = static_cast<std::size_t>(a.Wait);
            cmds.push_back(w);
        }
        return true;
    }
    if (mode == "run") {
        if (a.Words.size() != 2) {
            error = "run needs one FILE (or - for standard input)";
            return false;
        }
        std::string parseError;
        bool ok;
        if (a.Words[1] == "-") {
            ok = ParseScript(std::cin, cmds, parseError);
        } else {
            std::ifstream in(a.Words[1]);
            if (!in) {
                error = "cannot read " + a.Words[1];
                return false;
            }
            ok = ParseScript(in, cmds, parseError);
        }
        if (!ok)
            error = a.Words[1] + ": " + parseError;
        return ok;
    }
    if (mode == "listen") {
        for (std::size_t i = 1; i < a.Words.size(); ++i) {
            const std::string& item = a.Words[i];
            const auto c1 = item.find(':');
            const auto c2 = c1 == std::string::npos ? std::string::npos : item.find(':', c1 + 1);
            TScriptCmd take;
            take.Kind = TCmdKind::Send;
            take.OpCode = 1;
            if (c1 == std::string::npos || !ParseByte(item.substr(0, c1), take.SetNo) ||
                !ParseByte(item.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1),
                           take.EcrNo)) {
                error = "listen takes SET:ECR[:PASSWORD], not \"" + item + "\"";
                return false;
            }
            if (c2 != std::string::npos && !UnescapeText(item.substr(c2 + 1), take.Payload, error))
                return false;
            cmds.push_back(take);
            TScriptCmd w;
            w.Kind = TCmdKind::Wait;
            w.Count = 1;
            cmds.push_back(w);
        }
        TScriptCmd l;
        l.Kind = TCmdKind::Listen;
        l.Duration = a.Timeout;
        cmds.push_back(l);
        return true;
    }
    error = "unknown command \"" + mode + "\" (send, run, listen)";
    return false;
}

} // namespace

int main(int argc, char** argv) {
    TArgs args;
    std::string error;
    if (!ParseArgs(argc, argv, args, error))
        return Usage(error);
    if (args.Help) {
        std::cout << HelpText;
        return 0;
    }
    if (args.Version) {
        std::cout << "pellix-client " << PELLIX_VERSION << "\n";
        return 0;
    }
    if (args.Words.empty())
        return Usage("a command is needed: send, run or listen");
    std::vector<TScriptCmd> cmds;
    if (!BuildCommands(args, cmds, error))
        return Usage(error);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    TPellixClient client;
    if (!client.Connect(args.Host, args.Port, 5s)) {
        std::cerr << "pellix-client: cannot connect: " << client.Error() << std::endl;
        return 1;
    }
    TRunOptions opts;
    opts.Raw = args.Raw;
    if (args.Timeout && args.Words[0] != "listen")
        opts.WaitTimeout = *args.Timeout;
    opts.Interrupted = [] { return Interrupted.load(); };
    return RunScript(cmds, client, std::cout, std::cerr, opts);
}
