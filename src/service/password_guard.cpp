#include "service/password_guard.h"

#include <algorithm>

namespace pellix {

std::optional<std::string> TPasswordGuard::Wrong(const std::string& peer, TClock::time_point now) {
    const std::string who = peer.empty() ? std::string("an unknown address") : peer;
    auto it = Peers.find(who);
    if (it == Peers.end()) {
        if (Peers.size() >= MaxPeers)
            Forget(now);
        Peers[who] = TPeer{now, 0};
        return "Wrong set password from " + who + ".";
    }
    TPeer& p = it->second;
    ++p.Unlogged;
    if (now - p.LastLine < LogInterval)
        return std::nullopt;
    const long count = p.Unlogged;
    p = TPeer{now, 0};
    return "Wrong set password from " + who + " (" + std::to_string(count) + " since the last line about it).";
}

// Drops the peers without a line in the last interval; when all are recent,
// the one with the oldest line.
void TPasswordGuard::Forget(TClock::time_point now) {
    for (auto it = Peers.begin(); it != Peers.end();)
        it = now - it->second.LastLine >= LogInterval ? Peers.erase(it) : std::next(it);
    if (Peers.size() >= MaxPeers)
        Peers.erase(std::min_element(Peers.begin(), Peers.end(), [](const auto& a, const auto& b) {
            return a.second.LastLine < b.second.LastLine;
        }));
}

} // namespace pellix
