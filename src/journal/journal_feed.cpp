#include "journal/journal_feed.h"

#include <vector>

namespace pellix {

int TJournalFeed::Listen(TListener listener) {
    const int id = NextId++;
    Listeners.emplace(id, std::move(listener));
    return id;
}

void TJournalFeed::Unlisten(int id) { Listeners.erase(id); }

void TJournalFeed::Advanced(std::uint64_t seq) {
    std::uint64_t last = Last.load();
    while (seq > last && !Last.compare_exchange_weak(last, seq)) {
    }
    if (!Pending.exchange(true))
        Raise();
}

void TJournalFeed::Deliver() {
    Pending.store(false);
    const std::uint64_t seq = Last.load();
    // A listener may unlisten itself or others while being called.
    std::vector<int> ids;
    ids.reserve(Listeners.size());
    for (const auto& entry : Listeners)
        ids.push_back(entry.first);
    for (const int id : ids) {
        const auto it = Listeners.find(id);
        if (it != Listeners.end())
            it->second(seq);
    }
}

} // namespace pellix
