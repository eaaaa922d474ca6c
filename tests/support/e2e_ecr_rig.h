// The real programs on one simulated line, for end-to-end tests of what the
// server does with ECR messages: `pellix-ecrsim` plays the ECRs on a
// pseudo-terminal, `pellix --headless` polls them from its own data
// directory, and test clients talk to it over loopback TCP with the client
// library of `pellix-client`.
//
// Everything the simulator prints after its device path is an event line
// ("+SECONDS KIND N [TEXT]"); the rig parses those lines so that a test can
// wait for "the ECR received this answer" as it waits for a client message.
#pragma once

#include "base/settings_record.h"
#include "client/pellix_client.h"
#include "support/e2e_process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellix::test {

// One event as the simulator printed it; Text unescaped.
struct TSimEventLine {
    double Time = 0;
    std::string Kind;
    int Ecr = 0;
    std::string Text;
    std::string Line; // the printed line as it was
};

struct TEcrRigConfig {
    std::vector<std::pair<int, std::string>> Ecrs{{7, "123"}}; // ECR number, serial number
    std::map<int, std::string> SetPasswords;                   // set number -> password
    std::int32_t NextDocNo = 1;
    int LanguageId = 1;    // code table
    bool SimTrace = false; // the simulator writes every frame to SimTraceFile()
    // The server's port is a link that the simulator keeps pointing at its
    // device (DataDir()/line), as a /dev/serial/by-id name is.
    bool SimLink = false;
    // The line's speed (the server's setting and the simulator's --baud), and
    // whether the simulator sends and takes bytes at that speed (--pace).
    std::uint32_t Baud = 4800;
    bool Pace = false;
    // Keys of the options file's section "Options" written beside the line's.
    std::vector<std::pair<std::string, std::string>> Options;
    // The web listener's port on 127.0.0.1; 0: the listener is off.
    int WebPort = 0;
    // "NAME=VALUE" entries added to the server's environment (LC_ALL=...).
    std::vector<std::string> ServerEnv;
    // The data directory (created when missing, removed at the end, e.g. on
    // a small file system of the test's own); empty: a fresh temporary one.
    std::string DataDir;
};

// The line speeds the end-to-end line tests run at: unpaced at the default
// speed, and paced at 9600 and 38400 baud, so that the select window and the
// byte gaps meet a peer that sends at line speed.
struct TLinePace {
    std::uint32_t Baud;
    bool Pace;
};
const std::vector<TLinePace>& LinePaces();
std::string LinePaceName(const TLinePace& p);
// A rig's configuration at that speed and pacing.
TEcrRigConfig PacedConfig(const TLinePace& p);

class TEcrRig {
public:
    explicit TEcrRig(TEcrRigConfig config = {});
    // Stops the server (SIGTERM, then SIGKILL) and the simulator, removes the
    // data directory.
    ~TEcrRig();
    TEcrRig(const TEcrRig&) = delete;
    TEcrRig& operator=(const TEcrRig&) = delete;

    // Starts the simulator, writes the settings store and the options file
    // for its line, starts the server and waits for its "started on" line.
    // false with the reason in Failure().
    bool Start();
    // The server alone, on the data directory as it is now (after a stop).
    bool StartServer();
    // SIGTERM (or another signal) and the exit status within a generous bound.
    std::optional<int> StopServer(int sig = 15);
    bool ServerRunning();
    const std::string& Failure() const { return Why; }

    // --- simulator -------------------------------------------------------
    // One command line for the simulator's standard input ("online 7 0 X;"),
    // and a wait until the simulator has carried it out (a marker command
    // behind it has printed its line). false when the marker did not come or
    // the simulator refused the command.
    bool Sim(const std::string& command);
    // Number of events printed so far: a mark for waits "from now on".
    std::size_t EventMark() const;
    std::vector<TSimEventLine> Events(std::size_t from = 0) const;
    // The first event with index >= from of that kind (and ECR, 0: any) whose
    // text satisfies pred (absent: any text); *index gets its index.
    std::optional<TSimEventLine> WaitEvent(const std::string& kind, int ecr,
                                           const std::function<bool(const std::string&)>& pred, std::size_t from,
                                           std::chrono::milliseconds timeout, std::size_t* index = nullptr) const;
    // The same with an exact text.
    std::optional<TSimEventLine> WaitEventText(const std::string& kind, int ecr, const std::string& text,
                                               std::size_t from, std::chrono::milliseconds timeout,
                                               std::size_t* index = nullptr) const;
    // Waits until at least n events of kind (and ECR) with text text (empty:
    // any) have come from index from on; the number seen then.
    std::size_t WaitEventCount(const std::string& kind, int ecr, const std::string& text, std::size_t from,
                               std::size_t n, std::chrono::milliseconds timeout) const;
    // Queues n online messages "R0;TAGi;" (i from 0) of ECR ecr and waits
    // until the ECR sent them all; a test failure when it did not.
    void SendOnlines(int ecr, int n, const std::string& tag, std::chrono::milliseconds timeout);
    // Events of kind (and ECR) from index on.
    std::vector<TSimEventLine> EventsOf(const std::string& kind, int ecr, std::size_t from = 0) const;
    // The last event of kind (and ECR) with an index below `before`: e.g. the
    // online message that an answer went to.
    std::optional<TSimEventLine> LastEventBefore(const std::string& kind, int ecr, std::size_t before) const;
    std::string SimOutput() const;

    // --- server ----------------------------------------------------------
    std::string Log() const;
    std::size_t CountInLog(const std::string& text) const;
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t count = 1) const;
    std::string ServerOutput() const;
    // The settings record as the server last saved it (read from a copy of the
    // store, so it works while the server holds the file).
    bool ReadSavedSettings(TServerSettings& into) const;
    // A new client connected to the server; nullptr when it fails.
    std::unique_ptr<client::TPellixClient> Connect() const;
    // A set to take: set number and ECR number (no password).
    struct TTake {
        std::uint8_t Set;
        std::uint8_t Ecr;
    };
    // The opening of most tests: a new client that has taken these sets in
    // turn, each take answered with result 0. nullptr with the reason in
    // Failure() when the connection or a take fails. With early given, the
    // messages that come before a take's answer (relays of an ECR taken
    // already, whose messages were queued) are kept there; without it, the
    // next message must be the answer.
    std::unique_ptr<client::TPellixClient> ConnectHolding(const std::vector<TTake>& takes,
                                                          std::vector<client::TReceivedMsg>* early = nullptr);

    // Everything a failing test wants to see: the simulator's events and the
    // server's log.
    std::string Diagnostics() const;

    // The simulator's frame trace ("+12.345678 PC>  FF FF 11 11 30 37   select 07"
    // per line), when asked for in the configuration.
    std::string SimTraceFile() const { return Dir + "/ecrsim-trace.txt"; }
    const std::string& DataDir() const { return Dir; }
    const std::string& LinePath() const { return Pty; }
    int TcpPort() const { return Port; }
    int WebPort() const { return Config.WebPort; }

private:
    bool WriteSettings();
    TEcrRigConfig Config;
    std::string Dir, Pty, Why;
    int SyncCount = 0;
    int Port = 0;
    std::unique_ptr<TChildProcess> Simulator;
    std::unique_ptr<TChildProcess> Server;
};

// --- client helpers ----------------------------------------------------------

// "set 3 op 160 ecr 7 res 0 \"abc;\"": one comparable line per message.
std::string MsgLine(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, std::uint8_t resCode,
                    const std::string& payload);
std::string MsgLine(const TClientMsg& m);

// "SERIAL;SEQ;" of a relayed online message: what tells one message from another.
std::string SerialSeq(const std::string& relayPayload);

// The next message of the client, whatever it is; nullopt after timeout.
std::optional<client::TReceivedMsg> NextMsg(client::TPellixClient& c, std::chrono::milliseconds timeout);
// The next message for which pred holds; messages before it are dropped.
std::optional<client::TReceivedMsg> WaitMsg(client::TPellixClient& c,
                                            const std::function<bool(const TClientMsg&)>& pred,
                                            std::chrono::milliseconds timeout);
// Sends a request and returns the next message (its answer, where nothing
// else can come in between).
std::optional<client::TReceivedMsg> Ask(client::TPellixClient& c, std::uint8_t setNo, std::uint8_t opCode,
                                        std::uint8_t ecrNo, const std::string& payload,
                                        std::chrono::milliseconds timeout);
// MsgLine of the message, or "(nothing)".
std::string Show(const std::optional<client::TReceivedMsg>& m);

} // namespace pellix::test
