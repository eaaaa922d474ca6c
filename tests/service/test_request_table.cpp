// The request table: dispatcher checks, the handler table, the waiting
// answer, the release of a disconnected client, the user count that drives
// the poll list, the reset, and the table lock shared with the poll thread.
#include "service/request_handlers.h"
#include "service/request_table.h"
#include "support/service_table_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <type_traits>
#include <utility>

namespace pellix::test {
namespace {

using K = TPollCallKind;

class RequestTable : public TRequestTableTest {};

// ---------------------------------------------------------------- dispatcher

struct HeaderCase {
    const char* Name;
    int Set, Op, Spare, Ecr;
    int Code;
};

TEST_F(RequestTable, BadHeadersAreAnsweredWithTheFirstFailingCheckAndChangeNothing) {
    const HeaderCase cases[] = {
        {"set 0 and ECR 0: set first", 0, 1, 0x5A, 0, 19},
        {"set 15", 15, 1, 1, 7, 19},
        {"set 255, op 0", 255, 0, 2, 7, 19},
        {"op 0", 1, 0, 3, 7, 14},
        {"op 13", 1, 13, 4, 7, 14},
        {"op 128", 2, 128, 5, 7, 14},
        {"op 13 and ECR 100: op first", 3, 13, 6, 100, 14},
        {"ECR 0", 1, 1, 7, 0, 20},
        {"ECR 100", 1, 1, 0xFF, 100, 20},
        {"ECR 255", 14, 12, 9, 255, 20},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Sender.Clear();
        Send(42, c.Set, c.Op, c.Ecr, "pw;x;", c.Spare);
        EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{42, MsgBytes(c.Set, c.Op, c.Spare, c.Ecr, c.Code)}}));
        EXPECT_TRUE(Poll.Calls().empty());
        for (int e = 1; e <= 99; ++e)
            ASSERT_EQ(Table.Lock().Ecrs()[e].Users, 0);
        EXPECT_FALSE(Table.LineActive());
    }
}

TEST_F(RequestTable, TooShortMessageReadsMissingHeaderBytesAsZero) {
    // Set 1 only: op 0 -> 14 with Spare and ECR 0.
    Table.DispatchClientMsg(&Sender, &Poll, 5, std::string(1, '\x01'));
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{5, MsgBytes(1, 0, 0, 0, 14)}}));
    Table.DispatchClientMsg(&Sender, &Poll, 5, std::string());
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{5, MsgBytes(0, 0, 0, 0, 19)}}));
}

TEST_F(RequestTable, NoHandlerAnswers14EchoingSpareWithCopyToTheSetAbove) {
    Hold(50, 3, 7); // also holds 13
    Hold(51, 8, 7);
    Hold(52, 14, 7);
    Hold(53, 2, 7);

    // Set 2 op 3: the copy goes to the holder of set 3 (the set above).
    Sender.Clear();
    Send(60, 2, 3, 7, "x;", 0x33);
    EXPECT_EQ(Sender.Take(),
              (std::vector<TSentMsg>{{60, MsgBytes(2, 3, 0x33, 7, 14)}, {50, MsgBytes(2, 3, 0x33, 7, 14)}}));

    // Set 14 op 3: there is no set above; only the sender hears of it.
    Send(60, 14, 3, 7, "", 0x44);
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{60, MsgBytes(14, 3, 0x44, 7, 14)}}));

    // Set 7 op 3: copy to the holder of set 8.
    Send(60, 7, 3, 7, "", 0x55);
    EXPECT_EQ(Sender.Take(),
              (std::vector<TSentMsg>{{60, MsgBytes(7, 3, 0x55, 7, 14)}, {51, MsgBytes(7, 3, 0x55, 7, 14)}}));

    // Set 13 op 3 has a handler; set 3 op 8 has none: copy to the holder of 4 (nobody).
    Send(60, 3, 8, 7, "", 1);
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{60, MsgBytes(3, 8, 1, 7, 14)}}));

    // The refusals changed nothing.
    EXPECT_EQ(Slot(7, 3).ClientID, 50);
    EXPECT_EQ(Slot(7, 13).ClientID, 50);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1);
}

TEST_F(RequestTable, EachSetServesItsOperationsAndRefusesTheOthersWith14) {
    // Rows: sets 1..14; columns: ops 1..12; x served, - refused with 14.
    const char* const rows[] = {
        "xxxxx-xx----", // 1
        "xx----------", // 2
        "xxxxxxx-----", // 3
        "xx----------", // 4
        "xxxxxxxxxxx-", // 5
        "xx----------", // 6
        "xx----------", // 7
        "xx----------", // 8
        "xxxxx-xxx---", // 9
        "xx----------", // 10
        "xxxxx-x-----", // 11
        "xx----------", // 12
        "xxxxxxxxxxxx", // 13
        "xx----------", // 14
    };
    for (int s = 1; s <= 14; ++s) {
        for (int op = 1; op <= 12; ++op) {
            SCOPED_TRACE("set " + std::to_string(s) + " op " + std::to_string(op));
            ResetAll();
            const std::vector<TSentMsg> sent = Exchange(42, s, op, 7, "pw;1;");
            const bool refused = sent.size() == 1 && sent[0] == TSentMsg{42, MsgBytes(s, op, 0, 7, 14)};
            EXPECT_EQ(refused, rows[s - 1][op - 1] == '-');
        }
    }
}

TEST_F(RequestTable, MessagesWithoutClientIdentifierReachNoHandler) {
    // Identifier 0 is nobody: a take would record a free slot as held.
    Send(0, 1, 1, 7);
    EXPECT_EQ(Slot(7, 1).ClientID, 0);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0);
    EXPECT_TRUE(Poll.Calls().empty());
    EXPECT_EQ(Sender.Count(), 0u);
}

// ------------------------------------------------------------- SendToClient

TEST_F(RequestTable, SendToClientDropsIdentifierZeroAndNullServer) {
    SendToClient(&Sender, 0, "abc");
    SendToClient(nullptr, 3, "abc");
    EXPECT_EQ(Sender.Count(), 0u);
    SendToClient(&Sender, 3, "abc");
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{3, "abc"}}));
}

// ------------------------------------------------------------ AnswerWaitRes

TEST_F(RequestTable, AnswerWaitResWithNothingWaitingSendsNothing) {
    Hold(10, 5, 7);
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 0, 160);
    EXPECT_EQ(Sender.Count(), 0u);
}

TEST_F(RequestTable, AnswerWaitResSendsOnceToHolderAndMonitorAndFinishesTheRequest) {
    Hold(10, 5, 7);
    Hold(11, 6, 7);
    Send(10, 5, 4, 7, "cmd;");
    ASSERT_EQ(Slot(7, 5).ReqState, 101);
    {
        TTableAccess t = Table.Lock();
        t.MarkHandedOver(7, 5); // handed to the ECR
    }
    Table.Lock().SetWaitRes(5, 4, 7, "12;34;");
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 17, 0);
    const std::string msg = MsgBytes(5, 4, 0, 7, 17, "12;34;");
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{10, msg}, {11, msg}}));
    EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);
    EXPECT_EQ(Slot(7, 5).ReqOp, 0);
    EXPECT_EQ(Slot(7, 5).ReqState, 0);
    EXPECT_EQ(Slot(7, 5).ReqText, "cmd;"); // the text stays
    EXPECT_FALSE(Slot(7, 5).AnsKept);

    Table.Lock().AnswerWaitRes(&Sender, 0, 0);
    EXPECT_EQ(Sender.Count(), 0u);
}

TEST_F(RequestTable, AnswerOfSet13CarriesSet3WhileSet3IsHeld) {
    Hold(20, 3, 7); // also set 13
    Hold(21, 4, 7);
    Hold(22, 14, 7);
    Table.Lock().SetWaitRes(13, 5, 7, "ok;");
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 0, 160);
    const std::string msg = MsgBytes(3, 5, 0, 7, 0, "ok;");
    // To the holder of 13 (the set 3 holder) and of 14; not to the set 4 monitor.
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{20, msg}, {22, msg}}));
}

TEST_F(RequestTable, AnswerOfSet13KeepsItsSetWhenSet13IsTakenAlone) {
    Hold(20, 13, 7);
    Hold(22, 14, 7);
    Table.Lock().SetWaitRes(13, 9, 7, "");
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 0, 160);
    const std::string msg = MsgBytes(13, 9, 0, 7, 0);
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{20, msg}, {22, msg}}));
}

TEST_F(RequestTable, KeptAnswerIsStoredAndGoesOutWithTheNewOperationCode) {
    Hold(10, 5, 7);
    Hold(11, 6, 7);
    {
        TTableAccess t = Table.Lock();
        t.SetWaitRes(5, 4, 7, "17;123;", true);
    }
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 0, 160);
    const std::string msg = MsgBytes(5, 160, 0, 7, 0, "17;123;");
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{10, msg}, {11, msg}}));
    EXPECT_TRUE(Slot(7, 5).AnsKept);
    EXPECT_EQ(Slot(7, 5).AnsText, "17;123;");
    EXPECT_EQ(Slot(7, 5).AnsOp, 4);
    EXPECT_FALSE(Table.Lock().WaitRes().Keep);
    EXPECT_EQ(Table.Lock().WaitRes().OpCode, 160);
}

TEST_F(RequestTable, SetWaitResOverwritesAndClearsKeep) {
    TTableAccess t = Table.Lock();
    t.SetWaitRes(5, 4, 7, "a", true);
    EXPECT_TRUE(t.WaitRes().Keep);
    t.SetWaitRes(9, 8, 3, "b");
    EXPECT_EQ(t.WaitRes().SetNo, 9);
    EXPECT_EQ(t.WaitRes().OpCode, 8);
    EXPECT_EQ(t.WaitRes().EcrNo, 3);
    EXPECT_EQ(t.WaitRes().Text, "b");
    EXPECT_FALSE(t.WaitRes().Keep);
}

TEST_F(RequestTable, WaitingAnswerOfAnEvenSetHasNoCopyAndOfAReleasedSetReachesOnlyTheMonitor) {
    Hold(30, 2, 7);
    Hold(31, 3, 7);
    Table.Lock().SetWaitRes(2, 1, 7, "x");
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 0, 0);
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{30, MsgBytes(2, 1, 0, 7, 0, "x")}}));

    Hold(32, 1, 8);
    Hold(33, 2, 8);
    Table.Lock().SetWaitRes(1, 4, 8, "y");
    Table.ReleaseClient(&Poll, 32);
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 10, 0);
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{33, MsgBytes(1, 4, 0, 8, 10, "y")}}));
}

TEST_F(RequestTable, WaitingAnswerNamingNoSlotIsDropped) {
    Hold(10, 5, 7);
    Table.Lock().SetWaitRes(15, 4, 7, "x");
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 0, 0);
    Table.Lock().SetWaitRes(5, 4, 0, "x");
    Table.Lock().AnswerWaitRes(&Sender, 0, 0);
    Table.Lock().SetWaitRes(5, 4, 100, "x");
    Table.Lock().AnswerWaitRes(&Sender, 0, 0);
    EXPECT_EQ(Sender.Count(), 0u);
    EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);
}

// ------------------------------------------------------------ ReleaseClient

TEST_F(RequestTable, ReleaseClientFreesEverySlotAndUndoesOneRegistrationPerTake) {
    Hold(40, 3, 7);
    Hold(40, 5, 7);
    Hold(40, 2, 8);
    Hold(41, 1, 8); // keeps ECR 8 polled
    Hold(41, 6, 7); // another client's monitor stays
    ASSERT_EQ(Table.Lock().Ecrs()[7].Users, 2);
    ASSERT_EQ(Table.Lock().Ecrs()[8].Users, 1);
    {
        TTableAccess t = Table.Lock();
        t.StoreRequest(7, 13, 4, "cmd;");
        t.MarkHandedOver(7, 13);
        t.KeepAnswer(7, 13, 4, "ans;");
        t.StoreRequest(7, 5, 4, "t;");
    }
    Poll.ClearCalls();

    Table.ReleaseClient(&Poll, 40);

    for (const auto& [e, s] : std::initializer_list<std::pair<int, int>>{{7, 3}, {7, 5}, {7, 13}, {8, 2}}) {
        SCOPED_TRACE(testing::Message() << "ECR " << e << " set " << s);
        const TSetDescr& slot = Slot(e, s);
        EXPECT_EQ(slot.ClientID, 0);
        EXPECT_EQ(slot.ReqOp, 0);
        EXPECT_EQ(slot.ReqState, 0);
        EXPECT_EQ(slot.ReqText, "");
        EXPECT_FALSE(slot.AnsKept);
        EXPECT_EQ(slot.AnsText, "");
        EXPECT_EQ(slot.AnsOp, 0);
    }
    EXPECT_EQ(Slot(8, 1).ClientID, 41);
    EXPECT_EQ(Slot(7, 6).ClientID, 41);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0); // two takes undone, 13 not counted twice
    EXPECT_EQ(Table.Lock().Ecrs()[8].Users, 1);
    EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::RemoveEcr, 7, {}}}));
    EXPECT_TRUE(Table.LineActive());
    EXPECT_EQ(Poll.EcrList(), (std::vector<std::int32_t>{8}));
}

TEST_F(RequestTable, ReleaseClientLeavesOtherClientsRegistrationsAlone) {
    // Set 13 taken on its own counts once; a client with nothing changes nothing.
    Hold(40, 13, 9);
    Hold(41, 5, 9);
    Table.ReleaseClient(&Poll, 99);
    Table.ReleaseClient(&Poll, 0);
    EXPECT_EQ(Table.Lock().Ecrs()[9].Users, 2);
    EXPECT_EQ(Slot(9, 13).ClientID, 40);
    Table.ReleaseClient(&Poll, 40);
    EXPECT_EQ(Table.Lock().Ecrs()[9].Users, 1);
    Table.ReleaseClient(&Poll, 41);
    EXPECT_EQ(Table.Lock().Ecrs()[9].Users, 0);
    EXPECT_FALSE(Table.LineActive());
    EXPECT_EQ(Poll.Count(K::RemoveEcr, 9), 1);
    EXPECT_EQ(Poll.Count(K::StopNoise), 1);
}

TEST_F(RequestTable, ReleaseClientCountsSets3And13AsOneTake) {
    Hold(40, 3, 7);
    Hold(41, 5, 7);
    ASSERT_EQ(Table.Lock().Ecrs()[7].Users, 2);
    Poll.ClearCalls();
    Table.ReleaseClient(&Poll, 40);
    EXPECT_EQ(Slot(7, 13).ClientID, 0);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1); // the other client's take still holds it
    EXPECT_TRUE(Poll.Calls().empty());
    EXPECT_EQ(Poll.EcrList(), (std::vector<std::int32_t>{7}));
}

TEST_F(RequestTable, ReleaseClientKeepsWaitResAndAwaitedReply) {
    Hold(40, 9, 7);
    Table.Lock().SetWaitRes(9, 4, 7, "r");
    Table.Lock().SetAwaitedReply(7, 9);
    Table.ReleaseClient(&Poll, 40);
    EXPECT_EQ(Table.Lock().WaitRes().SetNo, 9);
    EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 7);
    EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, 9);
}

// ------------------------------------------------- RegisterEcr/UnregisterEcr

TEST_F(RequestTable, RegistrationsAreCountedAndTheLastOneStopsTheLine) {
    Table.Lock().RegisterEcr(&Poll, 7);
    EXPECT_EQ(Poll.Calls(),
              (std::vector<TPollCall>{{K::AddEcr, 7, {}}, {K::StartNoise, 0, {}}, {K::CancelAnswer, 0, {}}}));
    EXPECT_TRUE(Table.LineActive());
    Table.Lock().RegisterEcr(&Poll, 7);
    EXPECT_EQ(Poll.Calls().size(), 3u); // nothing more
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 2);

    // A second ECR joins the list; the line is already active.
    Poll.ClearCalls();
    Table.Lock().RegisterEcr(&Poll, 8);
    EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::AddEcr, 8, {}}}));

    Poll.ClearCalls();
    Table.Lock().UnregisterEcr(&Poll, 7);
    EXPECT_TRUE(Poll.Calls().empty());
    EXPECT_EQ(Poll.EcrList(), (std::vector<std::int32_t>{7, 8}));

    Table.Lock().UnregisterEcr(&Poll, 7);
    EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::RemoveEcr, 7, {}}}));
    EXPECT_TRUE(Table.LineActive()); // ECR 8 still has a user
    EXPECT_TRUE(Poll.NoiseOn());

    Poll.ClearCalls();
    Table.Lock().UnregisterEcr(&Poll, 8);
    EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::RemoveEcr, 8, {}}, {K::StopNoise, 0, {}}}));
    EXPECT_FALSE(Table.LineActive());
    EXPECT_TRUE(Poll.EcrList().empty());

    // Below zero: nothing.
    Poll.ClearCalls();
    Table.Lock().UnregisterEcr(&Poll, 8);
    EXPECT_TRUE(Poll.Calls().empty());
    EXPECT_EQ(Table.Lock().Ecrs()[8].Users, 0);

    // The next first user starts the line again.
    Table.Lock().RegisterEcr(&Poll, 3);
    EXPECT_EQ(Poll.Count(K::StartNoise), 1);
    EXPECT_TRUE(Table.LineActive());
}

TEST_F(RequestTable, RegistrationWithoutPollThreadStillCounts) {
    Table.Lock().RegisterEcr(nullptr, 7);
    Table.Lock().RegisterEcr(nullptr, 7);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 2);
    EXPECT_TRUE(Table.LineActive());
    Table.Lock().UnregisterEcr(nullptr, 7);
    Table.Lock().UnregisterEcr(nullptr, 7);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0);
    EXPECT_FALSE(Table.LineActive());
}

TEST_F(RequestTable, RegistrationOfOutOfRangeEcrIsIgnored) {
    Table.Lock().RegisterEcr(&Poll, 0);
    Table.Lock().RegisterEcr(&Poll, 100);
    Table.Lock().UnregisterEcr(&Poll, 0);
    EXPECT_TRUE(Poll.Calls().empty());
    EXPECT_FALSE(Table.LineActive());
}

TEST_F(RequestTable, RefusedAddEcrStillCountsAndReleasesSymmetrically) {
    Poll.SetFailAddEcr(true);
    EXPECT_NO_THROW(Table.Lock().RegisterEcr(&Poll, 7));
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1);
    EXPECT_TRUE(Table.LineActive());
    EXPECT_EQ(Poll.Count(K::StartNoise), 1);
    EXPECT_TRUE(Poll.EcrList().empty());

    // Through a take, too: the client gets its set.
    Poll.SetFailAddEcr(false);
    Hold(5, 5, 7);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 2);
    EXPECT_EQ(Poll.Count(K::AddEcr), 1); // not the first user any more

    Table.Lock().UnregisterEcr(&Poll, 7);
    Exchange(5, 5, 2, 7);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0);
    EXPECT_FALSE(Table.LineActive());
    EXPECT_EQ(Poll.Count(K::StopNoise), 1);
}

// -------------------------------------------------------- ResetRequestTable

// The slots are read from outside the table and changed only through its
// named operations.
static_assert(std::is_const_v<std::remove_reference_t<decltype(std::declval<TTableAccess&>().Slot(1, 1))>>,
              "TTableAccess::Slot hands out the slot to read only");

TEST_F(RequestTable, SlotOperationsOutOfRangeChangeNothing) {
    Hold(5, 5, 7);
    Send(5, 5, 4, 7, "r;");
    ASSERT_EQ(Slot(7, 5).ReqState, rsStored);
    const TEcrs before = Table.UnlockedEcrs();
    for (const auto& [e, s] : std::initializer_list<std::pair<std::uint8_t, std::uint8_t>>{
             {0, 1}, {100, 1}, {255, 13}, {7, 0}, {7, 15}, {7, 255}}) {
        SCOPED_TRACE(testing::Message() << "ECR " << int(e) << " set " << int(s));
        TTableAccess t = Table.Lock();
        t.HoldSlot(e, s, 9);
        t.TakeSlot(e, s, 9);
        t.StoreRequest(e, s, 4, "x;");
        t.MarkHandedOver(e, s);
        t.KeepAnswer(e, s, 4, "k;");
        t.FinishHandedOver(e, s);
        t.DropRequest(e, s);
        t.FreeSlot(e, s);
    }
    const TEcrs& after = Table.UnlockedEcrs();
    for (int e = 0; e <= MaxEcrNo; ++e)
        for (int s = 0; s <= SetCount; ++s) {
            const TSetDescr& x = before[e].Sets[s];
            const TSetDescr& y = after[e].Sets[s];
            EXPECT_TRUE(x.ClientID == y.ClientID && x.ReqOp == y.ReqOp && x.ReqState == y.ReqState &&
                        x.ReqText == y.ReqText && x.AnsKept == y.AnsKept && x.AnsText == y.AnsText &&
                        x.AnsOp == y.AnsOp)
                << "ECR " << e << " set " << s;
        }
    for (int e = 0; e <= MaxEcrNo; ++e)
        EXPECT_TRUE(before[e].LastSeq == after[e].LastSeq && before[e].Users == after[e].Users &&
                    before[e].LastBlock == after[e].LastBlock && before[e].LastSerial == after[e].LastSerial)
            << "ECR " << e;
}

TEST_F(RequestTable, ResetEmptiesEverything) {
    Hold(1, 3, 7);
    Hold(2, 14, 99);
    Hold(3, 1, 1);
    Send(1, 3, 4, 7, "cmd;");
    {
        TTableAccess t = Table.Lock();
        t.SwapLastSeq(7, 5);
        t.IsRepeatOfLastBlock(7, "block");
        t.KeepAnswer(7, 13, 4, "a");
    }
    Table.Lock().SetAwaitedReply(1, 1);
    Table.Lock().SetWaitRes(13, 4, 7, "x");
    ASSERT_TRUE(Table.LineActive());

    Table.Reset();

    for (int e = 1; e <= 99; ++e) {
        ASSERT_EQ(Table.Lock().Ecrs()[e].Users, 0);
        ASSERT_EQ(Table.Lock().Ecrs()[e].LastSeq, 0);
        ASSERT_EQ(Table.Lock().Ecrs()[e].LastBlock, "");
        for (int s = 1; s <= 14; ++s) {
            const TSetDescr& slot = Slot(e, s);
            ASSERT_TRUE(slot.ClientID == 0 && slot.ReqOp == 0 && slot.ReqState == 0 && slot.ReqText.empty() &&
                        !slot.AnsKept && slot.AnsText.empty() && slot.AnsOp == 0)
                << "ECR " << e << " set " << s;
        }
    }
    EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
    EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, 0);
    EXPECT_FALSE(Table.LineActive());
    // A waiting answer from before the reset is gone (identifiers are reused).
    Hold(1, 3, 7);
    Sender.Clear();
    Table.Lock().AnswerWaitRes(&Sender, 0, 0);
    EXPECT_EQ(Sender.Count(), 0u);
}

// ---------------------------------------------------------------- the lock

// The main thread dispatches requests while a second thread, as the poll
// thread does, records and answers waiting answers and reads the table under
// the lock. Run under ThreadSanitizer, this shows the table is only touched
// under its lock.
TEST_F(RequestTable, DispatchRunsAlongsideWaitingAnswersOfAnotherThread) {
    constexpr int Rounds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread poll([&] {
        while (!stop.load()) {
            std::this_thread::yield(); // let the dispatcher in between rounds
            TTableAccess t = Table.Lock();
            const TSetDescr& slot = t.Slot(7, 5);
            if (slot.ReqState == 101) {
                t.SetWaitRes(5, slot.ReqOp, 7, slot.ReqText, true);
                t.AnswerWaitRes(&Sender, 0, 160);
                answered.fetch_add(1);
            }
            // The ECR on the other line position asks and stops asking in turn.
            if (t.AwaitedReply().SetNo == 0)
                t.SetAwaitedReply(8, 9);
            else
                t.ClearAwaitedReply();
        }
    });

    for (int i = 0; i < Rounds; ++i) {
        Send(1, 5, 1, 7);
        Send(1, 5, 4, 7, "sale;" + std::to_string(i) + ";");
        Send(1, 5, 7, 7);
        Send(1, 5, 3, 7);
        Send(1, 5, 2, 7);
        Send(2, 9, 1, 8);
        Send(2, 9, 4, 8, "r;");
        Send(2, 9, 2, 8);
    }
    stop.store(true);
    poll.join();

    int takes = 0, queries = 0, resets = 0, releases = 0, kept = 0;
    for (const TSentMsg& m : Sender.Sent()) {
        const TClientMsg c = m.Parsed();
        if (m.Id == 2) {
            ASSERT_EQ(c.EcrNo, 8);
            // Take and release succeed; a reply is handed over (no answer) or refused.
            ASSERT_TRUE(((c.OpCode == 1 || c.OpCode == 2) && c.ResCode == 0) || (c.OpCode == 4 && c.ResCode == 6))
                << testing::PrintToString(m);
            continue;
        }
        ASSERT_EQ(m.Id, 1);
        ASSERT_EQ(c.SetNo, 5);
        ASSERT_EQ(c.EcrNo, 7);
        switch (c.OpCode) {
        case 1:
            ++takes;
            ASSERT_EQ(c.ResCode, 0);
            break;
        case 2:
            ++releases;
            ASSERT_EQ(c.ResCode, 0);
            break;
        case 3:
            ++resets;
            ASSERT_EQ(c.ResCode, 0);
            break;
        case 7:
            ++queries;
            ASSERT_TRUE(c.ResCode == 0 || c.ResCode == 101) << int(c.ResCode);
            break;
        case 160:
            ++kept;
            ASSERT_EQ(c.Payload.substr(0, 5), "sale;");
            break;
        default:
            FAIL() << testing::PrintToString(m);
        }
    }
    EXPECT_EQ(takes, Rounds);
    EXPECT_EQ(queries, Rounds);
    EXPECT_EQ(resets, Rounds);
    EXPECT_EQ(releases, Rounds);
    EXPECT_EQ(kept, answered.load());
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0);
    EXPECT_EQ(Table.Lock().Ecrs()[8].Users, 0);
    EXPECT_FALSE(Table.LineActive());
}

} // namespace
} // namespace pellix::test
