// TSelfMessenger's receiving side against idle connections from its own user:
// a flood of them holds a few descriptors only and never keeps a real query
// out; a connection that sends no whole frame is ended after the idle time;
// when the receiver is full, the oldest idle one makes room for a new one.
#include "app/self_messenger.h"
#include "platform/local_channel.h"
#include "support/e2e_process.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Runs the event loop until cond() holds or timeout ends.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
    const auto end = TClock::now() + timeout;
    while (!cond()) {
        if (TClock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class SelfMessengerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = test::MakeTempDir("pellix-msg");
        Messenger = std::make_unique<TSelfMessenger>(Dir + "/pellix.sock");
        Messenger->OnQuery = [](int msgId, const std::string&) -> std::optional<std::string> {
            if (msgId == smStatus)
                return std::string("pong");
            return std::nullopt;
        };
    }
    void TearDown() override {
        for (int fd : Idle)
            LocalClose(fd);
        Messenger.reset();
        std::filesystem::remove_all(Dir);
    }
    void Listen() {
        std::string error;
        ASSERT_TRUE(Messenger->Listen(error)) << error;
    }
    // A connection that sends nothing (blocking connect).
    int ConnectIdle() {
        TLocalStatus status;
        int err = 0;
        return LocalConnect(Messenger->SocketPath(), status, err);
    }
    // A status query from another thread while this one runs the event loop:
    // its result and answer, and how long it took.
    struct TAsked {
        TSendResult Result = TSendResult::Failed;
        std::string Answer, Detail;
        std::chrono::milliseconds Took{};
    };
    TAsked Ask() {
        TAsked a;
        std::atomic<bool> done{false};
        const auto t0 = TClock::now();
        std::thread asker([&] {
            a.Result = Query(Messenger->SocketPath(), smStatus, "", a.Answer, a.Detail);
            done = true;
        });
        PumpUntil([&] { return done.load(); });
        asker.join();
        a.Took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t0);
        return a;
    }
    // Waits (running the event loop) until the receiver has closed fd.
    bool WaitClosed(int fd, std::chrono::milliseconds timeout = 30s) {
        return PumpUntil(
            [&] {
                std::string data;
                const TLocalRead r = LocalReadAvailable(fd, data, 64);
                return r == TLocalRead::End || r == TLocalRead::Failed;
            },
            timeout);
    }

    std::string Dir;
    std::unique_ptr<TSelfMessenger> Messenger;
    std::vector<int> Idle;
};

TEST_F(SelfMessengerTest, AFloodOfIdleConnectionsHoldsAFewAndQueriesAreStillAnswered) {
    Messenger->IdleTimeoutMs = 600000; // the cap alone must do it
    Listen();
    constexpr int Flood = 2000;
    std::atomic<bool> flooded{false};
    std::vector<int> fds;
    std::thread flooder([&] {
        for (int i = 0; i < Flood; ++i) {
            const int fd = ConnectIdle();
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
        flooded = true;
    });
    int mostHeld = 0;
    const bool ended = PumpUntil(
        [&] {
            mostHeld = std::max(mostHeld, Messenger->WaitingConnections());
            return flooded.load();
        },
        120s);
    flooder.join();
    Idle = fds;
    ASSERT_TRUE(ended);
    ASSERT_EQ(fds.size(), std::size_t(Flood)) << "a connect failed";
    // The last connections may still wait in the listen queue: every one is
    // accepted before the count is looked at.
    PumpUntil(
        [&] {
            mostHeld = std::max(mostHeld, Messenger->WaitingConnections());
            return Messenger->IdleConnectionsEnded() >= std::uint64_t(Flood - Messenger->MaxConnections);
        },
        60s);
    EXPECT_LE(mostHeld, Messenger->MaxConnections);
    EXPECT_LE(Messenger->WaitingConnections(), Messenger->MaxConnections);
    EXPECT_GE(Messenger->IdleConnectionsEnded(), std::uint64_t(Flood - Messenger->MaxConnections));

    // The 2000 stay open on their side; real queries are answered at once.
    for (int i = 0; i < 5; ++i) {
        const TAsked a = Ask();
        EXPECT_EQ(a.Result, TSendResult::Done) << i << ": " << a.Detail;
        EXPECT_EQ(a.Answer, "pong") << i;
        EXPECT_LT(a.Took, 5s) << i;
    }
    EXPECT_LE(Messenger->WaitingConnections(), Messenger->MaxConnections);
}

TEST_F(SelfMessengerTest, AConnectionWithoutAWholeFrameIsEndedAfterTheIdleTime) {
    Messenger->IdleTimeoutMs = 300;
    Listen();
    const auto t0 = TClock::now();
    const int silent = ConnectIdle();
    const int partial = ConnectIdle();
    ASSERT_GE(silent, 0);
    ASSERT_GE(partial, 0);
    Idle = {silent, partial};
    ASSERT_TRUE(LocalSendAll(partial, std::string("\x03\x01", 2))); // a frame begun, never ended
    EXPECT_TRUE(WaitClosed(silent));
    EXPECT_TRUE(WaitClosed(partial));
    // Qt may fire a coarse timer up to 5 % early.
    EXPECT_GE(TClock::now() - t0, 280ms);
    EXPECT_EQ(Messenger->IdleConnectionsEnded(), 2u);
    EXPECT_EQ(Messenger->WaitingConnections(), 0);
    const TAsked a = Ask();
    EXPECT_EQ(a.Result, TSendResult::Done) << a.Detail;
    EXPECT_EQ(a.Answer, "pong");
}

TEST_F(SelfMessengerTest, WhenFullTheOldestIdleConnectionMakesRoomForANewOne) {
    Messenger->IdleTimeoutMs = 600000;
    Listen();
    ASSERT_EQ(Messenger->MaxConnections, 8);
    for (int i = 0; i < 8; ++i) {
        const int fd = ConnectIdle();
        ASSERT_GE(fd, 0);
        Idle.push_back(fd);
        ASSERT_TRUE(PumpUntil([&] { return Messenger->WaitingConnections() == i + 1; })) << i;
    }
    const TAsked a = Ask();
    EXPECT_EQ(a.Result, TSendResult::Done) << a.Detail;
    EXPECT_EQ(a.Answer, "pong");
    EXPECT_TRUE(WaitClosed(Idle[0])) << "the oldest idle connection is still held";
    // The query's own connection is gone too; the other seven are held.
    EXPECT_EQ(Messenger->WaitingConnections(), 7);
    EXPECT_EQ(Messenger->IdleConnectionsEnded(), 1u);
}

} // namespace
} // namespace pellix
