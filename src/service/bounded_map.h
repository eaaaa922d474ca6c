// MakeRoom: the one way the policies that remember peers (TAcceptPolicy,
// TPasswordGuard) keep their maps bounded. Each entry has a time (what
// timeOf gives for its value); when the map holds `most` entries, those whose
// time is `stale` or more before now are dropped, and when none is, the one
// with the oldest time. Below `most` nothing happens. Times are given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace pellix {

template <class TMap, class TTime, class TDuration, class TTimeOf>
void MakeRoom(TMap& map, std::size_t most, TTime now, TDuration stale, TTimeOf timeOf) {
    if (map.size() < most)
        return;
    for (auto it = map.begin(); it != map.end();)
        it = now - timeOf(it->second) >= stale ? map.erase(it) : std::next(it);
    if (map.size() >= most)
        map.erase(std::min_element(map.begin(), map.end(),
                                   [&](const auto& a, const auto& b) { return timeOf(a.second) < timeOf(b.second); }));
}

} // namespace pellix
