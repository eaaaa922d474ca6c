// The feed that wakes the journal's live readers: coalesced wakes, newest seq.
#include "journal/journal_feed.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace pellix;

namespace {

struct TQueue {
    std::deque<std::function<void()>> Tasks;
    TJournalFeed::TPost Post() {
        return [this](std::function<void()> task) { Tasks.push_back(std::move(task)); };
    }
    void RunAll() {
        while (!Tasks.empty()) {
            auto task = std::move(Tasks.front());
            Tasks.pop_front();
            task();
        }
    }
};

} // namespace

TEST(JournalFeed, WakesAreCoalescedAndGiveTheNewestSeq) {
    TQueue loop;
    TJournalFeed feed(loop.Post());
    std::vector<std::uint64_t> seen;
    feed.Listen([&](std::uint64_t seq) { seen.push_back(seq); });

    feed.Advanced(5);
    feed.Advanced(7);
    feed.Advanced(6); // an older number never moves it back
    EXPECT_EQ(loop.Tasks.size(), 1U);
    loop.RunAll();
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(feed.LastSeq(), 7U);

    feed.Advanced(8); // a wake after the last one ran is posted anew
    loop.RunAll();
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{7, 8}));
}

TEST(JournalFeed, AListenerMayLeaveWhileCalled) {
    TQueue loop;
    TJournalFeed feed(loop.Post());
    int firstCalls = 0;
    int secondCalls = 0;
    int second = 0;
    const int first = feed.Listen([&](std::uint64_t) {
        ++firstCalls;
        feed.Unlisten(second);
    });
    second = feed.Listen([&](std::uint64_t) { ++secondCalls; });
    feed.Advanced(1);
    loop.RunAll();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    feed.Unlisten(first);
    feed.Advanced(2);
    loop.RunAll();
    EXPECT_EQ(firstCalls, 1);
}

TEST(JournalFeed, AdvancesFromManyThreadsEndAtTheHighest) {
    TQueue loop;
    std::uint64_t seen = 0;
    std::vector<std::thread> writers;
    std::mutex postLock;
    // Post from other threads goes through a lock here, as a real event loop's would.
    TJournalFeed shared([&](std::function<void()> task) {
        const std::lock_guard<std::mutex> hold(postLock);
        loop.Tasks.push_back(std::move(task));
    });
    shared.Listen([&](std::uint64_t seq) { seen = seq; });
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&shared, t] {
            for (std::uint64_t i = 1; i <= 1000; ++i)
                shared.Advanced(i * 4 + static_cast<std::uint64_t>(t));
        });
    for (auto& writer : writers)
        writer.join();
    loop.RunAll();
    EXPECT_EQ(seen, 4003U);
    EXPECT_EQ(shared.LastSeq(), 4003U);
}
