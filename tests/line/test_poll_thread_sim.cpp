// The poll thread with the real line driver on a pseudo-terminal, against the
// ECR line simulator.
#include "ecrsim/ecr_sim.h"
#include "line/com_object.h"
#include "line/poll_thread.h"
#include "support/poll_fake_com.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace pellix;
using namespace pellix::test;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

class PollSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sim = std::make_unique<TEcrSim>();
        Sim->AddEcr(3, "SER3");
        Sim->AddEcr(5, "SER5");
        std::string error;
        ASSERT_TRUE(Sim->Start(&error)) << error;
        Com.PortName = Sim->SlavePath();
        Com.SetSpeed(4800);
        Com.OpenPort();
        Poll = std::make_unique<TPolThread>();
        Poll->Com = &Com;
        Events.Attach(*Poll);
    }
    void TearDown() override {
        Poll.reset(); // also closes the driver
        if (Sim)
            Sim->Stop();
    }
    bool HasEvent(const std::string& text) const {
        const auto texts = Events.Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The PC's select and release frames, in order.
    Strings LineSteps() const {
        Strings out;
        for (const auto& f : Sim->Frames())
            if (f.FromPc && (f.Note.rfind("select", 0) == 0 || f.Note == "release"))
                out.push_back(f.Note);
        return out;
    }

    TPollTempLog Log;
    std::unique_ptr<TEcrSim> Sim;
    TSimpleComObject Com;
    TPollEventLog Events;
    std::unique_ptr<TPolThread> Poll;
};

TEST_F(PollSimTest, InlineAnswerAndReplyEndToEnd) {
    Sim->SetReply(3, "done");
    std::atomic<bool> answered{false};
    Events.SetHook([&](TPolThread&, const TPollEvent& ev) {
        if (ev.Name == "InlineMessage" && ev.EcrNo == 3 && !answered.exchange(true))
            return TLineDecision::Answer("cmd;1;");
        return TLineDecision::Release();
    });
    for (int n : {7, 5, 3}) // 7 is not on the line
        Poll->AddEcr(n);
    Poll->Resume();

    TSimEvent ev;
    ASSERT_TRUE(Sim->WaitForEvent("command", 3, 10000, 0, &ev));
    EXPECT_EQ(ev.Text, "CMD;1;"); // small letters reach the ECR as capitals
    ASSERT_TRUE(Sim->WaitForEvent("reply", 3, 10000, 0, &ev));
    EXPECT_EQ(ev.Text, "done");
    ASSERT_TRUE(PollWaitFor([&] { return Events.Count("InlineReply") >= 1 && Events.Count("PollError") >= 2; }));
    ASSERT_TRUE(PollWaitFor([&] { return LineSteps().size() >= 13; }));
    Poll.reset();

    const auto texts = Events.Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "InlineMessage(3,\"SER3;\",0)");
    EXPECT_EQ(texts[1], "InlineAnswerSent(3,0)");
    EXPECT_EQ(texts[2], "InlineReply(3,\"\\xC4\\xCF\\xCE\\xC5\",0)"); // "done" in the PC's code
    EXPECT_TRUE(HasEvent("InlineMessage(5,\"SER5;\",0)"));
    EXPECT_TRUE(HasEvent("PollError(7,3,0)"));
    EXPECT_EQ(Events.Count("InlineAnswerSent"), 1);

    const Strings steps = LineSteps();
    const Strings pass = {"release",   "select 03", "release",   "release", "select 05", "release",  "release",
                          "select 07", "release",   "select 03", "release", "release",   "select 05"};
    ASSERT_GE(steps.size(), pass.size());
    EXPECT_EQ(Strings(steps.begin(), steps.begin() + static_cast<long>(pass.size())), pass);
    const std::string log = Log.Contents();
    EXPECT_EQ(log.find("InLine"), std::string::npos) << log;
}

TEST_F(PollSimTest, OnlineMessageAnsweredEndToEnd) {
    Sim->QueueOnline(5, "1", "q;");
    Events.SetHook([](TPolThread&, const TPollEvent& ev) {
        return ev.Name == "OnlineMessage" ? TLineDecision::Answer("ans;") : TLineDecision::Release();
    });
    Poll->AddEcr(3);
    Poll->AddEcr(5);
    Poll->Resume();
    TSimEvent ev;
    ASSERT_TRUE(Sim->WaitForEvent("answer", 5, 10000, 0, &ev));
    EXPECT_EQ(ev.Text, "ANS;");
    ASSERT_TRUE(Events.WaitCount("OnlineAnswerSent", 1));
    // "q" is a national letter (D1) in the PC's code.
    EXPECT_TRUE(HasEvent("OnlineMessage(5,\"SER5;0;1;\\xD1;\",0)")) << ::testing::PrintToString(Events.Texts());
    EXPECT_TRUE(HasEvent("OnlineAnswerSent(5,0)"));
    EXPECT_EQ(Events.Count("InlineReply"), 0);
}

} // namespace
