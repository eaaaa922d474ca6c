#include "web/web_request.h"

#include "platform/ip_address.h"

#include <limits>

namespace pellix {

TWebRoute RouteOf(std::string_view path) {
    if (path == "/")
        return TWebRoute::Page;
    if (path == "/api/status")
        return TWebRoute::Status;
    if (path == "/api/journal")
        return TWebRoute::Journal;
    if (path == "/api/events")
        return TWebRoute::Events;
    if (path == "/metrics")
        return TWebRoute::Metrics;
    return TWebRoute::Unknown;
}

bool MethodAllowed(std::string_view method) { return method == "GET" || method == "HEAD"; }

std::optional<std::uint64_t> ParseSeq(std::string_view text) {
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t n = 0;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (most - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<TJournalQuery> ParseJournalArgs(const TWebArgs& args, std::string& error) {
    TJournalQuery q;
    q.Limit = DefaultJournalLimit;
    if (const auto since = args("since")) {
        const auto n = ParseSeq(*since);
        if (!n) {
            error = "since must be a sequence number (0 or more)";
            return std::nullopt;
        }
        q.Since = *n;
    }
    if (const auto limit = args("limit")) {
        const auto n = ParseSeq(*limit);
        if (!n || *n < 1 || *n > MostJournalLimit) {
            error = "limit must be 1.." + std::to_string(MostJournalLimit);
            return std::nullopt;
        }
        q.Limit = *n;
    }
    if (const auto ecr = args("ecr")) {
        const auto n = ParseSeq(*ecr);
        if (!n || *n < 1 || *n > 99) {
            error = "ecr must be an ECR number 1..99";
            return std::nullopt;
        }
        q.Ecr = static_cast<int>(*n);
    }
    if (const auto type = args("type")) {
        const auto t = JournalTypeFromName(*type);
        if (!t) {
            error = "type must be relay, answer, reply or line";
            return std::nullopt;
        }
        q.Type = *t;
    }
    return q;
}

std::optional<TStreamStart> ParseStreamStart(const std::optional<std::string>& lastEventId,
                                             const std::optional<std::string>& since, std::string& error) {
    const std::optional<std::string>& given = lastEventId ? lastEventId : since;
    if (!given)
        return TStreamStart{};
    const auto n = ParseSeq(*given);
    if (!n) {
        error = lastEventId ? "Last-Event-ID must be a sequence number" : "since must be a sequence number";
        return std::nullopt;
    }
    return TStreamStart{true, *n};
}

std::optional<TWebListen> ParseWebListen(std::string_view text) {
    if (text == "off")
        return TWebListen{true, {}, 0};
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const auto port = ParseSeq(text.substr(colon + 1));
    if (!port || *port > 65535 || text.size() - colon - 1 > 5)
        return std::nullopt;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
        const auto a = ParseIpAddress(std::string(host));
        if (!a || !a->V6)
            return std::nullopt;
    } else {
        const auto a = ParseIpAddress(std::string(host));
        if (!a || a->V6)
            return std::nullopt;
    }
    return TWebListen{false, std::string(host), static_cast<std::uint16_t>(*port)};
}

std::string WebListenText(const TWebListen& listen) {
    if (listen.Off)
        return "off";
    const bool v6 = listen.Address.find(':') != std::string::npos;
    return (v6 ? "[" + listen.Address + "]" : listen.Address) + ":" + std::to_string(listen.Port);
}

bool IsLoopbackAddress(const std::string& address) {
    const auto a = ParseIpAddress(address);
    if (!a)
        return false;
    const auto& b = a->Bytes;
    if (!a->V6)
        return b[0] == 127;
    bool zeros10 = true;
    for (int i = 0; i < 10; ++i)
        zeros10 = zeros10 && b[i] == 0;
    if (zeros10 && b[10] == 0xff && b[11] == 0xff)
        return b[12] == 127; // an IPv4 address in IPv6 form
    bool zeros15 = zeros10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
    return zeros15 && b[15] == 1;
}

bool TokenMatches(std::string_view given, std::string_view right) {
    if (right.empty())
        return false;
    // Every byte of the given token is compared (with the right one's
    // bytes repeated), so the time says nothing about where they differ.
    unsigned diff = given.size() == right.size() ? 0U : 1U;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned>(static_cast<unsigned char>(given[i]) ^
                                      static_cast<unsigned char>(right[i % right.size()]));
    return diff == 0;
}

std::string BearerToken(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.size() <= scheme.size())
        return {};
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char a = authorization[i];
        const char s = scheme[i];
        if ((a | 0x20) != (s | 0x20))
            return {};
    }
    std::string_view token = authorization.substr(scheme.size());
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ')
        token.remove_suffix(1);
    return std::string(token);
}

std::string CookieValue(std::string_view cookieHeader, std::string_view name) {
    std::size_t pos = 0;
    while (pos < cookieHeader.size()) {
        std::size_t end = cookieHeader.find(';', pos);
        if (end == std::string_view::npos)
            end = cookieHeader.size();
        std::string_view pair = cookieHeader.substr(pos, end - pos);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        pos = end + 1;
    }
    return {};
}

} // namespace pellix
