// The real `pellix --headless` started the way systemd starts a Type=notify
// service: it reports READY=1 on $NOTIFY_SOCKET once clients can connect and
// STOPPING=1 when it closes, and with $INVOCATION_ID set its log lines also
// go to standard error (for the journal).
#include "app/options_file.h"
#include "app/server_controller.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "support/e2e_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellix {
namespace {

using namespace std::chrono_literals;

// A datagram socket as the service manager holds it: a path, or an abstract
// name when the text begins with "@".
class TNotifySocket {
public:
    explicit TNotifySocket(const std::string& name) : Name(name) {
        Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        Bound = bind(Fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~TNotifySocket() {
        close(Fd);
        if (Name[0] == '/')
            unlink(Name.c_str());
    }
    // The next datagram, or "" after the time-out.
    std::string Next(std::chrono::milliseconds timeout) const {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return "";
        char buf[512];
        const ssize_t n = recv(Fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, std::size_t(n)) : "";
    }
    std::string Name;
    int Fd = -1;
    bool Bound = false;
};

TEST(ServiceManager, ReadyWhenListeningStoppingWhenClosingLogOnStandardError) {
    for (const std::string kind : {"path", "abstract"}) {
        SCOPED_TRACE(kind);
        const std::string dir = test::MakeTempDir("pellix-notify");
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        const std::string slave = ptsname(master);
        const int port = test::FreeTcpPort();
        {
            TServerSettings settings;
            ResetToDefaults(settings);
            settings.IPPort = static_cast<std::uint16_t>(port);
            TOptionsFile ini(dir + "/pellix.INI");
            StorePortName(ini, settings.ComPort, slave);
            TCodeStru store(dir + "/pellix.STG", settings);
            store.Save();
        }
        const std::string name = kind == "path"
                                     ? dir + "/notify"
                                     : "@pellix-notify-" + std::to_string(getpid()) + "-" + std::to_string(port);
        TNotifySocket notify(name);
        ASSERT_TRUE(notify.Bound) << std::strerror(errno);

        test::TChildProcess server({test::ProgramPath("pellix"), "--headless", "--data-dir", dir},
                                   {"NOTIFY_SOCKET=" + name, "INVOCATION_ID=0123456789abcdef"});
        EXPECT_EQ(notify.Next(30s), "READY=1") << server.Output();
        const int fd = test::ConnectTcp(port);
        EXPECT_GE(fd, 0) << "ready means listening";
        if (fd >= 0)
            close(fd);
        // The log line, without its time stamp, on standard error as well.
        EXPECT_TRUE(server.WaitForLineContaining("pellix: " + ApplicationTitle() + " started on " + slave + ".", 10s))
            << server.Output();

        server.Signal(SIGTERM);
        EXPECT_EQ(notify.Next(30s), "STOPPING=1") << server.Output();
        EXPECT_EQ(server.WaitExit(30s), 0);
        EXPECT_TRUE(server.WaitForLineContaining("pellix: " + ApplicationTitle() + " closed by user.", 10s))
            << server.Output();
        EXPECT_NE(test::ReadFile(dir + "/pellix.log").find("closed by user."), std::string::npos);
        close(master);
        std::filesystem::remove_all(dir);
    }
}

} // namespace
} // namespace pellix
