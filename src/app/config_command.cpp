#include "app/config_command.h"

#include "app/options_file.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "base/code_tables.h"
#include "ui/ui_support.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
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
    "  next-doc N             next document number to hand out, 1 or more\n"
    "  code-table N|NAME      code table of the ECRs, 1..7 or its name\n"
    "  password               new administrator password (empty: no password)\n"
    "  set-password N         new password of set N, 1..14 (empty: no password)\n"
    "  --help                 show this text\n"
    "\n"
    "New passwords are typed twice, without echo on a terminal (otherwise read as\n"
    "lines from standard input), never given on the command line; only their first\n"
    "9 characters are kept. When an administrator password is set, every change\n"
    "asks for it first.\n"
    "\n"
    "Exit status: 0 done, 1 refused (Pellix running, wrong password, bad value),\n"
    "2 wrong usage.\n";

namespace {

constexpr std::uint16_t Speeds[8] = {1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400};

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

// Echo off on a terminal for the life of the object.
class TNoEcho {
public:
    explicit TNoEcho(int fd) : Fd(fd) {
        if (tcgetattr(Fd, &Saved) == 0) {
            termios quiet = Saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            Active = tcsetattr(Fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~TNoEcho() {
        if (Active)
            tcsetattr(Fd, TCSAFLUSH, &Saved);
    }
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;

private:
    int Fd;
    termios Saved{};
    bool Active = false;
};

class TConfigRun {
public:
    TConfigRun(const TProgramPaths& paths, std::istream& in, std::ostream& out, std::ostream& err)
        : Paths(paths), In(in), Out(out), Err(err), Options(paths.With(".INI")) {}

    int Run(const std::vector<std::string>& given);

private:
    bool ReadSecret(const std::string& prompt, std::string& value);
    bool CheckAdministrator();
    bool ReadNewPassword(const std::string& what, std::string& value);
    int CodeTableOf(const std::string& word) const;
    void Show();
    int Fail(const std::string& text) {
        Err << "pellix config: " << text << "\n";
        return 1;
    }

    const TProgramPaths& Paths;
    std::istream& In;
    std::ostream& Out;
    std::ostream& Err;
    TOptionsFile Options;
    std::unique_ptr<TServerSettings> Record = std::make_unique<TServerSettings>();
    std::unique_ptr<TCodeStru> Store;
};

bool TConfigRun::ReadSecret(const std::string& prompt, std::string& value) {
    Err << prompt << std::flush;
    const bool terminal = &In == &std::cin && isatty(STDIN_FILENO);
    bool ok = false;
    if (terminal) {
        TNoEcho quiet(STDIN_FILENO);
        ok = static_cast<bool>(std::getline(In, value));
    } else {
        ok = static_cast<bool>(std::getline(In, value));
        Err << "\n";
    }
    if (ok && !value.empty() && value.back() == '\r')
        value.pop_back();
    return ok;
}

bool TConfigRun::CheckAdministrator() {
    if (Record->ServerPassword.empty())
        return true;
    std::string typed;
    if (!ReadSecret("Administrator password: ", typed)) {
        Fail("no password given");
        return false;
    }
    if (typed != Record->ServerPassword) {
        Fail("Incorrect Password");
        return false;
    }
    return true;
}

bool TConfigRun::ReadNewPassword(const std::string& what, std::string& value) {
    std::string first, second;
    if (!ReadSecret("New " + what + ": ", first) || !ReadSecret("Verification: ", second)) {
        Fail("no password given");
        return false;
    }
    if (first != second) {
        Fail("Bad verification!");
        return false;
    }
    value = FirstChars(first, 9);
    return true;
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

void TConfigRun::Show() {
    const auto stored = Options.ReadInt("LanguageID");
    const int table = stored ? *stored : DefaultCodeTable();
    std::string setsWithPassword;
    for (int s = 1; s <= SetCount; ++s)
        if (!Record->SetPasswords[s].empty())
            setsWithPassword += (setsWithPassword.empty() ? "" : " ") + std::to_string(s);

    Out << "Settings file:           " << Paths.With(".STG") << "\n"
        << "Serial port:             " << EffectivePortName(Options, Record->ComPort) << "\n"
        << "Speed:                   " << Record->ComSpeed << "\n"
        << "IP port:                 " << Record->IPPort << "\n"
        << "Next document number:    " << Record->NextDocNo.load() << "\n"
        << "Code table:              " << table << " (" << CodeTableName(table) << ")"
        << (stored ? "" : ", by the user's language") << "\n"
        << "Administrator password:  " << (Record->ServerPassword.empty() ? "not set" : "set") << "\n"
        << "SET passwords set for:   " << (setsWithPassword.empty() ? "none" : setsWithPassword) << "\n";
}

int TConfigRun::Run(const std::vector<std::string>& given) {
    const std::vector<std::string> args = given.empty() ? std::vector<std::string>{"show"} : given;
    const std::string command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        Out << ConfigHelpText;
        return 0;
    }
    static const std::vector<std::pair<std::string, std::size_t>> Commands = {
        {"show", 0},     {"port", 1},     {"speed", 1},    {"ip-port", 1},
        {"next-doc", 1}, {"code-table", 1}, {"password", 0}, {"set-password", 1}};
    const auto known = std::find_if(Commands.begin(), Commands.end(),
                                    [&](const auto& c) { return c.first == command; });
    if (known == Commands.end()) {
        Err << "pellix config: unknown command '" << command << "' (see pellix config --help)\n";
        return 2;
    }
    if (args.size() != known->second + 1) {
        Err << "pellix config: " << command << (known->second ? " needs one value" : " takes no value")
            << " (see pellix config --help)\n";
        return 2;
    }
    const std::string value = known->second ? args[1] : std::string();

    Store = std::make_unique<TCodeStru>(Paths.With(".STG"), *Record);
    if (!Store->IsOpen())
        return Fail("Pellix is running; stop it first (or " + Paths.With(".STG") + " cannot be opened).");
    Store->Load();

    if (command == "show") {
        Show();
        return 0;
    }
    // Check the value before asking for the password, so that a typing
    // error costs no password.
    if (command == "speed") {
        const auto n = WholeNumber(value);
        if (!n || std::find(std::begin(Speeds), std::end(Speeds), *n) == std::end(Speeds))
            return Fail("Bad speed! One of 1200 2400 4800 9600 14400 19200 28800 38400.");
        if (!CheckAdministrator())
            return 1;
        Record->ComSpeed = static_cast<std::uint16_t>(*n);
        Store->Save();
        Out << "Speed set to " << *n << ".\n";
        return 0;
    }
    if (command == "ip-port") {
        const auto n = WholeNumber(value);
        if (!n)
            return Fail("Bad number!");
        if (*n < 0 || *n > 65535)
            return Fail(RangeErrorText);
        if (!CheckAdministrator())
            return 1;
        Record->IPPort = static_cast<std::uint16_t>(*n);
        Store->Save();
        Out << "IP port set to " << *n << ".\n";
        return 0;
    }
    if (command == "next-doc") {
        const auto parsed = WholeNumber(value);
        // As the Offset dialog: a 32-bit whole number, 0 when the text is not one.
        const long long n = parsed && *parsed >= INT32_MIN && *parsed <= INT32_MAX ? *parsed : 0;
        if (n < 0)
            return Fail(RangeErrorText);
        if (n == 0)
            return Fail("Bad number!");
        if (!CheckAdministrator())
            return 1;
        Record->NextDocNo.store(static_cast<std::int32_t>(n));
        Store->Save();
        Out << "Next document number set to " << n << ".\n";
        return 0;
    }
    if (command == "port") {
        if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos)
            return Fail("Bad port name!");
        if (!CheckAdministrator())
            return 1;
        StorePortName(Options, Record->ComPort, value);
        Store->Save();
        Out << "Serial port set to " << value << ".\n";
        return 0;
    }
    if (command == "code-table") {
        const int table = CodeTableOf(value);
        if (table == 0) {
            std::vector<std::string> names;
            GetCodeTableNames(names);
            std::string list;
            for (std::size_t i = 0; i < names.size(); ++i)
                list += (i ? ", " : "") + std::to_string(i + 1) + " " + names[i];
            return Fail("Unknown code table! One of: " + list + ".");
        }
        if (!CheckAdministrator())
            return 1;
        Options.WriteInt("LanguageID", table);
        Out << "Code table set to " << table << " (" << CodeTableName(table) << ").\n";
        return 0;
    }
    if (command == "password") {
        if (!CheckAdministrator())
            return 1;
        std::string password;
        if (!ReadNewPassword("administrator password", password))
            return 1;
        Record->ServerPassword = password;
        Store->Save();
        Out << (password.empty() ? "Administrator password removed.\n" : "Administrator password set.\n");
        return 0;
    }
    // set-password
    const auto setNo = WholeNumber(value);
    if (!setNo || *setNo < 1 || *setNo > SetCount)
        return Fail("Bad SET number! 1..14.");
    if (!CheckAdministrator())
        return 1;
    std::string password;
    if (!ReadNewPassword("password of set " + std::to_string(*setNo), password))
        return 1;
    Record->SetPasswords[static_cast<std::size_t>(*setNo)] = password;
    Store->Save();
    Out << "Password of set " << *setNo << (password.empty() ? " removed.\n" : " set.\n");
    return 0;
}

} // namespace

int RunConfigCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::istream& in,
                     std::ostream& out, std::ostream& err) {
    TConfigRun run(paths, in, out, err);
    return run.Run(args);
}

} // namespace pellix
