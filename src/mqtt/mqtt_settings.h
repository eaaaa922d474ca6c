// The settings of the MQTT publisher and the few rules about them that the
// config command, the server and the publisher share: the broker address
// ("HOST[:PORT]", "off"), the default topic prefix and client id, and which
// topic a journal record goes to.
#pragma once

#include "journal/journal_record.h"

#include <optional>
#include <string>

namespace pellix {

// The options file's keys (section "Options", beside the others).
constexpr const char* MqttBrokerKey = "MqttBroker";       // HOST[:PORT]; missing, empty or "off": no MQTT
constexpr const char* MqttTopicKey = "MqttTopic";         // the topic prefix
constexpr const char* MqttUserKey = "MqttUser";           // the user name at the broker
constexpr const char* MqttPasswordKey = "MqttPassword";   // its password (the options file is owner-only)
constexpr const char* MqttTlsCaFileKey = "MqttTlsCaFile"; // TLS with the broker's certificate checked against it
constexpr const char* MqttClientIdKey = "MqttClientId";

constexpr int MqttPlainPort = 1883;
constexpr int MqttTlsPort = 8883;

struct TMqttBroker {
    std::string Host;
    int Port = 0; // 0: the default of the transport (1883, 8883 with TLS)
};

// "HOST", "HOST:PORT", "[V6ADDR]:PORT" or a bare IPv6 address. Nothing (and
// why) when the text is none of them; "off" is for the caller to check.
std::optional<TMqttBroker> ParseMqttBroker(const std::string& text, std::string& why);
// "HOST:PORT" ("[V6]:PORT"), the port the publisher connects to.
std::string MqttBrokerText(const TMqttBroker& broker, bool tls);

struct TMqttSettings {
    bool Enabled = false;
    TMqttBroker Broker;
    std::string Topic; // the prefix, without a trailing "/"
    std::string User;
    std::string Password;
    std::string CaFile; // not empty: TLS
    std::string ClientId;

    int Port() const { return Broker.Port ? Broker.Port : (CaFile.empty() ? MqttPlainPort : MqttTlsPort); }
};

// A topic prefix is not empty, has no wildcard ("+", "#") and no NUL; a
// trailing "/" is taken off. Nothing (and why) otherwise.
std::optional<std::string> CheckMqttTopic(const std::string& text, std::string& why);

// "pellix/HOST/INSTANCE" and "pellix-HOST-INSTANCE": INSTANCE is the data
// directory's name; characters a topic level or a client id should not hold
// become "_".
std::string DefaultMqttTopic(const std::string& hostName, const std::string& dataDir);
std::string DefaultMqttClientId(const std::string& hostName, const std::string& dataDir);

// PREFIX/ecr/N/event for a record of ECR N; PREFIX/event for one of no ECR
// (the line, the journal itself).
std::string MqttEventTopic(const std::string& prefix, const TJournalRecord& record);

} // namespace pellix
