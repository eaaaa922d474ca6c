// TSockServer.SendData from another thread while the server's thread closes
// connections and reuses their records (meant to run under ThreadSanitizer
// as well): no use of a closed socket, no race, and a message addressed to a
// connection that has gone never reaches the one that took its record.
#include "service/sock_server.h"
#include "support/service_tcp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace pellix {
namespace {

using namespace std::chrono_literals;

TEST(SockServerThreads, SendFromAnotherThreadWhileConnectionsCloseAndRecordsAreReused) {
    constexpr int Clients = 16;
    constexpr int Rounds = 4;
    TSockServer server;
    test::TServerLog log;
    log.Attach(server);
    server.LocalPort = 0;
    server.StartListening();
    ASSERT_TRUE(server.Active());

    std::map<std::uint16_t, int> fdOf; // current client of each identifier
    for (int i = 0; i < Clients; ++i) {
        const int fd = test::ConnectLoopback(server.BoundPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::PumpUntil([&] { return log.Connects().size() == static_cast<std::size_t>(i + 1); }));
        fdOf[log.Connects().back()] = fd;
    }
    std::vector<TSockServer::TConnectionRef> firstRefs;
    for (const auto& [id, fd] : fdOf) {
        firstRefs.push_back(server.Connection(id));
        ASSERT_EQ(firstRefs.back().ID, id);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> sends{0};
    std::thread sender([&] {
        while (!stop) {
            for (const auto& ref : firstRefs) {
                server.SendData(ref.ID, "p");
                server.SendDataTo(ref, "old");
                ++sends;
            }
            std::this_thread::sleep_for(200us);
        }
    });

    int closes = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (auto& [id, fd] : fdOf) {
            if ((id + round) % 2)
                test::CloseWithReset(fd);
            else
                ::close(fd);
            ++closes;
            ASSERT_TRUE(test::PumpUntil([&] { return log.Disconnects().size() == static_cast<std::size_t>(closes); }));
            EXPECT_EQ(log.Disconnects().back(), id);
            fd = test::ConnectLoopback(server.BoundPort());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(
                test::PumpUntil([&] { return log.Connects().size() == static_cast<std::size_t>(Clients + closes); }));
            EXPECT_EQ(log.Connects().back(), id) << "the freed record is the lowest free one";
            // Let the sender run against the new connection for a while: counted
            // from now, as the sends while it reconnected went to the closed one.
            const long before = sends;
            ASSERT_TRUE(test::PumpUntil([&] { return sends > before + 2 * Clients; }));
        }
    }
    stop = true;
    sender.join();
    EXPECT_EQ(server.ConnectionCount(), Clients);

    // Every current client: only whole "p" messages, then the marker; never "old".
    for (const auto& [id, fd] : fdOf) {
        server.SendData(id, "marker");
        int ps = 0;
        for (;;) {
            std::string m;
            ASSERT_TRUE(test::ReadMsg(fd, m)) << "client " << id;
            if (m == "marker")
                break;
            ASSERT_EQ(m, "p") << "client " << id << " received a message meant for an earlier connection";
            ++ps;
        }
        EXPECT_GT(ps, 0) << "client " << id;
        ::close(fd);
    }
    for (const auto& e : log.Errors())
        EXPECT_EQ(e.Txt, "Not all bytes sended") << e.Err; // only sends racing a reset may fail
}

TEST(SockServerThreads, SendRefusedOnAnotherThreadBringsReadyToSendOnTheServersThread) {
    TSockServer server;
    test::TServerLog log;
    log.Attach(server);
    std::thread::id readyThread;
    server.OnReadyToSend = [&](TSockServer&, std::uint16_t) { readyThread = std::this_thread::get_id(); };
    server.LocalPort = 0;
    server.StartListening();
    ASSERT_TRUE(server.Active());
    const int fd = test::ConnectLoopback(server.BoundPort(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::PumpUntil([&] { return log.Connects().size() == 1; }));
    const std::uint16_t id = log.Connects()[0];

    auto msgOf = [](int seq) {
        std::string s = std::to_string(seq) + ";";
        return s + std::string(150 - s.size(), 'x');
    };
    int sent = 0;
    std::thread sender([&] {
        while (log.Errors().empty() && sent < 200000)
            server.SendData(id, msgOf(sent++));
    });
    sender.join();
    ASSERT_FALSE(log.Errors().empty()) << "the socket never refused data";

    std::string stream;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            char buf[65536];
            ssize_t r;
            while ((r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                stream.append(buf, static_cast<std::size_t>(r));
            return readyThread != std::thread::id();
        },
        20s));
    EXPECT_EQ(readyThread, std::this_thread::get_id());
    server.SendData(id, "end");
    ASSERT_TRUE(test::PumpUntil([&] {
        char buf[65536];
        ssize_t r;
        while ((r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            stream.append(buf, static_cast<std::size_t>(r));
        return stream.size() >= 4 && stream.compare(stream.size() - 4, 4, std::string("\x03") + "end") == 0;
    }));
    // Whole messages, consecutive from 0, then the end mark.
    std::size_t off = 0;
    int expect = 0;
    while (off < stream.size() - 4) {
        const std::size_t len = static_cast<unsigned char>(stream[off]);
        ASSERT_LE(off + 1 + len, stream.size());
        const std::string m = stream.substr(off + 1, len);
        ASSERT_EQ(m, msgOf(expect)) << "at offset " << off;
        ++expect;
        off += 1 + len;
    }
    EXPECT_EQ(off, stream.size() - 4);
    EXPECT_GE(expect, sent - 1);
    ::close(fd);
}

} // namespace
} // namespace pellix
