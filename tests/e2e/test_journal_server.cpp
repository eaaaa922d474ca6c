// The event journal of the running server, with the real programs:
//  - killed (SIGKILL) at random moments while three ECRs send notices,
//    document ends and questions, then started again, over and over: every
//    relay a client received is in the journal with the same document, line
//    and text, and seq strictly increases and is never given twice;
//  - on a full disk: the line and the clients go on, status says "journal
//    failing" with the count, and once the disk has room a record says how
//    many events were not journaled.
//
// The kill moments come from a seed printed with a failure; PELLIX_TEST_SEED
// repeats a run.
#include "journal/journal.h"
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"
#include "support/journal_read.h"
#include "support/small_disk.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <tuple>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto Bound = 15s;
constexpr int Kills = 30;

unsigned Seed() {
    if (const char* s = std::getenv("PELLIX_TEST_SEED"))
        return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

bool IsRelay(const TClientMsg& m) { return m.OpCode >= 0x80 && m.OpCode != 0xA0; }

// What tells a relay from another: ECR, op, document, line, text.
using TRelayKey = std::tuple<int, int, std::int64_t, std::int64_t, std::string>;

std::int64_t Field(const std::string& payload, int fromEnd) {
    const auto n = static_cast<int>(std::count(payload.begin(), payload.end(), ';'));
    return std::stoll(GetField(payload, n - fromEnd));
}

TRelayKey KeyOf(const TClientMsg& m) {
    return {m.EcrNo, m.OpCode, Field(m.Payload, 0), Field(m.Payload, 1), m.Payload};
}

std::vector<TJournalRecord> ReadJournal(const std::string& dir) {
    return ReadJournalFile(JournalFileName(dir, "pellix"));
}

TEST(JournalServer, EveryRelayAClientReceivedIsJournaledAcrossKills) {
    const unsigned seed = Seed();
    SCOPED_TRACE("PELLIX_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto t0 = Clock::now();

    TEcrRigConfig config;
    config.Ecrs = {{7, "111"}, {8, "222"}, {9, "333"}};
    config.NextDocNo = 100;
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();

    std::map<std::uint64_t, TJournalRecord> seen; // every record read so far, by seq
    int received = 0, found = 0, repeats = 0;
    for (int kill = 0; kill < Kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        if (kill > 0) {
            ASSERT_TRUE(rig.StartServer()) << rig.Failure();
        }
        // Messages queued before the last kill may reach the client while
        // it still takes its sets: they count as received.
        std::vector<client::TReceivedMsg> early;
        auto c = rig.ConnectHolding({{1, 7}, {1, 8}, {1, 9}}, &early);
        ASSERT_TRUE(c) << rig.Failure();
        // Traffic of all three: lines, a document's end, a question (which
        // waits for a reply that does not come); what is still queued at the
        // kill goes out after the next start.
        std::string traffic;
        for (const char* e : {"7", "8", "9"}) {
            for (int n = 0; n < 3; ++n)
                traffic += std::string("online ") + e + " 0 L" + std::to_string(kill) + "-" + std::to_string(n) + ";\n";
            traffic += std::string("online ") + e + " 3 4;R;\n";
            traffic += std::string("online ") + e + " 1 Q" + std::to_string(kill) + ";\n";
        }
        traffic.pop_back();
        ASSERT_TRUE(rig.Sim(traffic));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
        ASSERT_EQ(rig.StopServer(SIGKILL), 128 + SIGKILL);

        // What the client received before the kill (its connection ends).
        std::vector<TRelayKey> got;
        for (const auto& m : early)
            if (IsRelay(m))
                got.push_back(KeyOf(m));
        while (const auto m = NextMsg(*c, 1s))
            if (IsRelay(*m))
                got.push_back(KeyOf(*m));
        c.reset();

        // The journal as the killed server left it.
        std::map<TRelayKey, int> journaled;
        std::uint64_t last = 0;
        for (const TJournalRecord& r : ReadJournal(rig.DataDir())) {
            EXPECT_GT(r.Seq, last) << "seq does not increase";
            last = r.Seq;
            const auto [it, isNew] = seen.emplace(r.Seq, r);
            if (!isNew && !(it->second == r)) {
                ++repeats;
                ADD_FAILURE() << "seq " << r.Seq << " given twice: " << RecordJson(it->second) << " and "
                              << RecordJson(r);
            }
            if (r.Type == TJournalType::Relay && r.Ecr && r.Op && r.Doc && r.Line && r.Text)
                ++journaled[{*r.Ecr, *r.Op, *r.Doc, *r.Line, *r.Text}];
        }
        for (const TRelayKey& k : got) {
            ++received;
            if (journaled[k] > 0) {
                ++found;
            } else {
                ADD_FAILURE() << "received but not journaled: " << std::get<4>(k) << "\n" << rig.Diagnostics();
            }
        }
    }
    // Numbers of records given before a kill are never given again.
    std::uint64_t previous = 0;
    for (const auto& [seq, r] : seen) {
        EXPECT_GT(seq, previous);
        previous = seq;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::cout << "[ measured ] journal kill loop: " << Kills << " kills, " << received << " relays received, " << found
              << " found in the journal, " << repeats << " seq repeats, " << seen.size() << " records, " << seconds
              << " s\n";
    EXPECT_EQ(found, received);
    EXPECT_EQ(repeats, 0);
    EXPECT_GT(received, Kills) << "the kills fell into the traffic";
    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    EXPECT_TRUE(rig.ServerRunning());
}

struct TRun {
    int Status = -1;
    std::string Output;
};

TRun Pellix(const std::string& dir, const std::vector<std::string>& words) {
    std::vector<std::string> argv{ProgramPath("pellix"), "--data-dir", dir};
    argv.insert(argv.end(), words.begin(), words.end());
    TChildProcess p(argv);
    p.CloseInput();
    TRun run;
    run.Status = p.WaitExit(60s).value_or(-1);
    run.Output = p.Output();
    return run;
}

QJsonObject JournalStatus(const std::string& dir) {
    const TRun run = Pellix(dir, {"status", "--json"});
    EXPECT_EQ(run.Status, 0) << run.Output;
    return QJsonDocument::fromJson(QByteArray::fromStdString(run.Output)).object()["journal"].toObject();
}

// The data directory on a small tmpfs, filled up while the server runs.
TEST(JournalServer, AFullDiskIsSaidCountedAndResumed) {
    const TSmallDisk disk("pellix-e2e-journal-full", "2m");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here; the journal's failed writes are tested in journal";
    const std::string& mnt = disk.Path();
    TEcrRigConfig config;
    config.DataDir = mnt + "/data";
    auto rig = std::make_unique<TEcrRig>(config); // ends before the unmount
    ASSERT_TRUE(rig->Start()) << rig->Failure();
    auto c = rig->ConnectHolding({{1, 7}});
    ASSERT_TRUE(c) << rig->Failure();
    EXPECT_EQ(JournalStatus(rig->DataDir())["state"].toString().toStdString(), "ok");
    {
        std::ofstream fill(mnt + "/filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    // Relays keep reaching the client while the journal cannot write; big
    // ones, so that the WAL needs new pages.
    const std::string big(200, 'X');
    int relays = 0;
    QJsonObject journal;
    for (int n = 0; n < 200 && journal["state"].toString() != "failing"; ++n) {
        ASSERT_TRUE(rig->Sim("online 7 0 " + big + std::to_string(n) + ";"));
        ASSERT_TRUE(WaitMsg(
            *c, [](const TClientMsg& m) { return m.OpCode == 0x80; }, Bound))
            << rig->Diagnostics();
        ++relays;
        if (n % 10 == 9)
            journal = JournalStatus(rig->DataDir());
    }
    ASSERT_EQ(journal["state"].toString().toStdString(), "failing") << "after " << relays << " relays";
    EXPECT_GT(journal["missed"].toInteger(), 0);
    const TRun text = Pellix(rig->DataDir(), {"status"});
    EXPECT_NE(text.Output.find("journal failing: "), std::string::npos) << text.Output;
    const std::size_t at = text.Output.find("Journal:");
    std::cout << "[ measured ] " << text.Output.substr(at, text.Output.find('\n', at) - at) << "\n";
    EXPECT_TRUE(rig->WaitLog("Journal failing: ", Bound));

    std::filesystem::remove(mnt + "/filler");
    ASSERT_TRUE(rig->Sim("online 7 0 AGAIN;"));
    ASSERT_TRUE(WaitMsg(
        *c, [](const TClientMsg& m) { return m.Payload.find("AGAIN;") != std::string::npos; }, Bound))
        << rig->Diagnostics() << [&] {
               std::string all;
               for (const TJournalRecord& r : ReadJournal(rig->DataDir()))
                   all += RecordJson(r).substr(0, 150) + "\n";
               return all;
           }();
    EXPECT_EQ(JournalStatus(rig->DataDir())["state"].toString().toStdString(), "ok");
    bool counted = false, again = false;
    for (const TJournalRecord& r : ReadJournal(rig->DataDir())) {
        counted = counted || (r.Reason && r.Reason->find("events were not journaled") != std::string::npos);
        again = again || (r.Text && r.Text->find("AGAIN;") != std::string::npos);
    }
    EXPECT_TRUE(counted) << "a record says how many events were missed";
    EXPECT_TRUE(again);
    c.reset();
    rig.reset();
}

} // namespace
} // namespace pellix::test
