// TPasswordGuard: what the server does about wrong set passwords. Each wrong
// password is counted per peer address; the log gets at most one line per
// peer a minute, with the number of wrong passwords since that peer's
// previous line. Several wrong passwords in a row on one connection slow its
// answers down (the socket server holds them, see TSockServer). The password
// itself is never passed here, so it can never reach the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pellix {

class TPasswordGuard {
public:
    using TClock = std::chrono::steady_clock;
    // Wrong passwords in a row on one connection from which each further
    // answer to a wrong password is held back for AnswerDelay.
    static constexpr int WrongInARowBeforeDelay = 5;
    static constexpr std::chrono::milliseconds AnswerDelay{1000};
    static constexpr std::chrono::seconds LogInterval{60};
    // Peers remembered at most; the oldest are forgotten first.
    static constexpr std::size_t MaxPeers = 1024;

    // A wrong password from peer at now: the log line to write, if one is due.
    std::optional<std::string> Wrong(const std::string& peer, TClock::time_point now);

private:
    struct TPeer {
        TClock::time_point LastLine;
        long Unlogged = 0; // wrong passwords since LastLine
    };
    std::map<std::string, TPeer> Peers;
    void Forget(TClock::time_point now);
};

} // namespace pellix
