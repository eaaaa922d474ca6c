#include "app/app_entry.h"

#include "app/config_command.h"
#include "base/event_log.h"
#include "app/param_list.h"
#include "app/program_paths.h"
#include "app/self_messenger.h"
#include "app/server_controller.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "line/thread_priority.h"
#include "ui/main_window.h"
#include "ui/ui_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pellix {

namespace {

const char* const HelpText =
    "Usage: pellix [options]\n"
    "       pellix -Q:PASSWORD            ask the running instance to close\n"
    "       pellix [--data-dir DIR] config ...   change the settings while no instance runs\n"
    "\n"
    "Connects the electronic cash registers on one serial line to client programs\n"
    "over TCP (port 4999 by default). The settings (.STG), options (.INI) and the\n"
    "event log (.log) live beside the program, or in DIR with --data-dir.\n"
    "\n"
    "Options:\n"
    "  --headless        run without tray icon and windows (also when no display\n"
    "                    can be opened); errors go to the log and standard error\n"
    "  --data-dir DIR    keep the program's files in DIR (created when missing)\n"
    "  -Q:PASSWORD, /Q:PASSWORD\n"
    "                    send a stop request with the administrator password to the\n"
    "                    instance of the same program file (or data directory)\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "SIGTERM or SIGINT (Ctrl-C) closes a running server: it saves its settings,\n"
    "stops, and logs \"<title> closed by user.\"\n";

int SignalPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
    const char c = 1;
    [[maybe_unused]] const auto n = write(SignalPipe[1], &c, 1);
}

bool DisplayAvailable() {
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

// Numbers and dates that the program writes do not follow the user's locale.
void SetFormatSettings() {
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_TIME, "C");
}

// The password of a stop request is not left readable in the process list.
void HideArgument(char* arg) {
    if (char* colon = std::strchr(arg, ':'))
        std::memset(colon + 1, 'x', std::strlen(colon + 1));
}

// An empty dir means beside the program. A given one is created when missing.
bool UsableDataDir(const std::string& dir) {
    if (dir.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (std::filesystem::is_directory(dir, ec))
        return true;
    std::fprintf(stderr, "pellix: cannot use data directory %s\n", dir.c_str());
    return false;
}

} // namespace

int RunPellix(int argc, char** argv) {
    std::vector<std::string> args;
    std::string dataDir;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(HelpText, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("%s (%s)\n", ApplicationTitle().c_str(), GetVersionString().c_str());
            return 0;
        }
        if (a == "--headless") {
            headless = true;
            continue;
        }
        if (a == "--data-dir") {
            if (i + 1 >= argc) {
                std::fputs("pellix: --data-dir needs a directory\n", stderr);
                return 2;
            }
            dataDir = argv[++i];
            continue;
        }
        if (a.rfind("--data-dir=", 0) == 0) {
            dataDir = a.substr(11);
            continue;
        }
        if (a == "config") {
            if (!UsableDataDir(dataDir))
                return 2;
            std::vector<std::string> rest(argv + i + 1, argv + argc);
            QCoreApplication configApp(argc, argv); // the options file is read through Qt
            std::setlocale(LC_NUMERIC, "C");
            return RunConfigCommand(rest, MakeProgramPaths("", dataDir), std::cin, std::cout, std::cerr);
        }
        if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "pellix: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
        args.push_back(a);
        if ((a[0] == '-' || a[0] == '/') && (a[1] == 'q' || a[1] == 'Q'))
            HideArgument(argv[i]);
    }
    if (!UsableDataDir(dataDir))
        return 2;
    const TProgramPaths paths = MakeProgramPaths("", dataDir);

    TParamList paramList;
    paramList.Fill(args);

    SetLogLocation(paths.Dir + "/" + paths.Name, std::filesystem::path(paths.ProgramFile).filename().string());
    OpenLog();

    if (!headless && !DisplayAvailable())
        headless = true;
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    int rc = 0;
    {
        TCodeStru store(paths.With(".STG"), Settings);
        TSelfMessenger messenger(paths.With(".STG"));
        std::string password;
        if (paramList.FindParam("Q", password)) {
            messenger.Broadcast(smQuit, password);
        } else if (store.IsOpen()) {
            EnableLineThreadPriority(true);
            SetFormatSettings();
            InstallSettingsStore(&store);
            rc = [&] {
                TServerController controller(paths, store);
                // With a desktop the window half (tray, menu, dialogs) is the
                // face of the same controller.
                std::unique_ptr<TfmMain> window;
                if (!headless) {
                    window = std::make_unique<TfmMain>(controller);
                    controller.OnStateChanged = [&] { window->ServerStateChanged(); };
                    controller.OnErrorBox = [](const std::string& text) { ShowErrorBox(text); };
                }
                // A close from the system (SIGTERM, SIGINT) is an accepted close:
                // nothing may wait for a person then.
                auto systemClose = [&] {
                    if (window) {
                        window->RemoteClose = true;
                        window->Close();
                    } else {
                        controller.SaveSettings();
                        controller.CloseAccepted();
                    }
                };

                if (socketpair(AF_UNIX, SOCK_STREAM, 0, SignalPipe) == 0) {
                    std::signal(SIGTERM, OnTerminateSignal);
                    std::signal(SIGINT, OnTerminateSignal);
                }
                QSocketNotifier signalNotifier(SignalPipe[0], QSocketNotifier::Read);
                QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
                    char c;
                    [[maybe_unused]] const auto n = read(SignalPipe[0], &c, 1);
                    systemClose();
                });

                messenger.Listen();
                const bool started = controller.FormCreate();
                if (started) {
                    // The stop request is the last thing installed, and only
                    // after a successful first start.
                    messenger.OnSelfEvent = [&](TSelfMessenger&, int msgId, const std::string& txt, bool loopBack) {
                        if (loopBack || msgId != smQuit)
                            return;
                        if (txt != Settings.ServerPassword) {
                            if (window)
                                window->RemoteClose = false;
                            return;
                        }
                        systemClose();
                    };
                }
                return app->exec();
            }();
            InstallSettingsStore(nullptr);
        }
    }
    CloseLog();
    return rc;
}

} // namespace pellix
