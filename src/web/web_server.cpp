#include "web/web_server.h"

#include "platform/tcp_socket.h"
#include "web/web_page.h"

#include <microhttpd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pellix {

struct TWebServer::TStream {
    TWebServer* Server = nullptr;
    MHD_Connection* Conn = nullptr;
    std::uint64_t LastSent = 0; // the seq of the last record written to Out
    std::string Out;            // what is to be sent, from OutPos on
    std::size_t OutPos = 0;
    bool Suspended = false;
    bool Ending = false;   // ends at its next read (the listener stops)
    bool PeerGone = false; // its client closed: the connection is dropped at its next read
};

namespace {

constexpr const char* TokenCookie = "pellix_token";

MHD_Result ToResult(int ok) { return ok != 0 ? MHD_YES : MHD_NO; }

MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char* /*version*/,
                     const char* /*uploadData*/, std::size_t* uploadSize, void** context) {
    auto* server = static_cast<TWebServer*>(cls);
    if (*context == nullptr) {
        // Every route is answered from the request's head; a body that
        // follows is never read (the library drops it with the connection).
        static int answered = 0;
        *context = &answered;
        return ToResult(server->HandleRequest(conn, url, method));
    }
    *uploadSize = 0;
    return MHD_YES;
}

ssize_t OnStreamRead(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    auto* stream = static_cast<TWebServer::TStream*>(cls);
    return static_cast<ssize_t>(stream->Server->ReadStream(*stream, pos, buf, max));
}

void OnStreamFree(void* cls) {
    auto* stream = static_cast<TWebServer::TStream*>(cls);
    stream->Server->StreamEnded(stream);
}

std::optional<std::string> Value(MHD_Connection* conn, MHD_ValueKind kind, const char* key) {
    const char* v = MHD_lookup_connection_value(conn, kind, key);
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

// A record as one event of a stream: its seq as the event's id, its type as
// the event's name, its JSON as the data.
void AppendEvent(std::string& out, const TJournalRecord& r) {
    out += "id: " + std::to_string(r.Seq) + "\nevent: " + JournalTypeName(r.Type) + "\ndata: ";
    AppendRecordJson(out, r);
    out += "\n\n";
}

void AddCommonHeaders(MHD_Response* r, const std::string& type) {
    MHD_add_response_header(r, "Content-Type", type.c_str());
    MHD_add_response_header(r, "Content-Security-Policy", PageSecurityPolicy().c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
}

} // namespace

TWebServer::TWebServer(TWebSources sources) : Sources(std::move(sources)) {
    Timer.setSingleShot(true);
    QObject::connect(&Timer, &QTimer::timeout, [this] { Run(); });
    QObject::connect(&KeepAliveTimer, &QTimer::timeout, [this] { KeepAliveTick(); });
    QObject::connect(&PeerTimer, &QTimer::timeout, [this] { CheckPeers(); });
}

TWebServer::~TWebServer() { Stop(); }

bool TWebServer::Start(const TWebOptions& options, std::string& fault) {
    Stop();
    Options = options;
    const std::string where = WebListenText(options.Listen);
    if (options.Listen.Off) {
        fault = "the web listener is off";
        return false;
    }
    NeedToken = options.TokenOnLoopback || !IsLoopbackAddress(options.Listen.Address);
    if (NeedToken && options.Token.empty()) {
        fault = where +
                " is beyond loopback and no web token is made; make one with \"pellix config web-token\" or "
                "listen on 127.0.0.1";
        return false;
    }
    TTcpListener listener;
    const TListenResult listened = listener.Listen(options.Listen.Address, options.Listen.Port);
    if (!listened.Ok()) {
        fault = "cannot listen on " + where + ": " + listened.ErrorText;
        return false;
    }
    const std::uint16_t port = listener.Port();
    const TSocketHandle sock = listener.Release();
    Daemon = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &OnRequest, this,
                              MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(sock), MHD_OPTION_CONNECTION_LIMIT,
                              static_cast<unsigned>(options.MaxConnections + options.RefusalRoom),
                              MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options.IdleTimeout.count()),
                              MHD_OPTION_END);
    if (Daemon == nullptr) {
        TTcpConnection closer(sock);
        fault = "cannot listen on " + where + ": the HTTP library did not start";
        return false;
    }
    BoundPort = port;
    Shared = {};
    const MHD_DaemonInfo* info = MHD_get_daemon_info(Daemon, MHD_DAEMON_INFO_EPOLL_FD);
    Notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(info->epoll_fd), QSocketNotifier::Read);
    QObject::connect(Notifier.get(), &QSocketNotifier::activated, [this] { Run(); });
    KeepAliveTimer.start(static_cast<int>(options.KeepAlive.count()));
    if (Sources.Feed != nullptr)
        FeedId = Sources.Feed->Listen([this](std::uint64_t) { FeedAdvanced(); });
    Run();
    return true;
}

void TWebServer::Stop() {
    if (Daemon == nullptr)
        return;
    if (Sources.Feed != nullptr && FeedId != 0)
        Sources.Feed->Unlisten(FeedId);
    FeedId = 0;
    KeepAliveTimer.stop();
    PeerTimer.stop();
    Timer.stop();
    Notifier.reset();
    // The library must see every stream resumed before it stops; each then
    // ends at its next read.
    for (TStream* s : Streams) {
        s->Ending = true;
        Wake(*s);
    }
    MHD_stop_daemon(Daemon);
    Daemon = nullptr;
    BoundPort = 0;
    Reader_.reset();
}

std::string TWebServer::Url() const {
    if (Daemon == nullptr)
        return {};
    TWebListen l = Options.Listen;
    l.Port = BoundPort;
    return "http://" + WebListenText(l) + "/";
}

void TWebServer::Run() {
    if (Daemon == nullptr)
        return;
    const unsigned before = Connections();
    MHD_run(Daemon);
    // At its connection limit the library stops watching the listening
    // socket and watches it again only at the start of a run: after a run
    // that closed connections, one more takes up those still waiting.
    if (Connections() < before)
        MHD_run(Daemon);
    ArmTimer();
}

unsigned TWebServer::Connections() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(Daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? info->num_connections : 0;
}

void TWebServer::ArmTimer() {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(Daemon, &ms) == MHD_YES)
        Timer.start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60000)));
    else
        Timer.stop();
}

void TWebServer::Wake(TStream& stream) {
    if (!stream.Suspended)
        return;
    stream.Suspended = false;
    MHD_resume_connection(stream.Conn);
    // The library takes a resumed connection up in its next run.
    Timer.start(0);
}

void TWebServer::FeedAdvanced() {
    const std::uint64_t last = Sources.Feed->LastSeq();
    for (TStream* s : Streams)
        if (s->LastSent < last)
            Wake(*s);
}

void TWebServer::KeepAliveTick() {
    for (TStream* s : Streams)
        if (s->OutPos >= s->Out.size()) {
            s->Out = ": keep-alive\n\n";
            s->OutPos = 0;
            Wake(*s);
        }
}

// A suspended stream is not watched by the library, so a client that closed
// would keep its slot until a keep-alive fails to be written: its socket is
// looked at here instead.
void TWebServer::CheckPeers() {
    if (Streams.empty()) {
        PeerTimer.stop();
        return;
    }
    for (TStream* s : Streams) {
        if (!s->Suspended)
            continue;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(s->Conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr && PeerEnded(static_cast<TSocketHandle>(info->connect_fd))) {
            s->PeerGone = true;
            Wake(*s);
        }
    }
}

TJournalReader* TWebServer::Reader() {
    if (!Reader_) {
        auto reader = std::make_unique<TJournalReader>();
        if (!reader->Open(Sources.JournalFile, ReaderFault))
            return nullptr;
        Reader_ = std::move(reader);
    }
    return Reader_.get();
}

bool TWebServer::Authorized(MHD_Connection* conn, bool& setCookie) const {
    setCookie = false;
    if (!NeedToken)
        return true;
    if (const auto auth = Value(conn, MHD_HEADER_KIND, "Authorization"))
        return TokenMatches(BearerToken(*auth), Options.Token);
    if (const auto cookie = Value(conn, MHD_HEADER_KIND, "Cookie"))
        if (TokenMatches(CookieValue(*cookie, TokenCookie), Options.Token))
            return true;
    if (const auto token = Value(conn, MHD_GET_ARGUMENT_KIND, "token"))
        if (TokenMatches(*token, Options.Token)) {
            setCookie = true;
            return true;
        }
    return false;
}

int TWebServer::Reply(MHD_Connection* conn, unsigned status, const std::string& type, std::string body,
                      const std::string& extraHeader, const std::string& extraValue) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return 0;
    AddCommonHeaders(r, type);
    if (!extraHeader.empty())
        MHD_add_response_header(r, extraHeader.c_str(), extraValue.c_str());
    const MHD_Result queued = MHD_queue_response(conn, status, r);
    MHD_destroy_response(r);
    return queued == MHD_YES ? 1 : 0;
}

int TWebServer::HandleRequest(MHD_Connection* conn, const char* url, const char* method) {
    constexpr const char* text = "text/plain; charset=utf-8";
    // This connection is one of those past the limit: it hears so and is closed.
    if (Connections() > static_cast<unsigned>(Options.MaxConnections))
        return Reply(conn, MHD_HTTP_SERVICE_UNAVAILABLE, text,
                     "too many connections (" + std::to_string(Options.MaxConnections) + "); try again later\n",
                     "Connection", "close");
    if (!MethodAllowed(method))
        return Reply(conn, MHD_HTTP_METHOD_NOT_ALLOWED, text, "only GET and HEAD are served here\n", "Allow",
                     "GET, HEAD");
    const TWebRoute route = RouteOf(url);
    if (route == TWebRoute::Unknown)
        return Reply(conn, MHD_HTTP_NOT_FOUND, text, "no such page; the page is at /\n");
    bool setCookie = false;
    if (!Authorized(conn, setCookie)) {
        // Only the page takes ?token= (and keeps it in a cookie).
        return Reply(conn, MHD_HTTP_UNAUTHORIZED, text,
                     "a token is needed: \"Authorization: Bearer TOKEN\", or open /?token=TOKEN once\n",
                     "WWW-Authenticate", "Bearer");
    }
    const bool head = std::strcmp(method, "HEAD") == 0;
    switch (route) {
    case TWebRoute::Page:
        if (setCookie)
            return Reply(conn, MHD_HTTP_OK, "text/html; charset=utf-8", PageHtml(), "Set-Cookie",
                         std::string(TokenCookie) + "=" + Options.Token + "; HttpOnly; SameSite=Strict; Path=/");
        return Reply(conn, MHD_HTTP_OK, "text/html; charset=utf-8", PageHtml());
    case TWebRoute::Status:
        return Reply(conn, MHD_HTTP_OK, "application/json", Sources.StatusJson ? Sources.StatusJson() + "\n" : "{}\n");
    case TWebRoute::Metrics:
        return Reply(conn, MHD_HTTP_OK, MetricsContentType,
                     MetricsText(Sources.Metrics ? Sources.Metrics() : TMetricsSnapshot{}));
    case TWebRoute::Journal:
        return ServeJournal(conn);
    case TWebRoute::Events:
        return ServeEvents(conn, head);
    case TWebRoute::Unknown:
        break;
    }
    return 0;
}

int TWebServer::ServeJournal(MHD_Connection* conn) {
    constexpr const char* text = "text/plain; charset=utf-8";
    std::string error;
    const auto query =
        ParseJournalArgs([conn](const char* key) { return Value(conn, MHD_GET_ARGUMENT_KIND, key); }, error);
    if (!query)
        return Reply(conn, MHD_HTTP_BAD_REQUEST, text, error + "\n");
    TJournalReader* reader = Reader();
    if (reader == nullptr)
        return Reply(conn, MHD_HTTP_SERVICE_UNAVAILABLE, text, "the journal cannot be read: " + ReaderFault + "\n");
    std::string body = "[";
    TJournalGap gap;
    std::string fault;
    bool first = true;
    const bool ok = reader->Query(
        *query,
        [&](const TJournalRecord& r) {
            if (!first)
                body += ",\n";
            first = false;
            AppendRecordJson(body, r);
            return true;
        },
        gap, fault);
    if (!ok) {
        Reader_.reset();
        return Reply(conn, MHD_HTTP_SERVICE_UNAVAILABLE, text, "the journal cannot be read: " + fault + "\n");
    }
    body += "]\n";
    if (gap.Present)
        return Reply(conn, MHD_HTTP_OK, "application/json", std::move(body), "Journal-Begins",
                     std::to_string(gap.Begins));
    return Reply(conn, MHD_HTTP_OK, "application/json", std::move(body));
}

int TWebServer::ServeEvents(MHD_Connection* conn, bool head) {
    constexpr const char* text = "text/plain; charset=utf-8";
    std::string error;
    const auto start = ParseStreamStart(Value(conn, MHD_HEADER_KIND, "Last-Event-ID"),
                                        Value(conn, MHD_GET_ARGUMENT_KIND, "since"), error);
    if (!start)
        return Reply(conn, MHD_HTTP_BAD_REQUEST, text, error + "\n");
    if (head)
        return Reply(conn, MHD_HTTP_OK, "text/event-stream", {});
    if (static_cast<int>(Streams.size()) >= Options.MaxStreams)
        return Reply(conn, MHD_HTTP_SERVICE_UNAVAILABLE, text,
                     "too many event streams (" + std::to_string(Options.MaxStreams) + "); try again later\n",
                     "Retry-After", "30");
    auto stream = std::make_unique<TStream>();
    stream->Server = this;
    stream->Conn = conn;
    stream->LastSent = start->Resume ? start->Since : (Sources.Feed != nullptr ? Sources.Feed->LastSeq() : 0);
    // The browser's reconnection delay, then the stream's first line.
    stream->Out = "retry: 2000\n: pellix events\n\n";
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, std::size_t{16} * 1024, &OnStreamRead,
                                                        stream.get(), &OnStreamFree);
    if (r == nullptr)
        return 0;
    TStream* s = stream.release(); // the response owns it from here (OnStreamFree)
    Streams.insert(s);
    if (!PeerTimer.isActive())
        PeerTimer.start(static_cast<int>(Options.PeerCheck.count()));
    AddCommonHeaders(r, "text/event-stream");
    const MHD_Result queued = MHD_queue_response(conn, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return queued == MHD_YES ? 1 : 0;
}

// A stream that has sent every shared record asks for the next ones (read
// once for all); a stream behind the shared records reads its own batch;
// the others copy the shared records that follow what they have sent.
bool TWebServer::Refill(TStream& stream) {
    if (stream.LastSent >= Shared.Last())
        ReadShared(stream.LastSent);
    if (stream.LastSent < Shared.Since)
        return ReadOwn(stream);
    const std::size_t batch = std::max<std::size_t>(Options.StreamBatch, 1);
    auto it = std::upper_bound(Shared.Records.begin(), Shared.Records.end(), stream.LastSent,
                               [](std::uint64_t seq, const TSharedRecord& r) { return seq < r.Seq; });
    std::string out;
    for (std::size_t n = 0; it != Shared.Records.end() && n < batch; ++it, ++n) {
        out += it->Text;
        stream.LastSent = it->Seq;
    }
    stream.Out = std::move(out);
    stream.OutPos = 0;
    return !stream.Out.empty();
}

// Reads a batch of the records after from (the asking stream's last) into
// the shared records, when the feed told of records past it. Those held are
// dropped when from is past them (the reads go on from there) or when the
// journal no longer holds what follows them; the oldest are dropped beyond
// two batches. A stream left behind so reads its own.
void TWebServer::ReadShared(std::uint64_t from) {
    if (Sources.Feed != nullptr && from >= Sources.Feed->LastSeq())
        return;
    TJournalReader* reader = Reader();
    if (reader == nullptr)
        return;
    if (from > Shared.Last()) {
        Shared.Records.clear();
        Shared.Since = from;
    }
    const std::size_t batch = std::max<std::size_t>(Options.StreamBatch, 1);
    TJournalQuery q;
    q.Since = Shared.Last();
    q.Limit = batch;
    TJournalGap gap;
    std::string fault;
    std::vector<TSharedRecord> read;
    ++StreamReads_;
    const bool ok = reader->Query(
        q,
        [&](const TJournalRecord& r) {
            TSharedRecord shared{r.Seq, {}};
            AppendEvent(shared.Text, r);
            read.push_back(std::move(shared));
            return true;
        },
        gap, fault);
    if (!ok) {
        Reader_.reset();
        return;
    }
    if (gap.Present) {
        Shared.Records.clear();
        Shared.Since = std::max(Shared.Since, gap.GoneThrough);
    }
    for (TSharedRecord& r : read)
        Shared.Records.push_back(std::move(r));
    while (Shared.Records.size() > 2 * batch) {
        Shared.Since = Shared.Records.front().Seq;
        Shared.Records.pop_front();
    }
}

bool TWebServer::ReadOwn(TStream& stream) {
    TJournalReader* reader = Reader();
    if (reader == nullptr)
        return false;
    TJournalQuery q;
    q.Since = stream.LastSent;
    q.Limit = Options.StreamBatch;
    TJournalGap gap;
    std::string fault;
    std::string out;
    ++StreamReads_;
    const bool ok = reader->Query(
        q,
        [&](const TJournalRecord& r) {
            AppendEvent(out, r);
            stream.LastSent = r.Seq;
            return true;
        },
        gap, fault);
    if (!ok) {
        Reader_.reset();
        return false;
    }
    if (gap.Present) {
        std::string said = "event: gap\ndata: {\"goneThrough\":" + std::to_string(gap.GoneThrough) +
                           ",\"begins\":" + std::to_string(gap.Begins) + "}\n\n";
        out.insert(0, said);
        stream.LastSent = std::max(stream.LastSent, gap.GoneThrough);
    }
    stream.Out = std::move(out);
    stream.OutPos = 0;
    return !stream.Out.empty();
}

long TWebServer::ReadStream(TStream& stream, std::uint64_t /*pos*/, char* buf, std::size_t max) {
    if (stream.PeerGone)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stream.Ending)
        return MHD_CONTENT_READER_END_OF_STREAM;
    if (stream.OutPos >= stream.Out.size() && !Refill(stream)) {
        stream.Out.clear();
        stream.OutPos = 0;
        stream.Suspended = true;
        MHD_suspend_connection(stream.Conn);
        return 0;
    }
    const std::size_t n = std::min(max, stream.Out.size() - stream.OutPos);
    std::memcpy(buf, stream.Out.data() + stream.OutPos, n);
    stream.OutPos += n;
    return static_cast<long>(n);
}

void TWebServer::StreamEnded(TStream* stream) {
    Streams.erase(stream);
    delete stream;
}

} // namespace pellix
