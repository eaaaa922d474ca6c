// TJournalFeed: tells the journal's live readers (the web event streams, the
// MQTT publisher) that new records were appended. They run on the main
// thread and read what they have not seen yet from the journal by seq; the
// feed only wakes them, so a slow reader never holds up the writer.
//
// Advanced may be called from any thread (the poll thread calls it once an
// event's client messages left). Wakes are coalesced: at most one is
// outstanding, and listeners are given the newest seq when it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

namespace pellix {

class TJournalFeed {
public:
    // Runs a task on the readers' thread (the main loop), later.
    using TPost = std::function<void(std::function<void()>)>;
    using TListener = std::function<void(std::uint64_t lastSeq)>;

    explicit TJournalFeed(TPost post) : Post(std::move(post)) {}
    TJournalFeed(const TJournalFeed&) = delete;
    TJournalFeed& operator=(const TJournalFeed&) = delete;

    // Readers' thread. Returns an id for Unlisten.
    int Listen(TListener listener);
    void Unlisten(int id);

    // Any thread: records up to seq are in the journal.
    void Advanced(std::uint64_t seq);
    // The newest seq announced.
    std::uint64_t LastSeq() const { return Last.load(); }

private:
    void Wake();

    TPost Post;
    std::atomic<std::uint64_t> Last{0};
    std::atomic<bool> Pending{false};
    std::map<int, TListener> Listeners;
    int NextId = 1;
};

} // namespace pellix
