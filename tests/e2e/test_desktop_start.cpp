// The desktop's start as an operator meets it (on the offscreen platform, so
// without anybody at the screen): a serial device that is missing is waited
// for and said on standard error and in the log, as headless says its
// failures; a second start on the same data directory says "already running";
// client connects and disconnects are logged, at most one line a minute per
// address.
#include "app/server_controller.h"
#include "support/e2e_process.h"
#include "support/e2e_server_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::ServerDir;
using test::TChildProcess;

constexpr auto Bound = 20s;

std::unique_ptr<TChildProcess> StartDesktop(const ServerDir& d) {
    return std::make_unique<TChildProcess>(std::vector<std::string>{test::ProgramPath("pellix"), "--data-dir", d.Dir},
                                           std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
}

// A new connection that took set 1 of ECR 1 (answered: the server has
// handled every connection that came before it); -1 when that failed.
int TakeSetOne(int port) {
    const int fd = test::ConnectTcp(port);
    if (fd < 0)
        return -1;
    const unsigned char take[] = {5, 1, 1, 0, 1, 0};
    unsigned char answer[6] = {};
    const bool ok = send(fd, take, sizeof take, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof take) &&
                    recv(fd, answer, sizeof answer, MSG_WAITALL) == static_cast<ssize_t>(sizeof answer) &&
                    answer[0] == 5 && answer[2] == 1 && answer[5] == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(DesktopStart, MissingPortIsWaitedForAndASecondStartSaysAlreadyRunning) {
    ServerDir d;
    const std::string link = d.Dir + "/line";
    d.WriteSettings("", d.Port, link);
    auto server = StartDesktop(d);
    ASSERT_TRUE(d.WaitLog(ApplicationTitle() + " started on " + link, Bound)) << server->Output() << d.Log();
    const std::string said = "Serial port " + link + " is not there (";
    const auto line = server->WaitForLineContaining(said, Bound);
    ASSERT_TRUE(line.has_value()) << server->Output();
    for (const char* advice :
         {"opens the port as soon as the device appears", "plug in the cable or adapter", "pellix config port NAME"})
        EXPECT_NE(line->find(advice), std::string::npos) << advice << " in: " << *line;
    EXPECT_EQ(d.CountInLog(said), 1u) << d.Log();
    EXPECT_TRUE(server->Running()) << "the desktop waits, it does not give up";

    // The device appears: the line comes up by itself once it is used (an
    // ECR is polled while a client holds one of its sets).
    std::filesystem::create_symlink(d.Slave, link);
    const int holder = TakeSetOne(d.Port);
    ASSERT_GE(holder, 0);
    EXPECT_TRUE(d.WaitLog("Line back on " + link + " after ", Bound)) << d.Log();
    close(holder);

    // A second desktop on the same data directory ends, and says why.
    auto second = StartDesktop(d);
    EXPECT_EQ(second->WaitExit(Bound), 3);
    EXPECT_NE(second->Output().find("already running: another Pellix runs on " + d.Dir), std::string::npos)
        << second->Output();
    EXPECT_NE(second->Output().find("pellix --data-dir " + d.Dir + " -Q:\" first"), std::string::npos)
        << "no password is set: -Q: alone stops it\n"
        << second->Output();

    // Clients that come and go: the first connect and disconnect of the
    // address are logged, the ones after within the minute only counted.
    for (int i = 0; i < 3; ++i) {
        const int fd = test::ConnectTcp(d.Port);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const int last = TakeSetOne(d.Port);
    ASSERT_GE(last, 0);
    close(last);
    EXPECT_EQ(d.CountInLog("Client connected from 127.0.0.1"), 1u) << d.Log();
    EXPECT_EQ(d.CountInLog("Client disconnected from 127.0.0.1"), 1u) << d.Log();

    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(Bound), 0) << server->Output();
}

// A start that fails for another reason (the TCP port is taken) is logged and
// printed with the same advice as headless gives, and the desktop stays up
// to be started again from its menu.
TEST(DesktopStart, FailedFirstStartIsLoggedAndPrintedWithAdvice) {
    ServerDir d;
    ServerDir holder;
    holder.WriteSettings("", d.Port, holder.Slave); // takes d's TCP port
    auto first = holder.Start();
    ASSERT_TRUE(holder.WaitLog(ApplicationTitle() + " started on", Bound)) << first->Output();

    auto server = StartDesktop(d);
    const auto line = server->WaitForLineContaining("Unable to listen on", Bound);
    ASSERT_TRUE(line.has_value()) << server->Output();
    EXPECT_NE(line->find("stop the program that uses the port, or choose another with \"pellix config ip-port N\""),
              std::string::npos)
        << *line;
    EXPECT_TRUE(d.WaitLog("Unable to listen on", Bound)) << d.Log();
    EXPECT_NE(d.Log().find("pellix config ip-port N"), std::string::npos) << d.Log();
    EXPECT_TRUE(server->Running());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(Bound), 0) << server->Output();
    first->Signal(SIGTERM);
    EXPECT_EQ(first->WaitExit(Bound), 0) << first->Output();
}

} // namespace
} // namespace pellix
