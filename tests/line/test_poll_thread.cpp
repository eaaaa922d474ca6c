// The poll loop and its exchanges, driven through a scripted fake driver.
#include "base/code_tables.h"
#include "line/line_frames.h"
#include "line/poll_thread.h"
#include "support/poll_fake_com.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace pellix;
using namespace pellix::test;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

const std::string F = "FreeEcr";
std::string T(int n) { return "TakeEcr " + std::to_string(n); }
const std::string Get = "GetBlock 255 8000";

// Runs F when the scope ends (an early ASSERT return included).
struct TAtExit {
    std::function<void()> F;
    ~TAtExit() { F(); }
};

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class PollThreadTest : public ::testing::Test {
protected:
    void TearDown() override { Stop(); }

    void Start(const std::vector<int>& ecrs) {
        Poll->Com = &Com;
        Events.Attach(*Poll);
        for (int n : ecrs)
            Poll->AddEcr(n);
        Poll->Resume();
    }
    void Stop() {
        Com.Unhold();
        Poll.reset();
    }
    ::testing::AssertionResult WaitHeld() {
        if (PollWaitFor([&] { return Com.Held(); }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the poll thread never reached the held TakeEcr";
    }

    TPollTempLog Log;
    TPollFakeCom Com;
    TPollEventLog Events;
    std::unique_ptr<TPolThread> Poll = std::make_unique<TPolThread>();
};

// ---------------------------------------------------------------- poll order and releases

struct TSequenceCase {
    const char* Name;
    std::vector<int> Ecrs;
    std::vector<std::pair<int, std::string>> InlineEcrs; // ECRs that always answer this block
    int HoldAt;
    Strings Expected;
};

class PollSequenceTest : public PollThreadTest, public ::testing::WithParamInterface<TSequenceCase> {};

TEST_P(PollSequenceTest, CallsTheDriverInTheLineOrder) {
    const auto& c = GetParam();
    for (const auto& [ecr, block] : c.InlineEcrs)
        Com.SetTakeDefault(ecr, crOK, block);
    Com.HoldAtTake(c.HoldAt);
    Start(c.Ecrs);
    ASSERT_TRUE(WaitHeld());
    EXPECT_EQ(Com.Calls(), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, PollSequenceTest,
    ::testing::Values(
        // Both answer short messages that get no answer: two releases after each.
        TSequenceCase{"BothInline", {3, 5}, {{3, "X"}, {5, "Y"}}, 4, {F, T(3), F, F, T(5), F, F, T(3), F, F, T(5)}},
        // Both silent: one release when a new pass starts.
        TSequenceCase{"BothSilent", {3, 5}, {}, 5, {F, T(3), T(5), F, T(3), T(5), F, T(3)}},
        TSequenceCase{
            "FirstAnswersSecondSilent", {3, 5}, {{3, "X"}}, 5, {F, T(3), F, F, T(5), F, T(3), F, F, T(5), F, T(3)}},
        // The pass restarts after a successful poll: the two releases suffice.
        TSequenceCase{"FirstSilentSecondAnswers", {3, 5}, {{5, "Y"}}, 5, {F, T(3), T(5), F, F, T(3), T(5), F, F, T(3)}},
        // One silent ECR: polled again and again without a release between.
        TSequenceCase{"SingleSilent", {3}, {}, 3, {F, T(3), T(3), T(3)}},
        TSequenceCase{"SingleInline", {3}, {{3, ""}}, 3, {F, T(3), F, F, T(3), F, F, T(3)}},
        TSequenceCase{"ThreeSilentInOrder", {8, 3, 5}, {}, 6, {F, T(3), T(5), T(8), F, T(3), T(5), T(8)}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PollThreadTest, PollErrorReportsEachFailedSelect) {
    Com.ScriptTake(3, crNAK);
    Com.HoldAtTake(3);
    Start({3, 5});
    ASSERT_TRUE(WaitHeld());
    EXPECT_EQ(Events.Texts(), (Strings{"PollError(3,1,0)", "PollError(5,3,0)"}));
}

TEST_F(PollThreadTest, EventsRunInThePollThreadWithItAsSender) {
    Com.ScriptTake(3, crOK, "X");
    Com.HoldAtTake(3);
    Events.SetHook([](TPolThread&, const TPollEvent& ev) {
        return ev.Name == "InlineMessage" ? TLineDecision::Answer("a") : TLineDecision::Release();
    });
    Com.ScriptGet(crOK, "b");
    Start({3});
    ASSERT_TRUE(WaitHeld());
    const auto events = Events.Events();
    ASSERT_EQ(events.size(), 4u); // message, answer sent, reply, then the silent poll
    for (const auto& ev : events) {
        EXPECT_EQ(ev.Sender, Poll.get()) << ev.Text();
        EXPECT_NE(ev.Thread, std::this_thread::get_id()) << ev.Text();
        EXPECT_EQ(ev.Thread, events.front().Thread) << ev.Text();
    }
}

// ---------------------------------------------------------------- parking

TEST_F(PollThreadTest, EmptyListReleasesOnceThenParksUntilAnEcrIsAdded) {
    Com.HoldAtTake(1);
    Start({});
    ASSERT_TRUE(PollWaitFor([&] { return Com.Calls() == Strings{F}; }));
    EXPECT_TRUE(Poll->Running());

    // Parked: the thread uses (almost) no processor time while the list is empty.
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(400ms); // the window the processor time is measured over
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_LT(cpu, wall / 2) << "the thread seems to spin while the list is empty";

    // Nothing touched the line while parked: the take of the ECR added
    // afterwards is the next call after the first release.
    Poll->AddEcr(7);
    ASSERT_TRUE(WaitHeld());
    EXPECT_EQ(Com.Calls(), (Strings{F, T(7)}));
}

TEST_F(PollThreadTest, ParksAgainWhenTheListEmptiesAndWakesForTheNextEcr) {
    Com.HoldAtTake(2);
    Start({3});
    ASSERT_TRUE(WaitHeld());
    Poll->RemoveEcr(3);
    Com.Unhold(); // finishes the second select of 3, then finds the list empty
    Com.HoldAtTake(3);
    Poll->AddEcr(5);
    ASSERT_TRUE(WaitHeld());
    EXPECT_EQ(Com.Calls(), (Strings{F, T(3), T(3), T(5)}));
}

TEST_F(PollThreadTest, WakeUpsRightAfterStartAreNeverLost) {
    // AddEcr and the destructor may come just before the thread parks.
    for (int i = 0; i < 60; ++i) {
        auto com = std::make_unique<TPollFakeCom>();
        auto poll = std::make_unique<TPolThread>();
        poll->Com = com.get();
        poll->Resume();
        if (i % 2 == 0) {
            poll->AddEcr(9);
            ASSERT_TRUE(PollWaitFor([&] { return com->TakeCount() > 0; })) << "AddEcr's wake-up was lost, run " << i;
        }
        const auto t0 = std::chrono::steady_clock::now();
        poll.reset(); // a lost wake-up hangs here
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        EXPECT_EQ(com->Calls().back(), "ClosePort");
    }
}

// ---------------------------------------------------------------- message kinds

struct TKindCase {
    const char* Name;
    std::string Block;    // as the ECR sends it
    std::string Expected; // the event
};

class PollKindTest : public PollThreadTest, public ::testing::WithParamInterface<TKindCase> {};

TEST_P(PollKindTest, LengthAfterConversionDecidesTheKind) {
    const auto& c = GetParam();
    Com.ScriptTake(3, crOK, c.Block);
    Com.HoldAtTake(2);
    // No hook: every message is released (no 6 s wait).

    Start({3});
    ASSERT_TRUE(WaitHeld());
    EXPECT_EQ(Events.Texts(), Strings{c.Expected});
    EXPECT_EQ(Com.Calls(), (Strings{F, T(3), F, F, T(3)}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PollKindTest,
                         ::testing::Values(TKindCase{"Empty", "", "InlineMessage(3,\"\",0)"},
                                           TKindCase{"SevenBytesInline", "abcdefg",
                                                     "InlineMessage(3,\"\\xC1\\xC2\\xC3\\xC4\\xC5\\xC6\\xC7\",0)"},
                                           TKindCase{"EightBytesOnline", "ABCDEFGH", "OnlineMessage(3,\"ABCDEFGH\",0)"},
                                           TKindCase{"HighEcrByte", "\xE1", "InlineMessage(3,\"A\",0)"},
                                           TKindCase{"LongOnline", std::string(255, 'Q'),
                                                     "OnlineMessage(3,\"" + std::string(255, 'Q') + "\",0)"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PollThreadTest, UsesTheCodeTableSetBeforeStart) {
    Poll->SetCodeTable(CodeTables(2));
    Com.ScriptTake(3, crOK, "$");
    Com.HoldAtTake(2);
    Events.SetHook([](TPolThread&, const TPollEvent& ev) {
        return ev.Name == "InlineMessage" ? TLineDecision::Answer("(") : TLineDecision::Release();
    });
    Start({3});
    ASSERT_TRUE(WaitHeld());
    ASSERT_FALSE(Events.Texts().empty());
    EXPECT_EQ(Events.Texts().front(), "InlineMessage(3,\"\\xC0\",0)");
    EXPECT_EQ(Com.CountOf("SendBlock <"), 1);
}

// ---------------------------------------------------------------- InLine exchange

struct TInlineCase {
    const char* Name;
    TLineDecision Decision; // of OnInlineMessage
    int SendResult;
    int GetResult;
    std::string Reply; // what the fake's GetBlock hands back
    Strings Calls;
    Strings Events;
    Strings LogHas;
};

class PollInlineTest : public PollThreadTest, public ::testing::WithParamInterface<TInlineCase> {};

TEST_P(PollInlineTest, Exchange) {
    const auto& c = GetParam();
    Com.ScriptTake(3, crOK, "X");
    Com.ScriptSend(c.SendResult);
    Com.ScriptGet(c.GetResult, c.Reply);
    Com.HoldAtTake(2);
    Events.SetHook([c](TPolThread&, const TPollEvent& ev) {
        return ev.Name == "InlineMessage" ? c.Decision : TLineDecision::Release();
    });
    Start({3});
    ASSERT_TRUE(WaitHeld());
    EXPECT_EQ(Com.Calls(), c.Calls);
    EXPECT_EQ(Events.Texts(), c.Events);
    const std::string log = Log.Contents();
    for (const auto& line : c.LogHas)
        EXPECT_NE(log.find(line), std::string::npos) << "missing in the log: " << line << "\n" << log;
    if (c.LogHas.empty()) {
        EXPECT_EQ(log.find("SndErr"), std::string::npos) << log;
        EXPECT_EQ(log.find("RcvErr"), std::string::npos) << log;
    }
}

const std::string Msg = "InlineMessage(3,\"X\",0)";
const TLineDecision AnswerAbc = TLineDecision::Answer("abc");

INSTANTIATE_TEST_SUITE_P(
    Inline, PollInlineTest,
    ::testing::Values(
        TInlineCase{"Released", TLineDecision::Release(), crOK, crOK, "x", {F, T(3), F, F, T(3)}, {Msg}, {}},
        // An OnLine-only decision counts as a release.
        TInlineCase{
            "AwaitReplyReleases", TLineDecision::AwaitReply(), crOK, crOK, "x", {F, T(3), F, F, T(3)}, {Msg}, {}},
        // "abc" reaches the ECR as "ABC"; its reply "abc" reaches the PC as C1 C2 C3.
        TInlineCase{"AnsweredAndReplied",
                    AnswerAbc,
                    crOK,
                    crOK,
                    "abc",
                    {F, T(3), "SendBlock ABC", Get, F, F, T(3)},
                    {Msg, "InlineAnswerSent(3,0)", "InlineReply(3,\"\\xC1\\xC2\\xC3\",0)"},
                    {}},
        // A failed send is logged and reported; no reply is read after it.
        TInlineCase{"SendFailsNoReplyRead",
                    AnswerAbc,
                    crNAK,
                    crOK,
                    "ok",
                    {F, T(3), "SendBlock ABC", F, F, T(3)},
                    {Msg, "InlineAnswerSent(3,1)"},
                    {"InLine SndErr: NAK"}},
        TInlineCase{"SendTimesOut",
                    AnswerAbc,
                    crTimeOut,
                    crOK,
                    "",
                    {F, T(3), "SendBlock ABC", F, F, T(3)},
                    {Msg, "InlineAnswerSent(3,3)"},
                    {"InLine SndErr: TimeOut"}},
        // A failed reply is empty whatever the driver left in the buffer.
        TInlineCase{"ReplyTimesOut",
                    AnswerAbc,
                    crOK,
                    crTimeOut,
                    "garbage",
                    {F, T(3), "SendBlock ABC", Get, F, F, T(3)},
                    {Msg, "InlineAnswerSent(3,0)", "InlineReply(3,\"\",3)"},
                    {"InLine RcvErr: TimeOut"}},
        TInlineCase{"ReplyNak",
                    AnswerAbc,
                    crOK,
                    crNAK,
                    "garbage",
                    {F, T(3), "SendBlock ABC", Get, F, F, T(3)},
                    {Msg, "InlineAnswerSent(3,0)", "InlineReply(3,\"\",1)"},
                    {"InLine RcvErr: NAK"}},
        // A cancel from another thread does not stop a decided InLine answer.
        TInlineCase{"AnswerDecidedIsSent",
                    AnswerAbc,
                    crOK,
                    crOK,
                    "",
                    {F, T(3), "SendBlock ABC", Get, F, F, T(3)},
                    {Msg, "InlineAnswerSent(3,0)", "InlineReply(3,\"\",0)"},
                    {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PollThreadTest, InlineAnswerIsForOneMessageOnly) {
    // The answer stored for the first message is not sent for the second one.
    Com.ScriptTake(3, crOK, "1");
    Com.ScriptTake(3, crOK, "2");
    Com.ScriptGet(crOK, "r");
    Com.HoldAtTake(3);
    Events.SetHook([](TPolThread&, const TPollEvent& ev) {
        return ev.Name == "InlineMessage" && ev.Msg == "1" ? TLineDecision::Answer("a") : TLineDecision::Release();
    });
    Start({3});
    ASSERT_TRUE(WaitHeld());
    EXPECT_EQ(Com.Calls(), (Strings{F, T(3), "SendBlock A", Get, F, F, T(3), F, F, T(3)}));
}

// ---------------------------------------------------------------- OnLine exchange

const std::string OnlineBlock = "ONLINE01";
const std::string OnlineMsg = "OnlineMessage(5,\"ONLINE01\",0)";

TEST_F(PollThreadTest, OnlineAnsweredInsideTheHandler) {
    struct TCase {
        int SendResult;
        std::string AnswerSent;
        const char* LogLine;
    };
    for (const auto& c :
         {TCase{crOK, "OnlineAnswerSent(5,0)", nullptr}, TCase{crNAK, "OnlineAnswerSent(5,1)", "OnLine SndErr: NAK"},
          TCase{crTimeOut, "OnlineAnswerSent(5,3)", "OnLine SndErr: TimeOut"}}) {
        SCOPED_TRACE(c.SendResult);
        Stop();
        Com.ClearCalls();
        Poll = std::make_unique<TPolThread>();
        TPollEventLog events;
        const TAtExit stop{[this] { Stop(); }}; // before events goes away
        Com.ScriptTake(5, crOK, OnlineBlock);
        Com.ScriptSend(c.SendResult);
        Com.HoldAtTake(Com.TakeCount() + 2);
        events.SetHook([](TPolThread&, const TPollEvent& ev) {
            return ev.Name == "OnlineMessage" ? TLineDecision::Answer("abc") : TLineDecision::Release();
        });
        Poll->Com = &Com;
        Poll->OnlineAnswerWait = 60000; // a wait that ran out would show
        events.Attach(*Poll);
        Poll->AddEcr(5);
        const auto t0 = std::chrono::steady_clock::now();
        Poll->Resume();
        ASSERT_TRUE(WaitHeld());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s)
            << "the answer given in the handler was not taken at once";
        EXPECT_EQ(Com.Calls(), (Strings{F, T(5), "SendBlock ABC", F, F, T(5)}));
        EXPECT_EQ(events.Texts(), (Strings{OnlineMsg, c.AnswerSent}));
        if (c.LogLine) {
            EXPECT_NE(Log.Contents().find(c.LogLine), std::string::npos) << Log.Contents();
        }
    }
}

TEST_F(PollThreadTest, OnlineAnsweredLaterFromAnotherThread) {
    Com.ScriptTake(5, crOK, OnlineBlock);
    Com.HoldAtTake(2);
    Events.SetHook([](TPolThread&, const TPollEvent&) { return TLineDecision::AwaitReply(); });
    Poll->OnlineAnswerWait = 60000; // a busy machine cannot run the wait out
    Start({5});
    ASSERT_TRUE(Events.WaitCount("OnlineMessage", 1));
    Poll->SetOnlineAnswer(std::string(300, 'z')); // cut to 255, converted to capitals
    ASSERT_TRUE(WaitHeld());
    // The ECR kept the line while the thread waited: the answer is the next
    // call after the take, and no time-out was reported (the thread waiting
    // its full time is OnlineNotAnsweredTimesOutAfterTheAnswerWait).
    EXPECT_EQ(Com.Calls(), (Strings{F, T(5), "SendBlock " + std::string(255, 'Z'), F, F, T(5)}));
    EXPECT_EQ(Events.Texts(), (Strings{OnlineMsg, "OnlineAnswerSent(5,0)"}));
}

TEST_F(PollThreadTest, OnlineCancelledSendsNothingAndReportsNothing) {
    for (bool inHandler : {true, false}) {
        SCOPED_TRACE(inHandler ? "cancelled in the handler" : "cancelled from another thread");
        Stop();
        Com.ClearCalls();
        Poll = std::make_unique<TPolThread>();
        TPollEventLog events;
        const TAtExit stop{[this] { Stop(); }}; // before events goes away
        Com.ScriptTake(5, crOK, OnlineBlock);
        Com.HoldAtTake(Com.TakeCount() + 2);
        // Released by the handler's decision, or kept waiting and then
        // cancelled from another thread.
        if (!inHandler)
            events.SetHook([](TPolThread&, const TPollEvent& ev) {
                return ev.Name == "OnlineMessage" ? TLineDecision::AwaitReply() : TLineDecision::Release();
            });
        Poll->Com = &Com;
        events.Attach(*Poll);
        Poll->AddEcr(5);
        Poll->Resume();
        ASSERT_TRUE(events.WaitCount("OnlineMessage", 1));
        if (!inHandler)
            Poll->CancelAnswer();
        ASSERT_TRUE(WaitHeld());
        EXPECT_EQ(Com.Calls(), (Strings{F, T(5), F, F, T(5)}));
        EXPECT_EQ(events.Texts(), Strings{OnlineMsg});
    }
}

TEST_F(PollThreadTest, OnlineNotAnsweredTimesOutAfterTheAnswerWait) {
    // The wait is 6 s in the program (the end-to-end question test holds it
    // to that); here it is shortened, the rule is the same.
    EXPECT_EQ(Poll->OnlineAnswerWait, 6000);
    Poll->OnlineAnswerWait = 300;
    // An answer given between messages (here during an InLine message) is
    // dropped: it does not answer the OnLine message that follows.
    Com.ScriptTake(5, crOK, "short");
    Com.ScriptTake(5, crOK, OnlineBlock);
    Com.HoldAtTake(3);
    Events.SetHook([](TPolThread& p, const TPollEvent& ev) {
        if (ev.Name == "InlineMessage")
            p.SetOnlineAnswer("stale");
        return ev.Name == "OnlineMessage" ? TLineDecision::AwaitReply() : TLineDecision::Release();
    });
    Start({5});
    ASSERT_TRUE(Events.WaitCount("AnswerTimeout", 1, 20s));
    ASSERT_TRUE(WaitHeld());
    const auto events = Events.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].Text(), OnlineMsg);
    EXPECT_EQ(events[2].Text(), "AnswerTimeout(5,0,0)");
    const auto waited = events[2].When - events[1].When;
    EXPECT_GE(waited, 295ms);
    EXPECT_LT(waited, 6s);
    EXPECT_EQ(Com.Calls(), (Strings{F, T(5), F, F, T(5), F, F, T(5)}));
}

TEST_F(PollThreadTest, DestructionDuringAnOnlineWaitEndsPromptly) {
    Com.ScriptTake(5, crOK, OnlineBlock);
    Events.SetHook([](TPolThread&, const TPollEvent&) { return TLineDecision::AwaitReply(); });
    Poll->OnlineAnswerWait = 60000; // a wait that ran out would show
    Start({5});
    ASSERT_TRUE(Events.WaitCount("OnlineMessage", 1));
    const auto t0 = std::chrono::steady_clock::now();
    Poll.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_EQ(Com.Calls(), (Strings{F, T(5), "ClosePort"}));
    EXPECT_EQ(Events.Texts(), Strings{OnlineMsg}); // no AnswerTimeout after the events were detached
}

// ---------------------------------------------------------------- failures end the thread

struct TFailureCase {
    const char* Name;
    bool WithCom;
    bool ThrowInHandler;
    bool ThrowInDriver;
    std::string Message;
};

class PollFailureTest : public PollThreadTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(PollFailureTest, IsLoggedAndEndsTheThread) {
    const auto& c = GetParam();
    Com.ScriptTake(3, crOK, "X");
    if (c.ThrowInDriver)
        Com.ThrowOnTake(3, c.Message);
    if (c.ThrowInHandler)
        Events.SetHook([c](TPolThread&, const TPollEvent& ev) -> TLineDecision {
            if (ev.Name == "InlineMessage")
                throw std::runtime_error(c.Message);
            return TLineDecision::Release();
        });
    if (c.WithCom)
        Poll->Com = &Com;
    Events.Attach(*Poll);
    Poll->AddEcr(3);
    Poll->Resume();
    ASSERT_TRUE(PollWaitFor([&] { return !Poll->Running(); }));
    const int takes = Com.TakeCount();
    EXPECT_LE(takes, 1);
    const std::string log = Log.Contents();
    EXPECT_NE(log.find("TPolThread.Execute"), std::string::npos) << log;
    EXPECT_NE(log.find(c.Message), std::string::npos) << log;
    // The object stays usable and is destroyed normally.
    Poll->AddEcr(4);
    EXPECT_EQ(Poll->EcrList(), (std::vector<std::int32_t>{3, 4}));
    Poll.reset();
    EXPECT_EQ(Com.TakeCount(), takes);
    if (c.WithCom) {
        EXPECT_EQ(Com.Calls().back(), "ClosePort");
    } else {
        EXPECT_TRUE(Com.Calls().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, PollFailureTest,
                         ::testing::Values(TFailureCase{"HandlerThrows", true, true, false, "handler failed"},
                                           TFailureCase{"DriverThrows", true, false, true, "Port not open COM1!"},
                                           TFailureCase{"NoDriver", false, false, false,
                                                        "Communication object not assigned !"}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
