#include "app/status_command.h"

#include "app/exit_status.h"
#include "app/self_messenger.h"
#include "app/server_controller.h"
#include "app/state_json.h"
#include "base/code_tables.h"
#include "base/settings_record.h"
#include "line/line_stats.h"
#include "service/accept_policy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <ostream>

namespace pellix {

const char* const StatusHelpText =
    "Usage: pellix [--data-dir DIR] status [--json]\n"
    "\n"
    "Shows the state of the Pellix server that runs on the data directory: its\n"
    "serial port, line speed, TCP port and code table; whether the line is up\n"
    "(or down since when and why) and how often opening it failed; the number of\n"
    "connected clients and the connections refused since the start (from\n"
    "addresses that are not allowed, or over the limit per address); and for\n"
    "every ECR in use its logical number, serial number, mode, the sets held on\n"
    "it (SET:ID) and its line counters: polls, good answers, selects without\n"
    "answer, NAKs received, blocks with a bad CRC, resent blocks and the time of\n"
    "the last good answer; the event journal's last seq, and \"journal failing:\n"
    "REASON\" with the number of events not journaled while it cannot write; and\n"
    "the MQTT publisher's state (\"mqtt: connected to HOST:PORT\", \"mqtt: not\n"
    "connected: REASON\", \"mqtt: off\"). The question goes over the server's\n"
    "owner-only local channel; the line is not disturbed.\n"
    "\n"
    "  --json   print the state as one JSON object\n"
    "\n"
    "Exit status: 0 shown, 2 wrong usage, 4 the server did not answer,\n"
    "5 no Pellix runs on the data directory.\n";

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

std::string Num(const QJsonValue& v) { return std::to_string(v.toInteger()); }
std::string Str(const QJsonValue& v) { return v.toString().toStdString(); }

} // namespace

std::string ServerStatusJson(const TServerController& controller, const std::string& dataDir,
                             const std::string& traceState, const std::string& webState, const std::string& mqttState) {
    QJsonObject root;
    root["dataDir"] = Text(dataDir);
    root["running"] = controller.Running();
    root["port"] = Text(controller.PortName());
    root["speed"] = static_cast<int>(controller.Settings().ComSpeed);
    root["tcpPort"] = static_cast<int>(controller.Settings().IPPort);
    root["codeTable"] = controller.LanguageID();
    root["codeTableName"] = Text(CodeTableName(controller.LanguageID()));
    const TTableSnapshot use = controller.ServedEcrs();
    const TLineState line = controller.LineStats().Line();
    QJsonObject lineJson;
    lineJson["state"] = line.Up ? "up" : "down";
    lineJson["sinceMs"] = static_cast<qint64>(line.SinceMs);
    lineJson["since"] = Text(FormatWallClockMs(line.SinceMs));
    lineJson["reason"] = Text(line.Reason);
    lineJson["failedOpens"] = static_cast<qint64>(line.FailedOpens);
    lineJson["polling"] = use.LineActive;
    root["line"] = lineJson;
    root["clients"] = controller.ClientCount();
    const TAcceptPolicy& policy = controller.AcceptPolicy();
    QJsonObject refused;
    refused["notAllowed"] = static_cast<qint64>(policy.RefusedNotAllowed());
    refused["overLimit"] = static_cast<qint64>(policy.RefusedOverLimit());
    root["refused"] = refused;
    root["allowedClients"] = Text(TAcceptPolicy::AllowListText(policy.AllowedNetworks()));
    root["maxPerAddress"] = policy.MaxPerAddress();
    root["trace"] = Text(traceState);
    root["mqtt"] = Text(mqttState.empty() ? std::string("off") : mqttState);
    const TJournal& journal = controller.Journal();
    QJsonObject journalJson;
    journalJson["file"] = Text(journal.FileName());
    journalJson["lastSeq"] = static_cast<qint64>(journal.LastSeq());
    std::string failure = journal.FailureReason();
    if (failure.empty() && controller.Running() && !journal.IsOpen())
        failure = journal.Fault().empty() ? std::string("the journal is not open") : journal.Fault();
    journalJson["state"] = failure.empty() ? "ok" : "failing";
    if (!failure.empty())
        journalJson["reason"] = Text(failure);
    journalJson["missed"] = static_cast<qint64>(journal.Missed());
    root["journal"] = journalJson;
    root["web"] = Text(webState);

    QJsonArray ecrs;
    int heldSets = 0;
    for (int n = 1; n <= MaxEcrNo; ++n) {
        if (use.Ecrs[n].Users == 0)
            continue;
        const TEcrState& st = controller.Settings().EcrState[n];
        QJsonObject e;
        e["logNo"] = n;
        e["serial"] = static_cast<int>(st.SerialNo.load());
        const std::uint8_t mode = st.Mode.load();
        e["mode"] = EcrModeName(mode);
        std::string sets;
        QJsonArray held;
        for (int s = 1; s <= SetCount; ++s)
            if (const std::uint16_t id = use.Ecrs[n].ClientIDs[s]; id != 0) {
                sets += std::to_string(s) + ":" + std::to_string(id) + ";";
                held.append(QJsonObject{{"set", s}, {"client", id}});
                ++heldSets;
            }
        e["sets"] = Text(sets);
        e["heldSets"] = held;
        e["counters"] = EcrCountersJson(controller.LineStats().Ecr(n));
        ecrs.append(e);
    }
    root["ecrs"] = ecrs;
    root["heldSets"] = heldSets;
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
}

std::string StatusText(const std::string& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    if (!doc.isObject())
        return {};
    const QJsonObject o = doc.object();
    const QJsonObject line = o["line"].toObject();
    std::string out;
    out += "Server:      " + std::string(o["running"].toBool() ? "running" : "STOPPED") + " on " + Str(o["dataDir"]) +
           "\n";
    out += "Port:        " + Str(o["port"]) + "  Speed: " + Num(o["speed"]) + "  TCP port: " + Num(o["tcpPort"]) + "\n";
    out += "Code table:  " + Num(o["codeTable"]) + " " + Str(o["codeTableName"]) + "\n";
    out += "Line:        " + Str(line["state"]);
    if (line["sinceMs"].toInteger() != 0)
        out += " since " + Str(line["since"]);
    if (!Str(line["reason"]).empty())
        out += " (" + Str(line["reason"]) + ")";
    out += ", " + std::string(line["polling"].toBool() ? "polling" : "not polling") + ", " + Num(line["failedOpens"]) +
           " failed opens\n";
    out += "Clients:     " + Num(o["clients"]) + " connected, " + Num(o["heldSets"]) + " sets held\n";
    const QJsonObject refused = o["refused"].toObject();
    out += "Refused:     " + Num(refused["notAllowed"]) + " not allowed (allowed: " + Str(o["allowedClients"]) + "), " +
           Num(refused["overLimit"]) + " over " + Num(o["maxPerAddress"]) + " per address\n";
    out += "Trace:       " + Str(o["trace"]) + "\n";
    const QJsonObject journal = o["journal"].toObject();
    out += "Journal:     ";
    if (Str(journal["state"]) == "failing")
        out +=
            "journal failing: " + Str(journal["reason"]) + " (" + Num(journal["missed"]) + " events not journaled); ";
    out += "last seq " + Num(journal["lastSeq"]) + ", " + Str(journal["file"]) + "\n";
    if (o.contains("mqtt"))
        out += "mqtt: " + Str(o["mqtt"]) + "\n";
    if (o.contains("web"))
        out += "web: " + Str(o["web"]) + "\n";
    const QJsonArray ecrs = o["ecrs"].toArray();
    out += "Served ECRs: " + std::to_string(ecrs.size()) + "\n";
    if (!ecrs.isEmpty())
        out += "  Log No  Ser No  Mode    Polls   Good  NoAns  NAKs  BadCRC  Resent  Last answer          SET:ID\n";
    for (const auto& v : ecrs) {
        const QJsonObject e = v.toObject();
        const QJsonObject c = e["counters"].toObject();
        char row[256];
        std::snprintf(row, sizeof row, "  %6lld  %6.6lld  %-6s %6lld %6lld %6lld %5lld %7lld %7lld  %-19s  ",
                      static_cast<long long>(e["logNo"].toInteger()), static_cast<long long>(e["serial"].toInteger()),
                      Str(e["mode"]).c_str(), static_cast<long long>(c["polls"].toInteger()),
                      static_cast<long long>(c["good"].toInteger()), static_cast<long long>(c["noAnswer"].toInteger()),
                      static_cast<long long>(c["naksReceived"].toInteger()),
                      static_cast<long long>(c["badCrcs"].toInteger()),
                      static_cast<long long>(c["resends"].toInteger()), Str(c["lastGood"]).c_str());
        out += row + Str(e["sets"]) + "\n";
    }
    return out;
}

int RunStatusCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                     std::ostream& err) {
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            out << StatusHelpText;
            return esOk;
        }
        if (a != "--json") {
            err << "pellix status: unexpected \"" << a << "\"\n" << StatusHelpText;
            return esUsage;
        }
        json = true;
    }
    std::string answer, detail;
    switch (Query(paths.With(".sock"), smStatus, "", answer, detail)) {
    case TSendResult::Done:
        break;
    case TSendResult::NoReceiver:
        err << "pellix: no Pellix runs on " << paths.Dir << "\n";
        return esNoServer;
    case TSendResult::Unsafe:
        err << "pellix: " << paths.With(".sock") << " is not a channel of this user (another user's file?)\n";
        return esNotStopped;
    default:
        err << "pellix: the running Pellix did not answer" << (detail.empty() ? "" : " (" + detail + ")") << "\n";
        return esNotStopped;
    }
    if (json) {
        out << answer << "\n";
        return esOk;
    }
    const std::string text = StatusText(answer);
    if (text.empty()) {
        err << "pellix: the running Pellix answered no status\n";
        return esNotStopped;
    }
    out << text;
    return esOk;
}

} // namespace pellix
