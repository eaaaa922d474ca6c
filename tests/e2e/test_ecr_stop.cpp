// Stopping the real server in the middle of ECR traffic: SIGTERM while an
// ECR waits for a client's reply, while a printer-mode ECR asks at every
// poll with a command being handed over, and while inline commands run; the
// server ends cleanly within the poll thread's longest wait, and a new start
// serves the line again.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

#include <csignal>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using client::TPellixClient;

constexpr auto Bound = 15s;

// Ends with the server stopped by SIGTERM after `busy` has put the line to
// work; checks the clean end and that a new start serves ECR 7 again.
void StopWhileBusy(TEcrRig& rig, const std::function<void(TPellixClient&)>& busy) {
    auto a = rig.Connect();
    ASSERT_TRUE(a);
    busy(*a);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.StopServer(SIGTERM), std::optional<int>(0)) << rig.ServerOutput();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 12.0) << "the poll thread's longest wait is 6 s (8 s for an inline reply)";
    EXPECT_TRUE(rig.WaitLog(" closed by user.", Bound)) << rig.Log();
    a.reset();

    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    ASSERT_TRUE(rig.Sim("fp 7 off"));
    ASSERT_TRUE(rig.Sim("fault 7 clear"));
    auto b = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(b) << "every set is free after the restart: " << rig.Failure();
    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("online 7 0 AFTER;"));
    const auto sent = rig.WaitEvent(
        "online", 7, [](const std::string& t) { return t.ends_with(";0;AFTER;"); }, mark, Bound);
    ASSERT_TRUE(sent) << rig.Diagnostics();
    const auto relay = NextMsg(*b, Bound);
    ASSERT_TRUE(relay) << rig.Diagnostics();
    EXPECT_EQ(relay->SetNo, 1);
    EXPECT_EQ(relay->OpCode, 128);
    EXPECT_EQ(relay->Payload.rfind("123;" + GetField(sent->Text, 2) + ";AFTER;", 0), 0u) << relay->Payload;
}

TEST(EcrServerStop, WhileTheEcrWaitsForAReply) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    std::size_t asked = 0;
    StopWhileBusy(rig, [&](TPellixClient& a) {
        ASSERT_EQ(Show(Ask(a, 1, 1, 7, "", Bound)), MsgLine(1, 1, 7, 0, ""));
        const std::size_t mark = rig.EventMark();
        ASSERT_TRUE(rig.Sim("online 7 1 Q;"));
        ASSERT_TRUE(rig.WaitEvent("online", 7, {}, mark, Bound, &asked));
        const auto relay = NextMsg(a, Bound);
        ASSERT_TRUE(relay);
        EXPECT_EQ(relay->OpCode, 129);
    });
    EXPECT_TRUE(rig.EventsOf("answer", 7, asked).empty());
}

TEST(EcrServerStop, WhileAPrinterAsksAtEveryPoll) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    StopWhileBusy(rig, [&](TPellixClient& a) {
        ASSERT_EQ(Show(Ask(a, 3, 1, 7, "", Bound)), MsgLine(3, 1, 7, 0, ""));
        ASSERT_TRUE(rig.Sim("fp 7 ask 5"));
        ASSERT_TRUE(a.Send(3, 4, 7, "S;"));
        const auto handed = NextMsg(a, Bound);
        ASSERT_TRUE(handed) << rig.Diagnostics();
        EXPECT_EQ(handed->OpCode, 160);
        // The printer asks on and on; the log says so once (repeats are counted).
        const std::size_t mark = rig.EventMark();
        ASSERT_TRUE(rig.WaitLog("AskFPSell: Unknown COP: $00", Bound));
        ASSERT_GE(rig.WaitEventCount("online", 7, "", mark, 20, Bound), 20u) << "many questions asked";
    });
}

TEST(EcrServerStop, WhileInlineCommandsFail) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    StopWhileBusy(rig, [&](TPellixClient& a) {
        ASSERT_EQ(Show(Ask(a, 5, 1, 7, "", Bound)), MsgLine(5, 1, 7, 0, ""));
        ASSERT_TRUE(rig.Sim("fault 7 nak always"));
        ASSERT_TRUE(a.Send(5, 9, 7, "01;"));
        EXPECT_EQ(Show(NextMsg(a, Bound)), MsgLine(5, 9, 7, 17, "01;"));
        ASSERT_TRUE(a.Send(5, 9, 7, "02;")); // on the line when the stop comes, or still stored
        ASSERT_TRUE(rig.WaitEventCount("fault", 7, "nak", 0, 10, Bound));
    });
}

} // namespace
} // namespace pellix::test
