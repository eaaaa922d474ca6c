#include "app/server_controller.h"

#include "app/client_access.h"
#include "base/code_tables.h"
#include "base/event_log.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/counters.h"
#include "ecr/event_path.h"
#include "line/com_object.h"
#include "line/poll_thread.h"
#include "platform/tcp_socket.h"
#include "service/client_msg.h"
#include "service/client_outbox.h"
#include "service/request_handlers.h"
#include "service/request_table.h"
#include "service/sock_server.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace pellix {

std::string GetVersionString() {
    return "v" + std::to_string(PELLIX_VERSION_MAJOR) + "." + std::to_string(PELLIX_VERSION_MINOR) + "." +
           std::to_string(PELLIX_VERSION_PATCH) + ".0";
}

std::string ApplicationTitle() {
    std::string v = GetVersionString();
    v.erase(v.rfind('.')); // the build number is not shown
    return "Pellix " + v;
}

TServerController::TServerController(const TProgramPaths& paths, TServerState& state, TCodeStru& store)
    : Paths(paths), State_(state), Store(store), Ini(paths.With(".INI")), Table_(state),
      LineTrace_(paths.With("-trace.log"), paths.With("-trace.LO0")), Feed_([this] { FeedWake_.Raise(); }),
      Journal_(std::make_unique<TJournal>(pellix::JournalFileName(paths.Dir, paths.Name))),
      Journaled_(std::make_unique<TEcrEventJournal>(*Journal_, &Feed_, DefaultCodeTable())),
      IPServer_(std::make_unique<TSockServer>()) {
    if (FeedWake_.IsValid()) {
        FeedNotifier_ = std::make_unique<QSocketNotifier>(FeedWake_.Handle(), QSocketNotifier::Read);
        QObject::connect(FeedNotifier_.get(), &QSocketNotifier::activated, [this] {
            FeedWake_.Clear();
            Feed_.Deliver();
        });
    } else {
        WriteLog("No wake signal from the system: the web and MQTT readers of the journal are not woken.");
    }
    // Line lost and back, ECR silent and back: journaled where the line says
    // them (no lock of the request table is held there).
    LineStats_.OnEvent = [this](const TLineEvent& event) { Journaled_->AppendLineEvent(event); };
    // Connects and disconnects: a line per address, and while one keeps
    // coming, at most one a minute with a count.
    IPServer_->OnConnect = [this](TSockServer& server, std::uint16_t id) {
        ClientLog_.Write("Client connected from " + server.PeerAddress(id));
    };
    IPServer_->OnDataIn = [this](TSockServer& /*server*/, std::uint16_t id, const std::string& data) {
        DispatchClientMsg(id, data);
    };
    IPServer_->OnDisconnect = [this](TSockServer& server, std::uint16_t id) {
        ClientLog_.Write("Client disconnected from " + server.PeerAddress(id));
        Table_.ReleaseClient(Poll_.get(), id);
    };
    // A burst of connects that ended still gets its count written.
    ClientLogTimer_.setInterval(static_cast<int>(TRepeatLog::SummaryEveryMs / 6));
    QObject::connect(&ClientLogTimer_, &QTimer::timeout, [this] { ClientLog_.WriteDue(); });
    ClientLogTimer_.start();
    // What goes wrong while serving (OnError) is the socket server's own
    // business; a failed start comes back from StartListening.
    OnErrorBox = [](const std::string& text) {
        WriteLog(text);
        std::fprintf(stderr, "pellix: %s\n", text.c_str());
    };
    OnQuit = [] { QCoreApplication::quit(); };
}

TServerController::~TServerController() {
    // Same order as a stop: the poll thread ends before the driver goes.
    Poll_.reset();
    Com_.reset();
    IPServer_->StopListening();
    Journal_->Close();
}

// A request that stores a fiscal or inline command is answered here only
// when it is refused: that final answer is journaled before it leaves, after
// the table's lock is let go. Every other request goes its usual way.
void TServerController::DispatchClientMsg(std::uint16_t id, const std::string& data) {
    const TClientMsg req = ParseClientMsg(data);
    if (SetHandler(req.SetNo, req.OpCode) != &StoreRequest) {
        Table_.DispatchClientMsg(IPServer_.get(), Poll_.get(), id, data);
        return;
    }
    TClientOutbox answers(Table_, IPServer_.get());
    Table_.DispatchClientMsg(&answers, Poll_.get(), id, data);
    if (answers.Empty())
        return;
    const std::vector<TClientMsgOut> messages = answers.Take();
    Journaled_->AppendAnswers(messages);
    Table_.SendToSessions(IPServer_.get(), messages);
    Journaled_->Advance();
}

void TServerController::OpenJournal() {
    TJournalLimits limits;
    limits.KeepDays = Ini.ReadInt(JournalKeepDaysKey).value_or(DefaultJournalKeepDays);
    limits.MaxBytes =
        static_cast<std::int64_t>(Ini.ReadInt(JournalMaxMbKey).value_or(DefaultJournalMaxMb)) * 1024 * 1024;
    Journal_->SetLimits(limits);
    const TJournalOpen opened = Journal_->Open();
    // Live readers that start now begin after what the journal holds.
    Feed_.Advanced(Journal_->LastSeq());
    std::string said;
    if (opened == TJournalOpen::Refused || opened == TJournalOpen::Failed)
        said = "The event journal cannot be used (" + Journal_->Fault() +
               "); the server serves its line without it and counts every event as not journaled; "
               "mend the file or the directory and start the server again";
    else if (opened == TJournalOpen::AfterDamage)
        said = "The event journal " + Journal_->FileName() + " was damaged (" + Journal_->Fault() +
               "); it is kept as " + Journal_->KeptFile() + " and a new journal begins";
    // The journal has logged it; standard error is told unless the log goes there.
    if (!said.empty() && !LogEchoes())
        std::fprintf(stderr, "pellix: %s\n", said.c_str());
}

std::string TServerController::ApplicationTitle() const { return pellix::ApplicationTitle(); }

std::string TServerController::HelpFile() const {
    // The help page belongs to the program, not to the data directory.
    return FindHelpPage(Paths);
}

bool TServerController::FormCreate() {
    Running_ = false;
    Table_.Reset();
    ReadOptions();
    ResetStatus();
    try {
        StartServer();
    } catch (const std::exception& e) {
        FirstStartError_ = std::current_exception();
        ShowError(e.what());
        return false;
    }
    WriteLog(ApplicationTitle() + " started on " + Com_->PortName + ".");
    return true;
}

void TServerController::ReadOptions() {
    const auto id = Ini.ReadInt(LanguageIdKey);
    LanguageID_ = id ? *id : DefaultCodeTable();
}

void TServerController::WriteOptions() { Ini.WriteInt(LanguageIdKey, LanguageID_); }

void TServerController::SetLanguageID(int id) {
    LanguageID_ = id;
    LanguageLabel_ = "Code table: " + CodeTableName(LanguageID_);
    NotifyState();
}

std::string TServerController::PortName() const { return EffectivePortName(Ini, State_.Settings.ComPort); }

void TServerController::SetPortName(const std::string& name) { StorePortName(Ini, State_.Settings.ComPort, name); }

void TServerController::SetServerPassword(const std::string& password) { State_.Settings.ServerPassword = password; }

void TServerController::SetSetPassword(int setNo, const std::string& password) {
    if (setNo >= 1 && setNo <= SetCount)
        State_.Settings.SetPasswords[static_cast<std::size_t>(setNo)] = password;
}

void TServerController::SetNextDocNo(std::int32_t number) { State_.Settings.NextDocNo.store(number); }

void TServerController::SetLinePorts(std::uint16_t comSpeed, std::uint16_t ipPort) {
    State_.Settings.ComSpeed = comSpeed;
    State_.Settings.IPPort = ipPort;
}

void TServerController::SaveSettings() { Store.Save(); }

void TServerController::ResetStatus() {
    Table_.Reset();
    SettingsLabel_ = "Server STOPPED";
    LanguageLabel_ = "Code table: " + CodeTableName(LanguageID_);
    NotifyState();
}

void TServerController::EnableSettingsMenu(bool enable) {
    SettingsEnabled_ = enable;
    TrayIcon_ = enable ? 1 : 0;
    NotifyState();
}

void TServerController::StartServer() {
    if (Running_)
        return;
    std::string missing; // the serial device is not there: why
    try {
        ReadOptions();
        Store.Load();
        IPServer_->LocalPort = State_.Settings.IPPort;
        IPServer_->LocalAddress = Ini.ReadString(ListenAddressKey).value_or("");
        const std::string where = IPServer_->LocalAddress.empty() ? std::string() : IPServer_->LocalAddress + " ";
        if (!TTcpListener::ValidAddress(IPServer_->LocalAddress))
            throw EListenError("Unable to listen on " + where + "TCP port " + std::to_string(State_.Settings.IPPort) +
                               ": '" + IPServer_->LocalAddress + "' (" + ListenAddressKey + " in " + Ini.FileName() +
                               ") is not an IPv4 or IPv6 address; set one with: pellix config listen ADDR");
        std::string accessError;
        if (!ReadClientAccess(Ini, IPServer_->AcceptPolicy(), accessError))
            throw EListenError("Unable to serve clients on " + where + "TCP port " +
                               std::to_string(State_.Settings.IPPort) + ": " + accessError);
        if (const auto failure = IPServer_->StartListening())
            throw EListenError("Unable to listen on " + where + "TCP port " + std::to_string(State_.Settings.IPPort) +
                               ": " + failure->Text);

        Com_ = std::make_unique<TSimpleComObject>();
        Com_->PortName = PortName();
        Com_->SetSpeed(State_.Settings.ComSpeed);
        Com_->Stats = &LineStats_;
        Com_->Trace = &LineTrace_;

        if (LanguageID_ < 1 || LanguageID_ > CodeTableCount)
            throw std::range_error("Range check error");
        OpenJournal();
        Journaled_->SetCodeTable(LanguageID_);

        Poll_ = std::make_unique<TPolThread>();
        Poll_->Com = Com_.get();
        Path_ = std::make_unique<TEventPath>(Table_, IPServer_.get());
        Path_->SetJournal(Journaled_.get());
        Path_->Subscribe(Journaled_.get());
        Path_->Attach(*Poll_);
        Poll_->SetCodeTable(CodeTables(LanguageID_));
        SetLogCodeTable(LanguageID_);
        Poll_->StopNoise();
        if (WaitForMissingPort) {
            if (!Com_->OpenPortOrWait())
                missing = Com_->LossReason();
        } else {
            Com_->OpenPort();
        }
        Poll_->Resume();
    } catch (...) {
        // Undo what was done, so that a failed start leaves the state of a stop.
        Poll_.reset();
        Com_.reset();
        IPServer_->StopListening();
        Journal_->Close();
        ResetStatus();
        EnableSettingsMenu(true);
        Running_ = false;
        NotifyState();
        throw;
    }
    SettingsLabel_ = "Port: " + Com_->PortName + " Speed: " + std::to_string(State_.Settings.ComSpeed) +
                     "  IP Port: " + std::to_string(State_.Settings.IPPort);
    LanguageLabel_ = "Code table: " + CodeTableName(LanguageID_);
    Running_ = true;
    StartedMs_ = TLineStats::NowMs();
    EnableSettingsMenu(false);
    if (!missing.empty()) {
        const std::string text = "Serial port " + Com_->PortName + " is not there (" + missing +
                                 "); the server runs and opens the port as soon as the device appears (tried again "
                                 "every " +
                                 std::to_string(TSimpleComObject::ReopenMaxMs / 1000) +
                                 " s at most): plug in the cable or adapter, or stop the server and choose another "
                                 "port (Server Ports, or \"pellix config port NAME\")";
        WriteLog(text);
        if (!LogEchoes())
            std::fprintf(stderr, "pellix: %s\n", text.c_str());
    }
    if (const auto warning =
            ExposureWarning(IPServer_->LocalAddress, IPServer_->BoundPort(), State_.Settings.SetPasswords,
                            TAcceptPolicy::AllowListText(IPServer_->AcceptPolicy().AllowedNetworks()), Paths.Dir)) {
        WriteLog(*warning);
        if (!LogEchoes()) // an echoing log has written it there already
            std::fprintf(stderr, "pellix: %s\n", warning->c_str());
    }
}

void TServerController::StopServer() {
    if (Poll_) {
        Poll_.reset(); // waits for the poll thread; no table lock is held here
        // Numbers go on from here at the next start, without the gap of the
        // line numbers reserved ahead.
        ReleaseReservedLines(State_);
        Store.Save();
    }
    Com_.reset();
    IPServer_->StopListening();
    Journal_->Close();
    Running_ = false;
    ResetStatus();
    EnableSettingsMenu(true);
}

void TServerController::CloseAccepted() {
    CloseAccepted_ = true;
    StopServer();
    WriteLog(ApplicationTitle() + " closed by user.");
    if (OnQuit)
        OnQuit();
}

const TAcceptPolicy& TServerController::AcceptPolicy() const { return IPServer_->AcceptPolicy(); }

int TServerController::ClientCount() const { return IPServer_->ConnectionCount(); }

TMainHost::TLineView TServerController::LineView() const {
    TLineView view;
    if (!Running_ || !Com_ || !Com_->LineLost())
        return view;
    view.Down = true;
    // Not lost before this start (the stats keep the time of an earlier stop).
    view.Since = FormatWallClockMs(std::max(LineStats_.Line().SinceMs, StartedMs_));
    view.Reason = Com_->LossReason();
    return view;
}

void TServerController::ShowError(const std::string& text) {
    if (OnErrorBox)
        OnErrorBox(text);
}

void TServerController::NotifyState() {
    if (OnStateChanged)
        OnStateChanged();
}

} // namespace pellix
