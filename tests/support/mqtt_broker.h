// A real MQTT broker for tests: the system's mosquitto program started on a
// free loopback port with a configuration file of its own (no persistence
// unless asked, no system service), stopped by its process id. And a
// subscriber: mosquitto_sub, whose message lines are collected.
#pragma once

#include "support/e2e_process.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellix::test {

class TTestBroker {
public:
    // dir: where its configuration (and persistence) files go. extra: more
    // lines of its configuration (password_file, certfile ...).
    explicit TTestBroker(std::string dir, std::string extra = "", int port = 0);
    ~TTestBroker();
    TTestBroker(const TTestBroker&) = delete;
    TTestBroker& operator=(const TTestBroker&) = delete;

    // Starts it and waits until it accepts connections (bounded); false when
    // it did not (Output() says why).
    bool Start();
    // SIGTERM and wait; SIGKILL if that did not end it.
    void Stop();
    void Kill();
    bool Running() const { return Process != nullptr; }
    int Port() const { return Port_; }
    std::string Output() const;
    const std::string& ConfigFile() const { return Config; }

private:
    std::string Dir;
    std::string Extra;
    int Port_ = 0;
    std::string Config;
    std::unique_ptr<TChildProcess> Process;
    std::string LastOutput;
};

struct TMqttMessage {
    std::string Topic;
    std::string Payload;
};

// The payloads received on topic, in arrival order.
std::vector<std::string> Payloads(const std::vector<TMqttMessage>& messages, const std::string& topic);

class TTestSubscriber {
public:
    // mosquitto_sub on topic at 127.0.0.1:port, QoS 1. clientId not empty: a
    // persistent session under that id (clean session off).
    TTestSubscriber(int port, const std::string& topic, const std::string& clientId = "");
    // Waits until the broker acknowledged the subscription (bounded).
    bool Subscribed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<TMqttMessage> Messages() const;
    // Waits until pred holds for the messages so far.
    bool WaitFor(const std::function<bool(const std::vector<TMqttMessage>&)>& pred, std::chrono::milliseconds timeout);
    std::string Output() const { return Process.Output(); }
    void Stop();

private:
    TChildProcess Process;
};

// The value of a whole-number field of a one-line JSON object ("seq":12), or
// nothing when it is not there.
std::optional<long long> JsonNumber(const std::string& json, const std::string& field);

// True when openssl made a CA (ca.pem) and a server certificate for
// 127.0.0.1 signed by it (server.pem, server.key) in dir.
bool MakeTestCertificates(const std::string& dir, const std::string& name);

} // namespace pellix::test
