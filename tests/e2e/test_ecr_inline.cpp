// Inline commands end to end: a client stores a command in set 5, the real
// server gives it to the simulated ECR as the answer to its next short
// block, and the ECR's reply, or the line's failure, comes back to the
// client (and to the monitor of set 6).
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 15s;

// Also at line speed: the simulator sends and takes bytes as fast as the wire
// carries them, and holds the server's frames to the exact wire format.
class EcrInlineCommandsOnTheLine : public ::testing::TestWithParam<TLinePace> {};

TEST_P(EcrInlineCommandsOnTheLine, CommandReachesTheEcrAndItsReplyOrTheLineFailureComesBack) {
    TEcrRig rig(PacedConfig(GetParam()));
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{5, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    auto m = rig.ConnectHolding({{6, 7}});
    ASSERT_TRUE(m) << rig.Failure();

    struct TCase {
        std::string Setup; // simulator command before the store
        std::uint8_t Op;
        std::string Text;
        std::string EcrGets; // the command as the ECR acknowledged it; empty: never acknowledged
        std::uint8_t Res;
        std::string Payload;
        std::string Fault;  // the fault the simulator applies to the command
        std::size_t Faults; // how often
    };
    const TCase cases[] = {
        {"", 9, "01;", "I01;", 0, "OK", "", 0},
        {"reply 7 E12;", 9, "01;", "I01;", 13, "E12;", "", 0},
        {"reply 7 R:42;", 4, "TOTAL;", "RTOTAL;", 0, "R:42;", "", 0},
        {"reply 7 OK", 5, "P;", "PP;", 0, "OK", "", 0},
        {"", 6, "W1;", "WW1;", 0, "OK", "", 0},
        {"", 8, "10:30;", "T10:30;", 0, "OK", "", 0},
        {"", 10, "3;", "C3;", 0, "OK", "", 0},
        {"", 11, "", "Y", 0, "OK", "", 0},
        {"reply 7 EX;", 9, "info;", "IINFO;", 13, "EX;", "", 0},
        {"fault 7 nak always", 9, "01;", "", 17, "01;", "nak", 9}, // refused nine times: NAK
        {"fault 7 noack", 9, "02;", "", 10, "02;", "noack", 1},    // no acknowledgement: time-out
        {"reply 7 OK", 9, "03;", "I03;", 0, "OK", "", 0},          // the line is fine again
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("op " + std::to_string(c.Op) + " \"" + c.Text + "\" " + c.Setup);
        if (!c.Setup.empty()) {
            ASSERT_TRUE(rig.Sim(c.Setup));
        }
        const std::size_t mark = rig.EventMark();
        ASSERT_TRUE(a->Send(5, c.Op, 7, c.Text));
        const auto got = NextMsg(*a, Bound);
        EXPECT_EQ(Show(got), MsgLine(5, c.Op, 7, c.Res, c.Payload)) << rig.Diagnostics();
        EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(5, c.Op, 7, c.Res, c.Payload));
        if (!c.EcrGets.empty()) {
            // The simulator's report of the reply comes after that of the command.
            EXPECT_TRUE(rig.WaitEventText("reply", 7, c.Payload, mark, Bound)) << "the ECR's reply was acknowledged";
            const auto commands = rig.EventsOf("command", 7, mark);
            ASSERT_EQ(commands.size(), 1u) << rig.Diagnostics();
            EXPECT_EQ(commands[0].Text, c.EcrGets);
        } else {
            EXPECT_EQ(rig.WaitEventCount("fault", 7, c.Fault, mark, c.Faults, Bound), c.Faults) << rig.Diagnostics();
            EXPECT_TRUE(rig.EventsOf("command", 7, mark).empty()) << rig.Diagnostics();
        }
        EXPECT_EQ(rig.EventsOf("fault", 7, mark).size(), c.Faults);
        ASSERT_TRUE(rig.Sim("fault 7 clear"));
        // The command is gone either way: a new one can be stored at once.
        EXPECT_EQ(Show(Ask(*a, 5, 7, 7, "", Bound)), MsgLine(5, 7, 7, 0, ""));
        EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(5, 7, 7, 0, ""));
    }
    EXPECT_TRUE(rig.EventsOf("bad-frame", 0).empty()) << rig.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Speeds, EcrInlineCommandsOnTheLine, ::testing::ValuesIn(LinePaces()),
                         [](const auto& info) { return LinePaceName(info.param); });

// A command stored while the ECR only sends online messages waits in set 5
// (QueryState 101) and goes out with the ECR's first short block.
TEST(EcrInlineCommands, CommandWaitsForTheEcrsShortBlock) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{5, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    ASSERT_TRUE(rig.Sim("fp 7 ask A"));
    ASSERT_TRUE(rig.WaitEvent("online", 7, {}, 0, Bound)) << rig.Diagnostics();
    // Printer mode is on: every block of the ECR from now on is an online
    // message (a question that nothing answers).
    ASSERT_TRUE(a->Send(5, 9, 7, "05;"));
    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.WaitEvent("online", 7, {}, mark, Bound));
    ASSERT_TRUE(rig.WaitEvent("online", 7, {}, rig.EventMark(), Bound));
    EXPECT_EQ(Show(Ask(*a, 5, 7, 7, "", Bound)), MsgLine(5, 7, 7, 101, ""));
    EXPECT_TRUE(rig.EventsOf("command", 7, 0).empty());

    ASSERT_TRUE(rig.Sim("fp 7 off"));
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(5, 9, 7, 0, "OK")) << rig.Diagnostics();
    ASSERT_TRUE(rig.WaitEventText("reply", 7, "OK", mark, Bound));
    const auto commands = rig.EventsOf("command", 7, mark);
    ASSERT_EQ(commands.size(), 1u) << rig.Diagnostics();
    EXPECT_EQ(commands[0].Text, "I05;");
}

} // namespace
} // namespace pellix::test
