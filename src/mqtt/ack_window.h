// TAckWindow: the records in flight to the broker and the acknowledged mark.
//
// Records go out in seq order (seq strictly increases but need not be
// contiguous: the journal skips numbers after an unclean end). Their
// acknowledgements may come back in any order while several are in flight.
// The mark is the highest seq such that it and every record sent before it
// are acknowledged: everything at or below the mark may be forgotten, so
// after a restart publishing begins after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace pellix {

class TAckWindow {
public:
    // Starts over (a new connection): nothing in flight, the mark as given.
    void Reset(std::uint64_t mark);
    // seq was sent under message id mid. seq must be above every seq sent.
    void Sent(std::uint64_t seq, int mid);
    // The broker acknowledged message id mid; false when it is none of ours
    // (or acknowledged already). The mark moves as far as it now can.
    bool Acked(int mid);

    std::uint64_t Mark() const { return Mark_; }
    // The highest seq sent (the mark when nothing was sent since Reset).
    std::uint64_t LastSent() const { return LastSent_; }
    std::size_t InFlight() const { return ByMid.size(); }

private:
    struct TEntry {
        std::uint64_t Seq = 0;
        bool Acked = false;
    };
    std::uint64_t Mark_ = 0;
    std::uint64_t LastSent_ = 0;
    std::deque<TEntry> Order;           // sent and not yet below the mark, in seq order
    std::map<int, std::uint64_t> ByMid; // unacknowledged: mid -> seq
};

} // namespace pellix
