// The client library: framing of the server's messages, the decoder's lines,
// script parsing, and sessions against a raw socket and the real server.
#include "client/client_script.h"
#include "client/msg_decoder.h"
#include "client/pellix_client.h"
#include "support/e2e_process.h"
#include "support/service_tcp.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace pellix::client {
namespace {

using namespace std::chrono_literals;

std::string Wire(const std::string& msg) { return std::string(1, static_cast<char>(msg.size())) + msg; }
std::string Msg(int set, int op, int ecr, int res, const std::string& payload, int spare = 0) {
    return BuildClientMsg(static_cast<std::uint8_t>(set), static_cast<std::uint8_t>(op),
                          static_cast<std::uint8_t>(spare), static_cast<std::uint8_t>(ecr),
                          static_cast<std::uint8_t>(res), payload);
}

// ---- framing ---------------------------------------------------------------

TEST(MsgFramer, EveryCutOfTheStreamGivesTheSameMessages) {
    const std::vector<std::string> msgs = {Msg(3, 1, 7, 0, ""), "", Msg(1, 0x81, 7, 0, std::string(250, 'q')), "x"};
    std::string stream;
    for (const auto& m : msgs)
        stream += Wire(m);
    // Two cuts anywhere: three pieces.
    for (std::size_t a = 0; a <= stream.size(); ++a)
        for (std::size_t b = a; b <= stream.size(); b += 7) {
            TMsgFramer f;
            f.Feed(stream.substr(0, a));
            f.Feed(stream.substr(a, b - a));
            f.Feed(stream.substr(b));
            std::vector<std::string> got;
            std::string m;
            while (f.Next(m))
                got.push_back(m);
            ASSERT_EQ(got, msgs) << "cuts at " << a << " and " << b;
            ASSERT_EQ(f.PendingBytes(), 0u);
        }
}

TEST(MsgFramer, UnfinishedMessageWaitsForItsEnd) {
    TMsgFramer f;
    f.Feed(std::string("\x05\x01\x02", 3));
    std::string m;
    EXPECT_FALSE(f.Next(m));
    EXPECT_EQ(f.PendingBytes(), 3u);
    f.Feed(std::string("\x00\x07\x00\x00", 4)); // its last 3 bytes and a zero-length message
    ASSERT_TRUE(f.Next(m));
    EXPECT_EQ(m, std::string("\x01\x02\x00\x07\x00", 5));
    ASSERT_TRUE(f.Next(m));
    EXPECT_EQ(m, "");
    EXPECT_FALSE(f.Next(m));
}

// ---- decoder ---------------------------------------------------------------

TEST(MsgDecoder, RequestNamesFollowTheHandlerTable) {
    struct TCase {
        int Set, Op;
        const char* Name;
    };
    const TCase cases[] = {
        {1, 1, "take"},
        {1, 2, "release"},
        {1, 3, "reset"},
        {1, 4, "reply"},
        {1, 5, "decline"},
        {1, 6, ""},
        {1, 7, "query"},
        {1, 8, "reply amount"},
        {2, 1, "watch"},
        {2, 2, "unwatch"},
        {2, 3, ""},
        {3, 4, "store fiscal 4"},
        {3, 6, "store fiscal 6"},
        {3, 8, ""},
        {5, 4, "store R"},
        {5, 5, "store P"},
        {5, 6, "store W"},
        {5, 8, "store T"},
        {5, 9, "store I"},
        {5, 10, "store C"},
        {5, 11, "store Y"},
        {5, 12, ""},
        {7, 1, "take"},
        {7, 3, ""},
        {7, 7, ""},
        {9, 8, "reply amount"},
        {9, 9, "decline"},
        {11, 8, ""},
        {11, 5, "decline"},
        {13, 12, "store fiscal 12"},
        {13, 3, "reset"},
        {14, 2, "unwatch"},
        {0, 1, ""},
        {15, 1, ""},
        {1, 0, ""},
        {1, 13, ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(RequestName(static_cast<std::uint8_t>(c.Set), static_cast<std::uint8_t>(c.Op)), c.Name)
            << "set " << c.Set << " op " << c.Op;
}

TEST(MsgDecoder, DescribesAnswersAndRelays) {
    struct TCase {
        std::string Msg;
        const char* Line;
    };
    const TCase cases[] = {
        {Msg(3, 1, 7, 0, ""), R"(set 3, op 1 (take), ecr 7, result 0 (done), payload "")"},
        {Msg(3, 1, 7, 2, ""), R"(set 3, op 1 (take), ecr 7, result 2 (set busy), payload "")"},
        {Msg(5, 4, 12, 13, "E12;"), R"(set 5, op 4 (store R), ecr 12, result 13 (ECR error reply), payload "E12;")"},
        {Msg(3, 160, 7, 0, "abc;42;4;3;57;"),
         R"(set 3, op 0xA0 (delivered), ecr 7, result 0 (done), payload "abc;42;4;3;57;")"},
        {Msg(3, 0, 7, 10, "abc;"), R"(set 3, op 0 (line failure), ecr 7, result 10 (line time-out), payload "abc;")"},
        {Msg(1, 0x81, 7, 0, "42;3;x;1;5;"),
         R"(set 1, op 0x81 (relay 0x81 question, kind 1), ecr 7, result 0 (done), payload "42;3;x;1;5;" (serial 42, seq 3, field 3 "x", line 1, doc 5))"},
        {Msg(1, 0x80, 7, 0, "42;3;"),
         R"(set 1, op 0x80 (relay 0x80, kind 0), ecr 7, result 0 (done), payload "42;3;")"},
        {Msg(11, 0x80, 7, 0, ""),
         R"(set 11, op 0x80 (relay 0x80 question, kind 4), ecr 7, result 0 (done), payload "")"},
        {Msg(0, 0, 0, 19, "", 9),
         R"(set 0, op 0 (unsupported), ecr 0, spare 9, result 19 (bad set number), payload "")"},
        {Msg(2, 3, 7, 14, ""), R"(set 2, op 3 (unsupported), ecr 7, result 14 (operation not supported), payload "")"},
        {Msg(3, 7, 7, 101, ""), R"(set 3, op 7 (query), ecr 7, result 101 (stored, waiting), payload "")"},
        {Msg(1, 4, 7, 0, std::string("a\\b\x01\xE4;", 6)),
         R"(set 1, op 4 (reply), ecr 7, result 0 (done), payload "a\\b\x01\xE4;")"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(DescribeMsg(ParseClientMsg(c.Msg)), c.Line);
}

// Relays: the ECR's kind by set and code, and the payload's fields by name;
// the server's edits (amount, sub-kind of a document end) named where it made
// them, the appended line and document numbers last.
TEST(MsgDecoder, RelaysNameTheirKindAndFields) {
    struct TCase {
        std::uint8_t Set, Op;
        std::string Payload, Kind, Fields;
    };
    const TCase cases[] = {
        {1, 0x80, "100003;0;1;1;", "0", "serial 100003, seq 0, line 1, doc 1"},
        {1, 0x86, "5;2;0;A;12.50;3;9;", "2",
         R"(serial 5, seq 2, field 3 "0", field 4 "A", amount 12.50, line 3, doc 9)"},
        {1, 0x8B, "5;3;1;R;P5;P6;2;9;", "3",
         R"(serial 5, seq 3, sub-kind 1, field 4 "R", field 5 "P5", field 6 "P6", line 2, doc 9)"},
        {1, 0x8E, "5;4;R;1;10;", "3/5", R"(serial 5, seq 4, field 3 "R", line 1, doc 10)"},
        {9, 0x83, "5;5;x;0;1250;4;10;", "E",
         R"(serial 5, seq 5, field 3 "x", field 4 "0", amount 1250, line 4, doc 10)"},
        {11, 0x80, "5;6;q;5;10;", "4", R"(serial 5, seq 6, field 3 "q", line 5, doc 10)"},
        {1, 0x90, "5;7;0;0;6;10;", "C", R"(serial 5, seq 7, field 3 "0", field 4 "0", line 6, doc 10)"},
        {1, 0x83, "5;8;1;1;", "", "serial 5, seq 8, line 1, doc 1"}, // no kind relays with 0x83 on set 1
        {1, 0x80, "5;8;1;", "0", ""},                                // too few fields to name
        {1, 0x80, "5;8;\x01;1;\xE4;", "0", R"(serial 5, seq 8, field 3 "\x01", line 1, doc \xE4)"},
    };
    for (const TCase& c : cases) {
        std::string payload, error;
        ASSERT_TRUE(UnescapeText(c.Payload, payload, error)) << error;
        const TClientMsg m = ParseClientMsg(Msg(c.Set, c.Op, 7, 0, payload));
        EXPECT_EQ(RelayKind(c.Set, c.Op), c.Kind) << c.Payload;
        EXPECT_EQ(RelayFields(m), c.Fields) << c.Payload;
        const std::string line = DescribeMsg(m);
        if (c.Fields.empty())
            EXPECT_EQ(line.find(" (serial"), std::string::npos) << line;
        else
            EXPECT_NE(line.find("(" + c.Fields + ")"), std::string::npos) << line;
    }
}

TEST(MsgDecoder, RequestsAndRawForms) {
    EXPECT_EQ(DescribeMsg(ParseClientMsg(Msg(3, 1, 7, 0, "pw")), false), R"(set 3, op 1 (take), ecr 7, payload "pw")");
    EXPECT_EQ(FormatSent(Msg(1, 4, 7, 0, "", 3), true), "> 05 01 04 03 07 00");
    TReceivedMsg r;
    r.Raw = Msg(3, 2, 7, 4, "");
    static_cast<TClientMsg&>(r) = ParseClientMsg(r.Raw);
    EXPECT_EQ(FormatReceived(r, true), "< 05 03 02 00 07 04");
    EXPECT_EQ(FormatReceived(r, false), R"(< set 3, op 2 (release), ecr 7, result 4 (set not held), payload "")");
}

TEST(MsgDecoder, EscapesRoundTripAndBadEscapesAreRefused) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    std::string back, error;
    ASSERT_TRUE(UnescapeText(EscapeText(all), back, error)) << error;
    EXPECT_EQ(back, all);
    EXPECT_TRUE(UnescapeText("a;\\x41\\\\;", back, error));
    EXPECT_EQ(back, "a;A\\;");
    for (const char* bad : {"\\", "\\x4", "\\xZZ", "\\n", "ab\\"})
        EXPECT_FALSE(UnescapeText(bad, back, error)) << bad;
}

// ---- script parsing --------------------------------------------------------

TEST(ClientScript, DurationsAndBytes) {
    const std::pair<const char*, long> durations[] = {{"7s", 7000}, {"1.5s", 1500}, {"500ms", 500},
                                                      {"2", 2000},  {"0.25", 250},  {"0ms", 0}};
    for (const auto& [text, ms] : durations) {
        std::chrono::milliseconds d{};
        ASSERT_TRUE(ParseDuration(text, d)) << text;
        EXPECT_EQ(d.count(), ms) << text;
    }
    for (const char* bad : {"", "s", "-1s", "7 s", "7m", "1.5.2s", "ms"}) {
        std::chrono::milliseconds d{};
        EXPECT_FALSE(ParseDuration(bad, d)) << bad;
    }
    std::uint8_t b = 0;
    EXPECT_TRUE(ParseByte("255", b));
    EXPECT_EQ(b, 255);
    EXPECT_TRUE(ParseByte("0xA0", b));
    EXPECT_EQ(b, 160);
    for (const char* bad : {"256", "-1", "", "0x", "1a", "0x100"})
        EXPECT_FALSE(ParseByte(bad, b)) << bad;
}

// A parsed command as one comparable text: the kind and the fields it uses.
std::string DescribeCmd(const std::optional<TScriptCmd>& c) {
    if (!c)
        return "(none)";
    const std::string duration = c->Duration ? std::to_string(c->Duration->count()) + "ms" : "none";
    switch (c->Kind) {
    case TCmdKind::Send:
        return "send set=" + std::to_string(c->SetNo) + " op=" + std::to_string(c->OpCode) +
               " ecr=" + std::to_string(c->EcrNo) + " spare=" + std::to_string(c->Spare) + " payload=\"" + c->Payload +
               "\"";
    case TCmdKind::Wait:
        return "wait count=" + std::to_string(c->Count) + " duration=" + duration;
    case TCmdKind::Expect:
        return "expect field=" + c->Field + " value=" + std::to_string(c->Value) + " text=\"" + c->Text + "\"";
    case TCmdKind::Sleep:
        return "sleep duration=" + duration;
    case TCmdKind::Listen:
        return "listen duration=" + duration;
    }
    return "?";
}

TEST(ClientScript, ParsesEachCommand) {
    const struct {
        const char* Line;
        const char* Parsed;
    } cases[] = {
        {"send 3 1 7 secret", R"(send set=3 op=1 ecr=7 spare=0 payload="secret")"},
        // The payload is the rest of the line, a # included, escapes decoded.
        {"  send --spare 9 3 4 7   1;Bread #1;\\x31.00;  \r",
         R"(send set=3 op=4 ecr=7 spare=9 payload="1;Bread #1;1.00;")"},
        {"send 3 2 7", R"(send set=3 op=2 ecr=7 spare=0 payload="")"},
        {"wait 2 7s   # the answer and the final result", "wait count=2 duration=7000ms"},
        {"wait 1", "wait count=1 duration=none"},
        {"expect result 0", R"(expect field=result value=0 text="")"},
        {"expect op 0xA0", R"(expect field=op value=160 text="")"},
        {"expect payload abc;42;4; ", R"(expect field=payload value=0 text="abc;42;4;")"},
        {"sleep 500ms", "sleep duration=500ms"},
        {"listen", "listen duration=none"},
        {"   # a comment", "(none)"},
        {"", "(none)"},
    };
    for (const auto& c : cases) {
        std::optional<TScriptCmd> cmd;
        std::string error;
        EXPECT_TRUE(ParseScriptLine(c.Line, cmd, error)) << c.Line << ": " << error;
        EXPECT_EQ(DescribeCmd(cmd), c.Parsed) << c.Line;
    }
}

TEST(ClientScript, RefusesBadLines) {
    for (const char* bad : {"send 3 1", "send 3 1 256", "send x 1 7", "send --spare 3 1 7", "send 3 1 7 a\\q", "wait",
                            "wait 0", "wait 2 soon", "wait 2 7s extra", "sleep", "sleep 1h", "listen forever",
                            "expect result", "expect colour 3", "expect result 300", "take 3 7", "Send 3 1 7"}) {
        std::optional<TScriptCmd> c;
        std::string error;
        EXPECT_FALSE(ParseScriptLine(bad, c, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(ClientScript, ScriptErrorsNameTheLine) {
    std::istringstream in("# take and release\nsend 3 1 7 pw\nwait 1\n\nwiat 1\n");
    std::vector<TScriptCmd> cmds;
    std::string error;
    EXPECT_FALSE(ParseScript(in, cmds, error));
    EXPECT_EQ(error.rfind("line 5: ", 0), 0u) << error;

    std::istringstream ok("# take and release\nsend 3 1 7 pw\nwait 1\n\nsend 3 2 7\nwait 1 2s\n");
    cmds.clear();
    ASSERT_TRUE(ParseScript(ok, cmds, error)) << error;
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].Line, 2);
    EXPECT_EQ(cmds[3].Line, 6);
}

// ---- sessions --------------------------------------------------------------

// A one-connection server on a raw socket that writes the given pieces with a pause between them.
class TRawServer {
public:
    explicit TRawServer(std::vector<std::string> pieces) {
        Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(Listen, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        ::listen(Listen, 4);
        Worker = std::thread([this, pieces] {
            const int fd = ::accept(Listen, nullptr, nullptr);
            if (fd < 0)
                return;
            for (const std::string& p : pieces) {
                test::WriteAll(fd, p);
                std::this_thread::sleep_for(30ms);
            }
            ::close(fd);
        });
    }
    ~TRawServer() {
        Worker.join();
        ::close(Listen);
    }
    std::uint16_t Port = 0;

private:
    int Listen = -1;
    std::thread Worker;
};

TEST(PellixClient, AnswersCutIntoPiecesArriveWholeAndTheCloseIsSeen) {
    const std::string a = Wire(Msg(3, 1, 7, 0, "")), b = Wire(Msg(3, 160, 7, 0, "abc;42;4;3;57;"));
    const std::string stream = a + b;
    TRawServer server({stream.substr(0, 1), stream.substr(1, 4), stream.substr(5, 7), stream.substr(12)});
    TPellixClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port, 5s)) << client.Error();
    const auto got = client.WaitFor(2, 10s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].SetNo, 3);
    EXPECT_EQ(got[0].OpCode, 1);
    EXPECT_EQ(got[1].OpCode, 160);
    EXPECT_EQ(got[1].Payload, "abc;42;4;3;57;");
    EXPECT_EQ(got[1].Raw, Msg(3, 160, 7, 0, "abc;42;4;3;57;"));
    // Nothing more comes: the wait ends with the server's close, not the time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.WaitFor(1, 10s).empty());
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(PellixClient, WaitForAPredicateSkipsEarlierMessages) {
    const std::string stream = Wire(Msg(1, 0x80, 7, 0, "n;")) + Wire(Msg(3, 160, 7, 0, "")) + Wire(Msg(3, 4, 7, 0, ""));
    TRawServer server({stream});
    TPellixClient client;
    ASSERT_TRUE(client.Connect("localhost", server.Port, 5s)) << client.Error();
    std::vector<TReceivedMsg> skipped;
    const auto m = client.WaitFor([](const TClientMsg& x) { return x.OpCode == 4; }, 10s, &skipped);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->SetNo, 3);
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].OpCode, 0x80);
    EXPECT_EQ(skipped[1].OpCode, 160);
}

TEST(PellixClient, ConnectFailureIsReported) {
    TRawServer server({});
    const std::uint16_t unused = [] {
        // A port that nobody listens on: bound but not listening.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }();
    TPellixClient client;
    EXPECT_FALSE(client.Connect("127.0.0.1", unused, 5s));
    EXPECT_NE(client.Error().find("refused"), std::string::npos) << client.Error();
    EXPECT_FALSE(client.Send(1, 1, 7, ""));
    // Let the raw server's accept finish.
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port, 5s));
}

// The real socket server in its own thread, answering like a tiny dispatcher:
// take (op 1) gets result 0, anything else result 14; payload "relay" makes it
// also send a relay first.
test::TServerThread::TReply TinyServer() {
    return [](std::uint16_t, const std::string& data) {
        const TClientMsg m = ParseClientMsg(data);
        std::vector<std::string> out;
        if (m.Payload == "relay")
            out.push_back(BuildClientMsg(1, 0x81, 0, m.EcrNo, 0, "42;3;x;"));
        out.push_back(BuildClientMsg(m.SetNo, m.OpCode, 0, m.EcrNo, m.OpCode == 1 ? 0 : 14, ""));
        return out;
    };
}

std::vector<TScriptCmd> Script(const std::string& text) {
    std::istringstream in(text);
    std::vector<TScriptCmd> cmds;
    std::string error;
    EXPECT_TRUE(ParseScript(in, cmds, error)) << error;
    return cmds;
}

TEST(ClientSession, ScriptRunsOverOneConnectionAndPrintsEveryMessage) {
    test::TServerThread server(TinyServer());
    ASSERT_TRUE(server.StartServer());
    TPellixClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5s));
    std::ostringstream out, err;
    const int rc = RunScript(Script("send 3 1 7 pw\n"
                                    "wait 1\n"
                                    "expect result 0\n"
                                    "send 1 1 7 relay\n"
                                    "wait 2 5s\n"
                                    "expect op 1\n"
                                    "send --spare 4 3 3 7\n"
                                    "wait 1\n"
                                    "expect result 14\n"),
                             client, out, err, {});
    EXPECT_EQ(rc, 0) << err.str();
    EXPECT_EQ(out.str(), R"(> set 3, op 1 (take), ecr 7, payload "pw"
< set 3, op 1 (take), ecr 7, result 0 (done), payload ""
> set 1, op 1 (take), ecr 7, payload "relay"
< set 1, op 0x81 (relay 0x81 question, kind 1), ecr 7, result 0 (done), payload "42;3;x;"
< set 1, op 1 (take), ecr 7, result 0 (done), payload ""
> set 3, op 3 (reset), ecr 7, spare 4, payload ""
< set 3, op 3 (reset), ecr 7, result 14 (operation not supported), payload ""
)");
    EXPECT_EQ(err.str(), "");
    // All of it on one connection.
    EXPECT_EQ(server.Log().Connects(), std::vector<std::uint16_t>{1});
}

TEST(ClientSession, FailedExpectAndTimeOutStopTheScript) {
    test::TServerThread server(TinyServer());
    ASSERT_TRUE(server.StartServer());
    {
        TPellixClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5s));
        std::ostringstream out, err;
        EXPECT_EQ(RunScript(Script("send 3 2 7\nwait 1\nexpect result 0\nsend 3 1 7\n"), client, out, err, {}), 1);
        EXPECT_EQ(err.str(), "line 3: expected result 0, got 14 (operation not supported)\n");
        EXPECT_EQ(out.str().find("take"), std::string::npos) << "nothing after the failed line runs";
    }
    {
        TPellixClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5s));
        std::ostringstream out, err;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunScript(Script("send 3 1 7\nwait 2 300ms\n"), client, out, err, {}), 1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        EXPECT_EQ(err.str(), "line 2: time-out: 1 of 2 messages within 0.300 s\n");
    }
    {
        TPellixClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5s));
        std::ostringstream out, err;
        EXPECT_EQ(RunScript(Script("expect result 0\n"), client, out, err, {}), 1);
        EXPECT_EQ(err.str(), "line 1: expect: no message has been taken yet\n");
    }
}

TEST(ClientSession, ListenPrintsRelaysUntilItsTimeEnds) {
    test::TServerThread server(TinyServer());
    ASSERT_TRUE(server.StartServer());
    TPellixClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5s));
    ASSERT_TRUE(test::WaitUntil([&] { return server.Log().Connects().size() == 1; }, 10s));
    server.SendFromServer(1, BuildClientMsg(9, 0x82, 0, 7, 0, "q;"));
    std::ostringstream out;
    TRunOptions opts;
    EXPECT_EQ(Listen(client, 1500ms, out, opts), 0);
    EXPECT_EQ(out.str(), "< set 9, op 0x82 (relay 0x82 question, kind D), ecr 7, result 0 (done), payload \"q;\"\n");

    // Ctrl-C ends a listen without a time limit.
    opts.Interrupted = [] { return true; };
    EXPECT_EQ(Listen(client, std::nullopt, out, opts), 0);
}

} // namespace
} // namespace pellix::client
