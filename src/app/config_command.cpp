#include "app/config_command.h"

#include "app/client_access.h"
#include "app/exit_status.h"
#include "app/mqtt_options.h"
#include "app/options_file.h"
#include "app/program_paths.h"
#include "app/server_controller.h"
#include "app/web_setup.h"
#include "base/code_tables.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "platform/file.h"
#include "platform/log_file.h"
#include "platform/tcp_socket.h"
#include "platform/terminal_echo.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace pellix {

const char* const ConfigHelpText =
    "Usage: pellix [--data-dir DIR] config [COMMAND]\n"
    "\n"
    "Shows or changes the settings of Pellix while it is not running.\n"
    "\n"
    "Commands:\n"
    "  show                   show the settings (the default; passwords are never shown)\n"
    "  port NAME              serial port of the ECR line: COM1..COM99 (/dev/ttyS0..),\n"
    "                         a device name such as ttyUSB0, or a path such as /dev/pts/7\n"
    "  speed N                line speed: 1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400\n"
    "  ip-port N              TCP port on which clients are served, 0..65535\n"
    "  listen ADDR            address on which clients are served: 0.0.0.0 every IPv4\n"
    "                         address (the default), :: every IPv6 and IPv4 address,\n"
    "                         or one address of this machine\n"
    "  allow CIDR[,CIDR...]   serve only clients from these networks, e.g.\n"
    "                         192.168.1.0/24 or 192.168.1.0/24,fd00::/8 (an address\n"
    "                         alone is one client); others are closed at once and\n"
    "                         counted. \"any\" (the default) serves every address\n"
    "  max-per-address N      connections one client address may have open at once,\n"
    "                         1..500 (default 64); more are closed at once and counted\n"
    "  web ADDR:PORT|off      where the web page, its JSON API and the metrics are\n"
    "                         served (default 127.0.0.1:4990; [::1]:4990 for IPv6);\n"
    "                         an address beyond loopback needs a web token\n"
    "  web-token              make a new random token for the web listener, print it\n"
    "                         once and keep it owner-only in <data dir>/pellix-web.token\n"
    "  journal-keep DAYS      the event journal keeps its records DAYS days, 1..36500\n"
    "                         (default 90); older ones are removed\n"
    "  journal-max-mb N       the event journal's records use at most N MiB, 1..1048576\n"
    "                         (default 1024); the oldest are removed first\n"
    "  mqtt HOST[:PORT]|off   publish every ECR event to this MQTT broker (port 1883,\n"
    "                         8883 with TLS; default off); see docs/mqtt.md\n"
    "  mqtt-topic PREFIX      topic prefix (default pellix/HOST/INSTANCE, INSTANCE the\n"
    "                         data directory's name); \"default\" goes back to it\n"
    "  mqtt-user NAME         user name at the broker (\"\" for none)\n"
    "  mqtt-password          password at the broker, asked for (empty: none); kept in\n"
    "                         the owner-only options file, never shown or logged\n"
    "  mqtt-tls CAFILE|off    TLS to the broker, its certificate checked against CAFILE\n"
    "  mqtt-client-id ID      MQTT client id (default pellix-HOST-INSTANCE);\n"
    "                         \"default\" goes back to it\n"
    "  next-doc N             next document number to hand out, 1 or more\n"
    "  code-table N|NAME      code table of the ECRs, 1..7 or its name\n"
    "  password               new administrator password (empty: no password)\n"
    "  set-password N         new password of set N, 1..14 (empty: no password)\n"
    "  reset                  all settings back to the defaults (damaged files are kept\n"
    "                         as time-stamped copies first)\n"
    "  --help                 show this text\n"
    "\n"
    "While a working set (1, 3, ..., 13) has no password and clients are served on\n"
    "more than this machine's loopback address, Pellix warns at each start: any\n"
    "client that reaches the port can take that set. Set the passwords, or limit\n"
    "the clients with \"allow\".\n"
    "\n"
    "New passwords are typed twice, without echo on a terminal (otherwise read as\n"
    "lines from standard input), never given on the command line; a password has at\n"
    "most 9 characters, each one of the code page of the code table (the settings\n"
    "file keeps passwords in that single-byte code, as clients send them). When an\n"
    "administrator password is set, every change asks for it first. \"show\"\n"
    "creates no file and works while Pellix runs (it shows the saved settings).\n"
    "\n"
    "The settings file pellix.STG has a backup copy, pellix.STB, that replaces a\n"
    "missing or damaged pellix.STG: deleting pellix.STG alone resets nothing. To go\n"
    "back to the default settings, run \"reset\" while Pellix is not running.\n"
    "\n"
    "Exit status: 0 done, 1 refused or not saved (the reason is printed), 2 wrong\n"
    "usage, 3 Pellix is running on these files (a change: stop it first), 6\n"
    "the settings file\n"
    "and its copy are damaged (restore them, or \"reset\").\n";

namespace {

std::string ListenAddressText(const std::string& address) {
    if (address.empty() || address == "0.0.0.0")
        return "0.0.0.0 (every IPv4 address)";
    if (address == "::")
        return ":: (every IPv6 and IPv4 address)";
    return address;
}

// A whole number in decimal with an optional sign and surrounding blanks;
// nothing when the text is not one or does not fit 64 bits.
std::optional<long long> WholeNumber(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    std::size_t i = b;
    bool negative = false;
    if (i < e && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == e)
        return std::nullopt;
    unsigned long long value = 0;
    for (; i < e; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (value > (static_cast<unsigned long long>(std::numeric_limits<long long>::max()) - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "COM" and digits only: the number must be 1..99. Other names are devices.
bool AcceptablePortName(const std::string& name) {
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    if (name.size() > 3 && Lower(name.substr(0, 3)) == "com" &&
        std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const auto n = WholeNumber(name.substr(3));
        return n && *n >= 1 && *n <= 99;
    }
    return true;
}

// A refusal or failure: its text and the exit status.
struct TRefusal {
    std::string Text;
    int Status = esStartFailed;
};

class TConfigRun {
public:
    TConfigRun(const TProgramPaths& paths, std::istream& in, std::ostream& out, std::ostream& err)
        : Paths(paths), In(in), Out(out), Err(err), Options(paths.With(".INI")) {}

    int Run(const std::vector<std::string>& given);

private:
    // One command: its word, whether it takes a value, the check of the value
    // (before any password is asked) and what it does.
    struct TCommand {
        const char* Word;
        bool TakesValue;
        bool Changes;
        std::optional<TRefusal> (TConfigRun::*Check)(const std::string& value);
        std::optional<TRefusal> (TConfigRun::*Apply)(const std::string& value);
    };
    static const TCommand Commands[];

    std::optional<TRefusal> CheckNothing(const std::string&) { return std::nullopt; }
    std::optional<TRefusal> CheckPort(const std::string& value);
    std::optional<TRefusal> CheckSpeed(const std::string& value);
    std::optional<TRefusal> CheckIpPort(const std::string& value);
    std::optional<TRefusal> CheckListen(const std::string& value);
    std::optional<TRefusal> CheckAllow(const std::string& value);
    std::optional<TRefusal> CheckMaxPerAddress(const std::string& value);
    std::optional<TRefusal> CheckNextDoc(const std::string& value);
    std::optional<TRefusal> CheckJournalKeep(const std::string& value);
    std::optional<TRefusal> CheckJournalMaxMb(const std::string& value);
    std::optional<TRefusal> CheckCodeTable(const std::string& value);
    std::optional<TRefusal> CheckWeb(const std::string& value);
    std::optional<TRefusal> CheckSetNumber(const std::string& value);
    std::optional<TRefusal> CheckMqttBroker(const std::string& value);
    std::optional<TRefusal> CheckMqttTopic(const std::string& value);
    std::optional<TRefusal> CheckMqttTls(const std::string& value);
    std::optional<TRefusal> CheckMqttText(const std::string& value);

    std::optional<TRefusal> Show(const std::string&);
    std::optional<TRefusal> SetPort(const std::string& value);
    std::optional<TRefusal> SetSpeed(const std::string& value);
    std::optional<TRefusal> SetIpPort(const std::string& value);
    std::optional<TRefusal> SetListen(const std::string& value);
    std::optional<TRefusal> SetAllow(const std::string& value);
    std::optional<TRefusal> SetMaxPerAddress(const std::string& value);
    std::optional<TRefusal> SetNextDoc(const std::string& value);
    std::optional<TRefusal> SetJournalKeep(const std::string& value);
    std::optional<TRefusal> SetJournalMaxMb(const std::string& value);
    std::optional<TRefusal> SetCodeTable(const std::string& value);
    std::optional<TRefusal> SetWeb(const std::string& value);
    std::optional<TRefusal> MakeToken(const std::string&);
    std::optional<TRefusal> SetAdministratorPassword(const std::string&);
    std::optional<TRefusal> SetSetPassword(const std::string& value);
    std::optional<TRefusal> Reset(const std::string&);
    std::optional<TRefusal> SetMqttBroker(const std::string& value);
    std::optional<TRefusal> SetMqttTopic(const std::string& value);
    std::optional<TRefusal> SetMqttUser(const std::string& value);
    std::optional<TRefusal> SetMqttPassword(const std::string&);
    std::optional<TRefusal> SetMqttTls(const std::string& value);
    std::optional<TRefusal> SetMqttClientId(const std::string& value);
    std::optional<TRefusal> StoreOption(const char* key, const std::string& value);
    std::string MqttText() const;

    std::optional<TRefusal> OpenStore(bool create, bool resets);
    std::optional<TRefusal> SaveRecord();
    std::optional<TRefusal> OptionsNotSaved() const;
    bool ReadSecret(const std::string& prompt, std::string& value);
    std::optional<TRefusal> CheckAdministrator();
    std::optional<TRefusal> ReadNewPassword(const std::string& what, std::string& value);
    // The code table in use (its code page is the passwords' code).
    int CodeTable() const;
    int CodeTableOf(const std::string& word) const;
    void PrintSettings(bool fromFile);
    std::string AllowedClientsText() const;
    std::string MaxPerAddressText() const;
    std::string WebListenShowText() const;
    std::string JournalLimitText(const char* key, int defaultValue, int most, const char* unit) const;

    const TProgramPaths& Paths;
    std::istream& In;
    std::ostream& Out;
    std::ostream& Err;
    TOptionsFile Options;
    std::unique_ptr<TServerSettings> Record = std::make_unique<TServerSettings>();
    std::unique_ptr<TCodeStru> Store;
};

const TConfigRun::TCommand TConfigRun::Commands[] = {
    {"show", false, false, &TConfigRun::CheckNothing, &TConfigRun::Show},
    {"port", true, true, &TConfigRun::CheckPort, &TConfigRun::SetPort},
    {"speed", true, true, &TConfigRun::CheckSpeed, &TConfigRun::SetSpeed},
    {"ip-port", true, true, &TConfigRun::CheckIpPort, &TConfigRun::SetIpPort},
    {"listen", true, true, &TConfigRun::CheckListen, &TConfigRun::SetListen},
    {"allow", true, true, &TConfigRun::CheckAllow, &TConfigRun::SetAllow},
    {"max-per-address", true, true, &TConfigRun::CheckMaxPerAddress, &TConfigRun::SetMaxPerAddress},
    {"web", true, true, &TConfigRun::CheckWeb, &TConfigRun::SetWeb},
    {"web-token", false, true, &TConfigRun::CheckNothing, &TConfigRun::MakeToken},
    {"journal-keep", true, true, &TConfigRun::CheckJournalKeep, &TConfigRun::SetJournalKeep},
    {"journal-max-mb", true, true, &TConfigRun::CheckJournalMaxMb, &TConfigRun::SetJournalMaxMb},
    {"mqtt", true, true, &TConfigRun::CheckMqttBroker, &TConfigRun::SetMqttBroker},
    {"mqtt-topic", true, true, &TConfigRun::CheckMqttTopic, &TConfigRun::SetMqttTopic},
    {"mqtt-user", true, true, &TConfigRun::CheckMqttText, &TConfigRun::SetMqttUser},
    {"mqtt-password", false, true, &TConfigRun::CheckNothing, &TConfigRun::SetMqttPassword},
    {"mqtt-tls", true, true, &TConfigRun::CheckMqttTls, &TConfigRun::SetMqttTls},
    {"mqtt-client-id", true, true, &TConfigRun::CheckMqttText, &TConfigRun::SetMqttClientId},
    {"next-doc", true, true, &TConfigRun::CheckNextDoc, &TConfigRun::SetNextDoc},
    {"code-table", true, true, &TConfigRun::CheckCodeTable, &TConfigRun::SetCodeTable},
    {"password", false, true, &TConfigRun::CheckNothing, &TConfigRun::SetAdministratorPassword},
    {"set-password", true, true, &TConfigRun::CheckSetNumber, &TConfigRun::SetSetPassword},
    {"reset", false, true, &TConfigRun::CheckNothing, &TConfigRun::Reset},
};

int TConfigRun::Run(const std::vector<std::string>& given) {
    const std::vector<std::string> args = given.empty() ? std::vector<std::string>{"show"} : given;
    const std::string& word = args[0];
    if (word == "--help" || word == "-h" || word == "help") {
        Out << ConfigHelpText;
        return esOk;
    }
    const auto command =
        std::find_if(std::begin(Commands), std::end(Commands), [&](const TCommand& c) { return word == c.Word; });
    if (command == std::end(Commands)) {
        Err << "pellix config: unknown command '" << word << "' (see pellix config --help)\n";
        return esUsage;
    }
    if (args.size() != (command->TakesValue ? 2u : 1u)) {
        Err << "pellix config: " << word << (command->TakesValue ? " needs one value" : " takes no value")
            << " (see pellix config --help)\n";
        return esUsage;
    }
    const std::string value = command->TakesValue ? args[1] : std::string();

    // A typing error costs no password and touches no file.
    auto refusal = (this->*command->Check)(value);
    if (!refusal)
        refusal = OpenStore(command->Changes, command->Apply == &TConfigRun::Reset);
    if (!refusal && command->Changes)
        refusal = CheckAdministrator();
    if (!refusal)
        refusal = (this->*command->Apply)(value);
    if (refusal) {
        Err << "pellix config: " << refusal->Text << "\n";
        return refusal->Status;
    }
    return esOk;
}

// The store is locked as the server locks it, so nothing changes under a
// running server. Without create, a missing file is left missing. Damaged
// settings (both files fail their checks) are only reset, never changed on
// a guess.
std::optional<TRefusal> TConfigRun::OpenStore(bool create, bool resets) {
    namespace fs = std::filesystem;
    const std::string file = Paths.With(".STG");
    std::error_code ec;
    if (!create && !fs::exists(file, ec))
        return std::nullopt;
    if (create)
        if (const int err = CreatePrivateDirectories(Paths.Dir); err != 0)
            return TRefusal{"cannot use data directory " + Paths.Dir + ": " + SystemErrorText(err)};
    Store = std::make_unique<TCodeStru>(file, *Record);
    if (!create && Store->OpenError() == TCodeStru::InUseError) {
        // Reading works beside a running server; only changes wait for it.
        Store = std::make_unique<TCodeStru>(file, *Record, TCodeStru::TReadOnly{});
        if (!Store->IsOpen())
            return TRefusal{"cannot open " + file + ": " + SystemErrorText(Store->OpenError())};
        if (Store->Load() == TLoadResult::Damaged)
            return TRefusal{"the settings in " + file + " and its copy " + Store->BackupFileName() +
                                " do not pass their checks",
                            esSettingsDamaged};
        Out << "Pellix is running on " << Paths.Dir
            << ": these are its saved settings (it saves counters and document numbers as it goes).\n";
        return std::nullopt;
    }
    if (Store->IsOpen()) {
        const TLoadResult loaded = Store->Load();
        if (loaded == TLoadResult::Damaged && !resets)
            return TRefusal{"the settings in " + file + " and its copy " + Store->BackupFileName() +
                                " are damaged (neither passes its checks); nothing changed. Restore both files "
                                "from a backup, or start from the default settings with \"pellix --data-dir " +
                                Paths.Dir + " config reset\"",
                            esSettingsDamaged};
        if (loaded == TLoadResult::New && !resets)
            if (const std::string evidence = EarlierUseOf(Paths, ApplicationTitle() + " started on ");
                !evidence.empty())
                return TRefusal{"the settings file " + file + " and its copy " + Store->BackupFileName() +
                                    " are missing, but " + evidence + " shows that Pellix ran on " + Paths.Dir +
                                    " before; nothing changed. Restore both files from a backup, or start from "
                                    "the default settings with \"pellix --data-dir " +
                                    Paths.Dir + " config reset\"",
                                esSettingsDamaged};
        if (loaded == TLoadResult::FromBackup)
            std::cerr << "pellix: note: " << file << " failed its checks (" << Store->StoreFault()
                      << "); the settings come from its copy " << Store->BackupFileName() << ".\n";
        return std::nullopt;
    }
    if (Store->OpenError() == TCodeStru::InUseError)
        return TRefusal{"Pellix is running on " + Paths.Dir + "; stop it first (" + StopCommandText(Paths) + ")",
                        esAlreadyRunning};
    return TRefusal{"cannot open " + file + ": " + SystemErrorText(Store->OpenError())};
}

std::optional<TRefusal> TConfigRun::Reset(const std::string&) {
    if (Store->Load() == TLoadResult::Damaged)
        for (const std::string& name : Store->KeepDamagedCopies())
            Out << "Damaged file kept as " << name << "\n";
    ResetToDefaults(*Record);
    if (auto refusal = SaveRecord())
        return refusal;
    Out << "Settings reset to the defaults: set the port, the passwords and a next document number above the last "
           "one used.\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SaveRecord() {
    if (Store->Save())
        return std::nullopt;
    return TRefusal{"the settings could not be saved to " + Paths.With(".STG") +
                    " (disk full or not writable?); they are unchanged"};
}

std::optional<TRefusal> TConfigRun::OptionsNotSaved() const {
    return TRefusal{"the options could not be saved to " + Options.FileName() + " (disk full or not writable?)"};
}

bool TConfigRun::ReadSecret(const std::string& prompt, std::string& value) {
    Err << prompt << std::flush;
    bool ok = false;
    if (&In == &std::cin && StdinIsTerminal()) {
        TEchoOff quiet;
        ok = static_cast<bool>(std::getline(In, value));
    } else {
        ok = static_cast<bool>(std::getline(In, value));
        Err << "\n";
    }
    if (ok && !value.empty() && value.back() == '\r')
        value.pop_back();
    return ok;
}

std::optional<TRefusal> TConfigRun::CheckAdministrator() {
    if (Record->ServerPassword.empty())
        return std::nullopt;
    std::string typed;
    if (!ReadSecret("Administrator password: ", typed))
        return TRefusal{"no password given"};
    if (Utf8ToPc(typed, CodeTable()) != Record->ServerPassword)
        return TRefusal{"Incorrect Password"};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::ReadNewPassword(const std::string& what, std::string& value) {
    std::string first, second;
    if (!ReadSecret("New " + what + ": ", first) || !ReadSecret("Verification: ", second))
        return TRefusal{"no password given"};
    if (first != second)
        return TRefusal{"Bad verification!"};
    const int table = CodeTable();
    const auto pc = Utf8ToPc(first, table);
    if (!pc)
        return TRefusal{"The password has a character that code table " + CodeTableName(table) +
                        " does not hold; nothing changed."};
    if (pc->size() > PasswordMaxLen)
        return TRefusal{"Password too long! At most " + std::to_string(PasswordMaxLen) +
                        " characters; nothing changed."};
    value = *pc;
    return std::nullopt;
}

int TConfigRun::CodeTable() const {
    const auto stored = Options.ReadInt(LanguageIdKey);
    return stored ? *stored : DefaultCodeTable();
}

int TConfigRun::CodeTableOf(const std::string& word) const {
    if (const auto n = WholeNumber(word))
        return *n >= 1 && *n <= CodeTableCount ? static_cast<int>(*n) : 0;
    std::vector<std::string> names;
    GetCodeTableNames(names);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (Lower(names[i]) == Lower(word))
            return static_cast<int>(i) + 1;
    return 0;
}

std::optional<TRefusal> TConfigRun::CheckPort(const std::string& value) {
    if (!AcceptablePortName(value))
        return TRefusal{"Bad port name! COM1..COM99, a device name such as ttyUSB0, or a path."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckSpeed(const std::string& value) {
    const auto n = WholeNumber(value);
    if (!n || LineSpeedIndex(*n) < 0)
        return TRefusal{"Bad speed! One of 1200 2400 4800 9600 14400 19200 28800 38400."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckIpPort(const std::string& value) {
    const auto n = WholeNumber(value);
    if (!n || *n < MinIPPort || *n > MaxIPPort)
        return TRefusal{"Bad IP port! A whole number 0..65535."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckListen(const std::string& value) {
    if (value.empty() || !TTcpListener::ValidAddress(value))
        return TRefusal{"Bad address! An IPv4 address such as 0.0.0.0 or an IPv6 address such as ::."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckAllow(const std::string& value) {
    std::string why;
    if (!TAcceptPolicy::ParseAllowList(value, why))
        return TRefusal{"Bad client list! " + why +
                        ". Give \"any\" or networks separated by commas, such as "
                        "192.168.1.0/24 or 192.168.1.0/24,fd00::/8."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckMaxPerAddress(const std::string& value) {
    const auto n = WholeNumber(value);
    if (!n || *n < 1 || *n > TAcceptPolicy::MostPerAddress)
        return TRefusal{"Bad number! Connections per address are 1.." + std::to_string(TAcceptPolicy::MostPerAddress) +
                        "."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckWeb(const std::string& value) {
    if (!ParseWebListen(value))
        return TRefusal{"Bad web address! ADDR:PORT such as 127.0.0.1:4990 or [::1]:4990, or off."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckJournalKeep(const std::string& value) {
    const auto n = WholeNumber(value);
    if (!n || *n < 1 || *n > MostJournalKeepDays)
        return TRefusal{"Bad number! The journal keeps its records 1.." + std::to_string(MostJournalKeepDays) +
                        " days."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckJournalMaxMb(const std::string& value) {
    const auto n = WholeNumber(value);
    if (!n || *n < 1 || *n > MostJournalMaxMb)
        return TRefusal{"Bad number! The journal may use 1.." + std::to_string(MostJournalMaxMb) + " MiB."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckNextDoc(const std::string& value) {
    const auto n = WholeNumber(value);
    if (!n || *n < 1 || *n > std::numeric_limits<std::int32_t>::max())
        return TRefusal{"Bad number! The next document number is 1..2147483647."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckCodeTable(const std::string& value) {
    if (CodeTableOf(value) != 0)
        return std::nullopt;
    std::vector<std::string> names;
    GetCodeTableNames(names);
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i ? ", " : "") + std::to_string(i + 1) + " " + names[i];
    return TRefusal{"Unknown code table! One of: " + list + "."};
}

std::optional<TRefusal> TConfigRun::CheckSetNumber(const std::string& value) {
    const auto n = WholeNumber(value);
    if (!n || *n < 1 || *n > SetCount)
        return TRefusal{"Bad SET number! 1..14."};
    return std::nullopt;
}

std::string TConfigRun::AllowedClientsText() const {
    const auto text = Options.ReadString(AllowedClientsKey);
    if (!text || text->find_first_not_of(" \t") == std::string::npos)
        return "any (every address)";
    std::string why;
    const auto list = TAcceptPolicy::ParseAllowList(*text, why);
    if (!list)
        return "'" + *text + "' is no valid list (" + why + "): the server does not start until it is mended";
    return TAcceptPolicy::AllowListText(*list) + (list->empty() ? " (every address)" : "");
}

std::string TConfigRun::JournalLimitText(const char* key, int defaultValue, int most, const char* unit) const {
    const auto text = Options.ReadString(key);
    if (!text || text->find_first_not_of(" \t") == std::string::npos)
        return std::to_string(defaultValue) + " " + unit + " (the default)";
    const auto n = WholeNumber(*text);
    if (!n || *n < 1 || *n > most)
        return "'" + *text + "' is not a number 1.." + std::to_string(most) + " (" + key + " in " + Options.FileName() +
               "): the default " + std::to_string(defaultValue) + " " + unit + " applies";
    return std::to_string(*n) + " " + unit;
}

std::string TConfigRun::MaxPerAddressText() const {
    const auto text = Options.ReadString(MaxPerAddressKey);
    if (!text || text->find_first_not_of(" \t") == std::string::npos)
        return std::to_string(TAcceptPolicy::DefaultMaxPerAddress) + " at most (the default)";
    const auto n = MaxPerAddressOf(*text);
    if (!n)
        return "'" + *text + "' is not a number 1.." + std::to_string(TAcceptPolicy::MostPerAddress) +
               ": the server does not start until it is mended";
    return std::to_string(*n) + " at most";
}

std::string TConfigRun::WebListenShowText() const {
    const auto stored = Options.ReadString(WebListenKey);
    if (!stored || stored->empty())
        return std::string(DefaultWebListen) + " (the default)";
    if (!ParseWebListen(*stored))
        return "'" + *stored + "' is no ADDR:PORT: the server does not listen until it is mended";
    return *stored;
}

void TConfigRun::PrintSettings(bool fromFile) {
    const auto stored = Options.ReadInt(LanguageIdKey);
    const int table = stored ? *stored : DefaultCodeTable();
    std::string setsWithPassword;
    for (int s = 1; s <= SetCount; ++s)
        if (!Record->SetPasswords[s].empty())
            setsWithPassword += (setsWithPassword.empty() ? "" : " ") + std::to_string(s);

    Out << "Settings file:           " << Paths.With(".STG") << (fromFile ? "" : " (none yet: the defaults)") << "\n"
        << "Serial port:             " << EffectivePortName(Options, Record->ComPort) << "\n"
        << "Speed:                   " << Record->ComSpeed << "\n"
        << "IP port:                 " << Record->IPPort << "\n"
        << "Listen address:          " << ListenAddressText(Options.ReadString(ListenAddressKey).value_or("")) << "\n"
        << "Allowed clients:         " << AllowedClientsText() << "\n"
        << "Connections per address: " << MaxPerAddressText() << "\n"
        << "Web listener:            " << WebListenShowText() << "\n"
        << "Web token:               " << (ReadWebToken(WebTokenFileName(Paths)).empty() ? "none" : "made") << "\n"
        << "Journal keeps:           "
        << JournalLimitText(JournalKeepDaysKey, DefaultJournalKeepDays, MostJournalKeepDays, "days") << "\n"
        << "Journal size at most:    "
        << JournalLimitText(JournalMaxMbKey, DefaultJournalMaxMb, MostJournalMaxMb, "MiB") << "\n"
        << "MQTT:                    " << MqttText() << "\n"
        << "Next document number:    " << Record->NextDocNo.load() << "\n"
        << "Code table:              " << table << " (" << CodeTableName(table) << ")"
        << (stored ? "" : ", by the user's language") << "\n"
        << "Administrator password:  " << (Record->ServerPassword.empty() ? "not set" : "set") << "\n"
        << "SET passwords set for:   " << (setsWithPassword.empty() ? "none" : setsWithPassword) << "\n";
}

std::optional<TRefusal> TConfigRun::Show(const std::string&) {
    PrintSettings(Store != nullptr);
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetPort(const std::string& value) {
    if (!StorePortName(Options, Record->ComPort, value))
        return OptionsNotSaved();
    if (auto refusal = SaveRecord())
        return refusal;
    Out << "Serial port set to " << value << ".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetSpeed(const std::string& value) {
    Record->ComSpeed = static_cast<std::uint16_t>(*WholeNumber(value));
    if (auto refusal = SaveRecord())
        return refusal;
    Out << "Speed set to " << Record->ComSpeed << ".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetIpPort(const std::string& value) {
    Record->IPPort = static_cast<std::uint16_t>(*WholeNumber(value));
    if (auto refusal = SaveRecord())
        return refusal;
    Out << "IP port set to " << Record->IPPort << ".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetListen(const std::string& value) {
    if (!Options.WriteString(ListenAddressKey, value))
        return OptionsNotSaved();
    Out << "Listen address set to " << ListenAddressText(value) << ".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetAllow(const std::string& value) {
    std::string why;
    const auto list = TAcceptPolicy::ParseAllowList(value, why);
    const bool saved = list->empty() ? Options.Remove(AllowedClientsKey)
                                     : Options.WriteString(AllowedClientsKey, TAcceptPolicy::AllowListText(*list));
    if (!saved)
        return OptionsNotSaved();
    Out << "Allowed clients set to " << TAcceptPolicy::AllowListText(*list) << (list->empty() ? " (every address)" : "")
        << ".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetMaxPerAddress(const std::string& value) {
    const auto n = static_cast<int>(*WholeNumber(value));
    if (!Options.WriteInt(MaxPerAddressKey, n))
        return OptionsNotSaved();
    Out << "Connections per address set to " << n << " at most.\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetWeb(const std::string& value) {
    const TWebListen listen = *ParseWebListen(value);
    if (!Options.WriteString(WebListenKey, WebListenText(listen)))
        return OptionsNotSaved();
    if (listen.Off) {
        Out << "The web listener is off.\n";
        return std::nullopt;
    }
    Out << "The web page is served on http://" << WebListenText(listen) << "/.\n";
    if (!IsLoopbackAddress(listen.Address) && ReadWebToken(WebTokenFileName(Paths)).empty())
        Out << "No web token is made yet: the server does not listen beyond loopback until one is made with "
               "\"pellix config web-token\".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::MakeToken(const std::string&) {
    const std::string file = WebTokenFileName(Paths);
    const std::string token = MakeWebToken();
    std::string fault;
    if (!WriteWebToken(file, token, fault))
        return TRefusal{"The web token was not made: " + fault + "."};
    Out << "Web token (shown only now; kept owner-only in " << file << "):\n"
        << token << "\n"
        << "Send it as \"Authorization: Bearer TOKEN\", or open the page once as http://ADDR:PORT/?token=TOKEN.\n"
        << "A running server takes a new token at its next start.\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetJournalKeep(const std::string& value) {
    const auto n = static_cast<int>(*WholeNumber(value));
    if (!Options.WriteInt(JournalKeepDaysKey, n))
        return OptionsNotSaved();
    Out << "The journal keeps its records " << n << " days.\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetJournalMaxMb(const std::string& value) {
    const auto n = static_cast<int>(*WholeNumber(value));
    if (!Options.WriteInt(JournalMaxMbKey, n))
        return OptionsNotSaved();
    Out << "The journal's records use at most " << n << " MiB.\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetNextDoc(const std::string& value) {
    Record->NextDocNo.store(static_cast<std::int32_t>(*WholeNumber(value)));
    if (auto refusal = SaveRecord())
        return refusal;
    Out << "Next document number set to " << Record->NextDocNo.load() << ".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetCodeTable(const std::string& value) {
    const int table = CodeTableOf(value);
    if (!Options.WriteInt(LanguageIdKey, table))
        return OptionsNotSaved();
    Out << "Code table set to " << table << " (" << CodeTableName(table) << ").\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetAdministratorPassword(const std::string&) {
    std::string password;
    if (auto refusal = ReadNewPassword("administrator password", password))
        return refusal;
    Record->ServerPassword = password;
    if (auto refusal = SaveRecord())
        return refusal;
    Out << (password.empty() ? "Administrator password removed.\n" : "Administrator password set.\n");
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetSetPassword(const std::string& value) {
    const auto setNo = static_cast<std::size_t>(*WholeNumber(value));
    std::string password;
    if (auto refusal = ReadNewPassword("password of set " + std::to_string(setNo), password))
        return refusal;
    Record->SetPasswords[setNo] = password;
    if (auto refusal = SaveRecord())
        return refusal;
    Out << "Password of set " << setNo << (password.empty() ? " removed.\n" : " set.\n");
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckMqttBroker(const std::string& value) {
    std::string why;
    if (value != "off" && !ParseMqttBroker(value, why))
        return TRefusal{"Bad MQTT broker! " + why + ". Give HOST, HOST:PORT, [IPV6]:PORT or off."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckMqttTopic(const std::string& value) {
    std::string why;
    if (value != "default" && !pellix::CheckMqttTopic(value, why))
        return TRefusal{"Bad topic prefix! " + why + "."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckMqttText(const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos || value.size() > 200)
        return TRefusal{"Bad value! One line of at most 200 characters."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::CheckMqttTls(const std::string& value) {
    if (value == "off")
        return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(value, ec))
        return TRefusal{"No CA file " + value +
                        "! Give the file of the certificate(s) that signed the broker's "
                        "certificate (PEM), or off."};
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::StoreOption(const char* key, const std::string& value) {
    const bool saved =
        value.empty() ? (!Options.ReadString(key) || Options.Remove(key)) : Options.WriteString(key, value);
    if (!saved)
        return OptionsNotSaved();
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetMqttBroker(const std::string& value) {
    if (auto refusal = StoreOption(MqttBrokerKey, value == "off" ? "" : value))
        return refusal;
    Out << (value == "off" ? std::string("MQTT off.\n") : "MQTT broker set to " + value + ".\n");
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetMqttTopic(const std::string& value) {
    std::string why;
    const std::string topic = value == "default" ? "" : *pellix::CheckMqttTopic(value, why);
    if (auto refusal = StoreOption(MqttTopicKey, topic))
        return refusal;
    Out << "MQTT topic prefix set to "
        << (topic.empty() ? DefaultMqttTopic(MqttHostName(), Paths.Dir) + " (the default)" : topic) << ".\n";
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetMqttUser(const std::string& value) {
    if (auto refusal = StoreOption(MqttUserKey, value))
        return refusal;
    Out << (value.empty() ? std::string("MQTT user removed.\n") : "MQTT user set to " + value + ".\n");
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetMqttPassword(const std::string&) {
    std::string first, second;
    if (!ReadSecret("New MQTT password: ", first) || !ReadSecret("Verification: ", second))
        return TRefusal{"no password given"};
    if (first != second)
        return TRefusal{"Bad verification!"};
    if (first.find_first_of("\r\n") != std::string::npos || first.size() > 200)
        return TRefusal{"Bad password! One line of at most 200 characters."};
    if (auto refusal = StoreOption(MqttPasswordKey, first))
        return refusal;
    Out << (first.empty() ? "MQTT password removed.\n" : "MQTT password set.\n");
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetMqttTls(const std::string& value) {
    std::string file;
    if (value != "off") {
        std::error_code ec;
        file = std::filesystem::absolute(value, ec).string();
    }
    if (auto refusal = StoreOption(MqttTlsCaFileKey, file))
        return refusal;
    Out << (file.empty() ? std::string("MQTT without TLS.\n")
                         : "MQTT over TLS, the broker checked against " + file + ".\n");
    return std::nullopt;
}

std::optional<TRefusal> TConfigRun::SetMqttClientId(const std::string& value) {
    const std::string id = value == "default" ? "" : value;
    if (auto refusal = StoreOption(MqttClientIdKey, id))
        return refusal;
    Out << "MQTT client id set to "
        << (id.empty() ? DefaultMqttClientId(MqttHostName(), Paths.Dir) + " (the default)" : id) << ".\n";
    return std::nullopt;
}

std::string TConfigRun::MqttText() const {
    std::string problem;
    const TMqttSettings s = ReadMqttSettings(Options, Paths, problem);
    if (!problem.empty())
        return problem;
    if (!s.Enabled)
        return "off";
    return MqttBrokerText(s.Broker, !s.CaFile.empty()) + ", topics " + s.Topic + "/..., client id " + s.ClientId +
           (s.User.empty() ? ", no user" : ", user " + s.User) + (s.Password.empty() ? "" : " (password set)") +
           (s.CaFile.empty() ? ", no TLS" : ", TLS with " + s.CaFile);
}

} // namespace

std::string StopCommandText(const TProgramPaths& paths) {
    auto record = std::make_unique<TServerSettings>();
    TCodeStru store(paths.With(".STG"), *record, TCodeStru::TReadOnly{});
    const TLoadResult loaded = store.Load();
    const bool none =
        (loaded == TLoadResult::Loaded || loaded == TLoadResult::FromBackup) && record->ServerPassword.empty();
    return "pellix --data-dir " + paths.Dir + (none ? " -Q:" : " -Q:PASSWORD");
}

int RunConfigCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::istream& in,
                     std::ostream& out, std::ostream& err) {
    TConfigRun run(paths, in, out, err);
    return run.Run(args);
}

} // namespace pellix
