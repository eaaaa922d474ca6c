// The web listener's parsing: routes, methods, the journal's query
// arguments, an event stream's start, the listen setting, the token.
#include "web/web_request.h"

#include <gtest/gtest.h>

#include <map>

using namespace pellix;

namespace {

TWebArgs ArgsOf(const std::map<std::string, std::string>& m) {
    return [m](const char* key) -> std::optional<std::string> {
        const auto it = m.find(key);
        if (it == m.end())
            return std::nullopt;
        return it->second;
    };
}

} // namespace

TEST(WebRequest, RoutesAreMatchedWhole) {
    const std::pair<const char*, TWebRoute> cases[] = {
        {"/", TWebRoute::Page},
        {"/api/status", TWebRoute::Status},
        {"/api/journal", TWebRoute::Journal},
        {"/api/events", TWebRoute::Events},
        {"/metrics", TWebRoute::Metrics},
        {"", TWebRoute::Unknown},
        {"/index.html", TWebRoute::Unknown},
        {"/api/status/", TWebRoute::Unknown},
        {"/api/../metrics", TWebRoute::Unknown},
        {"/../etc/passwd", TWebRoute::Unknown},
        {"/./", TWebRoute::Unknown},
        {"//", TWebRoute::Unknown},
        {"/METRICS", TWebRoute::Unknown},
        {"/api/statusx", TWebRoute::Unknown},
    };
    for (const auto& [path, route] : cases)
        EXPECT_EQ(RouteOf(path), route) << path;
}

TEST(WebRequest, OnlyGetAndHeadAreServed) {
    for (const char* m : {"GET", "HEAD"})
        EXPECT_TRUE(MethodAllowed(m)) << m;
    for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT", "get", ""})
        EXPECT_FALSE(MethodAllowed(m)) << m;
}

TEST(WebRequest, SeqsAreDecimalWithoutOverflow) {
    EXPECT_EQ(ParseSeq("0"), 0U);
    EXPECT_EQ(ParseSeq("42"), 42U);
    EXPECT_EQ(ParseSeq("18446744073709551615"), 18446744073709551615ULL);
    for (const char* bad : {"", "18446744073709551616", "99999999999999999999", "-1", "+1", " 1", "1 ", "0x10", "1e3",
                            "123456789012345678901"})
        EXPECT_FALSE(ParseSeq(bad)) << bad;
}

TEST(WebRequest, JournalArguments) {
    std::string error;
    auto q = ParseJournalArgs(ArgsOf({}), error);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Since, 0U);
    EXPECT_EQ(q->Limit, DefaultJournalLimit);
    EXPECT_FALSE(q->Ecr);
    EXPECT_FALSE(q->Type);

    q = ParseJournalArgs(ArgsOf({{"since", "17"}, {"limit", "5"}, {"ecr", "7"}, {"type", "relay"}}), error);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Since, 17U);
    EXPECT_EQ(q->Limit, 5U);
    EXPECT_EQ(q->Ecr, 7);
    EXPECT_EQ(q->Type, TJournalType::Relay);

    const std::map<std::string, std::string> bad[] = {
        {{"since", "x"}},     {{"since", "-1"}}, {{"limit", "0"}},    {{"limit", "10001"}},
        {{"limit", ""}},      {{"ecr", "0"}},    {{"ecr", "100"}},    {{"ecr", "seven"}},
        {{"type", "relays"}}, {{"type", ""}},    {{"type", "Relay"}},
    };
    for (const auto& args : bad) {
        error.clear();
        EXPECT_FALSE(ParseJournalArgs(ArgsOf(args), error)) << args.begin()->first << "=" << args.begin()->second;
        EXPECT_FALSE(error.empty());
    }
}

TEST(WebRequest, StreamStartPrefersLastEventId) {
    std::string error;
    auto s = ParseStreamStart(std::nullopt, std::nullopt, error);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Resume);
    s = ParseStreamStart(std::string("12"), std::string("3"), error);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Resume);
    EXPECT_EQ(s->Since, 12U);
    s = ParseStreamStart(std::nullopt, std::string("3"), error);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Since, 3U);
    s = ParseStreamStart(std::string("0"), std::nullopt, error);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Resume);
    EXPECT_EQ(s->Since, 0U);
    EXPECT_FALSE(ParseStreamStart(std::string("abc"), std::string("3"), error));
    EXPECT_NE(error.find("Last-Event-ID"), std::string::npos);
    EXPECT_FALSE(ParseStreamStart(std::nullopt, std::string(""), error));
}

TEST(WebRequest, ListenSetting) {
    const std::pair<const char*, std::optional<TWebListen>> cases[] = {
        {"off", TWebListen{true, "", 0}},
        {"127.0.0.1:4990", TWebListen{false, "127.0.0.1", 4990}},
        {"0.0.0.0:80", TWebListen{false, "0.0.0.0", 80}},
        {"[::1]:4990", TWebListen{false, "::1", 4990}},
        {"[::]:0", TWebListen{false, "::", 0}},
        {"127.0.0.1:65535", TWebListen{false, "127.0.0.1", 65535}},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {":4990", std::nullopt},
        {"localhost:4990", std::nullopt},
        {"::1:4990", std::nullopt},
        {"[127.0.0.1]:4990", std::nullopt},
        {"[::1:4990", std::nullopt},
        {"127.0.0.1:0004990", std::nullopt},
        {"OFF", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(ParseWebListen(text), want) << text;
        if (want) {
            EXPECT_EQ(WebListenText(*want), text);
        }
    }
}

TEST(WebRequest, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(IsLoopbackAddress(a)) << a;
    for (const char* a : {"0.0.0.0", "::", "192.168.1.10", "128.0.0.1", "::2", "::ffff:10.0.0.1", "1::1", "x"})
        EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

TEST(WebRequest, TokensAndTheirCarriers) {
    EXPECT_TRUE(TokenMatches("abc123", "abc123"));
    for (const char* given : {"abc12", "abc1234", "abd123", "", "ABC123"})
        EXPECT_FALSE(TokenMatches(given, "abc123")) << given;
    EXPECT_FALSE(TokenMatches("", ""));          // no token made: nothing matches
    EXPECT_FALSE(TokenMatches("abcabc", "abc")); // the right one repeated is no match

    EXPECT_EQ(BearerToken("Bearer abc"), "abc");
    EXPECT_EQ(BearerToken("bearer  abc "), "abc");
    EXPECT_EQ(BearerToken("Basic abc"), "");
    EXPECT_EQ(BearerToken("Bearer"), "");
    EXPECT_EQ(BearerToken("Bearer "), "");

    EXPECT_EQ(CookieValue("a=1; pellix_token=xyz; b=2", "pellix_token"), "xyz");
    EXPECT_EQ(CookieValue("pellix_token=xyz", "pellix_token"), "xyz");
    EXPECT_EQ(CookieValue("xpellix_token=1", "pellix_token"), "");
    EXPECT_EQ(CookieValue("", "pellix_token"), "");
}
