// TPasswordGuard: what the server does about wrong set passwords, per peer
// address, across all the connections of that address.
// - Pace: the first AnsweredAtOnce wrong passwords of an address are checked
//   (and so answered) at once; from then on, the passwords of that address
//   (right or wrong alike, so that the time of an answer tells nothing) are
//   checked at most one per CheckInterval. The run ends once the address has
//   given no wrong password for QuietEnd; a right password does not end it
//   (a set without a password would otherwise reset it at will). The socket
//   server asks CheckDue before a check and keeps the request (unread, not
//   dropped) until the time it names.
// - Log: each wrong password is counted; the log gets at most one line per
//   address a minute, with the number of wrong passwords since that
//   address's previous line.
// Every call takes the time as an argument, so the policy runs on any clock.
// The password itself is never passed here, so it can never reach the log.
// At most MaxPeers addresses are remembered.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace pellix {

class TPasswordGuard {
public:
    using TClock = std::chrono::steady_clock;
    using TTime = TClock::time_point;
    // Wrong passwords of an address checked without waiting.
    static constexpr int AnsweredAtOnce = 5;
    // After those, at most one check of that address per interval.
    static constexpr std::chrono::milliseconds CheckInterval{1000};
    // An address's run of wrong passwords ends after this long without one.
    static constexpr std::chrono::seconds QuietEnd{60};
    static constexpr std::chrono::seconds LogInterval{60};
    // Addresses remembered at most; those whose run ended are forgotten
    // first, then the one quiet for longest.
    static constexpr std::size_t MaxPeers = 1024;

    // A password from peer is to be checked at now: nullopt when it may be
    // checked now (the check is then counted against the pace); otherwise the
    // time from which to ask again.
    std::optional<TTime> CheckDue(const std::string& peer, TTime now);
    // A password from peer was wrong at now: the log line to write, if one is due.
    std::optional<std::string> Wrong(const std::string& peer, TTime now);
    // Addresses remembered now.
    std::size_t PeerCount() const { return Peers.size(); }

private:
    struct TPeer {
        TTime LastLine;
        long Unlogged = 0; // wrong passwords since LastLine
        int Run = 0;       // wrong passwords since the last quiet spell (counted up to AnsweredAtOnce)
        TTime LastWrong;
        TTime LastCheck; // the last check allowed once the run was long enough
    };
    std::map<std::string, TPeer> Peers;
};

} // namespace pellix
