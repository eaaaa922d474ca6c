#include "platform/ip_address.h"

#include <arpa/inet.h>

namespace pellix {

std::optional<TIpAddress> ParseIpAddress(const std::string& text) {
    TIpAddress a;
    if (text.find(':') == std::string::npos) {
        if (::inet_pton(AF_INET, text.c_str(), a.Bytes.data()) != 1)
            return std::nullopt;
        return a;
    }
    a.V6 = true;
    if (::inet_pton(AF_INET6, text.c_str(), a.Bytes.data()) != 1)
        return std::nullopt;
    return a;
}

std::string IpAddressText(const TIpAddress& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(a.V6 ? AF_INET6 : AF_INET, a.Bytes.data(), text, sizeof text))
        return {};
    return text;
}

} // namespace pellix
