// The pellix-client program against the real socket server (in a thread of
// its own): one request, scripts from standard input, listen, exit codes.
#include "service/client_msg.h"
#include "support/e2e_process.h"
#include "support/service_tcp.h"

#include <gtest/gtest.h>

#include <csignal>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::TChildProcess;

// Take (op 1) gets result 0; op 4 of set 3 gets "delivered" and then the
// final result; op 7 gets nothing; anything else result 14.
test::TServerThread::TReply Answers() {
    return [](std::uint16_t, const std::string& data) {
        const TClientMsg m = ParseClientMsg(data);
        if (m.OpCode == 7)
            return std::vector<std::string>{};
        if (m.SetNo == 3 && m.OpCode == 4)
            return std::vector<std::string>{BuildClientMsg(3, 160, 0, m.EcrNo, 0, m.Payload + "42;4;3;57;"),
                                            BuildClientMsg(3, 4, 0, m.EcrNo, 0, m.Payload + "42;4;3;57;")};
        return std::vector<std::string>{BuildClientMsg(m.SetNo, m.OpCode, 0, m.EcrNo, m.OpCode == 1 ? 0 : 14, "")};
    };
}

class ClientProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Server.StartServer()); }
    std::vector<std::string> Args(std::vector<std::string> rest) {
        std::vector<std::string> a = {test::ProgramPath("pellix-client"), "--port", std::to_string(Server.Port())};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    static std::optional<int> Exit(TChildProcess& p) { return p.WaitExit(20s); }

    test::TServerThread Server{Answers()};
};

TEST_F(ClientProgram, OneRequestPrintsItsAnswer) {
    TChildProcess p(Args({"send", "3", "1", "7", "secret"}));
    EXPECT_EQ(Exit(p), 0) << p.Output();
    EXPECT_EQ(p.Lines(), (std::vector<std::string>{R"(> set 3, op 1 (take), ecr 7, payload "secret")",
                                                   R"(< set 3, op 1 (take), ecr 7, result 0 (done), payload "")"}));
    ASSERT_EQ(Server.Log().Data().size(), 1u);
    EXPECT_EQ(Server.Log().Data()[0].Data, BuildClientMsg(3, 1, 0, 7, 0, "secret"));
}

TEST_F(ClientProgram, SpareWaitAndRawOptions) {
    TChildProcess p(Args({"--raw", "--spare", "5", "--wait", "2", "send", "3", "4", "7", "a;"}));
    EXPECT_EQ(Exit(p), 0) << p.Output();
    EXPECT_EQ(p.Lines(), (std::vector<std::string>{
                             "> 07 03 04 05 07 00 61 3B",
                             "< 11 03 A0 00 07 00 61 3B 34 32 3B 34 3B 33 3B 35 37 3B",
                             "< 11 03 04 00 07 00 61 3B 34 32 3B 34 3B 33 3B 35 37 3B",
                         }));
}

TEST_F(ClientProgram, NoAnswerWithinTheTimeOutEndsWithStatusOne) {
    const auto start = std::chrono::steady_clock::now();
    TChildProcess p(Args({"--timeout", "500ms", "send", "3", "7", "7"}));
    EXPECT_EQ(Exit(p), 1) << p.Output();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_NE(p.Output().find("time-out: 0 of 1 messages within 0.500 s"), std::string::npos) << p.Output();
}

TEST_F(ClientProgram, ScriptFromStandardInput) {
    TChildProcess p(Args({"run", "-"}));
    for (const char* line :
         {"# take, store, release", "send 3 1 7 pw", "wait 1", "expect result 0", "send 3 4 7 1;Bread;", "wait 2 5s",
          "expect op 4", "expect payload 1;Bread;42;4;3;57;", "send 3 2 7", "wait 1", "expect result 14"})
        ASSERT_TRUE(p.WriteLine(line));
    p.CloseInput();
    EXPECT_EQ(Exit(p), 0) << p.Output();
    const auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 7u) << p.Output();
    EXPECT_EQ(lines[3], R"(< set 3, op 0xA0 (delivered), ecr 7, result 0 (done), payload "1;Bread;42;4;3;57;")");
    EXPECT_EQ(Server.Log().Connects().size(), 1u) << "one connection for the whole script";
}

TEST_F(ClientProgram, FailedExpectInAScriptEndsWithStatusOne) {
    TChildProcess p(Args({"run", "-"}));
    p.WriteLine("send 3 2 7");
    p.WriteLine("wait 1");
    p.WriteLine("expect result 0");
    p.CloseInput();
    EXPECT_EQ(Exit(p), 1);
    EXPECT_NE(p.Output().find("line 3: expected result 0, got 14 (operation not supported)"), std::string::npos)
        << p.Output();
}

TEST_F(ClientProgram, ListenTakesItsSetsAndPrintsRelaysUntilCtrlC) {
    TChildProcess p(Args({"listen", "1:7:pw", "2:8"}));
    ASSERT_TRUE(p.WaitForLineContaining("set 2, op 1 (watch), ecr 8, result", 20s)) << p.Output();
    Server.SendFromServer(1, BuildClientMsg(1, 0x81, 0, 7, 0, "42;3;x;"));
    ASSERT_TRUE(p.WaitForLineContaining("relay 0x81 question", 20s)) << p.Output();
    p.Signal(SIGINT);
    EXPECT_EQ(Exit(p), 0) << p.Output();
    EXPECT_EQ(Server.Log().Data()[0].Data, BuildClientMsg(1, 1, 0, 7, 0, "pw"));
}

TEST_F(ClientProgram, ListenEndsAfterItsTimeOut) {
    TChildProcess p(Args({"--timeout", "300ms", "listen"}));
    EXPECT_EQ(Exit(p), 0) << p.Output();
    EXPECT_EQ(p.Output(), "");
}

TEST(ClientProgramUsage, ExitCodesForUsageAndConnectionErrors) {
    struct TCase {
        std::vector<std::string> Args;
        int Exit;
        const char* Says;
    };
    const int port = test::FreeTcpPort(); // nobody listens there
    const TCase cases[] = {
        {{}, 2, "a command is needed"},
        {{"send", "3", "1"}, 2, "send needs SET OP ECR"},
        {{"send", "3", "1", "700"}, 2, "numbers 0..255"},
        {{"--port", "0", "send", "3", "1", "7"}, 2, "bad port"},
        {{"--timeout", "soon", "send", "3", "1", "7"}, 2, "bad time-out"},
        {{"--colour", "send", "3", "1", "7"}, 2, "unknown option --colour"},
        {{"fly"}, 2, "unknown command"},
        {{"run", "/nonexistent/script"}, 2, "cannot read"},
        {{"listen", "3"}, 2, "SET:ECR"},
        {{"send", "3", "1", "7", "a\\q"}, 2, "bad escape"},
        {{"--port", std::to_string(port), "send", "3", "1", "7"}, 1, "cannot connect"},
        {{"--help"}, 0, "Exit status"},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> argv = {test::ProgramPath("pellix-client")};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        TChildProcess p(argv);
        EXPECT_EQ(p.WaitExit(20s), c.Exit) << p.Output();
        EXPECT_NE(p.Output().find(c.Says), std::string::npos) << p.Output();
    }
}

} // namespace
} // namespace pellix
