// Inline commands of set 5, the delivery results of answers sent to the ECR,
// and a request from a client's take of the set to the final result, at unit
// level: a message in, the decision for the line and the client messages
// out, with no poll thread.
#include "base/settings_record.h"
#include "ecr/fiscal_requests.h"
#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "line/line_frames.h"
#include "line/poll_thread.h"
#include "service/client_msg.h"
#include "service/request_table.h"
#include "support/ecr_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellix::test {
namespace {

class InlineTest : public TEcrTest {
protected:
    void SetUp() override {
        TEcrTest::SetUp();
        Hold(7, 5, 51);
        Hold(7, 6, 52);
    }
    TLineDecision InlineMessage(const std::string& msg) { return TEcrTest::InlineMessage(7, msg); }
    void InlineAnswerSent(int res) { TEcrTest::InlineAnswerSent(7, res); }
    void InlineReply(int res, const std::string& msg) { TEcrTest::InlineReply(7, res, msg); }
    static std::vector<TSentMsg> ToSet5(std::uint8_t op, std::uint8_t res, const std::string& payload) {
        return {SentMsg(51, 5, op, 7, res, payload), SentMsg(52, 5, op, 7, res, payload)};
    }
};

TEST(LineResultCodes, MapToClientCodes) {
    const struct {
        int Res;
        std::uint8_t Code;
    } cases[] = {{0, 0}, {1, 17}, {2, 21}, {3, 10}, {-1, 255}, {4, 255}, {99, 255}, {-100, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(ClientCodeForLineResult(c.Res), c.Code) << "line result " << c.Res;
}

TEST_F(InlineTest, NothingStoredOnlyUpdatesTheStatus) {
    Table.Lock().SetAwaitedReply(7, 9);
    Table.Lock().SetWaitRes(9, 4, 3, "w;");
    State.Settings.EcrState[7].Mode = emPrn;
    InlineMessage("17;");
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(Decision, Released());
    EXPECT_EQ(State.Settings.EcrState[7].SerialNo.load(), 17);
    EXPECT_EQ(State.Settings.EcrState[7].Mode.load(), emInLine);
    EXPECT_EQ(State.Settings.EcrState[7].ModeTicks.load(), 15);
    EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
    EXPECT_EQ(Table.Lock().WaitRes().SetNo, 9) << "the waiting answer is not touched";
    EXPECT_EQ(Table.Lock().WaitRes().Text, "w;");
}

TEST_F(InlineTest, SerialNumberThatIsNoNumberIsZero) {
    State.Settings.EcrState[7].SerialNo = 5;
    InlineMessage("x;");
    EXPECT_EQ(State.Settings.EcrState[7].SerialNo.load(), 0);
    InlineMessage("123");
    EXPECT_EQ(State.Settings.EcrState[7].SerialNo.load(), 0) << "field 1 needs its terminator";
}

TEST_F(InlineTest, StoredCommandGoesOutWithItsLetter) {
    const struct {
        std::uint8_t Op;
        char Letter;
    } cases[] = {{4, 'R'}, {5, 'P'}, {6, 'W'}, {8, 'T'}, {9, 'I'}, {10, 'C'}, {11, 'Y'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Op));
        Store(7, 5, c.Op, "01;");
        EXPECT_EQ(InlineMessage("17;"), Answered(std::string(1, c.Letter) + "01;"));
        EXPECT_EQ(Table.Lock().WaitRes().SetNo, 5);
        EXPECT_EQ(Table.Lock().WaitRes().OpCode, c.Op);
        EXPECT_EQ(Table.Lock().WaitRes().EcrNo, 7);
        EXPECT_EQ(Table.Lock().WaitRes().Text, "01;");
        EXPECT_FALSE(Table.Lock().WaitRes().Keep);
        EXPECT_EQ(Table.Lock().Slot(7, 5).ReqState, rsHandedOver) << "handed to the line with the decision";
        EXPECT_TRUE(TakeSent().empty());
    }
}

struct TInlineFlow {
    const char* Name;
    int SendRes;
    int ReplyRes; // used when SendRes is 0
    std::string Reply;
    std::uint8_t Code;
    std::string Payload;
};

class InlineFlowTest : public InlineTest, public ::testing::WithParamInterface<TInlineFlow> {};

TEST_P(InlineFlowTest, ClientGetsOneAnswerWithTheOutcome) {
    const TInlineFlow& c = GetParam();
    Store(7, 5, 9, "01;");
    EXPECT_EQ(InlineMessage("17;"), Answered("I01;"));

    InlineAnswerSent(c.SendRes);
    if (c.SendRes == 0) {
        EXPECT_TRUE(TakeSent().empty()) << "the reply is still to be read";
        EXPECT_EQ(Table.Lock().Slot(7, 5).ReqState, rsHandedOver);
        InlineReply(c.ReplyRes, c.Reply);
    }
    EXPECT_EQ(TakeSent(), ToSet5(9, c.Code, c.Payload));
    EXPECT_EQ(Table.Lock().Slot(7, 5).ReqOp, 0);
    EXPECT_EQ(Table.Lock().Slot(7, 5).ReqState, rsNone);
    EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);

    // Nothing is left for the next poll.
    EXPECT_EQ(InlineMessage("17;"), Released());
    EXPECT_TRUE(TakeSent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InlineFlowTest,
    ::testing::Values(TInlineFlow{"ReplyOk", 0, 0, "OK;", 0, "OK;"},
                      TInlineFlow{"ReplyError", 0, 0, "E12;", 13, "E12;"},
                      TInlineFlow{"ReplyLowerCaseE", 0, 0, "e12;", 0, "e12;"},
                      TInlineFlow{"ReplyEmpty", 0, 0, "", 0, ""}, TInlineFlow{"ReplyNak", 0, 1, "", 17, ""},
                      TInlineFlow{"ReplyDiff", 0, 2, "", 21, ""}, TInlineFlow{"ReplyTimeOut", 0, 3, "", 10, ""},
                      TInlineFlow{"ReplyOther", 0, -1, "", 255, ""}, TInlineFlow{"SendNak", 1, 0, "", 17, "01;"},
                      TInlineFlow{"SendDiff", 2, 0, "", 21, "01;"}, TInlineFlow{"SendTimeOut", 3, 0, "", 10, "01;"},
                      TInlineFlow{"SendOther", 7, 0, "", 255, "01;"}),
    [](const ::testing::TestParamInfo<TInlineFlow>& info) { return std::string(info.param.Name); });

TEST_F(InlineTest, OnlineAnswerThatIsNotKeptCarriesItsOwnOperation) {
    Hold(7, 1, 11);
    Hold(7, 2, 12);
    const struct {
        int Res;
        std::uint8_t Code;
    } cases[] = {{0, 0}, {1, 17}, {2, 21}, {3, 10}, {9, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Res);
        Table.Lock().SetWaitRes(1, 4, 7, "ok;");
        Table.Lock().SetAwaitedReply(7, 1);
        OnlineAnswerSent(c.Res);
        EXPECT_EQ(TakeSent(),
                  (std::vector<TSentMsg>{SentMsg(11, 1, 4, 7, c.Code, "ok;"), SentMsg(12, 1, 4, 7, c.Code, "ok;")}));
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
        EXPECT_FALSE(Table.Lock().Slot(7, 1).AnsKept);
    }
}

TEST_F(InlineTest, OnlineAnswerSentWithNothingWaitingSendsNothing) {
    OnlineAnswerSent(0);
    EXPECT_TRUE(TakeSent().empty());
}

// The end of the wait for an OnLine answer of ECR 7 forgets the awaited reply
// and answers, with code 6, a reply of ECR 7 that was handed over too late to
// be sent; any other waiting answer stays for its own exchange.
TEST_F(InlineTest, AnswerTimeoutAnswersOnlyALateReplyOfItsEcr) {
    struct {
        const char* Name;
        std::uint8_t Set, Ecr;
        bool Answered;
    } cases[] = {{"reply of set 1", 1, 7, true},           {"reply of set 9", 9, 7, true},
                 {"reply of set 11", 11, 7, true},         {"reply of another ECR", 1, 8, false},
                 {"inline command of set 5", 5, 7, false}, {"fiscal command of set 13", 13, 7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Table.Reset();
        Hold(c.Ecr, c.Set, 11);
        Table.Lock().SetAwaitedReply(7, 1);
        Table.Lock().SetWaitRes(c.Set, 4, c.Ecr, "ok;");

        AnswerTimeout(7);

        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
        EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, 0);
        if (c.Answered) {
            EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(11, c.Set, 4, c.Ecr, 6, "ok;")});
            EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);
        } else {
            EXPECT_TRUE(TakeSent().empty());
            EXPECT_EQ(Table.Lock().WaitRes().SetNo, c.Set);
        }
    }
}

// ---------------------------------------------------------------- end to end

class RequestFlowTest : public TEcrTest {
protected:
    void Request(std::uint16_t id, std::uint8_t set, std::uint8_t op, std::uint8_t ecr, const std::string& payload) {
        Table.DispatchClientMsg(&Sender, &Poll, id, BuildClientMsg(set, op, 0, ecr, 0, payload));
    }
};

TEST_F(RequestFlowTest, FiscalCommandFromStoreToFinalResult) {
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
        Table.Reset();
        ResetToDefaults(State.Settings);
        Sender.Clear();

        Request(1, 3, 1, 7, ""); // take set 3 of ECR 7
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 3, 1, 7, 0, "")});
        Request(1, 3, 4, 7, "abc;"); // store COP 4: no answer yet
        EXPECT_TRUE(TakeSent().empty());
        Request(1, 3, 7, 7, "");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 3, 7, 7, 101, "")});

        EXPECT_EQ(Online(7, "42;4;5;x;"), Answered("abc;")); // the ECR asks for its next sale command
        Request(1, 3, 7, 7, "");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 3, 7, 7, 102, "")});

        OnlineAnswerSent(0); // the answer went out
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 3, 0xA0, 7, 0, "abc;42;4;1;1;")});
        Request(1, 3, 7, 7, "");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 3, 7, 7, 0, "")});

        Online(7, confirmed ? "42;5;0;y;" : "42;4;0;y;");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 3, 4, 7, confirmed ? 0 : 22, "abc;42;4;1;1;")});
    }
}

TEST_F(RequestFlowTest, ReplyAfterTheAnswerTimeoutIsRefused) {
    Request(2, 1, 1, 8, ""); // take set 1 of ECR 8
    TakeSent();
    EXPECT_EQ(Online(8, "1;0;1;q;"), AwaitsReply());
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(2, 1, 0x81, 8, 0, "1;0;q;1;1;")});

    AnswerTimeout(8);
    Poll.ClearCalls();
    Request(2, 1, 4, 8, "ok;");
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(2, 1, 4, 8, 6, "")});
    EXPECT_TRUE(Poll.Calls().empty());
}

// The reply comes as the poll thread's wait runs out: its handler holds the
// table lock, finds the reply still awaited and hands it over, and the poll
// thread, whose wait has ended, reports the time-out only after that. The
// client hears of its reply exactly once, with code 6, whatever the poll
// thread reports after.
TEST_F(RequestFlowTest, ReplyAsTheWaitEndsGetsExactlyOneAnswer) {
    Request(2, 1, 1, 8, "");
    Request(5, 2, 1, 8, ""); // a monitor of set 1
    Online(8, "1;0;1;q;");
    TakeSent();
    Poll.ClearCalls();

    Request(2, 1, 4, 8, "ok;"); // accepted: the reply is still awaited
    EXPECT_EQ(Poll.Calls(), std::vector<TPollCall>{OnlineAnswerCall("ok;")});
    EXPECT_TRUE(TakeSent().empty());

    AnswerTimeout(8); // the wait had already ended
    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(2, 1, 4, 8, 6, "ok;"), SentMsg(5, 1, 4, 8, 6, "ok;")}));

    // Nothing more comes of it, whatever else is reported.
    AnswerTimeout(8);
    OnlineAnswerSent(0);
    EXPECT_TRUE(TakeSent().empty());
    Request(2, 1, 4, 8, "again;");
    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(2, 1, 4, 8, 6, ""), SentMsg(5, 1, 4, 8, 6, "")}));
}

// The line goes idle while ECR 8 waits for a reply, and the next take ends
// that wait (CancelAnswer): the question is gone with it, so a reply to it is
// refused instead of being accepted and lost.
TEST_F(RequestFlowTest, WaitEndedByTheNextTakeAwaitsNoReply) {
    Request(2, 1, 1, 8, "");
    Online(8, "1;0;1;q;");
    Request(2, 1, 2, 8, ""); // released: no ECR has users
    EXPECT_FALSE(Table.LineActive());
    TakeSent();
    Poll.ClearCalls();

    Request(2, 1, 1, 8, ""); // taken again: the line starts, the wait ends
    EXPECT_EQ(Poll.Count(TPollCallKind::CancelAnswer), 1);
    Poll.ClearCalls();
    TakeSent();

    Request(2, 1, 4, 8, "ok;");
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(2, 1, 4, 8, 6, "")});
    EXPECT_TRUE(Poll.Calls().empty());
}

// A reply already handed over when the line goes idle and starts again is not
// cancelled: the poll thread sends it, and its result reaches the monitor of
// the set (the replier itself has released its set meanwhile).
TEST_F(RequestFlowTest, ReplyHandedOverIsNotCancelledByTheNextTake) {
    Request(2, 1, 1, 8, "");
    Request(5, 2, 1, 8, "");
    Online(8, "1;0;1;q;");
    Request(2, 1, 4, 8, "ok;");
    Request(2, 1, 2, 8, "");
    EXPECT_FALSE(Table.LineActive());
    TakeSent();
    Poll.ClearCalls();

    Request(3, 5, 1, 9, "");
    EXPECT_EQ(Poll.Count(TPollCallKind::CancelAnswer), 0);
    EXPECT_EQ(Poll.Count(TPollCallKind::StartNoise), 1);
    TakeSent();

    OnlineAnswerSent(0);
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(5, 1, 4, 8, 0, "ok;")});
}

TEST_F(RequestFlowTest, ReplyInTimeReachesTheEcrAndTheClientHearsOfIt) {
    Request(2, 1, 1, 8, "");
    Online(8, "1;0;1;q;");
    TakeSent();
    Poll.ClearCalls();
    Request(2, 1, 4, 8, "ok;");
    EXPECT_EQ(Poll.Calls(), std::vector<TPollCall>{OnlineAnswerCall("ok;")});
    EXPECT_TRUE(TakeSent().empty());
    OnlineAnswerSent(0);
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(2, 1, 4, 8, 0, "ok;")});
}

// ------------------------------------------- a request stored after a reset

// A handed over, the slot reset, B stored: A's final answer (its reply, or
// the failed send of its command) finishes A only. B stays stored, goes to
// the ECR at its next poll and is answered in its turn.
TEST_F(RequestFlowTest, InlineRequestStoredAfterAResetSurvivesTheEarlierAnswer) {
    const struct {
        const char* Name;
        int SendRes; // of A's command; 0: A's reply "ra;" is read
        std::uint8_t Code;
        std::string Payload;
    } cases[] = {{"A's reply", 0, 0, "ra;"}, {"A's send fails", 3, 10, "a;"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Table.Reset();
        Sender.Clear();
        Request(1, 5, 1, 7, ""); // take set 5 of ECR 7
        Request(1, 5, 9, 7, "a;");
        EXPECT_EQ(InlineMessage(7, "17;"), Answered("Ia;"));
        Request(1, 5, 7, 7, "");
        Request(1, 5, 3, 7, ""); // reset
        Request(1, 5, 7, 7, "");
        Request(1, 5, 9, 7, "b;");
        Request(1, 5, 7, 7, "");
        EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(1, 5, 1, 7, 0, ""), SentMsg(1, 5, 7, 7, 102, ""),
                                                     SentMsg(1, 5, 3, 7, 0, ""), SentMsg(1, 5, 7, 7, 0, ""),
                                                     SentMsg(1, 5, 7, 7, 101, "")}));

        InlineAnswerSent(7, c.SendRes);
        if (c.SendRes == 0)
            InlineReply(7, 0, "ra;");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 5, 9, 7, c.Code, c.Payload)});
        EXPECT_EQ(Table.Lock().Slot(7, 5).ReqOp, 9);
        EXPECT_EQ(Table.Lock().Slot(7, 5).ReqState, rsStored);
        EXPECT_EQ(Table.Lock().Slot(7, 5).ReqText, "b;");
        Request(1, 5, 7, 7, "");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 5, 7, 7, 101, "")});

        EXPECT_EQ(InlineMessage(7, "17;"), Answered("Ib;"));
        InlineAnswerSent(7, 0);
        InlineReply(7, 0, "rb;");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 5, 9, 7, 0, "rb;")});
        EXPECT_EQ(Table.Lock().Slot(7, 5).ReqState, rsNone);
    }
}

// The same for a fiscal command of set 13 (held alone, or with set 3): the
// answer that follows the sent command of A finishes A only.
TEST_F(RequestFlowTest, FiscalRequestStoredAfterAResetSurvivesTheEarlierAnswer) {
    for (const std::uint8_t set : {std::uint8_t{13}, std::uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(set));
        Table.Reset();
        ResetToDefaults(State.Settings);
        Sender.Clear();
        Request(1, set, 1, 7, "");
        Request(1, set, 4, 7, "a;");
        EXPECT_EQ(Online(7, "42;4;5;x;"), Answered("a;"));
        Request(1, set, 3, 7, ""); // reset
        Request(1, set, 4, 7, "b;");
        TakeSent();

        OnlineAnswerSent(0); // A went out
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, set, 0xA0, 7, 0, "a;42;4;1;1;")});
        EXPECT_EQ(Table.Lock().Slot(7, 13).ReqOp, 4);
        EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, rsStored);
        Request(1, set, 7, 7, "");
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, set, 7, 7, 101, "")});

        // The ECR confirms A and asks for its next command: B.
        EXPECT_EQ(Online(7, "42;5;5;x;"), Answered("b;"));
        TakeSent();
        OnlineAnswerSent(0);
        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, set, 0xA0, 7, 0, "b;42;5;2;1;")});
        EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, rsNone);
    }
}

// ------------------------------------------------ commands of one block each

// One block carries a text of 253 bytes less the pads of the line speed: 249
// at 4800 baud, 238 at 38400. A stored request or a reply whose command would
// be longer is refused at once with code 24 and nothing of it reaches the
// line; one that fits goes to the ECR whole.
TEST_F(RequestFlowTest, CommandsLongerThanOneBlockAreRefusedWhenStored) {
    EXPECT_EQ(MaxBlockTextAt(4800), 249U);
    EXPECT_EQ(MaxBlockTextAt(38400), 238U);
    const struct {
        const char* Name;
        std::uint8_t Set, Op;
        std::string Prefix; // what the ECR's command carries before the text
        std::string Ask;    // the ECR's message that fetches the command
    } kinds[] = {
        {"set 5 inline command", 5, 9, "I", ""},
        {"set 13 fiscal command", 13, 8, "C;", "42;4;A;x;"},
        {"set 3 fiscal command", 3, 5, "X;", "42;4;A;x;"},
        {"set 1 reply", 1, 4, "", "1;0;1;q;"},
    };
    for (const std::uint16_t speed : {std::uint16_t{4800}, std::uint16_t{38400}}) {
        for (const auto& k : kinds) {
            for (const bool over : {false, true}) {
                const std::size_t size = MaxBlockTextAt(speed) - k.Prefix.size() + (over ? 1 : 0);
                SCOPED_TRACE(std::string(k.Name) + " at " + std::to_string(speed) + " baud, " + std::to_string(size) +
                             " bytes");
                Table.Reset();
                ResetToDefaults(State.Settings);
                State.Settings.ComSpeed = speed;
                Sender.Clear();
                const std::string text(size, 'x');
                Request(1, k.Set, 1, 7, "");
                TakeSent();
                if (k.Set == 1) {
                    EXPECT_EQ(Online(7, k.Ask), AwaitsReply());
                    TakeSent();
                    Poll.ClearCalls();
                    Request(1, 1, 4, 7, text);
                    if (over) {
                        EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, 1, 4, 7, rcTooLong, "")});
                        EXPECT_TRUE(Poll.Calls().empty()) << "nothing goes to the line";
                        EXPECT_TRUE(Table.Lock().AwaitsReply(7, 1)) << "a shorter reply may follow";
                    } else {
                        EXPECT_TRUE(TakeSent().empty());
                        EXPECT_EQ(Poll.Calls(), std::vector<TPollCall>{OnlineAnswerCall(text)});
                    }
                    continue;
                }
                Request(1, k.Set, k.Op, 7, text);
                Request(1, k.Set, 7, 7, "");
                const TLineDecision asked = k.Set == 5 ? InlineMessage(7, "17;") : Online(7, k.Ask);
                if (over) {
                    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(1, k.Set, k.Op, 7, rcTooLong, ""),
                                                                 SentMsg(1, k.Set, 7, 7, 0, "")}));
                    EXPECT_EQ(asked, Released()) << "nothing stored, nothing sent";
                } else {
                    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(1, k.Set, 7, 7, 101, "")});
                    EXPECT_EQ(asked, Answered(k.Prefix + text));
                }
            }
        }
    }
}

} // namespace
} // namespace pellix::test
