#include "mqtt/mqtt_publisher.h"

#include "base/event_log.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace pellix {

namespace {
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

long long Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
} // namespace

TMqttPublisher::TMqttPublisher(TMqttSettings settings, std::string journalFile, std::string markFile,
                               TJournalFeed& feed, TMqttStateProvider state, TMqttOptions options)
    : Settings(std::move(settings)), JournalFile(std::move(journalFile)), MarkFileName(std::move(markFile)), Feed(feed),
      State(std::move(state)), Options(options) {
    OnLog = [](const std::string& text) { WriteLog(text); };
    MiscTimer.setInterval(1000);
    QObject::connect(&MiscTimer, &QTimer::timeout, [this] { OnMisc(); });
    RetryTimer.setSingleShot(true);
    QObject::connect(&RetryTimer, &QTimer::timeout, [this] { Connect(); });
    ConnectTimer.setSingleShot(true);
    QObject::connect(&ConnectTimer, &QTimer::timeout, [this] {
        Lost("no answer from the broker within " + std::to_string(Options.ConnectTimeout.count() / 1000) + " s");
    });
    StateTimer.setInterval(static_cast<int>(Options.StateInterval.count()));
    QObject::connect(&StateTimer, &QTimer::timeout, [this] { PublishState(false); });
    MarkTimer.setSingleShot(true);
    QObject::connect(&MarkTimer, &QTimer::timeout, [this] { NoteMark(true); });
}

TMqttPublisher::~TMqttPublisher() {
    Stop();
    Teardown();
}

std::string TMqttPublisher::Where() const { return MqttBrokerText(Settings.Broker, !Settings.CaFile.empty()); }

void TMqttPublisher::Log(const std::string& text) {
    if (OnLog)
        OnLog("MQTT: " + text);
}

bool TMqttPublisher::Start() {
    if (Started)
        return true;
    InitLibrary();
    if (!MarkFile.Open(MarkFileName)) {
        Problem_ = "the mark file cannot be opened: " + MarkFile.Fault();
        Log(Problem_ + "; nothing is published");
        return false;
    }
    MarkWritten = MarkFile.Mark();
    Window.Reset(MarkWritten);
    Started = true;
    Stopping = false;
    Backoff = Options.FirstBackoff;
    FeedId = Feed.Listen([this](std::uint64_t) { Pump(); });
    Log("publishing to " + Where() + " under " + Settings.Topic + " after seq " + std::to_string(MarkWritten));
    Connect();
    return true;
}

std::string TMqttPublisher::ErrorText(int rc) const {
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    if (rc == MOSQ_ERR_TLS && !LastLibError.empty())
        return "TLS: " + LastLibError;
    // The library's texts end with a full stop; ours go on after them.
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (rc == MOSQ_ERR_CONN_LOST && !LastLibError.empty())
        text += " (" + LastLibError + ")";
    return text;
}

void TMqttPublisher::Connect() {
    if (!Started || Stopping)
        return;
    Teardown();
    ++AttemptsSinceLog;
    LastLibError.clear();
    ConnAckSeen = false;
    ConnAckRc = -1;
    LossPending = false;
    Mosq = mosquitto_new(Settings.ClientId.empty() ? nullptr : Settings.ClientId.c_str(), true, this);
    if (!Mosq) {
        Lost("the MQTT client could not be made (" + std::string(std::strerror(errno)) + ")");
        return;
    }
    mosquitto_int_option(Mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(Mosq, 0); // the publisher bounds its own window
    // Each publish leaves at once, rather than waiting behind the one before
    // for the broker's acknowledgement of its bytes.
    mosquitto_int_option(Mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(Mosq, &TMqttPublisher::ConnectCb);
    mosquitto_disconnect_callback_set(Mosq, &TMqttPublisher::DisconnectCb);
    mosquitto_publish_callback_set(Mosq, &TMqttPublisher::PublishCb);
    mosquitto_log_callback_set(Mosq, &TMqttPublisher::LogCb);
    if (!Settings.User.empty()) {
        const int rc = mosquitto_username_pw_set(Mosq, Settings.User.c_str(),
                                                 Settings.Password.empty() ? nullptr : Settings.Password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            Lost("the user name was refused by the client library: " + ErrorText(rc));
            return;
        }
    }
    if (!Settings.CaFile.empty()) {
        const int rc = mosquitto_tls_set(Mosq, Settings.CaFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            Lost("the CA file " + Settings.CaFile + " cannot be used: " + ErrorText(rc));
            return;
        }
    }
    const std::string statusTopic = Settings.Topic + "/status";
    mosquitto_will_set(Mosq, statusTopic.c_str(), 7, "offline", 1, true);
    const int rc =
        mosquitto_connect_async(Mosq, Settings.Broker.Host.c_str(), Settings.Port(), Options.KeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        Lost(ErrorText(rc));
        return;
    }
    const int fd = mosquitto_socket(Mosq);
    if (fd < 0) {
        Lost("no socket after the connect");
        return;
    }
    ReadNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(ReadNotifier.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
    WriteNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(WriteNotifier.get(), &QSocketNotifier::activated, [this] { OnWritable(); });
    UpdateWriteNotifier();
    MiscTimer.start();
    ConnectTimer.start(static_cast<int>(Options.ConnectTimeout.count()));
}

void TMqttPublisher::Teardown() {
    ReadNotifier.reset();
    WriteNotifier.reset();
    MiscTimer.stop();
    ConnectTimer.stop();
    StateTimer.stop();
    if (Mosq) {
        mosquitto_destroy(Mosq);
        Mosq = nullptr;
    }
    Connected_ = false;
    OfflineMid.clear();
}

void TMqttPublisher::UpdateWriteNotifier() {
    if (WriteNotifier && Mosq)
        WriteNotifier->setEnabled(mosquitto_want_write(Mosq));
}

void TMqttPublisher::OnReadable() {
    if (!Mosq)
        return;
    AfterLoop(mosquitto_loop_read(Mosq, 1));
}

void TMqttPublisher::OnWritable() {
    if (!Mosq)
        return;
    AfterLoop(mosquitto_loop_write(Mosq, 1));
}

void TMqttPublisher::OnMisc() {
    if (!Mosq)
        return;
    AfterLoop(mosquitto_loop_misc(Mosq));
}

// After every call into libmosquitto: what its callbacks noted is acted on
// here, outside them (a loss destroys the client, which a callback must not).
void TMqttPublisher::AfterLoop(int rc) {
    if (!Mosq)
        return;
    if (ConnAckSeen && ConnAckRc != 0 && !LossPending) {
        LossPending = true;
        LossReason = std::string("the broker refused the connection: ") + mosquitto_connack_string(ConnAckRc);
    }
    if (rc != MOSQ_ERR_SUCCESS && !LossPending) {
        LossPending = true;
        LossReason = ErrorText(rc);
    }
    if (LossPending) {
        Lost(LossReason);
        return;
    }
    if (ConnAckSeen && !Connected_) {
        // The broker accepted us: say so, then catch up from the mark.
        Connected_ = true;
        ConnectTimer.stop();
        ++Connects_;
        Backoff = Options.FirstBackoff;
        Problem_.clear();
        Window.Reset(Window.Mark());
        PublishText(Settings.Topic + "/status", "online", true);
        CatchUpFrom = Window.Mark();
        JournalExhausted = false;
        CatchingUp = true;
        GapSaid = false;
        PublishedAtConnect = Published_;
        if (!Away)
            Log("connected to " + Where() + "; publishing the journal after seq " + std::to_string(CatchUpFrom));
        LastLine.clear();
        LastEcr.clear();
        PublishState(true);
        StateTimer.start();
        Pump();
        CheckCaughtUp();
    }
    if (Mosq && !LossPending)
        UpdateWriteNotifier();
}

void TMqttPublisher::Lost(const std::string& reason) {
    const bool wasConnected = Connected_;
    Teardown();
    LossPending = false;
    NoteMark(true);
    Problem_ = reason;
    if (Stopping || !Started)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!Away) {
        Away = true;
        AwaySince = now;
        LastAwayLog = now;
        AttemptsSinceLog = 0;
        if (wasConnected)
            Log("the broker " + Where() + " is lost: " + reason + "; the journal keeps the events until it is back");
        else
            Log("cannot connect to " + Where() + ": " + reason + "; trying again");
        if (!FirstFailureSaid && !wasConnected && Connects_ == 0 && OnFirstFailure) {
            FirstFailureSaid = true;
            OnFirstFailure("MQTT: cannot connect to " + Where() + ": " + reason);
        }
    } else if (now - LastAwayLog >= Options.AwayLogInterval) {
        Log("the broker " + Where() + " is still away (" + std::to_string(Ms(now - AwaySince) / 1000) + " s, " +
            std::to_string(AttemptsSinceLog) + " attempts since the last line): " + reason);
        LastAwayLog = now;
        AttemptsSinceLog = 0;
    }
    ScheduleReconnect();
}

void TMqttPublisher::ScheduleReconnect() {
    RetryTimer.start(static_cast<int>(Backoff.count()));
    Backoff = std::min(Backoff * 2, Options.MostBackoff);
}

void TMqttPublisher::Pump() {
    if (!Connected_ || !Mosq || Stopping)
        return;
    if (!Reader) {
        auto reader = std::make_unique<TJournalReader>();
        std::string fault;
        if (!reader->Open(JournalFile, fault)) {
            JournalExhausted = true; // no journal yet: the feed wakes us when there is one
            CheckCaughtUp();
            return;
        }
        Reader = std::move(reader);
    }
    while (Window.InFlight() < Options.MaxInFlight && Connected_) {
        TJournalQuery query;
        query.Since = Window.LastSent();
        query.Limit = Options.MaxInFlight - Window.InFlight();
        TJournalGap gap;
        std::string fault;
        std::uint64_t got = 0;
        bool failed = false;
        const bool ok = Reader->Query(
            query,
            [&](const TJournalRecord& record) {
                const std::string payload = RecordJson(record);
                int mid = 0;
                const std::string topic = MqttEventTopic(Settings.Topic, record);
                const int rc = mosquitto_publish(Mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                                 payload.data(), 1, false);
                if (rc != MOSQ_ERR_SUCCESS) {
                    failed = true;
                    LossPending = true;
                    LossReason = "publishing failed: " + ErrorText(rc);
                    return false;
                }
                Window.Sent(record.Seq, mid);
                ++Published_;
                ++got;
                return true;
            },
            gap, fault);
        if (gap.Present && !GapSaid) {
            GapSaid = true;
            Log("records up to seq " + std::to_string(gap.GoneThrough) +
                " were gone from the journal before they were published");
        }
        if (!ok) {
            Log("the journal cannot be read: " + fault);
            Reader.reset();
            break;
        }
        if (!failed && got < query.Limit)
            JournalExhausted = true;
        if (failed || got == 0)
            break;
    }
    if (LossPending) {
        Lost(LossReason);
        return;
    }
    // The last acknowledgement may have come before this read found the end.
    CheckCaughtUp();
    UpdateWriteNotifier();
}

// After a (re)connect: once everything the journal held then is
// acknowledged, one line says how many records that took.
void TMqttPublisher::CheckCaughtUp() {
    if (!CatchingUp || !Connected_ || !JournalExhausted || Window.InFlight() != 0)
        return;
    CatchingUp = false;
    if (!Away)
        return;
    Away = false;
    Log("the broker " + Where() + " is back after " +
        std::to_string(Ms(std::chrono::steady_clock::now() - AwaySince) / 1000) + " s; " +
        std::to_string(Published_ - PublishedAtConnect) + " records caught up (acknowledged up to seq " +
        std::to_string(Window.Mark()) + ")");
}

void TMqttPublisher::NoteMark(bool now) {
    const std::uint64_t mark = Window.Mark();
    if (mark == MarkWritten)
        return;
    if (!now) {
        if (!MarkTimer.isActive())
            MarkTimer.start(static_cast<int>(Options.MarkWriteInterval.count()));
        return;
    }
    MarkTimer.stop();
    if (MarkFile.Write(mark))
        MarkWritten = mark;
    else
        Log("the acknowledged mark cannot be written: " + MarkFile.Fault());
}

int TMqttPublisher::PublishText(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    mosquitto_publish(Mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    return mid;
}

void TMqttPublisher::PublishState(bool all) {
    if (!Connected_ || !Mosq || !State)
        return;
    const TMqttStateSnapshot snap = State();
    if (!snap.Line.empty() && (all || snap.Line != LastLine)) {
        PublishText(Settings.Topic + "/line", snap.Line, true);
        LastLine = snap.Line;
    }
    for (const auto& [ecr, json] : snap.Ecrs) {
        auto& last = LastEcr[ecr];
        if (all || json != last) {
            PublishText(Settings.Topic + "/ecr/" + std::to_string(ecr) + "/state", json, true);
            last = json;
        }
    }
    UpdateWriteNotifier();
}

void TMqttPublisher::Stop() {
    if (!Started)
        return;
    Stopping = true;
    Started = false;
    RetryTimer.stop();
    if (FeedId) {
        Feed.Unlisten(FeedId);
        FeedId = 0;
    }
    if (Mosq && Connected_) {
        const int mid = PublishText(Settings.Topic + "/status", "offline", true);
        OfflineMid.insert(mid);
        // A short, bounded wait: the broker acknowledges "offline" (and
        // events still in flight) before the clean disconnect.
        ReadNotifier.reset();
        WriteNotifier.reset();
        const auto until = std::chrono::steady_clock::now() + Options.StopWait;
        while (Mosq && OfflineMid.count(mid) && !LossPending && std::chrono::steady_clock::now() < until)
            if (mosquitto_loop(Mosq, 100, 1) != MOSQ_ERR_SUCCESS)
                break;
        mosquitto_disconnect(Mosq);
        for (int i = 0; i < 5 && Mosq; ++i)
            if (mosquitto_loop(Mosq, 50, 1) != MOSQ_ERR_SUCCESS)
                break;
    }
    NoteMark(true);
    Teardown();
    Reader.reset();
    Log("stopped; acknowledged up to seq " + std::to_string(Window.Mark()));
}

std::string TMqttPublisher::StatusText() const {
    if (Connected_)
        return "connected to " + Where();
    return "not connected: " + (Problem_.empty() ? std::string("connecting to ") + Where() : Problem_);
}

void TMqttPublisher::ConnectCb(mosquitto*, void* self, int rc) {
    auto* p = static_cast<TMqttPublisher*>(self);
    p->ConnAckSeen = true;
    p->ConnAckRc = rc;
}

void TMqttPublisher::DisconnectCb(mosquitto*, void* self, int rc) {
    auto* p = static_cast<TMqttPublisher*>(self);
    if (p->Stopping || p->LossPending)
        return;
    p->LossPending = true;
    if (p->ConnAckSeen && p->ConnAckRc != 0)
        p->LossReason = std::string("the broker refused the connection: ") + mosquitto_connack_string(p->ConnAckRc);
    else
        p->LossReason = rc == 0 ? std::string("the connection was closed") : p->ErrorText(rc);
}

void TMqttPublisher::PublishCb(mosquitto*, void* self, int mid) {
    auto* p = static_cast<TMqttPublisher*>(self);
    if (p->OfflineMid.erase(mid))
        return;
    if (!p->Window.Acked(mid))
        return;
    p->NoteMark(false);
    p->CheckCaughtUp();
    // Room in the window: the next records go out after this loop call. The
    // window is topped up on every acknowledgement, not when it ran half
    // empty: a publisher that falls silent until then leaves the broker's
    // small acknowledgements waiting for TCP's (its Nagle algorithm against
    // our delayed ACK), and catch-up crawled at ~5 000 records/s.
    if (p->Window.InFlight() < p->Options.MaxInFlight && !p->PumpQueued) {
        p->PumpQueued = true;
        QTimer::singleShot(0, &p->MiscTimer, [p] {
            p->PumpQueued = false;
            p->Pump();
        });
    }
}

void TMqttPublisher::LogCb(mosquitto*, void* self, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) && text)
        static_cast<TMqttPublisher*>(self)->LastLibError = text;
}

} // namespace pellix
