// TPasswordGuard: at most one log line per peer a minute, with the count of
// wrong passwords since that peer's previous line.
#include "service/password_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellix {
namespace {

using namespace std::chrono_literals;

TEST(PasswordGuard, OneLinePerPeerAMinuteWithTheCount) {
    struct TCase {
        const char* Peer;
        std::chrono::milliseconds At;
        std::optional<std::string> Line;
    };
    const TCase cases[] = {
        {"192.0.2.7", 0ms, "Wrong set password from 192.0.2.7."},
        {"192.0.2.7", 10ms, std::nullopt},
        {"2001:db8::1", 20ms, "Wrong set password from 2001:db8::1."},
        {"192.0.2.7", 59999ms, std::nullopt},
        {"192.0.2.7", 60000ms, "Wrong set password from 192.0.2.7 (3 since the last line about it)."},
        {"2001:db8::1", 61000ms, "Wrong set password from 2001:db8::1 (1 since the last line about it)."},
        {"192.0.2.7", 60001ms, std::nullopt},
        {"192.0.2.7", 200000ms, "Wrong set password from 192.0.2.7 (2 since the last line about it)."},
        {"", 200000ms, "Wrong set password from an unknown address."},
    };
    TPasswordGuard guard;
    const auto t0 = TPasswordGuard::TClock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Peer) + " at " + std::to_string(c.At.count()) + " ms");
        EXPECT_EQ(guard.Wrong(c.Peer, t0 + c.At), c.Line);
    }
}

TEST(PasswordGuard, ManyPeersStayBoundedAndNewOnesAreStillLogged) {
    TPasswordGuard guard;
    const auto t0 = TPasswordGuard::TClock::now();
    for (std::size_t i = 0; i < 3 * TPasswordGuard::MaxPeers; ++i) {
        const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(guard.Wrong(peer, t0 + std::chrono::milliseconds(i)).has_value()) << peer;
    }
}

} // namespace
} // namespace pellix
