// A busy line with faults on it: three ECRs send lines and closes while a
// client keeps giving them InLine commands, and the simulator refuses
// blocks, garbles every tenth own block, stays silent, and sends bytes more
// than 100 ms apart. The server polls on throughout: every message reaches
// the client once, every command gets an answer, and no document or line
// number is handed out twice.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 20s;
constexpr int Ecrs[] = {7, 8, 9};
constexpr int LinesPerEcr = 18;
constexpr int CloseEvery = 5; // every fifth message of an ECR closes its document

// A relayed line or close: SERIAL;SEQ;DATA;LINE;DOC;
struct TRelayed {
    int Ecr;
    bool Close;
    std::string Data;
    int Line, Doc;
};

TRelayed Parse(const TClientMsg& m) {
    return {m.EcrNo, m.OpCode == 137, GetField(m.Payload, 3), std::stoi(GetField(m.Payload, 4)),
            std::stoi(GetField(m.Payload, 5))};
}

TEST(LineFaultsSoak, ServerPollsOnAndNumbersStayUnique) {
    TEcrRigConfig config;
    config.Ecrs = {{7, "111"}, {8, "222"}, {9, "333"}};
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    std::vector<TEcrRig::TTake> relaySets, commandSets;
    for (int e : Ecrs) {
        relaySets.push_back({1, static_cast<std::uint8_t>(e)});
        commandSets.push_back({5, static_cast<std::uint8_t>(e)});
    }
    auto relays = rig.ConnectHolding(relaySets);
    ASSERT_TRUE(relays) << rig.Failure();
    auto commands = rig.ConnectHolding(commandSets);
    ASSERT_TRUE(commands) << rig.Failure();

    // Faults for the whole run.
    for (const char* f : {"fault 7 badcrc every 10", "fault 8 badcrc every 10", "fault 9 badcrc every 10",
                          "fault 7 nak every 3", "fault 8 silence every 7", "fault 9 nak every 4"})
        ASSERT_TRUE(rig.Sim(f)) << f;

    // Every ECR's messages queued at once: lines "L<ecr>-<n>;", closes "4;R;".
    int closes = 0;
    std::set<std::string> expectedLines;
    for (int e : Ecrs)
        for (int n = 1; n <= LinesPerEcr; ++n) {
            const std::string ecr = std::to_string(e);
            if (n % CloseEvery == 0) {
                ASSERT_TRUE(rig.Sim("online " + ecr + " 3 4;R;"));
                ++closes;
            } else {
                const std::string data = "L" + ecr + "-" + std::to_string(n);
                ASSERT_TRUE(rig.Sim("online " + ecr + " 0 " + data + ";"));
                expectedLines.insert(data);
            }
        }

    // InLine commands in turn to every ECR, each answered before the next;
    // now and then an ECR's block crawls (bytes 150 ms apart).
    std::map<int, int> results;
    for (int i = 0; i < 12; ++i) {
        const auto ecr = static_cast<std::uint8_t>(Ecrs[i % 3]);
        if (i % 4 == 1) {
            ASSERT_TRUE(rig.Sim("fault " + std::to_string(ecr) + " slow 1 150"));
        }
        const std::string text = "C" + std::to_string(i) + ";";
        ASSERT_TRUE(commands->Send(5, 9, ecr, text));
        const auto got = NextMsg(*commands, Bound);
        ASSERT_TRUE(got) << "command " << i << " to ECR " << int(ecr) << " got no answer\n" << rig.Diagnostics();
        EXPECT_EQ(got->SetNo, 5);
        EXPECT_EQ(got->OpCode, 9);
        EXPECT_EQ(got->EcrNo, ecr);
        // Done with the ECR's reply, or a line failure with the command back.
        if (got->ResCode == rcDone) {
            EXPECT_EQ(got->Payload, "OK");
        } else {
            EXPECT_TRUE(got->ResCode == rcLineTimeOut || got->ResCode == rcLineNak) << MsgLine(*got);
        }
        ++results[got->ResCode];
    }
    EXPECT_GE(results[rcDone], 6) << "most commands get through a line with faults";

    // Every ECR message reaches set 1's client once.
    const std::size_t expected = expectedLines.size() + static_cast<std::size_t>(closes);
    std::vector<TRelayed> got;
    while (got.size() < expected) {
        const auto m = NextMsg(*relays, 60s);
        ASSERT_TRUE(m) << got.size() << " of " << expected << " relayed\n" << rig.Diagnostics();
        ASSERT_TRUE(m->OpCode == 128 || m->OpCode == 137) << MsgLine(*m);
        got.push_back(Parse(*m));
    }
    std::multiset<std::string> lines;
    int closed = 0;
    for (const TRelayed& r : got) {
        if (r.Close)
            ++closed;
        else
            lines.insert(r.Data);
    }
    EXPECT_EQ(closed, closes);
    EXPECT_EQ(lines, std::multiset<std::string>(expectedLines.begin(), expectedLines.end()));

    // A document belongs to one ECR; its line numbers rise by one from 1; once
    // closed it never comes back.
    std::map<int, int> owner;    // doc -> ECR
    std::map<int, int> lastLine; // doc -> last line number
    std::set<int> closedDocs;
    std::set<std::pair<int, int>> docLines; // (doc, line)
    for (const TRelayed& r : got) {
        SCOPED_TRACE("ECR " + std::to_string(r.Ecr) + " doc " + std::to_string(r.Doc) + " line " +
                     std::to_string(r.Line));
        EXPECT_GT(r.Doc, 0);
        EXPECT_EQ(closedDocs.count(r.Doc), 0u) << "a closed document's number came back";
        const auto [it, fresh] = owner.emplace(r.Doc, r.Ecr);
        EXPECT_EQ(it->second, r.Ecr) << "document number used by two ECRs";
        EXPECT_TRUE(docLines.emplace(r.Doc, r.Line).second) << "line number handed out twice";
        EXPECT_EQ(r.Line, fresh ? 1 : lastLine[r.Doc] + 1);
        lastLine[r.Doc] = r.Line;
        if (r.Close)
            closedDocs.insert(r.Doc);
    }
    EXPECT_EQ(relays->Pending(), 0u) << "nothing relayed twice";

    // The faults did happen, and the poll thread is still at work.
    EXPECT_GE(rig.WaitEventCount("fault", 0, "badcrc", 0, 1, Bound), 1u);
    EXPECT_GE(rig.WaitEventCount("fault", 0, "nak", 0, 1, Bound), 1u);
    EXPECT_GE(rig.WaitEventCount("fault", 8, "silence", 0, 1, Bound), 1u);
    EXPECT_GE(rig.WaitEventCount("fault", 0, "slow", 0, 1, Bound), 1u);
    for (int e : Ecrs) {
        ASSERT_TRUE(rig.Sim("fault " + std::to_string(e) + " clear"));
        const auto ecr = static_cast<std::uint8_t>(e);
        EXPECT_EQ(Show(Ask(*commands, 5, 9, ecr, "END;", Bound)), MsgLine(5, 9, ecr, 0, "OK")) << rig.Diagnostics();
    }
    // Each ECR has a serial number of its own: no answer was taken as another ECR's.
    EXPECT_EQ(rig.CountInLog("Two ECRs may share number"), 0u) << rig.Diagnostics();
    EXPECT_EQ(rig.CountInLog("EXCEPTION"), 0u) << rig.Log();
    EXPECT_TRUE(rig.ServerRunning());
}

} // namespace
} // namespace pellix::test
