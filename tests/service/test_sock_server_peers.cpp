// TSockServer against peers that misbehave, over real loopback TCP: a peer
// that never reads its answers, one that stops in the middle of a message,
// one that vanishes without a word, one that guesses passwords; and the
// listening address (IPv6 and IPv4 on "::").
#include "service/sock_server.h"
#include "support/service_tcp.h"
#include "support/tcp_segments.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::TServerLog;

std::string Wire(const std::string& msg) { return std::string(1, static_cast<char>(msg.size())) + msg; }

std::uint16_t LocalPortOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

std::uint16_t PeerPortOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The server's end of the client connection clientFd, among this process's
// descriptors; -1 when not found.
int ServerEndOf(int clientFd, std::uint16_t serverPort) {
    const std::uint16_t clientPort = LocalPortOf(clientFd);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        if (fd != clientFd && LocalPortOf(fd) == serverPort && PeerPortOf(fd) == clientPort)
            return fd;
    }
    return -1;
}

int IntOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

class SockServerPeersTest : public ::testing::Test {
public: // the tables of cases below set the fixture up
    void Start(const std::string& address = {}) {
        Server.LocalPort = 0;
        Server.LocalAddress = address;
        Server.StartListening();
    }
    void SetUp() override {
        Log.Attach(Server, [this](TSockServer& s, std::uint16_t id, const std::string& data) {
            if (Answer)
                Answer(s, id, data);
        });
    }
    void TearDown() override {
        for (int fd : Fds)
            if (fd >= 0)
                ::close(fd);
    }
    int Connect(int rcvBuf = 0) {
        const std::size_t before = Log.Connects().size();
        const int fd = test::ConnectLoopback(Server.BoundPort(), rcvBuf);
        EXPECT_GE(fd, 0);
        Fds.push_back(fd);
        EXPECT_TRUE(test::PumpUntil([&] { return Log.Connects().size() > before; }));
        return fd;
    }
    std::size_t DataCount(std::uint16_t id) const {
        const auto d = Log.Data();
        return static_cast<std::size_t>(std::count_if(d.begin(), d.end(), [&](const auto& x) { return x.Id == id; }));
    }
    bool HasError(const std::string& txt) const {
        const auto e = Log.Errors();
        return std::any_of(e.begin(), e.end(), [&](const auto& x) { return x.Txt == txt; });
    }

    TSockServer Server;
    TServerLog Log;
    std::function<void(TSockServer&, std::uint16_t, const std::string&)> Answer;
    std::vector<int> Fds;
};

// ---- a peer that never reads -------------------------------------------------

TEST_F(SockServerPeersTest, PeerThatNeverReadsIsNotReadUntilItsOutputDrainsAndOthersAreServed) {
    Answer = [](TSockServer& s, std::uint16_t id, const std::string& data) {
        s.SendData(id, data + std::string(200, 'x'));
    };
    // The refusal of a send alone pauses the connection here: what the peer
    // has not taken is not looked at (see the next test for that).
    Server.PeerBacklogBytes = 1 << 30;
    Start();
    ASSERT_TRUE(Server.Active());
    const int silent = Connect(4096);
    const std::uint16_t silentId = Log.Connects().back();
    const int good = Connect();
    const std::uint16_t goodId = Log.Connects().back();

    // The silent peer sends requests until the server can no longer send it
    // the answers.
    const std::string request = Wire("q");
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += request;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            (void)::send(silent, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return HasError("Not all bytes sended");
        },
        20s));
    // It goes on sending; none of that reaches the owner while its answers wait.
    test::PumpFor(50ms);
    const std::size_t takenBefore = DataCount(silentId);
    for (int i = 0; i < 20; ++i)
        (void)::send(silent, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);

    // The other peer is answered, exchange after exchange.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(test::WriteAll(good, Wire("g" + std::to_string(i))));
        std::string ans;
        ASSERT_TRUE(test::ReadMsg(good, ans)) << "exchange " << i;
        ASSERT_EQ(ans, "g" + std::to_string(i) + std::string(200, 'x'));
    }
    EXPECT_EQ(DataCount(silentId), takenBefore) << "requests of a peer that takes no answers were read";
    EXPECT_EQ(DataCount(goodId), 200u);

    // Once it reads, it is served again, its kept bytes first.
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            char buf[65536];
            while (::recv(silent, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            return DataCount(silentId) > takenBefore + 100;
        },
        20s));
    for (const auto& d : Log.Data()) {
        if (d.Id == silentId) {
            ASSERT_EQ(d.Data, "q") << "a message of the paused peer was cut";
        }
    }
}

// A peer whose system advertises less and less room for our data (what we
// sent lies there unread) is read no further, but for one message now and
// then: a probe, whose answer makes the peer's system report its room again.
// Once the room has grown back, reading goes on. The room is the test's.
TEST_F(SockServerPeersTest, PeerBehindIsProbedAndReadAgainOnceItsRoomGrows) {
    const long full = 65536;
    std::atomic<long> room{full};
    Server.PeerRoomSource = [&](std::uint16_t) { return room.load(); };
    const std::string tail(200, 'x');
    Answer = [&](TSockServer& s, std::uint16_t id, const std::string& data) { s.SendData(id, data + tail); };
    Start();
    ASSERT_TRUE(Server.Active());
    const int slow = Connect();
    const std::uint16_t slowId = Log.Connects().back();
    const int good = Connect();
    auto send = [&](int n) {
        std::string bytes;
        for (int i = 0; i < n; ++i)
            bytes += Wire("q");
        return test::WriteAll(slow, bytes);
    };

    // Room enough: everything is read.
    ASSERT_TRUE(send(20));
    ASSERT_TRUE(test::PumpUntil([&] { return DataCount(slowId) == 20; }));

    // The room shrinks by more than PeerBacklogBytes; it is looked at after
    // each quarter of that has been sent. Reading stops; the other peer is
    // served meanwhile.
    const std::size_t lookEvery = Server.PeerBacklogBytes / 4 / (tail.size() + 2) + 1;
    room = full - Server.PeerBacklogBytes - 1000;
    ASSERT_TRUE(send(200));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(test::WriteAll(good, Wire("g")));
        std::string ans;
        ASSERT_TRUE(test::ReadMsg(good, ans)) << "exchange " << i;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // At most one probe per 50 ms.
    EXPECT_LE(DataCount(slowId), 20 + lookEvery + 1 + static_cast<std::size_t>(ms.count() / 50));
    EXPECT_LT(DataCount(slowId), 220u);

    // Probes go on while nothing changes, one message each.
    const std::size_t before = DataCount(slowId);
    ASSERT_TRUE(test::PumpUntil([&] { return DataCount(slowId) >= before + 2; }, 20s));
    EXPECT_LT(DataCount(slowId), 220u);

    // The room grows after a probe (still short of the most): the peer
    // reads, and the rest is read.
    room = full - Server.PeerBacklogBytes + 500;
    ASSERT_TRUE(test::PumpUntil([&] { return DataCount(slowId) == 220; }, 20s));

    // Behind again, then the room back in full: read to the end again.
    room = full - Server.PeerBacklogBytes - 1000;
    ASSERT_TRUE(send(200));
    ASSERT_TRUE(test::PumpUntil([&] { return DataCount(slowId) >= 220 + lookEvery; }));
    room = full;
    ASSERT_TRUE(test::PumpUntil([&] { return DataCount(slowId) == 420; }, 20s));

    // Every answer came, none was dropped.
    const std::size_t answerBytes = 2 + tail.size(); // length byte, "q", tail
    std::size_t got = 0;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            char buf[65536];
            ssize_t r;
            while ((r = ::recv(slow, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got += static_cast<std::size_t>(r);
            return got >= 420 * answerBytes;
        },
        20s));
    EXPECT_EQ(got, 420 * answerBytes);
    EXPECT_FALSE(HasError("Not all bytes sended"));
}

// The answers to the messages of one read leave together: a peer's system
// that holds thousands of one-answer segments unread grows its buffer
// instead of shrinking the room it advertises, and is never seen behind.
TEST_F(SockServerPeersTest, AnswersToTheMessagesOfOneReadLeaveInFewSegments) {
    Answer = [](TSockServer& s, std::uint16_t id, const std::string& data) { s.SendData(id, data + "-answer"); };
    Start();
    const int fd = Connect();
    const int end = ServerEndOf(fd, Server.BoundPort());
    ASSERT_GE(end, 0);
    const long before = test::DataSegmentsIn(fd);
    ASSERT_GE(before, 0);

    const int count = 100;
    std::string burst;
    for (int i = 0; i < count; ++i)
        burst += Wire(std::to_string(i % 10));
    ASSERT_LE(burst.size(), static_cast<std::size_t>(TSockServer::ReadBufferSize));
    ASSERT_TRUE(test::WriteAll(fd, burst));
    for (int i = 0; i < count; ++i) {
        std::string ans;
        ASSERT_TRUE(test::ReadMsg(fd, ans)) << "answer " << i;
        ASSERT_EQ(ans, std::to_string(i % 10) + "-answer");
    }
    EXPECT_LE(test::DataSegmentsIn(fd) - before, count / 10);
    // Nothing stays gathered: a lone answer leaves at once.
    EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_CORK), 0);
    ASSERT_TRUE(test::WriteAll(fd, Wire("z")));
    std::string ans;
    ASSERT_TRUE(test::ReadMsg(fd, ans));
    EXPECT_EQ(ans, "z-answer");
}

// ---- half messages -------------------------------------------------------------

TEST_F(SockServerPeersTest, MessageBegunButNotFinishedInTimeEndsItsConnectionOnly) {
    Server.MessageTimeoutMs = 300;
    Start();
    const int idle = Connect();
    const std::uint16_t idleId = Log.Connects().back();
    const int halting = Connect();
    const std::uint16_t haltingId = Log.Connects().back();
    // Length 5, two bytes of it.
    ASSERT_TRUE(test::WriteAll(halting, std::string("\x05"
                                                    "ab",
                                                    3)));
    ASSERT_TRUE(test::WaitPeerClosed(halting, 10s));
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }));
    EXPECT_EQ(Log.Disconnects(), std::vector<std::uint16_t>{haltingId});
    ASSERT_EQ(Log.Errors().size(), 1u);
    EXPECT_EQ(Log.Errors()[0].Txt, "Bytes Missing");
    EXPECT_EQ(Log.Errors()[0].Err, 4); // 3 bytes missing, plus one

    // The idle peer, quiet for longer than the limit, is still served; a
    // message that arrives in slow pieces within the limit is whole.
    ASSERT_TRUE(test::WriteAll(idle, std::string("\x03"
                                                 "a",
                                                 2)));
    test::PumpFor(100ms);
    ASSERT_TRUE(test::WriteAll(idle, "bc"));
    ASSERT_TRUE(test::PumpUntil([&] { return DataCount(idleId) == 1; }));
    EXPECT_EQ(Log.Data().back().Data, "abc");
    EXPECT_EQ(Server.ConnectionCount(), 1);
    EXPECT_EQ(Log.Disconnects().size(), 1u);
}

// ---- vanished peers -------------------------------------------------------------

TEST_F(SockServerPeersTest, AcceptedConnectionsCarryTheKeepAliveTimes) {
    Server.KeepAlive = TKeepAlive{7, 3, 4};
    Start();
    const int fd = Connect();
    const int end = ServerEndOf(fd, Server.BoundPort());
    ASSERT_GE(end, 0);
    EXPECT_EQ(IntOption(end, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_USER_TIMEOUT), 19000);
    // The defaults find a vanished peer within two minutes.
    EXPECT_LE(TKeepAlive{}.TotalSeconds(), 120);
}

TEST_F(SockServerPeersTest, PeerThatVanishesWithoutAWordFreesItsSlot) {
    // The peer's socket is dropped in repair mode: no FIN and no RST leave
    // it, as when its host lost power. Only the server's keep-alive probe
    // finds out (the host, still there, answers it with a reset).
    Server.KeepAlive = TKeepAlive{1, 1, 2};
    Start();
    const int fd = Connect();
    const std::uint16_t id = Log.Connects().back();
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &one, sizeof one) != 0)
        GTEST_SKIP() << "no right to drop a socket silently (TCP_REPAIR needs CAP_NET_ADMIN)";
    ::close(fd);
    std::replace(Fds.begin(), Fds.end(), fd, -1);
    test::PumpFor(200ms);
    EXPECT_TRUE(Log.Disconnects().empty()) << "the server cannot have heard of it yet";
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }, 30s));
    EXPECT_EQ(Log.Disconnects(), std::vector<std::uint16_t>{id});
    EXPECT_EQ(Server.ConnectionCount(), 0);
}

// ---- peers that reset while they wait ------------------------------------------

// A connection that its peer resets ends at once, whatever it waits for: its
// answers waiting in the socket (the system keeps counting them unsent after
// the reset), a probe now and then while its peer is behind, or the pace of
// password checks with many requests queued behind. Left alone, each of
// these would keep the slot for minutes: for ever, one message a second, one
// check a second.
struct TResetCase {
    const char* Name;
    // Sets the server up before it starts.
    std::function<void(SockServerPeersTest&)> Setup;
    // Brings the connection fd (identifier id) into the waiting state.
    std::function<void(SockServerPeersTest&, int fd, std::uint16_t id)> Wait;
};
void PrintTo(const TResetCase& c, std::ostream* os) { *os << c.Name; }

std::atomic<bool> PeerSeemsBehind{false};
std::atomic<int> RoomLooks{0}; // looks at the room while the peer seems behind

const TResetCase ResetCases[] = {
    {"PausedWithItsAnswersWaitingInTheSocket",
     [](SockServerPeersTest& t) {
         t.Server.PeerBacklogBytes = 1 << 30; // paused by refused sends alone
         t.Answer = [](TSockServer& s, std::uint16_t id, const std::string& data) {
             s.SendData(id, data + std::string(200, 'x'));
         };
     },
     [](SockServerPeersTest& t, int fd, std::uint16_t) {
         std::string burst;
         for (int i = 0; i < 200; ++i)
             burst += Wire("q");
         ASSERT_TRUE(test::PumpUntil(
             [&] {
                 (void)::send(fd, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                 return t.HasError("Not all bytes sended");
             },
             20s));
         // It takes a little: the cut answer goes out, the socket has room
         // again, but what was sent is not all taken: still paused, with
         // nothing more to send that could fail.
         ASSERT_TRUE(test::PumpUntil(
             [&] {
                 char buf[512];
                 (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                 return !t.Log.Ready().empty();
             },
             20s));
         for (int i = 0; i < 20; ++i) // more requests wait unread on the server's side
             (void)::send(fd, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
     }},
    {"ProbedWhileItsPeerIsBehind",
     [](SockServerPeersTest& t) {
         PeerSeemsBehind = false;
         RoomLooks = 0;
         t.Server.PeerRoomSource = [](std::uint16_t) {
             if (!PeerSeemsBehind)
                 return 65536L;
             ++RoomLooks;
             return 65536L - 8192;
         };
         t.Answer = [](TSockServer& s, std::uint16_t id, const std::string& data) {
             s.SendData(id, data + std::string(200, 'x'));
         };
     },
     [](SockServerPeersTest& t, int fd, std::uint16_t id) {
         // Room enough at first: the most it advertises is known.
         std::string burst;
         for (int i = 0; i < 20; ++i)
             burst += Wire("q");
         ASSERT_TRUE(test::WriteAll(fd, burst));
         ASSERT_TRUE(test::PumpUntil([&] { return t.DataCount(id) == 20; }));
         burst.clear();
         for (int i = 0; i < 300; ++i)
             burst += Wire("q");
         PeerSeemsBehind = true;
         ASSERT_TRUE(test::WriteAll(fd, burst));
         // The look that found it behind, then the looks of a few probes.
         ASSERT_TRUE(test::PumpUntil([&] { return RoomLooks >= 4; }));
         ASSERT_LT(t.DataCount(id), 120u) << "the peer was read as if it kept up";
     }},
    {"WaitingForItsPasswordCheck",
     [](SockServerPeersTest& t) {
         t.Answer = [](TSockServer& s, std::uint16_t id, const std::string& data) {
             if (!s.PasswordCheckDue(id))
                 return;
             s.PasswordChecked(id, false);
             s.SendData(id, "answer to " + data);
         };
     },
     [](SockServerPeersTest& t, int fd, std::uint16_t id) {
         std::string burst;
         for (int i = 0; i < 100; ++i)
             burst += Wire("w" + std::to_string(i));
         ASSERT_TRUE(test::WriteAll(fd, burst));
         for (int i = 0; i < TPasswordGuard::AnsweredAtOnce; ++i) {
             std::string ans;
             ASSERT_TRUE(test::ReadMsg(fd, ans));
         }
         // The next one was delivered and put back to wait.
         ASSERT_TRUE(test::PumpUntil([&] { return t.DataCount(id) > TPasswordGuard::AnsweredAtOnce; }));
     }},
};

class SockServerResetTest : public SockServerPeersTest, public ::testing::WithParamInterface<TResetCase> {};

TEST_P(SockServerResetTest, PeerThatResetsEndsItsConnectionAtOnce) {
    const TResetCase& c = GetParam();
    c.Setup(*this);
    Start();
    ASSERT_TRUE(Server.Active());
    const int fd = Connect(4096);
    const std::uint16_t id = Log.Connects().back();
    const int other = Connect();
    c.Wait(*this, fd, id);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(Log.Disconnects().empty());

    test::CloseWithReset(fd);
    std::replace(Fds.begin(), Fds.end(), fd, -1);
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }, 8s))
        << "the reset connection still holds its slot";
    EXPECT_EQ(Log.Disconnects(), std::vector<std::uint16_t>{id});
    EXPECT_EQ(Server.ConnectionCount(), 1);
    // The other connection is served as before.
    Answer = [](TSockServer& s, std::uint16_t i, const std::string& data) { s.SendData(i, data); };
    ASSERT_TRUE(test::WriteAll(other, Wire("still here")));
    std::string ans;
    ASSERT_TRUE(test::ReadMsg(other, ans));
    EXPECT_EQ(ans, "still here");
}

INSTANTIATE_TEST_SUITE_P(WhateverItWaitsFor, SockServerResetTest, ::testing::ValuesIn(ResetCases),
                         [](const ::testing::TestParamInfo<TResetCase>& i) { return std::string(i.param.Name); });

// A send that fails because the peer reset the connection ends it before
// anything more of it is read or handled: the requests still waiting in the
// system's buffers are not worked through for nobody.
TEST_F(SockServerPeersTest, SendThatFindsTheConnectionResetEndsItBeforeMoreIsHandled) {
    int fd = -1;
    Answer = [&](TSockServer& s, std::uint16_t id, const std::string& data) {
        if (fd >= 0) { // the peer resets while its first request is handled
            test::CloseWithReset(fd);
            std::replace(Fds.begin(), Fds.end(), fd, -1);
            fd = -1;
        }
        s.SendData(id, "answer to " + data);
    };
    Start();
    const int client = Connect();
    const std::uint16_t id = Log.Connects().back();
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += Wire("q");
    fd = client;
    ASSERT_TRUE(test::WriteAll(client, burst));
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }));
    EXPECT_EQ(Log.Disconnects(), std::vector<std::uint16_t>{id});
    EXPECT_EQ(DataCount(id), 1u) << "requests of a reset connection were handled";
    EXPECT_EQ(Server.ConnectionCount(), 0);
}

// ---- wrong passwords -------------------------------------------------------------

// Wrong passwords are paced per address across its connections: the first
// few are answered at once, then one check a second; a new connection from
// the same address starts nowhere afresh, and another address is answered
// meanwhile. Held requests are answered later, unchanged and in order.
TEST_F(SockServerPeersTest, WrongPasswordsArePacedPerAddressAcrossItsConnections) {
    Answer = [](TSockServer& s, std::uint16_t id, const std::string& data) {
        if (!s.PasswordCheckDue(id))
            return;
        s.PasswordChecked(id, data == "right");
        s.SendData(id, "answer to " + data);
    };
    Start();
    auto connect = [&](const char* source) {
        const std::size_t before = Log.Connects().size();
        const int fd = test::ConnectFrom(source, Server.BoundPort());
        EXPECT_GE(fd, 0) << source;
        Fds.push_back(fd);
        EXPECT_TRUE(test::PumpUntil([&] { return Log.Connects().size() > before; }));
        return fd;
    };
    auto send = [](int fd, const std::vector<std::string>& msgs) {
        std::string bytes;
        for (const auto& m : msgs)
            bytes += Wire(m);
        return test::WriteAll(fd, bytes);
    };

    // Five wrong ones on a first connection, answered; then it closes.
    const auto t0 = std::chrono::steady_clock::now();
    const int first = connect("127.0.0.1");
    const std::uint16_t firstId = Log.Connects().back();
    ASSERT_TRUE(send(first, {"w1", "w2", "w3", "w4", "w5"}));
    for (int i = 1; i <= TPasswordGuard::AnsweredAtOnce; ++i) {
        std::string ans;
        ASSERT_TRUE(test::ReadMsg(first, ans)) << "answer " << i;
        EXPECT_EQ(ans, "answer to w" + std::to_string(i));
    }
    ::close(first);
    std::replace(Fds.begin(), Fds.end(), first, -1);

    // A new connection from the same address: its three (a right one among
    // them) come one a second, counted from the fifth wrong one.
    const int again = connect("127.0.0.1");
    ASSERT_TRUE(send(again, {"w6", "right", "w8"}));
    // Another address is answered meanwhile, before the held ones.
    const int elsewhere = connect("127.0.0.2");
    EXPECT_EQ(Server.PeerAddress(Log.Connects().back()), "127.0.0.2");
    ASSERT_TRUE(send(elsewhere, {"x1", "x2"}));
    std::string ans;
    ASSERT_TRUE(test::ReadMsg(elsewhere, ans));
    EXPECT_EQ(ans, "answer to x1");
    ASSERT_TRUE(test::ReadMsg(elsewhere, ans));
    EXPECT_EQ(ans, "answer to x2");
    const auto otherAnswered = std::chrono::steady_clock::now();

    const std::string held[] = {"w6", "right", "w8"};
    std::chrono::steady_clock::time_point at[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(test::ReadMsg(again, ans, 20s)) << "held answer " << i;
        at[i] = std::chrono::steady_clock::now();
        EXPECT_EQ(ans, "answer to " + held[i]);
        EXPECT_GE(at[i] - t0, (i + 1) * TPasswordGuard::CheckInterval) << "held answer " << i;
        if (i > 0) {
            EXPECT_GE(at[i] - at[i - 1], TPasswordGuard::CheckInterval / 2) << "held answer " << i;
        }
    }
    EXPECT_LT(otherAnswered, at[2]) << "another address was held up";
    // Only the first connection ended, the one that closed.
    ASSERT_TRUE(test::PumpUntil([&] { return !Log.Disconnects().empty(); }));
    EXPECT_EQ(Log.Disconnects(), std::vector<std::uint16_t>{firstId});
}

// ---- listening address -------------------------------------------------------------

TEST_F(SockServerPeersTest, AnyIPv6AddressServesIPv6AndIPv4) {
    Start("::");
    if (!Server.Active())
        GTEST_SKIP() << "no IPv6 on this machine";
    const int v4 = Connect();
    EXPECT_EQ(Server.PeerAddress(Log.Connects().back()), "127.0.0.1");

    const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(v6, 0);
    Fds.push_back(v6);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(Server.BoundPort());
    a.sin6_addr = in6addr_loopback;
    if (::connect(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        GTEST_SKIP() << "::1 not reachable on this machine";
    ASSERT_TRUE(test::PumpUntil([&] { return Log.Connects().size() == 2; }));
    const std::uint16_t id6 = Log.Connects().back();
    EXPECT_EQ(Server.PeerAddress(id6), "::1");
    Server.SendData(id6, "six");
    std::string msg;
    ASSERT_TRUE(test::ReadMsg(v6, msg));
    EXPECT_EQ(msg, "six");
    Server.SendData(Log.Connects().front(), "four");
    ASSERT_TRUE(test::ReadMsg(v4, msg));
    EXPECT_EQ(msg, "four");
}

TEST(SockServerAddress, AddressThatIsNoneOrNotOfThisMachineFailsTheStart) {
    const struct {
        const char* Address;
        int Code;
    } cases[] = {{"1.2.3", EINVAL}, {"localhost", EINVAL}, {"::ffff::1", EINVAL}, {"192.0.2.1", EADDRNOTAVAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Address);
        TSockServer server;
        TServerLog log;
        log.Attach(server);
        server.LocalPort = 0;
        server.LocalAddress = c.Address;
        const auto failure = server.StartListening();
        EXPECT_FALSE(server.Active());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->Code, c.Code);
        EXPECT_EQ(failure->Text, "Binding socket and address (" + std::string(std::strerror(c.Code)) + ")");
        EXPECT_TRUE(log.Errors().empty());
    }
    EXPECT_TRUE(TTcpListener::ValidAddress("0.0.0.0"));
    EXPECT_TRUE(TTcpListener::ValidAddress("::"));
    EXPECT_TRUE(TTcpListener::ValidAddress("fe80::1"));
    EXPECT_FALSE(TTcpListener::ValidAddress("1.2.3"));
    EXPECT_FALSE(TTcpListener::ValidAddress("example.org"));
}

} // namespace
} // namespace pellix
