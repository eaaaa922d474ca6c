// Load on the real `pellix --headless`: thousands of connect/close cycles and
// 500 clients at once. Afterwards the server's open descriptors and memory
// are back at (about) where they started, and it still serves.
#include "app/options_file.h"
#include "app/server_controller.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "support/e2e_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::ConnectTcp;
using test::TChildProcess;

// Query state of set 1 on ECR 7 (nobody holds it: the answer is 5 bytes).
const std::string QueryState("\x05\x01\x07\x00\x07\x00", 6);

// One request, one whole answer message back.
bool Served(int fd) {
    if (write(fd, QueryState.data(), QueryState.size()) != ssize_t(QueryState.size()))
        return false;
    unsigned char len = 0;
    if (recv(fd, &len, 1, MSG_WAITALL) != 1 || len < 5)
        return false;
    std::string body(len, '\0');
    return recv(fd, body.data(), len, MSG_WAITALL) == len;
}

int FdCount(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The server on a pseudo-terminal line, listening on a free port.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 500 client sockets of ours at once need room beside the defaults.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
            lim.rlim_cur = 2048;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        Dir = test::MakeTempDir("pellix-load");
        Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(Master, 0);
        grantpt(Master);
        unlockpt(Master);
        Port = test::FreeTcpPort();
        TServerSettings settings;
        settings.IPPort = static_cast<uint16_t>(Port);
        TOptionsFile ini(Dir + "/pellix.INI");
        ini.WriteInt("LanguageID", 1);
        // The 500 clients of these tests all come from 127.0.0.1.
        ini.WriteInt("MaxPerAddress", 500);
        StorePortName(ini, settings.ComPort, ptsname(Master));
        {
            TCodeStru store(Dir + "/pellix.STG", settings);
            ASSERT_TRUE(store.Save());
        }
        Server = std::make_unique<TChildProcess>(
            std::vector<std::string>{test::ProgramPath("pellix"), "--headless", "--data-dir", Dir});
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                const int fd = ConnectTcp(Port);
                if (fd < 0)
                    return false;
                close(fd);
                return true;
            },
            20s))
            << Server->Output();
        ASSERT_TRUE(ServesOnce());
        Pid = Server->Pid();
        // The baseline is counted while one served connection is open: the
        // server has handled the earlier probes' closes by the time it
        // answers a later connection (one event loop, closes come first).
        const int fd = ConnectTcp(Port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Served(fd));
        StartFds = FdCount(Pid) - 1;
        close(fd);
        StartRss = RssKb(Pid);
    }
    void TearDown() override {
        if (Server) {
            Server->Signal(SIGTERM);
            EXPECT_EQ(Server->WaitExit(30s), 0) << Server->Output();
        }
        close(Master);
        std::filesystem::remove_all(Dir);
    }
    bool ServesOnce() {
        const int fd = ConnectTcp(Port);
        const bool ok = fd >= 0 && Served(fd);
        if (fd >= 0)
            close(fd);
        return ok;
    }
    // The server has closed every connection it took: its descriptors are
    // back to the baseline (within a few, for the log or the line).
    void ExpectBackToStart() {
        EXPECT_TRUE(test::WaitUntil([&] { return FdCount(Pid) <= StartFds + 2; }, 20s))
            << "descriptors: " << FdCount(Pid) << ", at start " << StartFds;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Memory: the allocator may keep some of what it was given; a leak
        // per connection would show as several MB here. (AddressSanitizer
        // keeps freed memory in quarantine, so there RSS grows with every
        // allocation; leaks are its own to report when the server exits, and
        // TearDown wants a clean exit. ThreadSanitizer keeps its records of
        // every lock and timer it has seen, which grow with the connections.)
        EXPECT_LE(RssKb(Pid), StartRss + 4096) << "RSS kB at start " << StartRss;
#endif
        EXPECT_TRUE(ServesOnce());
    }

    std::string Dir;
    int Master = -1;
    int Port = 0;
    pid_t Pid = 0;
    int StartFds = 0;
    long StartRss = 0;
    std::unique_ptr<TChildProcess> Server;
};

TEST_F(LoadTest, TenThousandConnectCloseCycles) {
    int served = 0;
    for (int i = 0; i < 10000; ++i) {
        const int fd = ConnectTcp(Port);
        ASSERT_GE(fd, 0) << "cycle " << i;
        // Every tenth client asks something first; the others leave at once.
        if (i % 10 == 0)
            served += Served(fd) ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(served, 1000);
    ExpectBackToStart();
}

TEST_F(LoadTest, FiveHundredClientsAtOnce) {
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
        const int fd = ConnectTcp(Port);
        ASSERT_GE(fd, 0) << "client " << i;
        fds.push_back(fd);
    }
    int served = 0;
    for (int fd : fds)
        served += Served(fd) ? 1 : 0;
    EXPECT_EQ(served, 500);
    // The log's flush thread holds a second handle on the log while it
    // flushes, so the baseline may or may not include it: one less is fine.
    EXPECT_TRUE(test::WaitUntil([&] { return FdCount(Pid) >= StartFds - 1 + 500; }, 20s))
        << "descriptors with 500 clients: " << FdCount(Pid);
    for (int fd : fds)
        close(fd);
    ExpectBackToStart();
    // A second wave is served as fully as the first.
    fds.clear();
    served = 0;
    for (int i = 0; i < 500; ++i) {
        const int fd = ConnectTcp(Port);
        ASSERT_GE(fd, 0) << "second wave, client " << i;
        fds.push_back(fd);
    }
    for (int fd : fds)
        served += Served(fd) ? 1 : 0;
    EXPECT_EQ(served, 500);
    for (int fd : fds)
        close(fd);
    ExpectBackToStart();
}

} // namespace
} // namespace pellix
