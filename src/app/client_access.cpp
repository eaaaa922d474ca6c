#include "app/client_access.h"

#include "base/settings_rules.h"
#include "platform/ip_address.h"

#include <cctype>

namespace pellix {

namespace {

std::optional<int> StrictInt(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int n = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string Trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") + 1 - b);
}

} // namespace

std::optional<int> MaxPerAddressOf(const std::string& text) {
    const auto n = StrictInt(Trimmed(text));
    if (!n || *n < 1 || *n > TAcceptPolicy::MostPerAddress)
        return std::nullopt;
    return n;
}

bool ReadClientAccess(const TOptionsFile& options, TAcceptPolicy& policy, std::string& error) {
    std::vector<TAcceptPolicy::TNetwork> allowed;
    if (const auto text = options.ReadString(AllowedClientsKey); text && !Trimmed(*text).empty()) {
        std::string why;
        const auto list = TAcceptPolicy::ParseAllowList(*text, why);
        if (!list) {
            error = std::string("'") + *text + "' (" + AllowedClientsKey + " in " + options.FileName() +
                    ") is no list of allowed clients: " + why + "; set one with: pellix config allow CIDR[,CIDR...]";
            return false;
        }
        allowed = *list;
    }
    int perAddress = TAcceptPolicy::DefaultMaxPerAddress;
    if (const auto text = options.ReadString(MaxPerAddressKey); text && !Trimmed(*text).empty()) {
        const auto n = MaxPerAddressOf(*text);
        if (!n) {
            error = std::string("'") + *text + "' (" + MaxPerAddressKey + " in " + options.FileName() +
                    ") is not a number 1.." + std::to_string(TAcceptPolicy::MostPerAddress) +
                    "; set one with: pellix config max-per-address N";
            return false;
        }
        perAddress = *n;
    }
    policy.SetAllowed(std::move(allowed));
    policy.SetMaxPerAddress(perAddress);
    return true;
}

bool ListensBeyondLoopback(const std::string& address) {
    if (address.empty())
        return true;
    const auto a = ParseIpAddress(address);
    if (!a)
        return true;
    if (!a->V6)
        return a->Bytes[0] != 127;
    const auto& b = a->Bytes;
    bool zeroTo10 = true;
    for (int i = 0; i < 10; ++i)
        zeroTo10 = zeroTo10 && b[i] == 0;
    if (zeroTo10 && b[10] == 0xFF && b[11] == 0xFF)
        return b[12] != 127; // an IPv4 address in IPv6 form
    const bool loopback6 = zeroTo10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    return !loopback6;
}

std::optional<std::string> ExposureWarning(const std::string& address, std::uint16_t port,
                                           const std::array<std::string, 15>& setPasswords, const std::string& allowed,
                                           const std::string& dataDir) {
    if (!ListensBeyondLoopback(address))
        return std::nullopt;
    std::string open;
    int count = 0;
    for (int s = 1; s <= SetCount; s += 2)
        if (setPasswords[static_cast<std::size_t>(s)].empty()) {
            open += (open.empty() ? "" : ", ") + std::to_string(s);
            ++count;
        }
    if (count == 0)
        return std::nullopt;
    std::string where;
    if (address.empty() || address == "0.0.0.0")
        where = "every IPv4 address";
    else if (address == "::")
        where = "every IPv6 and IPv4 address";
    else
        where = address;
    const std::string config = "pellix --data-dir " + dataDir + " config ";
    std::string text = "Warning: clients are served on " + where + ", TCP port " + std::to_string(port) +
                       (count == 1 ? ", and working set " : ", and working sets ") + open +
                       (count == 1 ? " has" : " have") + " no password: any client that reaches this port can take " +
                       (count == 1 ? "it" : "them") + " and send commands to the ECRs";
    text +=
        allowed == "any" ? std::string(" (every client address is allowed)") : " (allowed clients: " + allowed + ")";
    text += ". Stop Pellix and set a password with \"" + config + "set-password N\"";
    if (allowed == "any")
        text += ", or limit the clients to the shop's network with \"" + config + "allow CIDR[,CIDR...]\"";
    return text + ".";
}

} // namespace pellix
