// Notifications of ECRs end to end: the real server relays kinds "0", "2",
// "3", "B" and "F" to the holder of set 1 and its monitor with line and
// document numbers, numbers documents across ECRs from one counter, logs
// repeated blocks and unknown kinds instead of relaying them, and lets the
// ECR go after each.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using client::TPellixClient;

constexpr auto Bound = 15s;

// Queues a block (command "online N KIND DATA" or "raw N TEXT") and waits
// until the PC has acknowledged it and let the ECR go; the text as sent.
std::string Deliver(TEcrRig& rig, int ecr, const std::string& command, const std::string& expectSent = "") {
    const std::size_t mark = rig.EventMark();
    EXPECT_TRUE(rig.Sim(command));
    std::size_t at = 0;
    const auto sent = rig.WaitEvent(
        "online", ecr, [&](const std::string& t) { return expectSent.empty() || t == expectSent; }, mark, Bound, &at);
    EXPECT_TRUE(sent) << command << "\n" << rig.Diagnostics();
    if (!sent)
        return "";
    EXPECT_TRUE(rig.WaitEvent("no-answer", ecr, {}, at, Bound)) << "the ECR is let go after " << command;
    EXPECT_TRUE(rig.EventsOf("answer", ecr, at).empty()) << "no answer to a notification";
    return sent->Text;
}

// The notification kinds to set 1, each copied to the monitor (set 2), with
// the edits of their fields and the line and document numbers appended; the
// ECR's characters converted to the PC's code; a document end closes the
// document, and the next message starts the next one at line 1.
TEST(EcrRelays, NotificationsReachSetOneAndItsMonitorWithNumbers) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    auto m = rig.ConnectHolding({{2, 7}});
    ASSERT_TRUE(m) << rig.Failure();

    struct TCase {
        std::string Kind, Data;
        std::uint8_t Op;     // 0: nothing is relayed
        std::string Relayed; // what follows serial;seq;
    };
    const std::string long3 = "0;R;P5;P6;;;;10.00;;;;;;;;;5.00;"; // field 10 = 10.00, field 19 = 5.00
    const TCase cases[] = {
        {"0", "R0;X;", 128, "R0;X;1;1;"},
        {"2", ";A;1250;", 134, "0;A;12.50;2;1;"},
        {"2", "1;A;5;", 134, "1;A;.5;3;1;"},
        {"2", "1;B;12.5;", 134, "1;B;12.5;4;1;"},
        {"B", "RB;", 130, "RB;5;1;"},
        {"F", "RF;", 133, "RF;6;1;"},
        {"0", "AMP&;", 128, "AMP\xB9;7;1;"},                       // "&" of the ECR's code is B9 of the PC's
        {"3", long3, 138, "0;R;P5;P6;;;;10.00;;;;;;;;;5.00;8;1;"}, // paid 5.00 of 10.00: stays open
        {"3", "7;R;", 0, ""},                                      // line 9 taken, nothing relayed
        {"3", "1;R;;X;Y;Z;", 136, "1;R;;Z;10;1;"},                 // no field 5: closed, fields 6 and 7 dropped
        {"0", "R0;", 128, "R0;1;2;"},                              // document 2, line 1
        {"3", "2;R;V5;;X;Y;", 141, "2;R;V5;Y;2;2;"},               // field 5 without field 6
        {"3", "5;R;", 142, "R;1;3;"},                              // sub-kind 5 closes, its field is not kept
        {"3", "6;R;", 143, "R;1;4;"},
        {"F", "", 133, "1;5;"}, // after a close: line 1
        {"3", "3;R;P5;P6;;;;10.00;;;;;;;;;12.00;", 139,
         "3;R;P5;P6;;;;10.00;;;;;;;;;12.00;2;5;"}, // paid in full: closed
        {"0", "Z;", 128, "Z;1;6;"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("kind " + c.Kind + " " + c.Data);
        const std::string sent = Deliver(rig, 7, "online 7 " + c.Kind + " " + c.Data);
        ASSERT_FALSE(sent.empty());
        if (c.Op == 0)
            continue;
        const std::string relayed = SerialSeq(sent) + c.Relayed;
        const auto got = NextMsg(*a, Bound);
        EXPECT_EQ(Show(got), MsgLine(1, c.Op, 7, 0, relayed));
        const auto copy = NextMsg(*m, Bound);
        EXPECT_EQ(Show(copy), MsgLine(1, c.Op, 7, 0, relayed)) << "the monitor gets the same bytes";
        if (got && copy) {
            EXPECT_EQ(got->Raw, copy->Raw);
        }
    }
    EXPECT_EQ(a->Pending(), 0u);
    EXPECT_EQ(m->Pending(), 0u);
}

// A block equal to the ECR's previous one is logged as repeated and not
// relayed (also when only the kind differs among "0" and "B"); an unknown
// kind is logged; neither takes a line number; the ECR is let go each time.
TEST(EcrRelays, RepeatedBlocksAndUnknownKindsAreLoggedNotRelayed) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    Deliver(rig, 7, "raw 7 123;3;0;RR;", "123;3;0;RR;");
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 128, 7, 0, "123;3;RR;1;1;"));
    Deliver(rig, 7, "raw 7 123;3;0;RR;", "123;3;0;RR;");
    Deliver(rig, 7, "raw 7 123;3;B;RR;", "123;3;B;RR;");
    EXPECT_TRUE(rig.WaitLog("Repeated block: 123;3;RR;", Bound, 2)) << rig.Log();
    EXPECT_EQ(rig.CountInLog("Repeated block: 123;3;RR;"), 2u) << rig.Log();

    const std::string unknown = Deliver(rig, 7, "online 7 G UNK;");
    ASSERT_FALSE(unknown.empty());
    EXPECT_TRUE(rig.WaitLog("Unknown message from ECR 7  Block:" + SerialSeq(unknown) + "UNK;", Bound)) << rig.Log();
    Deliver(rig, 7, "raw 7 123;5;?;Q;", "123;5;?;Q;");
    EXPECT_TRUE(rig.WaitLog("Unknown message from ECR 7  Block:123;5;Q;", Bound)) << rig.Log();

    // A repeated "2" compares with field 3 made "0".
    Deliver(rig, 7, "raw 7 123;6;2;;A;100;", "123;6;2;;A;100;");
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 134, 7, 0, "123;6;0;A;1.00;2;1;"));
    Deliver(rig, 7, "raw 7 123;6;2;0;A;100;", "123;6;2;0;A;100;");
    EXPECT_TRUE(rig.WaitLog("Repeated block: 123;6;0;A;100;", Bound)) << rig.Log();

    // Nothing came in between: the next relay has the next line number.
    Deliver(rig, 7, "raw 7 123;7;0;NEXT;", "123;7;0;NEXT;");
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 128, 7, 0, "123;7;NEXT;3;1;"));
    EXPECT_EQ(a->Pending(), 0u);
}

// The common fields as the ECR may send them: an empty sequence number goes
// on as 0, an empty kind is kind "0", only the kind's first character
// counts, a small letter of the ECR is no kind (it is a national letter on
// the PC's side), and a message of the kind field alone is relayed with the
// numbers only (a block of 8 bytes is the shortest message).
TEST(EcrRelays, CommonFieldsAsTheEcrSendsThem) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    struct TCase {
        std::string Block;
        std::uint8_t Op; // 0: not relayed
        std::string Relayed;
    };
    const TCase cases[] = {
        {"123;;0;E1;", 128, "123;0;E1;1;1;"},   {"123;1;;E2;", 128, "123;1;E2;2;1;"},
        {"123;2;0X;E3;", 128, "123;2;E3;3;1;"}, {"123;3;a;E4;", 0, ""},
        {"123;4;B;", 130, "123;4;4;1;"},        {"123;5;F;", 133, "123;5;5;1;"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Block);
        Deliver(rig, 7, "raw 7 " + c.Block, c.Block);
        if (c.Op != 0) {
            EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, c.Op, 7, 0, c.Relayed));
        }
    }
    EXPECT_EQ(rig.CountInLog("Unknown message from ECR 7  Block:123;3;E4;"), 1u) << rig.Log();
    EXPECT_EQ(a->Pending(), 0u);
}

// Two ECRs draw their document numbers from one counter; each has its own
// line numbers; a monitor of set 2 on one ECR hears only that ECR.
TEST(EcrRelays, DocumentNumbersAreSharedAcrossEcrs) {
    TEcrRigConfig config;
    config.Ecrs = {{7, "123"}, {8, "456"}};
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}, {1, 8}});
    ASSERT_TRUE(a) << rig.Failure();
    auto m = rig.ConnectHolding({{2, 8}});
    ASSERT_TRUE(m) << rig.Failure();

    struct TStep {
        int Ecr;
        std::string Kind, Data;
        std::uint8_t Op;
        std::string Relayed;
    };
    const TStep steps[] = {
        {7, "0", "A;", 128, "A;1;1;"},                                    // ECR 7 opens document 1
        {8, "0", "B;", 128, "B;1;2;"},                                    // ECR 8 opens document 2
        {7, "0", "C;", 128, "C;2;1;"},   {7, "3", "4;R;", 137, "R;3;1;"}, // ECR 7 closes 1 and is on 3 at once
        {8, "3", "4;R;", 137, "R;2;2;"},                                  // ECR 8 closes 2, is on 4
        {8, "0", "D;", 128, "D;1;4;"},   {7, "0", "E;", 128, "E;1;3;"},
    };
    for (const TStep& s : steps) {
        SCOPED_TRACE("ECR " + std::to_string(s.Ecr) + " kind " + s.Kind + " " + s.Data);
        const std::string sent = Deliver(rig, s.Ecr, "online " + std::to_string(s.Ecr) + " " + s.Kind + " " + s.Data);
        ASSERT_FALSE(sent.empty());
        const std::string relayed = SerialSeq(sent) + s.Relayed;
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, s.Op, static_cast<std::uint8_t>(s.Ecr), 0, relayed));
        if (s.Ecr == 8) {
            EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(1, s.Op, 8, 0, relayed));
        }
    }
    EXPECT_EQ(m->Pending(), 0u) << "nothing of ECR 7 reaches the monitor of ECR 8";
}

} // namespace
} // namespace pellix::test
