// The real `pellix --headless` as a process: start, serve a client on a
// pseudo-terminal line, stop by signal or by stop request, single instance.
#include "app/options_file.h"
#include "app/server_controller.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "support/e2e_process.h"
#include "support/e2e_server_dir.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::ConnectTcp;
using test::ServerDir;
using test::TChildProcess;

std::string Exchange(int fd, const std::string& request, std::size_t answerLen) {
    if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
        return "";
    std::string in;
    char buf[256];
    while (in.size() < answerLen) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, std::size_t(n));
    }
    return in;
}

// Scheduling policy of each thread of pid (field 41 of its stat line).
std::vector<std::pair<pid_t, int>> ThreadPolicies(pid_t pid) {
    std::vector<std::pair<pid_t, int>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = test::ReadFile(e.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 41 && in >> field; ++i)
            if (i == 41)
                out.emplace_back(std::stoi(e.path().filename().string()), std::stoi(field));
    }
    return out;
}

const std::regex LogLine(R"(^[ 1-3]\d\.\d\d\.\d{4} \d\d:\d\d:\d\d pellix: .*$)");

TEST(ServerProgram, ServesAClientPollsTheLineAndClosesOnSigterm) {
    ServerDir d;
    auto server = d.Start();
    ASSERT_TRUE(d.WaitLog(ApplicationTitle() + " started on " + d.Slave + ".")) << server->Output();

    const int fd = ConnectTcp(d.Port);
    ASSERT_GE(fd, 0);
    // Take set 1 of ECR 7 with the empty password: answer result 0.
    EXPECT_EQ(Exchange(fd, std::string("\x05\x01\x01\x00\x07\x00", 6), 6), std::string("\x05\x01\x01\x00\x07\x00", 6));
    // ECR 7 is now selected on the line.
    const std::string select7("\xFF\xFF\x11\x11\x30\x37", 6);
    EXPECT_TRUE(test::WaitUntil([&] { return d.LineBytes().find(select7) != std::string::npos; }, 10s));

    // Real-time scheduling (where permitted) for the line's threads only: the
    // main thread, which serves the clients, keeps normal priority.
    const auto policies = ThreadPolicies(server->Pid());
    ASSERT_FALSE(policies.empty());
    bool lineRaised = false;
    for (const auto& [tid, policy] : policies) {
        if (tid == server->Pid()) {
            EXPECT_EQ(policy, SCHED_OTHER) << "main thread";
        }
        lineRaised = lineRaised || policy == SCHED_RR;
    }
    if (!lineRaised) {
        EXPECT_NE(d.Log().find("SetPriorityClass fail"), std::string::npos) << "a refusal is logged";
    }

    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(20s), 0) << server->Output();
    close(fd);

    const std::string log = d.Log();
    EXPECT_NE(log.find(ApplicationTitle() + " closed by user."), std::string::npos) << log;
    std::size_t lines = 0;
    for (std::size_t pos = 0, next; (next = log.find('\n', pos)) != std::string::npos; pos = next + 1) {
        EXPECT_TRUE(std::regex_match(log.substr(pos, next - pos), LogLine)) << log.substr(pos, next - pos);
        ++lines;
    }
    EXPECT_GE(lines, 2u);
    struct stat st {};
    ASSERT_EQ(stat((d.Dir + "/pellix.STG").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1370);
}

TEST(ServerProgram, SecondStartOfTheSameFilesEndsAtOnce) {
    ServerDir d;
    auto first = d.Start();
    ASSERT_TRUE(d.WaitLog("started on")) << first->Output();
    auto second = d.Start();
    EXPECT_EQ(second->WaitExit(10s), 3);
    EXPECT_NE(second->Output().find("already running"), std::string::npos) << second->Output();
    EXPECT_TRUE(first->Running());
    const int fd = ConnectTcp(d.Port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, std::string("\x05\x01\x07\x00\x07\x00", 6), 6), std::string("\x05\x01\x07\x00\x07\x04", 6));
    close(fd);
}

TEST(ServerProgram, StopRequestNeedsTheAdministratorPassword) {
    ServerDir d("secret");
    auto server = d.Start();
    ASSERT_TRUE(d.WaitLog("started on")) << server->Output();

    auto wrong = d.Start({"-Q:Secret"});
    EXPECT_EQ(wrong->WaitExit(10s), 4);
    EXPECT_NE(wrong->Output().find("not stopped (wrong password?)"), std::string::npos) << wrong->Output();
    EXPECT_TRUE(server->Running()) << "a wrong password must not stop the server";

    auto right = d.Start({"/q:secret"});
    EXPECT_EQ(right->WaitExit(30s), 0);
    EXPECT_NE(right->Output().find("stopped"), std::string::npos) << right->Output();
    // "stopped" is said once the server has ended.
    EXPECT_EQ(server->WaitExit(1s), 0);
    EXPECT_NE(d.Log().find(ApplicationTitle() + " closed by user."), std::string::npos);
}

// The settings file keeps passwords in the PC's single-byte code, as an
// existing installation wrote them: "пароль" in Windows-1251 under code table
// 1. Typed in UTF-8 (at the config prompt, after -Q:) it is its letters.
TEST(ServerProgram, PasswordInThePcsCodeIsTypedAsItsLetters) {
    const std::string typed = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"; // пароль
    ServerDir d("\xEF\xE0\xF0\xEE\xEB\xFC");
    for (const auto& [answer, code] :
         {std::pair<std::string, int>{typed.substr(0, 10), 1}, {"\xEF\xE0\xF0\xEE\xEB\xFC", 1}, {typed, 0}}) {
        TChildProcess cfg(
            {test::ProgramPath("pellix"), "--data-dir", d.Dir, "config", "ip-port", std::to_string(d.Port)});
        cfg.WriteLine(answer);
        cfg.CloseInput();
        EXPECT_EQ(cfg.WaitExit(20s), code) << cfg.Output();
    }

    auto server = d.Start();
    ASSERT_TRUE(d.WaitLog("started on")) << server->Output();
    auto wrong = d.Start({"-Q:" + typed.substr(0, 10)});
    EXPECT_EQ(wrong->WaitExit(10s), 4) << wrong->Output();
    EXPECT_TRUE(server->Running());
    auto right = d.Start({"-Q:" + typed});
    EXPECT_EQ(right->WaitExit(30s), 0) << right->Output();
    EXPECT_EQ(server->WaitExit(10s), 0);
}

TEST(ServerProgram, CopiesInDifferentFoldersRunSideBySide) {
    ServerDir a, b;
    auto sa = a.Start();
    auto sb = b.Start();
    ASSERT_TRUE(a.WaitLog("started on")) << sa->Output();
    ASSERT_TRUE(b.WaitLog("started on")) << sb->Output();
    // A stop request reaches only the instance of its own folder.
    auto stopA = a.Start({"-Q"});
    EXPECT_EQ(stopA->WaitExit(30s), 0);
    EXPECT_EQ(sa->WaitExit(1s), 0);
    EXPECT_TRUE(sb->Running());
}

// The data directory is made when missing, for the settings command too.
TEST(ServerProgram, ConfigCreatesAMissingDataDirectory) {
    const std::string base = test::MakeTempDir("pellix-e2e-config");
    const std::string dir = base + "/new/data";
    TChildProcess set({test::ProgramPath("pellix"), "--data-dir", dir, "config", "ip-port", "5123"});
    set.CloseInput();
    EXPECT_EQ(set.WaitExit(20s), 0) << set.Output();
    EXPECT_TRUE(std::filesystem::exists(dir + "/pellix.STG"));
    TChildProcess show({test::ProgramPath("pellix"), "--data-dir", dir, "config", "show"});
    show.CloseInput();
    EXPECT_EQ(show.WaitExit(20s), 0);
    EXPECT_NE(show.Output().find("5123"), std::string::npos) << show.Output();
    // A path that cannot be a directory is refused plainly.
    TChildProcess bad({test::ProgramPath("pellix"), "--data-dir", dir + "/pellix.STG/x", "config", "ip-port", "1"});
    bad.CloseInput();
    EXPECT_EQ(bad.WaitExit(20s), 1);
    EXPECT_NE(bad.Output().find("cannot use data directory"), std::string::npos) << bad.Output();
    std::filesystem::remove_all(base);
}

TEST(ServerProgram, HelpAndVersion) {
    TChildProcess help({test::ProgramPath("pellix"), "--help"});
    EXPECT_EQ(help.WaitExit(10s), 0);
    EXPECT_NE(help.Output().find("--headless"), std::string::npos);
    TChildProcess version({test::ProgramPath("pellix"), "--version"});
    EXPECT_EQ(version.WaitExit(10s), 0);
    EXPECT_NE(version.Output().find(ApplicationTitle()), std::string::npos);
}

} // namespace
} // namespace pellix
