#include "app/app_entry.h"

#include "app/config_command.h"
#include "app/exit_status.h"
#include "app/journal_command.h"
#include "app/mqtt_hookup.h"
#include "app/param_list.h"
#include "app/program_paths.h"
#include "app/scan_command.h"
#include "app/self_messenger.h"
#include "app/server_controller.h"
#include "app/status_command.h"
#include "app/trace_command.h"
#include "app/web_setup.h"
#include "base/code_tables.h"
#include "base/event_log.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "line/com_object.h"
#include "line/thread_priority.h"
#include "platform/display.h"
#include "platform/file.h"
#include "platform/log_file.h"
#include "platform/service_manager.h"
#include "platform/termination_signal.h"
#include "service/client_msg.h"
#include "ui/main_window.h"
#include "ui/ui_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellix {

namespace {

const char* const UsageText =
    "Usage: pellix [--headless] [--data-dir DIR]      run the server\n"
    "       pellix [--data-dir DIR] -Q:PASSWORD       ask the running server to close\n"
    "       pellix [--data-dir DIR] config ...        change the settings while no server runs\n"
    "       pellix [--data-dir DIR] status [--json]   show the state of the running server\n"
    "       pellix [--data-dir DIR] trace on [ECR...] | off\n"
    "                                                 trace the running server's line\n"
    "       pellix [--data-dir DIR] scan [--port NAME] [--speeds LIST|all] [--ecrs RANGE] [--apply]\n"
    "                                                 find the ECRs that answer (no server running)\n"
    "       pellix [--data-dir DIR] journal [--since SEQ] [--ecr N] [--doc N] [--type TYPE]\n"
    "                     [--from TIME] [--to TIME] [--limit N] [--json] [--follow]\n"
    "                                                 print the event journal\n"
    "       pellix --help | --version\n";

const char* const HelpText =
    "\n"
    "Connects the electronic cash registers on one serial line to client programs\n"
    "over TCP (port 4999 by default). The settings (.STG), options (.INI) and the\n"
    "event log (.log) live in DIR with --data-dir, else in $XDG_DATA_HOME/pellix\n"
    "(~/.local/share/pellix; /var/lib/pellix without a home). An installed program\n"
    "never writes beside itself; only a build tree or a folder that already holds\n"
    "pellix.STG keeps the files beside the program.\n"
    "\n"
    "Options:\n"
    "  --headless        run without tray icon and windows (also when no display\n"
    "                    can be opened); errors go to the log and standard error\n"
    "  --data-dir DIR    keep the program's files in DIR (created when missing)\n"
    "  -Q:PASSWORD, /Q:PASSWORD\n"
    "                    ask the server running on the same data directory to\n"
    "                    close, with the administrator password; prints \"stopped\"\n"
    "                    once it has ended\n"
    "  --help            show this text (pellix WORD --help: that command's)\n"
    "  --version         show the version\n"
    "\n"
    "Commands:\n"
    "  config            show or change the settings while no server runs\n"
    "  status [--json]   the running server's port, speed, line state, clients\n"
    "                    (and connections refused) and served ECRs with their\n"
    "                    line counters\n"
    "  trace on|off      the running server writes every line frame (or those of\n"
    "                    the named ECRs) to pellix-trace.log in the data directory\n"
    "  scan              select every ECR number at every speed on the serial port\n"
    "                    and list who answers; --apply keeps the port and speed\n"
    "  journal           the numbered records of ECR events (pellix-journal.db),\n"
    "                    oldest first, as a table or JSON Lines; --follow waits for\n"
    "                    new ones (also while the server runs)\n"
    "\n"
    "SIGTERM or SIGINT (Ctrl-C) closes a running server: it saves its settings,\n"
    "stops, and logs \"<title> closed by user.\"\n"
    "\n"
    "Exit status:\n"
    "  0  done (the server was closed, or -Q stopped it)\n"
    "  1  failed to start (port taken, serial port, log, data directory, settings);\n"
    "     journal: the journal cannot be read\n"
    "  2  wrong usage\n"
    "  3  already running: another Pellix runs on the same files (scan: on the port)\n"
    "  4  -Q: not stopped (wrong password?); status, trace: no answer\n"
    "  5  -Q, status, trace: no Pellix runs on the data directory\n"
    "  6  the settings file and its copy are damaged (restore them, or \"pellix config reset\")\n";

// How long -Q waits for the server to end after it accepted the request.
constexpr int StopEndWaitMs = 60000;

struct TCommandLine {
    bool Headless = false;
    std::string DataDir;
    std::vector<std::string> Switches; // the -Q switches, for the parameter list
    bool Config = false;
    std::vector<std::string> ConfigArgs;
    std::string Command; // status, trace, scan, journal
    std::vector<std::string> CommandArgs;
};

int UsageError(const std::string& complaint) {
    std::fprintf(stderr, "pellix: %s\n%s(see pellix --help)\n", complaint.c_str(), UsageText);
    return esUsage;
}

// "-Q", "/q", "-Q:secret": the switch of a stop request.
bool IsStopSwitch(const std::string& a) {
    return a.size() >= 2 && (a[0] == '-' || a[0] == '/') && std::toupper(static_cast<unsigned char>(a[1])) == 'Q' &&
           (a.size() == 2 || a[2] == ':');
}

// The password of a stop request is not left readable in the process list.
void HideArgument(char* arg) {
    if (char* colon = std::strchr(arg, ':'))
        std::memset(colon + 1, 'x', std::strlen(colon + 1));
}

// Fills cl; a value means: end now with that status.
std::optional<int> ParseCommandLine(int argc, char** argv, TCommandLine& cl) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText, stdout);
            std::fputs(HelpText, stdout);
            return esOk;
        }
        if (a == "--version") {
            std::printf("%s (%s)\n", ApplicationTitle().c_str(), GetVersionString().c_str());
            return esOk;
        }
        if (a == "--headless") {
            cl.Headless = true;
        } else if (a == "--data-dir") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return UsageError("--data-dir needs a directory");
            cl.DataDir = argv[++i];
        } else if (a.rfind("--data-dir=", 0) == 0 && a.size() > 11) {
            cl.DataDir = a.substr(11);
        } else if (a == "config") {
            cl.Config = true;
            cl.ConfigArgs.assign(argv + i + 1, argv + argc);
            return std::nullopt;
        } else if (a == "status" || a == "trace" || a == "scan" || a == "journal") {
            cl.Command = a;
            cl.CommandArgs.assign(argv + i + 1, argv + argc);
            return std::nullopt;
        } else if (IsStopSwitch(a)) {
            cl.Switches.push_back(a);
            HideArgument(argv[i]);
        } else if (!a.empty() && (a[0] == '-' || a[0] == '/')) {
            return UsageError("unknown option " + a);
        } else {
            return UsageError("unexpected word \"" + a + "\"");
        }
    }
    return std::nullopt;
}

// A line on standard error and, when the log is open, the same in the log.
void Report(const std::string& text) {
    WriteLog(text);
    if (!LogEchoes()) // else the log has put it there already
        std::fprintf(stderr, "pellix: %s\n", text.c_str());
}

// Report, and with a desktop that somebody watches the same in a box.
void ReportAndShow(const std::string& text) {
    Report(text);
    if (BoxesAreSeen())
        ShowErrorBox(text);
}

// Numbers and dates that the program writes do not follow the user's locale
// (Qt has set the process locale from the environment by now). The user's
// decimal separators are kept first: amounts from ECRs may be written with
// them.
void SetFormatSettings() {
    CaptureUserSeparators();
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_TIME, "C");
}

int RunConfig(const TCommandLine& cl, int argc, char** argv) {
    QCoreApplication configApp(argc, argv); // the options file is read through Qt
    SetFormatSettings();
    return RunConfigCommand(cl.ConfigArgs, MakeProgramPaths("", cl.DataDir), std::cin, std::cout, std::cerr);
}

int RunCommand(const TCommandLine& cl, int argc, char** argv) {
    const TProgramPaths paths = MakeProgramPaths("", cl.DataDir);
    if (cl.Command == "status")
        return RunStatusCommand(cl.CommandArgs, paths, std::cout, std::cerr);
    if (cl.Command == "trace")
        return RunTraceCommand(cl.CommandArgs, paths, std::cout, std::cerr);
    if (cl.Command == "journal")
        return RunJournalCommand(cl.CommandArgs, paths, std::cout, std::cerr);
    QCoreApplication scanApp(argc, argv); // the options file is read through Qt
    std::setlocale(LC_NUMERIC, "C");
    return RunScanCommand(cl.CommandArgs, paths, std::cout, std::cerr);
}

// -Q: sends the stop request and reports what became of it. Creates no file.
int SendStopRequest(const TProgramPaths& paths, const std::string& password) {
    std::string detail;
    switch (Broadcast(paths.With(".sock"), smQuit, password, StopEndWaitMs, detail)) {
    case TSendResult::Done:
        std::puts("stopped");
        return esOk;
    case TSendResult::Refused:
        std::fputs("pellix: not stopped (wrong password?)\n", stderr);
        return esNotStopped;
    case TSendResult::Ignored:
        std::fputs(
            "pellix: not stopped (the running Pellix takes no stop requests: its first start failed; "
            "close it from its menu)\n",
            stderr);
        return esNotStopped;
    case TSendResult::NoEnd:
        std::fprintf(stderr, "pellix: not stopped (the stop was accepted, but Pellix has not ended within %d s)\n",
                     StopEndWaitMs / 1000);
        return esNotStopped;
    case TSendResult::NoReceiver:
        std::fprintf(stderr, "pellix: no Pellix runs on %s\n", paths.Dir.c_str());
        return esNoServer;
    case TSendResult::Unsafe:
        std::fprintf(stderr,
                     "pellix: not stopped: %s is not a stop channel of this user (another user's file?); "
                     "remove it\n",
                     paths.With(".sock").c_str());
        return esNotStopped;
    case TSendResult::Failed:
        break;
    }
    std::fprintf(stderr, "pellix: not stopped (%s)\n", detail.c_str());
    return esNotStopped;
}

// An empty dir means beside the program. A given one is created when missing.
std::optional<int> PrepareDataDir(const std::string& dir) {
    if (dir.empty())
        return std::nullopt;
    const int err = CreatePrivateDirectories(dir);
    if (err == 0)
        return std::nullopt;
    std::fprintf(stderr, "pellix: cannot use data directory %s: %s; give an existing or creatable directory\n",
                 dir.c_str(), SystemErrorText(err).c_str());
    return esStartFailed;
}

// What the operator can do about a failed first start.
std::string StartAdvice(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EListenError&) {
        return "stop the program that uses the port, or choose another with \"pellix config ip-port N\"";
    } catch (const ECommError&) {
        return "check the serial port (\"pellix config port NAME\") and that this user may open it";
    } catch (const std::range_error&) {
        return "choose a code table with \"pellix config code-table N\"";
    } catch (...) {
        return "see \"pellix config show\"";
    }
}

// The server itself, from the open settings store to the end of its event loop.
class TServerRun {
public:
    TServerRun(const TProgramPaths& paths, TServerState& state, TCodeStru& store, bool headless, QCoreApplication& app)
        : Paths(paths), Headless(headless), App(app), Controller(paths, state, store), Messenger(paths.With(".sock")),
          Web(Controller, paths, Controller.JournalFeed(), [this] { return StatusJson(); }) {}

    int Run();

private:
    void AttachWindow();
    void StartMqtt();
    void WatchTerminationSignal();
    void ListenForStopRequests();
    void SystemClose();
    TSelfOutcome HandleSelfMessage(int msgId, const std::string& txt, bool loopBack);
    int FirstStartFailed();
    std::string StatusJson() const {
        return ServerStatusJson(Controller, Controller.DataDir(), Controller.LineTrace().State(), Web.StateText(),
                                Mqtt ? Mqtt->StatusText() : std::string());
    }

    TProgramPaths Paths;
    bool Headless;
    QCoreApplication& App;
    TServerController Controller;
    TSelfMessenger Messenger;
    TServerWeb Web;
    std::unique_ptr<TfmMain> Window;
    std::unique_ptr<QSocketNotifier> SignalNotifier;
    bool FirstStart = false;
    std::unique_ptr<TMqttPublisher> Mqtt;
};

int TServerRun::Run() {
    AttachWindow();
    WatchTerminationSignal();
    ListenForStopRequests();
    FirstStart = true;
    const bool started = Controller.FormCreate();
    FirstStart = false;
    if (!started && Headless)
        return FirstStartFailed();
    // The stop request is handled only after a successful first start.
    if (started)
        Messenger.OnSelfEvent = [this](TSelfMessenger&, int msgId, const std::string& txt, bool loopBack) {
            return HandleSelfMessage(msgId, txt, loopBack);
        };
    // A close accepted before the loop runs (during the first start's error
    // box) ends the program as well.
    if (Controller.CloseWasAccepted())
        return esOk;
    // The web listener: its failure is said and the line is served without it.
    Web.Start();
    Controller.SetWebPageUrl(Web.Url()); // the About tab shows it
    if (started)
        NotifyServiceManager("READY=1"); // clients can connect now
    StartMqtt();
    const int status = App.exec();
    Web.Stop();
    NotifyServiceManager("STOPPING=1");
    if (Mqtt)
        Mqtt->Stop(); // "offline", the mark written
    return status;
}

// The MQTT publisher, when the options turn it on. It reads the journal the
// server writes; a broker that is away never holds up the line or a client.
void TServerRun::StartMqtt() {
    Mqtt = StartMqttPublisher(Paths, Controller.JournalFileName(), Controller.JournalFeed(), Controller,
                              [](const std::string& text) { Report(text); });
}

// With a desktop the window half (tray, menu, dialogs) is the face of the
// same controller; headless, errors are log lines and lines on stderr, and
// those of the first start are kept for the one line that ends the program.
void TServerRun::AttachWindow() {
    Controller.OnQuit = [] {
        QCoreApplication::quit();
        // quit() does nothing before the loop runs: a box that is up then is
        // closed, and Run sees the accepted close.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            if (auto* box = QApplication::activeModalWidget())
                box->close();
    };
    if (Headless) {
        Controller.OnErrorBox = [this](const std::string& text) {
            if (!FirstStart)
                Report(text);
        };
        return;
    }
    // A missing serial device is waited for, as the running server waits for
    // one that went away; the other failures of the first start are logged
    // and printed as headless, with the same advice, and shown.
    Controller.WaitForMissingPort = true;
    Window = std::make_unique<TfmMain>(Controller);
    Controller.OnStateChanged = [this] { Window->ServerStateChanged(); };
    Controller.OnErrorBox = [this](const std::string& text) {
        std::string said = text;
        if (FirstStart && Controller.FirstStartError())
            said += "; " + StartAdvice(Controller.FirstStartError()) + ".";
        ReportAndShow(said);
    };
}

// A close from the system (SIGTERM, SIGINT) is an accepted close: nothing may
// wait for a person then.
void TServerRun::SystemClose() {
    if (Controller.CloseWasAccepted())
        return;
    if (Window) {
        Window->RemoteClose = true;
        Window->Close();
    } else {
        Controller.SaveSettings();
        Controller.CloseAccepted();
    }
}

void TServerRun::WatchTerminationSignal() {
    const int fd = InstallTerminationSignal();
    if (fd < 0)
        return;
    SignalNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(SignalNotifier.get(), &QSocketNotifier::activated, [this] {
        AcknowledgeTerminationSignal();
        SystemClose();
    });
}

void TServerRun::ListenForStopRequests() {
    // Status and trace are answered from the start on, also after a failed
    // first start (the status then says why the server is stopped).
    Messenger.OnQuery = [this](int msgId, const std::string& txt) -> std::optional<std::string> {
        if (msgId == smStatus)
            return StatusJson();
        if (msgId == smTrace)
            return HandleTraceRequest(Controller.LineTrace(), txt);
        return std::nullopt;
    };
    std::string error;
    if (!Messenger.Listen(error))
        Report("stop requests (-Q) cannot reach this server: " + error + "; it can still be closed with SIGTERM");
}

TSelfOutcome TServerRun::HandleSelfMessage(int msgId, const std::string& txt, bool loopBack) {
    if (loopBack || msgId != smQuit)
        return soIgnored;
    // The password of -Q comes as typed (UTF-8); the record keeps it in the
    // PC's code of the code table.
    if (Utf8ToPc(txt, Controller.LanguageID()) != Controller.Settings().ServerPassword) {
        if (Window)
            Window->RemoteClose = false;
        return soRefused;
    }
    SystemClose();
    return soAccepted;
}

int TServerRun::FirstStartFailed() {
    const std::exception_ptr error = Controller.FirstStartError();
    std::string cause;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        cause = e.what();
    }
    Report(cause + "; " + StartAdvice(error) + ".");
    return esStartFailed;
}

// Opens the log; the result tells whether the server may go on.
bool OpenTheLog(const TProgramPaths& paths, bool headless) {
    SetLogLocation(paths.Dir + "/" + paths.Name, std::filesystem::path(paths.ProgramFile).filename().string());
    SetLogEcho(UnderServiceManager()); // the journal keeps standard error
    if (OpenLog() == lrOK)
        return true;
    const std::string text = "cannot open the log " + paths.With(".log") + " (" + LogErrorText() +
                             "); make the data directory writable for this user or choose another with "
                             "--data-dir DIR";
    if (headless) {
        std::fprintf(stderr, "pellix: %s.\n", text.c_str());
        return false;
    }
    ReportAndShow("Pellix runs without its log: " + text + ".");
    return true;
}

// Opens and locks the settings store; a value means: end with that status.
std::optional<int> CheckSettingsStore(const TCodeStru& store, const TProgramPaths& paths, bool headless) {
    if (store.IsOpen())
        return std::nullopt;
    if (store.OpenError() == TCodeStru::InUseError) {
        const std::string text = "already running: another Pellix runs on " + paths.Dir + " (" + paths.With(".STG") +
                                 " is in use); use that one (its tray icon), or stop it with \"" +
                                 StopCommandText(paths) + "\" first.";
        if (headless)
            Report(text);
        else
            ReportAndShow(text);
        return esAlreadyRunning;
    }
    const std::string text = "cannot open the settings file " + paths.With(".STG") + " (" +
                             SystemErrorText(store.OpenError()) +
                             "); make it readable and writable for this user or choose another --data-dir.";
    if (headless)
        Report(text);
    else
        ReportAndShow(text);
    return esStartFailed;
}

// What to do about settings that fail their checks in both files.
std::string DamagedSettingsText(const TCodeStru& store, const TProgramPaths& paths,
                                const std::vector<std::string>& kept) {
    std::string copies;
    for (const std::string& name : kept)
        copies += (copies.empty() ? "" : ", ") + name;
    return "the settings in " + paths.With(".STG") + " and its copy " + store.BackupFileName() +
           " are damaged (neither passes its checks) (" + store.StoreFault() + "; copy: " + store.BackupFault() +
           "); the files are left as they are" + (copies.empty() ? std::string() : ", copies kept as " + copies) +
           ". Restore both files from a backup, or start from the default settings with \"pellix --data-dir " +
           paths.Dir +
           " config reset\" (then set the port, the passwords and a next document number above the "
           "last one used)";
}

// What to do about settings files that are both missing from a data
// directory that was used before (evidence: what shows it).
std::string MissingSettingsText(const TCodeStru& store, const TProgramPaths& paths, const std::string& evidence) {
    return "the settings file " + paths.With(".STG") + " and its copy " + store.BackupFileName() +
           " are missing, but " + evidence + " shows that Pellix ran on " + paths.Dir +
           " before: not started as a first start, which would number documents from 1 again. Restore both "
           "files from a backup, or start from the default settings with \"pellix --data-dir " +
           paths.Dir +
           " config reset\" (then set the port, the passwords and a next document number above the last one "
           "used)";
}

// Loads the settings once before the start; a value means: end with that
// status. Damaged settings are never served on a guess: headless ends, the
// desktop asks whether to start from the defaults. A store that failed its
// checks while its copy passed is said (with why), kept aside and written
// again from the copy. Missing settings in a directory used before are
// damaged too; on a real first start the defaults are saved at once, so
// that a server's start line is never followed by no settings at all.
std::optional<int> CheckSettingsDamage(TCodeStru& store, TServerSettings& settings, const TProgramPaths& paths,
                                       bool headless) {
    const TLoadResult loaded = store.Load();
    std::string text;
    if (loaded == TLoadResult::FromBackup) {
        using TFaultKind = TCodeStru::TFaultKind;
        const TFaultKind fault = store.StoreFaultKind();
        // A store that was there and failed its checks is kept for a look;
        // a missing or empty one has nothing to show.
        const bool keep = fault == TFaultKind::Damaged;
        std::string kept;
        if (keep)
            for (const std::string& name : store.KeepDamagedCopies(false))
                kept += ", kept as " + name;
        const std::string saved = store.Save() ? "written again from it" : "not written again (the save failed)";
        Report(
            "Settings file " + paths.With(".STG") + " " +
            (fault == TFaultKind::Missing ? std::string("was missing") : "was damaged (" + store.StoreFault() + ")") +
            kept + ": the settings were taken from its copy " + store.BackupFileName() + " and it was " + saved + ".");
        return std::nullopt;
    }
    if (loaded == TLoadResult::New) {
        const std::string evidence = EarlierUseOf(paths, ApplicationTitle() + " started on ");
        if (evidence.empty()) {
            store.Save();
            return std::nullopt;
        }
        text = MissingSettingsText(store, paths, evidence);
    } else if (loaded == TLoadResult::Damaged) {
        text = DamagedSettingsText(store, paths, store.KeepDamagedCopies());
    } else {
        return std::nullopt;
    }
    Report(text + ".");
    if (headless || !AskQuestion("The " + text + ".\n\nStart from the default settings now?"))
        return esSettingsDamaged;
    WriteLog("Settings damaged: started from the default settings by the operator's choice.");
    ResetToDefaults(settings);
    if (!store.Save())
        return esStartFailed;
    return std::nullopt;
}

// Without --headless: a desktop, unless the display cannot be opened.
bool DecideHeadless(bool asked) {
    if (asked)
        return true;
    std::string why;
    if (DisplayCanBeOpened(why))
        return false;
    std::fprintf(stderr, "pellix: %s; running without windows (as --headless).\n", why.c_str());
    return true;
}

int RunServerProcess(const TCommandLine& cl, const TProgramPaths& paths, int argc, char** argv) {
    if (const auto status = PrepareDataDir(cl.DataDir))
        return *status;
    const bool headless = DecideHeadless(cl.Headless);
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    if (!OpenTheLog(paths, headless))
        return esStartFailed;
    int rc = esOk;
    {
        // The server's one state, handed to the controller (and through it to
        // the request table, the handlers and the windows).
        TServerState state;
        TCodeStru store(paths.With(".STG"), state.Settings);
        if (const auto status = CheckSettingsStore(store, paths, headless)) {
            rc = *status;
        } else if (const auto damaged = CheckSettingsDamage(store, state.Settings, paths, headless)) {
            rc = *damaged;
        } else {
            EnableLineThreadPriority(true);
            SetFormatSettings();
            state.SetStore(&store);
            {
                TServerRun server(paths, state, store, headless, *app);
                rc = server.Run();
            }
            state.SetStore(nullptr);
        }
    }
    CloseLog();
    return rc;
}

} // namespace

int RunPellix(int argc, char** argv) {
    // Every file and directory the program makes is its owner's only.
    RestrictNewFilesToOwner();
    TCommandLine cl;
    if (const auto status = ParseCommandLine(argc, argv, cl))
        return *status;
    cl.DataDir = ResolveDataDir("", cl.DataDir);
    if (cl.Config)
        return RunConfig(cl, argc, argv);
    if (!cl.Command.empty())
        return RunCommand(cl, argc, argv);

    const TProgramPaths paths = MakeProgramPaths("", cl.DataDir);
    TParamList paramList;
    paramList.Fill(cl.Switches);
    std::string password;
    if (paramList.FindParam("Q", password))
        return SendStopRequest(paths, password);
    return RunServerProcess(cl, paths, argc, argv);
}

} // namespace pellix
