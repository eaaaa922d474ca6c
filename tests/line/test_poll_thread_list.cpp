// The poll thread's ECR list, its signal, and its life cycle without polling.
#include "line/poll_thread.h"
#include "support/poll_fake_com.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pellix;
using namespace pellix::test;
using namespace std::chrono_literals;
using List = std::vector<std::int32_t>;

namespace {

std::vector<std::int32_t> Polled(TPolThread& p, int n) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(p.NextEcr());
    return out;
}

// ---------------------------------------------------------------- range errors

struct TRangeCase {
    std::int32_t EcrNo;
    const char* Message;
};

class PollListRangeTest : public ::testing::TestWithParam<TRangeCase> {};

TEST_P(PollListRangeTest, AddAndRemoveRefuseNumbersOutside1To99) {
    const auto& c = GetParam();
    TPolThread p;
    p.AddEcr(5);
    for (bool add : {true, false}) {
        try {
            add ? p.AddEcr(c.EcrNo) : p.RemoveEcr(c.EcrNo);
            ADD_FAILURE() << "no exception for " << c.EcrNo;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        EXPECT_EQ(p.EcrList(), List{5});
    }
}

INSTANTIATE_TEST_SUITE_P(Range, PollListRangeTest,
                         ::testing::Values(TRangeCase{0, "0is NOT valid ECR logical number !"},
                                           TRangeCase{100, "100is NOT valid ECR logical number !"},
                                           TRangeCase{-1, "-1is NOT valid ECR logical number !"},
                                           TRangeCase{2147483647, "2147483647is NOT valid ECR logical number !"}));

TEST(PollList, AcceptsTheBounds) {
    TPolThread p;
    p.AddEcr(99);
    p.AddEcr(1);
    EXPECT_EQ(p.EcrList(), (List{1, 99}));
    p.RemoveEcr(1);
    p.RemoveEcr(99);
    EXPECT_TRUE(p.EcrList().empty());
}

// ---------------------------------------------------------------- contents

TEST(PollList, KeepsDistinctNumbersInAscendingOrder) {
    TPolThread p;
    for (int n : {8, 3, 5, 3, 8, 1, 99, 5})
        p.AddEcr(n);
    EXPECT_EQ(p.EcrList(), (List{1, 3, 5, 8, 99}));
}

TEST(PollList, RemoveTakesOutOnlyListedNumbers) {
    TPolThread p;
    for (int n : {3, 5, 8})
        p.AddEcr(n);
    p.RemoveEcr(4); // not listed: nothing
    EXPECT_EQ(p.EcrList(), (List{3, 5, 8}));
    p.RemoveEcr(5);
    EXPECT_EQ(p.EcrList(), (List{3, 8}));
    p.RemoveEcr(8);
    p.RemoveEcr(8);
    EXPECT_EQ(p.EcrList(), List{3});
    p.RemoveEcr(3);
    EXPECT_TRUE(p.EcrList().empty());
    EXPECT_EQ(p.NextEcr(), -1);
    p.AddEcr(7); // a removed slot is reusable
    EXPECT_EQ(p.EcrList(), List{7});
}

TEST(PollList, HoldsAll99AndRefusesEveryFurtherAdd) {
    TPolThread p;
    for (int n = 99; n >= 1; --n)
        p.AddEcr(n);
    List all;
    for (int n = 1; n <= 99; ++n)
        all.push_back(n);
    EXPECT_EQ(p.EcrList(), all);
    for (int n : {1, 50, 99}) { // already listed: still "Too many ECRs !"
        try {
            p.AddEcr(n);
            ADD_FAILURE() << "no exception for " << n;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "Too many ECRs !");
        }
    }
    // The range is checked first.
    EXPECT_THROW(p.AddEcr(100), std::invalid_argument);
    EXPECT_EQ(p.EcrList(), all);
    p.RemoveEcr(50);
    p.AddEcr(50);
    EXPECT_EQ(p.EcrList(), all);
}

// ---------------------------------------------------------------- poll order

TEST(PollList, NextEcrCyclesInAscendingOrder) {
    TPolThread p;
    EXPECT_EQ(p.NextEcr(), -1);
    for (int n : {8, 3, 5})
        p.AddEcr(n);
    EXPECT_EQ(Polled(p, 6), (List{3, 5, 8, 3, 5, 8}));
}

TEST(PollList, PositionIsNotAdjustedWhenTheListChanges) {
    TPolThread p;
    for (int n : {3, 5, 8})
        p.AddEcr(n);
    EXPECT_EQ(Polled(p, 2), (List{3, 5}));
    p.AddEcr(4); // {3, 4, 5, 8}; position 2 was 5 and is now 4
    EXPECT_EQ(Polled(p, 3), (List{5, 8, 3}));

    p.RemoveEcr(3); // {4, 5, 8}, position 1
    EXPECT_EQ(p.NextEcr(), 5);
    p.RemoveEcr(8); // {4, 5}, position 2
    p.RemoveEcr(5); // {4}: position beyond the end wraps to the start
    EXPECT_EQ(Polled(p, 2), (List{4, 4}));
}

TEST(PollList, ClearEmptiesTheListAndRestartsThePass) {
    TPolThread p;
    for (int n : {3, 5, 8})
        p.AddEcr(n);
    EXPECT_EQ(Polled(p, 2), (List{3, 5}));
    p.ClearEcrs();
    EXPECT_TRUE(p.EcrList().empty());
    EXPECT_EQ(p.NextEcr(), -1);
    for (int n : {3, 5, 8})
        p.AddEcr(n);
    EXPECT_EQ(p.NextEcr(), 3);
}

TEST(PollList, ConcurrentChangesKeepTheListConsistent) {
    TPolThread p;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) {
            const auto n = p.NextEcr();
            ASSERT_TRUE(n == -1 || (n >= 1 && n <= 99)) << n;
        }
    });
    for (int round = 0; round < 200; ++round) {
        for (int n = 1 + round % 3; n <= 99; n += 3)
            p.AddEcr(n);
        for (int n = 1 + round % 3; n <= 99; n += 6)
            p.RemoveEcr(n);
    }
    stop.store(true);
    poller.join();
    const auto list = p.EcrList();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
}

// ---------------------------------------------------------------- the answer signal

TEST(PollAutoResetEvent, SetWakesOneWaitAndResetsItself) {
    TAutoResetEvent e;
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0)); // reset by the successful wait
    e.Set();
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

TEST(PollAutoResetEvent, WaitEndsWhenSetFromAnotherThread) {
    TAutoResetEvent e;
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        e.Set();
    });
    EXPECT_TRUE(e.Wait(10000));
    setter.join();
}

TEST(PollAutoResetEvent, WaitTimesOutAfterItsBound) {
    TAutoResetEvent e;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.Wait(100));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST(PollAutoResetEvent, InterruptEndsCurrentAndLaterWaits) {
    TAutoResetEvent e;
    std::thread interrupter([&] {
        std::this_thread::sleep_for(50ms);
        e.Interrupt();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.Wait(-1));
    interrupter.join();
    EXPECT_FALSE(e.Wait(60000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s); // not the wait of 60 s
    e.Set();                                               // a signal that is there is still taken
    EXPECT_TRUE(e.Wait(10000));
}

// ---------------------------------------------------------------- life cycle without polling

TEST(PollLifeCycle, DestructorClosesTheDriverButNeverPolledWithoutResume) {
    TPollFakeCom com;
    {
        TPolThread p;
        p.Com = &com;
        p.AddEcr(3);
        EXPECT_FALSE(p.Running());
    }
    EXPECT_EQ(com.Calls(), std::vector<std::string>{"ClosePort"});
}

TEST(PollLifeCycle, ClosePortFailureInTheDestructorIsLoggedNotThrown) {
    TPollTempLog log;
    TPollFakeCom com;
    com.ThrowOnClose("close failed");
    {
        TPolThread p;
        p.Com = &com;
        p.Resume();
        ASSERT_TRUE(PollWaitFor([&] { return com.CountOf("FreeEcr") == 1; }));
    }
    EXPECT_EQ(com.Calls(), (std::vector<std::string>{"FreeEcr", "ClosePort"}));
    EXPECT_NE(log.Contents().find("close failed"), std::string::npos) << log.Contents();
}

TEST(PollLifeCycle, ResumeStartsTheThreadOnce) {
    TPollFakeCom com;
    com.HoldAtTake(1);
    TPolThread p;
    p.Com = &com;
    p.Resume();
    p.Resume();
    EXPECT_TRUE(p.Running());
    ASSERT_TRUE(PollWaitFor([&] { return com.CountOf("FreeEcr") >= 1; }));
    // One thread: it released the line once, parked on the empty list, and
    // the ECR added now is its next call; a second thread's release would
    // stand before the take.
    p.AddEcr(3);
    ASSERT_TRUE(PollWaitFor([&] { return com.Held(); }));
    EXPECT_EQ(com.Calls(), (std::vector<std::string>{"FreeEcr", "TakeEcr 3"}));
    com.Unhold();
}

TEST(PollLifeCycle, NoiseIsForwardedToTheDriverWhenThereIsOne) {
    TPolThread bare;
    bare.StartNoise(); // no driver: nothing happens
    bare.StopNoise();
    TPollFakeCom com;
    {
        TPolThread p;
        p.Com = &com;
        p.StartNoise();
        p.StopNoise();
    }
    EXPECT_EQ(com.Calls(), (std::vector<std::string>{"StartNoise", "StopNoise", "ClosePort"}));
}

TEST(PollLifeCycle, WorksThroughTheServiceInterface) {
    TPolThread p;
    TPollControl& control = p;
    control.AddEcr(12);
    control.AddEcr(2);
    EXPECT_THROW(control.AddEcr(0), std::invalid_argument);
    control.RemoveEcr(12);
    EXPECT_EQ(p.EcrList(), List{2});
}

} // namespace
