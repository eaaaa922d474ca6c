// The options that limit who may connect (AllowedClients, MaxPerAddress) as
// the server reads them, and the warning it gives at start when working sets
// without a password are served beyond this machine.
#include "app/client_access.h"
#include "base/settings_rules.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

namespace pellix {
namespace {

TEST(ClientAccess, LoopbackAddressesOnlyKeepClientsOnThisMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"0.0.0.0", true},
        {"::", true},
        {"192.168.1.10", true},
        {"fe80::1", true},
        {"127.0.0.1", false},
        {"127.3.4.5", false},
        {"::1", false},
        {"::2", true},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", true},
    };
    for (const auto& [address, beyond] : cases)
        EXPECT_EQ(ListensBeyondLoopback(address), beyond) << address;
}

TEST(ClientAccess, WarningWhenAWorkingSetWithoutPasswordIsServedBeyondLoopback) {
    std::array<std::string, 15> none{};
    std::array<std::string, 15> allOdd{};
    for (int s = 1; s <= 13; s += 2)
        allOdd[static_cast<std::size_t>(s)] = "pw";
    std::array<std::string, 15> but13 = allOdd;
    but13[13].clear();
    std::array<std::string, 15> evenOnly{};
    for (int s = 2; s <= 14; s += 2)
        evenOnly[static_cast<std::size_t>(s)] = "pw";

    const std::string advice = " Stop Pellix and set a password with \"pellix --data-dir /d config set-password N\"";
    const std::string limit =
        ", or limit the clients to the shop's network with \"pellix --data-dir /d config allow "
        "CIDR[,CIDR...]\".";
    struct TCase {
        const char* Address;
        const std::array<std::string, 15>* Passwords;
        const char* Allowed;
        std::optional<std::string> Warning;
    };
    const TCase cases[] = {
        {"", &none, "any",
         "Warning: clients are served on every IPv4 address, TCP port 4999, and working sets 1, 3, 5, 7, 9, 11, 13 "
         "have no password: any client that reaches this port can take them and send commands to the ECRs (every "
         "client address is allowed)." +
             advice + limit},
        {"::", &evenOnly, "any",
         "Warning: clients are served on every IPv6 and IPv4 address, TCP port 4999, and working sets 1, 3, 5, 7, 9, "
         "11, 13 have no password: any client that reaches this port can take them and send commands to the ECRs "
         "(every client address is allowed)." +
             advice + limit},
        {"192.168.1.10", &but13, "192.168.1.0/24",
         "Warning: clients are served on 192.168.1.10, TCP port 4999, and working set 13 has no password: any "
         "client that reaches this port can take it and send commands to the ECRs (allowed clients: "
         "192.168.1.0/24)." +
             advice + "."},
        {"0.0.0.0", &allOdd, "any", std::nullopt},
        {"127.0.0.1", &none, "any", std::nullopt},
        {"::1", &none, "any", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Address);
        EXPECT_EQ(ExposureWarning(c.Address, 4999, *c.Passwords, c.Allowed, "/d"), c.Warning);
    }
}

TEST(ClientAccess, OptionsAreReadOrTheStartIsRefusedWithTheMend) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string ini = dir.path().toStdString() + "/pellix.INI";
    struct TCase {
        const char* Lines; // of section Options; empty: no file
        bool Ok;
        const char* Allowed; // when Ok
        int PerAddress;      // when Ok
        const char* Error;   // a part of it, when not Ok
    };
    const TCase cases[] = {
        {"", true, "any", 64, ""},
        {"AllowedClients=any\n", true, "any", 64, ""},
        {"AllowedClients=\n", true, "any", 64, ""},
        {"AllowedClients=\"192.168.1.0/24, fd00::/8\"\nMaxPerAddress=8\n", true, "192.168.1.0/24, fd00::/8", 8, ""},
        // Written by hand, without quotes: the INI reader sees a list, taken whole.
        {"AllowedClients=10.0.0.0/8,127.0.0.2\nMaxPerAddress= 500 \n", true, "10.0.0.0/8, 127.0.0.2/32", 500, ""},
        {"AllowedClients=10.0.0.0/8,10.0.0.0/40\n", false, "", 0, "'10.0.0.0/8,10.0.0.0/40' (AllowedClients in "},
        {"AllowedClients=shop\n", false, "", 0, "is no list of allowed clients: 'shop' is not an address"},
        {"MaxPerAddress=0\n", false, "", 0, "'0' (MaxPerAddress in "},
        {"MaxPerAddress=64x\n", false, "", 0, "is not a number 1..500; set one with: pellix config max-per-address N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lines);
        std::ofstream(ini, std::ios::trunc) << "[Options]\n" << c.Lines;
        TAcceptPolicy policy;
        policy.SetMaxPerAddress(7); // stays when the options are refused
        std::string error;
        const bool ok = ReadClientAccess(TOptionsFile(ini), policy, error);
        EXPECT_EQ(ok, c.Ok) << error;
        if (ok) {
            EXPECT_EQ(TAcceptPolicy::AllowListText(policy.AllowedNetworks()), c.Allowed);
            EXPECT_EQ(policy.MaxPerAddress(), c.PerAddress);
        } else {
            EXPECT_NE(error.find(c.Error), std::string::npos) << error;
            EXPECT_EQ(policy.MaxPerAddress(), 7);
        }
    }
}

} // namespace
} // namespace pellix
