// The real programs as an operator on a server without a desktop meets them:
// every failure ends with a status that says so and a line that says why and
// what to do; a stop request reaches its server however the data directory
// is spelled, tells its outcome, and is out of other users' reach; a full
// disk tears no log line and a failed save is reported.
#include "app/server_controller.h"
#include "support/e2e_process.h"
#include "support/e2e_server_dir.h"
#include "support/small_disk.h"
#include "support/test_paths.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::ServerDir;
using test::TChildProcess;
namespace fs = std::filesystem;

const std::vector<std::string> Nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

bool CanActAsAnotherUser() { return ::geteuid() == 0 && fs::exists(Nobody[0]); }

// A TCP socket listening on port (any address), or -1.
int TakeTcpPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct TStartFailure {
    const char* Name;
    // Prepares the directory; may start things that must live during the case.
    std::function<void(ServerDir&, std::vector<std::function<void()>>& cleanup)> Setup;
    std::vector<std::string> Extra;
    int Status;
    std::vector<std::string> Said; // words on standard error
    bool Logged;                   // the same line is in the log
};

// Each start failure of a headless server: exit status, the words on standard
// error (cause and what to do), the same line in the log where there is one,
// and no process left behind.
TEST(StartFailures, EndTheProcessWithAStatusAndTheReason) {
    const TStartFailure cases[] = {
        {"TcpPortTaken",
         [](ServerDir& d, auto& cleanup) {
             const int fd = TakeTcpPort(d.Port);
             ASSERT_GE(fd, 0);
             cleanup.push_back([fd] { close(fd); });
         },
         {},
         1,
         {"Unable to listen on TCP port", "pellix config ip-port"},
         true},
        {"SerialPortMissing",
         [](ServerDir& d, auto&) { d.WriteSettings("", d.Port, d.Dir + "/missing-tty"); },
         {},
         1,
         {"Unable to open port", "/missing-tty", "pellix config port"},
         true},
        {"CodeTableOutOfRange",
         [](ServerDir& d, auto&) { d.WriteSettings("", d.Port, d.Slave, 9); },
         {},
         1,
         {"Range check error", "pellix config code-table"},
         true},
        {"LogCannotBeOpened",
         [](ServerDir& d, auto&) { fs::create_directory(d.Dir + "/pellix.log"); },
         {},
         1,
         {"cannot open the log", "Is a directory", "--data-dir"},
         false},
        {"SettingsFileCannotBeOpened",
         [](ServerDir& d, auto&) {
             fs::remove(d.Dir + "/pellix.STG");
             fs::create_directory(d.Dir + "/pellix.STG");
         },
         {},
         1,
         {"cannot open the settings file", "Is a directory"},
         true},
        {"DataDirectoryUnusable",
         [](ServerDir&, auto&) {},
         {"--data-dir", "/proc/version/data"},
         1,
         {"cannot use data directory /proc/version/data"},
         false},
        {"AlreadyRunning",
         [](ServerDir& d, auto& cleanup) {
             auto first = std::shared_ptr<TChildProcess>(d.Start());
             ASSERT_TRUE(d.WaitLog("started on")) << first->Output();
             cleanup.push_back([first] {
                 first->Signal(SIGTERM);
                 EXPECT_EQ(first->WaitExit(20s), 0);
             });
         },
         {},
         3,
         {"already running", " -Q:\" first"}, // no administrator password: -Q: alone stops it
         true},
        {"UnknownOption", [](ServerDir&, auto&) {}, {"-x"}, 2, {"unknown option -x", "Usage: pellix"}, false},
        {"UnknownWord", [](ServerDir&, auto&) {}, {"foo"}, 2, {"unexpected word \"foo\"", "Usage: pellix"}, false},
        {"DataDirWithoutValue", [](ServerDir&, auto&) {}, {"--data-dir"}, 2, {"--data-dir needs a directory"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerDir d;
        std::vector<std::function<void()>> cleanup;
        c.Setup(d, cleanup);
        const std::string logBefore = d.Log();
        auto server = d.Start(c.Extra);
        EXPECT_EQ(server->WaitExit(20s), c.Status) << server->Output();
        const std::string said = server->Output();
        for (const auto& words : c.Said)
            EXPECT_NE(said.find(words), std::string::npos) << words << " in: " << said;
        if (c.Logged) {
            // The line on standard error ("pellix: " + text) is in the log.
            const auto at = said.find("pellix: ");
            ASSERT_NE(at, std::string::npos);
            const std::string text = said.substr(at + 8, said.find('\n', at) - at - 8);
            EXPECT_NE(d.Log().substr(logBefore.size()).find(text), std::string::npos) << text << "\n" << d.Log();
        }
        EXPECT_EQ(d.Log().find("started on", logBefore.size()), std::string::npos);
        for (auto& f : cleanup)
            f();
    }
}

// The usage goes to standard error with status 2 for every program and
// script; their help says what the statuses mean.
TEST(StartFailures, ArgumentsThatMeanNothingAreRefusedWithTheUsage) {
    const std::string scripts = test::SourceDir() + "/scripts/";
    const struct {
        std::vector<std::string> Argv;
        int Status;
        std::vector<std::string> Said;
    } cases[] = {
        {{test::ProgramPath("pellix-ecrsim"), "--bogus"}, 2, {"unknown option --bogus", "Usage: pellix-ecrsim"}},
        {{test::ProgramPath("pellix-ecrsim"), "word"}, 2, {"unknown option word", "Usage: pellix-ecrsim"}},
        {{test::ProgramPath("pellix-client"), "--bogus", "send", "1", "1", "1"},
         2,
         {"unknown option --bogus", "Usage:"}},
        {{test::ProgramPath("pellix-client"), "frob"}, 2, {"unknown command \"frob\"", "Usage:"}},
        {{"/bin/bash", scripts + "run.sh", "--bogus"}, 2, {"unknown argument --bogus", "usage: scripts/run.sh"}},
        {{"/bin/bash", scripts + "run.sh", "--help"}, 0, {"usage: scripts/run.sh", "--port N"}},
        {{"/bin/bash", scripts + "test.sh", "extra"}, 2, {"unknown argument extra"}},
        {{test::ProgramPath("pellix"), "--help"}, 0, {"Exit status", "1  failed to start", "3  already running"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Argv[0] + " " + c.Argv[1]);
        TChildProcess p(c.Argv);
        p.CloseInput();
        EXPECT_EQ(p.WaitExit(20s), c.Status) << p.Output();
        for (const auto& words : c.Said)
            EXPECT_NE(p.Output().find(words), std::string::npos) << words << " in: " << p.Output();
    }
}

// DISPLAY names a display that cannot be opened: the server runs without
// windows, says so in one line, and serves.
TEST(StartFailures, DisplayThatCannotBeOpenedMeansHeadless) {
    ServerDir d;
    TChildProcess server({test::ProgramPath("pellix"), "--data-dir", d.Dir},
                         {"DISPLAY=:97", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
    ASSERT_TRUE(d.WaitLog(ApplicationTitle() + " started on")) << server.Output();
    EXPECT_TRUE(server.WaitForLineContaining("cannot open display :97; running without windows", 5s).has_value())
        << server.Output();
    const int fd = test::ConnectTcp(d.Port);
    EXPECT_GE(fd, 0);
    close(fd);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output() << d.Log();
}

// -Q reaches the server of the data directory itself, however its path is
// spelled and whatever XDG_RUNTIME_DIR each side has, and says "stopped" only
// once the server has ended.
TEST(StopRequest, ReachesItsServerWhateverThePathAndEnvironment) {
    ServerDir d("pw");
    const std::string base = test::MakeTempDir("pellix-e2e-spell");
    const std::string link = base + "/link";
    fs::create_directory_symlink(d.Dir, link);
    const std::string runA = base + "/runA", runB = base + "/runB";
    fs::create_directory(runA);
    fs::create_directory(runB);
    const std::string name = fs::path(d.Dir).filename().string();
    for (const std::string& spelling : {d.Dir + "/", d.Dir + "/./../" + name, link, link + "/."}) {
        SCOPED_TRACE(spelling);
        auto server = d.Start({}, {"XDG_RUNTIME_DIR=" + runA});
        ASSERT_TRUE(test::WaitUntil([&] { return test::ConnectTcp(d.Port) >= 0; }, 20s)) << server->Output();
        TChildProcess stop({test::ProgramPath("pellix"), "--data-dir", spelling, "-Q:pw"}, {"XDG_RUNTIME_DIR=" + runB});
        EXPECT_EQ(stop.WaitExit(30s), 0) << stop.Output();
        EXPECT_NE(stop.Output().find("stopped"), std::string::npos) << stop.Output();
        // Said once the server had ended.
        EXPECT_EQ(server->WaitExit(1s), 0) << server->Output();
    }
    fs::remove_all(base);
}

// Without a server: status 5 and the reason; the directory gets no file, a
// missing one is not made.
TEST(StopRequest, WithoutAServerSaysSoAndCreatesNothing) {
    const std::string dir = test::MakeTempDir("pellix-e2e-noserver");
    for (const std::string& target : {dir, dir + "/missing"}) {
        TChildProcess stop({test::ProgramPath("pellix"), "--data-dir", target, "-Q:x"});
        EXPECT_EQ(stop.WaitExit(20s), 5) << stop.Output();
        EXPECT_NE(stop.Output().find("no Pellix runs on " + target), std::string::npos) << stop.Output();
    }
    EXPECT_TRUE(fs::is_empty(dir));
    // A socket left behind by a server that was killed: nobody listens.
    ServerDir d;
    auto server = d.Start();
    ASSERT_TRUE(d.WaitLog("started on")) << server->Output();
    server->Signal(SIGKILL);
    server->WaitExit(20s);
    TChildProcess stop({test::ProgramPath("pellix"), "--data-dir", d.Dir, "-Q"});
    EXPECT_EQ(stop.WaitExit(20s), 5) << stop.Output();
    fs::remove_all(dir);
}

// Another local user can neither trigger the stop (the channel is an
// owner-only socket of the server's user, and the sender checks whose it is)
// nor disable it (the old trick of creating the user's socket directory in
// /tmp first, or a runtime directory of theirs, changes nothing).
TEST(StopRequest, AnotherUserCanNeitherTriggerNorDisableIt) {
    if (!CanActAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    ServerDir d("pw");
    fs::permissions(d.Dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // A runtime directory that belongs to the other user.
    const std::string theirs = test::MakeTempDir("pellix-e2e-theirs");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto server = d.Start({}, {"XDG_RUNTIME_DIR=" + theirs});
    ASSERT_TRUE(d.WaitLog("started on")) << server->Output();

    struct stat st {};
    ASSERT_EQ(lstat((d.Dir + "/pellix.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The other user, with the right password.
    std::vector<std::string> theirStop = Nobody;
    for (const std::string& a : {test::ProgramPath("pellix"), std::string("--data-dir"), d.Dir, std::string("-Q:pw")})
        theirStop.push_back(a);
    TChildProcess stop(theirStop, {"XDG_RUNTIME_DIR=" + theirs});
    EXPECT_EQ(stop.WaitExit(20s), 4) << stop.Output();
    EXPECT_NE(stop.Output().find("not a stop channel of this user"), std::string::npos) << stop.Output();
    // Nor can they start a server of their own there to take the channel over.
    auto theirServer = d.Start({}, {}, Nobody);
    EXPECT_EQ(theirServer->WaitExit(20s), 1) << theirServer->Output();
    EXPECT_TRUE(server->Running());

    TChildProcess mine({test::ProgramPath("pellix"), "--data-dir", d.Dir, "-Q:pw"});
    EXPECT_EQ(mine.WaitExit(30s), 0) << mine.Output();
    EXPECT_EQ(server->WaitExit(1s), 0);
    fs::remove_all(theirs);
}

// A full disk (a small tmpfs): the server's log lines that do not fit are
// dropped whole, never torn, and `pellix config` reports the save it could
// not make.
TEST(FullDisk, TearsNoLogLineAndConfigReportsTheFailedSave) {
    const test::TSmallDisk disk("pellix-e2e-full", "256k");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here; the log's injected write failures are tested in base";
    const std::string& mnt = disk.Path();
    const std::string dir = mnt + "/data";
    fs::create_directory(dir);
    ServerDir d("", dir);
    // A log whose last page has room for 10 more bytes: a line written now
    // would be cut at the page's end.
    const std::string head = " 1.01.2000 00:00:00 pellix: ";
    {
        std::ofstream log(dir + "/pellix.log", std::ios::binary);
        log << head << std::string(4096 - 10 - head.size() - 1, 'x') << "\n";
    }
    // Fill the disk (what was freed since, too).
    const auto fillDisk = [&] {
        std::ofstream fill(mnt + "/filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    };
    fillDisk();
    {
        auto server = d.Start();
        ASSERT_TRUE(test::WaitUntil([&] { return test::ConnectTcp(d.Port) >= 0; }, 20s)) << server->Output();
        server->Signal(SIGTERM);
        EXPECT_EQ(server->WaitExit(20s), 0) << server->Output();
    }
    const std::string log = d.Log();
    const std::regex whole(R"(^[ 1-3]\d\.\d\d\.\d{4} \d\d:\d\d:\d\d pellix: [^\n]*\n)");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "a torn line at the end";
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(log.substr(at, end - at + 1), whole)) << log.substr(at, end - at + 1);
        at = end + 1;
    }

    // A save that needs room fails, and config says so. The directory is
    // made one where no server ran (the event journal the server opened
    // would show that one did, and config would refuse the missing settings).
    fs::remove(dir + "/pellix.STG");
    fs::remove(dir + "/pellix.STB");
    for (const char* journal :
         {"/pellix-journal.db", "/pellix-journal.db-wal", "/pellix-journal.db-shm", "/pellix-journal.db.seq"})
        fs::remove(dir + journal);
    fillDisk();
    TChildProcess set({test::ProgramPath("pellix"), "--data-dir", dir, "config", "ip-port", "5123"});
    set.CloseInput();
    EXPECT_EQ(set.WaitExit(20s), 1) << set.Output();
    EXPECT_NE(set.Output().find("the settings could not be saved to " + dir + "/pellix.STG"), std::string::npos)
        << set.Output();
    EXPECT_EQ(set.Output().find("IP port set"), std::string::npos) << set.Output();

    // With room again, the server logs whole lines as before (its own start
    // line: the first server's may be there too).
    fs::remove(mnt + "/filler");
    d.WriteSettings("", d.Port, d.Slave);
    const std::string started = ApplicationTitle() + " started on";
    const std::size_t startsBefore = d.CountInLog(started);
    auto again = d.Start();
    ASSERT_TRUE(d.WaitLog(started, 20s, startsBefore + 1)) << again->Output();
    again->Signal(SIGTERM);
    EXPECT_EQ(again->WaitExit(20s), 0) << again->Output() << d.Log();
}

// Both the settings file and its copy fail their checks: the server does not
// start on defaults. It ends with status 6 and says what to run, keeps
// time-stamped copies, and writes over neither file; config commands refuse
// too, until "config reset" starts from the defaults.
TEST(StartFailures, DamagedSettingsAreKeptAndNeverServedOnDefaults) {
    const auto flipByte = [](const std::string& file) {
        std::string bytes = test::ReadFile(file);
        ASSERT_EQ(bytes.size(), 1370u);
        bytes[700] = static_cast<char>(bytes[700] ^ 0x10);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    const struct {
        const char* Name;
        std::function<void(const std::string& stg, const std::string& stb)> Damage;
    } cases[] = {
        {"OneByteFlippedInEach",
         [&](const std::string& stg, const std::string& stb) {
             fs::copy_file(stg, stb, fs::copy_options::overwrite_existing);
             flipByte(stg);
             flipByte(stb);
         }},
        {"BothEmpty",
         [](const std::string& stg, const std::string& stb) {
             std::ofstream(stg, std::ios::trunc);
             std::ofstream(stb, std::ios::trunc);
         }},
        {"RandomStoreAndNoCopy",
         [](const std::string& stg, const std::string& stb) {
             std::string noise(1370, '\0');
             unsigned v = 12345;
             for (char& c : noise)
                 c = static_cast<char>((v = v * 1103515245u + 12345u) >> 16);
             std::ofstream(stg, std::ios::binary | std::ios::trunc) << noise;
             fs::remove(stb);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerDir d;
        const std::string stg = d.Dir + "/pellix.STG", stb = d.Dir + "/pellix.STB";
        c.Damage(stg, stb);
        const std::string stgBefore = test::ReadFile(stg);
        const bool hadCopy = fs::exists(stb);
        const std::string stbBefore = hadCopy ? test::ReadFile(stb) : std::string();

        const auto config = [&](const std::string& word) {
            TChildProcess p({test::ProgramPath("pellix"), "--data-dir", d.Dir, "config", word});
            p.CloseInput();
            const int status = p.WaitExit(20s).value_or(-1);
            return std::make_pair(status, p.Output());
        };
        for (int start = 0; start < 2; ++start) { // a restart (the service manager's) does no better
            auto server = d.Start();
            EXPECT_EQ(server->WaitExit(20s), 6) << server->Output();
            const std::string said = server->Output();
            for (const char* words : {"damaged", "left as they are", "copies kept as", "config reset"})
                EXPECT_NE(said.find(words), std::string::npos) << words << " in: " << said;
            EXPECT_NE(d.Log().find("are damaged (neither passes its checks)"), std::string::npos) << d.Log();
            EXPECT_EQ(d.Log().find("started on"), std::string::npos);
            EXPECT_EQ(test::ReadFile(stg), stgBefore) << "the damaged settings file was written over";
            EXPECT_EQ(fs::exists(stb), hadCopy);
            if (hadCopy) {
                EXPECT_EQ(test::ReadFile(stb), stbBefore) << "the damaged copy was written over";
            }
        }
        // One kept copy per damaged file, byte for byte, however often it started.
        std::vector<std::string> kept;
        for (const auto& entry : fs::directory_iterator(d.Dir))
            if (entry.path().filename().string().find(".damaged-") != std::string::npos)
                kept.push_back(entry.path().filename().string());
        std::sort(kept.begin(), kept.end());
        ASSERT_EQ(kept.size(), hadCopy ? 2u : 1u);
        for (const std::string& name : kept)
            EXPECT_EQ(test::ReadFile(d.Dir + "/" + name), name.rfind("pellix.STG.", 0) == 0 ? stgBefore : stbBefore)
                << name;

        const auto [usageStatus, usageSaid] = config("ip-port");
        EXPECT_EQ(usageStatus, 2) << usageSaid; // a usage error still comes first
        const auto [refusedStatus, refusedSaid] = config("show");
        EXPECT_EQ(refusedStatus, 6) << refusedSaid;
        EXPECT_NE(refusedSaid.find("config reset"), std::string::npos) << refusedSaid;
        EXPECT_EQ(test::ReadFile(stg), stgBefore);

        const auto [resetStatus, resetSaid] = config("reset");
        EXPECT_EQ(resetStatus, 0) << resetSaid;
        const auto [afterStatus, afterSaid] = config("show");
        EXPECT_EQ(afterStatus, 0) << afterSaid;
        EXPECT_NE(afterSaid.find("4999"), std::string::npos) << afterSaid;
    }
}

// A settings file that is missing, cut short or has a flipped byte, beside
// a good copy: the server starts on the copy and says so (log and standard
// error), keeps a damaged file aside and writes the file again.
TEST(SettingsRestore, StoreTakenFromItsCopyIsSaid) {
    const struct {
        const char* Name;
        std::function<void(const std::string& stg)> Damage;
        const char* Said;
        bool Kept;
    } cases[] = {
        {"Missing", [](const std::string& stg) { fs::remove(stg); }, "was missing", false},
        {"CutShort", [](const std::string& stg) { fs::resize_file(stg, 900); }, "was damaged (cut short (900 of 1370",
         true},
        {"ByteFlipped",
         [](const std::string& stg) {
             std::string bytes = test::ReadFile(stg);
             bytes[700] = static_cast<char>(bytes[700] ^ 0x04);
             std::ofstream(stg, std::ios::binary | std::ios::trunc) << bytes;
         },
         "was damaged (checksum does not match)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerDir d;
        const std::string stg = d.Dir + "/pellix.STG", stb = d.Dir + "/pellix.STB";
        fs::copy_file(stg, stb, fs::copy_options::overwrite_existing);
        const std::string good = test::ReadFile(stb);
        c.Damage(stg);
        auto server = d.Start();
        ASSERT_TRUE(d.WaitLog(ApplicationTitle() + " started on", 20s)) << server->Output() << d.Log();
        const std::string said = std::string("Settings file ") + stg + " " + c.Said;
        EXPECT_EQ(d.CountInLog(said), 1u) << d.Log();
        EXPECT_NE(d.Log().find("the settings were taken from its copy " + stb + " and it was written again"),
                  std::string::npos)
            << d.Log();
        server->Signal(SIGTERM);
        EXPECT_EQ(server->WaitExit(20s), 0);
        EXPECT_NE(server->Output().find(said), std::string::npos) << server->Output();
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(d.Dir))
            kept = kept || entry.path().filename().string().rfind("pellix.STG.damaged-", 0) == 0;
        EXPECT_EQ(kept, c.Kept);
        EXPECT_EQ(test::ReadFile(stg).size(), 1370u);
        // Started again, the file passes: nothing is said any more.
        auto again = d.Start();
        ASSERT_TRUE(d.WaitLog(ApplicationTitle() + " started on", 20s, 2)) << again->Output();
        EXPECT_EQ(d.CountInLog(said), 1u);
        again->Signal(SIGTERM);
        EXPECT_EQ(again->WaitExit(20s), 0);
    }
}

// Both settings files missing where a server ran before (its start line in
// the log or the log's backup, or an event journal): damaged, status 6, not
// a first start on document number 1; config refuses as well, until
// "config reset". A directory without such signs is a first start.
TEST(SettingsRestore, MissingSettingsInAUsedDirectoryAreDamaged) {
    const struct {
        const char* Name;
        std::function<void(const std::string& dir)> Leave;
        const char* Evidence; // empty: a first start
    } cases[] = {
        {"StartLineInLog",
         [](const std::string& dir) {
             std::ofstream(dir + "/pellix.log")
                 << " 1.01.2026 10:00:00 pellix: " << ApplicationTitle() << " started on /dev/ttyS0.\n";
         },
         "the log"},
        {"StartLineInLogBackup",
         [](const std::string& dir) {
             std::ofstream(dir + "/pellix.LO0")
                 << " 1.01.2026 10:00:00 pellix: " << ApplicationTitle() << " started on /dev/ttyS0.\n";
         },
         "the log"},
        {"Journal", [](const std::string& dir) { std::ofstream(dir + "/pellix-journal.db") << "x"; },
         "the event journal"},
        {"OnlyOptions", [](const std::string&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerDir d;
        fs::remove(d.Dir + "/pellix.STG");
        fs::remove(d.Dir + "/pellix.STB");
        fs::remove(d.Dir + "/pellix.log");
        c.Leave(d.Dir);
        auto server = d.Start();
        if (std::string(c.Evidence).empty()) {
            // A first start: on the defaults (COM1), saved at once.
            EXPECT_TRUE(test::WaitUntil([&] { return test::ReadFile(d.Dir + "/pellix.STG").size() == 1370u; }, 20s))
                << server->Output();
            server->Signal(SIGTERM);
            server->WaitExit(20s);
            EXPECT_EQ(server->Output().find("are missing"), std::string::npos) << server->Output();
            continue;
        }
        EXPECT_EQ(server->WaitExit(20s), 6) << server->Output();
        for (const std::string& words : {std::string("are missing, but ") + c.Evidence, std::string("config reset"),
                                         std::string("number documents from 1 again")})
            EXPECT_NE(server->Output().find(words), std::string::npos) << words << " in: " << server->Output();
        EXPECT_EQ(d.CountInLog(ApplicationTitle() + " started on /dev/pts"), 0u);

        TChildProcess set({test::ProgramPath("pellix"), "--data-dir", d.Dir, "config", "ip-port", "5123"});
        set.CloseInput();
        EXPECT_EQ(set.WaitExit(20s), 6) << set.Output();
        TChildProcess reset({test::ProgramPath("pellix"), "--data-dir", d.Dir, "config", "reset"});
        reset.CloseInput();
        EXPECT_EQ(reset.WaitExit(20s), 0) << reset.Output();
        EXPECT_EQ(test::ReadFile(d.Dir + "/pellix.STG").size(), 1370u);
    }
}

// Files that hold ECR data are their owner's only, whatever the umask: a new
// data directory 0700, every file in it 0600 after a run (settings, copy,
// options, log, line trace); as root and as an unprivileged user.
TEST(FileModes, NewDataDirectoryIsOwnerOnlyUnderUmask022) {
    for (const bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        if (asNobody && !CanActAsAnotherUser())
            continue;
        ServerDir d;
        const std::string top = d.Dir + "/fresh";
        const std::string dir = top + "/data";
        std::vector<std::string> prefix;
        if (asNobody) {
            ::chmod(d.Dir.c_str(), 0777);
            ::chmod(d.Slave.c_str(), 0666);
            prefix = Nobody;
        }
        const mode_t old = ::umask(022);
        const auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {test::ProgramPath("pellix"), "--data-dir", dir});
            args.insert(args.begin(), prefix.begin(), prefix.end());
            TChildProcess p(args);
            p.CloseInput();
            return std::make_pair(p.WaitExit(20s).value_or(-1), p.Output());
        };
        EXPECT_EQ(run({"config", "port", d.Slave}).first, 0);
        EXPECT_EQ(run({"config", "ip-port", std::to_string(d.Port)}).first, 0);
        EXPECT_EQ(run({"config", "listen", "127.0.0.1"}).first, 0);
        std::vector<std::string> args = prefix;
        for (const std::string& a :
             {test::ProgramPath("pellix"), std::string("--headless"), std::string("--data-dir"), dir})
            args.push_back(a);
        TChildProcess server(args);
        ::umask(old);
        const auto started = [&] {
            return test::ReadFile(dir + "/pellix.log").find("started on") != std::string::npos;
        };
        ASSERT_TRUE(test::WaitUntil(started, 20s)) << server.Output();
        const auto trace = run({"trace", "on"});
        EXPECT_EQ(trace.first, 0) << trace.second;
        ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(dir + "/pellix-trace.log"); }, 20s))
            << "no trace file; the mode test needs one";
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();

        struct stat st {};
        for (const std::string& made : {top, dir}) {
            ASSERT_EQ(::stat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
        }
        int files = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            if (S_ISSOCK(st.st_mode))
                continue;
            ++files;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
            if (asNobody) {
                EXPECT_EQ(st.st_uid, 65534u) << entry.path();
            }
        }
        for (const char* name : {"pellix.STG", "pellix.STB", "pellix.INI", "pellix.log", "pellix-trace.log"})
            EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
        EXPECT_GE(files, 5);
    }
}

} // namespace
} // namespace pellix
