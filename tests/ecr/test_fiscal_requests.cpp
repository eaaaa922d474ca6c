// Fiscal printer requests: which stored command each question of the ECR
// accepts, what the ECR and the client get, which numbers are taken, and
// what happens to commands that do not fit.
#include "base/settings_record.h"
#include "ecr/counters.h"
#include "ecr/fiscal_requests.h"
#include "ecr/inline_commands.h"
#include "service/client_msg.h"
#include "service/request_table.h"
#include "support/ecr_fixture.h"
#include "support/virtual_ticks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pellix::test {
namespace {

class FiscalTest : public TEcrTest {
protected:
    void SetUp() override {
        TEcrTest::SetUp();
        Hold(7, 13, 31);
        Hold(7, 14, 32);
        // ECR 7 is on document 57 at line 3.
        State.Settings.EcrState[7].DocNo = 57;
        State.Settings.EcrState[7].LineNo = 3;
        State.Settings.NextDocNo = 100;
    }
    // WaitRes as a comparable tuple.
    static std::tuple<int, int, int, std::string, bool> AsTuple(const TWaitRes& w) {
        return {w.SetNo, w.OpCode, w.EcrNo, w.Text, w.Keep};
    }
    std::tuple<int, int, int, std::string, bool> Waiting() { return AsTuple(Table.Lock().WaitRes()); }
};

enum class TNumbers { NextLine, NextLineClose, PeekLine };

struct TAcceptCase {
    const char* Name;
    char Kind;
    std::uint8_t Cop;
    std::string ReqText;
    std::string Answer;
    TNumbers Numbers;
};

class AcceptTest : public FiscalTest, public ::testing::WithParamInterface<TAcceptCase> {};

TEST_P(AcceptTest, HandsTheCommandOverAndPreparesTheClientAnswer) {
    const TAcceptCase& c = GetParam();
    Store(7, 13, c.Cop, c.ReqText);
    Online(7, std::string("42;4;") + c.Kind + ";x;");

    const std::string line = "3";
    const std::string doc = "57";
    const std::string clientText = c.ReqText + "42;4;" + line + ";" + doc + ";";
    EXPECT_EQ(Decision, Answered(c.Answer));
    EXPECT_EQ(Waiting(), std::make_tuple(13, int(c.Cop), 7, clientText, true));
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, rsHandedOver);
    EXPECT_TRUE(TakeSent().empty()) << "the client hears nothing before the answer is sent";
    switch (c.Numbers) {
    case TNumbers::NextLine:
        EXPECT_EQ(PeekLineNo(State, 7), 4);
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 57u);
        break;
    case TNumbers::NextLineClose:
        EXPECT_EQ(PeekLineNo(State, 7), 1);
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 100u) << "the next document is taken at once";
        EXPECT_EQ(State.Settings.NextDocNo.load(), 101);
        break;
    case TNumbers::PeekLine:
        EXPECT_EQ(PeekLineNo(State, 7), 3);
        EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 57u);
        break;
    }

    // Sent to the ECR: the client learns it with operation 160; the answer
    // is kept for the final result of the ECR's next message.
    OnlineAnswerSent(0);
    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(31, 13, 0xA0, 7, 0, clientText),
                                                 SentMsg(32, 13, 0xA0, 7, 0, clientText)}));
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqOp, 0);
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, rsNone);
    EXPECT_TRUE(Table.Lock().Slot(7, 13).AnsKept);

    Online(7, "42;5;a;"); // next sequence number
    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(31, 13, c.Cop, 7, 0, clientText),
                                                 SentMsg(32, 13, c.Cop, 7, 0, clientText)}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AcceptTest,
    ::testing::Values(TAcceptCase{"SellCop4", '5', 4, "abc;", "abc;", TNumbers::NextLine},
                      TAcceptCase{"SellCop6", '5', 6, "abc;", "0;;;;;;2;0;0;", TNumbers::NextLineClose},
                      TAcceptCase{"PrintCop5", '6', 5, "p;q;", "p;q;", TNumbers::NextLine},
                      TAcceptCase{"RecCop4", 'A', 4, "r;", "L;r;", TNumbers::NextLine},
                      TAcceptCase{"RecCop5", 'A', 5, "r;", "X;r;", TNumbers::NextLine},
                      TAcceptCase{"RecCop6WithText", 'A', 6, "r;", "E;r;", TNumbers::NextLine},
                      TAcceptCase{"RecCop6Empty", 'A', 6, "", "E;0;;;;;", TNumbers::NextLineClose},
                      TAcceptCase{"RecCop8", 'A', 8, "r;", "C;r;", TNumbers::NextLine},
                      TAcceptCase{"RecCop9", 'A', 9, "r;", "I;r;", TNumbers::NextLine},
                      TAcceptCase{"RecCop10", 'A', 10, "", "H;;;;;;", TNumbers::PeekLine},
                      TAcceptCase{"RecCop11", 'A', 11, "", "F;;;;;;", TNumbers::PeekLine}),
    [](const ::testing::TestParamInfo<TAcceptCase>& info) { return std::string(info.param.Name); });

struct TRefuseCase {
    const char* Name;
    char Kind;
    std::uint8_t Cop;
    std::string Logged; // empty: nothing logged
};

class RefuseTest : public FiscalTest, public ::testing::WithParamInterface<TRefuseCase> {};

TEST_P(RefuseTest, CommandThatDoesNotFitStaysAndTheEcrIsReleased) {
    const TRefuseCase& c = GetParam();
    if (c.Cop != 0)
        Store(7, 13, c.Cop, "cmd;");
    Table.Lock().SetWaitRes(9, 4, 3, "other;");

    Online(7, std::string("42;4;") + c.Kind + ";x;");

    EXPECT_EQ(Decision, Released());
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(Waiting(), std::make_tuple(9, 4, 3, std::string("other;"), false));
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqOp, c.Cop);
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, c.Cop != 0 ? rsStored : rsNone);
    EXPECT_EQ(PeekLineNo(State, 7), 3);
    EXPECT_EQ(State.Settings.EcrState[7].DocNo.load(), 57u);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 100);
    std::vector<std::string> logged;
    for (const std::string& line : LogTexts())
        if (!line.empty())
            logged.push_back(line);
    if (c.Logged.empty())
        EXPECT_TRUE(logged.empty());
    else
        EXPECT_EQ(logged, std::vector<std::string>{c.Logged});
}

INSTANTIATE_TEST_SUITE_P(Commands, RefuseTest,
                         ::testing::Values(TRefuseCase{"SellNothingStored", '5', 0, "AskFPSell: Unknown COP: $00"},
                                           TRefuseCase{"SellCop5", '5', 5, "AskFPSell: Unknown COP: $05"},
                                           TRefuseCase{"SellCop12", '5', 12, "AskFPSell: Unknown COP: $0C"},
                                           TRefuseCase{"SellCop10", '5', 10, "AskFPSell: Unknown COP: $0A"},
                                           TRefuseCase{"PrintNothingStored", '6', 0, "AskFPPrint: Unknown COP: $00"},
                                           TRefuseCase{"PrintCop4", '6', 4, "AskFPPrint: Unknown COP: $04"},
                                           TRefuseCase{"PrintCop6", '6', 6, "AskFPPrint: Unknown COP: $06"},
                                           TRefuseCase{"RecNothingStoredIsSilent", 'A', 0, ""},
                                           TRefuseCase{"RecCop1", 'A', 1, "AskRec: Unknown COP: $01"},
                                           TRefuseCase{"RecCop2", 'A', 2, "AskRec: Unknown COP: $02"},
                                           TRefuseCase{"RecCop3", 'A', 3, "AskRec: Unknown COP: $03"},
                                           TRefuseCase{"RecCop7", 'A', 7, "AskRec: Unknown COP: $07"},
                                           TRefuseCase{"RecCop13", 'A', 13, "AskRec: Unknown COP: $0D"},
                                           TRefuseCase{"RecCop200", 'A', 200, "AskRec: Unknown COP: $C8"}),
                         [](const ::testing::TestParamInfo<TRefuseCase>& info) {
                             return std::string(info.param.Name);
                         });

// An idle printer asks on every poll while nothing fits: each refusal text
// gets its first line, then at most one line a minute with the count of the
// repeats since its last line; a storm that ended gets its count with the
// next message of the ECR. The clock is virtual: 100 ms between polls.
TEST_F(FiscalTest, RefusedQuestionsOfAnIdlePrinterAreSummedUpOnceAMinute) {
    TVirtualTime clock;
    const struct {
        const char* Name;
        char Kind;
        std::uint8_t Cop;
        std::string Text;
    } cases[] = {
        {"sell, nothing stored", '5', 0, "AskFPSell: Unknown COP: $00"},
        {"print, nothing stored", '6', 0, "AskFPPrint: Unknown COP: $00"},
        {"receipt question, command 3", 'A', 3, "AskRec: Unknown COP: $03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Cop != 0)
            Store(7, 13, c.Cop, "cmd;");
        const auto lines = [&] {
            std::vector<std::string> found;
            for (const std::string& line : LogTexts())
                if (line.rfind(c.Text, 0) == 0)
                    found.push_back(line);
            return found;
        };
        const auto poll = [&](int times) {
            for (int i = 0; i < times; ++i) {
                VirtualSleep(100);
                Online(7, std::string("42;4;") + c.Kind + ";x;");
            }
        };
        poll(1);
        EXPECT_EQ(lines(), std::vector<std::string>{c.Text});
        poll(598); // 59.8 s more: counted, not written
        EXPECT_EQ(lines(), std::vector<std::string>{c.Text});
        poll(2); // the minute is full with the last poll, which is counted towards the next line
        EXPECT_EQ(lines(), (std::vector<std::string>{c.Text, c.Text + " (599 more times in 60 s)"}));
        poll(600);
        EXPECT_EQ(lines().size(), 3u);
        EXPECT_EQ(lines().back(), c.Text + " (600 more times in 60 s)");
        // The printer gets a command for a while; the count still owed is
        // written with a later message of the ECR (a notice here).
        poll(10);
        VirtualSleep(60000);
        Online(7, "42;5;0;x;");
        EXPECT_EQ(lines().size(), 4u);
        EXPECT_EQ(lines().back(), c.Text + " (11 more times in 61 s)");
        // Quiet for a minute more: forgotten, so that the next refusal is
        // written at once.
        VirtualSleep(60000);
        Online(7, "42;6;0;x;");
        poll(1);
        EXPECT_EQ(lines().size(), 5u);
        EXPECT_EQ(lines().back(), c.Text);
        Table.Lock().DropRequest(7, 13);
    }
}

TEST_F(FiscalTest, PrintCommandWaitsForThePrintQuestion) {
    Store(7, 13, 5, "p;");
    Online(7, "42;4;5;x;");
    EXPECT_EQ(LogCount("AskFPSell: Unknown COP: $05"), 1);
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, rsStored);
    Online(7, "42;5;6;x;");
    EXPECT_EQ(Decision, Answered("p;"));
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, rsHandedOver);
}

TEST_F(FiscalTest, ClientTextCarriesSerialAndSequenceAsSent) {
    Store(7, 13, 4, "abc;");
    {
        TTableAccess t = Table.Lock();
        TEcrOutcome out(t);
        AskFPSell(t, out, 7, "0042;04;x;");
        EXPECT_EQ(out.Decision, Answered("abc;"));
    }
    EXPECT_EQ(std::get<3>(Waiting()), "abc;0042;04;3;57;");
}

TEST_F(FiscalTest, SetThreeHeldGivesTheAnswerSetThree) {
    Hold(7, 3, 31);
    Store(7, 13, 4, "abc;");
    Online(7, "42;4;5;x;");
    OnlineAnswerSent(0);
    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(31, 3, 0xA0, 7, 0, "abc;42;4;3;57;"),
                                                 SentMsg(32, 3, 0xA0, 7, 0, "abc;42;4;3;57;")}));
}

TEST_F(FiscalTest, PeekedLineIsTheSameTwice) {
    for (int round = 0; round < 2; ++round) {
        Store(7, 13, 10, "");
        Online(7, "42;" + std::to_string(round) + ";A;x;");
        EXPECT_EQ(std::get<3>(Waiting()), "42;" + std::to_string(round) + ";3;57;");
        OnlineAnswerSent(0);
    }
}

struct TCop12Case {
    const char* Name;
    std::string Field3;
    std::string Written;
    std::string Answer;
};

class Cop12Test : public FiscalTest, public ::testing::WithParamInterface<TCop12Case> {};

TEST_P(Cop12Test, Field3SelectsTheAnswerAndIsRewritten) {
    const TCop12Case& c = GetParam();
    Store(7, 13, 12, "ignored;");
    Online(7, "42;4;A;" + c.Field3 + ";x;");

    const std::string clientText = "42;4;" + c.Written + ";x;3;57;";
    EXPECT_EQ(Decision, Answered(c.Answer));
    EXPECT_EQ(Waiting(), std::make_tuple(13, 12, 7, clientText, false));
    EXPECT_EQ(Table.Lock().Slot(7, 13).ReqState, rsHandedOver);
    EXPECT_EQ(PeekLineNo(State, 7), 3);

    // Not kept: the client gets its own operation code at once, and nothing
    // follows with the next message.
    OnlineAnswerSent(0);
    EXPECT_EQ(TakeSent(),
              (std::vector<TSentMsg>{SentMsg(31, 13, 12, 7, 0, clientText), SentMsg(32, 13, 12, 7, 0, clientText)}));
    EXPECT_FALSE(Table.Lock().Slot(7, 13).AnsKept);
    Online(7, "42;5;a;");
    EXPECT_TRUE(TakeSent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, Cop12Test,
    ::testing::Values(TCop12Case{"LeadingZeros", "007", "7", "H;;;;;;"}, TCop12Case{"Empty", "", "0", "F;;;;;;"},
                      TCop12Case{"Zero", "0", "0", "F;;;;;;"}, TCop12Case{"Largest", "255", "255", "H;;;;;;"},
                      TCop12Case{"NotANumber", "abc", "0", "F;;;;;;"}, TCop12Case{"AboveAByte", "256", "0", "F;;;;;;"},
                      TCop12Case{"Negative", "-1", "0", "F;;;;;;"},
                      TCop12Case{"Huge", "123456789012345678901234", "0", "F;;;;;;"}),
    [](const ::testing::TestParamInfo<TCop12Case>& info) { return std::string(info.param.Name); });

TEST_F(FiscalTest, LineErrorOnTheAnswerStillKeepsItForTheFinalResult) {
    Store(7, 13, 4, "abc;");
    Online(7, "42;4;5;x;");
    OnlineAnswerSent(3); // TimeOut
    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(31, 13, 0, 7, 10, "abc;42;4;3;57;"),
                                                 SentMsg(32, 13, 0, 7, 10, "abc;42;4;3;57;")}));
    EXPECT_TRUE(Table.Lock().Slot(7, 13).AnsKept);
    Online(7, "42;4;a;"); // the ECR repeats its sequence number: not confirmed
    EXPECT_EQ(TakeSent(), (std::vector<TSentMsg>{SentMsg(31, 13, 4, 7, 22, "abc;42;4;3;57;"),
                                                 SentMsg(32, 13, 4, 7, 22, "abc;42;4;3;57;")}));
}

} // namespace
} // namespace pellix::test
