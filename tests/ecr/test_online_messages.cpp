// The online message dispatcher: relays and questions by kind, sequence
// numbers and kept answers, repeated blocks, document ends, unknown kinds.
#include "base/settings_record.h"
#include "ecr/counters.h"
#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"
#include "service/request_table.h"
#include "support/ecr_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellix::test {
namespace {

class OnlineMessagesTest : public TEcrTest {
protected:
    void SetUp() override {
        TEcrTest::SetUp();
        // ECR 7: every question and relay set with a monitor; id = 10 + set.
        for (std::uint8_t set : {1, 2, 9, 10, 11, 12})
            Hold(7, set, static_cast<std::uint16_t>(10 + set));
    }
    static std::vector<TSentMsg> ToSetAndMonitor(std::uint8_t set, std::uint8_t op, const std::string& payload,
                                                 std::uint8_t res = 0) {
        return {SentMsg(static_cast<std::uint16_t>(10 + set), set, op, 7, res, payload),
                SentMsg(static_cast<std::uint16_t>(11 + set), set, op, 7, res, payload)};
    }
};

// ---------------------------------------------------------------- kinds

struct TRelayCase {
    const char* Name;
    std::string Msg;
    std::uint8_t Set;
    std::uint8_t Op;
    std::string Payload;
    bool Question; // the ECR is left waiting for the reply of the set
};

class RelayTest : public OnlineMessagesTest, public ::testing::WithParamInterface<TRelayCase> {};

TEST_P(RelayTest, RelaysToSetAndMonitorWithNumbers) {
    const TRelayCase& c = GetParam();
    Table.Lock().SetAwaitedReply(3, 9);
    Online(7, c.Msg);

    EXPECT_EQ(TakeSent(), ToSetAndMonitor(c.Set, c.Op, c.Payload));
    if (c.Question) {
        EXPECT_EQ(Decision, AwaitsReply()) << "a question leaves the ECR waiting";
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 7);
        EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, c.Set);
    } else {
        EXPECT_EQ(Decision, Released());
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
        EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, 0);
    }
    EXPECT_EQ(PeekLineNo(State, 7), 2);
    EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 1u);
    EXPECT_EQ(State.Settings.EcrState[7].SerialNo.load(), 123);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RelayTest,
    ::testing::Values(TRelayCase{"Kind0", "123;0;0;a;b;", 1, 0x80, "123;0;a;b;1;1;", false},
                      TRelayCase{"KindB", "123;0;B;a;b;", 1, 0x82, "123;0;a;b;1;1;", false},
                      TRelayCase{"KindF", "123;0;F;a;b;", 1, 0x85, "123;0;a;b;1;1;", false},
                      TRelayCase{"Kind1", "123;0;1;q;", 1, 0x81, "123;0;q;1;1;", true},
                      TRelayCase{"Kind7", "123;0;7;q;", 1, 0x84, "123;0;q;1;1;", true},
                      TRelayCase{"Kind4DropsFields4And5", "123;0;4;x;d1;d2;y;", 11, 0x80, "123;0;x;y;1;1;", true},
                      TRelayCase{"Kind8", "123;0;8;x;;12.50;z;", 9, 0x80, "123;0;x;0;1250;z;1;1;", true},
                      TRelayCase{"Kind9", "123;0;9;x;7;12.50;z;", 9, 0x81, "123;0;x;7;1250;z;1;1;", true},
                      TRelayCase{"KindD", "123;0;D;x;;1.5;", 9, 0x82, "123;0;x;0;15;1;1;", true},
                      TRelayCase{"KindE", "123;0;E;x;;150;", 9, 0x83, "123;0;x;0;150;1;1;", true},
                      TRelayCase{"Kind2PointInserted", "123;0;2;;x;1250;z;", 1, 0x86, "123;0;0;x;12.50;z;1;1;", false},
                      TRelayCase{"Kind2PointKept", "123;0;2;s;x;12.5;z;", 1, 0x86, "123;0;s;x;12.5;z;1;1;", false},
                      TRelayCase{"Kind2PointInFront", "123;0;2;s;x;5;z;", 1, 0x86, "123;0;s;x;.5;z;1;1;", false},
                      TRelayCase{"Kind2OneNegativeDigit", "123;0;2;s;x;-5;z;", 1, 0x86, "123;0;s;x;-.5;z;1;1;", false},
                      TRelayCase{"Kind2TwoNegativeDigits", "123;0;2;s;x;-50;z;", 1, 0x86, "123;0;s;x;-.50;z;1;1;",
                                 false},
                      TRelayCase{"Kind2Negative", "123;0;2;s;x;-1250;z;", 1, 0x86, "123;0;s;x;-12.50;z;1;1;", false},
                      TRelayCase{"Kind2Zero", "123;0;2;s;x;0;z;", 1, 0x86, "123;0;s;x;.0;z;1;1;", false},
                      TRelayCase{"KindCNegative", "123;0;C;;;-1250;z;", 1, 0x90, "123;0;0;0;z;1;1;", true},
                      TRelayCase{"KindCOneNegativeDigit", "123;0;C;a;b;-5;z;", 1, 0x90, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"KindCTwoNegativeDigits", "123;0;C;a;b;-50;z;", 1, 0x90, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"KindCNegativeCents", "123;0;C;a;b;-005;z;", 1, 0x90, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"KindCNegativeZero", "123;0;C;a;b;-0;z;", 1, 0x91, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"KindCOnePositiveDigit", "123;0;C;a;b;5;z;", 1, 0x91, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"KindCEmptyAmount", "123;0;C;a;b;;z;", 1, 0x91, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"KindCPositive", "123;0;C;a;b;1250;z;", 1, 0x91, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"KindCZero", "123;0;C;a;b;0;z;", 1, 0x91, "123;0;a;b;z;1;1;", true},
                      TRelayCase{"EmptyKindIs0", "123;0;;a;", 1, 0x80, "123;0;a;1;1;", false},
                      TRelayCase{"KindFieldBeginningWith0", "123;0;0abc;a;", 1, 0x80, "123;0;a;1;1;", false},
                      TRelayCase{"MissingKindIs0", "123;5;", 1, 0x80, "123;5;1;1;", false},
                      TRelayCase{"EmptySequenceComesBackAs0", "123;;0;a;", 1, 0x80, "123;0;a;1;1;", false}),
    [](const ::testing::TestParamInfo<TRelayCase>& info) { return std::string(info.param.Name); });

TEST_F(OnlineMessagesTest, KnownKindsSetModeAndTicks) {
    const std::string kinds = "0123456789ABCDEF";
    for (char k : kinds) {
        SCOPED_TRACE(std::string("kind ") + k);
        State.Settings.EcrState[7].Mode = emOff;
        State.Settings.EcrState[7].ModeTicks = 0;
        Online(7, std::string("1;0;") + k + ";x;");
        EXPECT_EQ(State.Settings.EcrState[7].Mode.load(), (k == '5' || k == '6') ? emPrn : emOnLine);
        EXPECT_EQ(State.Settings.EcrState[7].ModeTicks.load(), 15);
    }
}

TEST_F(OnlineMessagesTest, UnknownKindsAreLoggedAndReleased) {
    int n = 0;
    for (const std::string kind : {"a", ":", "@", "G", "z", "#", "?", "f"}) {
        SCOPED_TRACE("kind " + kind);
        Table.Reset();
        Hold(7, 1, 11);
        Table.Lock().SetAwaitedReply(7, 1);
        State.Settings.EcrState[7].Mode = emInLine;
        State.Settings.EcrState[7].ModeTicks = 7;

        Online(7, "123;4;" + kind + ";x;");

        EXPECT_EQ(LogCount("Unknown message from ECR 7  Block:123;4;x;"), ++n);
        EXPECT_TRUE(TakeSent().empty());
        EXPECT_EQ(Decision, Released());
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
        EXPECT_EQ(State.Settings.EcrState[7].Mode.load(), emInLine);
        EXPECT_EQ(State.Settings.EcrState[7].ModeTicks.load(), 7);
        EXPECT_EQ(State.Settings.EcrState[7].SerialNo.load(), 123);
        EXPECT_EQ(Table.Lock().Ecrs()[7].LastSeq, 4);
        EXPECT_EQ(PeekLineNo(State, 7), 1);
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 0u);
    }
}

// Two ECRs set to one number both answer its select; the line carries one
// of them at a time, so the serial numbers of the answers change. The log
// says so once per pair (the rule of at most a line a minute with a count is
// TRepeatLog's, tested on a virtual clock in the line tests).
TEST_F(OnlineMessagesTest, ASerialNumberThatChangesBetweenAnswersIsLoggedOnce) {
    const auto online = [this](std::uint8_t ecr, const std::string& serial) {
        Online(ecr, serial + ";0;0;x" + serial + ";");
    };
    const auto status = [this](std::uint8_t ecr, const std::string& serial) { InlineMessage(ecr, serial + ";"); };
    // Numbers and serial numbers of their own per case: an ECR's last serial
    // number outlives a table reset, and the table's log remembers a text
    // for the table's life.
    const struct {
        const char* Name;
        std::function<void()> Answers;
        std::string Line; // expected once; empty: no such line at all
    } cases[] = {
        {"twins taking turns with online messages",
         [&] {
             for (int i = 0; i < 50; ++i)
                 online(7, i % 2 ? "4102" : "4101");
         },
         "Two ECRs may share number 7: its answers change between serial numbers 4101 and 4102"},
        {"twins taking turns with status blocks",
         [&] {
             for (int i = 0; i < 50; ++i)
                 status(12, i % 2 ? "4201" : "4202");
         },
         "Two ECRs may share number 12: its answers change between serial numbers 4201 and 4202"},
        {"an online message, then another ECR's status block",
         [&] {
             online(13, "4301");
             status(13, "4302");
         },
         "Two ECRs may share number 13: its answers change between serial numbers 4301 and 4302"},
        {"one ECR, answers without a serial number in between",
         [&] {
             for (int i = 0; i < 10; ++i) {
                 online(8, "4401");
                 online(8, "");
                 status(8, "x");
             }
         },
         ""},
        {"two ECRs on numbers of their own",
         [&] {
             for (int i = 0; i < 10; ++i) {
                 online(10, "4501");
                 online(11, "4502");
             }
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto before = LogTexts();
        c.Answers();
        std::vector<std::string> shares;
        const auto after = LogTexts();
        for (std::size_t i = before.size(); i < after.size(); ++i)
            if (after[i].find("Two ECRs may share number") != std::string::npos)
                shares.push_back(after[i]);
        if (c.Line.empty()) {
            EXPECT_TRUE(shares.empty()) << shares.front();
        } else {
            ASSERT_EQ(shares.size(), 1u) << (shares.empty() ? "" : shares.front());
            EXPECT_EQ(shares[0].rfind(c.Line, 0), 0u) << shares[0];
        }
    }
}

TEST_F(OnlineMessagesTest, SerialNumberFromField1) {
    struct {
        std::string Field;
        std::int32_t Serial;
    } cases[] = {{"000123", 123},   {"abc", 0},
                 {"", 0},           {"-5", -5},
                 {"+7", 7},         {" 7", 0},
                 {"12x", 0},        {"2147483647", 2147483647},
                 {"2147483648", 0}, {"-2147483648", -2147483647 - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("field 1 '" + c.Field + "'");
        State.Settings.EcrState[7].SerialNo = 99;
        Online(7, c.Field + ";0;1;q;");
        EXPECT_EQ(State.Settings.EcrState[7].SerialNo.load(), c.Serial);
    }
}

TEST_F(OnlineMessagesTest, QuestionToASetNobodyHoldsReleasesTheEcr) {
    struct {
        std::string Msg;
        std::vector<std::uint8_t> Held; // monitor sets only
    } cases[] = {{"1;0;1;q;", {}},       {"1;0;1;q;", {2}},        {"1;0;7;q;", {2}},
                 {"1;0;4;q;a;b;", {12}}, {"1;0;8;q;;1.00;", {10}}, {"1;0;C;a;b;-100;", {2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Msg);
        Table.Reset();
        ResetToDefaults(State.Settings);
        for (std::uint8_t set : c.Held)
            Hold(7, set, 99);

        Online(7, c.Msg);

        EXPECT_TRUE(TakeSent().empty());
        EXPECT_EQ(Decision, Released());
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
        EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, 0);
        EXPECT_EQ(PeekLineNo(State, 7), 1) << "no line number is taken";
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 0u);
    }
}

TEST_F(OnlineMessagesTest, OverlongMessageIsCutAndStillRelayed) {
    const std::string msg = "1;0;0;" + std::string(300, 'x') + ";";
    Online(7, msg);
    const std::vector<TSentMsg> sent = TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Msg.size(), 255u);
    EXPECT_LE(Table.Lock().Ecrs()[7].LastBlock.size(), 255u);
    EXPECT_EQ(Decision, Released());
}

TEST_F(OnlineMessagesTest, EcrNumberOutsideTheRangeIsOnlyReleased) {
    for (std::uint8_t ecr : {0, 100, 255}) {
        Online(ecr, "1;0;0;x;");
        EXPECT_EQ(Decision, Released());
    }
    EXPECT_TRUE(TakeSent().empty());
}

// ---------------------------------------------------------------- kept answers

struct TSeqCase {
    std::uint8_t Previous;
    std::string Field;
    std::uint8_t Code;
    std::uint8_t LastSeqAfter;
};

class KeptAnswerTest : public OnlineMessagesTest, public ::testing::WithParamInterface<TSeqCase> {};

TEST_P(KeptAnswerTest, NextSequenceNumberConfirmsOthersFail) {
    const TSeqCase& c = GetParam();
    Hold(7, 13, 31);
    Hold(7, 14, 32);
    Table.Lock().SwapLastSeq(7, c.Previous);
    Table.Lock().KeepAnswer(7, 13, 4, "abc;42;4;3;57;");

    Online(7, "42;" + c.Field + ";a;x;"); // an unknown kind settles them all the same

    const std::string kept = "abc;42;4;3;57;";
    EXPECT_EQ(TakeSent(),
              (std::vector<TSentMsg>{SentMsg(31, 13, 4, 7, c.Code, kept), SentMsg(32, 13, 4, 7, c.Code, kept)}));
    const TSetDescr& slot = Table.UnlockedEcrs()[7].Sets[13];
    EXPECT_FALSE(slot.AnsKept);
    EXPECT_EQ(slot.AnsOp, 0);
    EXPECT_EQ(slot.AnsText, "");
    EXPECT_EQ(Table.Lock().Ecrs()[7].LastSeq, c.LastSeqAfter);
    const std::string block = "42;" + (c.Field.empty() ? std::string("0") : c.Field) + ";x;";
    EXPECT_EQ(LogCount("Unknown message from ECR 7  Block:" + block), 1);
}

INSTANTIATE_TEST_SUITE_P(Sequences, KeptAnswerTest,
                         ::testing::Values(TSeqCase{9, "0", 0, 0}, TSeqCase{9, "9", 22, 9}, TSeqCase{3, "4", 0, 4},
                                           TSeqCase{3, "5", 22, 5}, TSeqCase{0, "1", 0, 1}, TSeqCase{5, "5", 22, 5},
                                           TSeqCase{9, "", 0, 0}, TSeqCase{9, "x", 0, 0}, TSeqCase{9, "10", 22, 10},
                                           TSeqCase{9, "255", 22, 255}, TSeqCase{9, "256", 22, 0},
                                           TSeqCase{9, "-1", 22, 0}, TSeqCase{9, "-10", 22, 0},
                                           TSeqCase{9, "99999999999999999999999", 22, 0}));

TEST_F(OnlineMessagesTest, KeptAnswersGoOutInSetOrderBeforeTheKind) {
    Hold(7, 5, 51);
    Hold(7, 6, 52);
    Hold(7, 3, 31);
    Hold(7, 13, 31);
    Hold(7, 14, 32);
    Table.Lock().SwapLastSeq(7, 2);
    Table.Lock().KeepAnswer(7, 13, 6, "fp;");
    Table.Lock().KeepAnswer(7, 5, 9, "in;");

    Online(7, "1;3;0;x;");

    std::vector<TSentMsg> expected{SentMsg(51, 5, 9, 7, 0, "in;"), SentMsg(52, 5, 9, 7, 0, "in;"),
                                   // set 3 is held: set 13's answer carries set 3
                                   SentMsg(31, 3, 6, 7, 0, "fp;"), SentMsg(32, 3, 6, 7, 0, "fp;")};
    for (const TSentMsg& m : ToSetAndMonitor(1, 0x80, "1;3;x;1;1;"))
        expected.push_back(m);
    EXPECT_EQ(TakeSent(), expected);
}

TEST_F(OnlineMessagesTest, RepeatedBlockStillFailsKeptAnswers) {
    Online(7, "1;1;0;x;");
    TakeSent();
    Hold(7, 13, 31);
    Table.Lock().KeepAnswer(7, 13, 4, "k;");

    Online(7, "1;1;0;x;"); // the same block again: not the next sequence number

    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(31, 13, 4, 7, 22, "k;")});
    EXPECT_EQ(LogCount("Repeated block: 1;1;x;"), 1);
    EXPECT_EQ(Decision, Released());
}

TEST_F(OnlineMessagesTest, CompleteKeptAnswerOfAnEvenSetHasNoCopy) {
    Hold(7, 2, 12);
    Table.Lock().KeepAnswer(7, 2, 5, "t;");
    Run([](TTableAccess& t) {
        TEcrOutcome out(t);
        CompleteKeptAnswer(t, out, 2, 7, 0);
        return out;
    });
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(12, 2, 5, 7, 0, "t;")});
    EXPECT_FALSE(Table.Lock().Slot(7, 2).AnsKept);
}

// ---------------------------------------------------------------- repeated blocks

struct TRepeatCase {
    const char* Name;
    std::vector<std::string> Msgs;
    std::size_t Relays;              // messages sent to the holder of set 1
    std::vector<std::string> Logged; // "Repeated block: " lines
    std::uint16_t NextLine;
};

class RepeatTest : public OnlineMessagesTest, public ::testing::WithParamInterface<TRepeatCase> {};

TEST_P(RepeatTest, RepeatedBlocksAreLoggedNotRelayedAndTakeNoNumbers) {
    const TRepeatCase& c = GetParam();
    for (const std::string& m : c.Msgs)
        Online(7, m);
    EXPECT_EQ(Sender.SentTo(11).size(), c.Relays);
    std::vector<std::string> logged;
    for (const std::string& line : LogTexts())
        if (line.rfind("Repeated block: ", 0) == 0)
            logged.push_back(line);
    EXPECT_EQ(logged, c.Logged);
    EXPECT_EQ(PeekLineNo(State, 7), c.NextLine);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RepeatTest,
    ::testing::Values(
        TRepeatCase{"Kind0Twice", {"1;0;0;a;", "1;0;0;a;"}, 1, {"Repeated block: 1;0;a;"}, 2},
        TRepeatCase{"Kind0ThenB", {"1;0;0;a;", "1;0;B;a;"}, 1, {"Repeated block: 1;0;a;"}, 2},
        TRepeatCase{"KindFThenF",
                    {"1;0;F;a;", "1;0;F;a;", "1;0;F;a;"},
                    1,
                    {"Repeated block: 1;0;a;", "Repeated block: 1;0;a;"},
                    2},
        TRepeatCase{"DifferentTexts", {"1;0;0;a;", "1;0;0;b;", "1;1;0;a;"}, 3, {}, 4},
        TRepeatCase{"Kind2ComparedAfterNormalising",
                    {"1;0;2;;x;1250;", "1;0;2;0;x;1250;"},
                    1,
                    {"Repeated block: 1;0;0;x;1250;"},
                    2},
        TRepeatCase{"Kind3TakesNoLineWhenRepeated", {"1;0;3;7;a;", "1;0;3;7;a;"}, 0, {"Repeated block: 1;0;7;a;"}, 2},
        TRepeatCase{"QuestionsAreNotChecked", {"1;0;1;a;", "1;0;1;a;"}, 2, {}, 3},
        TRepeatCase{
            "QuestionBetweenLeavesLastBlock", {"1;0;0;a;", "1;0;1;a;", "1;0;0;a;"}, 2, {"Repeated block: 1;0;a;"}, 3}),
    [](const ::testing::TestParamInfo<TRepeatCase>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------- document end (kind "3")

// The text after the kind field is cut: fields 1..20 with sub-kind, fields
// 5 and 6, B at field 10 and A at field 19.
std::string DocEndText(const std::string& sub, const std::string& f5, const std::string& f6, const std::string& a,
                       const std::string& b) {
    return "500;0;" + sub + ";d;" + f5 + ";" + f6 + ";g;h;i;" + b + ";k;l;m;n;o;p;q;r;" + a + ";t;";
}
std::string DocEndMsg(const std::string& sub, const std::string& f5, const std::string& f6, const std::string& a,
                      const std::string& b) {
    std::string text = DocEndText(sub, f5, f6, a, b);
    InsertField(text, "3", 3);
    return text;
}

struct TDocEndCase {
    const char* Name;
    std::string Sub, F5, F6, A, B;
    bool Closing;
    bool DropsFields6And7;
    std::uint8_t Op;
};

class DocumentEndTest : public OnlineMessagesTest, public ::testing::WithParamInterface<TDocEndCase> {};

TEST_P(DocumentEndTest, ClosesByAmountsAndPicksOpCodeByFields5And6) {
    const TDocEndCase& c = GetParam();
    Table.Lock().SetAwaitedReply(7, 1);
    Online(7, DocEndMsg(c.Sub, c.F5, c.F6, c.A, c.B));

    std::string payload = DocEndText(c.Sub.empty() ? "0" : c.Sub, c.F5, c.F6, c.A, c.B) + "1;1;";
    if (c.DropsFields6And7) {
        CutField(payload, 6);
        CutField(payload, 6);
    }
    EXPECT_EQ(TakeSent(), ToSetAndMonitor(1, c.Op, payload));
    EXPECT_EQ(Decision, Released());
    EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
    if (c.Closing) {
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 2u) << "the next document is opened at once";
        EXPECT_EQ(PeekLineNo(State, 7), 1);
    } else {
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 1u);
        EXPECT_EQ(PeekLineNo(State, 7), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SubKinds0To3, DocumentEndTest,
    ::testing::Values(TDocEndCase{"AEmptyCloses", "1", "", "x", "", "10.00", true, true, 0x88},
                      TDocEndCase{"ABelowBStaysOpen", "1", "", "x", "5.00", "10.00", false, true, 0x87},
                      TDocEndCase{"AEqualBCloses", "1", "p", "q", "10.00", "10.00", true, false, 0x8B},
                      TDocEndCase{"BothFieldsOpen", "1", "p", "q", "5.00", "10.00", false, false, 0x8A},
                      TDocEndCase{"AAboveBCloses", "1", "p", "", "12.00", "10.00", true, true, 0x8D},
                      TDocEndCase{"Field6EmptyOpen", "1", "p", "", "5", "10", false, true, 0x8C},
                      TDocEndCase{"AUnreadableCloses", "1", "p", "q", "abc", "10", true, false, 0x8B},
                      TDocEndCase{"SubKind0", "0", "p", "q", "5", "10", false, false, 0x8A},
                      TDocEndCase{"SubKind2", "2", "p", "q", "5", "10", false, false, 0x8A},
                      TDocEndCase{"SubKind3", "3", "p", "q", "10", "10", true, false, 0x8B},
                      TDocEndCase{"EmptySubKindIs0", "", "p", "q", "5", "10", false, false, 0x8A}),
    [](const ::testing::TestParamInfo<TDocEndCase>& info) { return std::string(info.param.Name); });

TEST_F(OnlineMessagesTest, SubKinds4To6CloseTheDocument) {
    const struct {
        char Sub;
        std::uint8_t Op;
    } cases[] = {{'4', 0x89}, {'5', 0x8E}, {'6', 0x8F}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("sub-kind ") + c.Sub);
        ResetToDefaults(State.Settings);
        Table.Lock().ForgetLastBlock(7);
        Online(7, std::string("500;0;3;") + c.Sub + ";a;b;");
        EXPECT_EQ(TakeSent(), ToSetAndMonitor(1, c.Op, "500;0;a;b;1;1;"));
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 2u);
        EXPECT_EQ(PeekLineNo(State, 7), 1);
    }
}

TEST_F(OnlineMessagesTest, OtherSubKindsTakeALineNumberOnly) {
    for (const std::string sub : {"7", "8", "x", "9"}) {
        SCOPED_TRACE("sub-kind " + sub);
        ResetToDefaults(State.Settings);
        Table.Lock().ForgetLastBlock(7);
        Table.Lock().SetAwaitedReply(7, 1);
        Online(7, "500;0;3;" + sub + ";a;");
        EXPECT_TRUE(TakeSent().empty());
        EXPECT_EQ(Decision, Released());
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
        EXPECT_EQ(PeekLineNo(State, 7), 2);
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 0u);
    }
}

TEST_F(OnlineMessagesTest, DocumentNumbersAcrossTwoEcrs) {
    Hold(5, 1, 15);
    Online(5, DocEndMsg("1", "p", "q", "", "10")); // A empty: closes document 1, opens 2
    Online(7, "700;0;0;b;");                       // takes document 3
    Online(5, "500;1;0;c;");                       // document 2 from line 1
    EXPECT_EQ(Sender.SentTo(15),
              (std::vector<std::string>{BuildClientMsg(1, 0x8B, 0, 5, 0, DocEndText("1", "p", "q", "", "10") + "1;1;"),
                                        BuildClientMsg(1, 0x80, 0, 5, 0, "500;1;c;1;2;")}));
    EXPECT_EQ(Sender.SentTo(11), std::vector<std::string>{BuildClientMsg(1, 0x80, 0, 7, 0, "700;0;b;1;3;")});
}

} // namespace
} // namespace pellix::test
