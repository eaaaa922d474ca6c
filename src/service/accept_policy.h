// TAcceptPolicy: which connections the socket server takes. A connection is
// taken when its peer's address lies in one of the allowed networks (no
// networks: every address) and that address has fewer than MaxPerAddress
// connections open; otherwise it is refused (the server closes it at once)
// and counted. Refusals are logged at most once a minute per address and
// reason, with the number refused since the previous line about it, so that a
// flood of connections cannot flood the log.
//
// Server's thread only, but for the refusal counts, which any thread may read.
#pragma once

#include "platform/ip_address.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellix {

class TAcceptPolicy {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr int DefaultMaxPerAddress = 64;
    static constexpr int MostPerAddress = 500; // every connection the server takes
    static constexpr std::chrono::seconds LogInterval{60};
    // Addresses whose refusals are remembered for the log at most; the
    // oldest are forgotten first.
    static constexpr std::size_t MaxLoggedPeers = 1024;

    // A network: an address whose bits after the first PrefixBits are 0.
    // IPv4 addresses in IPv6 form (::ffff:a.b.c.d) are kept in IPv4 form.
    struct TNetwork {
        TIpAddress Address;
        int PrefixBits = 0;
    };

    // Reads "any" (every address) or a list of networks separated by commas,
    // each an address with an optional prefix length ("192.168.1.0/24",
    // "10.1.2.3", "fd00::/8"); blanks around the items are ignored. Nothing,
    // with the reason in error, when the text is no such list.
    static std::optional<std::vector<TNetwork>> ParseAllowList(const std::string& text, std::string& error);
    // The list as ParseAllowList reads it back: "any", or "a/n, b/m".
    static std::string AllowListText(const std::vector<TNetwork>& networks);
    static bool Contains(const TNetwork& network, const TIpAddress& address);

    // Empty: every address.
    void SetAllowed(std::vector<TNetwork> networks) { Allowed = std::move(networks); }
    const std::vector<TNetwork>& AllowedNetworks() const { return Allowed; }
    // Connections one address may have open at once, 1..MostPerAddress.
    void SetMaxPerAddress(int n);
    int MaxPerAddress() const { return PerAddress; }

    // Whether peer (an address as TTcpConnection::PeerAddress gives it) is
    // one of the allowed ones.
    bool Allows(const std::string& peer) const;

    enum class TVerdict { Accepted, NotAllowed, OverLimit };
    struct TDecision {
        TVerdict Verdict = TVerdict::Accepted;
        // The line to log about a refusal, when one is due.
        std::optional<std::string> LogLine;
    };
    // A new connection from peer at now. Accepted counts it as open until
    // Release(peer); a refusal is counted and not open.
    TDecision Admit(const std::string& peer, TClock::time_point now);
    // An accepted connection from peer has ended.
    void Release(const std::string& peer);
    // Connections from peer open now.
    int OpenFrom(const std::string& peer) const;

    // Connections refused since the start. Any thread.
    std::uint64_t RefusedNotAllowed() const { return NotAllowedCount.load(std::memory_order_relaxed); }
    std::uint64_t RefusedOverLimit() const { return OverLimitCount.load(std::memory_order_relaxed); }

private:
    struct TLogged {
        TClock::time_point LastLine;
        long Unlogged = 0; // refusals since LastLine
    };
    std::optional<std::string> Refused(TVerdict why, const std::string& peer, TClock::time_point now);

    std::vector<TNetwork> Allowed;
    int PerAddress = DefaultMaxPerAddress;
    std::map<std::string, int> Open;
    std::map<std::pair<TVerdict, std::string>, TLogged> Logged;
    std::atomic<std::uint64_t> NotAllowedCount{0};
    std::atomic<std::uint64_t> OverLimitCount{0};
};

} // namespace pellix
