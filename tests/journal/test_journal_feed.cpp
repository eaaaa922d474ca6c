// The feed that wakes the journal's live readers: coalesced wakes, newest seq.
#include "journal/journal_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace pellix;

namespace {

// The readers' loop: counts raised wakes and answers them with Deliver.
struct TLoop {
    std::atomic<int> Raised{0};
    TJournalFeed::TRaise Raise() {
        return [this] { ++Raised; };
    }
    void RunAll(TJournalFeed& feed) {
        while (Raised > 0) {
            --Raised;
            feed.Deliver();
        }
    }
};

} // namespace

TEST(JournalFeed, WakesAreCoalescedAndGiveTheNewestSeq) {
    TLoop loop;
    TJournalFeed feed(loop.Raise());
    std::vector<std::uint64_t> seen;
    feed.Listen([&](std::uint64_t seq) { seen.push_back(seq); });

    feed.Advanced(5);
    feed.Advanced(7);
    feed.Advanced(6); // an older number never moves it back
    EXPECT_EQ(loop.Raised, 1);
    loop.RunAll(feed);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(feed.LastSeq(), 7U);

    feed.Advanced(8); // a wake after the last one ran is posted anew
    loop.RunAll(feed);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{7, 8}));
}

TEST(JournalFeed, AListenerMayLeaveWhileCalled) {
    TLoop loop;
    TJournalFeed feed(loop.Raise());
    int firstCalls = 0;
    int secondCalls = 0;
    int second = 0;
    const int first = feed.Listen([&](std::uint64_t) {
        ++firstCalls;
        feed.Unlisten(second);
    });
    second = feed.Listen([&](std::uint64_t) { ++secondCalls; });
    feed.Advanced(1);
    loop.RunAll(feed);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    feed.Unlisten(first);
    feed.Advanced(2);
    loop.RunAll(feed);
    EXPECT_EQ(firstCalls, 1);
}

TEST(JournalFeed, AdvancesFromManyThreadsEndAtTheHighest) {
    TLoop loop;
    std::uint64_t seen = 0;
    std::vector<std::thread> writers;
    TJournalFeed shared(loop.Raise());
    shared.Listen([&](std::uint64_t seq) { seen = seq; });
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&shared, t] {
            for (std::uint64_t i = 1; i <= 1000; ++i)
                shared.Advanced(i * 4 + static_cast<std::uint64_t>(t));
        });
    for (auto& writer : writers)
        writer.join();
    loop.RunAll(shared);
    EXPECT_EQ(seen, 4003U);
    EXPECT_EQ(shared.LastSeq(), 4003U);
}
