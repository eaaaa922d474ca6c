// The web listener in this process on a free loopback port, over a journal
// in a temporary directory and a feed the test advances: the routes, the
// event streams (resume without gap or repeat, the gap event, keep-alive),
// the limits and the token.
#include "web/web_server.h"

#include "support/e2e_process.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

using namespace pellix;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until cond holds or the bound passes.
bool Spin(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A client connection to the listener; what arrives is gathered in Got.
struct TClient {
    explicit TClient(std::uint16_t port) {
        Sock.connectToHost("127.0.0.1", port);
        QObject::connect(&Sock, &QTcpSocket::readyRead, [this] { Got += Sock.readAll().toStdString(); });
        QObject::connect(&Sock, &QTcpSocket::disconnected, [this] { Closed = true; });
    }
    void Send(const std::string& text) { Sock.write(text.data(), static_cast<qint64>(text.size())); }
    bool WaitFor(const std::string& what, std::chrono::milliseconds bound = 10s) {
        return Spin([&] { return Got.find(what) != std::string::npos; }, bound);
    }
    QTcpSocket Sock;
    std::string Got;
    bool Closed = false;
};

struct TAnswer {
    int Status = 0;
    std::string Head;
    std::string Body;
};

// One request with "Connection: close"; the whole answer.
TAnswer Fetch(std::uint16_t port, const std::string& method, const std::string& target,
              const std::string& headers = {}) {
    TClient c(port);
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
    EXPECT_TRUE(Spin([&] { return c.Closed; })) << method << " " << target << " got: " << c.Got;
    TAnswer a;
    const std::size_t end = c.Got.find("\r\n\r\n");
    if (end == std::string::npos || c.Got.size() < 12)
        return a;
    a.Status = std::stoi(c.Got.substr(9, 3));
    a.Head = c.Got.substr(0, end + 2);
    a.Body = c.Got.substr(end + 4);
    return a;
}

bool HasHeader(const TAnswer& a, const std::string& line) {
    return a.Head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// The seqs of the "id:" lines of an event stream, in order.
std::vector<std::uint64_t> Ids(const std::string& stream) {
    // A plain scan: the streams of some tests are megabytes long.
    std::vector<std::uint64_t> ids;
    const std::string mark = "\nid: ";
    for (std::size_t at = stream.find(mark); at != std::string::npos; at = stream.find(mark, at + 1)) {
        const std::size_t digits = at + mark.size();
        const std::size_t end = stream.find_first_not_of("0123456789", digits);
        if (end != std::string::npos && end > digits && stream[end] == '\n')
            ids.push_back(std::stoull(stream.substr(digits, end - digits)));
    }
    return ids;
}

std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t n = from; n <= to; ++n)
        v.push_back(n);
    return v;
}

class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = test::MakeTempDir("pellix-web");
        TJournalOptions o;
        o.Maintenance = false;
        Journal = std::make_unique<TJournal>(Dir + "/pellix-journal.db", o);
        ASSERT_EQ(Journal->Open(), TJournalOpen::Created);
        Feed = std::make_unique<TJournalFeed>(
            [this] { QTimer::singleShot(0, QCoreApplication::instance(), [this] { Feed->Deliver(); }); });
        Sources.JournalFile = Journal->FileName();
        Sources.Feed = Feed.get();
        Sources.StatusJson = [] { return std::string(R"({"running":true,"ecrs":[]})"); };
        Sources.Metrics = [] {
            TMetricsSnapshot m;
            m.Ecrs.push_back({7, 10, 9, 1, 0, 0, 0});
            m.Version = "v1.0.5.0";
            return m;
        };
        Options.Listen = {false, "127.0.0.1", 0};
    }
    void TearDown() override {
        Server.reset();
        Journal.reset();
        std::filesystem::remove_all(Dir);
    }
    void StartServer() {
        Server = std::make_unique<TWebServer>(Sources);
        std::string fault;
        ASSERT_TRUE(Server->Start(Options, fault)) << fault;
        Port = Server->Port();
        ASSERT_NE(Port, 0);
    }
    // Appends n relay records and announces them.
    void Append(int n) {
        for (int i = 0; i < n; ++i) {
            TJournalRecord r;
            r.Type = TJournalType::Relay;
            r.Ecr = 7;
            r.Doc = 100 + static_cast<int>(Journal->LastSeq());
            r.Text = "line " + std::to_string(Journal->LastSeq() + 1);
            ASSERT_NE(Journal->Append(r), 0U);
        }
        Feed->Advanced(Journal->LastSeq());
    }

    std::string Dir;
    std::unique_ptr<TJournal> Journal;
    std::unique_ptr<TJournalFeed> Feed;
    TWebSources Sources;
    TWebOptions Options;
    std::unique_ptr<TWebServer> Server;
    std::uint16_t Port = 0;
};

} // namespace

TEST_F(WebServer, RoutesMethodsAndHeaders) {
    StartServer();
    const TAnswer page = Fetch(Port, "GET", "/");
    EXPECT_EQ(page.Status, 200);
    EXPECT_TRUE(HasHeader(page, "Content-Type: text/html; charset=utf-8"));
    EXPECT_NE(page.Body.find("EventSource"), std::string::npos);
    EXPECT_LE(page.Body.size(), 50U * 1024);

    const TAnswer status = Fetch(Port, "GET", "/api/status");
    EXPECT_EQ(status.Status, 200);
    EXPECT_EQ(status.Body, "{\"running\":true,\"ecrs\":[]}\n");
    EXPECT_TRUE(HasHeader(status, "Content-Type: application/json"));

    const TAnswer metrics = Fetch(Port, "GET", "/metrics");
    EXPECT_EQ(metrics.Status, 200);
    EXPECT_TRUE(HasHeader(metrics, "Content-Type: text/plain; version=0.0.4; charset=utf-8"));
    EXPECT_NE(metrics.Body.find("pellix_ecr_polls_total{ecr=\"7\"} 10\n"), std::string::npos);

    const TAnswer head = Fetch(Port, "HEAD", "/api/status");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");

    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        const TAnswer a = Fetch(Port, method, "/api/status", "Content-Length: 0\r\n");
        EXPECT_EQ(a.Status, 405) << method;
        EXPECT_TRUE(HasHeader(a, "Allow: GET, HEAD")) << method;
    }
    for (const char* path :
         {"/x", "/api/status/", "/../etc/passwd", "/api/../metrics", "/%2e%2e/etc/passwd", "/index.html"}) {
        EXPECT_EQ(Fetch(Port, "GET", path).Status, 404) << path;
    }
    // Every answer, refusals too, carries the security headers and no CORS header.
    for (const TAnswer& a : {page, status, metrics, Fetch(Port, "GET", "/nothing"), Fetch(Port, "POST", "/")}) {
        EXPECT_NE(a.Head.find("\r\nContent-Security-Policy: default-src 'self'"), std::string::npos) << a.Head;
        EXPECT_TRUE(HasHeader(a, "X-Content-Type-Options: nosniff")) << a.Head;
        EXPECT_EQ(a.Head.find("Access-Control"), std::string::npos) << a.Head;
    }
}

TEST_F(WebServer, JournalAnswersOldestFirstAndRefusesBadArguments) {
    StartServer();
    Append(6);
    TAnswer a = Fetch(Port, "GET", "/api/journal?since=2&limit=3");
    ASSERT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body.substr(0, 9), "[{\"seq\":3");
    EXPECT_NE(a.Body.find("{\"seq\":4"), std::string::npos);
    EXPECT_NE(a.Body.find("{\"seq\":5"), std::string::npos);
    EXPECT_EQ(a.Body.find("{\"seq\":6"), std::string::npos);
    EXPECT_EQ(a.Body.substr(a.Body.size() - 2), "]\n");

    a = Fetch(Port, "GET", "/api/journal?type=answer");
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "[]\n");
    a = Fetch(Port, "GET", "/api/journal?ecr=7&type=relay");
    EXPECT_EQ(a.Status, 200);
    EXPECT_NE(a.Body.find("{\"seq\":6"), std::string::npos);

    for (const char* bad :
         {"/api/journal?since=x", "/api/journal?limit=0", "/api/journal?type=nope", "/api/journal?ecr=0"}) {
        a = Fetch(Port, "GET", bad);
        EXPECT_EQ(a.Status, 400) << bad;
        EXPECT_FALSE(a.Body.empty());
    }
}

TEST_F(WebServer, EventsResumeAfterADisconnectWithNeitherGapNorRepeat) {
    StartServer();
    Append(3);
    std::uint64_t lastSeen = 0;
    {
        // Live only: what was there before is not sent.
        TClient c(Port);
        c.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(c.WaitFor(": pellix events"));
        EXPECT_NE(c.Got.find("Content-Type: text/event-stream"), std::string::npos);
        Append(2);
        ASSERT_TRUE(c.WaitFor("\nid: 5\n")) << c.Got;
        EXPECT_EQ(Ids(c.Got), Range(4, 5));
        EXPECT_NE(c.Got.find("event: relay\ndata: {\"seq\":5,"), std::string::npos);
        lastSeen = Ids(c.Got).back();
    }
    Append(4); // 6..9 while no one listens
    TClient c(Port);
    c.Send("GET /api/events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: " + std::to_string(lastSeen) + "\r\n\r\n");
    ASSERT_TRUE(c.WaitFor("\nid: 9\n")) << c.Got;
    // Live ones follow the replay while records keep coming.
    for (int i = 0; i < 20; ++i)
        Append(1);
    ASSERT_TRUE(c.WaitFor("\nid: 29\n")) << c.Got;
    EXPECT_EQ(Ids(c.Got), Range(6, 29));
}

TEST_F(WebServer, EventsResumeFromSinceInBatchesLargerThanOne) {
    Options.StreamBatch = 7;
    StartServer();
    Append(50);
    TClient c(Port);
    c.Send("GET /api/events?since=10 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.WaitFor("\nid: 50\n")) << c.Got;
    Append(1);
    ASSERT_TRUE(c.WaitFor("\nid: 51\n")) << c.Got;
    EXPECT_EQ(Ids(c.Got), Range(11, 51));
}

// Streams that start at different places (live, from the start, within the
// records, at the newest) while records come one at a time and in bursts
// longer than the records the streams share: those behind read their own
// until they are among the others, and each ends with every record after its
// start once and in order.
TEST_F(WebServer, StreamsFromDifferentPlacesGetEveryRecordOnceInOrder) {
    Options.StreamBatch = 4;
    StartServer();
    Append(40);
    struct TCase {
        std::string Target;
        std::string Header;
        std::uint64_t After;
    };
    const std::vector<TCase> cases = {
        {"/api/events", "", 40},
        {"/api/events?since=0", "", 0},
        {"/api/events?since=17", "", 17},
        {"/api/events", "Last-Event-ID: 29\r\n", 29},
        {"/api/events", "Last-Event-ID: 38\r\n", 38},
        {"/api/events?since=40", "", 40},
    };
    std::vector<std::unique_ptr<TClient>> clients;
    for (const TCase& c : cases) {
        clients.push_back(std::make_unique<TClient>(Port));
        clients.back()->Send("GET " + c.Target + " HTTP/1.1\r\nHost: x\r\n" + c.Header + "\r\n");
    }
    for (const auto& c : clients)
        ASSERT_TRUE(c->WaitFor(": pellix events")) << c->Got;
    TClient& live = *clients.front();
    std::uint64_t last = 40;
    for (const int burst : {1, 1, 13, 2, 1, 9}) {
        Append(burst);
        last += static_cast<std::uint64_t>(burst);
        ASSERT_TRUE(live.WaitFor("\nid: " + std::to_string(last) + "\n")) << live.Got;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(clients[i]->WaitFor("\nid: " + std::to_string(last) + "\n")) << cases[i].Target << cases[i].Header;
        EXPECT_EQ(Ids(clients[i]->Got), Range(cases[i].After + 1, last)) << cases[i].Target << cases[i].Header;
    }
}

// The streams at the newest record are given each new record from one read
// of the journal, not one read each (nor reads of what came before them).
TEST_F(WebServer, LiveStreamsShareOneJournalReadPerEvent) {
    Options.StreamBatch = 4;
    StartServer();
    Append(40);
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<TClient>(Port));
        clients.back()->Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (const auto& c : clients)
        ASSERT_TRUE(c->WaitFor(": pellix events")) << c->Got;
    const std::uint64_t before = Server->StreamReads();
    const int events = 5;
    for (int e = 1; e <= events; ++e) {
        Append(1);
        for (const auto& c : clients)
            ASSERT_TRUE(c->WaitFor("\nid: " + std::to_string(40 + e) + "\n")) << c->Got;
    }
    EXPECT_EQ(Server->StreamReads() - before, static_cast<std::uint64_t>(events));
    for (const auto& c : clients)
        EXPECT_EQ(Ids(c->Got), Range(41, 40 + events));
}

// A stream whose client stops reading falls behind the records the others
// share while they go on; once it reads again it gets every record once and
// in order.
TEST_F(WebServer, AStreamLeftBehindByTheOthersCatchesUpWithoutGapOrRepeat) {
    Options.StreamBatch = 10;
    StartServer();
    TClient fast(Port);
    TClient slow(Port);
    slow.Sock.setReadBufferSize(4096);
    fast.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    slow.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(fast.WaitFor(": pellix events"));
    ASSERT_TRUE(slow.WaitFor(": pellix events"));
    QObject::disconnect(&slow.Sock, &QTcpSocket::readyRead, nullptr, nullptr);
    // Far more than the socket buffers hold.
    constexpr std::uint64_t total = 400;
    for (int i = 0; i < 40; ++i) {
        TJournalRecord r;
        r.Type = TJournalType::Relay;
        r.Text = std::string(20000, 'x');
        for (int k = 0; k < 10; ++k)
            ASSERT_NE(Journal->Append(r), 0U);
        Feed->Advanced(Journal->LastSeq());
    }
    ASSERT_TRUE(fast.WaitFor("\nid: " + std::to_string(total) + "\n", 60s));
    QObject::connect(&slow.Sock, &QTcpSocket::readyRead, [&slow] { slow.Got += slow.Sock.readAll().toStdString(); });
    slow.Got += slow.Sock.readAll().toStdString();
    ASSERT_TRUE(slow.WaitFor("\nid: " + std::to_string(total) + "\n", 60s));
    EXPECT_EQ(Ids(fast.Got), Range(1, total));
    EXPECT_EQ(Ids(slow.Got), Range(1, total));
}

TEST_F(WebServer, APrunedStartIsAGapEvent) {
    StartServer();
    Append(10);
    Journal->SetLimits({1, 1024LL * 1024 * 1024});
    const std::int64_t farFuture = 4102444800000; // 2100-01-01
    Journal->PruneStep(farFuture);
    Append(2); // 11, 12 are kept
    TClient c(Port);
    c.Send("GET /api/events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 3\r\n\r\n");
    ASSERT_TRUE(c.WaitFor("\nid: 12\n")) << c.Got;
    EXPECT_NE(c.Got.find("event: gap\ndata: {\"goneThrough\":10,\"begins\":11}\n\n"), std::string::npos) << c.Got;
    EXPECT_EQ(Ids(c.Got), Range(11, 12));

    const TAnswer a = Fetch(Port, "GET", "/api/journal?since=3");
    EXPECT_TRUE(HasHeader(a, "Journal-Begins: 11")) << a.Head;
}

TEST_F(WebServer, StreamsGetKeepAliveComments) {
    Options.KeepAlive = 100ms;
    StartServer();
    TClient c(Port);
    c.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.WaitFor(": keep-alive\n\n"));
    const std::size_t first = c.Got.find(": keep-alive");
    ASSERT_TRUE(Spin([&] { return c.Got.find(": keep-alive", first + 1) != std::string::npos; }));
}

TEST_F(WebServer, BadStreamStartsAreRefused) {
    StartServer();
    EXPECT_EQ(Fetch(Port, "GET", "/api/events?since=abc").Status, 400);
    EXPECT_EQ(Fetch(Port, "GET", "/api/events", "Last-Event-ID: -5\r\n").Status, 400);
    const TAnswer head = Fetch(Port, "HEAD", "/api/events");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(Server->StreamCount(), 0);
}

TEST_F(WebServer, StreamsOverTheLimitAreRefusedAndTheOthersServed) {
    Options.MaxStreams = 2;
    StartServer();
    TClient a(Port);
    TClient b(Port);
    a.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    b.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a.WaitFor(": pellix events"));
    ASSERT_TRUE(b.WaitFor(": pellix events"));
    const TAnswer third = Fetch(Port, "GET", "/api/events");
    EXPECT_EQ(third.Status, 503);
    EXPECT_NE(third.Body.find("too many event streams"), std::string::npos);
    EXPECT_EQ(Fetch(Port, "GET", "/api/status").Status, 200);
    Append(1);
    EXPECT_TRUE(a.WaitFor("\nid: 1\n"));
    EXPECT_TRUE(b.WaitFor("\nid: 1\n"));
}

// A stream whose client closed while it had nothing to send gives its slot
// back within a few looks at its socket, long before its next keep-alive; a
// quiet stream whose client is there is looked at too and kept.
TEST_F(WebServer, AStreamWhoseClientClosedGivesItsSlotBackSoon) {
    Options.MaxStreams = 2;
    Options.PeerCheck = 100ms; // the keep-alive stays at 15 s
    StartServer();
    TClient keeper(Port);
    auto closer = std::make_unique<TClient>(Port);
    keeper.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    closer->Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(keeper.WaitFor(": pellix events"));
    ASSERT_TRUE(closer->WaitFor(": pellix events"));
    ASSERT_EQ(Server->StreamCount(), 2);
    closer.reset();
    ASSERT_TRUE(Spin([&] { return Server->StreamCount() == 1; }, 10s));
    TClient next(Port);
    next.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next.WaitFor(": pellix events")) << next.Got;
    Append(1);
    EXPECT_TRUE(keeper.WaitFor("\nid: 1\n")) << keeper.Got;
    EXPECT_TRUE(next.WaitFor("\nid: 1\n")) << next.Got;
    EXPECT_FALSE(keeper.Closed);
}

TEST_F(WebServer, AHugeHeaderIsRefusedAndTheNextRequestServed) {
    StartServer();
    TClient c(Port);
    c.Send("GET /api/status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(std::size_t{200} * 1024, 'a') + "\r\n\r\n");
    ASSERT_TRUE(Spin([&] { return c.Closed; }));
    EXPECT_EQ(c.Got.find("HTTP/1.1 200"), std::string::npos) << c.Got.substr(0, 200);
    EXPECT_EQ(Fetch(Port, "GET", "/api/status").Status, 200);
}

TEST_F(WebServer, HalfOpenConnectionsTimeOutAndServiceComesBack) {
    Options.IdleTimeout = 1s;
    StartServer();
    std::vector<std::unique_ptr<TClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<TClient>(Port));
        idle.back()->Send("GET /api/status HTTP/1.1\r\n"); // never finished
    }
    // Those over the limit wait to be accepted until the first ones time out;
    // then they time out in turn.
    ASSERT_TRUE(Spin(
        [&] {
            for (const auto& c : idle)
                if (!c->Closed)
                    return false;
            return true;
        },
        30s))
        <<
        [&] {
            int open = 0;
            for (const auto& c : idle)
                open += c->Closed ? 0 : 1;
            return open;
        }()
        << " of 100 still open";
    EXPECT_EQ(Fetch(Port, "GET", "/api/status").Status, 200);
}

// Past the connection limit a request is answered 503 with the reason and its
// connection closed, rather than left waiting; once connections are given back
// requests are served again.
TEST_F(WebServer, ARequestPastTheConnectionLimitIsRefusedAndClosed) {
    Options.MaxConnections = 4;
    Options.RefusalRoom = 2;
    StartServer();
    std::vector<std::unique_ptr<TClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<TClient>(Port));
        // A request begun each: four connections held (taken in the order
        // they came, before the one below).
        held.back()->Send("GET /api/status HTTP/1.1\r\n");
        ASSERT_TRUE(Spin([&] { return held.back()->Sock.state() == QAbstractSocket::ConnectedState; }));
    }
    TClient over(Port);
    over.Send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"); // keep-alive asked, yet closed
    ASSERT_TRUE(Spin([&] { return over.Closed; })) << over.Got;
    EXPECT_EQ(over.Got.substr(0, 12), "HTTP/1.1 503") << over.Got;
    EXPECT_NE(over.Got.find("too many connections (4); try again later"), std::string::npos) << over.Got;
    EXPECT_NE(over.Got.find("Connection: close"), std::string::npos) << over.Got;
    // The held connections are still served.
    for (const auto& c : held) {
        c->Send("Host: x\r\n\r\n");
        EXPECT_TRUE(c->WaitFor("HTTP/1.1 200")) << c->Got;
    }
    held.clear();
    EXPECT_TRUE(Spin([&] { return Fetch(Port, "GET", "/api/status").Status == 200; }));
}

TEST_F(WebServer, AStreamClientThatNeverReadsIsClosed) {
    Options.IdleTimeout = 1s;
    StartServer();
    // Enough records that the socket buffers fill up.
    for (int i = 0; i < 40; ++i) {
        TJournalRecord r;
        r.Type = TJournalType::Relay;
        r.Text = std::string(2000, 'x');
        for (int k = 0; k < 100; ++k)
            ASSERT_NE(Journal->Append(r), 0U);
    }
    Feed->Advanced(Journal->LastSeq());
    TClient c(Port);
    c.Sock.setReadBufferSize(4096);
    QObject::disconnect(&c.Sock, &QTcpSocket::readyRead, nullptr, nullptr); // it never reads
    c.Send("GET /api/events?since=0 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(Spin([&] { return Server->StreamCount() == 1; }));
    ASSERT_TRUE(Spin([&] { return Server->StreamCount() == 0; }, 60s));
    EXPECT_EQ(Fetch(Port, "GET", "/api/status").Status, 200);
}

TEST_F(WebServer, TheTokenIsAskedForBeyondLoopback) {
    std::string fault;
    TWebServer refused(Sources);
    Options.Listen = {false, "0.0.0.0", 0};
    EXPECT_FALSE(refused.Start(Options, fault));
    EXPECT_NE(fault.find("pellix config web-token"), std::string::npos) << fault;
    EXPECT_FALSE(refused.Listening());

    Options.Listen = {false, "127.0.0.1", 0};
    Options.Token = "s3cret-token";
    Options.TokenOnLoopback = true;
    StartServer();
    for (const char* path : {"/", "/api/status", "/api/journal", "/api/events", "/metrics"}) {
        const TAnswer a = Fetch(Port, "GET", path);
        EXPECT_EQ(a.Status, 401) << path;
        EXPECT_TRUE(HasHeader(a, "WWW-Authenticate: Bearer")) << path;
        EXPECT_EQ(a.Body.find("s3cret"), std::string::npos);
        EXPECT_EQ(Fetch(Port, "GET", path, "Authorization: Bearer s3cret-tokem\r\n").Status, 401) << path;
    }
    EXPECT_EQ(Fetch(Port, "GET", "/api/status", "Authorization: Bearer s3cret-token\r\n").Status, 200);
    const TAnswer page = Fetch(Port, "GET", "/?token=s3cret-token");
    EXPECT_EQ(page.Status, 200);
    EXPECT_TRUE(HasHeader(page, "Set-Cookie: pellix_token=s3cret-token; HttpOnly; SameSite=Strict; Path=/"))
        << page.Head;
    EXPECT_EQ(Fetch(Port, "GET", "/metrics", "Cookie: pellix_token=s3cret-token\r\n").Status, 200);
    EXPECT_EQ(Fetch(Port, "GET", "/metrics", "Cookie: pellix_token=wrong\r\n").Status, 401);
}

TEST_F(WebServer, APortInUseIsSaidAndTheOtherListenerKeepsServing) {
    StartServer();
    TWebServer second(Sources);
    Options.Listen = {false, "127.0.0.1", Port};
    std::string fault;
    EXPECT_FALSE(second.Start(Options, fault));
    EXPECT_NE(fault.find("cannot listen on 127.0.0.1:" + std::to_string(Port)), std::string::npos) << fault;
    EXPECT_NE(fault.find("in use"), std::string::npos) << fault;
    EXPECT_EQ(Fetch(Port, "GET", "/api/status").Status, 200);
}
