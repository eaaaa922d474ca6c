// The line in trouble, with the real programs: the device goes away under a
// running server and comes back at the same link, and an ECR that sends
// without end. The server's port is the simulator's link, as a
// /dev/serial/by-id name would be.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using client::TPellixClient;

constexpr auto Bound = 15s;

// Queues an online message of ecr; the simulator's event of it going out
// (acknowledged by the server) and the serial and sequence it carried.
std::optional<TSimEventLine> SendOnline(TEcrRig& rig, int ecr, const std::string& kind, const std::string& data) {
    const std::size_t mark = rig.EventMark();
    EXPECT_TRUE(rig.Sim("online " + std::to_string(ecr) + " " + kind + " " + data));
    return rig.WaitEvent(
        "online", ecr, [&](const std::string& t) { return GetField(t, 3) == kind; }, mark, Bound);
}

std::vector<std::string> LogLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The line's failed opens as `pellix status --json` of the running server
// gives them; -1 when it does not answer.
std::int64_t FailedOpens(const TEcrRig& rig) {
    TChildProcess status({ProgramPath("pellix"), "--data-dir", rig.DataDir(), "status", "--json"});
    status.CloseInput();
    if (status.WaitExit(Bound) != std::optional<int>(0))
        return -1;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(status.Output()));
    return doc["line"]["failedOpens"].toInteger(-1);
}

// Asks the server every half second until it has failed to open the line n times.
bool WaitFailedOpens(const TEcrRig& rig, std::int64_t n) {
    const auto end = std::chrono::steady_clock::now() + 4 * Bound;
    while (FailedOpens(rig) < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(500ms); // the pace of asking, not a wait for a result
    }
    return true;
}

TEST(LineRecovery, VanishedDeviceComesBackAndTheSetHolderGetsTheNextRelay) {
    TEcrRigConfig config;
    config.SimLink = true;
    config.NextDocNo = 41;
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    auto sent = SendOnline(rig, 7, "0", "A;");
    ASSERT_TRUE(sent) << rig.Diagnostics();
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 128, 7, 0, SerialSeq(sent->Text) + "A;1;41;"));

    // Unplugged: one line of the failure as always, one that the line is lost.
    const std::size_t logBefore = LogLines(rig.Log()).size();
    ASSERT_TRUE(rig.Sim("vanish"));
    ASSERT_TRUE(rig.WaitLog("Line lost on " + rig.LinePath() + ": ", Bound)) << rig.Diagnostics();
    // The outage itself: the server keeps trying the link in the meantime,
    // four failed opens take some 7.5 s (pauses of 0.5, 1, 2 and 4 s).
    ASSERT_TRUE(WaitFailedOpens(rig, 4)) << rig.Diagnostics();
    const auto down = LogLines(rig.Log());
    EXPECT_LE(down.size() - logBefore, 4u) << rig.Log();
    EXPECT_TRUE(rig.ServerRunning());

    // Plugged in again, on a new device behind the same link: polling goes
    // on by itself within the longest pause between attempts.
    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("return"));
    const auto back = rig.WaitEvent("returned", 0, {}, mark, Bound);
    ASSERT_TRUE(back) << rig.Diagnostics();
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(rig.LinePath(), ec).string(), back->Text)
        << "the link points at the new device";
    sent = SendOnline(rig, 7, "0", "B;");
    ASSERT_TRUE(sent) << rig.Diagnostics();
    const double toFirstRelay = sent->Time - back->Time;
    EXPECT_LT(toFirstRelay, 5.0 + 1.0) << rig.Diagnostics();
    // The client that held its set throughout gets the relay, and the
    // document's numbering goes on: the next line, the same document.
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 128, 7, 0, SerialSeq(sent->Text) + "B;2;41;"));
    ASSERT_TRUE(rig.WaitLog("Line back on " + rig.LinePath() + " after ", Bound)) << rig.Log();

    const auto all = LogLines(rig.Log());
    std::cout << "[ measured ] from the device's return to the first relay: " << toFirstRelay << " s\n"
              << "[ measured ] log of the unplug and replug:\n";
    for (std::size_t i = logBefore; i < all.size(); ++i)
        std::cout << "    " << all[i] << "\n";
}

TEST(LineRecovery, BabblingEcrDoesNotFreezeTheLineAndTheServerStillStops) {
    TEcrRigConfig config;
    config.Ecrs = {{7, "123"}, {8, "456"}};
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}, {3, 8}});
    ASSERT_TRUE(a) << rig.Failure();

    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("babble 8"));
    ASSERT_TRUE(rig.WaitEvent(
        "fault", 8, [](const std::string& t) { return t == "babble"; }, mark, Bound))
        << rig.Diagnostics();
    // ECR 8 talks without end; ECR 7 is still polled, again and again.
    for (const char* data : {"A;", "B;", "C;"}) {
        const auto sent = SendOnline(rig, 7, "0", data);
        ASSERT_TRUE(sent) << rig.Diagnostics();
        const auto relay = WaitMsg(
            *a, [](const TClientMsg& m) { return m.EcrNo == 7 && m.OpCode == 128; }, Bound);
        ASSERT_TRUE(relay) << rig.Diagnostics();
    }
    EXPECT_GE(rig.EventsOf("fault", 8, mark).size(), 2u) << "ECR 8 was selected again between";

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.StopServer(SIGTERM), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

} // namespace
} // namespace pellix::test
