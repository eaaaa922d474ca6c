#include "ecrsim/sim_script.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pellix {

namespace {

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits off the first n words; the rest of the line (trimmed) is the last
// element.
std::vector<std::string> Words(const std::string& line, std::size_t n) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (out.size() < n) {
        const auto b = line.find_first_not_of(" \t", pos);
        if (b == std::string::npos)
            break;
        const auto e = line.find_first_of(" \t", b);
        out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        pos = e == std::string::npos ? line.size() : e;
    }
    const std::string rest = pos < line.size() ? Trim(line.substr(pos)) : "";
    out.resize(n); // missing words are empty
    out.push_back(rest);
    return out;
}

int Number(const std::string& word, const char* what) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(word, &used);
        if (used == word.size())
            return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error(std::string("expected ") + what + ", got \"" + word + "\"");
}

int Ecr(const std::string& word) {
    const int n = Number(word, "an ECR number");
    if (n < 1 || n > 99)
        throw std::runtime_error("ECR number must be 1..99");
    return n;
}

TSimFault FaultByName(const std::string& name) {
    static const std::pair<const char*, TSimFault> names[] = {
        {"silence", TSimFault::Silence}, {"nak", TSimFault::Nak},   {"noack", TSimFault::NoAck},
        {"badcrc", TSimFault::BadCrc},   {"junk", TSimFault::Junk}, {"lf2", TSimFault::SecondLf},
        {"slow", TSimFault::Slow}};
    for (const auto& [n, f] : names)
        if (name == n)
            return f;
    throw std::runtime_error("unknown fault \"" + name + "\"");
}

} // namespace

TSimScript::TSimScript(TEcrSim& sim, std::function<void(const std::string&)> print, std::function<bool(int)> pause)
    : Sim(sim), Print(std::move(print)), Pause(std::move(pause)) {}

std::string TSimScript::Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

const char* TSimScript::Reference() {
    return R"(Commands (one per line; "#" starts a comment; N is an ECR number 1..99;
TEXT is the rest of the line, where \xHH is the byte HH and \\ a backslash):
  ecr N SERIAL             simulate ECR N with serial number SERIAL
                           (also: ecr N serial SERIAL); its status block,
                           the answer to a poll, is SERIAL; cut to 7 bytes
  status N TEXT            another status block (7 bytes at most: a longer
                           block is an online message to the PC)
  online N KIND [DATA]     queue the online message SERIAL;SEQ;KIND;DATA
                           (SEQ: the ECR's sequence number, 0..9, taken when
                           the message is first sent; resent unchanged until
                           the PC acknowledges it)
  raw N TEXT               queue a block sent exactly as TEXT
  reply N TEXT             reply block to inline commands (default OK;
                           an error reply begins with E, e.g. E12;)
  seq N S                  sequence number of the next message
  fp N ask KIND [DATA]     fiscal printer mode: with nothing queued, ask with
                           kind KIND (5, 6 or A) at every poll
  fp N off                 end printer mode
  fp N repeat-seq [COUNT]  the next COUNT messages (default 1) repeat the
                           previous sequence number instead of the next one
  fault N NAME [COUNT] [MS]
                           the next COUNT (default 1; "always") occasions
                           (with "every K" for COUNT: every K-th occasion):
                           silence  no answer to a select
                           nak      refuse the PC's block with NAK
                           noack    neither ACK nor NAK for the PC's block
                           badcrc   own block with a wrong CRC
                           junk     bytes before the LF of an own block
                           lf2      a second LF inside an own block
                           slow     MS (default 150) between the bytes of an
                                    own block
  fault N clear            no more faults for ECR N
  vanish                   close the pseudo-terminal, as an unplugged adapter
                           (the server's reads and writes fail) and remove
                           the --link
  return                   open a new pseudo-terminal, as the adapter plugged
                           in again, and point the --link at it (event
                           "returned" with its path)
  babble N [off]           at its next select ECR N sends an LF and then text
                           without end, at the line speed; "off" stops it
  twin N SERIAL            a second ECR answers to number N, with serial
                           number SERIAL and a message queue of its own: both
                           answer every select of N at once, the line carries
                           one block (in turn N's, then the twin's) and both
                           take the PC's ACK as their own, so the other's
                           online message is gone (event "lost")
  twin N online KIND [DATA]
                           queue an online message on the twin
  twin N off               no more twin
  wait MS                  pause the script
  wait-event KIND N [MS]   wait (default 10000 ms) for an event of KIND for
                           ECR N (0: any) after the one the previous
                           wait-event matched; prints "! timeout ..." if none
  trace                    print the hex trace of every frame so far
  events                   print every event so far
  clear                    forget the frames and events recorded so far
  quit                     end the program
)";
}

bool TSimScript::Execute(const std::string& rawLine) {
    const std::string line = Trim(rawLine);
    if (line.empty() || line[0] == '#')
        return true;
    const auto w = Words(line, 1);
    const std::string& cmd = w[0];

    if (cmd == "quit" || cmd == "exit")
        return false;
    if (cmd == "trace") {
        for (const TSimFrame& f : Sim.Frames())
            Print(TEcrSim::FormatFrame(f));
        return true;
    }
    if (cmd == "events") {
        for (const TSimEvent& e : Sim.Events())
            Print(TEcrSim::FormatEvent(e));
        return true;
    }
    if (cmd == "clear") {
        Sim.ClearRecord();
        Cursor = 0;
        return true;
    }
    if (cmd == "vanish") {
        Sim.Vanish();
        return true;
    }
    if (cmd == "return") {
        std::string error;
        if (!Sim.Return(&error))
            throw std::runtime_error("cannot open a pseudo-terminal: " + error);
        return true;
    }
    if (cmd == "wait") {
        const int ms = Number(Trim(w[1]), "milliseconds");
        return Pause(ms);
    }
    if (cmd == "wait-event")
        return WaitEvent(line);
    return ExecuteEcrCommand(cmd, line);
}

bool TSimScript::WaitEvent(const std::string& line) {
    const auto a = Words(line, 3);
    if (a[1].empty() || a[2].empty())
        throw std::runtime_error("usage: wait-event KIND N [MS]");
    const int ecr = Number(a[2], "an ECR number");
    const int timeout = a[3].empty() ? 10000 : Number(a[3], "milliseconds");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        std::size_t index = 0;
        if (Sim.WaitForEvent(a[1], ecr, 50, Cursor, nullptr, &index)) {
            Cursor = index + 1;
            return true;
        }
        if (!Pause(0))
            return false;
        if (std::chrono::steady_clock::now() >= end) {
            Print("! timeout wait-event " + a[1] + " " + a[2]);
            return true;
        }
    }
}

// Commands about one ECR: cmd N ...
bool TSimScript::ExecuteEcrCommand(const std::string& cmd, const std::string& line) {
    static const char* const perEcr[] = {"ecr", "status", "online", "raw",    "reply",
                                         "seq", "fp",     "fault",  "babble", "twin"};
    if (std::find(std::begin(perEcr), std::end(perEcr), cmd) == std::end(perEcr))
        throw std::runtime_error("unknown command \"" + cmd + "\"");
    const auto a = Words(line, 2);
    if (a[1].empty())
        throw std::runtime_error("\"" + cmd + "\" needs an ECR number");
    const int n = Ecr(a[1]);
    const std::string& rest = a[2];

    if (cmd == "ecr") {
        auto s = Words(rest, 1);
        std::string serial = s[0] == "serial" ? s[1] : rest;
        if (serial.empty())
            throw std::runtime_error("usage: ecr N SERIAL");
        Sim.AddEcr(n, Unescape(serial));
        return true;
    }
    if (!Sim.HasEcr(n))
        throw std::runtime_error("ECR " + std::to_string(n) + " is not simulated (ecr N SERIAL first)");
    if (cmd == "status") {
        Sim.SetStatus(n, Unescape(rest));
    } else if (cmd == "online") {
        const auto k = Words(rest, 1);
        if (k[0].empty())
            throw std::runtime_error("usage: online N KIND [DATA]");
        Sim.QueueOnline(n, Unescape(k[0]), Unescape(k[1]));
    } else if (cmd == "raw") {
        Sim.QueueRawBlock(n, Unescape(rest));
    } else if (cmd == "reply") {
        Sim.SetReply(n, Unescape(rest));
    } else if (cmd == "seq") {
        Sim.SetNextSeq(n, Number(rest, "a sequence number"));
    } else if (cmd == "fp") {
        PrinterCommand(n, rest);
    } else if (cmd == "babble") {
        if (!rest.empty() && rest != "off")
            throw std::runtime_error("usage: babble N [off]");
        Sim.SetBabble(n, rest.empty());
    } else if (cmd == "twin") {
        TwinCommand(n, rest);
    } else if (cmd == "fault") {
        FaultCommand(n, rest);
    } else {
        throw std::runtime_error("unknown command \"" + cmd + "\"");
    }
    return true;
}

void TSimScript::PrinterCommand(int n, const std::string& rest) {
    const auto f = Words(rest, 2);
    if (f[0] == "ask" && !f[1].empty())
        Sim.SetPrinter(n, Unescape(f[1]), Unescape(f[2]));
    else if (f[0] == "off")
        Sim.SetPrinter(n, "", "");
    else if (f[0] == "repeat-seq")
        Sim.RepeatSeq(n, f[1].empty() ? 1 : Number(f[1], "a count"));
    else
        throw std::runtime_error("usage: fp N ask KIND [DATA] | fp N off | fp N repeat-seq [COUNT]");
}

void TSimScript::TwinCommand(int n, const std::string& rest) {
    const auto t = Words(rest, 2);
    if (t[0] == "off" && t[1].empty()) {
        Sim.SetTwin(n, "");
    } else if (t[0] == "online" && !t[1].empty()) {
        if (!Sim.HasTwin(n))
            throw std::runtime_error("ECR " + std::to_string(n) + " has no twin (twin N SERIAL first)");
        Sim.QueueTwinOnline(n, Unescape(t[1]), Unescape(t[2]));
    } else if (!t[0].empty() && t[0] != "online" && t[1].empty()) {
        Sim.SetTwin(n, Unescape(t[0]));
    } else {
        throw std::runtime_error("usage: twin N SERIAL | twin N online KIND [DATA] | twin N off");
    }
}

void TSimScript::FaultCommand(int n, const std::string& rest) {
    const auto f = Words(rest, 3);
    if (f[0] == "clear") {
        Sim.ClearFaults(n);
        return;
    }
    if (f[0].empty())
        throw std::runtime_error("usage: fault N NAME [COUNT|always|every K] [MS]");
    const TSimFault fault = FaultByName(f[0]);
    if (f[1] == "every") {
        const int every = Number(f[2], "a period");
        if (every < 1)
            throw std::runtime_error("fault ... every K wants K >= 1");
        Sim.SetPeriodicFault(n, fault, every, f[3].empty() ? 0 : Number(f[3], "milliseconds"));
        return;
    }
    const int count = f[1].empty() ? 1 : f[1] == "always" ? -1 : Number(f[1], "a count");
    const int param = f[2].empty() ? 0 : Number(f[2], "milliseconds");
    Sim.SetFault(n, fault, count, param);
}

} // namespace pellix
