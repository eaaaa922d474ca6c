#include "service/accept_policy.h"
#include "service/system_texts.h"

#include "service/bounded_map.h"

#include <algorithm>
#include <cctype>

namespace pellix {

namespace {

std::string Trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// An IPv4 address in IPv6 form (::ffff:a.b.c.d).
bool MappedV4(const TIpAddress& a) {
    if (!a.V6)
        return false;
    for (int i = 0; i < 10; ++i)
        if (a.Bytes[i] != 0)
            return false;
    return a.Bytes[10] == 0xFF && a.Bytes[11] == 0xFF;
}

TIpAddress AsV4(const TIpAddress& mapped) {
    TIpAddress a;
    std::copy(mapped.Bytes.begin() + 12, mapped.Bytes.end(), a.Bytes.begin());
    return a;
}

// Whether the first bits of a and b are the same.
bool SamePrefix(const TIpAddress& a, const TIpAddress& b, int bits) {
    const int whole = bits / 8;
    if (!std::equal(a.Bytes.begin(), a.Bytes.begin() + whole, b.Bytes.begin()))
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a.Bytes[whole] & mask) == (b.Bytes[whole] & mask);
}

bool HostBitsClear(const TIpAddress& a, int bits) {
    for (int i = bits; i < a.Bits(); ++i)
        if (a.Bytes[i / 8] & (0x80 >> (i % 8)))
            return false;
    return true;
}

// The network of item ("ADDR" or "ADDR/BITS"); nothing, with the reason in
// error, when it is none.
std::optional<TAcceptPolicy::TNetwork> ParseNetwork(const std::string& item, std::string& error) {
    const auto slash = item.find('/');
    const std::string addressText = Trimmed(item.substr(0, slash));
    const std::string bits = slash == std::string::npos ? std::string() : Trimmed(item.substr(slash + 1));
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    if (std::any_of(addressText.begin(), addressText.end(), blank) || std::any_of(bits.begin(), bits.end(), blank)) {
        error = SystemText<TText::AllowMoreThanOneItem>(item);
        return std::nullopt;
    }
    const auto address = ParseIpAddress(addressText);
    if (!address) {
        error = SystemText<TText::AllowNotANetwork>(item);
        return std::nullopt;
    }
    TAcceptPolicy::TNetwork n{*address, address->Bits()};
    if (slash != std::string::npos) {
        const bool digits = !bits.empty() && bits.size() <= 3 &&
                            std::all_of(bits.begin(), bits.end(), [](unsigned char c) { return std::isdigit(c); });
        const int value = digits ? std::stoi(bits) : -1;
        if (value < 0 || value > address->Bits()) {
            error = SystemText<TText::AllowNoPrefixLength>(item, address->Bits());
            return std::nullopt;
        }
        n.PrefixBits = value;
    }
    if (!HostBitsClear(n.Address, n.PrefixBits)) {
        TIpAddress cleared = n.Address;
        for (int i = n.PrefixBits; i < cleared.Bits(); ++i)
            cleared.Bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
        error = SystemText<TText::AllowHostBitsSet>(item, IpAddressText(cleared), n.PrefixBits);
        return std::nullopt;
    }
    if (MappedV4(n.Address) && n.PrefixBits >= 96) {
        n.Address = AsV4(n.Address);
        n.PrefixBits -= 96;
    }
    return n;
}

std::string_view ReasonText(TAcceptPolicy::TVerdict why) {
    return why == TAcceptPolicy::TVerdict::NotAllowed ? TextOf(TText::RefusedNotAllowed)
                                                      : TextOf(TText::RefusedTooMany);
}

} // namespace

std::optional<std::vector<TAcceptPolicy::TNetwork>> TAcceptPolicy::ParseAllowList(const std::string& text,
                                                                                  std::string& error) {
    std::vector<TNetwork> out;
    const std::string whole = Trimmed(text);
    std::string lower = whole;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "any")
        return out;
    if (whole.empty()) {
        error = SystemText<TText::AllowNoNetworks>();
        return std::nullopt;
    }
    std::size_t start = 0;
    for (;;) {
        const auto comma = whole.find(',', start);
        const std::string item = Trimmed(whole.substr(start, comma == std::string::npos ? comma : comma - start));
        if (item.empty()) {
            error = SystemText<TText::AllowEmptyItem>();
            return std::nullopt;
        }
        const auto n = ParseNetwork(item, error);
        if (!n)
            return std::nullopt;
        out.push_back(*n);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

std::string TAcceptPolicy::AllowListText(const std::vector<TNetwork>& networks) {
    if (networks.empty())
        return "any";
    std::string text;
    for (const auto& n : networks)
        text += (text.empty() ? "" : ", ") + IpAddressText(n.Address) + "/" + std::to_string(n.PrefixBits);
    return text;
}

bool TAcceptPolicy::Contains(const TNetwork& network, const TIpAddress& address) {
    const TIpAddress a = MappedV4(address) ? AsV4(address) : address;
    return a.V6 == network.Address.V6 && SamePrefix(a, network.Address, network.PrefixBits);
}

void TAcceptPolicy::SetMaxPerAddress(int n) { PerAddress = std::clamp(n, 1, MostPerAddress); }

bool TAcceptPolicy::Allows(const std::string& peer) const {
    if (Allowed.empty())
        return true;
    const auto address = ParseIpAddress(peer);
    return address &&
           std::any_of(Allowed.begin(), Allowed.end(), [&](const TNetwork& n) { return Contains(n, *address); });
}

TAcceptPolicy::TDecision TAcceptPolicy::Admit(const std::string& peer, TClock::time_point now) {
    if (!Allows(peer)) {
        NotAllowedCount.fetch_add(1, std::memory_order_relaxed);
        return {TVerdict::NotAllowed, Refused(TVerdict::NotAllowed, peer, now)};
    }
    int& open = Open[peer];
    if (open >= PerAddress) {
        OverLimitCount.fetch_add(1, std::memory_order_relaxed);
        return {TVerdict::OverLimit, Refused(TVerdict::OverLimit, peer, now)};
    }
    ++open;
    return {};
}

void TAcceptPolicy::Release(const std::string& peer) {
    const auto it = Open.find(peer);
    if (it == Open.end())
        return;
    if (--it->second <= 0)
        Open.erase(it);
}

int TAcceptPolicy::OpenFrom(const std::string& peer) const {
    const auto it = Open.find(peer);
    return it == Open.end() ? 0 : it->second;
}

std::optional<std::string> TAcceptPolicy::Refused(TVerdict why, const std::string& peer, TClock::time_point now) {
    const std::string who = peer.empty() ? std::string(TextOf(TText::UnknownAddress)) : peer;
    const auto key = std::make_pair(why, who);
    auto it = Logged.find(key);
    if (it == Logged.end()) {
        // Addresses without a line in the last interval go first.
        MakeRoom(Logged, MaxLoggedPeers, now, LogInterval, [](const TLogged& l) { return l.LastLine; });
        Logged[key] = TLogged{now, 0};
        return SystemText<TText::ConnectionRefused>(who, ReasonText(why));
    }
    TLogged& l = it->second;
    ++l.Unlogged;
    if (now - l.LastLine < LogInterval)
        return std::nullopt;
    const long count = l.Unlogged;
    l = TLogged{now, 0};
    return SystemText<TText::ConnectionsRefused>(who, ReasonText(why), count);
}

} // namespace pellix
