// The MQTT publisher in the running server: its settings from the options
// file, the state topics' JSON from the controller, and what the user is told.
#pragma once

#include "app/program_paths.h"
#include "mqtt/mqtt_publisher.h"

#include <memory>
#include <string>

namespace pellix {

class TJournalFeed;
class TServerController;

// The line's state for PREFIX/line and each served ECR's for
// PREFIX/ecr/N/state, as JSON.
TMqttStateSnapshot MqttStateOf(const TServerController& controller);

// Makes and starts the publisher when the options file turns MQTT on; null
// when it is off. A setting that is not valid, or a broker that cannot be
// reached at the first attempt, is said through report (the log and standard
// error); the server serves its line regardless.
std::unique_ptr<TMqttPublisher> StartMqttPublisher(const TProgramPaths& paths, const std::string& journalFile,
                                                   TJournalFeed& feed, const TServerController& controller,
                                                   const std::function<void(const std::string&)>& report);

} // namespace pellix
