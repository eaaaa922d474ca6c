// The driver's line counters and frame trace against the line simulator:
// what the driver counted and traced is what the simulator saw happen.
#include "ecrsim/ecr_sim.h"
#include "line/com_object.h"
#include "line/line_stats.h"
#include "line/line_trace.h"
#include "support/e2e_process.h"
#include "support/trace_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace pellix {
namespace {

using test::FramesOf;

int CountNoted(const std::vector<TSimFrame>& frames, bool fromPc, const std::string& prefix) {
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [&](const TSimFrame& f) {
        return f.FromPc == fromPc && f.Note.rfind(prefix, 0) == 0;
    }));
}

class LineCountersTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sim.AddEcr(7, "1234");
        Sim.AddEcr(42, "555");
        std::string error;
        ASSERT_TRUE(Sim.Start(&error)) << error;
        Com.PortName = Sim.SlavePath();
        Com.SetSpeed(9600);
        Com.Stats = &Stats;
        Com.Trace = &Trace;
        Com.OpenPort();
    }
    void TearDown() override {
        Com.ClosePort();
        Sim.Stop();
        Trace.Stop();
        std::filesystem::remove_all(Dir);
    }
    // Frames from the PC whose note starts with prefix, or from the ECR.
    int SimFrames(bool fromPc, const std::string& prefix) const { return CountNoted(Sim.Frames(), fromPc, prefix); }
    int SimEvents(const std::string& kind, int ecr, const std::string& text = "") const {
        const auto events = Sim.Events();
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const TSimEvent& e) {
            return e.Kind == kind && e.Ecr == ecr && (text.empty() || e.Text == text);
        }));
    }
    // One poll of a script: the faults are set on the simulator first, then
    // the driver takes Ecr and gets Expected; an ECR with a question queued
    // gets "answer;" back, refused AnswerNaks times first. Each poll ends
    // with a release the simulator has seen.
    struct TPoll {
        int Ecr;
        int Expected;
        std::vector<std::pair<TSimFault, int>> Faults = {};
        bool Question = false;
        int AnswerNaks = 0;
    };
    void RunPolls(const std::vector<TPoll>& polls) {
        for (const TPoll& p : polls) {
            SCOPED_TRACE(testing::Message() << "poll of ECR " << p.Ecr);
            for (const auto& [fault, count] : p.Faults)
                Sim.SetFault(p.Ecr, fault, count);
            if (p.Question)
                Sim.QueueOnline(p.Ecr, "1", "ask;");
            std::string block;
            EXPECT_EQ(Com.TakeEcr(p.Ecr, block, 255), p.Expected);
            if (p.Question) {
                if (p.AnswerNaks > 0)
                    Sim.SetFault(p.Ecr, TSimFault::Nak, p.AnswerNaks);
                EXPECT_EQ(Com.SendBlock("answer;"), crOK);
                EXPECT_TRUE(Sim.WaitForEvent("answer", p.Ecr, 5000));
            }
            Release();
        }
    }
    // The simulator has seen the driver's last frame (the release after each step).
    void Release() {
        const int before = SimFrames(true, "release");
        Com.FreeEcr();
        EXPECT_TRUE(Sim.WaitFor(
            [&](const auto& frames, const auto&) { return CountNoted(frames, true, "release") > before; }, 5000));
    }

    std::string Dir = test::MakeTempDir("pellix-line-counters");
    TEcrSim Sim;
    TSimpleComObject Com;
    TLineStats Stats;
    TLineTrace Trace{Dir + "/trace.log", Dir + "/trace.LO0"};
};

TEST_F(LineCountersTest, CountersAfterInjectedFaultsMatchWhatTheSimulatorSaw) {
    EXPECT_TRUE(Stats.Line().Up);
    // Good answers, silence, bad blocks that the driver refuses, NAKs of the
    // driver's own block that make it send again; and a number nobody has.
    RunPolls({
        {7, crOK},
        {7, crOK},
        {7, crOK},
        {7, crTimeOut, {{TSimFault::Silence, 2}}},
        {7, crTimeOut},
        {7, crOK, {{TSimFault::BadCrc, 3}}}, // three bad blocks, the fourth is good
        {42, crOK, {}, true, 2},
        {8, crTimeOut},
    });

    const TEcrLineCounts c7 = Stats.Ecr(7), c42 = Stats.Ecr(42), c8 = Stats.Ecr(8);
    EXPECT_EQ(c7.Polls, static_cast<std::uint64_t>(SimFrames(true, "select 07")));
    EXPECT_EQ(c7.Polls, 6u);
    EXPECT_EQ(c7.Good, static_cast<std::uint64_t>(SimEvents("status", 7)));
    EXPECT_EQ(c7.Good, 4u);
    EXPECT_EQ(c7.NoAnswer, static_cast<std::uint64_t>(SimEvents("fault", 7, "silence")));
    EXPECT_EQ(c7.NoAnswer, 2u);
    EXPECT_EQ(c7.BadCrcs, static_cast<std::uint64_t>(SimEvents("nak-received", 7)));
    EXPECT_EQ(c7.BadCrcs, 3u);
    EXPECT_EQ(c7.NaksReceived, 0u);
    EXPECT_NE(c7.LastGoodMs, 0);

    EXPECT_EQ(c42.Polls, 1u);
    EXPECT_EQ(c42.Good, 1u);
    EXPECT_EQ(c42.NaksReceived, static_cast<std::uint64_t>(SimFrames(false, "NAK")));
    EXPECT_EQ(c42.NaksReceived, 2u);
    EXPECT_EQ(c42.Resends, 2u);
    EXPECT_EQ(c42.BadCrcs, 0u);

    EXPECT_EQ(c8.Polls, 1u);
    EXPECT_EQ(c8.NoAnswer, 1u);
    EXPECT_EQ(c8.Good, 0u);
    EXPECT_EQ(c8.LastGoodMs, 0);
    EXPECT_EQ(Stats.Line().FailedOpens, 0u);

    const std::string tip = FormatEcrLineCounts(c7);
    EXPECT_EQ(tip.rfind("6 polls, 4 answered, 2 no answer, 0 NAKs received, 3 bad CRCs, 0 resends, last answer ", 0),
              0u)
        << tip;
}

TEST_F(LineCountersTest, LineStateFollowsOpenCloseAndFailedOpens) {
    EXPECT_TRUE(Stats.Line().Up);
    Com.ClosePort();
    TLineState down = Stats.Line();
    EXPECT_FALSE(down.Up);
    EXPECT_EQ(down.Reason, "port closed");
    EXPECT_NE(down.SinceMs, 0);

    TSimpleComObject missing;
    missing.PortName = Dir + "/no-such-device";
    missing.Stats = &Stats;
    EXPECT_THROW(missing.OpenPort(), ECommError);
    down = Stats.Line();
    EXPECT_FALSE(down.Up);
    EXPECT_EQ(down.FailedOpens, 1u);
    EXPECT_NE(down.Reason.find("no-such-device"), std::string::npos) << down.Reason;

    Com.OpenPort();
    EXPECT_TRUE(Stats.Line().Up);
    EXPECT_EQ(Stats.Line().Reason, "");
}

TEST_F(LineCountersTest, TraceHoldsTheFramesTheSimulatorSawInTheSameWindow) {
    std::string error;
    Sim.ClearRecord();
    ASSERT_TRUE(Trace.Start({}, error)) << error;
    RunPolls({
        {7, crOK},
        {42, crOK, {{TSimFault::BadCrc, 1}}, true, 1},
        {8, crTimeOut},
    });
    Trace.Stop();
    EXPECT_EQ(Trace.State(), "off");

    const std::string traced = test::ReadFile(Dir + "/trace.log");
    const std::vector<std::string> ours = FramesOf(traced);
    const std::vector<std::string> sims = FramesOf(Sim.HexTrace());
    EXPECT_EQ(ours, sims) << "server:\n" << traced << "simulator:\n" << Sim.HexTrace();
    EXPECT_NE(traced.find(" PC>  FF FF 11 11 30 37   select 07\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(" ECR> 0A 31 32 33 34 3B 0D "), std::string::npos) << traced;
    EXPECT_NE(traced.find("   block 07 \"1234;\"\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(" ECR> 15   NAK\n"), std::string::npos) << traced;
    EXPECT_EQ(Trace.Dropped(), 0u);

    // Off: nothing more is written.
    RunPolls({{7, crOK}});
    EXPECT_EQ(test::ReadFile(Dir + "/trace.log"), traced);
}

TEST_F(LineCountersTest, TraceOfNamedEcrsLeavesTheOthersOut) {
    std::string error;
    ASSERT_TRUE(Trace.Start({42}, error)) << error;
    EXPECT_EQ(Trace.State(), "on, ECRs 42, to " + Dir + "/trace.log, 0 frames dropped");
    RunPolls({{7, crOK}, {42, crOK}});
    Trace.Stop();
    const std::string traced = test::ReadFile(Dir + "/trace.log");
    EXPECT_EQ(traced.find("select 07"), std::string::npos) << traced;
    EXPECT_NE(traced.find("select 42"), std::string::npos) << traced;
    EXPECT_NE(traced.find("block 42 \"555;\""), std::string::npos) << traced;
}

} // namespace
} // namespace pellix

#include "support/poll_fake_com.h"

namespace pellix {
namespace {

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// An ECR that stops answering is logged once when SilentAfter polls in a row
// went unanswered, and once when it answers again; fewer misses in a row,
// and other ECRs, write nothing; each new silence is logged again.
TEST(LineCountersSilence, SilentEcrAndItsReturnAreLoggedOnceEach) {
    test::TPollTempLog log;
    TLineStats stats;
    stats.CountGood(7);
    for (std::uint32_t i = 0; i + 1 < TLineStats::SilentAfter; ++i)
        stats.CountNoAnswer(7);
    stats.CountGood(7);
    EXPECT_EQ(Occurrences(log.Contents(), "ECR 7 "), 0u) << "a miss or two is no silence:\n" << log.Contents();

    for (int i = 0; i < 200; ++i)
        stats.CountNoAnswer(7);
    stats.CountNoAnswer(8); // one miss of another ECR
    const std::string silent = log.Contents();
    EXPECT_EQ(Occurrences(silent, "ECR 7 is silent: 3 polls in a row without an answer (last answer "), 1u) << silent;
    EXPECT_EQ(Occurrences(silent, "ECR 8 "), 0u) << silent;

    stats.CountGood(7);
    stats.CountGood(7);
    const std::string back = log.Contents();
    EXPECT_EQ(Occurrences(back, "ECR 7 answers again after "), 1u) << back;
    EXPECT_EQ(Occurrences(back, " s silent (200 polls unanswered)."), 1u) << back;

    for (std::uint32_t i = 0; i < TLineStats::SilentAfter; ++i)
        stats.CountNoAnswer(7);
    EXPECT_EQ(Occurrences(log.Contents(), "ECR 7 is silent"), 2u) << log.Contents();
    EXPECT_EQ(stats.Ecr(7).NoAnswer, (TLineStats::SilentAfter - 1) + 200u + TLineStats::SilentAfter)
        << "the counters count on";
}

} // namespace
} // namespace pellix
