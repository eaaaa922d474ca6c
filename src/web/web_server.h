// TWebServer: the HTTP listener of the server (GET and HEAD of five routes:
// the page, /api/status, /api/journal, /api/events, /metrics). It runs on
// the main thread's event loop and adds no thread: the HTTP library works in
// its external-epoll mode, its epoll descriptor is watched by a
// QSocketNotifier and its time-out by a timer. An event stream is a
// connection that is suspended while it has nothing to send and resumed when
// the journal feed says records were appended or a keep-alive is due; it
// sends what it has not sent yet by seq, so a slow stream never holds up
// anything and a resumed one has no gap and no repeat. The newest records
// are read from the journal once and turned into event text once for all
// the streams that are there (the shared records); a stream further behind
// reads its own batches from the journal until it has caught up with them.
#pragma once

#include "journal/journal.h"
#include "journal/journal_feed.h"
#include "web/web_metrics.h"
#include "web/web_request.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace pellix {

struct TWebOptions {
    TWebListen Listen;
    std::string Token;            // needed on an address beyond loopback; empty: none made
    bool TokenOnLoopback = false; // ask for the token on loopback too (the tests of the token)
    // Connections served; a request on one more is answered 503 and closed.
    // The library takes RefusalRoom more than this at a time, so that those
    // hear the refusal; still more wait to be accepted.
    int MaxConnections = 64;
    int RefusalRoom = 16;
    int MaxStreams = 50;
    std::chrono::seconds IdleTimeout{30};       // a connection that moves nothing this long is closed
    std::chrono::milliseconds KeepAlive{15000}; // a comment on every stream this often
    // Records read from the journal at a time (a stream's own read, or the
    // shared one for the streams at the newest records, which keeps two batches).
    std::size_t StreamBatch = 200;
    // How often the streams with nothing to send look whether their client
    // has closed, so that its slot is given back.
    std::chrono::milliseconds PeerCheck{1000};
};

// What the listener serves, from the layers above it.
struct TWebSources {
    std::string JournalFile;
    TJournalFeed* Feed = nullptr;
    std::function<std::string()> StatusJson;
    std::function<TMetricsSnapshot()> Metrics;
};

class TWebServer {
public:
    explicit TWebServer(TWebSources sources);
    ~TWebServer();
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // Listens; false with fault (one sentence: what and why) when it cannot.
    bool Start(const TWebOptions& options, std::string& fault);
    // Closes every connection and the listener.
    void Stop();
    bool Listening() const { return Daemon != nullptr; }
    // The port bound (the free one chosen for port 0); 0 when not listening.
    std::uint16_t Port() const { return BoundPort; }
    // "http://127.0.0.1:4990/" ("" when not listening).
    std::string Url() const;
    int StreamCount() const { return static_cast<int>(Streams.size()); }
    // The journal queries the event streams made (their own and the shared ones).
    std::uint64_t StreamReads() const { return StreamReads_; }

    // The parts of the library's callbacks (public for them; not for callers).
    struct TStream;
    int HandleRequest(MHD_Connection* conn, const char* url, const char* method);
    long ReadStream(TStream& stream, std::uint64_t pos, char* buf, std::size_t max);
    void StreamEnded(TStream* stream);

private:
    void Run();
    void ArmTimer();
    unsigned Connections() const;
    void FeedAdvanced();
    void KeepAliveTick();
    void CheckPeers();
    void Wake(TStream& stream);
    bool Authorized(MHD_Connection* conn, bool& setCookie) const;
    int Reply(MHD_Connection* conn, unsigned status, const std::string& type, std::string body,
              const std::string& extraHeader = {}, const std::string& extraValue = {});
    int ServeJournal(MHD_Connection* conn);
    int ServeEvents(MHD_Connection* conn, bool head);
    bool Refill(TStream& stream);
    bool ReadOwn(TStream& stream);
    void ReadShared(std::uint64_t from);
    TJournalReader* Reader();

    TWebSources Sources;
    TWebOptions Options;
    MHD_Daemon* Daemon = nullptr;
    std::uint16_t BoundPort = 0;
    bool NeedToken = false;
    std::unique_ptr<QSocketNotifier> Notifier;
    QTimer Timer;          // the library's own time-out
    QTimer KeepAliveTimer; // comments on the streams
    QTimer PeerTimer;      // the suspended streams' clients looked at, while there are streams
    int FeedId = 0;
    std::set<TStream*> Streams;
    // The shared records: every journal record after Since up to the last
    // one held, each with its event text, in seq order; at most two batches.
    struct TSharedRecord {
        std::uint64_t Seq = 0;
        std::string Text;
    };
    struct TShared {
        std::uint64_t Since = 0;
        std::deque<TSharedRecord> Records;
        std::uint64_t Last() const { return Records.empty() ? Since : Records.back().Seq; }
    } Shared;
    std::uint64_t StreamReads_ = 0;
    std::unique_ptr<TJournalReader> Reader_;
    std::string ReaderFault;
};

} // namespace pellix
