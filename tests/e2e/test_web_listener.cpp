// The web listener of the real server on the simulated line: status,
// journal and metrics as a monitoring system reads them, and an event stream
// that resumes after a disconnect and a server restart with exactly the
// records it missed.
#include "support/e2e_ecr_rig.h"
#include "support/e2e_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace pellix;
using namespace pellix::test;
using namespace std::chrono_literals;

namespace {

// Sends a request and reads until stop is in what came (or the end, or the
// socket's 10 s time-out).
std::string Http(int port, const std::string& request, const std::string& stop = {}) {
    const int fd = ConnectTcp(port);
    if (fd < 0)
        return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
        if (!stop.empty() && got.find(stop) != std::string::npos)
            break;
    }
    ::close(fd);
    return got;
}

std::string Get(int port, const std::string& target, const std::string& headers = {}) {
    return Http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

std::string Body(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::vector<std::uint64_t> Seqs(const std::string& text, const std::string& pattern) {
    std::vector<std::uint64_t> seqs;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        seqs.push_back(std::stoull((*it)[1].str()));
    return seqs;
}

TEcrRigConfig WebConfig() {
    TEcrRigConfig c;
    c.Ecrs = {{7, "765432"}, {1, "123456"}};
    c.WebPort = FreeTcpPort();
    return c;
}

} // namespace

TEST(WebListener, StatusJournalAndMetricsOfTheRunningServer) {
    TEcrRig rig(WebConfig());
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto client = rig.ConnectHolding({{1, 7}, {3, 1}}); // both ECRs served
    ASSERT_TRUE(client) << rig.Failure();
    ASSERT_TRUE(rig.Sim("online 7 0 R0;"));
    ASSERT_TRUE(WaitMsg(
        *client, [](const TClientMsg& m) { return m.OpCode == 128; }, 10s));

    const std::string status = Body(Get(rig.WebPort(), "/api/status"));
    EXPECT_NE(status.find("\"serial\":765432"), std::string::npos) << status;
    EXPECT_NE(status.find("\"serial\":123456"), std::string::npos) << status;
    EXPECT_NE(status.find("\"web\":\"listening on http://127.0.0.1:" + std::to_string(rig.WebPort()) + "/\""),
              std::string::npos)
        << status;

    const std::string journal = Body(Get(rig.WebPort(), "/api/journal?type=relay&ecr=7"));
    EXPECT_NE(journal.find("\"type\":\"relay\",\"ecr\":7,\"serial\":765432"), std::string::npos) << journal;

    const std::string metrics = Body(Get(rig.WebPort(), "/metrics"));
    EXPECT_NE(metrics.find("pellix_ecr_polls_total{ecr=\"7\"} "), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("pellix_relays_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("pellix_clients_connected 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("pellix_line_up 1\n"), std::string::npos) << metrics;
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps.sh installs it): "
                        "the metrics were not checked by it";
    }
    const std::string file = rig.DataDir() + "/metrics.txt";
    std::ofstream(file) << metrics;
    const std::string command = "promtool check metrics < " + file + " > " + file + ".out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(file + ".out");
}

TEST(WebListener, EventsResumeAfterDisconnectAndRestartWithExactlyTheMissedRecords) {
    TEcrRig rig(WebConfig());
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    std::uint64_t seen = 0;
    {
        auto client = rig.ConnectHolding({{1, 7}});
        ASSERT_TRUE(client) << rig.Failure();
        const int fd = ConnectTcp(rig.WebPort());
        ASSERT_GE(fd, 0);
        const std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[4096];
        while (got.find(": pellix events") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_TRUE(rig.Sim("online 7 0 R0;"));
        while (got.find("event: relay") == std::string::npos ||
               got.find("\n\n", got.find("event: relay")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto ids = Seqs(got, "\nid: ([0-9]+)\n");
        ASSERT_FALSE(ids.empty()) << got;
        seen = ids.back();
        // Two relays while the stream is away, a restart, one more after it.
        ASSERT_TRUE(rig.Sim("online 7 0 R1;"));
        ASSERT_TRUE(WaitMsg(
            *client, [](const TClientMsg& m) { return m.Payload.find(";R1;") != std::string::npos; }, 10s));
        ASSERT_TRUE(rig.Sim("online 7 0 R2;"));
        ASSERT_TRUE(WaitMsg(
            *client, [](const TClientMsg& m) { return m.Payload.find(";R2;") != std::string::npos; }, 10s));
    }
    ASSERT_EQ(rig.StopServer(), 0);
    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    auto client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();
    ASSERT_TRUE(rig.Sim("online 7 0 R3;"));
    ASSERT_TRUE(WaitMsg(
        *client, [](const TClientMsg& m) { return m.Payload.find(";R3;") != std::string::npos; }, 10s));

    // What the journal holds after the seq seen is what the stream must give.
    const std::string journal = Body(Get(rig.WebPort(), "/api/journal?since=" + std::to_string(seen)));
    const auto want = Seqs(journal, "\\{\"seq\":([0-9]+),");
    ASSERT_GE(want.size(), 3U) << journal;
    const std::string stream = Http(
        rig.WebPort(), "GET /api/events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: " + std::to_string(seen) + "\r\n\r\n",
        "\nid: " + std::to_string(want.back()) + "\n");
    const auto got = Seqs(stream, "\nid: ([0-9]+)\n");
    EXPECT_EQ(got, want) << stream;
    for (std::uint64_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i], got[i - 1] + 1) << "a gap or a repeat";
    const std::size_t r1 = stream.find(";R1;");
    const std::size_t r2 = stream.find(";R2;");
    const std::size_t r3 = stream.find(";R3;");
    EXPECT_TRUE(r1 != std::string::npos && r2 != std::string::npos && r3 != std::string::npos && r1 < r2 && r2 < r3)
        << stream;
    EXPECT_EQ(stream.find(";R0;"), std::string::npos) << "a record seen before came again";
}

TEST(WebListener, BadRequestsAreRefusedAndTheLineServed) {
    TEcrRig rig(WebConfig());
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();
    EXPECT_EQ(
        Http(rig.WebPort(), "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")
            .substr(0, 12),
        "HTTP/1.1 405");
    EXPECT_EQ(Get(rig.WebPort(), "/../pellix.INI").substr(0, 12), "HTTP/1.1 404");
    EXPECT_EQ(Get(rig.WebPort(), "/pellix.INI").substr(0, 12), "HTTP/1.1 404");
    const std::string big =
        Get(rig.WebPort(), "/api/status", "X-Big: " + std::string(std::size_t{200} * 1024, 'a') + "\r\n");
    EXPECT_EQ(big.find("HTTP/1.1 200"), std::string::npos);
    // The relay still reaches the client and the status is still served.
    ASSERT_TRUE(rig.Sim("online 7 0 R9;"));
    EXPECT_TRUE(WaitMsg(
        *client, [](const TClientMsg& m) { return m.Payload.find(";R9;") != std::string::npos; }, 10s));
    EXPECT_EQ(Get(rig.WebPort(), "/api/status").substr(0, 12), "HTTP/1.1 200");
}

// A web port that another program holds: said once in the log and on
// standard error, `status` says "web: not listening: REASON", and the line
// and its clients are served as before.
TEST(WebListener, ATakenWebPortIsSaidAndTheLineIsServed) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    TEcrRigConfig config = WebConfig();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(config.WebPort));
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    ASSERT_TRUE(rig.WaitLog("web: not listening: ", 20s)) << rig.Log();
    EXPECT_EQ(rig.CountInLog("web: not listening: "), 1u) << rig.Log();
    EXPECT_NE(rig.ServerOutput().find("web: not listening: "), std::string::npos) << rig.ServerOutput();
    TChildProcess status({ProgramPath("pellix"), "--data-dir", rig.DataDir(), "status"});
    status.CloseInput();
    EXPECT_EQ(status.WaitExit(60s), 0);
    EXPECT_NE(status.Output().find("web: not listening: "), std::string::npos) << status.Output();

    auto client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();
    ASSERT_TRUE(rig.Sim("online 7 0 R0;SERVED;"));
    EXPECT_TRUE(WaitMsg(
        *client, [](const TClientMsg& m) { return m.Payload.find("SERVED") != std::string::npos; }, 20s))
        << rig.Diagnostics();
    ::close(taken);
}
