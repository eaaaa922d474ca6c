#include "support/e2e_ecr_rig.h"

#include "app/options_file.h"
#include "base/settings_store.h"
#include "client/msg_decoder.h"
#include "ecrsim/sim_script.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace pellix::test {

using namespace std::chrono_literals;

namespace {

constexpr auto StartBound = 20s;
constexpr auto StopBound = 25s;

// "+12.345 answer 7 ABC;" -> its parts; false for any other line.
bool ParseEventLine(const std::string& line, TSimEventLine& ev) {
    if (line.size() < 2 || line[0] != '+')
        return false;
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos)
        return false;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return false;
    const std::size_t sp3 = line.find(' ', sp2 + 1);
    const std::string number = line.substr(sp2 + 1, sp3 == std::string::npos ? std::string::npos : sp3 - sp2 - 1);
    try {
        std::size_t used = 0;
        ev.Time = std::stod(line.substr(1, sp1 - 1), &used);
        if (used != sp1 - 1)
            return false;
        ev.Ecr = std::stoi(number, &used);
        if (used != number.size())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    ev.Kind = line.substr(sp1 + 1, sp2 - sp1 - 1);
    ev.Text = sp3 == std::string::npos ? "" : TSimScript::Unescape(line.substr(sp3 + 1));
    ev.Line = line;
    return true;
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (!std::filesystem::exists(from, ec))
        return false;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

} // namespace

TEcrRig::TEcrRig(TEcrRigConfig config) : Config(std::move(config)) {}

// A sanitizer's report in a program's output fails the test that ran it.
static void ExpectNoSanitizerReport(const char* program, const TChildProcess& p) {
    const std::string out = p.Output();
    for (const char* mark : {"Sanitizer", "runtime error:"})
        if (out.find(mark) != std::string::npos) {
            ADD_FAILURE() << program << " reported:\n" << out;
            return;
        }
}

TEcrRig::~TEcrRig() {
    if (Server && Server->Running()) {
        Server->Signal(SIGTERM);
        const auto code = Server->WaitExit(StopBound);
        EXPECT_EQ(code, std::optional<int>(0)) << "the server's exit on SIGTERM\n" << Server->Output();
        ExpectNoSanitizerReport("pellix", *Server);
    }
    Server.reset(); // SIGKILL if it is still there
    if (Simulator && Simulator->Running()) {
        Simulator->Signal(SIGTERM);
        const auto code = Simulator->WaitExit(StopBound);
        EXPECT_EQ(code, std::optional<int>(0)) << "the simulator's exit on SIGTERM\n" << Simulator->Output();
        ExpectNoSanitizerReport("pellix-ecrsim", *Simulator);
    }
    Simulator.reset();
    if (!Dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
}

bool TEcrRig::Start() {
    if (Config.DataDir.empty()) {
        Dir = MakeTempDir("pellix-e2e-ecr");
    } else {
        std::error_code ec;
        std::filesystem::create_directories(Config.DataDir, ec);
        Dir = ec ? std::string() : Config.DataDir;
    }
    if (Dir.empty()) {
        Why = "no temporary directory";
        return false;
    }
    std::vector<std::string> argv{ProgramPath("pellix-ecrsim")};
    for (const auto& [n, serial] : Config.Ecrs) {
        argv.push_back("--ecr");
        argv.push_back(std::to_string(n) + ":" + serial);
    }
    if (Config.SimTrace || std::getenv("PELLIX_E2E_SIM_TRACE")) {
        argv.push_back("--trace");
        argv.push_back(SimTraceFile());
    }
    argv.push_back("--baud");
    argv.push_back(std::to_string(Config.Baud));
    if (Config.Pace)
        argv.push_back("--pace");
    if (Config.SimLink) {
        argv.push_back("--link");
        argv.push_back(Dir + "/line");
    }
    Simulator = std::make_unique<TChildProcess>(argv);
    const auto first = Simulator->WaitForLine([](const std::string&) { return true; }, StartBound);
    if (!first || first->rfind("/dev/", 0) != 0) {
        Why = "the simulator printed no device path:\n" + Simulator->Output();
        return false;
    }
    Pty = Config.SimLink ? Dir + "/line" : *first;
    Port = FreeTcpPort();
    if (!WriteSettings())
        return false;
    return StartServer();
}

bool TEcrRig::WriteSettings() {
    TServerSettings s;
    ResetToDefaults(s);
    s.IPPort = static_cast<std::uint16_t>(Port);
    s.NextDocNo = Config.NextDocNo;
    s.ComSpeed = static_cast<std::uint16_t>(Config.Baud);
    for (const auto& [set, password] : Config.SetPasswords)
        if (set >= 1 && set <= static_cast<int>(SetCount))
            s.SetPasswords[static_cast<std::size_t>(set)] = password;
    TOptionsFile ini(Dir + "/pellix.INI");
    ini.WriteInt("LanguageID", Config.LanguageId);
    // Tests in parallel never meet on the default web port.
    ini.WriteString("WebListen", Config.WebPort != 0 ? "127.0.0.1:" + std::to_string(Config.WebPort) : "off");
    StorePortName(ini, s.ComPort, Pty);
    for (const auto& [key, value] : Config.Options)
        ini.WriteString(key, value);
    TCodeStru store(Dir + "/pellix.STG", s);
    if (!store.IsOpen() || !store.Save()) {
        Why = "cannot write the settings store in " + Dir;
        return false;
    }
    return true;
}

bool TEcrRig::StartServer() {
    const std::size_t before = CountInLog(" started on " + Pty + ".");
    Server = std::make_unique<TChildProcess>(
        std::vector<std::string>{ProgramPath("pellix"), "--headless", "--data-dir", Dir}, Config.ServerEnv);
    if (!WaitLog(" started on " + Pty + ".", StartBound, before + 1)) {
        Why = "the server did not start:\n" + Server->Output() + "\nlog:\n" + Log();
        return false;
    }
    return true;
}

std::optional<int> TEcrRig::StopServer(int sig) {
    if (!Server)
        return std::nullopt;
    Server->Signal(sig);
    const auto code = Server->WaitExit(StopBound);
    if (code)
        ExpectNoSanitizerReport("pellix", *Server);
    return code;
}

bool TEcrRig::ServerRunning() { return Server && Server->Running(); }

void TEcrRig::SendOnlines(int ecr, int n, const std::string& tag, std::chrono::milliseconds timeout) {
    const std::size_t mark = EventMark();
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(Sim("online " + std::to_string(ecr) + " 0 R0;" + tag + std::to_string(i) + ";"));
    ASSERT_EQ(WaitEventCount("online", ecr, "", mark, static_cast<std::size_t>(n), timeout),
              static_cast<std::size_t>(n))
        << Diagnostics();
}

bool TEcrRig::Sim(const std::string& command) {
    if (!Simulator)
        return false;
    // "wait-event" for a kind that never happens, with no time to wait,
    // prints a line of its own once every command before it has run.
    const std::string marker = "sync" + std::to_string(++SyncCount);
    const std::size_t before = Simulator->Lines().size();
    if (!Simulator->WriteLine(command) || !Simulator->WriteLine("wait-event " + marker + " 0 0"))
        return false;
    const std::string done = "! timeout wait-event " + marker + " 0";
    if (!Simulator->WaitForLine([&](const std::string& l) { return l == done; }, 10s)) {
        ADD_FAILURE() << "the simulator did not take: " << command << "\n" << Simulator->Output();
        return false;
    }
    const std::vector<std::string> lines = Simulator->Lines();
    for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].rfind("pellix-ecrsim: ", 0) == 0) {
            ADD_FAILURE() << "the simulator refused: " << command << "\n" << lines[i];
            return false;
        }
    return true;
}

std::vector<TSimEventLine> TEcrRig::Events(std::size_t from) const {
    std::vector<TSimEventLine> out;
    if (!Simulator)
        return out;
    const std::vector<std::string> lines = Simulator->Lines();
    std::size_t index = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) { // line 0 is the device path
        TSimEventLine ev;
        if (!ParseEventLine(lines[i], ev))
            continue;
        if (index++ >= from)
            out.push_back(std::move(ev));
    }
    return out;
}

std::size_t TEcrRig::EventMark() const { return Events().size(); }

std::optional<TSimEventLine> TEcrRig::WaitEvent(const std::string& kind, int ecr,
                                                const std::function<bool(const std::string&)>& pred, std::size_t from,
                                                std::chrono::milliseconds timeout, std::size_t* index) const {
    std::optional<TSimEventLine> found;
    WaitUntil(
        [&] {
            const std::vector<TSimEventLine> all = Events(from);
            for (std::size_t i = 0; i < all.size(); ++i) {
                const TSimEventLine& ev = all[i];
                if (ev.Kind == kind && (ecr == 0 || ev.Ecr == ecr) && (!pred || pred(ev.Text))) {
                    found = ev;
                    if (index)
                        *index = from + i;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<TSimEventLine> TEcrRig::WaitEventText(const std::string& kind, int ecr, const std::string& text,
                                                    std::size_t from, std::chrono::milliseconds timeout,
                                                    std::size_t* index) const {
    return WaitEvent(
        kind, ecr, [&](const std::string& t) { return t == text; }, from, timeout, index);
}

std::size_t TEcrRig::WaitEventCount(const std::string& kind, int ecr, const std::string& text, std::size_t from,
                                    std::size_t n, std::chrono::milliseconds timeout) const {
    std::size_t seen = 0;
    WaitUntil(
        [&] {
            seen = 0;
            for (const TSimEventLine& ev : EventsOf(kind, ecr, from))
                seen += text.empty() || ev.Text == text;
            return seen >= n;
        },
        timeout);
    return seen;
}

std::vector<TSimEventLine> TEcrRig::EventsOf(const std::string& kind, int ecr, std::size_t from) const {
    std::vector<TSimEventLine> out;
    for (TSimEventLine& ev : Events(from))
        if (ev.Kind == kind && (ecr == 0 || ev.Ecr == ecr))
            out.push_back(std::move(ev));
    return out;
}

std::optional<TSimEventLine> TEcrRig::LastEventBefore(const std::string& kind, int ecr, std::size_t before) const {
    std::optional<TSimEventLine> found;
    const std::vector<TSimEventLine> all = Events();
    for (std::size_t i = 0; i < all.size() && i < before; ++i)
        if (all[i].Kind == kind && (ecr == 0 || all[i].Ecr == ecr))
            found = all[i];
    return found;
}

std::string TEcrRig::SimOutput() const { return Simulator ? Simulator->Output() : ""; }

std::string TEcrRig::Log() const { return Dir.empty() ? "" : ReadFile(Dir + "/pellix.log"); }

std::size_t TEcrRig::CountInLog(const std::string& text) const { return CountIn(Log(), text); }

bool TEcrRig::WaitLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) const {
    return WaitUntil([&] { return CountInLog(text) >= count; }, timeout);
}

std::string TEcrRig::ServerOutput() const { return Server ? Server->Output() : ""; }

bool TEcrRig::ReadSavedSettings(TServerSettings& into) const {
    const std::string copyDir = Dir + "/saved-copy";
    std::error_code ec;
    std::filesystem::create_directories(copyDir, ec);
    const std::string store = copyDir + "/pellix.STG";
    std::filesystem::remove(store, ec);
    std::filesystem::remove(TCodeStru::BackupNameFor(store), ec);
    if (!CopyFile(Dir + "/pellix.STG", store))
        return false;
    CopyFile(TCodeStru::BackupNameFor(Dir + "/pellix.STG"), TCodeStru::BackupNameFor(store));
    ResetToDefaults(into);
    into.NextDocNo = -1; // a record that was not read shows as such
    TCodeStru copy(store, into);
    if (!copy.IsOpen())
        return false;
    copy.Load();
    return into.NextDocNo != -1;
}

std::unique_ptr<client::TPellixClient> TEcrRig::Connect() const {
    auto c = std::make_unique<client::TPellixClient>();
    if (!c->Connect("127.0.0.1", static_cast<std::uint16_t>(Port), 10s))
        return nullptr;
    return c;
}

std::unique_ptr<client::TPellixClient> TEcrRig::ConnectHolding(const std::vector<TTake>& takes,
                                                               std::vector<client::TReceivedMsg>* early) {
    auto c = Connect();
    if (!c) {
        Why = "cannot connect to the server on port " + std::to_string(Port);
        return nullptr;
    }
    for (const TTake& t : takes) {
        auto answer = Ask(*c, t.Set, 1, t.Ecr, "", 15s);
        while (early != nullptr && answer &&
               !(answer->SetNo == t.Set && answer->OpCode == 1 && answer->EcrNo == t.Ecr)) {
            early->push_back(*answer);
            answer = NextMsg(*c, 15s);
        }
        const std::string got = Show(answer);
        const std::string want = MsgLine(t.Set, 1, t.Ecr, rcDone, "");
        if (got != want) {
            Why = "take of set " + std::to_string(t.Set) + " of ECR " + std::to_string(t.Ecr) + ": answered " + got +
                  ", expected " + want + "\n" + Diagnostics();
            return nullptr;
        }
    }
    return c;
}

std::string TEcrRig::Diagnostics() const {
    std::string trace;
    if (Config.SimTrace || std::getenv("PELLIX_E2E_SIM_TRACE"))
        trace = "--- simulator's frames ---\n" + ReadFile(SimTraceFile());
    return "--- simulator ---\n" + SimOutput() + trace + "--- server log ---\n" + Log() + "--- server output ---\n" +
           ServerOutput();
}

const std::vector<TLinePace>& LinePaces() {
    static const std::vector<TLinePace> paces{{4800, false}, {9600, true}, {38400, true}};
    return paces;
}

std::string LinePaceName(const TLinePace& p) { return std::to_string(p.Baud) + (p.Pace ? "Paced" : "Unpaced"); }

TEcrRigConfig PacedConfig(const TLinePace& p) {
    TEcrRigConfig config;
    config.Baud = p.Baud;
    config.Pace = p.Pace;
    return config;
}

// ---------------------------------------------------------------------------

std::string MsgLine(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, std::uint8_t resCode,
                    const std::string& payload) {
    std::ostringstream s;
    s << "set " << int(setNo) << " op " << int(opCode) << " ecr " << int(ecrNo) << " res " << int(resCode) << " \""
      << client::EscapeText(payload) << "\"";
    return s.str();
}

std::string SerialSeq(const std::string& relayPayload) {
    return GetField(relayPayload, 1) + ";" + GetField(relayPayload, 2) + ";";
}

std::string MsgLine(const TClientMsg& m) { return MsgLine(m.SetNo, m.OpCode, m.EcrNo, m.ResCode, m.Payload); }

std::optional<client::TReceivedMsg> NextMsg(client::TPellixClient& c, std::chrono::milliseconds timeout) {
    auto got = c.WaitFor(1, timeout);
    if (got.empty())
        return std::nullopt;
    return got.front();
}

std::optional<client::TReceivedMsg> WaitMsg(client::TPellixClient& c,
                                            const std::function<bool(const TClientMsg&)>& pred,
                                            std::chrono::milliseconds timeout) {
    return c.WaitFor(pred, timeout);
}

std::optional<client::TReceivedMsg> Ask(client::TPellixClient& c, std::uint8_t setNo, std::uint8_t opCode,
                                        std::uint8_t ecrNo, const std::string& payload,
                                        std::chrono::milliseconds timeout) {
    if (!c.Send(setNo, opCode, ecrNo, payload))
        return std::nullopt;
    return NextMsg(c, timeout);
}

std::string Show(const std::optional<client::TReceivedMsg>& m) { return m ? MsgLine(*m) : "(nothing)"; }

} // namespace pellix::test
