// `pellix [--data-dir DIR] status [--json]`: asks the server that runs on the
// data directory for its state over the stop request's owner-only channel
// and prints it. The server answers from its main thread out of copies and
// counters: the line and the clients are not disturbed.
#pragma once

#include "app/program_paths.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace pellix {

class TServerController;

// The server's side: its state as one JSON object (compact). traceState: the
// line trace's own description ("off", "on: all ECRs" ...); webState: the web
// listener's ("listening on http://127.0.0.1:4990/", "off", "not listening: why");
// mqttState: the MQTT publisher's ("connected to HOST:PORT", "not connected:
// REASON"; empty: MQTT is off).
std::string ServerStatusJson(const TServerController& controller, const std::string& dataDir,
                             const std::string& traceState, const std::string& webState,
                             const std::string& mqttState = "");

// The same state as text, one fact a line (what `pellix status` prints);
// empty when json is no status object.
std::string StatusText(const std::string& json);

// args: the words after "status". Exit status: 0 shown, 2 wrong usage,
// 5 no server runs on the data directory, 4 the channel failed.
int RunStatusCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                     std::ostream& err);

extern const char* const StatusHelpText;

} // namespace pellix
