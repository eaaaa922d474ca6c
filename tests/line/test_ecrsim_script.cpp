// The command language of pellix-ecrsim, and the program itself.
#include "ecrsim/sim_script.h"
#include "line/com_object.h"
#include "support/e2e_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace pellix {
namespace {

TEST(EcrSimScript, Unescape) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"abc;", "abc;"},
        {"a\\x01b", std::string("a\x01"
                                "b")},
        {"\\xff\\x0A", "\xFF\n"},
        {"back\\\\slash", "back\\slash"},
        {"\\x4", "\\x4"},
        {"\\xZZ", "\\xZZ"},
        {"tail\\", "tail\\"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TSimScript::Unescape(c.in), c.out) << c.in;
}

class EcrSimScriptTest : public ::testing::Test {
protected:
    bool Run(const std::string& line) { return Script.Execute(line); }
    TEcrSim Sim;
    std::vector<std::string> Output;
    bool Interrupted = false;
    TSimScript Script{Sim, [this](const std::string& l) { Output.push_back(l); }, [this](int) { return !Interrupted; }};
};

TEST_F(EcrSimScriptTest, CommandsConfigureTheSimulator) {
    EXPECT_TRUE(Run("# a comment"));
    EXPECT_TRUE(Run("   "));
    EXPECT_TRUE(Run("ecr 7 serial 1234"));
    EXPECT_TRUE(Run("ecr 42 555"));
    EXPECT_TRUE(Sim.HasEcr(7));
    EXPECT_TRUE(Sim.HasEcr(42));
    EXPECT_TRUE(Run("online 7 1 some;data;"));
    EXPECT_TRUE(Run("raw 7 \\x01raw"));
    EXPECT_EQ(Sim.PendingOnline(7), 2u);
    for (const char* line : {"reply 7 E12;", "status 42 S;", "seq 7 9", "fp 7 ask 5", "fp 7 ask A 1;",
                             "fp 7 repeat-seq 2", "fp 7 off", "fault 7 silence 3", "fault 7 nak always",
                             "fault 7 slow 1 250", "fault 7 badcrc every 10", "fault 7 slow every 3 120",
                             "fault 7 clear", "babble 7", "babble 7 off", "wait 0", "trace", "events", "clear"})
        EXPECT_TRUE(Run(line)) << line;
    EXPECT_TRUE(Run("twin 7 999"));
    EXPECT_TRUE(Sim.HasTwin(7));
    EXPECT_TRUE(Run("twin 7 online 0 from the twin;"));
    EXPECT_EQ(Sim.PendingOnline(7), 2u) << "the twin's queue is its own";
    EXPECT_TRUE(Run("twin 7 off"));
    EXPECT_FALSE(Sim.HasTwin(7));
    EXPECT_FALSE(Run("quit"));
}

TEST_F(EcrSimScriptTest, BadLinesAreRefusedWithAReason) {
    Run("ecr 7 1234");
    for (const char* line : {"bogus 7",
                             "online 8 1 x;",
                             "online 7",
                             "ecr 100 5",
                             "ecr 7",
                             "fault 7 fire 1",
                             "fault 7 nak many",
                             "fault 7 nak every 0",
                             "fault 7 nak every",
                             "fp 7 dance",
                             "wait soon",
                             "seq 7 x",
                             "wait-event answer",
                             "babble 7 loud",
                             "babble 8",
                             "twin 7",
                             "twin 8 999",
                             "twin 7 online 0 x;",
                             "twin 7 999 888",
                             "twin 7 online"}) {
        try {
            Run(line);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const std::runtime_error& e) {
            EXPECT_STRNE(e.what(), "") << line;
        }
    }
}

TEST_F(EcrSimScriptTest, WaitEventTimesOutOrIsInterrupted) {
    Run("ecr 7 1234");
    EXPECT_TRUE(Run("wait-event answer 7 100"));
    ASSERT_EQ(Output.size(), 1u);
    EXPECT_EQ(Output[0], "! timeout wait-event answer 7");
    Interrupted = true;
    EXPECT_FALSE(Run("wait-event answer 7 5000"));
    EXPECT_FALSE(Run("wait 5000"));
}

TEST_F(EcrSimScriptTest, ScriptDrivesTheLine) {
    Run("ecr 7 serial 1234");
    Run("online 7 1 some;data;");
    Run("fault 7 silence 1");
    std::string error;
    ASSERT_TRUE(Sim.Start(&error)) << error;
    TSimpleComObject com;
    com.PortName = Sim.SlavePath();
    com.SetSpeed(4800);
    com.OpenPort();
    std::string block;
    EXPECT_EQ(com.TakeEcr(7, block, 255), crTimeOut); // silence once
    EXPECT_EQ(com.TakeEcr(7, block, 255), crOK);
    EXPECT_EQ(block, "1234;0;1;some;data;");
    EXPECT_EQ(com.SendBlock("yes;"), crOK);
    EXPECT_TRUE(Run("wait-event answer 7 5000"));
    EXPECT_TRUE(Output.empty()); // no time-out line
    Run("trace");
    ASSERT_FALSE(Output.empty());
    EXPECT_NE(Output[0].find(" PC>  FF FF 11 11 30 37   select 07"), std::string::npos) << Output[0];
    com.ClosePort();
    Sim.Stop();
}

// ----------------------------------------------------------------- program

std::string Program() {
    const std::string path = test::ProgramPath("pellix-ecrsim");
    return std::filesystem::exists(path) ? path : "";
}

TEST(EcrSimProgram, HelpDocumentsOptionsAndScript) {
    const std::string prog = Program();
    if (prog.empty())
        GTEST_SKIP() << "pellix-ecrsim is not built";
    test::TChildProcess p({prog, "--help"});
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(10)), 0);
    const std::string out = p.Output();
    for (const char* word : {"--ecr", "--baud", "--pace", "--script", "--trace", "wait-event", "fault N NAME"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

TEST(EcrSimProgram, PrintsThePathFirstAnswersAndEndsOnSigterm) {
    const std::string prog = Program();
    if (prog.empty())
        GTEST_SKIP() << "pellix-ecrsim is not built";
    const std::string dir = test::MakeTempDir("pellix-ecrsim");
    const std::string trace = dir + "/trace.txt";
    test::TChildProcess p({prog, "--ecr", "7:1234", "--trace", trace});
    const auto first = p.WaitForLine([](const std::string&) { return true; }, std::chrono::seconds(10));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind("/dev/", 0), 0u) << *first;

    TSimpleComObject com;
    com.PortName = *first;
    com.SetSpeed(4800);
    com.OpenPort();
    std::string block;
    EXPECT_EQ(com.TakeEcr(7, block, 255), crOK);
    EXPECT_EQ(block, "1234;");
    com.FreeEcr();
    ASSERT_TRUE(p.WriteLine("online 7 1 x;y;"));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            std::string b;
            const int r = com.TakeEcr(7, b, 255);
            if (r == crOK && b == "1234;")
                com.FreeEcr();
            return r == crOK && b == "1234;0;1;x;y;";
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(com.SendBlock("ans;"), crOK);
    EXPECT_TRUE(p.WaitForLine([](const std::string& l) { return l.find(" answer 7 ans;") != std::string::npos; },
                              std::chrono::seconds(10)));
    com.ClosePort();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(10)), 0);
    const std::string traced = test::ReadFile(trace);
    EXPECT_NE(traced.find(" PC>  FF FF 11 11 30 37   select 07\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(" ECR> 0A 31 32 33 34 3B 0D 3A D6   block 07 \"1234;\"\n"), std::string::npos) << traced;
    std::filesystem::remove_all(dir);
}

TEST(EcrSimProgram, ScriptFileRunsAndQuits) {
    const std::string prog = Program();
    if (prog.empty())
        GTEST_SKIP() << "pellix-ecrsim is not built";
    const std::string dir = test::MakeTempDir("pellix-ecrsim");
    {
        std::ofstream s(dir + "/s.txt");
        s << "# two ECRs\necr 3 serial 11\necr 5 22\nbogus line\nevents\nquit\n";
    }
    test::TChildProcess p({prog, "--script", dir + "/s.txt"});
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(10)), 0);
    EXPECT_NE(p.Output().find("line 4: unknown command \"bogus\""), std::string::npos) << p.Output();
    std::filesystem::remove_all(dir);
}

TEST(EcrSimProgram, BadOptionsFail) {
    const std::string prog = Program();
    if (prog.empty())
        GTEST_SKIP() << "pellix-ecrsim is not built";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--bogus"}, {"--ecr", "7"}, {"--baud", "0"}, {"--ecr", "100:5"}}) {
        args.insert(args.begin(), prog);
        test::TChildProcess p(args);
        EXPECT_EQ(p.WaitExit(std::chrono::seconds(10)), 2) << args[1];
    }
}

} // namespace
} // namespace pellix
