// The idle pattern (FE FE) of the line driver's noise thread, watched from a
// raw peer on a pseudo-terminal.
#include "line/com_object.h"
#include "support/line_pty.h"
#include "support/virtual_ticks.h"

#include <gtest/gtest.h>

#include <future>

namespace pellix {
namespace {

using test::LineMsSince;
using test::TLinePtyPeer;
using Clock = std::chrono::steady_clock;

const std::string kIdle("\xFE\xFE", 2);

bool HasIdle(const std::string& s) { return s.find(kIdle) != std::string::npos; }

class NoiseTest : public ::testing::Test {
protected:
    void SetUp() override {
        Com.PortName = Peer.SlavePath();
        Com.SetSpeed(4800);
        Com.OpenPort();
    }
    // Reads until an idle pattern; false when none comes within timeoutMs.
    bool NextIdle(int timeoutMs) { return HasIdle(Peer.ReadUntil(HasIdle, timeoutMs)); }

    TLinePtyPeer Peer;
    TSimpleComObject Com;
};

TEST(NoiseParked, NothingWhileParked) {
    // On the virtual clock the line has been quiet for ten seconds at once;
    // a running noise thread would send the pattern at its next check,
    // within 100 ms.
    test::TVirtualTime time;
    TLinePtyPeer peer;
    TSimpleComObject com;
    com.PortName = peer.SlavePath();
    com.SetSpeed(4800);
    com.OpenPort();
    com.FreeEcr();
    EXPECT_EQ(peer.Read(6, 30000).size(), 6u);
    test::VirtualSleep(10000);
    EXPECT_EQ(TLinePtyPeer::Hex(peer.ReadFor(300)), "");
}

TEST_F(NoiseTest, FirstPatternAfterQuietTimeThenRepeats) {
    const auto released = Clock::now();
    Com.FreeEcr(); // 6 bytes: 13 ms on the wire
    Com.StartNoise();
    const std::string before = Peer.ReadUntil(HasIdle, 5000);
    const double first = LineMsSince(released);
    ASSERT_TRUE(HasIdle(before));
    EXPECT_EQ(before.substr(0, 6), std::string("\xFF\xFF\xFF\xFF\x13\x13", 6));
    EXPECT_EQ(before.size(), 8u) << TLinePtyPeer::Hex(before);
    EXPECT_GE(first, 340); // more than 13 + 330 ms after the write began
    EXPECT_LT(first, 20000);

    const auto at = Clock::now();
    ASSERT_TRUE(NextIdle(5000));
    const double gap = LineMsSince(at);
    EXPECT_GE(gap, 250); // 330 ms of quiet after the 5 ms of the pattern itself
    EXPECT_LT(gap, 20000);
}

TEST_F(NoiseTest, StopNoiseParksAfterTheCurrentCycle) {
    Com.StartNoise();
    ASSERT_TRUE(NextIdle(5000));
    Com.StopNoise();
    Peer.ReadFor(300); // at most the cycle in progress
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.ReadFor(1000)), "");
    Com.StartNoise(); // and it can be started again
    EXPECT_TRUE(NextIdle(5000));
}

TEST_F(NoiseTest, StartRightAfterStopKeepsThePatternGoing) {
    Com.StartNoise();
    ASSERT_TRUE(NextIdle(5000));
    Com.StopNoise();
    Com.StartNoise(); // withdraws the park request
    EXPECT_TRUE(NextIdle(5000));
    EXPECT_TRUE(NextIdle(5000));
}

TEST_F(NoiseTest, PatternGoesOutWhileGetBlockWaits) {
    // The port lock is taken per read, so the idle pattern fits between two
    // reads of a long wait.
    Com.StartNoise();
    std::string buffer;
    auto result = std::async(std::launch::async, [&] { return Com.GetBlock(buffer, 255, 1500); });
    std::string seen;
    int idles = 0;
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        seen += Peer.ReadFor(50);
    }
    seen += Peer.ReadFor(50);
    for (std::size_t p = 0; (p = seen.find(kIdle, p)) != std::string::npos; p += 2)
        ++idles;
    EXPECT_EQ(result.get(), crTimeOut);
    EXPECT_GE(idles, 2) << TLinePtyPeer::Hex(seen);
}

TEST_F(NoiseTest, ClosePortEndsTheThreadAtOnce) {
    Com.StartNoise();
    ASSERT_TRUE(NextIdle(5000));
    const auto start = Clock::now();
    Com.ClosePort();
    EXPECT_LT(LineMsSince(start), 20000);
    const std::string rest = Peer.ReadFor(700);
    EXPECT_EQ(TLinePtyPeer::Hex(rest), "FF FF FF FF 13 13");
}

} // namespace
} // namespace pellix
