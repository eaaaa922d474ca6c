// The controller over real parts: a pseudo-terminal as the ECR line, loopback
// TCP for clients, the settings store and options file in a temporary folder.
#include "app/options_file.h"
#include "app/server_controller.h"
#include "base/event_log.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "service/request_table.h"
#include "service/sock_server.h"
#include "support/e2e_process.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// A loopback client whose waits keep the main thread's event loop turning.
class LoopbackClient {
public:
    explicit LoopbackClient(int port) {
        Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        fcntl(Fd, F_SETFL, O_NONBLOCK);
    }
    ~LoopbackClient() { close(Fd); }
    void Send(std::string bytes) { ASSERT_EQ(write(Fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Collects bytes until n have arrived; false on time-out.
    bool Receive(std::size_t n, std::string& out) {
        return WaitUntil(
            [&] {
                QCoreApplication::processEvents();
                char buf[512];
                const ssize_t r = recv(Fd, buf, sizeof buf, 0);
                if (r > 0)
                    In.append(buf, std::size_t(r));
                if (In.size() >= n) {
                    out = In.substr(0, n);
                    In.erase(0, n);
                    return true;
                }
                return false;
            },
            10s);
    }
    // true once the server has closed the connection.
    bool WaitClosed() {
        return WaitUntil(
            [&] {
                QCoreApplication::processEvents();
                char buf[512];
                return recv(Fd, buf, sizeof buf, 0) == 0;
            },
            10s);
    }
    bool Connected = false;

private:
    int Fd = -1;
    std::string In;
};

class ServerControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = test::MakeTempDir("pellix-ctl");
        Paths.ProgramFile = Dir + "/pellix";
        Paths.Dir = Dir;
        Paths.Name = "pellix";
        SetLogLocation(Dir + "/pellix", "pellix");
        CloseLog();
        OpenLog();
        State.Settings.IPPort = 0; // any free port; the test asks the server which
        Master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(Master, 0);
        grantpt(Master);
        unlockpt(Master);
        SlavePath = ptsname(Master);
        Store = std::make_unique<TCodeStru>(Paths.With(".STG"), State.Settings);
        ASSERT_TRUE(Store->IsOpen());
        TOptionsFile ini(Paths.With(".INI"));
        ini.WriteInt("LanguageID", 1);
        Controller = std::make_unique<TServerController>(Paths, State, *Store);
        Controller->OnErrorBox = [this](const std::string& text) { Errors.push_back(text); };
        Controller->SetPortName(SlavePath);
        Store->Save();
    }
    void TearDown() override {
        Controller.reset();
        Store.reset();
        close(Master);
        CloseLog();
        std::filesystem::remove_all(Dir);
    }
    void ExpectStopped() {
        EXPECT_FALSE(Controller->Running());
        EXPECT_TRUE(Controller->SettingsMenuEnabled());
        EXPECT_EQ(Controller->TrayIconIndex(), 1);
        EXPECT_EQ(Controller->SettingsLabel(), "Server STOPPED");
        EXPECT_FALSE(Controller->IPServer().Active());
        EXPECT_EQ(Controller->Poll(), nullptr);
    }
    int Port() { return Controller->IPServer().BoundPort(); }

    std::string Dir, SlavePath;
    TProgramPaths Paths;
    int Master = -1;
    TServerState State; // this test's own
    std::unique_ptr<TCodeStru> Store;
    std::unique_ptr<TServerController> Controller;
    std::vector<std::string> Errors;
};

TEST_F(ServerControllerTest, StartsWithLabelsAndLogLineThenStops) {
    ASSERT_TRUE(Controller->FormCreate()) << (Errors.empty() ? "" : Errors[0]);
    EXPECT_TRUE(Controller->Running());
    EXPECT_FALSE(Controller->SettingsMenuEnabled());
    EXPECT_EQ(Controller->TrayIconIndex(), 0);
    EXPECT_EQ(Controller->SettingsLabel(), "Port: " + SlavePath + " Speed: 4800  IP Port: 0");
    EXPECT_EQ(Controller->LanguageLabel(), "Code table: Bulgarian");
    EXPECT_NE(Port(), 0);
    EXPECT_NE(test::ReadFile(Dir + "/pellix.log").find(ApplicationTitle() + " started on " + SlavePath + "."),
              std::string::npos);
    Controller->StopServer();
    ExpectStopped();
}

TEST_F(ServerControllerTest, PortThatCannotBeOpenedLeavesItStoppedAndALaterStartWorks) {
    Controller->SetPortName(Dir + "/no-such-port");
    EXPECT_FALSE(Controller->FormCreate());
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0],
              "Unable to open port " + Dir + "/no-such-port! " + Dir + "/no-such-port: No such file or directory");
    ExpectStopped();
    EXPECT_EQ(test::ReadFile(Dir + "/pellix.log").find("started on"), std::string::npos);

    Controller->SetPortName(SlavePath);
    Controller->StartServer();
    EXPECT_TRUE(Controller->Running());
    LoopbackClient client(Port());
    EXPECT_TRUE(client.Connected);
}

// A TCP port that another program holds: the start fails with the reason (it
// used to "start" serving nobody), the state is that of a stop, and once the
// port is free a start works.
TEST_F(ServerControllerTest, TcpPortTakenFailsTheStartWithTheReason) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    State.Settings.IPPort = ntohs(addr.sin_port);
    Store->Save();

    EXPECT_FALSE(Controller->FormCreate());
    ASSERT_EQ(Errors.size(), 1u);
    // The system's word comes with the step, from the failed call itself.
    EXPECT_EQ(Errors[0], "Unable to listen on TCP port " + std::to_string(State.Settings.IPPort) +
                             ": Binding socket and address (" + std::strerror(EADDRINUSE) + ")");
    ExpectStopped();
    ASSERT_TRUE(Controller->FirstStartError());
    EXPECT_THROW(std::rethrow_exception(Controller->FirstStartError()), EListenError);

    close(holder);
    Controller->StartServer();
    EXPECT_TRUE(Controller->Running());
}

TEST_F(ServerControllerTest, ListenAddressFromTheOptionsFile) {
    State.Settings.IPPort = 0;
    Store->Save();
    TOptionsFile ini(Paths.With(".INI"));
    // Not an address, or not one of this machine: the start fails and says which.
    ASSERT_TRUE(ini.WriteString("ListenAddress", "10.0.0.300"));
    EXPECT_FALSE(Controller->FormCreate());
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("'10.0.0.300' (ListenAddress in " + Paths.With(".INI") +
                             ") is not an IPv4 or IPv6 address; set one with: pellix config listen ADDR"),
              std::string::npos)
        << Errors[0];
    ExpectStopped();
    ASSERT_TRUE(ini.WriteString("ListenAddress", "192.0.2.1"));
    try {
        Controller->StartServer();
        ADD_FAILURE() << "started on an address of no interface";
    } catch (const EListenError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to listen on 192.0.2.1 TCP port 0: Binding socket and address (" +
                                             std::string(std::strerror(EADDRNOTAVAIL)) + ")");
    }
    ExpectStopped();
    // One of this machine: served there.
    ASSERT_TRUE(ini.WriteString("ListenAddress", "127.0.0.1"));
    Controller->StartServer();
    EXPECT_TRUE(Controller->Running());
    EXPECT_EQ(Controller->IPServer().LocalAddress, "127.0.0.1");
}

TEST_F(ServerControllerTest, CodeTableOutsideOneToSevenIsARangeError) {
    for (int bad : {0, 8}) {
        TOptionsFile(Paths.With(".INI")).WriteInt("LanguageID", bad);
        Errors.clear();
        EXPECT_FALSE(Controller->FormCreate()) << bad;
        ASSERT_EQ(Errors.size(), 1u);
        EXPECT_EQ(Errors[0], "Range check error");
        ExpectStopped();
    }
}

TEST_F(ServerControllerTest, StopClosesEveryConnectionAndEmptiesTheTable) {
    ASSERT_TRUE(Controller->FormCreate());
    LoopbackClient a(Port()), b(Port());
    ASSERT_TRUE(a.Connected && b.Connected);
    // Take set 1 of ECR 7 and set 5 of ECR 9 (empty passwords).
    a.Send(std::string("\x05\x01\x01\x00\x07\x00", 6));
    b.Send(std::string("\x05\x05\x01\x00\x09\x00", 6));
    std::string answer;
    ASSERT_TRUE(a.Receive(6, answer));
    EXPECT_EQ(answer, std::string("\x05\x01\x01\x00\x07\x00", 6));
    ASSERT_TRUE(b.Receive(6, answer));
    EXPECT_EQ(answer, std::string("\x05\x05\x01\x00\x09\x00", 6));
    {
        TTableAccess t = Controller->Table().Lock();
        EXPECT_EQ(t.Ecrs()[7].Users, 1);
        EXPECT_EQ(t.Ecrs()[9].Users, 1);
    }
    EXPECT_TRUE(Controller->Table().LineActive());
    // The status window's picture of the same table.
    const TTableSnapshot served = Controller->ServedEcrs();
    EXPECT_TRUE(served.LineActive);
    EXPECT_EQ(served.Ecrs[7].Users, 1);
    EXPECT_NE(served.Ecrs[7].ClientIDs[1], 0);
    EXPECT_EQ(served.Ecrs[9].ClientIDs[5], Controller->Table().Lock().Slot(9, 5).ClientID);

    Controller->StopServer();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_FALSE(Controller->Table().LineActive());
    TTableAccess t = Controller->Table().Lock();
    for (int e = 1; e <= 99; ++e) {
        EXPECT_EQ(t.Ecrs()[e].Users, 0);
        for (int s = 1; s <= 14; ++s)
            EXPECT_EQ(t.Slot(e, s).ClientID, 0);
    }
    EXPECT_EQ(t.AwaitedReply().EcrNo, 0);
}

// A stop saves the counters (without the line numbers reserved ahead): the
// start that follows loads them and goes on from them, never from older ones.
TEST_F(ServerControllerTest, StopSavesTheCountersAndStartGoesOnFromThem) {
    State.Settings.EcrState[5].LineNo = 7;
    State.Settings.NextDocNo = 40;
    Store->Save();
    ASSERT_TRUE(Controller->FormCreate());
    State.Settings.EcrState[5].LineNo = 9; // taken since the last save
    State.Settings.EcrState[5].LineMark = 109;
    State.Settings.NextDocNo = 44;
    Controller->StopServer();
    State.Settings.EcrState[5].LineNo = 1;
    State.Settings.NextDocNo = 1;
    Controller->StartServer();
    EXPECT_EQ(State.Settings.EcrState[5].LineNo.load(), 9);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 44);
}

TEST_F(ServerControllerTest, CloseSavesStopsAndLogsTheClosingLine) {
    ASSERT_TRUE(Controller->FormCreate());
    bool quit = false;
    Controller->OnQuit = [&] { quit = true; };
    State.Settings.NextDocNo = 321;
    Controller->SaveSettings();
    Controller->CloseAccepted();
    EXPECT_TRUE(quit);
    ExpectStopped();
    EXPECT_NE(test::ReadFile(Dir + "/pellix.log").find(ApplicationTitle() + " closed by user."), std::string::npos);
    // The saved record loads in a fresh store.
    Store.reset();
    ResetToDefaults(State.Settings);
    TCodeStru again(Paths.With(".STG"), State.Settings);
    again.Load();
    EXPECT_EQ(State.Settings.NextDocNo.load(), 321);
}

// The windows change the record only through the controller: what they set
// is the record the request table's handlers read, and a save keeps it. A
// set outside 1..14 changes nothing.
TEST_F(ServerControllerTest, WindowSettersChangeTheServersOneRecordAndASaveKeepsIt) {
    ASSERT_TRUE(Controller->FormCreate());
    EXPECT_EQ(&Controller->Table().State(), &State);
    EXPECT_EQ(&Controller->Settings(), &State.Settings);
    Controller->SetServerPassword("admin");
    Controller->SetSetPassword(3, "three");
    Controller->SetSetPassword(0, "none");
    Controller->SetSetPassword(SetCount + 1, "none");
    Controller->SetNextDocNo(555);
    Controller->SetLinePorts(9600, 5123);
    EXPECT_EQ(Controller->Table().State().Settings.SetPasswords[3], "three");
    EXPECT_EQ(State.Settings.SetPasswords[0], "");
    Controller->SaveSettings();
    Controller.reset();
    Store.reset();
    TServerSettings loaded;
    TCodeStru again(Paths.With(".STG"), loaded);
    ASSERT_EQ(again.Load(), TLoadResult::Loaded);
    EXPECT_EQ(loaded.ServerPassword, "admin");
    EXPECT_EQ(loaded.SetPasswords[3], "three");
    for (int n = 1; n <= SetCount; ++n) {
        if (n != 3) {
            EXPECT_EQ(loaded.SetPasswords[static_cast<std::size_t>(n)], "") << "set " << n;
        }
    }
    EXPECT_EQ(loaded.NextDocNo.load(), 555);
    EXPECT_EQ(loaded.ComSpeed, 9600);
    EXPECT_EQ(loaded.IPPort, 5123);
}

// Working sets without a password served beyond this machine: one warning
// line at each start that does so, none on loopback or once every working set
// has a password.
TEST_F(ServerControllerTest, WarnsAtStartWhenWorkingSetsWithoutPasswordAreServedBeyondLoopback) {
    const std::string warning = "Warning: clients are served on every IPv4 address, TCP port ";
    const auto warnings = [&] { return test::CountIn(test::ReadFile(Dir + "/pellix.log"), warning); };
    ASSERT_TRUE(Controller->FormCreate());
    EXPECT_EQ(warnings(), 1u);
    const std::string log = test::ReadFile(Dir + "/pellix.log");
    EXPECT_NE(log.find(warning + std::to_string(Port()) + ", and working sets 1, 3, 5, 7, 9, 11, 13 have no password"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pellix --data-dir " + Dir + " config set-password N"), std::string::npos) << log;

    Controller->StopServer();
    TOptionsFile ini(Paths.With(".INI"));
    ASSERT_TRUE(ini.WriteString("ListenAddress", "127.0.0.1"));
    Controller->StartServer();
    ASSERT_TRUE(Controller->Running());
    Controller->StopServer();
    ASSERT_TRUE(ini.Remove("ListenAddress"));
    for (int set = 1; set <= 13; set += 2)
        State.Settings.SetPasswords[static_cast<std::size_t>(set)] = "pw";
    Store->Save();
    Controller->StartServer();
    ASSERT_TRUE(Controller->Running());
    Controller->StopServer();
    State.Settings.SetPasswords[9].clear();
    Store->Save();
    Controller->StartServer();
    ASSERT_TRUE(Controller->Running());
    EXPECT_EQ(warnings(), 2u);
    EXPECT_NE(test::ReadFile(Dir + "/pellix.log").find("and working set 9 has no password"), std::string::npos);
}

// The options that limit the clients take effect at start; one the server
// cannot read fails the start, saying how to mend it.
TEST_F(ServerControllerTest, AllowedClientsAndConnectionsPerAddressFromTheOptionsFile) {
    TOptionsFile ini(Paths.With(".INI"));
    ASSERT_TRUE(ini.WriteString("AllowedClients", "10.0.0.0/8, 10.0.0.300"));
    EXPECT_FALSE(Controller->FormCreate());
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("(AllowedClients in " + Paths.With(".INI") +
                             ") is no list of allowed clients: "
                             "'10.0.0.300' is not an address or a network"),
              std::string::npos)
        << Errors[0];
    EXPECT_NE(Errors[0].find("set one with: pellix config allow CIDR[,CIDR...]"), std::string::npos) << Errors[0];
    ExpectStopped();

    ASSERT_TRUE(ini.WriteString("AllowedClients", "127.0.0.2/32"));
    ASSERT_TRUE(ini.WriteInt("MaxPerAddress", 3));
    Controller->StartServer();
    ASSERT_TRUE(Controller->Running());
    EXPECT_EQ(Controller->AcceptPolicy().MaxPerAddress(), 3);
    LoopbackClient refused(Port()); // from 127.0.0.1
    ASSERT_TRUE(refused.Connected);
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_EQ(Controller->AcceptPolicy().RefusedNotAllowed(), 1u);
    EXPECT_EQ(Controller->ClientCount(), 0);

    // Back to any address: the next start serves 127.0.0.1 again.
    Controller->StopServer();
    ASSERT_TRUE(ini.Remove("AllowedClients"));
    Controller->StartServer();
    LoopbackClient served(Port());
    ASSERT_TRUE(served.Connected);
    served.Send(std::string("\x05\x01\x01\x00\x07\x00", 6));
    std::string answer;
    EXPECT_TRUE(served.Receive(6, answer));
}

} // namespace
} // namespace pellix
