// The web page in a real browser (headless Chromium driven by
// web_browser_driver.py) on the real server and the simulated line: it shows
// the ECRs, a relay arrives live, it reconnects after a server restart and
// shows the next relay, and the page itself logs no error.
#include "support/e2e_ecr_rig.h"
#include "support/e2e_process.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace pellix;
using namespace pellix::test;
using namespace std::chrono_literals;

namespace {

// The driver answers every wait within its own 10 s; this bounds the answer
// itself (a browser start on a loaded machine included).
constexpr auto AnswerWait = 60s;

// The browser driver as a child process, asked one command at a time and
// ended (with its browser) when the test ends, however it ends.
class TBrowser {
public:
    explicit TBrowser(const std::string& url)
        : Driver({Python(), SourceDir() + "/tests/e2e/web_browser_driver.py", url}) {}
    TBrowser(const TBrowser&) = delete;
    TBrowser& operator=(const TBrowser&) = delete;
    ~TBrowser() {
        Driver.WriteLine("quit");
        Driver.WaitExit(30s);
    }
    // "opened", "skip: reason" or what the driver said when it failed.
    std::string Opened() {
        const auto line = Driver.WaitForLineContaining("opened", AnswerWait);
        if (line)
            return "opened";
        return Driver.Output();
    }
    // The driver's answer to command (the next line it prints).
    std::string Ask(const std::string& command) {
        const std::size_t before = Driver.Lines().size();
        if (!Driver.WriteLine(command))
            return "the driver is gone: " + Driver.Output();
        std::string answer;
        WaitUntil(
            [&] {
                const auto lines = Driver.Lines();
                if (lines.size() <= before)
                    return false;
                answer = lines[before];
                return true;
            },
            AnswerWait);
        return answer.empty() ? "no answer: " + Driver.Output() : answer;
    }
    // How long a wait took, when it was seen.
    static std::optional<long> SeenMs(const std::string& answer) {
        if (answer.rfind("seen ", 0) != 0)
            return std::nullopt;
        return std::stol(answer.substr(5));
    }

private:
    // The system's interpreter has the Debian selenium module; another one
    // earlier on the PATH (a virtual environment) may not.
    static std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
    TChildProcess Driver;
};

bool RelayReached(client::TPellixClient& client, const std::string& mark) {
    return WaitMsg(
               client, [&](const TClientMsg& m) { return m.Payload.find(mark) != std::string::npos; }, 10s)
        .has_value();
}

} // namespace

TEST(WebBrowser, PageShowsEcrsAndLiveRelaysAndReconnectsAfterRestart) {
#ifndef PELLIX_BROWSER_TEST
    GTEST_SKIP() << "the browser test runs in the plain gcc build only (not in sanitizer or clang builds)";
#endif
    TEcrRigConfig config;
    config.Ecrs = {{7, "765432"}, {1, "123456"}};
    config.WebPort = FreeTcpPort();
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto client = rig.ConnectHolding({{1, 7}, {3, 1}});
    ASSERT_TRUE(client) << rig.Failure();

    TBrowser browser("http://127.0.0.1:" + std::to_string(rig.WebPort()) + "/");
    const std::string opened = browser.Opened();
    if (opened.rfind("skip: ", 0) == 0 || opened.find("\nskip: ") != std::string::npos) {
        // CI installs the browser: there a missing one is a failure, not a skip.
        if (const char* required = std::getenv("PELLIX_REQUIRE_BROWSER"); required && *required == '1')
            FAIL() << "PELLIX_REQUIRE_BROWSER=1 and the browser cannot run: " << opened;
        GTEST_SKIP() << opened;
    }
    ASSERT_EQ(opened, "opened");

    EXPECT_TRUE(TBrowser::SeenMs(browser.Ask("in ecrs 765432")));
    EXPECT_TRUE(TBrowser::SeenMs(browser.Ask("in ecrs 123456")));
    ASSERT_TRUE(TBrowser::SeenMs(browser.Ask("in conn live")));

    // A relay of the simulator, from its write to the row on the page.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.Sim("online 7 0 B1;"));
    const std::string first = browser.Ask("relay ;B1;");
    const auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(TBrowser::SeenMs(first)) << first;
    std::printf("relay on the page %lld ms after the simulator's write\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown - sent).count()));
    EXPECT_TRUE(RelayReached(*client, ";B1;"));
    const std::string quiet = browser.Ask("errors");
    EXPECT_EQ(quiet.rfind("errors 0:", 0), 0u) << quiet;

    // The server goes and comes back: the page says it lost the server,
    // reconnects by itself and shows the next relay.
    client.reset();
    ASSERT_EQ(rig.StopServer(), 0);
    EXPECT_TRUE(TBrowser::SeenMs(browser.Ask("in conn not connected")));
    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();
    const std::string back = browser.Ask("in conn live");
    ASSERT_TRUE(TBrowser::SeenMs(back)) << back;
    ASSERT_TRUE(rig.Sim("online 7 0 B2;"));
    const std::string second = browser.Ask("relay ;B2;");
    EXPECT_TRUE(TBrowser::SeenMs(second)) << second;
    EXPECT_TRUE(RelayReached(*client, ";B2;"));
    // While the server was away the browser logged its refused connections;
    // the page itself logged nothing.
    const std::string errors = browser.Ask("page-errors");
    EXPECT_EQ(errors.rfind("errors 0:", 0), 0u) << errors;
}
