#include "app/mqtt_options.h"

#include <QString>
#include <QSysInfo>

namespace pellix {

std::string MqttHostName() {
    const std::string name = QSysInfo::machineHostName().toStdString();
    return name.empty() ? "localhost" : name;
}

std::string MqttMarkFile(const TProgramPaths& paths) { return paths.With("-mqtt.ack"); }

TMqttSettings ReadMqttSettings(const TOptionsFile& options, const TProgramPaths& paths, std::string& problem) {
    TMqttSettings s;
    problem.clear();
    const std::string broker = options.ReadString(MqttBrokerKey).value_or("");
    if (broker.empty() || broker == "off")
        return s;
    std::string why;
    const auto parsed = ParseMqttBroker(broker, why);
    if (!parsed) {
        problem = "the MQTT broker '" + broker + "' (" + std::string(MqttBrokerKey) + " in " + options.FileName() +
                  ") is not valid: " + why + "; nothing is published until it is mended";
        return s;
    }
    s.Broker = *parsed;
    const std::string topic = options.ReadString(MqttTopicKey).value_or("");
    if (topic.empty()) {
        s.Topic = DefaultMqttTopic(MqttHostName(), paths.Dir);
    } else if (const auto checked = CheckMqttTopic(topic, why)) {
        s.Topic = *checked;
    } else {
        problem = "the MQTT topic '" + topic + "' (" + std::string(MqttTopicKey) + " in " + options.FileName() +
                  ") is not valid: " + why + "; nothing is published until it is mended";
        return s;
    }
    s.User = options.ReadString(MqttUserKey).value_or("");
    s.Password = options.ReadString(MqttPasswordKey).value_or("");
    s.CaFile = options.ReadString(MqttTlsCaFileKey).value_or("");
    s.ClientId = options.ReadString(MqttClientIdKey).value_or("");
    if (s.ClientId.empty())
        s.ClientId = DefaultMqttClientId(MqttHostName(), paths.Dir);
    s.Enabled = true;
    return s;
}

} // namespace pellix
