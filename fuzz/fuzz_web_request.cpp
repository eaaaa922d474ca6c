// Fuzzes the web listener's parsing of what a client sends: the route of a
// path, the journal's query arguments, an event stream's start (Last-Event-ID
// or ?since=), the token carriers, and the listen setting. Checks what must
// hold for any input: a route is only ever one of the five exact paths, an
// accepted argument is in its range, a seq read back prints as the text it
// came from, a listen setting that parses prints back to what parses the same.
#include "fuzz_support.h"

#include "web/web_request.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

using namespace pellix;
using pellix::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TInput in(data, size);
    const std::string path = in.Bytes(in.Byte());
    const TWebRoute route = RouteOf(path);
    if (route != TWebRoute::Unknown)
        Check(path == "/" || path == "/api/status" || path == "/api/journal" || path == "/api/events" ||
                  path == "/metrics",
              "a route matched a path that is none of the five");

    std::map<std::string, std::string> args;
    for (const char* key : {"since", "limit", "ecr", "type"})
        if (in.Byte() & 1U)
            args[key] = in.Bytes(in.Byte() % 32);
    std::string error;
    const auto q = ParseJournalArgs(
        [&](const char* key) -> std::optional<std::string> {
            const auto it = args.find(key);
            if (it == args.end())
                return std::nullopt;
            return it->second;
        },
        error);
    if (q) {
        Check(q->Limit >= 1 && q->Limit <= MostJournalLimit, "a limit out of range was taken");
        Check(!q->Ecr || (*q->Ecr >= 1 && *q->Ecr <= 99), "an ECR number out of range was taken");
        if (args.count("since"))
            Check(std::to_string(q->Since) == args["since"] || args["since"].front() == '0',
                  "since read back differently");
    } else {
        Check(!error.empty(), "a refusal without a reason");
    }

    std::optional<std::string> lastEventId;
    if (in.Byte() & 1U)
        lastEventId = in.Bytes(in.Byte() % 32);
    error.clear();
    const auto start =
        ParseStreamStart(lastEventId, args.count("since") ? std::optional(args["since"]) : std::nullopt, error);
    if (!start)
        Check(!error.empty(), "a stream start refused without a reason");
    else if (lastEventId)
        Check(start->Resume && ParseSeq(*lastEventId) == start->Since, "Last-Event-ID not taken as given");

    const std::string header = in.Bytes(in.Byte());
    const std::string token = BearerToken(header);
    Check(token.find(' ') == std::string::npos || token.find_first_not_of(' ') != std::string::npos,
          "a token of spaces");
    Check(TokenMatches(token, token) == !token.empty(), "a token does not match itself");
    (void)CookieValue(header, "pellix_token");

    const std::string listenText = in.Bytes(in.Byte() % 64);
    if (const auto listen = ParseWebListen(listenText)) {
        const auto again = ParseWebListen(WebListenText(*listen));
        Check(again && *again == *listen, "a listen setting does not read back");
    }
    return 0;
}
