// IP addresses in their text forms, as the system reads them: IPv4 in dotted
// form ("192.0.2.7") and IPv6 in any of its forms ("2001:db8::1",
// "::ffff:192.0.2.7"). One implementation per platform
// (posix/ip_address.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pellix {

struct TIpAddress {
    bool V6 = false;
    // The address in network order: the first 4 bytes for IPv4, all 16 for IPv6.
    std::array<std::uint8_t, 16> Bytes{};
    int Bits() const { return V6 ? 128 : 32; }
};

// The address that text spells, or nothing when it spells none (names are
// never looked up).
std::optional<TIpAddress> ParseIpAddress(const std::string& text);
// The usual text of a: dotted for IPv4, the shortest form for IPv6.
std::string IpAddressText(const TIpAddress& a);

} // namespace pellix
