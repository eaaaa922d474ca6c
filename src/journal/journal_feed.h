// TJournalFeed: tells the journal's live readers (the web event streams, the
// MQTT publisher) that new records were appended. They run on the main
// thread and read what they have not seen yet from the journal by seq; the
// feed only wakes them, so a slow reader never holds up the writer.
//
// Advanced may be called from any thread (the poll thread calls it once an
// event's client messages left): it raises the wake the feed was made with,
// and the readers' thread answers with Deliver. Wakes are coalesced: at most
// one is outstanding, and listeners are given the newest seq when it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

namespace pellix {

class TJournalFeed {
public:
    // Any thread, never waits: asks the readers' thread (the main loop) to
    // call Deliver soon.
    using TRaise = std::function<void()>;
    using TListener = std::function<void(std::uint64_t lastSeq)>;

    explicit TJournalFeed(TRaise raise) : Raise(std::move(raise)) {}
    TJournalFeed(const TJournalFeed&) = delete;
    TJournalFeed& operator=(const TJournalFeed&) = delete;

    // Readers' thread. Returns an id for Unlisten.
    int Listen(TListener listener);
    void Unlisten(int id);

    // Any thread: records up to seq are in the journal.
    void Advanced(std::uint64_t seq);
    // The newest seq announced.
    std::uint64_t LastSeq() const { return Last.load(); }

    // Readers' thread, in answer to a raised wake: the listeners are given
    // the newest seq.
    void Deliver();

private:
    TRaise Raise;
    std::atomic<std::uint64_t> Last{0};
    std::atomic<bool> Pending{false};
    std::map<int, TListener> Listeners;
    int NextId = 1;
};

} // namespace pellix
