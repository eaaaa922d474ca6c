// The pure parts of the web listener: which route a path names, what the
// journal's query arguments and an event stream's start say, the listen
// setting ("ADDR:PORT" or "off"), and the token check. Nothing here touches
// a socket, so the tests and the fuzzer call it directly.
#pragma once

#include "journal/journal.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellix {

enum class TWebRoute : std::uint8_t {
    Page,    // "/"
    Status,  // "/api/status"
    Journal, // "/api/journal"
    Events,  // "/api/events"
    Metrics, // "/metrics"
    Unknown, // anything else (404)
};

// The route of a request path, matched whole (no prefix, no trailing "/",
// no "." or ".." step: those are Unknown).
TWebRoute RouteOf(std::string_view path);
// GET and HEAD are served; every other method is answered 405.
bool MethodAllowed(std::string_view method);

// A sequence number written in decimal: 1..20 digits, nothing else, no
// overflow. Nothing otherwise.
std::optional<std::uint64_t> ParseSeq(std::string_view text);

// The arguments of a request's query (already decoded): the value of a key,
// or nothing when it is absent.
using TWebArgs = std::function<std::optional<std::string>(const char* key)>;

// The most records one /api/journal answer carries, and its default.
constexpr std::uint64_t MostJournalLimit = 10000;
constexpr std::uint64_t DefaultJournalLimit = 1000;

// /api/journal?since=SEQ&limit=N&ecr=N&type=T. Nothing with error (one
// sentence for the client) when an argument is wrong.
std::optional<TJournalQuery> ParseJournalArgs(const TWebArgs& args, std::string& error);

// Where an event stream starts: after Since when the client named a seq
// (Last-Event-ID, or ?since= when that header is absent), else live only.
struct TStreamStart {
    bool Resume = false;
    std::uint64_t Since = 0;
};
// lastEventId: the header's value when present. Nothing with error when
// what was given is no seq.
std::optional<TStreamStart> ParseStreamStart(const std::optional<std::string>& lastEventId,
                                             const std::optional<std::string>& since, std::string& error);

// The listen setting: "off", or an address and a port ("127.0.0.1:4990",
// "[::1]:4990"; port 0: any free one).
struct TWebListen {
    bool Off = false;
    std::string Address; // as the listener takes it (IPv6 without brackets)
    std::uint16_t Port = 0;
    bool operator==(const TWebListen&) const = default;
};
constexpr const char* DefaultWebListen = "127.0.0.1:4990";
std::optional<TWebListen> ParseWebListen(std::string_view text);
// "127.0.0.1:4990", "[::1]:4990" or "off".
std::string WebListenText(const TWebListen& listen);
// Whether address is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z).
bool IsLoopbackAddress(const std::string& address);

// Compares a given token with the right one in a time that does not depend on
// where they differ (only on the given one's length).
bool TokenMatches(std::string_view given, std::string_view right);
// The token of an "Authorization: Bearer TOKEN" header; empty when it is none.
std::string BearerToken(std::string_view authorization);
// The value of cookie name in a Cookie header; empty when it is absent.
std::string CookieValue(std::string_view cookieHeader, std::string_view name);

} // namespace pellix
