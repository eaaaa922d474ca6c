// Seeing the line without a desktop, with the real programs: `pellix status`
// of a running server (and of none), its line counters after faults the
// simulator injected, `pellix trace` against the simulator's own trace (and
// on a full disk), and `pellix scan` of a simulated line.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"
#include "support/small_disk.h"
#include "support/trace_frames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto Bound = 15s;

struct TRun {
    int Status = -1;
    std::string Output;
    double Seconds = 0;
};

// `pellix --data-dir DIR WORDS...` to its end.
TRun Pellix(const std::string& dir, const std::vector<std::string>& words, std::chrono::seconds bound = 60s) {
    std::vector<std::string> argv{ProgramPath("pellix"), "--data-dir", dir};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto t0 = Clock::now();
    TChildProcess p(argv);
    p.CloseInput();
    TRun run;
    run.Status = p.WaitExit(bound).value_or(-1);
    run.Seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.Output = p.Output();
    return run;
}

QJsonObject StatusJson(TEcrRig& rig, double* seconds = nullptr) {
    const TRun run = Pellix(rig.DataDir(), {"status", "--json"});
    EXPECT_EQ(run.Status, 0) << run.Output;
    if (seconds)
        *seconds = run.Seconds;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.Output), &error);
    EXPECT_TRUE(doc.isObject()) << error.errorString().toStdString() << "\n" << run.Output;
    return doc.object();
}

QJsonObject EcrOf(const QJsonObject& status, int n) {
    for (const QJsonValue& v : status["ecrs"].toArray())
        if (v.toObject()["logNo"].toInt() == n)
            return v.toObject();
    return {};
}

TEST(LineStatus, WithoutAServerStatusAndTraceSayNoServer) {
    const std::string dir = MakeTempDir("pellix-e2e-status");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"status"}, {"status", "--json"}, {"trace", "on"}, {"trace", "off"}}) {
        const TRun run = Pellix(dir, words);
        EXPECT_EQ(run.Status, 5) << words[0] << ": " << run.Output;
        EXPECT_NE(run.Output.find("no Pellix runs on " + dir), std::string::npos) << run.Output;
    }
    for (const auto& [words, complaint] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"status", "--bogus"}, "unexpected \"--bogus\""},
             {{"trace"}, "say on or off"},
             {{"trace", "on", "100"}, "\"100\" is no ECR number"},
             {{"trace", "off", "7"}, "off takes no ECR numbers"},
             {{"scan", "--speeds", "1000"}, "no list of line speeds"},
             {{"scan", "--ecrs", "0-3"}, "no range of ECR numbers"}}) {
        const TRun run = Pellix(dir, words);
        EXPECT_EQ(run.Status, 2) << run.Output;
        EXPECT_NE(run.Output.find(complaint), std::string::npos) << run.Output;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "asking creates no file";
    std::filesystem::remove_all(dir);
}

TEST(LineStatus, StatusOfARunningServerWithCountersOfInjectedFaults) {
    TEcrRigConfig config;
    config.Ecrs = {{7, "1111"}, {12, "2222"}, {40, "3333"}};
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}, {3, 12}});
    ASSERT_TRUE(a) << rig.Failure();
    auto b = rig.ConnectHolding({{5, 40}});
    ASSERT_TRUE(b) << rig.Failure();

    // ECR 12 fails: three bad blocks and two selects left unanswered.
    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("fault 12 badcrc 3"));
    ASSERT_EQ(rig.WaitEventCount("nak-received", 12, "", mark, 3, Bound), 3u) << rig.Diagnostics();
    ASSERT_TRUE(rig.Sim("fault 12 silence 2"));
    ASSERT_EQ(rig.WaitEventCount("fault", 12, "silence", mark, 2, Bound), 2u) << rig.Diagnostics();
    // The server counts the second silence when its window has passed.
    QJsonObject s;
    double seconds = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            s = StatusJson(rig, &seconds);
            return EcrOf(s, 12)["counters"].toObject()["noAnswer"].toInt() >= 2;
        },
        Bound))
        << QJsonDocument(s).toJson().toStdString();
    EXPECT_TRUE(s["running"].toBool());
    EXPECT_EQ(s["port"].toString().toStdString(), rig.LinePath());
    EXPECT_EQ(s["speed"].toInt(), 4800);
    EXPECT_EQ(s["tcpPort"].toInt(), rig.TcpPort());
    EXPECT_EQ(s["codeTable"].toInt(), 1);
    EXPECT_EQ(s["clients"].toInt(), 2);
    EXPECT_EQ(s["heldSets"].toInt(), 4) << "set 3 brings its watching set 13";
    EXPECT_EQ(s["trace"].toString(), "off");
    const QJsonObject line = s["line"].toObject();
    EXPECT_EQ(line["state"].toString(), "up");
    EXPECT_EQ(line["failedOpens"].toInt(), 0);
    EXPECT_TRUE(line["polling"].toBool());
    ASSERT_EQ(s["ecrs"].toArray().size(), 3);

    const QJsonObject e7 = EcrOf(s, 7), e12 = EcrOf(s, 12), e40 = EcrOf(s, 40);
    EXPECT_EQ(e7["serial"].toInt(), 1111);
    EXPECT_EQ(e7["sets"].toString().toStdString(), "1:1;");
    EXPECT_EQ(e40["sets"].toString().toStdString(), "5:2;");
    EXPECT_EQ(e12["mode"].toString(), "InLine");
    const QJsonObject c12 = e12["counters"].toObject(), c7 = e7["counters"].toObject();
    // What the simulator recorded of ECR 12 up to now.
    EXPECT_EQ(c12["badCrcs"].toInt(), static_cast<int>(rig.EventsOf("nak-received", 12).size()));
    EXPECT_EQ(c12["badCrcs"].toInt(), 3);
    const auto faults = rig.EventsOf("fault", 12);
    EXPECT_EQ(c12["noAnswer"].toInt(),
              std::count_if(faults.begin(), faults.end(), [](const TSimEventLine& e) { return e.Text == "silence"; }));
    EXPECT_EQ(c12["noAnswer"].toInt(), 2);
    EXPECT_GE(c12["good"].toInt(), 1);
    EXPECT_EQ(c7["badCrcs"].toInt(), 0);
    EXPECT_EQ(c7["noAnswer"].toInt(), 0);
    EXPECT_GE(c7["polls"].toInt(), 2);
    for (const QJsonObject& c : {c7, c12}) {
        const auto settled = c["good"].toInt() + c["noAnswer"].toInt();
        EXPECT_TRUE(c["polls"].toInt() == settled || c["polls"].toInt() == settled + 1)
            << "every poll is answered or not, but the one in progress";
        EXPECT_NE(c["lastGoodMs"].toInteger(), 0);
    }
    EXPECT_LT(seconds, 2.0) << "status answers at once (the program's start included)";

    // The text form shows the same.
    const TRun text = Pellix(rig.DataDir(), {"status"});
    EXPECT_EQ(text.Status, 0) << text.Output;
    for (const std::string& part :
         {"Port:        " + rig.LinePath() + "  Speed: 4800  TCP port: " + std::to_string(rig.TcpPort()),
          std::string("Line:        up since "), std::string("Clients:     2 connected, 4 sets held"),
          std::string("Refused:     0 not allowed (allowed: any), 0 over 64 per address"),
          std::string("Served ECRs: 3"), std::string("  12  002222  InLine")})
        EXPECT_NE(text.Output.find(part), std::string::npos) << part << "\n" << text.Output;
    std::cout << "[ measured ] pellix status (program start to end): " << seconds * 1000 << " ms\n"
              << "[ measured ] pellix status:\n"
              << text.Output;
}

TEST(LineStatus, TraceOnAndOffHoldsTheFramesOfTheSimulatorsTrace) {
    TEcrRigConfig config;
    config.Ecrs = {{7, "1111"}, {12, "2222"}};
    config.SimTrace = true;
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}, {3, 12}});
    ASSERT_TRUE(a) << rig.Failure();
    const std::string traceFile = rig.DataDir() + "/pellix-trace.log";
    EXPECT_FALSE(std::filesystem::exists(traceFile)) << "off by default";

    TRun on = Pellix(rig.DataDir(), {"trace", "on"});
    ASSERT_EQ(on.Status, 0) << on.Output;
    EXPECT_NE(on.Output.find("trace on, all ECRs, to " + traceFile), std::string::npos) << on.Output;
    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("fault 12 badcrc 1"));
    ASSERT_TRUE(rig.WaitEvent("nak-received", 12, {}, mark, Bound)) << rig.Diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return FramesOf(ReadFile(traceFile)).size() >= 60; }, Bound)) << ReadFile(traceFile);
    TRun off = Pellix(rig.DataDir(), {"trace", "off"});
    ASSERT_EQ(off.Status, 0) << off.Output;
    EXPECT_NE(off.Output.find("trace off"), std::string::npos) << off.Output;

    const std::string traced = ReadFile(traceFile);
    std::vector<std::string> ours = FramesOf(traced);
    ASSERT_GE(ours.size(), 12u) << traced;
    // The window's edges may cut a frame: the frames within it are the
    // simulator's, one for one and in order.
    ours = std::vector<std::string>(ours.begin() + 2, ours.end() - 2);
    ASSERT_TRUE(WaitUntil([&] { return FramesOf(ReadFile(rig.SimTraceFile())).size() > ours.size(); }, Bound));
    const std::vector<std::string> sims = FramesOf(ReadFile(rig.SimTraceFile()));
    EXPECT_NE(std::search(sims.begin(), sims.end(), ours.begin(), ours.end()), sims.end())
        << "server:\n"
        << traced << "simulator:\n"
        << ReadFile(rig.SimTraceFile());
    EXPECT_NE(traced.find("   block 12 \"2222;\"\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find(" PC>  FF 15   NAK\n"), std::string::npos) << "the bad block's NAK\n" << traced;
    std::cout << "[ measured ] trace lines:\n" << traced.substr(0, traced.find('\n', 900)) << "\n";

    // Off: the file stays as it is. An online message of ECR 7 relayed to
    // the client after the off has had its frames handed to the trace before
    // the relay left, and the server's stop writes whatever the trace still
    // held: the file after the stop is the file at the off.
    const std::size_t offMark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("online 7 0 OFF;"));
    ASSERT_TRUE(rig.WaitEvent("online", 7, {}, offMark, Bound)) << rig.Diagnostics();
    const auto relay = NextMsg(*a, Bound);
    ASSERT_TRUE(relay) << rig.Diagnostics();
    EXPECT_EQ(relay->OpCode, 128);
    ASSERT_EQ(rig.StopServer(), std::optional<int>(0));
    EXPECT_EQ(ReadFile(traceFile), traced);

    // After a restart the trace is off, also when it was on at the stop.
    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    ASSERT_EQ(Pellix(rig.DataDir(), {"trace", "on", "7"}).Status, 0);
    ASSERT_EQ(rig.StopServer(), std::optional<int>(0));
    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    EXPECT_EQ(StatusJson(rig)["trace"].toString(), "off");
}

// A simulator that answers only at its own speed, as a real line does.
std::unique_ptr<TChildProcess> SpeedSim(const std::vector<std::string>& ecrs, int baud, std::string& device) {
    std::vector<std::string> argv{ProgramPath("pellix-ecrsim"), "--baud", std::to_string(baud), "--match-speed"};
    for (const std::string& e : ecrs) {
        argv.push_back("--ecr");
        argv.push_back(e);
    }
    auto sim = std::make_unique<TChildProcess>(argv);
    const auto first = sim->WaitForLine([](const std::string&) { return true; }, Bound);
    device = first.value_or("");
    return sim;
}

// "  ECR  Speed  Serial No" rows of a scan's output.
std::vector<std::string> FoundRows(const std::string& output) {
    std::vector<std::string> rows;
    std::istringstream in(output);
    bool table = false;
    for (std::string line; std::getline(in, line);) {
        if (table)
            rows.push_back(line);
        table = table || line == "  ECR  Speed  Serial No";
    }
    return rows;
}

// The trace's disk is full (the data directory on a small tmpfs, filled up
// after the server started): the frames that the file does not take are
// counted, and status says how many.
TEST(LineStatus, TraceOnAFullDiskCountsItsDroppedFramesInStatus) {
    const test::TSmallDisk disk("pellix-e2e-trace-full", "1m");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here; the trace's failed writes are tested in line on /dev/full";
    const std::string& mnt = disk.Path();
    TEcrRigConfig config;
    config.DataDir = mnt + "/data";
    auto rig = std::make_unique<TEcrRig>(config); // ends before the unmount
    ASSERT_TRUE(rig->Start()) << rig->Failure();
    auto a = rig->ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig->Failure();
    {
        std::ofstream fill(mnt + "/filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    TRun on = Pellix(rig->DataDir(), {"trace", "on"});
    ASSERT_EQ(on.Status, 0) << on.Output;
    // The line is polled all the while: frames keep coming and none fits.
    std::string state;
    ASSERT_TRUE(WaitUntil(
        [&] {
            state = StatusJson(*rig)["trace"].toString().toStdString();
            return state.find(", 0 frames dropped") == std::string::npos;
        },
        Bound))
        << state;
    EXPECT_NE(state.find(" frames dropped"), std::string::npos) << state;
    const TRun text = Pellix(rig->DataDir(), {"status"});
    EXPECT_EQ(text.Output.find(", 0 frames dropped"), std::string::npos) << text.Output;
    const std::size_t trace = text.Output.find("Trace:");
    std::cout << "[ measured ] " << text.Output.substr(trace, text.Output.find('\n', trace) - trace) << "\n";
    std::filesystem::remove(mnt + "/filler");
    ASSERT_EQ(Pellix(rig->DataDir(), {"trace", "off"}).Status, 0);
    a.reset();
    rig.reset();
}

TEST(LineStatus, ScanFindsTheEcrsAtTheirSpeedAndNothingElseAlsoWithNoise) {
    std::string device;
    auto sim = SpeedSim({"7:1111", "12:2222", "40:3333"}, 9600, device);
    ASSERT_EQ(device.rfind("/dev/", 0), 0u) << sim->Output();
    const std::string dir = MakeTempDir("pellix-e2e-scan");
    const std::vector<std::string> expected{"    7   9600  001111", "   12   9600  002222", "   40   9600  003333"};

    TRun clean = Pellix(dir, {"scan", "--port", device, "--speeds", "4800,9600,19200", "--ecrs", "1-13,40"});
    EXPECT_EQ(clean.Status, 0) << clean.Output;
    EXPECT_EQ(FoundRows(clean.Output), expected) << clean.Output;
    EXPECT_EQ(clean.Output.find('\r'), std::string::npos) << "no progress bar when not on a terminal";

    // Noise: bytes before the blocks, blocks with a bad CRC, a second LF.
    for (const char* fault : {"fault 7 junk always", "fault 12 lf2 always", "fault 40 badcrc every 2"})
        ASSERT_TRUE(sim->WriteLine(fault));
    TRun noisy = Pellix(dir, {"scan", "--port", device, "--speeds", "4800,9600", "--ecrs", "6-8,11-13,39-41"});
    EXPECT_EQ(noisy.Status, 0) << noisy.Output;
    EXPECT_EQ(FoundRows(noisy.Output), expected) << noisy.Output;

    // An ECR that only babbles is never taken for one.
    ASSERT_TRUE(sim->WriteLine("fault 7 clear"));
    ASSERT_TRUE(sim->WriteLine("babble 7"));
    TRun babble = Pellix(dir, {"scan", "--port", device, "--speeds", "9600", "--ecrs", "7"});
    EXPECT_EQ(babble.Status, 0) << babble.Output;
    EXPECT_TRUE(FoundRows(babble.Output).empty()) << babble.Output;
    ASSERT_TRUE(sim->WriteLine("babble 7 off"));

    // --apply keeps the port and speed of what was found.
    TRun apply = Pellix(dir, {"scan", "--port", device, "--speeds", "2400,9600", "--ecrs", "40", "--apply"});
    EXPECT_EQ(apply.Status, 0) << apply.Output;
    EXPECT_NE(apply.Output.find("Settings: port " + device + ", speed 9600."), std::string::npos) << apply.Output;
    const TRun show = Pellix(dir, {"config", "show"});
    EXPECT_NE(show.Output.find(device), std::string::npos) << show.Output;
    EXPECT_NE(show.Output.find("9600"), std::string::npos) << show.Output;
    std::filesystem::remove_all(dir);
}

TEST(LineStatus, ScanIsRefusedWhileTheServerRunsOnThePort) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    const TRun run = Pellix(rig.DataDir(), {"scan", "--ecrs", "7"});
    EXPECT_EQ(run.Status, 3) << run.Output;
    EXPECT_NE(run.Output.find("a Pellix runs on " + rig.LinePath()), std::string::npos) << run.Output;
    EXPECT_TRUE(rig.ServerRunning());
}

} // namespace
} // namespace pellix::test
