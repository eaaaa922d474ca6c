// Scripts of pellix-client: one command per line, run over one connection.
//
//   send [--spare N] SET OP ECR [PAYLOAD]   one request; PAYLOAD is the rest of
//                                           the line ("#" included, trailing
//                                           blanks dropped); escapes: \xNN for
//                                           a byte, \\ for a backslash
//   wait N [TIMEOUT]                        take N messages, printing each; fails
//                                           unless all N come within TIMEOUT
//   expect FIELD VALUE                      check the last message taken: FIELD is
//                                           set, op, ecr, spare, result (a number)
//                                           or payload (the rest of the line)
//   sleep DURATION                          pause; what arrives waits to be taken
//   listen [DURATION]                       print every message as it arrives, for
//                                           DURATION or until Ctrl-C / the server
//                                           closes
//
// Numbers are decimal or 0x-hexadecimal, 0..255. Durations: "7s", "1.5s",
// "500ms", or a plain number of seconds. Blank lines and lines whose first
// non-blank character is "#" are ignored; after wait, sleep and listen a "#"
// starts a comment.
#pragma once

#include "client/pellix_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pellix::client {

enum class TCmdKind { Send, Wait, Expect, Sleep, Listen };

struct TScriptCmd {
    TCmdKind Kind = TCmdKind::Send;
    int Line = 0;
    // Send
    std::uint8_t SetNo = 0, OpCode = 0, EcrNo = 0, Spare = 0;
    std::string Payload;
    // Wait
    std::size_t Count = 0;
    // Wait (time-out; none = the run's default), Sleep, Listen (none = no end)
    std::optional<std::chrono::milliseconds> Duration;
    // Expect: Field is "set", "op", "ecr", "spare", "result" (Value) or "payload" (Text)
    std::string Field;
    int Value = 0;
    std::string Text;
};

// "7s", "1.5s", "500ms", "2" (seconds).
bool ParseDuration(const std::string& text, std::chrono::milliseconds& out);
// 0..255, decimal or 0x-hexadecimal.
bool ParseByte(const std::string& text, std::uint8_t& out);

// One line; cmd stays empty for a blank or comment line. False with error on a bad line.
bool ParseScriptLine(const std::string& line, std::optional<TScriptCmd>& cmd, std::string& error);
// Every line of in; error is "line N: ...".
bool ParseScript(std::istream& in, std::vector<TScriptCmd>& cmds, std::string& error);

struct TRunOptions {
    bool Raw = false;                            // hex bytes instead of decoded lines
    std::chrono::milliseconds WaitTimeout{7000}; // of a wait without its own
    std::function<bool()> Interrupted;           // Ctrl-C
};

// "> ..." for a request sent, "< ..." for a message received.
std::string FormatSent(const std::string& msg, bool raw);
std::string FormatReceived(const TReceivedMsg& m, bool raw);

// Prints every message as it arrives for duration (none: until interrupted or
// the server closes). 0 when the time ran out or it was interrupted, 1 when
// the server closed.
int Listen(TPellixClient& client, std::optional<std::chrono::milliseconds> duration, std::ostream& out,
           const TRunOptions& opts);

// Runs cmds over client (connected). Received messages go to out, failures
// ("line N: ...") to err. 0 when every command succeeded, else 1 (time-out,
// closed connection, failed expect, interrupted).
int RunScript(const std::vector<TScriptCmd>& cmds, TPellixClient& client, std::ostream& out, std::ostream& err,
              const TRunOptions& opts);

} // namespace pellix::client
