// TSockServer over real loopback TCP: framing of the byte stream, identifiers,
// the 500-connection limit, close and stop, sending and its back-pressure,
// failed starts.
#include "service/sock_server.h"
#include "support/service_tcp.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::TServerLog;

std::string Wire(const std::string& msg) { return std::string(1, static_cast<char>(msg.size())) + msg; }

class SockServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log.Attach(Server);
        Server.LocalPort = 0;
        Server.StartListening();
        ASSERT_TRUE(Server.Active());
        ASSERT_NE(Server.BoundPort(), 0);
    }
    void TearDown() override {
        for (int fd : Fds)
            if (fd >= 0)
                ::close(fd);
    }

    // Connects and waits until the server has accepted; returns the descriptor.
    int Connect() {
        const std::size_t before = Log.Connects().size();
        const int fd = test::ConnectLoopback(Server.BoundPort());
        EXPECT_GE(fd, 0);
        Fds.push_back(fd);
        EXPECT_TRUE(test::PumpUntil([&] { return Log.Connects().size() > before; }));
        return fd;
    }
    std::uint16_t LastConnect() const {
        const auto c = Log.Connects();
        return c.empty() ? 0 : c.back();
    }
    void Close(int fd) {
        ::close(fd);
        std::replace(Fds.begin(), Fds.end(), fd, -1);
    }
    std::vector<std::string> DataOf(std::uint16_t id) const {
        std::vector<std::string> r;
        for (const auto& d : Log.Data())
            if (d.Id == id)
                r.push_back(d.Data);
        return r;
    }

    TSockServer Server;
    TServerLog Log;
    std::vector<int> Fds;
};

// ---- framing -------------------------------------------------------------

TEST_F(SockServerTest, TwoMessagesInOneWriteGiveTwoEventsInOrder) {
    const int fd = Connect();
    const std::uint16_t id = LastConnect();
    const std::string take("\x03\x01\x00\x07\x00pw;", 8), release("\x03\x02\x00\x07\x00", 5);
    ASSERT_TRUE(test::WriteAll(fd, Wire(take) + Wire(release)));
    ASSERT_TRUE(test::PumpUntil([&] { return Log.Data().size() >= 2; }));
    EXPECT_EQ(DataOf(id), (std::vector<std::string>{take, release}));
    EXPECT_TRUE(Log.Errors().empty());
}

struct TFramingCase {
    const char* Name;
    std::vector<std::string> Chunks; // written one after the other, with a pause between
    std::vector<std::string> Expected;
};

std::string Bytes(std::size_t n, char first) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(first + static_cast<char>(i % 50)));
    return s;
}

std::vector<TFramingCase> FramingCases() {
    const std::string m10 = Bytes(10, 'a');
    const std::string m255 = Bytes(255, 'A');
    const std::string w10 = Wire(m10), w255 = Wire(m255);
    std::vector<std::string> oneByOne;
    for (char c : w10)
        oneByOne.emplace_back(1, c);
    return {
        {"split inside the body", {w10.substr(0, 4), w10.substr(4)}, {m10}},
        {"split after the length byte", {w10.substr(0, 1), w10.substr(1)}, {m10}},
        {"one byte per write", oneByOne, {m10}},
        {"whole message then half of the next", {w10 + w255.substr(0, 100), w255.substr(100)}, {m10, m255}},
        {"end of one and start of the next together",
         {w255.substr(0, 200), w255.substr(200) + w10.substr(0, 3), w10.substr(3)},
         {m255, m10}},
        {"length byte zero", {std::string(1, '\0')}, {""}},
        {"zero-length messages around a split one",
         {std::string(1, '\0') + w10.substr(0, 5), w10.substr(5) + std::string(1, '\0')},
         {"", m10, ""}},
        {"longest message in three pieces", {w255.substr(0, 1), w255.substr(1, 128), w255.substr(129)}, {m255}},
    };
}

TEST_F(SockServerTest, MessagesArriveWholeHoweverTheStreamIsCut) {
    for (const TFramingCase& c : FramingCases()) {
        SCOPED_TRACE(c.Name);
        Log.Clear();
        const int fd = Connect();
        const std::uint16_t id = LastConnect();
        for (const std::string& chunk : c.Chunks) {
            ASSERT_TRUE(test::WriteAll(fd, chunk));
            test::PumpFor(20ms); // let the server read this piece on its own
        }
        ASSERT_TRUE(test::PumpUntil([&] { return DataOf(id).size() >= c.Expected.size(); }));
        test::PumpFor(20ms);
        EXPECT_EQ(DataOf(id), c.Expected);
        EXPECT_TRUE(Log.Errors().empty());
        Close(fd);
        ASSERT_TRUE(test::PumpUntil([&] { return Log.Disconnects().size() == 1; }));
    }
}

TEST_F(SockServerTest, BurstOfManyMessagesIsCutAcrossReadsWithoutLoss) {
    // 100 messages of varied lengths in one write: far more than one read of
    // 512 bytes, so messages straddle read boundaries.
    const int fd = Connect();
    const std::uint16_t id = LastConnect();
    std::vector<std::string> sent;
    std::string stream;
    for (int i = 0; i < 100; ++i) {
        std::string m = std::to_string(i) + ";" + Bytes(static_cast<std::size_t>((i * 37) % 240), 'k');
        sent.push_back(m);
        stream += Wire(m);
    }
    ASSERT_GT(stream.size(), 10u * TSockServer::ReadBufferSize);
    ASSERT_TRUE(test::WriteAll(fd, stream));
    ASSERT_TRUE(test::PumpUntil([&] { return DataOf(id).size() >= sent.size(); }));
    EXPECT_EQ(DataOf(id), sent);
    EXPECT_TRUE(Log.Errors().empty());
}

TEST_F(SockServerTest, CloseInsideAMessageReportsTheMissingBytesThenDisconnects) {
    const int fd = Connect();
    const std::uint16_t id = LastConnect();
    // The length byte and 3 bytes of a 10-byte message: 7 bytes missing, reported as 8.
    ASSERT_TRUE(test::WriteAll(fd, Wire(Bytes(10, 'a')).substr(0, 4)));
    test::PumpFor(20ms);
    Close(fd);
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }));
    EXPECT_EQ(Log.Events(), (std::vector<std::string>{"connect " + std::to_string(id), "error 8 Bytes Missing",
                                                      "disconnect " + std::to_string(id)}));
}

// ---- identifiers, close, stop ----------------------------------------------

TEST_F(SockServerTest, IdentifiersAreTheLowestFreeAndReusedAfterAClose) {
    const int a = Connect();
    const int b = Connect();
    const int c = Connect();
    (void)a;
    (void)c;
    EXPECT_EQ(Log.Connects(), (std::vector<std::uint16_t>{1, 2, 3}));
    Close(b);
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }));
    EXPECT_EQ(Log.Disconnects(), std::vector<std::uint16_t>{2});
    EXPECT_EQ(Server.ConnectionCount(), 2);
    Connect();
    EXPECT_EQ(LastConnect(), 2);
    Connect();
    EXPECT_EQ(LastConnect(), 4);
}

TEST_F(SockServerTest, DisconnectIsReportedOnceForAnOrderlyCloseAndForAReset) {
    const int orderly = Connect();
    const std::uint16_t id1 = LastConnect();
    const int reset = Connect();
    const std::uint16_t id2 = LastConnect();
    Close(orderly);
    test::CloseWithReset(reset);
    std::replace(Fds.begin(), Fds.end(), reset, -1);
    ASSERT_TRUE(test::PumpUntil([&] { return Log.Disconnects().size() >= 2; }));
    EXPECT_EQ(Server.ConnectionCount(), 0);
    // Further traffic on the server must not bring a second report.
    const int other = Connect();
    ASSERT_TRUE(test::WriteAll(other, Wire("x")));
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Data().empty(); }));
    test::PumpFor(50ms);
    auto disc = Log.Disconnects();
    std::sort(disc.begin(), disc.end());
    EXPECT_EQ(disc, (std::vector<std::uint16_t>{id1, id2}));
    EXPECT_TRUE(Log.Errors().empty());
}

TEST_F(SockServerTest, OnDisconnectRunsWhileTheConnectionIsStillOpen) {
    // The owner's clean-up may still send on the connection it is told about;
    // the record is freed only afterwards.
    const int fd = Connect();
    int countInHandler = -1;
    Server.OnDisconnect = [&](TSockServer& s, std::uint16_t id) {
        countInHandler = s.ConnectionCount();
        EXPECT_EQ(s.Connection(id).ID, id);
    };
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(test::PumpUntil([&] { return countInHandler >= 0; }));
    EXPECT_EQ(countInHandler, 1);
    EXPECT_TRUE(test::PumpUntil([&] { return Server.ConnectionCount() == 0; }));
    EXPECT_TRUE(test::WaitPeerClosed(fd));
}

TEST_F(SockServerTest, StopClosesEverythingWithoutDisconnectEventsAndAStartFreesAllIdentifiers) {
    const int a = Connect();
    const int b = Connect();
    const int c = Connect();
    const std::uint16_t port = Server.BoundPort();
    Server.StopListening();
    EXPECT_FALSE(Server.Active());
    EXPECT_EQ(Server.BoundPort(), 0);
    EXPECT_EQ(Server.ConnectionCount(), 0);
    for (int fd : {a, b, c})
        EXPECT_TRUE(test::WaitPeerClosed(fd));
    test::PumpFor(50ms);
    EXPECT_TRUE(Log.Disconnects().empty());
    EXPECT_EQ(test::ConnectLoopback(port), -1) << "nobody listens after the stop";
    Server.StopListening(); // nothing while stopped

    // The same port again at once: the closed connections are in TIME_WAIT on
    // the server's side, which SO_REUSEADDR allows.
    Log.Clear();
    Server.LocalPort = port;
    Server.StartListening();
    ASSERT_TRUE(Server.Active());
    EXPECT_EQ(Server.BoundPort(), port);
    Connect();
    Connect();
    Connect();
    EXPECT_EQ(Log.Connects(), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_TRUE(Log.Errors().empty());
}

TEST_F(SockServerTest, HandlerThatStopsTheServerEndsTheReadCleanly) {
    const int fd = Connect();
    int calls = 0;
    Server.OnDataIn = [&](TSockServer& s, std::uint16_t, const std::string&) {
        ++calls;
        s.StopListening();
    };
    ASSERT_TRUE(test::WriteAll(fd, Wire("one") + Wire("two") + Wire("three")));
    ASSERT_TRUE(test::PumpUntil([&] { return calls > 0; }));
    test::PumpFor(50ms);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(Server.Active());
    EXPECT_TRUE(test::WaitPeerClosed(fd));
}

TEST_F(SockServerTest, HandlerRunningANestedEventLoopKeepsTheOrderOfMessages) {
    // The handler of "a" lets the event loop run while "b" of the same read
    // is still to come and "c" arrives: "c" must wait until "b" is delivered.
    const int fd = Connect();
    std::vector<std::string> got;
    bool nested = false;
    Server.OnDataIn = [&](TSockServer&, std::uint16_t, const std::string& data) {
        got.push_back(data);
        if (data == "a" && !nested) {
            nested = true;
            ASSERT_TRUE(test::WriteAll(fd, Wire("c")));
            test::PumpFor(50ms);
        }
    };
    ASSERT_TRUE(test::WriteAll(fd, Wire("a") + Wire("b")));
    ASSERT_TRUE(test::PumpUntil([&] { return got.size() >= 3; }));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SockServerTest, StartWhileActiveDoesNothing) {
    const std::uint16_t port = Server.BoundPort();
    Server.LocalPort = 1; // would fail if it were used
    Server.StartListening();
    EXPECT_TRUE(Server.Active());
    EXPECT_EQ(Server.BoundPort(), port);
    EXPECT_TRUE(Log.Errors().empty());
}

TEST(SockServerStart, FailedStartReturnsTheStepWithTheSystemsErrorAndReleasesTheSocket) {
    TSockServer first;
    first.LocalPort = 0;
    ASSERT_EQ(first.StartListening(), std::nullopt);
    ASSERT_TRUE(first.Active());

    TSockServer second;
    TServerLog log;
    log.Attach(second);
    second.LocalPort = first.BoundPort(); // taken by a listener: bind fails even with SO_REUSEADDR
    const int fdsBefore = test::OpenFdCount();
    const auto failure = second.StartListening();
    // The failure is the call's own: whatever happens to errno afterwards.
    errno = 0;
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(second.BoundPort(), 0);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Code, EADDRINUSE);
    EXPECT_EQ(failure->Text, "Binding socket and address (" + std::string(std::strerror(EADDRINUSE)) + ")");
    EXPECT_TRUE(log.Errors().empty()) << "a failed start is returned, not raised as an event";
    EXPECT_EQ(test::OpenFdCount(), fdsBefore) << "the socket of the failed start was not closed";

    // Once the port is free the same server starts on it.
    const std::uint16_t port = first.BoundPort();
    first.StopListening();
    EXPECT_EQ(second.StartListening(), std::nullopt);
    EXPECT_TRUE(second.Active());
    EXPECT_EQ(second.BoundPort(), port);
}

// ---- sending ---------------------------------------------------------------

TEST_F(SockServerTest, SendDataSendsTheLengthByteAndTheMessage) {
    const int fd = Connect();
    const std::uint16_t id = LastConnect();
    Server.SendData(id, std::string("\x03\x01\x00\x07\x00", 5));
    std::string got;
    ASSERT_TRUE(test::ReadExact(fd, 6, got));
    EXPECT_EQ(got, std::string("\x05\x03\x01\x00\x07\x00", 6));

    // A message longer than 255 bytes is cut at 255.
    Server.SendData(id, std::string(300, 'z'));
    ASSERT_TRUE(test::ReadMsg(fd, got));
    EXPECT_EQ(got, std::string(255, 'z'));
    EXPECT_TRUE(Log.Errors().empty());
    EXPECT_TRUE(Log.Ready().empty()) << "ready to send is raised only after a refused send";
}

TEST_F(SockServerTest, SendDataToAFreeIdentifierIsSilentAndAboveTheLimitIsAnError) {
    const int fd = Connect();
    Server.SendData(7, "nobody");
    Server.SendData(0, "nobody");
    EXPECT_TRUE(Log.Errors().empty());
    Server.SendData(501, "too far");
    Server.SendData(65535, "too far");
    ASSERT_EQ(Log.Errors().size(), 2u);
    EXPECT_EQ(Log.Errors()[0].Err, 501);
    EXPECT_EQ(Log.Errors()[0].Txt, "ID too big");
    EXPECT_EQ(Log.Errors()[1].Err, 65535);
    test::PumpFor(20ms);
    EXPECT_EQ(test::Available(fd), 0u) << "nothing may reach the connected client";
}

TEST_F(SockServerTest, ConnectionReferenceOutlivesNoReuseOfItsRecord) {
    const int a = Connect();
    const std::uint16_t id = LastConnect();
    const TSockServer::TConnectionRef ref = Server.Connection(id);
    ASSERT_EQ(ref.ID, id);
    EXPECT_TRUE(Server.SendDataTo(ref, "to a"));
    std::string got;
    ASSERT_TRUE(test::ReadMsg(a, got));
    EXPECT_EQ(got, "to a");

    Close(a);
    ASSERT_TRUE(test::PumpUntil([&] { return Server.ConnectionCount() == 0; }));
    EXPECT_EQ(Server.Connection(id).ID, 0);
    const int b = Connect();
    ASSERT_EQ(LastConnect(), id) << "the record is reused";
    EXPECT_FALSE(Server.SendDataTo(ref, "stale"));
    Server.SendData(id, "to b");
    ASSERT_TRUE(test::ReadMsg(b, got));
    EXPECT_EQ(got, "to b") << "the message for the old connection must not reach the new one";
    EXPECT_EQ(Server.Connection(id).ID, id);
    EXPECT_NE(Server.Connection(id).Generation, ref.Generation);
}

TEST_F(SockServerTest, RefusedSendKeepsTheStreamWholeAndRaisesReadyToSendOnceDrained) {
    // The client reads nothing until the server's send fails; messages carry
    // a sequence number so that loss and cuts show.
    const int fd = test::ConnectLoopback(Server.BoundPort(), 4096);
    ASSERT_GE(fd, 0);
    Fds.push_back(fd);
    ASSERT_TRUE(test::PumpUntil([&] { return Log.Connects().size() == 1; }));
    const std::uint16_t id = LastConnect();

    auto msgOf = [](int seq) {
        std::string s = std::to_string(seq) + ";";
        return s + std::string(200 - s.size(), static_cast<char>('a' + seq % 26));
    };
    int sent = 0;
    while (Log.Errors().empty() && sent < 200000)
        Server.SendData(id, msgOf(sent++));
    ASSERT_FALSE(Log.Errors().empty()) << "the socket never refused data";
    const auto firstErr = Log.Errors()[0];
    EXPECT_EQ(firstErr.Txt, "Not all bytes sended");
    EXPECT_LT(firstErr.Err, 201);
    const int cutSeq = sent - 1;
    RecordProperty("refused_send_count", firstErr.Err);
    // The messages that never reach the stream: the refused one when the
    // socket took none of it.
    std::set<int> dropped;
    if (firstErr.Err <= 0)
        dropped.insert(cutSeq);
    // More, until one is dropped whole: while the tail waits, every message
    // is. (On a slow machine the socket may take the tail meanwhile; then a
    // message goes out, or is cut and kept as the new tail, as the first
    // was.)
    bool droppedWhole = false;
    while (!droppedWhole && sent < 400000) {
        const std::size_t errors = Log.Errors().size();
        const int seq = sent++;
        Server.SendData(id, msgOf(seq));
        if (Log.Errors().size() > errors && Log.Errors().back().Err <= 0) {
            dropped.insert(seq);
            droppedWhole = Log.Errors().back().Err == 0;
        }
    }
    EXPECT_TRUE(droppedWhole) << "no message was dropped while a tail waited";
    EXPECT_TRUE(Log.Ready().empty());

    // Drain everything that arrives until the server says it can send again.
    std::string stream;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            char buf[65536];
            ssize_t r;
            while ((r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                stream.append(buf, static_cast<std::size_t>(r));
            return !Log.Ready().empty();
        },
        20s));
    EXPECT_EQ(Log.Ready(), std::vector<std::uint16_t>{id});
    Server.SendData(id, "marker");
    std::string tail;
    ASSERT_TRUE(test::PumpUntil([&] {
        char buf[65536];
        ssize_t r;
        while ((r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            stream.append(buf, static_cast<std::size_t>(r));
        return stream.size() >= 7 && stream.substr(stream.size() - 7) == Wire("marker");
    }));

    // Every message whole, in order, none after the cut one but the marker.
    std::vector<int> seqs;
    std::size_t off = 0;
    bool marker = false;
    while (off < stream.size()) {
        const std::size_t len = static_cast<unsigned char>(stream[off]);
        ASSERT_LE(off + 1 + len, stream.size());
        const std::string m = stream.substr(off + 1, len);
        off += 1 + len;
        if (m == "marker") {
            marker = true;
            continue;
        }
        ASSERT_FALSE(marker);
        const int seq = std::stoi(m);
        ASSERT_EQ(m, msgOf(seq)) << "a message was cut or mixed";
        seqs.push_back(seq);
    }
    EXPECT_TRUE(marker);
    ASSERT_FALSE(seqs.empty());
    // Every message that was not reported dropped arrives, whole and in
    // order; the refused one arrives whole when part of it was taken.
    std::vector<int> expected;
    for (int seq = 0; seq < sent; ++seq)
        if (!dropped.count(seq))
            expected.push_back(seq);
    EXPECT_EQ(seqs, expected);

    test::PumpFor(100ms);
    EXPECT_EQ(Log.Ready().size(), 1u) << "no standing write notification";
}

// ---- the limit of 500 ------------------------------------------------------

TEST_F(SockServerTest, FiveHundredConnectionsAndTheNextIsRefusedWithoutDisturbingThem) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t need = 2 * (TSockServer::MaxClients + 1) + 64;
    if (lim.rlim_cur < need) {
        lim.rlim_cur = std::min(need, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < need)
            GTEST_SKIP() << "descriptor limit too low for 1000 sockets";
    }
    // All of them come from 127.0.0.1.
    Server.AcceptPolicy().SetMaxPerAddress(TSockServer::MaxClients);
    std::vector<int> clients;
    for (int i = 0; i < TSockServer::MaxClients; ++i) {
        const int fd = test::ConnectLoopback(Server.BoundPort());
        ASSERT_GE(fd, 0) << "connect " << i;
        clients.push_back(fd);
        Fds.push_back(fd);
        if (i % 50 == 49) { // let the server keep up with the backlog
            ASSERT_TRUE(test::PumpUntil([&] { return Server.ConnectionCount() == i + 1; }));
        }
    }
    ASSERT_TRUE(test::PumpUntil([&] { return Server.ConnectionCount() == TSockServer::MaxClients; }, 20s));
    auto ids = Log.Connects();
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 500);

    const int extra = test::ConnectLoopback(Server.BoundPort());
    ASSERT_GE(extra, 0) << "the attempt must not be left waiting in the backlog";
    Fds.push_back(extra);
    EXPECT_TRUE(test::WaitPeerClosed(extra));
    EXPECT_EQ(Server.ConnectionCount(), 500);
    EXPECT_EQ(Log.Connects().size(), 500u);

    // The first and the last client still talk both ways.
    for (int fd : {clients.front(), clients.back()}) {
        Log.Clear();
        ASSERT_TRUE(test::WriteAll(fd, Wire("hello")));
        ASSERT_TRUE(test::PumpUntil([&] { return !Log.Data().empty(); }));
        const std::uint16_t id = Log.Data()[0].Id;
        Server.SendData(id, "back");
        std::string got;
        ASSERT_TRUE(test::ReadMsg(fd, got));
        EXPECT_EQ(got, "back");
    }
    EXPECT_TRUE(Log.Errors().empty());

    // A freed record takes the next connection.
    Log.Clear();
    Close(clients[99]);
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }));
    const std::uint16_t freed = Log.Disconnects()[0];
    Connect();
    EXPECT_EQ(LastConnect(), freed);
    EXPECT_EQ(Server.ConnectionCount(), 500);
}

} // namespace
} // namespace pellix
