// TMqttPublisher: publishes the event journal to an MQTT broker, at least
// once and in seq order, across broker outages and restarts of the program.
//
// Everything runs on the main thread's event loop: libmosquitto's socket is
// watched by QSocketNotifiers (read always, write while libmosquitto has
// something to send) and its keep-alive work runs on a timer, so no thread is
// added and nothing else on the loop ever waits for the broker.
//
// What goes out:
//   PREFIX/status          "online" (retained) once connected; "offline" as
//                          the last will, and published on a clean Stop;
//   PREFIX/ecr/N/event     QoS 1, one message per journal record of ECR N,
//                          the record's JSON (RecordJson); records of no ECR
//                          go to PREFIX/event;
//   PREFIX/line            retained JSON of the line's state, on change;
//   PREFIX/ecr/N/state     retained JSON of ECR N's state, on change, at most
//                          once per StateInterval.
//
// The acknowledged mark (see ack_window.h) is kept in MarkFile; after a
// connect the publisher reads the journal from the mark on, at most
// MaxInFlight records unacknowledged at a time, then follows the journal feed.
// A subscriber may see a record twice (after a loss between publish and
// acknowledgement) and drops repeats by seq.
#pragma once

#include "journal/journal.h"
#include "journal/journal_feed.h"
#include "journal/seq_mark.h"
#include "mqtt/ack_window.h"
#include "mqtt/mqtt_settings.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

struct mosquitto;

namespace pellix {

// What the state topics carry: JSON objects as text. An ECR missing from
// Ecrs keeps the last state published for it.
struct TMqttStateSnapshot {
    std::string Line;
    std::map<int, std::string> Ecrs;
};
using TMqttStateProvider = std::function<TMqttStateSnapshot()>;

struct TMqttOptions {
    std::size_t MaxInFlight = 200;
    std::chrono::milliseconds FirstBackoff{500};
    std::chrono::milliseconds MostBackoff{30000};
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds StateInterval{1000};
    std::chrono::milliseconds MarkWriteInterval{200}; // the mark file is written at most this often
    std::chrono::milliseconds AwayLogInterval{60000}; // "still away" at most this often
    std::chrono::milliseconds StopWait{2000};         // Stop waits this long for "offline" to go out
    int KeepAliveSeconds = 30;
};

class TMqttPublisher {
public:
    TMqttPublisher(TMqttSettings settings, std::string journalFile, std::string markFile, TJournalFeed& feed,
                   TMqttStateProvider state, TMqttOptions options = {});
    ~TMqttPublisher();
    TMqttPublisher(const TMqttPublisher&) = delete;
    TMqttPublisher& operator=(const TMqttPublisher&) = delete;

    // Reads the mark and connects (asynchronously). false when the mark file
    // cannot be opened (Problem() says why); nothing is published then.
    bool Start();
    // Publishes "offline" (retained), waits for it at most StopWait, writes
    // the mark and disconnects.
    void Stop();

    bool Connected() const { return Connected_; }
    // "connected to HOST:PORT" or "not connected: REASON".
    std::string StatusText() const;
    // The reason of the last failure (empty while connected or before any).
    const std::string& Problem() const { return Problem_; }
    std::uint64_t AckedMark() const { return Window.Mark(); }
    // Records published (events only), and connects that worked.
    std::uint64_t Published() const { return Published_; }
    std::uint64_t Connects() const { return Connects_; }

    // Each log line (default: the event log).
    std::function<void(const std::string&)> OnLog;
    // The first failure after Start, once (the program also says it on
    // standard error).
    std::function<void(const std::string&)> OnFirstFailure;

private:
    void Connect();
    void Teardown();
    void Lost(const std::string& reason);
    void ScheduleReconnect();
    void AfterLoop(int rc);
    void OnReadable();
    void OnWritable();
    void OnMisc();
    void UpdateWriteNotifier();
    void Pump();
    void PublishState(bool all);
    int PublishText(const std::string& topic, const std::string& payload, bool retain);
    void NoteMark(bool now);
    void CheckCaughtUp();
    void Log(const std::string& text);
    std::string Where() const;
    std::string ErrorText(int rc) const;

    static void ConnectCb(mosquitto*, void* self, int rc);
    static void DisconnectCb(mosquitto*, void* self, int rc);
    static void PublishCb(mosquitto*, void* self, int mid);
    static void LogCb(mosquitto*, void* self, int level, const char* text);

    TMqttSettings Settings;
    std::string JournalFile;
    std::string MarkFileName;
    TJournalFeed& Feed;
    TMqttStateProvider State;
    TMqttOptions Options;
    int FeedId = 0;

    mosquitto* Mosq = nullptr;
    std::unique_ptr<QSocketNotifier> ReadNotifier;
    std::unique_ptr<QSocketNotifier> WriteNotifier;
    QTimer MiscTimer;
    QTimer RetryTimer;
    QTimer ConnectTimer;
    QTimer StateTimer;
    QTimer MarkTimer;

    std::unique_ptr<TJournalReader> Reader;
    TSeqMark MarkFile;
    std::uint64_t MarkWritten = 0;
    TAckWindow Window;
    std::set<int> OfflineMid;

    bool Started = false;
    bool Stopping = false;
    bool Connected_ = false;
    bool ConnAckSeen = false;
    int ConnAckRc = -1;
    std::string LossReason; // set by a callback, handled after the loop call
    bool LossPending = false;
    std::string LastLibError; // the last error line of libmosquitto (TLS details)
    std::string Problem_;

    std::chrono::milliseconds Backoff{0};
    bool Away = false; // lost (or never connected) and said so
    bool FirstFailureSaid = false;
    std::chrono::steady_clock::time_point AwaySince{};
    std::chrono::steady_clock::time_point LastAwayLog{};
    std::uint64_t AttemptsSinceLog = 0;
    bool JournalExhausted = false; // the last read of the journal reached its end
    std::uint64_t CatchUpFrom = 0;
    bool CatchingUp = false;
    bool GapSaid = false;
    bool PumpQueued = false;
    std::uint64_t PublishedAtConnect = 0;

    std::string LastLine;
    std::map<int, std::string> LastEcr;

    std::uint64_t Published_ = 0;
    std::uint64_t Connects_ = 0;
};

} // namespace pellix
