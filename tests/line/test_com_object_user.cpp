// Stop and start of the line as an unprivileged user: the port must open
// again after it was closed (exclusive use ends with the close). Run as
// root, the test runs itself again as user and group 65534 through setpriv.
#include "line/com_object.h"
#include "line/poll_thread.h"
#include "support/e2e_process.h"
#include "support/line_pty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace pellix {
namespace {

using namespace std::chrono_literals;

const char* const ChildMark = "PELLIX_LINE_USER_CHILD";
const char* const ClosedDevice = "PELLIX_LINE_USER_CLOSED_DEVICE"; // a file only root may open

// Opens the line, runs a poll thread on it, stops it (which closes the
// line) and starts again, twice.
void StopStartTwice() {
    test::TLinePtyPeer peer;
    TSimpleComObject com;
    com.PortName = peer.SlavePath();
    com.SetSpeed(4800);
    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_THROW(com.OpenPort()) << "round " << round << " as uid " << ::geteuid();
        auto poll = std::make_unique<TPolThread>();
        poll->Com = &com;
        poll->Resume();
        // The release frame of the thread's start, then the one of the close.
        EXPECT_EQ(peer.Read(6, 5000).size(), 6u);
        poll.reset();
        EXPECT_FALSE(com.IsOpen());
        EXPECT_EQ(peer.Read(6, 5000).size(), 6u);
    }
}

TEST(ComObjectUser, StopAndStartReopenThePortAsAnUnprivilegedUser) {
    if (std::getenv(ChildMark) || ::geteuid() != 0) {
        ASSERT_NE(::geteuid(), 0u) << "the child must not run as root";
        StopStartTwice();
        if (const char* closed = std::getenv(ClosedDevice)) {
            // Without the right to the device, the message says so and who may.
            TSimpleComObject com;
            com.PortName = closed;
            try {
                com.OpenPort();
                ADD_FAILURE() << "opened " << closed;
            } catch (const ECommError& e) {
                EXPECT_EQ(std::string(e.what()), "Unable to open port " + std::string(closed) + "! " + closed +
                                                     ": Permission denied; the user needs to be in the "
                                                     "device's group (root)");
            }
        }
        return;
    }
    std::string setpriv;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        if (std::filesystem::exists(std::string(dir) + "/setpriv"))
            setpriv = std::string(dir) + "/setpriv";
    if (setpriv.empty())
        GTEST_SKIP() << "setpriv is not installed (util-linux): cannot run as another user";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string closed = test::MakeTempDir("pellix-line-user") + "/ttyClosed";
    { std::ofstream(closed.c_str()); }
    std::filesystem::permissions(std::filesystem::path(closed).parent_path(), std::filesystem::perms::owner_all |
                                                                                  std::filesystem::perms::group_exec |
                                                                                  std::filesystem::perms::others_exec);
    std::filesystem::permissions(closed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    test::TChildProcess child({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", self,
                               "--gtest_filter=ComObjectUser.StopAndStartReopenThePortAsAnUnprivilegedUser"},
                              {std::string(ChildMark) + "=1", std::string(ClosedDevice) + "=" + closed});
    const auto code = child.WaitExit(60s);
    ASSERT_TRUE(code) << child.Output();
    EXPECT_EQ(*code, 0) << child.Output();
    EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(closed).parent_path(), ec);
}

} // namespace
} // namespace pellix
