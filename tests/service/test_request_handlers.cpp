// The request handlers, driven through the dispatcher as a client would:
// takes and their conflicts, set passwords, the request slot shared by sets 3
// and 13, stored requests, queries, replies to a waiting ECR, monitors, and
// the refusals with their monitor copies.
#include "service/request_handlers.h"
#include "service/request_table.h"
#include "support/service_table_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace pellix::test {
namespace {

using K = TPollCallKind;

class RequestHandlers : public TRequestTableTest {
protected:
    // The one answer a request gave, to the sender only.
    void ExpectOnlyAnswer(const std::vector<TSentMsg>& sent, std::uint16_t id, int set, int op, int ecr, int code) {
        EXPECT_EQ(sent, (std::vector<TSentMsg>{{id, MsgBytes(set, op, 0, ecr, code)}}));
    }
    // The answer and its monitor copy.
    void ExpectAnswerAndCopy(const std::vector<TSentMsg>& sent, std::uint16_t id, std::uint16_t monitor, int set,
                             int op, int ecr, int code) {
        const std::string msg = MsgBytes(set, op, 0, ecr, code);
        EXPECT_EQ(sent, (std::vector<TSentMsg>{{id, msg}, {monitor, msg}}));
    }
};

// The sets whose being held keeps a take of the row's set from succeeding.
const std::vector<int> ExpectedConflicts[15] = {
    {},
    {1, 3, 7},            // 1
    {2},                  // 2
    {1, 3, 7, 9, 11, 13}, // 3
    {4},                  // 4
    {5, 7},               // 5
    {6},                  // 6
    {1, 3, 5, 7, 9, 11},  // 7
    {8},                  // 8
    {3, 7, 9},            // 9
    {10},                 // 10
    {3, 7, 11},           // 11
    {12},                 // 12
    {3, 13},              // 13
    {14},                 // 14
};

bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// ------------------------------------------------------------------ TakeSet

TEST_F(RequestHandlers, TakesOfDifferentClientsFollowTheConflictsAndCountUsers) {
    ExpectOnlyAnswer(Exchange(1, 1, 1, 7), 1, 1, 1, 7, 0);
    EXPECT_EQ(Slot(7, 1).ClientID, 1);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1);
    EXPECT_EQ(Poll.Count(K::AddEcr, 7), 1);

    ExpectOnlyAnswer(Exchange(2, 3, 1, 7), 2, 3, 1, 7, 2);
    EXPECT_EQ(Slot(7, 3).ClientID, 0);
    EXPECT_EQ(Slot(7, 13).ClientID, 0);

    ExpectOnlyAnswer(Exchange(2, 5, 1, 7), 2, 5, 1, 7, 0);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 2);
    EXPECT_EQ(Poll.Count(K::AddEcr, 7), 1);
    EXPECT_EQ(Poll.Count(K::StartNoise), 1);
    EXPECT_TRUE(Table.LineActive());

    // The holder itself cannot take its set again.
    ExpectOnlyAnswer(Exchange(1, 1, 1, 7), 1, 1, 1, 7, 2);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 2);
}

TEST_F(RequestHandlers, EveryConflictRefusesTheTakeAndEveryOtherSetDoesNot) {
    for (int s = 1; s <= 14; ++s) {
        for (int held = 1; held <= 14; ++held) {
            SCOPED_TRACE(testing::Message() << "take of set " << s << " while set " << held << " is held");
            ResetAll();
            {
                TTableAccess t = Table.Lock();
                t.HoldSlot(7, held, 99);
            }
            const std::vector<TSentMsg> sent = Exchange(1, s, 1, 7);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front(), (TSentMsg{1, MsgBytes(s, 1, 0, 7, Contains(ExpectedConflicts[s], held) ? 2 : 0)}));
            // A working set's answer is copied to the holder of the set above.
            const bool copy = s % 2 == 1 && held == s + 1;
            EXPECT_EQ(sent.size(), copy ? 2u : 1u);
            if (copy) {
                EXPECT_EQ(sent.back(), (TSentMsg{99, sent.front().Msg}));
            }
        }
    }
}

TEST_F(RequestHandlers, TakeAnswerIsCopiedToTheMonitorOfTheSet) {
    Hold(9, 6, 7);
    ExpectAnswerAndCopy(Exchange(1, 5, 1, 7), 1, 9, 5, 1, 7, 0);
    ExpectAnswerAndCopy(Exchange(2, 5, 1, 7), 2, 9, 5, 1, 7, 2);
}

struct PasswordCase {
    const char* Password;
    const char* Payload;
    int Code;
};

TEST_F(RequestHandlers, SetPasswordIsTheFirstFieldComparedExactly) {
    const PasswordCase cases[] = {
        {"", "", 0},
        {"", ";", 0},
        {"", ";abc", 0},
        {"", "abc", 8},
        {"", " ", 8},
        {"pw", "pw", 0},
        {"pw", "pw;", 0},
        {"pw", "pw;rest;", 0},
        {"pw", "PW", 8},
        {"pw", "pw ", 8},
        {"pw", "p", 8},
        {"pw", "pw1;", 8},
        {"pw", "", 8},
        {"pw", ";pw", 8},
        {"123456789", "123456789;", 0},
        {"123456789", "12345678", 8},
        // A set password holding ";" can still be given: whole, or followed by ";".
        {"a;b", "a;b", 0},
        {"a;b", "a;b;", 0},
        {"a;b", "a;b;x;", 0},
        {"a;b", "a;bc", 8},
        {"a;b", "a;", 8},
        {"a;b", "a", 8},
        {";", ";", 0},
        {";", "", 8},
        // Kept and sent in the PC's single-byte code: "пароль" in Windows-1251,
        // not in UTF-8.
        {"\xEF\xE0\xF0\xEE\xEB\xFC", "\xEF\xE0\xF0\xEE\xEB\xFC;", 0},
        {"\xEF\xE0\xF0\xEE\xEB\xFC", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C;", 8},
    };
    for (int s : {1, 2}) {
        for (const PasswordCase& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "set " << s << " password \"" << c.Password << "\" payload \"" << c.Payload << "\"");
            ResetAll();
            State.Settings.SetPasswords[s] = c.Password;
            ExpectOnlyAnswer(Exchange(1, s, 1, 7, c.Payload), 1, s, 1, 7, c.Code);
            EXPECT_EQ(Slot(7, s).ClientID, c.Code == 0 ? 1 : 0);
            EXPECT_EQ(Table.Lock().Ecrs()[7].Users, (s == 1 && c.Code == 0) ? 1 : 0);
        }
    }
}

TEST_F(RequestHandlers, EachSetIsCheckedAgainstItsOwnPassword) {
    State.Settings.SetPasswords[5] = "five";
    State.Settings.SetPasswords[6] = "six";
    ExpectOnlyAnswer(Exchange(1, 5, 1, 7, "six;"), 1, 5, 1, 7, 8);
    ExpectOnlyAnswer(Exchange(1, 5, 1, 7, "five;"), 1, 5, 1, 7, 0);
    ExpectOnlyAnswer(Exchange(2, 6, 1, 7, "five;"), 2, 6, 1, 7, 8);
    ExpectOnlyAnswer(Exchange(2, 6, 1, 7, "six"), 2, 6, 1, 7, 0);
    // The busy test comes before the password test.
    ExpectAnswerAndCopy(Exchange(3, 5, 1, 7, "wrong;"), 3, 2, 5, 1, 7, 2);
}

// A sender that paces password checks: while a check is not due, a take or
// watch is left alone (it comes again later): nothing checked, answered or
// taken.
TEST_F(RequestHandlers, TakeAndWatchWaitWhileTheirPasswordCheckIsNotDue) {
    struct TPacedSender : TFakeClientSender {
        bool Due = false;
        int Asked = 0;
        int Checked = 0;
        bool PasswordCheckDue(std::uint16_t) override {
            ++Asked;
            return Due;
        }
        void PasswordChecked(std::uint16_t, bool) override { ++Checked; }
    } paced;
    const struct {
        int Set;
        const char* Payload;
        int Code;
    } cases[] = {{1, "one;", 0}, {2, "two;", 0}, {1, "x;", 8}, {2, "x;", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "set " << c.Set << " payload " << c.Payload);
        ResetAll();
        State.Settings.SetPasswords[1] = "one";
        State.Settings.SetPasswords[2] = "two";
        paced.Clear();
        paced.Due = false;
        paced.Asked = paced.Checked = 0;
        const std::string req = MsgBytes(c.Set, 1, 0, 7, 0, c.Payload);
        Table.DispatchClientMsg(&paced, &Poll, 1, req);
        EXPECT_EQ(paced.Asked, 1);
        EXPECT_EQ(paced.Checked, 0);
        EXPECT_EQ(paced.Count(), 0u);
        EXPECT_EQ(Slot(7, c.Set).ClientID, 0);
        paced.Due = true;
        Table.DispatchClientMsg(&paced, &Poll, 1, req);
        EXPECT_EQ(paced.Checked, 1);
        ExpectOnlyAnswer(paced.Take(), 1, c.Set, 1, 7, c.Code);
        EXPECT_EQ(Slot(7, c.Set).ClientID, c.Code == 0 ? 1 : 0);
    }
}

TEST_F(RequestHandlers, TakeStartsWithAnEmptyRequestAndNoKeptAnswer) {
    {
        TTableAccess t = Table.Lock();
        for (std::uint8_t s : {5, 13}) {
            t.StoreRequest(7, s, 4, "old;");
            t.MarkHandedOver(7, s);
            t.KeepAnswer(7, s, 4, "old answer;");
        }
    }
    Hold(1, 5, 7);
    const TSetDescr& s5 = Slot(7, 5);
    EXPECT_EQ(s5.ReqOp, 0);
    EXPECT_EQ(s5.ReqState, 0);
    EXPECT_EQ(s5.ReqText, "old;"); // not touched
    EXPECT_FALSE(s5.AnsKept);
    EXPECT_EQ(s5.AnsText, "");
    EXPECT_EQ(s5.AnsOp, 0);

    // Set 13's slot comes with set 3, without an answer kept for someone else.
    Hold(2, 3, 7);
    const TSetDescr& s13 = Slot(7, 13);
    EXPECT_EQ(s13.ClientID, 2);
    EXPECT_EQ(s13.ReqOp, 0);
    EXPECT_EQ(s13.ReqState, 0);
    EXPECT_FALSE(s13.AnsKept);
    EXPECT_EQ(s13.AnsText, "");
}

// ----------------------------------------------------- sets 3 and 13, stores

TEST_F(RequestHandlers, Set3TakesSet13AndStoresItsRequestsThere) {
    Hold(1, 3, 7);
    Hold(8, 4, 7);
    EXPECT_EQ(Slot(7, 13).ClientID, 1);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1);
    ExpectOnlyAnswer(Exchange(2, 13, 1, 7), 2, 13, 1, 7, 2);
    ExpectOnlyAnswer(Exchange(1, 13, 1, 7), 1, 13, 1, 7, 2);

    EXPECT_TRUE(Exchange(1, 3, 5, 7, "12;cmd;").empty()); // no answer now
    EXPECT_EQ(Slot(7, 13).ReqOp, 5);
    EXPECT_EQ(Slot(7, 13).ReqState, 101);
    EXPECT_EQ(Slot(7, 13).ReqText, "12;cmd;");
    EXPECT_EQ(Slot(7, 3).ReqOp, 0);
    EXPECT_EQ(Slot(7, 3).ReqState, 0);

    ExpectAnswerAndCopy(Exchange(1, 3, 7, 7), 1, 8, 3, 7, 7, 101);
    ExpectOnlyAnswer(Exchange(1, 13, 7, 7), 1, 13, 7, 7, 101);
    ExpectAnswerAndCopy(Exchange(1, 3, 4, 7, "x;"), 1, 8, 3, 4, 7, 3);
    ExpectOnlyAnswer(Exchange(1, 13, 12, 7, "x;"), 1, 13, 12, 7, 3);
    EXPECT_EQ(Slot(7, 13).ReqText, "12;cmd;");

    {
        TTableAccess t = Table.Lock();
        t.MarkHandedOver(7, 13);
    }
    ExpectAnswerAndCopy(Exchange(1, 3, 7, 7), 1, 8, 3, 7, 7, 102);
}

TEST_F(RequestHandlers, SecondStoreIsRefusedUntilResetOrAnswer) {
    Hold(1, 5, 7);
    Hold(6, 6, 7);
    EXPECT_TRUE(Exchange(1, 5, 8, 7, "a;").empty());
    ExpectAnswerAndCopy(Exchange(1, 5, 9, 7, "b;"), 1, 6, 5, 9, 7, 3);
    EXPECT_EQ(Slot(7, 5).ReqOp, 8);
    EXPECT_EQ(Slot(7, 5).ReqText, "a;");

    {
        TTableAccess t = Table.Lock();
        t.KeepAnswer(7, 5, 8, "k;");
    }
    ExpectAnswerAndCopy(Exchange(1, 5, 3, 7), 1, 6, 5, 3, 7, 0);
    const TSetDescr& s5 = Slot(7, 5);
    EXPECT_EQ(s5.ReqOp, 0);
    EXPECT_EQ(s5.ReqState, 0);
    EXPECT_EQ(s5.ReqText, "a;"); // stays
    EXPECT_FALSE(s5.AnsKept);
    EXPECT_EQ(s5.AnsText, "");
    EXPECT_EQ(s5.AnsOp, 0);
    ExpectAnswerAndCopy(Exchange(1, 5, 7, 7), 1, 6, 5, 7, 7, 0);

    EXPECT_TRUE(Exchange(1, 5, 11, 7, "b;").empty());
    EXPECT_EQ(Slot(7, 5).ReqOp, 11);
    EXPECT_EQ(Slot(7, 5).ReqState, 101);
    EXPECT_EQ(Slot(7, 5).ReqText, "b;");

    // The ECR exchange it was handed to finishes it: a new request is
    // accepted again.
    {
        TTableAccess t = Table.Lock();
        t.SetWaitRes(5, 11, 7, "done;");
        t.MarkHandedOver(7, 5);
        t.AnswerWaitRes(&Sender, 0, 0);
    }
    EXPECT_TRUE(Exchange(1, 5, 4, 7, "c;").empty());
    EXPECT_EQ(Slot(7, 5).ReqOp, 4);
}

TEST_F(RequestHandlers, QueryOfASetWithoutStoresAnswersZero) {
    Hold(1, 1, 7);
    Hold(2, 2, 7);
    ExpectAnswerAndCopy(Exchange(1, 1, 7, 7), 1, 2, 1, 7, 7, 0);
    Hold(3, 9, 7);
    ExpectOnlyAnswer(Exchange(3, 9, 7, 7), 3, 9, 7, 7, 0);
}

// -------------------------------------------------------- the holder test

struct NotHolderCase {
    int Set, Op;
};

TEST_F(RequestHandlers, RequestsOfAClientThatDoesNotHoldTheSetGet4WithMonitorCopy) {
    const NotHolderCase cases[] = {
        {1, 2},  {1, 3},  {1, 4},  {1, 5},   {1, 7},  {1, 8},         // reply set
        {3, 2},  {3, 3},  {3, 4},  {3, 5},   {3, 6},  {3, 7},         // set 3 (request slot 13)
        {5, 2},  {5, 3},  {5, 4},  {5, 8},   {5, 11}, {5, 7},         // set 5
        {7, 2},                                                       // set 7
        {9, 2},  {9, 3},  {9, 4},  {9, 5},   {9, 7},  {9, 8}, {9, 9}, // set 9
        {11, 2}, {11, 3}, {11, 4}, {11, 5},  {11, 7},                 // set 11
        {13, 2}, {13, 3}, {13, 4}, {13, 12}, {13, 7},                 // set 13
    };
    for (bool heldByOther : {false, true}) {
        for (const NotHolderCase& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "set " << c.Set << " op " << c.Op << (heldByOther ? ", held by another" : ", free"));
            ResetAll();
            Hold(77, c.Set + 1, 7); // a monitor of the set
            if (heldByOther)
                Hold(50, c.Set, 7);
            Table.Lock().SetAwaitedReply(7, static_cast<std::uint8_t>(c.Set));
            Poll.ClearCalls();
            const int users = Table.Lock().Ecrs()[7].Users;

            ExpectAnswerAndCopy(Exchange(1, c.Set, c.Op, 7, "1;"), 1, 77, c.Set, c.Op, 7, 4);

            EXPECT_EQ(Slot(7, c.Set).ClientID, heldByOther ? 50 : 0);
            EXPECT_EQ(Slot(7, 13).ReqState, 0);
            EXPECT_EQ(Slot(7, c.Set).ReqState, 0);
            EXPECT_EQ(Table.Lock().Ecrs()[7].Users, users);
            EXPECT_TRUE(Poll.Calls().empty());
            EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 7); // still awaited
            EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);
        }
    }
}

// ---------------------------------------------------------------- replies

TEST_F(RequestHandlers, ReplyIsHandedToTheWaitingEcrAndAnsweredLater) {
    Hold(1, 9, 7);
    Hold(2, 10, 7);
    bool recordedFirst = false;
    Poll.OnCall = [&](const TPollCall& call) {
        if (call.Kind == K::SetOnlineAnswer) {
            // Called from inside the handler, which holds the table lock.
            const TWaitRes& w = Table.UnlockedWaitRes();
            recordedFirst = w.SetNo == 9 && w.EcrNo == 7 && w.Text == call.Text;
        }
    };
    Table.Lock().SetAwaitedReply(7, 9);
    Poll.ClearCalls();
    EXPECT_TRUE(Exchange(1, 9, 4, 7, "Y;1;").empty());
    EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::SetOnlineAnswer, 0, "Y;1;"}}));
    EXPECT_TRUE(recordedFirst) << "the waiting answer must be recorded before the poll thread is woken";
    EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
    EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, 0);
    EXPECT_EQ(Table.Lock().WaitRes().OpCode, 4);
    EXPECT_FALSE(Table.Lock().WaitRes().Keep);

    // The poll thread reports the delivery.
    Table.Lock().AnswerWaitRes(&Sender, 0, 0);
    const std::string msg = MsgBytes(9, 4, 0, 7, 0, "Y;1;");
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{1, msg}, {2, msg}}));

    // Nothing is awaited any more.
    ExpectAnswerAndCopy(Exchange(1, 9, 4, 7, "Y;"), 1, 2, 9, 4, 7, 6);
}

TEST_F(RequestHandlers, ReplyToAnEcrOrSetThatIsNotWaitingGets6) {
    Hold(1, 9, 7);
    Hold(1, 11, 8);
    Hold(1, 1, 9);
    struct Case {
        int AwaitEcr, AwaitSet;
        int Set, Ecr, Op;
    } const cases[] = {
        {8, 9, 9, 7, 4},  // set 9 awaited on another ECR
        {7, 11, 9, 7, 4}, // another set awaited on this ECR
        {0, 0, 11, 8, 4}, // nothing awaited
        {8, 9, 11, 8, 5}, // decline, wrong set
        {9, 9, 1, 9, 8},  // amount, wrong set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "awaited " << c.AwaitEcr << "/" << c.AwaitSet << ", request set " << c.Set
                                        << " op " << c.Op << " ECR " << c.Ecr);
        Table.Lock().SetAwaitedReply(static_cast<std::uint8_t>(c.AwaitEcr), static_cast<std::uint8_t>(c.AwaitSet));
        Poll.ClearCalls();
        ExpectOnlyAnswer(Exchange(1, c.Set, c.Op, c.Ecr, "5;"), 1, c.Set, c.Op, c.Ecr, 6);
        EXPECT_TRUE(Poll.Calls().empty());
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, c.AwaitEcr);
        EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, c.AwaitSet);
        EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);
    }
}

struct AmountCase {
    const char* Payload;
    const char* Reply;
};

// The four decimals of an amount are rounded to two in decimal, half away
// from zero: 0.125 and 0.135 both go up, which binary doubles would not do
// alike.
TEST_F(RequestHandlers, ReplyAmountIsFormattedAndRoundedInDecimal) {
    const AmountCase cases[] = {
        {"12.5;", "C;;12.50;;;;"}, {"99.99;", "C;;99.99;;;;"}, {"0;", "C;;0.00;;;;"},        {"7;rest;", "C;;7.00;;;;"},
        {"3.999;", "C;;4.00;;;;"}, {"0.125;", "C;;0.13;;;;"},  {"0.135;", "C;;0.14;;;;"},    {"0.145;", "C;;0.15;;;;"},
        {"2.675;", "C;;2.68;;;;"}, {"1.005;", "C;;1.01;;;;"},  {"0.1249;", "C;;0.12;;;;"},   {"0.0049;", "C;;0.00;;;;"},
        {"0.005;", "C;;0.01;;;;"}, {"9.995;", "C;;10.00;;;;"}, {"0.05;", "C;;0.05;;;;"},     {"-0;", "C;;0.00;;;;"},
        {" 1.5 ;", "C;;1.50;;;;"}, {"+2;", "C;;2.00;;;;"},     {"99.9899;", "C;;99.99;;;;"},
    };
    for (int s : {1, 9}) {
        for (const AmountCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "set " << s << " payload \"" << c.Payload << "\"");
            ResetAll();
            Hold(1, s, 7);
            Table.Lock().SetAwaitedReply(7, static_cast<std::uint8_t>(s));
            Poll.ClearCalls();
            EXPECT_TRUE(Exchange(1, s, 8, 7, c.Payload).empty());
            EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::SetOnlineAnswer, 0, c.Reply}}));
            Table.Lock().AnswerWaitRes(&Sender, 0, 0);
            EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{1, MsgBytes(s, 8, 0, 7, 0, c.Reply)}}));
        }
    }
}

// A payload whose field 1 is not an amount of 0..99.99 is refused at once
// with 23 (with the monitor's copy); nothing goes to the ECR, which still
// waits, so that a good amount sent next is handed over.
TEST_F(RequestHandlers, ReplyAmountThatIsNoAmountOfTheRangeIsRefused) {
    const char* const payloads[] = {
        "150;", "12.5", "1,5;",   "100;", "99.991;", "99.995;", "-1;", "-0.01;", "abc;",
        ";12;", "",     "1.2.3;", "1e2;", "12 5;",   "0x10;",   ".;",  "-;",     "12..5;",
    };
    for (int s : {1, 9}) {
        for (const char* payload : payloads) {
            SCOPED_TRACE(testing::Message() << "set " << s << " payload \"" << payload << "\"");
            ResetAll();
            Hold(1, s, 7);
            Hold(2, s + 1, 7);
            Table.Lock().SetAwaitedReply(7, static_cast<std::uint8_t>(s));
            Poll.ClearCalls();
            ExpectAnswerAndCopy(Exchange(1, s, 8, 7, payload), 1, 2, s, 8, 7, rcBadData);
            EXPECT_TRUE(Poll.Calls().empty());
            EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);
            EXPECT_TRUE(Table.Lock().AwaitsReply(7, static_cast<std::uint8_t>(s)));

            EXPECT_TRUE(Exchange(1, s, 8, 7, "1.5;").empty());
            EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::SetOnlineAnswer, 0, "C;;1.50;;;;"}}));
        }
    }
}

TEST_F(RequestHandlers, DeclineReleasesTheWaitingEcrWithoutAnAnswer) {
    for (const auto& [s, op] : std::initializer_list<std::pair<int, int>>{{9, 9}, {9, 5}, {1, 5}, {11, 5}}) {
        SCOPED_TRACE(testing::Message() << "set " << s << " op " << op);
        ResetAll();
        Hold(1, s, 7);
        Hold(2, s + 1, 7);
        Table.Lock().SetAwaitedReply(7, static_cast<std::uint8_t>(s));
        Poll.ClearCalls();
        ExpectAnswerAndCopy(Exchange(1, s, op, 7), 1, 2, s, op, 7, 0);
        EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::CancelAnswer, 0, {}}}));
        EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);
        EXPECT_EQ(Table.Lock().AwaitedReply().SetNo, 0);
        EXPECT_EQ(Table.Lock().WaitRes().SetNo, 0);

        Poll.ClearCalls();
        ExpectAnswerAndCopy(Exchange(1, s, 4, 7, "late;"), 1, 2, s, 4, 7, 6);
        EXPECT_TRUE(Poll.Calls().empty());
    }
}

// ---------------------------------------------------------------- monitors

TEST_F(RequestHandlers, WatchingNeedsNoWorkingSetAndDoesNotRegister) {
    ExpectOnlyAnswer(Exchange(5, 2, 1, 7), 5, 2, 1, 7, 0);
    EXPECT_EQ(Slot(7, 2).ClientID, 5);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0);
    EXPECT_TRUE(Poll.Calls().empty());
    EXPECT_FALSE(Table.LineActive());

    // Watch answers reach the sender only, also when the working set is held.
    Hold(6, 3, 7);
    ExpectOnlyAnswer(Exchange(7, 4, 1, 7), 7, 4, 1, 7, 0);
    ExpectOnlyAnswer(Exchange(8, 4, 1, 7), 8, 4, 1, 7, 2);
    ExpectOnlyAnswer(Exchange(7, 4, 1, 7), 7, 4, 1, 7, 2);

    // From now on the monitor hears the working set's answers.
    ExpectAnswerAndCopy(Exchange(6, 3, 7, 7), 6, 7, 3, 7, 7, 0);
}

TEST_F(RequestHandlers, UnwatchByTheHolderFreesTheSetAndByAnyoneElseGets4) {
    Hold(1, 1, 7);
    Hold(5, 2, 7);
    ExpectOnlyAnswer(Exchange(6, 2, 2, 7), 6, 2, 2, 7, 4);
    EXPECT_EQ(Slot(7, 2).ClientID, 5);
    ExpectOnlyAnswer(Exchange(5, 2, 2, 7), 5, 2, 2, 7, 0);
    EXPECT_EQ(Slot(7, 2).ClientID, 0);
    ExpectOnlyAnswer(Exchange(5, 2, 2, 7), 5, 2, 2, 7, 4);
    ExpectOnlyAnswer(Exchange(5, 14, 2, 99), 5, 14, 2, 99, 4);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1);
}

// ---------------------------------------------------------------- releases

TEST_F(RequestHandlers, ReleaseOfSet3FreesSet13AndUnregistersOnce) {
    Hold(1, 3, 7);
    Hold(2, 4, 7);
    Send(1, 3, 4, 7, "cmd;");
    Poll.ClearCalls();
    ExpectAnswerAndCopy(Exchange(1, 3, 2, 7), 1, 2, 3, 2, 7, 0);
    EXPECT_EQ(Slot(7, 3).ClientID, 0);
    EXPECT_EQ(Slot(7, 13).ClientID, 0);
    EXPECT_EQ(Slot(7, 13).ReqOp, 0);
    EXPECT_EQ(Slot(7, 13).ReqState, 0);
    EXPECT_EQ(Slot(7, 13).ReqText, "cmd;"); // stays until the next take
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0);
    EXPECT_EQ(Poll.Calls(), (std::vector<TPollCall>{{K::RemoveEcr, 7, {}}, {K::StopNoise, 0, {}}}));
    EXPECT_FALSE(Table.LineActive());
    // Both are free again.
    Hold(3, 13, 7);
}

TEST_F(RequestHandlers, ReleaseOfSet13HeldWithSet3ReleasesBothAsOneTake) {
    Hold(1, 3, 7);
    Hold(2, 5, 7);
    ASSERT_EQ(Table.Lock().Ecrs()[7].Users, 2);
    Poll.ClearCalls();
    ExpectOnlyAnswer(Exchange(1, 13, 2, 7), 1, 13, 2, 7, 0);
    EXPECT_EQ(Slot(7, 3).ClientID, 0);
    EXPECT_EQ(Slot(7, 13).ClientID, 0);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1);
    EXPECT_TRUE(Poll.Calls().empty());
    // A later disconnect does not undo another registration.
    Table.ReleaseClient(&Poll, 1);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 1);
}

TEST_F(RequestHandlers, ReleaseKeepsAKeptAnswerAndTheRequestText) {
    Hold(1, 5, 7);
    Send(1, 5, 4, 7, "r;");
    {
        TTableAccess t = Table.Lock();
        t.KeepAnswer(7, 5, 4, "k;");
    }
    ExpectOnlyAnswer(Exchange(1, 5, 2, 7), 1, 5, 2, 7, 0);
    EXPECT_EQ(Slot(7, 5).ClientID, 0);
    EXPECT_EQ(Slot(7, 5).ReqOp, 0);
    EXPECT_EQ(Slot(7, 5).ReqState, 0);
    EXPECT_EQ(Slot(7, 5).ReqText, "r;");
    EXPECT_TRUE(Slot(7, 5).AnsKept);
    EXPECT_EQ(Slot(7, 5).AnsText, "k;");
}

TEST_F(RequestHandlers, DisconnectOfAClientOnTwoEcrsStopsTheLine) {
    Hold(1, 1, 7);
    Hold(1, 7, 9);
    Hold(1, 12, 9);
    EXPECT_EQ(Poll.EcrList(), (std::vector<std::int32_t>{7, 9}));
    Poll.ClearCalls();
    Table.ReleaseClient(&Poll, 1);
    EXPECT_EQ(Poll.Calls(),
              (std::vector<TPollCall>{{K::RemoveEcr, 7, {}}, {K::RemoveEcr, 9, {}}, {K::StopNoise, 0, {}}}));
    EXPECT_FALSE(Table.LineActive());
    EXPECT_EQ(Slot(9, 12).ClientID, 0);
    // Sets are free for others at once.
    Hold(2, 1, 7);
    Hold(2, 7, 9);
}

TEST_F(RequestHandlers, HandlersCalledWithoutAValidRequestDoNothing) {
    // The dispatcher never passes these; direct callers get no effect.
    {
        TTableAccess t = Table.Lock();
        TakeSet(t, &Sender, &Poll, 0, 1, 1, 7, "");
        TakeSet(t, &Sender, &Poll, 1, 2, 1, 7, ""); // a monitor set
        TakeSet(t, &Sender, &Poll, 1, 1, 1, 0, "");
        TakeSet(t, &Sender, &Poll, 1, 1, 1, 100, "");
        WatchSet(t, &Sender, &Poll, 1, 1, 1, 7, "");
        ReleaseSet(t, &Sender, &Poll, 0, 1, 2, 7, "");
        UnwatchSet(t, &Sender, &Poll, 0, 2, 2, 7, "");
        QueryState(t, &Sender, &Poll, 1, 15, 7, 7, "");
    }
    EXPECT_EQ(Sender.Count(), 0u);
    EXPECT_TRUE(Poll.Calls().empty());
    EXPECT_EQ(Slot(7, 1).ClientID, 0);
    EXPECT_EQ(Table.Lock().Ecrs()[7].Users, 0);
}

} // namespace
} // namespace pellix::test
