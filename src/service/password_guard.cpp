#include "service/password_guard.h"

#include "service/bounded_map.h"
#include "service/system_texts.h"

#include <algorithm>

namespace pellix {

namespace {

std::string Who(const std::string& peer) { return peer.empty() ? std::string(TextOf(TText::UnknownAddress)) : peer; }

} // namespace

std::optional<TPasswordGuard::TTime> TPasswordGuard::CheckDue(const std::string& peer, TTime now) {
    auto it = Peers.find(Who(peer));
    if (it == Peers.end())
        return std::nullopt;
    TPeer& p = it->second;
    if (now - p.LastWrong >= QuietEnd)
        p.Run = 0;
    if (p.Run < AnsweredAtOnce)
        return std::nullopt;
    const TTime next = p.LastCheck + CheckInterval;
    if (now < next)
        return next;
    p.LastCheck = now;
    return std::nullopt;
}

std::optional<std::string> TPasswordGuard::Wrong(const std::string& peer, TTime now) {
    const std::string who = Who(peer);
    auto it = Peers.find(who);
    if (it == Peers.end()) {
        // Addresses whose run has ended go first.
        MakeRoom(Peers, MaxPeers, now, QuietEnd, [](const TPeer& p) { return p.LastWrong; });
        TPeer p;
        p.LastLine = p.LastWrong = p.LastCheck = now;
        p.Run = 1;
        Peers.emplace(who, p);
        return SystemText<TText::WrongPassword>(who);
    }
    TPeer& p = it->second;
    if (now - p.LastWrong >= QuietEnd)
        p.Run = 0;
    p.LastWrong = now;
    if (p.Run < AnsweredAtOnce && ++p.Run == AnsweredAtOnce)
        p.LastCheck = now; // the next check waits a whole interval from here
    ++p.Unlogged;
    if (now - p.LastLine < LogInterval)
        return std::nullopt;
    const long count = p.Unlogged;
    p.LastLine = now;
    p.Unlogged = 0;
    return SystemText<TText::WrongPasswords>(who, count);
}

} // namespace pellix
