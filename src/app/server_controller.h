// TServerController: the service half of the main window. It owns the socket
// server, the options file, and — while started — the line driver and the poll
// thread; it starts the service once at creation and on demand, and stops it.
// Everything here runs on the main thread. The window half (tray, menu,
// dialogs) talks to it through TMainHost; without a desktop the same
// controller runs alone.
#pragma once

#include "app/event_journal.h"
#include "app/options_file.h"
#include "app/program_paths.h"
#include "ecr/event_path.h"
#include "journal/journal.h"
#include "journal/journal_feed.h"
#include "line/line_stats.h"
#include "line/line_trace.h"
#include "line/repeat_log.h"
#include "platform/wake_signal.h"
#include "service/request_table.h"
#include "ui/main_host.h"

#include <QSocketNotifier>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace pellix {

class TAcceptPolicy;
class TCodeStru;
class TSockServer;
class TPolThread;
class TSimpleComObject;

// The TCP port for clients could not be listened on (StartServer).
class EListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Pellix v<major>.<minor>.<release>" of this build.
std::string ApplicationTitle();
// "v" + the four parts of this build's version.
std::string GetVersionString();

class TServerController : public TMainHost {
public:
    // state: the server's one state (settings record, counters); store
    // keeps its record. Both outlive the controller.
    TServerController(const TProgramPaths& paths, TServerState& state, TCodeStru& store);
    ~TServerController() override;

    // Form creation: empty request table, options, status reset, the first
    // start and its log line. false when that first start failed (its error
    // has been reported through OnErrorBox).
    bool FormCreate();
    // The error that made the first start fail (null when it did not).
    std::exception_ptr FirstStartError() const { return FirstStartError_; }

    // TMainHost
    std::string ApplicationTitle() const override;
    std::string HelpFile() const override;
    bool Running() const override { return Running_; }
    void StartServer() override;
    void StopServer() override;
    std::string SettingsLabel() const override { return SettingsLabel_; }
    std::string LanguageLabel() const override { return LanguageLabel_; }
    int LanguageID() const override { return LanguageID_; }
    void SetLanguageID(int id) override;
    void WriteOptions() override;
    std::string PortName() const override;
    void SetPortName(const std::string& name) override;
    const TServerSettings& Settings() const override { return State_.Settings; }
    void SetServerPassword(const std::string& password) override;
    void SetSetPassword(int setNo, const std::string& password) override;
    void SetNextDocNo(std::int32_t number) override;
    void SetLinePorts(std::uint16_t comSpeed, std::uint16_t ipPort) override;
    std::uint8_t AgeEcrMode(int ecrNo) override {
        return pellix::AgeEcrMode(State_.Settings.EcrState[static_cast<std::size_t>(ecrNo)]);
    }
    void SaveSettings() override;
    void CloseAccepted() override;
    // A close has been accepted (the event loop must not run, or not on).
    bool CloseWasAccepted() const { return CloseAccepted_; }
    TTableSnapshot ServedEcrs() const override { return Table_.Snapshot(); }
    std::string LineCountsText(int ecr) const override { return FormatEcrLineCounts(LineStats_.Ecr(ecr)); }
    // What the line has done since the program started (kept across stops).
    const TLineStats& LineStats() const { return LineStats_; }
    // The trace of the line's frames (<data dir>/<name>-trace.log), off at start.
    TLineTrace& LineTrace() { return LineTrace_; }
    const TLineTrace& LineTrace() const { return LineTrace_; }

    void ReadOptions();
    void ResetStatus();
    void EnableSettingsMenu(bool enable);

    // Menu and tray state that follows the server state.
    bool SettingsMenuEnabled() const { return SettingsEnabled_; }
    int TrayIconIndex() const { return TrayIcon_; } // 0 running, 1 stopped

    TSockServer& IPServer() { return *IPServer_; }
    // Who may connect, and the connections refused so far.
    const TAcceptPolicy& AcceptPolicy() const;
    int ClientCount() const override;
    TLineView LineView() const override;
    std::string WebPageUrl() const override { return WebUrl; }
    // The web page's address as the web listener gives it (empty: none).
    void SetWebPageUrl(std::string url) { WebUrl = std::move(url); }
    // A start finds the serial device missing: waits for it (the line opens
    // once it appears, as after a loss) instead of failing. The desktop's.
    bool WaitForMissingPort = false;
    const std::string& DataDir() const { return Paths.Dir; }
    TPolThread* Poll() const { return Poll_.get(); }
    TRequestTable& Table() { return Table_; }
    // The event journal (<data dir>/<name>-journal.db): open while the
    // server runs; a journal that could not be opened counts every event as
    // missed. Its live readers (the web listener, the MQTT publisher) are
    // built beside the server with JournalFileName() and JournalFeed(): the
    // feed wakes them on the main thread once an event's records are in the
    // journal and its messages left.
    const TJournal& Journal() const { return *Journal_; }
    const std::string& JournalFileName() const { return Journal_->FileName(); }
    TJournalFeed& JournalFeed() { return Feed_; }
    TServerState& State() { return State_; }

    // Called after every change of the state above (the window half refreshes).
    std::function<void()> OnStateChanged;
    // An error box: the window half shows it; without windows it is a log line
    // and a line on standard error. Default: the latter.
    std::function<void(const std::string&)> OnErrorBox;
    // Ends the event loop after an accepted close (default: QCoreApplication::quit).
    std::function<void()> OnQuit;

private:
    std::string WebUrl; // SetWebPageUrl
    void ShowError(const std::string& text);
    void NotifyState();
    void OpenJournal();
    void DispatchClientMsg(std::uint16_t id, const std::string& data);
    TProgramPaths Paths;
    TServerState& State_;
    TCodeStru& Store;
    TOptionsFile Ini;
    // Declared before the poll thread: the poll thread's handlers use it.
    TRequestTable Table_;
    TLineStats LineStats_;
    TLineTrace LineTrace_; // declared before the driver, which writes to it
    // The feed's wake: raised by the thread that journaled, taken on the main
    // loop through FeedNotifier_ (a system signal, so no Qt object is touched
    // from the other thread).
    TWakeSignal FeedWake_;
    TJournalFeed Feed_;
    std::unique_ptr<QSocketNotifier> FeedNotifier_;
    std::unique_ptr<TJournal> Journal_;           // declared before the threads that append to it
    std::unique_ptr<TEcrEventJournal> Journaled_; // the same
    std::unique_ptr<TSockServer> IPServer_;
    std::unique_ptr<TSimpleComObject> Com_;
    std::unique_ptr<TEventPath> Path_; // declared before the poll thread, whose events use it
    std::unique_ptr<TPolThread> Poll_;
    TRepeatLog ClientLog_; // connects and disconnects
    QTimer ClientLogTimer_;
    bool Running_ = false;
    std::int64_t StartedMs_ = 0; // wall clock of the last start
    bool CloseAccepted_ = false;
    std::exception_ptr FirstStartError_;
    bool SettingsEnabled_ = true;
    int TrayIcon_ = 1;
    int LanguageID_ = 1;
    std::string SettingsLabel_;
    std::string LanguageLabel_;
};

} // namespace pellix
