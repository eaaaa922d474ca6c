// MakeRoom: how the peer policies keep their maps bounded. Times are plain
// numbers here; the policies use clock time points the same way.
#include "service/bounded_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace pellix {
namespace {

using TTimes = std::map<std::string, int>;

TEST(BoundedMap, MakeRoomDropsStaleEntriesElseTheOldestAndOnlyWhenFull) {
    constexpr std::size_t Most = 3;
    constexpr int Stale = 10;
    const struct {
        const char* Name;
        TTimes Before;
        int Now;
        TTimes After;
    } cases[] = {
        {"BelowMostNothingGoes", {{"a", 0}, {"b", 1}}, 100, {{"a", 0}, {"b", 1}}},
        {"FullStaleOnesGo", {{"a", 0}, {"b", 5}, {"c", 20}}, 25, {{"c", 20}}},
        {"StaleFromExactlyTheInterval", {{"a", 15}, {"b", 15}, {"c", 20}}, 25, {{"c", 20}}},
        {"NoneStaleTheOldestGoes", {{"a", 20}, {"b", 18}, {"c", 22}}, 25, {{"a", 20}, {"c", 22}}},
        {"AllStaleAllGo", {{"a", 0}, {"b", 1}, {"c", 2}}, 50, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTimes map = c.Before;
        MakeRoom(map, Most, c.Now, Stale, [](int t) { return t; });
        EXPECT_EQ(map, c.After);
    }
}

} // namespace
} // namespace pellix
