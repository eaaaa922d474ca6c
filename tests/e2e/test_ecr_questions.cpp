// Questions of an ECR end to end: the real server relays them to the client
// of the asked set (and its monitor) with line and document numbers, and the
// client's reply, amount reply or refusal reaches the simulated ECR that
// waits on the line; a question left unanswered is given up after 6 s.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using client::TPellixClient;
using client::TReceivedMsg;

constexpr auto Bound = 15s;

// Queues an online message and waits until the ECR has sent it (the PC
// acknowledged it); its text as sent, or "" (with a failed expectation).
std::string SendOnline(TEcrRig& rig, const std::string& kind, const std::string& data, std::size_t* index = nullptr) {
    const std::size_t mark = rig.EventMark();
    EXPECT_TRUE(rig.Sim("online 7 " + kind + " " + data));
    const auto ev = rig.WaitEvent(
        "online", 7, [&](const std::string& t) { return GetField(t, 3) == kind; }, mark, Bound, index);
    EXPECT_TRUE(ev) << "the ECR's message of kind " << kind << " was not taken\n" << rig.Diagnostics();
    return ev ? ev->Text : "";
}

// Questions of every kind relayed to sets 1, 9 and 11 and their monitors
// (sets 2, 10 and 12 of a second client), answered with SendReply,
// SendReplyAmount and DeclineReply; the ECR receives exactly the reply texts.
// Also at line speed: the simulator sends and takes bytes as fast as the wire
// carries them, and holds the server's frames to the exact wire format.
class EcrQuestionsOnTheLine : public ::testing::TestWithParam<TLinePace> {};

TEST_P(EcrQuestionsOnTheLine, RelayedToTheAskedSetAndAnsweredByItsClient) {
    TEcrRig rig(PacedConfig(GetParam()));
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}, {9, 7}, {11, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    auto m = rig.ConnectHolding({{2, 7}, {10, 7}, {12, 7}}); // the monitors: no copies of the takes above
    ASSERT_TRUE(m) << rig.Failure();

    struct TCase {
        std::string Kind, Data;
        std::uint8_t Set, RelayOp;
        std::string Relayed; // after serial;seq;, before line;doc;
        std::uint8_t ReplyOp;
        std::string ReplyPayload;
        std::string EcrSees;        // empty: declined, the ECR gets nothing
        std::string BadAmount = {}; // sent first: refused with 23, the ECR gets nothing and still waits
    };
    const TCase cases[] = {
        {"1", "Q1;X;", 1, 129, "Q1;X;", 4, "OK1;", "OK1;"},
        {"8", "Q8;;12.50;", 9, 128, "Q8;0;1250;", 8, "12.5;", "C;;12.50;;;;"},
        {"C", "QC;;-1250;", 1, 144, "QC;0;", 8, "0.125;", "C;;0.13;;;;", "150;"},
        {"C", "QC;;-5;", 1, 144, "QC;0;", 8, "0.135;", "C;;0.14;;;;", "12.5"},
        {"C", "QC;5;;", 1, 145, "QC;5;", 5, "", ""},
        {"9", "Q9;7;1.5;", 9, 129, "Q9;7;15;", 9, "", ""},
        {"7", "Q7;", 1, 132, "Q7;", 4, "R7;", "R7;"},
        {"4", "Q4;D4;D5;X;", 11, 128, "Q4;X;", 4, "R4;", "R4;"}, // fields 4 and 5 dropped
        {"4", "Q4;;;", 11, 128, "Q4;", 5, "", ""},
        {"D", "QD;;3;", 9, 130, "QD;0;3;", 8, "99.99;", "C;;99.99;;;;"},
        {"E", "QE;1;2.5;", 9, 131, "QE;1;25;", 4, "RE;", "RE;"},
        {"1", "Q1;", 1, 129, "Q1;", 8, "0;", "C;;0.00;;;;", "-1;"},
        {"9", "Q9;;-5;", 9, 129, "Q9;0;-5;", 8, "7;", "C;;7.00;;;;", "abc;"},
    };
    int line = 1;
    for (const TCase& c : cases) {
        SCOPED_TRACE("kind " + c.Kind + " " + c.Data);
        std::size_t at = 0;
        const std::string sent = SendOnline(rig, c.Kind, c.Data, &at);
        ASSERT_FALSE(sent.empty());
        const std::string relayed = SerialSeq(sent) + c.Relayed + std::to_string(line++) + ";1;";
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(c.Set, c.RelayOp, 7, 0, relayed));
        EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(c.Set, c.RelayOp, 7, 0, relayed))
            << "the monitor's copy carries the same bytes, set number included";

        if (!c.BadAmount.empty()) {
            EXPECT_EQ(Show(Ask(*a, c.Set, c.ReplyOp, 7, c.BadAmount, Bound)), MsgLine(c.Set, c.ReplyOp, 7, 23, ""));
            EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(c.Set, c.ReplyOp, 7, 23, ""));
        }
        ASSERT_TRUE(a->Send(c.Set, c.ReplyOp, 7, c.ReplyPayload));
        if (!c.EcrSees.empty()) {
            const auto answer = rig.WaitEvent("answer", 7, {}, at, Bound);
            ASSERT_TRUE(answer) << rig.Diagnostics();
            EXPECT_EQ(answer->Text, c.EcrSees);
            EXPECT_EQ(rig.EventsOf("answer", 7, at).size(), 1u) << "a refused amount never reaches the ECR";
            EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(c.Set, c.ReplyOp, 7, 0, c.EcrSees));
            EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(c.Set, c.ReplyOp, 7, 0, c.EcrSees));
        } else {
            // Declined: answered at once, the ECR is let go without an answer,
            // and a reply after that is refused.
            EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(c.Set, c.ReplyOp, 7, 0, ""));
            EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(c.Set, c.ReplyOp, 7, 0, ""));
            const auto released = rig.WaitEvent("no-answer", 7, {}, at, Bound);
            ASSERT_TRUE(released) << rig.Diagnostics();
            EXPECT_LT(released->Time - rig.Events(at).front().Time, 5.0) << "released before the 6 s wait ends";
            EXPECT_EQ(Show(Ask(*a, c.Set, 4, 7, "LATE;", Bound)), MsgLine(c.Set, 4, 7, 6, ""));
            EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(c.Set, 4, 7, 6, ""));
            EXPECT_TRUE(rig.EventsOf("answer", 7, at).empty());
        }
    }
    EXPECT_TRUE(rig.EventsOf("bad-frame", 0).empty()) << rig.Diagnostics();
    EXPECT_TRUE(rig.EventsOf("late-answer", 0).empty()) << rig.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Speeds, EcrQuestionsOnTheLine, ::testing::ValuesIn(LinePaces()),
                         [](const auto& info) { return LinePaceName(info.param); });

// A question that nobody answers: after the poll thread's 6000 ms the ECR
// is let go without an answer, and the reply that comes later is refused
// with result 6.
TEST(EcrQuestions, UnansweredQuestionIsGivenUpAfterSixSecondsAndALateReplyIsRefused) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    std::size_t at = 0;
    const std::string sent = SendOnline(rig, "1", "Q;", &at);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 129, 7, 0, SerialSeq(sent) + "Q;1;1;"));
    const double askedAt = rig.Events(at).front().Time;
    const auto released = rig.WaitEvent("no-answer", 7, {}, at, Bound);
    ASSERT_TRUE(released) << rig.Diagnostics();
    // The server waits its full 6 s and then lets the ECR go at once (the
    // simulator itself would give up only after 8 s).
    EXPECT_GE(released->Time - askedAt, 5.9);
    EXPECT_LT(released->Time - askedAt, 7.9);

    EXPECT_EQ(Show(Ask(*a, 1, 4, 7, "LATE;", Bound)), MsgLine(1, 4, 7, 6, ""));
    EXPECT_EQ(Show(Ask(*a, 1, 8, 7, "1;", Bound)), MsgLine(1, 8, 7, 6, ""));
    EXPECT_EQ(Show(Ask(*a, 1, 5, 7, "", Bound)), MsgLine(1, 5, 7, 6, ""));
    EXPECT_TRUE(rig.EventsOf("answer", 7, at).empty()) << rig.Diagnostics();

    // The line goes on: the next question is relayed with the next line number.
    const std::string next = SendOnline(rig, "1", "Q2;", &at);
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 129, 7, 0, SerialSeq(next) + "Q2;2;1;"));
    ASSERT_TRUE(a->Send(1, 4, 7, "A2;"));
    const auto answer = rig.WaitEvent("answer", 7, {}, at, Bound);
    ASSERT_TRUE(answer) << rig.Diagnostics();
    EXPECT_EQ(answer->Text, "A2;");
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 4, 7, 0, "A2;"));
}

// A reply that the line fails is reported to the replying client (and its
// monitor) with the line's result code and the reply as payload.
TEST(EcrQuestions, ReplyFailedOnTheLineIsReported) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    auto m = rig.ConnectHolding({{2, 7}});
    ASSERT_TRUE(m) << rig.Failure();

    struct TCase {
        std::string Fault;
        std::uint8_t Op;
        std::string Payload, Sent;
        std::uint8_t Res;
    };
    int line = 1;
    for (const TCase& c : {TCase{"nak always", 4, "R1;", "R1;", 17}, TCase{"noack", 8, "1.5;", "C;;1.50;;;;", 10}}) {
        SCOPED_TRACE(c.Fault);
        std::size_t at = 0;
        const std::string sent = SendOnline(rig, "1", "Q;", &at);
        ASSERT_FALSE(sent.empty());
        const std::string relayed = SerialSeq(sent) + "Q;" + std::to_string(line++) + ";1;";
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 129, 7, 0, relayed));
        EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(1, 129, 7, 0, relayed));
        ASSERT_TRUE(rig.Sim("fault 7 " + c.Fault));
        ASSERT_TRUE(a->Send(1, c.Op, 7, c.Payload));
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, c.Op, 7, c.Res, c.Sent)) << rig.Diagnostics();
        EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(1, c.Op, 7, c.Res, c.Sent));
        EXPECT_TRUE(rig.EventsOf("answer", 7, at).empty());
        ASSERT_TRUE(rig.Sim("fault 7 clear"));
    }
}

// Long texts: questions up to the longest block the ECR sends are relayed
// with the numbers appended as far as a client message holds them (250
// bytes of payload); a reply that fits the line's frame reaches the ECR
// whole, and a result 0 always means the ECR received exactly the reply; a
// longer one is refused at once with 24 and nothing of it reaches the ECR.
TEST(EcrQuestions, LongQuestionsAndReplies) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    struct TCase {
        std::size_t Question; // length of the ECR's block
        std::size_t Reply;    // length of the client's reply
        bool MustArrive;
    };
    int line = 1;
    for (const TCase& c :
         {TCase{200, 200, true}, TCase{246, 240, true}, TCase{250, 249, true}, TCase{255, 250, false}}) {
        SCOPED_TRACE("question " + std::to_string(c.Question) + ", reply " + std::to_string(c.Reply));
        std::size_t at = 0;
        const std::string data = std::string(c.Question - 9, 'Q') + ";"; // after "123;s;1;"
        const std::string sent = SendOnline(rig, "1", data, &at);
        ASSERT_EQ(sent.size(), c.Question);
        const std::string full = SerialSeq(sent) + data + std::to_string(line++) + ";1;";
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 129, 7, 0, full.substr(0, 250)));

        const std::string reply = std::string(c.Reply - 1, 'R') + ";";
        ASSERT_TRUE(a->Send(1, 4, 7, reply));
        const auto res = NextMsg(*a, Bound);
        ASSERT_TRUE(res) << rig.Diagnostics();
        if (c.MustArrive) {
            EXPECT_EQ(int(res->ResCode), 0);
            EXPECT_EQ(res->Payload, reply);
        } else {
            EXPECT_EQ(int(res->ResCode), int(rcTooLong));
            EXPECT_EQ(res->Payload, "");
        }
        if (res->ResCode == 0) {
            const auto answer = rig.WaitEvent("answer", 7, {}, at, Bound);
            ASSERT_TRUE(answer) << rig.Diagnostics();
            EXPECT_EQ(answer->Text, reply);
        } else {
            EXPECT_TRUE(rig.WaitEvent("no-answer", 7, {}, at, Bound)) << rig.Diagnostics();
            EXPECT_TRUE(rig.EventsOf("answer", 7, at).empty());
        }
    }
}

// A question to a set that nobody holds is let go at once without a line
// number, also when its monitor set is watched; a reply for another set is
// refused while the ECR waits on set 9.
TEST(EcrQuestions, QuestionToASetNobodyHoldsIsReleasedWithoutALineNumber) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{9, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    auto m = rig.ConnectHolding({{2, 7}});
    ASSERT_TRUE(m) << rig.Failure();

    std::size_t at = 0;
    ASSERT_FALSE(SendOnline(rig, "1", "NOBODY;", &at).empty());
    const auto released = rig.WaitEvent("no-answer", 7, {}, at, Bound);
    ASSERT_TRUE(released) << rig.Diagnostics();
    EXPECT_LT(released->Time - rig.Events(at).front().Time, 5.0);

    const std::string sent = SendOnline(rig, "8", "Q8;1;2;", &at);
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(9, 128, 7, 0, SerialSeq(sent) + "Q8;1;2;1;1;"))
        << "the released question took no line number";
    EXPECT_EQ(Show(Ask(*a, 1, 4, 7, "X;", Bound)), MsgLine(1, 4, 7, 4, "")) << "set 1 is not held by this client";
    EXPECT_EQ(Show(NextMsg(*m, Bound)), MsgLine(1, 4, 7, 4, "")) << "the refusal's copy for the monitor of set 1";
    ASSERT_TRUE(a->Send(9, 8, 7, "0.5;"));
    const auto answer = rig.WaitEvent("answer", 7, {}, at, Bound);
    ASSERT_TRUE(answer) << rig.Diagnostics();
    EXPECT_EQ(answer->Text, "C;;0.50;;;;");
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(9, 8, 7, 0, "C;;0.50;;;;"));
    EXPECT_EQ(m->Pending(), 0u) << "set 2 watches set 1, not set 9: no relay of either question";
}

} // namespace
} // namespace pellix::test
