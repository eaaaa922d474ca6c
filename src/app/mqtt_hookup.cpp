#include "app/mqtt_hookup.h"

#include "app/mqtt_options.h"
#include "app/options_file.h"
#include "app/server_controller.h"
#include "app/state_json.h"
#include "base/settings_record.h"
#include "line/line_stats.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace pellix {

namespace {
std::string Compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }
} // namespace

TMqttStateSnapshot MqttStateOf(const TServerController& controller) {
    TMqttStateSnapshot snap;
    const TLineState line = controller.LineStats().Line();
    QJsonObject l;
    l["port"] = QString::fromStdString(controller.PortName());
    l["speed"] = static_cast<int>(controller.Settings().ComSpeed);
    l["state"] = line.Up ? "up" : "down";
    l["sinceMs"] = static_cast<qint64>(line.SinceMs);
    l["since"] = QString::fromStdString(line.SinceMs ? FormatUtcTime(line.SinceMs) : std::string());
    l["reason"] = QString::fromStdString(line.Reason);
    l["running"] = controller.Running();
    snap.Line = Compact(l);

    const TTableSnapshot use = controller.ServedEcrs();
    for (int n = 1; n <= MaxEcrNo; ++n) {
        if (use.Ecrs[n].Users == 0)
            continue;
        const TEcrState& st = controller.Settings().EcrState[n];
        const TEcrLineCounts c = controller.LineStats().Ecr(n);
        const std::uint8_t mode = st.Mode.load();
        QJsonObject e;
        e["ecr"] = n;
        e["serial"] = static_cast<int>(st.SerialNo.load());
        e["mode"] = EcrModeName(mode);
        e["counters"] = EcrCountersJson(c);
        snap.Ecrs[n] = Compact(e);
    }
    return snap;
}

std::unique_ptr<TMqttPublisher> StartMqttPublisher(const TProgramPaths& paths, const std::string& journalFile,
                                                   TJournalFeed& feed, const TServerController& controller,
                                                   const std::function<void(const std::string&)>& report) {
    const TOptionsFile options(paths.With(".INI"));
    std::string problem;
    const TMqttSettings settings = ReadMqttSettings(options, paths, problem);
    if (!problem.empty()) {
        report(problem);
        return nullptr;
    }
    if (!settings.Enabled)
        return nullptr;
    auto publisher = std::make_unique<TMqttPublisher>(settings, journalFile, MqttMarkFile(paths), feed,
                                                      [&controller] { return MqttStateOf(controller); });
    publisher->OnFirstFailure = [report](const std::string& text) {
        report(text + "; the line is served, and the events wait in the journal until the broker takes them");
    };
    if (!publisher->Start())
        report("MQTT: " + publisher->Problem() + "; the line is served, nothing is published");
    return publisher;
}

} // namespace pellix
