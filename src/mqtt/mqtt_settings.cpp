#include "mqtt/mqtt_settings.h"

#include <algorithm>
#include <cctype>

namespace pellix {

namespace {
std::optional<int> PortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const int n = std::stoi(text);
    if (n < 1 || n > 65535)
        return std::nullopt;
    return n;
}

bool PlainHostName(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// The last path part of dir ("/var/lib/pellix/" -> "pellix").
std::string LastPart(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const auto slash = dir.find_last_of('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

std::string Tame(const std::string& text) {
    std::string out;
    for (const unsigned char c : text)
        out += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '_';
    return out.empty() ? "_" : out;
}
} // namespace

std::optional<TMqttBroker> ParseMqttBroker(const std::string& text, std::string& why) {
    TMqttBroker broker;
    if (text.empty()) {
        why = "no broker given";
        return std::nullopt;
    }
    std::string portText;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close == 1) {
            why = "an IPv6 address in [ ] lacks its \"]\"";
            return std::nullopt;
        }
        broker.Host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                why = "after \"]\" only \":PORT\" may follow";
                return std::nullopt;
            }
            portText = text.substr(close + 2);
            if (portText.empty()) {
                why = "the port after \":\" is missing";
                return std::nullopt;
            }
        }
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        broker.Host = text; // a bare IPv6 address
    } else {
        const auto colon = text.find(':');
        broker.Host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            if (portText.empty()) {
                why = "the port after \":\" is missing";
                return std::nullopt;
            }
        }
        if (!PlainHostName(broker.Host)) {
            why = "\"" + broker.Host + "\" is no host name or address";
            return std::nullopt;
        }
    }
    if (broker.Host.find_first_of(" \t/[]") != std::string::npos || broker.Host.empty()) {
        why = "\"" + broker.Host + "\" is no host name or address";
        return std::nullopt;
    }
    if (!portText.empty()) {
        const auto port = PortNumber(portText);
        if (!port) {
            why = "the port \"" + portText + "\" is no number 1..65535";
            return std::nullopt;
        }
        broker.Port = *port;
    }
    return broker;
}

std::string MqttBrokerText(const TMqttBroker& broker, bool tls) {
    const int port = broker.Port ? broker.Port : (tls ? MqttTlsPort : MqttPlainPort);
    const bool v6 = broker.Host.find(':') != std::string::npos;
    return (v6 ? "[" + broker.Host + "]" : broker.Host) + ":" + std::to_string(port);
}

std::optional<std::string> CheckMqttTopic(const std::string& text, std::string& why) {
    std::string topic = text;
    while (topic.size() > 1 && topic.back() == '/')
        topic.pop_back();
    if (topic.empty() || topic == "/") {
        why = "the topic prefix is empty";
        return std::nullopt;
    }
    if (topic.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
        why = "a topic prefix holds no \"+\" or \"#\"";
        return std::nullopt;
    }
    if (topic.size() > 1000) {
        why = "the topic prefix is longer than 1000 characters";
        return std::nullopt;
    }
    return topic;
}

std::string DefaultMqttTopic(const std::string& hostName, const std::string& dataDir) {
    return "pellix/" + Tame(hostName) + "/" + Tame(LastPart(dataDir));
}

std::string DefaultMqttClientId(const std::string& hostName, const std::string& dataDir) {
    return "pellix-" + Tame(hostName) + "-" + Tame(LastPart(dataDir));
}

std::string MqttEventTopic(const std::string& prefix, const TJournalRecord& record) {
    if (record.Ecr)
        return prefix + "/ecr/" + std::to_string(*record.Ecr) + "/event";
    return prefix + "/event";
}

} // namespace pellix
