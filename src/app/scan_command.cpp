#include "app/scan_command.h"

#include "app/config_command.h"
#include "app/exit_status.h"
#include "app/options_file.h"
#include "app/self_messenger.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/online_messages.h"
#include "platform/serial_port.h"
#include "platform/terminal_echo.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

namespace pellix {

const char* const ScanHelpText =
    "Usage: pellix [--data-dir DIR] scan [--port NAME] [--speeds LIST|all] [--ecrs RANGE] [--apply]\n"
    "\n"
    "Finds the ECRs on a serial line: selects every ECR number at every speed\n"
    "and lists each ECR that answers with its number, the speed and the serial\n"
    "number of its status block. An ECR counts only when it answers two selects\n"
    "in a row with blocks whose CRC is right, so noise is never taken for an\n"
    "ECR. A silent number costs the select's own answer window (about 150 ms at\n"
    "1200 baud, 53 ms at 38400): a full scan of 99 numbers at 8 speeds takes\n"
    "about a minute. On a terminal a progress bar shows the time left.\n"
    "Refused while a Pellix runs on that port.\n"
    "\n"
    "  --port NAME       the serial port (default: the one in the settings)\n"
    "  --speeds LIST|all line speeds, e.g. 9600 or 4800,9600 (default: all of\n"
    "                    1200 2400 4800 9600 14400 19200 28800 38400)\n"
    "  --ecrs RANGE      ECR numbers, e.g. 1-99 (default), 7 or 3,7,10-12\n"
    "  --apply           write the port and the speed of the ECRs found into the\n"
    "                    settings (as pellix config port/speed; refused when they\n"
    "                    answered at more than one speed)\n"
    "\n"
    "Exit status: 0 done (also when nobody answered), 1 the port cannot be\n"
    "opened or the settings not saved, 2 wrong usage, 3 a Pellix runs on the port.\n";

namespace {

using Clock = std::chrono::steady_clock;

bool ParseNumber(const std::string& text, long long& value) {
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        parts.push_back(part);
    return parts;
}

// The progress bar on a terminal: "[#####.....]  312/792  ECR 17 at 4800  38 s left".
class TProgressBar {
public:
    explicit TProgressBar(std::ostream& out) : Out(out), Start(Clock::now()) {}
    void Show(std::size_t done, std::size_t total) {
        constexpr int Width = 30;
        const int filled = total ? static_cast<int>(done * Width / total) : Width;
        const double elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
        const double left = done ? elapsed * static_cast<double>(total - done) / static_cast<double>(done) : 0;
        char line[128];
        std::snprintf(line, sizeof line, "\r[%s%s] %4zu/%zu  %3.0f s left ", std::string(filled, '#').c_str(),
                      std::string(Width - filled, '.').c_str(), done, total, left);
        Out << line << std::flush;
    }
    void Clear() { Out << "\r" << std::string(64, ' ') << "\r" << std::flush; }

private:
    std::ostream& Out;
    Clock::time_point Start;
};

// The port of the server that runs on the data directory ("" when none runs).
std::string RunningServerPort(const TProgramPaths& paths) {
    std::string answer, detail;
    if (Query(paths.With(".sock"), smStatus, "", answer, detail) != TSendResult::Done)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(answer));
    return doc.object()["port"].toString().toStdString();
}

// The port in the settings of the data directory (COM1 without settings).
std::string SettingsPort(const TProgramPaths& paths) {
    auto record = std::make_unique<TServerSettings>();
    std::error_code ec;
    if (std::filesystem::exists(paths.With(".STG"), ec)) {
        TCodeStru store(paths.With(".STG"), *record);
        if (store.IsOpen())
            store.Load();
    }
    const TOptionsFile options(paths.With(".INI"));
    return EffectivePortName(options, record->ComPort);
}

} // namespace

bool ParseEcrRange(const std::string& text, std::vector<int>& ecrs) {
    std::set<int> numbers;
    for (const std::string& part : SplitCommas(text)) {
        const std::size_t dash = part.find('-');
        long long from = 0, to = 0;
        if (dash == std::string::npos) {
            if (!ParseNumber(part, from))
                return false;
            to = from;
        } else if (!ParseNumber(part.substr(0, dash), from) || !ParseNumber(part.substr(dash + 1), to)) {
            return false;
        }
        if (!ValidEcr(from) || !ValidEcr(to) || from > to)
            return false;
        for (long long n = from; n <= to; ++n)
            numbers.insert(static_cast<int>(n));
    }
    if (numbers.empty())
        return false;
    ecrs.assign(numbers.begin(), numbers.end());
    return true;
}

bool ParseSpeedList(const std::string& text, std::vector<std::uint32_t>& speeds) {
    speeds.clear();
    if (text == "all") {
        speeds.assign(LineSpeeds.begin(), LineSpeeds.end());
        return true;
    }
    for (const std::string& part : SplitCommas(text)) {
        long long speed = 0;
        if (!ParseNumber(part, speed) || LineSpeedIndex(speed) < 0)
            return false;
        speeds.push_back(static_cast<std::uint32_t>(speed));
    }
    return !speeds.empty();
}

std::vector<TScanFound> ScanLine(const std::string& portName, const std::vector<std::uint32_t>& speeds,
                                 const std::vector<int>& ecrs, const TComFactory& makeCom,
                                 const std::function<void(std::size_t, std::size_t)>& progress) {
    std::vector<TScanFound> found;
    const std::size_t total = speeds.size() * ecrs.size();
    std::size_t done = 0;
    for (const std::uint32_t speed : speeds) {
        std::unique_ptr<TBasicCommunicationObject> com = makeCom();
        com->PortName = portName;
        com->SetSpeed(speed);
        com->OpenPort();
        com->FreeEcr();
        for (const int ecr : ecrs) {
            std::string first, second;
            if (com->TakeEcr(ecr, first, 255) == crOK) {
                com->FreeEcr();
                if (com->TakeEcr(ecr, second, 255) == crOK)
                    found.push_back({ecr, speed, SerialNoOf(first)});
            }
            com->FreeEcr();
            if (progress)
                progress(++done, total);
        }
        com->ClosePort();
    }
    return found;
}

int RunScanCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                   std::ostream& err) {
    std::string port, speedText = "all", ecrText = "1-99";
    bool apply = false;
    const auto usage = [&](const std::string& complaint) {
        err << "pellix scan: " << complaint << " (see pellix scan --help)\n";
        return esUsage;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&](std::string& into) {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return false;
            into = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            out << ScanHelpText;
            return esOk;
        }
        if (a == "--apply")
            apply = true;
        else if (a == "--port" && !value(port))
            return usage("--port needs a port name");
        else if (a == "--speeds" && !value(speedText))
            return usage("--speeds needs a list of speeds or all");
        else if (a == "--ecrs" && !value(ecrText))
            return usage("--ecrs needs a range of ECR numbers");
        else if (a != "--port" && a != "--speeds" && a != "--ecrs")
            return usage("unexpected \"" + a + "\"");
    }
    std::vector<std::uint32_t> speeds;
    std::vector<int> ecrs;
    if (!ParseSpeedList(speedText, speeds))
        return usage("\"" + speedText + "\" is no list of line speeds (1200 2400 4800 9600 14400 19200 28800 38400)");
    if (!ParseEcrRange(ecrText, ecrs))
        return usage("\"" + ecrText + "\" is no range of ECR numbers (1..99)");

    const std::string serverPort = RunningServerPort(paths);
    if (port.empty())
        port = serverPort.empty() ? SettingsPort(paths) : serverPort;
    if (!serverPort.empty() && DeviceNameForPort(serverPort) == DeviceNameForPort(port)) {
        err << "pellix scan: a Pellix runs on " << port << " (data directory " << paths.Dir << "); stop it first ("
            << StopCommandText(paths) << ")\n";
        return esAlreadyRunning;
    }

    const bool terminal = StdoutIsTerminal() && &out == &std::cout;
    TProgressBar bar(out);
    const auto t0 = Clock::now();
    std::vector<TScanFound> found;
    try {
        found = ScanLine(
            port, speeds, ecrs, [] { return std::make_unique<TSimpleComObject>(); },
            [&](std::size_t done, std::size_t total) {
                if (terminal)
                    bar.Show(done, total);
            });
    } catch (const std::exception& e) {
        if (terminal)
            bar.Clear();
        std::error_code ec;
        if (!std::filesystem::exists(DeviceNameForPort(port), ec))
            err << "pellix scan: " << e.what() << " (the device " << DeviceNameForPort(port)
                << " is not there: plug in the cable or adapter, see ls /dev/serial/by-id/, or name another with "
                   "--port NAME)\n";
        else
            err << "pellix scan: " << e.what() << " (is a Pellix or another program using it?)\n";
        return esStartFailed;
    }
    if (terminal)
        bar.Clear();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    char summary[160];
    std::snprintf(summary, sizeof summary, "Scanned %s: %zu ECR numbers at %zu speeds in %.1f s; %zu found.\n",
                  port.c_str(), ecrs.size(), speeds.size(), seconds, found.size());
    out << summary;
    if (!found.empty())
        out << "  ECR  Speed  Serial No\n";
    std::set<std::uint32_t> foundSpeeds;
    for (const TScanFound& f : found) {
        char row[64];
        std::snprintf(row, sizeof row, "  %3d  %5u  %6.6d\n", f.Ecr, static_cast<unsigned>(f.Speed),
                      static_cast<int>(f.Serial));
        out << row;
        foundSpeeds.insert(f.Speed);
    }
    if (!apply)
        return esOk;
    if (foundSpeeds.size() != 1) {
        err << "pellix scan: --apply: " << (found.empty() ? "no ECR answered" : "the ECRs answered at several speeds")
            << "; the settings are unchanged\n";
        return esStartFailed;
    }
    out << std::flush;
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"port", port},
          std::vector<std::string>{"speed", std::to_string(*foundSpeeds.begin())}})
        if (const int rc = RunConfigCommand(change, paths, std::cin, out, err); rc != esOk)
            return rc;
    out << "Settings: port " << port << ", speed " << *foundSpeeds.begin() << ".\n";
    return esOk;
}

} // namespace pellix
