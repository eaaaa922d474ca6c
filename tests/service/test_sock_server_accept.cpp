// TSockServer's accept path with its TAcceptPolicy, over real loopback TCP:
// 127.0.0.1 and 127.0.0.2 (a client socket bound to it first) act as two
// peer addresses. A refused connection is closed at once, raises no event, is
// counted and logged once; an address's count falls as its connections end.
#include "base/event_log.h"
#include "service/sock_server.h"
#include "support/service_tcp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::TServerLog;

std::string Wire(const std::string& msg) { return std::string(1, static_cast<char>(msg.size())) + msg; }

// What became of a connection that sent one request: answered, or closed by the server.
enum class TOutcome { Answered, Closed, Nothing };

TOutcome OutcomeOf(int fd, std::chrono::milliseconds timeout = 10s) {
    TOutcome outcome = TOutcome::Nothing;
    std::string in;
    test::PumpUntil(
        [&] {
            char buf[256];
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                in.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                outcome = TOutcome::Closed;
            if (!in.empty() && in.size() >= 1u + static_cast<unsigned char>(in[0]))
                outcome = TOutcome::Answered;
            return outcome != TOutcome::Nothing;
        },
        timeout);
    return outcome;
}

std::size_t LinesWith(const std::string& file, const std::string& part) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

class SockServerAcceptTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir =
            std::filesystem::temp_directory_path() / ("pellix-accept-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(Dir);
        SetLogLocation((Dir / "pellix").string(), "pellix");
        CloseLog();
        OpenLog();
        Log.Attach(Server, [](TSockServer& s, std::uint16_t id, const std::string& data) { s.SendData(id, data); });
        Server.LocalPort = 0;
        Server.LocalAddress = "127.0.0.1";
    }
    void TearDown() override {
        for (int fd : Fds)
            ::close(fd);
        Server.StopListening();
        CloseLog();
        std::filesystem::remove_all(Dir);
    }
    int Connect(const char* source) {
        const int fd = test::ConnectFrom(source, Server.BoundPort());
        EXPECT_GE(fd, 0) << source;
        Fds.push_back(fd);
        return fd;
    }
    // Sends a request and tells what came of it.
    TOutcome Ask(int fd) {
        if (!test::WriteAll(fd, Wire("ping")))
            return TOutcome::Closed; // the server's close came first
        return OutcomeOf(fd);
    }
    std::string LogFile() const { return (Dir / "pellix.log").string(); }

    std::filesystem::path Dir;
    TSockServer Server;
    TServerLog Log;
    std::vector<int> Fds;
};

TEST_F(SockServerAcceptTest, AddressesOutsideTheAllowListAreClosedAtOnceCountedAndLoggedOnce) {
    std::string error;
    const auto list = TAcceptPolicy::ParseAllowList("127.0.0.2/32", error);
    ASSERT_TRUE(list) << error;
    Server.AcceptPolicy().SetAllowed(*list);
    Server.StartListening();
    ASSERT_TRUE(Server.Active());

    for (int i = 0; i < 3; ++i) {
        const int refused = Connect("127.0.0.1");
        EXPECT_TRUE(test::WaitPeerClosed(refused)) << i;
    }
    EXPECT_TRUE(test::PumpUntil([&] { return Server.AcceptPolicy().RefusedNotAllowed() == 3; }));

    const int allowed = Connect("127.0.0.2");
    EXPECT_EQ(Ask(allowed), TOutcome::Answered);
    ASSERT_EQ(Log.Connects().size(), 1u) << "a refused connection raised an event";
    EXPECT_EQ(Server.PeerAddress(Log.Connects()[0]), "127.0.0.2");
    EXPECT_EQ(Server.ConnectionCount(), 1);
    EXPECT_EQ(Server.AcceptPolicy().RefusedNotAllowed(), 3u);
    EXPECT_EQ(Server.AcceptPolicy().RefusedOverLimit(), 0u);
    EXPECT_EQ(LinesWith(LogFile(), "Connection from 127.0.0.1 refused: not an allowed client"), 1u);
    EXPECT_EQ(LinesWith(LogFile(), "127.0.0.2"), 0u);
}

// 70 connections from one address: 64 (the default) are served, the other 6
// are closed at once; another address is served meanwhile, and once one of
// the 64 has ended, its address may connect again.
TEST_F(SockServerAcceptTest, ConnectionsOverTheLimitOfTheirAddressAreClosedAtOnceAndOthersAreServed) {
    ASSERT_EQ(Server.AcceptPolicy().MaxPerAddress(), 64);
    Server.StartListening();
    ASSERT_TRUE(Server.Active());

    std::vector<int> first;
    for (int i = 0; i < 70; ++i)
        first.push_back(Connect("127.0.0.1"));
    std::vector<int> served;
    int closed = 0;
    for (const int fd : first) {
        const TOutcome o = Ask(fd);
        ASSERT_NE(o, TOutcome::Nothing);
        if (o == TOutcome::Answered)
            served.push_back(fd);
        else
            ++closed;
    }
    EXPECT_EQ(served.size(), 64u);
    EXPECT_EQ(closed, 6);
    EXPECT_EQ(Server.AcceptPolicy().RefusedOverLimit(), 6u);
    EXPECT_EQ(Server.AcceptPolicy().OpenFrom("127.0.0.1"), 64);
    EXPECT_EQ(LinesWith(LogFile(), "Connection from 127.0.0.1 refused: too many connections from that address"), 1u);

    const int other = Connect("127.0.0.2");
    EXPECT_EQ(Ask(other), TOutcome::Answered);

    // One of the 64 ends: its address has room for one more, not two.
    const std::size_t disconnects = Log.Disconnects().size();
    ::shutdown(served[0], SHUT_RDWR);
    ASSERT_TRUE(test::PumpUntil([&] { return Log.Disconnects().size() > disconnects; }));
    EXPECT_EQ(Server.AcceptPolicy().OpenFrom("127.0.0.1"), 63);
    EXPECT_EQ(Ask(Connect("127.0.0.1")), TOutcome::Answered);
    EXPECT_EQ(Ask(Connect("127.0.0.1")), TOutcome::Closed);
    EXPECT_EQ(Server.AcceptPolicy().RefusedOverLimit(), 7u);
    EXPECT_EQ(Server.ConnectionCount(), 65);

    // A stop ends every connection and their counts with them.
    Server.StopListening();
    EXPECT_EQ(Server.AcceptPolicy().OpenFrom("127.0.0.1"), 0);
    EXPECT_EQ(Server.AcceptPolicy().OpenFrom("127.0.0.2"), 0);
}

} // namespace
} // namespace pellix
