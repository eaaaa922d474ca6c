// TPasswordGuard: the pace of password checks per address (five wrong ones
// at once, then one check a second, until a quiet minute), and at most one
// log line per address a minute, with the count of wrong passwords since
// that address's previous line. Times are given, no clock runs.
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

TEST(PasswordGuard, ChecksArePacedPerAddressAfterFiveWrongOnesUntilAQuietMinute) {
    constexpr long Now = -1;
    enum TKind { Check, Wrong };
    struct TCase {
        const char* Note;
        const char* Peer;
        long At;        // ms
        TKind Kind;     // Check: CheckDue; Wrong: a wrong password
        long DueAt = 0; // Check: Now, or the time named to ask again (ms)
    };
    const TCase cases[] = {
        {"first check of an unknown address", "192.0.2.7", 0, Check, Now},
        {"", "192.0.2.7", 0, Wrong},
        {"", "192.0.2.7", 10, Check, Now},
        {"", "192.0.2.7", 10, Wrong},
        {"", "192.0.2.7", 20, Check, Now},
        {"", "192.0.2.7", 20, Wrong},
        {"", "192.0.2.7", 30, Check, Now},
        {"", "192.0.2.7", 30, Wrong},
        {"fifth check: still at once", "192.0.2.7", 40, Check, Now},
        {"fifth wrong one", "192.0.2.7", 40, Wrong},
        {"sixth waits a second from the fifth", "192.0.2.7", 41, Check, 1040},
        {"asked again too early", "192.0.2.7", 1039, Check, 1040},
        {"another address is not held up", "192.0.2.8", 1039, Check, Now},
        {"", "192.0.2.8", 1039, Wrong},
        {"", "2001:db8::1", 1039, Check, Now},
        {"due", "192.0.2.7", 1040, Check, Now},
        {"", "192.0.2.7", 1040, Wrong},
        {"the next a second later", "192.0.2.7", 1041, Check, 2040},
        {"a right one takes its turn as well", "192.0.2.7", 2500, Check, Now},
        {"and does not end the run", "192.0.2.7", 2501, Check, 3500},
        {"", "192.0.2.7", 3500, Check, Now},
        {"", "192.0.2.7", 3500, Wrong},
        {"59.999 s quiet: still paced", "192.0.2.7", 63499, Check, Now},
        {"", "192.0.2.7", 63499, Wrong},
        {"", "192.0.2.7", 63500, Check, 64499},
        {"a quiet minute ends the run", "192.0.2.7", 123499, Check, Now},
        {"", "192.0.2.7", 123499, Wrong},
        {"", "192.0.2.7", 123500, Check, Now},
        {"", "192.0.2.7", 123500, Wrong},
        {"", "192.0.2.7", 123501, Check, Now},
        {"", "192.0.2.7", 123501, Wrong},
        {"", "192.0.2.7", 123502, Check, Now},
        {"", "192.0.2.7", 123502, Wrong},
        {"five again at once", "192.0.2.7", 123503, Check, Now},
        {"", "192.0.2.7", 123503, Wrong},
        {"then the pace again", "192.0.2.7", 123504, Check, 124503},
        {"the other address had one wrong only", "192.0.2.8", 123504, Check, Now},
        {"an unknown address is one address", "", 200000, Wrong},
        {"", "", 200000, Wrong},
        {"", "", 200000, Wrong},
        {"", "", 200000, Wrong},
        {"", "", 200000, Wrong},
        {"", "", 200001, Check, 201000},
    };
    TPasswordGuard guard;
    const auto t0 = TPasswordGuard::TClock::now();
    const auto at = [&](long ms) { return t0 + std::chrono::milliseconds(ms); };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Note) + " (" + c.Peer + " at " + std::to_string(c.At) + " ms)");
        if (c.Kind == Wrong) {
            guard.Wrong(c.Peer, at(c.At));
            continue;
        }
        const auto due = guard.CheckDue(c.Peer, at(c.At));
        if (c.DueAt == Now)
            EXPECT_FALSE(due.has_value());
        else
            EXPECT_EQ(due, std::optional(at(c.DueAt)));
    }
}

TEST(PasswordGuard, ManyPeersStayBoundedAndNewOnesAreStillLogged) {
    TPasswordGuard guard;
    const auto t0 = TPasswordGuard::TClock::now();
    for (std::size_t i = 0; i < 3 * TPasswordGuard::MaxPeers; ++i) {
        const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(guard.Wrong(peer, t0 + std::chrono::milliseconds(i)).has_value()) << peer;
        ASSERT_LE(guard.PeerCount(), TPasswordGuard::MaxPeers);
    }
    // The address that made the run, among many one-off ones, is still paced.
    const auto late = t0 + std::chrono::milliseconds(3 * TPasswordGuard::MaxPeers);
    for (int i = 0; i < TPasswordGuard::AnsweredAtOnce; ++i)
        guard.Wrong("192.0.2.99", late);
    EXPECT_TRUE(guard.CheckDue("192.0.2.99", late).has_value());
}

} // namespace
} // namespace pellix
