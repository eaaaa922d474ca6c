// The MQTT publisher's settings as the options file keeps them (keys in
// mqtt/mqtt_settings.h), with the defaults that follow from the host and the
// data directory.
#pragma once

#include "app/options_file.h"
#include "app/program_paths.h"
#include "mqtt/mqtt_settings.h"

#include <string>

namespace pellix {

// The settings in the options file. A value that is not valid leaves the
// publisher off and says why in problem (the server logs it and goes on
// serving its line).
TMqttSettings ReadMqttSettings(const TOptionsFile& options, const TProgramPaths& paths, std::string& problem);

// This machine's host name (for the default topic and client id).
std::string MqttHostName();

// The acknowledged mark's file: <data dir>/<name>-mqtt.ack.
std::string MqttMarkFile(const TProgramPaths& paths);

} // namespace pellix
