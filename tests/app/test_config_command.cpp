// `pellix config` against a settings store in a temporary directory: every
// setting round-trips through the store file, and the command refuses while
// another holder has the file or when the administrator password is wrong.
#include "app/config_command.h"
#include "app/options_file.h"
#include "app/program_paths.h"
#include "base/code_tables.h"
#include "base/settings_record.h"
#include "base/settings_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

using namespace pellix;

namespace {

class ConfigCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        Paths = MakeProgramPaths("/opt/pellix/bin/pellix", Dir.path().toStdString());
    }

    struct TResult {
        int Code;
        std::string Out, Err;
    };
    TResult Run(std::vector<std::string> args, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out, err;
        const int code = RunConfigCommand(args, Paths, in, out, err);
        return {code, out.str(), err.str()};
    }

    // The record as a fresh store loads it from the file.
    std::unique_ptr<TServerSettings> Stored() {
        auto rec = std::make_unique<TServerSettings>();
        TCodeStru store(Paths.With(".STG"), *rec);
        EXPECT_TRUE(store.IsOpen());
        store.Load();
        return rec;
    }

    void SetAdminPassword(const std::string& pw) { ASSERT_EQ(Run({"password"}, pw + "\n" + pw + "\n").Code, 0); }

    QTemporaryDir Dir;
    TProgramPaths Paths;
};

// The journal's retention: kept in the options file, shown, refused out of range.
TEST_F(ConfigCommandTest, JournalRetentionIsKeptInTheOptionsFile) {
    auto shown = Run({"show"}).Out;
    EXPECT_NE(shown.find("Journal keeps:           90 days (the default)\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Journal size at most:    1024 MiB (the default)\n"), std::string::npos) << shown;
    const struct {
        std::vector<std::string> Args;
        int Code;
        const char* Said;
        const char* Key;
        std::optional<std::string> Kept;
        const char* Shown;
    } cases[] = {
        {{"journal-keep", "7"},
         0,
         "The journal keeps its records 7 days.\n",
         "JournalKeepDays",
         "7",
         "Journal keeps:           7 days\n"},
        {{"journal-keep", "36500"},
         0,
         "The journal keeps its records 36500 days.\n",
         "JournalKeepDays",
         "36500",
         "Journal keeps:           36500 days\n"},
        {{"journal-keep", "0"}, 1, "", "JournalKeepDays", "36500", "Journal keeps:           36500 days\n"},
        {{"journal-keep", "36501"}, 1, "", "JournalKeepDays", "36500", "Journal keeps:           36500 days\n"},
        {{"journal-max-mb", "1"},
         0,
         "The journal's records use at most 1 MiB.\n",
         "JournalMaxMB",
         "1",
         "Journal size at most:    1 MiB\n"},
        {{"journal-max-mb", "1048576"},
         0,
         "The journal's records use at most 1048576 MiB.\n",
         "JournalMaxMB",
         "1048576",
         "Journal size at most:    1048576 MiB\n"},
        {{"journal-max-mb", "1048577"}, 1, "", "JournalMaxMB", "1048576", "Journal size at most:    1048576 MiB\n"},
        {{"journal-max-mb", "big"}, 1, "", "JournalMaxMB", "1048576", "Journal size at most:    1048576 MiB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
        const auto r = Run(c.Args);
        EXPECT_EQ(r.Code, c.Code) << r.Err;
        EXPECT_EQ(r.Out, c.Said);
        if (c.Code != 0) {
            EXPECT_NE(r.Err.find("Bad number!"), std::string::npos) << r.Err;
        }
        EXPECT_EQ(TOptionsFile(Paths.With(".INI")).ReadString(c.Key), c.Kept);
        shown = Run({"show"}).Out;
        EXPECT_NE(shown.find(c.Shown), std::string::npos) << shown;
    }
    TOptionsFile options(Paths.With(".INI"));
    ASSERT_TRUE(options.WriteString("JournalKeepDays", "forever"));
    shown = Run({"show"}).Out;
    EXPECT_NE(shown.find("Journal keeps:           'forever' is not a number 1..36500"), std::string::npos) << shown;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

TEST_F(ConfigCommandTest, ShowsTheDefaultsOfAFreshStore) {
    const auto r = Run({});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("Serial port:             COM1\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Speed:                   4800\n"), std::string::npos);
    EXPECT_NE(r.Out.find("IP port:                 4999\n"), std::string::npos);
    EXPECT_NE(r.Out.find("Next document number:    1\n"), std::string::npos);
    EXPECT_NE(r.Out.find("Administrator password:  not set\n"), std::string::npos);
    EXPECT_NE(r.Out.find("SET passwords set for:   none\n"), std::string::npos);
    EXPECT_EQ(Run({"show"}).Out, r.Out);
}

TEST_F(ConfigCommandTest, EachSettingRoundTrips) {
    std::vector<std::string> names;
    GetCodeTableNames(names);
    ASSERT_EQ(names.size(), 7u);
    TOptionsFile options(Paths.With(".INI"));
    const struct {
        std::vector<std::string> Args;
        std::function<void(const TServerSettings&)> Check;
    } cases[] = {
        {{"speed", "9600"}, [](const TServerSettings& s) { EXPECT_EQ(s.ComSpeed, 9600); }},
        {{"speed", "38400"}, [](const TServerSettings& s) { EXPECT_EQ(s.ComSpeed, 38400); }},
        {{"ip-port", "5001"}, [](const TServerSettings& s) { EXPECT_EQ(s.IPPort, 5001); }},
        {{"ip-port", "0"}, [](const TServerSettings& s) { EXPECT_EQ(s.IPPort, 0); }},
        {{"ip-port", "65535"}, [](const TServerSettings& s) { EXPECT_EQ(s.IPPort, 65535); }},
        {{"next-doc", "777"}, [](const TServerSettings& s) { EXPECT_EQ(s.NextDocNo.load(), 777); }},
        {{"port", "COM3"},
         [&](const TServerSettings& s) {
             EXPECT_EQ(s.ComPort, "COM3");
             EXPECT_EQ(EffectivePortName(options, s.ComPort), "COM3");
         }},
        {{"port", "/dev/pts/17"},
         [&](const TServerSettings& s) {
             EXPECT_EQ(s.ComPort, "/dev/p");
             EXPECT_EQ(EffectivePortName(options, s.ComPort), "/dev/pts/17");
         }},
        {{"port", "ttyS1"},
         [&](const TServerSettings& s) {
             EXPECT_EQ(s.ComPort, "ttyS1");
             EXPECT_EQ(EffectivePortName(options, s.ComPort), "ttyS1"); // the long name is gone
         }},
        {{"code-table", "3"}, [&](const TServerSettings&) { EXPECT_EQ(options.ReadInt("LanguageID"), 3); }},
        {{"code-table", Lower(names[4])}, [&](const TServerSettings&) { EXPECT_EQ(options.ReadInt("LanguageID"), 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
        const auto r = Run(c.Args);
        ASSERT_EQ(r.Code, 0) << r.Err;
        c.Check(*Stored());
    }
    // Settings not touched keep their values through all of it.
    const auto s = Stored();
    EXPECT_EQ(s->ComSpeed, 38400);
    EXPECT_EQ(s->NextDocNo.load(), 777);
    const auto shown = Run({"show"}).Out;
    EXPECT_NE(shown.find("Serial port:             ttyS1\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Code table:              5 (" + names[4] + ")\n"), std::string::npos) << shown;
}

TEST_F(ConfigCommandTest, BadValuesChangeNothing) {
    const struct {
        std::vector<std::string> Args;
        int Code;
        const char* Message;
    } cases[] = {
        {{"speed", "5000"}, 1, "Bad speed!"},
        {{"speed", "fast"}, 1, "Bad speed!"},
        {{"ip-port", "70000"}, 1, "Bad IP port! A whole number 0..65535."},
        {{"ip-port", "-1"}, 1, "Bad IP port! A whole number 0..65535."},
        {{"ip-port", "x1"}, 1, "Bad IP port!"},
        {{"listen", "1.2.3"}, 1, "Bad address!"},
        {{"listen", "localhost"}, 1, "Bad address!"},
        {{"listen", ""}, 1, "Bad address!"},
        {{"next-doc", "abc"}, 1, "Bad number! The next document number is 1..2147483647."},
        {{"next-doc", "0"}, 1, "Bad number!"},
        {{"next-doc", "-5"}, 1, "Bad number!"},
        {{"next-doc", "2147483648"}, 1, "Bad number!"},
        {{"code-table", "0"}, 1, "Unknown code table!"},
        {{"code-table", "8"}, 1, "Unknown code table!"},
        {{"code-table", "Klingon"}, 1, "Unknown code table!"},
        {{"set-password", "15"}, 1, "Bad SET number!"},
        {{"set-password", "0"}, 1, "Bad SET number!"},
        {{"port", ""}, 1, "Bad port name!"},
        {{"port", "COM0"}, 1, "Bad port name! COM1..COM99"},
        {{"port", "com100"}, 1, "Bad port name! COM1..COM99"},
        {{"port", "tty S0"}, 1, "Bad port name!"},
        {{"allow", "10.0.0.0/33"}, 1, "Bad client list! '10.0.0.0/33' has no prefix length 0..32"},
        {{"allow", "192.168.1.5/24"}, 1, "the network is 192.168.1.0/24"},
        {{"allow", "shop"}, 1, "Bad client list! 'shop' is not an address or a network"},
        {{"allow", "10.0.0.0/8,"}, 1, "Bad client list! an empty item"},
        {{"allow", ""}, 1, "Bad client list! no networks given"},
        {{"max-per-address", "0"}, 1, "Bad number! Connections per address are 1..500."},
        {{"max-per-address", "501"}, 1, "Bad number! Connections per address are 1..500."},
        {{"max-per-address", "many"}, 1, "Bad number!"},
        {{"allow"}, 2, "needs one value"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"speed"}, 2, "needs one value"},
        {{"password", "inline"}, 2, "takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0]);
        const auto r = Run(c.Args);
        EXPECT_EQ(r.Code, c.Code);
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    }
    const auto s = Stored();
    EXPECT_EQ(s->ComSpeed, 4800);
    EXPECT_EQ(s->IPPort, 4999);
    EXPECT_EQ(s->NextDocNo.load(), 1);
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadInt("LanguageID").has_value());
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadString("ListenAddress").has_value());
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadString("AllowedClients").has_value());
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadString("MaxPerAddress").has_value());
}

TEST_F(ConfigCommandTest, AllowedClientsAndConnectionsPerAddressAreKeptInTheOptionsFile) {
    const auto shown = Run({"show"}).Out;
    EXPECT_NE(shown.find("Allowed clients:         any (every address)\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Connections per address: 64 at most (the default)\n"), std::string::npos) << shown;
    const struct {
        std::vector<std::string> Args;
        const char* Said;
        const char* Key;
        std::optional<std::string> Kept; // nothing: the key is gone
        const char* Shown;
    } cases[] = {
        {{"allow", "127.0.0.2/32"},
         "Allowed clients set to 127.0.0.2/32.\n",
         "AllowedClients",
         "127.0.0.2/32",
         "Allowed clients:         127.0.0.2/32\n"},
        {{"allow", "192.168.1.0/24, FD00::/8,10.1.2.3"},
         "Allowed clients set to 192.168.1.0/24, fd00::/8, 10.1.2.3/32.\n",
         "AllowedClients",
         "192.168.1.0/24, fd00::/8, 10.1.2.3/32",
         "Allowed clients:         192.168.1.0/24, fd00::/8, 10.1.2.3/32\n"},
        {{"allow", "any"},
         "Allowed clients set to any (every address).\n",
         "AllowedClients",
         std::nullopt,
         "Allowed clients:         any (every address)\n"},
        {{"max-per-address", "1"},
         "Connections per address set to 1 at most.\n",
         "MaxPerAddress",
         "1",
         "Connections per address: 1 at most\n"},
        {{"max-per-address", "500"},
         "Connections per address set to 500 at most.\n",
         "MaxPerAddress",
         "500",
         "Connections per address: 500 at most\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
        const auto r = Run(c.Args);
        ASSERT_EQ(r.Code, 0) << r.Err;
        EXPECT_EQ(r.Out, c.Said);
        EXPECT_EQ(TOptionsFile(Paths.With(".INI")).ReadString(c.Key), c.Kept);
        const auto now = Run({"show"}).Out;
        EXPECT_NE(now.find(c.Shown), std::string::npos) << now;
    }
    // A value mended by hand into something the server refuses is shown as such.
    TOptionsFile options(Paths.With(".INI"));
    ASSERT_TRUE(options.WriteString("AllowedClients", "10.0.0.0/40"));
    ASSERT_TRUE(options.WriteString("MaxPerAddress", "0"));
    const auto bad = Run({"show"}).Out;
    EXPECT_NE(bad.find("Allowed clients:         '10.0.0.0/40' is no valid list"), std::string::npos) << bad;
    EXPECT_NE(bad.find("Connections per address: '0' is not a number 1..500"), std::string::npos) << bad;
}

TEST_F(ConfigCommandTest, ListenAddressIsKeptInTheOptionsFile) {
    EXPECT_NE(Run({"show"}).Out.find("Listen address:          0.0.0.0 (every IPv4 address)\n"), std::string::npos);
    const struct {
        const char* Given;
        const char* Shown;
    } cases[] = {
        {"::", ":: (every IPv6 and IPv4 address)"},
        {"127.0.0.1", "127.0.0.1"},
        {"fe80::1", "fe80::1"},
        {"0.0.0.0", "0.0.0.0 (every IPv4 address)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Given);
        const auto r = Run({"listen", c.Given});
        EXPECT_EQ(r.Code, 0) << r.Err;
        EXPECT_EQ(r.Out, std::string("Listen address set to ") + c.Shown + ".\n");
        EXPECT_EQ(TOptionsFile(Paths.With(".INI")).ReadString("ListenAddress"), std::string(c.Given));
        EXPECT_NE(Run({"show"}).Out.find(std::string("Listen address:          ") + c.Shown + "\n"), std::string::npos);
    }
}

// The ends of the ranges the help states are taken.
TEST_F(ConfigCommandTest, RangeEndsAreTaken) {
    const struct {
        std::vector<std::string> Args;
        const char* Said;
    } cases[] = {
        {{"port", "COM1"}, "Serial port set to COM1."},          {{"port", "COM99"}, "Serial port set to COM99."},
        {{"port", "COMX"}, "Serial port set to COMX."},          {{"ip-port", "0"}, "IP port set to 0."},
        {{"ip-port", "65535"}, "IP port set to 65535."},         {{"next-doc", "2147483647"}, "set to 2147483647."},
        {{"set-password", "14"}, "Password of set 14 removed."},
    };
    for (const auto& c : cases) {
        const auto r = Run(c.Args, "\n\n");
        EXPECT_EQ(r.Code, 0) << c.Args[0] << " " << c.Args[1] << ": " << r.Err;
        EXPECT_NE(r.Out.find(c.Said), std::string::npos) << r.Out;
    }
    EXPECT_EQ(Stored()->IPPort, 65535);
}

// Showing the settings of a directory without them makes no file.
TEST_F(ConfigCommandTest, ShowCreatesNothing) {
    const auto r = Run({"show"});
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("(none yet: the defaults)"), std::string::npos) << r.Out;
    EXPECT_TRUE(QDir(Dir.path()).isEmpty());
    TProgramPaths missing = MakeProgramPaths("/opt/pellix/bin/pellix", Dir.path().toStdString() + "/not/there");
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(RunConfigCommand({"show"}, missing, in, out, err), 0) << err.str();
    EXPECT_FALSE(QDir(Dir.path() + "/not").exists());
}

TEST_F(ConfigCommandTest, PasswordsAreTypedTwiceAndLongerOnesRefused) {
    auto r = Run({"password"}, "longpassword1\nlongpassword1\n");
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("Password too long! At most 9 characters"), std::string::npos) << r.Err;
    EXPECT_EQ(Stored()->ServerPassword, "");
    r = Run({"password"}, "longpassw\nlongpassw\n");
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(Stored()->ServerPassword, "longpassw");
    EXPECT_EQ(r.Out.find("longpass"), std::string::npos);

    // From now on every change asks for the stored nine characters first.
    r = Run({"set-password", "3"}, "longpassw\nabc\nabc\n");
    ASSERT_EQ(r.Code, 0) << r.Err;
    r = Run({"set-password", "14"}, "longpassw\nfourteen-and-more\nfourteen-and-more\n");
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("Password too long!"), std::string::npos) << r.Err;
    r = Run({"set-password", "14"}, "longpassw\nfourteen-\nfourteen-\n");
    ASSERT_EQ(r.Code, 0) << r.Err;
    auto s = Stored();
    EXPECT_EQ(s->SetPasswords[3], "abc");
    EXPECT_EQ(s->SetPasswords[14], "fourteen-");
    for (int set : {1, 2, 4, 13})
        EXPECT_EQ(s->SetPasswords[set], "") << set;

    r = Run({"password"}, "longpassw\nnew1\nnew2\n");
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("Bad verification!"), std::string::npos);
    EXPECT_EQ(Stored()->ServerPassword, "longpassw");

    // Input that ends early sets nothing.
    r = Run({"set-password", "5"}, "longpassw\nonlyonce\n");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(Stored()->SetPasswords[5], "");

    // show never prints a password.
    const auto shown = Run({"show"});
    ASSERT_EQ(shown.Code, 0);
    for (const char* secret : {"longpassw", "abc", "fourteen"})
        EXPECT_EQ(shown.Out.find(secret), std::string::npos) << secret;
    EXPECT_NE(shown.Out.find("Administrator password:  set\n"), std::string::npos);
    EXPECT_NE(shown.Out.find("SET passwords set for:   3 14\n"), std::string::npos) << shown.Out;

    // Two empty lines remove the administrator password.
    r = Run({"password"}, "longpassw\n\n\n");
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(Stored()->ServerPassword, "");
}

// Passwords are typed in UTF-8 and kept in the PC's single-byte code of the
// code table: nine letters of any script of that code page, each one byte.
TEST_F(ConfigCommandTest, NonAsciiPasswordIsKeptInThePcsCode) {
    ASSERT_EQ(Run({"code-table", "1"}).Code, 0); // Bulgarian: Windows-1251
    const std::string nine = "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7\xD0\xB8"; // абвгдежзи
    const std::string ten = nine + "\xD0\xB9";                                                           // й
    auto r = Run({"password"}, ten + "\n" + ten + "\n");
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("Password too long! At most 9 characters"), std::string::npos) << r.Err;
    r = Run({"password"}, nine + "\n" + nine + "\n");
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(Stored()->ServerPassword, "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8");

    // The prompt takes the letters, not their bytes in either code.
    EXPECT_EQ(Run({"speed", "1200"}, "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\n").Code, 1);
    EXPECT_EQ(Run({"speed", "1200"}, nine.substr(0, 16) + "\n").Code, 1);
    r = Run({"speed", "1200"}, nine + "\n");
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(Stored()->ComSpeed, 1200);

    // A letter that Windows-1251 lacks cannot be kept.
    const std::string umlaut = "p\xC3\xA4ss"; // päss
    r = Run({"set-password", "3"}, nine + "\n" + umlaut + "\n" + umlaut + "\n");
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("The password has a character that code table Bulgarian does not hold"), std::string::npos)
        << r.Err;
    EXPECT_EQ(Stored()->SetPasswords[3], "");
    // In Polish (Windows-1250) "ä" is one byte, and the stored bytes of the
    // administrator password are other letters there.
    ASSERT_EQ(Run({"code-table", "3"}, nine + "\n").Code, 0);
    EXPECT_EQ(Run({"speed", "2400"}, nine + "\n").Code, 1);
    const std::string polish = "\xC5\x95\xC3\xA1\xC3\xA2\xC4\x83\xC3\xA4\xC4\xBA\xC4\x87\xC3\xA7\xC4\x8D"; // ŕáâăäĺćçč
    r = Run({"set-password", "3"}, polish + "\n" + umlaut + "\n" + umlaut + "\n");
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(Stored()->SetPasswords[3], "p\xE4ss");
}

TEST_F(ConfigCommandTest, WrongAdministratorPasswordIsRefused) {
    SetAdminPassword("Admin");
    for (const char* wrong : {"admin\n", "Admin \n", "Admi\n", "\n", ""}) {
        const auto r = Run({"speed", "9600"}, wrong);
        EXPECT_EQ(r.Code, 1) << wrong;
        EXPECT_EQ(Stored()->ComSpeed, 4800);
    }
    EXPECT_NE(Run({"ip-port", "1"}, "nope\n").Err.find("Incorrect Password"), std::string::npos);
    // A CR LF line ending is no part of the password.
    auto r = Run({"speed", "9600"}, "Admin\r\n");
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(Stored()->ComSpeed, 9600);
    // Showing needs no password.
    EXPECT_EQ(Run({"show"}).Code, 0);
}

TEST_F(ConfigCommandTest, ChangesRefusedWhileAnotherHolderHasTheStore) {
    ASSERT_EQ(Run({"speed", "9600"}).Code, 0);
    {
        TServerSettings running;
        TCodeStru holder(Paths.With(".STG"), running);
        ASSERT_TRUE(holder.IsOpen());
        for (std::vector<std::string> args :
             {std::vector<std::string>{"speed", "1200"}, std::vector<std::string>{"code-table", "2"},
              std::vector<std::string>{"reset"}}) {
            const auto r = Run(args);
            EXPECT_EQ(r.Code, 3) << args[0];
            EXPECT_NE(r.Err.find("Pellix is running on " + Paths.Dir + "; stop it first"), std::string::npos) << r.Err;
        }
        // Reading works beside the holder: the saved settings, said to be so,
        // and the holder's lock is untouched.
        for (std::vector<std::string> args : {std::vector<std::string>{"show"}, std::vector<std::string>{}}) {
            const auto r = Run(args);
            EXPECT_EQ(r.Code, 0) << r.Err;
            EXPECT_NE(r.Out.find("Pellix is running on " + Paths.Dir + ": these are its saved settings"),
                      std::string::npos)
                << r.Out;
            EXPECT_NE(r.Out.find("Speed:                   9600"), std::string::npos) << r.Out;
            EXPECT_EQ(r.Out.find("none yet"), std::string::npos) << r.Out;
        }
        TServerSettings second;
        EXPECT_FALSE(TCodeStru(Paths.With(".STG"), second).IsOpen()) << "the holder keeps its lock";
    }
    EXPECT_EQ(Stored()->ComSpeed, 9600);
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadInt("LanguageID").has_value());
}

TEST_F(ConfigCommandTest, HelpNamesEveryCommand) {
    const auto r = Run({"--help"});
    EXPECT_EQ(r.Code, 0);
    for (const char* word : {"show", "port NAME", "speed N", "ip-port N", "listen ADDR", "next-doc N",
                             "code-table N|NAME", "password", "set-password N"})
        EXPECT_NE(r.Out.find(word), std::string::npos) << word;
    // Deleting the settings file alone resets nothing (its backup comes back).
    EXPECT_NE(r.Out.find("pellix.STB"), std::string::npos);
    EXPECT_NE(r.Out.find("alone resets nothing"), std::string::npos);
    EXPECT_NE(r.Out.find("run \"reset\""), std::string::npos);
    // Help needs no store.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Paths.With(".STG"))));
}

// The MQTT settings: kept in the options file beside the others, shown, bad
// values refused with nothing changed; the password asked for twice, kept
// owner-only and never shown.
TEST_F(ConfigCommandTest, MqttSettingsAreKeptInTheOptionsFile) {
    EXPECT_NE(Run({"show"}).Out.find("MQTT:                    off\n"), std::string::npos);
    const struct {
        std::vector<std::string> Args;
        int Code;
        const char* Key;
        std::optional<std::string> Kept;
    } cases[] = {
        {{"mqtt", "broker.shop.lan:1884"}, 0, "MqttBroker", "broker.shop.lan:1884"},
        {{"mqtt", "host:99999"}, 1, "MqttBroker", "broker.shop.lan:1884"},
        {{"mqtt", "ho st"}, 1, "MqttBroker", "broker.shop.lan:1884"},
        {{"mqtt-topic", "chain/shop7/"}, 0, "MqttTopic", "chain/shop7"},
        {{"mqtt-topic", "chain/+/x"}, 1, "MqttTopic", "chain/shop7"},
        {{"mqtt-user", "shop7"}, 0, "MqttUser", "shop7"},
        {{"mqtt-client-id", "till-7"}, 0, "MqttClientId", "till-7"},
        {{"mqtt-tls", "/no/such/ca.pem"}, 1, "MqttTlsCaFile", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
        const auto r = Run(c.Args);
        EXPECT_EQ(r.Code, c.Code) << r.Err;
        if (c.Code != 0) {
            EXPECT_FALSE(r.Err.empty());
        }
        EXPECT_EQ(TOptionsFile(Paths.With(".INI")).ReadString(c.Key), c.Kept);
    }
    auto shown = Run({"show"}).Out;
    EXPECT_NE(shown.find("MQTT:                    broker.shop.lan:1884, topics chain/shop7/..., client id till-7, "
                         "user shop7, no TLS\n"),
              std::string::npos)
        << shown;

    EXPECT_EQ(Run({"mqtt-password"}, "s3cret\ntypo\n").Code, 1) << "the two entries differ";
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadString("MqttPassword"));
    const auto set = Run({"mqtt-password"}, "s3cret\ns3cret\n");
    EXPECT_EQ(set.Code, 0) << set.Err;
    EXPECT_EQ(TOptionsFile(Paths.With(".INI")).ReadString("MqttPassword"), "s3cret");
    shown = Run({"show"}).Out;
    EXPECT_NE(shown.find("(password set)"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << "never shown";
    EXPECT_EQ((set.Out + set.Err).find("s3cret"), std::string::npos);
    const auto perms = QFile::permissions(QString::fromStdString(Paths.With(".INI")));
    EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) << "the options file is owner-only";

    const std::string ca = Dir.path().toStdString() + "/ca.pem";
    {
        QFile f(QString::fromStdString(ca));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(Run({"mqtt-tls", ca}).Code, 0);
    EXPECT_NE(Run({"show"}).Out.find("broker.shop.lan:1884, topics"), std::string::npos) << "an explicit port stays";
    EXPECT_EQ(Run({"mqtt", "broker.shop.lan"}).Code, 0);
    EXPECT_NE(Run({"show"}).Out.find("broker.shop.lan:8883, topics"), std::string::npos) << "TLS: 8883";

    EXPECT_EQ(Run({"mqtt-topic", "default"}).Code, 0);
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadString("MqttTopic"));
    EXPECT_NE(Run({"show"}).Out.find("topics pellix/"), std::string::npos);
    EXPECT_EQ(Run({"mqtt", "off"}).Code, 0);
    EXPECT_FALSE(TOptionsFile(Paths.With(".INI")).ReadString("MqttBroker"));
    EXPECT_NE(Run({"show"}).Out.find("MQTT:                    off\n"), std::string::npos);
}
