#include "support/mqtt_broker.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

namespace pellix::test {

TTestBroker::TTestBroker(std::string dir, std::string extra, int port)
    : Dir(std::move(dir)), Extra(std::move(extra)), Port_(port ? port : FreeTcpPort()) {
    Config = Dir + "/mosquitto-" + std::to_string(Port_) + ".conf";
    std::ofstream conf(Config);
    conf << "listener " << Port_ << " 127.0.0.1\n"
         << "log_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << Extra << "\n";
    // Started by root, the broker would change to its own system user, which
    // may not read this directory.
    if (geteuid() == 0)
        conf << "user root\n";
    if (Extra.find("persistence") == std::string::npos)
        conf << "persistence false\n";
    if (Extra.find("password_file") == std::string::npos)
        conf << "allow_anonymous true\n";
}

TTestBroker::~TTestBroker() { Kill(); }

bool TTestBroker::Start() {
    Process = std::make_unique<TChildProcess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", Config});
    const bool up = Process
                        ->WaitForLine(
                            [](const std::string& l) {
                                return l.find(" running") != std::string::npos || l.find("rror") != std::string::npos;
                            },
                            std::chrono::seconds(20))
                        .has_value() &&
                    Process->Output().find(" running") != std::string::npos;
    if (!up) {
        LastOutput = Process->Output();
        Process.reset();
        return false;
    }
    return true;
}

void TTestBroker::Stop() {
    if (!Process)
        return;
    Process->Signal(SIGTERM);
    if (!Process->WaitExit(std::chrono::seconds(10)))
        Process->Signal(SIGKILL);
    Process->WaitExit(std::chrono::seconds(10));
    LastOutput = Process->Output();
    Process.reset();
}

void TTestBroker::Kill() {
    if (!Process)
        return;
    Process->Signal(SIGKILL);
    Process->WaitExit(std::chrono::seconds(10));
    LastOutput = Process->Output();
    Process.reset();
}

std::string TTestBroker::Output() const { return Process ? Process->Output() : LastOutput; }

namespace {
std::vector<std::string> SubscriberArgs(int port, const std::string& topic, const std::string& clientId) {
    // Line-buffered: its debug lines (the SUBACK) are not flushed otherwise.
    std::vector<std::string> args{"/usr/bin/stdbuf",
                                  "-oL",
                                  "/usr/bin/mosquitto_sub",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port),
                                  "-q",
                                  "1",
                                  "-v",
                                  "-d",
                                  "-t",
                                  topic};
    if (!clientId.empty()) {
        args.insert(args.end(), {"-c", "-i", clientId});
    }
    return args;
}

bool IsDebugLine(const std::string& line) { return line.rfind("Client ", 0) == 0 || line.rfind("Subscribed ", 0) == 0; }
} // namespace

TTestSubscriber::TTestSubscriber(int port, const std::string& topic, const std::string& clientId)
    : Process(SubscriberArgs(port, topic, clientId)) {}

bool TTestSubscriber::Subscribed(std::chrono::milliseconds timeout) {
    const bool ok =
        Process
            .WaitForLine([](const std::string& l) { return l.find("received SUBACK") != std::string::npos; }, timeout)
            .has_value();
    return ok;
}

std::vector<TMqttMessage> TTestSubscriber::Messages() const {
    std::vector<TMqttMessage> out;
    for (const std::string& line : Process.Lines()) {
        if (IsDebugLine(line))
            continue;
        const auto space = line.find(' ');
        if (space == std::string::npos)
            out.push_back({line, ""});
        else
            out.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return out;
}

bool TTestSubscriber::WaitFor(const std::function<bool(const std::vector<TMqttMessage>&)>& pred,
                              std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return pred(Messages()); }, timeout);
}

void TTestSubscriber::Stop() {
    Process.Signal(SIGTERM);
    Process.WaitExit(std::chrono::seconds(10));
}

std::optional<long long> JsonNumber(const std::string& json, const std::string& field) {
    const std::string key = "\"" + field + "\":";
    const auto at = json.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const char* begin = json.c_str() + at + key.size();
    const long long n = std::strtoll(begin, &end, 10);
    if (end == begin)
        return std::nullopt;
    return n;
}

bool MakeTestCertificates(const std::string& dir, const std::string& name) {
    const std::string p = dir + "/" + name;
    const std::string quiet = " >/dev/null 2>&1";
    const std::string cmds[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + "-ca -keyout " + p + "-ca.key -out " +
            p + "-ca.pem" + quiet,
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + p + "-server.key -out " + p +
            "-server.csr" + quiet,
        "printf 'subjectAltName=IP:127.0.0.1\\n' > " + p + "-ext.cnf",
        "openssl x509 -req -in " + p + "-server.csr -CA " + p + "-ca.pem -CAkey " + p +
            "-ca.key -CAcreateserial -days 2 -out " + p + "-server.pem -extfile " + p + "-ext.cnf" + quiet,
    };
    for (const std::string& c : cmds)
        if (std::system(c.c_str()) != 0)
            return false;
    return true;
}

std::vector<std::string> Payloads(const std::vector<TMqttMessage>& messages, const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.Topic == topic)
            out.push_back(m.Payload);
    return out;
}

} // namespace pellix::test
