// TAcceptPolicy: the allow list as the operator writes it, which peers it
// lets in, the count of connections per address, and its log lines (at most
// one a minute per address and reason, with the count).
#include "service/accept_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using TVerdict = TAcceptPolicy::TVerdict;

std::vector<TAcceptPolicy::TNetwork> List(const std::string& text) {
    std::string error;
    const auto list = TAcceptPolicy::ParseAllowList(text, error);
    EXPECT_TRUE(list) << text << ": " << error;
    return list.value_or(std::vector<TAcceptPolicy::TNetwork>{});
}

TEST(AcceptPolicy, AllowListsReadBackInTheirUsualForm) {
    struct TCase {
        const char* Text;
        const char* ReadBack;
    };
    const TCase cases[] = {
        {"any", "any"},
        {"  ANY ", "any"},
        {"192.168.1.0/24", "192.168.1.0/24"},
        {"10.1.2.3", "10.1.2.3/32"},
        {"10.0.0.0/8,192.168.0.0/16", "10.0.0.0/8, 192.168.0.0/16"},
        {" 10.0.0.0 / 8 ,  172.16.0.0/12 ", "10.0.0.0/8, 172.16.0.0/12"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"fd00::/8", "fd00::/8"},
        {"FD00:0:0:0::/16", "fd00::/16"},
        {"::1", "::1/128"},
        {"::/0", "::/0"},
        {"2001:db8::/32,127.0.0.0/8", "2001:db8::/32, 127.0.0.0/8"},
        // An IPv4 network in IPv6 form is the IPv4 network: peers are seen in IPv4 form.
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::ffff:192.0.2.7", "192.0.2.7/32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(TAcceptPolicy::AllowListText(List(c.Text)), c.ReadBack);
    }
}

TEST(AcceptPolicy, WhatIsNoAllowListIsRefusedWithTheReason) {
    struct TCase {
        const char* Text;
        const char* Reason; // a part of the error text
    };
    const TCase cases[] = {
        {"", "no networks given"},
        {"   ", "no networks given"},
        {"localhost", "'localhost' is not an address or a network"},
        {"10.0.0/8", "'10.0.0/8' is not an address or a network"},
        {"10.0.0.256", "is not an address or a network"},
        {"fd00:::/8", "is not an address or a network"},
        {"10.0.0.0/33", "'10.0.0.0/33' has no prefix length 0..32"},
        {"fd00::/129", "has no prefix length 0..128"},
        {"10.0.0.0/", "has no prefix length 0..32"},
        {"10.0.0.0/-1", "has no prefix length"},
        {"10.0.0.0/0x8", "has no prefix length"},
        {"10.0.0.0/0008", "has no prefix length"},
        {"10.0.0.0/8/8", "has no prefix length"},
        {"192.168.1.5/24", "has address bits set beyond its prefix; the network is 192.168.1.0/24"},
        {"fd00::1/8", "the network is fd00::/8"},
        {"10.0.0.0/8,", "an empty item"},
        {",10.0.0.0/8", "an empty item"},
        {"10.0.0.0/8,,192.168.0.0/16", "an empty item"},
        {"10.0.0.0/8 192.168.0.0/16", "is more than one item (items are separated by commas)"},
        {"10.0.0.1 10.0.0.2", "is more than one item"},
        {"10.0.0.0/8;192.168.0.0/16", "has no prefix length"},
        {"any,10.0.0.0/8", "'any' is not an address or a network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string error;
        EXPECT_FALSE(TAcceptPolicy::ParseAllowList(c.Text, error));
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    }
}

TEST(AcceptPolicy, PeersInsideTheAllowedNetworksOnly) {
    struct TCase {
        const char* List;
        const char* Peer;
        bool Allowed;
    };
    const TCase cases[] = {
        {"any", "192.0.2.7", true},
        {"any", "2001:db8::1", true},
        {"any", "", true},
        {"127.0.0.2/32", "127.0.0.2", true},
        {"127.0.0.2/32", "127.0.0.1", false},
        {"127.0.0.2/32", "127.0.0.3", false},
        {"192.168.1.0/24", "192.168.1.0", true},
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.0/24", "192.168.0.255", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false}, // IPv4 networks hold no IPv6 address
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::/0", "192.0.2.7", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true}, // should a peer come in IPv6 form
        {"10.0.0.0/8,192.0.2.7", "192.0.2.7", true},
        {"10.0.0.0/8,192.0.2.7", "192.0.2.8", false},
        {"10.0.0.0/8", "", false}, // an unknown address is no allowed one
        {"10.0.0.0/8", "not-an-ip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.List) + " <- " + c.Peer);
        TAcceptPolicy policy;
        policy.SetAllowed(List(c.List));
        EXPECT_EQ(policy.Allows(c.Peer), c.Allowed);
    }
}

TEST(AcceptPolicy, ConnectionsPerAddressAreCountedUntilReleased) {
    // Each step: a peer connects (+) or one of its connections ends (-).
    struct TStep {
        char Op;
        const char* Peer;
        TVerdict Verdict; // for '+'
        int OpenAfter;
    };
    const TStep steps[] = {
        {'+', "192.0.2.7", TVerdict::Accepted, 1},
        {'+', "192.0.2.7", TVerdict::Accepted, 2},
        {'+', "192.0.2.7", TVerdict::Accepted, 3},
        {'+', "192.0.2.7", TVerdict::OverLimit, 3},
        {'+', "192.0.2.7", TVerdict::OverLimit, 3},
        {'+', "2001:db8::1", TVerdict::Accepted, 1}, // another address is not held up
        {'+', "192.0.2.8", TVerdict::NotAllowed, 0},
        {'-', "192.0.2.7", TVerdict::Accepted, 2},
        {'+', "192.0.2.7", TVerdict::Accepted, 3},
        {'-', "192.0.2.7", TVerdict::Accepted, 2},
        {'-', "192.0.2.7", TVerdict::Accepted, 1},
        {'-', "192.0.2.7", TVerdict::Accepted, 0},
        {'-', "192.0.2.7", TVerdict::Accepted, 0}, // a stray release counts nothing below 0
        {'+', "192.0.2.7", TVerdict::Accepted, 1},
    };
    TAcceptPolicy policy;
    policy.SetMaxPerAddress(3);
    policy.SetAllowed(List("192.0.2.7, 2001:db8::/32"));
    const auto t0 = TAcceptPolicy::TClock::now();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const TStep& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " " + s.Op + s.Peer);
        if (s.Op == '+')
            EXPECT_EQ(policy.Admit(s.Peer, t0).Verdict, s.Verdict);
        else
            policy.Release(s.Peer);
        EXPECT_EQ(policy.OpenFrom(s.Peer), s.OpenAfter);
    }
    EXPECT_EQ(policy.RefusedOverLimit(), 2u);
    EXPECT_EQ(policy.RefusedNotAllowed(), 1u);
}

TEST(AcceptPolicy, TheLimitIsOneToFiveHundredAndSixtyFourByDefault) {
    TAcceptPolicy policy;
    EXPECT_EQ(policy.MaxPerAddress(), 64);
    const std::pair<int, int> cases[] = {{1, 1}, {64, 64}, {500, 500}, {0, 1}, {-3, 1}, {501, 500}};
    for (const auto& [set, got] : cases) {
        policy.SetMaxPerAddress(set);
        EXPECT_EQ(policy.MaxPerAddress(), got) << set;
    }
}

TEST(AcceptPolicy, RefusalsAreLoggedOnceAMinutePerAddressAndReasonWithTheCount) {
    struct TCase {
        const char* Peer;
        std::chrono::milliseconds At;
        std::optional<std::string> Line;
    };
    const std::string notAllowed = " refused: not an allowed client (see pellix config allow)";
    const std::string tooMany = " refused: too many connections from that address (see pellix config max-per-address)";
    // 10.0.0.1 may connect (once); every other address is refused.
    const TCase cases[] = {
        {"192.0.2.7", 0ms, "Connection from 192.0.2.7" + notAllowed + "."},
        {"192.0.2.7", 10ms, std::nullopt},
        {"2001:db8::1", 20ms, "Connection from 2001:db8::1" + notAllowed + "."},
        {"10.0.0.1", 30ms, std::nullopt}, // accepted
        {"10.0.0.1", 40ms, "Connection from 10.0.0.1" + tooMany + "."},
        {"10.0.0.1", 50ms, std::nullopt},
        {"192.0.2.7", 59999ms, std::nullopt},
        {"192.0.2.7", 60000ms, "Connections from 192.0.2.7" + notAllowed + "; 3 since the last line about it."},
        {"192.0.2.7", 60001ms, std::nullopt},
        {"10.0.0.1", 60040ms, "Connections from 10.0.0.1" + tooMany + "; 2 since the last line about it."},
        {"2001:db8::1", 61000ms, "Connections from 2001:db8::1" + notAllowed + "; 1 since the last line about it."},
        {"192.0.2.7", 200000ms, "Connections from 192.0.2.7" + notAllowed + "; 2 since the last line about it."},
        {"", 200000ms, "Connection from an unknown address" + notAllowed + "."},
    };
    TAcceptPolicy policy;
    policy.SetAllowed(List("10.0.0.1"));
    policy.SetMaxPerAddress(1);
    const auto t0 = TAcceptPolicy::TClock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Peer) + " at " + std::to_string(c.At.count()) + " ms");
        EXPECT_EQ(policy.Admit(c.Peer, t0 + c.At).LogLine, c.Line);
    }
    EXPECT_EQ(policy.RefusedNotAllowed(), 9u);
    EXPECT_EQ(policy.RefusedOverLimit(), 3u);
}

TEST(AcceptPolicy, ManyRefusedAddressesStayBoundedAndNewOnesAreStillLogged) {
    TAcceptPolicy policy;
    policy.SetAllowed(List("192.0.2.0/24"));
    const auto t0 = TAcceptPolicy::TClock::now();
    for (std::size_t i = 0; i < 3 * TAcceptPolicy::MaxLoggedPeers; ++i) {
        const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        const auto d = policy.Admit(peer, t0 + std::chrono::milliseconds(i));
        EXPECT_EQ(d.Verdict, TVerdict::NotAllowed);
        ASSERT_TRUE(d.LogLine.has_value()) << peer;
    }
}

} // namespace
} // namespace pellix
