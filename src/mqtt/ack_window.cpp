#include "mqtt/ack_window.h"

#include <stdexcept>

namespace pellix {

void TAckWindow::Reset(std::uint64_t mark) {
    Mark_ = mark;
    LastSent_ = mark;
    Order.clear();
    ByMid.clear();
}

void TAckWindow::Sent(std::uint64_t seq, int mid) {
    if (seq <= LastSent_)
        throw std::logic_error("TAckWindow::Sent: records must go out in seq order");
    LastSent_ = seq;
    Order.push_back({seq, false});
    ByMid[mid] = seq;
}

bool TAckWindow::Acked(int mid) {
    const auto it = ByMid.find(mid);
    if (it == ByMid.end())
        return false;
    const std::uint64_t seq = it->second;
    ByMid.erase(it);
    // Order is sorted by seq: find the entry (usually at the front).
    for (TEntry& e : Order)
        if (e.Seq == seq) {
            e.Acked = true;
            break;
        }
    while (!Order.empty() && Order.front().Acked) {
        Mark_ = Order.front().Seq;
        Order.pop_front();
    }
    return true;
}

} // namespace pellix
