// The server killed (SIGKILL) at random moments while two ECRs send lines
// and close documents, then started again, over and over: each time the
// settings store loads, the next document number never goes backwards, no
// document number a client was told of is handed out again, and no
// (document, line) pair reaches the client twice.
//
// The moments come from a seed printed with a failure; PELLIX_TEST_SEED
// repeats a run.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 15s;
constexpr int Cycles = 10;

unsigned Seed() {
    if (const char* s = std::getenv("PELLIX_TEST_SEED"))
        return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

TEST(CrashSaveLoop, NumbersNeverGoBackOrRepeatAfterAKill) {
    const unsigned seed = Seed();
    SCOPED_TRACE("PELLIX_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);

    TEcrRigConfig config;
    config.Ecrs = {{7, "111"}, {8, "222"}};
    config.NextDocNo = 100;
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();

    std::int32_t lastNext = config.NextDocNo;
    std::map<int, int> owner;            // document number -> the ECR it was given to
    std::set<std::pair<int, int>> lines; // (document, line) pairs told
    int relayed = 0, closes = 0;
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle > 0) {
            ASSERT_TRUE(rig.StartServer()) << rig.Failure();
        }
        // A new ECR joins each time: its first line opens its first document.
        const auto fresh = static_cast<std::uint8_t>(10 + cycle);
        ASSERT_TRUE(rig.Sim("ecr " + std::to_string(fresh) + " 9" + std::to_string(fresh)));
        auto c = rig.ConnectHolding({{1, 7}, {1, 8}, {1, fresh}});
        ASSERT_TRUE(c) << rig.Failure();
        const auto noteRelay = [&](const TClientMsg& m) {
            ++relayed;
            closes += m.OpCode == 137;
            const int doc = std::stoi(GetField(m.Payload, 5));
            const auto [it, isNew] = owner.emplace(doc, m.EcrNo);
            EXPECT_EQ(it->second, m.EcrNo) << "document " << doc << " given to two ECRs";
            const int line = std::stoi(GetField(m.Payload, 4));
            EXPECT_TRUE(lines.emplace(doc, line).second)
                << "line " << line << " of document " << doc << " handed out twice (" << m.Payload << ")";
        };
        ASSERT_TRUE(rig.Sim("online " + std::to_string(fresh) + " 0 F;"));
        const auto first = WaitMsg(
            *c, [&](const TClientMsg& m) { return m.OpCode == 128 && m.EcrNo == fresh; }, Bound);
        ASSERT_TRUE(first) << rig.Diagnostics();
        noteRelay(*first);
        // Every other time the kill comes right after that line; otherwise
        // somewhere in the traffic of lines and closes of the other two
        // (each close saves the settings).
        if (cycle % 2) {
            for (const char* e : {"7", "8"})
                for (int n = 0; n < 4; ++n)
                    ASSERT_TRUE(rig.Sim(std::string("online ") + e + (n % 2 ? " 3 4;R;" : " 0 X;")));
        }
        // Once, the kill waits for a close to reach the client, so that one
        // falls into the traffic however slow the machine is.
        if (cycle == 1) {
            bool closed = false;
            while (!closed) {
                const auto m = NextMsg(*c, Bound);
                ASSERT_TRUE(m) << "no close relayed" << rig.Diagnostics();
                if (m->OpCode == 128 || m->OpCode == 137)
                    noteRelay(*m);
                closed = m->OpCode == 137;
            }
        }
        const int maxDelayMs = cycle % 2 ? 80 : 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, maxDelayMs)(rng)));
        ASSERT_EQ(rig.StopServer(SIGKILL), 128 + SIGKILL);

        // What the client was told before the kill.
        while (const auto m = NextMsg(*c, 2s)) {
            if (m->OpCode == 128 || m->OpCode == 137)
                noteRelay(*m);
        }

        TServerSettings saved;
        ASSERT_TRUE(rig.ReadSavedSettings(saved)) << "the store must load after a kill";
        const std::int32_t next = saved.NextDocNo.load();
        EXPECT_GE(next, lastNext) << "the next document number went backwards";
        if (!owner.empty()) {
            EXPECT_GT(next, owner.rbegin()->first) << "a number a client was told of would be handed out again";
        }
        lastNext = next;
    }
    // The kills fell into the traffic, not only before or after it.
    EXPECT_GT(relayed, 0);
    EXPECT_GT(closes, 0);
    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    EXPECT_TRUE(rig.ServerRunning());
}

} // namespace
} // namespace pellix::test
